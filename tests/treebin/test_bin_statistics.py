"""Per-bin statistics against figures recomputed sample by sample."""

import math

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

from treebin import _metrics
from treebin import _statistics as _stats

# Bin 3 is empty, bin 2 holds events only, bin 4 non-events only.
N_BINS = 6


@pytest.fixture
def binary_sample():
    rng = np.random.default_rng(7)
    bins = rng.choice([0, 1, 2, 4, 5], size=300)
    y = (rng.random(300) < np.array([0.2, 0.5, 1.0, 0.0, 0.0, 0.7])[bins]).astype(int)
    weight = rng.uniform(0.2, 3.0, size=300)
    return bins, y, weight


def reference_woe_iv(bins, y, weight):
    """WoE and IV term of every bin as documented, sample by sample: each bin's class weights
    grow by 1% of its weight split as the totals are; the WoE is the log of the ratio of the
    smoothed shares, the IV term their difference times the WoE; a bin without weight gets 0."""
    total_weight = weight.sum()
    share_of_class = [weight[y == k].sum() / total_weight for k in (0, 1)]
    cells = []
    for b in range(N_BINS):
        members = bins == b
        w = weight[members].sum()
        cells.append(
            [weight[members & (y == k)].sum() + 0.01 * w * share_of_class[k] for k in (0, 1)]
        )
    totals = [sum(c[k] for c in cells) for k in (0, 1)]
    woe, iv = [], []
    for non_events, events in cells:
        if non_events + events == 0:
            woe.append(0.0)
            iv.append(0.0)
            continue
        share_n, share_e = non_events / totals[0], events / totals[1]
        woe.append(math.log(share_n / share_e))
        iv.append((share_n - share_e) * woe[-1])
    return woe, iv


def class_totals(bins, y, weight):
    table = _stats.bin_class_weights(bins, N_BINS, y, 2, weight)
    return table[:, 0], table[:, 1]


def test_counts_weights_and_class_weights_add_up(binary_sample):
    bins, y, weight = binary_sample
    counts, weights = _stats.bin_counts_and_weights(bins, N_BINS, weight)
    table = _stats.bin_class_weights(bins, N_BINS, y, 2, weight)
    for b in range(N_BINS):
        assert counts[b] == np.sum(bins == b)
        assert weights[b] == pytest.approx(weight[bins == b].sum())
        for k in (0, 1):
            assert table[b, k] == pytest.approx(weight[(bins == b) & (y == k)].sum())
    assert counts.sum() == len(bins)
    np.testing.assert_allclose(table.sum(axis=1), weights)


def test_woe_and_iv_follow_the_smoothing_convention(binary_sample):
    bins, y, weight = binary_sample
    woe, iv = _metrics.woe_and_iv(*class_totals(bins, y, weight))
    expected_woe, expected_iv = reference_woe_iv(bins, y, weight)
    np.testing.assert_allclose(woe, expected_woe, rtol=1e-12)
    np.testing.assert_allclose(iv, expected_iv, rtol=1e-12)
    # The empty bin is neutral; the pure bins are finite.
    assert woe[3] == 0.0 and iv[3] == 0.0
    assert np.all(np.isfinite(woe))


def test_woe_and_iv_depend_on_weight_ratios_and_event_rates_only():
    non_events = np.array([40.0, 10.0, 0.0, 7.0, 3.0, 0.0])
    events = np.array([0.0, 2.0, 0.0, 7.0, 9.0, 5.0])
    woe, iv = _metrics.woe_and_iv(non_events, events)
    for scale in (1e-6, 100.0, 1e6):
        scaled_woe, scaled_iv = _metrics.woe_and_iv(non_events * scale, events * scale)
        np.testing.assert_allclose(scaled_woe, woe, rtol=1e-12)
        np.testing.assert_allclose(scaled_iv, iv, rtol=1e-12)
    # The WoE decreases with the event rate, pure bins at either end.
    occupied = non_events + events > 0
    rates = events[occupied] / (non_events + events)[occupied]
    order = np.argsort(rates, kind="stable")
    assert np.all(np.diff(woe[occupied][order]) < 0)
    # Splitting a bin into two of its own event rate leaves every WoE and the IV unchanged,
    # pure bins included.
    for b in (0, 1, 5):
        split_n = np.insert(non_events, b, non_events[b] * 0.3)
        split_e = np.insert(events, b, events[b] * 0.3)
        split_n[b + 1] *= 0.7
        split_e[b + 1] *= 0.7
        split_woe, split_iv = _metrics.woe_and_iv(split_n, split_e)
        assert split_woe[b] == pytest.approx(woe[b], rel=1e-12)
        assert split_woe[b + 1] == pytest.approx(woe[b], rel=1e-12)
        assert split_iv.sum() == pytest.approx(iv.sum(), rel=1e-12)
    # Merging bins of different rates loses information value.
    assert _metrics.woe_and_iv([50.0, 7.0, 3.0], [2.0, 7.0, 14.0])[1].sum() < iv.sum()


