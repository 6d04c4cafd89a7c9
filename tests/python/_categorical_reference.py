"""A small brute-force model of the categorical discretizers, used as a test oracle.

It grows the same chain as the module: at each step the candidate category with the largest
weighted impurity decrease is peeled off into a bin, and the samples left over at the end form
one more bin. Every sum is taken in the module's order (sample order, class order, output
order) so that, on data whose sums are exact (small integer targets, dyadic weights), the gains
and the choices agree bit for bit with the module.
"""

import math

import numpy as np

EPS = 2.0**-52
HALF = np.float32(0.5)


def present_table(X):
    """present[f][s]: sample s has category f (a single-precision value >= 0.5; NaN never)."""
    X = np.asarray(X, dtype=np.float32)
    return (X >= HALF).T.tolist()


def weight_sum(samples, w):
    total = 0.0
    for s in samples:
        total += w[s]
    return total


# ----------------------------------------------------------------------------- criteria


def gini(counts):
    total = 0.0
    for c in counts:
        if not c:
            continue
        s = 0.0
        for v in c:
            s += v
        if s <= 0.0:
            continue
        squares = 0.0
        for v in c:
            p = v / s
            squares += p * p
        total += 1.0 - squares
    return total


def entropy(counts):
    total = 0.0
    for c in counts:
        if not c:
            continue
        s = 0.0
        for v in c:
            s += v
        if s <= 0.0:
            continue
        for v in c:
            if not v > 0.0:
                continue
            p = v / s
            total -= p * math.log2(p)
    return total


def squared_error(moments, weight):
    if weight <= 0.0:
        return 0.0
    total = 0.0
    for s1, s2 in moments:
        mean = s1 / weight
        total += ((s2 - (mean + mean) * s1) + mean * (weight * mean)) / weight
    return total


def _absolute_error_presorted(values, weights):
    """(median, mean absolute deviation) of an ascending list, with the midpoint rule."""
    if not values:
        return 0.0, 0.0
    s = 0.0
    for w in weights:
        if w < 0.0:
            return 0.0, 0.0
        s += w
    if s <= 0.0:
        return 0.0, 0.0
    t = 0.0
    for v, w in zip(values, weights):
        t += w * v
    half = s * 0.5
    before = 0.0
    before_wy = 0.0
    k = len(values) - 1
    for i, (v, w) in enumerate(zip(values, weights)):
        # k is the first index whose cumulative weight exceeds half (strictly).
        if before + w > half:
            k = i
            break
        before += w
        before_wy += w * v
    median = values[k]
    # The weight below k equals half: the median lies midway between two values.
    if k > 0 and abs(before - half) <= 1e-12:
        median = (values[k - 1] + values[k]) * 0.5
    mae = ((t - before_wy) - (s - before) * median + (before * median - before_wy)) / s
    return median, mae


def absolute_error(values, weights):
    """(medians, mae) of an unsorted list.

    The module sorts with an unstable sort, so among equal values the zero weights may come
    before or after the others; that can move the midpoint (never the deviation, which is exact
    on exact data). Both orders are evaluated and every median that one of them gives is
    returned.
    """
    results = []
    for zeros_first in (True, False):
        order = sorted(
            range(len(values)), key=lambda i: (values[i], (weights[i] != 0.0) == zeros_first)
        )
        results.append(
            _absolute_error_presorted([values[i] for i in order], [weights[i] for i in order])
        )
    medians = {r[0] for r in results}
    assert results[0][1] == results[1][1], "data with inexact sums: use dyadic weights"
    return medians, results[0][1]


# ----------------------------------------------------------------------------- criterion models


class ClassificationModel:
    def __init__(self, y, num_classes, w, criterion):
        y = np.asarray(y)
        y = y.reshape(len(y), -1) if y.ndim == 1 else y
        self.labels = [[int(v) for v in y[:, j]] for j in range(y.shape[1])]
        self.num_classes = list(num_classes)
        self.w = w
        self.impurity = {"gini": gini, "entropy": entropy}[criterion]

    def counts(self, samples):
        counts = [[0.0] * k for k in self.num_classes]
        for s in samples:
            for j, labels in enumerate(self.labels):
                counts[j][labels[s]] += self.w[s]
        return counts

    def score(self, samples):
        if not samples or weight_sum(samples, self.w) <= 0.0:
            return 0.0
        return self.impurity(self.counts(samples))

    def predict(self, samples):
        """One set of acceptable values per output."""
        result = []
        for c in self.counts(samples):
            best = 0
            for k in range(1, len(c)):
                if c[k] > c[best]:
                    best = k
            result.append({best})
        return result


