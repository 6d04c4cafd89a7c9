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

import heapq
import math

import numpy as np

from ._statistics import WOE_SMOOTHING, woe_and_iv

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


def _unimodal_plan(weights, totals, turn, *, peak):
    """The plan rising then falling (peak) or falling then rising (valley) at ``turn``: the
    bins before it are fitted one way and the rest the other way."""
    head = pool_adjacent_violators(weights[:turn], totals[:turn], increasing=peak)
    tail = pool_adjacent_violators(weights[turn:], totals[turn:], increasing=not peak)
    return np.concatenate([head, tail + turn])


# Plans are told apart by a hash of their set of starts: the sum of BASE**start modulo a
# Mersenne prime, which a merge or a split updates in constant time.
_HASH_MODULUS = (1 << 61) - 1
_HASH_BASE = 1_000_003


class _BlockTerms:
    """What one merged bin adds to the kept information, as parts that add up over bins.

    Binary: the information value with the tables' smoothing is
    ``A / (N + s k) - B / (E + s k)`` where, over the bins, ``A`` sums ``n' log(n'/e')``,
    ``B`` sums ``e' log(n'/e')`` (``n'``, ``e'`` the smoothed non-event and event weights),
    ``k`` counts the smoothed bins, ``N`` and ``E`` are the feature's totals and ``s`` the
    smoothing (the ``log(N'/E')`` parts of the WoE cancel: the shares add up to one on both
    sides). Real: the explained sum of squares, one term per bin. The parts are
    ``(A, B, k, |A|, |B|)`` or ``(S,)``; the absolute parts bound the rounding.
    """

    def __init__(self, weights, totals, binary):
        self.binary = binary
        total_weight = float(np.sum(weights))
        total_target = float(np.sum(totals))
        if binary:
            self.non_events = total_weight - total_target
            self.events = total_target
            self.zero = (0.0, 0.0, 0, 0.0, 0.0)
        else:
            self.overall = total_target / total_weight
            self.zero = (0.0,)

    def of(self, weight, total):
        if not self.binary:
            deviation = total / weight - self.overall
            return (weight * deviation * deviation,)
        non_events, events = weight - total, total
        smoothed = 0
        if non_events == 0 or events == 0:
            non_events += WOE_SMOOTHING
            events += WOE_SMOOTHING
            smoothed = 1
        log_ratio = math.log(non_events / events) if non_events > 0 and events > 0 else math.nan
        a, b = non_events * log_ratio, events * log_ratio
        return (a, b, smoothed, abs(a), abs(b))

    def score_and_scale(self, parts):
        if not self.binary:
            return parts[0], abs(parts[0])
        a, b, smoothed, abs_a, abs_b = parts
        non_events = self.non_events + WOE_SMOOTHING * smoothed
        events = self.events + WOE_SMOOTHING * smoothed
        return a / non_events - b / events, abs_a / non_events + abs_b / events


def _add(left, right):
    return tuple(x + y for x, y in zip(left, right))


def _prefix_fits(weights, totals, increasing, terms, codes):
    """For every prefix length ``m``, the summed terms and the hash of the inner starts of the
    pool-adjacent-violators fit of the first ``m`` bins.

    The fit of a prefix is the stack of blocks left after reading its bins, so one pass
    gives them all; each block keeps the running sum of the terms and hashes up to it, so a
    merge costs constant time and the pass is linear.
    """
    n_bins = len(weights)
    sign = 1.0 if increasing else -1.0
    block_starts: list[int] = []
    block_weights: list[float] = []
    block_totals: list[float] = []
    running_terms = [terms.zero]
    running_hash = [0]
    prefix_terms = [terms.zero]
    prefix_hash = [0]
    for index in range(n_bins):
        block_starts.append(index)
        block_weights.append(float(weights[index]))
        block_totals.append(float(totals[index]))
        while len(block_starts) > 1 and (
            sign * block_totals[-2] * block_weights[-1]
            > sign * block_totals[-1] * block_weights[-2]
        ):
            last_weight, last_total = block_weights.pop(), block_totals.pop()
            block_weights[-1] += last_weight
            block_totals[-1] += last_total
            block_starts.pop()
            # The block below has grown: its running sums are recomputed below.
            running_terms.pop()
            running_hash.pop()
        # running_*[i] sums the blocks below block i; the top block's entry is added now.
        start = block_starts[-1]
        running_terms.append(
            _add(running_terms[-1], terms.of(block_weights[-1], block_totals[-1]))
        )
        running_hash.append(
            (running_hash[-1] + (codes[start] if start > 0 else 0)) % _HASH_MODULUS
        )
        prefix_terms.append(running_terms[-1])
        prefix_hash.append(running_hash[-1])
    return prefix_terms, prefix_hash


