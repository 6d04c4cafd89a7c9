"""Behaviour of CategoricalClassificationDiscretizer and CategoricalRegressionDiscretizer seen
from Python: the chain of category bins, routing, growth limits, weights, argument errors and
what a refused or failed Train leaves behind."""

import _categorical_reference as ref
import numpy as np
import pytest

import Discretizers

CLS = Discretizers.CategoricalClassificationDiscretizer
REG = Discretizers.CategoricalRegressionDiscretizer
NAN = np.nan
UNTRAINED = "Cannot use discretizer outputs without first training it"


def u64(values):
    return np.asarray(values, dtype=np.uint64)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def train(criterion, X, features, y, num_classes=2, **kwargs):
    """A discretizer of the criterion's class trained on the arguments."""
    if criterion in ("gini", "entropy"):
        d = CLS(criterion)
        d.Train(f32(X), u64(features), u64(y), num_classes, **kwargs)
    else:
        d = REG(criterion)
        d.Train(f32(X), u64(features), f32(y), **kwargs)
    return d


def bins(d):
    return [b.tolist() for b in d.getInSampleDiscretizations()]


def snapshot(d, probe):
    """Everything a trained discretizer shows, for before/after comparisons."""
    return (
        d.numLeaves,
        bins(d),
        d.getLeafNodeWeights(),
        d.getBinPredictions().tolist(),
        d.transform(probe).tolist(),
    )


# A chain of three categories. Columns: 0 = c, 1 = a, 2 = b, 3 = d. Class 1 (target 10) is
# spread over a (6 samples), b (4) and c (3, one shared with b); class 0 over d (1) and the
# samples with no category. The gains order the chain a, b, c whatever the column order; the
# rest is then pure, so d is never chosen.
CHAIN_ROWS = (
    [([0, 1, 0, 0], 1)] * 5
    + [([NAN, 1, NAN, NAN], 1)]  # a, the other columns missing
    + [([0, 0, 1, 0], 1)] * 3
    + [([1, 0, 1, 0], 1)]  # b and c: c is listed first, b is chosen first
    + [([1, 0, 0, 0], 1)] * 2
    + [([0, 0, 0, 1], 0)]  # d only: a category that is never chosen
    + [([0, 0, 0, 0], 0)] * 4
    + [([NAN, NAN, NAN, NAN], 0)]
)
CHAIN_X = f32([r for r, _ in CHAIN_ROWS])
CHAIN_Y = np.array([c for _, c in CHAIN_ROWS])
CHAIN_FEATURES = [0, 1, 2, 3]
A, B, C, REST, ROUTING = 0, 1, 2, 3, 4
CHAIN_BINS = [[0, 1, 2, 3, 4, 5], [6, 7, 8, 9], [10, 11], [12, 13, 14, 15, 16, 17]]
CHAIN_CRITERIA = ["gini", "entropy", "squared_error"]


def train_chain(criterion="gini", **kwargs):
    y = CHAIN_Y if criterion in ("gini", "entropy") else CHAIN_Y * 10.0
    return train(criterion, CHAIN_X, CHAIN_FEATURES, y, **kwargs)


@pytest.fixture
def chain():
    return train_chain()


# ----------------------------------------------------------------------------- main paths


@pytest.mark.parametrize("criterion", CHAIN_CRITERIA)
def test_categories_become_bins_in_the_order_chosen(criterion):
    d = train_chain(criterion)
    assert d.numLeaves == 4
    assert bins(d) == CHAIN_BINS + [[]]
    assert d.getLeafNodeWeights() == [6.0, 4.0, 2.0, 6.0, 0.0]
    expected = [1, 1, 1, 0, 0] if criterion != "squared_error" else [10, 10, 10, 0, 0]
    assert d.getBinPredictions().tolist() == expected


