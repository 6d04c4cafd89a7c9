"""TreeBinner against the Discretizers classes, column by column: the same rows and arguments
must give the same bins, counts, weights and predictions."""

import numpy as np
import pytest
from _core_bins import core_binner

import Discretizers

N = 400


def numeric_table(rng):
    X = np.column_stack(
        [
            rng.normal(size=N),
            rng.integers(0, 6, size=N).astype(float),  # many ties
            rng.exponential(size=N) * 1e3,
        ]
    )
    X[rng.random(N) < 0.05, 0] = np.nan
    X[rng.random(N) < 0.03, 2] = np.inf
    X[rng.random(N) < 0.03, 2] = -np.inf
    return X


def targets(rng, X, kind):
    signal = np.nan_to_num(X[:, 0], posinf=0, neginf=0) + 0.3 * X[:, 1]
    if kind == "classification":
        return np.digitize(signal + rng.normal(scale=0.5, size=N), [-0.5, 0.5, 1.5])
    if kind == "classification-2":
        return np.column_stack([signal > 0.5, np.digitize(signal, [0, 1])]).astype(int)
    if kind == "regression":
        return signal + rng.normal(scale=0.3, size=N)
    return np.column_stack([signal, -2 * signal + rng.normal(size=N)])


def discretizer_for(criterion, categorical):
    regression = criterion in ("squared_error", "absolute_error")
    kind = ("Categorical" if categorical else "Univariate") + (
        "Regression" if regression else "Classification"
    )
    return getattr(Discretizers, kind + "Discretizer")(criterion), regression


def centre_of(y):
    """What treebin takes off a real target before the core's float32: its float64 median
    over every row (per output); the core's predictions are then read with it added back."""
    return np.median(np.asarray(y, dtype=np.float64).reshape(len(y), -1), axis=0)


def train(discretizer, regression, X, features, y, n_classes, weights, limits, centre=None):
    if regression:
        values = np.asarray(y, dtype=np.float64)
        if centre is not None:
            values = values - (centre if values.ndim > 1 else centre[0])
        discretizer.Train(
            X.astype(np.float32),
            features,
            values.astype(np.float32),
            sample_weight=weights,
            **limits,
        )
    else:
        discretizer.Train(
            X.astype(np.float32),
            features,
            y.astype(np.uint64),
            n_classes,
            sample_weight=weights,
            **limits,
        )


CASES = [
    ("gini", "classification", {}),
    ("entropy", "classification", {"max_leaf_nodes": 5, "min_samples_leaf": 7}),
    ("gini", "classification-2", {"max_depth": 3}),
    ("squared_error", "regression", {"max_leaf_nodes": 8}),
    ("absolute_error", "regression", {"min_samples_leaf": 20, "max_depth": 4}),
    ("squared_error", "regression-2", {"max_leaf_nodes": 6}),
]


def core_limits(params):
    return {
        "minLeafSize": params.get("min_samples_leaf", 1),
        "maxDepth": params.get("max_depth", 0),
        "maxLeafNodes": params.get("max_leaf_nodes", 0),
    }


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("criterion,kind,params", CASES)
def test_numeric_columns_match_the_core(criterion, kind, params, weighted):
    rng = np.random.default_rng(len(criterion) + len(kind))
    X = numeric_table(rng)
    y = targets(rng, X, kind)
    weights = rng.uniform(0.2, 3.0, size=N) if weighted else None
    binner = core_binner(criterion=criterion, n_jobs=2, **params).fit(X, y, sample_weight=weights)
    bins = binner.transform(X)
    regression = kind.startswith("regression")
    for j in range(X.shape[1]):
        core, _ = discretizer_for(criterion, categorical=False)
        centre = centre_of(y) if regression else None
        train(
            core,
            regression,
            X,
            np.array([j], dtype=np.uint64),
            y,
            None if regression else [len(np.unique(c)) for c in y.reshape(N, -1).T],
            None if weights is None else weights.astype(np.float32),
            core_limits(params),
            centre,
        )
        np.testing.assert_array_equal(bins[:, j], core.transform(X.astype(np.float32)))
        members = core.getInSampleDiscretizations()
        np.testing.assert_array_equal(binner.bin_counts_[j], [len(m) for m in members])
        np.testing.assert_array_equal(binner.bin_weights_[j], core.getLeafNodeWeights())
        predictions = binner.bin_predictions_[j]
        assert np.isnan(predictions[-1]).all()
        expected = core.getBinPredictions()
        if regression:
            expected = np.asarray(expected, dtype=np.float64).reshape(predictions[:-1].shape) + (
                centre if predictions.ndim > 1 else centre[0]
            )
        np.testing.assert_allclose(predictions[:-1], expected, rtol=1e-6)


@pytest.mark.parametrize("criterion,kind,params", CASES)
def test_categorical_columns_match_the_core_on_the_present_rows(criterion, kind, params):
    rng = np.random.default_rng(7 + len(kind))
    letters = np.array(list("abcdefg"), dtype=object)
    codes = rng.integers(0, len(letters), size=N)
    column = letters[codes]
    missing = rng.random(N) < 0.1
    column[missing] = None
    effect = np.array([0.0, 2.0, 2.0, -1.0, 0.5, 3.0, 0.0])[codes]
    X_signal = np.column_stack([effect, np.zeros(N), np.zeros(N)])
    y = targets(rng, X_signal, kind)
    X = column.reshape(-1, 1)
    binner = core_binner(criterion=criterion, **params).fit(X, y)
    bins = binner.transform(X)[:, 0]

    present = ~missing
    indicators = (codes[present, None] == np.arange(len(letters))[None, :]).astype(np.float32)
    core, regression = discretizer_for(criterion, categorical=True)
    y_present = y[present]
    n_classes = None if regression else [max(2, len(np.unique(c))) for c in y.reshape(N, -1).T]
    centre = centre_of(y) if regression else None
    train(
        core,
        regression,
        indicators,
        np.arange(len(letters), dtype=np.uint64),
        y_present,
        n_classes,
        None,
        core_limits(params),
        centre,
    )
    np.testing.assert_array_equal(bins[present], core.transform(indicators))
    assert (bins[missing] == binner.n_bins_[0] - 1).all()
    members = core.getInSampleDiscretizations()
    np.testing.assert_array_equal(binner.bin_counts_[0][:-1], [len(m) for m in members[:-1]])
    assert binner.bin_counts_[0][-1] == missing.sum()
    expected = np.asarray(core.getBinPredictions()[:-1], dtype=np.float64)
    if regression:
        expected = expected.reshape(binner.bin_predictions_[0][:-1].shape) + (
            centre if expected.ndim > 1 else centre[0]
        )
    np.testing.assert_allclose(binner.bin_predictions_[0][:-1], expected, rtol=1e-6)
    # every category of the column is listed in exactly one bin, the missing bin holding none
    listed = [c for members in binner.bin_categories_[0] for c in members]
    assert sorted(listed) == list(letters) and binner.bin_categories_[0][-1] == []
