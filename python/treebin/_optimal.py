"""Pre-bins of the optimal strategy, and the per-pre-bin tables the optimiser reads.

Under ``strategy="optimal"`` a column's regular bins are contiguous runs of ordered pre-bins,
chosen by the core's exact optimiser (`treebin._strategies.optimal_bin_groups`). The pre-bins
are:

- numeric columns (`numeric_pre_bin_edges`): every distinct finite training value when there
  are at most ``max_pre_bins`` of them; else the cuts of two trees, and quantile cuts:

  * the core's tree grown best first to ``tree_pre_bins(max_pre_bins)`` (3/4 of them) leaves
    on any impurity decrease: it puts cuts where the classes mix, at every scale, and splits
    off small groups first;
  * a coarse tree (`treebin._coarse_tree`) whose leaves hold the bins' least share
    (``min_bin_share``, 5% without one), grown best first while the
    Gini impurity (squared error for a real target) falls, to at most ``1 / share`` leaves
    (and half the quantile cuts' part plus one): the cuts that
    are best between runs as heavy as a bin, which the fine tree can pass over when its
    leaves split elsewhere. It is grown over the distinct values, or over
    ``4 * max_pre_bins`` runs of them of near-equal weight when there are more (that many
    divided by the number of classes past two, so its table stays small),
    each of its cuts then moved to the best boundary between the values of the two runs
    beside it;
  * every stretch between those cuts holding more than ``covering_share`` (4 / max_pre_bins,
    less one pre-bin per coarse cut that is not a tree cut) of the training weight cut at its
    weighted quantiles into pieces of at most that share (a piece exceeds it only by the
    weight of the one value at its edge): the quantiles cover the stretches the trees leave
    alone, one-class stretches included.

  At most ``max_pre_bins`` pre-bins in all. After the search, the pipeline splits the
  pre-bins beside each chosen cut into their distinct values and searches again
  (`treebin._pre_binning.refine_around_cuts`).
- categorical columns (`shrunk_order_key`, then
  `treebin._coarse_tree.category_pre_bin_cuts`): each category (after ``max_categories``)
  ordered by its event rate (binary target), mean (real target) or, for several classes,
  the rate of the class that is most frequent in the training rows, each shrunk towards the
  overall rate by its weight; more categories than ``1 / min_bin_share`` (or
  ``max_pre_bins``) are grouped by the coarse tree grown over that order at the bins'
  scale. Categories without training weight carry no evidence: they are no pre-bin, and go
  to the missing bin as unseen categories do.

Either way, pre-bins of fewer training rows than ``min_samples_leaf`` are merged with a
neighbour (`merge_short_runs`), so every bin made of pre-bins holds that many rows.

Everything here works on NumPy arrays; the optimiser itself is reached from the pipeline.
"""

from __future__ import annotations

import numpy as np

from ._encoding import values_below
from ._statistics import BINARY, CONTINUOUS, RowTargets

# Of `limit` numeric pre-bins, the share the tree grows as leaves; the quantile cuts add at
# most the rest.
TREE_SHARE_OF_PRE_BINS = 0.75


def tree_pre_bins(limit: int) -> int:
    """The leaves of the tree that `numeric_pre_bin_edges` refines, with `limit` pre-bins."""
    return max(2, int(limit * TREE_SHARE_OF_PRE_BINS))


def covering_share(limit: int, reserved: int = 0) -> float:
    """The most share of the training weight in one numeric pre-bin cut by
    `numeric_pre_bin_edges` with `limit` pre-bins (a single value excepted): the quantile
    cuts' part of the pre-bins, ``limit - tree_pre_bins(limit)`` less the `reserved` pre-bins
    the coarse tree's cuts add, cuts the whole weight at most that many times."""
    return 1.0 / max(1, limit - tree_pre_bins(limit) - reserved)


