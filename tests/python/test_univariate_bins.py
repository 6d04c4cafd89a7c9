"""Bins of the two univariate discretizers: thresholds, the routing bin of non-finite values,
weights, output types and the invariants that tie the outputs together."""

import math

import numpy as np
import pytest
from _univariate import (
    ALL_CRITERIA,
    FEATURE0,
    UNTRAINED,
    float32_around,
    implied_thresholds,
    is_classification,
    leaf_value_ranges,
    make,
    snapshot,
    train,
)
from hypothesis import assume, given
from hypothesis import strategies as st

NAN, INF = np.float32(np.nan), np.float32(np.inf)
ZERO_WEIGHT_PARTITION = "Not possible to have a partition of weight 0 for a decision tree"


def _column(values):
    return np.asarray(values, dtype=np.float32).reshape(-1, 1)


def _labels_or_targets(criterion, labels):
    """Class labels, or targets far enough apart that every criterion separates them alike."""
    labels = np.asarray(labels)
    if is_classification(criterion):
        return labels.astype(np.uint64)
    return (labels * 10.0).astype(np.float32)


# --- Thresholds: a value equal to a threshold stays in the lower bin ---------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_worked_example_threshold_is_the_midpoint(criterion):
    # Values 1..4 with labels 0 0 1 1 split once, between 2 and 3, at 2.5.
    X = _column([1, 2, 3, 4])
    discretizer = train(criterion, X, _labels_or_targets(criterion, [0, 0, 1, 1]))
    assert discretizer.numLeaves == 2
    assert [b.tolist() for b in discretizer.getInSampleDiscretizations()] == [[0, 1], [2, 3], []]
    above = np.nextafter(np.float32(2.5), INF)
    below = np.nextafter(np.float32(2.5), -INF)
    probe = _column([below, 2.5, above, -3e38, 3e38, NAN, INF, -INF])
    assert discretizer.transform(probe).tolist() == [0, 0, 1, 0, 1, 2, 2, 2]


@pytest.mark.parametrize(
    "left,right",
    [
        (1.0, 2.0),
        # Adjacent floats, further apart than the tie tolerance: their midpoint is exact in double
        # and lies strictly between them.
        (2.0, float(np.nextafter(np.float32(2.0), INF))),
        (-0.5, 0.0),
        (-3e38, 3e38),
    ],
)
def test_threshold_between_two_values_separates_their_float32_neighbourhoods(left, right):
    # Several samples on each side, so the split is not at the first or last position only.
    X = _column([left] * 3 + [right] * 3)
    discretizer = train("gini", X, [0, 0, 0, 1, 1, 1])
    assert discretizer.numLeaves == 2
    threshold = 0.5 * float(np.float32(left)) + 0.5 * float(np.float32(right))
    below, above = float32_around(threshold)
    assert discretizer.transform(_column([left, below, above, right])).tolist() == [0, 0, 1, 1]


def test_neighbours_closer_than_the_tolerance_are_never_separated():
    # 1 + 1e-7 rounds to the next float above 1, so 1 and its neighbour count as equal (while
    # 2 and its neighbour, twice as far apart, are separated above).
    close = np.nextafter(np.float32(1.0), INF)
    discretizer = train("gini", _column([1.0, close, 1.0, close]), [0, 1, 0, 1], minLeafSize=1)
    assert discretizer.numLeaves == 1


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@pytest.mark.parametrize("seed", range(4))
def test_thresholds_sit_at_midpoints_between_neighbouring_bins(criterion, seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=60).astype(np.float32)
    labels = (values > 0).astype(int) + (values > 1).astype(int)
    noisy = np.where(rng.random(60) < 0.15, rng.integers(0, 3, 60), labels)
    X = _column(values)
    discretizer = train(criterion, X, _labels_or_targets(criterion, noisy), num_classes=3)
    bins = discretizer.getInSampleDiscretizations()
    thresholds = implied_thresholds(values, bins)
    assert len(thresholds) == discretizer.numLeaves - 1 >= 1
    for b, threshold in enumerate(thresholds):
        below, above = float32_around(threshold)
        # Both neighbours lie within the gap between the two bins' training values.
        assert leaf_value_ranges(values, bins)[b][1] <= below
        assert above <= leaf_value_ranges(values, bins)[b + 1][0]
        assert discretizer.transform(_column([below, above])).tolist() == [b, b + 1]


