"""The incremental merge plans give the plans of the straightforward ones (kept in
`_merge_reference`), and a fit with many bins to merge no longer takes quadratic time."""

import os
import subprocess
import sys
import textwrap

import _merge_reference as reference
import numpy as np
import pytest

from treebin._category_groups import small_unordered_bin_groups
from treebin._merge_plans import (
    fewest_bins_merge_plan,
    small_bin_merge_plan,
    trend_merge_plan,
)


def random_case(seed):
    """Per-bin weights and target totals: integer counts (exact ties of rates, empty bins) or
    real weights, with one to three target columns."""
    rng = np.random.default_rng(seed)
    n_bins = int(rng.integers(1, 40))
    n_columns = int(rng.integers(1, 4))
    if seed % 2:
        weights = rng.integers(0, 5, n_bins).astype(np.float64)
        totals = np.minimum(weights[:, None], rng.integers(0, 4, (n_bins, n_columns)))
    else:
        weights = rng.uniform(0.0, 3.0, n_bins)
        totals = weights[:, None] * rng.random((n_bins, n_columns))
    weights[0] = max(weights[0], 1.0)
    return rng, weights, totals


@pytest.mark.parametrize("seed", range(300))
def test_trend_plans_equal_the_reference(seed):
    rng, weights, totals = random_case(seed)
    real = totals[:, 0] - weights * rng.random(weights.size)
    for trend in ("peak", "valley"):
        for binary, target in ((True, totals[:, 0]), (False, real)):
            expected = reference.trend_merge_plan(weights, target, trend, binary=binary)
            got = trend_merge_plan(weights, target, trend, binary=binary)
            assert got.tolist() == expected.tolist(), (trend, binary)


@pytest.mark.parametrize("seed", range(300))
def test_min_share_plans_equal_the_reference(seed):
    rng, weights, totals = random_case(seed)
    share = float(rng.choice([0.01, 0.05, 0.1, 0.3, 0.6]))
    total = float(weights.sum())
    for target in (totals, totals[:, 0]):
        assert (
            small_bin_merge_plan(weights, target, share, total).tolist()
            == reference.small_bin_merge_plan(weights, target, share, total).tolist()
        )
        assert (
            small_unordered_bin_groups(weights, target, share, total).tolist()
            == reference.small_unordered_bin_groups(weights, target, share, total).tolist()
        )


def single_rate_case(kind, rng):
    """Per-bin weights and totals of one rate per bin, built for ties: exact duplicate rates,
    empty bins, rates an ulp apart (a merged rate then often falls outside the two rates
    merged), and rates so far apart in magnitude that several distances round alike."""
    n_bins = int(rng.integers(1, 60))
    if kind == "counts":
        weights = rng.integers(0, 6, n_bins).astype(np.float64)
        totals = np.minimum(weights, rng.integers(0, 4, n_bins)).astype(np.float64)
    elif kind == "few rates":
        weights = rng.integers(0, 4, n_bins) * rng.choice([1.0, 0.5, 0.25], n_bins)
        totals = weights * rng.choice([0.0, 0.25, 0.5, 1.0], n_bins)
    elif kind == "real":
        weights = rng.uniform(0.0, 3.0, n_bins) * (rng.random(n_bins) < 0.8)
        totals = weights * rng.normal(size=n_bins)
    elif kind == "rounded distances":
        weights = rng.integers(1, 4, n_bins).astype(np.float64)
        totals = weights * rng.choice([1.0, 1e-20, 2e-20, -1e-20, 0.0, 1e20, 1e20 + 2**14], n_bins)
    elif kind == "ulps apart":
        weights = rng.uniform(0.1, 3.0, n_bins)
        totals = (
            weights * rng.choice([0.2, 0.7], n_bins) * (1 + rng.integers(-2, 3, n_bins) * 2.0**-53)
        )
    else:  # negative weights and totals on empty bins: the vectorised pass
        weights = rng.integers(-1, 4, n_bins).astype(np.float64)
        totals = rng.integers(-2, 3, n_bins).astype(np.float64)
    return weights, totals


SINGLE_RATE_KINDS = [
    "counts",
    "few rates",
    "real",
    "rounded distances",
    "ulps apart",
    "signed weights",
]