def numeric_pre_bin_edges(
    distinct: np.ndarray,
    weights: np.ndarray,
    tree_edges: np.ndarray,
    limit: int,
    counts: np.ndarray | None = None,
    min_rows: int = 1,
) -> np.ndarray:
    """The pre-bin thresholds of a numeric column, from its sorted distinct values.

    Parameters
    ----------
    distinct : ndarray, shape (n,)
        The column's distinct finite training values (or quantile points), ascending.
    weights : ndarray, shape (n,)
        The training weight at each value.
    tree_edges : ndarray
        Ascending thresholds of a tree grown on the column to at most ``tree_pre_bins(limit)``
        leaves
        (may be empty); unused when ``n <= limit``.
    limit : int
        Most pre-bins.
    counts : ndarray of int, shape (n,), optional
        Training rows at each value (default: the weights).
    min_rows : int, default=1
        Fewest training rows in a pre-bin: shorter pre-bins are merged with a neighbour
        (the tree's thresholds are kept: its leaves hold that many rows already).

    Returns
    -------
    ndarray of float64
        Ascending thresholds, each the midpoint of the two distinct values it separates: a
        threshold between every two values when there are at most `limit`; else the tree's
        thresholds and, in every stretch between them that holds more than
        ``covering_share(limit)`` of the weight, cuts at its weighted quantiles into
        ``ceil(stretch weight / (share * total))`` pieces of near-equal weight.
    """
    distinct = np.asarray(distinct, dtype=np.float64)
    cut = pre_bin_cuts(distinct, weights, tree_edges, limit, counts, min_rows)
    where = np.flatnonzero(cut)
    return (distinct[where] + distinct[where + 1]) * 0.5


def pre_bin_cuts(
    distinct: np.ndarray,
    weights: np.ndarray,
    tree_edges: np.ndarray,
    limit: int,
    counts: np.ndarray | None = None,
    min_rows: int = 1,
    total_weight: float | None = None,
    coarse_edges: np.ndarray | None = None,
) -> np.ndarray:
    """`numeric_pre_bin_edges` as flags: ``cut[j]`` when a threshold separates
    ``distinct[j]`` from ``distinct[j + 1]``. With `total_weight` (the column's, when the
    values given are those of some of the tree's stretches only), the share is of it, and
    the test for few distinct values is left to the caller. `coarse_edges`: the coarse
    tree's thresholds (`treebin._coarse_tree`), kept beside the tree's; each that is not one of
    them takes one pre-bin from the quantile cuts' part."""
    weights = np.asarray(weights, dtype=np.float64)
    n = distinct.size
    if n <= 1:
        return np.zeros(0, dtype=bool)
    if n <= limit and total_weight is None:
        cut = np.ones(n - 1, dtype=bool)
    else:
        cut = np.zeros(n - 1, dtype=bool)
        after = values_below(distinct, tree_edges) - 1
        cut[after[(after >= 0) & (after < n - 1)]] = True
        tree_cut = cut.copy()
        reserved = 0
        if coarse_edges is not None:
            coarse = np.zeros(n - 1, dtype=bool)
            after = values_below(distinct, coarse_edges) - 1
            coarse[after[(after >= 0) & (after < n - 1)]] = True
            reserved = int(np.count_nonzero(coarse & ~cut))
            cut |= coarse
        running = np.cumsum(weights)
        total = running[-1] if total_weight is None else total_weight
        cap = covering_share(limit, reserved) * total
        # Stretch k holds the values bounds[k] to bounds[k + 1] - 1.
        bounds = np.concatenate([[0], np.flatnonzero(cut) + 1, [n]])
        below = np.concatenate([[0.0], running[bounds[1:-1] - 1]])
        stretch_weights = running[bounds[1:] - 1] - below
        pieces = np.where(bounds[1:] - bounds[:-1] > 1, np.ceil(stretch_weights / cap), 1)
        pieces = pieces.astype(np.intp)
        heavy = np.flatnonzero(pieces > 1)
        if heavy.size:
            # A cut after the first value at which the running weight reaches each multiple
            # of the stretch's weight per piece.
            stretch_of_target = np.repeat(heavy, pieces[heavy] - 1)
            step = (
                np.arange(stretch_of_target.size)
                - np.repeat(np.cumsum(pieces[heavy] - 1) - (pieces[heavy] - 1), pieces[heavy] - 1)
                + 1
            )
            targets = below[stretch_of_target] + step * (
                stretch_weights[stretch_of_target] / pieces[stretch_of_target]
            )
            after = np.searchsorted(running, targets, side="left")
            last = bounds[stretch_of_target + 1] - 1
            inside = after < last
            cut[after[inside]] = True
        if min_rows > 1:
            # Short runs merged within each of the tree's stretches (its leaves hold that
            # many rows): the quantile and coarse cuts are the only ones inside them.
            rows = weights if counts is None else np.asarray(counts, dtype=np.float64)
            tree_bounds = np.concatenate([[0], np.flatnonzero(tree_cut) + 1, [n]])
            for start, end in zip(tree_bounds[:-1], tree_bounds[1:]):
                if end - start > 1 and cut[start : end - 1].any():
                    cut[start : end - 1] = merge_short_runs(
                        rows[start:end], cut[start : end - 1], min_rows
                    )
    if n <= limit and total_weight is None and min_rows > 1:
        rows = weights if counts is None else np.asarray(counts, dtype=np.float64)
        cut = merge_short_runs(rows, cut, min_rows)
    return cut


