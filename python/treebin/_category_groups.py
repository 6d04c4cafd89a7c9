"""Minimum-share groups of unordered bins: the categories of a categorical feature.

Unlike the ordered bins of `treebin._merge_plans`, any two groups may merge: the smallest
group joins the group of the closest rate (or mean), until every group holds at least the
minimum share of the training weight. With one rate per group (a binary target, or a single
real output) the groups live in a list of rate levels in rate order and the smallest comes
from a heap, n log n in all; several outputs take the vectorised path.
"""

from __future__ import annotations

import heapq
import math

import numpy as np

__all__ = ["small_unordered_bin_groups"]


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
    groups numbered in the order of their first bin. Ties go to the first group: the smallest
    first bin among every group at the least distance. A group without weight has no rate:
    it is nobody's closest group and, when the smallest, joins the first other group (as does
    a group whose every other group is without weight).

    With ``binary``, ``totals`` holds the weights of the two classes of a binary target (the
    events second) and the distance is the difference of the event rates alone. The sum over
    both class rates is twice that only when the two class weights add up to the weight
    exactly, which their rounding does not ensure: the event rate alone orders the groups the
    same way up to rounding and leaves one rate per group.

    With one rate per group (a binary target, or one real output) the closest group is a
    neighbour in rate order, so the plan costs n log n in the number of bins (see
    `_single_rate_groups`). With several columns (several classes or outputs) the closest
    group is found by one vectorised pass over every group at each merge (n^2 element work,
    without Python loops over groups).
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    if binary:
        if totals.shape[1] != 2:
            raise ValueError(
                f"a binary target has two class weights per bin, got {totals.shape[1]}"
            )
        totals = totals[:, 1:]
    n_bins = weights.size
    group_of_bin = np.arange(n_bins)
    if not total_weight > 0 or n_bins <= 1:
        return group_of_bin
    if totals.shape[1] == 1 and _rates_stay_finite(weights, totals[:, 0]):
        parent, alive = _single_rate_groups(weights, totals[:, 0], min_share, total_weight)
    else:
        parent, alive = _vectorised_groups(weights, totals, min_share, total_weight)
    # Every bin's group is the root of its tree (parents always name smaller bins).
    for b in range(n_bins):
        group_of_bin[b] = group_of_bin[parent[b]] if parent[b] != b else b
    roots = np.flatnonzero(alive)
    return np.searchsorted(roots, group_of_bin)


# Far from overflow: a merged rate lies (up to a few ulps) between the two rates merged, so
# rates below this stay finite, and so do their differences.
_RATE_BOUND = 1e300


def _rates_stay_finite(weights: np.ndarray, totals: np.ndarray) -> bool:
    """Whether every rate, of a bin or of any group of bins, is finite and ordered: no
    negative or non-finite weight, no total on a bin without weight (a group that takes one
    in keeps its weight and changes its rate), and bounded rates."""
    if not (np.all(np.isfinite(weights)) and np.all(weights >= 0)):
        return False
    weighted = weights > 0
    if np.any(totals[~weighted] != 0):
        return False
    rates = totals[weighted] / weights[weighted]
    return bool(np.all(np.abs(rates) < _RATE_BOUND))


