"""Properties that hold for every training set: each training sample lands in exactly one bin,
counts and weights add up, `transform` of the training data agrees with the in-sample bins,
training is deterministic and forgets earlier training, bins do not depend on the order of the
rows, and weights that are negative or not finite never crash the module.

Data are random shapes and values (NaN, infinities, subnormals, duplicates, signed zeros),
weights (zeros, tiny, large) and growth limits.
"""

import math

import hypothesis.extra.numpy as hnp
import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers

UNTRAINED = "Cannot use discretizer outputs without first training it"
ZERO_WEIGHT_LEAF = "Not possible to have a partition of weight 0 for a decision tree"


def f32(value):
    """The float32 nearest to `value`, as a Python float (Hypothesis wants exact elements)."""
    return float(np.float32(value))


def f32_ulp(value):
    """The spacing of float32 values at `value` (subnormal spacing near zero)."""
    return max(2.0**-149, 2.0 ** (math.frexp(value)[1] - 24))


FMAX = f32(np.finfo(np.float32).max)
SUBNORMAL = f32(1e-45)
SMALLEST_NORMAL = f32(np.finfo(np.float32).tiny)
BELOW_HALF = f32(np.nextafter(np.float32(0.5), np.float32(0)))
TINY = f32(1e-30)
LARGE = f32(1e30)

UNIVARIATE = [
    (Discretizers.UnivariateClassificationDiscretizer, "gini"),
    (Discretizers.UnivariateClassificationDiscretizer, "entropy"),
    (Discretizers.UnivariateRegressionDiscretizer, "squared_error"),
    (Discretizers.UnivariateRegressionDiscretizer, "absolute_error"),
]
CATEGORICAL = [
    (Discretizers.CategoricalClassificationDiscretizer, "gini"),
    (Discretizers.CategoricalClassificationDiscretizer, "entropy"),
    (Discretizers.CategoricalRegressionDiscretizer, "squared_error"),
    (Discretizers.CategoricalRegressionDiscretizer, "absolute_error"),
]


def case_id(param):
    cls, criterion = param
    return f"{cls.__name__}-{criterion}"


def is_classification(cls):
    return cls in (
        Discretizers.UnivariateClassificationDiscretizer,
        Discretizers.CategoricalClassificationDiscretizer,
    )


def is_univariate(cls):
    return cls in (
        Discretizers.UnivariateClassificationDiscretizer,
        Discretizers.UnivariateRegressionDiscretizer,
    )


# --------------------------------------------------------------------------------------------
# Strategies

special_values = st.sampled_from(
    [
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        BELOW_HALF,
        SUBNORMAL,
        -SUBNORMAL,
        SMALLEST_NORMAL,
        FMAX,
        -FMAX,
        math.nan,
        math.inf,
        -math.inf,
    ]
)
# Small integers make duplicates likely; the full float32 range brings everything else.
feature_values = st.one_of(special_values, st.integers(-3, 3).map(float), st.floats(width=32))
indicator_values = st.one_of(
    st.sampled_from([0.0, 1.0]),
    st.sampled_from([0.5, BELOW_HALF, -0.0, SUBNORMAL, 2.0, -1.0, math.nan, math.inf, -math.inf]),
    st.floats(width=32),
)
target_values = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, SUBNORMAL, -SUBNORMAL, FMAX, -FMAX]),
    st.integers(-3, 3).map(float),
    st.floats(width=32, allow_nan=False, allow_infinity=False),
)
# Finite and non-negative: the invariants about weights need them.
good_weights = st.one_of(
    st.sampled_from([0.0, 1.0, 0.5, 2.0, SUBNORMAL, TINY, LARGE]),
    st.floats(min_value=0.0, max_value=1e4, width=32),
)
bad_weights = st.one_of(
    good_weights,
    st.sampled_from([-1.0, -0.5, -SUBNORMAL, -LARGE, math.nan, math.inf, -math.inf]),
    st.floats(width=32),
)
limits = st.fixed_dictionaries(
    {
        "minLeafSize": st.integers(0, 4),
        "minGainSplit": st.sampled_from([0.0, 1e-7, 1e-3]),
        "maxDepth": st.integers(0, 4),
        "maxLeafNodes": st.integers(0, 6),
    }
)