@pytest.mark.parametrize(
    "row, expected",
    [
        ([0, 1, 0, 0], A),
        ([1, 1, 1, 1], A),  # every category: the one chosen first wins
        ([1, 0, 1, 0], B),  # b and c, c listed first: b was chosen first
        ([1, 0, 0, NAN], C),
        ([0, 0, 0, 1], REST),  # only a category never chosen: the rest bin
        ([0, 0, 0, 0], ROUTING),  # no category at all: the routing bin
        ([NAN, NAN, NAN, NAN], ROUTING),
        ([0.5, 0, 0, 0], C),  # 0.5 itself is present
        ([np.nextafter(np.float32(0.5), np.float32(0)), 0, 0, 0], ROUTING),
        ([np.inf, 0, 0, 0], C),  # +inf is >= 0.5
        ([-np.inf, 0, 0, 0], ROUTING),
    ],
    ids=repr,
)
def test_transform_routes_one_sample(chain, row, expected):
    assert chain.transform(f32([row])).tolist() == [expected]


def test_float64_input_is_rounded_to_float32_before_the_test():
    # 0.49999999999 is below 0.5 as a double but rounds to 0.5f, so the sample has category c.
    d = train_chain()
    X = np.array([[0.49999999999, 0, 0, 0]], dtype=np.float64)
    assert d.transform(X).tolist() == [C]


def test_training_samples_without_category_are_in_the_rest_bin_but_route_to_the_routing_bin(chain):
    # Samples 13..17 have no category (17 is all NaN): in training they belong to the last leaf;
    # transform sends them to the routing bin. Sample 12 (only d) stays in the rest bin.
    assert chain.transform(CHAIN_X).tolist() == [A] * 6 + [B] * 4 + [C] * 2 + [REST] + [ROUTING] * 5


@pytest.mark.parametrize(
    "criterion, y, prediction",
    [
        ("gini", [1] * 4, 1),
        ("entropy", [1] * 4, 1),
        ("squared_error", [2.5] * 4, 2.5),
        ("absolute_error", [2.5] * 4, 2.5),
    ],
)
def test_one_class_gives_one_leaf_and_the_routing_bin(criterion, y, prediction):
    X = [[1, 0], [0, 1], [1, 1], [0, 0]]
    d = train(criterion, X, [0, 1], y)
    assert d.numLeaves == 1
    assert bins(d) == [[0, 1, 2, 3], []]
    assert d.getLeafNodeWeights() == [4.0, 0.0]
    assert d.getBinPredictions().tolist() == [prediction, 0]
    assert d.transform(f32(X)).tolist() == [0, 0, 0, 1]


def test_regression_predicts_the_weighted_mean_or_the_weighted_median():
    # One leaf (no features): mean 26.5; median 2.5 by the midpoint rule (the weight below
    # 3 equals half the total).
    X = np.zeros((4, 1), dtype=np.float32)
    y = [1, 2, 3, 100]
    assert train("squared_error", X, [], y).getBinPredictions().tolist() == [26.5, 0.0]
    assert train("absolute_error", X, [], y).getBinPredictions().tolist() == [2.5, 0.0]
    # Weights 3 and 1: the cumulative weight passes half at the first value, no midpoint.
    d = train("absolute_error", X[:2], [], [1, 10], sample_weight=[3, 1])
    assert d.getBinPredictions().tolist() == [1.0, 0.0]


@pytest.mark.parametrize(
    "criterion, y, expected",
    [
        ("gini", [[1, 2], [0, 2]], [[1, 2], [0, 2], [0, 0]]),
        ("squared_error", [[1.0, 5.0], [3.0, 5.0]], [[1.0, 5.0], [3.0, 5.0], [0.0, 0.0]]),
    ],
)
def test_several_outputs_give_one_prediction_row_per_bin(criterion, y, expected):
    # Three samples of each category; the second output is constant. The routing bin's row is
    # all zeros.
    X = np.repeat(f32([[1, 0], [0, 1]]), 3, axis=0)
    d = train(criterion, X, [0, 1], np.repeat(np.array(y), 3, axis=0), num_classes=[2, 3])
    predictions = d.getBinPredictions()
    assert predictions.dtype == (np.uint64 if criterion == "gini" else np.float32)
    assert predictions.tolist() == expected
    assert d.numLeaves == 2