def weight_quantile_cuts(weights: np.ndarray, n_pieces: int) -> np.ndarray:
    """Where to cut a sequence of items of these weights into at most `n_pieces` contiguous
    runs of near-equal weight: the indices ``j`` after which a cut falls (ascending, each
    below ``len(weights) - 1``). A run ends at the item where the running weight reaches the
    next multiple of ``total / n_pieces``, so a run exceeds that share by at most the
    weight of its last item."""
    weights = np.asarray(weights, dtype=np.float64)
    total = weights.sum()
    if weights.size <= 1 or n_pieces <= 1 or total <= 0:
        return np.zeros(0, dtype=np.intp)
    level = np.minimum(np.floor(np.cumsum(weights) * (n_pieces / total)), n_pieces - 1)
    return np.flatnonzero(np.diff(level) > 0)[: weights.size - 1]


def merge_short_runs(rows: np.ndarray, cut: np.ndarray, min_rows: float) -> np.ndarray:
    """The cuts between ordered items (``cut[j]``: a cut after item ``j``) that remain when
    every run of fewer than `min_rows` rows is merged with the next run, the last one with
    the one before: every run then holds `min_rows` rows unless all of them hold fewer."""
    rows = np.asarray(rows, dtype=np.float64)
    kept = np.zeros_like(cut)
    held = 0.0
    last = -1
    for j in range(rows.size - 1):
        held += rows[j]
        if cut[j] and held >= min_rows:
            kept[j] = True
            held = 0.0
            last = j
    if last >= 0 and rows[last + 1 :].sum() < min_rows:
        kept[last] = False
    return kept


def shrunk_order_key(
    rates: np.ndarray,
    weights: np.ndarray,
    n_rows: int,
    within_variance: float,
    class_rates: bool = False,
) -> np.ndarray:
    """Each category's rate (or mean) shrunk towards the overall one by its weight, as an
    empirical-Bayes target encoder does, so that a category of a few rows cannot reach an
    extreme position in the order.

    With the weights rescaled to sum to the `n_rows` training rows (so that only their
    ratios matter), a category of weight ``w`` and rate ``r`` gets ``(w r + m p) / (w + m)``:
    ``p`` is the overall rate and ``m = within_variance / tau2`` the weight of the prior,
    where ``tau2``, the variance of the categories' true rates, is estimated by moments from
    how far the observed rates spread beyond what sampling alone gives (a rate over weight
    ``w`` varies by ``within_variance / w``). ``m`` is at most the total weight and, for
    `class_rates` (class shares ``r`` and ``p``), at most ``1 / min(p, 1 - p)``: the weight
    that holds one expected row of the rarer class. Without that bound, rates that spread
    no more than sampling gives (a column of little signal, or rare events) would pull every
    category most of the way, and the order would follow ``w (r - p)``, putting the largest
    categories at the extremes; with it, a category's rate is smoothed by about one
    pseudo-event. NaN (a category without weight) stays NaN.
    """
    rates = np.asarray(rates, dtype=np.float64)
    weights = np.asarray(weights, dtype=np.float64)
    seen = weights > 0
    total = weights[seen].sum()
    if seen.sum() < 2 or total <= 0 or n_rows <= 0:
        return rates.copy()
    weights = weights * (n_rows / total)
    total = float(n_rows)
    overall = float(np.dot(weights[seen], rates[seen]) / total)
    spread = float(np.dot(weights[seen], (rates[seen] - overall) ** 2))
    # For C categories of weights w summing to W: E[spread] = (C - 1) * within_variance
    # + tau2 * (W - sum(w**2) / W).
    effective = total - float(np.sum(weights[seen] ** 2)) / total
    tau2 = (spread - (seen.sum() - 1) * within_variance) / effective if effective > 0 else 0.0
    most = total
    rarer = min(overall, 1.0 - overall)
    if class_rates and rarer > 0:
        most = min(total, 1.0 / rarer)
    prior = most if tau2 <= 0 else min(most, within_variance / tau2)
    with np.errstate(invalid="ignore"):
        return (weights * rates + prior * overall) / (weights + prior)


