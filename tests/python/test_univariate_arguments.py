"""Argument checks and conversions of `Train` of the two univariate classes, and what a refused
or degenerate `Train` leaves behind."""

import numpy as np
import pytest
from _univariate import (
    ALL_CRITERIA,
    FEATURE0,
    UNTRAINED,
    fit,
    is_classification,
    make,
    snapshot,
    train,
)

import Discretizers

X_SHAPE = "X must be a 2D numpy array with shape (N_samples, N_features)"
FEATURES_SHAPE = "features must be a 1D numpy array"
Y_SHAPE = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
Y_LENGTH = "y length must match X.shape[0]"
NUM_CLASSES_BOOL = "numClasses cannot be bool"
NUM_CLASSES_TYPE = "numClasses must be an int or a sequence of ints"
NUM_CLASSES_LENGTH = "numClasses sequence length must match the number of outputs (y.shape[1])"
CAST_PREFIX = "Unable to cast Python instance of type "
WEIGHT_SHAPE = "sample_weights must be a 1D numpy array"
WEIGHT_LENGTH = "sample_weights length must match X.shape[0]"

# Eight samples on two columns; column 0 separates the labels / targets in three groups, so
# every criterion grows more than one leaf.
X = np.array([[1, 9], [2, 8], [3, 7], [4, 6], [5, 5], [6, 4], [7, 3], [8, 2]], dtype=np.float32)
LABELS = np.array([0, 0, 0, 1, 1, 2, 2, 2], dtype=np.uint64)
TARGETS = np.array([1.0, 1.5, 1.0, 10.0, 11.0, 30.0, 31.0, 29.0], dtype=np.float32)
PROBE = np.array([[0.5], [2.5], [4.5], [8.5], [np.nan], [np.inf]], dtype=np.float32)


def _y(criterion):
    return LABELS if is_classification(criterion) else TARGETS


def _call(discretizer, criterion, X_=X, features=FEATURE0, y=None, num_classes=3, **kwargs):
    """Calls `Train` with the given arguments, filling in valid defaults."""
    y = _y(criterion) if y is None else y
    if is_classification(criterion):
        return discretizer.Train(X_, features, y, num_classes, **kwargs)
    return discretizer.Train(X_, features, y, **kwargs)


def _trained(criterion, **kwargs):
    discretizer = make(criterion)
    _call(discretizer, criterion, **kwargs)
    return discretizer


def _outputs(discretizer):
    return snapshot(discretizer, PROBE)


def _assert_untrained(discretizer):
    assert discretizer.numLeaves == 0
    for method in (
        discretizer.getLeafNodeWeights,
        discretizer.getInSampleDiscretizations,
        discretizer.getBinPredictions,
        lambda: discretizer.transform(PROBE),
    ):
        with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
            method()


# --- Conversions made by the binding library ------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize(
    "keyword,value",
    [
        ("minLeafSize", -1),
        ("minLeafSize", 1.0),
        ("maxDepth", 2.0),
        ("maxLeafNodes", -3),
        ("maxLeafNodes", 2**64),
        ("minGainSplit", "0.1"),
        ("minGainSplit", None),
    ],
)
def test_unconvertible_scalar_is_a_type_error_before_any_shape_check(criterion, keyword, value):
    # X is one-dimensional as well: the binding library refuses the call before the body runs.
    with pytest.raises(TypeError):
        _call(make(criterion), criterion, X_=X[:, 0], **{keyword: value})


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_largest_unsigned_limits_are_accepted(criterion):
    # 2^64 - 1 for every limit: the root cannot be split (minLeafSize) and nothing overflows.
    discretizer = _trained(
        criterion, minLeafSize=2**64 - 1, maxDepth=2**64 - 1, maxLeafNodes=2**64 - 1
    )
    assert discretizer.numLeaves == 1


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_integer_min_gain_split_zero_is_accepted_as_zero(criterion):
    # The only split has a gain far below the default 1e-7 but above 0.
    Xs = np.arange(4, dtype=np.float32).reshape(-1, 1)
    y = np.array([0, 0, 1e-7, 1e-7], dtype=np.float32)
    assert train(criterion, Xs, y).numLeaves == 1
    assert train(criterion, Xs, y, minGainSplit=0).numLeaves == 2
    assert train(criterion, Xs, y, minGainSplit=np.float32(0)).numLeaves == 2


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_array_likes_are_converted(criterion):
    reference = _outputs(_trained(criterion))
    y = _y(criterion)
    converted = make(criterion)
    _call(
        converted,
        criterion,
        X_=X.astype(np.float64).tolist(),
        features=np.array([0], dtype=np.int64),
        y=y.tolist(),
        num_classes=3,
        sample_weight=[1] * len(X),
    )
    assert _outputs(converted) == reference

    # Any memory order and strides: Fortran order, and views that skip rows and columns.
    wide = np.zeros((16, 4), dtype=np.float32)
    wide[::2, 2] = X[:, 0]
    targets = np.zeros((16, 3), dtype=y.dtype)
    targets[::2, 1] = y
    weights = np.zeros(24, dtype=np.float32)
    weights[::3] = 1
    strided = make(criterion)
    _call(
        strided,
        criterion,
        X_=np.asfortranarray(wide[::2, 2:]),
        y=targets[::2, 1:2],
        sample_weight=weights[::3],
        num_classes=np.array([3, 7])[:1],
    )
    assert _outputs(strided) == reference


