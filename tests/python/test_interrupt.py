"""Ctrl-C during a long `Train`.

Training holds the interpreter lock from start to end, so a signal handler can only run when
training checks for pending signals, which it does between nodes of the tree. An interrupted
`Train` raises KeyboardInterrupt long before the training would have ended and leaves the
previous state exactly as it was.

The child process trains once without interruption to measure how long the training takes on
this (possibly busy) machine, then trains again while the parent sends SIGINT shortly after the
start. The bound is loose on purpose: raised in less than half the uninterrupted duration.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import Discretizers as D

    signal.signal(signal.SIGINT, signal.default_int_handler)
    kind = sys.argv[1]
    rng = np.random.default_rng(5)
    if kind == "univariate":
        # Noisy labels without a gain limit: a tree of about half as many leaves as samples.
        # Large enough that growing the tree, not freeing it, takes most of the time.
        n = 1_000_000
        X = rng.random((n, 1), dtype=np.float32)
        features = np.array([0], np.uint64)
        cls = D.UnivariateClassificationDiscretizer
    else:
        # One category per sample out of two thousand: a long chain, every node trying every
        # remaining category. Uneven weights keep the search on its pass over every sample of
        # the node for every category.
        n, k = 2000, 2000
        X = np.zeros((n, k), np.float32)
        X[np.arange(n), rng.integers(0, k, n)] = 1
        features = np.arange(k, dtype=np.uint64)
        cls = D.CategoricalClassificationDiscretizer
    y = rng.integers(0, 2, n).astype(np.uint64)
    long_training = dict(X=X, features=features, y=y, numClasses=2, minGainSplit=0.0)
    if kind != "univariate":
        long_training["sample_weight"] = rng.uniform(0.5, 2.0, n).astype(np.float32)

    def outputs(d):
        return (d.numLeaves, d.getLeafNodeWeights(),
                [a.tolist() for a in d.getInSampleDiscretizations()],
                d.getBinPredictions().tolist(), d.transform(X[:50]).tolist())

    d = cls("gini")
    d.Train(X[:50], features, y[:50], 2, maxDepth=2)
    before = outputs(d)

    start = time.perf_counter()
    cls("gini").Train(**long_training)
    full = time.perf_counter() - start

    try:
        start = time.perf_counter()
        print("training", flush=True)
        d.Train(**long_training)
        print("finished", time.perf_counter() - start, full, flush=True)
    except KeyboardInterrupt:
        elapsed = time.perf_counter() - start
        assert outputs(d) == before
        print("interrupted", elapsed, full, flush=True)
""")


@pytest.mark.parametrize("kind", ["univariate", "categorical"])
def test_ctrl_c_interrupts_a_long_training_and_keeps_the_previous_state(kind):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "training\n"
        time.sleep(0.3)
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    outcome, elapsed, full = out.split()
    assert outcome == "interrupted"
    assert float(elapsed) < 0.5 * float(full), (elapsed, full)
