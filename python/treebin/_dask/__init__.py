"""Fitting and transforming Dask collections: planning, the workers' fit over blocks of
columns or over row partitions, lazy transform."""

import functools
from typing import Any

from ._planner import gather_rows, is_dask_collection

__all__ = ["dask_stays_lazy", "gather_rows", "is_dask_collection"]


def dask_stays_lazy(method: Any) -> Any:
    """`method` with scikit-learn's `set_output` wrapping skipped for Dask input: that wrapping
    would turn the lazy Dask result into an in-memory frame, computing all of it. The
    partitions still go through the wrapped `transform`, so they take the configured form."""
    plain = method.__wrapped__

    @functools.wraps(method)
    def dispatch(self: Any, X: Any, *args: Any, **kwargs: Any) -> Any:
        if is_dask_collection(X):
            return plain(self, X, *args, **kwargs)
        return method(self, X, *args, **kwargs)

    return dispatch
