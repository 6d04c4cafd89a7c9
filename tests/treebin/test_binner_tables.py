"""TreeBinner's binning tables, summaries and encodings against figures recomputed from the
training data and the fitted bins (`transform` of the training data gives each sample's bin)."""

import math
import pickle

import numpy as np
import pandas as pd
import polars as pl
import pytest
from sklearn.base import clone
from sklearn.metrics import roc_auc_score

from treebin import TreeBinner
from treebin._metrics import woe_and_iv


@pytest.fixture(scope="module")
def credit():
    """A frame with a numeric column holding NaN, one without any missing value, and a string
    column with missing entries; a string binary target and uneven weights."""
    rng = np.random.default_rng(42)
    n = 600
    income = rng.gamma(2.0, 20.0, size=n)
    income[rng.random(n) < 0.08] = np.nan
    age = rng.integers(18, 80, size=n).astype(float)
    region = rng.choice(
        ["north", "south", "east", "west", None], size=n, p=[0.3, 0.3, 0.2, 0.15, 0.05]
    )
    score = (
        np.nan_to_num(income, nan=30.0) / 40
        - (age - 50) / 30
        + np.where(region == "south", 0.8, 0.0)
        + rng.normal(size=n)
    )
    y = np.where(score > 1.0, "bad", "good")
    X = pd.DataFrame({"income": income, "age": age, "region": region})
    weight = rng.uniform(0.5, 2.0, size=n)
    return X, y, weight


@pytest.fixture(scope="module")
def credit_binner(credit):
    X, y, weight = credit
    return TreeBinner(max_leaf_nodes=5, min_samples_leaf=20).fit(X, y, sample_weight=weight)


def reference_binary(bins, is_event, weight, n_bins):
    """Per-bin figures recomputed sample by sample, WoE smoothing as documented."""
    rows = []
    for b in range(n_bins):
        members = bins == b
        rows.append(
            (
                members.sum(),
                weight[members].sum(),
                weight[members & ~is_event].sum(),
                weight[members & is_event].sum(),
            )
        )

    # The smoothing rule itself is checked in test_bin_statistics; here it is applied to the
    # per-bin sums recomputed sample by sample.
    woe, iv = woe_and_iv([r[2] for r in rows], [r[3] for r in rows])
    return rows, woe, iv


def test_binary_table_matches_the_training_data(credit, credit_binner):
    X, y, weight = credit
    binner = credit_binner
    assert list(binner.classes_) == ["bad", "good"]
    is_event = y == binner.classes_[1]
    bins = binner.transform(X)
    for j, name in enumerate(X.columns):
        table = binner.binning_table(name)
        n_bins = int(binner.n_bins_[j])
        assert len(table) == n_bins + 1
        assert table["bin"].tolist() == [*range(n_bins), "totals"]
        assert table["label"].iloc[-2:].tolist() == ["missing", "totals"]
        rows, woe, iv = reference_binary(bins[:, j], is_event, weight, n_bins)
        body = table.iloc[:-1]
        np.testing.assert_array_equal(body["count"], [r[0] for r in rows])
        np.testing.assert_array_equal(body["count"], binner.bin_counts_[j])
        np.testing.assert_allclose(body["weight"], [r[1] for r in rows])
        np.testing.assert_allclose(body["non_events"], [r[2] for r in rows])
        np.testing.assert_allclose(body["events"], [r[3] for r in rows])
        # The core's own per-bin class weights (float32 weights) agree.
        np.testing.assert_allclose(
            body[["non_events", "events"]].to_numpy(dtype=float),
            binner.bin_class_weights_[j],
            rtol=1e-5,
        )
        with np.errstate(invalid="ignore"):
            np.testing.assert_allclose(
                body["event_rate"], [r[3] / r[1] if r[1] else np.nan for r in rows]
            )
        np.testing.assert_allclose(body["woe"], woe)
        np.testing.assert_allclose(body["iv"], iv)
        np.testing.assert_allclose(body["weight_share"], [r[1] / weight.sum() for r in rows])
        totals = table.iloc[-1]
        assert totals["count"] == len(y) and totals["weight"] == pytest.approx(weight.sum())
        assert totals["iv"] == pytest.approx(sum(iv))
        figures = binner.summary().iloc[j]
        assert figures["iv"] == pytest.approx(sum(iv))
        scores = body["event_rate"].to_numpy(dtype=float)[bins[:, j]]
        auc = roc_auc_score(is_event, scores, sample_weight=weight)
        assert figures["gini"] == pytest.approx(2 * auc - 1)
        gaps = [
            abs(
                weight[(scores <= t) & is_event].sum() / weight[is_event].sum()
                - weight[(scores <= t) & ~is_event].sum() / weight[~is_event].sum()
            )
            for t in np.unique(scores)
        ]
        assert figures["ks"] == pytest.approx(max(gaps))