@pytest.mark.parametrize(
    "non_events, events",
    [
        ([3.0, 5.0, 0.0], [0.0, 0.0, 0.0]),  # no events at all
        ([0.0, 0.0], [1.0, 4.0]),  # no non-events at all
    ],
)
def test_one_class_carries_no_evidence(non_events, events):
    woe, iv = _metrics.woe_and_iv(non_events, events)
    np.testing.assert_array_equal(woe, 0.0)
    np.testing.assert_array_equal(iv, 0.0)


def test_no_training_weight_gives_zero_woe_everywhere():
    woe, iv = _metrics.woe_and_iv(np.zeros(3), np.zeros(3))
    np.testing.assert_array_equal(woe, 0.0)
    np.testing.assert_array_equal(iv, 0.0)


def test_ks_and_gini_match_sample_level_figures(binary_sample):
    bins, y, weight = binary_sample
    non_events, events = class_totals(bins, y, weight)
    rate_of_bin = _metrics.event_rates(non_events, events)
    scores = rate_of_bin[bins]
    auc = roc_auc_score(y, scores, sample_weight=weight)
    assert _metrics.gini_coefficient(non_events, events) == pytest.approx(2 * auc - 1)
    # KS: the largest gap between the weighted score distributions of the two classes.
    gaps = []
    for threshold in np.unique(scores):
        below = scores <= threshold
        gaps.append(
            abs(
                weight[below & (y == 1)].sum() / weight[y == 1].sum()
                - weight[below & (y == 0)].sum() / weight[y == 0].sum()
            )
        )
    assert _metrics.ks_statistic(non_events, events) == pytest.approx(max(gaps))


def test_gini_counts_tied_bins_one_half():
    # Two bins of the same rate are one score: no ranking at all.
    assert _metrics.gini_coefficient([3.0, 1.5], [1.0, 0.5]) == pytest.approx(0.0)
    assert _metrics.ks_statistic([3.0, 1.5], [1.0, 0.5]) == pytest.approx(0.0)
    # Perfect separation, listed in descending rate: rank by rate, not by bin order.
    assert _metrics.gini_coefficient([0.0, 2.0, 0.0], [5.0, 0.0, 0.0]) == pytest.approx(1.0)
    assert _metrics.ks_statistic([0.0, 2.0, 0.0], [5.0, 0.0, 0.0]) == pytest.approx(1.0)


@pytest.mark.parametrize("function", [_metrics.ks_statistic, _metrics.gini_coefficient])
def test_ks_and_gini_are_nan_without_one_class(function):
    assert math.isnan(function([2.0, 3.0], [0.0, 0.0]))


def test_value_stats_are_weighted_population_figures():
    rng = np.random.default_rng(3)
    bins = rng.choice([0, 2, 3], size=200)
    # A large offset: a one-pass variance would lose every digit here.
    values = 1e6 + rng.normal(size=200) * np.array([1.0, 0.0, 5.0, 0.1])[bins]
    weight = rng.uniform(0.5, 2.0, size=200)
    stats = _stats.bin_value_stats(bins, 4, values, weight)
    for b in (0, 2, 3):
        members = bins == b
        mean = np.average(values[members], weights=weight[members])
        std = math.sqrt(np.average((values[members] - mean) ** 2, weights=weight[members]))
        assert stats["mean"][b] == pytest.approx(mean, rel=1e-12)
        assert stats["std"][b] == pytest.approx(std, rel=1e-6)
        assert stats["min"][b] == values[members].min()
        assert stats["max"][b] == values[members].max()
    assert all(math.isnan(stats[name][1]) for name in ("mean", "std", "min", "max"))
    overall = _stats.value_stats(values, weight)
    assert overall["mean"] == pytest.approx(np.average(values, weights=weight))
    assert overall["min"] == values.min() and overall["max"] == values.max()


def test_explained_variance_share_matches_the_law_of_total_variance():
    rng = np.random.default_rng(5)
    bins = rng.integers(0, 4, size=500)
    values = bins * 2.0 + rng.normal(size=500)
    weight = rng.uniform(0.5, 2.0, size=500)
    stats = _stats.bin_value_stats(bins, 5, values, weight)
    _, weights = _stats.bin_counts_and_weights(bins, 5, weight)
    total = _stats.value_stats(values, weight)
    fitted = stats["mean"][bins]
    residual = np.average((values - fitted) ** 2, weights=weight)
    expected = 1 - residual / np.average((values - total["mean"]) ** 2, weights=weight)
    share = _metrics.explained_variance_share(weights, stats["std"], total["std"])
    assert share == pytest.approx(expected)
    assert math.isnan(_metrics.explained_variance_share([1.0, 1.0], [0.0, 0.0], 0.0))
