"""The pre-bins of strategy="optimal": numeric pre-bins that cover the column, categorical
columns of any size, targets and rows without evidence, and the growth limits of the tree
knobs holding in the tables."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from treebin import DegenerateTargetWarning, TreeBinner
from treebin._coarse_tree import coarse_edges, coarse_tree_cuts, coarse_tree_shape
from treebin._optimal import (
    covering_share,
    numeric_pre_bin_edges,
    pre_bin_cuts,
    shrunk_order_key,
    tree_pre_bins,
)


def information_value(binner):
    return float(binner.summary()["iv"].iloc[0])


# -- the numeric rule ------------------------------------------------------------------------


@pytest.mark.parametrize("limit", [16, 64, 256])
@pytest.mark.parametrize("heavy_value", [False, True])
@pytest.mark.parametrize("with_coarse", [False, True])
def test_numeric_pre_bins_keep_the_tree_cuts_and_cover_every_stretch(
    limit, heavy_value, with_coarse
):
    rng = np.random.default_rng(limit + heavy_value)
    n = 3000
    distinct = np.sort(rng.choice(100_000, n, replace=False)).astype(float)
    weights = rng.exponential(1.0, n)
    if heavy_value:
        weights[n // 3] = weights.sum()
    tree = np.sort(rng.choice(distinct[1:], tree_pre_bins(limit) - 1, replace=False)) - 0.5
    # As many coarse cuts as the coarse tree may make, one of them a tree cut.
    most = coarse_tree_shape(limit, 0.05)[1] - 1
    coarse = np.sort(np.append(rng.choice(distinct[1:], most - 1, replace=False) - 0.5, tree[0]))
    kept = np.union1d(tree, coarse) if with_coarse else tree
    reserved = kept.size - tree.size
    cut = pre_bin_cuts(distinct, weights, tree, limit, coarse_edges=coarse if with_coarse else None)
    edges = (distinct[np.flatnonzero(cut)] + distinct[np.flatnonzero(cut) + 1]) * 0.5
    if not with_coarse:
        np.testing.assert_array_equal(numeric_pre_bin_edges(distinct, weights, tree, limit), edges)

    assert edges.size + 1 <= limit and np.all(np.diff(edges) > 0)
    # Every threshold lies strictly between two distinct values, and the trees' all stay.
    position = np.searchsorted(distinct, edges)
    assert np.all(distinct[position - 1] < edges) and np.all(edges < distinct[position])
    assert np.isin(np.searchsorted(distinct, kept), position).all()
    # No pre-bin holds more than the share, but by the weight of its last value.
    pre_bin = np.searchsorted(edges, distinct)
    held = np.bincount(pre_bin, weights=weights)
    last_value = weights[np.append(np.flatnonzero(np.diff(pre_bin)), n - 1)]
    assert np.all(held <= covering_share(limit, reserved) * weights.sum() + last_value + 1e-9)


def test_few_distinct_values_are_all_candidates_and_short_pre_bins_merge():
    distinct = np.arange(10.0)
    counts = np.array([5, 1, 1, 5, 5, 2, 2, 2, 5, 1])
    edges = numeric_pre_bin_edges(distinct, counts.astype(float), np.zeros(0), 16)
    np.testing.assert_array_equal(edges, np.arange(9) + 0.5)
    merged = numeric_pre_bin_edges(
        distinct, counts.astype(float), np.zeros(0), 16, counts=counts, min_rows=5
    )
    rows = np.bincount(np.searchsorted(merged, distinct), weights=counts)
    assert rows.sum() == counts.sum() and rows.min() >= 5


def test_rare_events_on_a_million_rows_find_the_signal():
    """About 200 events in 10**6 rows: the default min_impurity_decrease stopped the pre-bin
    tree at the root, which gave one bin and IV 0."""
    rng = np.random.default_rng(1)
    x = rng.normal(size=1_000_000)
    y = (rng.random(x.size) < 1 / (1 + np.exp(10.5 - 2.0 * x))).astype(int)
    binner = TreeBinner().fit(x[:, None], y)
    rounded = TreeBinner().fit(np.round(x, 1)[:, None], y)  # distinct values as pre-bins
    assert binner.n_bins_[0] > 4
    assert information_value(binner) >= 0.97 * information_value(rounded) > 1.0


def test_the_covered_pre_bins_keep_what_every_distinct_value_finds():
    """A one-class stretch the tree leaves alone: the pre-bins that cover it, refined around
    the chosen cuts, keep the information value of every distinct value as a pre-bin."""
    rng = np.random.default_rng(5)
    x = rng.gamma(2.0, 1.0, 20_000)
    y = (rng.random(x.size) < np.where(x < 2.0, 0.0, 0.2 + 0.1 * np.sin(3 * x))).astype(int)
    X = np.round(x, 2)[:, None]
    assert 256 < len(np.unique(X)) <= 2048
    default = TreeBinner(max_n_bins=6).fit(X, y)
    every_value = TreeBinner(max_n_bins=6, max_pre_bins=2048).fit(X, y)
    assert information_value(default) >= 0.995 * information_value(every_value)


def _scikit_learn_cuts(tree) -> np.ndarray:
    """The thresholds of a fitted scikit-learn tree whose splits lower its impurity (it also
    splits a node where no split lowers it; such a cut, and those under it, do not count)."""
    nodes = tree.tree_
    weighted = nodes.weighted_n_node_samples * nodes.impurity
    cuts, pending = [], [0]
    while pending:
        node = pending.pop()
        left, right = nodes.children_left[node], nodes.children_right[node]
        if left >= 0 and weighted[node] - weighted[left] - weighted[right] > 1e-9:
            cuts.append(nodes.threshold[node])
            pending += [left, right]
    return np.sort(cuts)


@pytest.mark.parametrize("target", ["binary", "three classes", "real"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_coarse_tree_cuts_where_a_tree_of_least_leaf_share_does(target, seed):
    """Every leaf at least 5% of the rows and at most 20 (or 4) of them: the coarse tree makes
    the cuts of scikit-learn's tree on the column, with the Gini impurity or squared error."""
    rng = np.random.default_rng(seed)
    n = 600
    x = np.arange(n, dtype=float)
    signal = np.sin(x / (30 + 20 * seed))
    if target == "real":
        y = signal + rng.normal(0, 1, n)
        sums = (y - y.mean())[:, None]
        reference = DecisionTreeRegressor(min_samples_leaf=0.05, max_leaf_nodes=20)
    else:
        n_classes = 2 if target == "binary" else 3
        y = np.digitize(signal + rng.normal(0, 0.8, n), [0.0, 0.6][: n_classes - 1])
        sums = np.eye(n_classes)[y]
        reference = DecisionTreeClassifier(min_samples_leaf=0.05, max_leaf_nodes=20)
    expected = _scikit_learn_cuts(reference.fit(x[:, None], y))
    cut = coarse_tree_cuts(np.ones(n), sums, 0.05 * n, 20)
    assert expected.size >= 5
    np.testing.assert_array_equal(x[np.flatnonzero(cut)] + 0.5, expected)
    # Grown best first: with four leaves, the three splits of largest decrease.
    fewer = reference.set_params(max_leaf_nodes=4).fit(x[:, None], y)
    cut = coarse_tree_cuts(np.ones(n), sums, 0.05 * n, 4)
    np.testing.assert_array_equal(x[np.flatnonzero(cut)] + 0.5, _scikit_learn_cuts(fewer))


