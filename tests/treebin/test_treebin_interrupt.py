"""Ctrl-C during a long fit stops it soon and leaves the binner as it was."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import pandas as pd
    from treebin import TreeBinner

    # A shell that starts jobs in the background makes them ignore SIGINT; Ctrl-C's handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    phase, n_jobs = sys.argv[1], (int(sys.argv[2]) if sys.argv[2] != "None" else None)
    rng = np.random.default_rng(0)
    if phase == "tree":
        # Unlimited leaves on continuous targets: every column grows a tree of ~n leaves.
        X = rng.normal(size=(100_000, 4))
        y = rng.normal(size=100_000)
        params = dict(strategy="tree", max_n_bins=None, min_bin_share=None)
    elif phase == "optimal":
        # 4,096 pre-bins: the optimiser takes most of the fit.
        n = 200_000
        X = rng.normal(size=(n, 1 if n_jobs is None else 2))
        y = (rng.random(n) < 1 / (1 + np.exp(-X[:, 0]))).astype(int)
        params = dict(strategy="optimal", max_pre_bins=4096)
    elif phase == "categorical":
        # Thousands of categories, each a leaf of the categorical tree.
        n = 100_000
        X = pd.DataFrame({"c": pd.Categorical(rng.integers(0, 8_000, n).astype(str))})
        y = (rng.random(n) < 0.3).astype(int)
        params = dict(strategy="tree", max_n_bins=None, min_bin_share=None)
    else:
        # A wide table merged down to a few bins column by column, in Python and NumPy.
        X = rng.normal(size=(2_000, 40))
        y = rng.normal(size=2_000)
        params = dict(strategy="tree", max_n_bins=4, min_bin_share=None)
    binner = TreeBinner(max_leaf_nodes=3, n_jobs=n_jobs, **params)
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
        unchanged = np.array_equal(binner.transform(sample), before)
        print("interrupted", time.perf_counter() - start, unchanged, flush=True)
""")


def run(phase, n_jobs, interrupt_after=None):
    process = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, phase, str(n_jobs)], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout.readline().strip() == "fitting"
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=300)
    # The process ends cleanly: no column thread is left in native code at exit.
    assert process.returncode == 0
    return out.split()


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
@pytest.mark.parametrize(
    "phase, n_jobs",
    [
        ("tree", None),
        ("tree", 2),  # native tree growth
        ("optimal", None),
        ("optimal", 2),  # the optimiser, on the calling or a column thread
        ("categorical", None),  # the categorical tree
        ("merge", None),
        ("merge", 2),  # Python merges, column by column
    ],
)
def test_ctrl_c_stops_every_phase_and_keeps_the_earlier_fit(phase, n_jobs):
    finished = run(phase, n_jobs)
    assert finished[0] == "finished"
    uninterrupted = float(finished[1])
    outcome, elapsed, unchanged = run(phase, n_jobs, interrupt_after=0.3 * uninterrupted)
    assert outcome == "interrupted" and unchanged == "True"
    # It stops soon after the signal, well before the whole fit would have ended (the bound is
    # loose: the machine running the tests may be busy).
    assert float(elapsed) < 0.3 * uninterrupted + 0.6 * (0.7 * uninterrupted)


COLUMNS_SCRIPT = textwrap.dedent("""
    import threading, time
    from treebin._parallel import map_columns, stop_point

    def slow_column(j):
        # Python work between short native calls, for far longer than the test waits, with a
        # look at the fit's stop flag between steps, as the pipeline's column work has.
        end = time.perf_counter() + 60
        while time.perf_counter() < end:
            time.sleep(0.01)
            stop_point()
        return j

    print("fitting", flush=True)
    try:
        map_columns(slow_column, 8, 100_000, n_jobs=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        interrupted = time.perf_counter()
        while threading.active_count() > 1 and time.perf_counter() < interrupted + 30:
            time.sleep(0.01)
        print("interrupted", threading.active_count(), flush=True)
""")


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
def test_ctrl_c_stops_column_threads_at_once():
    # The columns' thread pool once waited for every running column before raising.
    process = subprocess.Popen(
        [sys.executable, "-c", COLUMNS_SCRIPT], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout.readline().strip() == "fitting"
    time.sleep(1.0)
    signalled = time.perf_counter()
    process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=120)
    stopped_after = time.perf_counter() - signalled
    # Raised, every column thread gone, the process ended: seconds, not the minute the
    # columns would take (loose bound for a busy machine).
    assert out.split() == ["interrupted", "1"]
    assert stopped_after < 10
