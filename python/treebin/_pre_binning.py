"""The pre-bins of the optimal strategy, and their refining around the chosen cuts.

Numeric columns: every distinct value while there are few, else the cuts of the core's tree
covered so that no pre-bin holds more than a small share of the weight (see
`treebin._optimal`); after a first search, the pre-bins beside each chosen cut are split into
their distinct values and the search runs again. Categorical columns: categories ordered by
their shrunk rate (or mean), grouped into at most ``max_pre_bins`` runs.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._coarse_tree import category_pre_bin_cuts, coarse_edges_of_rows
from ._encoding import core_bins_of_rows, float32_edges, numeric_bins
from ._optimal import (
    covering_share,
    merge_short_runs,
    order_key,
    pre_bin_cuts,
    shrunk_order_key,
    weight_quantile_cuts,
)
from ._records import EVENT, ColumnFit, ColumnOptions, EncodedColumn, PreBinTable, TrainingRows
from ._statistics import (
    CONTINUOUS,
    BinStatistics,
    bin_predictions,
    column_statistics,
)
from ._strategies import optimal_bin_groups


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
        return _category_pre_bins(fit, column, options, rows, criterion, min_rows)
    if not fit.trained:
        return fit
    if fit.counted:
        return _counted_value_pre_bins(fit, column, rows, min_rows)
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
    distinct, counts, value_weights = distinct_values(values[where], where, rows)
    cut = pre_bin_cuts(distinct, value_weights, fit.edges, limit, counts=counts, min_rows=min_rows)
    after = np.flatnonzero(cut)
    edges = (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5
    n_bins = edges.size + 2
    bins = np.full(values.shape[0], n_bins - 1, dtype=np.intp)
    bins[where] = np.repeat(np.concatenate([[0], np.cumsum(cut)]), counts)
    others = np.isfinite(values) & ~usable  # finite rows of zero weight
    if others.any():
        bins[others] = numeric_bins(values[others], float32_edges(edges), n_bins - 1, n_bins - 1)
    return numeric_fit_of_rows(edges, bins, column, rows, criterion)


def _counted_value_pre_bins(
    fit: ColumnFit, column: EncodedColumn, rows: TrainingRows, min_rows: int
) -> ColumnFit:
    """The pre-bins of a column of few distinct values, counted by the core one per value:
    as they are, or with the values of fewer than `min_rows` training rows merged into a
    neighbour (`treebin._optimal.merge_short_runs`), their sums added."""
    n_pre_bins = fit.table.n_pre_bins
    if min_rows <= 1 or n_pre_bins <= 1:
        return fit
    counts = fit.table.counts[:n_pre_bins]
    if rows.training is not None:
        # Rows of zero weight hold no place in a pre-bin's rows.
        counts = np.bincount(
            np.asarray(fit.row_bins, dtype=np.intp)[rows.training], minlength=n_pre_bins + 1
        )[:n_pre_bins]
    cut = merge_short_runs(counts, np.ones(n_pre_bins - 1, dtype=bool), min_rows)
    if cut.all():
        return fit
    group = np.concatenate([[0], np.cumsum(cut)])
    table = fit.table.grouped(group)
    predictions = bin_predictions(
        table.weights,
        table.class_weights,
        [] if table.value_sums is None else list(table.value_sums.T),
    )
    row_bins = None  # placed from the thresholds when a step reads them
    if fit.row_bins is not None:
        row_bins = np.append(group, group[-1] + 1)[np.asarray(fit.row_bins, dtype=np.intp)]
    return ColumnFit.of_table(
        "numeric", True, np.asarray(fit.edges)[cut], None, table, predictions, row_bins=row_bins
    )


def distinct_values(
    ordered: np.ndarray, where: np.ndarray | None, rows: TrainingRows
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The distinct values of ascending values (of the rows `where`, read only for weights),
    the rows holding each and their weight as the trees see it."""
    first = np.empty(ordered.size, dtype=bool)
    first[:1] = True
    np.not_equal(ordered[1:], ordered[:-1], out=first[1:])
    starts = np.flatnonzero(first)
    counts = np.diff(starts, append=ordered.size)
    weights = (
        counts.astype(np.float64)
        if rows.stats.fit_weight is None
        else np.add.reduceat(rows.stats.fit_weight[where].astype(np.float64), starts)
    )
    return ordered[first], counts, weights