def _best_unimodal_plan(weights, totals, *, peak, binary):
    """The plan of the turning point that keeps the most information, the earliest on a tie.

    The fits of every prefix (one way) and every suffix (the other way, read backwards) come
    from two linear passes, and so does every turning point's score. Scores within rounding
    of the best are then recomputed exactly, once for each distinct plan, so the choice is
    the one of scoring every turning point in full.
    """
    n_bins = weights.size
    terms = _BlockTerms(weights, totals, binary)
    codes = [1] * (n_bins + 1)
    for position in range(1, n_bins + 1):
        codes[position] = codes[position - 1] * _HASH_BASE % _HASH_MODULUS
    head_terms, head_hash = _prefix_fits(weights, totals, peak, terms, codes)
    # Read backwards, the tail's start ``a`` is the start ``n_bins - a`` of the forward plan.
    tail_terms, tail_hash = _prefix_fits(
        weights[::-1], totals[::-1], peak, terms, codes[::-1]
    )
    scores = np.empty(n_bins + 1)
    scales = np.empty(n_bins + 1)
    hashes = []
    for turn in range(n_bins + 1):
        parts = _add(head_terms[turn], tail_terms[n_bins - turn])
        scores[turn], scales[turn] = terms.score_and_scale(parts)
        own = codes[turn] if 0 < turn < n_bins else 0
        hashes.append((head_hash[turn] + tail_hash[n_bins - turn] + own) % _HASH_MODULUS)
    finite = np.isfinite(scores)
    if not finite.any():
        return _unimodal_plan(weights, totals, 0, peak=peak)
    best = scores[finite].max()
    # Far above the rounding of sums of n_bins terms, far below any real difference.
    tolerance = 1e-9 * float(scales[finite].max()) + 1e-300
    plan, best_exact, seen = None, -np.inf, set()
    for turn in np.flatnonzero(finite & (scores >= best - tolerance)):
        if hashes[turn] in seen:
            continue
        seen.add(hashes[turn])
        candidate = _unimodal_plan(weights, totals, turn, peak=peak)
        score = _score(weights, totals, candidate, binary)
        if score > best_exact:
            plan, best_exact = candidate, score
    return plan if plan is not None else _unimodal_plan(weights, totals, 0, peak=peak)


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
    elif trend == "auto":
        candidates = (
            pool_adjacent_violators(pooled_weights, pooled_totals, increasing=True),
            pool_adjacent_violators(pooled_weights, pooled_totals, increasing=False),
        )
        plan, best = None, -np.inf
        for candidate in candidates:
            score = _score(pooled_weights, pooled_totals, candidate, binary)
            if score > best:
                plan, best = candidate, score
    else:
        plan = _best_unimodal_plan(
            pooled_weights, pooled_totals, peak=trend == "peak", binary=binary
        )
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

    The bins are a linked list and the smallest is taken from a heap of (weight, first bin)
    whose stale entries (of a bin merged away or grown since) are skipped, so the plan costs
    n log n in the number of bins.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    n_bins = weights.size
    if not total_weight > 0 or n_bins <= 1:
        return np.arange(n_bins, dtype=np.intp)
    # Blocks are named by their first bin, which also orders them.
    block_weights = [float(w) for w in weights]
    block_totals = list(totals)
    previous = list(range(-1, n_bins - 1))
    following = list(range(1, n_bins + 1))
    alive = [True] * n_bins
    heap = [(block_weights[b], b) for b in range(n_bins)]
    heapq.heapify(heap)
    n_blocks = n_bins

    def distance(left: int, right: int) -> float:
        if block_weights[left] <= 0 or block_weights[right] <= 0:
            return np.inf
        rate_left = block_totals[left] / block_weights[left]
        rate_right = block_totals[right] / block_weights[right]
        return float(np.sum(np.abs(rate_left - rate_right)))

    while n_blocks > 1:
        weight, smallest = heapq.heappop(heap)
        if not alive[smallest] or weight != block_weights[smallest]:
            continue
        # The share is compared as a ratio, as a reader of the binning table would.
        if not weight / total_weight < min_share:
            break
        before, after = previous[smallest], following[smallest]
        if before < 0:
            left = smallest
        elif after >= n_bins:
            left = before
        else:
            # "<=": a tie goes to the neighbour on the left.
            left = before if distance(before, smallest) <= distance(smallest, after) else smallest
        right = following[left]
        block_weights[left] += block_weights[right]
        block_totals[left] = block_totals[left] + block_totals[right]
        alive[right] = False
        following[left] = following[right]
        if following[right] < n_bins:
            previous[following[right]] = left
        n_blocks -= 1
        heapq.heappush(heap, (block_weights[left], left))
    return np.flatnonzero(alive).astype(np.intp)


