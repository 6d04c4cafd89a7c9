"""Pre-bin histograms of the fit over row partitions: the sums a column's fit needs once its
pre-bins are known, mergeable.

A `PreBinHistogram` holds, per bin of one column (its regular pre-bins, then its special bins,
then its missing bin): the rows, their weight as given and as the trees see it (float32), and
per output either the weight of each class (as given and as the trees see it) or the weighted
moments of the real values (count-free: weight, mean and sum of squared deviations, merged by
Chan's formulas, which lose no digits to large means), with their least and largest value.

Histograms of disjoint rows add up (`PreBinHistogram.merged`), so a column counted partition by
partition gets the sums a pass over all of its rows gives, up to the order of the additions.
`treebin._dask._finish` turns the summed histogram of one column into its result.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .._records import (
    TrainingRows,
)
from .._statistics import BinStatistics, bin_predictions, column_statistics

__all__ = ["Moments", "PreBinHistogram", "PreBinLayout", "TargetShape"]


@dataclass(frozen=True)
class Moments:
    """Weighted moments of a real output per bin: total weight, weighted mean (0 where the
    weight is 0) and weighted sum of squared deviations from it."""

    weight: np.ndarray
    mean: np.ndarray
    m2: np.ndarray

    @classmethod
    def of_rows(
        cls, bins: np.ndarray, n_bins: int, values: np.ndarray, weight: np.ndarray | None
    ) -> Moments:
        values = np.asarray(values, dtype=np.float64)
        w = np.ones(values.size) if weight is None else np.asarray(weight, dtype=np.float64)
        total = np.bincount(bins, weights=w, minlength=n_bins)
        sums = np.bincount(bins, weights=w * values, minlength=n_bins)
        mean = np.divide(sums, total, out=np.zeros(n_bins), where=total > 0)
        deviation = values - mean[bins]
        return cls(
            total, mean, np.bincount(bins, weights=w * deviation * deviation, minlength=n_bins)
        )

    def merged(self, other: Moments) -> Moments:
        weight = self.weight + other.weight
        delta = other.mean - self.mean
        share = np.divide(other.weight, weight, out=np.zeros(weight.size), where=weight > 0)
        return Moments(
            weight,
            self.mean + delta * share,
            self.m2 + other.m2 + delta * delta * self.weight * share,
        )

    def grouped(self, group: np.ndarray, n_groups: int) -> Moments:
        weight = np.bincount(group, weights=self.weight, minlength=n_groups)
        sums = np.bincount(group, weights=self.weight * self.mean, minlength=n_groups)
        mean = np.divide(sums, weight, out=np.zeros(n_groups), where=weight > 0)
        deviation = self.mean - mean[group]
        return Moments(
            weight,
            mean,
            np.bincount(
                group, weights=self.m2 + self.weight * deviation * deviation, minlength=n_groups
            ),
        )

    def centred_table(self, centre: float) -> np.ndarray:
        """(weight, sum of w * (y - c), sum of w * (y - c)**2) per bin, the optimiser's table
        of a real target (see `treebin._optimal.real_table`)."""
        offset = self.mean - centre
        return np.column_stack(
            [self.weight, self.weight * offset, self.m2 + self.weight * offset * offset]
        )


@dataclass(frozen=True)
class PreBinHistogram:
    """The sums of one column's rows per bin (see the module notes).

    Attributes
    ----------
    counts : ndarray of int64
    weights, fit_weights : ndarray of float64
        The weights as given, and as the trees see them (float32).
    class_weights, fit_class_weights : list of ndarray (n_bins, n_classes)
        Class targets, per output; empty for a real target.
    moments, fit_moments : list of Moments
        Real targets, per output: of the values and weights as given (float64), and as the
        trees see them (float32); empty for class targets.
    low, high : list of ndarray
        Real targets, per output: the least and largest value of each bin (NaN: no row).
    """

    counts: np.ndarray
    weights: np.ndarray
    fit_weights: np.ndarray
    class_weights: list[np.ndarray]
    fit_class_weights: list[np.ndarray]
    moments: list[Moments]
    fit_moments: list[Moments]
    low: list[np.ndarray]
    high: list[np.ndarray]

    @property
    def n_bins(self) -> int:
        return self.counts.size

    @classmethod
    def of_rows(cls, bins: np.ndarray, n_bins: int, rows: TrainingRows) -> PreBinHistogram:
        """The histogram of rows whose bins are known, counted as the in-memory statistics
        pass counts them."""
        stats = column_statistics(bins, n_bins, rows.stats, "squared_error")
        target_stats, fitted = stats.target_stats, stats.fitted
        moments, fit_moments, low, high = [], [], [], []
        class_weights = []
        for k, output in enumerate(target_stats["outputs"]):
            if "class_weights" in output:
                class_weights.append(output["class_weights"])
                continue
            weight = target_stats["weights"]
            mean = np.where(weight > 0, output["mean"], 0.0)
            m2 = np.where(weight > 0, weight * output["std"] ** 2, 0.0)
            moments.append(Moments(weight.copy(), mean, m2))
            fit_moments.append(
                Moments.of_rows(
                    np.asarray(bins, dtype=np.intp),
                    n_bins,
                    rows.stats.fit_values[:, k],
                    rows.stats.fit_weight,
                )
            )
            low.append(output["min"])
            high.append(output["max"])
        return cls(
            target_stats["counts"],
            target_stats["weights"],
            fitted.weights,
            class_weights,
            list(fitted.class_weights),
            moments,
            fit_moments,
            low,
            high,
        )

    @classmethod
    def of_sorted_classes(
        cls,
        values: np.ndarray,
        n_pre: int,
        edges32: np.ndarray,
        special_rows: np.ndarray | None,
        n_special: int,
        codes: np.ndarray,
        n_classes: int,
    ) -> PreBinHistogram:
        """The histogram of a numeric column's rows of unit weight and one class output,
        counted by sorting each class's values (a sort without the rows' order is several
        times faster than searching every value's pre-bin). `values` are float32 with the
        special rows set to NaN; a finite value is in the pre-bin of the thresholds strictly
        below it (see `treebin._encoding.numeric_bins`), a non-finite one in the missing
        bin (as is every row when there is no pre-bin, `n_pre` 0)."""
        n_bins = n_pre + n_special + 1
        table = np.zeros((n_bins, n_classes))
        in_class = np.bincount(codes, minlength=n_classes)
        if special_rows is not None and n_special:
            special = special_rows >= 0
            table[n_pre : n_pre + n_special] = np.bincount(
                special_rows[special] * n_classes + codes[special], minlength=n_special * n_classes
            ).reshape(n_special, n_classes)
        for c in range(n_classes if n_pre else 0):
            ordered = np.sort(values[codes == c])  # -inf, finite values, +inf, NaN
            first = np.searchsorted(ordered, np.float32(-np.inf), side="right")
            last = np.searchsorted(ordered, np.float32(np.inf), side="left")
            finite = ordered[first:last]
            below = np.searchsorted(finite, edges32, side="right")
            table[:n_pre, c] = np.diff(below, prepend=0, append=finite.size)
        table[-1] = in_class - table[:-1].sum(axis=0)
        counts = table.sum(axis=1)
        return cls(
            counts.astype(np.int64), counts, counts.copy(), [table], [table.copy()], [], [], [], []
        )

    def merged(self, other: PreBinHistogram) -> PreBinHistogram:
        """The histogram of both histograms' rows (disjoint rows, the same bins)."""
        return PreBinHistogram(
            self.counts + other.counts,
            self.weights + other.weights,
            self.fit_weights + other.fit_weights,
            [a + b for a, b in zip(self.class_weights, other.class_weights)],
            [a + b for a, b in zip(self.fit_class_weights, other.fit_class_weights)],
            [a.merged(b) for a, b in zip(self.moments, other.moments)],
            [a.merged(b) for a, b in zip(self.fit_moments, other.fit_moments)],
            [np.fmin(a, b) for a, b in zip(self.low, other.low)],
            [np.fmax(a, b) for a, b in zip(self.high, other.high)],
        )

    def grouped(self, group: np.ndarray, n_groups: int) -> PreBinHistogram:
        """The histogram of the groups of bins, bin b going to group ``group[b]``."""
        group = np.asarray(group, dtype=np.intp)

        def add(values: np.ndarray) -> np.ndarray:
            return np.bincount(group, weights=values, minlength=n_groups)

        def add_table(table: np.ndarray) -> np.ndarray:
            return np.column_stack([add(table[:, c]) for c in range(table.shape[1])])

        def extreme(values: np.ndarray, reduce: np.ufunc, start: float) -> np.ndarray:
            out = np.full(n_groups, start)
            reduce.at(out, group, np.where(np.isnan(values), start, values))
            return np.where(np.isinf(out) & (out == start), np.nan, out)

        return PreBinHistogram(
            np.bincount(group, weights=self.counts, minlength=n_groups).astype(np.int64),
            add(self.weights),
            add(self.fit_weights),
            [add_table(t) for t in self.class_weights],
            [add_table(t) for t in self.fit_class_weights],
            [m.grouped(group, n_groups) for m in self.moments],
            [m.grouped(group, n_groups) for m in self.fit_moments],
            [extreme(v, np.minimum, np.inf) for v in self.low],
            [extreme(v, np.maximum, -np.inf) for v in self.high],
        )

    def target_stats(self) -> dict:
        """The bins' target statistics as the binner keeps them (see
        `treebin._statistics`)."""
        outputs: list[dict] = [{"class_weights": table} for table in self.class_weights]
        for moments, low, high in zip(self.moments, self.low, self.high):
            has_weight = moments.weight > 0
            with np.errstate(invalid="ignore", divide="ignore"):
                std = np.sqrt(moments.m2 / moments.weight)
            outputs.append(
                {
                    "mean": np.where(has_weight, moments.mean, np.nan),
                    "std": np.where(has_weight, std, np.nan),
                    "min": low,
                    "max": high,
                }
            )
        return {"counts": self.counts.astype(np.int64), "weights": self.weights, "outputs": outputs}

    def fitted(self) -> BinStatistics:
        """The bins' figures as the core takes them (float32 weights and values)."""
        sums = [m.weight * m.mean for m in self.fit_moments]
        return BinStatistics(
            self.counts.astype(np.uint64),
            self.fit_weights,
            bin_predictions(self.fit_weights, self.fit_class_weights, sums),
            self.fit_class_weights,
        )


@dataclass(frozen=True)
class PreBinLayout:
    """What a column's histogram bins are: numeric pre-bins cut by `edges` (ascending), or
    categorical pre-bins, one per category code; then the special bins and the missing bin.

    Attributes
    ----------
    n_pre_bins : int
    edges : ndarray of float64 or None
        Numeric: the ``n_pre_bins - 1`` thresholds; None for a categorical column.
    categories, category_code, infrequent
        Categorical: the categories (sorted when comparable), the code of each, and the
        categories merged by ``max_categories`` (see `treebin._encoding.group_infrequent`).
    single_value : bool
        The column holds one distinct finite value or one category.
    quantiles : bool
        Numeric: the pre-bins are quantiles of the column, not its distinct values.
    """

    n_pre_bins: int
    edges: np.ndarray | None = None
    categories: list | None = None
    category_code: np.ndarray | None = None
    infrequent: list | None = None
    single_value: bool = False
    quantiles: bool = False

    @property
    def categorical(self) -> bool:
        return self.categories is not None


@dataclass(frozen=True)
class TargetShape:
    """The kind of each output, its classes (None for a real target) and the training rows
    (of positive weight) of the table."""

    kinds: Sequence[str]
    n_classes: Sequence[int] | None
    n_training: int