def numeric_fit_of_rows(
    edges: np.ndarray, bins: np.ndarray, column: EncodedColumn, rows: TrainingRows, criterion: str
) -> ColumnFit:
    """The fit of numeric bins at `edges` whose rows' bins are known (`fit_of_rows`)."""
    return fit_of_rows("numeric", edges, None, edges.size + 1, bins, column, rows, criterion)


def fit_of_rows(
    kind: str,
    edges: np.ndarray | None,
    category_bins: np.ndarray | None,
    n_pre_bins: int,
    bins: np.ndarray,
    column: EncodedColumn,
    rows: TrainingRows,
    criterion: str,
) -> ColumnFit:
    """The fit of `n_pre_bins` pre-bins whose rows' bins are known (the missing bin last,
    holding the special rows): its table counted in one pass over the rows, the special rows
    apart from the missing values, and the rows' bins kept."""
    counted = _table_of_rows(n_pre_bins, bins, column, rows, criterion)
    return ColumnFit.of_table(
        kind, True, edges, category_bins, counted.table, counted.fitted.predictions, row_bins=bins
    )


@dataclass(frozen=True)
class _CountedTable:
    """A table counted from the rows, with the figures of its rows as the core takes them
    (their predictions among them)."""

    table: PreBinTable
    fitted: BinStatistics

    @classmethod
    def of_counted_fit(cls, fit: ColumnFit) -> _CountedTable:
        """The table of the core's counted pre-bins, with their predictions."""
        table = fit.table
        predictions = np.full((len(table.counts), fit.predictions.shape[1]), np.nan)
        predictions[: table.n_pre_bins] = fit.predictions[: table.n_pre_bins]
        figures = BinStatistics(
            table.counts.astype(np.uint64), table.weights, predictions, table.class_weights
        )
        return cls(table, figures)

    def outside(self) -> PreBinTable:
        """The table of the rows outside the pre-bins alone."""
        return self.permuted(np.arange(0))

    def permuted(self, order: np.ndarray) -> PreBinTable:
        """The table with its pre-bins `order`, the rows outside them after."""
        table = self.table
        rows = np.concatenate([order, np.arange(table.n_pre_bins, len(table.counts))])
        return PreBinTable(
            table.counts[rows],
            table.weights[rows],
            [class_table[rows] for class_table in table.class_weights],
            None if table.value_sums is None else table.value_sums[rows],
            table.n_special,
        )


