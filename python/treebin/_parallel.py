"""Spreading per-column work over threads, and the joblib backend in force.

The trees of all columns train on native threads inside one call of the core (see
`_pipeline.fit_columns`); the NumPy work on each column before and after them goes through
`map_columns`. When a distributed joblib backend is active
(`joblib.parallel_config(backend="dask")`, for example), the columns are cut into blocks
(`column_blocks`) and each block is one joblib task, so the blocks can run on the backend's
workers.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import TypeVar

import joblib
from joblib.parallel import get_active_backend


__all__ = ["column_blocks", "map_columns", "uses_local_threads"]

Result = TypeVar("Result")

# Fewest rows for which `map_columns` hands the columns to threads: below a few thousand rows
# the NumPy work on a column takes less time than handing it to a thread.
COLUMN_THREADS_MIN_ROWS = 10_000

_LOCAL_BACKENDS = ("LokyBackend", "ThreadingBackend", "MultiprocessingBackend",
                   "SequentialBackend")


def uses_local_threads() -> bool:
    """True unless a joblib backend other than the local ones is configured."""
    backend, _ = get_active_backend()
    return type(backend).__name__ in _LOCAL_BACKENDS


def column_blocks(n_columns: int, n_blocks: int) -> list[range]:
    """Contiguous column ranges of nearly equal size."""
    n_blocks = max(1, min(n_blocks, n_columns))
    bounds = [n_columns * b // n_blocks for b in range(n_blocks + 1)]
    return [range(bounds[b], bounds[b + 1]) for b in range(n_blocks)]


def map_columns(work: Callable[[int], Result], n_columns: int, n_rows: int,
                n_jobs: int | None) -> list[Result]:
    """``[work(j) for j in range(n_columns)]``, on up to `n_jobs` threads (joblib's meaning,
    at most one per core) when the columns are long.

    For the NumPy work on each column before and after the trees (conversions, searches,
    per-bin sums): NumPy releases the interpreter lock while it runs, so the columns proceed
    side by side, and the work that the trees' own threads cannot share does not add up in
    series. The first exception, in column order, is raised.
    """
    n_threads = min(joblib.effective_n_jobs(n_jobs), os.cpu_count() or 1, n_columns)
    if n_threads <= 1 or n_rows < COLUMN_THREADS_MIN_ROWS:
        return [work(j) for j in range(n_columns)]
    with ThreadPoolExecutor(n_threads) as pool:
        return list(pool.map(work, range(n_columns)))
