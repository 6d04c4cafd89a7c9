"""Pre-bin histograms: the sums a column's fit needs once its pre-bins are known, mergeable.

A `PreBinHistogram` holds, per bin of one column (its regular pre-bins, then its special bins,
then its missing bin): the rows, their weight as given and as the trees see it (float32), and
per output either the weight of each class (as given and as the trees see it) or the weighted
moments of the real values (count-free: weight, mean and sum of squared deviations, merged by
Chan's formulas, which lose no digits to large means), with their least and largest value.

Histograms of disjoint rows add up (`PreBinHistogram.merged`), so a column counted partition by
partition gets the sums a pass over all of its rows gives, up to the order of the additions.
`finish_histogram` turns the summed histogram of one column into its `ColumnResult` through
the pipeline's own optimiser (`treebin._strategies.optimal_groups`), the tree strategy's merges
(`treebin._strategies.regular_groups`) and the bins' statistics, and the tree strategy grows its
tree over the histogram with the core.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from . import _native
from ._coarse_tree import coarse_edges
from ._encoding import categories_per_bin
from ._optimal import binary_table, order_key, pre_bin_cuts, shrunk_order_key
from ._records import (
    EVENT,
    ColumnFit,
    ColumnOptions,
    ColumnResult,
    EncodedColumn,
    FitParams,
    TrainingRows,
)
from ._statistics import BINARY, CONTINUOUS, BinStatistics, bin_predictions, column_statistics
from ._strategies import optimal_groups, regular_groups

__all__ = ["Moments", "PreBinHistogram", "PreBinLayout", "finish_histogram"]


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
    """The kind of each output and its classes (None for a real target)."""

    kinds: Sequence[str]
    n_classes: Sequence[int] | None


def finish_histogram(
    histogram: PreBinHistogram,
    layout: PreBinLayout,
    options: ColumnOptions,
    target: TargetShape,
    params: FitParams,
) -> ColumnResult:
    """One column's result from the summed histogram of its pre-bins: the regular bins are
    the optimiser's grouping of the pre-bins ("optimal") or the leaves of a tree grown over
    the pre-bins, merged to meet the constraints ("tree"); the bins' statistics are the
    histogram's sums per bin."""
    n_special = len(options.special)
    histogram, layout, rank = _trained_pre_bins(histogram, layout, target, options.optimal)
    if options.optimal and layout.quantiles and layout.n_pre_bins > 1:
        histogram, layout = _pre_bin_tree(
            histogram, layout, target, params, options.max_pre_bins, options.min_bin_share
        )
    n_pre = layout.n_pre_bins
    total = float(histogram.fit_weights.sum())
    feasible = True
    if n_pre == 0:
        group_of_bin = np.arange(0)
    elif options.optimal:
        group_of_bin, feasible = optimal_groups(
            target.kinds[0],
            _optimiser_table(histogram, n_pre, target),
            _outside_table(histogram, n_pre, target),
            options,
            total,
            layout.categorical,
            params.criterion,
        )
    else:
        leaves = _tree_leaves(histogram, layout, target, params)
        n_leaves = int(leaves.max()) + 1
        by_leaf = histogram.grouped(
            np.append(leaves, np.arange(n_special + 1) + n_leaves), n_leaves + n_special + 1
        )
        group_of_leaf = (
            regular_groups(
                by_leaf.fit_weights[:n_leaves],
                _leaf_totals(by_leaf, n_leaves),
                options,
                total,
                target.kinds,
                target.n_classes,
                layout.categorical,
                params.criterion,
            )
            if options.constrained
            else np.arange(n_leaves)
        )
        group_of_bin = group_of_leaf[leaves]
    n_groups = int(group_of_bin.max()) + 1 if n_pre else 0
    n_bins = n_groups + n_special + 1
    final = histogram.grouped(np.append(group_of_bin, np.arange(n_special + 1) + n_groups), n_bins)
    fitted = final.fitted()
    fitted.predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core
    edges = category_bins = None
    if not layout.categorical:
        edges = np.zeros(0)
    if layout.categorical:
        if n_pre:
            category_bins = group_of_bin[rank].astype(np.uint64)
        else:
            category_bins = np.zeros(0, dtype=np.uint64)
    elif n_pre:
        first_of_group = np.flatnonzero(np.diff(group_of_bin, prepend=-1))
        edges = np.asarray(layout.edges)[first_of_group[1:] - 1]
    fit = ColumnFit(
        "categorical" if layout.categorical else "numeric",
        n_pre > 0,
        edges,
        category_bins,
        final.counts.astype(np.int64),
        fitted.weights,
        fitted.predictions,
        list(fitted.class_weights),
    )
    bin_categories = None
    if layout.categorical:
        column = EncodedColumn(
            np.empty(0, dtype=np.int64),
            len(rank),
            None,
            layout.categories,
            layout.category_code,
            layout.infrequent,
        )
        bin_categories = categories_per_bin(column, fit, options.special)
    return ColumnResult(
        fit,
        bin_categories,
        layout.infrequent,
        layout.single_value,
        final.target_stats(),
        unmet_constraints=not feasible,
    )


