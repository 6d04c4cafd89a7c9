"""The "woe" and "mean" encodings: `transform` gives each sample its bin's value in the table."""

import copy

import numpy as np
import pandas as pd
import pytest

from treebin import TreeBinner


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(8)
    n = 400
    amount = rng.normal(size=n)
    amount[:30] = np.nan
    colour = rng.choice(["red", "green", "blue"], size=n)
    y = (amount > 0.2) | ((colour == "red") & (rng.random(n) < 0.5))
    return pd.DataFrame(
        {"amount": amount, "colour": colour, "steady": rng.uniform(size=n)}
    ), y.astype(int)


def per_bin(binner, X, column, feature, output=0):
    """The table's column looked up at each sample's (ordinal) bin."""
    table = binner.binning_table(feature, output=output)
    # The same fitted bins, given as bin numbers.
    ordinal = copy.deepcopy(binner).set_params(encode="ordinal").set_output(transform="default")
    bins = ordinal.transform(X)[:, list(X.columns).index(feature)]
    return table[column].to_numpy(dtype=float)[:-1][bins]


@pytest.mark.parametrize("encode, column", [("woe", "woe"), ("mean", "event_rate")])
def test_binary_encodings_reproduce_the_table(frame, encode, column):
    X, y = frame
    binner = TreeBinner(encode=encode, max_leaf_nodes=4).fit(X, y)
    encoded = binner.transform(X)
    assert encoded.dtype == np.float64 and encoded.shape == (len(X), 3)
    assert binner.get_feature_names_out().tolist() == ["amount", "colour", "steady"]
    for j, name in enumerate(X.columns):
        np.testing.assert_array_equal(encoded[:, j], per_bin(binner, X, column, name))
    copy = TreeBinner.from_json(binner.to_json())
    np.testing.assert_array_equal(copy.transform(X), encoded)
    # New rows: a missing value of a feature trained without any, and an unseen category.
    new = pd.DataFrame({"amount": [np.nan], "colour": ["purple"], "steady": [np.nan]})
    out = binner.transform(new)[0]
    steady = binner.binning_table("steady")
    assert steady["count"].iloc[-2] == 0
    if encode == "woe":
        assert out[2] == steady["woe"].iloc[-2]
        assert out[1] == binner.binning_table("colour")["woe"].iloc[-2]
    else:
        # An empty bin encodes as the training event rate, never NaN.
        assert out[2] == pytest.approx(steady["event_rate"].iloc[-1])
        assert np.isfinite(out).all()


def test_mean_encoding_of_multiclass_and_real_targets(frame):
    X, _ = frame
    rng = np.random.default_rng(9)
    labels = rng.choice(["a", "b", "c"], size=len(X))
    binner = TreeBinner(encode="mean", max_leaf_nodes=3).fit(X, labels)
    names = binner.get_feature_names_out().tolist()
    assert names[:3] == ["amount_a", "amount_b", "amount_c"] and len(names) == 9
    encoded = binner.transform(X)
    for k, c in enumerate("abc"):
        np.testing.assert_array_equal(encoded[:, k], per_bin(binner, X, f"rate_{c}", "amount"))
    np.testing.assert_allclose(encoded[:, :3].sum(axis=1), 1.0)

    target = X["steady"].fillna(0).to_numpy() * 10 + rng.normal(size=len(X))
    binner = TreeBinner(encode="mean", max_leaf_nodes=3).set_output(transform="pandas")
    out = binner.fit_transform(X, target)
    assert list(out.columns) == ["amount", "colour", "steady"]
    np.testing.assert_array_equal(out["steady"], per_bin(binner, X, "mean", "steady"))


def test_several_outputs_get_one_column_each(frame):
    X, y = frame
    Y = np.column_stack([y, 1 - y])
    binner = TreeBinner(encode="woe", max_leaf_nodes=3).fit(X, Y)
    assert binner.get_feature_names_out().tolist()[:2] == ["amount_0", "amount_1"]
    encoded = binner.transform(X)
    np.testing.assert_array_equal(encoded[:, 1], per_bin(binner, X, "woe", "amount", output=1))
    # The second output is the first with its classes swapped: opposite WoE.
    np.testing.assert_allclose(encoded[:, 0], -encoded[:, 1])


@pytest.mark.parametrize("target", ["multiclass", "continuous"])
def test_woe_needs_a_binary_target(frame, target):
    X, y = frame
    y = y + (X["steady"].to_numpy() > 0.5) if target == "multiclass" else X["steady"] * 2.0
    binner = TreeBinner(encode="woe")
    with pytest.raises(ValueError, match=f"encode='woe' needs a binary target; y is {target}"):
        binner.fit(X, y)
    assert not hasattr(binner, "n_bins_")
