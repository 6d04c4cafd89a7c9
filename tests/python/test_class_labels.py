"""Class labels are names of classes, not sizes.

Training on labels {0, 10^6} must cost what training on {0, 1} costs, and any label below
`numClasses` is accepted, up to 2^64 - 2. The oracle is the same training on the labels
renumbered 0, 1, 2, ...: the bins and weights are the same and the predictions are the renumbered
ones mapped back.
"""

import numpy as np
import pytest

import Discretizers as D

N = 3000
rng = np.random.default_rng(21)
VALUES = rng.random(N).astype(np.float32)
CATEGORY = rng.integers(0, 6, N)
# Three classes that follow the value (and so the category) with some noise.
CLASSES = np.where(rng.random(N) < 0.8, np.minimum(CATEGORY // 2, 2), rng.integers(0, 3, N))
VALUES = (CATEGORY + VALUES).astype(np.float32)

CONFIGS = [
    (D.UnivariateClassificationDiscretizer, "gini"),
    (D.UnivariateClassificationDiscretizer, "entropy"),
    (D.CategoricalClassificationDiscretizer, "gini"),
    (D.CategoricalClassificationDiscretizer, "entropy"),
]


def train(cls, criterion, y, num_classes, weights=None):
    if cls is D.UnivariateClassificationDiscretizer:
        X, features = VALUES[:, None], np.array([0], np.uint64)
    else:
        X = (CATEGORY[:, None] == np.arange(6)).astype(np.float32)
        features = np.arange(6, dtype=np.uint64)
    d = cls(criterion)
    d.Train(X, features, y, num_classes, sample_weight=weights)
    return d, X


def outputs(d, X):
    return (
        d.numLeaves,
        [b.tolist() for b in d.getInSampleDiscretizations()],
        d.getLeafNodeWeights(),
        d.transform(X).tolist(),
    )


@pytest.mark.parametrize("cls, criterion", CONFIGS)
@pytest.mark.parametrize(
    "labels, num_classes",
    [
        ([0, 10**6, 2 * 10**6], 2 * 10**6 + 1),
        ([5, 17, 2**64 - 2], 2**64 - 1),
        ([2**63, 1, 2**40], [2**64 - 1, 3]),  # two outputs, the second renumbered 0, 1, 2
    ],
)
def test_sparse_labels_train_like_their_renumbering(cls, criterion, labels, num_classes):
    labels = np.array(labels, np.uint64)
    y = labels[CLASSES]
    renumbered = CLASSES.astype(np.uint64)
    if isinstance(num_classes, list):
        y = np.stack([y, renumbered], axis=1)
        renumbered = np.stack([renumbered, renumbered], axis=1)
    dense, X = train(cls, criterion, renumbered, 3)
    sparse, _ = train(cls, criterion, y, num_classes)
    assert outputs(sparse, X) == outputs(dense, X)
    predictions = sparse.getBinPredictions()
    expected = dense.getBinPredictions()
    assert predictions.dtype == np.uint64
    if predictions.ndim == 2:
        np.testing.assert_array_equal(predictions[:, 1], expected[:, 1])
        predictions, expected = predictions[:, 0], expected[:, 0]
    leaves = sparse.numLeaves
    np.testing.assert_array_equal(predictions[:leaves], labels[expected[:leaves]])


@pytest.mark.parametrize("cls, criterion", CONFIGS)
def test_a_bin_of_negative_weight_predicts_the_first_absent_class(cls, criterion):
    # Every present class weighs less than 0, so the first class of largest weight is a class
    # without samples: the smallest absent label, whatever the largest label is.
    y = np.where(CLASSES == 0, 0, 10**6).astype(np.uint64)
    d, _ = train(cls, criterion, y, 10**6 + 1, weights=np.full(N, -1.0, np.float32))
    assert d.getBinPredictions()[: d.numLeaves].tolist() == [1] * d.numLeaves