def _trained_pre_bins(
    histogram: PreBinHistogram, layout: PreBinLayout, target: TargetShape, ordered: bool
) -> tuple[PreBinHistogram, PreBinLayout, np.ndarray]:
    """The pre-bins the strategy works on, and (categorical) the rank of each category code
    among them.

    Numeric pre-bins without training weight join their lower neighbour (the first joins
    the next), since no training row supports a threshold there; with none left the column
    is untrained and every row of its regular pre-bins goes to the missing bin. Categorical
    pre-bins are `ordered` for the optimiser by `treebin._optimal.order_key`, those without
    weight last, as in memory; the tree takes them in code order.
    """
    n_pre = layout.n_pre_bins
    n_outside = histogram.n_bins - n_pre
    weights = histogram.fit_weights[:n_pre]
    outside = np.arange(n_outside)
    if layout.categorical:
        if n_pre == 0 or not ordered:
            return histogram, layout, np.arange(n_pre)
        kind = target.kinds[0]
        sums = None
        if kind == CONTINUOUS:
            moments = histogram.fit_moments[0]
            sums = moments.weight[:n_pre] * moments.mean[:n_pre]
        rates = order_key(
            kind,
            histogram.fit_class_weights[0][:n_pre] if histogram.fit_class_weights else None,
            weights,
            sums,
            EVENT,
        )
        key = shrunk_order_key(
            rates,
            weights,
            int(np.sum(histogram.counts)),
            _within_variance(kind, rates, weights, histogram),
        )
        order = np.argsort(key, kind="stable")
        rank = np.empty(n_pre, dtype=np.intp)
        rank[order] = np.arange(n_pre)
        return histogram.grouped(np.append(rank, n_pre + outside), histogram.n_bins), layout, rank
    kept = weights > 0
    if not kept.any():
        group = np.append(np.full(n_pre, n_outside - 1), outside)
        empty = PreBinLayout(0, np.zeros(0), single_value=False)
        return histogram.grouped(group, n_outside), empty, np.zeros(0, dtype=np.intp)
    if kept.all():
        return histogram, layout, np.zeros(0, dtype=np.intp)
    joined = np.maximum(np.cumsum(kept) - 1, 0)
    n_kept = int(kept.sum())
    last_of_group = np.flatnonzero(np.diff(joined, append=n_kept))
    edges = np.asarray(layout.edges)[last_of_group[:-1]]
    merged = histogram.grouped(np.append(joined, n_kept + outside), n_kept + n_outside)
    return (
        merged,
        PreBinLayout(n_kept, edges, single_value=layout.single_value, quantiles=layout.quantiles),
        np.zeros(0, dtype=np.intp),
    )


def _within_variance(
    kind: str, rates: np.ndarray, weights: np.ndarray, histogram: PreBinHistogram
) -> float:
    """The target's variance within a category, as the in-memory fit takes it: the overall
    rate's Bernoulli variance, or the real target's weighted variance (from the moments)."""
    seen = weights > 0
    overall = float(np.dot(weights[seen], rates[seen]) / weights[seen].sum())
    if kind != CONTINUOUS:
        return overall * (1.0 - overall)
    moments = histogram.fit_moments[0]
    total = float(np.sum(moments.weight))
    mean = float(np.dot(moments.weight, moments.mean)) / total
    return float(np.sum(moments.m2) + np.dot(moments.weight, (moments.mean - mean) ** 2)) / total


def _pre_bin_tree(
    histogram: PreBinHistogram,
    layout: PreBinLayout,
    target: TargetShape,
    params: FitParams,
    max_pre_bins: int,
    min_bin_share: float | None = None,
) -> tuple[PreBinHistogram, PreBinLayout]:
    """Quantile pre-bins regrouped as the in-memory fit chooses its pre-bins: the cuts of the
    tree it grows for them (best first), grown over the quantiles, then the stretches
    between those cuts that hold more than the covering share of the weight cut at
    weighted quantiles, with the coarse tree's cuts beside (`treebin._optimal.pre_bin_cuts`),
    each quantile pre-bin standing for a distinct value."""
    leaves = _tree_leaves(histogram, layout, target, params)
    n_quantiles = layout.n_pre_bins
    # A tree cut between quantile pre-bins i and i + 1 lies at i + 0.5 on their positions.
    tree_cuts = np.flatnonzero(np.diff(leaves)) + 0.5
    positions = np.arange(n_quantiles, dtype=np.float64)
    weights = histogram.fit_weights[:n_quantiles]
    if histogram.fit_class_weights:
        sums = histogram.fit_class_weights[0][:n_quantiles]
    else:
        moments = histogram.fit_moments[0]
        total = float(moments.weight.sum())
        centre = float(np.dot(moments.weight, moments.mean) / total) if total > 0 else 0.0
        sums = (moments.weight * (moments.mean - centre))[:n_quantiles]
    cut = pre_bin_cuts(
        positions,
        weights,
        tree_cuts,
        max_pre_bins,
        coarse_edges=coarse_edges(positions, weights, sums, max_pre_bins, min_bin_share),
    )
    pre_bin_of_quantile = np.concatenate([[0], np.cumsum(cut)]).astype(np.intp)
    n_pre_bins = int(pre_bin_of_quantile[-1]) + 1
    if n_pre_bins == n_quantiles:
        return histogram, layout
    n_outside = histogram.n_bins - n_quantiles
    edges = np.asarray(layout.edges)[np.flatnonzero(cut)]
    grouped = histogram.grouped(
        np.append(pre_bin_of_quantile, n_pre_bins + np.arange(n_outside)), n_pre_bins + n_outside
    )
    return grouped, PreBinLayout(
        n_pre_bins, edges, single_value=layout.single_value, quantiles=True
    )


