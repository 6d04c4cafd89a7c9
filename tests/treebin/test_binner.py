"""TreeBinner on NumPy arrays and pandas frames: fitted attributes and their invariants."""

import numpy as np
import pytest

from treebin import DegenerateColumnWarning, TreeBinner


def check_invariants(binner, X, y_weights=None):
    """Every training row is in exactly one bin, and the fitted counts and weights are those of
    `transform` on the training data."""
    bins = binner.transform(X)
    assert bins.shape == (len(X), binner.n_features_in_)
    for j in range(binner.n_features_in_):
        column = bins[:, j]
        assert column.min() >= 0 and column.max() < binner.n_bins_[j]
        np.testing.assert_array_equal(
            np.bincount(column, minlength=binner.n_bins_[j]), binner.bin_counts_[j]
        )
        weights = np.ones(len(X)) if y_weights is None else y_weights.astype(np.float32)
        np.testing.assert_allclose(
            np.bincount(column, weights=weights, minlength=binner.n_bins_[j]),
            binner.bin_weights_[j],
            rtol=1e-6,
        )
    return bins


def test_pandas_frame_with_numeric_string_and_boolean_columns(mixed_frame):
    frame, y = mixed_frame
    weights = np.random.default_rng(1).uniform(0.5, 2, size=len(frame))
    binner = TreeBinner(max_leaf_nodes=4).fit(frame, y, sample_weight=weights)
    assert binner.feature_types_ == ["numeric", "categorical", "categorical"]
    assert list(binner.feature_names_in_) == ["amount", "city", "flag"]
    assert list(binner.classes_) == ["bad", "good"]
    assert binner.target_type_ == "binary" and binner.n_outputs_ == 1
    assert binner.bin_categories_[0] is None and binner.bin_edges_[1] is None
    assert sorted(c for b in binner.bin_categories_[1] for c in b) == [
        "lille",
        "lyon",
        "nice",
        "paris",
    ]
    assert sorted(c for b in binner.bin_categories_[2] for c in b) == [False, True]
    assert np.all(np.diff(binner.bin_edges_[0]) > 0)
    assert len(binner.bin_edges_[0]) == binner.n_bins_[0] - 2
    bins = check_invariants(binner, frame, weights)
    # NaN, inf and missing categories are in the last bin
    assert (bins[:4, 0] == binner.n_bins_[0] - 1).all()
    assert (bins[10:14, 1] == binner.n_bins_[1] - 1).all()
    # class weights per bin add up to the bin weights; the predicted class is the heaviest
    for j in range(3):
        table = binner.bin_class_weights_[j]
        np.testing.assert_allclose(table.sum(axis=1), binner.bin_weights_[j], rtol=1e-6)
        np.testing.assert_array_equal(binner.bin_predictions_[j][:-1], table[:-1].argmax(axis=1))
    np.testing.assert_array_equal(binner.fit_transform(frame, y, sample_weight=weights), bins)


def test_numeric_edges_follow_searchsorted_after_float32_conversion():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(500, 2)) * 1e4
    y = X[:, 0] + X[:, 1] + rng.normal(size=500)
    binner = TreeBinner(max_leaf_nodes=10).fit(X, y)
    X_new = rng.normal(size=(200, 2)) * 1e4
    bins = binner.transform(X_new)
    for j in range(2):
        expected = np.searchsorted(
            binner.bin_edges_[j], X_new[:, j].astype(np.float32), side="left"
        )
        np.testing.assert_array_equal(bins[:, j], expected)
    assert binner.classes_ is None and binner.target_type_ == "continuous"
    assert binner.criterion_ == "squared_error" and binner.bin_class_weights_ is None
    # a regression bin predicts the weighted mean of its rows
    train_bins = binner.transform(X)
    for b in range(binner.n_bins_[0] - 1):
        np.testing.assert_allclose(
            binner.bin_predictions_[0][b], y[train_bins[:, 0] == b].mean(), rtol=1e-4
        )


def test_unseen_category_goes_to_the_missing_bin(mixed_frame):
    pd = pytest.importorskip("pandas")
    frame, y = mixed_frame
    binner = TreeBinner().fit(frame, y)
    new = pd.DataFrame({"amount": [np.nan, 1.0], "city": ["rome", "paris"], "flag": [True, False]})
    bins = binner.transform(new)
    assert bins[0, 0] == binner.n_bins_[0] - 1 and bins[0, 1] == binner.n_bins_[1] - 1
    assert bins[1, 1] < binner.n_bins_[1] - 1


def test_string_labels_and_several_outputs():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 2))
    y = np.column_stack(
        [np.where(X[:, 0] > 0, "up", "down"), np.digitize(X[:, 1], [-1, 0, 1]).astype(str)]
    )
    binner = TreeBinner(max_depth=3).fit(X, y)
    assert binner.target_type_ == "multiclass-multioutput" and binner.n_outputs_ == 2
    assert [list(c) for c in binner.classes_] == [["down", "up"], ["0", "1", "2", "3"]]
    assert binner.bin_predictions_[0].shape == (binner.n_bins_[0], 2)
    assert [t.shape[1] for t in binner.bin_class_weights_[1]] == [2, 4]
    check_invariants(binner, X)


