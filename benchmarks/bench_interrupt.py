"""How soon Ctrl-C stops a fit, phase by phase.

Each phase is a fit that spends most of its time in one kind of work:

- ``tree``: unlimited tree growth on continuous targets (native, 4 columns), with ``n_jobs``
  None and 2;
- ``optimal``: the optimal strategy with 4,096 pre-bins, where the optimiser dominates (native,
  called once per column from Python; 1 column, and 2 columns with ``n_jobs=2``);
- ``categorical``: one column of many categories grown without a leaf limit (native);
- ``merge``: a wide table under the tree strategy, merged down to ``max_n_bins`` column by
  column (Python and NumPy).

For each phase a fresh interpreter first fits once without interruption (its time is printed
as ``fit s``), then, in further fresh interpreters, SIGINT is sent at 30, 50 and 70 % of that
time. The latency is the time from the signal to the KeyboardInterrupt caught around ``fit``
(both read from the system's monotonic clock); the medians and maxima over the repetitions are
printed beside the uninterrupted time, with the load average of the machine.

Run: ``python benchmarks/bench_interrupt.py [--repeat R] [--phases tree optimal ...]``.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import pandas as pd
    from treebin import TreeBinner

    # A shell that starts jobs in the background makes them ignore SIGINT; Ctrl-C's handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    phase, n_jobs = sys.argv[1], (None if sys.argv[2] == "None" else int(sys.argv[2]))
    rng = np.random.default_rng(0)
    if phase == "tree":
        X = rng.normal(size=(100_000, 4))
        y = rng.normal(size=100_000)
        params = dict(strategy="tree", max_n_bins=None, min_bin_share=None)
    elif phase == "optimal":
        n = 200_000
        X = rng.normal(size=(n, 1 if n_jobs is None else 2))
        y = (rng.random(n) < 1 / (1 + np.exp(-X[:, 0]))).astype(int)
        params = dict(strategy="optimal", max_pre_bins=4096)
    elif phase == "categorical":
        n = 200_000
        X = pd.DataFrame({"c": pd.Categorical(rng.integers(0, 12_000, n).astype(str))})
        y = (rng.random(n) < 0.3).astype(int)
        params = dict(strategy="tree", max_n_bins=None, min_bin_share=None)
    else:  # merge
        X = rng.normal(size=(2_000, 40))
        y = rng.normal(size=2_000)
        params = dict(strategy="tree", max_n_bins=4, min_bin_share=None)
    binner = TreeBinner(n_jobs=n_jobs, **params).set_params(max_leaf_nodes=3)
    sample = X[:200] if isinstance(X, np.ndarray) else X.iloc[:200]
    binner.fit(sample, y[:200])
    before = binner.transform(sample)
    binner.set_params(max_leaf_nodes=None)
    print("fitting", flush=True)
    start = time.perf_counter()
    try:
        binner.fit(X, y)
        print("finished", time.perf_counter() - start, flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        kept = np.array_equal(binner.transform(sample), before)
        print("interrupted", caught, kept, flush=True)
""")

PHASES = [
    ("tree", None),
    ("tree", 2),
    ("optimal", None),
    ("optimal", 2),
    ("categorical", None),
    ("merge", None),
    ("merge", 2),
]


def run(phase, n_jobs, interrupt_after=None):
    """(outcome, figure): ("finished", seconds) or ("interrupted", latency in seconds)."""
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD, phase, str(n_jobs)], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout.readline().strip() == "fitting"
    sent = None
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=600)
    words = out.split()
    if words[0] == "finished":
        return "finished", float(words[1])
    if words[2] != "True":
        raise AssertionError(f"{phase}: the interrupted fit changed the binner")
    return "interrupted", float(words[1]) - sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2, help="rounds of the three signal times")
    parser.add_argument("--phases", nargs="*", default=None)
    args = parser.parse_args()
    print("load average (1, 5, 15 min):", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{'phase':<12} {'n_jobs':>6} {'fit s':>7} {'latency median s':>17} {'max s':>7} runs")
    for phase, n_jobs in PHASES:
        if args.phases and phase not in args.phases:
            continue
        outcome, uninterrupted = run(phase, n_jobs)
        latencies = []
        for _ in range(args.repeat):
            for share in (0.3, 0.5, 0.7):
                outcome, latency = run(phase, n_jobs, share * uninterrupted)
                if outcome == "interrupted":
                    latencies.append(latency)
        median = statistics.median(latencies) if latencies else float("nan")
        worst = max(latencies) if latencies else float("nan")
        print(
            f"{phase:<12} {str(n_jobs):>6} {uninterrupted:7.2f} {median:17.3f} {worst:7.3f} "
            f"{len(latencies)}",
            flush=True,
        )
    print("load average (1, 5, 15 min):", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
