"""The optimal bins of a numeric column of many distinct values under a class target and unit
weights, found from the sorted values (`optimal_bins_by_tables`): the covering
pre-bins, the refining around the chosen cuts and the final bins count the rows of each class
in any pre-bin by a binary search; no row is placed in a bin.
"""

from __future__ import annotations

import numpy as np

from ._coarse_tree import coarse_items, coarse_value_cuts
from ._encoding import float32_edges
from ._optimal import outside_class_weights, pre_bin_cuts
from ._pre_binning import cuts_within, distinct_values
from ._records import ColumnFit, ColumnOptions, EncodedColumn, PreBinTable, TrainingRows
from ._statistics import bin_predictions
from ._strategies import optimal_bin_groups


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
    `refine_around_cuts`) read the rows in any pre-bin off the sorted distinct values, and
    those of each class but the first off that class's sorted values (the first's are the
    rest); the final bins are counted the same way, and the rows outside them (special and
    missing) in one pass over those rows: no row is placed in a bin. Returns the final bins
    as a fit (with its table, without the rows' bins), the group of each (one bin each) and
    whether the constraints were met; None when the column takes the general path."""
    if (
        fit is None
        or fit.counted
        or not fit.trained
        or column.categorical
        or rows.stats.n_classes is None
        or rows.stats.fit_weight is not None
        or rows.training is not None
        # The float32 searches below count float32 values only (`_SortedClasses`).
        or column.values.dtype != np.float32
    ):
        return None
    values = column.values
    finite = np.isfinite(values)
    limit = options.max_pre_bins
    distinct, counts, weights = distinct_values(np.sort(values[finite]), None, rows)
    if distinct.size <= limit:
        return None
    codes = rows.stats.outputs[0]
    n_classes = rows.stats.n_classes[0]
    classes = _SortedClasses(
        distinct, counts, [np.sort(values[finite & (codes == c)]) for c in range(1, n_classes)]
    )
    # The rows outside the regular bins, the non-finite ones (special rows are NaN by then).
    outside = outside_class_weights(~finite, column.special_rows, column.n_special, rows.stats)
    # The coarse tree's items (`treebin._coarse_tree.coarse_items`) are counted like pre-bins.
    ends = coarse_items(counts, limit, n_classes)
    table = classes.pre_bins((distinct[ends].astype(np.float64) + distinct[ends + 1]) * 0.5)
    after = coarse_value_cuts(
        ends,
        distinct.size,
        table.sum(axis=1),
        table,
        limit,
        options.min_bin_share,
        lambda index: (counts[index], classes.at_values(index)),
    )
    coarse = (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5
    cut = pre_bin_cuts(
        distinct,
        weights,
        fit.edges,
        limit,
        counts=counts,
        min_rows=min_rows,
        coarse_edges=coarse,
    )
    after = np.flatnonzero(cut)
    edges = (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5
    groups, feasible, objective = _search_table(
        classes.pre_bins(edges), edges, outside, column, options, rows, criterion
    )
    if feasible:
        refined = _edges_around_cuts(edges, groups, distinct, counts, options, min_rows)
        if refined is not None:
            new_groups, new_feasible, new_objective = _search_table(
                classes.pre_bins(refined), refined, outside, column, options, rows, criterion
            )
            if new_feasible and new_objective > objective * (1 + 1e-12):
                edges, groups = refined, new_groups
    starts = np.flatnonzero(np.diff(groups)) + 1
    final_edges = edges[starts - 1]
    return (
        _fit_of_table(final_edges, classes.pre_bins(final_edges), outside, column),
        np.arange(final_edges.size + 1),
        feasible,
    )


def _fit_of_table(
    edges: np.ndarray, regular: np.ndarray, outside: np.ndarray, column: EncodedColumn
) -> ColumnFit:
    """The fit of the bins cut by `edges` from the rows of each class in each (`regular`)
    and in each special bin and the missing bin (`outside`), under unit weights: every
    weight is the rows' count, as the statistics of the rows give it."""
    class_table = np.vstack([regular, outside])
    counts = class_table.sum(axis=1).astype(np.int64)
    weights = counts.astype(np.float64)
    table = PreBinTable(counts, weights, [class_table], None, column.n_special)
    predictions = bin_predictions(weights, [class_table], [])
    return ColumnFit.of_table("numeric", True, edges, None, table, predictions)


class _SortedClasses:
    """The rows of each class below any threshold: the sorted distinct values with the running
    count of their rows, and the sorted values of every class but the first, whose rows are
    the rest (the largest class is most often the first; its values are never sorted apart).
    The values stay float32: a float64 threshold is searched as the largest float32 not
    above it (`float32_edges`), which has the same values at or below it."""

    def __init__(self, distinct: np.ndarray, counts: np.ndarray, others: list[np.ndarray]):
        self.distinct = distinct
        self.counts = counts
        total = int(counts.sum())
        running = np.empty(counts.size + 1, dtype=np.int32 if total < 2**31 else np.int64)
        running[0] = 0
        np.cumsum(counts, out=running[1:])
        self.running = running
        self.others = others

    def pre_bins(self, edges: np.ndarray) -> np.ndarray:
        """Rows of each class in each pre-bin cut by `edges`: a value is in the pre-bin of
        the thresholds below it."""
        edges32 = float32_edges(edges)
        ends = np.concatenate([[0], np.searchsorted(self.distinct, edges32, side="right")])
        table = np.empty((edges.size + 1, len(self.others) + 1))
        rows = np.diff(self.running[np.append(ends, self.distinct.size)])
        for c, ordered in enumerate(self.others, start=1):
            at_or_below = np.searchsorted(ordered, edges32, side="right")
            table[:, c] = np.diff(np.concatenate([[0], at_or_below, [ordered.size]]))
        table[:, 0] = rows - table[:, 1:].sum(axis=1)
        return table

    def at_values(self, index: np.ndarray) -> np.ndarray:
        """The rows of each class at the distinct values `index`; of the second class only
        when there are two (`treebin._coarse_tree.coarse_tree_splits` reads no other)."""
        values = self.distinct[index]
        others = [
            np.searchsorted(o, values, side="right") - np.searchsorted(o, values)
            for o in self.others
        ]
        if len(others) == 1:
            return np.column_stack(others)
        return np.column_stack([self.counts[index] - np.sum(others, axis=0), *others])


def _search_table(
    table: np.ndarray,
    edges: np.ndarray,
    outside: np.ndarray,
    column: EncodedColumn,
    options: ColumnOptions,
    rows: TrainingRows,
    criterion: str,
) -> tuple[np.ndarray, bool, float]:
    """`optimal_bin_groups` on pre-bins known by their class table alone, the rows outside
    them (special and missing, the non-finite ones) by theirs: no row is read."""
    pre_bins = _fit_of_table(edges, table, outside, column)
    return optimal_bin_groups(pre_bins, column, None, options, rows, criterion)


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
    first = np.concatenate([[0], np.searchsorted(distinct, float32_edges(edges), side="right")])
    last = np.append(first[1:], distinct.size)
    fine = []
    for pre_bin in np.flatnonzero(window):
        start, end = first[pre_bin], last[pre_bin]
        if end - start < 2:
            continue
        after = start + cuts_within(
            counts[start:end].astype(np.float64), counts[start:end], per_pre_bin, min_rows
        )
        fine.append((distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5)
    if not fine:
        return None
    kept = edges[window[:-1] | window[1:]]  # the bounds of every split pre-bin
    return np.sort(np.concatenate([kept, *fine]))
