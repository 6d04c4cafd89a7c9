"""Mergeable summaries of a numeric column's values, and the pre-bin cuts taken from them.

A `QuantileSummary` stands for a weighted multiset of float32 values by a sorted list of
distinct values, each with a weight. It is exact (every distinct value with its total weight)
while the values are at most `capacity`; past that it is compacted: consecutive values are
gathered into runs of at most ``W / capacity`` weight (W the total weight), each run replaced
by its largest value carrying the run's weight. A value heavier than that is a run alone, so
point masses stay exact.

Rank error. Let ``R(x)`` be the weight of the values ``<= x``. A compaction moves weight only
upwards and within one run, and at most one run straddles any ``x``; the weight it moves
past ``x`` is that of the run's members below its last one, less than ``W / capacity``. So
after a compaction ``R_summary(x) <= R_data(x) < R_summary(x) + W / capacity`` holds again
with the bound grown by ``W / capacity``. Merging summaries of disjoint data adds their rank
functions, so their errors (one-sided, in the same direction) add. The bound is carried in
`error`: summaries of P partitions merged by a tree of depth d (each merge compacted) stay
within ``(d + 1) * W / capacity`` of the exact ranks, whatever P. Unlike randomised sketches
(KLL), the bound is deterministic and the weights may be any non-negative real numbers, as
sample weights are.

`pre_bin_cuts_from_summary` turns the merged summary of a column into its pre-bin
thresholds.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .._optimal import distinct_value_edges

__all__ = ["CategoryCounts", "QuantileSummary", "pre_bin_cuts_from_summary"]

# Distinct values a summary keeps exactly, and the runs it compacts to past that: a rank
# error of at most 1/4096 of the weight per compaction, 48 KiB per column.
SUMMARY_CAPACITY = 4096


@dataclass(frozen=True)
class QuantileSummary:
    """A weighted multiset of float32 values, exact or compacted (see the module notes).

    Attributes
    ----------
    values : ndarray of float32
        Ascending, distinct.
    weights : ndarray of float64
        The weight standing at each value (positive).
    error : float
        Bound on the rank error, as a weight: ``0 <= R_data(x) - R_summary(x) <= error``.
    capacity : int
    """

    values: np.ndarray
    weights: np.ndarray
    error: float = 0.0
    capacity: int = SUMMARY_CAPACITY

    @property
    def exact(self) -> bool:
        return self.error == 0.0

    @property
    def total_weight(self) -> float:
        return float(self.weights.sum())

    @classmethod
    def of_values(
        cls, values: np.ndarray, weights: np.ndarray | None, capacity: int = SUMMARY_CAPACITY
    ) -> QuantileSummary:
        """The summary of the finite values of positive weight (None: every weight 1)."""
        values = np.asarray(values, dtype=np.float32)
        kept = np.isfinite(values)
        if weights is not None:
            kept &= weights > 0
        if weights is None:
            return cls._of_unit_weights(np.sort(values[kept]), capacity)
        order = np.argsort(values[kept])
        ordered = values[kept][order]
        starts = np.flatnonzero(np.diff(ordered, prepend=np.float32(np.nan)) != 0)
        totals = (
            np.add.reduceat(np.asarray(weights, dtype=np.float64)[kept][order], starts)
            if ordered.size
            else np.zeros(0)
        )
        return cls(ordered[starts], totals, 0.0, capacity).compacted()

    @classmethod
    def _of_unit_weights(cls, ordered: np.ndarray, capacity: int) -> QuantileSummary:
        """The summary of sorted values of weight 1 each (a sort without the rows' order,
        several times faster than an argsort). Past `capacity` distinct values the runs are
        read off the sorted values directly: run k ends with the last copy of the value at
        position ceil((k + 1) * n / capacity) - 1, the runs `compacted` makes."""
        n = ordered.size
        new_value = (
            np.flatnonzero(ordered[1:] != ordered[:-1]) + 1 if n else np.zeros(0, dtype=np.intp)
        )
        if new_value.size + 1 <= capacity or n == 0:
            starts = np.append(0, new_value) if n else new_value
            counts = np.diff(np.append(starts, n)).astype(np.float64)
            return cls(ordered[starts] if n else ordered, counts, 0.0, capacity)
        run_weight = n / capacity
        at = np.minimum(np.ceil(run_weight * np.arange(1, capacity + 1)).astype(np.intp) - 1, n - 1)
        ends = np.unique(np.searchsorted(ordered, ordered[at], side="right") - 1)
        counts = np.diff(np.append(-1, ends)).astype(np.float64)
        return cls(ordered[ends], counts, run_weight, capacity)

    @classmethod
    def merge(cls, summaries: Sequence[QuantileSummary]) -> QuantileSummary:
        """The summary of the union of the summaries' data, compacted to their capacity."""
        values = np.concatenate([s.values for s in summaries])
        weights = np.concatenate([s.weights for s in summaries])
        distinct, inverse = np.unique(values, return_inverse=True)
        totals = np.bincount(inverse.reshape(-1), weights=weights, minlength=distinct.size)
        return cls(
            distinct,
            totals,
            float(sum(s.error for s in summaries)),
            min(s.capacity for s in summaries),
        ).compacted()

    def compacted(self) -> QuantileSummary:
        """Itself when it holds at most `capacity` values, else its runs (module notes)."""
        if self.values.size <= self.capacity:
            return self
        total = float(self.weights.sum())
        run_weight = total / self.capacity
        # A value starts run k when the weight before it lies in [k, k + 1) run weights.
        before = np.cumsum(self.weights) - self.weights
        run = np.floor(before / run_weight).astype(np.int64)
        last = np.flatnonzero(np.diff(run, append=run[-1] + 1))
        run_totals = np.add.reduceat(self.weights, np.append(0, last[:-1] + 1))
        return QuantileSummary(
            self.values[last], run_totals, self.error + run_weight, self.capacity
        )

    def ranks(self, x: np.ndarray) -> np.ndarray:
        """``R_summary(x)``: the weight standing at values ``<= x``."""
        cumulative = np.concatenate([[0.0], np.cumsum(self.weights)])
        return cumulative[
            np.searchsorted(self.values, np.asarray(x, dtype=np.float32), side="right")
        ]