# --- Shapes of X, features and y, in the order they are checked ------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize(
    "arguments,message",
    [
        (dict(X_=X[:, 0]), X_SHAPE),
        (dict(X_=X[None]), X_SHAPE),
        # The X message wins over wrong features and a wrong y.
        (dict(X_=X[:, 0], features=np.zeros((1, 1)), y=np.zeros((8, 1, 1))), X_SHAPE),
        (dict(features=np.zeros((1, 1))), FEATURES_SHAPE),
        (dict(features=np.uint64(0)), FEATURES_SHAPE),
        (dict(features=np.zeros((1, 1)), y=np.zeros(9)), FEATURES_SHAPE),
        (dict(y=np.zeros((8, 1, 1))), Y_SHAPE),
        (dict(y=np.float32(0)), Y_SHAPE),
        (dict(y=np.zeros(9)), Y_LENGTH),
        (dict(y=np.zeros(7)), Y_LENGTH),
        (dict(y=np.zeros((9, 1))), Y_LENGTH),
        (dict(y=np.zeros((1, 8))), Y_LENGTH),
    ],
)
def test_shape_errors(criterion, arguments, message):
    with pytest.raises(ValueError) as info:
        _call(make(criterion), criterion, **arguments)
    assert str(info.value) == message


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_y_of_one_column_equals_y_of_one_dimension(criterion):
    flat = _outputs(_trained(criterion))
    column = _outputs(_trained(criterion, y=_y(criterion)[:, None]))
    assert column == flat
    assert np.asarray(column["predictions"]).ndim == 1


def test_three_classification_outputs_keep_their_columns():
    # Column o of y is output o: each leaf predicts, per output, the majority class of the
    # column with that index. Output 2 is the reverse of output 0, so a transposition mix-up
    # shows.
    y = np.stack([LABELS, (LABELS == 1).astype(np.uint64), 2 - LABELS], axis=1)
    discretizer = train("gini", X, y, num_classes=(3, 2, 3))
    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == np.uint64
    assert predictions.shape == (discretizer.numLeaves, 3)
    for b, samples in enumerate(discretizer.getInSampleDiscretizations()[:-1]):
        expected = [
            np.bincount(y[samples, o].astype(np.int64), minlength=3).argmax() for o in range(3)
        ]
        assert predictions[b].tolist() == expected


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_three_regression_outputs_keep_their_columns(criterion):
    y = np.stack([TARGETS, -2 * TARGETS, np.float32(100) - TARGETS], axis=1)
    discretizer = train(criterion, X, y)
    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == np.float32
    assert predictions.shape == (discretizer.numLeaves, 3)
    assert discretizer.numLeaves > 1
    for b, samples in enumerate(discretizer.getInSampleDiscretizations()[:-1]):
        # Leaves of odd size in this data, so mean and weighted median are both exact.
        reducer = np.mean if criterion == "squared_error" else np.median
        np.testing.assert_allclose(predictions[b], reducer(y[samples], axis=0), rtol=1e-6)


# --- numClasses -------------------------------------------------------------------------------