@st.composite
def training_cases(draw, cls, weights=good_weights, max_samples=24):
    """Keyword arguments of one `Train` call of `cls` (plus `numClasses` for classification)."""
    n = draw(st.integers(0, max_samples))
    n_features = draw(st.integers(1, 3))
    elements = feature_values if is_univariate(cls) else indicator_values
    X = draw(hnp.arrays(np.float32, (n, n_features), elements=elements))
    if is_univariate(cls):
        # Only the first entry is used; later ones must be ignored.
        features = draw(st.lists(st.integers(0, n_features - 1), min_size=1, max_size=3))
    else:
        # Repeats and an empty list are both allowed.
        features = draw(st.lists(st.integers(0, n_features - 1), max_size=4))
    outputs = draw(st.integers(0, 3))
    case = {"X": X, "features": np.array(features, dtype=np.uint64)}
    if is_classification(cls):
        low = 1 if is_univariate(cls) else 2
        num_classes = draw(st.lists(st.integers(low, 4), min_size=outputs, max_size=outputs))
        raw = draw(hnp.arrays(np.uint64, (n, outputs), elements=st.integers(0, 11)))
        y = raw % np.array(num_classes, dtype=np.uint64)
        case["numClasses"] = num_classes
    else:
        y = draw(hnp.arrays(np.float32, (n, outputs), elements=target_values))
    if outputs == 1 and draw(st.booleans()):
        y = y[:, 0]
    case["y"] = y
    case["sample_weight"] = draw(st.none() | hnp.arrays(np.float32, n, elements=weights))
    case.update(draw(limits))
    return case


def train(cls, criterion, case):
    model = cls(criterion)
    model.Train(**case)
    return model


def snapshot(model, X):
    """Everything a trained model tells about itself, for exact comparison."""
    return (
        model.numLeaves,
        [b.tolist() for b in model.getInSampleDiscretizations()],
        model.getLeafNodeWeights(),
        model.getBinPredictions(),
        model.transform(X),
    )


def assert_same_snapshot(a, b):
    assert a[:3] == b[:3]
    np.testing.assert_array_equal(a[3], b[3])
    np.testing.assert_array_equal(a[4], b[4])


def weights_of(case):
    n = case["X"].shape[0]
    w = case["sample_weight"]
    return np.ones(n) if w is None else w.astype(np.float64)


def targets_of(case):
    y = case["y"]
    return y[:, None] if y.ndim == 1 else y


def predictions_of(model, outputs):
    """Predictions as a (bins, outputs) array; without outputs every entry reads as 0."""
    predictions = model.getBinPredictions()
    if outputs == 0:
        assert predictions.ndim == 1 and not predictions.any()
        return predictions[:, None][:, :0]
    return predictions.reshape(predictions.shape[0], outputs)


# --------------------------------------------------------------------------------------------
# Checks shared by the properties


def assert_partition(bins, n):
    """Every training sample in exactly one bin."""
    joined = np.concatenate(bins) if bins else np.empty(0, dtype=np.uint64)
    assert joined.dtype == np.uint64
    np.testing.assert_array_equal(np.sort(joined), np.arange(n))


def assert_weights_add_up(bin_weights, bins, w):
    """Each bin's weight is the sum of its samples' weights, and the bins add up to the total.
    Bin weights are differences of running sums, so their error is relative to the total."""
    total = math.fsum(w)
    tolerance = 1e-9 * total
    for weight, samples in zip(bin_weights, bins):
        assert math.isclose(weight, math.fsum(w[samples]), rel_tol=1e-9, abs_tol=tolerance)
    assert math.isclose(math.fsum(bin_weights), total, rel_tol=1e-9, abs_tol=1e-300)


