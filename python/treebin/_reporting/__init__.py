"""Reporting on a fitted binner: binning tables, plots and the HTML report."""

from ._explain import BinningReportMixin, binner_output_kinds, binner_classes

__all__ = ["BinningReportMixin", "binner_output_kinds", "binner_classes"]