def test_missing_bin_is_listed_with_zeros_when_empty(credit, credit_binner):
    table = credit_binner.binning_table("age")
    missing = table.iloc[-2]
    assert missing["label"] == "missing"
    assert (missing["count"], missing["weight"], missing["events"]) == (0, 0.0, 0.0)
    assert math.isnan(missing["event_rate"])
    # Nothing was missing at fit: a missing value is scored as neutral.
    assert missing["woe"] == 0.0 and missing["iv"] == 0.0
    X, y, weight = credit
    rows = X.iloc[:3].copy()
    rows["age"] = np.nan
    woe = clone(credit_binner).set_params(encode="woe").fit(X, y, sample_weight=weight)
    assert np.all(woe.transform(rows)[:, list(X.columns).index("age")] == 0.0)
    assert credit_binner.binning_table("income").iloc[-2]["count"] > 0


def test_labels_name_intervals_and_categories(credit, credit_binner):
    X = credit[0]
    edges = credit_binner.bin_edges_[0]
    table = credit_binner.binning_table(0)
    labels = table["label"].tolist()
    assert len(labels) == len(edges) + 3
    # The exact bounds split the training values as the bins do, and the label's rounded
    # bounds lie next to them, increasing.
    x = X["income"].to_numpy(dtype=np.float32)
    bins = credit_binner.transform(X)[:, 0]
    lower = table["lower"].to_numpy(dtype=float)
    upper = table["upper"].to_numpy(dtype=float)
    for b in range(len(edges) + 1):
        np.testing.assert_array_equal((lower[b] < x) & (x <= upper[b]), bins == b)
    assert np.isnan(lower[-2]) and np.isnan(upper[-2])  # the missing bin
    # Each shown cut is the float32 bound itself ("]") or the value just above it (")").
    shown = [label.split(", ")[1] for label in labels[: len(edges)]]
    assert labels[len(edges)].endswith(", inf)") and labels[0].startswith("(-inf, ")
    for text, bound in zip(shown, upper[: len(edges)]):
        cut = np.float32(float(text[:-1]))
        expected = (
            np.float32(bound)
            if text.endswith("]")
            else np.nextafter(np.float32(bound), np.float32(np.inf))
        )
        assert cut == expected
    categories = credit_binner.bin_categories_[2]
    labels = credit_binner.binning_table("region")["label"].tolist()[:-1]
    # The optimal strategy leaves no category over: every regular bin names its own.
    for b, members in enumerate(categories[:-1]):
        assert labels[b] == ", ".join(members)
    assert labels[-1] == "missing"


def test_tiny_fit_table():
    X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
    table = TreeBinner().fit(X, np.array([0, 0, 1, 1, 1])).binning_table("x0")
    assert table["label"].tolist() == ["(-inf, 2.5]", "(2.5, inf)", "missing", "totals"]
    assert table["events"].tolist() == [0.0, 2.0, 1.0, 3.0]
    assert table["non_events"].tolist() == [2.0, 0.0, 0.0, 2.0]


def test_multiclass_table():
    rng = np.random.default_rng(1)
    x = rng.normal(size=400)
    y = np.select([x < -0.5, x < 0.7], ["a", "b"], "c")
    y[rng.random(400) < 0.2] = "b"
    weight = rng.uniform(0.5, 2.0, size=400)
    X = x[:, None]
    binner = TreeBinner(max_leaf_nodes=4).fit(X, y, sample_weight=weight)
    table = binner.binning_table(0)
    assert list(table.columns[9:]) == [
        "weight_a",
        "weight_b",
        "weight_c",
        "rate_a",
        "rate_b",
        "rate_c",
    ]
    bins = binner.transform(X)[:, 0]
    for b in range(int(binner.n_bins_[0])):
        members = bins == b
        for c in "abc":
            assert table[f"weight_{c}"][b] == pytest.approx(weight[members & (y == c)].sum())
            if members.any():
                assert table[f"rate_{c}"][b] == pytest.approx(
                    weight[members & (y == c)].sum() / weight[members].sum()
                )
    assert table["rate_b"].iloc[-1] == pytest.approx(weight[y == "b"].sum() / weight.sum())


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_continuous_table(criterion):
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 10, size=500)
    x[:25] = np.nan
    y = 1e4 + np.floor(x / 3) * 5 + rng.normal(size=500)
    y[:25] = 1e4 + 50.0
    weight = rng.uniform(0.5, 2.0, size=500)
    X = x[:, None]
    binner = TreeBinner(criterion=criterion, max_leaf_nodes=4).fit(X, y, sample_weight=weight)
    table = binner.binning_table(0)
    bins = binner.transform(X)[:, 0]
    for b in range(int(binner.n_bins_[0])):
        members = bins == b
        mean = np.average(y[members], weights=weight[members])
        assert table["mean"][b] == pytest.approx(mean, rel=1e-12)
        assert table["std"][b] == pytest.approx(
            math.sqrt(np.average((y[members] - mean) ** 2, weights=weight[members])),
            rel=1e-9,
            abs=1e-9,
        )
        assert (table["min"][b], table["max"][b]) == (y[members].min(), y[members].max())
    np.testing.assert_allclose(table["prediction"].iloc[:-1], binner.bin_predictions_[0])
    totals = table.iloc[-1]
    assert totals["mean"] == pytest.approx(np.average(y, weights=weight))
    assert totals["std"] == pytest.approx(np.sqrt(np.cov(y, aweights=weight, ddof=0)))
    summary = binner.summary()
    fitted = table["mean"].to_numpy(dtype=float)[bins]
    explained = 1 - (
        np.average((y - fitted) ** 2, weights=weight)
        / np.average((y - totals["mean"]) ** 2, weights=weight)
    )
    assert summary["explained_variance"][0] == pytest.approx(explained)
    assert summary["missing_share"][0] == pytest.approx(weight[:25].sum() / weight.sum())