# --- The routing bin ----------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_non_finite_training_values_fill_the_routing_bin(criterion):
    values = [3, NAN, 1, INF, 2, -INF, 7, 8, NAN, 9]
    weights = np.array([1, 0.5, 1, 0.25, 1, 2, 1, 1, 4, 1], dtype=np.float32)
    X = _column(values)
    discretizer = train(
        criterion,
        X,
        _labels_or_targets(criterion, [0, 1, 0, 1, 0, 0, 1, 1, 0, 1]),
        sample_weight=weights,
    )
    leaves = discretizer.numLeaves
    bins = discretizer.getInSampleDiscretizations()
    assert leaves == 2
    # Leaf bins list their samples by ascending value, the routing bin by index.
    assert [b.tolist() for b in bins] == [[2, 4, 0], [6, 7, 9], [1, 3, 5, 8]]
    assert discretizer.getLeafNodeWeights() == [3.0, 3.0, 0.5 + 0.25 + 2 + 4]
    assert len(discretizer.getBinPredictions()) == leaves
    assert discretizer.transform(X).tolist() == [0, 2, 0, 2, 0, 2, 1, 1, 2, 1]
    assert discretizer.transform(_column([NAN, -NAN, INF, -INF, 0])).tolist() == [2, 2, 2, 2, 0]


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_all_finite_training_values_leave_an_empty_routing_bin(criterion):
    discretizer = train(
        criterion,
        _column([1, 2, 3, 4]),
        _labels_or_targets(criterion, [0, 0, 1, 1]),
        sample_weight=[2, 2, 2, 2],
    )
    routing = discretizer.getInSampleDiscretizations()[-1]
    assert routing.dtype == np.uint64 and routing.shape == (0,)
    assert discretizer.getLeafNodeWeights()[-1] == 0.0
    assert discretizer.transform(_column([NAN])).tolist() == [discretizer.numLeaves]


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_single_leaf_tree_has_two_bins(criterion):
    # All labels / targets equal: the root is pure and never split.
    discretizer = train(criterion, _column([5, 1, NAN, 3]), _labels_or_targets(criterion, [1] * 4))
    assert discretizer.numLeaves == 1
    assert [b.tolist() for b in discretizer.getInSampleDiscretizations()] == [[1, 3, 0], [2]]
    assert discretizer.transform(_column([-3e38, 3e38, 0, NAN, INF, -INF])).tolist() == [
        0,
        0,
        0,
        1,
        1,
        1,
    ]
    expected = 1 if is_classification(criterion) else 10.0
    assert discretizer.getBinPredictions().tolist() == [expected]


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_feature_of_only_nan_leaves_the_discretizer_untrained(criterion):
    discretizer = make(criterion)
    y = _labels_or_targets(criterion, [0, 1, 0])
    if is_classification(criterion):
        discretizer.Train(_column([NAN, NAN, NAN]), FEATURE0, y, 2)
    else:
        discretizer.Train(_column([NAN, NAN, NAN]), FEATURE0, y)
    assert discretizer.numLeaves == 0
    with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
        discretizer.transform(_column([NAN]))


# --- Weights ------------------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_zero_weight_samples_are_counted_but_add_no_weight(criterion):
    # The zero-weight samples (indices 6 and 7) would pull the split to the right if they
    # counted: with weight they make values 4..10 mostly label 0.
    values = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    labels = [0, 0, 0, 1, 1, 1, 0, 0, 1, 1]
    weights = np.array([1, 1, 1, 1, 1, 1, 0, 0, 1, 1], dtype=np.float32)
    discretizer = train(
        criterion, _column(values), _labels_or_targets(criterion, labels), sample_weight=weights
    )
    bins = [b.tolist() for b in discretizer.getInSampleDiscretizations()]
    assert bins == [[0, 1, 2], [3, 4, 5, 6, 7, 8, 9], []]
    assert discretizer.getLeafNodeWeights() == [3.0, 5.0, 0.0]
    expected = [0, 1] if is_classification(criterion) else [0.0, 10.0]
    assert discretizer.getBinPredictions().tolist() == expected


