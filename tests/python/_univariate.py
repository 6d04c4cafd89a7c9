"""Shared helpers for the tests of the two univariate discretizers."""

import numpy as np

import Discretizers

UNTRAINED = "Cannot use discretizer outputs without first training it"
FEATURE0 = np.array([0], dtype=np.uint64)

CLASSIFICATION_CRITERIA = ["gini", "entropy"]
REGRESSION_CRITERIA = ["squared_error", "absolute_error"]
ALL_CRITERIA = CLASSIFICATION_CRITERIA + REGRESSION_CRITERIA


def is_classification(criterion):
    return criterion in CLASSIFICATION_CRITERIA


def make(criterion):
    """A fresh discretizer of the class that accepts `criterion`."""
    if is_classification(criterion):
        return Discretizers.UnivariateClassificationDiscretizer(criterion)
    return Discretizers.UnivariateRegressionDiscretizer(criterion)


def train(criterion, X, y, num_classes=None, features=FEATURE0, **kwargs):
    """Trains a fresh discretizer; `num_classes` defaults to one more than the largest label."""
    discretizer = make(criterion)
    fit(discretizer, criterion, X, y, num_classes, features, **kwargs)
    return discretizer


def fit(discretizer, criterion, X, y, num_classes=None, features=FEATURE0, **kwargs):
    if is_classification(criterion):
        y = np.asarray(y, dtype=np.uint64)
        if num_classes is None:
            num_classes = int(y.max()) + 1 if y.size else 1
        discretizer.Train(X, features, y, num_classes, **kwargs)
    else:
        discretizer.Train(X, features, np.asarray(y, dtype=np.float32), **kwargs)


def snapshot(discretizer, probe):
    """Every output of a trained discretizer, as plain comparable values."""
    return {
        "numLeaves": discretizer.numLeaves,
        "weights": discretizer.getLeafNodeWeights(),
        "bins": [b.tolist() for b in discretizer.getInSampleDiscretizations()],
        "predictions": discretizer.getBinPredictions().tolist(),
        "transform": discretizer.transform(probe).tolist(),
    }


def leaf_value_ranges(column, bins):
    """(min, max) of the training values of each leaf bin (the routing bin excluded)."""
    return [(column[b].min(), column[b].max()) for b in bins[:-1]]


def implied_thresholds(column, bins):
    """Split values between neighbouring leaf bins: the midpoint, in double, of the largest
    value of bin b and the smallest value of bin b + 1."""
    ranges = leaf_value_ranges(column, bins)
    return [0.5 * float(hi) + 0.5 * float(lo) for (_, hi), (lo, _) in zip(ranges[:-1], ranges[1:])]


def float32_around(threshold):
    """The largest float32 not above `threshold` and the next float32 after it."""
    below = np.float32(threshold)
    if float(below) > threshold:
        below = np.nextafter(below, np.float32(-np.inf))
    return below, np.nextafter(below, np.float32(np.inf))
