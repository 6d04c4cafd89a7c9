"""The column pipeline: encode, fit with the core, bin the rows once, constrain, count.

`fit_column_block` is the unit of work of `TreeBinner.fit`, in memory and on a Dask worker
alike. It takes a block of raw columns, their `ColumnOptions`, the `TrainingRows` shared by
every column and the growth parameters, and returns one `ColumnResult` per column:

1. encode: float32 values, or int64 category codes (-1 for missing), special rows set apart;
2. the native fit of the block's columns on the rows that train (rows of zero weight do not);
3. the bin of every row under the core's fit, computed once;
4. the constraints (small bins merged, a monotonic trend, special bins) as a regrouping of
   those bins;
5. one statistics pass over the rows' final bins (counts, weights, class weights or moments,
   and the per-bin target statistics);
6. the categories of each bin.

It holds no state; its arguments and results are NumPy arrays and dataclasses, so a block can
be shipped to another process or to a Dask worker and its result shipped back.

Bin numbers of float32 values, by the thresholds of a numeric feature.

A feature is trained on float32 values, and its thresholds are float64 numbers between them:
a finite value ``x`` is in bin ``np.searchsorted(edges, x, side="left")``, the number of
thresholds below ``x``. Searching float64 thresholds would cast every float32 value to float64
first, a copy of the whole column. The thresholds are rounded down to float32 instead, which
gives the same count for every float32 ``x``:

- a threshold ``t`` that is a float32 stays as it is;
- otherwise ``t`` lies strictly between two neighbouring float32 numbers ``lo < t < hi``, and
  for a float32 ``x``, ``t < x`` holds exactly when ``x >= hi``, that is when ``lo < x``.

Rounding down keeps the thresholds ascending, so ``np.searchsorted(edges32, x, side="left")``
counts the same thresholds. Values that are not float32 are converted to float32 first
(rounded to nearest, as training converts them), so a float64 value that rounds onto a
threshold lands where that float32 does.

Category codes of a categorical column, at `fit` and at `transform`.

Categories are ordered by value when they can be compared (so the fitted bins do not depend on
the row order), else by first appearance. Missing values (None, NaN, pandas' NA) get code -1.

The constraints.

The core has already fitted the column with its special rows set apart (they reached it as
missing values, so they sit in its missing bin and shaped no split). The constraints only
merge regular bins and split the missing bin into the special bins and what is really missing.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import joblib
import numpy as np

from . import _native
from ._category_groups import small_unordered_bin_groups
from ._input import (
    EncodedY,
    check_class_tables,
    factorization,
    is_missing,
    python_scalar,
    to_float32,
)
from ._merge_plans import fewest_bins_merge_plan, small_bin_merge_plan, trend_merge_plan
from ._optimal import (
    binary_table,
    covering_share,
    merge_short_runs,
    order_key,
    outside_table,
    pre_bin_cuts,
    real_table,
    shrunk_order_key,
    weight_quantile_cuts,
)
from ._options import SpecialBins, special_bin_of_rows
from ._parallel import (
    StopFlag,
    column_blocks,
    current_stop_flag,
    map_columns,
    stop_point,
    stopping_with,
    uses_local_threads,
)
from ._statistics import (
    BINARY,
    CONTINUOUS,
    RowTargets,
    classes_per_output,
    column_statistics,
    counted_statistics,
    output_kinds,
)
from ._user_bins import CUTS, GROUPS, rounded_edges
from ._warnings import DegenerateColumnWarning

# The class code of the event of a binary target: `TreeBinner` encodes ``pos_label`` as 1.
EVENT = 1


# -- records ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class FitParams:
    """Growth limits and criterion, resolved from the binner's parameters for one fit."""

    criterion: str
    min_samples_leaf: int = 1
    min_gain: float = 1e-7
    max_depth: int = 0
    max_leaf_nodes: int = 0
    strategy: str = "tree"


@dataclass(frozen=True)
class ColumnOptions:
    """What one column is fitted with besides the rows: its kind and its options.

    Attributes
    ----------
    name : str
    categorical : bool or None
        None only on the way to a Dask worker, where the column's dtype decides.
    max_categories : int or None
    special : SpecialBins
    trend : str or None
    min_bin_share : float or None
    strategy : {"tree", "optimal"}
        "optimal": the regular bins are the optimiser's grouping of pre-bins.
    max_pre_bins : int
        Most pre-bins of a numeric column under "optimal" (one per distinct value below it).
    max_n_bins, max_bin_share, min_event_rate_diff, max_pvalue, min_bin_events
        The constraints, as the binner's parameters (the last four under "optimal" only).
    """

    name: str
    categorical: bool | None
    max_categories: int | None = None
    special: SpecialBins = SpecialBins()
    trend: str | None = None
    min_bin_share: float | None = None
    strategy: str = "tree"
    max_pre_bins: int = 256
    max_n_bins: int | None = None
    max_bin_share: float | None = None
    min_event_rate_diff: float = 0.0
    max_pvalue: float | None = None
    min_bin_events: float = 0.0
    user_splits: tuple[str, tuple] | None = None
    split_digits: int | None = None

    @property
    def optimal(self) -> bool:
        return self.strategy == "optimal"

    @property
    def constrained(self) -> bool:
        """True when the core's bins are regrouped after the fit."""
        return (
            self.optimal
            or len(self.special) > 0
            or self.trend is not None
            or self.min_bin_share is not None
            or self.max_n_bins is not None
            or self.split_digits is not None
        )


@dataclass(frozen=True)
class TrainingRows:
    """The rows of one fit, shared by every column; built once per fit.

    Attributes
    ----------
    target : EncodedY
        The target of every row as the core takes it: uint64 class codes or float32 values.
    stats : RowTargets
        What the per-bin statistics read of every row (the target outputs in float64, the
        weights as given and as the trees see them).
    training : ndarray of bool or None
        The rows that train; None when every row does. Rows of zero weight carry nothing, so
        they take no part in growing the trees (where they would still place thresholds): a
        weight of k acts as k repeated rows. They are binned and counted once the bins are
        known.
    training_y : ndarray
        The core's target, rows that train only.
    training_weight : ndarray of float32 or None
        Their weights; None when every weight is 1.
    """

    target: EncodedY
    stats: RowTargets
    training: np.ndarray | None
    training_y: np.ndarray
    training_weight: np.ndarray | None

    @property
    def n_rows(self) -> int:
        return self.target.y.shape[0]

    def native_sample_weight(self) -> np.ndarray | None:
        """The weights argument of the native fit: the only place that decides it.

        Unit weights (none given, or every weight 1) go as None, the core's unit-weight case,
        whose scans compare positions by counts. Equal weights other than 1 are not unit
        weights: the splits would not change, but every bin's weight would.
        """
        return self.training_weight

    @property
    def nbytes(self) -> int:
        """Bytes of the arrays held, each counted once (views count with their base)."""
        arrays = [
            self.target.y,
            self.training,
            self.training_y,
            self.training_weight,
            self.stats.weight,
            self.stats.fit_weight,
            self.stats.fit_values,
            *self.stats.outputs,
        ]
        bases = {}
        for array in arrays:
            while (
                array is not None and array.base is not None and isinstance(array.base, np.ndarray)
            ):
                array = array.base
            if array is not None:
                bases[id(array)] = array
        return sum(array.nbytes for array in bases.values())