def distinct_value_edges(values: np.ndarray, limit: int) -> np.ndarray | None:
    """Thresholds between consecutive distinct finite float32 values, when there are at
    most `limit` such values; None otherwise.

    A threshold is the float64 midpoint of its two neighbours: it lies strictly between
    them, so once rounded down to float32 (as every threshold is) the lower value is still
    in the lower bin and the upper one above it.
    """
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return None
    distinct = np.unique(finite)
    if distinct.size > limit:
        return None
    wide = distinct.astype(np.float64)
    return (wide[:-1] + wide[1:]) * 0.5


def order_key(
    kind: str,
    class_weights: np.ndarray | None,
    weights: np.ndarray,
    sums: np.ndarray | None,
    event: int,
) -> np.ndarray:
    """The key that orders categorical pre-bins (ascending), NaN for a pre-bin without
    weight: the event rate (binary), the mean (real) or, for several classes, the rate of
    the class of largest total weight (the first of equal ones)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        if kind == CONTINUOUS:
            key = sums / weights
        elif kind == BINARY:
            key = class_weights[:, event] / weights
        else:
            major = int(np.argmax(class_weights.sum(axis=0)))
            key = class_weights[:, major] / weights
    return np.where(weights > 0, key, np.nan)


def binary_table(class_weights: np.ndarray, event: int) -> np.ndarray:
    """(non-event weight, event weight) of each bin from its two class weights."""
    return np.column_stack([class_weights[:, 1 - event], class_weights[:, event]])


def real_table(bins: np.ndarray, n_bins: int, rows: RowTargets) -> np.ndarray:
    """(weight, sum of w * (y - c), sum of w * (y - c)**2) of each of the first `n_bins`
    bins, with the float32 targets and weights the trees see; `c` is the weighted mean of
    those rows, which keeps the squares small (the optimiser's objective does not depend on
    it)."""
    inside = bins < n_bins
    bins = bins[inside]
    values = rows.fit_values[inside, 0].astype(np.float64)
    weight = (
        np.ones(values.size)
        if rows.fit_weight is None
        else rows.fit_weight[inside].astype(np.float64)
    )
    total = weight.sum()
    centre = float(np.dot(weight, values) / total) if total > 0 else 0.0
    deviation = values - centre
    weighted = weight * deviation
    return np.column_stack(
        [
            np.bincount(bins, weights=weight, minlength=n_bins),
            np.bincount(bins, weights=weighted, minlength=n_bins),
            np.bincount(bins, weights=weighted * deviation, minlength=n_bins),
        ]
    )


def outside_table(
    rows_outside: np.ndarray,
    special_rows: np.ndarray | None,
    n_special: int,
    rows: RowTargets,
    event: int,
) -> np.ndarray:
    """(non-event weight, event weight) of each special bin and of the missing bin, from the
    rows outside the regular bins (a boolean mask)."""
    return binary_table(outside_class_weights(rows_outside, special_rows, n_special, rows), event)


def outside_class_weights(
    rows_outside: np.ndarray, special_rows: np.ndarray | None, n_special: int, rows: RowTargets
) -> np.ndarray:
    """The weight of each class (float32 weights, summed in float64) in each special bin and
    in the missing bin, from the rows outside the regular bins (a boolean mask)."""
    n_classes = rows.n_classes[0]
    key = np.full(int(rows_outside.sum()), n_special, dtype=np.intp)
    if special_rows is not None:
        special = special_rows[rows_outside]
        key[special >= 0] = special[special >= 0]
    codes = rows.outputs[0][rows_outside]
    weight = None if rows.fit_weight is None else rows.fit_weight[rows_outside]
    table = np.bincount(
        key * n_classes + codes, weights=weight, minlength=n_classes * (n_special + 1)
    )
    return table.astype(np.float64).reshape(n_special + 1, n_classes)
