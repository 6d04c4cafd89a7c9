"""The column pipeline: encode, count with the core, choose the bins, add up their sums.

`fit_column_block` is the unit of work of `TreeBinner.fit`, in memory and on a Dask worker
alike. It takes a block of raw columns, their `ColumnOptions`, the `TrainingRows` shared by
every column and the growth parameters, and returns one `ColumnResult` per column:

1. encode (`treebin._encoding.encode_column`, the same encoding `transform` uses): float32
   values, or int64 category codes, special rows set apart as missing values;
2. one native call for the block's columns (`native_fit`): each column's pre-bins (the leaves
   of a tree grown on the rows that train, or, under the optimal strategy, its categories or
   its few distinct values counted without a tree) and their table of sums over every row: a
   row per pre-bin, then each special value, then the missing values (`PreBinTable`);
3. the strategy (`treebin._strategies`, with the optimal strategy's pre-bins from
   `treebin._pre_binning`): the regular bins as groups of pre-bins, chosen from the sums;
4. the final bins' figures: for class targets the sums of their pre-bins' rows of the table
   (`fit_from_table`), with no pass over the rows; a real target's spreads and ranges, and
   weights that float32 does not hold, are read from the rows in one pass;
5. the categories of each bin.

It holds no state; its arguments and results are NumPy arrays and the dataclasses of
`treebin._records`, so a block can be shipped to another process or to a Dask worker and its
result shipped back.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from typing import Any

import joblib
import numpy as np

from . import _native
from ._encoding import (
    categories_per_bin,
    core_bins_of_rows,
    encode_column,
    float32_edges,
    numeric_bins,
    place_special_rows,
)
from ._input import (
    check_class_tables,
)
from ._options import SpecialBins
from ._parallel import (
    StopFlag,
    column_blocks,
    current_stop_flag,
    map_columns,
    stop_point,
    stopping_with,
    uses_local_threads,
)
from ._pre_binning import (
    numeric_fit_of_rows,
    pre_bin_fit,
    refine_around_cuts,
)
from ._records import (
    ColumnFit,
    ColumnOptions,
    ColumnResult,
    EncodedColumn,
    FitOutcome,
    FitParams,
    FitSetup,
    PreBinTable,
    TrainingRows,
)
from ._sorted_class_bins import optimal_bins_by_tables
from ._statistics import (
    bin_predictions,
    column_statistics,
)
from ._strategies import optimal_bin_groups, regular_bin_groups, user_split_result
from ._user_bins import rounded_edges
from ._warnings import DegenerateColumnWarning

# -- the native fit --------------------------------------------------------------------------


def native_fit(
    columns: Sequence[EncodedColumn],
    counted_pre_bins: Sequence[int],
    rows: TrainingRows,
    params: FitParams,
    n_threads: int = 1,
    progress: Callable[[int], object] | None = None,
) -> list[ColumnFit]:
    """The core's fit of each encoded column: its tree grown on the rows that train, or its
    pre-bins counted without a tree (`counted_pre_bins`, see `pre_bins_counted`); every row
    placed and counted in the same native pass, the special rows apart from the missing
    values (`ColumnFit.table`). A Ctrl-C during the call raises KeyboardInterrupt once the
    native threads have stopped."""
    raw = _native.fit_columns(
        [column.values for column in columns],
        [column.n_categories for column in columns],
        rows.target.y,
        rows.target.n_classes,
        rows.stats.fit_weight,
        params.criterion,
        params.min_samples_leaf,
        params.min_gain,
        params.max_depth,
        params.max_leaf_nodes,
        max(1, n_threads),
        progress,
        row_bins=not _sums_need_no_rows(rows),
        stop=current_stop_flag(),
        special_rows=[_special_codes(column) for column in columns],
        n_special=[
            column.n_special if column.special_rows is not None else 0 for column in columns
        ],
        training=rows.training,
        counted_pre_bins=list(counted_pre_bins),
    )
    return [_column_fit(column, fit) for column, fit in zip(columns, raw)]


def _sums_need_no_rows(rows: TrainingRows) -> bool:
    """Whether the native fit may leave the rows unplaced: under a class target without
    weights its table's sums are the final figures and the searches read the table alone, so
    a column's rows are placed (from its thresholds) only by the steps that read them."""
    return rows.stats.n_classes is not None and rows.stats.weight is None