def small_unordered_bin_groups(
    weights: np.ndarray, totals: np.ndarray, min_share: float, total_weight: float
) -> np.ndarray:
    """The bins of a categorical feature (no order, so any two may merge) grouped until no
    group holds less than ``min_share`` of ``total_weight``.

    As for ordered bins, the smallest group joins the group of closest rate or mean (sum of
    the absolute differences over the columns of ``totals``). Returns the group of every bin,
    groups numbered in the order of their first bin. Ties go to the first group.

    Groups are named by their first bin. The smallest comes from a heap of (weight, first
    bin) with stale entries skipped; the closest is one vectorised pass over a table of the
    groups' rates, and the members are kept as a union-find forest, so no step loops over
    groups or bins in Python.
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    n_bins = weights.size
    group_of_bin = np.arange(n_bins)
    if not total_weight > 0 or n_bins <= 1:
        return group_of_bin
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
    # Every bin's group is the root of its tree (parents always name smaller bins).
    for b in range(n_bins):
        group_of_bin[b] = group_of_bin[parent[b]] if parent[b] != b else b
    roots = np.flatnonzero(alive)
    return np.searchsorted(roots, group_of_bin)


def _pair_losses(tables: list[tuple[str, np.ndarray]], criterion: str) -> np.ndarray:
    """What merging each pair of adjacent bins loses, summed over the outputs.

    Each output is ``(kind, table)`` with additive per-bin columns: binary (non-events,
    events), the information value lost, the shares taken over the totals of the regular
    bins; continuous (weight, weighted sum), the between-bin sum of squares lost,
    ``w1 * w2 / (w1 + w2) * (mean1 - mean2) ** 2``; several classes (class weights), the
    weighted impurity gained.
    """
    n = tables[0][1].shape[0]
    losses = np.zeros(max(n - 1, 0))
    for kind, table in tables:
        left, right = table[:-1], table[1:]
        if kind == "binary":
            totals = table.sum(axis=0)

            def term(block):
                non_events, events = block[:, 0].copy(), block[:, 1].copy()
                pure = ((non_events == 0) | (events == 0)) & (non_events + events > 0)
                non_events[pure] += WOE_SMOOTHING
                events[pure] += WOE_SMOOTHING
                with np.errstate(divide="ignore", invalid="ignore"):
                    share_n = non_events / totals[0]
                    share_e = events / totals[1]
                    value = (share_n - share_e) * np.log(share_n / share_e)
                return np.where(non_events + events > 0, np.nan_to_num(value), 0.0)

            losses += term(left) + term(right) - term(left + right)
        elif kind == "continuous":
            w1, w2 = left[:, 0], right[:, 0]
            with np.errstate(divide="ignore", invalid="ignore"):
                gap = left[:, 1] / w1 - right[:, 1] / w2
                loss = w1 * w2 / (w1 + w2) * gap * gap
            losses += np.where((w1 > 0) & (w2 > 0), loss, 0.0)
        else:
            def impurity(block):
                weight = block.sum(axis=1)
                safe = np.where(weight > 0, weight, 1.0)
                if criterion == "gini":
                    return weight - np.sum(block * block, axis=1) / safe
                with np.errstate(divide="ignore", invalid="ignore"):
                    share = block / safe[:, None]
                    logs = np.where(block > 0, np.log2(np.where(share > 0, share, 1.0)), 0.0)
                return -np.sum(block * logs, axis=1)

            losses += impurity(left + right) - impurity(left) - impurity(right)
    return losses


def fewest_bins_merge_plan(tables: list[tuple[str, np.ndarray]], max_bins: int,
                           criterion: str = "gini") -> np.ndarray:
    """Merge plan that leaves at most ``max_bins`` bins, merging one adjacent pair at a
    time: the pair whose merge loses least (see `_pair_losses`; the leftmost of equal ones).

    A merge of two adjacent bins keeps a monotonic or unimodal sequence of rates so, and
    makes no bin smaller: run after the other merges, it keeps what they ensured.
    """
    tables = [(kind, np.asarray(table, dtype=np.float64)) for kind, table in tables]
    n_bins = tables[0][1].shape[0]
    starts = np.arange(n_bins, dtype=np.intp)
    while starts.size > max(max_bins, 1):
        pair = int(np.argmin(_pair_losses(tables, criterion)))
        tables = [(kind, np.concatenate([table[:pair], table[pair:pair + 2].sum(
            axis=0, keepdims=True), table[pair + 2:]])) for kind, table in tables]
        starts = np.delete(starts, pair + 1)
    return starts
