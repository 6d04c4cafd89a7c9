"""The column pipeline's figures against numbers recomputed from the data, the weights the
native fit is handed, the encoding tables kept at fit, and the estimator's checked parameters."""

import copy
import json
import pickle
import warnings

import numpy as np
import pytest

from treebin import DegenerateTargetWarning, TreeBinner
from treebin._encoding import float32_edges, numeric_bins, values_below

N = 600


@pytest.mark.parametrize("n_edges", [1, 31, 64, 65, 300])
def test_numeric_bins_count_the_thresholds_below_each_value(n_edges):
    rng = np.random.default_rng(n_edges)
    edges32 = float32_edges(np.sort(rng.normal(size=n_edges)))
    values = np.concatenate(
        [
            rng.normal(size=5000),
            edges32,
            np.nextafter(edges32, np.float32(np.inf)),
            np.nextafter(edges32, np.float32(-np.inf)),
            [np.nan, np.inf, -np.inf, -0.0, 0.0],
        ]
    ).astype(np.float32)
    bins = numeric_bins(values, edges32, n_edges + 1, n_edges + 1)
    finite = np.isfinite(values)
    expected = np.searchsorted(edges32.astype(np.float64), values.astype(np.float64), side="left")
    np.testing.assert_array_equal(bins[finite], expected[finite])
    assert np.all(bins[~finite] == n_edges + 1)
    assert bins.dtype == np.intp


def test_values_below_float32_thresholds_equal_the_widened_search():
    rng = np.random.default_rng(7)
    ordered = np.sort(np.round(rng.normal(size=3000), 2).astype(np.float32))
    at = ordered.astype(np.float64)
    thresholds = np.concatenate(
        [
            at,  # every value itself: the values strictly below it
            np.nextafter(at, np.inf),  # just above a value, below its float32 neighbour
            np.nextafter(at, -np.inf),
            (at[:-1] + at[1:]) * 0.5,  # midpoints, most of them not float32 numbers
            [-np.inf, np.inf, -0.0, 0.0, 1e300, -1e300],
        ]
    )
    np.testing.assert_array_equal(
        values_below(ordered, thresholds), np.searchsorted(at, thresholds, side="left")
    )


def table(rng):
    X = np.column_stack(
        [
            rng.normal(size=N),
            rng.integers(0, 8, size=N).astype(float),
            rng.choice(["a", "b", "c", "d", "e"], size=N),
        ]
    ).astype(object)
    X[:, :2] = X[:, :2].astype(float)
    X[rng.random(N) < 0.05, 0] = np.nan
    X[:7, 0] = -999.0
    signal = np.nan_to_num(X[:, 0].astype(float)) + 0.2 * X[:, 1].astype(float)
    y = (signal + rng.normal(scale=0.7, size=N) > 0.3).astype(int)
    return X, y


OPTION_SETS = [
    {},
    {"special_values": {0: [-999.0]}, "min_bin_share": 0.1},
    {"monotonic_trend": "ascending", "special_values": {0: [-999.0]}},
    {"min_bin_share": 0.15},  # merges categorical bins too
]


@pytest.mark.parametrize(
    "options",
    [
        *OPTION_SETS,
        {"min_samples_leaf": 30, "max_n_bins": 4},  # counted values merged into neighbours
        {"strategy": "tree", "max_leaf_nodes": 6, "special_values": {0: [-999.0]}},
        {"strategy": "tree", "max_leaf_nodes": 6, "max_n_bins": None, "min_bin_share": None},
        {"split_digits": 1},
    ],
)
@pytest.mark.parametrize("by_tables", [True, False], ids=["sorted tables", "rows read"])
def test_fits_that_leave_the_rows_unplaced_equal_those_that_place_them(
    monkeypatch, options, by_tables
):
    """Under a class target without weights the native fit leaves every row unplaced and
    the steps that read the rows place them from the thresholds: the same fit as when the
    native fit places every row. Without the sorted-tables path the covering pre-bins read
    the rows."""
    import treebin._pipeline as pipeline

    X, y = table(np.random.default_rng(11))
    X = np.vstack([X, X, X])  # more distinct values than the pre-bins, for the covering
    values = X[:, 0].astype(float)
    jittered = np.isfinite(values) & (values != -999.0)
    X[jittered, 0] = values[jittered] * (1 + np.arange(3 * N)[jittered] * 1e-6)
    y = np.tile(y, 3)
    y3 = y + (X[:, 1].astype(float) > 5)  # three classes
    for target in (y,) if "monotonic_trend" in options else (y, y3):
        if not by_tables:
            monkeypatch.setattr(pipeline, "optimal_bins_by_tables", lambda *a, **k: None)
        unplaced = TreeBinner(**options).fit(X, target)
        monkeypatch.setattr(pipeline, "_sums_need_no_rows", lambda rows: False)
        placed = TreeBinner(**options).fit(X, target)
        monkeypatch.undo()
        for name in ("n_bins_", "bin_counts_", "bin_weights_", "bin_class_weights_"):
            for ours, theirs in zip(getattr(unplaced, name), getattr(placed, name)):
                np.testing.assert_array_equal(ours, theirs, err_msg=name)
        assert unplaced.bin_categories_ == placed.bin_categories_
        np.testing.assert_array_equal(unplaced.transform(X), placed.transform(X))


