"""A categorical column of many categories through treebin's native fit, against a numeric one.

One column of 5,000 categories (int64 codes) and one float32 numeric column of the same rows,
a binary target, 32 leaves, one thread, no sample weights, each trained by
``treebin._native.fit_columns``:

- peak extra memory per row of the categorical fit, measured in a fresh subprocess: the
  kernel's peak counter (VmHWM) is reset once the data exist, so the figure is what the fit
  itself adds;
- time of the categorical fit against the numeric fit, interleaved repetitions, medians of the
  per-repetition ratios.

Run: ``python benchmarks/bench_categorical.py [--rows N] [--categories K] [--repeat R]``.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

LIMITS = dict(
    criterion="gini", min_samples_leaf=1, min_gain=0.0, max_depth=0, max_leaf_nodes=32, n_threads=1
)


def make_data(n, categories, seed=0):
    """int64 codes, a float32 numeric column and a uint64 (n, 1) binary target."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, categories, n, dtype=np.int64)
    rate = rng.uniform(0.05, 0.6, categories)
    y = (rng.random(n) < rate[codes]).astype(np.uint64).reshape(n, 1)
    numeric = (rate[codes] + rng.normal(0.0, 0.2, n)).astype(np.float32)
    return codes, numeric, y


def unit_weights(n):
    """None where the native fit takes it (unit weights), else a row of ones."""
    from treebin import _native

    try:
        _native.fit_columns(
            [np.zeros(2, np.float32)], [-1], np.zeros((2, 1), np.uint64), [2], None, **LIMITS
        )
        return None
    except (TypeError, ValueError):  # a build that requires weights
        return np.ones(n, np.float32)


def fit(column, n_categories, y, weights):
    from treebin import _native

    return _native.fit_columns([column], [n_categories], y, [2], weights, **LIMITS)


MEMORY_CHILD = r"""
import json, sys
sys.path.insert(0, {here!r})
import bench_categorical as b

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)

codes, numeric, y = b.make_data({n}, {categories})
column, n_categories = (codes, {categories}) if {categorical} else (numeric, -1)
weights = b.unit_weights({n})
from treebin import _native  # imported and data made before the baseline
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # resets the peak resident set size to the current one
base = status("VmRSS")
b.fit(column, n_categories, y, weights)
peak = status("VmHWM")
print(json.dumps({{"peak": (peak - base) / {n}}}))
"""


def peak_per_row(n, categories, categorical):
    here = os.path.dirname(os.path.abspath(__file__))
    code = MEMORY_CHILD.format(here=here, n=n, categories=categories, categorical=categorical)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])["peak"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--categories", type=int, default=5_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, k = args.rows, args.categories
    print(
        f"rows {n}, categories {k}, binary target, 32 leaves, one thread; "
        f"load {os.getloadavg()[0]:.2f}"
    )

    categorical_peak = peak_per_row(n, k, True)
    numeric_peak = peak_per_row(n, k, False)
    print(
        f"peak extra memory: categorical {categorical_peak:8.1f} B/row  "
        f"numeric {numeric_peak:8.1f} B/row  (target: categorical <= 64 B/row)"
    )

    codes, numeric, y = make_data(n, k)
    weights = unit_weights(n)
    print("sample_weight passed:", "None" if weights is None else "a row of ones")
    contenders = {
        "categorical": lambda: fit(codes, k, y, weights),
        "numeric": lambda: fit(numeric, -1, y, weights),
    }
    times = {name: [] for name in contenders}
    for _ in range(args.repeat):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    ratio = statistics.median(c / m for c, m in zip(times["categorical"], times["numeric"]))
    print(
        f"time: categorical {1e3 * statistics.median(times['categorical']):9.1f} ms  "
        f"numeric {1e3 * statistics.median(times['numeric']):9.1f} ms  "
        f"categorical/numeric {ratio:6.2f}x  (target: <= 3x)"
    )


if __name__ == "__main__":
    main()
