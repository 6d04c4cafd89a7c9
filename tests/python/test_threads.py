"""One instance shared by several threads.

Reader threads call `transform` and every output method while a writer thread keeps training
the same instance on data set A or data set B (with refused calls in between).
Every call runs with the interpreter lock held from start to end, so each result must be the
whole result of training A or of training B, never a mixture and never a crash; successive
calls may of course come from different trainings.
"""

import random
import sys
import threading
import time

import numpy as np
import pytest

import Discretizers as D

N = 80
rng = np.random.default_rng(11)
X = np.empty((N, 4), np.float32)
X[:, 0] = rng.permutation(N) / N
X[::9, 0] = np.nan
X[:, 1:] = rng.integers(0, 2, (N, 3))
PROBE = np.repeat(X, 25, axis=0)  # long enough that a transform takes a while
# The writer goes on until it has trained this often, every reader has read everything this
# often, and every output has been seen from both trainings.
TRAININGS, PASSES = 200, 200

UNIVARIATE = {
    "features": np.array([0], np.uint64),
    "A": X[:, 0] > 0.5,
    "B": np.nan_to_num(np.floor(X[:, 0] * 4)),
}
CATEGORICAL = {"features": np.array([1, 2, 3], np.uint64), "A": X[:, 1], "B": X[:, 2] + 2 * X[:, 3]}

CONFIGS = [
    (D.UnivariateClassificationDiscretizer, "gini"),
    (D.UnivariateRegressionDiscretizer, "squared_error"),
    (D.UnivariateRegressionDiscretizer, "absolute_error"),
    (D.CategoricalClassificationDiscretizer, "entropy"),
    (D.CategoricalRegressionDiscretizer, "squared_error"),
    (D.CategoricalRegressionDiscretizer, "absolute_error"),
]

READS = {
    "transform": lambda d: d.transform(PROBE).tolist(),
    "getLeafNodeWeights": lambda d: d.getLeafNodeWeights(),
    "getInSampleDiscretizations": lambda d: [a.tolist() for a in d.getInSampleDiscretizations()],
    "getBinPredictions": lambda d: d.getBinPredictions().tolist(),
    "numLeaves": lambda d: d.numLeaves,
}


def training(cls, name):
    data = UNIVARIATE if cls.__name__.startswith("Univariate") else CATEGORICAL
    kwargs = {"X": X, "features": data["features"]}
    if "Classification" in cls.__name__:
        return dict(kwargs, y=data[name].astype(np.uint64), numClasses=4)
    return dict(kwargs, y=(10 * data[name]).astype(np.float32))


@pytest.fixture
def fast_switching():
    # Hand the interpreter lock over as often as possible, so that calls interleave densely.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


@pytest.mark.parametrize("cls, criterion", CONFIGS, ids=[f"{c.__name__}-{k}" for c, k in CONFIGS])
def test_readers_see_whole_trainings_while_another_thread_retrains(cls, criterion, fast_switching):
    trainings = {name: training(cls, name) for name in ("A", "B")}
    expected = {}
    for name, kwargs in trainings.items():
        reference = cls(criterion)
        reference.Train(**kwargs)
        expected[name] = {read: call(reference) for read, call in READS.items()}
    for read in READS:
        # Otherwise a mixture of the two could not be told apart from either.
        assert expected["A"][read] != expected["B"][read], read

    shared = cls(criterion)
    shared.Train(**trainings["A"])
    start = threading.Barrier(4)
    done = threading.Event()
    failures = []
    seen = {read: set() for read in READS}
    passes = [0, 0, 0]
    trained = [0]

    def covered():
        return (
            trained[0] >= TRAININGS
            and min(passes) >= PASSES
            and all(len(names) == 2 for names in seen.values())
        )

    def writer():
        try:
            start.wait()
            deadline = time.monotonic() + 60
            # A strict alternation can fall into step with the hand-overs of the interpreter
            # lock, so that readers only ever find one of the two: the order is drawn instead.
            order = random.Random(5)
            while not (covered() or done.is_set()) and time.monotonic() < deadline:
                shared.Train(**trainings[order.choice("AB")])
                trained[0] += 1
                time.sleep(0)  # hand the lock to the readers now
                try:  # a refused call in between must change nothing
                    shared.Train(**dict(trainings["A"], y=trainings["A"]["y"][:-1]))
                except ValueError:
                    pass
                time.sleep(0)
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(("writer", repr(error)))
        finally:
            done.set()

    def reader(index, order):
        try:
            start.wait()
            while not done.is_set():
                for read in order:
                    result = READS[read](shared)
                    matches = [name for name in "AB" if result == expected[name][read]]
                    if not matches:
                        failures.append((read, result))
                    seen[read].update(matches)
                passes[index] += 1
                time.sleep(0)  # and back to the writer
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(("reader", repr(error)))
            done.set()

    names = list(READS)
    threads = [threading.Thread(target=reader, args=(i, names[i:] + names[:i])) for i in range(3)]
    threads.append(threading.Thread(target=writer))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    # The readers did run between many trainings of both kinds.
    assert covered(), (trained, passes, seen)