@pytest.mark.parametrize(
    "weights,options",
    [
        (np.zeros(4), {}),
        # Only the first sample has no weight; with no gain required, the split that isolates it
        # (gain 0) is taken, and its leaf has no weight to average over.
        (np.array([0, 1, 1, 1]), dict(minGainSplit=0)),
    ],
)
def test_squared_error_refuses_a_leaf_without_weight(weights, options):
    X = _column([1, 2, 2, 2])
    y = np.array([7, 0, 10, 4], dtype=np.float32)
    with pytest.raises(RuntimeError, match=f"^{ZERO_WEIGHT_PARTITION}$"):
        train("squared_error", X, y, sample_weight=weights, **options)
    # Absolute error predicts the median 0 for a leaf without weight instead.
    discretizer = train("absolute_error", X, y, sample_weight=weights, **options)
    assert discretizer.getBinPredictions()[0] == 0.0
    assert discretizer.getLeafNodeWeights()[0] == 0.0


# --- Output types ------------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_output_shapes_and_types(criterion):
    X = _column([4, NAN, 1, 2, 8, 9, 3])
    discretizer = train(criterion, X, _labels_or_targets(criterion, [1, 0, 0, 0, 1, 1, 0]))
    leaves = discretizer.numLeaves
    assert type(leaves) is int and leaves == 2

    bins = discretizer.transform(X)
    assert bins.dtype == np.uint64 and bins.shape == (7,)

    in_sample = discretizer.getInSampleDiscretizations()
    assert type(in_sample) is list and len(in_sample) == leaves + 1
    assert all(b.dtype == np.uint64 and b.ndim == 1 for b in in_sample)

    weights = discretizer.getLeafNodeWeights()
    assert type(weights) is list and len(weights) == leaves + 1
    assert all(type(w) is float for w in weights)

    predictions = discretizer.getBinPredictions()
    assert predictions.dtype == (np.uint64 if is_classification(criterion) else np.float32)
    assert predictions.shape == (leaves,)

    for array in [bins, predictions, *in_sample]:
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata


def test_weights_are_returned_as_unrounded_doubles():
    # 0.1f three times, summed in double: not representable as float32.
    weights = np.full(3, 0.1, dtype=np.float32)
    discretizer = train("gini", _column([1, 2, 3]), [0, 0, 0], sample_weight=weights)
    weight = discretizer.getLeafNodeWeights()[0]
    assert weight == 3 * float(np.float32(0.1))
    assert float(np.float32(weight)) != weight


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_returned_objects_do_not_share_memory_with_the_discretizer(criterion):
    X = _column([4, NAN, 1, 2, 8, 9, 3])
    discretizer = train(criterion, X, _labels_or_targets(criterion, [1, 0, 0, 0, 1, 1, 0]))
    before = snapshot(discretizer, X)

    discretizer.transform(X)[:] = 99
    for b in discretizer.getInSampleDiscretizations():
        b[:] = 99
    discretizer.getLeafNodeWeights()[:] = [-1.0]
    discretizer.getBinPredictions()[:] = 99
    X[:] = 5  # the training matrix itself: the discretizer kept a copy
    assert snapshot(discretizer, _column([4, NAN, 1, 2, 8, 9, 3])) == before


# --- numLeaves ---------------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_num_leaves_setter_changes_only_the_reading(criterion):
    X = _column([4, NAN, 1, 2, 8, 9, 3])
    y = _labels_or_targets(criterion, [1, 0, 0, 0, 1, 1, 0])
    discretizer = train(criterion, X, y)
    before = snapshot(discretizer, X)
    discretizer.numLeaves = 7
    assert discretizer.numLeaves == 7
    after = snapshot(discretizer, X)
    assert after.pop("numLeaves") == 7
    before.pop("numLeaves")
    # The routing bin is still bin 2, not bin 7.
    assert after == before and after["transform"][1] == 2
    for bad in (-1, 2.5, "3", None):
        with pytest.raises(TypeError):
            discretizer.numLeaves = bad
    assert discretizer.numLeaves == 7
    discretizer.numLeaves = 2**64 - 1
    assert discretizer.numLeaves == 2**64 - 1
    # The next Train recomputes the count.
    discretizer.Train(X, FEATURE0, y, *([2] if is_classification(criterion) else []))
    assert discretizer.numLeaves == 2