# ----------------------------------------------------------------------------- growth limits


@pytest.mark.parametrize(
    "limits, expected",
    [
        ({"maxLeafNodes": 1}, [list(range(18))]),
        ({"maxLeafNodes": 2}, [CHAIN_BINS[0], list(range(6, 18))]),
        ({"maxLeafNodes": 3}, [CHAIN_BINS[0], CHAIN_BINS[1], list(range(10, 18))]),
        ({"maxLeafNodes": 4}, CHAIN_BINS),
        ({"maxLeafNodes": 9}, CHAIN_BINS),
        ({"maxDepth": 1}, [CHAIN_BINS[0], list(range(6, 18))]),
        ({"maxDepth": 2}, [CHAIN_BINS[0], CHAIN_BINS[1], list(range(10, 18))]),
        ({"maxDepth": 3}, CHAIN_BINS),
        ({"maxDepth": 2, "maxLeafNodes": 2}, [CHAIN_BINS[0], list(range(6, 18))]),
        ({"minGainSplit": 0.2}, [list(range(18))]),  # above the root's best gain of 1/9
        ({"minLeafSize": 3}, [CHAIN_BINS[0], CHAIN_BINS[1], list(range(10, 18))]),  # c has 2 left
        ({"minLeafSize": 7}, [list(range(18))]),
    ],
    ids=repr,
)
def test_growth_limits(limits, expected):
    d = train_chain(**limits)
    assert bins(d) == expected + [[]]
    assert d.numLeaves == len(expected)
    # Fewer category bins: samples of unchosen categories fall into the rest bin.
    rest, routing = len(expected) - 1, len(expected)
    probe = f32([[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 0, 0]])
    assert d.transform(probe).tolist() == [min(C, rest), rest, routing]


def test_min_gain_split_is_reached_within_the_tolerance():
    gain = ref.reference(CHAIN_X, CHAIN_FEATURES, CHAIN_Y, "gini", [2])["root_gain"]
    assert gain == pytest.approx(1 / 9)
    assert train_chain(minGainSplit=gain).numLeaves == 4
    assert train_chain(minGainSplit=gain + 2.0**-53).numLeaves == 4
    assert train_chain(minGainSplit=gain + 1e-12).numLeaves == 1


# ----------------------------------------------------------------------------- edge cases


@pytest.mark.parametrize(
    "criterion, y, prediction",
    [
        ("gini", [0, 0, 1, 1], 0.0),
        ("entropy", [0, 0, 1, 1], 0.0),
        ("squared_error", [0, 0, 2, 2], 1.0),
        ("absolute_error", [0, 0, 2, 2], 1.0),
    ],
)
@pytest.mark.parametrize("column, present_first", [(0, True), (1, False)])
def test_min_leaf_size_zero_allows_a_split_with_an_empty_side(
    criterion, y, prediction, column, present_first
):
    # Column 0: every sample has the category; column 1: none has it. Such a split has gain
    # exactly 0 (sums are exact here), so it is made only with minLeafSize 0 and a minGainSplit
    # of 0. The empty side is a leaf with no samples, weight 0 and the prediction 0.
    X = [[1, 0]] * 4
    d = train(criterion, X, [column], y, minLeafSize=0, minGainSplit=0.0)
    everything, nothing = [0, 1, 2, 3], []
    leaves = [everything, nothing] if present_first else [nothing, everything]
    assert bins(d) == leaves + [[]]
    assert d.getLeafNodeWeights() == [len(b) * 1.0 for b in leaves] + [0.0]
    assert d.getBinPredictions().tolist() == [prediction if b else 0 for b in leaves] + [0]
    # The same split is refused with minLeafSize 1, or with the default minGainSplit.
    assert train(criterion, X, [column], y, minLeafSize=1, minGainSplit=0.0).numLeaves == 1
    assert train(criterion, X, [column], y, minLeafSize=0).numLeaves == 1