@pytest.mark.parametrize("options", OPTION_SETS)
@pytest.mark.parametrize("weights", ["none", "float64", "with zeros"])
def test_bin_figures_match_the_rows_in_each_bin(options, weights):
    """Counts, weights and class weights of every bin, recomputed from `transform` of the
    training rows: every row counted once, zero-weight rows included, the target statistics
    in the weights as given (float64) and the bins' weights in float32 as the trees see
    them."""
    rng = np.random.default_rng(7)
    X, y = table(rng)
    given = {
        "none": None,
        "float64": rng.uniform(0.1, 3.0, size=N),  # not float32 numbers
        "with zeros": np.where(rng.random(N) < 0.2, 0.0, rng.uniform(0.5, 2.0, size=N)),
    }[weights]
    binner = TreeBinner(max_leaf_nodes=6, categorical_features=[2], **options).fit(
        X, y, sample_weight=given
    )
    bins = binner.transform(X)
    w64 = np.ones(N) if given is None else given
    w32 = w64.astype(np.float32).astype(np.float64)
    for j in range(X.shape[1]):
        n_bins = int(binner.n_bins_[j])
        counts = np.bincount(bins[:, j], minlength=n_bins)
        stats = binner.bin_target_stats_[j]
        np.testing.assert_array_equal(binner.bin_counts_[j], counts)
        np.testing.assert_array_equal(stats["counts"], counts)
        np.testing.assert_allclose(
            stats["weights"], np.bincount(bins[:, j], weights=w64, minlength=n_bins), rtol=1e-12
        )
        class_weights = np.zeros((n_bins, 2))
        np.add.at(class_weights, (bins[:, j], y), w64)
        np.testing.assert_allclose(stats["outputs"][0]["class_weights"], class_weights, rtol=1e-12)
        # The bins' own weights are summed as the core sums them, in float32 weights.
        np.testing.assert_allclose(
            binner.bin_weights_[j],
            np.bincount(bins[:, j], weights=w32, minlength=n_bins),
            rtol=1e-6,
        )
        np.testing.assert_allclose(
            binner.bin_class_weights_[j].sum(axis=1), binner.bin_weights_[j], rtol=1e-6
        )


def test_zero_weight_rows_do_not_train():
    rng = np.random.default_rng(3)
    X, y = table(rng)
    X = X[:, :2].astype(float)
    weights = np.where(rng.random(N) < 0.3, 0.0, 1.0)
    kept = weights > 0
    weighted = TreeBinner(max_leaf_nodes=5).fit(X, y, sample_weight=weights)
    alone = TreeBinner(max_leaf_nodes=5).fit(X[kept], y[kept])
    for j in range(X.shape[1]):
        np.testing.assert_array_equal(weighted.bin_edges_[j], alone.bin_edges_[j])
        np.testing.assert_array_equal(weighted.bin_weights_[j], alone.bin_weights_[j])
    assert sum(weighted.bin_counts_[0]) == N and sum(alone.bin_counts_[0]) == kept.sum()


def fitted_attributes(binner):
    return pickle.dumps(
        {name: getattr(binner, name) for name in binner._fitted_attributes if hasattr(binner, name)}
    )


