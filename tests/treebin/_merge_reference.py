"""The straightforward merge plans (quadratic in the number of bins), kept as the oracle for
the incremental ones in `treebin._merge_plans`."""

from __future__ import annotations

import numpy as np

from treebin._merge_plans import (
    TRENDS,
    _absorb_weightless_bins,
    _pair_losses,
    compose_plans,
    kept_information,
    merge_plan_sums,
    pool_adjacent_violators,
)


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
    closest, and this repeats until every bin holds at least that share or one bin is left.
    ``totals`` may have several columns (the weight of each class, or the weighted sum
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
    weights: np.ndarray,
    totals: np.ndarray,
    min_share: float,
    total_weight: float,
    *,
    binary: bool = False,
) -> np.ndarray:
    """The bins of a categorical feature (no order, so any two may merge) grouped until no
    group holds less than ``min_share`` of ``total_weight``.

    As for ordered bins, the smallest group joins the group of closest rate or mean (sum of
    the absolute differences over the columns of ``totals``). Returns the group of every bin,
    groups numbered in the order of their first bin. Ties go to the first group. With
    ``binary``, ``totals`` holds the two class weights (the events second) and the distance
    is the difference of the event rates alone.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    if binary:
        totals = totals[:, 1:]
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


def fewest_bins_merge_plan(tables, max_bins, criterion="gini"):
    """Merge plan that leaves at most ``max_bins`` bins: merges the adjacent pair whose merge
    loses least (the leftmost of equal ones), recomputing every pair's loss after each merge.
    The binary shares are taken over the totals of the bins before any merge."""
    tables = [(kind, np.ascontiguousarray(table, dtype=np.float64)) for kind, table in tables]
    column_totals = [table.sum(axis=0) if kind == "binary" else None for kind, table in tables]
    n_bins = tables[0][1].shape[0]
    starts = np.arange(n_bins, dtype=np.intp)
    while starts.size > max(max_bins, 1):
        pair = int(np.argmin(_pair_losses(tables, criterion, column_totals)))
        tables = [
            (
                kind,
                np.concatenate(
                    [
                        table[:pair],
                        table[pair : pair + 2].sum(axis=0, keepdims=True),
                        table[pair + 2 :],
                    ]
                ),
            )
            for kind, table in tables
        ]
        starts = np.delete(starts, pair + 1)
    return starts
