"""Pre-bins of the optimal strategy, and the per-pre-bin tables the optimiser reads.

Under ``strategy="optimal"`` a column's regular bins are contiguous runs of ordered pre-bins,
chosen by the core's exact optimiser (`treebin._strategies.optimal_bin_groups`). The pre-bins
are:

- numeric columns (`numeric_pre_bin_edges`): every distinct finite training value when there
  are at most ``max_pre_bins`` of them; else the cuts of two trees, and quantile cuts:

  * the core's tree grown best first to ``tree_pre_bins(max_pre_bins)`` (3/4 of them) leaves
    on any impurity decrease: it puts cuts where the classes mix, at every scale, and splits
    off small groups first;
  * a coarse tree (`coarse_tree_splits`) whose leaves hold the bins' least share
    (``min_bin_share``, 5% without one; `coarse_tree_shape`), grown best first while the
    Gini impurity (squared error for a real target) falls, to at most ``1 / share`` leaves
    (and half the quantile cuts' part plus one): the cuts that
    are best between runs as heavy as a bin, which the fine tree can pass over when its
    leaves split elsewhere. It is grown over the distinct values, or over
    ``4 * max_pre_bins`` runs of them of near-equal weight when there are more (that many
    divided by the number of classes past two, so its table stays small; `coarse_items`),
    each of its cuts then moved to the best boundary between the values of the two runs
    beside it (`snapped_splits`);
  * every stretch between those cuts holding more than ``covering_share`` (4 / max_pre_bins,
    less one pre-bin per coarse cut that is not a tree cut) of the training weight cut at its
    weighted quantiles into pieces of at most that share (a piece exceeds it only by the
    weight of the one value at its edge): the quantiles cover the stretches the trees leave
    alone, one-class stretches included.

  At most ``max_pre_bins`` pre-bins in all. After the search, the pipeline splits the
  pre-bins beside each chosen cut into their distinct values and searches again
  (`treebin._pre_binning.refine_around_cuts`).
- categorical columns (`shrunk_order_key`, `weight_quantile_cuts`): each category (after
  ``max_categories``) ordered by its event rate (binary target), mean (real target) or, for
  several classes, the rate of the class that is most frequent in the training rows, each
  shrunk towards the overall rate by its weight; more categories than ``max_pre_bins`` are
  grouped into at most ``max_pre_bins`` runs of that order of near-equal weight. Categories
  without training weight carry no evidence: they are no pre-bin, and go to the missing bin
  as unseen categories do.

Either way, pre-bins of fewer training rows than ``min_samples_leaf`` are merged with a
neighbour (`merge_short_runs`), so every bin made of pre-bins holds that many rows.

Everything here works on NumPy arrays; the optimiser itself is reached from the pipeline.
"""

from __future__ import annotations

import heapq

import numpy as np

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


# The least share of a coarse tree's leaf when the bins have no least share.
COARSE_LEAF_SHARE = 0.05

# The coarse tree is grown over at most this many items per pre-bin: the distinct values,
# or runs of them of near-equal weight.
COARSE_ITEMS_PER_PRE_BIN = 4


def coarse_tree_shape(limit: int, min_bin_share: float | None) -> tuple[float, int]:
    """The least share of the training weight in a leaf of the coarse tree of
    `coarse_tree_cuts`, and its most leaves, with `limit` pre-bins: the bins' least share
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
    running = np.cumsum(weights)  # of whole counts or of weights
    ends = np.searchsorted(running, running[-1] * (np.arange(1, n_items) / n_items))
    ends = ends[ends < weights.size - 1]
    return ends[np.diff(ends, prepend=-1) > 0]  # ascending: the repeats are adjacent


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


def class_counts_at(by_class: list[np.ndarray], values: np.ndarray) -> np.ndarray:
    """The rows of each class at each of `values`, from each class's sorted values; of the
    second class only when there are two (`coarse_tree_splits` reads no other)."""
    counted = by_class[-1:] if len(by_class) == 2 else by_class
    return np.column_stack(
        [np.searchsorted(o, values, side="right") - np.searchsorted(o, values) for o in counted]
    )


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
    tree's thresholds (`coarse_tree_cuts`), kept beside the tree's; each that is not one of
    them takes one pre-bin from the quantile cuts' part."""
    weights = np.asarray(weights, dtype=np.float64)
    n = distinct.size
    if n <= 1:
        return np.zeros(0, dtype=bool)
    if n <= limit and total_weight is None:
        cut = np.ones(n - 1, dtype=bool)
    else:
        cut = np.zeros(n - 1, dtype=bool)
        after = np.searchsorted(distinct, np.asarray(tree_edges, dtype=np.float64)) - 1
        cut[after[(after >= 0) & (after < n - 1)]] = True
        tree_cut = cut.copy()
        reserved = 0
        if coarse_edges is not None:
            coarse = np.zeros(n - 1, dtype=bool)
            after = np.searchsorted(distinct, np.asarray(coarse_edges, dtype=np.float64)) - 1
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
    rates: np.ndarray, weights: np.ndarray, n_rows: int, within_variance: float
) -> np.ndarray:
    """Each category's rate (or mean) shrunk towards the overall one by its weight, as an
    empirical-Bayes target encoder does, so that a category of a few rows cannot reach an
    extreme position in the order.

    With the weights rescaled to sum to the `n_rows` training rows (so that only their
    ratios matter), a category of weight ``w`` and rate ``r`` gets ``(w r + m p) / (w + m)``:
    ``p`` is the overall rate and ``m = within_variance / tau2`` the weight of the prior,
    where ``tau2``, the variance of the categories' true rates, is estimated by moments from
    how far the observed rates spread beyond what sampling alone gives (a rate over weight
    ``w`` varies by ``within_variance / w``). ``m`` is at most the total weight: when the
    rates spread no more than sampling gives, every category is pulled most of the way and
    the order follows ``w (r - p)``. NaN (a category without weight) stays NaN.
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
    prior = total if tau2 <= 0 else min(total, within_variance / tau2)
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
    key = np.full(int(rows_outside.sum()), n_special, dtype=np.intp)
    if special_rows is not None:
        special = special_rows[rows_outside]
        key[special >= 0] = special[special >= 0]
    codes = rows.outputs[0][rows_outside]
    weight = None if rows.fit_weight is None else rows.fit_weight[rows_outside]
    table = np.bincount(key * 2 + codes, weights=weight, minlength=2 * (n_special + 1))
    return binary_table(table.astype(np.float64).reshape(n_special + 1, 2), event)
