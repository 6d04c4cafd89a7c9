"""Unusual and bad inputs at every entry point.

Every row ends in a stated result or a stated exception, never in a crash, and leaves the
caller's arrays exactly as they were (values, dtype, shape, strides and flags). A refused or
failed `Train` keeps the previous training; a successful one is compared with the training on the
input NumPy's own cast makes of the row's value, or with a worked result.
"""

import copy
import itertools
import os
import pickle
import re
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Discretizers as D

ComplexWarning = np.exceptions.ComplexWarning

UNTRAINED = "Cannot use discretizer outputs without first training it"
X_SHAPE = "X must be a 2D numpy array with shape (N_samples, N_features)"
FEATURES_1D = "features must be a 1D numpy array"
Y_DIMS = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
Y_LENGTH = "y length must match X.shape[0]"
LABEL = "y contains a class label >= numClasses for output 0"
Y_FINITE = "y must not contain NaN or infinite values"
FEATURE_UNIVARIATE = "features(0) must be < X.n_rows"
FEATURE_CATEGORICAL = "feature index out of range for X"
TRAINED_ROW = "Trained feature must be an index < X.n_rows"
INDEX = "Mat::operator(): index out of bounds"
CLASS_COUNT = "numClasses must be >= 2"
CLASS_LENGTH = "numClasses sequence length must match the number of outputs (y.shape[1])"
CAST = re.compile(r"Unable to cast Python instance of type <class '\w+'> to C\+\+ type '\?' ")
WEIGHTS_1D = "sample_weights must be a 1D numpy array"
WEIGHTS_LENGTH = "sample_weights length must match X.shape[0]"
WEIGHT_ZERO = "Not possible to have a partition of weight 0 for a decision tree"
COPY_FAILED = "CARMA: Could not copy and steal."
TRAIN_ARGUMENTS = re.compile(r"Train\(\): incompatible function arguments")
TRANSFORM_ARGUMENTS = re.compile(r"transform\(\): incompatible function arguments")
CAST_INVALID = "invalid value encountered in cast"
CAST_OVERFLOW = "overflow encountered in cast"
COMPLEX = "Casting complex values to real discards the imaginary part"

NAN, INF = np.nan, np.inf

# (class, criterion, tags): expectations are looked up by the first tag a row names.
CONFIGS = {
    "UC": (D.UnivariateClassificationDiscretizer, "gini", ("UC", "U", "cls")),
    "UC-entropy": (D.UnivariateClassificationDiscretizer, "entropy", ("UC", "U", "cls")),
    "UR": (D.UnivariateRegressionDiscretizer, "squared_error", ("UR", "U", "reg")),
    "UR-mae": (D.UnivariateRegressionDiscretizer, "absolute_error", ("UR-mae", "U", "reg")),
    "CC": (D.CategoricalClassificationDiscretizer, "gini", ("CC", "C", "cls")),
    "CR": (D.CategoricalRegressionDiscretizer, "squared_error", ("CR", "C", "reg")),
    "CR-mae": (D.CategoricalRegressionDiscretizer, "absolute_error", ("CR-mae", "C", "reg")),
}

# Column 0 is a numeric feature for the univariate classes and, with column 1, an indicator
# (>= 0.5) for the categorical ones; both kinds split samples 0-2 from samples 3-5.
X = np.array([[0.1, 1], [0.2, 0], [0.3, 1], [0.7, 0], [0.8, 1], [0.9, 0]], dtype=np.float32)
FEATURES = np.array([0, 1], dtype=np.uint64)
LABELS = np.array([0, 0, 0, 1, 1, 1], dtype=np.uint64)
TARGETS = np.array([0, 0, 0, 10, 10, 10], dtype=np.float32)
N = len(X)
# Transform probe: values on both sides of every threshold and every kind of non-finite value.
PROBE = np.array(
    [[0.0, 0], [0.5, 1], [0.6, 0], [1.0, 1], [NAN, NAN], [INF, 0], [-INF, 1]], dtype=np.float32
)


def base_kwargs(config):
    if "cls" in CONFIGS[config][2]:
        return {"X": X, "features": FEATURES, "y": LABELS, "numClasses": 2}
    return {"X": X, "features": FEATURES, "y": TARGETS}


def previous_kwargs(config):
    """A training that differs from every row's outcome, kept when a row is refused."""
    kwargs = base_kwargs(config)
    kwargs["y"] = kwargs["y"][::-1].copy()
    return kwargs


def make(config):
    cls, criterion, _ = CONFIGS[config]
    return cls(criterion)


def trained(config, **kwargs):
    d = make(config)
    d.Train(**kwargs)
    return d


def outputs(d, probe=PROBE):
    """Everything an instance shows, or ("untrained", numLeaves) when every output refuses."""
    try:
        weights = d.getLeafNodeWeights()
    except RuntimeError as error:
        assert str(error) == UNTRAINED
        for method in (
            d.getInSampleDiscretizations,
            d.getBinPredictions,
            lambda: d.transform(probe),
        ):
            with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
                method()
        return ("untrained", d.numLeaves)
    predictions = d.getBinPredictions()
    bins = d.transform(probe)
    return (
        d.numLeaves,
        [a.tolist() for a in d.getInSampleDiscretizations()],
        weights,
        predictions.dtype.str,
        predictions.shape,
        predictions.tolist(),
        bins.dtype.str,
        bins.tolist(),
    )


def same_outputs(actual, expected):
    np.testing.assert_equal(actual, expected)  # NaN equals NaN here


FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")


