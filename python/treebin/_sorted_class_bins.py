"""The optimal bins of a numeric column of many distinct values under a class target and unit
weights, found from the rows of each class at each distinct value, which the core counts as it
fits the column (`optimal_bins_by_tables`): the covering pre-bins and the refining around the
chosen cuts count the rows of each class in any pre-bin by a binary search over the values,
and only the final bins are placed.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._coarse_tree import coarse_items, coarse_value_cuts
from ._encoding import float32_edges, numeric_bins
from ._optimal import pre_bin_cuts
from ._pre_binning import cuts_within, numeric_fit_of_rows
from ._records import ColumnFit, ColumnOptions, EncodedColumn, TrainingRows, ValueClassCounts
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
    `refine_around_cuts`) read the rows of each class in any pre-bin off the core's counts
    at each distinct value (`ColumnFit.value_classes`), and only the final bins are placed.
    Returns the final bins as a fit (every row placed), the group of each (one bin each) and
    whether the constraints were met; None when the column takes the general path."""
    if (
        fit is None
        or fit.counted
        or not fit.trained
        or fit.value_classes is None
        or column.categorical
        or rows.stats.n_classes is None
        or rows.stats.fit_weight is not None
        or rows.training is not None
    ):
        return None
    values = column.values
    finite = np.isfinite(values)
    limit = options.max_pre_bins
    if fit.value_classes.values.size <= limit:
        return None
    by_value = _CumulativeCounts.of(fit.value_classes)
    distinct, counts = by_value.values, by_value.counts
    # The coarse tree's items (`treebin._coarse_tree.coarse_items`) are counted like pre-bins.
    n_classes = by_value.class_counts.shape[1]
    ends = coarse_items(counts, limit, n_classes)
    table = by_value.in_ranges((distinct[ends] + distinct[ends + 1]) * 0.5)
    # The coarse tree reads the second class only when there are two.
    at_value = by_value.class_counts[:, -1:] if n_classes == 2 else by_value.class_counts
    after = coarse_value_cuts(
        ends,
        distinct.size,
        table.sum(axis=1),
        table,
        limit,
        options.min_bin_share,
        lambda index: (counts[index], at_value[index]),
    )
    coarse = (distinct[after] + distinct[after + 1]) * 0.5
    cut = pre_bin_cuts(
        distinct,
        counts.astype(np.float64),
        fit.edges,
        limit,
        counts=counts,
        min_rows=min_rows,
        coarse_edges=coarse,
    )
    after = np.flatnonzero(cut)
    edges = (distinct[after] + distinct[after + 1]) * 0.5
    groups, feasible, objective = _search_table(
        by_value.in_ranges(edges), edges, finite, column, options, rows, criterion
    )
    if feasible:
        refined = _edges_around_cuts(edges, groups, distinct, counts, options, min_rows)
        if refined is not None:
            new_groups, new_feasible, new_objective = _search_table(
                by_value.in_ranges(refined), refined, finite, column, options, rows, criterion
            )
            if new_feasible and new_objective > objective * (1 + 1e-12):
                edges, groups = refined, new_groups
    starts = np.flatnonzero(np.diff(groups)) + 1
    final_edges = edges[starts - 1]
    n_bins = final_edges.size + 2
    bins = numeric_bins(values, float32_edges(final_edges), n_bins - 1, n_bins - 1)
    return (
        numeric_fit_of_rows(final_edges, bins, column, rows, criterion),
        np.arange(n_bins - 1),
        feasible,
    )


@dataclass(frozen=True)
class _CumulativeCounts:
    """A column's `ValueClassCounts` as the search reads them: the values in float64, the
    rows at each, and the cumulative rows of each class (classes by rows, a column more than
    the values), from which the rows of each class in any value range are two look-ups.
    Made for one column at a time."""

    values: np.ndarray
    class_counts: np.ndarray
    counts: np.ndarray
    below: np.ndarray

    @classmethod
    def of(cls, counted: ValueClassCounts) -> _CumulativeCounts:
        # Class by class, each a contiguous row: sums along a row of many values are fast.
        by_class = np.ascontiguousarray(counted.class_counts.T, dtype=np.int64)
        below = np.zeros((by_class.shape[0], by_class.shape[1] + 1), np.int64)
        np.cumsum(by_class, axis=1, out=below[:, 1:])
        return cls(
            counted.values.astype(np.float64), counted.class_counts, by_class.sum(axis=0), below
        )

    def in_ranges(self, edges: np.ndarray) -> np.ndarray:
        """The rows of each class in each range cut by ascending `edges` (a value is in the
        range of the thresholds below it), float64 of shape (n_edges + 1, n_classes)."""
        ends = np.concatenate([[0], np.searchsorted(self.values, edges, side="right")])
        ends = np.append(ends, self.values.size)
        return np.diff(self.below[:, ends], axis=1).T.astype(np.float64)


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
        after = start + cuts_within(
            counts[start:end].astype(np.float64), counts[start:end], per_pre_bin, min_rows
        )
        fine.append((distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5)
    if not fine:
        return None
    kept = edges[window[:-1] | window[1:]]  # the bounds of every split pre-bin
    return np.sort(np.concatenate([kept, *fine]))