def _special_codes(column: EncodedColumn) -> np.ndarray | None:
    """The special value of each row as the native fit reads it (int64, -1 for none)."""
    if column.special_rows is None:
        return None
    return column.special_rows.astype(np.int64, copy=False)


def _column_fit(column: EncodedColumn, fit: Any) -> ColumnFit:
    """A native fit as the pipeline holds it (`ColumnFit.of_table`)."""
    table = PreBinTable(
        fit.counts.astype(np.int64),
        fit.weights,
        list(fit.class_weights),
        fit.value_sums,
        int(fit.n_special),
    )
    return ColumnFit.of_table(
        "categorical" if column.categorical else "numeric",
        fit.trained,
        None if column.categorical else fit.edges,
        fit.category_bins if column.categorical else None,
        table,
        fit.predictions,
        row_bins=fit.row_bins,
        counted=fit.counted,
    )


def _grouped_bins(
    fit: ColumnFit, column: EncodedColumn, group_of_bin: np.ndarray, n_bins: int
) -> tuple[np.ndarray | None, np.ndarray | None]:
    """The thresholds or the category bins of the regular bins regrouped by `group_of_bin`."""
    n_regular = fit.n_bins - 1 if fit.trained else 0
    edges, category_bins = fit.edges, fit.category_bins
    if not column.categorical and fit.trained and n_regular:
        first_of_group = np.flatnonzero(np.diff(group_of_bin, prepend=-1))
        edges = np.asarray(fit.edges)[first_of_group[1:] - 1]
    if column.categorical and fit.trained and category_bins is not None:
        old_bins = np.asarray(category_bins, dtype=np.int64)
        remap = np.append(group_of_bin, n_bins - 1)  # the old missing bin stays last
        category_bins = remap[np.minimum(old_bins, n_regular)].astype(category_bins.dtype)
    return edges, category_bins


def _kept_core_figures(
    fit: ColumnFit, group_of_bin: np.ndarray, weights, predictions, class_weights
) -> None:
    """Bins that stay as the core made them keep the core's own figures (written in place)."""
    n_groups = int(group_of_bin.max()) + 1 if group_of_bin.size else 0
    sizes = np.bincount(group_of_bin, minlength=n_groups)
    for old in np.flatnonzero(sizes[group_of_bin] == 1):
        new = group_of_bin[old]
        weights[new] = fit.weights[old]
        predictions[new] = fit.predictions[old]
        for table, core_table in zip(class_weights, fit.class_weights):
            table[new] = core_table[old]


def _constrained_fit(
    fit: ColumnFit, column: EncodedColumn, group_of_bin: np.ndarray, n_special: int, statistics: Any
) -> ColumnFit:
    """The column's fit with its regular bins regrouped and its special bins inserted, its
    figures counted over the rows (`statistics`); bins that stay as the core made them keep
    the core's own figures."""
    n_groups = int(group_of_bin.max()) + 1 if group_of_bin.size else 0
    n_bins = n_groups + n_special + 1
    fitted = statistics.fitted
    # The per-bin arrays may be shared with the target statistics: copied before the core's
    # figures go in.
    weights = fitted.weights.copy()
    predictions = fitted.predictions
    class_weights = [table.copy() for table in fitted.class_weights]
    predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core
    _kept_core_figures(fit, group_of_bin, weights, predictions, class_weights)
    edges, category_bins = _grouped_bins(fit, column, group_of_bin, n_bins)
    return ColumnFit(
        fit.kind,
        fit.trained,
        edges,
        category_bins,
        statistics.target_stats["counts"],
        weights,
        predictions,
        class_weights,
    )


