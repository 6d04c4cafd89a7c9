"""A self-contained HTML report: a summary table, then each feature's table and plot.

Plots are embedded as base64 PNG images and the style sheet is inline, so the single file
opens in any browser without a server or other files.
"""

from __future__ import annotations

import base64
import html
import io
import math
import numbers
from collections.abc import Callable, Sequence
from pathlib import Path

from ._tables import BinningTable

STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.6em; }
th { background: #eee; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
tr.totals td { font-weight: bold; background: #f6f6f6; }
section { margin-bottom: 3em; }
img { max-width: 100%; }
"""


def figure_png(draw: Callable, size=(8.0, 4.5)) -> bytes:
    """PNG bytes of a figure whose single axes ``draw(ax)`` fills.

    The figure is not registered with pyplot, so nothing is left open after the call.
    """
    from matplotlib.figure import Figure

    figure = Figure(figsize=size, layout="tight")
    draw(figure.subplots())
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=90)
    return buffer.getvalue()


def format_cell(value) -> str:
    """Text of one table cell: integers as they are, reals with 6 significant digits."""
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        value = float(value)
        return "NaN" if math.isnan(value) else f"{value:.6g}"
    return str(value)


def html_table(names: Sequence[str], rows: Sequence[Sequence], totals_last: bool = False) -> str:
    """An HTML table, every text escaped; the last row styled as totals if asked."""
    parts = ["<table>", "<thead><tr>"]
    parts += [f"<th>{html.escape(str(name))}</th>" for name in names]
    parts.append("</tr></thead>")
    parts.append("<tbody>")
    for i, row in enumerate(rows):
        is_totals = totals_last and i == len(rows) - 1
        parts.append('<tr class="totals">' if is_totals else "<tr>")
        for value in row:
            numeric = isinstance(value, numbers.Number) and not isinstance(value, bool)
            css = ' class="number"' if numeric else ""
            parts.append(f"<td{css}>{html.escape(format_cell(value))}</td>")
        parts.append("</tr>")
    parts.append("</tbody></table>")
    return "".join(parts)


def image_tag(png: bytes, alt: str) -> str:
    encoded = base64.b64encode(png).decode("ascii")
    return f'<img alt="{html.escape(alt)}" src="data:image/png;base64,{encoded}">'


def render_report(title: str, summary_names: Sequence[str], summary_rows: Sequence[Sequence],
                  summary_png: bytes | None,
                  sections: Sequence[tuple[BinningTable, bytes | None]],
                  generated: str | None = None) -> str:
    """The report's HTML text.

    Parameters
    ----------
    title : str
    summary_names, summary_rows
        The summary table: its column names and one row per feature.
    summary_png : bytes or None
        The summary plot, if there is one.
    sections : sequence of (BinningTable, bytes or None)
        One section per feature: its table and its plot.
    generated : str, optional
        When the report was made, shown under the title.
    """
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        '<head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title>",
        f"<style>{STYLE}</style>",
        "</head>",
        "<body>",
        f"<h1>{html.escape(title)}</h1>",
        f"<p>Generated {html.escape(generated)}.</p>" if generated else "",
        '<section id="summary">',
        "<h2>Summary</h2>",
        html_table(summary_names, summary_rows),
    ]
    if summary_png is not None:
        parts.append(image_tag(summary_png, "summary plot"))
    parts.append("</section>")
    for index, (table, png) in enumerate(sections):
        parts += [
            f'<section class="feature" id="feature-{index}">',
            f"<h2>{html.escape(str(table.feature))}</h2>",
            html_table(list(table.columns), list(table.rows()), totals_last=True),
        ]
        if png is not None:
            parts.append(image_tag(png, f"binning of {table.feature}"))
        parts.append("</section>")
    parts += ["</body>", "</html>", ""]
    return "\n".join(parts)


def write_text(path, text: str) -> Path:
    """Writes ``text`` as UTF-8 and returns the absolute path written."""
    path = Path(path)
    path.write_text(text, encoding="utf-8")
    return path.resolve()
