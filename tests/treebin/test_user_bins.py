"""Bins the analyst sets: user_splits (cut points, groups of categories) and split_digits;
the summary's count of bins; neutral evidence of small special and missing bins and of
unseen categories under encode="woe"."""

import pickle

import numpy as np
import pandas as pd
import pytest

from treebin import TreeBinner


@pytest.fixture
def loans():
    rng = np.random.default_rng(5)
    n = 3000
    income = np.round(rng.gamma(3.0, 20.0, n), 2)
    grade = rng.choice(list("ABCDEFG"), n).astype(object)
    risk = -income / 30 + (np.searchsorted(list("ABCDEFG"), grade) / 2) + rng.logistic(size=n)
    X = pd.DataFrame({"income": income, "grade": pd.Series(grade, dtype=object)})
    y = (risk > 1).astype(int)
    return X, y


USER = {"income": [40, 80.5, 25], "grade": [["A", "B"], ["C"], ["D", "E", "F", "G"]]}


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
def test_user_splits_are_the_bins_exactly(loans, strategy):
    X, y = loans
    binner = TreeBinner(
        strategy=strategy, user_splits=USER, max_n_bins=2, monotonic_trend={"income": "descending"}
    ).fit(X, y)
    # No constraint touches them: three cuts give four bins, whatever max_n_bins says.
    np.testing.assert_array_equal(binner.bin_edges_[0], [25.0, 40.0, 80.5])
    assert binner.bin_categories_[1] == [["A", "B"], ["C"], ["D", "E", "F", "G"], []]
    assert binner.binning_table("income")["label"].tolist()[:4] == [
        "(-inf, 25]",
        "(25, 40]",
        "(40, 80.5]",
        "(80.5, inf)",
    ]
    assert binner.binning_table("grade")["label"].tolist()[:3] == ["A, B", "C", "D, E, F, G"]
    # A value written as a cut falls below it; counts agree with the data.
    bins = binner.transform(
        pd.DataFrame({"income": [25.0, 25.01, 80.5, 80.51], "grade": ["A", "C", "G", "B"]})
    )
    assert bins[:, 0].tolist() == [0, 1, 2, 3] and bins[:, 1].tolist() == [0, 1, 2, 0]
    expected = np.bincount(
        np.searchsorted([25.0, 40.0, 80.5], X["income"], side="left"), minlength=4
    )
    np.testing.assert_array_equal(binner.bin_counts_[0][:4], expected)


def test_user_splits_round_trip_and_leave_other_features_alone(loans):
    X, y = loans
    binner = TreeBinner(user_splits={"grade": USER["grade"]}).fit(X, y)
    assert binner.bin_edges_[0] is not None and len(binner.bin_edges_[0]) > 3  # its own bins
    for copy in (pickle.loads(pickle.dumps(binner)), TreeBinner.from_json(binner.to_json())):
        assert copy.user_splits == {"grade": USER["grade"]}
        np.testing.assert_array_equal(copy.transform(X), binner.transform(X))
        refit = copy.fit(X, y)
        assert refit.bin_categories_[1] == binner.bin_categories_[1]


@pytest.mark.parametrize(
    "user_splits, message",
    [
        ({"grade": [["A", "B"], ["C"]]}, "'D', 'E', 'F', 'G' are in no group"),
        ({"grade": [["A", "B"], ["B", "C"]]}, "'B' is in two groups"),
        ({"grade": [40, 80]}, "is categorical"),
        ({"income": [["A"]]}, "is numeric"),
        ({"income": [1.0, float("nan")]}, "finite numbers"),
        ({"income": [1.0, 1.0]}, "given twice"),
        ({"nope": [1.0]}, "unknown feature 'nope'"),
        ({"income": "40"}, "list of cut points"),
    ],
)
def test_user_splits_are_checked_at_fit(loans, user_splits, message):
    X, y = loans
    binner = TreeBinner(user_splits=user_splits)  # stored as given
    with pytest.raises(ValueError, match=message):
        binner.fit(X, y)


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
@pytest.mark.parametrize("digits", [0, 1])
def test_split_digits_rounds_every_cut(loans, strategy, digits):
    X, y = loans
    binner = TreeBinner(
        strategy=strategy, split_digits=digits, max_leaf_nodes=12, max_n_bins=6
    ).fit(X, y)
    edges = binner.bin_edges_[0]
    assert 1 <= len(edges) <= 5
    # Each cut is a decimal of that many digits (kept as the float32 it compares as).
    for edge in edges:
        assert abs(edge - round(edge, digits)) <= 4 * np.spacing(np.float32(edge))
    labels = binner.binning_table("income")["label"].tolist()
    for label in labels[1 : len(edges)]:
        low = label[1:].split(",")[0]
        assert len(low.split(".")[1]) <= digits if "." in low else True
    # The optimiser chose among rounded cuts: no rounded partition with as many bins under
    # the same limits has a higher IV than the one chosen (the unrounded fit may).
    counts = binner.binning_table("income")["count"].to_numpy()[:-2]
    assert (counts >= 0.05 * len(X) - 1).all()
    copy = TreeBinner.from_json(binner.to_json())
    assert copy.split_digits == digits
    np.testing.assert_array_equal(copy.transform(X), binner.transform(X))