def training_rows(target: EncodedY, y: Any, sample_weight: np.ndarray | None) -> TrainingRows:
    """The rows record of a fit from the encoded target, y as given (real targets keep their
    float64 values for the statistics) and the checked float64 weights (None: none given)."""
    n_rows = target.y.shape[0]
    weight = weight32 = None
    if sample_weight is not None and not np.all(sample_weight == 1):
        weight32 = sample_weight.astype(np.float32)
        # Weights that float32 holds exactly are summed once for the statistics and the
        # bins' own figures.
        weight = weight32 if np.array_equal(weight32, sample_weight) else sample_weight
    kinds = output_kinds(target.target_type, classes_per_output(target.classes, target.n_outputs))
    if target.classification:
        # The codes are below 2**63: the same bits read as intp, no copy.
        outputs = [target.y[:, k].view(np.intp) for k in range(target.n_outputs)]
        fit_values = None
    else:
        values = np.asarray(y, dtype=np.float64).reshape(n_rows, -1)
        outputs = [values[:, k] for k in range(target.n_outputs)]
        fit_values = target.y
    stats = RowTargets(kinds, outputs, target.n_classes, weight, fit_values, weight32)
    training = None
    if weight32 is not None:
        positive = weight32 > 0
        if not positive.all():
            training = positive
    if training is None:
        return TrainingRows(target, stats, None, target.y, weight32)
    training_weight = weight32[training]
    # Rows of weight 0 and 1 only: the rows that train have unit weights.
    return TrainingRows(
        target,
        stats,
        training,
        np.ascontiguousarray(target.y[training]),
        None if np.all(training_weight == 1) else np.ascontiguousarray(training_weight),
    )


@dataclass
class ColumnFit:
    """The fitted bins of one column, as plain NumPy arrays.

    The last bin is the missing bin (NaN, infinite, missing and unseen values).

    Attributes
    ----------
    kind : {"numeric", "categorical"}
    trained : bool
        False when the column had no finite value or no present category; then the missing
        bin is the only bin.
    edges : ndarray of float64 or None
        Numeric: ascending upper edges of the leaf bins but the last; a finite ``x`` is in bin
        ``np.searchsorted(edges, x, side="left")``.
    category_bins : ndarray of uint64 or None
        Categorical: the bin of each category code.
    counts : ndarray, shape (n_bins,)
        Rows per bin, every row counted.
    weights : ndarray of float64, shape (n_bins,)
    predictions : ndarray of float64, shape (n_bins, n_outputs)
        The predicted class code or value of each bin; NaN for the missing bin.
    class_weights : list of ndarray of shape (n_bins, n_classes)
        Classification: per output, the total weight of each class in each bin; empty for
        regression.
    row_bins : ndarray of unsigned integers or None
        The core's fit only: the bin of every row, as the native fit placed them (None when
        not taken from it).
    """

    kind: str
    trained: bool
    edges: np.ndarray | None
    category_bins: np.ndarray | None
    counts: np.ndarray
    weights: np.ndarray
    predictions: np.ndarray
    class_weights: list[np.ndarray] = field(default_factory=list)
    row_bins: np.ndarray | None = None

    @property
    def n_bins(self) -> int:
        return len(self.counts)


@dataclass
class ColumnResult:
    """What the pipeline returns for one column.

    Attributes
    ----------
    fit : ColumnFit
        The bins after the constraints, counted on every row.
    bin_categories : list of list or None
        Categorical columns: the categories of each bin.
    infrequent : list or None
        The categories merged by ``max_categories`` (None when nothing is merged).
    single_value : bool
        True when the column holds one distinct finite value or one category.
    target_stats : dict
        The per-bin target statistics (see `treebin._statistics`).
    unmet_constraints : bool
        True when no partition of the pre-bins met the constraints, so the column took the
        fallback of one regular bin (``strategy="optimal"``).
    """

    fit: ColumnFit
    bin_categories: list | None
    infrequent: list | None
    single_value: bool
    target_stats: dict
    unmet_constraints: bool = False


@dataclass
class FitSetup:
    """What every column of one fit shares, and each column's options.

    Attributes
    ----------
    scratch : TreeBinner
        A clone holding ``n_features_in_`` (and ``feature_names_in_``) as validated.
    names : list of str
    options : list of ColumnOptions
    rows : TrainingRows
    params : FitParams
    columns : list of ndarray or None
        The raw columns of an in-memory table (None for a Dask table: its columns are read
        on the workers).
    """

    scratch: Any
    names: list[str]
    options: list[ColumnOptions]
    rows: TrainingRows
    params: FitParams
    columns: list[np.ndarray] | None = None


@dataclass
class FitOutcome:
    """A fit's setup and the result of each column: what the fitted attributes are assembled
    from."""

    setup: FitSetup
    results: list[ColumnResult]


# -- encoding --------------------------------------------------------------------------------


@dataclass(frozen=True)
class EncodedColumn:
    """One table column as the core trains it, with what it takes to read its bins back.

    Attributes
    ----------
    values : ndarray
        float32 values of a numeric column, or int64 category codes (``-1`` for missing) of a
        categorical column; special rows are NaN or -1.
    n_categories : int
        Number of category codes of a categorical column; ``-1`` for a numeric column.
    special_rows : ndarray of intp or None
        The special bin of every row among the column's special bins, -1 for none; None when
        the column has no special values.
    categories : list or None
        Categorical: the categories found, in code order.
    category_code : ndarray or None
        Categorical: the training code of each category found.
    infrequent : list or None
        The categories merged by ``max_categories``.
    """

    values: np.ndarray
    n_categories: int = -1
    special_rows: np.ndarray | None = None
    categories: list | None = None
    category_code: np.ndarray | None = None
    infrequent: list | None = None

    @property
    def categorical(self) -> bool:
        return self.n_categories >= 0


def encode_column(values: np.ndarray, options: ColumnOptions) -> EncodedColumn:
    """One column as the core trains it, its special rows set apart: they reach the core as
    missing values, so they shape no split."""
    categorical = bool(options.categorical)
    special_rows = None
    if len(options.special):
        if not categorical:
            values = to_float32(values, options.name)
        special_rows = special_bin_of_rows(values, options.special, not categorical)
        if categorical:
            values = values.astype(object)
            values[special_rows >= 0] = None
        else:
            values = values.copy()
            values[special_rows >= 0] = np.nan
    if not categorical:
        # A float32 column, a strided view into a row-major table included, is read in place
        # by the native fit; other dtypes are converted once.
        if values.dtype != np.float32:
            values = to_float32(values, options.name)
        return EncodedColumn(values, special_rows=special_rows)
    found, codes = factorize(values)
    category_code, merged, codes = group_infrequent(found, codes, options.max_categories)
    n_codes = int(category_code.max()) + 1 if len(found) else 0
    return EncodedColumn(codes, n_codes, special_rows, found, category_code, merged)


# -- the native fit --------------------------------------------------------------------------


def native_fit(
    columns: Sequence[EncodedColumn],
    rows: TrainingRows,
    params: FitParams,
    n_threads: int = 1,
    progress: Callable[[int], object] | None = None,
) -> list[ColumnFit]:
    """The core's fit of each encoded column on the rows that train. Counts and weights are
    the core's, over those rows; the bin of every row is the core's too, except for rows
    that did not train (zero weight), which are binned by the fitted bins. A Ctrl-C during
    the call raises KeyboardInterrupt once the native threads have stopped."""
    training = rows.training
    raw = _native.fit_columns(
        [
            column.values if training is None else np.ascontiguousarray(column.values[training])
            for column in columns
        ],
        [column.n_categories for column in columns],
        rows.training_y,
        rows.target.n_classes,
        rows.native_sample_weight(),
        params.criterion,
        params.min_samples_leaf,
        params.min_gain,
        params.max_depth,
        params.max_leaf_nodes,
        max(1, n_threads),
        progress,
        row_bins=True,
        stop=current_stop_flag(),
    )
    fits = []
    idle = None if training is None else ~training
    for column, fit in zip(columns, raw):
        column_fit = ColumnFit(
            kind="categorical" if column.categorical else "numeric",
            trained=fit.trained,
            edges=None if column.categorical else fit.edges,
            category_bins=fit.category_bins if column.categorical else None,
            counts=fit.counts,
            weights=fit.weights,
            predictions=fit.predictions,
            class_weights=list(fit.class_weights),
        )
        row_bins = fit.row_bins
        if idle is not None:
            # The core placed the rows that trained; the others are binned by its bins.
            trained_bins = row_bins
            row_bins = np.empty(rows.n_rows, dtype=trained_bins.dtype)
            row_bins[training] = trained_bins
            row_bins[idle] = _bins_of_values(column_fit, column, column.values[idle])
        column_fit.row_bins = row_bins
        fits.append(column_fit)
    return fits