Y3 = np.stack([LABELS % 2, LABELS, (LABELS + 1) % 2], axis=1).astype(np.uint64)


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize(
    "num_classes",
    [
        4,
        (2, 3, 5),
        [3, 3, 3],
        np.array([2, 3, 4]),
        np.array([3, 3, 3], dtype=np.uint8),
        np.int64(3),
        np.uint8(3),
        range(3, 6),
    ],
    ids=repr,
)
def test_accepted_num_classes(criterion, num_classes):
    discretizer = make(criterion)
    discretizer.Train(X, FEATURE0, Y3, num_classes)
    assert discretizer.getBinPredictions().shape == (discretizer.numLeaves, 3)


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize(
    "y,num_classes,error,message",
    [
        (Y3, True, ValueError, NUM_CLASSES_BOOL),
        (Y3, False, ValueError, NUM_CLASSES_BOOL),
        # A NumPy bool is neither a Python bool nor integral nor iterable.
        (Y3, np.True_, ValueError, NUM_CLASSES_TYPE),
        (Y3, 3.0, ValueError, NUM_CLASSES_TYPE),
        (Y3, np.float64(3), ValueError, NUM_CLASSES_TYPE),
        (Y3, None, ValueError, NUM_CLASSES_TYPE),
        (Y3, [2, 3], ValueError, NUM_CLASSES_LENGTH),
        (Y3, [3, 3, 3, 3], ValueError, NUM_CLASSES_LENGTH),
        (LABELS, [3, 3], ValueError, NUM_CLASSES_LENGTH),
        (LABELS, [], ValueError, NUM_CLASSES_LENGTH),
        (Y3, -2, RuntimeError, CAST_PREFIX),
        (Y3, 2**64, RuntimeError, CAST_PREFIX),
        (Y3, [3, 2.0, 3], RuntimeError, CAST_PREFIX),
        (Y3, [3, -1, 3], RuntimeError, CAST_PREFIX),
        (Y3, "333", RuntimeError, CAST_PREFIX),
    ],
    ids=lambda v: repr(v) if not isinstance(v, np.ndarray) else f"y{v.shape}",
)
def test_refused_num_classes(criterion, y, num_classes, error, message):
    with pytest.raises(error) as info:
        make(criterion).Train(X, FEATURE0, y, num_classes)
    if message == CAST_PREFIX:
        assert str(info.value).startswith(CAST_PREFIX)
        assert str(info.value).endswith(
            " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES"
            " or compile in debug mode for details)"
        )
    else:
        assert str(info.value) == message


def test_num_classes_iteration_error_propagates_unchanged():
    class Failing:
        def __iter__(self):
            return self

        def __next__(self):
            raise ZeroDivisionError("from the iterator")

    with pytest.raises(ZeroDivisionError, match="^from the iterator$"):
        make("gini").Train(X, FEATURE0, LABELS, Failing())


def test_true_inside_a_sequence_counts_as_one_class():
    y = np.stack([np.zeros(8, dtype=np.uint64), LABELS], axis=1)
    discretizer = make("gini")
    discretizer.Train(X, FEATURE0, y, [True, 3])
    assert discretizer.getBinPredictions()[:, 0].tolist() == [0] * discretizer.numLeaves
    # With one class for output 0, a label 1 there is out of range.
    y[0, 0] = 1
    with pytest.raises(ValueError, match=r"^y contains a class label >= numClasses for output 0$"):
        make("gini").Train(X, FEATURE0, y, [True, 3])


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize(
    "num_classes,output", [(2, 1), ((3, 3, 1), 2), ((3, 1, 2), 1), ((0, 5, 5), 0), ((1, 2, 1), 0)]
)
def test_label_not_below_its_class_count_is_refused(criterion, num_classes, output):
    # Y3 uses labels 0..1, 0..2 and 0..1 in its three columns; the first output with a label
    # out of range is named.
    with pytest.raises(ValueError) as info:
        make(criterion).Train(X, FEATURE0, Y3, num_classes)
    assert str(info.value) == f"y contains a class label >= numClasses for output {output}"


def test_negative_label_wraps_around_and_is_refused():
    labels = LABELS.astype(np.int64)
    labels[4] = -1
    with pytest.raises(ValueError, match=r"^y contains a class label >= numClasses for output 0$"):
        make("gini").Train(X, FEATURE0, labels, 3)


def test_largest_label_of_an_output_needs_only_one_more_class():
    discretizer = make("entropy")
    discretizer.Train(X, FEATURE0, Y3, (2, 3, 2))
    assert discretizer.numLeaves > 1


