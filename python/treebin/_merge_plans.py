"""Merging of adjacent regular bins: minimum bin share and monotonic trends.

Everything here works on per-bin arrays of the regular bins of one numeric feature, in value
order (the special bins and the missing bin take no part). A merge plan is returned as
``starts``: the ascending indices of the first original bin of every merged bin, ``starts[0]``
being 0. ``np.add.reduceat(per_bin, starts)`` then gives the per-bin sums of the merged bins,
and the thresholds that survive are ``edges[starts[1:] - 1]``.

The per-bin inputs are ``weights`` (the training weight of each bin) and ``totals`` (the
weighted sum of the target: the weight of the events for a binary target, the weighted sum of
the values for a real one). The rate or mean of a bin is ``totals / weights``.
"""

from __future__ import annotations

import numpy as np

from ._statistics import woe_and_iv

TRENDS = ("ascending", "descending", "peak", "valley", "auto")


def merge_plan_sums(per_bin: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """Sum per-bin rows (first axis) over the merged bins of ``starts``."""
    return np.add.reduceat(np.asarray(per_bin, dtype=np.float64), starts, axis=0)


def compose_plans(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    """Plan over the original bins equal to applying ``first`` and then ``second``."""
    return np.asarray(first)[np.asarray(second)]


def _absorb_weightless_bins(weights: np.ndarray) -> np.ndarray:
    """Plan that joins every bin without weight to the bin before it (the first such bins
    join the first weighted bin): such a bin has no rate or mean and can follow no trend."""
    weighted = np.flatnonzero(weights > 0)
    if weighted.size == 0:
        return np.zeros(1, dtype=np.intp)
    starts = weighted.copy()
    starts[0] = 0
    return starts


def pool_adjacent_violators(
    weights: np.ndarray, totals: np.ndarray, *, increasing: bool = True
) -> np.ndarray:
    """Weighted pool-adjacent-violators over adjacent bins.

    Returns the merge plan of the weighted isotonic fit of the bin means ``totals / weights``:
    adjacent bins are pooled only while their means break the order, so the number of merges
    is the smallest that makes the sequence of means monotone (equal neighbours are not a
    violation and stay apart). Every weight must be positive.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    sign = 1.0 if increasing else -1.0
    block_starts: list[int] = []
    block_weights: list[float] = []
    block_totals: list[float] = []
    for index in range(weights.size):
        block_starts.append(index)
        block_weights.append(weights[index])
        block_totals.append(totals[index])
        # Compare means by cross-multiplication: both weights are positive, and this avoids
        # a division whose rounding could invent a violation between equal means.
        while len(block_starts) > 1 and (
            sign * block_totals[-2] * block_weights[-1]
            > sign * block_totals[-1] * block_weights[-2]
        ):
            last_weight, last_total = block_weights.pop(), block_totals.pop()
            block_weights[-1] += last_weight
            block_totals[-1] += last_total
            block_starts.pop()
    return np.asarray(block_starts, dtype=np.intp)


def information_value(events: np.ndarray, non_events: np.ndarray) -> float:
    """Information value of bins from their weighted event and non-event counts, by the
    binning tables' convention (`treebin._stats.woe_and_iv`)."""
    return float(woe_and_iv(non_events, events)[1].sum())


def between_bin_sum_of_squares(weights: np.ndarray, totals: np.ndarray) -> float:
    """Weighted sum of squares of the bin means around the overall mean: the part of the
    target's variance that the bins explain (times the total weight)."""
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    overall = totals.sum() / weights.sum()
    return float(np.sum(weights * (totals / weights - overall) ** 2))


def kept_information(weights: np.ndarray, totals: np.ndarray, *, binary: bool) -> float:
    """What a binning keeps of the target: IV for a binary target, explained variance
    (as a sum of squares) for a real one."""
    if binary:
        return information_value(totals, np.asarray(weights) - np.asarray(totals))
    return between_bin_sum_of_squares(weights, totals)


def _score(weights, totals, starts, binary):
    return kept_information(
        merge_plan_sums(weights, starts), merge_plan_sums(totals, starts), binary=binary
    )


def _unimodal_plans(weights, totals, *, peak):
    """Every plan rising then falling (peak) or falling then rising (valley): the bins before
    the turning point are fitted one way and the rest the other way."""
    n_bins = weights.size
    for turn in range(n_bins + 1):
        head = pool_adjacent_violators(weights[:turn], totals[:turn], increasing=peak)
        tail = pool_adjacent_violators(weights[turn:], totals[turn:], increasing=not peak)
        yield np.concatenate([head, tail + turn])


def trend_merge_plan(
    weights: np.ndarray, totals: np.ndarray, trend: str, *, binary: bool
) -> np.ndarray:
    """Merge plan that makes the bin rates (binary) or means (real) follow ``trend``.

    "ascending" and "descending" are the weighted pool-adjacent-violators fits. "peak" and
    "valley" try every turning point and keep the plan that keeps the most information value
    (binary) or explained variance (real); "auto" keeps the better of "ascending" and
    "descending". On a tie the first candidate wins: the earliest turning point, and
    "ascending" before "descending".
    """
    if trend not in TRENDS:
        raise ValueError(f"unknown monotonic trend {trend!r}")
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    weighted = _absorb_weightless_bins(weights)
    pooled_weights = merge_plan_sums(weights, weighted)
    pooled_totals = merge_plan_sums(totals, weighted)
    if trend in ("ascending", "descending"):
        plan = pool_adjacent_violators(
            pooled_weights, pooled_totals, increasing=trend == "ascending"
        )
    else:
        if trend == "auto":
            candidates = (
                pool_adjacent_violators(pooled_weights, pooled_totals, increasing=True),
                pool_adjacent_violators(pooled_weights, pooled_totals, increasing=False),
            )
        else:
            candidates = _unimodal_plans(pooled_weights, pooled_totals, peak=trend == "peak")
        plan, best = None, -np.inf
        for candidate in candidates:
            score = _score(pooled_weights, pooled_totals, candidate, binary)
            if score > best:
                plan, best = candidate, score
    return compose_plans(weighted, plan)


def small_bin_merge_plan(
    weights: np.ndarray, totals: np.ndarray, min_share: float, total_weight: float
) -> np.ndarray:
    """Merge plan that leaves no bin holding less than ``min_share`` of ``total_weight``.

    The bin with the least weight is merged with the adjacent bin whose rate or mean is
    closest, and this repeats until every bin holds at least that share or one bin is left. ``totals`` may have several columns (the weight of each class, or the weighted sum
    of each output); the distance between two bins is then the sum of the absolute
    differences of their per-column rates. Ties go to the leftmost bin and to the neighbour
    on the left; a bin without weight has no rate and joins its left neighbour.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    starts = list(range(weights.size))
    if not total_weight > 0:
        return np.asarray(starts, dtype=np.intp)
    block_weights = list(weights)
    block_totals = [row for row in totals]

    def distance(left: int, right: int) -> float:
        if block_weights[left] <= 0 or block_weights[right] <= 0:
            return np.inf
        rate_left = block_totals[left] / block_weights[left]
        rate_right = block_totals[right] / block_weights[right]
        return float(np.sum(np.abs(rate_left - rate_right)))

    while len(starts) > 1:
        smallest = int(np.argmin(block_weights))
        # The share is compared as a ratio, as a reader of the binning table would.
        if not block_weights[smallest] / total_weight < min_share:
            break
        if smallest == 0:
            left = 0
        elif smallest == len(starts) - 1:
            left = smallest - 1
        else:
            # "<=": a tie goes to the neighbour on the left.
            to_left = distance(smallest - 1, smallest)
            to_right = distance(smallest, smallest + 1)
            left = smallest - 1 if to_left <= to_right else smallest
        # pop first: an augmented assignment would read its index before the pop shifts it.
        right_weight, right_totals = block_weights.pop(left + 1), block_totals.pop(left + 1)
        block_weights[left] += right_weight
        block_totals[left] = block_totals[left] + right_totals
        starts.pop(left + 1)
    return np.asarray(starts, dtype=np.intp)


def small_unordered_bin_groups(
    weights: np.ndarray, totals: np.ndarray, min_share: float, total_weight: float
) -> np.ndarray:
    """The bins of a categorical feature (no order, so any two may merge) grouped until no
    group holds less than ``min_share`` of ``total_weight``.

    As for ordered bins, the smallest group joins the group of closest rate or mean (sum of
    the absolute differences over the columns of ``totals``). Returns the group of every bin,
    groups numbered in the order of their first bin. Ties go to the first group.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    group_of_bin = np.arange(weights.size)
    if not total_weight > 0:
        return group_of_bin
    members = {b: [b] for b in range(weights.size)}
    group_weights = dict(enumerate(weights))
    group_totals = {b: totals[b] for b in range(weights.size)}
    while len(members) > 1:
        # Dicts keep insertion order: groups stay in the order of their first bin.
        smallest = min(members, key=lambda g: group_weights[g])
        if not group_weights[smallest] / total_weight < min_share:
            break
        others = [g for g in members if g != smallest]
        if group_weights[smallest] > 0:
            rate = group_totals[smallest] / group_weights[smallest]
            distances = [
                float(np.sum(np.abs(group_totals[g] / group_weights[g] - rate)))
                if group_weights[g] > 0
                else np.inf
                for g in others
            ]
            target = others[int(np.argmin(distances))]
        else:
            target = others[0]
        keep, drop = min(target, smallest), max(target, smallest)
        members[keep] = sorted(members[keep] + members.pop(drop))
        group_weights[keep] += group_weights.pop(drop)
        group_totals[keep] = group_totals[keep] + group_totals.pop(drop)
    for number, group in enumerate(sorted(members)):
        group_of_bin[members[group]] = number
    return group_of_bin