def _vectorised_groups(weights, totals, min_share, total_weight):
    """The grouping of `small_unordered_bin_groups` for any number of columns: the closest
    group by one vectorised pass over all groups per merge. Returns ``(parent, alive)``."""
    n_bins = weights.size
    group_weights = weights.copy()
    group_totals = totals.copy()
    alive = np.ones(n_bins, dtype=bool)
    # The rate of each group; a group without weight (or merged away) is never the closest.
    with np.errstate(divide="ignore", invalid="ignore"):
        rates = group_totals / group_weights[:, None]
    closable = group_weights > 0
    parent = np.arange(n_bins)
    heap = [(float(w), b) for b, w in enumerate(weights)]
    heapq.heapify(heap)
    n_groups = n_bins
    while n_groups > 1:
        weight, smallest = heapq.heappop(heap)
        if not alive[smallest] or weight != group_weights[smallest]:
            continue
        if not weight / total_weight < min_share:
            break
        if weight > 0:
            distances = np.sum(np.abs(rates - rates[smallest]), axis=1)
            distances[~closable] = np.inf
            distances[smallest] = np.nan
            candidates = np.flatnonzero(alive & (distances == np.nanmin(distances)))
            if candidates.size == 0:
                # Every other group is without weight: the first one.
                candidates = np.flatnonzero(alive)
                candidates = candidates[candidates != smallest]
            target = int(candidates[0])
        else:
            others = np.flatnonzero(alive)
            target = int(others[0] if others[0] != smallest else others[1])
        keep, drop = min(target, smallest), max(target, smallest)
        group_weights[keep] += group_weights[drop]
        group_totals[keep] = group_totals[keep] + group_totals[drop]
        alive[drop] = False
        closable[drop] = False
        parent[drop] = keep
        closable[keep] = group_weights[keep] > 0
        if closable[keep]:
            rates[keep] = group_totals[keep] / group_weights[keep]
        n_groups -= 1
        heapq.heappush(heap, (float(group_weights[keep]), keep))
    return parent, alive