def test_num_leaves_can_be_set_before_training():
    discretizer = make("entropy")
    discretizer.numLeaves = 3
    assert discretizer.numLeaves == 3
    with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
        discretizer.getBinPredictions()


# --- transform ----------------------------------------------------------------------------------


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_transform_reads_only_the_trained_column(criterion):
    # Trained on column 1 of 3.
    X = np.array([[0, 1, 0], [0, 2, 0], [0, 3, 0], [0, 4, 0]], dtype=np.float32)
    discretizer = train(
        criterion,
        X,
        _labels_or_targets(criterion, [0, 0, 1, 1]),
        features=np.array([1], dtype=np.uint64),
    )
    empty = discretizer.transform(np.zeros((0, 2), dtype=np.float32))
    assert empty.dtype == np.uint64 and empty.shape == (0,)
    wider = np.array([[NAN, 1, NAN, NAN, 7], [9, 4, 9, 9, 9]], dtype=np.float32)
    assert discretizer.transform(wider).tolist() == [0, 1]
    assert discretizer.transform(X[:, :2]).tolist() == [0, 0, 1, 1]
    for narrow in (X[:, :1], np.zeros((0, 1), dtype=np.float32), np.zeros((3, 0))):
        with pytest.raises(ValueError, match=r"^Trained feature must be an index < X.n_rows$"):
            discretizer.transform(narrow)
    with pytest.raises(
        ValueError, match=r"^X must be a 2D numpy array with shape \(N_samples, N_features\)$"
    ):
        discretizer.transform(np.zeros(3, dtype=np.float32))


def test_transform_converts_array_likes():
    discretizer = train("gini", _column([1, 2, 3, 4]), [0, 0, 1, 1])
    assert discretizer.transform([[2.5], [2.6], [float("nan")]]).tolist() == [0, 1, 2]
    assert discretizer.transform(np.array([[2.5], [2.6]], dtype=np.float64)).tolist() == [0, 1]
    wide = np.full((6, 3), 100, dtype=np.float32)
    wide[::2, 1] = [2.5, 2.6, -1]
    assert discretizer.transform(np.asfortranarray(wide[::2, 1:])).tolist() == [0, 1, 0]
    with pytest.raises(TypeError):
        discretizer.transform("not a matrix")


# --- Invariants on random data ----------------------------------------------------------------

FEATURE_VALUES = st.one_of(
    st.integers(-4, 4).map(float),  # many ties
    st.floats(-1e3, 1e3, width=32),
    st.sampled_from([math.nan, math.inf, -math.inf]),
)