def sums_are_final(rows: TrainingRows) -> bool:
    """Whether a table's sums are the figures the binning tables report: class targets (a
    real target's tables also report spreads and ranges, read from the rows) whose weights
    float32 holds exactly (the trees' weights are then the weights as given)."""
    return rows.stats.n_classes is not None and rows.stats.fit_weight is rows.stats.weight


def fit_from_table(
    fit: ColumnFit, column: EncodedColumn, group_of_bin: np.ndarray
) -> tuple[ColumnFit, dict]:
    """The column's fit and target statistics with its regular bins regrouped, as sums of
    its table's rows (`sums_are_final`): no row is read."""
    grouped = fit.table.grouped(group_of_bin)
    n_bins = len(grouped.counts)
    weights = grouped.weights.copy()
    class_weights = [table.copy() for table in grouped.class_weights]
    predictions = bin_predictions(grouped.weights, grouped.class_weights, [])
    predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core
    _kept_core_figures(fit, group_of_bin, weights, predictions, class_weights)
    edges, category_bins = _grouped_bins(fit, column, group_of_bin, n_bins)
    target_stats = {
        "counts": grouped.counts,
        "weights": grouped.weights,
        "outputs": [{"class_weights": table} for table in grouped.class_weights],
    }
    column_fit = ColumnFit(
        fit.kind,
        fit.trained,
        edges,
        category_bins,
        grouped.counts,
        weights,
        predictions,
        class_weights,
    )
    return column_fit, target_stats


def pre_bins_counted(column: EncodedColumn, options: ColumnOptions) -> int:
    """The native fit's `counted_pre_bins` of a column: under the optimal strategy its
    categories, or its distinct values while there are at most ``max_pre_bins``, are its
    pre-bins, counted without a tree; 0 grows the tree (the other strategies, and rounded
    thresholds, which round the tree's)."""
    if not options.optimal or (options.split_digits is not None and not column.categorical):
        return 0
    return options.max_pre_bins


# -- one column, after the native fit --------------------------------------------------------


