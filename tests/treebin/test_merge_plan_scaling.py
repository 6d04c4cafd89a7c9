"""The incremental merge plans give the plans of the straightforward ones (kept in
`_merge_reference`), and a fit with many bins to merge no longer takes quadratic time."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _merge_reference as reference
from treebin._merge_plans import small_bin_merge_plan, small_unordered_bin_groups, trend_merge_plan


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
        assert (small_bin_merge_plan(weights, target, share, total).tolist()
                == reference.small_bin_merge_plan(weights, target, share, total).tolist())
        assert (small_unordered_bin_groups(weights, target, share, total).tolist()
                == reference.small_unordered_bin_groups(weights, target, share, total).tolist())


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
    else:
        X = rng.normal(size=(n, 1))
        y = rng.random(n) < 1 / (1 + np.exp(-X[:, 0] ** 2 + 1))
        binner = TreeBinner(max_leaf_nodes=None, min_samples_leaf=1, monotonic_trend=case)
    binner.fit(X, y)
    print(binner.n_bins_[0])
""")


@pytest.mark.parametrize("case, n_rows", [("peak", 40_000), ("valley", 40_000),
                                          ("categorical", 40_000)])
def test_merges_of_thousands_of_bins_finish(case, n_rows):
    # Thousands of bins or categories to merge: minutes when a merge step rescans every bin,
    # about a second in n log n. The timeout is generous for a busy machine.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", FIT, case, str(n_rows)], env=env,
                            capture_output=True, text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 2
