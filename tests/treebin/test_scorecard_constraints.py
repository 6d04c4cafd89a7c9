"""TreeBinner with monotonic trends, special values and a minimum bin share, on data built to
need them: against the core, scikit-learn's isotonic regression, and counts from the data."""

import pickle

import numpy as np
import pytest
from _core_bins import core_binner
from sklearn.isotonic import IsotonicRegression

import Discretizers
from treebin import TreeBinner

N = 3000


def wavy_binary(seed=0, n=N):
    """A numeric feature whose event rate rises with wiggles: a tree finds bins that break
    the trend."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 10, n)
    rate = 0.1 + 0.07 * x + 0.15 * np.sin(2.5 * x)
    y = (rng.uniform(size=n) < np.clip(rate, 0.02, 0.98)).astype(np.int64)
    return x, y


def wavy_real(seed=0, n=N):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 10, n)
    return x, x + 2.0 * np.sin(2.5 * x) + rng.normal(scale=0.5, size=n)


def per_bin(bins, n_bins, y, weight):
    weights = np.bincount(bins, weights=weight, minlength=n_bins)
    totals = np.bincount(bins, weights=weight * y, minlength=n_bins)
    return weights, totals


def test_defaults_keep_the_cores_bins():
    x, y = wavy_binary()
    X = x.reshape(-1, 1)
    core = Discretizers.UnivariateClassificationDiscretizer("gini")
    core.Train(
        X.astype(np.float32),
        np.array([0], dtype=np.uint64),
        y.astype(np.uint64),
        2,
        maxLeafNodes=12,
    )
    plain = core_binner(max_leaf_nodes=12).fit(X, y)
    assert plain.transform(X)[:, 0].tolist() == core.transform(X.astype(np.float32)).tolist()
    assert plain.special_values_ == [{}]
    # The same data needs merging once a trend is asked for.
    assert (
        core_binner(max_leaf_nodes=12, monotonic_trend="ascending").fit(X, y).n_bins_[0]
        < (plain.n_bins_[0])
    )


@pytest.mark.parametrize("target", ["binary", "real"])
@pytest.mark.parametrize("trend", ["ascending", "descending"])
def test_trend_merges_are_the_weighted_isotonic_pooling(target, trend):
    x, y = wavy_binary(1) if target == "binary" else wavy_real(1)
    if trend == "descending":
        x = -x
    weight = np.random.default_rng(5).integers(1, 4, N).astype(float)
    X = x.reshape(-1, 1)
    plain = core_binner(max_leaf_nodes=16, min_samples_leaf=30).fit(X, y, sample_weight=weight)
    edges = plain.bin_edges_[0]
    n_regular = len(edges) + 1
    bins = plain.transform(X)[:, 0]
    weights, totals = per_bin(bins, n_regular, y, weight)
    positions = np.arange(n_regular, dtype=float)
    fitted = (
        IsotonicRegression(increasing=trend == "ascending")
        .fit(positions, totals / weights, sample_weight=weights)
        .predict(positions)
    )
    # Runs of equal fitted means are the merged bins; the surviving edges are those between runs.
    expected_edges = edges[np.flatnonzero(np.diff(fitted) != 0)]
    assert np.isclose(np.diff(fitted), 0).sum() > 0  # the data needed merging

    binner = core_binner(max_leaf_nodes=16, min_samples_leaf=30, monotonic_trend=trend)
    binner.fit(X, y, sample_weight=weight)
    np.testing.assert_array_equal(binner.bin_edges_[0], expected_edges)
    merged = binner.transform(X)[:, 0]
    w, t = per_bin(merged, binner.n_bins_[0] - 1, y, weight)
    steps = np.diff(t / w)
    assert np.all(steps > 0) if trend == "ascending" else np.all(steps < 0)
    if target == "binary":
        np.testing.assert_allclose(binner.bin_class_weights_[0][:-1, 1], t)
    else:
        np.testing.assert_allclose(binner.bin_predictions_[0][:-1], t / w, rtol=1e-6)


@pytest.mark.parametrize("trend", ["peak", "valley", "auto"])
def test_unimodal_and_auto_trends(trend):
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 10, N)
    hump = np.exp(-((x - 5) ** 2) / 4)
    rate = 0.15 + 0.6 * (hump if trend != "valley" else 1 - hump) + 0.08 * np.sin(4 * x)
    y = (rng.uniform(size=N) < rate).astype(int)
    X = x.reshape(-1, 1)
    binner = core_binner(max_leaf_nodes=16, min_samples_leaf=40, monotonic_trend=trend)
    binner.fit(X, y)
    table = binner.binning_table(0)
    rates = table["event_rate"].to_numpy()[: binner.n_bins_[0] - 1].astype(float)
    steps = np.sign(np.diff(rates))
    if trend == "auto":
        assert len(set(steps)) == 1
        ascending = core_binner(
            max_leaf_nodes=16, min_samples_leaf=40, monotonic_trend="ascending"
        ).fit(X, y)
        descending = ascending.set_params(monotonic_trend="descending").fit(X, y).summary()
        ascending = ascending.set_params(monotonic_trend="ascending").fit(X, y).summary()
        best = max(ascending["iv"].iloc[0], descending["iv"].iloc[0])
        assert binner.summary()["iv"].iloc[0] == pytest.approx(best)
    else:
        turn = int(np.argmax(rates) if trend == "peak" else np.argmin(rates))
        first, second = (1, -1) if trend == "peak" else (-1, 1)
        assert np.all(steps[:turn] == first) and np.all(steps[turn:] == second)
        assert 0 < turn < len(rates) - 1  # the data has its turn inside


def special_table(seed=3):
    """A numeric column with codes -999 and 99999 and a string column with "n/a", the codes
    placed on rows whose target is skewed so that they would move splits if trained on."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    x, y = wavy_binary(seed)
    city = rng.choice(
        ["lyon", "nice", "paris", "lille", "metz"], N, p=[0.25, 0.25, 0.25, 0.22, 0.03]
    ).astype(object)
    y = y | (city == "nice") & (rng.uniform(size=N) < 0.3)
    coded = rng.uniform(size=N) < 0.12
    x[coded & (y == 1)] = -999.0
    x[coded & (y == 0) & (rng.uniform(size=N) < 0.5)] = 99999.0
    x[rng.uniform(size=N) < 0.02] = np.nan
    city[rng.uniform(size=N) < 0.1] = "n/a"
    city[rng.uniform(size=N) < 0.02] = None
    return pd.DataFrame({"amount": x, "city": city}), y.astype(int)


