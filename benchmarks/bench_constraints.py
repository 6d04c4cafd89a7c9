"""Cost of the scorecard constraints of TreeBinner against a plain fit on the same table.

Prints the median fit time of each configuration, measured side by side (interleaved
repetitions), and its ratio to the plain fit.

    .venv/bin/python benchmarks/bench_constraints.py [n_rows] [n_columns]
"""

from __future__ import annotations

import sys
import time

import numpy as np

from treebin import TreeBinner


def make_table(n_rows: int, n_columns: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_columns))
    score = X @ rng.normal(size=n_columns)
    y = (rng.uniform(size=n_rows) < 1 / (1 + np.exp(-score))).astype(np.int64)
    X[rng.uniform(size=X.shape) < 0.02] = np.nan
    X[rng.uniform(size=X.shape) < 0.03] = -999.0
    return X, y


CONFIGURATIONS = {
    "plain": {},
    "special_values": {"special_values": [-999.0]},
    "min_bin_share=0.05": {"min_bin_share": 0.05},
    "monotonic_trend='auto'": {"monotonic_trend": "auto"},
    "monotonic_trend='peak'": {"monotonic_trend": "peak"},
    "all three": {"special_values": [-999.0], "min_bin_share": 0.05, "monotonic_trend": "auto"},
}


def main() -> None:
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    n_columns = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    X, y = make_table(n_rows, n_columns)
    times: dict[str, list[float]] = {name: [] for name in CONFIGURATIONS}
    for _ in range(5):
        for name, params in CONFIGURATIONS.items():
            # The tree's bins, then the merges: the constraints the merges apply are measured.
            binner = TreeBinner(
                **{
                    "strategy": "tree",
                    "max_n_bins": None,
                    "min_bin_share": None,
                    "max_leaf_nodes": 32,
                    **params,
                }
            )
            start = time.perf_counter()
            binner.fit(X, y)
            times[name].append(time.perf_counter() - start)
    plain = float(np.median(times["plain"]))
    print(f"TreeBinner fit, {n_rows} rows x {n_columns} columns, 32 leaves, median of 5")
    for name, samples in times.items():
        median = float(np.median(samples))
        print(f"  {name:<24} {median * 1e3:8.1f} ms   {median / plain:5.2f}x plain")


if __name__ == "__main__":
    main()