# -- binning ---------------------------------------------------------------------------------


def float32_edges(edges: np.ndarray) -> np.ndarray:
    """Each threshold rounded down to the largest float32 that is not above it."""
    edges = np.asarray(edges, dtype=np.float64)
    # Rounding to nearest may go up by less than one float32 step (or overflow to +inf for a
    # threshold above the largest float32): one step down then gives the float32 below.
    with np.errstate(over="ignore"):
        nearest = edges.astype(np.float32)
    above = nearest.astype(np.float64) > edges
    nearest[above] = np.nextafter(nearest[above], np.float32(-np.inf))
    return nearest


# Up to this many thresholds, a value's bin is counted by comparing blocks of values with each
# threshold in turn (vectorised, no branches): several times faster than a binary search per
# value, whose branches the processor cannot predict. Above it, the search takes fewer steps.
COUNTED_EDGES_MAX = 64
_COUNT_BLOCK = 1 << 16  # values compared at once: the block and its counts stay in cache


def numeric_bins(
    values: np.ndarray, edges32: np.ndarray, n_regular: int, missing_bin: int
) -> np.ndarray:
    """The bin of every float32 value: its regular bin among the ``n_regular`` bins cut by
    ``edges32`` (see `float32_edges`), or ``missing_bin`` for NaN and infinite values and for
    every value of a feature without regular bins.

    Returns
    -------
    ndarray of intp, shape (n_values,)
    """
    if n_regular == 0:
        return np.full(values.shape[0], missing_bin, dtype=np.intp)
    if edges32.size <= COUNTED_EDGES_MAX:
        bins = _edges_below(values, edges32)
    else:
        # Both operands float32: searchsorted makes no float64 copy of the column.
        bins = np.searchsorted(edges32, values, side="left")
    # NaN and the infinities are counted like any value above or below: all go to the
    # missing bin.
    bins[~np.isfinite(values)] = missing_bin
    return bins


def _edges_below(values: np.ndarray, edges32: np.ndarray) -> np.ndarray:
    """The number of thresholds strictly below each value (``searchsorted`` with side
    "left"), at most 255 thresholds."""
    n = values.shape[0]
    bins = np.empty(n, dtype=np.intp)
    count = np.empty(min(n, _COUNT_BLOCK), dtype=np.uint8)
    above = np.empty(count.shape[0], dtype=bool)
    for start in range(0, n, _COUNT_BLOCK):
        block = values[start : start + _COUNT_BLOCK]
        block_count, block_above = count[: block.shape[0]], above[: block.shape[0]]
        block_count.fill(0)
        for edge in edges32:  # float32 scalars: compared in float32, exactly
            np.greater(block, edge, out=block_above)
            block_count += block_above
        bins[start : start + block.shape[0]] = block_count
    return bins


def core_bins_of_rows(fit: ColumnFit, column: EncodedColumn) -> np.ndarray:
    """The bin of every row under the core's fit: its regular bin, or the core's missing bin
    (the last) for missing values, special rows and every row of an untrained fit. The
    native fit's own placement when it returned one (an unsigned integer array), else the
    rows binned here (intp)."""
    if fit.row_bins is not None:
        return fit.row_bins
    return _bins_of_values(fit, column, column.values)


def _bins_of_values(fit: ColumnFit, column: EncodedColumn, values: np.ndarray) -> np.ndarray:
    """The bins of encoded values (float32 values or category codes) under the core's fit."""
    missing_bin = fit.n_bins - 1
    if column.categorical:
        # Code -1 (a missing category) reads the appended last entry.
        table = np.full(column.n_categories + 1, missing_bin, dtype=np.intp)
        if fit.trained:
            table[:-1] = fit.category_bins
        return table[values]
    return numeric_bins(
        values, float32_edges(fit.edges), missing_bin if fit.trained else 0, missing_bin
    )


# -- constraints -----------------------------------------------------------------------------


def _regular_bin_totals(
    fit: ColumnFit, core_bins: np.ndarray, n_regular: int, rows: TrainingRows
) -> np.ndarray:
    """Per regular bin, the columns whose rates or means are compared: the weight of each
    class of each output, or the weighted sum of each output."""
    if rows.target.classification:
        return np.hstack([table[:n_regular] for table in fit.class_weights])
    return np.column_stack(
        [
            np.bincount(core_bins, weights=values, minlength=n_regular + 1)[:n_regular]
            for values in rows.stats.weighted_fit_values
        ]
    )


def _total_weight(rows: TrainingRows) -> float:
    weight = rows.stats.fit_weight
    if weight is None:
        return float(rows.n_rows)
    return float(np.sum(weight, dtype=np.float64))


def regular_bin_groups(
    fit: ColumnFit,
    column: EncodedColumn,
    core_bins: np.ndarray,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str = "gini",
) -> np.ndarray:
    """The group (final regular bin) of each of the core's regular bins: small bins merged
    (min_bin_share), then a monotonic trend enforced, then the pairs that lose least merged
    down to max_n_bins."""
    n_regular = fit.n_bins - 1 if fit.trained else 0
    if n_regular <= 1:
        return np.arange(n_regular)
    weights = fit.weights[:n_regular].astype(np.float64)
    totals = _regular_bin_totals(fit, core_bins, n_regular, rows)
    return regular_groups(
        weights,
        totals,
        options,
        _total_weight(rows),
        rows.stats.kinds,
        rows.stats.n_classes,
        column.categorical,
        criterion,
    )


def regular_groups(
    weights: np.ndarray,
    totals: np.ndarray,
    options: ColumnOptions,
    total_weight: float,
    kinds: Sequence[str],
    n_classes: Sequence[int] | None,
    categorical: bool,
    criterion: str = "gini",
) -> np.ndarray:
    """The group of each regular bin of a grown tree under the constraints (see
    `regular_bin_groups`), from the bins' sums: their weights, and per bin the weight of
    each class of each output or the weighted sum of each output (`totals`). The entry
    point of every fit that has its bins' sums, from the rows in memory or from histograms
    summed over row partitions."""
    n_regular = weights.size
    group_of_bin = np.arange(n_regular)
    if n_regular <= 1:
        return group_of_bin
    classification = n_classes is not None
    if options.min_bin_share is not None:
        if categorical:
            group_of_bin = small_unordered_bin_groups(
                weights, totals, options.min_bin_share, total_weight, binary=list(kinds) == [BINARY]
            )
            # The core's last regular bin holds the categories left over ("other"): its
            # group stays last.
            rest = group_of_bin[-1]
            group_of_bin = np.where(
                group_of_bin == rest, group_of_bin.max(), group_of_bin - (group_of_bin > rest)
            )
        else:
            starts = small_bin_merge_plan(weights, totals, options.min_bin_share, total_weight)
            group_of_bin = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_regular)))
    if options.trend is not None and not categorical:
        n_groups = int(group_of_bin.max()) + 1
        grouped_weights = np.bincount(group_of_bin, weights=weights, minlength=n_groups)
        # Binary: the rate of the event class; real: the mean of the one output.
        event_totals = totals[:, EVENT] if classification else totals[:, -1]
        grouped_totals = np.bincount(group_of_bin, weights=event_totals, minlength=n_groups)
        starts = trend_merge_plan(
            grouped_weights, grouped_totals, options.trend, binary=classification
        )
        regroup = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_groups)))
        group_of_bin = regroup[group_of_bin]
    if options.max_n_bins is not None and int(group_of_bin.max()) + 1 > options.max_n_bins:
        group_of_bin = _fewest_bins(
            group_of_bin, weights, totals, categorical, options, kinds, n_classes, criterion
        )
    return group_of_bin