def test_several_outputs_show_the_chosen_one():
    rng = np.random.default_rng(3)
    x = rng.normal(size=300)
    Y = np.column_stack([(x > 0).astype(int), (x > 1).astype(int)])
    binner = TreeBinner(max_leaf_nodes=3).fit(x[:, None], Y)
    bins = binner.transform(x[:, None])[:, 0]
    for output in (0, 1):
        table = binner.binning_table(0, output=output)
        for b in range(int(binner.n_bins_[0])):
            assert table["events"][b] == (Y[bins == b, output] == 1).sum()
    Y_real = np.column_stack([x * 2, -x])
    binner = TreeBinner(max_leaf_nodes=3).fit(x[:, None], Y_real)
    table = binner.binning_table(0, output=1)
    bins = binner.transform(x[:, None])[:, 0]
    assert table["mean"][0] == pytest.approx(-x[bins == 0].mean())
    np.testing.assert_allclose(table["prediction"].iloc[:-1], binner.bin_predictions_[0][:, 1])
    with pytest.raises(ValueError, match="output=2 is out of range: the binner has 2 outputs"):
        binner.binning_table(0, output=2)


def test_summary_lists_features_as_given(credit, credit_binner):
    X, _, weight = credit
    summary = credit_binner.summary()
    assert summary["feature"].tolist() == list(X.columns)
    assert summary["type"].tolist() == ["numeric", "numeric", "categorical"]
    # Every bin, but an empty missing or special bin.
    assert summary["n_bins"].tolist() == [
        int(sum((counts > 0) | (np.arange(len(counts)) < len(counts) - 1 - len(special))))
        for counts, special in zip(credit_binner.bin_counts_, credit_binner.special_values_)
    ]
    assert summary["missing_share"][0] == pytest.approx(
        weight[X["income"].isna()].sum() / weight.sum()
    )
    for j, name in enumerate(X.columns):
        totals = credit_binner.binning_table(name).iloc[-1]
        assert summary["iv"][j] == pytest.approx(totals["iv"])
    # Categorical features have no interval bounds.
    assert "upper" in credit_binner.binning_table("age")
    assert "upper" not in credit_binner.binning_table("region")


def test_polars_output_gives_polars_frames(credit, credit_binner, to_polars):
    X, y, weight = credit
    binner = TreeBinner(max_leaf_nodes=5, min_samples_leaf=20).set_output(transform="polars")
    binner.fit(to_polars(X), y, sample_weight=weight)
    table = binner.binning_table("income")
    assert isinstance(table, pl.DataFrame) and isinstance(binner.summary(), pl.DataFrame)
    expected = credit_binner.binning_table("income")
    np.testing.assert_allclose(table["woe"].to_numpy(), expected["woe"].to_numpy(dtype=float))


@pytest.mark.parametrize(
    "feature, error, message",
    [
        ("salary", ValueError, "unknown feature 'salary'; the binner was fitted on 'income'"),
        (3, ValueError, "feature index 3 is out of range: the binner was fitted on 3 features"),
        (1.5, TypeError, "feature must be a column name or an index"),
    ],
)
def test_bad_feature(credit_binner, feature, error, message):
    with pytest.raises(error, match=message):
        credit_binner.binning_table(feature)


def test_bad_output(credit_binner):
    with pytest.raises(ValueError, match="output=1 is out of range: the binner has 1 output$"):
        credit_binner.summary(output=1)


def test_persistence_keeps_the_tables(credit, credit_binner):
    X, _, _ = credit
    expected = credit_binner.binning_table("region")
    for copy in (
        pickle.loads(pickle.dumps(credit_binner)),
        TreeBinner.from_json(credit_binner.to_json()),
    ):
        pd.testing.assert_frame_equal(copy.binning_table("region"), expected)
        pd.testing.assert_frame_equal(copy.summary(), credit_binner.summary())