class Frozen:
    """Copies of the caller's arrays (and lists) to compare after a call."""

    def __init__(self, values):
        self.items = []
        for value in values:
            if isinstance(value, np.ndarray):
                self.items.append(
                    (
                        value,
                        self.values(value),
                        value.dtype,
                        value.shape,
                        value.strides,
                        self.flags(value),
                    )
                )
            elif isinstance(value, (list, tuple)):
                self.items.append((value, copy.deepcopy(value), None, None, None, None))

    @staticmethod
    def flags(array):
        return {name: array.flags[name] for name in FLAGS}

    @staticmethod
    def values(array):
        # A huge zero-stride array holds one element: copying that one is enough.
        return array.copy() if array.size <= 10**6 else array[(0,) * array.ndim].copy()

    def assert_unchanged(self):
        for value, kept, dtype, shape, strides, flags in self.items:
            if dtype is None:
                assert repr(value) == repr(kept)
                continue
            assert (value.dtype, value.shape, value.strides) == (dtype, shape, strides)
            assert self.flags(value) == flags
            if value.dtype == object:
                # The same objects must still be there (lists compare by identity first).
                assert self.values(value).tolist() == kept.tolist()
            else:
                np.testing.assert_array_equal(self.values(value), kept, strict=True)


# --- expectations ------------------------------------------------------------------------------


class Raises:
    """The exception and its whole message (or a pattern it must contain)."""

    def __init__(self, error, message):
        self.error, self.message = error, message

    def context(self):
        if isinstance(self.message, re.Pattern):
            return pytest.raises(self.error, match=self.message)
        return pytest.raises(self.error, match=f"^{re.escape(self.message)}$")


class Same:
    """The result of the same call with these replacements: a value, a function of the base
    arguments, or None for NumPy's own cast of the row's value."""

    def __init__(self, **replacements):
        self.replacements = replacements


class Outputs:
    """A worked result: numLeaves, the training samples of every bin, their weights."""

    def __init__(self, num_leaves, bins, weights):
        self.num_leaves, self.bins, self.weights = num_leaves, bins, weights


class Untrained:
    """Every output refuses as before any training, and numLeaves reads 0."""


class Routed:
    """Univariate: these samples form the routing bin, the others bin as if trained alone."""

    def __init__(self, samples):
        self.samples = samples


class Trains:
    """A training whose values are not worked out: only its invariants are checked."""


class Warns:
    """Users see `warning` and then `then`; under warnings-as-errors the call is refused with
    `strict` (TypeError where the binding library converts the argument)."""

    def __init__(self, warning, message, then, strict=TypeError):
        self.warning, self.message, self.then, self.strict = warning, message, then, strict


def lookup(expect, tags):
    if not isinstance(expect, dict):
        return expect
    for tag in tags:
        if tag in expect:
            return expect[tag]
    return expect.get("*")


def check_invariants(config, d, kwargs):
    n = len(np.asarray(kwargs["X"]))
    bins = d.getInSampleDiscretizations()
    assert len(bins) == len(d.getLeafNodeWeights()) == d.numLeaves + 1
    assert sorted(np.concatenate(bins).tolist()) == list(range(n))
    if "U" in CONFIGS[config][2]:
        assert len(d.getBinPredictions()) == d.numLeaves
        training = np.asarray(kwargs["X"], dtype=np.float32)
        where = d.transform(training)
        for b, samples in enumerate(bins):
            assert (where[samples] == b).all()
    else:
        assert len(d.getBinPredictions()) == d.numLeaves + 1


def run_train(config, kwargs, expect):
    """Trains a previously trained instance with `kwargs` and checks `expect`."""
    d = trained(config, **previous_kwargs(config))
    before = outputs(d)
    frozen = Frozen(kwargs.values())
    if isinstance(expect, Warns):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(expect.strict):
                d.Train(**kwargs)
        frozen.assert_unchanged()
        same_outputs(outputs(d), before)
        with pytest.warns(expect.warning, match=expect.message):
            run_train_checked(config, d, kwargs, expect.then, before)
    else:
        run_train_checked(config, d, kwargs, expect, before)
    frozen.assert_unchanged()


def run_train_checked(config, d, kwargs, expect, before):
    if isinstance(expect, Raises):
        with expect.context():
            d.Train(**kwargs)
        same_outputs(outputs(d), before)
        return
    d.Train(**kwargs)
    if isinstance(expect, Same):
        reference = trained(config, **dict(kwargs, **expect.replacements))
        same_outputs(outputs(d), outputs(reference))
    elif isinstance(expect, Outputs):
        assert d.numLeaves == expect.num_leaves
        assert [a.tolist() for a in d.getInSampleDiscretizations()] == expect.bins
        assert d.getLeafNodeWeights() == expect.weights
        check_invariants(config, d, kwargs)
    elif isinstance(expect, Untrained):
        assert outputs(d) == ("untrained", 0)
    elif isinstance(expect, Routed):
        check_invariants(config, d, kwargs)
        keep = [s for s in range(N) if s not in expect.samples]
        alone = trained(
            config, **dict(kwargs, X=np.asarray(kwargs["X"])[keep], y=np.asarray(kwargs["y"])[keep])
        )
        bins = [a.tolist() for a in d.getInSampleDiscretizations()]
        assert bins[-1] == expect.samples
        assert bins[:-1] == [[keep[s] for s in a] for a in alone.getInSampleDiscretizations()[:-1]]
        np.testing.assert_array_equal(d.getBinPredictions(), alone.getBinPredictions())
        assert d.transform(PROBE).tolist() == alone.transform(PROBE).tolist()
    elif isinstance(expect, Trains):
        check_invariants(config, d, kwargs)
    else:
        raise AssertionError(f"unknown expectation {expect!r}")


# --- Train -------------------------------------------------------------------------------------


def with_x(value_at_3):
    x = X.copy()
    x[3, 0] = value_at_3
    return x


def labels_with(value, dtype=np.uint64):
    y = LABELS.astype(dtype)
    y[3] = value
    return y


def top_rows(x, value):
    x = x.copy()
    x[3:, 0] = value
    return x


def overflow_unread(value=1e300, dtype=np.float64):
    """X with float64 values that overflow float32 in column 1 only, which the univariate
    classes do not read: the cast of the whole array warns all the same."""
    x = X.astype(dtype)
    x[3:, 1] = value
    return x


def read_only(array):
    array = np.array(array)
    array.setflags(write=False)
    return array