@pytest.mark.parametrize(
    "options",
    [{}, {"criterion": "absolute_error"}, {"monotonic_trend": "ascending", "min_bin_share": 0.1}],
)
def test_unit_weights_as_no_weights_and_equal_weights_scale_only_the_weights(options):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(N, 2))
    y = X[:, 0] + rng.normal(scale=0.5, size=N)
    unweighted = TreeBinner(max_leaf_nodes=6, **options).fit(X, y)
    ones = TreeBinner(max_leaf_nodes=6, **options).fit(X, y, sample_weight=np.ones(N))
    assert fitted_attributes(ones) == fitted_attributes(unweighted)
    doubled = TreeBinner(max_leaf_nodes=6, **options).fit(X, y, sample_weight=np.full(N, 2.0))
    for j in range(2):
        np.testing.assert_array_equal(doubled.bin_edges_[j], unweighted.bin_edges_[j])
        np.testing.assert_array_equal(doubled.bin_counts_[j], unweighted.bin_counts_[j])
        np.testing.assert_array_equal(doubled.bin_weights_[j], 2 * unweighted.bin_weights_[j])


@pytest.fixture
def woe_binner():
    rng = np.random.default_rng(5)
    X, y = table(rng)
    return TreeBinner(max_leaf_nodes=4, encode="woe").fit(X, y), X, y


def test_encoding_tables_are_kept_at_fit_and_follow_a_changed_encode(woe_binner):
    binner, X, y = woe_binner
    assert len(binner.encodings_) == X.shape[1]
    woe = binner.transform(X)
    bins = copy.deepcopy(binner).set_params(encode="ordinal").transform(X)
    for j, table_j in enumerate(binner.encodings_):
        np.testing.assert_array_equal(woe[:, j], table_j[bins[:, j], 0])
    binner.set_params(encode="mean")
    means = binner.transform(X)
    fresh = TreeBinner(max_leaf_nodes=4, encode="mean").fit(X, y)
    np.testing.assert_array_equal(means, fresh.transform(X))
    assert not np.array_equal(means, woe)


@pytest.mark.parametrize("route", ["pickle without tables", "json"])
def test_binners_read_back_transform_alike(woe_binner, route):
    binner, X, _ = woe_binner
    if route == "json":
        text = binner.to_json()
        assert "encodings_" not in json.loads(text)["fitted"]
        restored = TreeBinner.from_json(text)
    else:
        # As a binner pickled before the tables were kept.
        state = dict(binner.__getstate__())
        del state["encodings_"], state["_encodings_for"]
        restored = TreeBinner.__new__(TreeBinner)
        restored.__setstate__(state)
    np.testing.assert_array_equal(restored.transform(X), binner.transform(X))
    for kept, derived in zip(binner.encodings_, restored.encodings_):
        np.testing.assert_array_equal(kept, derived)


@pytest.mark.parametrize(
    "dtype,expected", [(np.dtype("float32"), np.float32), (np.int16, np.int16), ("uint8", np.uint8)]
)
def test_dtype_takes_dtypes_types_and_names(dtype, expected):
    X = np.arange(40.0).reshape(-1, 1)
    y = (X[:, 0] > 20).astype(int)
    assert TreeBinner(dtype=dtype).fit(X, y).transform(X).dtype == expected


def test_unknown_dtype_is_refused_at_fit():
    X = np.arange(40.0).reshape(-1, 1)
    with pytest.raises(ValueError, match="dtype='float33' is not a NumPy dtype"):
        TreeBinner(dtype="float33").fit(X, X[:, 0] > 20)


