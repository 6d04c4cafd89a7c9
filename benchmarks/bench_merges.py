"""Merge plans of many bins: the incremental plans of treebin against the straightforward
ones kept as the tests' oracle (tests/treebin/_merge_reference.py).

Prints, per number of bins, the median time of each (interleaved repetitions) and their
ratio; the straightforward plans grow with the square of the bins.

    .venv/bin/python benchmarks/bench_merges.py [repetitions]
"""

from __future__ import annotations

import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "treebin"))

import _merge_reference as reference  # noqa: E402
from treebin import _merge_plans as incremental  # noqa: E402


def cases(n_bins: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    weights = rng.integers(1, 50, n_bins).astype(np.float64)
    events = np.minimum(weights, rng.integers(0, 30, n_bins)).astype(np.float64)
    share = 0.2
    return {
        "peak": lambda m: m.trend_merge_plan(weights, events, "peak", binary=True),
        "valley (real)": lambda m: m.trend_merge_plan(weights, events * 1.5, "valley",
                                                      binary=False),
        "min_bin_share": lambda m: m.small_bin_merge_plan(weights, events, share,
                                                          weights.sum()),
        "min_bin_share (categories)": lambda m: m.small_unordered_bin_groups(
            weights, events, share, weights.sum()),
    }


def main() -> None:
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"{'case':28} {'bins':>6} {'straightforward':>16} {'incremental':>12} {'ratio':>8}")
    for n_bins in (250, 500, 1000, 2000):
        for name, run in cases(n_bins).items():
            times = {"reference": [], "incremental": []}
            for _ in range(repetitions):
                for label, module in (("reference", reference), ("incremental", incremental)):
                    start = time.perf_counter()
                    plan = run(module)
                    times[label].append(time.perf_counter() - start)
                    if label == "reference":
                        expected = plan
                    else:
                        assert plan.tolist() == expected.tolist(), name
            slow = statistics.median(times["reference"])
            fast = statistics.median(times["incremental"])
            print(f"{name:28} {n_bins:>6} {slow:>15.3f}s {fast:>11.4f}s {slow / fast:>7.0f}x")


if __name__ == "__main__":
    main()