# A zero-stride array whose contiguous copy would need 2**62 bytes, more than any address space;
# even one column of its rows (2**45 floats, 2**48 bins) is beyond reach. The univariate classes
# read their column in place, so their Train fails on the copy of as many labels.
HUGE_ROWS = 2**45
HUGE_BROADCAST = np.broadcast_to(np.float32(1), (HUGE_ROWS, 2**15))
OUT_OF_MEMORY = re.compile(r"^Unable to allocate")
# AddressSanitizer ends the process on an allocation it cannot make instead of failing it.
UNDER_ASAN = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer aborts on an impossible allocation",
)


def asan_marks(row_id):
    return [UNDER_ASAN] if row_id.endswith("zero-stride-huge") else []


TRAIN_ROWS = [
    # X: non-finite values go to the routing bin (univariate) or count as absent categories,
    # except +infinity, which is >= 0.5 and so present.
    ("X-nan", lambda k: {"X": with_x(NAN)}, {"U": Routed([3]), "C": Same(X=with_x(0))}),
    ("X-inf", lambda k: {"X": with_x(INF)}, {"U": Routed([3]), "C": Same(X=with_x(1))}),
    ("X--inf", lambda k: {"X": with_x(-INF)}, {"U": Routed([3]), "C": Same(X=with_x(0))}),
    (
        "X-all-nan",
        lambda k: {"X": np.full((N, 2), NAN, np.float32)},
        {"U": Untrained(), "C": Outputs(1, [list(range(N)), []], [6.0, 0.0])},
    ),
    (
        "X-no-samples",
        lambda k: {"X": X[:0], "y": k["y"][:0]},
        {"U": Untrained(), "C": Outputs(1, [[], []], [0.0, 0.0])},
    ),
    (
        "X-no-features",
        lambda k: {"X": X[:, :0]},
        {"U": Raises(ValueError, FEATURE_UNIVARIATE), "C": Raises(ValueError, FEATURE_CATEGORICAL)},
    ),
    ("one-sample", lambda k: {"X": X[3:4], "y": k["y"][3:4]}, Outputs(1, [[0], []], [1.0, 0.0])),
    ("X-1d", lambda k: {"X": X[:, 0]}, Raises(ValueError, X_SHAPE)),
    ("X-3d", lambda k: {"X": X[:, :, None]}, Raises(ValueError, X_SHAPE)),
    ("X-0d", lambda k: {"X": np.float32(1)}, Raises(ValueError, X_SHAPE)),
    ("X-None", lambda k: {"X": None}, Raises(ValueError, X_SHAPE)),
    ("X-object", lambda k: {"X": X.astype(object)}, Same(X=X)),
    (
        "X-object-text",
        lambda k: {"X": np.array([["a", 1]] * N, dtype=object)},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    ("X-strings", lambda k: {"X": X.astype(str)}, Same(X=X)),
    ("X-strings-text", lambda k: {"X": np.full((N, 2), "one")}, Raises(TypeError, TRAIN_ARGUMENTS)),
    ("X-ragged", lambda k: {"X": [[1.0], [1.0, 2.0]] * 3}, Raises(TypeError, TRAIN_ARGUMENTS)),
    ("X-complex", lambda k: {"X": X + 1j}, Warns(ComplexWarning, COMPLEX, Same(X=X))),
    ("X-bool", lambda k: {"X": X > 0.5}, Same(X=(X > 0.5).astype(np.float32))),
    (
        "X-datetime",
        lambda k: {"X": (X * 10).astype(np.int64).astype("datetime64[D]")},
        Same(X=(X * 10).astype(np.int64).astype(np.float32)),
    ),
    (
        "X-float16",
        lambda k: {"X": X.astype(np.float16)},
        Same(X=X.astype(np.float16).astype(np.float32)),
    ),
    (
        "X-float64-overflow",
        lambda k: {"X": top_rows(X.astype(np.float64), 1e300)},
        Warns(RuntimeWarning, CAST_OVERFLOW, {"U": Routed([3, 4, 5]), "C": Same(X=top_rows(X, 1))}),
    ),
    (
        "X-float64-overflow-unread",
        lambda k: {"X": overflow_unread()},
        Warns(RuntimeWarning, CAST_OVERFLOW, Same(X=overflow_unread(INF, np.float32))),
    ),
    (
        "X-int16",
        lambda k: {"X": (X * 10).astype(np.int16)},
        Same(X=(X * 10).astype(np.int16).astype(np.float32)),
    ),
    ("X-longdouble-fortran", lambda k: {"X": np.asfortranarray(X, dtype=np.longdouble)}, Same(X=X)),
    ("X-big-endian", lambda k: {"X": X.astype(">f4")}, Same(X=X)),
    ("X-masked", lambda k: {"X": np.ma.masked_less(X.astype(np.float64), 0.5)}, Same(X=X)),
    ("X-fortran", lambda k: {"X": np.asfortranarray(X)}, Same(X=X)),
    ("X-strided", lambda k: {"X": np.repeat(X, 2, axis=1)[:, ::2]}, Same(X=X)),
    ("X-reversed", lambda k: {"X": X[::-1, ::-1]}, Same(X=np.ascontiguousarray(X[::-1, ::-1]))),
    ("X-read-only", lambda k: {"X": read_only(X)}, Same(X=X)),
    (
        "X-zero-stride",
        lambda k: {"X": np.broadcast_to(X[3], (N, 2))},
        Same(X=np.tile(X[3], (N, 1))),
    ),
    (
        "X-zero-stride-huge",
        lambda k: {
            "X": HUGE_BROADCAST,
            "y": np.broadcast_to(k["y"][:1], (HUGE_ROWS,) + k["y"].shape[1:]),
        },
        Raises(RuntimeError, COPY_FAILED),
    ),
    ("X-list", lambda k: {"X": X.tolist()}, Same(X=X)),
    # features
    (
        "features-huge",
        lambda k: {"features": np.array([2**64 - 1], np.uint64)},
        {"U": Raises(ValueError, FEATURE_UNIVARIATE), "C": Raises(ValueError, FEATURE_CATEGORICAL)},
    ),
    (
        "features-negative-int64",
        lambda k: {"features": np.array([-1])},  # wraps to 2**64 - 1
        {"U": Raises(ValueError, FEATURE_UNIVARIATE), "C": Raises(ValueError, FEATURE_CATEGORICAL)},
    ),
    ("features-negative-list", lambda k: {"features": [-1]}, Raises(TypeError, TRAIN_ARGUMENTS)),
    (
        "features-empty",
        lambda k: {"features": np.array([], np.uint64)},
        {"U": Raises(IndexError, INDEX), "C": Outputs(1, [list(range(N)), []], [6.0, 0.0])},
    ),
    ("features-2d", lambda k: {"features": FEATURES[None, :]}, Raises(ValueError, FEATURES_1D)),
    ("features-0d", lambda k: {"features": np.uint64(0)}, Raises(ValueError, FEATURES_1D)),
    ("features-float", lambda k: {"features": np.array([0.7, 1.2])}, Same(features=FEATURES)),
    (
        "features-nan",
        lambda k: {"features": np.array([NAN])},
        Warns(
            RuntimeWarning,
            CAST_INVALID,
            {
                "U": Raises(ValueError, FEATURE_UNIVARIATE),
                "C": Raises(ValueError, FEATURE_CATEGORICAL),
            },
        ),
    ),
    ("features-strings", lambda k: {"features": np.array(["0", "1"])}, Same(features=FEATURES)),
    (
        "features-object-text",
        lambda k: {"features": np.array(["a"], dtype=object)},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    (
        "features-zero-stride",
        lambda k: {"features": np.broadcast_to(np.uint64(0), (3,))},
        Same(features=np.zeros(3, np.uint64)),
    ),
    # y
    ("y-label-at-numClasses", lambda k: {"y": labels_with(2)}, {"cls": Raises(ValueError, LABEL)}),
    ("y-label-huge", lambda k: {"y": labels_with(2**64 - 1)}, {"cls": Raises(ValueError, LABEL)}),
    (
        "y-label-negative-int64",
        lambda k: {"y": labels_with(-1, np.int64)},
        {"cls": Raises(ValueError, LABEL)},
    ),
    (
        "y-label-negative-list",
        lambda k: {"y": [0, 0, 0, -1, 1, 1]},
        {"cls": Raises(TypeError, TRAIN_ARGUMENTS)},
    ),
    (
        "y-label-nan",
        lambda k: {"y": labels_with(NAN, np.float64)},
        {"cls": Warns(RuntimeWarning, CAST_INVALID, Raises(ValueError, LABEL))},
    ),
    ("y-label-float", lambda k: {"y": LABELS + 0.9}, {"cls": Same(y=LABELS)}),
    ("y-label-bool", lambda k: {"y": LABELS == 1}, {"cls": Same(y=LABELS)}),
    ("y-label-strings", lambda k: {"y": LABELS.astype(str)}, {"cls": Same(y=LABELS)}),
    ("y-target-nan", lambda k: {"y": with_target(NAN)}, {"reg": Raises(ValueError, Y_FINITE)}),
    ("y-target-inf", lambda k: {"y": with_target(INF)}, {"reg": Raises(ValueError, Y_FINITE)}),
    ("y-target--inf", lambda k: {"y": with_target(-INF)}, {"reg": Raises(ValueError, Y_FINITE)}),
    (
        "y-target-overflow",
        lambda k: {"y": TARGETS.astype(np.float64) * 1e300},
        {"reg": Warns(RuntimeWarning, CAST_OVERFLOW, Raises(ValueError, Y_FINITE))},
    ),
    (
        "y-target-complex",
        lambda k: {"y": TARGETS + 2j},
        {"reg": Warns(ComplexWarning, COMPLEX, Same(y=TARGETS))},
    ),
    (
        "y-target-object-none",
        lambda k: {"y": [None] + TARGETS[1:].tolist()},
        {"reg": Raises(ValueError, Y_FINITE)},
    ),
    ("y-column", lambda k: {"y": k["y"][:, None]}, Same(y=lambda b: b["y"])),
    ("y-no-outputs", lambda k: {"y": k["y"][:, None][:, :0]}, Trains()),
    ("y-3d", lambda k: {"y": k["y"][:, None, None]}, Raises(ValueError, Y_DIMS)),
    ("y-0d", lambda k: {"y": k["y"][0]}, Raises(ValueError, Y_DIMS)),
    ("y-short", lambda k: {"y": k["y"][:-1]}, Raises(ValueError, Y_LENGTH)),
    (
        "y-fortran-2-outputs",
        lambda k: {"y": np.asfortranarray(np.stack([k["y"], k["y"][::-1]], 1))},
        Same(y=None),
    ),
    ("y-zero-stride", lambda k: {"y": np.broadcast_to(k["y"][3], (N,))}, Same(y=None)),
    ("y-read-only", lambda k: {"y": read_only(k["y"])}, Same(y=lambda b: b["y"])),
    # numClasses: counts above the largest label + 1 change nothing, however large
    (
        "numClasses-0",
        lambda k: {"numClasses": 0},
        {"UC": Raises(ValueError, LABEL), "CC": Raises(ValueError, CLASS_COUNT)},
    ),
    (
        "numClasses-1",
        lambda k: {"numClasses": 1},
        {
            "UC": Raises(ValueError, "y contains a class label >= numClasses for output 0"),
            "CC": Raises(ValueError, CLASS_COUNT),
        },
    ),
    (
        "numClasses-1-one-class",
        lambda k: {"numClasses": 1, "y": np.zeros(N, np.uint64)},
        {
            "UC": Outputs(1, [[0, 1, 2, 3, 4, 5], []], [6.0, 0.0]),
            "CC": Raises(ValueError, CLASS_COUNT),
        },
    ),
    ("numClasses-2**63", lambda k: {"numClasses": 2**63}, {"cls": Same(numClasses=2)}),
    ("numClasses-2**64-1", lambda k: {"numClasses": 2**64 - 1}, {"cls": Same(numClasses=2)}),
    ("numClasses-2**40-list", lambda k: {"numClasses": [2**40]}, {"cls": Same(numClasses=2)}),
    ("numClasses-2**64", lambda k: {"numClasses": 2**64}, {"cls": Raises(RuntimeError, CAST)}),
    ("numClasses--1", lambda k: {"numClasses": -1}, {"cls": Raises(RuntimeError, CAST)}),
    (
        "numClasses-endless",
        lambda k: {"numClasses": itertools.count(2)},
        {"cls": Raises(ValueError, CLASS_LENGTH)},
    ),
    ("numClasses-float-list", lambda k: {"numClasses": [2.0]}, {"cls": Raises(RuntimeError, CAST)}),
    # growth limits take integers only: a number that is not one is refused, never truncated
    (
        "minLeafSize-float32",
        lambda k: {"minLeafSize": np.float32(2.5)},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    ("maxDepth-float16", lambda k: {"maxDepth": np.float16(1)}, Raises(TypeError, TRAIN_ARGUMENTS)),
    (
        "maxDepth-decimal",
        lambda k: {"maxDepth": Decimal("1.5")},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    (
        "maxLeafNodes-fraction",
        lambda k: {"maxLeafNodes": Fraction(5, 2)},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    (
        "maxLeafNodes-float-array",
        lambda k: {"maxLeafNodes": np.array(2.0)},
        Raises(TypeError, TRAIN_ARGUMENTS),
    ),
    ("minLeafSize-int8", lambda k: {"minLeafSize": np.int8(2)}, Same(minLeafSize=2)),
    ("maxDepth-int-array", lambda k: {"maxDepth": np.array(1)}, Same(maxDepth=1)),
    ("maxLeafNodes-numpy-bool", lambda k: {"maxLeafNodes": np.True_}, Same(maxLeafNodes=1)),
    # sample_weight
    ("weights-nan", lambda k: {"sample_weight": weights_with(NAN)}, Trains()),
    ("weights-inf", lambda k: {"sample_weight": weights_with(INF)}, Trains()),
    (
        "weights--inf",
        lambda k: {"sample_weight": weights_with(-INF)},
        {"UR": Raises(RuntimeError, WEIGHT_ZERO), "*": Trains()},
    ),
    ("weights-all-nan", lambda k: {"sample_weight": np.full(N, NAN)}, Trains()),
    (
        "weights-zero",
        lambda k: {"sample_weight": np.zeros(N)},
        {"UR": Raises(RuntimeError, WEIGHT_ZERO), "*": Trains()},
    ),
    (
        "weights-text",
        lambda k: {"sample_weight": "abc"},
        Raises(ValueError, "could not convert string to float: 'abc'"),
    ),
    (
        "weights-text-list",
        lambda k: {"sample_weight": ["1"] * (N - 1) + ["x"]},
        Raises(ValueError, "could not convert string to float: 'x'"),
    ),
    (
        "weights-object",
        lambda k: {"sample_weight": object()},
        Raises(TypeError, "float() argument must be a string or a real number, not 'object'"),
    ),
    (
        "weights-dict",
        lambda k: {"sample_weight": {}},
        Raises(TypeError, "float() argument must be a string or a real number, not 'dict'"),
    ),
    ("weights-scalar", lambda k: {"sample_weight": 2.0}, Raises(ValueError, WEIGHTS_1D)),
    ("weights-2d", lambda k: {"sample_weight": np.ones((N, 1))}, Raises(ValueError, WEIGHTS_1D)),
    (
        "weights-short",
        lambda k: {"sample_weight": np.ones(N - 1)},
        Raises(ValueError, WEIGHTS_LENGTH),
    ),
    ("weights-empty", lambda k: {"sample_weight": []}, Raises(ValueError, WEIGHTS_LENGTH)),
    (
        "weights-none-list",
        lambda k: {"sample_weight": [None] * N},
        Same(sample_weight=np.full(N, NAN, np.float32)),
    ),
    (
        "weights-strings",
        lambda k: {"sample_weight": np.array(["2"] * N)},
        Same(sample_weight=np.full(N, 2, np.float32)),
    ),
    (
        "weights-complex",
        lambda k: {"sample_weight": np.ones(N) + 1j},
        Warns(
            ComplexWarning,
            COMPLEX,
            Same(sample_weight=np.ones(N, np.float32)),
            strict=ComplexWarning,
        ),
    ),
    (
        "weights-overflow",
        lambda k: {"sample_weight": np.full(N, 1e300)},
        Warns(
            RuntimeWarning,
            CAST_OVERFLOW,
            Same(sample_weight=np.full(N, INF, np.float32)),
            strict=RuntimeWarning,
        ),
    ),
    (
        "weights-bool",
        lambda k: {"sample_weight": np.arange(N) > 0},
        Same(sample_weight=(np.arange(N) > 0).astype(np.float32)),
    ),
    (
        "weights-float16",
        lambda k: {"sample_weight": np.linspace(0.1, 2, N).astype(np.float16)},
        Same(sample_weight=np.linspace(0.1, 2, N).astype(np.float16).astype(np.float32)),
    ),
    (
        "weights-datetime",
        lambda k: {"sample_weight": np.arange(1, N + 1).astype("datetime64[D]")},
        Same(sample_weight=np.arange(1, N + 1, dtype=np.float32)),
    ),
    (
        "weights-strided",
        lambda k: {"sample_weight": np.arange(2 * N, dtype=np.float32)[::2]},
        Same(sample_weight=np.arange(0, 2 * N, 2, dtype=np.float32)),
    ),
    (
        "weights-zero-stride",
        lambda k: {"sample_weight": np.broadcast_to(np.float32(2), (N,))},
        Same(sample_weight=np.full(N, 2, np.float32)),
    ),
]


def with_target(value):
    y = TARGETS.copy()
    y[3] = value
    return y


def weights_with(value):
    w = np.ones(N, np.float32)
    w[3] = value
    return w


def train_params():
    for row_id, change, expect in TRAIN_ROWS:
        for config, (_, _, tags) in CONFIGS.items():
            resolved = lookup(expect, tags)
            if resolved is not None:
                yield pytest.param(
                    config, change, resolved, id=f"{row_id}-{config}", marks=asan_marks(row_id)
                )


@pytest.mark.parametrize("config, change, expect", list(train_params()))
def test_train(config, change, expect):
    base = base_kwargs(config)
    kwargs = dict(base, **change(base))
    if isinstance(expect, Same):
        expect = Same(
            **{
                key: canonical(config, key, kwargs[key])
                if value is None
                else value(base)
                if callable(value)
                else value
                for key, value in expect.replacements.items()
            }
        )
    elif isinstance(expect, Warns) and isinstance(expect.then, dict):
        expect = Warns(
            expect.warning, expect.message, lookup(expect.then, CONFIGS[config][2]), expect.strict
        )
    run_train(config, kwargs, expect)


def canonical(config, key, value):
    """NumPy's own cast of an argument to the dtype the binding converts it to."""
    dtype = {
        "X": np.float32,
        "features": np.uint64,
        "sample_weight": np.float32,
        "y": np.uint64 if "cls" in CONFIGS[config][2] else np.float32,
    }[key]
    return np.array(value).astype(dtype)


@pytest.mark.parametrize("config", ["UC", "CC"])
def test_classes_above_the_largest_label_still_count_as_one_weightless_class(config):
    # With every weight negative a weightless class outweighs the labelled ones, so a huge class
    # count must bin and predict as the smallest count that has such a class.
    weights = -np.ones(N, np.float32)
    huge, enough = make(config), make(config)
    huge.Train(X, FEATURES, LABELS, 2**62, sample_weight=weights)
    enough.Train(X, FEATURES, LABELS, 5, sample_weight=weights)
    same_outputs(outputs(huge), outputs(enough))
    assert huge.getBinPredictions()[0] == 2


# --- transform ---------------------------------------------------------------------------------


def probe_with(value):
    x = PROBE[:4].copy()
    x[1, 0] = value
    return x


TRANSFORM_ROWS = [
    # Non-finite values go to the routing bin (univariate) or, below 0.5, count as absent.
    ("nan", lambda: probe_with(NAN), {"U": "routing", "C": Same(X=probe_with(0))}),
    ("inf", lambda: probe_with(INF), {"U": "routing", "C": Same(X=probe_with(1))}),
    ("-inf", lambda: probe_with(-INF), {"U": "routing", "C": Same(X=probe_with(0))}),
    ("no-rows", lambda: PROBE[:0], "empty"),
    ("no-rows-many-features", lambda: np.zeros((0, 2**40), np.float32), "empty"),
    (
        "no-features",
        lambda: PROBE[:, :0],
        {"U": Raises(ValueError, TRAINED_ROW), "C": Raises(IndexError, INDEX)},
    ),
    ("1d", lambda: PROBE[:, 0], Raises(ValueError, X_SHAPE)),
    ("3d", lambda: PROBE[:, :, None], Raises(ValueError, X_SHAPE)),
    ("0d", lambda: np.float32(0.5), Raises(ValueError, X_SHAPE)),
    ("None", lambda: None, Raises(ValueError, X_SHAPE)),
    ("object", lambda: PROBE.astype(object), Same(X=PROBE)),
    (
        "object-text",
        lambda: np.array([[1, "a"]], dtype=object),
        Raises(TypeError, TRANSFORM_ARGUMENTS),
    ),
    ("strings", lambda: PROBE.astype(str), Same(X=PROBE)),
    ("strings-text", lambda: np.full((2, 2), "x"), Raises(TypeError, TRANSFORM_ARGUMENTS)),
    ("complex", lambda: PROBE + 1j, Warns(ComplexWarning, COMPLEX, Same(X=PROBE))),
    ("bool", lambda: PROBE > 0.5, Same(X=(PROBE > 0.5).astype(np.float32))),
    (
        "datetime",
        lambda: np.arange(8).reshape(4, 2).astype("datetime64[D]"),
        Same(X=np.arange(8, dtype=np.float32).reshape(4, 2)),
    ),
    (
        "float16",
        lambda: PROBE.astype(np.float16),
        Same(X=PROBE.astype(np.float16).astype(np.float32)),
    ),
    (
        "float64-overflow",
        lambda: np.array([[1e300, 1e300], [0.2, 0]]),
        Warns(RuntimeWarning, CAST_OVERFLOW, Same(X=np.array([[INF, INF], [0.2, 0]], np.float32))),
    ),
    (
        "float64-overflow-unread",
        lambda: np.array([[0.2, 1e300], [0.9, 0]]),
        Warns(RuntimeWarning, CAST_OVERFLOW, Same(X=np.array([[0.2, INF], [0.9, 0]], np.float32))),
    ),
    (
        "int16",
        lambda: np.array([[0, 1], [1, 0], [-3, 1]], np.int16),
        Same(X=np.array([[0, 1], [1, 0], [-3, 1]], np.float32)),
    ),
    ("big-endian-fortran", lambda: np.asfortranarray(PROBE, dtype=">f8"), Same(X=PROBE)),
    ("fortran", lambda: np.asfortranarray(PROBE), Same(X=PROBE)),
    ("strided", lambda: np.repeat(PROBE, 3, axis=0)[::3], Same(X=PROBE)),
    ("reversed", lambda: PROBE[::-1, ::-1], Same(X=np.ascontiguousarray(PROBE[::-1, ::-1]))),
    ("read-only", lambda: read_only(PROBE), Same(X=PROBE)),
    ("zero-stride", lambda: np.broadcast_to(PROBE[1], (5, 2)), Same(X=np.tile(PROBE[1], (5, 1)))),
    (
        "zero-stride-huge",
        lambda: HUGE_BROADCAST,
        {"U": Raises(MemoryError, OUT_OF_MEMORY), "C": Raises(RuntimeError, COPY_FAILED)},
    ),
    ("list", lambda: PROBE.tolist(), Same(X=PROBE)),
]


def transform_params():
    for row_id, make_x, expect in TRANSFORM_ROWS:
        for config, (_, _, tags) in CONFIGS.items():
            yield pytest.param(
                config,
                make_x,
                lookup(expect, tags),
                id=f"{row_id}-{config}",
                marks=asan_marks(row_id),
            )


@pytest.mark.parametrize("config, make_x, expect", list(transform_params()))
def test_transform(config, make_x, expect):
    d = trained(config, **base_kwargs(config))
    before = outputs(d)
    x = make_x()
    frozen = Frozen([x])
    if isinstance(expect, Warns):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(expect.strict):
                d.transform(x)
        with pytest.warns(expect.warning, match=expect.message):
            check_transform(d, x, expect.then)
    else:
        check_transform(d, x, expect)
    frozen.assert_unchanged()
    same_outputs(outputs(d), before)


def check_transform(d, x, expect):
    if isinstance(expect, Raises):
        with expect.context():
            d.transform(x)
        return
    bins = d.transform(x)
    assert bins.dtype == np.uint64 and bins.ndim == 1 and bins.flags.c_contiguous
    if expect == "empty":
        assert bins.shape == (0,)
    elif expect == "routing":
        assert bins[1] == d.numLeaves
        finite = d.transform(probe_with(0.5))
        assert bins[[0, 2, 3]].tolist() == finite[[0, 2, 3]].tolist()
    else:
        assert bins.tolist() == d.transform(expect.replacements["X"]).tolist()


CATEGORICAL_TRANSFORM_WITHOUT_ROWS = textwrap.dedent("""
    import resource
    import numpy as np
    import Discretizers as D
    X = np.array([[1, 0], [0, 1], [1, 0], [0, 1]], np.float32)
    d = D.CategoricalClassificationDiscretizer()
    d.Train(X, np.array([0, 1], np.uint64), np.array([0, 1, 0, 1], np.uint64), 2)
    empty = np.empty((2**27, 0), np.float32)  # 2^27 samples, no values
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        d.transform(empty)
    except IndexError as error:
        print(error)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
""")


@UNDER_ASAN
def test_categorical_transform_of_a_matrix_without_the_rows_fails_before_allocating():
    # The bins of 2^27 samples would take 1 GiB; refusing X must not cost that first.
    result = subprocess.run(
        [sys.executable, "-c", CATEGORICAL_TRANSFORM_WITHOUT_ROWS],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    message, grown_mib = result.stdout.splitlines()
    assert message == INDEX
    assert int(grown_mib) < 64


# --- __init__ ----------------------------------------------------------------------------------

CLASSIFICATION_ERROR = "criterion must be 'gini', 'entropy', or 'log_loss' (got '{}')"
REGRESSION_ERROR = "criterion must be 'squared_error' or 'absolute_error' (got '{}')"
CONSTRUCTOR_ARGUMENTS = re.compile(r"__init__\(\): incompatible constructor arguments")

# Per class: the criterion under test, the other one, and data (trained with maxDepth 1) that the
# two bin differently, so that an instance built from an unusual argument shows which it chose.
CRITERIA = {
    "UC": (
        "entropy",
        "gini",
        [[0.2, 1], [0.3, 1], [0.6, 0], [0.4, 0], [0.1, 1], [0.5, 0]],
        [1, 2, 0, 0, 1, 1],
    ),
    "UR": (
        "absolute_error",
        "squared_error",
        [[0.3, 0], [0.1, 0], [0.2, 1], [0.5, 0], [0.6, 0], [0.4, 0]],
        [0, 2, 10, 10, 0, 0],
    ),
    "CC": ("entropy", "gini", [[1, 0], [0, 0], [0, 1], [0, 0], [1, 0], [1, 0]], [2, 2, 1, 1, 1, 0]),
    "CR": (
        "absolute_error",
        "squared_error",
        [[0, 0], [1, 0], [0, 1], [0, 0], [1, 1], [0, 1]],
        [10, 10, 10, 2, 2, 1],
    ),
}

# (id, argument made from the criterion, expected: "same" or an exception type, message: the
# quoted criterion made from the lower-cased criterion, or a pattern)
INIT_ROWS = [
    ("str-subclass", lambda c: np.str_(c), "same", None),
    ("bytes", lambda c: np.bytes_(c.upper().encode()), "same", None),
    ("bytearray", lambda c: bytearray(f" {c}\n".encode()), "same", None),
    ("None", lambda c: None, TypeError, CONSTRUCTOR_ARGUMENTS),
    ("int", lambda c: 1, TypeError, CONSTRUCTOR_ARGUMENTS),
    ("memoryview", lambda c: memoryview(c.encode()), TypeError, CONSTRUCTOR_ARGUMENTS),
    ("array", lambda c: np.array(c), TypeError, CONSTRUCTOR_ARGUMENTS),
    ("list", lambda c: [c], TypeError, CONSTRUCTOR_ARGUMENTS),
    ("lone-surrogate", lambda c: c + "\udc80", TypeError, CONSTRUCTOR_ARGUMENTS),
    ("empty", lambda c: "", ValueError, lambda c: ""),
    # Bytes that a Python message cannot hold are quoted as escapes, not cut or undecodable.
    ("nul-inside", lambda c: c + "\x00x", ValueError, lambda c: c + "\\x00x"),
    (
        "invalid-utf8",
        lambda c: b"\xff" + c.upper().encode() + b"\xed\xa0\x80",
        ValueError,
        lambda c: "\\xff" + c + "\\xed\\xa0\\x80",
    ),
    (
        "non-ascii",
        lambda c: " \u00c4" + c + "\u00e9\t",
        ValueError,
        lambda c: "\u00c4" + c + "\u00e9",
    ),
    ("very-long", lambda c: c * 100_000, ValueError, lambda c: c * 100_000),
]


def criterion_fixture(config):
    _, _, rows, targets = CRITERIA[config]
    kwargs = {"X": np.array(rows, np.float32), "features": FEATURES, "maxDepth": 1}
    if config.endswith("C"):
        return dict(kwargs, y=np.array(targets, np.uint64), numClasses=3)
    return dict(kwargs, y=np.array(targets, np.float32))


@pytest.mark.parametrize("config", list(CRITERIA))
@pytest.mark.parametrize(
    "row_id, make_value, expect, message", INIT_ROWS, ids=[row[0] for row in INIT_ROWS]
)
def test_init(config, row_id, make_value, expect, message):
    cls = CONFIGS[config][0]
    criterion, other, _, _ = CRITERIA[config]
    value = make_value(criterion)
    frozen = Frozen([value])
    if expect == "same":
        kwargs = criterion_fixture(config)
        results = {}
        for name, d in (
            ("value", cls(value)),
            ("criterion", cls(criterion)),
            ("other", cls(other)),
        ):
            d.Train(**kwargs)
            results[name] = outputs(d, kwargs["X"])
        assert results["criterion"] != results["other"]
        assert results["value"] == results["criterion"]
    else:
        if callable(message):
            template = CLASSIFICATION_ERROR if config.endswith("C") else REGRESSION_ERROR
            message = re.compile(f"^{re.escape(template.format(message(criterion)))}$")
        with pytest.raises(expect, match=message):
            cls(value)
    frozen.assert_unchanged()


SECOND_INIT = re.compile(
    r"^Discretizers\.\w+\.__init__\(\) must not be called on an instance that "
    r"is already initialised$"
)


@pytest.mark.parametrize("config", list(CRITERIA))
def test_a_second_init_is_refused_and_changes_nothing(config):
    cls = CONFIGS[config][0]
    criterion, other, _, _ = CRITERIA[config]
    kwargs = criterion_fixture(config)
    expected = outputs(trained_with(cls(criterion), kwargs), kwargs["X"])
    assert outputs(trained_with(cls(other), kwargs), kwargs["X"]) != expected

    for trained_first in (False, True):
        d = cls(criterion)
        if trained_first:
            d.Train(**kwargs)
        before = outputs(d, kwargs["X"])
        for args in ((), (criterion,), (other,), (42,), ("no such criterion",)):
            with pytest.raises(TypeError, match=SECOND_INIT):
                d.__init__(*args)
            with pytest.raises(TypeError, match=SECOND_INIT):
                cls.__init__(d, *args)
        assert outputs(d, kwargs["X"]) == before
        # Still the first criterion.
        assert outputs(trained_with(d, kwargs), kwargs["X"]) == expected

    # A first __init__ that failed leaves the instance uninitialised: the next one may run.
    late = cls.__new__(cls)
    with pytest.raises(ValueError):
        late.__init__("no such criterion")
    late.__init__(criterion)
    assert outputs(trained_with(late, kwargs), kwargs["X"]) == expected
    with pytest.raises(TypeError, match=SECOND_INIT):
        late.__init__(other)


def trained_with(d, kwargs):
    d.Train(**kwargs)
    return d


# --- numLeaves setter --------------------------------------------------------------------------

NUM_LEAVES_ROWS = [
    (7, 7),
    (0, 0),
    (2**64 - 1, 2**64 - 1),
    (True, 1),
    (np.uint64(3), 3),
    (np.int64(5), 5),
    (np.array(6), 6),
    (np.True_, 1),
    (-1, TypeError),
    (np.int64(-1), TypeError),
    (2**64, TypeError),
    (2.0, TypeError),
    (np.float64(2), TypeError),
    (np.float32(2.5), TypeError),
    (np.float16(2), TypeError),
    (Decimal("2.5"), TypeError),
    (Fraction(5, 2), TypeError),
    (np.array(2.0), TypeError),
    (None, TypeError),
    ("3", TypeError),
    (np.array([3]), TypeError),
]


@pytest.mark.parametrize("config", ["UC", "UR", "CC", "CR"])
@pytest.mark.parametrize(
    "value, expect", NUM_LEAVES_ROWS, ids=[repr(row[0]) for row in NUM_LEAVES_ROWS]
)
def test_num_leaves_setter(config, value, expect):
    d = trained(config, **base_kwargs(config))
    before = outputs(d)
    if expect is TypeError:
        with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
            d.numLeaves = value
        assert d.numLeaves == before[0]
    else:
        d.numLeaves = value
        assert d.numLeaves == expect and type(d.numLeaves) is int
    # Nothing but the count changes: bins, tables and the routing bin stay as trained.
    assert outputs(d)[1:] == before[1:]


# --- instances without __init__, pickling ------------------------------------------------------

MEMBER_CALLS = {
    "Train": lambda d, k: d.Train(**k),
    "transform": lambda d, k: d.transform(X),
    "getLeafNodeWeights": lambda d, k: d.getLeafNodeWeights(),
    "getInSampleDiscretizations": lambda d, k: d.getInSampleDiscretizations(),
    "getBinPredictions": lambda d, k: d.getBinPredictions(),
    "numLeaves-get": lambda d, k: d.numLeaves,
    "numLeaves-set": lambda d, k: setattr(d, "numLeaves", 3),
}


@pytest.mark.parametrize("config", ["UC", "UR", "CC", "CR"])
@pytest.mark.parametrize("member", list(MEMBER_CALLS))
def test_an_instance_whose_init_never_ran_is_refused(config, member):
    cls = CONFIGS[config][0]
    subclass = type("Sub", (cls,), {})
    for d in (cls.__new__(cls), subclass.__new__(subclass)):
        name = type(d).__name__ if type(d) is subclass else f"Discretizers.{cls.__name__}"
        with pytest.raises(
            TypeError,
            match=f"^{re.escape(name)}.__init__\\(\\) must be called before the instance is used$",
        ):
            MEMBER_CALLS[member](d, base_kwargs(config))
    # Running __init__ afterwards makes the instance usable as any other.
    late = cls.__new__(cls)
    late.__init__()
    late.Train(**base_kwargs(config))
    same_outputs(outputs(late), outputs(trained(config, **base_kwargs(config))))


@pytest.mark.parametrize("config", ["UC", "UR", "CC", "CR"])
@pytest.mark.parametrize(
    "copier",
    [
        *(
            pytest.param(lambda d, p=p: pickle.dumps(d, protocol=p), id=f"pickle-{p}")
            for p in range(pickle.HIGHEST_PROTOCOL + 1)
        ),
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
        pytest.param(lambda d: d.__reduce__(), id="reduce"),
        pytest.param(lambda d: d.__reduce_ex__(1), id="reduce_ex-1"),
    ],
)
def test_instances_cannot_be_pickled_or_copied(config, copier):
    d = trained(config, **base_kwargs(config))
    before = outputs(d)
    with pytest.raises(
        TypeError, match=f"^cannot pickle 'Discretizers.{type(d).__name__}' object$"
    ):
        copier(d)
    same_outputs(outputs(d), before)
