"""Pickle, joblib and JSON round trips: a binner read back transforms like the original."""

import io
import json
import pickle

import joblib
import numpy as np
import pytest

import treebin
from treebin import InconsistentTreebinVersionWarning, TreeBinner


@pytest.fixture(params=["classification", "regression-2"])
def fitted(request, mixed_frame):
    frame, y = mixed_frame
    if request.param == "regression-2":
        rng = np.random.default_rng(4)
        y = rng.normal(size=(len(frame), 2))
    binner = TreeBinner(max_leaf_nodes=5, max_categories=3, dtype=np.float32)
    return binner.fit(frame, y), frame


def new_rows(frame):
    rows = frame.iloc[:5].copy()
    rows.loc[rows.index[0], "city"] = "unseen"
    rows.loc[rows.index[1], "amount"] = -np.inf
    return rows


def test_json_round_trip_transforms_without_the_core(fitted, monkeypatch):
    binner, frame = fitted
    text = binner.to_json()
    document = json.loads(text)
    assert document["schema_version"] == 3 and document["format"] == "treebin.TreeBinner"
    # the compiled core is not needed to transform
    monkeypatch.setattr(treebin._pipeline, "_native", None)
    restored = TreeBinner.from_json(text)
    for X in (frame, new_rows(frame)):
        out = restored.transform(X)
        np.testing.assert_array_equal(out, binner.transform(X))
        assert out.dtype == np.float32
    assert restored.get_params() == binner.get_params() | {"dtype": np.dtype(np.float32)}
    for name in ("bin_counts_", "bin_weights_", "bin_predictions_", "n_bins_"):
        for a, b in zip(getattr(restored, name), getattr(binner, name)):
            np.testing.assert_array_equal(a, b)
    assert restored.bin_categories_ == binner.bin_categories_
    assert list(restored.feature_names_in_) == list(binner.feature_names_in_)
    assert restored.to_json() == text


def test_json_keeps_non_finite_numbers_readable():
    X = np.array([[0.0], [1.0], [2.0], [3.0], [np.nan]])
    binner = TreeBinner().fit(X, [0, 0, 1, 1, 1])
    document = json.loads(binner.to_json())
    predictions = document["fitted"]["bin_predictions_"][0]["__array__"]["data"]
    assert predictions[-1] is None
    restored = TreeBinner.from_json(binner.to_json())
    assert np.isnan(restored.bin_predictions_[0][-1])


@pytest.mark.parametrize(
    "dump,load",
    [
        (pickle.dumps, pickle.loads),
        (lambda b: _joblib_bytes(b), lambda data: joblib.load(io.BytesIO(data))),
    ],
)
def test_pickle_and_joblib_round_trips(fitted, dump, load):
    binner, frame = fitted
    restored = load(dump(binner))
    np.testing.assert_array_equal(restored.transform(frame), binner.transform(frame))


def _joblib_bytes(binner):
    buffer = io.BytesIO()
    joblib.dump(binner, buffer)
    return buffer.getvalue()


def test_a_version_mismatch_warns(fitted, monkeypatch):
    binner, frame = fitted
    data = pickle.dumps(binner)
    text = binner.to_json()
    monkeypatch.setattr(treebin, "__version__", "0.0.1")
    with pytest.warns(InconsistentTreebinVersionWarning, match="treebin version"):
        pickle.loads(data)
    with pytest.warns(InconsistentTreebinVersionWarning, match="treebin version"):
        TreeBinner.from_json(text)


@pytest.mark.parametrize(
    "text,message",
    [
        ('{"format": "other"}', "not a TreeBinner"),
        ('{"format": "treebin.TreeBinner", "schema_version": 99}', "schema version 99"),
    ],
)
def test_json_of_another_kind_or_a_newer_schema_is_refused(text, message):
    with pytest.raises(ValueError, match=message):
        TreeBinner.from_json(text)