def test_a_coarse_cut_grown_over_runs_of_values_lands_between_the_right_values():
    """2,000 distinct values and 16 pre-bins: the coarse tree grows over 64 runs of about
    31 values, and the class changes inside a run (after 1010, runs end at 999 and 1031):
    the cut is moved there, not left at a run's edge."""
    x = np.arange(2000.0)
    y = (x > 1010).astype(int)
    assert 1010.5 in coarse_edges(x, np.ones(x.size), np.eye(2)[y], 16, 0.05)


def test_a_cut_between_runs_as_heavy_as_a_bin_is_among_the_pre_bins():
    """Past max_pre_bins distinct values, the fine tree split off small groups and passed
    over the cuts six bins of 5% need: the bins lost 6.5% of the information value that
    every distinct value as a pre-bin gives. The coarse tree's cuts bring it back."""
    rng = np.random.default_rng(11)
    x = np.round(rng.gamma(3.0, 1.0, 3000), 2)
    y = (rng.random(x.size) < 1 / (1 + np.exp(2.5 - 0.6 * np.sin(1.7 * x) - 0.2 * x))).astype(int)
    X = x[:, None]
    assert 128 < np.unique(x).size <= 4096
    pre_bins = TreeBinner(max_n_bins=6, max_pre_bins=128).fit(X, y)
    every_value = TreeBinner(max_n_bins=6, max_pre_bins=4096).fit(X, y)
    assert information_value(pre_bins) >= 0.999 * information_value(every_value)
    # The same cuts when every row is weighted (the rows are placed in their pre-bins).
    weighted = TreeBinner(max_n_bins=6, max_pre_bins=128).fit(
        X, y, sample_weight=np.full(x.size, 2.0)
    )
    np.testing.assert_array_equal(weighted.bin_edges_[0], pre_bins.bin_edges_[0])


