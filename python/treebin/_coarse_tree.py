"""The coarse tree of the numeric pre-bins: cuts at the scale of the final bins.

The optimiser's bins hold a least share of the training weight (``min_bin_share``); the
fine tree of the pre-bins (see `treebin._optimal`) splits off small groups first and can
pass over a cut that is best between runs as heavy as a bin. The coarse tree is grown at
that scale: best first, every leaf holding the least share, while a split lowers the Gini
impurity (squared error for a real target), to at most ``1 / share`` leaves. Past
``COARSE_ITEMS_PER_PRE_BIN * max_pre_bins`` distinct values it is grown over runs of values
of near-equal weight, and each cut is then moved to the best boundary between the values of
the two runs beside it. Its thresholds join the pre-bins' (`treebin._optimal.pre_bin_cuts`).
"""

from __future__ import annotations

import heapq

import numpy as np

from ._optimal import tree_pre_bins
from ._statistics import RowTargets

# The least share of a coarse tree's leaf when the bins have no least share.
COARSE_LEAF_SHARE = 0.05

# The coarse tree is grown over at most this many items per pre-bin: the distinct values,
# or runs of them of near-equal weight.
COARSE_ITEMS_PER_PRE_BIN = 4


def coarse_tree_shape(limit: int, min_bin_share: float | None) -> tuple[float, int]:
    """The least share of the training weight in a leaf of the coarse tree of
    `coarse_tree_splits`, and its most leaves, with `limit` pre-bins: the bins' least share
    (`COARSE_LEAF_SHARE` without one), and as many leaves as that share allows, at most
    half the quantile cuts' part of the pre-bins plus one."""
    share = min_bin_share if min_bin_share is not None and min_bin_share > 0 else COARSE_LEAF_SHARE
    most = min(int(np.floor(1.0 / share + 1e-9)), (limit - tree_pre_bins(limit)) // 2 + 1)
    return float(share), max(1, most)


def coarse_items(weights: np.ndarray, limit: int, n_classes: int | None = None) -> np.ndarray:
    """The items the coarse tree is grown over, as the indices ``j`` of the ordered values
    after which an item ends: every value while there are at most
    ``COARSE_ITEMS_PER_PRE_BIN * limit`` (divided by the number of classes past two, so that
    the table of their sums stays that large), else runs of near-equal weight, each ending
    at the value where the running weight reaches the next multiple of the total over that
    many. The search's refining moves the cuts chosen among them to the best values nearby.
    """
    n_items = COARSE_ITEMS_PER_PRE_BIN * limit
    if n_classes is not None and n_classes > 2:
        n_items //= n_classes
    if weights.size <= n_items:
        return np.arange(max(weights.size - 1, 0))
    if n_items < 2:
        return np.zeros(0, dtype=np.intp)
    running = np.cumsum(weights)
    targets = running[-1] * (np.arange(1, n_items) / n_items)
    if running.dtype.kind in "iu":
        # Whole counts reach a multiple where they reach its ceiling; compared as integers.
        targets = np.ceil(targets).astype(running.dtype)
    ends = np.searchsorted(running, targets)
    ends = ends[ends < weights.size - 1]
    return ends[np.diff(ends, prepend=-1) > 0]  # ascending: the repeats are adjacent


def category_pre_bin_cuts(
    weights: np.ndarray, sums: np.ndarray, limit: int, min_bin_share: float | None
) -> np.ndarray:
    """The pre-bins of ordered categories (their training weights and target sums, as
    `coarse_tree_splits` takes them, in the order of `treebin._optimal.shrunk_order_key`),
    as flags: ``cut[j]`` when a pre-bin ends after category ``j``.

    While there are no more categories than a bin's least share allows bins
    (``1 / min_bin_share``, and at most `limit`), each is a pre-bin. Past that, the exact
    search over every run of that order overfits: with fifty categories and a few hundred
    events, the best of so many groupings holds on the training rows and not beyond. The
    categories are then grouped by the coarse tree grown over the order at the bins' scale
    (every leaf holding ``min_bin_share`` of the weight, ``1 / limit`` without one), to at
    most ``min(1 / min_bin_share, limit)`` pre-bins; the search chooses among its cuts."""
    weights = np.asarray(weights, dtype=np.float64)
    share = min_bin_share if min_bin_share is not None and min_bin_share > 0 else 1.0 / limit
    most = max(1, min(int(np.floor(1.0 / share + 1e-9)), limit))
    if weights.size <= most:
        return np.ones(max(weights.size - 1, 0), dtype=bool)
    return coarse_tree_cuts(weights, sums, share * float(weights.sum()), most)


def coarse_tree_cuts(
    weights: np.ndarray, sums: np.ndarray, min_weight: float, max_leaves: int
) -> np.ndarray:
    """The cuts of `coarse_tree_splits` as flags: ``cut[j]`` when a cut falls after item
    ``j``."""
    cut = np.zeros(max(np.size(weights) - 1, 0), dtype=bool)
    cut[coarse_tree_splits(weights, sums, min_weight, max_leaves)[0] - 1] = True
    return cut


def coarse_tree_splits(
    weights: np.ndarray, sums: np.ndarray, min_weight: float, max_leaves: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The splits of a tree grown on ordered items, every leaf holding `min_weight` at
    least: per split, the item ``p`` it falls before and the items ``start`` to ``end - 1``
    of the leaf it split.

    The bins of the search hold a least share of the weight; a cut that is best at that
    scale (between runs of that weight) can be missing from the fine tree's, whose leaves
    split off small groups first. This tree is grown at that scale, so its cuts are among
    the pre-bins. It grows best first: of all leaves, the one whose best split lowers the
    squared error of the target (the Gini impurity, for class weights) most is split next,
    while a split lowers it, to `max_leaves` leaves.

    Parameters
    ----------
    weights : ndarray, shape (n,)
        The training weight of each item.
    sums : ndarray, shape (n, k)
        Per item, the weight of each class or the weighted sum of the real target (k = 1).
    min_weight : float
        The least weight of a leaf (positive).
    max_leaves : int
        Most leaves.
    """
    weights = np.asarray(weights, dtype=np.float64)
    n = weights.size
    none = tuple(np.zeros(0, dtype=np.intp) for _ in range(3))
    if n < 2 or max_leaves < 2 or not min_weight > 0:
        return none
    sums = _split_target(sums, n)
    # running[p]: the sum over the items before p; a split before item p leaves
    # start..p - 1 on its left. Both sides' squared errors are their sum of squares less
    # sum(s**2) / weight, so the decrease needs only that second term.
    running_weight = np.concatenate([[0.0], np.cumsum(weights)])
    running = np.concatenate([np.zeros((1,) + sums.shape[1:]), np.cumsum(sums, axis=0)])

    def best_split(start: int, end: int) -> tuple[float, int, int, int] | None:
        # The splits low .. high - 1 leave `min_weight` > 0 on both sides, so none is at
        # the leaf's ends.
        start_weight, end_weight = running_weight[start], running_weight[end]
        if end_weight - start_weight < 2 * min_weight:
            return None
        low = int(np.searchsorted(running_weight, start_weight + min_weight))
        high = int(np.searchsorted(running_weight, end_weight - min_weight, side="right"))
        if high <= low:
            return None
        left_weight = running_weight[low:high] - start_weight
        left = running[low:high] - running[start]
        leaf = running[end] - running[start]
        leaf_weight = end_weight - start_weight
        score = _squares(left) / left_weight + _squares(leaf - left) / (leaf_weight - left_weight)
        j = int(np.argmax(score))
        gain = score[j] - float(np.dot(leaf, leaf)) / leaf_weight
        # Sums of rounded terms: a decrease within their rounding is none.
        if not gain > 1e-12 * abs(score[j]):
            return None
        return -gain, low + j, start, end

    pending = [found] if (found := best_split(0, n)) is not None else []
    splits = []
    while pending and len(splits) + 1 < max_leaves:
        _, split, start, end = heapq.heappop(pending)
        splits.append((split, start, end))
        for low, high in ((start, split), (split, end)):
            if (found := best_split(low, high)) is not None:
                heapq.heappush(pending, found)
    return tuple(np.array(part, dtype=np.intp) for part in zip(*splits)) if splits else none


def _split_target(sums: np.ndarray, n: int) -> np.ndarray:
    """The sums a split's score reads: two classes' weights give the Gini impurity as twice
    the squared error of the second's share, so the second alone serves."""
    sums = np.asarray(sums, dtype=np.float64).reshape(n, -1)
    return sums[:, -1] if sums.shape[1] <= 2 else sums


def snapped_splits(
    splits: tuple[np.ndarray, np.ndarray, np.ndarray],
    ends: np.ndarray,
    n_values: int,
    weights: np.ndarray,
    sums: np.ndarray,
    min_weight: float,
    value_tables,
) -> np.ndarray:
    """The values after which the coarse tree's cuts fall, its splits of items (runs of
    values ending at `ends`; `coarse_items`) moved to the best boundary between values of
    the two items beside each: the split that lowers its leaf's squared error most there,
    both sides holding `min_weight`. `value_tables(index)` gives the weights and sums of
    the values ``index``, as `weights` and `sums` give those of the items."""
    split, start, end = splits
    after = ends[split - 1]
    if ends.size == n_values - 1 or not split.size:
        return after  # every item one value
    item_starts = np.concatenate([[0], ends + 1])
    item_ends = np.append(ends, n_values - 1)
    low, high = item_starts[split - 1], item_ends[split]  # the values of the two items
    lengths = high - low  # boundaries after low .. high - 1
    index = np.arange(lengths.sum()) + np.repeat(low - (np.cumsum(lengths) - lengths), lengths)
    value_weights, value_sums = value_tables(index)
    value_sums = _split_target(value_sums, index.size)
    item_sums = _split_target(sums, weights.size)
    running_weight = np.concatenate([[0.0], np.cumsum(weights)])
    running = np.concatenate([np.zeros((1,) + item_sums.shape[1:]), np.cumsum(item_sums, axis=0)])
    first = np.cumsum(lengths) - lengths
    # Running sums within each window, from the leaf's start.
    inside_weight = np.cumsum(value_weights)
    inside = np.cumsum(value_sums, axis=0)
    inside_weight -= np.repeat(inside_weight[first] - value_weights[first], lengths)
    inside -= np.repeat(inside[first] - value_sums[first], lengths, axis=0)
    left_weight = inside_weight + np.repeat(
        running_weight[split - 1] - running_weight[start], lengths
    )
    left = inside + np.repeat(running[split - 1] - running[start], lengths, axis=0)
    leaf_weight = np.repeat(running_weight[end] - running_weight[start], lengths)
    right = np.repeat(running[end] - running[start], lengths, axis=0) - left
    right_weight = leaf_weight - left_weight
    with np.errstate(divide="ignore", invalid="ignore"):
        score = _squares(left) / left_weight + _squares(right) / right_weight
    score[
        ~((left_weight >= min_weight) & (right_weight >= min_weight)) | ~np.isfinite(score)
    ] = -np.inf
    best = np.maximum.reduceat(score, first)
    at_best = np.flatnonzero(score == np.repeat(best, lengths))
    snapped = index[at_best[np.searchsorted(at_best, first)]]
    # A window without an allowed boundary keeps the item's.
    return np.where(np.isfinite(best), snapped, after)


def _squares(sums: np.ndarray) -> np.ndarray:
    """The sum of squares of each row of sums (each value's square when one-dimensional)."""
    return sums * sums if sums.ndim == 1 else np.einsum("ij,ij->i", sums, sums)


def coarse_value_cuts(
    ends: np.ndarray,
    n_values: int,
    weights: np.ndarray,
    sums: np.ndarray,
    limit: int,
    min_bin_share: float | None,
    value_tables,
) -> np.ndarray:
    """The coarse tree of a column under the shape `coarse_tree_shape` gives, grown over
    the items that end at the values `ends` (`coarse_items`; their `weights` and `sums`),
    its cuts moved to the best values nearby (`snapped_splits`, which reads
    `value_tables`): the ascending indices of the values after which a cut falls."""
    share, most = coarse_tree_shape(limit, min_bin_share)
    min_weight = share * float(np.sum(weights))
    splits = coarse_tree_splits(weights, sums, min_weight, most)
    after = snapped_splits(splits, ends, n_values, weights, sums, min_weight, value_tables)
    return np.unique(after)


def coarse_edges(
    distinct: np.ndarray,
    weights: np.ndarray,
    sums: np.ndarray,
    limit: int,
    min_bin_share: float | None,
) -> np.ndarray:
    """The thresholds of the coarse tree (`coarse_value_cuts`) between ascending distinct
    values of these weights and sums (class weights or a real target's sums; the midpoint
    of the two values each separates)."""
    weights = np.asarray(weights, dtype=np.float64)
    sums = np.asarray(sums, dtype=np.float64).reshape(weights.size, -1)
    ends = coarse_items(weights, limit, sums.shape[1])
    starts = np.concatenate([[0], ends + 1])
    after = coarse_value_cuts(
        ends,
        weights.size,
        np.add.reduceat(weights, starts),
        np.add.reduceat(sums, starts, axis=0),
        limit,
        min_bin_share,
        lambda index: (weights[index], sums[index]),
    )
    return (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5


def coarse_edges_of_rows(
    values: np.ndarray,
    usable: np.ndarray,
    rows: RowTargets,
    limit: int,
    min_bin_share: float | None,
) -> np.ndarray:
    """`coarse_edges` of a column's `usable` rows (a boolean mask), from their values
    sorted; the sums are taken per item of the coarse tree, and per value only beside its
    cuts."""
    where = np.flatnonzero(usable)
    where = where[np.argsort(values[where], kind="stable")]
    ordered = values[where]
    new_value = np.concatenate([[ordered.size > 0], ordered[1:] != ordered[:-1]])
    value_of_row = np.cumsum(new_value) - 1
    value_starts = np.append(np.flatnonzero(new_value), ordered.size)
    n_values = value_starts.size - 1
    weight = None if rows.fit_weight is None else rows.fit_weight[where].astype(np.float64)
    value_weights = np.bincount(value_of_row, weights=weight, minlength=n_values)
    ends = coarse_items(value_weights, limit, None if rows.n_classes is None else rows.n_classes[0])
    item_of_value = np.searchsorted(ends, np.arange(n_values))
    centre = target_centre(where, rows)
    weights, sums = target_sums(item_of_value[value_of_row], ends.size + 1, where, rows, centre)

    def value_tables(index: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        # The rows of each value are a run of the sorted rows.
        counts = value_starts[index + 1] - value_starts[index]
        first = np.cumsum(counts) - counts
        row = np.arange(counts.sum()) + np.repeat(value_starts[index] - first, counts)
        item = np.repeat(np.arange(index.size), counts)
        return target_sums(item, index.size, where[row], rows, centre)

    after = coarse_value_cuts(ends, n_values, weights, sums, limit, min_bin_share, value_tables)
    distinct = ordered[new_value]
    return (distinct[after].astype(np.float64) + distinct[after + 1]) * 0.5


def target_centre(where: np.ndarray | None, rows: RowTargets) -> float:
    """The weighted mean of a real target over the rows `where` (all when None), the
    constant `target_sums` takes off; 0 for a class target."""
    if rows.n_classes is not None:
        return 0.0
    values = rows.fit_values[:, 0] if where is None else rows.fit_values[where, 0]
    values = values.astype(np.float64)
    weight = rows.fit_weight
    if weight is not None:
        weight = (weight if where is None else weight[where]).astype(np.float64)
    total = values.size if weight is None else float(weight.sum())
    if not total > 0:
        return 0.0
    centre = float(values.mean() if weight is None else np.dot(values, weight) / total)
    return centre if np.isfinite(centre) else 0.0


def target_sums(
    item: np.ndarray,
    n_items: int,
    where: np.ndarray | None,
    rows: RowTargets,
    centre: float = 0.0,
) -> tuple[np.ndarray, np.ndarray]:
    """The weight and target sums (as `coarse_tree_splits` reads them) of `n_items` items,
    ``item[i]`` holding the row ``where[i]`` (all rows in order when `where` is None), with
    the float32 targets and weights the trees see: a class target's class weights, or a
    real target's weighted sum less `centre` per unit of weight."""
    weight = rows.fit_weight
    if weight is not None:
        weight = (weight if where is None else weight[where]).astype(np.float64)
    weights = np.bincount(item, weights=weight, minlength=n_items).astype(np.float64)
    if rows.n_classes is not None:
        codes = rows.outputs[0] if where is None else rows.outputs[0][where]
        n_classes = rows.n_classes[0]
        sums = np.bincount(item * n_classes + codes, weights=weight, minlength=n_items * n_classes)
        return weights, sums.astype(np.float64).reshape(n_items, n_classes)
    values = rows.fit_values[:, 0] if where is None else rows.fit_values[where, 0]
    values = values.astype(np.float64)
    deviation = values - centre if weight is None else (values - centre) * weight
    return weights, np.bincount(item, weights=deviation, minlength=n_items)[:, None]
