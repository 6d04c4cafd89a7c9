"""Spreading per-column work over threads, and the joblib backend in force.

The trees of all columns train on native threads inside one call of the core (see
`_pipeline.fit_columns`); the NumPy work on each column before and after them goes through
`map_columns`. A fit stops early one way only: its `StopFlag` (native), set by the thread that
waits for the fit's work (on Ctrl-C, or when a column fails) and polled by the native trees and
searches and, between their steps, by the columns' Python threads (`stop_point`). When a
distributed joblib backend is active
(`joblib.parallel_config(backend="dask")`, for example), the columns are cut into blocks
(`column_blocks`) and each block is one joblib task, so the blocks can run on the backend's
workers.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TypeVar

import joblib
from joblib.parallel import get_active_backend

from ._native import FitStopped, StopFlag

__all__ = [
    "FitStopped",
    "column_blocks",
    "current_stop_flag",
    "map_columns",
    "stop_point",
    "stopping_with",
    "uses_local_threads",
]

Result = TypeVar("Result")

# Fewest rows for which `map_columns` hands the columns to threads: below a few thousand rows
# the NumPy work on a column takes less time than handing it to a thread.
COLUMN_THREADS_MIN_ROWS = 10_000

_LOCAL_BACKENDS = ("LokyBackend", "ThreadingBackend", "MultiprocessingBackend", "SequentialBackend")


def uses_local_threads() -> bool:
    """True unless a joblib backend other than the local ones is configured."""
    backend, _ = get_active_backend()
    return type(backend).__name__ in _LOCAL_BACKENDS


def column_blocks(n_columns: int, n_blocks: int) -> list[range]:
    """Contiguous column ranges of nearly equal size."""
    n_blocks = max(1, min(n_blocks, n_columns))
    bounds = [n_columns * b // n_blocks for b in range(n_blocks + 1)]
    return [range(bounds[b], bounds[b + 1]) for b in range(n_blocks)]


# The stop flag of the fit a thread works for: set by `stopping_with` on the fit's calling
# thread and by `map_columns` on its column threads.
_fit_of_thread = threading.local()


def current_stop_flag() -> StopFlag | None:
    """The stop flag of the fit this thread works for, None outside a fit."""
    return getattr(_fit_of_thread, "stop", None)


@contextmanager
def stopping_with(stop: StopFlag) -> Iterator[StopFlag]:
    """Makes `stop` the flag of the fit this thread works for, within the block."""
    previous = current_stop_flag()
    _fit_of_thread.stop = stop
    try:
        yield stop
    finally:
        _fit_of_thread.stop = previous


def stop_point() -> None:
    """Raises `FitStopped` once the fit this thread works for is to stop: column work calls it
    between its steps, and the native work polls the same flag."""
    stop = current_stop_flag()
    if stop is not None and stop.is_set():
        raise FitStopped("the fit was stopped")


def map_columns(
    work: Callable[[int], Result], n_columns: int, n_rows: int, n_jobs: int | None
) -> list[Result]:
    """``[work(j) for j in range(n_columns)]``, on up to `n_jobs` threads (joblib's meaning,
    at most one per core) when the columns are long.

    For the NumPy work on each column before and after the trees (conversions, searches,
    per-bin sums): NumPy releases the interpreter lock while it runs, so the columns proceed
    side by side, and the work that the trees' own threads cannot share does not add up in
    series. The first exception, in column order, is raised.

    A Ctrl-C (or any exception) in the waiting thread is raised at once and sets the fit's
    stop flag (`current_stop_flag`, or one of this call's own): no column starts after it,
    and the columns being worked on stop at their next `stop_point` or poll of the flag by
    native work (a search stops within one row of its dynamic program).
    """
    n_threads = min(joblib.effective_n_jobs(n_jobs), os.cpu_count() or 1, n_columns)
    if n_threads <= 1 or n_rows < COLUMN_THREADS_MIN_ROWS:
        return [work(j) for j in range(n_columns)]

    stop = current_stop_flag() or StopFlag()
    lock = threading.Lock()
    done = [threading.Event() for _ in range(n_columns)]
    results: list = [None] * n_columns
    errors: list = [None] * n_columns
    next_column = 0

    def run() -> None:
        nonlocal next_column
        _fit_of_thread.stop = stop
        while True:
            with lock:
                if stop.is_set() or next_column >= n_columns:
                    return
                j = next_column
                next_column += 1
            try:
                results[j] = work(j)
            except BaseException as error:  # handed to the waiting thread
                errors[j] = error
                if isinstance(error, FitStopped):
                    return
            finally:
                done[j].set()

    # Not daemon threads: the interpreter waits for them before it exits, so none is ever
    # inside native code when the interpreter is torn down (a daemon thread there aborts the
    # process). A stopped thread ends at its next `stop_point` or poll of the flag.
    threads = [threading.Thread(target=run, name=f"treebin-column-{t}") for t in range(n_threads)]
    for thread in threads:
        thread.start()
    try:
        for j in range(n_columns):
            # A bounded wait keeps the signal handlers running while the columns proceed.
            while not done[j].wait(0.05):
                if stop.is_set():
                    raise FitStopped("the fit was stopped")
            if errors[j] is not None:
                raise errors[j]
    except BaseException:
        stop.set()
        raise
    for thread in threads:
        thread.join()
    return results