def assert_bins_agree(binner, X, y, weight=None):
    """Every training row in exactly one bin, and the fitted counts, weights, class weights
    and table all agree with `transform` of the training data."""
    weight = np.ones(len(y)) if weight is None else weight
    bins = binner.transform(X)
    for j in range(binner.n_features_in_):
        n_bins = int(binner.n_bins_[j])
        assert 0 <= bins[:, j].min() and bins[:, j].max() < n_bins
        counts = np.bincount(bins[:, j], minlength=n_bins)
        np.testing.assert_array_equal(binner.bin_counts_[j], counts)
        np.testing.assert_allclose(
            binner.bin_weights_[j], np.bincount(bins[:, j], weights=weight, minlength=n_bins)
        )
        events = np.bincount(bins[:, j], weights=weight * y, minlength=n_bins)
        np.testing.assert_allclose(binner.bin_class_weights_[j][:, 1], events)
        table = binner.binning_table(j)
        np.testing.assert_array_equal(table["count"].to_numpy()[:-1].astype(int), counts)
        np.testing.assert_allclose(table["events"].to_numpy()[:-1].astype(float), events)


def test_special_rows_never_change_the_regular_bins():
    frame, y = special_table()
    params = dict(max_leaf_nodes=10, min_samples_leaf=20)
    # Each column fitted without its special rows in the training data at all...
    references = []
    for name, codes in [("amount", [-999.0, 99999.0]), ("city", ["n/a"])]:
        kept = ~frame[name].isin(codes).to_numpy()
        references.append(core_binner(**params).fit(frame[[name]][kept], y[kept]))
    # ... and with them, set apart by the binner.
    binner = core_binner(
        **params,
        special_values={"amount": {"not asked": [-999], "no record": [99999]}, "city": ["n/a"]},
    ).fit(frame, y)
    np.testing.assert_array_equal(binner.bin_edges_[0], references[0].bin_edges_[0])
    assert binner.bin_categories_[1][:-2] == references[1].bin_categories_[0][:-1]
    assert binner.bin_categories_[1][-2:] == [["n/a"], []]
    assert binner.n_bins_.tolist() == [references[0].n_bins_[0] + 2, references[1].n_bins_[0] + 1]
    assert binner.special_values_ == [{"not asked": [-999], "no record": [99999]}, {"n/a": ["n/a"]}]
    # A plain fit mixes the codes into its bins and moves them.
    assert not np.array_equal(
        core_binner(**params).fit(frame, y).bin_edges_[0], references[0].bin_edges_[0]
    )

    bins = binner.transform(frame)
    n_regular = len(binner.bin_edges_[0]) + 1
    amount = frame["amount"].to_numpy()
    assert np.all(bins[amount == -999, 0] == n_regular)
    assert np.all(bins[amount == 99999, 0] == n_regular + 1)
    assert np.all(bins[np.isnan(amount), 0] == n_regular + 2)
    assert np.all(bins[frame["city"].to_numpy() == "n/a", 1] == binner.n_bins_[1] - 2)
    assert_bins_agree(binner, frame, y)
    table = binner.binning_table("amount")
    assert table["kind"].tolist() == ["regular"] * n_regular + [
        "special",
        "special",
        "missing",
        "totals",
    ]
    assert table["label"].tolist()[n_regular:] == ["not asked", "no record", "missing", "totals"]
    # Values never seen at fit still go to their special bin at transform.
    new = frame.iloc[:3].copy()
    new["amount"] = [99999.0, -999.0, 5.0]
    assert binner.transform(new)[:, 0].tolist()[:2] == [n_regular + 1, n_regular]


