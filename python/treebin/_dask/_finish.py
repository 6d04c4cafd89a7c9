"""One column's result from the summed histogram of its pre-bins (`treebin._dask._histogram`):
the regular bins through the pipeline's own optimiser (`treebin._strategies.optimal_groups`)
or the tree strategy's merges (`treebin._strategies.regular_groups`), the tree strategy
growing its tree over the histogram with the core, and the bins' statistics as the
histogram's sums per bin.
"""

from __future__ import annotations

from dataclasses import replace

import numpy as np

from .. import _native
from .._coarse_tree import category_pre_bin_cuts, coarse_edges
from .._encoding import categories_per_bin
from .._optimal import binary_table, order_key, pre_bin_cuts, shrunk_order_key
from .._records import (
    EVENT,
    ColumnFit,
    ColumnOptions,
    ColumnResult,
    EncodedColumn,
    FitParams,
)
from .._statistics import BINARY, CONTINUOUS
from .._strategies import optimal_groups, regular_groups
from ._histogram import PreBinHistogram, PreBinLayout, TargetShape

__all__ = ["finish_histogram"]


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
    histogram, layout, rank = _trained_pre_bins(
        histogram, layout, target, options.optimal, options.max_pre_bins, options.min_bin_share
    )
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
    histogram: PreBinHistogram,
    layout: PreBinLayout,
    target: TargetShape,
    ordered: bool,
    max_pre_bins: int,
    min_bin_share: float | None,
) -> tuple[PreBinHistogram, PreBinLayout, np.ndarray]:
    """The pre-bins the strategy works on, and (categorical) the rank of each category code
    among them.

    Numeric pre-bins without training weight join their lower neighbour (the first joins
    the next), since no training row supports a threshold there; with none left the column
    is untrained and every row of its regular pre-bins goes to the missing bin. Categorical
    pre-bins are `ordered` for the optimiser by `treebin._optimal.shrunk_order_key` and
    grouped by `treebin._coarse_tree.category_pre_bin_cuts`, as in memory, those without
    weight last; `rank` is each category's pre-bin. The tree takes them in code order.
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
            target.n_training,
            _within_variance(kind, rates, weights, histogram),
            class_rates=kind != CONTINUOUS,
        )
        order = np.argsort(key, kind="stable")
        # The categories with weight, grouped as in memory; those without stay apart, last.
        n_seen = int(np.count_nonzero(weights > 0))
        seen = order[:n_seen]
        cut = category_pre_bin_cuts(
            weights[seen],
            sums[seen] if kind == CONTINUOUS else histogram.fit_class_weights[0][seen],
            max_pre_bins,
            min_bin_share,
        )
        group = np.concatenate([[0], np.cumsum(cut)]) if n_seen else np.zeros(0, dtype=np.intp)
        n_groups = int(group[-1]) + 1 if n_seen else 0
        group = np.concatenate([group, n_groups + np.arange(n_pre - n_seen)]).astype(np.intp)
        rank = np.empty(n_pre, dtype=np.intp)
        rank[order] = group
        n_grouped = n_groups + n_pre - n_seen
        grouped = histogram.grouped(np.append(rank, n_grouped + outside), n_grouped + n_outside)
        return grouped, replace(layout, n_pre_bins=n_grouped), rank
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