def assert_predictions_fit_bins(cls, criterion, case, model, bins):
    """Each leaf's prediction is the majority class, the weighted mean or a weighted median of
    its training samples, up to the rounding that running sums allow."""
    y = targets_of(case)
    w = weights_of(case)
    outputs = y.shape[1]
    predictions = predictions_of(model, outputs)
    total = math.fsum(w)
    tolerance = 1e-9 * total
    for b in range(model.numLeaves):
        samples = bins[b]
        wb = w[samples]
        weight = math.fsum(wb)
        for j in range(outputs):
            yb = y[samples, j]
            p = predictions[b, j]
            if is_classification(cls):
                classes = case["numClasses"][j]
                class_weights = [math.fsum(wb[yb == c]) for c in range(classes)]
                assert 0 <= p < max(classes, 1)
                assert class_weights[int(p)] >= max(class_weights) - tolerance
            elif weight <= tolerance:
                continue  # too light for its running sums to say anything
            elif criterion == "squared_error":
                mean = math.fsum(wb * yb.astype(np.float64)) / weight
                scale = math.fsum(np.abs(w * y[:, j].astype(np.float64)))
                # One float32 step for the narrowing, plus the error of the running sums.
                assert abs(float(p) - mean) <= f32_ulp(mean) + 1e-9 * scale / weight
            else:
                # The midpoint rule takes a weight within 1e-12 of half as exactly half (an
                # absolute tolerance, which matters only for very light bins).
                half = weight / 2 + tolerance + 1e-12
                assert yb.min() <= p <= yb.max()
                assert math.fsum(wb[yb < p]) <= half
                assert math.fsum(wb[yb > p]) <= half


def zero_weight_leaf_possible(case):
    """Whether some range of sorted finite samples can weigh 0: a zero weight, or a weight too
    small to change a running sum of the others."""
    column = case["X"][:, int(case["features"][0])]
    w = weights_of(case)[np.isfinite(column)]
    if w.size == 0:
        return False
    return bool((w == 0).any()) or float(w.min()) <= math.fsum(w) * 2.0**-52


def check_univariate(cls, criterion, case, model):
    X = case["X"]
    n = X.shape[0]
    column = X[:, int(case["features"][0])]
    finite = np.isfinite(column)
    L = model.numLeaves
    bins = model.getInSampleDiscretizations()
    assert L >= 1
    assert len(bins) == len(model.getLeafNodeWeights()) == L + 1
    assert len(model.getBinPredictions()) == L
    assert_partition(bins, n)
    # Non-finite values and only they go to the routing bin, in index order.
    np.testing.assert_array_equal(bins[L], np.flatnonzero(~finite))
    for b in range(L):
        values = column[bins[b]]
        assert values.size >= 1 and np.isfinite(values).all()
        assert (np.diff(values) >= 0).all()  # listed from the lowest value to the highest
    for b in range(L - 1):
        # Neighbours closer than 1e-7 (in single precision) are never separated.
        assert column[bins[b]].max() + np.float32(1e-7) < column[bins[b + 1]].min()

    if case["maxLeafNodes"]:
        assert L <= case["maxLeafNodes"]
    if case["maxDepth"]:
        assert L <= 2 ** case["maxDepth"]
    if L > 1:
        assert min(len(bins[b]) for b in range(L)) >= case["minLeafSize"]

    assert_weights_add_up(model.getLeafNodeWeights(), bins, weights_of(case))
    assert_predictions_fit_bins(cls, criterion, case, model, bins)

    bins_of_training = model.transform(X)
    assert bins_of_training.dtype == np.uint64 and bins_of_training.shape == (n,)
    for b, samples in enumerate(bins):
        assert (bins_of_training[samples] == b).all()


def check_categorical(cls, criterion, case, model):
    X = case["X"]
    n = X.shape[0]
    features = case["features"].astype(np.intp)
    L = model.numLeaves
    bins = model.getInSampleDiscretizations()
    bin_weights = model.getLeafNodeWeights()
    assert L >= 1
    assert len(bins) == len(bin_weights) == L + 1
    predictions = model.getBinPredictions()
    assert len(predictions) == L + 1 and not np.any(predictions[L])
    # The routing bin holds no training sample.
    assert bins[L].size == 0 and bin_weights[L] == 0.0
    assert_partition(bins, n)

    present = X[:, features] >= np.float32(0.5)
    # A chain: leaf b < L - 1 holds the samples that have its category, and no later leaf
    # holds any sample that has it.
    for b in range(L - 1):
        later = np.concatenate(bins[b + 1 : L]).astype(np.intp)
        assert any(
            present[bins[b], i].all() and not present[later, i].any() for i in range(len(features))
        )
    assert L <= len(set(features.tolist())) + 1
    if case["maxLeafNodes"]:
        assert L <= case["maxLeafNodes"]
    if case["maxDepth"]:
        assert L <= case["maxDepth"] + 1
    if L > 1:
        assert min(len(bins[b]) for b in range(L)) >= case["minLeafSize"]

    assert_weights_add_up(bin_weights, bins, weights_of(case))
    assert_predictions_fit_bins(cls, criterion, case, model, bins)

    # transform agrees with training for samples that have a trained category; the others go
    # to the routing bin.
    bins_of_training = model.transform(X)
    assert bins_of_training.dtype == np.uint64 and bins_of_training.shape == (n,)
    has_category = present.any(axis=1)
    for b, samples in enumerate(bins):
        expected = np.where(has_category[samples], b, L)
        np.testing.assert_array_equal(bins_of_training[samples], expected)


