"""What the bins may not depend on: the scale of the weights, a common offset of a real
target, and how a run of one event rate is cut (it is never cut: splitting it gains nothing,
and the fewer bins win). Under a trend the WoE of the regular bins follows it too."""

import numpy as np
import pytest

from treebin import TreeBinner


@pytest.fixture(scope="module")
def column_with_pure_stretches():
    """A column whose low values never hold an event and whose top values always do, with
    whole-number weights (exact in float32 at every scale below)."""
    rng = np.random.default_rng(11)
    x = rng.uniform(0, 10, 3000)
    rate = np.clip((x - 3.0) / 6.0, 0.0, 1.0)
    y = (rng.random(3000) < rate).astype(int)
    weight = rng.integers(1, 6, 3000).astype(float)
    return x[:, None], y, weight


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
@pytest.mark.parametrize(
    "params", [{}, {"monotonic_trend": "ascending", "min_bin_share": None, "max_n_bins": 8}]
)
def test_the_scale_of_the_weights_changes_nothing(column_with_pure_stretches, strategy, params):
    x, y, weight = column_with_pure_stretches
    fits = [
        TreeBinner(strategy=strategy, **params).fit(x, y, sample_weight=weight * scale)
        for scale in (1.0, 100.0, 1e6)
    ]
    tables = [fit.binning_table(0) for fit in fits]
    for fit, table in zip(fits[1:], tables[1:]):
        np.testing.assert_array_equal(fit.bin_edges_[0], fits[0].bin_edges_[0])
        np.testing.assert_allclose(table["woe"], tables[0]["woe"], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(table["iv"], tables[0]["iv"], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("trend", ["ascending", "auto", None])
@pytest.mark.parametrize("n_rows", [250, 3000])
def test_runs_of_one_rate_stay_whole_and_woe_follows_the_trend(trend, n_rows):
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 10, n_rows)
    # No events below 4, events only above 8: two pure stretches around a rising middle.
    rate = np.clip((x - 4.0) / 4.0, 0.0, 1.0)
    y = (rng.random(n_rows) < rate).astype(int)
    binner = TreeBinner(
        monotonic_trend=trend, min_bin_share=None, max_n_bins=None, max_pre_bins=512
    ).fit(x[:, None], y)
    table = binner.binning_table(0)
    regular = table[table["kind"] == "regular"]
    rates = regular["event_rate"].to_numpy()
    woe = regular["woe"].to_numpy()
    # No two neighbours share a rate: such a pair would have been one bin.
    assert np.all(np.diff(rates) != 0)
    # The stretch below the first event is one bin, and so is the one above the last
    # non-event.
    bins = binner.transform(x[:, None])[:, 0]
    assert np.all(bins[x < x[y == 1].min()] == 0) and rates[0] == 0
    assert np.all(bins[x > x[y == 0].max()] == len(rates) - 1) and rates[-1] == 1
    if trend is not None:
        assert np.all(np.diff(rates) > 0)
        assert np.all(np.diff(woe) < 0)


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_a_real_target_far_from_zero_keeps_its_signal(strategy, criterion):
    rng = np.random.default_rng(3)
    x = rng.uniform(size=3000)
    signal = 20.0 * (x > 0.5) + rng.normal(0, 1, 3000)
    params = {
        "strategy": strategy,
        "criterion": criterion,
        "max_n_bins": 4,
        "monotonic_trend": "ascending",
    }
    near = TreeBinner(**params).fit(x[:, None], signal)
    far = TreeBinner(**params).fit(x[:, None], 1e9 + signal)
    # The offset changes neither the bins nor, beyond float32 rounding, the bins' figures.
    np.testing.assert_array_equal(far.bin_edges_[0], near.bin_edges_[0])
    assert np.min(np.abs(far.bin_edges_[0] - 0.5)) < 0.01
    np.testing.assert_allclose(
        far.bin_predictions_[0][:-1] - 1e9, near.bin_predictions_[0][:-1], atol=1e-3
    )
    np.testing.assert_allclose(
        far.binning_table(0)["mean"].to_numpy()[:-2] - 1e9,
        near.binning_table(0)["mean"].to_numpy()[:-2],
        atol=1e-3,
    )


@pytest.mark.parametrize(
    "params",
    [
        {"max_pre_bins": 1024, "max_n_bins": 256},
        {"max_pre_bins": 1024, "max_n_bins": 12, "monotonic_trend": "peak"},
    ],
)
def test_fine_pre_bins_without_a_minimum_share_are_searched_within_their_limits(params):
    # Thousands of pre-bins, many of one class, and no minimum share: the search neither
    # refuses nor reruns per count of pure bins, and every limit holds.
    rng = np.random.default_rng(8)
    x = np.round(rng.gamma(2.0, 1.0, 20_000), 3)
    logit = -2.5 + 0.8 * np.sqrt(x) + rng.normal(0, 1.0, x.size)
    y = (rng.random(x.size) < 1 / (1 + np.exp(-logit))).astype(int)
    binner = TreeBinner(min_bin_share=None, **params).fit(x[:, None], y)
    table = binner.binning_table(0)
    rates = table.loc[table["kind"] == "regular", "event_rate"].to_numpy()
    assert 2 <= rates.size <= params["max_n_bins"]
    if params.get("monotonic_trend") == "peak":
        top = int(np.argmax(rates))
        assert np.all(np.diff(rates[: top + 1]) >= 0) and np.all(np.diff(rates[top:]) <= 0)
