"""Repeated calls do not leak.

Each path (training and every output; refused, failed and untrained calls) runs a hundred times
or so to warm up and then a thousand times more; afterwards neither the resident memory of the
process, nor the bytes the C allocator has handed out, nor the blocks Python has allocated may
have grown by more than a small bound. A leak of one copy of the training matrix, one result
array or one exception object per round exceeds the bounds many times over, which the last test
shows on a deliberate leak.

Each measurement runs in a fresh interpreter: memory that earlier tests freed would otherwise
absorb a leak without the resident size moving.
"""

import ctypes
import gc
import json
import os
import pickle
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import Discretizers as D

WARM_UP = 100
ROUNDS = 1000
# One leaked training matrix (N x F float32, 2.4 KiB) per round would add ~2.3 MiB.
RSS_BOUND = 1 << 20
# The same leak as the C allocator counts it: bytes handed out, whatever the resident size.
MALLOC_BOUND = 256 << 10
# One leaked Python object per round would add ROUNDS blocks; free lists and caches (NumPy's,
# the interpreter's) move by a few hundred at most over the twenty thousand calls of a round kind.
BLOCK_BOUND = ROUNDS // 2

# AddressSanitizer keeps freed memory in quarantine (so the resident size grows by design) and
# checks memory use itself.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="memory growth is not measurable under AddressSanitizer",
)

N, F = 200, 3
rng = np.random.default_rng(7)
X = rng.normal(size=(N, F)).astype(np.float32)
X[::11, 0] = np.nan
X[:, 1:] = (X[:, 1:] > 0).astype(np.float32)  # indicators for the categorical classes
FEATURES = np.array([0, 1, 2], np.uint64)
LABELS = np.stack([rng.integers(0, 3, N), rng.integers(0, 2, N)], axis=1).astype(np.uint64)
TARGETS = rng.normal(size=(N, 2)).astype(np.float32)
WEIGHTS = rng.uniform(0.5, 2.0, N).astype(np.float32)
TINY = np.zeros((2, 1), np.float32)

CONFIGS = [
    (D.UnivariateClassificationDiscretizer, "gini"),
    (D.UnivariateClassificationDiscretizer, "entropy"),
    (D.UnivariateRegressionDiscretizer, "squared_error"),
    (D.UnivariateRegressionDiscretizer, "absolute_error"),
    (D.CategoricalClassificationDiscretizer, "gini"),
    (D.CategoricalClassificationDiscretizer, "entropy"),
    (D.CategoricalRegressionDiscretizer, "squared_error"),
    (D.CategoricalRegressionDiscretizer, "absolute_error"),
]


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def malloc_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc), or 0 elsewhere."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return 0
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def is_classification(cls):
    return cls in (D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer)


def train_args(cls, **changes):
    args = {"X": X, "features": FEATURES, "sample_weight": WEIGHTS, "maxLeafNodes": 8}
    args.update({"y": LABELS, "numClasses": [3, 2]} if is_classification(cls) else {"y": TARGETS})
    args.update(changes)
    return args


def tiny_args(cls, **changes):
    args = {"X": TINY, "features": [0], "y": [0, 1]}
    if is_classification(cls):
        args["numClasses"] = 2
    args.update(changes)
    return args


def training_round(cls, criterion):
    d = cls(criterion)

    def round_():
        d.Train(**train_args(cls))
        d.transform(X)
        d.getLeafNodeWeights()
        d.getInSampleDiscretizations()
        d.getBinPredictions()
        d.numLeaves = d.numLeaves + 1

    return round_


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{error.__name__} was not raised")


