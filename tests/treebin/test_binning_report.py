"""The HTML report: well formed, one section per feature, tables and embedded PNG plots."""

import base64
import re
from html.parser import HTMLParser

import matplotlib
import numpy as np
import pandas as pd
import pytest

import treebin

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from test_binning_tables import sample_table  # noqa: E402

from treebin import TreeBinner  # noqa: E402
from treebin._reporting._html import (  # noqa: E402
    ReportSection,
    figure_png,
    format_cell,
    format_percent,
    render_report,
    write_text,
)
from treebin._reporting._plot import plot_binning_table  # noqa: E402
from treebin._reporting._tables import predictive_power  # noqa: E402

VOID = {"meta", "img", "br", "hr", "link", "input"}


class StrictParser(HTMLParser):
    """Checks that every element is closed in order and collects sections, cells and images."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.sections, self.images = [], [], [], []
        self.doctype = None
        self.text = []
        # Every table as rows of (row class, cell texts); headings in document order.
        self.tables, self.headings, self._cell = [], [], None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "section":
            self.sections.append(attrs)
        if tag == "img":
            self.images.append(attrs["src"])
        if tag == "table":
            self.tables.append([])
        if tag == "tr":
            self.tables[-1].append((attrs.get("class"), []))
        if tag in ("td", "th"):
            self._cell = []
        if tag in ("h1", "h2", "h3"):
            self.headings.append([tag, ""])
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack.pop() != tag:
            self.errors.append(f"unexpected </{tag}>")
        if tag in ("td", "th"):
            self.tables[-1][-1][1].append("".join(self._cell))
            self._cell = None

    def handle_data(self, data):
        self.text.append(data)
        if self._cell is not None:
            self._cell.append(data)
        if self.stack and self.stack[-1] in ("h1", "h2", "h3"):
            self.headings[-1][1] += data

    def table_after(self, heading):
        """The rows of the first table whose header row starts with ``heading``."""
        return next(t for t in self.tables if t and t[0][1][: len(heading)] == heading)


def parse(text):
    parser = StrictParser()
    parser.feed(text)
    parser.close()
    assert parser.errors == [] and parser.stack == []
    assert parser.doctype == "DOCTYPE html"
    return parser


def test_report_has_one_section_per_feature_with_table_and_plot(tmp_path):
    tables = []
    for kind in ("binary", "multiclass", "continuous"):
        table, *_ = sample_table(kind)
        table.feature = f"{kind} <feature> & co"
        tables.append(table)
    sections = [(t, figure_png(lambda ax, t=t: plot_binning_table(t, ax=ax))) for t in tables]
    text = render_report(
        "Binning report", ["feature", "iv"], [["a", 0.25], ["b", float("nan")]], None, sections
    )
    path = write_text(tmp_path / "report.html", text)
    parser = parse(path.read_text(encoding="utf-8"))
    features = [s for s in parser.sections if s.get("class") == "feature"]
    assert len(features) == 3
    assert [s["id"] for s in parser.sections] == ["summary", "feature-0", "feature-1", "feature-2"]
    # Names are escaped, and read back as they were.
    assert "binary <feature> & co" in parser.text
    assert len(parser.images) == 3
    for src in parser.images:
        assert src.startswith("data:image/png;base64,")
        assert base64.b64decode(src.split(",", 1)[1])[:8] == b"\x89PNG\r\n\x1a\n"
    # Each feature's table: its header, one row per bin and the totals row.
    assert text.count('<tr class="totals">') == 3
    assert re.search(r"<td>total</td>", text)
    assert "\N{EN DASH}" in parser.text  # NaN figures
    # Nothing is left open in pyplot.
    assert plt.get_fignums() == []


@pytest.mark.parametrize(
    "value, text",
    [
        (3, "3"),
        (12345, "12,345"),
        (0.123456789, "0.123"),
        (0.00306122, "0.00306"),
        (-0.0736, "-0.0736"),
        (999.6, "1,000"),
        (45123.5, "45,124"),
        (2.0, "2"),
        (float("nan"), "\N{EN DASH}"),
        ("(-inf, 1]", "(-inf, 1]"),
        (True, "True"),
        (1e-9, "1e-09"),
    ],
)
def test_cells(value, text):
    assert format_cell(value) == text


@pytest.mark.parametrize(
    "value, text",
    [
        (0.2345, "23.4%"),
        (1.0, "100.0%"),
        (0.0, "0.0%"),
        (0.00042, "0.0%"),
        (-0.00001, "0.0%"),
        (float("nan"), "\N{EN DASH}"),
    ],
)
def test_percentages(value, text):
    # One decimal always: a column of shares reads in one format.
    assert format_percent(value) == text


def test_one_number_format_per_column():
    """IV, WoE and other figures keep one format down a column: no scientific notation
    next to plain decimals, the same decimals in every row."""
    from treebin._reporting._html import column_formats

    rows = [[5.44e-06, 0.0317, 1.5, 12.0, 0.003], [0.25, -2.1, 0.02, 7.0, 1234.5]]
    formats = column_formats(["iv", "woe", "weight", "count", "mean"], rows)
    texts = [[f(v) for f, v in zip(formats, row)] for row in rows]
    assert texts == [
        ["0.0000", "0.032", "1.50", "12", "0.0"],
        ["0.2500", "-2.100", "0.02", "7", "1,234.5"],
    ]


@pytest.mark.parametrize(
    "iv, band",
    [
        (0.0, "not predictive"),
        (0.0199, "not predictive"),
        (0.02, "weak"),
        (0.0999, "weak"),
        (0.1, "medium"),
        (0.3, "strong"),
        (0.5, "strong"),
        (0.5001, "suspicious"),
        (13.0, "suspicious"),
        (float("nan"), ""),
    ],
)
def test_predictive_power_bands(iv, band):
    assert predictive_power(iv) == band


@pytest.fixture(scope="module")
def loan_report(tmp_path_factory):
    """A weighted binary fit with a leaked feature, a weak one and one of noise."""
    rng = np.random.default_rng(3)
    n = 3000
    income = rng.gamma(2.0, 20.0, n)
    region = rng.choice(["north", "south", "east"], n)
    y = np.where(-income / 25 + (region == "south") + rng.normal(size=n) > -1.5, "default", "paid")
    X = pd.DataFrame(
        {
            "noise": rng.normal(size=n),
            "region": region,
            "income": income,
            "leak": (y == "paid") + rng.normal(0, 0.1, n),
        }
    )
    weight = rng.uniform(0.5, 2.0, n)
    binner = TreeBinner(max_leaf_nodes=5, min_samples_leaf=50, n_jobs=1)
    binner.fit(X, y, sample_weight=weight)
    extra = ReportSection("Points <table>", '<p id="marker">from a colleague</p>')
    path = binner.report(
        tmp_path_factory.mktemp("r") / "loan.html", target_name="status", extra_sections=[extra]
    )
    return binner, X, y, weight, parse(path.read_text(encoding="utf-8"))


def test_report_header_names_target_rows_rate_and_parameters(loan_report):
    binner, X, y, weight, parser = loan_report
    overview = dict(tuple(cells) for _, cells in parser.tables[0])
    assert overview["Target"] == "status (binary)"
    # The event class by name, with the target's name.
    assert overview["Event class"] == (
        "status = 'paid', against 'default': rates, WoE and IV are those of 'paid'"
    )
    assert overview["treebin version"] == treebin.__version__
    assert overview["Training rows"] == f"{len(y):,} (weight {weight.sum():,.0f})"
    rate = weight[y == "paid"].sum() / weight.sum()
    assert overview["Event rate (weighted)"] == f"{100 * rate:.1f}%"
    assert "Generated" in overview
    # Every parameter that shapes the bins, defaults marked; none that does not (n_jobs).
    [table] = [t for t in parser.tables if any("max_leaf_nodes" in cells for _, cells in t)]
    cells = [cell for _, row in table for cell in row]
    parameters = {name: value for name, value in zip(cells[::2], cells[1::2]) if name}
    assert parameters["max_leaf_nodes"] == "5"
    assert parameters["min_samples_leaf"] == "50"
    assert parameters["max_n_bins"] == "20 (default)"
    assert parameters["min_bin_share"] == "0.05 (default)"
    assert parameters["strategy"] == "'optimal' (default)"
    assert "n_jobs" not in parameters and "verbose" not in parameters


def test_report_summary_ranks_features_by_iv_with_bands(loan_report):
    binner, X, _, _, parser = loan_report
    rows = parser.table_after(["feature"])
    header = rows[0][1]
    assert header == [
        "feature",
        "type",
        "bins",
        "missing %",
        "IV",
        "predictive power",
        "KS",
        "Gini",
    ]
    body = [dict(zip(header, cells)) | {"class": css} for css, cells in rows[1:]]
    summary = binner.summary().sort_values("iv", ascending=False)
    assert [row["feature"] for row in body] == summary["feature"].tolist()
    assert body[0]["feature"] == "leak"
    for row, (_, expected) in zip(body, summary.iterrows()):
        assert row["predictive power"] == predictive_power(expected["iv"])
        assert (row["class"] == "suspicious") == (expected["iv"] > 0.5)
        assert float(row["IV"]) == pytest.approx(expected["iv"], rel=5e-3)
    assert body[0]["class"] == "suspicious" and body[-1]["feature"] == "noise"
    # The extra section comes after the summary, before the features, its title escaped.
    titles = [text for tag, text in parser.headings if tag == "h2"]
    assert titles == ["Summary", "Points <table>", "Features"]
    assert parser.text.count("from a colleague") == 1


def test_report_feature_tables_are_for_people(loan_report):
    binner, X, y, weight, parser = loan_report
    rows = parser.table_after(["#", "bin"])  # the first feature's, "noise"
    header = rows[0][1]
    # No always-empty columns, no exact bounds, no per-row kind.
    assert header == [
        "#",
        "bin",
        "count",
        "count %",
        "weight",
        "weight %",
        "non-events",
        "events",
        "event rate",
        "WoE",
        "IV",
    ]
    table = binner.binning_table("noise")
    for (css, cells), (_, expected) in zip(rows[1:], table.iterrows()):
        row = dict(zip(header, cells))
        assert row["bin"] == ("total" if expected["label"] == "totals" else expected["label"])
        assert row["count"] == f"{expected['count']:,}"
        assert row["count %"] == f"{100 * expected['count_share']:.1f}%"
        if expected["kind"] == "missing":
            assert css == "missing"
    # Exact labels, yet short: no bound needs more digits than a float32 has.
    for label in table["label"]:
        for part in label.strip("([])").split(", "):
            if part not in ("-inf", "inf", "missing", "totals"):
                assert len(part.lstrip("-").replace(".", "").lstrip("0")) <= 9


def test_binner_report(tmp_path, mixed_frame):
    X, y = mixed_frame
    binner = TreeBinner(max_leaf_nodes=4).fit(X, y)
    path = binner.report(tmp_path / "bins.html")
    assert path.is_absolute() and path == (tmp_path / "bins.html").resolve()
    parser = parse(path.read_text(encoding="utf-8"))
    features = [s for s in parser.sections if s.get("class") == "feature"]
    assert len(features) == X.shape[1]
    # The summary plot, then one plot per feature.
    assert len(parser.images) == X.shape[1] + 1
    for name in X.columns:
        assert parser.text.count(name) >= 2  # in the summary and as a section heading
    assert plt.get_fignums() == []