def test_special_values_on_arrays_and_untrained_columns():
    x = np.array([-1.0, -1.0, np.nan, -1.0, 2.0])
    X = np.column_stack([x, [0.0, 1.0, 2.0, 3.0, 4.0]])
    y = np.array([0, 1, 0, 1, 1])
    # Column 0 has one real value: a single regular bin; -1 gets its bin in both columns.
    with pytest.warns(UserWarning, match="single value"):
        binner = core_binner(special_values=[-1]).fit(X, y)
    assert binner.transform(X)[:, 0].tolist() == [1, 1, 2, 1, 0]
    assert binner.bin_counts_[0].tolist() == [1, 3, 1]
    X[4, 0] = np.nan  # now no real value at all: no regular bin
    with pytest.warns(UserWarning, match="no finite value"):
        binner = core_binner(special_values={0: [-1]}).fit(X, y)
    assert binner.n_bins_[0] == 2
    assert binner.transform(np.array([[-1.0, 0.0], [7.0, 0.0]]))[:, 0].tolist() == [0, 1]
    assert binner.binning_table(0)["kind"].tolist() == ["special", "missing", "totals"]


@pytest.mark.parametrize("min_bin_share", [0.04, 0.15])
def test_min_bin_share_leaves_no_small_regular_bin(min_bin_share):
    frame, y = special_table(4)
    weight = np.random.default_rng(4).uniform(0.5, 2.0, N)
    params = dict(max_leaf_nodes=12, special_values={"amount": [-999, 99999]})
    plain = core_binner(**params).fit(frame, y, sample_weight=weight)
    binner = core_binner(**params, min_bin_share=min_bin_share).fit(frame, y, sample_weight=weight)
    for j in range(2):
        table = binner.binning_table(j)
        shares = table["weight_share"][table["kind"] == "regular"].to_numpy(dtype=float)
        assert np.all(shares >= min_bin_share)
        plain_table = plain.binning_table(j)
        plain_shares = plain_table["weight_share"][plain_table["kind"] == "regular"]
        assert (plain_shares < min_bin_share).any()  # the data needed merging
    # Merged numeric bins keep a subset of the plain thresholds.
    assert set(binner.bin_edges_[0]) < set(plain.bin_edges_[0])
    # Merged categorical bins hold the union of their categories.
    regular = binner.n_bins_[1] - 1
    merged = sorted(c for members in binner.bin_categories_[1][:regular] for c in members)
    assert merged == sorted(c for members in plain.bin_categories_[1][:-1] for c in members)
    assert_bins_agree(binner, frame, y, weight)


