"""Targets with a large common offset, and weights of very different sizes.

Squared error must not depend on a shift of the targets: the bins of y and of y + offset are the
same, and the predictions move by the offset. A constant target is one leaf however large it is.
A bin's weight is the sum of its own samples' weights, even next to a far heavier sample.
"""

import math

import numpy as np
import pytest

import Discretizers as D

N = 100_000


def univariate(y, weights=None, X=None, **limits):
    X = np.linspace(0, 1, len(y), dtype=np.float32)[:, None] if X is None else X
    d = D.UnivariateRegressionDiscretizer("squared_error")
    d.Train(X, np.array([0], np.uint64), y, sample_weight=weights, **limits)
    return d


def categorical(y, weights=None, **limits):
    # Eight categories in turn; the step of the targets below follows category 0.
    category = np.arange(len(y)) % 8
    X = (category[:, None] == np.arange(8)).astype(np.float32)
    d = D.CategoricalRegressionDiscretizer("squared_error")
    d.Train(X, np.arange(8, dtype=np.uint64), y, sample_weight=weights, **limits)
    return d


def bins_of(d):
    return [b.tolist() for b in d.getInSampleDiscretizations()]


def step_targets(kind):
    if kind is univariate:
        return 8 * (np.linspace(0, 1, N, dtype=np.float32) > 0.5)
    return 8 * (np.arange(N) % 8 == 0)


@pytest.mark.parametrize("train", [univariate, categorical])
@pytest.mark.parametrize("offset", [1e7, -3e6, 1.6e7])  # float32 keeps a step of 8 there
def test_a_step_on_a_large_offset_bins_like_the_step_alone(train, offset):
    step = step_targets(train).astype(np.float32)
    plain = train(step)
    shifted = train((step + offset).astype(np.float32))
    assert plain.numLeaves == 2
    assert bins_of(shifted) == bins_of(plain)
    predictions = shifted.getBinPredictions()[:2]
    expected = (plain.getBinPredictions()[:2].astype(np.float64) + offset).astype(np.float32)
    np.testing.assert_array_equal(predictions, expected)


@pytest.mark.parametrize("train", [univariate, categorical])
@pytest.mark.parametrize(
    "value, weighted", [(1e30, False), (-1e30, True), (1e6 + 0.5, True), (0.1, True), (3.0, False)]
)
def test_a_constant_target_is_one_leaf(train, value, weighted):
    rng = np.random.default_rng(3)
    y = np.full(N, value, np.float32)
    weights = rng.uniform(0.01, 100, N).astype(np.float32) if weighted else None
    kwargs = dict(minGainSplit=0.0)
    if train is univariate:
        kwargs["X"] = (np.arange(N) % 997).astype(np.float32)[:, None]
    d = train(y, weights, **kwargs)
    assert d.numLeaves == 1
    assert d.getBinPredictions()[0] == np.float32(value)


@pytest.mark.parametrize(
    "config",
    [
        (D.UnivariateClassificationDiscretizer, "gini"),
        (D.UnivariateClassificationDiscretizer, "entropy"),
        (D.UnivariateRegressionDiscretizer, "squared_error"),
        (D.UnivariateRegressionDiscretizer, "absolute_error"),
    ],
)
@pytest.mark.parametrize(
    "weights, pattern",
    [
        ([1e16, 1, 1], [0, 1, 1]),
        ([1e16, 3, 5], [0, 1, 1]),
        ([1, 3, 1e16], [1, 1, 0]),
    ],
)
def test_light_bins_keep_their_weight_next_to_a_heavy_sample(config, weights, pattern):
    cls, criterion = config
    weights = np.array(weights, np.float32)
    X = np.array([[0.0], [1.0], [2.0]], np.float32)
    d = cls(criterion)
    if cls is D.UnivariateClassificationDiscretizer:
        d.Train(
            X,
            np.array([0], np.uint64),
            np.array(pattern, np.uint64),
            2,
            minGainSplit=0.0,
            sample_weight=weights,
        )
    else:
        # Targets spread widely enough that the light samples' share of the variance counts.
        y = np.array(pattern, np.float32) * 1e4
        d.Train(X, np.array([0], np.uint64), y, minGainSplit=0.0, sample_weight=weights)
    bins = d.getInSampleDiscretizations()
    assert d.numLeaves == 2
    for weight, samples in zip(d.getLeafNodeWeights(), bins):
        assert weight == math.fsum(weights[samples].astype(np.float64))


def test_a_categorical_search_below_the_root_ignores_a_large_offset():
    # The step follows category 0 and a smaller one category 3: both are found whatever the
    # offset, once the side scores of the search also take moments about the offset.
    rng = np.random.default_rng(0)
    category = np.arange(N) % 8
    noise = 2 * rng.integers(0, 2, N) * (category == 3)
    base = (8 * (category == 0) + noise).astype(np.float32)
    plain = categorical(base)
    shifted = categorical((base + 1e7).astype(np.float32))  # float32 is exact at 1e7 + 10
    assert plain.numLeaves == 3
    assert bins_of(shifted) == bins_of(plain)