@pytest.mark.parametrize("kind", SINGLE_RATE_KINDS)
@pytest.mark.parametrize("seed", range(40))
def test_single_rate_groups_equal_the_reference(kind, seed):
    rng = np.random.default_rng(seed)
    for _ in range(10):
        weights, totals = single_rate_case(kind, rng)
        share = float(rng.choice([0.01, 0.05, 0.1, 0.3, 0.6, 1.0]))
        total = float(np.abs(weights).sum()) or 1.0
        expected = reference.small_unordered_bin_groups(weights, totals, share, total)
        assert (
            small_unordered_bin_groups(weights, totals, share, total).tolist() == expected.tolist()
        )
        # A binary target: the class weights, whose sum differs from the weight by rounding.
        non_events = (weights - totals) * (1 + rng.integers(-1, 2, weights.size) * 2.0**-52)
        classes = np.column_stack([non_events, totals])
        expected = reference.small_unordered_bin_groups(weights, classes, share, total, binary=True)
        assert (
            small_unordered_bin_groups(weights, classes, share, total, binary=True).tolist()
            == expected.tolist()
        )


@pytest.mark.parametrize("kind", SINGLE_RATE_KINDS)
@pytest.mark.parametrize("seed", range(40))
def test_ordered_plans_of_one_or_two_columns_equal_the_reference(kind, seed):
    rng = np.random.default_rng(seed)
    for _ in range(10):
        weights, totals = single_rate_case(kind, rng)
        share = float(rng.choice([0.01, 0.05, 0.1, 0.3, 0.6, 1.0]))
        total = float(np.abs(weights).sum()) or 1.0
        classes = np.column_stack([weights - totals, totals])
        for target in (totals, classes):
            assert (
                small_bin_merge_plan(weights, target, share, total).tolist()
                == reference.small_bin_merge_plan(weights, target, share, total).tolist()
            )


def test_ties_go_to_the_first_group_on_either_side():
    # The small bin 4 (rate 0.5) is as close to the rate-0.4 bins 2 and 3 as to the rate-0.6
    # bin 1: the first of the three takes it, though it lies above.
    weights = np.array([30.0, 20.0, 20.0, 20.0, 1.0, 30.0])
    rates = np.array([0.0, 0.75, 0.25, 0.25, 0.5, 1.0])
    groups = small_unordered_bin_groups(weights, rates * weights, 0.05, weights.sum())
    assert groups.tolist() == [0, 1, 2, 3, 1, 4]
    # With an exact duplicate of its rate, the small bin joins it (distance 0), not bin 1.
    weights[5], rates[5] = 30.0, 0.5
    groups = small_unordered_bin_groups(weights, rates * weights, 0.05, weights.sum())
    assert groups.tolist() == [0, 1, 2, 3, 4, 4]


def test_binary_distance_is_the_event_rate_alone():
    # Class weights that do not add up to the weight (far more than rounding would do, to
    # show the definition): the sum over both class rates takes bin 1 to bin 2 (0.05 + 0 <
    # 0.2 + 0.2), the event rate alone to bin 0 (0.2 < 0.25).
    weights = np.array([10.0, 1.0, 10.0])
    events = np.array([2.0, 0.4, 6.5])
    non_events = np.array([8.0, 0.6, 6.0])
    classes = np.column_stack([non_events, events])
    share = 0.2
    assert small_unordered_bin_groups(weights, classes, share, 21.0).tolist() == [0, 1, 1]
    assert small_unordered_bin_groups(weights, classes, share, 21.0, binary=True).tolist() == [
        0,
        0,
        1,
    ]
    with pytest.raises(ValueError, match="two class weights"):
        small_unordered_bin_groups(weights, events, share, 21.0, binary=True)