@st.composite
def _training_sets(draw):
    n = draw(st.integers(1, 40))
    values = draw(st.lists(FEATURE_VALUES, min_size=n, max_size=n))
    labels = draw(st.lists(st.integers(0, 2), min_size=n, max_size=n))
    # Integral weights: every sum the discretizer and this test make is exact.
    weights = draw(st.one_of(st.none(), st.lists(st.integers(0, 4), min_size=n, max_size=n)))
    limits = draw(
        st.fixed_dictionaries(
            {
                "minLeafSize": st.integers(1, 4),
                "maxDepth": st.integers(0, 4),
                "maxLeafNodes": st.integers(0, 6),
            }
        )
    )
    return np.array(values, dtype=np.float32), np.array(labels), weights, limits


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
@given(data=_training_sets())
def test_bins_partition_the_training_samples(criterion, data):
    values, labels, weights, limits = data
    finite = np.isfinite(values)
    w = np.ones(len(values)) if weights is None else np.array(weights, dtype=np.float64)
    # A leaf without weight is refused by squared error (tested above).
    assume(criterion != "squared_error" or w[finite].sum() > 0 or not finite.any())
    X = _column(values)
    y = _labels_or_targets(criterion, labels) + (
        0
        if is_classification(criterion)
        else np.float32(0.5) * np.arange(len(values), dtype=np.float32)
    )
    discretizer = train(criterion, X, y, num_classes=3, sample_weight=weights, **limits)
    if not finite.any():
        assert discretizer.numLeaves == 0
        return

    leaves = discretizer.numLeaves
    bins = discretizer.getInSampleDiscretizations()
    assert len(bins) == leaves + 1 == len(discretizer.getBinPredictions()) + 1
    if limits["maxLeafNodes"]:
        assert leaves <= limits["maxLeafNodes"]
    if limits["maxDepth"]:
        assert leaves <= 2 ** limits["maxDepth"]

    # Every training sample is in exactly one bin; non-finite ones in the routing bin, by index.
    assert sorted(np.concatenate(bins).tolist()) == list(range(len(values)))
    assert bins[-1].tolist() == np.flatnonzero(~finite).tolist()

    # transform of the training matrix puts every sample into the bin that lists it.
    assigned = discretizer.transform(X)
    for b, samples in enumerate(bins):
        assert (assigned[samples] == b).all()

    # Weights add up, per bin and in total.
    bin_weights = discretizer.getLeafNodeWeights()
    assert bin_weights == [float(w[samples].sum()) for samples in bins]
    assert sum(bin_weights) == w.sum()

    # Leaf bins are non-empty, hold at least minLeafSize samples once the root is split, list
    # their samples by ascending value, and are ordered by value with a gap larger than the
    # tie tolerance between neighbours.
    for samples in bins[:-1]:
        assert len(samples) >= (limits["minLeafSize"] if leaves > 1 else 1)
        assert (np.diff(values[samples]) >= 0).all()
    for (_, high), (low, _) in zip(
        leaf_value_ranges(values, bins)[:-1], leaf_value_ranges(values, bins)[1:]
    ):
        assert low > high + np.float32(1e-7)

    # Predictions are those of the bin's own samples.
    predictions = discretizer.getBinPredictions()
    for b, samples in enumerate(bins[:-1]):
        bin_w = w[samples]
        if criterion in ("gini", "entropy"):
            class_weights = np.bincount(labels[samples], weights=bin_w, minlength=3)
            assert predictions[b] == np.argmax(class_weights)
        elif criterion == "squared_error":
            if bin_w.sum() > 0:
                expected = np.float32((bin_w * y[samples]).sum() / bin_w.sum())
                np.testing.assert_allclose(predictions[b], expected, rtol=1e-5, atol=1e-5)
        elif bin_w.sum() > 0:
            targets = y[samples]
            assert targets[bin_w > 0].min() <= predictions[b] <= targets[bin_w > 0].max()


@pytest.mark.parametrize("criterion", ALL_CRITERIA)
def test_callers_arrays_are_read_in_place_but_never_written_or_kept(criterion):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 2)).astype(np.float32)
    X[::17, 1] = np.nan
    y = (X[:, 1] > 0.2) if is_classification(criterion) else np.sin(3 * np.nan_to_num(X[:, 1]))
    y = np.asarray(y, dtype=np.uint64 if is_classification(criterion) else np.float32)
    w = rng.random(300).astype(np.float32)
    expected = train(
        criterion,
        X.copy(),
        y.copy(),
        features=np.array([1], dtype=np.uint64),
        sample_weight=w.copy(),
    )
    frozen = [a.copy() for a in (X, y, w)]
    for a in (X, y, w):
        a.flags.writeable = False
    d = train(criterion, X, y, features=np.array([1], dtype=np.uint64), sample_weight=w)
    assert snapshot(d, X) == snapshot(expected, X)
    for a, before in zip((X, y, w), frozen):
        np.testing.assert_array_equal(a, before)
    # Changing the caller's arrays afterwards changes nothing that was trained.
    probe = X.copy()
    X2, y2 = X.copy(), y.copy()
    d2 = train(criterion, X2, y2, features=np.array([1], dtype=np.uint64))
    before = snapshot(d2, probe)
    X2[:] = 0
    y2[:] = 0
    assert snapshot(d2, probe) == before
