"""The extension's optimal-partition search against a NumPy brute force over every partition,
with SciPy's tests for the p-values and the binning tables' own IV formula, and its refusals."""

import itertools
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import stats

from treebin import _native
from treebin._merge_plans import between_bin_sum_of_squares
from treebin._metrics import woe_and_iv


def all_partitions(n_pre_bins):
    for n_cuts in range(n_pre_bins):
        for cuts in itertools.combinations(range(1, n_pre_bins), n_cuts):
            yield np.array((0, *cuts), dtype=np.intp)


def pvalue(target, left, right):
    """SciPy's p-value that two adjacent bins differ (weights read as counts)."""
    if target == "continuous":
        (w1, s1, q1), (w2, s2, q2) = left, right
        if w1 <= 1 or w2 <= 1:
            return 1.0
        m1, m2 = s1 / w1, s2 / w2
        sd1 = np.sqrt(max(q1 - s1 * m1, 0) / (w1 - 1))
        sd2 = np.sqrt(max(q2 - s2 * m2, 0) / (w2 - 1))
        return stats.ttest_ind_from_stats(m1, sd1, w1, m2, sd2, w2, equal_var=False).pvalue
    table = np.array([left, right])
    table = table[:, table.sum(axis=0) > 0]
    if table.shape[1] < 2:
        return 1.0
    return stats.chi2_contingency(table, correction=False).pvalue


def score(target, sums, criterion):
    if target == "binary":
        return woe_and_iv(sums[:, 0], sums[:, 1])[1].sum()
    if target == "continuous":
        return between_bin_sum_of_squares(sums[:, 0], sums[:, 1])
    weights = sums.sum(axis=1)
    total = sums.sum(axis=0)

    def weighted_impurity(classes, weight):
        p = classes / weight
        if criterion == "gini":
            return weight * (1 - np.sum(p * p))
        p = p[p > 0]
        return -weight * np.sum(p * np.log2(p))

    return weighted_impurity(total, total.sum()) - sum(
        weighted_impurity(c, w) for c, w in zip(sums, weights)
    )


def brute_force(
    target,
    pre_bins,
    criterion="gini",
    max_n_bins=0,
    min_bin_weight=0.0,
    monotonic_trend=None,
    min_event_rate_diff=0.0,
    max_pvalue=None,
):
    best, best_starts = -np.inf, None
    for starts in all_partitions(len(pre_bins)):
        sums = np.add.reduceat(pre_bins, starts, axis=0)
        weights = sums[:, 0] if target == "continuous" else sums.sum(axis=1)
        if max_n_bins and len(starts) > max_n_bins:
            continue
        if np.any(weights <= 0) or np.any(weights < min_bin_weight):
            continue
        rates = sums[:, 1] / (weights if target == "continuous" else sums.sum(axis=1))
        steps = np.diff(rates)
        if monotonic_trend == "ascending" and np.any(steps < min_event_rate_diff):
            continue
        if monotonic_trend is None and np.any(np.abs(steps) < min_event_rate_diff):
            continue
        if max_pvalue is not None and any(
            pvalue(target, sums[b], sums[b + 1]) > max_pvalue for b in range(len(sums) - 1)
        ):
            continue
        value = score(target, sums, criterion)
        if value > best:
            best, best_starts = value, starts
    return best, best_starts


def random_pre_bins(target, n_pre_bins, seed):
    rng = np.random.default_rng(seed)
    weights = rng.integers(3, 40, n_pre_bins).astype(np.float64)
    if target == "binary":
        events = rng.binomial(weights.astype(int), rng.uniform(0.05, 0.6, n_pre_bins))
        return np.column_stack([weights - events, events])
    if target == "multiclass":
        return rng.dirichlet(np.ones(3), n_pre_bins) * weights[:, None]
    # Targets far from 0 with a small spread: sums of y and y^2 about an offset c = 1000.
    means = rng.normal(0, 1, n_pre_bins) + np.arange(n_pre_bins) % 3
    variances = rng.uniform(0.1, 2.0, n_pre_bins)
    return np.column_stack([weights, weights * means, weights * (variances + means**2)])