def capped_tables(kinds, rng, n_bins, *, ties, empty):
    """Per-bin tables of the outputs ``kinds`` ("binary", "multiclass:<classes>",
    "continuous"): integer counts or real weights, with rows repeated (``ties``: equal
    pairs of bins, so equal losses) and rows without weight (``empty``)."""
    source = rng.integers(0, max(n_bins // 3, 1), n_bins) if ties else np.arange(n_bins)
    zero = rng.random(n_bins) < 0.2 if empty else np.zeros(n_bins, dtype=bool)
    counts = rng.random() < 0.5
    tables = []
    for kind in kinds:
        name, _, n_classes = kind.partition(":")
        width = 2 if name != "multiclass" else int(n_classes)
        if counts:
            table = rng.integers(0, 6, (n_bins, width)).astype(np.float64)
        else:
            table = rng.exponential(size=(n_bins, width)) * (rng.random((n_bins, width)) < 0.8)
        if name == "continuous":
            table[:, 1] = table[:, 0] * rng.normal(size=n_bins).round(1 if counts else 6)
        table = table[source]
        table[zero] = 0.0
        tables.append((name, table))
    return tables


CAPPED_KINDS = [
    ["binary"],
    ["multiclass:3"],
    ["multiclass:11"],
    ["continuous"],
    ["binary", "continuous"],
    ["multiclass:4", "binary", "continuous"],
]


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("ties, empty", [(False, False), (True, False), (True, True)])
@pytest.mark.parametrize("kinds", CAPPED_KINDS, ids="+".join)
@pytest.mark.parametrize("seed", range(6))
def test_capped_plans_equal_the_reference(kinds, ties, empty, criterion, seed):
    rng = np.random.default_rng(seed)
    n_bins = int(rng.integers(1, 45))
    tables = capped_tables(kinds, rng, n_bins, ties=ties, empty=empty)
    for max_bins in range(0, n_bins + 1):
        expected = reference.fewest_bins_merge_plan(tables, max_bins, criterion)
        got = fewest_bins_merge_plan(tables, max_bins, criterion)
        assert got.tolist() == expected.tolist(), max_bins
        assert got.size == max(min(max_bins, n_bins), 1)


def test_capped_plans_with_undefined_losses_follow_the_first_one():
    # Infinite sums give NaN losses (inf - inf) next to infinite ones: the first NaN pair
    # merges first, then the rest by loss and position. Merging the infinities warns.
    weights = np.array([1.0, 2.0, 1.0, 3.0, 1.0, 2.0, 1.0, 1.0])
    sums = np.array([0.5, np.inf, np.inf, 1.0, -np.inf, 2.0, 0.0, -0.0])
    tables = [("continuous", np.column_stack([weights, sums]))]
    with np.errstate(invalid="ignore"):
        for max_bins in range(1, weights.size + 1):
            expected = reference.fewest_bins_merge_plan(tables, max_bins)
            assert fewest_bins_merge_plan(tables, max_bins).tolist() == expected.tolist()
        assert fewest_bins_merge_plan(tables, 7).tolist() == [0, 1, 3, 4, 5, 6, 7]


FIT = textwrap.dedent("""
    import sys
    import numpy as np
    from treebin import TreeBinner

    rng = np.random.default_rng(0)
    case, n = sys.argv[1], int(sys.argv[2])
    if case == "categorical":
        X = rng.integers(0, n // 20, n).astype(str).astype(object)[:, None]
        y = rng.random(n) < 0.3
        binner = TreeBinner(max_leaf_nodes=None, min_samples_leaf=1, min_bin_share=0.2)
    elif case == "capped":
        X = rng.normal(size=(n, 1))
        y = rng.random(n) < 0.3
        binner = TreeBinner(strategy="tree", max_leaf_nodes=None, min_samples_leaf=1,
                            min_bin_share=None, max_n_bins=4)
    else:
        X = rng.normal(size=(n, 1))
        y = rng.random(n) < 1 / (1 + np.exp(-X[:, 0] ** 2 + 1))
        binner = TreeBinner(max_leaf_nodes=None, min_samples_leaf=1, monotonic_trend=case)
    binner.fit(X, y)
    print(binner.n_bins_[0])
""")


@pytest.mark.parametrize(
    "case, n_rows",
    [("peak", 40_000), ("valley", 40_000), ("categorical", 40_000), ("capped", 160_000)],
)
def test_merges_of_thousands_of_bins_finish(case, n_rows):
    # Thousands of bins or categories to merge: minutes when a merge step rescans every bin,
    # about a second in n log n (the cap: about 70,000 leaves down to 4 bins, minutes when
    # every pair's loss is recomputed after each merge). The timeout is generous for a busy
    # machine.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        [sys.executable, "-c", FIT, case, str(n_rows)],
        env=env,
        capture_output=True,
        text=True,
        timeout=90,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 2
