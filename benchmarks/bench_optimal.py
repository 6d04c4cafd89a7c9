"""Time of the exact optimal-partition search on fine pre-bins of a binary target.

Pre-bins: a synthetic credit-like column (200,000 rows, event rate rising with the value, with
noise) cut at its quantiles into n pre-bins; each pre-bin's (non-event, event) weights are what
the search reads. Every configuration is timed side by side with the others (interleaved
repetitions, medians), and printed with its ratio to the scorecard configuration and to its
time budget.

    .venv/bin/python benchmarks/bench_optimal.py [repetitions]
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

from treebin import _native


def quantile_pre_bins(n_pre_bins: int, n_rows: int = 200_000, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x = rng.gamma(2.0, 1.0, n_rows)
    logit = -2.5 + 0.8 * np.sqrt(x) + 0.3 * np.sin(3 * x) + rng.normal(0, 1.0, n_rows)
    y = rng.uniform(size=n_rows) < 1 / (1 + np.exp(-logit))
    edges = np.quantile(x, np.linspace(0, 1, n_pre_bins + 1)[1:-1])
    bins = np.searchsorted(edges, x, side="right")
    events = np.bincount(bins, weights=y, minlength=n_pre_bins)
    weights = np.bincount(bins, minlength=n_pre_bins).astype(np.float64)
    return np.column_stack([weights - events, events])


SCORECARD = {"max_n_bins": 6, "min_share": 0.05, "monotonic_trend": "ascending",
             "min_event_rate_diff": 0.02}

# name -> (pre-bins, limits, budget in seconds or None)
CONFIGURATIONS = {
    "1024 pre-bins, scorecard": (1024, SCORECARD, 0.050),
    "1024 pre-bins, scorecard + max_pvalue=0.05": (1024, {**SCORECARD, "max_pvalue": 0.05}, 1.0),
    "1024 pre-bins, scorecard, trend 'peak'": (1024, {**SCORECARD, "monotonic_trend": "peak"},
                                               None),
    "1024 pre-bins, scorecard, trend 'auto'": (1024, {**SCORECARD, "monotonic_trend": "auto"},
                                               None),
    "1024 pre-bins, no limit at all": (1024, {}, None),
    "512 pre-bins, scorecard": (512, SCORECARD, None),
    "256 pre-bins, scorecard": (256, SCORECARD, None),
}


def run(pre_bins: np.ndarray, limits: dict) -> dict:
    limits = dict(limits)
    share = limits.pop("min_share", 0.0)
    return _native.optimal_partition(
        "binary", pre_bins, min_bin_weight=share * pre_bins.sum(), **limits)


def main() -> None:
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    pre_bins = {n: quantile_pre_bins(n) for n in {c[0] for c in CONFIGURATIONS.values()}}
    times: dict[str, list[float]] = {name: [] for name in CONFIGURATIONS}
    results = {}
    for _ in range(repetitions):
        for name, (n, limits, _budget) in CONFIGURATIONS.items():
            start = time.perf_counter()
            results[name] = run(pre_bins[n], limits)
            times[name].append(time.perf_counter() - start)
    reference = float(np.median(times["1024 pre-bins, scorecard"]))
    print(f"Optimal partition of a binary target's pre-bins, median of {repetitions}, "
          f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    print(f"  {'configuration':<46} {'time':>10} {'vs scorecard':>13} {'vs budget':>10}"
          f" {'bins':>5} {'IV':>8}")
    for name, samples in times.items():
        median = float(np.median(samples))
        budget = CONFIGURATIONS[name][2]
        versus_budget = f"{median / budget:9.2f}x" if budget else f"{'':>10}"
        result = results[name]
        print(f"  {name:<46} {median * 1e3:7.1f} ms {median / reference:12.2f}x {versus_budget}"
              f" {len(result['starts']):5d} {result['objective']:8.4f}")


if __name__ == "__main__":
    main()