@pytest.mark.parametrize("weights", ["none", "with zeros"])
@pytest.mark.parametrize("options", [{}, {"monotonic_trend": "ascending", "min_bin_share": 0.1}])
def test_a_row_major_float32_table_fits_as_its_column_major_copy(weights, options):
    """Columns of a C-ordered float32 table are read in place and the rows that trained are
    placed by the native fit (the others, of zero weight, by the fitted bins): the fit is the
    one of the same table with contiguous columns, and every row is counted in the bin
    `transform` gives it."""
    rng = np.random.default_rng(4)
    X = rng.normal(size=(N, 3)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    y = (X[:, 0] + rng.normal(scale=0.8, size=N) > 0).astype(int)
    given = None if weights == "none" else np.where(rng.random(N) < 0.25, 0.0, 1.5)
    rows = TreeBinner(max_leaf_nodes=6, **options).fit(X, y, sample_weight=given)
    columns = TreeBinner(max_leaf_nodes=6, **options).fit(
        np.asfortranarray(X), y, sample_weight=given
    )
    assert fitted_attributes(rows) == fitted_attributes(columns)
    bins = rows.transform(X)
    for j in range(X.shape[1]):
        np.testing.assert_array_equal(
            rows.bin_counts_[j], np.bincount(bins[:, j], minlength=rows.n_bins_[j])
        )


LABEL_COLUMNS = {
    "small ints": np.array([3, -2, 3, 7, -2, 0]),
    "one label": np.full(5, 4, np.int16),
    "bools": np.array([True, False, True, True]),
    "uint64 above 2**63": np.array([2**63 + 5, 7, 2**63 + 5], np.uint64),
    "wide span": np.array([0, 2**40, -(2**40), 0]),
    "int64 extremes": np.array([np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0]),
    "int8 extremes": np.array([-128, 127, 0, 127], np.int8),
    "floats": np.array([0.5, 2.0, 0.5, -1.0]),
    "strings": np.array(["b", "a", "c", "a"], dtype=object),
}


@pytest.mark.parametrize("name", list(LABEL_COLUMNS))
def test_class_labels_encode_as_sorted_unique_values(name):
    from treebin._target import _labels_and_codes

    column = LABEL_COLUMNS[name]
    labels, codes = _labels_and_codes(column)
    expected_labels, expected_codes = np.unique(column, return_inverse=True)
    np.testing.assert_array_equal(labels, expected_labels, strict=True)
    np.testing.assert_array_equal(codes, expected_codes.reshape(-1))


@pytest.mark.parametrize(
    "y",
    [
        np.array([1, 1, 1, 1]),
        np.array([0, 5, 0, 5]),
        np.array([0, 1, 2, 1]),
        np.array([True, False, False, True]),
    ],
)
def test_whole_number_labels_are_binary_or_multiclass_as_scikit_learn_reads_them(y):
    from sklearn.utils.multiclass import type_of_target

    X = np.arange(len(y), dtype=float).reshape(-1, 1)
    with warnings.catch_warnings():
        # One class: no evidence to bin by, which a DegenerateTargetWarning says.
        warnings.simplefilter("ignore", DegenerateTargetWarning)
        binner = TreeBinner(max_leaf_nodes=2).fit(X, y)
    assert binner.target_type_ == type_of_target(y)
    np.testing.assert_array_equal(binner.classes_, np.unique(y), strict=True)


def test_unit_weight_class_tables_of_every_output_count_the_rows_in_each_bin():
    """Without weights, the per-bin statistics of every output are the core's own counts:
    equal to the rows `transform` puts in each bin, class by class."""
    rng = np.random.default_rng(12)
    X, y = table(rng)
    Y = np.column_stack([y, rng.integers(0, 3, size=N)])
    binner = TreeBinner(max_leaf_nodes=5, categorical_features=[2]).fit(X, Y)
    assert binner.target_type_ == "multiclass-multioutput"
    bins = binner.transform(X)
    for j in range(X.shape[1]):
        stats = binner.bin_target_stats_[j]
        n_bins = int(binner.n_bins_[j])
        np.testing.assert_array_equal(stats["counts"], np.bincount(bins[:, j], minlength=n_bins))
        for k, n_classes in enumerate((2, 3)):
            expected = np.zeros((n_bins, n_classes))
            np.add.at(expected, (bins[:, j], Y[:, k]), 1.0)
            np.testing.assert_array_equal(stats["outputs"][k]["class_weights"], expected)


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]", "string[python]", "category"])
@pytest.mark.parametrize("strategy", ["optimal", "tree"])
def test_string_and_category_columns_bin_as_their_object_copy(dtype, strategy):
    # pandas factorizes these columns itself; the bins, their categories and the transform
    # must be those of the same values in an object column, missing values and a special
    # value included.
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(5)
    n = 3000
    words = np.array(["zeta", "alpha", "Mu", "beta", "é", "gamma", "delta", ""], dtype=object)
    values = words[rng.integers(0, words.size, n)]
    values[rng.uniform(size=n) < 0.05] = None
    y = (rng.uniform(size=n) < 0.2 + 0.1 * (values == "beta")).astype(int)
    objects = pd.DataFrame({"c": pd.Series(values, dtype=object), "x": rng.normal(size=n)})
    typed = objects.astype({"c": dtype})
    options = dict(strategy=strategy, special_values={"c": ["Mu"]}, min_bin_share=0.02)
    reference = TreeBinner(**options).fit(objects, y)
    binner = TreeBinner(**options).fit(typed, y)
    assert binner.bin_categories_ == reference.bin_categories_
    for ours, theirs in zip(binner.bin_target_stats_, reference.bin_target_stats_):
        np.testing.assert_array_equal(ours["counts"], theirs["counts"])
    np.testing.assert_array_equal(binner.transform(typed), reference.transform(objects))
    np.testing.assert_array_equal(
        binner.transform(typed.iloc[::-1]), reference.transform(objects.iloc[::-1])
    )
