"""Merge plans of the regular bins: trends against scikit-learn's isotonic regression,
information value by hand, minimum bin share on built cases."""

import numpy as np
import pytest
from sklearn.isotonic import IsotonicRegression

from treebin._category_groups import small_unordered_bin_groups
from treebin._merge_plans import (
    information_value,
    merge_plan_sums,
    pool_adjacent_violators,
    small_bin_merge_plan,
    trend_merge_plan,
)


def random_bins(seed, n_bins=12):
    rng = np.random.default_rng(seed)
    weights = rng.uniform(0.5, 20.0, n_bins)
    rates = rng.uniform(0.0, 1.0, n_bins)
    return weights, rates * weights


def isotonic_fit(weights, totals, increasing):
    """Per-bin fitted means of scikit-learn's weighted isotonic regression."""
    positions = np.arange(weights.size, dtype=np.float64)
    model = IsotonicRegression(increasing=increasing)
    return model.fit(positions, totals / weights, sample_weight=weights).predict(positions)


def fitted_means(weights, totals, starts):
    """Mean of the merged bin of every original bin."""
    means = merge_plan_sums(totals, starts) / merge_plan_sums(weights, starts)
    sizes = np.diff(np.append(starts, weights.size))
    return np.repeat(means, sizes)


def is_monotone(values, increasing):
    steps = np.diff(values)
    return bool(np.all(steps >= 0) if increasing else np.all(steps <= 0))


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("increasing", [True, False])
def test_pooling_is_the_weighted_isotonic_fit(seed, increasing):
    weights, totals = random_bins(seed)
    starts = pool_adjacent_violators(weights, totals, increasing=increasing)
    means = fitted_means(weights, totals, starts)
    np.testing.assert_allclose(means, isotonic_fit(weights, totals, increasing), rtol=1e-12)
    # No merge beyond what monotonicity needs: the merged bins' means differ strictly (random
    # rates never tie), so every merged bin is one run of the isotonic fit.
    merged = merge_plan_sums(totals, starts) / merge_plan_sums(weights, starts)
    assert np.all(np.diff(merged) > 0) if increasing else np.all(np.diff(merged) < 0)
    assert (
        trend_merge_plan(
            weights, totals, "ascending" if increasing else "descending", binary=True
        ).tolist()
        == starts.tolist()
    )


def test_pooling_keeps_monotone_bins_and_equal_neighbours():
    weights = np.array([1.0, 2.0, 3.0, 4.0])
    totals = np.array([0.1, 0.4, 0.6, 0.8]) * weights
    assert pool_adjacent_violators(weights, totals).tolist() == [0, 1, 2, 3]
    flat = np.array([0.5, 0.5, 0.5, 0.5]) * weights
    assert pool_adjacent_violators(weights, flat, increasing=False).tolist() == [0, 1, 2, 3]
    # Weights matter: the heavy second bin pulls the pooled mean to 0.25 - 0.05/3 ...
    totals = np.array([0.3, 0.2, 0.9]) * np.array([1.0, 5.0, 1.0])
    starts = pool_adjacent_violators(np.array([1.0, 5.0, 1.0]), totals)
    assert starts.tolist() == [0, 2]
    # ... and the pooled mean is (0.3 + 1.0) / 6.
    assert merge_plan_sums(totals, starts)[0] / 6.0 == pytest.approx(1.3 / 6.0)


def test_information_value_by_hand():
    events = np.array([10.0, 30.0, 0.0])
    non_events = np.array([90.0, 70.0, 50.0])
    # Each bin's counts grow by 1% of its weight, split 210 : 40 as the totals are; the
    # smoothed totals are 212.1 and 40.4.
    e = np.array([10.0 + 0.16, 30.0 + 0.16, 0.0 + 0.08])
    n = np.array([90.0 + 0.84, 70.0 + 0.84, 50.0 + 0.42])
    de, dn = e / 40.4, n / 212.1
    expected = sum((dn[i] - de[i]) * np.log(dn[i] / de[i]) for i in range(3))
    assert information_value(events, non_events) == pytest.approx(expected, rel=1e-12)