def test_all_constraints_survive_pickle():
    frame, y = special_table(5)
    binner = core_binner(
        max_leaf_nodes=12,
        monotonic_trend={"amount": "peak"},
        min_bin_share=0.05,
        special_values={"amount": [-999, 99999]},
        encode="woe",
    ).fit(frame, y)
    restored = pickle.loads(pickle.dumps(binner))
    np.testing.assert_array_equal(restored.transform(frame), binner.transform(frame))
    assert restored.special_values_ == binner.special_values_
    assert_bins_agree(binner.set_params(encode="ordinal"), frame, y)


def test_json_round_trip_keeps_special_and_merged_bins(monkeypatch):
    import treebin

    frame, y = special_table(9)
    X = np.column_stack([frame["amount"].to_numpy(), np.arange(N) % 7])
    binner = core_binner(
        max_leaf_nodes=10,
        monotonic_trend={0: "auto"},
        min_bin_share=0.05,
        special_values={0: {"codes": [-999, 99999]}, 1: [3, 4]},
    ).fit(X, y)
    text = binner.to_json()
    monkeypatch.setattr(treebin._pipeline, "_native", None)  # no compiled core needed
    restored = TreeBinner.from_json(text)
    assert restored.get_params() == binner.get_params()
    assert restored.special_values_ == [{"codes": [-999, 99999]}, {"3": [3], "4": [4]}]
    probe = np.vstack([X, [[-999.0, 3.0], [99999.0, 4.0], [np.inf, np.nan], [1e9, 8.0]]])
    np.testing.assert_array_equal(restored.transform(probe), binner.transform(probe))
    assert restored.to_json() == text


def test_json_of_the_previous_schema_is_still_read():
    import json

    X, y = wavy_binary(10)
    binner = core_binner(max_leaf_nodes=6).fit(X.reshape(-1, 1), y)
    document = json.loads(binner.to_json())
    # What a binner written before special bins existed looks like.
    document["schema_version"] = 1
    for name in ("monotonic_trend", "special_values", "min_bin_share"):
        del document["params"][name]
    del document["fitted"]["special_values_"]
    restored = TreeBinner.from_json(json.dumps(document))
    probe = np.array([[-5.0], [3.0], [np.nan], [11.0]])
    np.testing.assert_array_equal(restored.transform(probe), binner.transform(probe))
    assert restored.binning_table(0)["kind"].tolist()[-2:] == ["missing", "totals"]


def test_special_bins_are_hatched_in_the_plot():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frame, y = special_table(6)
    binner = core_binner(max_leaf_nodes=4, special_values={"amount": [-999, 99999]}).fit(frame, y)
    ax = binner.plot_binning("amount")
    hatches = [bar.get_hatch() for bar in ax.containers[0]]
    assert hatches == [None] * 4 + ["..", "..", "//"]
    plt.close("all")


@pytest.mark.parametrize(
    "params, message",
    [
        ({"monotonic_trend": {"weight": "ascending"}}, "monotonic_trend: unknown feature 'weight'"),
        (
            {"monotonic_trend": {"city": "peak"}},
            "monotonic_trend of feature 'city': a trend needs a numeric feature",
        ),
        (
            {"special_values": {"amount": [np.nan]}},
            "special_values of feature 'amount': nan cannot be a special value",
        ),
        ({"special_values": {"height": [-1]}}, "special_values: unknown feature 'height'"),
        ({"special_values": {"amount": ["n/a"]}}, "feature 'amount': 'n/a' is not a number"),
        ({"min_bin_share": 0.0}, "'min_bin_share' parameter of TreeBinner must be"),
        ({"min_bin_share": 0.6}, "'min_bin_share' parameter of TreeBinner must be"),
        ({"monotonic_trend": "up"}, "'monotonic_trend' parameter of TreeBinner must be"),
    ],
)
def test_bad_constraints(params, message):
    frame, y = special_table(7)
    binner = core_binner(**params)
    with pytest.raises(ValueError, match=message):
        binner.fit(frame, y)
    assert not hasattr(binner, "n_bins_")


def test_trend_refused_for_multiclass_and_several_outputs():
    x, y = wavy_binary(8)
    X = x.reshape(-1, 1)
    with pytest.raises(
        ValueError,
        match="monotonic_trend of feature 0 needs a binary or a "
        "single real target; the target is 'multiclass'",
    ):
        core_binner(monotonic_trend="auto").fit(X, y + (x > 8))
    with pytest.raises(ValueError, match="continuous-multioutput"):
        core_binner(monotonic_trend={0: "ascending"}).fit(X, np.column_stack([x, -x]))