CASES = [
    ("binary", {}),
    ("binary", {"max_n_bins": 3, "min_bin_weight": 40.0, "monotonic_trend": "ascending"}),
    ("binary", {"min_event_rate_diff": 0.05, "max_pvalue": 0.2}),
    ("continuous", {"max_n_bins": 4, "max_pvalue": 0.1}),
    ("continuous", {"monotonic_trend": "ascending", "min_event_rate_diff": 0.2}),
    ("multiclass", {"max_n_bins": 3}),
    ("multiclass", {"criterion": "entropy", "min_bin_weight": 30.0, "max_pvalue": 0.3}),
]


@pytest.mark.parametrize("target, constraints", CASES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_brute_force(target, constraints, seed):
    pre_bins = random_pre_bins(target, 9, seed)
    best, best_starts = brute_force(target, pre_bins, **constraints)
    result = _native.optimal_partition(target, pre_bins, **constraints)
    assert result.feasible == (best_starts is not None)
    if best_starts is None:
        np.testing.assert_array_equal(result.starts, [0])
        return
    sums = np.add.reduceat(pre_bins, result.starts, axis=0)
    assert result.objective == pytest.approx(best, rel=1e-9, abs=1e-12)
    # The returned bins score as well as the brute force's best under its own checks.
    assert score(target, sums, constraints.get("criterion", "gini")) == pytest.approx(best)


def test_iv_counts_outside_bins_and_infeasible_fallback():
    pre_bins = np.array([[30.0, 2.0], [20.0, 5.0], [10.0, 9.0], [5.0, 12.0]])
    outside = np.array([[6.0, 0.0], [4.0, 3.0]])  # a pure special bin and a missing bin
    result = _native.optimal_partition("binary", pre_bins, outside_bins=outside)
    table = np.vstack([np.add.reduceat(pre_bins, result.starts), outside])
    assert result.feasible
    assert result.objective == pytest.approx(woe_and_iv(table[:, 0], table[:, 1])[1].sum())

    refused = _native.optimal_partition("binary", pre_bins, max_bin_weight=20.0)
    assert not refused.feasible
    np.testing.assert_array_equal(refused.starts, [0])


def test_threads_give_the_sequential_results():
    problems = [random_pre_bins("binary", 300, seed) for seed in range(8)]
    kwargs = {"max_n_bins": 6, "min_bin_weight": 300.0, "monotonic_trend": "auto"}
    expected = [_native.optimal_partition("binary", p, **kwargs) for p in problems]
    with ThreadPoolExecutor(4) as pool:
        results = list(
            pool.map(lambda p: _native.optimal_partition("binary", p, **kwargs), problems)
        )
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got.starts, want.starts)
        assert got.objective == want.objective


GOOD = np.array([[3.0, 1.0], [2.0, 2.0]])


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("binary", np.array([3.0, 1.0])), {}),
        (("binary", np.zeros((0, 2))), {}),
        (("binary", np.ones((2, 3))), {}),
        (("binary", np.array([["a", "b"]])), {}),
        (("binary", np.array([[1.0, np.nan]])), {}),
        (("binary", np.array([[1.0, -1.0]])), {}),
        (("continuous", np.array([[1.0, np.inf, 1.0]])), {}),
        (("ordinal", GOOD), {}),
        (("binary", GOOD), {"criterion": "log_loss"}),
        (("binary", GOOD), {"max_n_bins": -1}),
        (("binary", GOOD), {"max_n_bins": 2.5}),
        (("binary", GOOD), {"min_bin_weight": "5%"}),
        (("binary", GOOD), {"min_bin_weight": -1.0}),
        (("binary", GOOD), {"max_bin_weight": np.nan}),
        (("binary", GOOD), {"monotonic_trend": "up"}),
        (("binary", GOOD), {"min_event_rate_diff": -0.1}),
        (("binary", GOOD), {"max_pvalue": 0.0}),
        (("binary", GOOD), {"max_pvalue": 1.5}),
        (("binary", GOOD), {"outside_bins": np.ones((2, 3))}),
        (("multiclass", GOOD), {"monotonic_trend": "ascending"}),
        (("continuous", np.ones((2, 3))), {"min_bin_events": 1.0}),
    ],
)
def test_refuses_bad_input(args, kwargs):
    with pytest.raises(ValueError):
        _native.optimal_partition(*args, **kwargs)