def _table_of_rows(
    n_pre_bins: int, bins: np.ndarray, column: EncodedColumn, rows: TrainingRows, criterion: str
) -> _CountedTable:
    """The table of `n_pre_bins` pre-bins from the bin of every row (``n_pre_bins`` for
    every row outside them, special rows included), in one pass over the rows."""
    n_special = column.n_special
    table_bins = np.asarray(bins, dtype=np.intp)
    if n_special:
        table_bins = table_bins.copy()
        table_bins[table_bins == n_pre_bins] += n_special
        if column.special_rows is not None:
            special = column.special_rows >= 0
            table_bins[special] = n_pre_bins + column.special_rows[special]
    n_table = n_pre_bins + n_special + 1
    figures = column_statistics(table_bins, n_table, rows.stats, criterion).fitted
    value_sums = None
    if rows.stats.n_classes is None:
        value_sums = np.column_stack(
            [
                np.bincount(table_bins, weights=values, minlength=n_table)
                for values in rows.stats.weighted_fit_values
            ]
        )
    table = PreBinTable(
        figures.counts.astype(np.int64),
        figures.weights,
        figures.class_weights,
        value_sums,
        n_special,
    )
    return _CountedTable(table, figures)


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
    values = column.values
    coarse = coarse_edges_of_rows(
        values, usable, rows.stats, options.max_pre_bins, options.min_bin_share
    )
    # A leaf that a coarse threshold cuts is sorted too.
    heavy[np.searchsorted(tree_edges, coarse[~np.isin(coarse, tree_edges)])] = True
    if not heavy.any():
        return fit
    leaf_of_row = np.asarray(core_bins_of_rows(fit, column), dtype=np.intp)
    in_heavy = heavy[leaf_of_row]
    where = np.flatnonzero(in_heavy & usable)
    where = where[np.argsort(values[where])]
    distinct, counts, weights = distinct_values(values[where], where, rows)
    cut = pre_bin_cuts(
        distinct,
        weights,
        tree_edges,
        options.max_pre_bins,
        counts=counts,
        min_rows=min_rows,
        total_weight=total,
        coarse_edges=coarse,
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
    return numeric_fit_of_rows(edges, bins, column, rows, criterion)


def cuts_within(weights: np.ndarray, counts: np.ndarray, pieces: int, min_rows: int) -> np.ndarray:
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
    distinct, counts, weights = distinct_values(ordered, where, rows)
    # Pre-bins are value ranges: the pre-bin of a value is the count of thresholds below it.
    pre_bin_of_value = np.searchsorted(
        np.asarray(fit.edges, dtype=np.float64), distinct, side="left"
    )
    fine = []
    first = np.flatnonzero(np.diff(pre_bin_of_value, prepend=-1))
    for start, end in zip(first, np.append(first[1:], distinct.size)):
        if end - start < 2:
            continue
        after = start + cuts_within(weights[start:end], counts[start:end], per_pre_bin, min_rows)
        fine.append((distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5)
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
    return numeric_fit_of_rows(edges, bins, column, rows, criterion), bins


def _category_pre_bins(
    fit: ColumnFit | None,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
    min_rows: int = 1,
) -> ColumnFit:
    """The category pre-bins, numbered in the order of `treebin._optimal.shrunk_order_key`:
    one per category, or the leaves of the coarse tree grown over that order
    (`treebin._coarse_tree.category_pre_bin_cuts`); categories without training weight go to
    the missing bin, the last."""
    n = column.n_categories
    codes = np.where(column.values >= 0, column.values, n).astype(np.intp)
    if fit is not None and fit.counted:
        # The core counted the categories and the rows outside them, each special value
        # apart.
        table = _CountedTable.of_counted_fit(fit)
    else:
        table = _table_of_rows(n, codes, column, rows, criterion)
    figures = table.fitted
    seen = figures.weights[:n] > 0
    if not seen.any():
        return ColumnFit.of_table(
            "categorical",
            False,
            None,
            np.zeros(0, dtype=np.uint64),
            table.outside(),
            figures.predictions[:0],
        )
    kind = rows.stats.kinds[0]
    sums = None
    if kind == CONTINUOUS:
        sums = table.table.value_sums[:n, 0]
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
        class_rates=kind != CONTINUOUS,
    )
    order = np.argsort(key, kind="stable")[: int(seen.sum())]  # without weight (NaN): none
    cut = category_pre_bin_cuts(
        figures.weights[order],
        sums[order] if kind == CONTINUOUS else figures.class_weights[0][order],
        options.max_pre_bins,
        options.min_bin_share,
    )
    if min_rows > 1:
        cut = merge_short_runs(figures.counts[order], cut, min_rows)
    group = np.concatenate([[0], np.cumsum(cut)])
    n_groups = int(group[-1]) + 1
    category_bins = np.full(n, n_groups, dtype=np.uint64)
    category_bins[order] = group.astype(np.uint64)
    if n_groups == n:
        # One pre-bin per category: the categories' own figures, in the new order; the
        # rows are placed from the category codes when needed.
        return ColumnFit.of_table(
            "categorical",
            True,
            None,
            category_bins,
            table.permuted(order),
            figures.predictions[order],
        )
    bins = np.append(category_bins, n_groups).astype(np.intp)[codes]
    return fit_of_rows("categorical", None, category_bins, n_groups, bins, column, rows, criterion)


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
