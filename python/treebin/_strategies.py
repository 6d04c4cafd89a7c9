"""The strategies: how a column's regular bins are chosen from its pre-bins' sums, and the
bins the user gave (`user_split_result`).

"tree": the leaves of the core's tree, merged to meet the constraints (minimum share, trend,
most bins: `regular_bin_groups`, `regular_groups`). "optimal": contiguous runs of the ordered
pre-bins chosen by the core's exact search (`optimal_bin_groups`, `optimal_groups`), under
limits checked on the same float64 sums the tables report. Both work on per-bin sums, so the
in-memory fit and the fit over row partitions share them.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import _native
from ._category_groups import small_unordered_bin_groups
from ._encoding import core_bins_of_rows, float32_edges, numeric_bins, place_special_rows
from ._merge_plans import fewest_bins_merge_plan, small_bin_merge_plan, trend_merge_plan
from ._optimal import (
    binary_table,
    order_key,
    outside_table,
    real_table,
)
from ._parallel import (
    current_stop_flag,
)
from ._records import EVENT, ColumnFit, ColumnOptions, ColumnResult, EncodedColumn, TrainingRows
from ._statistics import (
    BINARY,
    CONTINUOUS,
    column_statistics,
)
from ._user_bins import CUTS, GROUPS

# -- constraints -----------------------------------------------------------------------------


def _regular_bin_totals(fit: ColumnFit, n_regular: int, rows: TrainingRows) -> np.ndarray:
    """Per regular bin, the columns whose rates or means are compared: the weight of each
    class of each output, or the weighted sum of each output (from the fit's table)."""
    if rows.target.classification:
        return np.hstack([table[:n_regular] for table in fit.class_weights])
    return fit.table.value_sums[:n_regular]


def _total_weight(rows: TrainingRows) -> float:
    weight = rows.stats.fit_weight
    if weight is None:
        return float(rows.n_rows)
    return float(np.sum(weight, dtype=np.float64))


def regular_bin_groups(
    fit: ColumnFit,
    column: EncodedColumn,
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
    totals = _regular_bin_totals(fit, n_regular, rows)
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
    core_bins: np.ndarray | None,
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
    `core_bins` (every row's bin under `fit`) may be None: the rows are then placed here if
    a step reads them (a real target, weights, or a fit without its table).
    """
    n_regular = fit.n_bins - 1 if fit.trained else 0
    if n_regular == 0:
        return np.arange(0), True, 0.0
    kind = rows.stats.kinds[0]
    reads_rows = (
        kind == CONTINUOUS
        or rows.stats.weight is not None
        or (kind == BINARY and fit.table is None)
    )
    if core_bins is None and reads_rows:
        core_bins = core_bins_of_rows(fit, column)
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
        outside = (
            binary_table(fit.table.class_weights[0][n_regular:, :2], EVENT)
            if fit.table is not None
            else outside_table(
                core_bins == n_regular, column.special_rows, len(options.special), rows.stats, EVENT
            )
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
    starts = np.asarray(result.starts, dtype=np.intp)
    group_of_bin = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_regular)))
    return group_of_bin, bool(result.feasible), float(result.objective)


# -- bins the user gave ------------------------------------------------------------------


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
    place_special_rows(bins, column.special_rows, n_bins - 1 - n_special)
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
