"""Fitting and transforming Dask collections: block planning, the workers' fit, lazy
transform."""

from ._planner import gather_rows, is_dask_collection

__all__ = ["gather_rows", "is_dask_collection"]