def error_round(cls, criterion):
    trained = cls(criterion)
    trained.Train(**train_args(cls))
    fresh = cls(criterion)
    bare = cls.__new__(cls)
    univariate = cls.__name__.startswith("Univariate")
    refusals = [
        (ValueError, lambda: trained.Train(**train_args(cls, X=X[:, 0]))),
        (ValueError, lambda: trained.Train(**train_args(cls, y=train_args(cls)["y"][:-1]))),
        (ValueError, lambda: trained.Train(**train_args(cls, sample_weight=WEIGHTS[:-1]))),
        (ValueError, lambda: trained.Train(**train_args(cls, sample_weight="abc"))),
        (ValueError, lambda: trained.Train(**train_args(cls, features=np.array([9], np.uint64)))),
        # The binding library's message lists every argument: tiny ones keep the rounds fast.
        (TypeError, lambda: trained.Train(**tiny_args(cls, minLeafSize=-1))),
        (TypeError, lambda: trained.Train(**tiny_args(cls, X=[["text"]]))),
        (ValueError, lambda: trained.transform(X[:, 0])),
        (ValueError if univariate else IndexError, lambda: trained.transform(X[:, :0])),
        (TypeError, lambda: pickle.dumps(trained)),
        (TypeError, lambda: bare.Train(**train_args(cls))),
        (TypeError, bare.getInSampleDiscretizations),
        (RuntimeError, fresh.getLeafNodeWeights),
        (RuntimeError, fresh.getInSampleDiscretizations),
        (RuntimeError, fresh.getBinPredictions),
        (RuntimeError, lambda: fresh.transform(X)),
    ]
    if is_classification(cls):
        refusals += [
            (ValueError, lambda: trained.Train(**train_args(cls, numClasses=[2, 2]))),  # label 2
            (RuntimeError, lambda: trained.Train(**train_args(cls, numClasses=[3, -1]))),
            (ValueError, lambda: trained.Train(**train_args(cls, numClasses=True))),
        ]
    else:
        refusals.append((ValueError, lambda: trained.Train(**train_args(cls, y=TARGETS * np.nan))))
    if univariate:
        refusals.append((IndexError, lambda: trained.Train(**train_args(cls, features=[]))))
    if criterion == "squared_error" and univariate:
        # Fails while the leaves are made, after the splitter and the tree were built.
        refusals.append(
            (
                RuntimeError,
                lambda: trained.Train(**train_args(cls, sample_weight=np.zeros(N, np.float32))),
            )
        )

    def round_():
        for error, call in refusals:
            expect(error, call)

    return round_


def growth(round_):
    for _ in range(WARM_UP):
        round_()
    gc.collect()
    before = rss(), malloc_in_use(), sys.getallocatedblocks()
    for _ in range(ROUNDS):
        round_()
    gc.collect()
    after = rss(), malloc_in_use(), sys.getallocatedblocks()
    return dict(zip(("rss", "malloc", "blocks"), (b - a for a, b in zip(before, after))))


def leaking_round(*_):
    kept = []
    leaking = training_round(D.UnivariateClassificationDiscretizer, "gini")

    def round_():
        leaking()
        kept.append(np.ones((N, F), np.float32))

    return round_


ROUNDS_BY_NAME = {"training": training_round, "errors": error_round, "leaking": leaking_round}


def measured(config, round_name):
    """The growth of one round kind, measured in a fresh interpreter (see the module text)."""
    process = subprocess.run(
        [sys.executable, "-W", "error", __file__, str(CONFIGS.index(config)), round_name],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout)


@pytest.fixture(scope="module")
def growths():
    """Every measurement of this module, two interpreters at a time."""
    keys = [(config, name) for config in CONFIGS for name in ("training", "errors")]
    keys.append((CONFIGS[0], "leaking"))
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {key: pool.submit(measured, *key) for key in keys}
        return {key: future.result() for key, future in futures.items()}


@pytest.mark.parametrize("config", CONFIGS, ids=[f"{c.__name__}-{k}" for c, k in CONFIGS])
@pytest.mark.parametrize("round_name", ["training", "errors"])
def test_repeated_calls_do_not_grow_memory(growths, config, round_name):
    grown = growths[config, round_name]
    assert grown["rss"] < RSS_BOUND, grown
    assert grown["malloc"] < MALLOC_BOUND, grown
    assert grown["blocks"] < BLOCK_BOUND, grown


def test_the_measure_sees_a_leak_of_one_small_array_per_round(growths):
    grown = growths[CONFIGS[0], "leaking"]
    assert grown["rss"] > RSS_BOUND, grown
    assert grown["malloc"] > MALLOC_BOUND, grown
    assert grown["blocks"] > BLOCK_BOUND, grown


WIDE_X_PEAK = textwrap.dedent("""
    import resource
    import numpy as np
    import Discretizers as D
    rng = np.random.default_rng(2)
    X = rng.standard_normal((200_000, 100), dtype=np.float32)  # 76 MiB, C order
    y = (X[:, 3] > 0).astype(np.uint64)
    targets = X[:, 4].copy()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for cls in (D.UnivariateClassificationDiscretizer, D.CategoricalClassificationDiscretizer):
        d = cls()
        d.Train(X, np.array([3, 5, 7], np.uint64), y, 2, maxLeafNodes=16)
        d.transform(X)
    for cls in (D.UnivariateRegressionDiscretizer, D.CategoricalRegressionDiscretizer):
        d = cls()
        d.Train(X, np.array([4, 5, 7], np.uint64), targets, maxLeafNodes=16)
        d.transform(X)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024, X.nbytes)
""")