def test_a_feature_listed_twice_is_dropped_with_both_copies():
    # Column 0 splits the samples once; with minLeafSize 0 and a negative minGainSplit the
    # rest would be split again on column 0 (leaving an empty side) if one copy stayed.
    X = [[1], [1], [0], [0], [0]]
    y = [0, 1, 0, 1, 1]
    d = train("gini", X, [0, 0], y, minLeafSize=0, minGainSplit=-1.0)
    assert bins(d) == [[0, 1], [2, 3, 4], []]
    assert d.transform(f32([[1], [0]])).tolist() == [0, 2]


@pytest.mark.parametrize("width", [2, 0])
def test_empty_features_give_one_leaf_and_route_everything_to_the_routing_bin(width):
    X = np.eye(3, width, dtype=np.float32)
    d = train("gini", X, [], [0, 1, 1])
    assert d.numLeaves == 1
    assert bins(d) == [[0, 1, 2], []]
    assert d.getBinPredictions().tolist() == [1, 0]
    assert d.transform(X).tolist() == [1, 1, 1]


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_no_samples_train_to_one_empty_leaf(criterion):
    d = train(criterion, np.zeros((0, 3)), [0, 2], [])
    assert d.numLeaves == 1
    assert bins(d) == [[], []]
    assert d.getLeafNodeWeights() == [0.0, 0.0]
    assert d.getBinPredictions().tolist() == [0, 0]
    assert d.transform(f32([[1, 0, 0], [0, 0, 0]])).tolist() == [0, 1]
    out = d.transform(np.zeros((0, 3), dtype=np.float32))
    assert out.dtype == np.uint64 and out.shape == (0,)


def test_weights_steer_the_choice_and_are_summed_unchanged():
    # Column 0 = a (4 samples of class 1), column 1 = z (6 samples of class 1), then 4 samples
    # of class 0 without category. With unit weights z is peeled off first.
    X = [[1, 0]] * 4 + [[0, 1]] * 6 + [[0, 0]] * 4
    y = [1] * 10 + [0] * 4
    assert bins(train("gini", X, [0, 1], y)) == [
        list(range(4, 10)),
        list(range(4)),
        list(range(10, 14)),
        [],
    ]
    # z's samples weigh nothing: splitting them off gains nothing, so only a is chosen, and
    # z's samples stay (counted, weightless) in the rest bin. A negative weight is summed as is.
    w = [1] * 4 + [0] * 6 + [2, 1, 1, -0.5]
    d = train("gini", X, [0, 1], y, sample_weight=w)
    assert bins(d) == [list(range(4)), list(range(4, 14)), []]
    assert d.getLeafNodeWeights() == [4.0, 3.5, 0.0]
    assert d.getBinPredictions().tolist() == [1, 0, 0]


@pytest.mark.parametrize(
    "criterion, prediction", [("gini", 0), ("squared_error", 0.0), ("absolute_error", 0.0)]
)
def test_zero_total_weight_gives_one_leaf_predicting_zero(criterion, prediction):
    # Every label is 1 (target 7), but with no weight there are no class weights and no mean.
    X = [[1, 0], [0, 1], [1, 0], [0, 1]]
    y = [1] * 4 if criterion == "gini" else [7.0] * 4
    d = train(criterion, X, [0, 1], y, sample_weight=[0, 0, 0, 0])
    assert bins(d) == [[0, 1, 2, 3], []]
    assert d.getLeafNodeWeights() == [0.0, 0.0]
    assert d.getBinPredictions().tolist() == [prediction, 0]


def test_a_nan_weight_makes_every_gain_nan_so_nothing_is_split():
    d = train_chain(sample_weight=[1.0] * 17 + [NAN])
    assert bins(d) == [list(range(18)), []]
    weights = d.getLeafNodeWeights()
    assert np.isnan(weights[0]) and weights[1] == 0.0


# ----------------------------------------------------------------------------- outputs


