"""Fitting on and transforming Dask collections: the plan.

The exact fit of a column needs all of its rows, and the columns are independent of each
other, so by default `fit` hands the columns out to the Dask workers in blocks: a block task
gathers the partitions of its columns on one worker, encodes and trains them there and sends
back only the fitted bins. The encoded target and the weights are scattered to every worker
once, not once per block. When a column does not fit a worker, `choose_split` sends the fit
over row partitions instead (see `treebin._dask._rows`).

Dask is imported only when the caller passed a Dask collection (or asked for the joblib Dask
backend), so the package works without it.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import CancelledError
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._input import as_frame, read_table

__all__ = [
    "DaskTable",
    "BlockMemory",
    "choose_split",
    "gather_rows",
    "optimal_search_bytes",
    "is_dask_collection",
    "plan_blocks",
    "run_blocks",
]


def is_dask_collection(obj: Any) -> bool:
    """True for a Dask DataFrame, Series or Array; never imports Dask itself."""
    if "dask" not in sys.modules:
        return False
    from dask.base import is_dask_collection as dask_says

    return dask_says(obj)


def _is_dask_frame(obj: Any) -> bool:
    import dask.dataframe as dd

    return isinstance(obj, (dd.DataFrame, dd.Series))


def _n_partitions(obj: Any) -> int:
    return obj.npartitions if _is_dask_frame(obj) else obj.numblocks[0]


@dataclass
class DaskTable:
    """A 2-D Dask collection (DataFrame or Array) seen as columns that live in row partitions."""

    collection: Any
    names: list[str] | None
    dtypes: list[np.dtype]

    @classmethod
    def from_collection(cls, X: Any) -> DaskTable:
        import dask.array as da
        import dask.dataframe as dd

        if isinstance(X, dd.DataFrame):
            return cls(X, [str(name) for name in X.columns], list(X.dtypes))
        if isinstance(X, da.Array):
            if X.ndim != 2:
                raise ValueError(
                    f"X must be 2-D (rows, columns); got a Dask Array with {X.ndim} dimensions"
                )
            if math.isnan(X.shape[1]):
                raise ValueError(
                    "X is a Dask Array whose number of columns is unknown; "
                    "compute its chunk sizes first (X.compute_chunk_sizes())"
                )
            # One chunk across the columns, so a row partition is one block of the grid.
            X = X.rechunk({1: -1}) if X.numblocks[1] > 1 else X
            return cls(X, None, [X.dtype] * X.shape[1])
        raise TypeError(f"X must be a Dask DataFrame or a Dask Array, not {type(X).__name__}")

    @property
    def is_frame(self) -> bool:
        return self.names is not None

    @property
    def n_columns(self) -> int:
        return len(self.dtypes)

    @property
    def n_partitions(self) -> int:
        return _n_partitions(self.collection)

    @property
    def n_rows(self) -> int | None:
        """Rows of X when Dask knows them without computing anything."""
        if self.is_frame:
            return None
        n = self.collection.shape[0]
        return None if math.isnan(n) else int(n)

    @property
    def partition_lengths(self) -> tuple[int, ...] | None:
        """Rows of each partition when Dask knows them without computing anything."""
        if self.is_frame:
            return None
        chunks = self.collection.chunks[0]
        return None if any(math.isnan(c) for c in chunks) else tuple(int(c) for c in chunks)

    def column_partitions(self, indices: Sequence[int], optimize: bool = True) -> list[Any]:
        """One Delayed per row partition, holding the given columns only (a pandas frame or a
        2-D NumPy array). For frames, selecting the columns before anything is computed lets
        Dask read just those columns from storage. For arrays, the columns are taken where
        each chunk is, so only they travel, and a chunk whose columns are not those X
        declares is refused there. `optimize` False keeps Dask from reshaping the
        partitions (Parquet reads of few columns are fused into fewer, larger ones)."""
        if self.is_frame:
            return list(
                self.collection[[self.collection.columns[j] for j in indices]].to_delayed(
                    optimize_graph=optimize
                )
            )
        indices = list(indices)
        selected = self.collection.map_blocks(
            select_chunk_columns,
            indices,
            self.n_columns,
            dtype=self.collection.dtype,
            chunks=(self.collection.chunks[0], (len(indices),)),
        )
        return list(selected.to_delayed(optimize_graph=optimize).ravel())

    def default_categorical(self) -> list[bool | None]:
        """Per column, whether its dtype makes it categorical, as for an in-memory table of
        the same dtypes; None for object columns, whose values decide."""
        if self.is_frame:
            meta = self.collection._meta
        else:
            meta = np.empty((0, self.n_columns), dtype=self.collection.dtype)
        by_dtype = read_table(meta, as_frame(meta)).categorical_dtype
        return [
            None if not flag and getattr(dtype, "kind", "O") == "O" else bool(flag)
            for flag, dtype in zip(by_dtype, self.dtypes)
        ]

    def categorical_by_values(self, indices: Sequence[int]) -> list[bool]:
        """Whether each of the given columns is categorical as an in-memory table decides it
        (object columns holding strings are): one pass over their partitions, on the
        workers when a distributed client is active."""
        import dask
        from dask import delayed

        flags = dask.compute(
            *[delayed(_categorical_dtype)(part) for part in self.column_partitions(indices)]
        )
        return [any(part[k] for part in flags) for k in range(len(indices))]


def _categorical_dtype(part: Any) -> list[bool]:
    return read_table(part, as_frame(part)).categorical_dtype


def select_chunk_columns(
    chunk: np.ndarray, indices: list[int], n_columns: int, block_info: dict | None = None
) -> np.ndarray:
    """The given columns of one row chunk of a Dask Array; refuses a chunk that does not
    have the columns X's metadata declares (Dask would otherwise take the wrong ones, or
    fail with an unrelated message)."""
    check_chunk_columns(chunk, n_columns, block_info)
    return chunk[:, indices]


def check_chunk_columns(chunk: Any, n_columns: int, block_info: dict | None) -> None:
    shape = np.shape(chunk)
    if len(shape) != 2 or shape[1] != n_columns:
        where = ""
        if block_info and None in block_info:
            where = f" {block_info[None]['chunk-location'][0]}"
        raise ValueError(
            f"row chunk{where} of X has shape {shape}, but X declares {n_columns} columns; "
            f"every row chunk of a Dask Array must hold all of its columns"
        )


def gather_rows(obj: Any) -> tuple[Any, tuple[int, ...] | None]:
    """An in-memory copy of y or of the weights, and the rows of each of its partitions (None
    when `obj` is not a Dask collection)."""
    if not is_dask_collection(obj):
        return obj, None
    import dask

    if _is_dask_frame(obj):
        from dask.dataframe.dispatch import concat

        parts = dask.compute(*obj.to_delayed())
        lengths = tuple(len(part) for part in parts)
        return concat(list(parts)), lengths
    if obj.ndim == 2 and obj.numblocks[1] > 1:
        obj = obj.rechunk({1: -1})
    parts = dask.compute(*obj.to_delayed().ravel())
    lengths = tuple(len(part) for part in parts)
    return np.concatenate(parts, axis=0), lengths


def check_partitions(table: DaskTable, others: dict[str, Any]) -> None:
    """Raises a clear error when y or the weights, given as Dask collections, are not split
    into the same row partitions as X. Row counts Dask does not know yet are checked where the
    partitions are gathered."""
    import dask.array as da

    for name, other in others.items():
        if not is_dask_collection(other):
            continue
        if _n_partitions(other) != table.n_partitions:
            raise ValueError(
                f"{name} has {_n_partitions(other)} partitions but X has {table.n_partitions}; "
                f"{name} must be split into the same row partitions as X (take it from the "
                f"same Dask DataFrame, or rechunk it like X)"
            )
        if (
            table.is_frame
            and _is_dask_frame(other)
            and table.collection.known_divisions
            and other.known_divisions
            and tuple(table.collection.divisions) != tuple(other.divisions)
        ):
            raise ValueError(
                f"{name} and X have different divisions (index ranges of their "
                f"partitions); {name} must be split like X"
            )
        if isinstance(other, da.Array) and table.partition_lengths is not None:
            lengths = other.chunks[0]
            if (
                not any(math.isnan(c) for c in lengths)
                and tuple(lengths) != table.partition_lengths
            ):
                raise ValueError(
                    f"{name} has row chunks {tuple(lengths)} but X has "
                    f"{table.partition_lengths}; {name} must be chunked like X"
                )


def check_partition_lengths(
    parts: Sequence[Any], expected: Sequence[int] | None, n_rows: int
) -> None:
    """Raises a clear error when the gathered partitions of X do not line up with the rows of
    y (partition by partition when y was a Dask collection, in total otherwise)."""
    if expected is not None:
        for number, (part, rows) in enumerate(zip(parts, expected)):
            if len(part) != rows:
                raise ValueError(
                    f"partition {number} of X has {len(part)} rows but partition {number} of y "
                    f"has {rows}: X, y and sample_weight must be split into the same row "
                    f"partitions"
                )
    total = sum(len(part) for part in parts)
    if total != n_rows:
        raise ValueError(f"X has {total} rows but y has {n_rows}")


# What one row of one column costs on a worker while its block is fitted: the column as read
# (twice: the partitions, then their concatenation) and its encoded copy (int64 category codes
# at most).
_ENCODED_BYTES = 8
# What one row costs per native training thread: the column copy, its sort order and the
# gathered copies of the finite rows (values, labels, weights) that the core makes.
_TRAINING_BYTES_PER_THREAD = 48
# Share of a worker's memory limit that a block, the target and the weights may take; the rest
# is the headroom Dask itself wants (it starts spilling at 60% and pausing at 80%).
MEMORY_FRACTION = 0.5
# Bytes per row assumed for a string or object column, whose size Dask does not say: a short
# string object (49 bytes of header and up to 15 characters) and its pointer.
_OBJECT_BYTES = 64
# A categorical column's categories reach the core as int64 codes. Per row and per thread,
# factorizing an object column peaks at about 60 bytes (measured with tracemalloc on 300k
# rows of 30 to 300k distinct strings: 58 to 65 bytes; the hash table grows with the
# categories, which are at most the rows), and the core's training takes a few words: the
# codes and labels of the present rows, their weights, and each row once in its category's
# sample list. Both are linear in the rows; the per-category tables (categories x classes)
# are at most the rows too and are covered by the margin.
_FACTORIZE_BYTES = 64
_CATEGORICAL_TRAINING_BYTES_PER_THREAD = 48


def optimal_search_bytes(binner: Any) -> int:
    """Most bytes one column's optimal search takes under the binner's parameters (0 under
    the tree strategy), with the column's pre-bins at ``max_pre_bins`` and the trends of every
    column at their dearest."""
    if getattr(binner, "strategy", None) != "optimal":
        return 0
    from .. import _native

    trends = binner.monotonic_trend
    trends = list(trends.values()) if isinstance(trends, dict) else [trends]
    linked = (
        any(trend is not None for trend in trends)
        or bool(binner.min_event_rate_diff)
        or binner.max_pvalue is not None
    )
    return int(
        _native.search_bytes(
            int(binner.max_pre_bins),
            max_n_bins=int(binner.max_n_bins or 0),
            linked=linked,
            two_phases=any(trend in ("peak", "valley") for trend in trends),
        )
    )


def raw_bytes_per_row(dtype: Any) -> int:
    """Bytes per row of a column as Dask hands it over."""
    dtype_kind = getattr(dtype, "kind", "O")
    if dtype_kind in "biufcmM" and getattr(dtype, "itemsize", 0):
        return int(dtype.itemsize)
    if getattr(dtype, "name", "") == "category":
        return 8
    return _OBJECT_BYTES


@dataclass(frozen=True)
class BlockMemory:
    """How much memory one block may take on the workers, and what its parts cost."""

    n_rows: int
    worker_memory_limit: int  # the smallest limit among the workers; 0: no limit
    worker_threads: int  # the most threads of a worker: the native threads of a block
    target_bytes: int  # y and the weights, held once by every worker
    n_outputs: int = 1
    # The optimal strategy's search per column searched at once (see `optimal_search_bytes`);
    # it does not grow with the rows.
    search_bytes: int = 0

    def block_bytes(
        self, raw_bytes: Sequence[int], categorical: Sequence[bool] | None = None
    ) -> int:
        """Bytes of a block of columns of these raw sizes (categorical ones flagged)."""
        if categorical is None:
            categorical = [False] * len(raw_bytes)
        per_row = sum(2 * raw + _ENCODED_BYTES for raw in raw_bytes)
        training = _TRAINING_BYTES_PER_THREAD + 8 * self.n_outputs
        if any(categorical):
            # Each thread factorizes and trains one column at a time: the dearer kind counts.
            training = max(
                training,
                _FACTORIZE_BYTES + _CATEGORICAL_TRAINING_BYTES_PER_THREAD + 12 * self.n_outputs,
            )
        at_once = min(self.worker_threads, len(raw_bytes))
        return self.n_rows * (per_row + at_once * training) + at_once * self.search_bytes

    @property
    def budget(self) -> int | None:
        if self.worker_memory_limit <= 0:
            return None
        return int(self.worker_memory_limit * MEMORY_FRACTION) - self.target_bytes


def _gib(n: float) -> str:
    return f"{n / 2**30:.2f} GiB"


def plan_blocks(
    raw_bytes: Sequence[int],
    columns_per_block: int | str | None,
    n_workers: int,
    memory: BlockMemory,
    categorical: Sequence[bool] | None = None,
    names: Sequence[str] | None = None,
) -> list[list[int]]:
    """Splits the columns into consecutive blocks.

    The automatic size gives every worker one block when that fits in its memory, and smaller
    blocks otherwise. Raises ValueError when a block (at least one column) cannot fit; when
    a column cannot fit on its own, the message names it and says so, since smaller blocks
    cannot help.
    """
    n_columns = len(raw_bytes)
    if categorical is None:
        categorical = [False] * n_columns
    if names is None:
        names = [str(j) for j in range(n_columns)]
    budget = memory.budget

    def needs(block: Sequence[int]) -> int:
        return memory.block_bytes(
            [raw_bytes[j] for j in block], [bool(categorical[j]) for j in block]
        )

    if budget is not None:
        for j in range(n_columns):
            alone = needs([j])
            if alone > budget:
                kind = "categorical " if categorical[j] else ""
                remedy = (
                    "fit over row partitions (dask_split='rows'), give the workers more "
                    "memory or fit on fewer rows"
                )
                if 2 * memory.search_bytes > alone:
                    remedy = (
                        f"the optimal strategy's search takes "
                        f"{_gib(memory.search_bytes)} of it, whatever the rows: lower "
                        f"max_pre_bins or give the workers more memory"
                    )
                raise ValueError(
                    f"{kind}column {names[j]!r} alone ({memory.n_rows} rows) needs about "
                    f"{_gib(alone)} on a Dask worker to be fitted, but a worker with a "
                    f"memory limit of {_gib(memory.worker_memory_limit)} can give a column "
                    f"only {_gib(max(budget, 0))} next to y and the weights "
                    f"({_gib(memory.target_bytes)}); {remedy}"
                )
    if columns_per_block in (None, "auto"):
        size = max(1, math.ceil(n_columns / max(1, n_workers)))
        if budget is not None:
            # The dearest columns, as many as a block holds.
            order = sorted(range(n_columns), key=lambda j: needs([j]), reverse=True)
            while size > 1 and needs(order[:size]) > budget:
                size -= 1
    else:
        size = int(columns_per_block)
    blocks = [
        list(range(start, min(start + size, n_columns))) for start in range(0, n_columns, size)
    ]
    if budget is not None:
        for block in blocks:
            needed = needs(block)
            if needed > budget:
                raise ValueError(
                    f"a block of {len(block)} column(s) of {memory.n_rows} rows needs about "
                    f"{_gib(needed)} on a Dask worker, but a worker with a memory limit of "
                    f"{_gib(memory.worker_memory_limit)} can give a block only "
                    f"{_gib(max(budget, 0))} next to y and the weights "
                    f"({_gib(memory.target_bytes)}); lower columns_per_block or give the "
                    f"workers more memory"
                )
    return blocks


SPLITS = ("auto", "columns", "rows")


def choose_split(
    requested: str,
    raw_bytes: Sequence[int],
    n_rows: Callable[[], int],
    workers: dict[str, tuple[int, int]],
    categorical: Sequence[bool],
    names: Sequence[str],
    target_bytes: Callable[[int], int],
    n_outputs: int,
) -> str:
    """How a fit of a Dask collection splits its work: "columns" (blocks of whole columns,
    the exact fit) when every column fits a worker next to y and the weights, as
    `plan_blocks` counts their working memory, else "rows" (partitions of rows, see
    `treebin._dask._rows`). `requested` other than "auto" is taken as it is. Workers without a
    memory limit, or no cluster, take whole columns. `n_rows` and `target_bytes` are called
    only when the memory decides."""
    if requested != "auto":
        return requested
    limits = [limit for limit, _ in workers.values()]
    if not limits or min(limits) <= 0:
        return "columns"
    rows = n_rows()
    memory = BlockMemory(
        rows,
        min(limits),
        max(threads for _, threads in workers.values()),
        target_bytes(rows),
        n_outputs,
    )
    try:
        plan_blocks(raw_bytes, "auto", len(workers), memory, categorical, names)
    except ValueError:
        return "rows"
    return "columns"


def cluster_workers(client: Any) -> dict[str, tuple[int, int]]:
    """Address -> (memory limit in bytes, 0 for none; threads) of every worker."""
    info = client.scheduler_info(n_workers=-1)["workers"]
    return {
        address: (int(worker.get("memory_limit") or 0), int(worker["nthreads"]))
        for address, worker in info.items()
    }


def run_blocks(
    client: Any,
    function: Callable[..., Any],
    blocks: Sequence[tuple[list[Any], tuple]],
    describe: Callable[[int], str],
    on_done: Callable[[int], object] | None = None,
) -> list[Any]:
    """Runs ``function(parts, *args)`` on the cluster for every block ``(parts, args)``, where
    `parts` are the Delayed partitions of the block's columns, and returns the results in
    order; `on_done(i)` is called as block i finishes.

    The partitions are read or selected wherever the scheduler finds best (for data already
    in the workers' memory, where it is, so only the block's columns travel), and at most one
    block is in flight per worker, pinned to it, so a worker trains one block at a time. The
    pin is loose: when a worker dies, Dask runs its block again on another one. On any
    failure the other blocks are cancelled and the error is raised with `describe(i)` (the
    columns of the failed block) added as a note; a block that killed its workers too often
    is reported as a RuntimeError.
    """
    from distributed import KilledWorker, wait

    def lost(indices: Sequence[int], error: BaseException) -> RuntimeError:
        # Either a block's own workers died too often (the scheduler's allowed-failures), or
        # the workers that died held the only copies of data it needs, such as the target.
        shown = " and ".join(describe(index) for index in indices)
        return RuntimeError(
            f"the Dask workers fitting {shown} died too often or lost the data it needs "
            f"({type(error).__name__}), so the fit was abandoned; a worker that runs out of "
            f"memory is killed: give the workers more memory (a block of several columns "
            f"also shrinks with columns_per_block, and the optimal strategy's search with "
            f"max_pre_bins)"
        )

    results: list[Any] = [None] * len(blocks)
    pending = list(range(len(blocks)))
    pending.reverse()
    in_flight: dict[Any, tuple[int, str | None]] = {}
    # The partition futures of each block in flight: held until the block is done.
    reading: dict[Any, list[Any]] = {}
    try:
        while pending or in_flight:
            busy = {address for _, address in in_flight.values()}
            free: list[str | None] = [
                address for address in cluster_workers(client) if address not in busy
            ]
            if not free and not in_flight:
                # Every worker is gone for now: let the scheduler place the next block.
                free = [None]
            while pending and free:
                index = pending.pop()
                address = free.pop()
                parts, args = blocks[index]
                part_futures = client.compute(parts)
                future = client.submit(
                    function,
                    part_futures,
                    *args,
                    pure=False,
                    workers=None if address is None else [address],
                    allow_other_workers=True,
                )
                in_flight[future] = (index, address)
                reading[future] = part_futures
            try:
                done, _ = wait(list(in_flight), return_when="FIRST_COMPLETED")
            except CancelledError as error:
                raise lost(sorted(index for index, _ in in_flight.values()), error) from error
            for future in done:
                index, _ = in_flight.pop(future)
                reading.pop(future)
                try:
                    results[index] = future.result()
                except (KilledWorker, CancelledError) as error:
                    raise lost([index], error) from error
                except Exception as error:
                    error.add_note(f"while fitting {describe(index)} on a Dask worker")
                    raise
                if on_done is not None:
                    on_done(index)
    finally:
        if in_flight:
            client.cancel(list(in_flight) + [part for parts in reading.values() for part in parts])
    return results
