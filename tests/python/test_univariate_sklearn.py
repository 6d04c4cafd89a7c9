"""The univariate discretizers against scikit-learn's decision trees fitted on the same single
column: both grow the tree with the same rules (ascending thresholds at midpoints, neighbours
closer than 1e-7 never separated, leftmost of equal splits, impurity decrease weighted by the
node's share of the total weight, best-first growth with a leaf limit and depth-first growth
without), so on data without ties between candidate splits the leaves must partition the
training samples identically and the thresholds must coincide.

Both measure entropy in bits (scikit-learn's tree criterion divides the natural logarithm by
ln 2), so minGainSplit and min_impurity_decrease are on the same scale for every criterion.

Differences by design, kept out of the comparisons:
- With several outputs the impurity is summed here and averaged by scikit-learn: the ranking is
  the same, gains differ by the number of outputs.
- scikit-learn drops samples of weight 0 before it builds the tree; here they stay. They count
  towards minLeafSize, sit in a bin, and a threshold lies midway to the nearest value on either
  side whatever its weight. With minLeafSize 1 the positive-weight samples are still
  partitioned alike (see the last test).
- Non-finite values go to the routing bin here, while scikit-learn sends NaN down one side of
  each split and refuses infinities; the comparisons use finite values only.
"""

import numpy as np
import pytest
from _univariate import float32_around, implied_thresholds, is_classification, train
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

TIE_TOLERANCE = 1e-9
TOLERANCE_STEP = np.float32(1e-7)


# --- Data --------------------------------------------------------------------------------------


