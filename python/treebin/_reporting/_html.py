"""A self-contained HTML report: a header, a summary, extra sections, then each feature.

Plots are embedded as base64 PNG images and the style sheet is inline, so the single file
opens in any browser without a server or other files.

Other parts of treebin add their own sections (a scorecard's points table, a stability
check) as `ReportSection` objects: a plain-text title and an HTML body built with the
helpers here (`html_table`, `image_tag`, `figure_png`, `escape`), which escape every text
they are given. They are placed after the summary, before the features, in the order given.
"""

from __future__ import annotations

import base64
import html
import io
import math
import numbers
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ._plot import drawable
from ._tables import TOTALS, BinningTable

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 1250px; color: #222;
       padding: 0 1em; }
h1 { margin-bottom: 0.2em; }
h2 { border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.8em 0; font-size: 0.88em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; }
th { background: #f0f0f0; text-align: left; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.totals td { font-weight: bold; background: #f6f6f6; }
tr.missing td, tr.special td { color: #555; font-style: italic; }
tr.suspicious td { background: #fde0dd; }
table.overview th { background: none; border: none; padding-right: 1.2em; font-weight: 600; }
table.overview td { border: none; }
.band { white-space: nowrap; }
.band-none { color: #888; }
.band-weak { color: #8a6d00; }
.band-medium { color: #1f6fb2; }
.band-strong { color: #1a7f37; font-weight: 600; }
.band-suspicious { color: #b3261e; font-weight: 700; }
.note { color: #555; font-size: 0.88em; max-width: 60em; }
.facts { color: #444; margin: 0.3em 0; }
nav { font-size: 0.9em; line-height: 1.7; }
nav a { margin-right: 0.8em; }
section { margin-bottom: 2.5em; }
img { max-width: 100%; display: block; }
.side { display: flex; flex-wrap: wrap; gap: 1em 2em; align-items: flex-start; }
#summary td, #summary th { white-space: nowrap; }
.long { white-space: normal; overflow-wrap: anywhere; display: inline-block; max-width: 28em; }
h3, h1, .facts { overflow-wrap: anywhere; }
tr.unseen td { color: #555; font-style: italic; }
table.parameters th { font-weight: 600; background: #f6f6f6; }
table.parameters td { font-family: ui-monospace, monospace; font-size: 0.95em; }
.perf-stable { color: #1a7f37; }
.perf-moderate { color: #8a5a00; font-weight: 600; }
.perf-significant { color: #b3261e; font-weight: 700; }
.side .note { max-width: 42em; }
tr.group td { border-top: 2px solid #999; }
.psi { white-space: nowrap; }
.psi-stable { color: #1a7f37; }
.psi-moderate { color: #8a5a00; font-weight: 600; }
.psi-significant { color: #b3261e; font-weight: 700; }
tr.shift-moderate td { background: #fff4d6; }
tr.shift-significant td { background: #fde0dd; }
h3 { margin-bottom: 0.3em; }
.side img { flex: 1 1 360px; min-width: 360px; max-width: 540px; }
"""

# Column names of the tables and how a person reads them.
HEADERS = {
    "bin": "#",
    "label": "bin",
    "count_share": "count %",
    "weight_share": "weight %",
    "non_events": "non-events",
    "event_rate": "event rate",
    "woe": "WoE",
    "iv": "IV",
    "ks": "KS",
    "gini": "Gini",
    "n_bins": "bins",
    "missing_share": "missing %",
    "explained_variance": "explained variance",
    "power": "predictive power",
}
# Columns of the binning tables left out of the report: the exact bounds are in the labels,
# rounded for reading (binning_table keeps them), and each row's kind shows in its style.
HIDDEN = {"lower", "upper", "kind"}
POWER_CSS = {
    "not predictive": "none",
    "weak": "weak",
    "medium": "medium",
    "strong": "strong",
    "suspicious": "suspicious",
}


def escape(text) -> str:
    """``text`` as HTML text (quotes included), for section bodies built by hand."""
    return html.escape(str(text))


def figure_png(draw: Callable, size=(9.0, 5.0)) -> bytes:
    """PNG bytes of a figure whose single axes ``draw(ax)`` fills.

    The figure is not registered with pyplot, so nothing is left open after the call.
    """
    from matplotlib import rc_context
    from matplotlib.figure import Figure

    # TeX would read names as markup whatever the plots escape.
    with rc_context({"text.usetex": False}):
        figure = Figure(figsize=size, layout="constrained")
        draw(figure.subplots())
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", dpi=90)
    return buffer.getvalue()


def format_number(value, digits: int = 3) -> str:
    """A number as a person reads it: whole numbers with thousands separators, others with
    ``digits`` significant digits (whole-number digits kept), "–" for NaN."""
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, numbers.Integral):
        return f"{int(value):,}"
    value = float(value)
    if math.isnan(value):
        return "\N{EN DASH}"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if value == round(value) and magnitude < 1e15:
        return f"{int(value):,}"
    text = f"{value:.{digits}g}"  # scientific below 1e-4: 3.06e-05
    if magnitude >= 10**digits or "e+" in text:  # 999.6 would read 1e+03
        return f"{value:,.0f}"
    return text


def format_percent(value) -> str:
    """A share in [0, 1] as a percentage with one decimal (one format for a whole column),
    "–" for NaN."""
    value = float(value)
    if math.isnan(value):
        return "\N{EN DASH}"
    # Rounded first, so that a tiny negative share reads 0.0% rather than -0.0%.
    return f"{round(100.0 * value, 1) + 0.0:.1f}%"


def fixed(decimals: int) -> Callable:
    """A cell format with a fixed number of decimals (thousands separated), "–" for NaN."""

    def format_fixed(value) -> str:
        text = _text_of_non_finite(value)
        if text is not None:
            return text
        # Rounded first, so that -0.00004 reads 0.0000 rather than -0.0000.
        return f"{round(float(value), decimals) + 0.0:,.{decimals}f}"

    return format_fixed


def _text_of_non_finite(value) -> str | None:
    """The text of a cell that is no finite number (text as it is, "–" for NaN), else None."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return str(value)
    value = float(value)
    if math.isnan(value):
        return "\N{EN DASH}"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return None


# Figures with a scale of their own: the same decimals in every row.
FIXED_DECIMALS = {
    "woe": 3,
    "iv": 4,
    "ks": 3,
    "gini": 3,
    "psi": 4,
    "auc": 3,
    "lift": 2,
    "coefficient": 4,
    "explained_variance": 4,
}


def magnitude_format(values: Sequence) -> Callable:
    """One format for a column of numbers: whole numbers with thousands separators when
    every value is whole, else fixed decimals giving the largest value three significant
    digits (at least one decimal, at most six)."""
    numbers_only = [
        float(v)
        for v in values
        if isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(float(v))
    ]
    if all(v == round(v) and abs(v) < 1e15 for v in numbers_only):
        return format_whole
    largest = max(abs(v) for v in numbers_only)
    digits = int(math.floor(math.log10(largest))) + 1 if largest > 0 else 1
    return fixed(min(6, max(1, 3 - digits)))


def format_whole(value) -> str:
    text = _text_of_non_finite(value)
    return text if text is not None else f"{int(round(float(value))):,}"


def format_cell(value) -> str:
    """Text of one table cell: text as it is, numbers by `format_number`."""
    if isinstance(value, numbers.Number):
        return format_number(value)
    return str(value)


def is_share_column(name: str) -> bool:
    """Whether a column holds shares shown as percentages (``*_share``, rates)."""
    return name.endswith("_share") or name == "event_rate" or name.startswith("rate_")


def column_formats(names: Sequence[str], rows: Sequence[Sequence] = ()) -> list[Callable]:
    """The cell format of each column, one per column: shares and rates as percentages with
    one decimal, WoE, IV, KS, Gini and PSI with fixed decimals, other numbers by the
    magnitude of the column (`magnitude_format`), text as it is."""
    formats = []
    for k, name in enumerate(names):
        name = str(name)
        if is_share_column(name):
            formats.append(format_percent_cell)
        elif name in FIXED_DECIMALS:
            formats.append(fixed(FIXED_DECIMALS[name]))
        else:
            column = [row[k] for row in rows]
            numeric = [v for v in column if isinstance(v, numbers.Real) and not isinstance(v, bool)]
            formats.append(magnitude_format(numeric) if numeric else format_cell)
    return formats


def format_percent_cell(value) -> str:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return format_percent(value)
    return str(value)


def long_text_cell(text) -> str:
    """Escaped text in a span that wraps anywhere: a very long name stays whole in a table
    without pushing the rest of the page aside."""
    return f'<span class="long">{escape(text)}</span>'


def html_table(
    names: Sequence[str],
    rows: Sequence[Sequence],
    totals_last: bool = False,
    headers: Sequence[str] | None = None,
    formats: Sequence[Callable] | None = None,
    row_classes: Sequence[str | None] | None = None,
    raw_columns: Sequence[str] = (),
) -> str:
    """An HTML table, every text escaped.

    Parameters
    ----------
    names : sequence of str
        Column names; with the values they choose each column's one format
        (`column_formats`) unless ``formats`` is given.
    rows : sequence of sequences
        The cells, row by row.
    totals_last : bool, default=False
        Styles the last row as totals.
    headers : sequence of str, optional
        Header texts (default: ``names`` as a person reads them, "event rate" for
        ``event_rate`` and so on).
    formats : sequence of callables, optional
        One per column: value -> text.
    row_classes : sequence of str or None, optional
        A CSS class per row ("missing", "special", "suspicious", ...).
    raw_columns : sequence of str, default=()
        Columns whose cells are HTML already (links, marks built with `escape`).
    """
    formats = list(formats) if formats is not None else column_formats(names, rows)
    headers = (
        list(headers)
        if headers is not None
        else [HEADERS.get(str(n), str(n).replace("_", " ")) for n in names]
    )
    raw = {k for k, name in enumerate(names) if name in set(raw_columns)}
    parts = ["<table>", "<thead><tr>"]
    parts += [f"<th>{escape(header)}</th>" for header in headers]
    parts.append("</tr></thead>")
    parts.append("<tbody>")
    for i, row in enumerate(rows):
        classes = []
        if totals_last and i == len(rows) - 1:
            classes.append("totals")
        if row_classes is not None and row_classes[i]:
            classes.append(row_classes[i])
        parts.append(f'<tr class="{" ".join(classes)}">' if classes else "<tr>")
        for k, value in enumerate(row):
            numeric = isinstance(value, numbers.Number) and not isinstance(value, bool)
            css = ' class="number"' if numeric else ""
            text = str(value) if k in raw else escape(formats[k](value))
            parts.append(f"<td{css}>{text}</td>")
        parts.append("</tr>")
    parts.append("</tbody></table>")
    return "".join(parts)


def image_tag(png: bytes, alt: str) -> str:
    encoded = base64.b64encode(png).decode("ascii")
    return f'<img alt="{escape(alt)}" src="data:image/png;base64,{encoded}">'


@dataclass(frozen=True)
class ReportSection:
    """A titled section added to the report after the summary.

    Attributes
    ----------
    title : str
        Plain text; escaped when written.
    body : str
        An HTML fragment, written as it is: build it with `html_table`, `image_tag` and
        `escape`, never from unescaped user text.
    anchor : str, optional
        The section's id, for links; made from the title when None.
    """

    title: str
    body: str
    anchor: str | None = None


def binning_table_html(table: BinningTable, unit_weights: bool = False) -> str:
    """A feature's binning table for people: rounded labels and figures, shares as
    percentages, special and missing rows styled apart; the weight columns are left out
    when every weight was 1 (they would repeat the counts)."""
    names = [
        n
        for n in table.columns
        if n not in HIDDEN and not (unit_weights and n in ("weight", "weight_share"))
    ]
    rows = []
    for row in table.rows():
        cells = dict(zip(table.columns, row))
        if cells["bin"] == TOTALS:
            cells["bin"], cells["label"] = "", "total"
        rows.append([cells[n] for n in names])
    return html_table(names, rows, totals_last=True, row_classes=[*table.kinds, None])


def overview_html(items: Sequence[tuple[str, str]]) -> str:
    """Label and value pairs as a borderless two-column table."""
    parts = ['<table class="overview"><tbody>']
    parts += [
        f"<tr><th>{escape(label)}</th><td>{escape(value)}</td></tr>" for label, value in items
    ]
    parts.append("</tbody></table>")
    return "".join(parts)


def anchor_of(title: str, taken: set) -> str:
    base = re.sub(r"[^a-z0-9]+", "-", str(title).lower()).strip("-") or "section"
    anchor, k = base, 2
    while anchor in taken:
        anchor, k = f"{base}-{k}", k + 1
    taken.add(anchor)
    return anchor


def render_report(
    title: str,
    summary_names: Sequence[str],
    summary_rows: Sequence[Sequence],
    summary_png: bytes | None,
    sections: Sequence[tuple[BinningTable, bytes | None]],
    generated: str | None = None,
    *,
    overview: Sequence[tuple[str, str]] = (),
    parameters: Mapping[str, str] | None = None,
    summary_row_classes: Sequence[str | None] | None = None,
    summary_note: str = "",
    extra_sections: Sequence[ReportSection] = (),
    unit_weights: bool = False,
) -> str:
    """The report's HTML text.

    Parameters
    ----------
    title : str
    summary_names, summary_rows
        The summary table: its column names and one row per feature, in the order shown.
        A ``feature`` column links to the feature's section.
    summary_png : bytes or None
        The summary plot, if there is one.
    sections : sequence of (BinningTable, bytes or None)
        One section per feature: its table and its plot.
    generated : str, optional
        When the report was made.
    overview : sequence of (str, str)
        Facts shown under the title (target, event class, rows, ...).
    parameters : mapping of str to str, optional
        The parameters worth showing (name to text).
    summary_row_classes : sequence of str or None, optional
        A CSS class per summary row ("suspicious" highlights it).
    summary_note : str
        Plain text under the summary table.
    extra_sections : sequence of ReportSection
        Sections placed after the summary, before the features, in the order given.
    unit_weights : bool
        Every training weight was 1: the weight columns of the feature tables are left out.
    """
    taken = {"summary", "features"}
    feature_ids = [f"feature-{index}" for index in range(len(sections))]
    extra_ids = [section.anchor or anchor_of(section.title, taken) for section in extra_sections]
    links = [("summary", "Summary"), *zip(extra_ids, (s.title for s in extra_sections))]
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        '<head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{escape(title)}</title>",
        f"<style>{STYLE}</style>",
        "</head>",
        "<body>",
        f"<h1>{escape(title)}</h1>",
    ]
    items = list(overview)
    if generated:
        items.append(("Generated", generated))
    if items:
        parts.append(overview_html(items))
    if parameters:
        parts.append(
            '<p class="facts">Binning parameters (every limit in force, defaults marked):</p>'
        )
        parts.append(parameters_html(parameters))
    nav = [f'<a href="#{escape(anchor)}">{escape(text)}</a>' for anchor, text in links]
    if sections:
        nav.append('<a href="#features">Features</a>')
    parts.append(f"<nav>{''.join(nav)}</nav>")

    names = list(summary_names)
    rows = [list(row) for row in summary_rows]
    raw = []
    if "feature" in names and len(rows) == len(sections):
        # Summary rows may be sorted: link each to its feature's section by name.
        k = names.index("feature")
        index_of = {str(table.feature): i for i, (table, _) in enumerate(sections)}
        for row in rows:
            i = index_of.get(str(row[k]))
            if i is not None:
                row[k] = f'<a href="#{feature_ids[i]}">{long_text_cell(row[k])}</a>'
            else:
                row[k] = long_text_cell(row[k])
        raw.append("feature")
    if "power" in names:
        k = names.index("power")
        for row in rows:
            css = POWER_CSS.get(row[k], "none")
            row[k] = f'<span class="band band-{css}">{escape(row[k])}</span>'
        raw.append("power")
    # The summary plot sits beside its table when the page is wide enough.
    parts += [
        '<section id="summary">',
        "<h2>Summary</h2>",
        '<div class="side">',
        "<div>",
        html_table(names, rows, row_classes=summary_row_classes, raw_columns=raw),
    ]
    if summary_note:
        parts.append(f'<p class="note">{escape(summary_note)}</p>')
    parts.append("</div>")
    if summary_png is not None:
        parts.append(image_tag(summary_png, "summary plot"))
    parts += ["</div>", "</section>"]
    for anchor, section in zip(extra_ids, extra_sections):
        parts += [
            f'<section class="extra" id="{escape(anchor)}">',
            f"<h2>{escape(section.title)}</h2>",
            section.body,
            "</section>",
        ]
    if sections:
        parts.append('<h2 id="features">Features</h2>')
    for anchor, (table, png) in zip(feature_ids, sections):
        parts += [
            f'<section class="feature" id="{anchor}">',
            f"<h3>{escape(table.feature)}</h3>",
            f'<p class="facts">{escape(feature_facts(table))}</p>',
            binning_table_html(table, unit_weights=unit_weights),
        ]
        if png is not None:
            parts.append(image_tag(png, f"binning of {table.feature}"))
        parts.append("</section>")
    parts += ["</body>", "</html>", ""]
    return "\n".join(parts)


def parameters_html(parameters: Mapping[str, str], pairs_per_row: int = 3) -> str:
    """Parameter names and values laid out ``pairs_per_row`` pairs to a row, so a long list
    stays short on the page."""
    items = list(parameters.items())
    rows = []
    for start in range(0, len(items), pairs_per_row):
        chunk = items[start : start + pairs_per_row]
        cells = [f"<th>{escape(name)}</th><td>{escape(value)}</td>" for name, value in chunk]
        cells += ["<th></th><td></td>"] * (pairs_per_row - len(chunk))
        rows.append(f"<tr>{''.join(cells)}</tr>")
    return f'<table class="parameters"><tbody>{"".join(rows)}</tbody></table>'


def feature_facts(table: BinningTable) -> str:
    """One line on a feature: its type, bins (the regular ones, and the special and missing
    bins that held training rows, as `summary` counts them) and figures."""
    used = sum(
        1
        for kind, count in zip(table.kinds, table.columns["count"])
        if kind == "regular" or count > 0
    )
    facts = [table.feature_type, f"{used} bins"]
    figures = table.summary()
    for name, label in (
        ("iv", "IV"),
        ("ks", "KS"),
        ("gini", "Gini"),
        ("explained_variance", "explained variance"),
    ):
        if name in figures and np.isfinite(figures[name]):
            facts.append(f"{label} {fixed(FIXED_DECIMALS[name])(figures[name])}")
    return " · ".join(facts)


def write_text(path, text: str) -> Path:
    """Writes ``text`` as UTF-8 (a lone surrogate, which UTF-8 cannot hold, as U+FFFD) and
    returns the absolute path written."""
    path = Path(path)
    path.write_text(drawable(text), encoding="utf-8")
    return path.resolve()
