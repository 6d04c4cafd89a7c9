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

from ._metrics import information_value, woe_and_iv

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

    Binary: the bin's information-value term (`treebin._metrics.woe_and_iv`, over the
    feature's totals, which merges do not change). Real: its explained sum of squares. The
    parts are ``(term, |term|)``; the absolute part bounds the rounding.
    """

    def __init__(self, weights, totals, binary):
        self.binary = binary
        total_weight = float(np.sum(weights))
        total_target = float(np.sum(totals))
        self.zero = (0.0, 0.0)
        if binary:
            self.non_events = total_weight - total_target
            self.events = total_target
        else:
            self.overall = total_target / total_weight

    def of(self, weight, total):
        if not self.binary:
            deviation = total / weight - self.overall
            term = weight * deviation * deviation
        else:
            term = float(woe_and_iv(weight - total, total, self.non_events, self.events)[1])
        return (term, abs(term))

    def score_and_scale(self, parts):
        return parts[0], parts[1]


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
        running_terms.append(_add(running_terms[-1], terms.of(block_weights[-1], block_totals[-1])))
        running_hash.append((running_hash[-1] + (codes[start] if start > 0 else 0)) % _HASH_MODULUS)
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
    tail_terms, tail_hash = _prefix_fits(weights[::-1], totals[::-1], peak, terms, codes[::-1])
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
    "ascending" before "descending". `trend` is one of `TRENDS`, as `TreeBinner.fit` checked
    it.
    """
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
    closest, and this repeats until every bin holds at least that share or one bin is left.
    ``totals`` may have several columns (the weight of each class, or the weighted sum of
    each output); the distance between two bins is then the sum of the absolute differences
    of their per-column rates. Ties go to the leftmost bin and to the neighbour
    on the left; a bin without weight has no rate and joins its left neighbour.

    The bins are a linked list and the smallest is taken from a heap of (weight, first bin)
    whose stale entries (of a bin merged away or grown since) are skipped, so the plan costs
    n log n in the number of bins. With one or two columns (a real output, a binary target)
    the steps work on Python floats, several times faster than on NumPy rows (see
    `_small_bin_merge_plan_of_floats`).
    """
    weights = np.asarray(weights, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    if totals.ndim == 1:
        totals = totals[:, None]
    n_bins = weights.size
    if not total_weight > 0 or n_bins <= 1:
        return np.arange(n_bins, dtype=np.intp)
    if totals.shape[1] <= 2:
        return _small_bin_merge_plan_of_floats(weights, totals, min_share, total_weight)
    return _small_bin_merge_plan_of_rows(weights, totals, min_share, total_weight)


def _small_bin_merge_plan_of_rows(weights, totals, min_share, total_weight):
    """`small_bin_merge_plan` for any number of columns of ``totals`` (2-D), one NumPy row
    per block."""
    n_bins = weights.size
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


def _small_bin_merge_plan_of_floats(weights, totals, min_share, total_weight):
    """`small_bin_merge_plan` for one or two columns of ``totals``, on Python floats.

    The same steps and the same roundings: a missing second column is zeros, whose rates
    add exactly 0.0 to the distance, and the sum of two absolute differences is the one
    NumPy takes over a row of two.
    """
    n_bins = weights.size
    block_weights = weights.tolist()
    first = totals[:, 0].tolist()
    second = totals[:, 1].tolist() if totals.shape[1] == 2 else [0.0] * n_bins
    previous = list(range(-1, n_bins - 1))
    following = list(range(1, n_bins + 1))
    alive = [True] * n_bins
    # The (weight, first bin) entries come from two sources: the bins as given, sorted once,
    # and a heap of the merged blocks; the smaller of the two fronts is next. Entries of a
    # block merged away or grown since are stale and skipped.
    order = np.lexsort((np.arange(n_bins), weights))
    given_weights, given_bins = weights[order].tolist(), order.tolist()
    given_weights.append(math.inf)
    given_bins.append(n_bins)
    at = 0
    heap: list[tuple[float, int]] = [(math.inf, n_bins)]
    heappop, heappush = heapq.heappop, heapq.heappush
    n_blocks = n_bins
    while n_blocks > 1:
        weight, smallest = given_weights[at], given_bins[at]
        if heap[0] < (weight, smallest):
            weight, smallest = heappop(heap)
        else:
            at += 1
        if smallest == n_bins:
            break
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
        elif not weight > 0:
            # Without weight the bin has no rate: both distances are infinite, and the tie
            # goes left.
            left = before
        else:
            w_before, w_after = block_weights[before], block_weights[after]
            to_left = to_right = math.inf
            if w_before > 0:
                to_left = abs(first[before] / w_before - first[smallest] / weight) + abs(
                    second[before] / w_before - second[smallest] / weight
                )
            if w_after > 0:
                to_right = abs(first[smallest] / weight - first[after] / w_after) + abs(
                    second[smallest] / weight - second[after] / w_after
                )
            # "<=": a tie goes to the neighbour on the left.
            left = before if to_left <= to_right else smallest
        right = following[left]
        block_weights[left] += block_weights[right]
        first[left] += first[right]
        second[left] += second[right]
        alive[right] = False
        following[left] = following[right]
        if following[right] < n_bins:
            previous[following[right]] = left
        n_blocks -= 1
        heappush(heap, (block_weights[left], left))
    return np.flatnonzero(alive).astype(np.intp)


def _pair_losses(
    tables: list[tuple[str, np.ndarray]],
    criterion: str,
    column_totals: list[np.ndarray] | None = None,
) -> np.ndarray:
    """What merging each pair of adjacent bins loses, summed over the outputs.

    Each output is ``(kind, table)`` with additive per-bin columns: binary (non-events,
    events), the information value lost, the shares taken over the totals of the regular
    bins (``column_totals[i]`` for the i-th output, by default the sums of its table);
    continuous (weight, weighted sum), the between-bin sum of squares lost,
    ``w1 * w2 / (w1 + w2) * (mean1 - mean2) ** 2``; several classes (class weights), the
    weighted impurity gained.

    Every pair's loss depends on its two rows (and the totals) alone: the reductions run
    along the columns of a row, never across rows, so the loss of a pair is the same to the
    last bit whether the table holds two rows or thousands (`fewest_bins_merge_plan` relies
    on it and recomputes only the pairs a merge touches).
    """
    n = tables[0][1].shape[0]
    losses = np.zeros(max(n - 1, 0))
    for index, (kind, table) in enumerate(tables):
        left, right = table[:-1], table[1:]
        if kind == "binary":
            totals = table.sum(axis=0) if column_totals is None else column_totals[index]

            def term(block, totals=totals):
                return woe_and_iv(block[:, 0], block[:, 1], totals[0], totals[1])[1]

            # A bin's term depends on its row alone: computed once for both pairs it is in.
            terms = term(table)
            losses += terms[:-1] + terms[1:] - term(left + right)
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

            impurities = impurity(table)
            losses += impurity(left + right) - impurities[:-1] - impurities[1:]
    return losses


def _heap_key(loss: float, left: int) -> tuple:
    """Heap order of a pair: the smallest loss, then the leftmost pair. A NaN loss comes
    first, as `np.argmin` returns the first NaN of the losses; -0.0 and 0.0 tie."""
    if math.isnan(loss):
        return (0, 0.0, left)
    return (1, loss, left)


def fewest_bins_merge_plan(
    tables: list[tuple[str, np.ndarray]], max_bins: int, criterion: str = "gini"
) -> np.ndarray:
    """Merge plan that leaves at most ``max_bins`` bins, merging one adjacent pair at a
    time: the pair whose merge loses least (see `_pair_losses`; the leftmost of equal ones).

    A merge of two adjacent bins keeps a monotonic or unimodal sequence of rates so, and
    makes no bin smaller: run after the other merges, it keeps what they ensured.

    The merged bins are named by their first original bin and kept in a doubly-linked list;
    the pairs wait in a heap of (loss, first bin of the left one), so the leftmost of equal
    losses comes first, as it is also the leftmost by position. A merge changes the losses
    of the two pairs next to the merged bin only: they get new entries and the old ones go
    stale (an entry holds the version of its pair's loss and is skipped once that changes),
    so the plan takes O(n log n) for n bins.
    """
    # C order: a row's columns lie together whatever table they came from, so the sums along
    # a row add them up alike in the first losses and in the recomputed ones.
    tables = [(kind, np.ascontiguousarray(table, dtype=np.float64)) for kind, table in tables]
    n_bins = tables[0][1].shape[0]
    target = max(max_bins, 1)
    if n_bins <= target:
        return np.arange(n_bins, dtype=np.intp)
    # The binary shares are taken over the totals of all the regular bins, which merges do
    # not change: summed once, not from the merged rows, whose sum may round differently.
    column_totals = [table.sum(axis=0) if kind == "binary" else None for kind, table in tables]
    # The rows of the merged bins, each at the row of its first original bin (the rows of
    # bins merged away are left stale). A merged row is left + right, one addition per
    # column, as the sum of the two rows would give.
    rows = [table.copy() for _, table in tables]
    following = list(range(1, n_bins + 1))  # n_bins: none
    preceding = list(range(-1, n_bins - 1))  # -1: none
    alive = [True] * n_bins
    version = [0] * n_bins  # of the loss of the pair a bin starts

    def losses_from(first: int, last: int) -> np.ndarray:
        """The losses of the pairs of the merged bins ``first`` .. ``last`` (2 or 3 bins)."""
        chain = [first]
        while chain[-1] != last:
            chain.append(following[chain[-1]])
        return _pair_losses(
            [(kind, row[chain]) for (kind, _), row in zip(tables, rows)], criterion, column_totals
        )

    heap = [
        _heap_key(loss, left) + (0,)
        for left, loss in enumerate(_pair_losses(tables, criterion, column_totals).tolist())
    ]
    heapq.heapify(heap)
    n_left = n_bins
    while n_left > target:
        *_, left, pair_version = heapq.heappop(heap)
        if not alive[left] or pair_version != version[left]:
            continue
        right = following[left]
        for row in rows:
            row[left] = row[left] + row[right]
        alive[right] = False
        after = following[right]
        following[left] = after
        if after < n_bins:
            preceding[after] = left
        n_left -= 1
        before = preceding[left]
        first = before if before >= 0 else left
        last = after if after < n_bins else left
        if first == last:
            continue
        losses = losses_from(first, last).tolist()
        if before >= 0:
            version[before] += 1
            heapq.heappush(heap, _heap_key(losses.pop(0), before) + (version[before],))
        version[left] += 1
        if after < n_bins:
            heapq.heappush(heap, _heap_key(losses.pop(0), left) + (version[left],))
    return np.flatnonzero(alive).astype(np.intp)