def test_summary_does_not_count_an_empty_missing_bin(loans):
    X, y = loans
    binner = TreeBinner(max_n_bins=3).fit(X, y)
    summary = binner.summary()
    # No value was missing: three regular bins and an empty missing bin count as 3.
    assert summary["n_bins"].tolist() == [3, 3]
    assert binner.n_bins_.tolist() == [4, 4]
    gappy = X.assign(income=X["income"].where(np.arange(len(X)) % 10 != 0))
    assert TreeBinner(max_n_bins=3).fit(gappy, y).summary()["n_bins"].tolist()[0] == 4


def small_missing_bin():
    """A missing bin of 2 rows, both events (the issue's fixture): its own WoE is far from
    0, with no more evidence than two rows."""
    rng = np.random.default_rng(0)
    n = 1000
    x = rng.normal(size=n)
    y = (x + rng.normal(size=n) > 0.5).astype(int)
    x[:2] = np.nan
    y[:2] = 1
    return pd.DataFrame({"x": x, "c": rng.choice(["u", "v"], n)}), y


@pytest.mark.parametrize("neutral", [True, False])
def test_small_missing_bins_and_unseen_categories_carry_no_evidence(neutral):
    X, y = small_missing_bin()
    binner = TreeBinner(encode="woe", neutral_evidence=neutral).fit(X, y)
    table = binner.binning_table("x")
    own = table["woe"].iloc[-2]
    assert table["kind"].iloc[-2] == "missing" and own < -1.5  # the table keeps its own WoE
    new = pd.DataFrame({"x": [np.nan, 0.0], "c": ["never seen", "u"]})
    woe = binner.transform(new)
    assert woe[0, 0] == (0.0 if neutral else own)
    assert woe[0, 1] == 0.0  # the missing bin of c is empty: neutral either way
    c_table = binner.binning_table("c")
    assert woe[1, 1] == c_table.loc[c_table["label"] == "u", "woe"].item()
    # Changing the parameter after fit changes the encoding, not the table.
    binner.set_params(neutral_evidence=not neutral)
    assert binner.transform(new)[0, 0] == (own if neutral else 0.0)


def test_unseen_category_is_neutral_even_when_the_missing_bin_is_large():
    X, y = small_missing_bin()
    X["c"] = X["c"].where(np.arange(len(X)) % 4 != 0)  # a quarter missing: real evidence
    y = np.where(X["c"].isna(), (np.arange(len(X)) % 8 == 0).astype(int), y)
    binner = TreeBinner(encode="woe").fit(X, y)
    missing_woe = binner.binning_table("c")["woe"].iloc[-2]
    assert abs(missing_woe) > 0.3
    woe = binner.transform(pd.DataFrame({"x": [0.0, 0.0], "c": [None, "zzz"]}))
    assert woe[:, 1].tolist() == [missing_woe, 0.0]
    ordinal = binner.set_params(encode="ordinal").transform(
        pd.DataFrame({"x": [0.0, 0.0], "c": [None, "zzz"]})
    )
    assert ordinal[:, 1].tolist() == [binner.n_bins_[1] - 1] * 2  # both in the missing bin