def test_categorical_features_by_name_index_and_mask(mixed_frame):
    frame, y = mixed_frame
    by_name = TreeBinner(categorical_features=["flag"]).fit(frame[["amount", "flag"]], y)
    by_index = TreeBinner(categorical_features=[0]).fit(frame[["flag", "amount"]].to_numpy(), y)
    by_mask = TreeBinner(categorical_features=[True, False]).fit(
        frame[["flag", "amount"]].to_numpy(), y
    )
    assert by_name.feature_types_ == ["numeric", "categorical"]
    assert by_index.feature_types_ == by_mask.feature_types_ == ["categorical", "numeric"]
    # an integer column binned as categories keeps its values as categories
    codes = np.tile(np.arange(5), 40).reshape(-1, 1)
    binner = TreeBinner(categorical_features=[0]).fit(codes, codes[:, 0] % 2)
    assert sorted(c for b in binner.bin_categories_[0] for c in b) == [0, 1, 2, 3, 4]


def test_max_categories_merges_the_infrequent_ones():
    column = np.array(["a"] * 50 + ["b"] * 30 + ["c"] * 5 + ["d"] * 3 + ["e"] * 2, dtype=object)
    y = np.r_[np.zeros(50), np.ones(30), np.ones(10)].astype(int)
    binner = TreeBinner(max_categories=3).fit(column.reshape(-1, 1), y)
    assert binner.infrequent_categories_ == [["c", "d", "e"]]
    merged = [b for b in binner.bin_categories_[0] if "c" in b][0]
    assert set(merged) >= {"c", "d", "e"}
    check_invariants(binner, column.reshape(-1, 1))


@pytest.mark.parametrize(
    "column,message",
    [
        (np.full(20, np.nan), "no finite value"),
        (np.full(20, 3.0), "single value"),
        (np.array([None] * 20, dtype=object), "no category"),
        (np.array(["a"] * 20, dtype=object), "single value"),
    ],
)
def test_degenerate_columns_warn_and_keep_every_row(column, message):
    y = np.arange(20) % 2
    X = column.reshape(-1, 1)
    kwargs = {"categorical_features": [0]} if column.dtype == object else {}
    with pytest.warns(DegenerateColumnWarning, match=message):
        binner = TreeBinner(**kwargs).fit(X, y)
    bins = check_invariants(binner, X)
    assert binner.n_bins_[0] == (1 if message.startswith("no") else 2)
    assert (bins == (0 if message.startswith("no") else bins[0, 0])).all()


@pytest.mark.parametrize(
    "column,message",
    [
        (
            [-1.0] * 10 + [-2.0] * 10,
            "has no finite value besides its special values: all its rows are in its special bins",
        ),
        (
            [-1.0] * 10 + [np.nan] * 10,
            "has no finite value besides its special values: its rows "
            "are in its special bins and its missing bin",
        ),
        (
            [np.nan] * 20,
            "has no finite value besides its special values: all its rows are in its missing bin",
        ),
        (
            [5.0] * 10 + [-1.0] * 10,
            "has a single value besides its special values: it gets one "
            "regular bin besides its special bins and its missing bin",
        ),
    ],
)
def test_degenerate_warnings_say_where_special_rows_went(column, message):
    X = np.array(column).reshape(-1, 1)
    y = np.arange(20) % 2
    with pytest.warns(DegenerateColumnWarning, match=message) as caught:
        binner = TreeBinner(special_values=[-1.0, -2.0]).fit(X, y)
    assert len(caught) == 1
    counts = binner.bin_counts_[0]
    regular = int(binner.n_bins_[0]) - 3
    # What the message says of the bins is what the counts show (rows are in bin order).
    assert counts[regular : regular + 2].sum() == np.isin(X, [-1.0, -2.0]).sum()
    assert counts[-1] == np.isnan(X).sum()
    np.testing.assert_array_equal(
        binner.transform(X).ravel(), np.repeat(np.arange(binner.n_bins_[0]), counts)
    )


def test_min_samples_leaf_as_a_fraction_of_the_rows():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(1000, 1))
    y = (X[:, 0] + rng.normal(scale=0.3, size=1000) > 0).astype(int)
    binner = TreeBinner(min_samples_leaf=0.15).fit(X, y)
    assert binner.bin_counts_[0][:-1].min() >= 150


def test_zero_weight_rows_do_not_shape_the_bins_but_are_counted(mixed_frame):
    frame, y = mixed_frame
    weights = np.ones(len(frame))
    weights[::3] = 0
    weighted = TreeBinner(max_leaf_nodes=6).fit(frame, y, sample_weight=weights)
    kept = weights > 0
    without = TreeBinner(max_leaf_nodes=6).fit(frame[kept], y[kept])
    np.testing.assert_array_equal(weighted.bin_edges_[0], without.bin_edges_[0])
    assert weighted.bin_categories_ == without.bin_categories_
    check_invariants(weighted, frame, weights)


def test_verbose_shows_a_progress_bar_over_the_columns(monkeypatch, capsys):
    pytest.importorskip("tqdm")
    import treebin._progress

    monkeypatch.setattr(treebin._progress, "_DELAY", 0)
    rng = np.random.default_rng(8)
    X = rng.normal(size=(200, 3))
    TreeBinner(verbose=1).fit(X, X[:, 0] > 0)
    assert "TreeBinner.fit" in capsys.readouterr().err
    TreeBinner().fit(X, X[:, 0] > 0)
    assert capsys.readouterr().err == ""


def test_the_class_docstring_example_runs():
    import doctest

    import treebin._binner

    result = doctest.testmod(treebin._binner, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