# -- categorical columns ---------------------------------------------------------------------


@pytest.mark.parametrize("max_pre_bins", [256, 20])
def test_categorical_columns_of_any_size_fit_under_the_optimal_strategy(max_pre_bins):
    rng = np.random.default_rng(2)
    n = 60_000
    codes = rng.integers(0, 5000, n)
    rate = rng.beta(1, 6, 5000)
    y = (rng.random(n) < rate[codes]).astype(int)
    stray = np.round(rng.normal(size=n), 2).astype(object)
    stray[17] = "n/a"  # one stray string: read as one category per number
    X = pd.DataFrame({"title": [f"t{c}" for c in codes], "amount": stray})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the mixed column's warning
        binner = TreeBinner(max_pre_bins=max_pre_bins).fit(X, y)
    assert (binner.n_bins_ >= 3).all()
    assert all(count <= 20 for count in binner.n_bins_ - 1)
    # Every category is in exactly one bin.
    for categories, column in zip(binner.bin_categories_, X.columns):
        listed = [c for members in categories for c in members]
        assert len(listed) == len(set(listed)) == X[column].dropna().nunique()


def test_a_category_of_a_few_rows_is_not_put_at_an_extreme():
    """Two rows, both events, among categories of 2,000 rows: shrunk towards the overall
    rate, it sorts beside the middle categories, not above the riskiest one."""
    rates = np.array([0.05, 0.10, 0.20, 0.30, 1.0])
    weights = np.array([2000.0, 2000, 2000, 2000, 2])
    key = shrunk_order_key(rates, weights, int(weights.sum()), 0.16)
    assert np.argsort(key)[-1] == 3
    # Only the ratios of the weights count.
    np.testing.assert_allclose(
        shrunk_order_key(rates, weights * 1e6, int(weights.sum()), 0.16), key
    )


def test_a_category_seen_only_in_rows_of_zero_weight_is_scored_as_unseen():
    rng = np.random.default_rng(3)
    n = 2000
    category = rng.choice(["a", "b", "c", "d"], n).astype(object)
    y = (rng.random(n) < np.where(category == "d", 0.6, 0.2)).astype(int)
    category[:10], y[:10] = "ghost", 1
    weight = np.ones(n)
    weight[:10] = 0.0
    X = pd.DataFrame({"c": category})
    binner = TreeBinner(encode="woe").fit(X, y, sample_weight=weight)
    assert all("ghost" not in members for members in binner.bin_categories_[0])
    scored = binner.transform(pd.DataFrame({"c": ["ghost", "never seen"]}))
    assert scored[0, 0] == scored[1, 0]


def test_an_error_of_the_search_names_its_column(monkeypatch):
    import treebin._pipeline as pipeline

    def refuse(*args, **kwargs):
        raise ValueError("at most 40000 pre-bins")

    monkeypatch.setattr(pipeline._native, "optimal_partition", refuse)
    X = pd.DataFrame({"age": np.arange(100.0), "balance": np.arange(100.0)})
    with pytest.raises(ValueError, match="column 'age': at most 40000 pre-bins"):
        TreeBinner().fit(X, np.arange(100) % 2)


# -- targets without evidence ----------------------------------------------------------------


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
@pytest.mark.parametrize("zero_weight_events", [False, True])
def test_a_target_without_two_weighted_classes_gives_one_bin_and_no_information(
    strategy, zero_weight_events
):
    rng = np.random.default_rng(4)
    n = 500
    x = rng.normal(size=n)
    x[:20] = np.nan
    y = (rng.random(n) < 0.3).astype(int) if zero_weight_events else np.zeros(n, dtype=int)
    weight = np.where(y == 1, 0.0, 1.0)
    binner = TreeBinner(strategy=strategy, min_bin_share=None, max_n_bins=None)
    with pytest.warns(DegenerateTargetWarning, match="two classes"):
        binner.fit(x[:, None], y, sample_weight=weight)
    assert binner.n_bins_[0] == 2  # one regular bin and the missing bin
    assert information_value(binner) == 0.0


# -- the limits the user sets ----------------------------------------------------------------


