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
    n = int(sys.argv[1])
    X = rng.normal(size=(n, 4))
    y = rng.normal(size=n)
    binner = TreeBinner(max_leaf_nodes=3).fit(X[:100], y[:100])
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


def run(n, interrupt_after=None):
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, str(n)], stdout=subprocess.PIPE,
                               text=True)
    assert process.stdout.readline().strip() == "fitting"
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        process.send_signal(signal.SIGINT)
    out, _ = process.communicate(timeout=300)
    return out.split()


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
def test_ctrl_c_stops_a_long_fit_and_keeps_the_earlier_one():
    # Unlimited leaves on continuous targets: every column grows a tree of ~n leaves.
    n = 100_000
    finished = run(n)
    assert finished[0] == "finished"
    uninterrupted = float(finished[1])
    outcome, elapsed, unchanged = run(n, interrupt_after=0.3 * uninterrupted)
    assert outcome == "interrupted" and unchanged == "True"
    # It stops soon after the signal, well before the whole fit would have ended (the bound is
    # loose: the machine running the tests may be busy).
    assert float(elapsed) < 0.3 * uninterrupted + 0.6 * (0.7 * uninterrupted)
