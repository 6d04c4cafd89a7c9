"""Spreading per-column work over threads, and the joblib backend in force.

The trees of all columns train on native threads inside one call of the core (see
`_pipeline.fit_columns`); the NumPy work on each column before and after them goes through
`map_columns`. When a distributed joblib backend is active
(`joblib.parallel_config(backend="dask")`, for example), the columns are cut into blocks
(`column_blocks`) and each block is one joblib task, so the blocks can run on the backend's
workers.
"""

from __future__ import annotations

import ctypes
import os
import threading
from collections.abc import Callable, Sequence
from typing import TypeVar

import joblib
from joblib.parallel import get_active_backend


__all__ = ["column_blocks", "map_columns", "stop_point", "uses_local_threads"]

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


class _ColumnsStopped(BaseException):
    """Raised inside a column thread to stop its work once the call has failed or been
    interrupted (a BaseException, like KeyboardInterrupt, so no ``except Exception`` in
    the work swallows it)."""


def stop_point() -> None:
    """Does nothing: a call of it from native code that polls it is where the stop of a column
    thread (an exception sent to the thread, see `map_columns`) is raised."""


def _stop_thread(thread: threading.Thread) -> None:
    # Raised at the thread's next Python instruction: at once when it runs Python code, as
    # soon as the NumPy or native call it is in returns otherwise.
    ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(thread.ident), ctypes.py_object(_ColumnsStopped))


def map_columns(work: Callable[[int], Result], n_columns: int, n_rows: int,
                n_jobs: int | None) -> list[Result]:
    """``[work(j) for j in range(n_columns)]``, on up to `n_jobs` threads (joblib's meaning,
    at most one per core) when the columns are long.

    For the NumPy work on each column before and after the trees (conversions, searches,
    per-bin sums): NumPy releases the interpreter lock while it runs, so the columns proceed
    side by side, and the work that the trees' own threads cannot share does not add up in
    series. The first exception, in column order, is raised.

    A Ctrl-C (or any exception) in the waiting thread is raised at once: no column starts
    after it, and the columns being worked on are stopped at their next Python instruction
    (or at the next `stop_point` of a long native call).
    """
    n_threads = min(joblib.effective_n_jobs(n_jobs), os.cpu_count() or 1, n_columns)
    if n_threads <= 1 or n_rows < COLUMN_THREADS_MIN_ROWS:
        return [work(j) for j in range(n_columns)]

    lock = threading.Lock()
    done = [threading.Event() for _ in range(n_columns)]
    results: list = [None] * n_columns
    errors: list = [None] * n_columns
    next_column = 0
    stopping = False
    working: dict[threading.Thread, int] = {}

    def run() -> None:
        nonlocal next_column
        me = threading.current_thread()
        try:
            while True:
                with lock:
                    if stopping or next_column >= n_columns:
                        return
                    j = next_column
                    next_column += 1
                    working[me] = j
                try:
                    results[j] = work(j)
                except _ColumnsStopped:
                    raise
                except BaseException as error:  # handed to the waiting thread
                    errors[j] = error
                finally:
                    with lock:
                        working.pop(me, None)
                    done[j].set()
        except _ColumnsStopped:
            pass

    # Not daemon threads: the interpreter waits for them before it exits, so none is ever
    # inside native code when the interpreter is torn down (a daemon thread there aborts the
    # process). A stopped thread ends at its next Python instruction or `stop_point`.
    threads = [threading.Thread(target=run, name=f"treebin-column-{t}")
               for t in range(n_threads)]
    for thread in threads:
        thread.start()
    try:
        for j in range(n_columns):
            # A bounded wait keeps the signal handlers running while the columns proceed.
            while not done[j].wait(0.05):
                pass
            if errors[j] is not None:
                raise errors[j]
    except BaseException:
        with lock:
            stopping = True
            for thread in working:
                _stop_thread(thread)
        raise
    for thread in threads:
        thread.join()
    return results