# --------------------------------------------------------------------------------------------
# Properties


@pytest.mark.parametrize("param", UNIVARIATE, ids=case_id)
@given(data=st.data())
def test_univariate_bins_partition_the_training_samples(param, data):
    cls, criterion = param
    case = data.draw(training_cases(cls))
    model = cls(criterion)
    column = case["X"][:, int(case["features"][0])]
    if not np.isfinite(column).any():
        model.Train(**case)
        assert model.numLeaves == 0
        with pytest.raises(RuntimeError, match=UNTRAINED):
            model.getInSampleDiscretizations()
        return
    if criterion == "squared_error" and zero_weight_leaf_possible(case):
        try:
            model.Train(**case)
        except RuntimeError as error:
            assert str(error) == ZERO_WEIGHT_LEAF
            return
    else:
        model.Train(**case)
    check_univariate(cls, criterion, case, model)

    # Fresh values fall into bins in the order of the values, and a value inside the range of
    # a bin's training values falls into that bin.
    fresh = data.draw(hnp.arrays(np.float32, 12, elements=feature_values))
    X_new = np.zeros((fresh.size, case["X"].shape[1]), dtype=np.float32)
    X_new[:, int(case["features"][0])] = fresh
    new_bins = model.transform(X_new)
    L = model.numLeaves
    finite = np.isfinite(fresh)
    assert (new_bins[~finite] == L).all()
    order = np.argsort(fresh[finite], kind="stable")
    assert (np.diff(new_bins[finite][order].astype(np.int64)) >= 0).all()
    train_bins = model.getInSampleDiscretizations()
    for value, b in zip(fresh[finite], new_bins[finite]):
        assert b < L
        for other in range(L):
            values = column[train_bins[other]]
            if values.min() <= value <= values.max():
                assert b == other


@pytest.mark.parametrize("param", CATEGORICAL, ids=case_id)
@given(data=st.data())
def test_categorical_bins_partition_the_training_samples(param, data):
    cls, criterion = param
    case = data.draw(training_cases(cls))
    model = train(cls, criterion, case)
    check_categorical(cls, criterion, case, model)


@pytest.mark.parametrize("param", UNIVARIATE + CATEGORICAL, ids=case_id)
@given(data=st.data())
def test_training_is_deterministic_and_forgets_earlier_training(param, data):
    cls, criterion = param
    case = data.draw(training_cases(cls), label="case")
    earlier = data.draw(training_cases(cls), label="earlier")
    fresh = cls(criterion)
    retrained = cls(criterion)
    outcomes = []
    for model in (fresh, retrained):
        if model is retrained:
            try:
                model.Train(**earlier)
            except RuntimeError:
                pass  # a zero-weight squared-error leaf; the next Train must not care
        try:
            model.Train(**case)
        except RuntimeError as error:
            outcomes.append(str(error))
            continue
        outcomes.append(snapshot(model, case["X"]) if model.numLeaves else "untrained")
    if isinstance(outcomes[0], tuple):
        assert isinstance(outcomes[1], tuple)
        assert_same_snapshot(outcomes[0], outcomes[1])
        # The same object trained again on the same data says the same.
        fresh.Train(**case)
        assert_same_snapshot(outcomes[0], snapshot(fresh, case["X"]))
    elif outcomes[0] == "untrained":
        # No finite value: a univariate discretizer is left untrained, whatever came before.
        assert outcomes[1] == "untrained"
        with pytest.raises(RuntimeError, match=UNTRAINED):
            retrained.getLeafNodeWeights()
    else:
        assert outcomes == [ZERO_WEIGHT_LEAF, ZERO_WEIGHT_LEAF]


