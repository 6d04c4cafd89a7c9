"""`TreeBinner.fit` of a Dask DataFrame or Array.

The client validates X's metadata and chooses how to split the work (`_planner.choose_split`):
over row partitions (`treebin._dask._rows`) when a column does not fit a worker, else in
blocks of whole columns, as follows. The client gathers and encodes y and the weights (one
column each, or a few outputs), and scatters the rows record to every worker once. Each block of
columns is then
one task: it gathers the partitions of its columns on a worker and runs them through the column
pipeline the in-memory fit runs (on the worker's threads), returning one result per column.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.base import clone
from sklearn.utils.validation import validate_data

from .._input import as_frame, column_positions, read_table
from .._options import per_feature
from .._pipeline import fit_column_block
from .._progress import column_progress
from .._records import ColumnOptions, ColumnResult, FitOutcome, FitParams, FitSetup, TrainingRows
from . import _planner as _dask

__all__ = ["fit_dask"]


@dataclass(frozen=True)
class BlockSpec:
    """What a block task needs besides the data: its columns' options and how to check the
    partitions."""

    # Per column; `categorical` None: the column's dtype (or, for object columns, its values)
    # decides on the worker.
    options: list[ColumnOptions]
    # Rows of each partition of y when it was a Dask collection, else None; and all rows.
    partition_lengths: tuple[int, ...] | None
    n_rows: int


def _worker_threads() -> int:
    try:
        from distributed import get_worker

        return get_worker().state.nthreads
    except (ImportError, ValueError):
        return 1


def fit_block(
    parts: list[Any], spec: BlockSpec, rows: TrainingRows, params: FitParams
) -> list[ColumnResult]:
    """Runs on a worker: assembles the block's columns from their partitions, then runs them
    through the column pipeline as the in-memory fit does."""
    _dask.check_partition_lengths(parts, spec.partition_lengths, spec.n_rows)
    if parts and hasattr(parts[0], "columns"):
        from dask.dataframe.dispatch import concat

        block = concat(list(parts), ignore_index=True)
        table = read_table(block, as_frame(block))
    else:
        block = np.concatenate(parts, axis=0)
        table = read_table(block, None)
    del parts, block
    options = [
        option
        if option.categorical is not None
        else dataclasses.replace(option, categorical=bool(table.categorical_dtype[j]))
        for j, option in enumerate(spec.options)
    ]
    return fit_column_block(table.columns, options, rows, params, n_threads=_worker_threads())


def _feature_names(binner: Any, table: _dask.DaskTable) -> list[str]:
    if table.is_frame:
        return table.names
    return [f"x{j}" for j in range(table.n_columns)]


def fit_dask(binner: Any, X: Any, y: Any, sample_weight: Any) -> FitOutcome:
    """Fits `binner`'s parameters on a Dask X; returns what `binner` assembles its fitted
    attributes from (nothing of `binner` is changed here)."""
    import dask
    from dask import delayed

    table = _dask.DaskTable.from_collection(X)
    _dask.check_partitions(table, {"y": y, "sample_weight": sample_weight})
    scratch = clone(binner)
    # The empty metadata stands for X: it sets n_features_in_ and feature_names_in_ exactly as
    # an in-memory frame or array with these columns would.
    meta = table.collection._meta if table.is_frame else np.empty((0, table.n_columns))
    validate_data(scratch, meta, skip_check_array=True, reset=True)
    names = _feature_names(binner, table)
    feature_names = (
        list(scratch.feature_names_in_) if hasattr(scratch, "feature_names_in_") else None
    )
    if binner.categorical_features is None:
        categorical: list[bool | None] = [None] * table.n_columns
    else:
        mask = column_positions(binner.categorical_features, names, table.is_frame)
        categorical = [bool(flag) for flag in mask]
    categorical = _decide_kinds_for_options(binner, table, categorical, feature_names)
    raw_bytes = [_dask.raw_bytes_per_row(dtype) for dtype in table.dtypes]
    # Object columns whose kind the workers decide are planned as categorical, the dearer.
    planned_categorical = [True if flag is None else flag for flag in categorical]

    client = _distributed_client()
    workers = _dask.cluster_workers(client) if client is not None else {}
    split = _dask.choose_split(
        binner.dask_split,
        raw_bytes,
        lambda: _known_rows(table, y),
        workers,
        planned_categorical,
        names,
        lambda n: _target_bytes(y, sample_weight, n),
        _n_outputs(y),
    )
    if split == "rows":
        from ._rows import fit_rows

        decided = decide_kinds(table, categorical, range(table.n_columns))
        return fit_rows(
            binner, table, y, sample_weight, scratch, names, [bool(flag) for flag in decided]
        )

    search_bytes = _dask.optimal_search_bytes(binner)

    def plan(n_rows: int, target_bytes: int, n_outputs: int) -> list[list[int]]:
        if not workers:
            memory = _dask.BlockMemory(n_rows, 0, 1, target_bytes, n_outputs, search_bytes)
            return _dask.plan_blocks(
                raw_bytes, binner.columns_per_block, 1, memory, planned_categorical, names
            )
        memory = _dask.BlockMemory(
            n_rows,
            min(limit for limit, _ in workers.values()),
            max(threads for _, threads in workers.values()),
            target_bytes,
            n_outputs,
            search_bytes,
        )
        return _dask.plan_blocks(
            raw_bytes, binner.columns_per_block, len(workers), memory, planned_categorical, names
        )

    # When Dask knows the rows already, an oversized block is refused before anything is read.
    if table.n_rows is not None:
        plan(table.n_rows, _target_bytes(y, sample_weight, table.n_rows), _n_outputs(y))
    y, y_lengths = _dask.gather_rows(y)
    sample_weight, weight_lengths = _dask.gather_rows(sample_weight)
    if y_lengths is not None and weight_lengths is not None and y_lengths != weight_lengths:
        raise ValueError(
            f"sample_weight has partitions of {weight_lengths} rows but y has "
            f"{y_lengths}; they must be split like X"
        )
    n_rows = _n_rows(y)
    rows = binner._encode_target(y, sample_weight, n_rows)
    params = binner._fit_params(rows)
    options = binner._column_options(
        scratch, names, categorical, rows.target.target_type, rows.target.classes, params.strategy
    )
    options = binner._one_bin_without_evidence(rows, options)
    blocks = plan(n_rows, rows.nbytes, rows.target.n_outputs)

    lengths = y_lengths if y_lengths is not None else weight_lengths
    if client is not None:
        # Every worker gets the target once; each block task finds it in its worker's memory.
        shared_rows = client.scatter(rows, broadcast=True, hash=False)
    else:
        shared_rows = delayed(rows, traverse=False)
    block_specs = [BlockSpec([options[j] for j in block], lengths, n_rows) for block in blocks]
    block_parts = [table.column_partitions(block) for block in blocks]

    def describe(index: int) -> str:
        shown = [names[j] for j in blocks[index]]
        return f"columns {shown}" if len(shown) > 1 else f"column {shown[0]!r}"

    try:
        with column_progress(binner.verbose, len(names), n_rows) as progress:
            if client is not None:
                done = [0]

                def block_done(index: int) -> None:
                    done[0] += len(blocks[index])
                    if progress is not None:
                        progress(done[0])

                block_fits = _dask.run_blocks(
                    client,
                    fit_block,
                    [
                        (parts, (spec, shared_rows, params))
                        for parts, spec in zip(block_parts, block_specs)
                    ],
                    describe,
                    block_done,
                )
            else:
                block_fits = [
                    dask.compute(delayed(fit_block, pure=False)(parts, spec, shared_rows, params))[
                        0
                    ]
                    for parts, spec in zip(block_parts, block_specs)
                ]
    except KeyError as error:
        if not table.is_frame:
            raise
        # Dask selects a block's columns in each partition before our task sees it, so a
        # partition without one of them fails there.
        raise ValueError(
            f"a partition of X lacks a column that X's metadata lists "
            f"({error.args[0]}); every partition must hold every column of X"
        ) from error
    results = [result for block in block_fits for result in block]
    return FitOutcome(FitSetup(scratch, names, options, rows, params), results)


def _decide_kinds_for_options(
    binner: Any,
    table: _dask.DaskTable,
    categorical: list[bool | None],
    feature_names: list[str] | None,
) -> list[bool | None]:
    """`categorical` with the kind of every column that special values or a trend apply to
    decided on the client, since they are resolved against it: by the dtype, or, for object
    columns, by a pass over their values. Other columns stay as given (None: the worker
    decides)."""
    needed: set[int] = set()
    for parameter in ("special_values", "monotonic_trend"):
        value = getattr(binner, parameter)
        if value is not None:
            options = per_feature(value, parameter, feature_names, table.n_columns)
            needed |= {j for j, option in enumerate(options) if option is not None}
    return decide_kinds(table, categorical, needed)


def decide_kinds(
    table: _dask.DaskTable, categorical: list[bool | None], columns: set[int] | range
) -> list[bool | None]:
    """`categorical` with the kind of the given columns decided: by the dtype, or, for
    object columns, by a pass over their values."""
    undecided = sorted(j for j in columns if categorical[j] is None)
    if not undecided:
        return categorical
    decided = list(categorical)
    by_dtype = table.default_categorical()
    for j in undecided:
        decided[j] = by_dtype[j]
    by_values = [j for j in undecided if decided[j] is None]
    if by_values:
        for j, flag in zip(by_values, table.categorical_by_values(by_values)):
            decided[j] = flag
    return decided


def _known_rows(table: _dask.DaskTable, y: Any) -> int:
    """Rows of X: known to Dask, or the length of y, counted on y's partitions when it is a
    Dask collection (one column, cheaper to read than X), else on X's."""
    if table.n_rows is not None:
        return table.n_rows
    if y is not None and not _dask.is_dask_collection(y):
        return _n_rows(y)
    import dask

    known = getattr(y, "shape", (None,))[0]
    if isinstance(known, (int, np.integer)):
        return int(known)  # a Dask Array whose chunks are known
    parts = table.collection.to_delayed() if y is None else y.to_delayed()
    parts = parts.ravel() if hasattr(parts, "ravel") else parts
    return sum(dask.compute(*[dask.delayed(len)(part) for part in parts]))


def _distributed_client() -> Any:
    """The active distributed Client, or None when Dask runs on its local schedulers."""
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def _n_rows(values: Any) -> int:
    if values is None:
        raise ValueError("TreeBinner needs y: the bins are fitted against a target")
    return int(np.shape(values)[0]) if hasattr(values, "shape") else len(values)


def _n_outputs(y: Any) -> int:
    shape = getattr(y, "shape", (0,))
    return int(shape[1]) if len(shape) == 2 and not np.isnan(shape[1]) else 1


def _target_bytes(y: Any, sample_weight: Any, n_rows: int) -> int:
    # Per output: uint64 class codes or float32 values for the trees, and intp codes or
    # float64 values for the statistics; float32 and float64 weights.
    return n_rows * (16 * _n_outputs(y) + 12)