def test_a_wide_matrix_is_read_in_place():
    # Training and binning read a few columns of X: their memory follows the rows (about 80
    # bytes a row here), never a copy of the whole matrix (two copies, 152 MiB, before).
    process = subprocess.run(
        [sys.executable, "-c", WIDE_X_PEAK],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert process.returncode == 0, process.stderr
    grown, x_bytes = map(int, process.stdout.split())
    assert grown < x_bytes // 2, (grown, x_bytes)


ONE_COLUMN_PEAK = textwrap.dedent("""
    import hashlib, json, sys
    import numpy as np
    import Discretizers as D
    layout = sys.argv[1]
    rng = np.random.default_rng(3)
    n, f = 200_000, 60
    X = rng.standard_normal((n, f))  # float64: most values round when cast to float32
    X[::17, 7] = np.nan
    labels = (X[:, 7] + rng.normal(size=n) > 0.3).astype(np.uint64)
    targets = np.nan_to_num(np.sin(3 * X[:, 7]), nan=1.0).astype(np.float32)
    features = np.array([7, 2], np.uint64)
    if layout == "C float32":
        X = np.ascontiguousarray(X, dtype=np.float32)
    elif layout == "Fortran float32":
        X = np.asfortranarray(X, dtype=np.float32)
    elif layout == "float64 every other column":
        X = np.repeat(X, 2, axis=1)[:, ::2]

    def status(key):
        with open("/proc/self/status") as lines:
            for line in lines:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    def peak_growth(call):
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak resident size starts again from the current one
        before = status("VmRSS")
        call()
        return status("VmHWM") - before

    def trained(x):
        c, r = D.UnivariateClassificationDiscretizer("entropy"), D.UnivariateRegressionDiscretizer()
        m = len(x)
        grown = [peak_growth(lambda: c.Train(x, features, labels[:m], 2, maxLeafNodes=32)),
                 peak_growth(lambda: r.Train(x, features, targets[:m], maxLeafNodes=32))]
        digest = hashlib.sha256()
        for d in (c, r):
            bins = []
            grown.append(peak_growth(lambda: bins.append(d.transform(x))))
            for part in d.getInSampleDiscretizations() + [d.getBinPredictions(), bins[0]]:
                digest.update(part.tobytes())
            digest.update(repr(d.getLeafNodeWeights()).encode())
        return grown, digest.hexdigest(), [c.numLeaves, r.numLeaves]

    trained(X[:1000])  # the first calls load code and modules
    grown, digest, leaves = trained(X)
    print(json.dumps({"grown": grown, "digest": digest, "leaves": leaves,
                      "column": 4 * n, "x": X.nbytes}))
""")


def one_column_peak(layout):
    process = subprocess.run(
        [sys.executable, "-c", ONE_COLUMN_PEAK, layout],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout)


@pytest.mark.parametrize("layout", ["C float64", "Fortran float32", "float64 every other column"])
def test_one_column_of_a_wide_matrix_is_all_that_is_converted(layout):
    # A univariate Train or transform reads one column: an X that is not C-contiguous float32
    # has only that column converted (or, for float32 in Fortran order, read in place), so each
    # call needs at most two columns more than on a C-contiguous float32 copy of X, read in
    # place, where a converted copy of X took more than X (one or two copies of 46 MiB). The
    # bins are those of that copy. Each runs in a fresh interpreter (see the module text).
    measured, reference = one_column_peak(layout), one_column_peak("C float32")
    assert measured["digest"] == reference["digest"], (measured, reference)
    assert min(measured["leaves"]) > 10, measured  # the trees did split
    for grown, expected in zip(measured["grown"], reference["grown"]):
        assert grown <= expected + 2 * measured["column"], (measured, reference)
        assert grown < measured["x"] // 8, measured


if __name__ == "__main__":
    cls, criterion = CONFIGS[int(sys.argv[1])]
    print(json.dumps(growth(ROUNDS_BY_NAME[sys.argv[2]](cls, criterion))))