def unimodal_reference(weights, totals, peak, binary):
    """Best plan over every turning point, pooled with scikit-learn's isotonic regression
    on both sides, scored with the information value or explained sum of squares."""
    best_score, best_means = -np.inf, None
    for turn in range(weights.size + 1):
        parts = []
        if turn:
            parts.append(isotonic_fit(weights[:turn], totals[:turn], peak))
        if turn < weights.size:
            parts.append(isotonic_fit(weights[turn:], totals[turn:], not peak))
        means = np.concatenate(parts)
        # Groups: runs of equal fitted means inside each side.
        boundaries = [0] + [
            i for i in range(1, weights.size) if i == turn or means[i] != means[i - 1]
        ]
        w = np.add.reduceat(weights, boundaries)
        t = np.add.reduceat(totals, boundaries)
        if binary:
            score = information_value(t, w - t)
        else:
            score = np.sum(w * (t / w - totals.sum() / weights.sum()) ** 2)
        if score > best_score:
            best_score, best_means = score, means
    return best_means


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("trend", ["peak", "valley"])
@pytest.mark.parametrize("binary", [True, False])
def test_peak_and_valley_keep_the_most_information(seed, trend, binary):
    rng = np.random.default_rng(100 + seed)
    n_bins = 9
    shape = (
        -np.abs(np.arange(n_bins) - rng.integers(2, 7))
        if trend == "peak"
        else (np.abs(np.arange(n_bins) - rng.integers(2, 7)))
    )
    rates = 0.5 + 0.05 * shape + rng.normal(0, 0.06, n_bins)
    if binary:
        rates = np.clip(rates, 0.01, 0.99)
    weights = rng.uniform(1.0, 30.0, n_bins)
    totals = rates * weights
    starts = trend_merge_plan(weights, totals, trend, binary=binary)
    means = fitted_means(weights, totals, starts)
    np.testing.assert_allclose(
        means, unimodal_reference(weights, totals, trend == "peak", binary), rtol=1e-12
    )
    merged = merge_plan_sums(totals, starts) / merge_plan_sums(weights, starts)
    turn = int(np.argmax(merged) if trend == "peak" else np.argmin(merged))
    rising = trend == "peak"
    assert is_monotone(merged[: turn + 1], rising) and is_monotone(merged[turn:], not rising)


@pytest.mark.parametrize("binary", [True, False])
def test_auto_takes_the_direction_of_the_data(binary):
    weights = np.array([10.0, 12.0, 9.0, 11.0, 10.0, 8.0])
    rates = np.array([0.9, 0.8, 0.82, 0.5, 0.3, 0.35])
    totals = rates * weights
    descending = trend_merge_plan(weights, totals, "descending", binary=binary)
    assert trend_merge_plan(weights, totals, "auto", binary=binary).tolist() == (
        descending.tolist()
    )
    assert descending.tolist() == [0, 1, 3, 4]
    ascending = trend_merge_plan(weights[::-1], totals[::-1], "auto", binary=binary)
    assert ascending.tolist() == [0, 2, 3, 5]


def test_trend_with_a_single_bin_and_weightless_bins():
    assert trend_merge_plan(np.array([3.0]), np.array([1.0]), "peak", binary=True).tolist() == [0]
    # Bins without weight have no rate: they join the bin before them (or the first weighted
    # bin) and the rest is pooled as usual.
    weights = np.array([0.0, 5.0, 0.0, 5.0, 5.0])
    totals = np.array([0.0, 1.0, 0.0, 4.0, 3.0])
    assert trend_merge_plan(weights, totals, "ascending", binary=True).tolist() == [0, 3]
    assert trend_merge_plan(weights, totals, "descending", binary=True).tolist() == [0]