def _fewest_bins(
    group_of_bin: np.ndarray,
    weights: np.ndarray,
    totals: np.ndarray,
    categorical: bool,
    options: ColumnOptions,
    kinds: Sequence[str],
    n_classes: Sequence[int] | None,
    criterion: str,
) -> np.ndarray:
    """The groups merged down to ``max_n_bins``, the adjacent pair that loses least first.

    Numeric features merge neighbours in value order. Categorical groups have no order:
    they merge neighbours in the order of the first output's event rate, mean or (several
    classes) rate of its most frequent class, the order the optimal strategy sorts
    categories by, so only groups of close rates merge; the merged group of the core's last
    group (the categories left over) stays last.
    """
    n_groups = int(group_of_bin.max()) + 1
    grouped_weights = np.bincount(group_of_bin, weights=weights, minlength=n_groups)
    grouped = np.stack(
        [
            np.bincount(group_of_bin, weights=totals[:, c], minlength=n_groups)
            for c in range(totals.shape[1])
        ],
        axis=1,
    )
    tables = []
    column_at = 0
    for kind, n_class in zip(kinds, n_classes or [None] * len(kinds)):
        if n_class is None:
            tables.append((kind, np.column_stack([grouped_weights, grouped[:, column_at]])))
            column_at += 1
            continue
        table = grouped[:, column_at : column_at + n_class]
        column_at += n_class
        tables.append((kind, binary_table(table, EVENT) if kind == BINARY else table))
    order = np.arange(n_groups)
    if categorical:
        kind, table = tables[0]
        sums = table[:, 1] if kind == CONTINUOUS else None
        # Binary tables are (non-events, events): the event column is 1.
        key = order_key(kind, None if kind == CONTINUOUS else table, grouped_weights, sums, 1)
        order = np.argsort(key, kind="stable")
        tables = [(kind, table[order]) for kind, table in tables]
    starts = fewest_bins_merge_plan(tables, options.max_n_bins, criterion)
    merged = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_groups)))
    group_of_group = np.empty(n_groups, dtype=np.intp)
    group_of_group[order] = merged
    if categorical:
        # Numbered by their last member, so the group holding the last one stays last.
        last = np.zeros(starts.size, dtype=np.intp)
        np.maximum.at(last, group_of_group, np.arange(n_groups))
        rank = np.empty(starts.size, dtype=np.intp)
        rank[np.argsort(last)] = np.arange(starts.size)
        group_of_group = rank[group_of_group]
    return group_of_group[group_of_bin]


def optimal_bin_groups(
    fit: ColumnFit,
    column: EncodedColumn,
    core_bins: np.ndarray,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
) -> tuple[np.ndarray, bool, float]:
    """The group (final regular bin) of each pre-bin under the optimal strategy, whether
    the partition meets every constraint (when none does: one group, the fallback) and its
    objective.

    The optimiser reads each pre-bin's target sums over the rows that train; for a binary
    target the special bins and the missing bin are passed beside them, so the objective it
    maximises is the information value of the whole table. Binary sums and the bin weights
    the shares are taken of are the float64 sums of the weights as given, as the tables
    report them; a bin whose summed-over-rows figures still miss a limit by a rounding
    residue makes the search run again with that limit moved past the residue.
    """
    n_regular = fit.n_bins - 1 if fit.trained else 0
    if n_regular == 0:
        return np.arange(0), True, 0.0
    kind = rows.stats.kinds[0]
    outside = None
    if kind == BINARY:
        if rows.stats.weight is None:
            table = binary_table(fit.class_weights[0][:n_regular, :2], EVENT)
        else:
            cells = np.bincount(
                np.asarray(core_bins, dtype=np.intp) * 2 + rows.stats.outputs[0],
                weights=rows.stats.weight,
                minlength=2 * (n_regular + 1),
            )
            table = binary_table(cells.reshape(-1, 2)[:n_regular], EVENT)
        outside = outside_table(
            core_bins == n_regular, column.special_rows, len(options.special), rows.stats, EVENT
        )
        target = "binary"
    elif kind == CONTINUOUS:
        table = real_table(core_bins, n_regular, rows.stats)
        target = "continuous"
    else:
        table = fit.class_weights[0][:n_regular, : rows.stats.n_classes[0]]
        target = "multiclass"
    total = _reported_total_weight(rows)
    limits = search_limits(options, total)
    for _ in range(4):
        group_of_bin, feasible, objective = _optimal_search(
            target, table, outside, options, column.categorical, criterion, limits
        )
        if not feasible or rows.stats.weight is None:
            break
        moved = limits_missed_by_rounding(
            group_of_bin, core_bins, rows, limits, binary=kind == BINARY
        )
        if moved is None:
            break
        limits = moved
    return group_of_bin, feasible, objective


def search_limits(options: ColumnOptions, total: float) -> dict:
    """The weight limits of the search: shares of the training weight `total`, and the
    least events of a bin."""
    return {
        "min_bin_weight": 0.0 if options.min_bin_share is None else options.min_bin_share * total,
        "max_bin_weight": (
            np.inf if options.max_bin_share is None else options.max_bin_share * total
        ),
        "min_bin_events": options.min_bin_events,
    }


def _reported_total_weight(rows: TrainingRows) -> float:
    """The training weight the tables' shares are taken of: the weights as given."""
    if rows.stats.weight is None:
        return float(rows.n_rows)
    return float(np.sum(rows.stats.weight, dtype=np.float64))


def limits_missed_by_rounding(
    group_of_bin: np.ndarray, core_bins: np.ndarray, rows: TrainingRows, limits: dict, binary: bool
) -> dict | None:
    """The search's weight limits moved past the residue by which a bin, summed over its rows
    as the tables sum it, misses one of them; None when every bin meets them all."""
    groups = np.append(group_of_bin, -1)[np.asarray(core_bins, dtype=np.intp)]
    inside = groups >= 0
    n_groups = int(group_of_bin.max()) + 1
    weight = rows.stats.weight[inside]
    weights = np.bincount(groups[inside], weights=weight, minlength=n_groups)
    moved = dict(limits)
    low, high = limits["min_bin_weight"], limits["max_bin_weight"]
    if weights.min() < low:
        moved["min_bin_weight"] = low + 2 * (low - weights.min())
    if weights.max() > high:
        moved["max_bin_weight"] = high - 2 * (weights.max() - high)
    least_events = limits["min_bin_events"]
    if binary and least_events > 0:
        cells = np.bincount(
            groups[inside] * 2 + rows.stats.outputs[0][inside],
            weights=weight,
            minlength=2 * n_groups,
        )
        fewest = cells.min()
        if fewest < least_events:
            moved["min_bin_events"] = least_events + 2 * (least_events - fewest)
    return None if moved == limits else moved


def optimal_groups(
    target: str,
    table: np.ndarray,
    outside: np.ndarray | None,
    options: ColumnOptions,
    total: float,
    categorical: bool,
    criterion: str,
) -> tuple[np.ndarray, bool]:
    """The optimiser on one column's table of ordered pre-bins: the group of each pre-bin
    and whether the partition meets every constraint. The entry point of every fit that
    has its pre-bins' sums, from the rows in memory or from histograms summed over row
    partitions.

    Parameters
    ----------
    target : {"binary", "continuous", "multiclass"}
    table : ndarray, shape (n_pre_bins, k)
        Per pre-bin: (non-event, event) weights; (weight, sum of w * (y - c), sum of
        w * (y - c)**2), see `treebin._optimal.real_table`; or the weight of each class.
    outside : ndarray or None
        Binary target: (non-event, event) weights of the special bins and the missing bin.
    total : float
        The training weight of every row, which the bin shares are taken of.
    """
    group_of_bin, feasible, _ = _optimal_search(
        target, table, outside, options, categorical, criterion, search_limits(options, total)
    )
    return group_of_bin, feasible


def _optimal_search(
    target: str,
    table: np.ndarray,
    outside: np.ndarray | None,
    options: ColumnOptions,
    categorical: bool,
    criterion: str,
    limits: dict,
) -> tuple[np.ndarray, bool, float]:
    """`optimal_groups` under the weight limits given, with the objective; an error of the
    search names its column."""
    n_regular = table.shape[0]
    try:
        result = _native.optimal_partition(
            target,
            np.ascontiguousarray(table, dtype=np.float64),
            criterion="gini" if criterion == "gini" else "entropy",
            max_n_bins=options.max_n_bins or 0,
            # Categories are sorted by rate: any grouping of contiguous runs already rises.
            monotonic_trend=None if categorical else options.trend,
            min_event_rate_diff=options.min_event_rate_diff,
            max_pvalue=options.max_pvalue,
            outside_bins=outside,
            # A long search stops at once when the fit is interrupted or one of its columns
            # fails.
            stop=current_stop_flag(),
            **limits,
        )
    except ValueError as error:
        raise ValueError(f"column {options.name!r}: {error}") from error
    starts = np.asarray(result["starts"], dtype=np.intp)
    group_of_bin = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_regular)))
    return group_of_bin, bool(result["feasible"]), float(result["objective"])


