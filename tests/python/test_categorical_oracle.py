"""The categorical discretizers against a brute-force model of the chain, and the invariants
that every trained categorical discretizer keeps."""

import _categorical_reference as ref
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers

CRITERIA = ["gini", "entropy", "squared_error", "absolute_error"]
# Indicator values: present ones (>= 0.5 in single precision, +inf included) and absent ones
# (just below 0.5, NaN, -inf).
PRESENT = np.array([1.0, 0.5, 2.0, np.inf], dtype=np.float32)
ABSENT = np.array(
    [0.0, np.nextafter(np.float32(0.5), np.float32(0)), -1.0, np.nan, -np.inf], dtype=np.float32
)


def random_problem(seed, criterion):
    """Indicator data with a category signal. Weights are dyadic and targets small integers, so
    every sum is exact and the model's choices must agree with the module's exactly."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 61))
    n_cat = int(rng.integers(1, 7))
    width = n_cat + int(rng.integers(0, 2))  # sometimes a column that is never listed
    X = rng.choice(ABSENT, size=(n, width), p=[0.7, 0.1, 0.05, 0.1, 0.05])
    for s in range(n):
        k = rng.choice([0, 1, 2, 3], p=[0.2, 0.5, 0.2, 0.1])  # categories of the sample
        cats = rng.choice(n_cat, size=min(k, n_cat), replace=False)
        X[s, cats] = rng.choice(PRESENT, size=len(cats), p=[0.7, 0.1, 0.1, 0.1])
    has = X[:, :n_cat] >= np.float32(0.5)
    first = np.where(has.any(axis=1), has.argmax(axis=1), n_cat)  # first category, or none

    outputs = int(rng.integers(1, 3))
    if criterion in ("gini", "entropy"):
        classes = rng.integers(2, 5, size=outputs)
        # Each category leans towards a class of its own.
        lean = rng.integers(0, classes, size=(n_cat + 1, outputs))
        noise = rng.integers(0, classes, size=(n, outputs))
        y = np.where(rng.random((n, outputs)) < 0.7, lean[first], noise).astype(np.uint64)
        num_classes = [int(c) + int(rng.integers(0, 2)) for c in classes]  # unused classes too
    else:
        lean = rng.integers(-4, 5, size=(n_cat + 1, outputs))
        y = (lean[first] + rng.integers(-2, 3, size=(n, outputs))).astype(np.float32)
        num_classes = None
    if outputs == 1 and rng.random() < 0.5:
        y = y[:, 0]

    weights = None
    if rng.random() < 0.8:
        weights = rng.choice(
            np.array([0, 0.5, 1, 1, 1, 2, 3, -1], dtype=np.float32),
            size=n,
            p=[0.1, 0.1, 0.2, 0.2, 0.2, 0.1, 0.07, 0.03],
        )

    listed = width if rng.random() < 0.5 else int(rng.integers(0, width + 1))
    features = rng.permutation(width)[:listed].tolist()
    if features and rng.random() < 0.2:
        features.insert(int(rng.integers(0, len(features) + 1)), int(rng.choice(features)))
    limits = {"minLeafSize": 1, "minGainSplit": 1e-7, "maxDepth": 0, "maxLeafNodes": 0}
    if rng.random() < 0.6:
        limits = {
            "minLeafSize": int(rng.choice([0, 1, 2, 3])),
            "minGainSplit": float(rng.choice([1e-7, 0.0, 0.02, -1.0])),
            "maxDepth": int(rng.choice([0, 0, 1, 2, 3])),
            "maxLeafNodes": int(rng.choice([0, 0, 1, 2, 3, 5])),
        }
    return X, features, y, num_classes, weights, limits


def fit(criterion, X, features, y, num_classes, weights, limits):
    features = np.asarray(features, dtype=np.uint64)
    if criterion in ("gini", "entropy"):
        d = Discretizers.CategoricalClassificationDiscretizer(criterion)
        d.Train(X, features, y, num_classes, sample_weight=weights, **limits)
    else:
        d = Discretizers.CategoricalRegressionDiscretizer(criterion)
        d.Train(X, features, y, sample_weight=weights, **limits)
    return d


def check_invariants(d, X, features, weights):
    """Bins partition the training samples; counts and weights add up; the routing bin is
    empty; transform agrees with the in-sample bins."""
    n = X.shape[0]
    w = [1.0] * n if weights is None else [float(v) for v in weights]
    bins = [b.tolist() for b in d.getInSampleDiscretizations()]
    assert len(bins) == d.numLeaves + 1 >= 2
    assert bins[-1] == []
    assert sorted(s for b in bins for s in b) == list(range(n))
    assert all(b == sorted(b) for b in bins)
    # The module adds each bin's weights in sample order, as done here.
    assert d.getLeafNodeWeights() == [ref.weight_sum(b, w) for b in bins]

    predictions = d.getBinPredictions()
    assert predictions.shape[0] == len(bins)
    assert not predictions[-1].any()

    # A sample with any trained category is routed to its training bin; one with none goes to
    # the routing bin (in training it sat in the last leaf).
    in_sample = np.empty(n, dtype=np.int64)
    for b, samples in enumerate(bins):
        in_sample[samples] = b
    has_category = (X[:, features] >= np.float32(0.5)).any(axis=1)
    expected = np.where(has_category, in_sample, len(bins) - 1)
    assert d.transform(X).tolist() == expected.tolist()


def expected_for(seed, criterion):
    X, features, y, num_classes, weights, limits = random_problem(seed, criterion)
    return (
        X,
        features,
        y,
        num_classes,
        weights,
        limits,
        ref.reference(
            X,
            features,
            y,
            criterion,
            num_classes,
            limits["minLeafSize"],
            limits["minGainSplit"],
            limits["maxDepth"],
            limits["maxLeafNodes"],
            weights,
        ),
    )


@pytest.mark.parametrize("criterion", CRITERIA)
@pytest.mark.parametrize("seed", range(60))
def test_bins_match_the_brute_force_chain(criterion, seed):
    X, features, y, num_classes, weights, limits, expected = expected_for(seed, criterion)
    d = fit(criterion, X, features, y, num_classes, weights, limits)
    check_invariants(d, X, features, weights)

    assert [b.tolist() for b in d.getInSampleDiscretizations()] == expected["bins"] + [[]]
    assert d.numLeaves == len(expected["bins"])
    assert d.getLeafNodeWeights() == expected["weights"] + [0.0]

    predictions = d.getBinPredictions()
    assert predictions.dtype == (np.uint64 if num_classes else np.float32)
    outputs = len(expected["predictions"][0])
    assert predictions.ndim == (2 if outputs > 1 else 1)
    rows = predictions.reshape(len(predictions), -1)
    for row, acceptable in zip(rows, expected["predictions"]):
        assert all(value in options for value, options in zip(row.tolist(), acceptable))

    # Routing follows the chain: a sample goes to the bin of the first chosen category it has.
    probe_bins = d.transform(X).tolist()
    chosen = expected["chosen"]
    present = ref.present_table(X)
    for s, bin_ in enumerate(probe_bins):
        if not any(present[f][s] for f in features):
            assert bin_ == len(expected["bins"])
        else:
            first = [i for i, f in enumerate(chosen) if present[f][s]]
            assert bin_ == (first[0] if first else len(chosen))


@pytest.mark.parametrize("criterion", CRITERIA)
def test_the_random_problems_reach_the_cases_that_matter(criterion):
    # The comparison above is only worth its time if the problems grow long chains, stop for
    # every reason, and route samples that have several chosen categories.
    lengths, stops, several = [], set(), 0
    for seed in range(60):
        X, features, y, num_classes, weights, limits, expected = expected_for(seed, criterion)
        lengths.append(len(expected["chosen"]))
        stops.add(expected["stop"])
        present = np.array(ref.present_table(X), dtype=bool).reshape(X.shape[1], -1)
        several += bool((present[expected["chosen"]].sum(axis=0) >= 2).any())
    assert max(lengths) >= 4 and lengths.count(0) >= 5 and several >= 5
    assert stops == {"pure", "maxDepth", "no split", "maxLeafNodes", "minGainSplit"}


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error"])
@pytest.mark.parametrize("seed", range(15))
def test_first_split_and_impurities_agree_with_scikit_learn(criterion, seed):
    # A scikit-learn stump on 0/1 indicators splits the root on the category of greatest
    # impurity decrease, as the first link of the chain does; its impurities are the model's
    # divided by the number of outputs (scikit-learn averages, the module sums).
    rng = np.random.default_rng(10_000 + seed)
    n, width, outputs = int(rng.integers(10, 80)), int(rng.integers(2, 7)), int(rng.integers(1, 3))
    X = (rng.random((n, width)) < rng.uniform(0.1, 0.6, width)).astype(np.float32)
    signal = X @ rng.integers(0, 3, size=(width, outputs))
    weights = rng.integers(1, 4, size=n).astype(np.float32)
    if criterion == "squared_error":
        y = (signal + rng.integers(-1, 2, size=(n, outputs))).astype(np.float32)
        stump = DecisionTreeRegressor(max_depth=1, random_state=0)
        model = ref.RegressionModel(y, [float(v) for v in weights], criterion)
        num_classes = None
    else:
        y = np.minimum(signal + (rng.random((n, outputs)) < 0.3), 3).astype(np.uint64)
        stump = DecisionTreeClassifier(criterion=criterion, max_depth=1, random_state=0)
        num_classes = [4] * outputs
        model = ref.ClassificationModel(y, num_classes, [float(v) for v in weights], criterion)
    stump.fit(
        X,
        y.astype(np.float64) if num_classes is None else y.astype(np.int64),
        sample_weight=weights,
    )
    tree = stump.tree_
    everything = list(range(n))
    assert model.score(everything) == pytest.approx(tree.impurity[0] * outputs, rel=1e-9, abs=1e-12)
    assert tree.node_count == 3
    f = int(tree.feature[0])
    present = ref.present_table(X)
    sk_present = [s for s in everything if present[f][s]]
    sk_absent = [s for s in everything if not present[f][s]]
    # Node 1 is scikit-learn's left child (X <= threshold): the samples without category f.
    assert model.score(sk_absent) == pytest.approx(tree.impurity[1] * outputs, rel=1e-9, abs=1e-12)
    assert model.score(sk_present) == pytest.approx(tree.impurity[2] * outputs, rel=1e-9, abs=1e-12)

    d = fit(criterion, X, list(range(width)), y, num_classes, weights, {"maxLeafNodes": 2})
    first_bin = d.getInSampleDiscretizations()[0].tolist()
    chosen = next(g for g in range(width) if [s for s in everything if present[g][s]] == first_bin)

    def gain_of(g):
        return ref.best_split(model, present, everything, [g], 1)[0]

    # Categories of equal gain may be chosen differently; their gains must agree.
    assert gain_of(chosen) == pytest.approx(gain_of(f), rel=1e-9, abs=1e-12)


@st.composite
def problems(draw):
    """Any indicator matrix, any finite weights (negative ones included) and any targets."""
    criterion = draw(st.sampled_from(CRITERIA))
    n = draw(st.integers(0, 40))
    width = draw(st.integers(1, 5))
    values = st.one_of(
        st.sampled_from([0.0, 1.0, np.nan]),
        st.floats(-2, 3, width=32),
        st.sampled_from([np.inf, -np.inf, 0.5]),
    )
    X = draw(hnp.arrays(np.float32, (n, width), elements=values))
    features = draw(st.lists(st.integers(0, width - 1), max_size=width + 1))
    outputs = draw(st.integers(1, 2))
    if criterion in ("gini", "entropy"):
        num_classes = draw(st.lists(st.integers(2, 4), min_size=outputs, max_size=outputs))
        y = np.stack(
            [draw(hnp.arrays(np.uint64, n, elements=st.integers(0, k - 1))) for k in num_classes],
            axis=1,
        )
    else:
        num_classes = None
        y = draw(hnp.arrays(np.float32, (n, outputs), elements=st.floats(-100, 100, width=32)))
    weights = draw(
        st.one_of(
            st.none(),
            hnp.arrays(
                np.float32, n, elements=st.one_of(st.just(0.0), st.floats(-1, 10, width=32))
            ),
        )
    )
    limits = {
        "minLeafSize": draw(st.integers(0, 3)),
        "minGainSplit": draw(st.sampled_from([1e-7, 0.0, -1.0, 0.05])),
        "maxDepth": draw(st.integers(0, 3)),
        "maxLeafNodes": draw(st.integers(0, 4)),
    }
    return criterion, X, features, y, num_classes, weights, limits


@given(problems())
def test_invariants_hold_for_any_problem(problem):
    criterion, X, features, y, num_classes, weights, limits = problem
    d = fit(criterion, X, features, y, num_classes, weights, limits)
    check_invariants(d, X, features, weights)
    n_leaves = d.numLeaves
    if limits["maxLeafNodes"]:
        assert n_leaves <= limits["maxLeafNodes"]
    if limits["maxDepth"]:
        assert n_leaves <= limits["maxDepth"] + 1
    assert n_leaves <= len(set(features)) + 1
