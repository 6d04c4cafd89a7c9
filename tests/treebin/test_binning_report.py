"""The HTML report: well formed, one section per feature, tables and embedded PNG plots."""

import base64
import re
from html.parser import HTMLParser

import matplotlib
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from treebin import TreeBinner  # noqa: E402
from treebin._reporting._plot import plot_binning_table  # noqa: E402
from treebin._reporting._html import figure_png, format_cell, render_report, write_text  # noqa: E402

from test_binning_tables import sample_table  # noqa: E402

VOID = {"meta", "img", "br", "hr", "link", "input"}


class StrictParser(HTMLParser):
    """Checks that every element is closed in order and collects sections, cells and images."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.sections, self.images = [], [], [], []
        self.doctype = None
        self.text = []

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "section":
            self.sections.append(attrs)
        if tag == "img":
            self.images.append(attrs["src"])
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack.pop() != tag:
            self.errors.append(f"unexpected </{tag}>")

    def handle_data(self, data):
        self.text.append(data)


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
    text = render_report("Binning report", ["feature", "iv"], [["a", 0.25], ["b", float("nan")]],
                         None, sections)
    path = write_text(tmp_path / "report.html", text)
    parser = parse(path.read_text(encoding="utf-8"))
    features = [s for s in parser.sections if s.get("class") == "feature"]
    assert len(features) == 3
    assert [s["id"] for s in parser.sections] == ["summary", "feature-0", "feature-1",
                                                  "feature-2"]
    # Names are escaped, and read back as they were.
    assert "binary <feature> & co" in parser.text
    assert len(parser.images) == 3
    for src in parser.images:
        assert src.startswith("data:image/png;base64,")
        assert base64.b64decode(src.split(",", 1)[1])[:8] == b"\x89PNG\r\n\x1a\n"
    # Each feature's table: its header, one row per bin and the totals row.
    assert text.count('<tr class="totals">') == 3
    assert re.search(r"<td>totals</td>", text)
    assert "NaN" in parser.text
    # Nothing is left open in pyplot.
    assert plt.get_fignums() == []


@pytest.mark.parametrize("value, text", [
    (3, "3"), (0.123456789, "0.123457"), (float("nan"), "NaN"), ("(-inf, 1]", "(-inf, 1]"),
    (True, "True"), (1e-9, "1e-09"),
])
def test_cells(value, text):
    assert format_cell(value) == text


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