def same_bins_after_permutation(model, permuted_model, permutation):
    """Bins of the permuted rows, mapped back to the original row numbers, as sets."""
    bins = [set(b.tolist()) for b in model.getInSampleDiscretizations()]
    permuted = [set(permutation[b].tolist()) for b in permuted_model.getInSampleDiscretizations()]
    assert permuted == bins


@pytest.mark.parametrize("param", UNIVARIATE, ids=case_id)
@given(data=st.data())
def test_univariate_bins_do_not_depend_on_row_order(param, data):
    cls, criterion = param
    # Distinct feature values (-0 and +0 count as one): the sorted order of the finite samples,
    # and with it every sum and every tie between candidate splits, is then the same whatever
    # the order of the rows.
    finite = st.floats(width=32, allow_nan=False, allow_infinity=False)
    values = data.draw(st.lists(finite, min_size=1, max_size=24, unique_by=lambda v: v + 0.0))
    missing = data.draw(st.lists(st.sampled_from([math.nan, math.inf, -math.inf]), max_size=3))
    X = np.array(values + missing, dtype=np.float32)[:, None]
    n = X.shape[0]
    case = {
        "X": X,
        "features": np.array([0], dtype=np.uint64),
        "sample_weight": data.draw(
            hnp.arrays(np.float32, n, elements=st.floats(f32(0.01), 100, width=32))
        ),
    }
    if is_classification(cls):
        case["numClasses"] = 3
        case["y"] = data.draw(hnp.arrays(np.uint64, n, elements=st.integers(0, 2)))
    else:
        case["y"] = data.draw(
            hnp.arrays(np.float32, (n, 2), elements=st.floats(-100, 100, width=32))
        )
    case.update(data.draw(limits))
    permutation = np.array(data.draw(st.permutations(range(n))), dtype=np.uint64)
    permuted = dict(
        case,
        X=X[permutation],
        y=case["y"][permutation],
        sample_weight=case["sample_weight"][permutation],
    )

    model = train(cls, criterion, case)
    permuted_model = train(cls, criterion, permuted)
    same_bins_after_permutation(model, permuted_model, permutation)
    # Identical sorted data give identical leaf weights and predictions.
    L = model.numLeaves
    assert permuted_model.getLeafNodeWeights()[:L] == model.getLeafNodeWeights()[:L]
    np.testing.assert_array_equal(permuted_model.getBinPredictions(), model.getBinPredictions())


@pytest.mark.parametrize("param", CATEGORICAL, ids=case_id)
@given(data=st.data())
def test_categorical_bins_do_not_depend_on_row_order(param, data):
    cls, criterion = param
    # Small integer targets and weights keep every sum exact, so scores and gains are the same
    # numbers whatever the order in which samples are added; ties between features are then
    # broken by the feature order alone, which a permutation of the rows does not touch.
    n = data.draw(st.integers(1, 24))
    n_features = data.draw(st.integers(1, 4))
    X = data.draw(
        hnp.arrays(np.float32, (n, n_features), elements=st.sampled_from([0.0, 1.0, 0.5, math.nan]))
    )
    features = data.draw(st.lists(st.integers(0, n_features - 1), min_size=1, max_size=4))
    case = {
        "X": X,
        "features": np.array(features, dtype=np.uint64),
        "sample_weight": data.draw(
            hnp.arrays(np.float32, n, elements=st.integers(0, 3).map(float))
        ),
    }
    if is_classification(cls):
        case["numClasses"] = 3
        case["y"] = data.draw(hnp.arrays(np.uint64, n, elements=st.integers(0, 2)))
    else:
        case["y"] = data.draw(
            hnp.arrays(np.float32, (n, 2), elements=st.integers(-5, 5).map(float))
        )
    case.update(data.draw(limits))
    permutation = np.array(data.draw(st.permutations(range(n))), dtype=np.uint64)
    permuted = dict(
        case,
        X=X[permutation],
        y=case["y"][permutation],
        sample_weight=case["sample_weight"][permutation],
    )

    model = train(cls, criterion, case)
    permuted_model = train(cls, criterion, permuted)
    same_bins_after_permutation(model, permuted_model, permutation)
    assert permuted_model.getLeafNodeWeights() == model.getLeafNodeWeights()
    np.testing.assert_array_equal(permuted_model.getBinPredictions(), model.getBinPredictions())


