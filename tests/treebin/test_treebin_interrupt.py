"""Ctrl-C during a long fit stops it soon and leaves the binner as it was."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent("""
    import sys, time
    import numpy as np
    from treebin import TreeBinner

    rng = np.random.default_rng(0)
    n, n_jobs = int(sys.argv[1]), (int(sys.argv[2]) if sys.argv[2] != "None" else None)
    X = rng.normal(size=(n, 4))
    y = rng.normal(size=n)
    # The tree's own bins, grown without limit below: a fit of several seconds.
    binner = TreeBinner(strategy="tree", max_n_bins=None, min_bin_share=None,
                        max_leaf_nodes=3, n_jobs=n_jobs).fit(X[:100], y[:100])
    edges = [e.copy() for e in binner.bin_edges_]
    start = time.perf_counter()
    print("fitting", flush=True)
    try:
        binner.set_params(max_leaf_nodes=None, min_samples_leaf=1).fit(X, y)
        print("finished", time.perf_counter() - start, flush=True)
    except KeyboardInterrupt:
        unchanged = all(np.array_equal(a, b) for a, b in zip(edges, binner.bin_edges_))
        print("interrupted", time.perf_counter() - start, unchanged, flush=True)
""")


def run(n, n_jobs, interrupt_after=None):
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, str(n), str(n_jobs)], stdout=subprocess.PIPE,
                               text=True)
    assert process.stdout.readline().strip() == "fitting"
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=300)
    return out.split()


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
@pytest.mark.parametrize("n_jobs", [None, 2])
def test_ctrl_c_stops_a_long_fit_and_keeps_the_earlier_one(n_jobs):
    # Unlimited leaves on continuous targets: every column grows a tree of ~n leaves.
    n = 100_000
    finished = run(n, n_jobs)
    assert finished[0] == "finished"
    uninterrupted = float(finished[1])
    outcome, elapsed, unchanged = run(n, n_jobs, interrupt_after=0.3 * uninterrupted)
    assert outcome == "interrupted" and unchanged == "True"
    # It stops soon after the signal, well before the whole fit would have ended (the bound is
    # loose: the machine running the tests may be busy).
    assert float(elapsed) < 0.3 * uninterrupted + 0.6 * (0.7 * uninterrupted)


COLUMNS_SCRIPT = textwrap.dedent("""
    import threading, time
    from treebin._parallel import map_columns

    def slow_column(j):
        # Python work between short native calls, for far longer than the test waits.
        end = time.perf_counter() + 60
        while time.perf_counter() < end:
            time.sleep(0.01)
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
    process = subprocess.Popen([sys.executable, "-c", COLUMNS_SCRIPT], stdout=subprocess.PIPE,
                               text=True)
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