# --- sample_weight ----------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_sample_weight_none_equals_unit_weights(criterion):
    unweighted = _outputs(_trained(criterion))
    assert _outputs(_trained(criterion, sample_weight=np.ones(8, dtype=np.float32))) == unweighted
    assert _outputs(_trained(criterion, sample_weight=[1] * 8)) == unweighted
    assert unweighted["weights"][-1] == 0.0 and sum(unweighted["weights"]) == 8.0


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_sample_weight_list_is_used(criterion):
    weights = [1, 2, 3, 4, 5, 6, 7, 8.5]
    discretizer = _trained(criterion, sample_weight=weights)
    bins = discretizer.getInSampleDiscretizations()
    assert discretizer.getLeafNodeWeights() == [float(sum(weights[s] for s in b)) for b in bins]


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize(
    "weights,message",
    [
        (1.0, WEIGHT_SHAPE),
        (np.float32(2), WEIGHT_SHAPE),
        (np.ones((8, 1)), WEIGHT_SHAPE),
        (np.ones((1, 8)), WEIGHT_SHAPE),
        (np.ones(7), WEIGHT_LENGTH),
        ([], WEIGHT_LENGTH),
        (np.ones(9), WEIGHT_LENGTH),
    ],
    ids=repr,
)
def test_refused_sample_weight(criterion, weights, message):
    with pytest.raises(ValueError) as info:
        _call(make(criterion), criterion, sample_weight=weights)
    assert str(info.value) == message


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_sample_weight_that_numpy_cannot_convert_raises_numpys_error(criterion):
    with pytest.raises(ValueError, match="could not convert string to float"):
        _call(make(criterion), criterion, sample_weight="heavy")
    with pytest.raises(ValueError, match="could not convert string to float"):
        _call(make(criterion), criterion, sample_weight=["a"] * 8)


# --- features ---------------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_only_the_first_feature_is_used(criterion):
    # Column 1 is column 0 reversed, so the bins differ between the two columns.
    on_column_1 = _trained(criterion, features=np.array([1], dtype=np.uint64))
    several = _trained(criterion, features=np.array([1, 0, 7, 2**63], dtype=np.uint64))
    probe = np.array([[0, 9.5], [0, 2.5], [0, np.nan], [np.nan, 5.5]], dtype=np.float32)
    assert snapshot(several, probe) == snapshot(on_column_1, probe)
    assert snapshot(on_column_1, probe) != snapshot(_trained(criterion), probe)


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_empty_features_is_an_index_error(criterion):
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        _call(make(criterion), criterion, features=np.array([], dtype=np.uint64))


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize(
    "features,columns",
    [
        (np.array([2], dtype=np.uint64), 2),
        (np.array([1], dtype=np.uint64), 1),
        (np.array([0], dtype=np.uint64), 0),
        (np.array([2**64 - 1], dtype=np.uint64), 2),
        # A negative int64 index wraps around to 2^64 - 1 in the cast to uint64.
        (np.array([-1]), 2),
    ],
    ids=repr,
)
def test_feature_beyond_the_columns_of_X_is_refused(criterion, features, columns):
    with pytest.raises(ValueError, match=r"^features\(0\) must be < X.n_rows$"):
        _call(make(criterion), criterion, X_=X[:, :columns], features=features)


# --- What a refused Train leaves behind ---------------------------------------------------------


def _bad_calls(criterion):
    """Refused calls, from the binding library's conversions to the discretizer's checks."""
    calls = {
        "type error": dict(minLeafSize=-1),
        "X not 2-D": dict(X_=X[:, 0]),
        "features not 1-D": dict(features=np.zeros((1, 1))),
        "y 3-D": dict(y=np.zeros((8, 1, 1))),
        "y too long": dict(y=np.zeros(9)),
        "scalar weight": dict(sample_weight=1.0),
        "short weights": dict(sample_weight=np.ones(7)),
        "string weights": dict(sample_weight="heavy"),
        "empty features": dict(features=np.array([], dtype=np.uint64)),
        "feature out of range": dict(features=np.array([2], dtype=np.uint64)),
    }
    if is_classification(criterion):
        calls.update(
            {
                "bool numClasses": dict(num_classes=True),
                "float numClasses": dict(num_classes=[3.0]),
                "label out of range": dict(num_classes=2),
            }
        )
    else:
        targets = TARGETS.copy()
        targets[3] = np.nan
        calls["NaN target"] = dict(y=targets)
        targets = TARGETS.copy()
        targets[7] = -np.inf
        calls["infinite target"] = dict(y=targets)
    if criterion == "squared_error":
        # Fails while the leaves are turned into bins, after the tree has been grown.
        calls["zero total weight"] = dict(sample_weight=np.zeros(8))
    return calls