class RegressionModel:
    def __init__(self, y, w, criterion):
        y = np.asarray(y, dtype=np.float32)
        y = y.reshape(len(y), -1) if y.ndim == 1 else y
        self.targets = [[float(v) for v in y[:, j]] for j in range(y.shape[1])]
        self.w = w
        self.criterion = criterion

    def moments(self, samples):
        moments = []
        for targets in self.targets:
            s1 = s2 = 0.0
            for s in samples:
                a = self.w[s] * targets[s]
                s1 += a
                s2 += targets[s] * a
            moments.append((s1, s2))
        return moments

    def score(self, samples):
        if not samples:
            return 0.0
        total = weight_sum(samples, self.w)
        if total <= 0.0:
            return 0.0
        if self.criterion == "squared_error":
            return squared_error(self.moments(samples), total)
        ws = [self.w[s] for s in samples]
        return sum_in_order(absolute_error([t[s] for s in samples], ws)[1] for t in self.targets)

    def predict(self, samples):
        if self.criterion == "squared_error":
            total = weight_sum(samples, self.w)
            if not total > 0.0:
                return [{np.float32(0.0)} for _ in self.targets]
            return [{np.float32(s1 / total)} for s1, _ in self.moments(samples)]
        ws = [self.w[s] for s in samples]
        return [
            {np.float32(m) for m in absolute_error([t[s] for s in samples], ws)[0]}
            for t in self.targets
        ]


def sum_in_order(values):
    total = 0.0
    for v in values:
        total += v
    return total


# ----------------------------------------------------------------------------- the chain


def best_split(model, present, samples, features, min_leaf_size):
    """(gain, feature, present samples, absent samples) of the best split, or None."""
    parent = model.score(samples)
    total = weight_sum(samples, model.w)
    if not samples or total <= 0.0 or not features:
        return None
    best, best_gain = None, -math.inf
    for f in features:
        pres = [s for s in samples if present[f][s]]
        absent = [s for s in samples if not present[f][s]]
        if len(pres) < min_leaf_size or len(absent) < min_leaf_size:
            continue
        w_p = weight_sum(pres, model.w)
        w_a = weight_sum(absent, model.w)
        s_a = model.score(absent)
        s_p = model.score(pres)
        g = parent - (s_p * w_p + s_a * w_a) / total
        # Only a strictly greater gain replaces the best: the first of equal gains stays, and a
        # NaN gain never qualifies.
        if g > best_gain:
            best, best_gain = (g, f, pres, absent), g
    return best


def grow_chain(
    model, present, n, features, min_leaf_size=1, min_gain_split=1e-7, max_depth=0, max_leaf_nodes=0
):
    """Training samples of each leaf in bin order, the chosen features in chain order, and why
    the chain stopped."""
    leaves, chosen = [], []
    samples, candidates, depth = list(range(n)), list(features), 0
    while True:
        if model.score(samples) <= EPS:
            stop = "pure"
            break
        if max_depth and depth >= max_depth:
            stop = "maxDepth"
            break
        split = best_split(model, present, samples, candidates, min_leaf_size)
        if split is None:
            stop = "no split"
            break
        # The leaf limit counts the leaves so far (every split adds one); the gain must reach
        # minGainSplit within the tolerance.
        if max_leaf_nodes and len(leaves) + 1 >= max_leaf_nodes:
            stop = "maxLeafNodes"
            break
        gain, f, pres, absent = split
        if min_gain_split > EPS + gain:
            stop = "minGainSplit"
            break
        leaves.append(pres)
        chosen.append(f)
        samples, depth = absent, depth + 1
        candidates = [g for g in candidates if g != f]
    leaves.append(samples)
    return leaves, chosen, stop


def reference(
    X,
    features,
    y,
    criterion,
    num_classes=None,
    min_leaf_size=1,
    min_gain_split=1e-7,
    max_depth=0,
    max_leaf_nodes=0,
    sample_weight=None,
):
    """Expected bins (training samples per leaf, routing bin excluded), chosen features, leaf
    weights and acceptable predictions (per leaf, one set per output)."""
    X = np.asarray(X, dtype=np.float32)
    n = X.shape[0]
    w = (
        [1.0] * n
        if sample_weight is None
        else [float(v) for v in np.asarray(sample_weight, dtype=np.float32)]
    )
    if criterion in ("gini", "entropy"):
        model = ClassificationModel(y, num_classes, w, criterion)
    else:
        model = RegressionModel(y, w, criterion)
    present = present_table(X)
    leaves, chosen, stop = grow_chain(
        model,
        present,
        n,
        [int(f) for f in features],
        min_leaf_size,
        min_gain_split,
        max_depth,
        max_leaf_nodes,
    )
    return {
        "bins": leaves,
        "chosen": chosen,
        "stop": stop,
        "weights": [weight_sum(leaf, w) for leaf in leaves],
        "predictions": [model.predict(leaf) for leaf in leaves],
        "root_gain": (
            best_split(model, present, list(range(n)), list(features), min_leaf_size) or (None,)
        )[0],
    }