@pytest.fixture(scope="module")
def rounded_column():
    """A column of about 60 distinct values, which all become pre-bins."""
    rng = np.random.default_rng(6)
    x = np.round(rng.normal(size=4000), 1)
    y = (rng.random(x.size) < 1 / (1 + np.exp(-2 * np.sin(2 * x)))).astype(int)
    return x[:, None], y


@pytest.mark.parametrize(
    "limits, holds",
    [
        ({"max_leaf_nodes": 3}, lambda counts: counts.size <= 3),
        ({"max_depth": 1}, lambda counts: counts.size <= 2),
        ({"max_depth": 2, "max_n_bins": None}, lambda counts: counts.size <= 4),
        ({"min_samples_leaf": 400, "min_bin_share": None}, lambda counts: counts.min() >= 400),
        ({"min_samples_leaf": 0.15}, lambda counts: counts.min() >= 600),
    ],
)
@pytest.mark.parametrize("strategy", ["optimal", "tree"])
def test_the_tree_limits_hold_in_the_tables_whatever_the_distinct_values(
    rounded_column, limits, holds, strategy
):
    X, y = rounded_column
    binner = TreeBinner(strategy=strategy, **limits).fit(X, y)
    regular_counts = binner.bin_counts_[0][:-1]
    assert regular_counts.size >= 2 and holds(regular_counts)


def test_min_bin_events_holds_on_the_sums_the_tables_report():
    """Events of weight 0.1 add up to 0.9999999999999999 in float64 for ten rows: the search
    checks the same sums, so no bin reports fewer events than the limit."""
    rng = np.random.default_rng(7)
    n = 3000
    x = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(3 - 2 * x))).astype(int)
    weight = np.where(y == 1, 0.1, 1.0)
    binner = TreeBinner(min_bin_events=1, min_bin_share=None, max_n_bins=None)
    binner.fit(x[:, None], y, sample_weight=weight)
    class_weights = binner.bin_target_stats_[0]["outputs"][0]["class_weights"][:-1]
    assert class_weights.shape[0] >= 3 and class_weights.min() >= 1


@pytest.mark.parametrize("n_classes", [2, 3])
def test_bins_found_from_sorted_values_are_those_of_the_rows_placed_in_pre_bins(
    monkeypatch, n_classes
):
    """Under unit weights the optimal bins are found, and counted, from the sorted values; the
    general path, which places every row in its pre-bin, must find the same bins and
    figures, special and missing rows included."""
    import treebin._pipeline as pipeline

    rng = np.random.default_rng(n_classes)
    x = rng.gamma(2.0, 1.0, 30_000)
    y = np.digitize(np.sin(2 * x) + rng.normal(0, 0.8, x.size), [0.0, 0.6][: n_classes - 1])
    X = np.where(rng.random(x.size) < 0.02, np.nan, x)[:, None]
    X[:300], X[300:600], X[600:620] = 0.0, -0.0, np.inf
    X[620:700], X[700:710] = -1.0, -2.0  # two special values
    special = {"special_values": {0: [-1.0, -2.0]}}
    found = []
    by_sorted_values = pipeline.optimal_bins_by_tables
    monkeypatch.setattr(
        pipeline,
        "optimal_bins_by_tables",
        lambda *args, **kwargs: found.append(by_sorted_values(*args, **kwargs)) or found[-1],
    )
    by_tables = TreeBinner(max_n_bins=8, **special).fit(X, y)
    assert found[0] is not None  # the bins were found from the sorted values
    monkeypatch.setattr(pipeline, "optimal_bins_by_tables", lambda *args, **kwargs: None)
    by_rows = TreeBinner(max_n_bins=8, **special).fit(X, y)
    assert by_tables.n_bins_[0] > 5
    np.testing.assert_array_equal(by_tables.bin_edges_[0], by_rows.bin_edges_[0])
    for name in ("bin_counts_", "bin_weights_", "bin_class_weights_", "bin_predictions_"):
        np.testing.assert_array_equal(getattr(by_tables, name)[0], getattr(by_rows, name)[0])
    ours, theirs = by_tables.bin_target_stats_[0], by_rows.bin_target_stats_[0]
    np.testing.assert_array_equal(ours["counts"], theirs["counts"])
    np.testing.assert_array_equal(ours["weights"], theirs["weights"])
    np.testing.assert_array_equal(
        ours["outputs"][0]["class_weights"], theirs["outputs"][0]["class_weights"]
    )
    np.testing.assert_array_equal(by_tables.transform(X), by_rows.transform(X))