def test_transform_reads_rows_only_as_far_as_it_needs_them(chain):
    # A sample with a (the first split) is placed without reading the later rows; anything
    # else needs rows the matrix does not have.
    assert chain.transform(f32([[0, 1]])).tolist() == [A]
    for row in ([1, 0], [0, 0]):
        with pytest.raises(IndexError, match="^Mat::operator\\(\\): index out of bounds$"):
            chain.transform(f32([row]))


def test_setting_num_leaves_moves_nothing(chain):
    before = snapshot(chain, CHAIN_X)
    for value in (7, 0, 2):
        chain.numLeaves = value
        assert chain.numLeaves == value
        assert snapshot(chain, CHAIN_X)[1:] == before[1:]
    chain.Train(CHAIN_X, u64(CHAIN_FEATURES), u64(CHAIN_Y), 2)
    assert chain.numLeaves == 4


def test_a_new_train_replaces_every_output(chain):
    chain.Train(CHAIN_X[:3], u64([]), u64([0, 1, 1]), 2)
    assert chain.numLeaves == 1
    assert bins(chain) == [[0, 1, 2], []]
    assert chain.getLeafNodeWeights() == [3.0, 0.0]
    assert chain.getBinPredictions().tolist() == [1, 0]
    assert chain.transform(CHAIN_X).tolist() == [1] * 18


def test_returned_arrays_are_copies(chain):
    chain.getInSampleDiscretizations()[0][:] = 99
    chain.getBinPredictions()[:] = 99
    assert bins(chain)[0] == CHAIN_BINS[0]
    assert chain.getBinPredictions().tolist() == [1, 1, 1, 0, 0]


# ----------------------------------------------------------------------------- errors


def test_num_classes_must_be_at_least_two():
    X, y = [[1], [0]], [1, 1]
    with pytest.raises(ValueError, match="^numClasses must be >= 2$"):
        train("gini", X, [0], y, num_classes=1)
    with pytest.raises(ValueError, match="^numClasses must be >= 2$"):
        train("gini", X, [0], np.array([[1, 0], [1, 0]]), num_classes=[True, 2])
    assert train("gini", X, [0], y, num_classes=2).numLeaves == 1


@pytest.mark.parametrize(
    "y, num_classes, output",
    [
        ([0, 2, 1], 2, 0),
        ([[0, 0], [1, 3], [1, 2]], [2, 3], 1),
        ([[0, 5], [1, 1], [1, 0]], 2, 1),
        ([[2, 0], [0, 9], [1, 1]], [2, 4], 0),  # the first output with a bad label is named
    ],
)
def test_class_labels_must_be_below_num_classes(y, num_classes, output):
    with pytest.raises(
        ValueError, match=f"^y contains a class label >= numClasses for output {output}$"
    ):
        train("gini", [[1], [0], [1]], [0], y, num_classes=num_classes)


@pytest.mark.parametrize("bad", [NAN, np.inf, -np.inf])
def test_regression_targets_must_be_finite(bad):
    with pytest.raises(ValueError, match="^y must not contain NaN or infinite values$"):
        train("squared_error", [[1], [0], [1]], [0], [1.0, bad, 2.0])
    with pytest.raises(ValueError, match="^y must not contain NaN or infinite values$"):
        train("absolute_error", [[1], [0], [1]], [0], [[1.0, 0.0], [2.0, bad], [2.0, 1.0]])


@pytest.mark.parametrize("criterion", ["gini", "squared_error"])
def test_feature_index_must_be_a_column_of_X(criterion):
    X, y = [[1, 0, 0], [0, 1, 0]], [0, 1]
    for features in ([3], [0, 1, 2, 3], [2**64 - 1]):
        with pytest.raises(ValueError, match="^feature index out of range for X$"):
            train(criterion, X, features, y)
    assert train(criterion, X, [2, 1], y).numLeaves == 2


