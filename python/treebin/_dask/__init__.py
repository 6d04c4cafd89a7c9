"""Fitting and transforming Dask collections: planning, the workers' fit over blocks of
columns or over row partitions, lazy transform."""

from ._planner import gather_rows, is_dask_collection

__all__ = ["gather_rows", "is_dask_collection"]