@pytest.mark.parametrize("param", UNIVARIATE + CATEGORICAL, ids=case_id)
@given(data=st.data())
def test_negative_and_non_finite_weights_never_crash(param, data):
    cls, criterion = param
    case = data.draw(training_cases(cls, weights=bad_weights))
    model = cls(criterion)
    try:
        model.Train(**case)
    except RuntimeError as error:
        # The one refusal that weights can cause: a squared-error leaf whose weight is not
        # positive has no mean.
        assert is_univariate(cls) and criterion == "squared_error"
        assert str(error) == ZERO_WEIGHT_LEAF
        return
    if model.numLeaves == 0:
        assert is_univariate(cls)  # no finite feature value
        return
    n = case["X"].shape[0]
    bins = model.getInSampleDiscretizations()
    assert len(bins) == len(model.getLeafNodeWeights()) == model.numLeaves + 1
    assert_partition(bins, n)
    bins_of_training = model.transform(case["X"])
    if is_univariate(cls):
        for b, samples in enumerate(bins):
            assert (bins_of_training[samples] == b).all()
    else:
        present = (case["X"][:, case["features"].astype(np.intp)] >= np.float32(0.5)).any(axis=1)
        for b, samples in enumerate(bins):
            assert (
                bins_of_training[samples] == np.where(present[samples], b, model.numLeaves)
            ).all()


SKLEARN = {
    "gini": lambda **kw: DecisionTreeClassifier(criterion="gini", **kw),
    "entropy": lambda **kw: DecisionTreeClassifier(criterion="entropy", **kw),
    "squared_error": lambda **kw: DecisionTreeRegressor(criterion="squared_error", **kw),
    "absolute_error": lambda **kw: DecisionTreeRegressor(criterion="absolute_error", **kw),
}


@pytest.mark.parametrize("param", UNIVARIATE, ids=case_id)
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(2, 40),
    min_leaf=st.integers(0, 4),
    max_depth=st.integers(0, 4),
    max_leaves=st.sampled_from([0, 2, 3, 4, 6]),
)
def test_univariate_bins_are_the_leaves_of_sklearn_tree(
    param, seed, n, min_leaf, max_depth, max_leaves
):
    cls, criterion = param
    # Random distinct values spaced far apart, continuous weights and targets: equal gains are
    # practically impossible, so both trees must choose the same splits.
    rng = np.random.default_rng(seed)
    x = rng.choice(100_000, size=n, replace=False).astype(np.float32)
    w = rng.uniform(0.5, 2.0, n).astype(np.float32)
    if is_classification(cls):
        y = rng.integers(0, 3, n).astype(np.uint64)
        extra = {"numClasses": 3}
    else:
        y = rng.normal(size=n).astype(np.float32)
        extra = {}
    model = cls(criterion)
    model.Train(
        x[:, None],
        np.array([0], dtype=np.uint64),
        y,
        **extra,
        minLeafSize=min_leaf,
        minGainSplit=0.0,
        maxDepth=max_depth,
        maxLeafNodes=max_leaves,
        sample_weight=w,
    )
    tree = SKLEARN[criterion](
        min_samples_leaf=max(min_leaf, 1),
        max_depth=max_depth or None,
        max_leaf_nodes=max_leaves or None,
        random_state=0,
    )
    target = y.astype(np.int64) if is_classification(cls) else y.astype(np.float64)
    tree.fit(x[:, None].astype(np.float64), target, sample_weight=w.astype(np.float64))
    leaves = tree.apply(x[:, None])
    expected = {frozenset(np.flatnonzero(leaves == leaf).tolist()) for leaf in np.unique(leaves)}
    bins = model.getInSampleDiscretizations()
    note(f"ours: {[b.tolist() for b in bins]}")
    assert bins[-1].size == 0
    assert {frozenset(b.tolist()) for b in bins[:-1]} == expected
