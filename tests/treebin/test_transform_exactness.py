"""`transform` puts every value in the bin training gives it: values at and next to every
threshold, signed zeros, subnormals, non-finite values, and float64 values that round onto a
threshold, against the core's own transform and the documented `bin_edges_` rule."""

import numpy as np
import pytest
from _core_bins import core_binner

import Discretizers
from treebin._encoding import float32_edges

F32 = np.float32
TINY = np.nextafter(F32(0), F32(1))  # smallest subnormal
ONE_UP = np.nextafter(F32(1), F32(2))


def training_values():
    """Distinct float32 values around zero (signed zeros and subnormals), one float32 step
    apart, far apart, and at both ends of the range. The core splits where it can; most of its
    thresholds are midpoints that float32 cannot hold."""
    return np.array(
        [
            -np.finfo(F32).max,
            -1e30,
            -3.0,
            -TINY,
            0.0,
            TINY,
            2 * TINY,
            np.finfo(F32).tiny,
            1.0,
            ONE_UP,
            3.0,
            1e30,
            np.nextafter(F32(1e30), F32(np.inf)),
            np.finfo(F32).max,
        ],
        dtype=F32,
    )


@pytest.fixture(scope="module")
def fitted():
    values = training_values()
    # Three rows per value, alternating classes: every gap between neighbours is a threshold.
    x = np.repeat(values, 3)
    y = np.repeat(np.arange(len(values)) % 2, 3)
    X = np.append(x, [np.nan, np.inf, -np.inf]).reshape(-1, 1)
    y = np.append(y, [0, 1, 0])
    binner = core_binner(criterion="gini", min_impurity_decrease=0.0).fit(X, y)
    core = Discretizers.UnivariateClassificationDiscretizer("gini")
    core.Train(
        X.astype(F32),
        np.array([0], dtype=np.uint64),
        y.astype(np.uint64),
        [2],
        minLeafSize=1,
        minGainSplit=0.0,
        maxDepth=0,
        maxLeafNodes=0,
    )
    return binner, core, X


def probes(edges):
    """Each threshold as float64 and as its float32 neighbours, with the float64 values just
    around those neighbours (they round onto them), signed zeros, subnormals, the ends of the
    range and the non-finite values."""
    below = float32_edges(edges)
    with np.errstate(over="ignore"):  # the step above the largest float32 is +inf
        above = np.nextafter(below, F32(np.inf))
        near = np.concatenate(
            [below, above, np.nextafter(below, F32(-np.inf)), np.nextafter(above, F32(np.inf))]
        ).astype(np.float64)
        # A float64 within a quarter of a float32 step rounds onto the float32 it is next to.
        step = np.abs(np.spacing(near.astype(F32)).astype(np.float64))
    specials = [
        0.0,
        -0.0,
        TINY,
        -TINY,
        2 * TINY,
        np.finfo(F32).tiny,
        np.finfo(F32).max,
        -np.finfo(F32).max,
        1e39,
        -1e39,
        np.nan,
        np.inf,
        -np.inf,
    ]
    return np.concatenate([edges, near, near + step / 4, near - step / 4, specials])


def test_the_fixture_has_thresholds_that_float32_cannot_hold(fitted):
    edges = fitted[0].bin_edges_[0]
    assert len(edges) >= 6
    assert np.sum(edges.astype(F32).astype(np.float64) != edges) >= 4


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_every_value_lands_where_the_core_puts_it(fitted, dtype):
    binner, core, _ = fitted
    x = probes(binner.bin_edges_[0])
    # Beyond the float32 range, 1e39 becomes +inf at fit and at transform alike.
    with np.errstate(over="ignore"):
        x32 = x.astype(F32)
        bins = binner.transform(x.astype(dtype).reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(bins, core.transform(x32.reshape(-1, 1)))
    # The documented rule: float32 first, then the float64 thresholds; non-finite: missing.
    expected = np.searchsorted(binner.bin_edges_[0], x32.astype(np.float64), side="left")
    expected[~np.isfinite(x32)] = binner.n_bins_[0] - 1
    np.testing.assert_array_equal(bins, expected)


def test_training_rows_keep_their_in_sample_bins(fitted):
    binner, core, X = fitted
    bins = binner.transform(X)[:, 0]
    for b, members in enumerate(core.getInSampleDiscretizations()):
        assert (bins[np.asarray(members, dtype=np.intp)] == b).all()
    np.testing.assert_array_equal(np.bincount(bins), binner.bin_counts_[0])


def test_rounded_down_thresholds_count_the_same():
    rng = np.random.default_rng(5)
    edges = np.sort(
        np.concatenate(
            [
                rng.normal(size=200) * 10.0 ** rng.integers(-40, 38, 200),
                [0.0, -0.0, 1e-46, -1e-46, 3e38, 4e38, -4e38],
            ]
        )
    )
    rounded = float32_edges(edges)
    assert rounded.dtype == F32 and np.all(np.diff(rounded) >= 0)
    assert np.all(rounded.astype(np.float64) <= edges)
    with np.errstate(over="ignore"):
        x = np.concatenate(
            [rounded, np.nextafter(rounded, F32(np.inf)), np.nextafter(rounded, F32(-np.inf))]
        )
    x = x[np.isfinite(x)]
    np.testing.assert_array_equal(
        np.searchsorted(rounded, x, side="left"),
        np.searchsorted(edges, x.astype(np.float64), side="left"),
    )