def _single_rate_groups(weights, totals, min_share, total_weight):
    """The grouping of `small_unordered_bin_groups` with one rate per group, in n log n.

    Groups are named by their first bin. The smallest comes from a heap of (weight, first
    bin) with stale entries skipped. The groups with weight are kept in "levels": one per
    distinct rate, in a doubly-linked list in rate order, each with a heap of its groups'
    first bins (an entry is stale once its group has left the level). The closest groups
    are then those of the smallest group's own level or, if it is alone there, of the levels
    next to it: rounding the difference is monotone, so the distance grows along the list
    (several levels may round to the same distance, and the walk takes them all: only rates
    whose differences are below an ulp of the distance, so the walks stay short unless the
    rates span many orders of magnitude).

    A merged rate lies between the two rates merged, but computed as total over weight
    after two roundings it may fall a few ulps outside them: the merged group is placed by
    comparing values, walking from the level it came from, so the list stays sorted
    whatever the rounding (the walk is short as the levels passed lie between the two).
    Needs the conditions of `_rates_stay_finite`. Returns ``(parent, alive)``.
    """
    n_bins = weights.size
    group_weights = weights.tolist()
    group_totals = totals.tolist()
    alive = [True] * n_bins
    parent = list(range(n_bins))
    # Living groups in bin order, for "the first group".
    next_alive = list(range(1, n_bins + 1))
    previous_alive = list(range(-1, n_bins - 1))
    first_alive = 0

    # Levels: the rate, its neighbours in rate order (-1: none), how many groups it holds
    # and a heap of their first bins. A group's level is level_of[g], -1 without weight.
    level_rate: list[float] = []
    level_below: list[int] = []
    level_above: list[int] = []
    level_size: list[int] = []
    level_members: list[list[int]] = []
    level_of = [-1] * n_bins

    weighted = np.flatnonzero(weights > 0)
    rates = totals[weighted] / weights[weighted]
    order = np.argsort(rates, kind="stable")
    sorted_rates, sorted_bins = rates[order], weighted[order]
    if sorted_rates.size:
        # "!=": -0.0 and 0.0 share a level, as their distances to any rate are equal.
        new_level = np.concatenate([[True], sorted_rates[1:] != sorted_rates[:-1]])
        firsts = np.flatnonzero(new_level)
        n_levels = firsts.size
        level_rate = sorted_rates[firsts].tolist()
        level_below = list(range(-1, n_levels - 1))
        level_above = list(range(1, n_levels)) + [-1]
        # Stable sort: each level's bins are ascending, which is already a heap.
        level_members = [part.tolist() for part in np.split(sorted_bins, firsts[1:])]
        level_size = [len(part) for part in level_members]
        for level, members in enumerate(level_members):
            for b in members:
                level_of[b] = level

    def leave(group: int) -> int:
        """Take the group out of its level; returns a living level near it (-1: none)."""
        level = level_of[group]
        level_of[group] = -1
        level_size[level] -= 1
        if level_size[level]:
            return level
        below, above = level_below[level], level_above[level]
        if below >= 0:
            level_above[below] = above
        if above >= 0:
            level_below[above] = below
        return below if below >= 0 else above

    def first_member(level: int) -> int:
        members = level_members[level]
        while level_of[members[0]] != level:
            heapq.heappop(members)
        return members[0]

    def enter(group: int, rate: float, near: int) -> None:
        """Put the group in the level of its rate, walking from the level ``near``."""
        level = near
        if level >= 0:
            while (
                level_rate[level] < rate
                and level_above[level] >= 0
                and level_rate[level_above[level]] <= rate
            ):
                level = level_above[level]
            while (
                level_rate[level] > rate
                and level_below[level] >= 0
                and level_rate[level_below[level]] >= rate
            ):
                level = level_below[level]
        if level >= 0 and level_rate[level] == rate:
            level_size[level] += 1
            heapq.heappush(level_members[level], group)
        else:
            new = len(level_rate)
            level_rate.append(rate)
            level_size.append(1)
            level_members.append([group])
            if level < 0:
                below = above = -1
            elif level_rate[level] < rate:
                below, above = level, level_above[level]
            else:
                below, above = level_below[level], level
            level_below.append(below)
            level_above.append(above)
            if below >= 0:
                level_above[below] = new
            if above >= 0:
                level_below[above] = new
            level = new
        level_of[group] = level

    heap = list(zip(group_weights, range(n_bins)))
    heapq.heapify(heap)
    n_groups = n_bins
    while n_groups > 1:
        weight, smallest = heapq.heappop(heap)
        if not alive[smallest] or weight != group_weights[smallest]:
            continue
        # The share is compared as a ratio, as a reader of the binning table would.
        if not weight / total_weight < min_share:
            break
        target = -1
        near = -1
        level = level_of[smallest]
        if level >= 0:
            rate = level_rate[level]
            near = leave(smallest)
            if near == level:
                # Other groups of the same rate: distance 0, the first of them.
                target = first_member(level)
            elif near >= 0:
                below = near if level_rate[near] < rate else level_below[near]
                above = level_above[below] if below >= 0 else near
                gap_below = rate - level_rate[below] if below >= 0 else math.inf
                gap_above = level_rate[above] - rate if above >= 0 else math.inf
                gap = min(gap_below, gap_above)
                target = n_bins
                while below >= 0 and rate - level_rate[below] == gap:
                    target = min(target, first_member(below))
                    below = level_below[below]
                while above >= 0 and level_rate[above] - rate == gap:
                    target = min(target, first_member(above))
                    above = level_above[above]
        if target < 0:
            # No other group with a rate: the first other group.
            target = first_alive if first_alive != smallest else next_alive[first_alive]
        if level_of[target] >= 0:
            near = leave(target)
        keep, drop = min(target, smallest), max(target, smallest)
        group_weights[keep] = group_weights[smallest] + group_weights[target]
        group_totals[keep] = group_totals[smallest] + group_totals[target]
        alive[drop] = False
        parent[drop] = keep
        before, after = previous_alive[drop], next_alive[drop]
        if before >= 0:
            next_alive[before] = after
        else:
            first_alive = after
        if after < n_bins:
            previous_alive[after] = before
        if group_weights[keep] > 0:
            enter(keep, group_totals[keep] / group_weights[keep], near)
        n_groups -= 1
        heapq.heappush(heap, (group_weights[keep], keep))
    return np.asarray(parent), np.asarray(alive)