def shares_after(weights, starts):
    return merge_plan_sums(weights, starts) / weights.sum()


def test_small_bins_merge_with_the_closest_neighbour():
    weights = np.array([40.0, 3.0, 30.0, 27.0])
    rates = np.array([0.10, 0.50, 0.45, 0.9])
    starts = small_bin_merge_plan(weights, rates * weights, 0.05, weights.sum())
    assert starts.tolist() == [0, 1, 3]
    # Same rates, but the small bin is closer to its left neighbour now.
    rates = np.array([0.40, 0.50, 0.95, 0.9])
    assert small_bin_merge_plan(weights, rates * weights, 0.05, weights.sum()).tolist() == [
        0,
        2,
        3,
    ]
    # Smallest first: merging the 2-weight bin first makes the 4-weight one big enough.
    weights = np.array([50.0, 4.0, 2.0, 44.0])
    rates = np.array([0.1, 0.3, 0.31, 0.9])
    starts = small_bin_merge_plan(weights, rates * weights, 0.05, weights.sum())
    assert starts.tolist() == [0, 1, 3]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("min_share", [0.05, 0.2, 0.5])
def test_no_small_bin_is_left(seed, min_share):
    rng = np.random.default_rng(seed)
    weights = rng.exponential(5.0, 15)
    totals = rng.uniform(0, 1, (15, 3)) * weights[:, None]  # three classes or outputs
    total_weight = weights.sum() * 1.25  # the special and missing bins hold the rest
    starts = small_bin_merge_plan(weights, totals, min_share, total_weight)
    shares = merge_plan_sums(weights, starts) / total_weight
    assert starts.size == 1 or np.all(shares >= min_share)
    assert merge_plan_sums(weights, starts).sum() == pytest.approx(weights.sum())
    # Nothing is merged that did not need it: every merge involved a small bin, so a plan
    # with every bin large enough is left alone.
    assert small_bin_merge_plan(weights, totals, 1e-9, total_weight).tolist() == list(range(15))


def test_small_bin_distance_sums_over_columns():
    weights = np.array([50.0, 2.0, 48.0])
    # Per-column rates: the small bin is closer to the left bin in the first column and to the
    # right bin overall.
    rates = np.array([[0.20, 0.10, 0.70], [0.25, 0.45, 0.30], [0.40, 0.40, 0.20]])
    starts = small_bin_merge_plan(weights, rates * weights[:, None], 0.05, weights.sum())
    assert starts.tolist() == [0, 1]


@pytest.mark.parametrize(
    "weights, expected",
    [([0.0, 10.0, 10.0], [0, 2]), ([10.0, 0.0, 10.0], [0, 2])],
)
def test_small_bins_without_weight(weights, expected):
    weights = np.asarray(weights)
    starts = small_bin_merge_plan(weights, weights * 0.5, 0.1, weights.sum())
    assert starts.tolist() == expected


def test_small_categorical_bins_join_the_closest_bin_anywhere():
    # Bins of a categorical feature have no order: the small bin 3 joins bin 0, whose rate is
    # closest, though it is not a neighbour.
    weights = np.array([30.0, 40.0, 28.0, 2.0])
    rates = np.array([0.52, 0.1, 0.9, 0.5])
    groups = small_unordered_bin_groups(weights, rates * weights, 0.05, weights.sum())
    assert groups.tolist() == [0, 1, 2, 0]
    rng = np.random.default_rng(3)
    weights = rng.exponential(5.0, 12)
    totals = rng.uniform(0, 1, (12, 2)) * weights[:, None]
    groups = small_unordered_bin_groups(weights, totals, 0.1, weights.sum())
    group_weights = np.bincount(groups, weights=weights)
    assert np.all(group_weights / weights.sum() >= 0.1)
    # Groups are numbered in the order of their first bin.
    first_bins = [np.flatnonzero(groups == g)[0] for g in range(groups.max() + 1)]
    assert first_bins == sorted(first_bins)
