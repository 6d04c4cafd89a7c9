"""Time and peak memory of the optimal-partition search, before and after, side by side.

One binary column of 20,000 rows (event rate rising with the value, with noise) is cut at its
quantiles into n pre-bins (256 to 4,096: a few rows each at the top, many of them holding one
class only); each pre-bin's (non-event, event) weights are what the search reads. Every
setting of the grid (pre-bins x ``max_n_bins`` from 6 to unbounded x with and without
``min_bin_share=0.05``, no trend; plus a few rows under a trend) runs in a fresh process per
side and repetition, the sides and settings interleaved, and prints the median time, the peak
growth of the process's resident memory during the search and the ratio of the two sides.

"before" is the build found on ``--before`` (a PYTHONPATH; empty: the interpreter's own
site-packages, e.g. main's build installed in the venv), "after" the one on ``--after``
(default: this repository's python/ folder with its built extension). A run that exceeds
``--timeout`` seconds is stopped and shown as ">T s"; a refusal shows its message.

    .venv/bin/python benchmarks/bench_search.py [--repetitions 3] [--timeout 60]
        [--before PATH] [--after PATH] [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, resource, sys, time
import numpy as np
from treebin import _native

n_pre_bins, limits = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
n_rows = 20_000
x = rng.gamma(2.0, 1.0, n_rows)
logit = -2.5 + 0.8 * np.sqrt(x) + 0.3 * np.sin(3 * x) + rng.normal(0, 1.0, n_rows)
y = rng.uniform(size=n_rows) < 1 / (1 + np.exp(-logit))
edges = np.quantile(x, np.linspace(0, 1, n_pre_bins + 1)[1:-1])
bins = np.searchsorted(edges, x, side="right")
events = np.bincount(bins, weights=y, minlength=n_pre_bins)
weights = np.bincount(bins, minlength=n_pre_bins).astype(np.float64)
pre_bins = np.column_stack([weights - events, events])
share = limits.pop("min_bin_share", None)
limits["min_bin_weight"] = 0.0 if share is None else share * n_rows
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    result = _native.optimal_partition("binary", pre_bins, **limits)
    # Earlier versions answered with a dict, this one with a Partition.
    if isinstance(result, dict):
        starts, objective = result["starts"], result["objective"]
    else:
        starts, objective = result.starts, result.objective
    outcome = {"bins": int(len(starts)), "iv": float(objective)}
except ValueError as error:
    outcome = {"refused": str(error)}
outcome["seconds"] = time.perf_counter() - start
outcome["peak_mib"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
print(json.dumps(outcome))
"""


def grid(quick: bool) -> list[tuple[str, int, dict]]:
    settings = []
    pre_bin_counts = (256, 1024) if quick else (256, 1024, 4096)
    for n_pre_bins in pre_bin_counts:
        for max_n_bins in (6, 20, 256, 0):
            for share in (0.05, None):
                limits = {"max_n_bins": max_n_bins, "min_bin_share": share}
                name = (
                    f"{n_pre_bins:>5} pre-bins, max_n_bins={max_n_bins or 'none':>4}, "
                    f"min_bin_share={share}"
                )
                settings.append((name, n_pre_bins, limits))
    for n_pre_bins in pre_bin_counts[1:]:
        for trend in ("ascending", "peak"):
            limits = {"max_n_bins": 20, "min_bin_share": None, "monotonic_trend": trend}
            settings.append(
                (
                    f"{n_pre_bins:>5} pre-bins, max_n_bins=  20, min_bin_share=None, {trend}",
                    n_pre_bins,
                    limits,
                )
            )
    return settings


def measure(path: str, n_pre_bins: int, limits: dict, timeout: float) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = path
    env["OMP_NUM_THREADS"] = "1"
    try:
        done = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps([n_pre_bins, limits])],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return {"timeout": True}
    if done.returncode != 0:
        return {"refused": done.stderr.strip().splitlines()[-1][:60]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def show(runs: list[dict], timeout: float) -> tuple[str, float | None]:
    if any(run.get("timeout") for run in runs):
        return f">{timeout:.0f} s".rjust(21), None
    if any("refused" in run for run in runs):
        return ("refused: " + runs[0]["refused"])[:21].rjust(21), None
    seconds = statistics.median(run["seconds"] for run in runs)
    peak = max(run["peak_mib"] for run in runs)
    return f"{seconds:8.3f} s {peak:7.1f} MiB", seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--before", default="")
    parser.add_argument("--after", default=str(ROOT / "python"))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    settings = grid(args.quick)
    sides = {"before": args.before, "after": args.after}
    runs: dict[tuple[str, str], list[dict]] = {
        (name, side): [] for name, _, _ in settings for side in sides
    }
    for _ in range(args.repetitions):
        for name, n_pre_bins, limits in settings:
            for side, path in sides.items():
                done = runs[(name, side)]
                # A side that timed out or was refused once is not run again.
                if done and (done[0].get("timeout") or "refused" in done[0]):
                    continue
                done.append(measure(path, n_pre_bins, dict(limits), args.timeout))
    print(f"{'setting':<60} {'before':>21} {'after':>21} {'after/before':>12} bins")
    for name, _, _ in settings:
        before, before_seconds = show(runs[(name, "before")], args.timeout)
        after, after_seconds = show(runs[(name, "after")], args.timeout)
        ratio = (
            f"{after_seconds / before_seconds:12.3f}"
            if before_seconds and after_seconds is not None
            else " " * 12
        )
        bins = "/".join(
            str(r[0].get("bins", "-")) for r in (runs[(name, "before")], runs[(name, "after")])
        )
        print(f"{name:<60} {before} {after} {ratio} {bins}")


if __name__ == "__main__":
    main()
