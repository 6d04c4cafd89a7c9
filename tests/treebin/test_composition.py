"""TreeBinner inside Pipeline, ColumnTransformer and GridSearchCV(n_jobs=2), with pandas and
polars output."""

import numpy as np
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from treebin import TreeBinner


def test_grid_search_over_a_pipeline_with_a_column_transformer(mixed_frame):
    frame, y = mixed_frame
    columns = ColumnTransformer(
        [
            ("bins", TreeBinner(encode="onehot"), ["amount", "city"]),
            ("flag", "passthrough", ["flag"]),
        ]
    )
    pipeline = make_pipeline(columns, LogisticRegression(max_iter=500))
    search = GridSearchCV(
        pipeline, {"columntransformer__bins__max_leaf_nodes": [2, 4]}, cv=3, n_jobs=2
    )
    search.fit(frame, y)
    assert search.best_score_ > 0.6
    binner = search.best_estimator_.named_steps["columntransformer"].named_transformers_["bins"]
    assert binner.max_leaf_nodes in (2, 4) and binner.feature_types_ == ["numeric", "categorical"]


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_set_output_gives_a_frame_with_the_output_names(mixed_frame, library, to_polars):
    lib = pytest.importorskip(library)
    frame, y = mixed_frame
    X = frame if library == "pandas" else to_polars(frame)
    for encode in ("ordinal", "onehot-dense"):
        binner = TreeBinner(encode=encode, max_leaf_nodes=3).set_output(transform=library)
        out = binner.fit_transform(X, y)
        assert isinstance(out, lib.DataFrame)
        assert list(out.columns) == list(binner.get_feature_names_out())
        plain = TreeBinner(encode=encode, max_leaf_nodes=3).fit(frame, y).transform(frame)
        np.testing.assert_array_equal(out.to_numpy(), plain)


def test_polars_input_bins_like_pandas_input(mixed_frame, to_polars):
    pl = pytest.importorskip("polars")
    frame, y = mixed_frame
    from_pandas = TreeBinner().fit(frame, y)
    polars_frame = to_polars(frame).with_columns(pl.col("city").cast(pl.Categorical))
    from_polars = TreeBinner().fit(polars_frame, y)
    assert from_polars.feature_types_ == from_pandas.feature_types_
    assert from_polars.bin_categories_ == from_pandas.bin_categories_
    np.testing.assert_array_equal(from_polars.transform(polars_frame), from_pandas.transform(frame))


def test_onehot_encodings_agree_with_the_ordinal_bins(mixed_frame):
    frame, y = mixed_frame
    ordinal = TreeBinner(max_leaf_nodes=5).fit(frame, y)
    sparse = TreeBinner(max_leaf_nodes=5, encode="onehot").fit(frame, y).transform(frame)
    dense = (
        TreeBinner(max_leaf_nodes=5, encode="onehot-dense", dtype=np.float32)
        .fit(frame, y)
        .transform(frame)
    )
    assert dense.dtype == np.float32 and sparse.format == "csr"
    np.testing.assert_array_equal(sparse.toarray(), dense)
    offsets = np.r_[0, np.cumsum(ordinal.n_bins_)[:-1]]
    rows = np.arange(len(frame))[:, None]
    expected = np.zeros_like(dense)
    expected[rows, ordinal.transform(frame) + offsets] = 1
    np.testing.assert_array_equal(dense, expected)
    names = TreeBinner(encode="onehot").fit(frame, y).get_feature_names_out()
    assert names[0] == "amount_0" and names[-1].startswith("flag_")


def test_in_a_pipeline_before_a_scaler(mixed_frame):
    frame, y = mixed_frame
    pipeline = make_pipeline(TreeBinner(), StandardScaler()).fit(frame, y)
    assert pipeline.transform(frame).shape == (len(frame), 3)