def pre_bin_cuts_from_summary(summary: QuantileSummary, max_pre_bins: int) -> np.ndarray:
    """The pre-bin thresholds of a numeric column from the merged summary of its training
    values (finite, of positive weight).

    While the summary is exact and holds at most `max_pre_bins` distinct values, each value
    is a pre-bin (thresholds at the midpoints, as in memory). Past that the thresholds are
    the summary's weighted quantiles at ``k / max_pre_bins`` (k = 1 ... max_pre_bins - 1),
    each placed at the midpoint between the value a quantile falls on and the next one, and
    a value of at least one pre-bin's share of the weight gets a pre-bin of its own; at most
    ``max_pre_bins`` pre-bins in all. The quantiles are within the summary's `error` of the
    exact ones, so a pre-bin of several values holds at most ``1 / max_pre_bins`` of the
    weight plus twice that error.

    Returns
    -------
    ndarray of float64
        Ascending thresholds (empty for a column with at most one distinct value).
    """
    values = summary.values
    if values.size <= 1:
        return np.zeros(0)
    if summary.exact and values.size <= max_pre_bins:
        return distinct_value_edges(values, max_pre_bins)
    cumulative = np.cumsum(summary.weights)
    share = cumulative[-1] / max_pre_bins
    targets = share * np.arange(1, max_pre_bins)
    # A cut at i lies between values i and i + 1. The value holding each quantile (the
    # first whose cumulative weight reaches it) ends a pre-bin; a value of a pre-bin's share
    # or more is cut off on both sides.
    at = np.searchsorted(cumulative, targets, side="left")
    heavy = np.flatnonzero(summary.weights >= share)
    isolating = np.union1d(heavy - 1, heavy)
    at = np.union1d(at, isolating)
    at = at[(at >= 0) & (at < values.size - 1)]
    if at.size > max_pre_bins - 1:
        # Too many: the cuts around heavy values first, then quantile cuts spread evenly.
        first = np.intersect1d(at, isolating)[: max_pre_bins - 1]
        rest = np.setdiff1d(at, first)
        spread = (
            rest[
                np.linspace(0, rest.size - 1, max_pre_bins - 1 - first.size).round().astype(np.intp)
            ]
            if first.size < max_pre_bins - 1
            else rest[:0]
        )
        at = np.union1d(first, spread)
    wide = values.astype(np.float64)
    return (wide[at] + wide[at + 1]) * 0.5


@dataclass(frozen=True)
class CategoryCounts:
    """The categories of a categorical column and the rows of each (special and missing
    values left out), exact and mergeable."""

    counts: dict

    @classmethod
    def of_values(cls, categories: Sequence, counts: np.ndarray) -> CategoryCounts:
        return cls({category: int(count) for category, count in zip(categories, counts)})

    @classmethod
    def merge(cls, parts: Sequence[CategoryCounts]) -> CategoryCounts:
        merged: dict = {}
        for part in parts:
            for category, count in part.counts.items():
                merged[category] = merged.get(category, 0) + count
        return cls(merged)
