"""Per-bin statistics recomputed from rows agree with the core's own, criterion by criterion."""

import numpy as np
import pytest

import Discretizers
from treebin._statistics import bin_statistics, weighted_median

FEATURE0 = np.array([0], dtype=np.uint64)


def core_fit(criterion, x, y, weight):
    X = x.reshape(-1, 1)
    if criterion in ("gini", "entropy"):
        binner = Discretizers.UnivariateClassificationDiscretizer(criterion)
        binner.Train(X, FEATURE0, y.astype(np.uint64), 3, minLeafSize=5, sample_weight=weight)
    else:
        binner = Discretizers.UnivariateRegressionDiscretizer(criterion)
        binner.Train(X, FEATURE0, y.astype(np.float32), minLeafSize=5, sample_weight=weight)
    return binner


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
def test_statistics_equal_the_cores(criterion):
    rng = np.random.default_rng(7)
    n = 400
    x = rng.normal(size=n).astype(np.float32)
    x[::37] = np.nan
    classification = criterion in ("gini", "entropy")
    if classification:
        y = (rng.uniform(size=n) < 0.2 + 0.6 * (x > 0)).astype(np.int64) + (x > 1.5)
    else:
        y = np.round(3 * x + rng.normal(size=n), 1)
        y[np.isnan(y)] = 0.5
    # Whole-number weights keep every sum exact whatever the order of addition.
    weight = rng.integers(1, 4, n).astype(np.float32)
    binner = core_fit(criterion, x, y, weight)
    bins = binner.transform(x.reshape(-1, 1)).astype(np.intp)
    n_bins = binner.numLeaves + 1
    stats = bin_statistics(
        bins,
        n_bins,
        # The target as the core takes it: class codes, or float32 values.
        y.reshape(-1, 1) if classification else y.astype(np.float32).reshape(-1, 1),
        weight,
        [3] if classification else None,
        criterion,
    )
    assert stats.counts.tolist() == [len(rows) for rows in binner.getInSampleDiscretizations()]
    assert stats.weights.tolist() == binner.getLeafNodeWeights()
    predictions = np.asarray(binner.getBinPredictions(), dtype=np.float64).reshape(-1)
    # A mean may differ in its last float32 bit: the core sums through prefix differences.
    rtol = 2e-7 if criterion == "squared_error" else 0.0
    np.testing.assert_allclose(stats.predictions[:-1, 0], predictions[: n_bins - 1], rtol=rtol)
    if classification:
        expected = np.zeros((n_bins, 3))
        np.add.at(expected, (bins, y), weight)
        np.testing.assert_array_equal(stats.class_weights[0], expected)


@pytest.mark.parametrize(
    "values, weights, median",
    [
        ([3.0, 1.0, 2.0], [1.0, 1.0, 1.0], 2.0),
        ([1.0, 2.0, 3.0, 4.0], [1.0, 1.0, 1.0, 1.0], 2.5),  # half the weight on each side
        ([1.0, 2.0, 2.0], [1.0, 0.5, 0.5], 1.5),
        ([5.0, 5.0], [1.0, 1.0], 5.0),
        ([1.0, 10.0], [1.0, 3.0], 10.0),
    ],
)
def test_weighted_median(values, weights, median):
    assert weighted_median(np.array(values), np.array(weights)) == median


def test_empty_bins_have_no_prediction():
    y = np.array([[0.5], [1.5]], dtype=np.float32)
    stats = bin_statistics(np.array([0, 0]), 3, y, np.ones(2), None, "squared_error")
    assert stats.counts.tolist() == [2, 0, 0]
    assert stats.predictions[0, 0] == 1.0 and np.isnan(stats.predictions[1:, 0]).all()
