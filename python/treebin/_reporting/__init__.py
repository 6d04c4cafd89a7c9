"""Reporting on a fitted binner: binning tables, plots and the HTML report.

Other parts of treebin add sections to the report with `ReportSection`, built with the
helpers of `_html` (`html_table`, `image_tag`, `figure_png`, `escape`, `format_number`,
`format_percent`).
"""

from ._explain import BinningReportMixin, binner_classes
from ._html import ReportSection

__all__ = ["BinningReportMixin", "ReportSection", "binner_classes"]
