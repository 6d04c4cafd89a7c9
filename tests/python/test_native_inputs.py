"""treebin's native extension: every input is checked, and no weights means unit weights.

Each refused case below crashed the interpreter, wrote out of bounds, was silently reinterpreted
(truncated, wrapped or dropped) or raised the wrong exception type before the extension
checked its inputs itself.
"""

import numpy as np
import pytest

from treebin import _native

N = 6
LABELS = np.array([0, 1, 0, 1, 1, 0], np.uint64).reshape(N, 1)
CODES = np.array([0, 1, -1, 0, 1, 2], np.int64)


def arguments(**changes):
    """A valid call over one categorical column with one missing row, changed by `changes`."""
    args = dict(
        columns=[CODES],
        n_categories=[3],
        y=LABELS,
        n_classes=[2],
        sample_weight=np.ones(N, np.float32),
        criterion="gini",
        min_samples_leaf=1,
        min_gain=0.0,
        max_depth=0,
        max_leaf_nodes=0,
        n_threads=1,
    )
    args.update(changes)
    return args


def labels(*values):
    return np.array(values, np.uint64).reshape(-1, 1)


ALL_MISSING = [np.full(N, -1, np.int64)]

REFUSED = {
    # out-of-bounds writes: the label indexes the missing bin's class table
    "label >= n_classes on a missing row": (arguments(y=labels(0, 1, 7, 1, 1, 0)), "class 7"),
    "label >= n_classes, every code -1": (
        arguments(columns=ALL_MISSING, y=labels(0, 1, 9, 1, 1, 0)),
        "class 9",
    ),
    "n_classes [0], every code -1": (arguments(columns=ALL_MISSING, n_classes=[0]), "n_classes"),
    # silently reinterpreted
    "code equal to n_categories": (
        arguments(columns=[np.array([0, 1, 3, 0, 1, 2])]),
        "code 3 at row 2",
    ),
    "code below -1": (arguments(columns=[np.array([0, 1, -5, 0, 1, 2])]), "code -5"),
    "fractional codes": (arguments(columns=[np.array([0, 1.5, 2, 0, 1, 2])]), "integers"),
    "fractional class labels": (
        arguments(y=np.array([0, 0.7, 0, 1, 1, 0]).reshape(N, 1)),
        "integers",
    ),
    "y without outputs, n_classes []": (
        arguments(y=np.zeros((N, 0), np.uint64), n_classes=[]),
        "at least one output",
    ),
    "NaN weight": (
        arguments(sample_weight=np.array([1, np.nan, 1, 1, 1, 1], np.float32)),
        "finite and non-negative",
    ),
    "infinite weight": (
        arguments(sample_weight=np.array([1, np.inf, 1, 1, 1, 1], np.float32)),
        "finite and non-negative",
    ),
    "negative weight": (
        arguments(sample_weight=np.array([1, -1, 1, 1, 1, 1], np.float32)),
        "finite and non-negative",
    ),
    "NaN real target, every code -1": (
        arguments(
            columns=ALL_MISSING,
            n_classes=None,
            criterion="squared_error",
            y=np.array([0, np.nan, 1, 2, 3, 4], np.float32).reshape(N, 1),
        ),
        "NaN",
    ),
    "unknown criterion, no columns": (
        arguments(columns=[], n_categories=[], criterion="bogus"),
        "bogus",
    ),
    "min_gain NaN": (arguments(min_gain=float("nan")), "min_gain"),
    "n_threads 0": (arguments(n_threads=0), "n_threads"),
    # bad_alloc of a dense table instead of a refusal
    "n_categories 2**40": (arguments(n_categories=[2**40]), "n_categories"),
    # TypeError "incompatible function arguments" instead of naming the argument
    "n_threads -1": (arguments(n_threads=-1), "n_threads"),
    "n_threads 2**64": (arguments(n_threads=2**64), "n_threads"),
    "max_leaf_nodes 2**64": (arguments(max_leaf_nodes=2**64), "max_leaf_nodes"),
    "min_samples_leaf -1": (arguments(min_samples_leaf=-1), "min_samples_leaf"),
    "a column that is not an array": (arguments(columns=("abc",)), "column 0"),
    "row_bins not a bool": (arguments(row_bins=1), "row_bins"),
    "special_rows without n_special": (
        arguments(special_rows=[np.full(N, -1, np.int64)]),
        "go together",
    ),
    "a special index at n_special": (
        arguments(special_rows=[np.array([-1, 0, 1, -1, -1, -1])], n_special=[1]),
        "holds 1 at row 2",
    ),
    "training not bool": (arguments(training=np.ones(N, np.uint8)), "training"),
    "training of the wrong length": (arguments(training=np.ones(N + 1, bool)), "training"),
    "a strided float32 column of the wrong length": (
        arguments(columns=[np.zeros((N + 1, 2), np.float32)[:, 1]], n_categories=[-1]),
        "one entry per row",
    ),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_with_a_value_error_naming_the_fault(case):
    args, fragment = REFUSED[case]
    with pytest.raises(ValueError, match=fragment):
        _native.fit_columns(**args)


def fit(column, n_categories, y, n_classes, weights, criterion):
    return _native.fit_columns(
        [column], [n_categories], y, n_classes, weights, criterion, 1, 0.0, 0, 8, 1
    )[0]


def target(criterion, n, rng):
    if criterion in ("gini", "entropy"):
        return rng.integers(0, 3, (n, 1)).astype(np.uint64), [3]
    return rng.normal(size=(n, 2)).astype(np.float32), None


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
@pytest.mark.parametrize("kind", ["numeric", "categorical"])
def test_no_weights_equal_a_row_of_ones_bit_for_bit(criterion, kind):
    rng = np.random.default_rng(7)
    n = 3000
    y, n_classes = target(criterion, n, rng)
    if kind == "numeric":
        column = rng.normal(size=n).astype(np.float32)
        column[::50] = np.nan
        n_categories = -1
    else:
        column = rng.integers(-1, 40, n)
        n_categories = 40
    unit = fit(column, n_categories, y, n_classes, None, criterion)
    ones = fit(column, n_categories, y, n_classes, np.ones(n, np.float32), criterion)
    assert unit.trained and ones.trained
    assert len(unit.class_weights) == len(ones.class_weights)
    for a, b in zip(unit.class_weights, ones.class_weights):
        np.testing.assert_array_equal(a, b, strict=True)
    for key in ("edges", "category_bins", "counts", "weights", "predictions"):
        np.testing.assert_array_equal(getattr(unit, key), getattr(ones, key), strict=True)
    # the counts are those of the data: every row in exactly one bin
    assert unit.counts.sum() == n


def test_codes_fit_matches_the_indicator_discretizer():
    """A categorical column of codes trains as `Discretizers` does on its indicator matrix."""
    import Discretizers

    rng = np.random.default_rng(3)
    n, k = 2000, 30
    codes = rng.integers(-1, k, n)
    rate = rng.uniform(0.1, 0.9, k)
    y = (rng.random(n) < rate[np.maximum(codes, 0)]).astype(np.uint64)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    fitted = fit(codes, k, y.reshape(n, 1), [2], weights, "entropy")

    present = codes >= 0
    indicators = np.zeros((present.sum(), k), np.float32)
    indicators[np.arange(present.sum()), codes[present]] = 1.0
    d = Discretizers.CategoricalClassificationDiscretizer("entropy")
    d.Train(
        indicators,
        list(range(k)),
        y[present],
        2,
        minLeafSize=1,
        minGainSplit=0.0,
        maxDepth=0,
        maxLeafNodes=8,
        sample_weight=weights[present],
    )
    category_bins = d.transform(np.eye(k, dtype=np.float32))
    np.testing.assert_array_equal(fitted.category_bins, category_bins)
    np.testing.assert_array_equal(fitted.weights[:-1], d.getLeafNodeWeights()[:-1])
    # the missing rows make the last bin
    assert fitted.counts[-1] == (~present).sum()
    assert fitted.weights[-1] == pytest.approx(weights[~present].astype(np.float64).sum())


def rebinned(fitted, column, categorical):
    """The bin of every row recomputed from the fitted bins: a category's bin, or the count of
    thresholds below a finite value (in float64); the last bin for everything else."""
    missing = len(fitted.counts) - 1
    if not fitted.trained:
        return np.zeros(len(column), np.intp)
    if categorical:
        table = np.append(fitted.category_bins, missing)
        return table[column]
    values = column.astype(np.float64)
    bins = np.searchsorted(fitted.edges, values, side="left")
    return np.where(np.isfinite(values), bins, missing)


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
@pytest.mark.parametrize(
    "kind", ["numeric", "categorical", "numeric untrained", "categorical untrained"]
)
def test_row_bins_place_every_row_as_the_fitted_bins_do(criterion, kind):
    rng = np.random.default_rng(5)
    n = 3000
    y, n_classes = target(criterion, n, rng)
    categorical = kind.startswith("categorical")
    if categorical:
        column = rng.integers(-1, 40, n)
        if "untrained" in kind:
            column[:] = -1
    else:
        column = rng.normal(size=n).astype(np.float32)
        column[::50] = np.nan
        column[1::97] = np.inf
        column[2::89] = -np.inf
        if "untrained" in kind:
            column[:] = np.nan
    fitted = _native.fit_columns(
        [column],
        [40 if categorical else -1],
        y,
        n_classes,
        None,
        criterion,
        1,
        0.0,
        0,
        8,
        1,
        row_bins=True,
    )[0]
    assert fitted.trained == ("untrained" not in kind)
    row_bins = fitted.row_bins
    assert row_bins.dtype == np.uint8 and row_bins.shape == (n,)
    np.testing.assert_array_equal(row_bins, rebinned(fitted, column, categorical))
    # every row in exactly one bin, as the core counted them
    np.testing.assert_array_equal(
        np.bincount(row_bins, minlength=len(fitted.counts)), fitted.counts
    )


@pytest.mark.parametrize(
    "max_leaf_nodes,min_samples_leaf,n,dtype",
    [
        (0, 1, 3000, np.uint16),  # up to one leaf per row
        (100_000, 4000, 70_000, np.uint32),
    ],
)
def test_row_bins_are_wide_enough_for_every_bin_the_column_can_get(
    max_leaf_nodes, min_samples_leaf, n, dtype
):
    rng = np.random.default_rng(2)
    column = rng.normal(size=n).astype(np.float32)
    y = (column + rng.normal(size=n) > 0).astype(np.uint64).reshape(n, 1)
    fitted = _native.fit_columns(
        [column],
        [-1],
        y,
        [2],
        None,
        "gini",
        min_samples_leaf,
        0.0,
        0,
        max_leaf_nodes,
        1,
        row_bins=True,
    )[0]
    assert fitted.row_bins.dtype == dtype
    np.testing.assert_array_equal(fitted.row_bins, rebinned(fitted, column, False))


def test_row_bins_only_when_asked():
    assert _native.fit_columns(**arguments())[0].row_bins is None
    assert _native.fit_columns(**arguments(row_bins=True))[0].row_bins is not None


def packed_float32(values):
    """float32 values 5 bytes apart and misaligned: fields of packed records."""
    records = np.zeros(len(values), dtype=[("flag", "u1"), ("value", "<f4")])
    records["value"] = values
    return records["value"]


LAYOUTS = {
    "column of a C-ordered table": lambda v: np.column_stack([v, -v, v]).astype(np.float32)[:, 1],
    "every other value": lambda v: np.repeat(v, 2).astype(np.float32)[::2],
    "reversed": lambda v: v.astype(np.float32)[::-1].copy()[::-1],
    "big-endian": lambda v: v.astype(">f4"),
    "float64": lambda v: v.astype(np.float64),
    "packed records": packed_float32,
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_numeric_column_fits_alike_in_any_layout(layout):
    """A float32 column is read in place whatever its step, other layouts and dtypes are
    converted: the fit is the one of the contiguous float32 column, bit for bit."""
    rng = np.random.default_rng(9)
    n = 4000
    values = rng.normal(size=n).astype(np.float32)
    values[::40] = np.nan
    column = LAYOUTS[layout](values if layout != "column of a C-ordered table" else -values)
    y = (rng.random(n) < 0.3 + 0.4 * (np.nan_to_num(values) > 0)).astype(np.uint64)
    args = (y.reshape(n, 1), [2], None, "gini", 1, 0.0, 0, 16, 1)
    expected = _native.fit_columns([values], [-1], *args, row_bins=True)[0]
    fitted = _native.fit_columns([column], [-1], *args, row_bins=True)[0]
    assert expected.trained and len(expected.counts) == 17
    for key in ("edges", "counts", "weights", "predictions", "row_bins"):
        np.testing.assert_array_equal(getattr(fitted, key), getattr(expected, key), strict=True)
    np.testing.assert_array_equal(fitted.class_weights[0], expected.class_weights[0])


@pytest.mark.parametrize("criterion", ["gini", "squared_error"])
@pytest.mark.parametrize("kind", ["numeric", "categorical", "numeric untrained"])
@pytest.mark.parametrize("zero_weights", [False, True])
def test_the_table_counts_every_row_with_special_values_apart(criterion, kind, zero_weights):
    rng = np.random.default_rng(11)
    n = 2000
    y, n_classes = target(criterion, n, rng)
    categorical = kind == "categorical"
    if categorical:
        column = rng.integers(-1, 30, n)
        special_rows = np.where(column == -1, rng.integers(-1, 2, n), -1)
    else:
        column = rng.normal(size=n).astype(np.float32)
        column[::40] = np.nan
        if "untrained" in kind:
            column[:] = np.nan
        special_rows = np.where(np.isnan(column), rng.integers(-1, 2, n), -1)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    training = None
    if zero_weights:
        weights[rng.random(n) < 0.2] = 0
        training = weights > 0
    fitted = _native.fit_columns(
        [column],
        [30 if categorical else -1],
        y,
        n_classes,
        weights,
        criterion,
        1,
        0.0,
        0,
        8,
        1,
        row_bins=True,
        special_rows=[special_rows],
        n_special=[3],  # the third special value holds no row
        training=training,
    )[0]
    n_pre_bins = len(fitted.counts) - 4
    assert fitted.n_special == 3
    # every row in exactly one row of the table: its pre-bin, its special value or missing
    table_rows = fitted.row_bins.astype(np.intp)
    outside = table_rows == n_pre_bins
    table_rows[outside] += 3
    table_rows[special_rows >= 0] = n_pre_bins + special_rows[special_rows >= 0]
    np.testing.assert_array_equal(fitted.counts, np.bincount(table_rows, minlength=n_pre_bins + 4))
    np.testing.assert_allclose(
        fitted.weights, np.bincount(table_rows, weights=weights, minlength=n_pre_bins + 4)
    )
    if n_classes is not None:
        cells = np.bincount(
            table_rows * 3 + y[:, 0].astype(np.intp),
            weights=weights,
            minlength=3 * (n_pre_bins + 4),
        )
        np.testing.assert_allclose(fitted.class_weights[0], cells.reshape(-1, 3))
        assert fitted.value_sums is None
    else:
        for k in range(2):
            np.testing.assert_allclose(
                fitted.value_sums[:, k],
                np.bincount(
                    table_rows,
                    weights=weights.astype(np.float64) * y[:, k],
                    minlength=n_pre_bins + 4,
                ),
            )
    assert np.isnan(fitted.predictions[n_pre_bins:]).all()
    if training is not None and "untrained" not in kind:
        # the tree grew on the rows of positive weight alone
        alone = _native.fit_columns(
            [column[training]],
            [30 if categorical else -1],
            np.ascontiguousarray(y[training]),
            n_classes,
            weights[training],
            criterion,
            1,
            0.0,
            0,
            8,
            1,
        )[0]
        np.testing.assert_array_equal(fitted.edges, alone.edges)
        np.testing.assert_array_equal(fitted.category_bins, alone.category_bins)


@pytest.mark.parametrize("criterion", ["gini", "squared_error"])
@pytest.mark.parametrize("kind", ["numeric", "categorical"])
@pytest.mark.parametrize("zero_weights", [False, True])
def test_counted_pre_bins_are_the_distinct_values_or_the_categories(criterion, kind, zero_weights):
    rng = np.random.default_rng(3)
    n = 3000
    y, n_classes = target(criterion, n, rng)
    categorical = kind == "categorical"
    if categorical:
        column = rng.integers(-1, 25, n)
    else:
        column = rng.integers(-20, 20, n).astype(np.float32) / 4
        column[::37] = np.nan
        column[column == 0] = -0.0  # -0 and +0 are one value
        column[1] = 0.0
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    training = None
    if zero_weights:
        weights[rng.random(n) < 0.3] = 0
        weights[column == 4.75] = 0  # a value of zero-weight rows only is no pre-bin
        training = weights > 0

    def fitted(limit):
        return _native.fit_columns(
            [column],
            [25 if categorical else -1],
            y,
            n_classes,
            weights,
            criterion,
            1,
            0.0,
            0,
            8,
            1,
            row_bins=True,
            training=training,
            counted_pre_bins=[limit],
        )[0]

    counted = fitted(160)
    assert counted.counted and counted.trained
    if categorical:
        np.testing.assert_array_equal(counted.category_bins, np.arange(25))
        table_rows = np.where(column >= 0, column, 25)
    else:
        kept = np.isfinite(column) & (True if training is None else training)
        distinct = np.unique(column[kept])
        assert 4.75 not in distinct or not zero_weights
        np.testing.assert_array_equal(
            counted.edges, (distinct[:-1].astype(np.float64) + distinct[1:]) * 0.5
        )
        table_rows = np.searchsorted(counted.edges, column.astype(np.float64), side="left")
        table_rows[~np.isfinite(column)] = len(counted.edges) + 1
    np.testing.assert_array_equal(counted.row_bins, table_rows)
    size = len(counted.counts)
    np.testing.assert_array_equal(counted.counts, np.bincount(table_rows, minlength=size))
    np.testing.assert_allclose(
        counted.weights, np.bincount(table_rows, weights=weights, minlength=size)
    )
    has_weight = counted.weights[:-1] > 0
    if n_classes is not None:
        cells = np.bincount(
            table_rows * 3 + y[:, 0].astype(np.intp), weights=weights, minlength=3 * size
        ).reshape(-1, 3)
        np.testing.assert_allclose(counted.class_weights[0], cells)
        expected = np.argmax(cells[:-1], axis=1)  # the first class of largest weight
    else:
        sums = np.bincount(table_rows, weights=weights * y[:, 0].astype(np.float64), minlength=size)
        expected = (sums[:-1] / counted.weights[:-1]).astype(np.float32)
    np.testing.assert_array_equal(counted.predictions[:-1, 0][has_weight], expected[has_weight])
    assert np.isnan(counted.predictions[-1]).all()
    if not categorical:
        # past the limit the tree is grown
        assert not fitted(len(distinct) - 1).counted


def test_counted_pre_bins_of_fewer_rows_than_the_limit_keep_missing_rows_apart():
    # The bins of 20 rows are one byte wide: a limit of 256 must not number past them.
    column = np.array([5.0] * 10 + [np.nan] * 10, np.float32)
    fitted = _native.fit_columns(
        [column],
        [-1],
        labels(*([0, 1] * 10)),
        [2],
        None,
        "gini",
        1,
        0.0,
        0,
        8,
        1,
        row_bins=True,
        counted_pre_bins=[256],
    )[0]
    assert fitted.counted
    np.testing.assert_array_equal(fitted.row_bins, [0] * 10 + [1] * 10)
    np.testing.assert_array_equal(fitted.counts, [10, 10])


# -- string codes ----------------------------------------------------------------------------


def _fresh(text):
    """An equal string that is another object."""
    return "".join(list(text))


STRING_COLUMNS = {
    "shared objects": ["b", "a", "b", None, "a", "c"] * 50,
    "equal strings as distinct objects": [_fresh(t) for t in ["b", "a", "b", "a", "cc"] * 40],
    "missing only": [None, np.nan, float("nan")],
    "every width of character": ["é", "e", "\u0101", "\U0001f600", "é", "ab", "\u0101b", ""],
    # more distinct strings than the cache of addresses and the first table hold
    "many distinct": [f"v{i % 70000}" for i in range(150000)],
}


@pytest.mark.parametrize("values", STRING_COLUMNS.values(), ids=STRING_COLUMNS.keys())
@pytest.mark.parametrize("step", [1, 3])
def test_string_codes_equal_pandas_factorize(values, step):
    pd = pytest.importorskip("pandas")
    array = np.array(values, dtype=object)[::step]
    codes, strings = _native.factorize_strings(array)
    expected_codes, expected = pd.factorize(array, use_na_sentinel=True)
    assert codes.dtype == np.int64
    np.testing.assert_array_equal(codes, expected_codes)
    assert strings == list(expected)
    assert all(type(s) is str for s in strings)


@pytest.mark.parametrize(
    "values",
    [
        np.array(["a", 1], dtype=object),
        np.array(["a", b"a"], dtype=object),
        np.array(["a", np.str_("b")], dtype=object),  # a str subclass
        np.array(["a", 1.5], dtype=object),
        np.array(["a", "b"]),  # not an object array
        np.array([["a"], ["b"]], dtype=object),
    ],
    ids=["int", "bytes", "str subclass", "finite float", "unicode dtype", "2-D"],
)
def test_string_codes_leave_other_columns_to_the_general_factorizer(values):
    assert _native.factorize_strings(values) is None


def test_string_codes_of_no_rows():
    codes, strings = _native.factorize_strings(np.array([], dtype=object))
    assert codes.shape == (0,) and strings == []


@pytest.mark.parametrize(
    "n_categories, limit", [(300, 20), (70_000, 256)], ids=["past one byte", "past two bytes"]
)
def test_counted_categories_past_the_limit_have_room_for_their_bins(n_categories, limit):
    # Every category is a counted pre-bin whatever the limit: the rows' bins must number them.
    codes = np.arange(2 * n_categories, dtype=np.int64) % n_categories
    fitted = _native.fit_columns(
        **arguments(
            columns=[codes],
            n_categories=[n_categories],
            y=labels(*(np.arange(codes.size) % 2)),
            sample_weight=None,
            max_leaf_nodes=8,
            row_bins=True,
            counted_pre_bins=[limit],
        )
    )[0]
    assert fitted.counted
    np.testing.assert_array_equal(fitted.row_bins, codes)
    np.testing.assert_array_equal(fitted.counts, [2] * n_categories + [0])