def pre_bin_fit(
    fit: ColumnFit | None,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> ColumnFit:
    """The pre-bins of the optimal strategy as a fit (see `treebin._optimal`): categories in
    the order of their shrunk rate or mean, grouped when there are many; every distinct
    value when there are few enough; else the core's tree `fit` refined to cover the
    column. Every pre-bin holds `min_rows` training rows at least."""
    if column.categorical:
        return _category_pre_bins(column, options, rows, criterion, min_rows)
    if not fit.trained:
        return fit
    values = column.values
    usable = np.isfinite(values)
    if rows.training is not None:
        usable &= rows.training
    limit = options.max_pre_bins
    if np.count_nonzero(usable) > limit:
        ordered = np.sort(values[usable])
        if np.count_nonzero(ordered[1:] != ordered[:-1]) + 1 > limit:
            return _covering_pre_bins(fit, column, usable, options, rows, criterion, min_rows)
    # Few distinct values: one pre-bin each (fewer when some hold under min_rows rows).
    where = np.flatnonzero(usable)
    where = where[np.argsort(values[where])]
    distinct, counts, value_weights = _distinct_values(values[where], where, rows)
    cut = pre_bin_cuts(distinct, value_weights, fit.edges, limit, counts=counts, min_rows=min_rows)
    after = np.flatnonzero(cut)
    edges = (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5
    n_bins = edges.size + 2
    bins = np.full(values.shape[0], n_bins - 1, dtype=np.intp)
    bins[where] = np.repeat(np.concatenate([[0], np.cumsum(cut)]), counts)
    others = np.isfinite(values) & ~usable  # finite rows of zero weight
    if others.any():
        bins[others] = numeric_bins(values[others], float32_edges(edges), n_bins - 1, n_bins - 1)
    return _numeric_pre_bin_fit(edges, bins, rows, criterion)


def _distinct_values(
    ordered: np.ndarray, where: np.ndarray, rows: TrainingRows
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The distinct values of ascending values (of the rows `where`), the rows holding each
    and their weight as the trees see it."""
    starts = np.flatnonzero(ordered[1:] != ordered[:-1]) + 1
    starts = np.concatenate([[0], starts]) if ordered.size else starts
    counts = np.diff(np.append(starts, ordered.size))
    weights = (
        counts.astype(np.float64)
        if rows.stats.fit_weight is None
        else np.add.reduceat(rows.stats.fit_weight[where].astype(np.float64), starts)
    )
    return ordered[starts], counts, weights


def _numeric_pre_bin_fit(
    edges: np.ndarray, bins: np.ndarray, rows: TrainingRows, criterion: str
) -> ColumnFit:
    """The fit of numeric pre-bins at `edges` whose rows' bins are known: their figures
    counted over the rows."""
    n_bins = edges.size + 2
    figures = column_statistics(bins, n_bins, rows.stats, criterion).fitted
    return ColumnFit(
        "numeric",
        True,
        edges,
        None,
        figures.counts,
        figures.weights,
        figures.predictions,
        figures.class_weights,
        row_bins=bins,
    )


def _covering_pre_bins(
    fit: ColumnFit,
    column: EncodedColumn,
    usable: np.ndarray,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int,
) -> ColumnFit:
    """The tree's leaves with every leaf heavier than the covering share cut at its weighted
    quantiles (`treebin._optimal.pre_bin_cuts`); only the rows of those leaves are sorted.
    The tree itself when no leaf is that heavy."""
    tree_edges = np.asarray(fit.edges, dtype=np.float64)
    n_leaves = tree_edges.size + 1
    total = float(np.sum(fit.weights[:n_leaves], dtype=np.float64))
    heavy = np.append(fit.weights[:n_leaves] > covering_share(options.max_pre_bins) * total, False)
    if not heavy.any():
        return fit
    values = column.values
    leaf_of_row = np.asarray(core_bins_of_rows(fit, column), dtype=np.intp)
    in_heavy = heavy[leaf_of_row]
    where = np.flatnonzero(in_heavy & usable)
    where = where[np.argsort(values[where])]
    distinct, counts, weights = _distinct_values(values[where], where, rows)
    cut = pre_bin_cuts(
        distinct,
        weights,
        tree_edges,
        options.max_pre_bins,
        counts=counts,
        min_rows=min_rows,
        total_weight=total,
    )
    leaf = leaf_of_row[where[np.append(0, np.cumsum(counts)[:-1])]]
    inner = cut & (leaf[1:] == leaf[:-1])  # cuts inside a leaf; the tree's own are kept
    after = np.flatnonzero(inner)
    edges = np.sort(
        np.concatenate(
            [tree_edges, (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5]
        )
    )
    n_bins = edges.size + 2
    # A leaf maps to the pre-bin that starts at its lower bound; inside a heavy leaf, the
    # pieces count up from there.
    first = np.concatenate([[0], np.searchsorted(edges, tree_edges, side="right")])
    bins = np.append(first, n_bins - 1).astype(np.intp)[leaf_of_row]
    steps = np.concatenate([[0], np.cumsum(inner)])
    leaf_starts = np.flatnonzero(np.diff(leaf, prepend=-1))
    local = steps - np.repeat(steps[leaf_starts], np.diff(np.append(leaf_starts, leaf.size)))
    bins[where] = np.repeat(first[leaf] + local, counts)
    others = in_heavy & np.isfinite(values) & ~usable  # finite rows of zero weight
    if others.any():
        bins[others] = numeric_bins(values[others], float32_edges(edges), n_bins - 1, n_bins - 1)
    return _numeric_pre_bin_fit(edges, bins, rows, criterion)


def optimal_bins_by_tables(
    fit: ColumnFit,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> tuple[ColumnFit, np.ndarray, bool] | None:
    """The optimal bins of a numeric column of many distinct values under a class target and
    unit weights, found without placing any row in a pre-bin: the covering pre-bins
    (`treebin._optimal.pre_bin_cuts`) and the refining around the chosen cuts (as
    `refine_around_cuts`) read the rows of each class in any pre-bin off that class's sorted
    values, and only the final bins are placed. Returns the final bins as a fit (every row
    placed), the group of each (one bin each) and whether the constraints were met; None
    when the column takes the general path."""
    if (
        fit is None
        or not fit.trained
        or column.categorical
        or rows.stats.n_classes is None
        or rows.stats.fit_weight is not None
        or rows.training is not None
    ):
        return None
    values = column.values
    finite = np.isfinite(values)
    limit = options.max_pre_bins
    distinct, counts = _sorted_distinct(np.sort(values[finite]))
    if distinct.size <= limit:
        return None
    codes = rows.stats.outputs[0]
    by_class = [
        np.sort(values[finite & (codes == c)]).astype(np.float64)
        for c in range(rows.stats.n_classes[0])
    ]
    cut = pre_bin_cuts(
        distinct, counts.astype(np.float64), fit.edges, limit, counts=counts, min_rows=min_rows
    )
    after = np.flatnonzero(cut)
    edges = (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5
    groups, feasible, objective = _search_table(
        _class_counts(by_class, edges), edges, finite, column, options, rows, criterion
    )
    if feasible:
        refined = _edges_around_cuts(edges, groups, distinct, counts, options, min_rows)
        if refined is not None:
            new_groups, new_feasible, new_objective = _search_table(
                _class_counts(by_class, refined), refined, finite, column, options, rows, criterion
            )
            if new_feasible and new_objective > objective * (1 + 1e-12):
                edges, groups = refined, new_groups
    starts = np.flatnonzero(np.diff(groups)) + 1
    final_edges = edges[starts - 1]
    n_bins = final_edges.size + 2
    bins = numeric_bins(values, float32_edges(final_edges), n_bins - 1, n_bins - 1)
    return (
        _numeric_pre_bin_fit(final_edges, bins, rows, criterion),
        np.arange(n_bins - 1),
        feasible,
    )


def _sorted_distinct(ordered: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    starts = np.flatnonzero(ordered[1:] != ordered[:-1]) + 1
    starts = np.concatenate([[0], starts]) if ordered.size else starts
    return ordered[starts], np.diff(np.append(starts, ordered.size))


def _class_counts(by_class: list[np.ndarray], edges: np.ndarray) -> np.ndarray:
    """Rows of each class in each pre-bin cut by `edges`, from each class's sorted values: a
    value is in the pre-bin of the thresholds below it."""
    counts = np.empty((edges.size + 1, len(by_class)))
    for c, ordered in enumerate(by_class):
        at_or_below = np.searchsorted(ordered, edges, side="right")
        counts[:, c] = np.diff(np.concatenate([[0], at_or_below, [ordered.size]]))
    return counts


def _search_table(
    table: np.ndarray,
    edges: np.ndarray,
    finite: np.ndarray,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
) -> tuple[np.ndarray, bool, float]:
    """`optimal_bin_groups` on pre-bins known by their class table alone: the rows outside
    them (missing, infinite, special) are the non-finite ones."""
    n_pre_bins = edges.size + 1
    # The pre-bins and the missing bin after them, as a fit holds its bins.
    with_missing = np.vstack([table, np.zeros((1, table.shape[1]))])
    totals = with_missing.sum(axis=1)
    pre_bins = ColumnFit(
        "numeric", True, edges, None, totals, totals, np.zeros((n_pre_bins + 1, 1)), [with_missing]
    )
    outside = np.where(finite, 0, n_pre_bins)
    return optimal_bin_groups(pre_bins, column, outside, options, rows, criterion)


def _edges_around_cuts(
    edges: np.ndarray,
    groups: np.ndarray,
    distinct: np.ndarray,
    counts: np.ndarray,
    options: ColumnOptions,
    min_rows: int,
) -> np.ndarray | None:
    """The thresholds of `refine_around_cuts`: the two pre-bins beside each chosen cut split
    into their distinct values (at most ``max_pre_bins // 2`` pieces in all, at weighted
    quantiles beyond that), the others merged into their bins."""
    n_pre_bins = edges.size + 1
    cuts = np.flatnonzero(np.diff(groups)) + 1
    if cuts.size == 0:
        return None
    window = np.zeros(n_pre_bins, dtype=bool)
    window[cuts - 1] = window[cuts] = True
    per_pre_bin = max(2, (options.max_pre_bins // 2) // int(window.sum()))
    # The distinct values of each pre-bin are a slice of the sorted distinct values.
    first = np.concatenate([[0], np.searchsorted(distinct, edges, side="right")])
    last = np.append(first[1:], distinct.size)
    fine = []
    for pre_bin in np.flatnonzero(window):
        start, end = first[pre_bin], last[pre_bin]
        if end - start < 2:
            continue
        after = start + _cuts_within(
            counts[start:end].astype(np.float64), counts[start:end], per_pre_bin, min_rows
        )
        fine.append((distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5)
    if not fine:
        return None
    kept = edges[window[:-1] | window[1:]]  # the bounds of every split pre-bin
    return np.sort(np.concatenate([kept, *fine]))


def _cuts_within(weights: np.ndarray, counts: np.ndarray, pieces: int, min_rows: int) -> np.ndarray:
    """Where a pre-bin of a few distinct values (their weights and row counts, in value
    order) is split when refined: after every value while there are at most `pieces`, else
    at weighted quantiles into `pieces`; no piece of fewer than `min_rows` rows. The
    positions are the indices of the values that end a piece."""
    cut = np.zeros(weights.size - 1, dtype=bool)
    if weights.size <= pieces:
        cut[:] = True
    else:
        cut[weight_quantile_cuts(weights, pieces)] = True
    if min_rows > 1:
        cut = merge_short_runs(counts, cut, min_rows)
    return np.flatnonzero(cut)


# Rounds of `refine_around_cuts`, each searching again with the pre-bins on both sides of
# every chosen cut split finer.
REFINING_ROUNDS = 1


def refine_around_cuts(
    fit: ColumnFit,
    column: EncodedColumn,
    core_bins: np.ndarray,
    group_of_bin: np.ndarray,
    objective: float,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> tuple[ColumnFit, np.ndarray, np.ndarray]:
    """A numeric column's optimal bins with their cuts placed among finer candidates: the
    two pre-bins beside every chosen cut are split into their distinct values (at most
    ``max_pre_bins // 2`` pieces in all, at weighted quantiles beyond that), the other
    pre-bins of each bin are merged, and the search runs again. The chosen partition is one
    of the candidates, so the objective never falls; a round that does not raise it ends
    the refining. Returns the pre-bins searched last, every row's pre-bin among them and
    their groups."""
    for _ in range(REFINING_ROUNDS):
        refined = _pre_bins_around_cuts(
            fit,
            column,
            core_bins,
            group_of_bin,
            options.max_pre_bins // 2,
            rows,
            criterion,
            min_rows,
        )
        if refined is None:
            break
        new_fit, new_bins = refined
        new_groups, feasible, new_objective = optimal_bin_groups(
            new_fit, column, new_bins, options, rows, criterion
        )
        if not feasible or new_objective <= objective * (1 + 1e-12):
            break
        fit, core_bins, group_of_bin, objective = new_fit, new_bins, new_groups, new_objective
    return fit, core_bins, group_of_bin


def _pre_bins_around_cuts(
    fit: ColumnFit,
    column: EncodedColumn,
    core_bins: np.ndarray,
    group_of_bin: np.ndarray,
    budget: int,
    rows: TrainingRows,
    criterion: str,
    min_rows: int,
) -> tuple[ColumnFit, np.ndarray] | None:
    """The pre-bins of one round of `refine_around_cuts` and every row's pre-bin among
    them; None when no pre-bin beside a cut can be split."""
    n_regular = group_of_bin.size
    cuts = np.flatnonzero(np.diff(group_of_bin)) + 1
    if cuts.size == 0:
        return None
    window = np.zeros(n_regular + 1, dtype=bool)  # the missing bin is never split
    window[cuts - 1] = window[cuts] = True
    per_pre_bin = max(2, budget // int(window.sum()))
    values = column.values
    core_bins = np.asarray(core_bins, dtype=np.intp)
    in_window = window[core_bins]
    usable = in_window if rows.training is None else in_window & rows.training
    where = np.flatnonzero(usable)
    if rows.stats.fit_weight is None:
        where = None  # the values alone tell the rows of each: no permutation needed
        ordered = np.sort(values[usable])
    else:
        where = where[np.argsort(values[where])]
        ordered = values[where]
    starts = np.flatnonzero(ordered[1:] != ordered[:-1]) + 1
    starts = np.concatenate([[0], starts]) if ordered.size else starts
    counts = np.diff(np.append(starts, ordered.size))
    weights = (
        counts.astype(np.float64)
        if where is None
        else np.add.reduceat(rows.stats.fit_weight[where].astype(np.float64), starts)
    )
    # Pre-bins are value ranges: the pre-bin of a value is the count of thresholds below it.
    pre_bin_of_value = np.searchsorted(
        np.asarray(fit.edges, dtype=np.float64), ordered[starts], side="left"
    )
    fine = []
    first = np.flatnonzero(np.diff(pre_bin_of_value, prepend=-1))
    for start, end in zip(first, np.append(first[1:], starts.size)):
        if end - start < 2:
            continue
        after = start + _cuts_within(weights[start:end], counts[start:end], per_pre_bin, min_rows)
        fine.append((ordered[starts[after]].astype(np.float64) + ordered[starts[after + 1]]) * 0.5)
    if not fine:
        return None
    coarse = np.asarray(fit.edges, dtype=np.float64)
    kept = coarse[window[:-2] | window[1:-1]]  # the bounds of every split pre-bin
    edges = np.sort(np.concatenate([kept, *fine]))
    n_bins = edges.size + 2
    # A pre-bin left whole maps to the new pre-bin that starts at its lower bound.
    first_new = np.concatenate([[0], np.searchsorted(edges, coarse, side="right")])
    bins = np.append(first_new, n_bins - 1).astype(np.intp)[core_bins]
    bins[in_window] = numeric_bins(values[in_window], float32_edges(edges), n_bins - 1, n_bins - 1)
    return _numeric_pre_bin_fit(edges, bins, rows, criterion), bins


def _category_pre_bins(
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> ColumnFit:
    """The category pre-bins, numbered in the order of `treebin._optimal.shrunk_order_key`:
    one per category, or at most ``max_pre_bins`` runs of near-equal weight of that order;
    categories without training weight go to the missing bin, the last."""
    n = column.n_categories
    codes = np.where(column.values >= 0, column.values, n).astype(np.intp)
    figures = column_statistics(codes, n + 1, rows.stats, criterion).fitted
    seen = figures.weights[:n] > 0
    if not seen.any():
        return ColumnFit(
            "categorical",
            False,
            None,
            np.zeros(0, dtype=np.uint64),
            figures.counts[n:],
            figures.weights[n:],
            figures.predictions[n:],
            [table[n:] for table in figures.class_weights],
        )
    kind = rows.stats.kinds[0]
    sums = None
    if kind == CONTINUOUS:
        sums = np.bincount(codes, weights=rows.stats.weighted_fit_values[0], minlength=n + 1)[:n]
    rates = order_key(
        kind,
        figures.class_weights[0][:n] if figures.class_weights else None,
        figures.weights[:n],
        sums,
        EVENT,
    )
    n_training = rows.n_rows if rows.training is None else int(rows.training.sum())
    key = shrunk_order_key(
        rates,
        figures.weights[:n],
        n_training,
        _within_variance(kind, rates, figures.weights[:n], rows),
    )
    order = np.argsort(key, kind="stable")[: int(seen.sum())]  # without weight (NaN): none
    weights = figures.weights[order]
    cut = np.ones(order.size - 1, dtype=bool)
    if order.size > options.max_pre_bins:
        cut[:] = False
        cut[weight_quantile_cuts(weights, options.max_pre_bins)] = True
    if min_rows > 1:
        cut = merge_short_runs(figures.counts[order], cut, min_rows)
    group = np.concatenate([[0], np.cumsum(cut)])
    n_groups = int(group[-1]) + 1
    category_bins = np.full(n, n_groups, dtype=np.uint64)
    category_bins[order] = group.astype(np.uint64)
    if n_groups == n:
        # One pre-bin per category: the categories' own figures, in the new order; the
        # rows are placed from the category codes when needed.
        permutation = np.append(order, n)
        return ColumnFit(
            "categorical",
            True,
            None,
            category_bins,
            figures.counts[permutation],
            figures.weights[permutation],
            figures.predictions[permutation],
            [table[permutation] for table in figures.class_weights],
        )
    bins = np.append(category_bins, n_groups).astype(np.intp)[codes]
    grouped = column_statistics(bins, n_groups + 1, rows.stats, criterion).fitted
    return ColumnFit(
        "categorical",
        True,
        None,
        category_bins,
        grouped.counts,
        grouped.weights,
        grouped.predictions,
        grouped.class_weights,
        row_bins=bins,
    )


def _within_variance(
    kind: str, rates: np.ndarray, weights: np.ndarray, rows: TrainingRows
) -> float:
    """The variance of the target within a category, one figure for all: the overall rate's
    Bernoulli variance, or the real target's weighted variance."""
    seen = weights > 0
    overall = float(np.dot(weights[seen], rates[seen]) / weights[seen].sum())
    if kind != CONTINUOUS:
        return overall * (1.0 - overall)
    values = rows.stats.fit_values[:, 0].astype(np.float64)
    weight = rows.stats.fit_weight
    if weight is None:
        return float(np.var(values))
    weight = weight.astype(np.float64)
    mean = np.dot(weight, values) / weight.sum()
    return float(np.dot(weight, (values - mean) ** 2) / weight.sum())


def _constrained_fit(
    fit: ColumnFit, column: EncodedColumn, group_of_bin: np.ndarray, n_special: int, statistics: Any
) -> ColumnFit:
    """The column's fit with its regular bins regrouped and its special bins inserted; bins
    that stay as the core made them keep the core's own figures."""
    n_regular = fit.n_bins - 1 if fit.trained else 0
    n_groups = int(group_of_bin.max()) + 1 if n_regular else 0
    n_bins = n_groups + n_special + 1
    fitted = statistics.fitted
    # The per-bin arrays may be shared with the target statistics: copied before the core's
    # figures go in.
    weights = fitted.weights.copy()
    predictions = fitted.predictions
    class_weights = [table.copy() for table in fitted.class_weights]
    predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core
    sizes = np.bincount(group_of_bin, minlength=n_groups)
    for old in np.flatnonzero(sizes[group_of_bin] == 1):
        new = group_of_bin[old]
        weights[new] = fit.weights[old]
        predictions[new] = fit.predictions[old]
        for table, core_table in zip(class_weights, fit.class_weights):
            table[new] = core_table[old]
    edges, category_bins = fit.edges, fit.category_bins
    if not column.categorical and fit.trained and n_regular:
        first_of_group = np.flatnonzero(np.diff(group_of_bin, prepend=-1))
        edges = np.asarray(fit.edges)[first_of_group[1:] - 1]
    if column.categorical and fit.trained and category_bins is not None:
        old_bins = np.asarray(category_bins, dtype=np.int64)
        remap = np.append(group_of_bin, n_bins - 1)  # the old missing bin stays last
        category_bins = remap[np.minimum(old_bins, n_regular)].astype(category_bins.dtype)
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


# -- one column, after the native fit --------------------------------------------------------


def finish_column(
    fit: ColumnFit,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> ColumnResult:
    """The core's fit of one column turned into its result: every row binned once, the
    constraints applied, the statistics taken in one pass. `min_rows` (min_samples_leaf):
    the fewest training rows of a pre-bin under the optimal strategy."""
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
    core_bins = core_bins_of_rows(fit, column)
    single_value = _single_value(column, fit)
    feasible = True
    stop_point()  # between the steps of a column: a stopped fit goes no further
    if options.constrained:
        if by_tables is not None:
            _, group_of_bin, feasible = by_tables
        elif options.optimal:
            group_of_bin, feasible, objective = optimal_bin_groups(
                fit, column, core_bins, options, rows, criterion
            )
            # Rounded thresholds (split_digits) are the only candidates: no refining.
            if feasible and fit.kind == "numeric" and fit.trained and options.split_digits is None:
                fit, core_bins, group_of_bin = refine_around_cuts(
                    fit,
                    column,
                    core_bins,
                    group_of_bin,
                    objective,
                    options,
                    rows,
                    criterion,
                    min_rows,
                )
        else:
            group_of_bin = regular_bin_groups(fit, column, core_bins, options, rows, criterion)
        n_regular = group_of_bin.size
        n_groups = int(group_of_bin.max()) + 1 if n_regular else 0
        n_special = len(options.special)
        n_bins = n_groups + n_special + 1
        # Core bin -> final bin; the core's missing bin goes to the final missing bin.
        final_of_core = np.append(group_of_bin, n_bins - 1).astype(np.intp)
        bins = final_of_core[core_bins]
        if column.special_rows is not None:
            special = column.special_rows >= 0
            bins[special] = n_groups + column.special_rows[special]
        stop_point()
        statistics = column_statistics(bins, n_bins, rows.stats, criterion)
        fit = _constrained_fit(fit, column, group_of_bin, n_special, statistics)
    else:
        statistics = counted_statistics(
            fit.counts, fit.class_weights, rows.stats
        ) or column_statistics(core_bins, fit.n_bins, rows.stats)
        # Every row counted, rows of zero weight included.
        fit = ColumnFit(
            fit.kind,
            fit.trained,
            fit.edges,
            fit.category_bins,
            statistics.target_stats["counts"],
            fit.weights,
            fit.predictions,
            fit.class_weights,
        )
    bin_categories = None
    if column.categorical:
        bin_categories = categories_per_bin(column, fit, options.special)
    return ColumnResult(
        fit,
        bin_categories,
        column.infrequent,
        single_value,
        statistics.target_stats,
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
    figures = column_statistics(bins, n_bins, rows.stats, criterion).fitted
    return ColumnFit(
        "numeric",
        True,
        edges,
        None,
        figures.counts,
        figures.weights,
        figures.predictions,
        figures.class_weights,
    )


def user_split_result(
    column: EncodedColumn, options: ColumnOptions, rows: TrainingRows, criterion: str
) -> ColumnResult:
    """The result of a column whose regular bins the user gave (``user_splits``): cut
    points of a numeric column or groups of categories, exactly; special and missing bins
    after them as usual."""
    kind, spec = options.user_splits
    n_special = len(options.special)
    edges = category_bins = bin_categories = None
    if column.categorical:
        if kind != GROUPS:
            raise ValueError(
                f"user_splits of {options.name!r}: the column is categorical; "
                f"give a list of groups, each a list of categories"
            )
        bin_of = {category: b for b, group in enumerate(spec) for category in group}
        n_bins = len(spec) + n_special + 1
        code_bin = np.full(column.n_categories + 1, n_bins - 1, dtype=np.intp)
        unlisted = []
        for category, code in zip(column.categories, column.category_code):
            b = bin_of.get(category)
            if b is None:
                unlisted.append(category)
            else:
                code_bin[code] = b
        if unlisted:
            shown = ", ".join(repr(c) for c in unlisted[:10])
            raise ValueError(
                f"user_splits of {options.name!r}: the categories {shown}"
                f"{', ...' if len(unlisted) > 10 else ''} are in no group; add "
                f"them to a group (a bin holds only the categories listed)"
            )
        bins = code_bin[column.values]  # code -1 (missing) reads the last entry
        category_bins = code_bin[:-1].astype(np.uint64)
        bin_categories = (
            [list(group) for group in spec]
            + [list(values) for values in options.special.values]
            + [[]]
        )
    else:
        if kind != CUTS:
            raise ValueError(
                f"user_splits of {options.name!r}: the column is numeric; give a list of cut points"
            )
        edges = np.asarray(spec, dtype=np.float64)
        n_bins = edges.size + 1 + n_special + 1
        bins = numeric_bins(column.values, float32_edges(edges), edges.size + 1, n_bins - 1)
    if column.special_rows is not None:
        special = column.special_rows >= 0
        bins[special] = n_bins - 1 - n_special + column.special_rows[special]
    statistics = column_statistics(bins, n_bins, rows.stats, criterion)
    fitted = statistics.fitted
    predictions = fitted.predictions.copy()
    predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core
    fit = ColumnFit(
        "categorical" if column.categorical else "numeric",
        True,
        edges,
        category_bins,
        statistics.target_stats["counts"],
        fitted.weights.copy(),
        predictions,
        [table.copy() for table in fitted.class_weights],
    )
    return ColumnResult(fit, bin_categories, column.infrequent, False, statistics.target_stats)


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


def categories_per_bin(column: EncodedColumn, fit: ColumnFit, special: SpecialBins) -> list:
    """The categories of each bin: a special bin holds its special values, the missing bin
    holds none."""
    per_bin: list[list] = [[] for _ in range(fit.n_bins)]
    first_special = fit.n_bins - 1 - len(special)
    for k, values in enumerate(special.values):
        per_bin[first_special + k] = list(values)
    if not fit.trained:
        return per_bin
    for category, code in zip(column.categories, column.category_code):
        bin_index = int(fit.category_bins[code])
        # A category without training weight is in no bin: it is scored as an unseen one.
        if bin_index < first_special:
            per_bin[bin_index].append(category)
    return per_bin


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
        # Under the optimal strategy categories are pre-bins as they stand, and bins the user
        # gave need no tree: neither is grown.
        grown = [
            j
            for j in range(n_columns)
            if not (options[j].optimal and columns[j].categorical)
            and options[j].user_splits is None
        ]
        fits: list[ColumnFit | None] = [None] * n_columns
        grown_fits = (
            native_fit([columns[j] for j in grown], rows, params, n_threads, progress)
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


# -- categories ------------------------------------------------------------------------------


def _unique_with_codes(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Distinct non-missing values in first-appearance order and the code of each row."""
    known = factorization(values)
    if known is not None:
        return list(known[0]), known[1]
    if values.dtype.kind in "biuU":
        uniques, codes = np.unique(values, return_inverse=True)
        return [python_scalar(u) for u in uniques], codes.astype(np.int64).reshape(-1)
    if values.dtype.kind == "f":
        finite = ~np.isnan(values)
        codes = np.full(len(values), -1, dtype=np.int64)
        uniques, inverse = np.unique(values[finite], return_inverse=True)
        codes[finite] = inverse.reshape(-1)
        return [python_scalar(u) for u in uniques], codes
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
        return [python_scalar(u) for u in uniques], codes.astype(np.int64)
    seen: dict[Any, int] = {}
    codes = np.empty(len(values), dtype=np.int64)
    for i, value in enumerate(values):
        codes[i] = -1 if is_missing(value) else seen.setdefault(value, len(seen))
    return list(seen), codes


def factorize(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Categories (sorted when comparable) and the int64 code of each row (-1: missing)."""
    uniques, codes = _unique_with_codes(values)
    try:
        order = sorted(range(len(uniques)), key=lambda k: uniques[k])
    except TypeError:
        return uniques, codes
    remap = np.empty(len(uniques) + 1, dtype=np.int64)
    remap[np.asarray(order, dtype=np.int64)] = np.arange(len(uniques))
    remap[-1] = -1
    return [uniques[k] for k in order], remap[codes]


def group_infrequent(
    categories: list[Any], codes: np.ndarray, max_categories: int | None
) -> tuple[np.ndarray, list[Any] | None, np.ndarray]:
    """Keeps the max_categories - 1 most frequent categories and gives the rest one shared
    code, as OneHotEncoder does (ties keep the earlier category).

    Returns the training code of each category (the shared code is the last), the infrequent
    categories (None when nothing is merged) and the new code of each row.
    """
    n = len(categories)
    if max_categories is None or n <= max_categories:
        return np.arange(n, dtype=np.int64), None, codes
    category_code, infrequent = infrequent_categories(
        categories, np.bincount(codes[codes >= 0], minlength=n), max_categories
    )
    row_codes = np.where(codes >= 0, category_code[np.maximum(codes, 0)], -1)
    return category_code, infrequent, row_codes


def infrequent_categories(
    categories: list[Any], counts: np.ndarray, max_categories: int | None
) -> tuple[np.ndarray, list[Any] | None]:
    """`group_infrequent` from the rows of each category: the training code of each category
    and the infrequent categories (None when nothing is merged)."""
    n = len(categories)
    if max_categories is None or n <= max_categories:
        return np.arange(n, dtype=np.int64), None
    by_frequency = np.argsort(-np.asarray(counts), kind="stable")
    kept = np.sort(by_frequency[: max_categories - 1])
    category_code = np.full(n, len(kept), dtype=np.int64)
    category_code[kept] = np.arange(len(kept))
    infrequent = [categories[k] for k in range(n) if category_code[k] == len(kept)]
    return category_code, infrequent


def lookup_bins(
    values: np.ndarray, bin_of: dict[Any, int], missing_bin: int, unseen_bin: int | None = None
) -> np.ndarray:
    """The bin of every row: its category's bin, `missing_bin` for missing values, and
    `unseen_bin` (by default `missing_bin`) for categories not in `bin_of`."""
    unseen_bin = missing_bin if unseen_bin is None else unseen_bin
    uniques, codes = _unique_with_codes(values)
    table = np.empty(len(uniques) + 1, dtype=np.int64)
    for k, value in enumerate(uniques):
        table[k] = bin_of.get(value, unseen_bin)
    table[-1] = missing_bin
    return table[codes]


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