def finish_column(
    fit: ColumnFit,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> ColumnResult:
    """The core's fit of one column turned into its result: the strategy's groups of its
    pre-bins, and their figures as sums of the pre-bins' table (or, where the sums are not
    the figures the tables report, from one pass over the rows). `min_rows`
    (min_samples_leaf): the fewest training rows of a pre-bin under the optimal strategy."""
    if options.user_splits is not None:
        return user_split_result(column, options, rows, criterion)
    by_tables = None
    if options.optimal:
        if options.split_digits is None:
            by_tables = optimal_bins_by_tables(fit, column, options, rows, criterion, min_rows)
        fit = (
            pre_bin_fit(fit, column, options, rows, criterion, min_rows)
            if by_tables is None
            else by_tables[0]
        )
    if options.split_digits is not None and not column.categorical and fit.trained:
        fit = _rounded_fit(fit, column, options, rows, criterion)
    # Every row's bin under `fit`: placed only where a step reads the rows (the sums of a
    # class target of unit weights are final in the fit's table).
    core_bins = None
    single_value = _single_value(column, fit)
    feasible = True
    stop_point()  # between the steps of a column: a stopped fit goes no further
    if not options.constrained:
        # The core's bins as they stand: each pre-bin its own group.
        group_of_bin = np.arange(fit.n_bins - 1 if fit.trained else 0)
    elif by_tables is not None:
        _, group_of_bin, feasible = by_tables
    elif options.optimal:
        group_of_bin, feasible, objective = optimal_bin_groups(
            fit, column, core_bins, options, rows, criterion
        )
        # Rounded thresholds (split_digits) are the only candidates, and pre-bins of one
        # counted value each cannot be split: no refining.
        if (
            feasible
            and fit.kind == "numeric"
            and fit.trained
            and not fit.counted
            and options.split_digits is None
        ):
            fit, core_bins, group_of_bin = refine_around_cuts(
                fit,
                column,
                core_bins_of_rows(fit, column),
                group_of_bin,
                objective,
                options,
                rows,
                criterion,
                min_rows,
            )
    else:
        group_of_bin = regular_bin_groups(fit, column, options, rows, criterion)
    stop_point()
    if core_bins is None and (fit.table is None or not sums_are_final(rows)):
        core_bins = core_bins_of_rows(fit, column)  # the final figures read the rows
    if fit.table is not None and sums_are_final(rows):
        fit, target_stats = fit_from_table(fit, column, group_of_bin)
    elif not options.constrained:
        # The bins keep the core's figures; the rows give the target statistics, every row
        # counted (rows of zero weight included).
        target_stats = column_statistics(core_bins, fit.n_bins, rows.stats).target_stats
        fit = ColumnFit(
            fit.kind,
            fit.trained,
            fit.edges,
            fit.category_bins,
            target_stats["counts"],
            fit.weights,
            fit.predictions,
            fit.class_weights,
        )
    else:
        n_regular = group_of_bin.size
        n_groups = int(group_of_bin.max()) + 1 if n_regular else 0
        n_special = len(options.special)
        n_bins = n_groups + n_special + 1
        # Core bin -> final bin; the core's missing bin goes to the final missing bin.
        final_of_core = np.append(group_of_bin, n_bins - 1).astype(np.intp)
        bins = place_special_rows(final_of_core[core_bins], column.special_rows, n_groups)
        statistics = column_statistics(bins, n_bins, rows.stats, criterion)
        target_stats = statistics.target_stats
        fit = _constrained_fit(fit, column, group_of_bin, n_special, statistics)
    bin_categories = None
    if column.categorical:
        bin_categories = categories_per_bin(column, fit, options.special)
    return ColumnResult(
        fit,
        bin_categories,
        column.infrequent,
        single_value,
        target_stats,
        unmet_constraints=not feasible,
    )


def _rounded_fit(
    fit: ColumnFit,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
) -> ColumnFit:
    """The fit with its thresholds rounded to ``split_digits`` decimals: the bins the
    constraints (or the optimiser) then choose among."""
    values = column.values if rows.training is None else column.values[rows.training]
    edges = rounded_edges(fit.edges, int(options.split_digits), values)
    n_bins = edges.size + 2
    bins = numeric_bins(column.values, float32_edges(edges), n_bins - 1, n_bins - 1)
    return numeric_fit_of_rows(edges, bins, column, rows, criterion)


def _single_value(column: EncodedColumn, core_fit: ColumnFit) -> bool:
    """True when a column holds one distinct finite value or one category. A numeric column
    that the core split holds two values at least: its values are read only when the core
    made a single regular bin."""
    if column.categorical:
        return column.n_categories == 1
    if not core_fit.trained or core_fit.n_bins != 2:
        return False
    finite = column.values[np.isfinite(column.values)]
    return finite.size > 0 and finite.min() == finite.max()


# -- blocks of columns -----------------------------------------------------------------------


def fit_column_block(
    values: Sequence[np.ndarray],
    options: Sequence[ColumnOptions],
    rows: TrainingRows,
    params: FitParams,
    n_threads: int = 1,
    progress: Callable[[int], object] | None = None,
) -> list[ColumnResult]:
    """Fits a block of raw columns against the rows; one `ColumnResult` per column, in order.

    Parameters
    ----------
    values : sequence of ndarray
        The raw columns (consumed: entries may be dropped once encoded).
    options : sequence of ColumnOptions
    rows : TrainingRows
    params : FitParams
    n_threads : int, default=1
        Native threads over the columns of the block (the interpreter lock is released while
        they train), and threads over the NumPy work on each column before and after.
    progress : callable, optional
        Called from the calling thread with the number of columns finished so far.
    """
    # One stop flag for the block's work: its native trees, its searches and its threads.
    with stopping_with(StopFlag()):
        n_columns = len(options)

        def encode(j: int) -> EncodedColumn:
            column = encode_column(values[j], options[j])
            if isinstance(values, list):
                values[j] = None  # the raw column is no longer needed
            return column

        columns = map_columns(encode, n_columns, rows.n_rows, n_threads)
        n_training_rows = rows.n_rows if rows.training is None else int(rows.training.sum())
        check_class_tables(
            columns,
            [option.name for option in options],
            rows.target.n_classes,
            n_training_rows,
            params.max_leaf_nodes,
            params.min_samples_leaf,
        )
        # Bins the user gave need no native fit.
        grown = [j for j in range(n_columns) if options[j].user_splits is None]
        fits: list[ColumnFit | None] = [None] * n_columns
        grown_fits = (
            native_fit(
                [columns[j] for j in grown],
                [pre_bins_counted(columns[j], options[j]) for j in grown],
                rows,
                params,
                n_threads,
                progress,
            )
            if grown
            else []
        )
        for j, fit in zip(grown, grown_fits):
            fits[j] = fit
        return map_columns(
            lambda j: finish_column(
                fits[j], columns[j], options[j], rows, params.criterion, params.min_samples_leaf
            ),
            n_columns,
            rows.n_rows,
            n_threads,
        )


def fit_columns(
    setup: FitSetup,
    n_jobs: int | None,
    progress: Callable[[int], object] | None = None,
    columns_per_block: int | str = "auto",
) -> FitOutcome:
    """Fits every column of an in-memory table, in column order. Through a distributed
    joblib backend, the columns go in blocks of `columns_per_block` ("auto": one block per
    joblib worker)."""
    values, setup.columns = setup.columns, None  # the pipeline drops each once encoded
    if uses_local_threads():
        return FitOutcome(
            setup,
            fit_column_block(
                values,
                setup.options,
                setup.rows,
                setup.params,
                n_threads=joblib.effective_n_jobs(n_jobs),
                progress=progress,
            ),
        )
    n_columns = len(setup.options)
    if columns_per_block == "auto":
        blocks = column_blocks(n_columns, joblib.effective_n_jobs(n_jobs))
    else:
        blocks = column_blocks(n_columns, -(-n_columns // int(columns_per_block)))
    results = joblib.Parallel(n_jobs=n_jobs)(
        joblib.delayed(fit_column_block)(
            [values[j] for j in block], [setup.options[j] for j in block], setup.rows, setup.params
        )
        for block in blocks
    )
    fitted = [result for block_results in results for result in block_results]
    if progress is not None:
        progress(len(fitted))
    return FitOutcome(setup, fitted)


# -- warnings --------------------------------------------------------------------------------


def warn_degenerate(
    fits: list[ColumnFit],
    names: list[str],
    single_value: list[bool],
    counts: list[np.ndarray],
    specials: list[SpecialBins],
) -> None:
    for fit, name, single, bin_counts, special in zip(fits, names, single_value, counts, specials):
        if not fit.trained:
            what = "no category" if fit.kind == "categorical" else "no finite value"
            warnings.warn(
                f"column {name!r} has {what}{_besides(special)}: "
                f"{_where_untrained_rows_are(bin_counts, len(special))}",
                DegenerateColumnWarning,
                stacklevel=3,
            )
        elif single:
            regular = "one regular bin" if len(special) else "one bin"
            warnings.warn(
                f"column {name!r} has a single value{_besides(special)}: it gets "
                f"{regular} besides its {_other_bins(special)}",
                DegenerateColumnWarning,
                stacklevel=3,
            )


def _besides(special: SpecialBins) -> str:
    return " besides its special values" if len(special) else ""


def _other_bins(special: SpecialBins) -> str:
    return "special bins and its missing bin" if len(special) else "missing bin"


def _where_untrained_rows_are(bin_counts: np.ndarray, n_special: int) -> str:
    """Where the rows of a column without regular bins went: the special bins and the
    missing bin are all the bins it has."""
    in_special = int(np.sum(bin_counts[len(bin_counts) - 1 - n_special : -1]))
    if in_special == 0:
        return "all its rows are in its missing bin"
    if bin_counts[-1] == 0:
        return "all its rows are in its special bins"
    return "its rows are in its special bins and its missing bin"