@pytest.mark.parametrize(
    "criterion,case",
    [(criterion, case) for criterion in ALL_CRITERIA for case in _bad_calls(criterion)],
)
def test_refused_train_leaves_a_trained_discretizer_unchanged(criterion, case):
    # First trained on column 1 with weights, so a leak of the new call's feature, routing bin
    # or weights would show in the outputs.
    discretizer = make(criterion)
    Xn = X.copy()
    Xn[[1, 5], 1] = [np.nan, -np.inf]
    _call(
        discretizer,
        criterion,
        X_=Xn,
        features=np.array([1], dtype=np.uint64),
        sample_weight=np.arange(1, 9, dtype=np.float32),
        maxLeafNodes=3,
    )
    probe = np.array([[0, 1.5], [0, 8.5], [0, np.nan], [np.nan, 4.0]], dtype=np.float32)
    before = snapshot(discretizer, probe)
    with pytest.raises((TypeError, ValueError, IndexError, RuntimeError)):
        _call(discretizer, criterion, **_bad_calls(criterion)[case])
    assert snapshot(discretizer, probe) == before


@pytest.mark.parametrize(
    "criterion,case",
    [(criterion, case) for criterion in ALL_CRITERIA for case in _bad_calls(criterion)],
)
def test_refused_train_leaves_a_new_discretizer_untrained(criterion, case):
    discretizer = make(criterion)
    with pytest.raises((TypeError, ValueError, IndexError, RuntimeError)):
        _call(discretizer, criterion, **_bad_calls(criterion)[case])
    _assert_untrained(discretizer)


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_retraining_replaces_every_output(criterion):
    discretizer = _trained(criterion, features=np.array([1], dtype=np.uint64), maxLeafNodes=2)
    _call(discretizer, criterion)
    assert _outputs(discretizer) == _outputs(_trained(criterion))


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize(
    "column", [[np.nan] * 8, [np.inf, -np.inf, np.nan, np.inf, np.nan, -np.inf, np.inf, np.nan]]
)
def test_feature_without_finite_values_leaves_the_discretizer_untrained(criterion, column):
    Xn = X.copy()
    Xn[:, 1] = column
    features = np.array([1], dtype=np.uint64)
    fresh = make(criterion)
    assert _call(fresh, criterion, X_=Xn, features=features) is None
    _assert_untrained(fresh)

    trained = _trained(criterion)
    assert _call(trained, criterion, X_=Xn, features=features) is None
    _assert_untrained(trained)
    # And it can be trained again afterwards.
    _call(trained, criterion)
    assert _outputs(trained) == _outputs(_trained(criterion))


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_zero_samples_leave_the_discretizer_untrained(criterion):
    discretizer = make(criterion)
    y = np.zeros(0, dtype=np.uint64 if is_classification(criterion) else np.float32)
    fit(discretizer, criterion, np.zeros((0, 2), dtype=np.float32), y, num_classes=2)
    _assert_untrained(discretizer)


def test_regression_targets_must_be_finite():
    for bad in (np.nan, np.inf, -np.inf):
        for criterion in ("squared_error", "absolute_error"):
            targets = np.stack([TARGETS, TARGETS], axis=1)
            targets[5, 1] = bad
            with pytest.raises(ValueError, match="^y must not contain NaN or infinite values$"):
                make(criterion).Train(X, FEATURE0, targets)


def test_non_finite_target_of_a_routed_sample_is_refused_too():
    # The sample's feature value is NaN, so it would only reach the routing bin's statistics.
    Xn = X.copy()
    Xn[2, 0] = np.nan
    targets = TARGETS.copy()
    targets[2] = np.inf
    with pytest.raises(ValueError, match="^y must not contain NaN or infinite values$"):
        Discretizers.UnivariateRegressionDiscretizer().Train(Xn, FEATURE0, targets)