@pytest.mark.parametrize(
    "y, num_classes, features, message",
    [
        # The label test comes after the numClasses tests and before the feature test.
        ([0, 3], 1, [5], "numClasses must be >= 2"),
        ([0, 3], 2, [5], "y contains a class label >= numClasses for output 0"),
    ],
)
def test_classification_argument_tests_run_in_order(y, num_classes, features, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        train("gini", [[1], [0]], features, y, num_classes=num_classes)


def test_target_test_runs_before_the_feature_test():
    with pytest.raises(ValueError, match="^y must not contain NaN or infinite values$"):
        train("squared_error", [[1], [0]], [5], [1.0, NAN])


N = len(CHAIN_Y)
GOOD = {"X": CHAIN_X, "features": u64([1]), "minLeafSize": 1}
CAST = (
    "^Unable to cast Python instance of type <class 'int'> to C\\+\\+ type '\\?' "
    "\\(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details\\)$"
)
# Refused calls; each would train a different tree (only category a) if it were accepted.
REFUSED = [
    (
        "both",
        {"X": CHAIN_X[:, 1]},
        ValueError,
        "^X must be a 2D numpy array with shape \\(N_samples, N_features\\)$",
    ),
    ("both", {"features": u64([[1]])}, ValueError, "^features must be a 1D numpy array$"),
    ("both", {"features": u64([1, 4])}, ValueError, "^feature index out of range for X$"),
    ("both", {"y": "short"}, ValueError, "^y length must match X.shape\\[0\\]$"),
    (
        "both",
        {"y": "3d"},
        ValueError,
        "^y must be a 1D \\(n_samples,\\) or 2D \\(n_samples, n_outputs\\) numpy array$",
    ),
    ("both", {"sample_weight": 1.0}, ValueError, "^sample_weights must be a 1D numpy array$"),
    (
        "both",
        {"sample_weight": [1.0] * (N - 1)},
        ValueError,
        "^sample_weights length must match X.shape\\[0\\]$",
    ),
    ("both", {"minLeafSize": -1}, TypeError, None),
    ("cls", {"numClasses": True}, ValueError, "^numClasses cannot be bool$"),
    ("cls", {"numClasses": None}, ValueError, "^numClasses must be an int or a sequence of ints$"),
    (
        "cls",
        {"numClasses": [2, 2]},
        ValueError,
        "^numClasses sequence length must match the number of outputs \\(y.shape\\[1\\]\\)$",
    ),
    ("cls", {"numClasses": -2}, RuntimeError, CAST),
    ("cls", {"numClasses": 1}, ValueError, "^numClasses must be >= 2$"),
    ("cls", {"y": "label"}, ValueError, "^y contains a class label >= numClasses for output 0$"),
    ("reg", {"y": "nan"}, ValueError, "^y must not contain NaN or infinite values$"),
]


KINDS = {"gini": ("both", "cls"), "squared_error": ("both", "reg")}
REFUSED_CASES = [
    (criterion, change, error, message)
    for criterion, kinds in KINDS.items()
    for kind, change, error, message in REFUSED
    if kind in kinds
]


@pytest.mark.parametrize(
    "criterion, change, error, message",
    REFUSED_CASES,
    ids=[f"{c[0]}-{next(iter(c[1]))}-{i}" for i, c in enumerate(REFUSED_CASES)],
)
def test_a_refused_train_changes_nothing(criterion, change, error, message):
    classification = criterion == "gini"
    d = train_chain(criterion)
    before = snapshot(d, CHAIN_X)
    y = CHAIN_Y if classification else CHAIN_Y * 10.0
    valid = dict(GOOD, y=y, numClasses=2) if classification else dict(GOOD, y=y)
    args = dict(valid, **change)
    replacements = {
        "short": y[:-1],
        "3d": y.reshape(N, 1, 1),
        "label": np.where(CHAIN_Y == 1, 2, 0),
        "nan": np.where(y > 0, y, NAN),
    }
    if isinstance(args["y"], str):
        args["y"] = replacements[args["y"]]
    with pytest.raises(error, match=message):
        d.Train(**args)
    assert snapshot(d, CHAIN_X) == before
    # The call without its fault trains another tree, so the comparison above can fail.
    d.Train(**valid)
    assert snapshot(d, CHAIN_X) != before