def _data(criterion, seed, n, weighted, outputs=1):
    """One feature column (continuous, or coarse with many equal values), labels or targets
    that depend on it with noise, and optional float32 weights."""
    rng = np.random.default_rng(seed)
    if seed % 2:
        x = (rng.integers(0, max(n // 3, 4), n) * 0.25).astype(np.float32)
    else:
        x = rng.normal(size=n).astype(np.float32)
    latent = np.stack(
        [np.sin((2 + o) * x) + rng.normal(scale=0.6, size=n) for o in range(outputs)], axis=1
    )
    if is_classification(criterion):
        y = np.digitize(latent, [-0.4, 0.4]).astype(np.uint64)
    else:
        # Continuous float32 targets: no two samples share a target.
        y = latent.astype(np.float32)
    # float32 weights in [0.25, 4): every sum of a few hundred of them is exact in double.
    w = rng.uniform(0.25, 4.0, n).astype(np.float32) if weighted else None
    return x, (y[:, 0] if outputs == 1 else y), w


# --- A reference of the split search, used only to detect ties ---------------------------------


def _impurity_sums(criterion, y, w):
    """For a node whose samples are sorted by value, per split position c (left = [:c]):
    (weight times impurity of the left part, of the right part, a key that is equal for two
    positions only when both implementations compute the same value for them). Impurities are
    summed over outputs, entropy in bits."""
    n = len(w)
    y = y.reshape(n, -1)
    cw = np.concatenate([[0.0], np.cumsum(w)])
    wl, wr = cw[1:n], cw[n] - cw[1:n]
    if is_classification(criterion):
        impl, impr, keys = np.zeros(n - 1), np.zeros(n - 1), [()] * (n - 1)
        for o in range(y.shape[1]):
            onehot = (y[:, o][:, None] == np.arange(int(y[:, o].max()) + 1)[None, :]) * w[:, None]
            left = np.cumsum(onehot, axis=0)[:-1]
            right = onehot.sum(axis=0) - left
            for part, imp in ((left, impl), (right, impr)):
                p = part / part.sum(axis=1, keepdims=True)
                if criterion == "gini":
                    imp += 1 - (p**2).sum(axis=1)
                else:
                    with np.errstate(divide="ignore", invalid="ignore"):
                        imp -= np.where(p > 0, p * np.log2(np.where(p > 0, p, 1)), 0).sum(axis=1)
            keys = [
                k + (tuple(sorted([tuple(a), tuple(b)])),) for k, a, b in zip(keys, left, right)
            ]
        return impl * wl, impr * wr, keys
    sums_l, sums_r = np.zeros(n - 1), np.zeros(n - 1)
    for o in range(y.shape[1]):
        t = y[:, o].astype(np.float64)
        if criterion == "squared_error":
            s1, s2 = np.cumsum(w * t), np.cumsum(w * t * t)
            sums_l += s2[:-1] - s1[:-1] ** 2 / wl
            sums_r += (s2[-1] - s2[:-1]) - (s1[-1] - s1[:-1]) ** 2 / wr
        else:
            sums_l += [_absolute_deviation(t[:c], w[:c]) for c in range(1, n)]
            sums_r += [_absolute_deviation(t[c:], w[c:]) for c in range(1, n)]
    if criterion == "absolute_error" and np.array_equal(w, np.round(w)):
        # With integral weights every sum of the absolute error is exact, in both
        # implementations and here, and both then divide and multiply by the same weights:
        # positions of exactly equal value compare equal in both, which keep the leftmost.
        return sums_l, sums_r, list(sums_l + sums_r)
    # Continuous targets: two positions never have the same pair of parts.
    return sums_l, sums_r, list(range(n - 1))


def _absolute_deviation(t, w):
    """Sum of w * |t - m| about a weighted median m (any median gives the same sum)."""
    order = np.argsort(t, kind="stable")
    ts, ws = t[order], w[order]
    cw = np.cumsum(ws)
    m = ts[np.searchsorted(cw, cw[-1] / 2, side="right")]
    return float(np.sum(ws * np.abs(ts - m)))


def _node_impurity(criterion, y, w):
    """Impurity of a whole node, summed over outputs, entropy in bits."""
    n = len(w)
    y = y.reshape(n, -1)
    weight = w.sum()
    impurity = 0.0
    for o in range(y.shape[1]):
        if criterion == "absolute_error":
            impurity += _absolute_deviation(y[:, o].astype(np.float64), w) / weight
        elif criterion == "squared_error":
            t = y[:, o].astype(np.float64)
            impurity += float(w @ (t - (w @ t) / weight) ** 2) / weight
        else:
            p = np.bincount(y[:, o].astype(np.int64), weights=w) / weight
            p = p[p > 0]
            impurity += 1 - (p**2).sum() if criterion == "gini" else -(p * np.log2(p)).sum()
    return impurity


class _Ambiguous(Exception):
    """Rounding could settle a decision of the tree either way."""


def _best_gain(criterion, x, y, w, min_leaf, total_weight):
    """(gain of the best split of a node, scale of its gains (the node's share of the total
    weight times its impurity), whether the best position is tied), or None when the node has
    no eligible split. Tied means a second position comes within rounding of the best one with
    different parts: two positions with the same pair of parts compute the same value in both
    implementations, which then both keep the leftmost. A nearly pure node raises
    _Ambiguous: whether it is searched at all is left to rounding."""
    n = len(x)
    if n < 2 or n < 2 * min_leaf:
        return None
    order = np.argsort(x, kind="stable")
    x, y, w = x[order], y[order], w[order]
    c = np.arange(1, n)
    eligible = (c >= min_leaf) & (n - c >= min_leaf) & (x[1:] > x[:-1] + TOLERANCE_STEP)
    impurity = _node_impurity(criterion, y, w)
    if impurity <= 0 or not eligible.any():
        return None
    if impurity < 1e-12:
        raise _Ambiguous("nearly pure node")
    impl, impr, keys = _impurity_sums(criterion, y, w)
    weight = w.sum()
    values = np.where(eligible, -(impl + impr), -np.inf)
    best = int(np.argmax(values))
    near = np.flatnonzero(values >= values[best] - TIE_TOLERANCE * weight * impurity)
    tied = any(keys[i] != keys[best] for i in near)
    share = weight / total_weight
    return share * (impurity + values[best] / weight), share * impurity, tied


def _ambiguous(model, criterion, x, y, w, min_leaf, min_gain, max_depth, max_leaf_nodes):
    """Whether the scikit-learn tree grown on this data passes through a decision that rounding
    could settle either way: two nearly equal best splits of a node it split, a best gain at
    the minimum gain, or (best-first) two nearly equal gains in the frontier."""
    tree = model.tree_
    paths = model.decision_path(x.reshape(-1, 1)).tocsc()
    depth = np.zeros(tree.node_count, dtype=int)
    for node in range(tree.node_count):
        for child in (tree.children_left[node], tree.children_right[node]):
            if child != -1:
                depth[child] = depth[node] + 1
    gains = {}
    for node in range(tree.node_count):
        if max_depth and depth[node] >= max_depth:
            continue
        samples = paths[:, [node]].indices
        try:
            found = _best_gain(criterion, x[samples], y[samples], w[samples], min_leaf, w.sum())
        except _Ambiguous:
            return True
        if found is None:
            continue
        gain, scale, tied = found
        # Tied positions inside a node that stays a leaf change nothing.
        if tied and tree.children_left[node] != -1:
            return True
        if abs(gain - min_gain) <= TIE_TOLERANCE * max(scale, min_gain):
            return True
        if gain + 2.0**-52 >= min_gain:
            gains[node] = gain
    if not max_leaf_nodes:
        return False
    # Replay the best-first growth: a pop whose gain nearly equals another waiting node's
    # depends on how ties are broken.
    frontier = {0: gains[0]} if 0 in gains else {}
    splits = max_leaf_nodes - 1
    while frontier and splits > 0:
        node = max(frontier, key=frontier.get)
        gain = frontier.pop(node)
        if any(abs(gain - other) <= TIE_TOLERANCE * abs(gain) for other in frontier.values()):
            return True
        splits -= 1
        for child in (tree.children_left[node], tree.children_right[node]):
            if child in gains:
                frontier[child] = gains[child]
    return False


# --- The comparison ----------------------------------------------------------------------------


def _fit_sklearn(criterion, x, y, w, min_leaf, min_gain, max_depth, max_leaf_nodes):
    cls = DecisionTreeClassifier if is_classification(criterion) else DecisionTreeRegressor
    model = cls(
        criterion=criterion,
        min_samples_leaf=min_leaf,
        min_impurity_decrease=min_gain,
        max_depth=max_depth or None,
        max_leaf_nodes=max_leaf_nodes or None,
        random_state=0,
    )
    target = y.astype(np.int64) if is_classification(criterion) else y.astype(np.float64)
    return model.fit(x.reshape(-1, 1), target, sample_weight=w)


def _untied_case(criterion, seed, n, weighted, limits, outputs=1):
    """Data of the given kind on which the scikit-learn tree meets no tie; the seed is advanced
    until one is found."""
    for attempt in range(40):
        x, y, w = _data(criterion, 1000 * seed + attempt, n, weighted, outputs)
        model = _fit_sklearn(criterion, x, y, w, **limits)
        weights = np.ones(n) if w is None else w.astype(np.float64)
        if not _ambiguous(model, criterion, x, y, weights, **limits):
            return x, y, w, model
    pytest.fail("no tie-free data set found")


def _leaves(model, X):
    leaf = model.apply(X)
    return {tuple(np.flatnonzero(leaf == node).tolist()) for node in np.unique(leaf)}


def _assert_same_tree(discretizer, model, criterion, x):
    """Equal partitions of the training samples, equal thresholds, equal predictions."""
    X = x.reshape(-1, 1)
    bins = discretizer.getInSampleDiscretizations()
    assert bins[-1].size == 0
    assert {tuple(sorted(b.tolist())) for b in bins[:-1]} == _leaves(model, X)
    assert discretizer.numLeaves == model.tree_.n_leaves

    tree = model.tree_
    sklearn_thresholds = np.sort(tree.threshold[tree.children_left != -1])
    # Both place a threshold at the midpoint, in double, of the two neighbouring values.
    np.testing.assert_allclose(implied_thresholds(x, bins), sklearn_thresholds, rtol=0, atol=1e-12)
    # Our own thresholds: the float32 values on either side of each of scikit-learn's go to
    # the bins on either side.
    for b, threshold in enumerate(sklearn_thresholds):
        below, above = float32_around(threshold)
        assert discretizer.transform(np.array([[below], [above]])).tolist() == [b, b + 1]

    predictions = discretizer.getBinPredictions()
    leaf_of = model.apply(X)
    for b, members in enumerate(bins[:-1]):
        value = tree.value[leaf_of[members[0]]]
        if is_classification(criterion):
            expected = (
                model.classes_[np.argmax(value[0])]
                if value.shape[0] == 1
                else [classes[np.argmax(v)] for classes, v in zip(model.classes_, value)]
            )
            assert np.array_equal(predictions[b], expected)
        else:
            np.testing.assert_allclose(predictions[b], value[:, 0], rtol=2e-6, atol=1e-6)


LIMITS = {
    "unlimited": dict(min_leaf=1, min_gain=0.0, max_depth=0, max_leaf_nodes=0),
    "minLeafSize": dict(min_leaf=6, min_gain=0.0, max_depth=0, max_leaf_nodes=0),
    "maxDepth": dict(min_leaf=1, min_gain=0.0, max_depth=3, max_leaf_nodes=0),
    "maxLeafNodes": dict(min_leaf=1, min_gain=0.0, max_depth=0, max_leaf_nodes=7),
    "both limits": dict(min_leaf=2, min_gain=0.0, max_depth=4, max_leaf_nodes=9),
    "minGainSplit": dict(min_leaf=1, min_gain=0.004, max_depth=0, max_leaf_nodes=0),
}


def _train_ours(criterion, x, y, w, min_leaf, min_gain, max_depth, max_leaf_nodes):
    return train(
        criterion,
        x.reshape(-1, 1),
        y,
        num_classes=3,
        sample_weight=w,
        minLeafSize=min_leaf,
        minGainSplit=min_gain,
        maxDepth=max_depth,
        maxLeafNodes=max_leaf_nodes,
    )


@pytest.mark.parametrize("seed,n", [(0, 30), (1, 90), (2, 200)])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("limits", LIMITS, ids=str)
@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_bins_match_the_sklearn_tree(criterion, limits, weighted, seed, n):
    x, y, w, model = _untied_case(criterion, seed, n, weighted, LIMITS[limits])
    discretizer = _train_ours(criterion, x, y, w, **LIMITS[limits])
    _assert_same_tree(discretizer, model, criterion, x)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("limits", ["unlimited", "maxLeafNodes"])
@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_two_outputs_match_the_sklearn_tree(criterion, limits, seed):
    # Summed and averaged impurities rank splits alike; gains differ by the factor 2, so no
    # minimum gain is compared here.
    x, y, w, model = _untied_case(criterion, seed, 80, True, LIMITS[limits], outputs=2)
    discretizer = _train_ours(criterion, x, y, w, **LIMITS[limits])
    assert discretizer.getBinPredictions().shape == (discretizer.numLeaves, 2)
    _assert_same_tree(discretizer, model, criterion, x)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("limits", ["unlimited", "maxLeafNodes"])
@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_zero_weight_samples_do_not_change_the_partition_of_the_others(criterion, limits, seed):
    # scikit-learn drops the zero-weight samples; here they stay in the tree. A run of them
    # between two weighted values offers extra split positions, all of the same value, of
    # which the leftmost is kept: the weighted samples are split alike, but the threshold lies
    # midway to the zero-weight neighbour, so only the partition is compared.
    # The weighted median differs as well: at an exact half weight it is the midpoint to the
    # next smaller value of the node (counted by samples, whatever their weight) here, to the
    # next smaller positively weighted value in scikit-learn; the absolute error is the same
    # for every point between the two.
    limits = dict(LIMITS[limits], min_gain=1e-7)
    x, y, w = _data(criterion, 500 + seed, 90, True)
    w[np.random.default_rng(seed).random(90) < 0.3] = 0
    positive = np.flatnonzero(w > 0)
    model = _fit_sklearn(criterion, x[positive], y[positive], w[positive], **limits)
    if _ambiguous(
        model, criterion, x[positive], y[positive], w[positive].astype(np.float64), **limits
    ):
        pytest.skip("tied splits")
    discretizer = _train_ours(criterion, x, y, w, **limits)
    bins = discretizer.getInSampleDiscretizations()
    ours = {tuple(sorted(s for s in b.tolist() if w[s] > 0)) for b in bins[:-1]}
    theirs = {
        tuple(positive[list(leaf)].tolist()) for leaf in _leaves(model, x[positive].reshape(-1, 1))
    }
    assert ours - {()} == theirs


def test_weighted_median_at_half_weight_counts_zero_weight_samples():
    # Targets 1, 2, 3 with weights 1, 0, 1: half the weight lies at or below 1 and at or below
    # 2. The median is the midpoint between 3, where the weight first exceeds half, and the
    # next smaller target of the node, 2, whatever its weight. scikit-learn drops the
    # zero-weight sample first and takes the midpoint of 1 and 3.
    X = np.array([[1], [2], [3]], dtype=np.float32)
    y = np.array([1, 2, 3], dtype=np.float32)
    w = np.array([1, 0, 1], dtype=np.float32)
    discretizer = train("absolute_error", X, y, sample_weight=w, maxLeafNodes=1)
    assert discretizer.getBinPredictions().tolist() == [2.5]
    model = DecisionTreeRegressor(criterion="absolute_error", max_depth=1).fit(X, y, w)
    assert model.tree_.value[0, 0, 0] == 2.0