def _optimiser_table(histogram: PreBinHistogram, n_pre: int, target: TargetShape) -> np.ndarray:
    kind = target.kinds[0]
    if kind == BINARY:
        return binary_table(histogram.fit_class_weights[0][:n_pre, :2], EVENT)
    if kind == CONTINUOUS:
        moments = histogram.fit_moments[0]
        total = moments.weight.sum()
        centre = float(np.dot(moments.weight, moments.mean) / total) if total > 0 else 0.0
        return moments.centred_table(centre)[:n_pre]
    return histogram.fit_class_weights[0][:n_pre, : target.n_classes[0]]


def _outside_table(
    histogram: PreBinHistogram, n_pre: int, target: TargetShape
) -> np.ndarray | None:
    """Binary target: (non-event, event) weights of the special bins and the missing bin."""
    if target.kinds[0] != BINARY:
        return None
    return binary_table(histogram.fit_class_weights[0][n_pre:, :2], EVENT)


def _leaf_totals(histogram: PreBinHistogram, n_leaves: int) -> np.ndarray:
    """Per leaf, the weight of each class of each output, or the weighted sum of each
    output, as the trees see them."""
    if histogram.fit_class_weights:
        return np.hstack([t[:n_leaves] for t in histogram.fit_class_weights])
    return np.column_stack([(m.weight * m.mean)[:n_leaves] for m in histogram.fit_moments])


def _tree_leaves(
    histogram: PreBinHistogram, layout: PreBinLayout, target: TargetShape, params: FitParams
) -> np.ndarray:
    """The leaf of each pre-bin under a tree grown by the core over the pre-bins.

    The core trains on stand-in rows that carry the histogram's sums: per pre-bin, one row
    per class holding that class's weight, or (real target) two rows of half its weight at
    its mean plus and minus its standard deviation, which have its weight, mean and
    variance. Impurities are functions of these sums, so the tree is the one the rows
    would grow with thresholds only between pre-bins; a leaf's fewest rows
    (``min_samples_leaf``) cannot be read from stand-ins, and is refused before the fit.
    """
    n_pre = layout.n_pre_bins
    index = np.arange(n_pre)
    if histogram.fit_class_weights:
        table = histogram.fit_class_weights[0][:n_pre]
        pre_bin, label = np.nonzero(table > 0)
        weight = table[pre_bin, label]
        y = label.astype(np.uint64).reshape(-1, 1)
        n_classes = list(target.n_classes)
    else:
        moments = histogram.fit_moments[0]
        has = np.flatnonzero(moments.weight[:n_pre] > 0)
        spread = np.sqrt(moments.m2[has] / moments.weight[has])
        pre_bin = np.concatenate([has, has])
        # Less their weighted mean in float64 before float32: squared error ignores a common
        # offset, which float32 would otherwise eat (1e9 steps by 64 in float32).
        centre = np.average(moments.mean[has], weights=moments.weight[has]) if has.size else 0.0
        values = np.concatenate([moments.mean[has] - spread, moments.mean[has] + spread])
        weight = np.concatenate([moments.weight[has], moments.weight[has]]) * 0.5
        y = (values - centre).astype(np.float32).reshape(-1, 1)
        n_classes = None
    if layout.categorical:
        column = pre_bin.astype(np.int64)
        n_categories = n_pre
    else:
        column = pre_bin.astype(np.float32)
        n_categories = -1
    fit = _native.fit_columns(
        [column],
        [n_categories],
        np.ascontiguousarray(y),
        n_classes,
        weight.astype(np.float32),
        params.criterion,
        1,
        params.min_gain,
        params.max_depth,
        params.max_leaf_nodes,
        1,
    )[0]
    if not fit.trained:
        return np.zeros(n_pre, dtype=np.intp)
    if layout.categorical:
        leaves = np.asarray(fit.category_bins, dtype=np.intp)
        # A pre-bin that took no part (no weight) gets the core's last regular bin, the
        # categories left over.
        n_regular = len(fit.counts) - 1
        return np.minimum(leaves, n_regular - 1)
    return np.searchsorted(np.asarray(fit.edges), index, side="left").astype(np.intp)
