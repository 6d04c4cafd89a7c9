"""JSON documents are checked before a binner is built, and every value a binner can hold
comes back from JSON and pickle as itself."""

import datetime
import decimal
import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from _core_bins import CORE_TREE
from sklearn.base import clone

from treebin import InconsistentTreebinVersionWarning, TreeBinner

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def binner_and_rows():
    """A numeric feature with a special value and a categorical one, binary target."""
    rng = np.random.default_rng(3)
    n = 400
    amount = rng.normal(size=n)
    amount[:20] = -999.0
    city = rng.choice(["paris", "lyon", "nice"], size=n).astype(object)
    frame = pd.DataFrame({"amount": amount, "city": city})
    y = (amount + (city == "nice") + rng.normal(size=n)) > 0.5
    binner = TreeBinner(max_leaf_nodes=4, special_values={"amount": [-999.0]})
    return binner.fit(frame, y), frame


def edit(document, path, value):
    node = document
    for key in path[:-1]:
        node = node[key]
    if value is DELETE:
        del node[path[-1]]
    else:
        node[path[-1]] = value


DELETE = object()
ARRAY = "__array__"
EDGES = ["fitted", "bin_edges_", 0, ARRAY, "data"]

HOSTILE = {
    "n_bins_ above the thresholds": (["fitted", "n_bins_", ARRAY, "data", 0], 9),
    "n_bins_ negative": (["fitted", "n_bins_", ARRAY, "data", 1], -3),
    "n_bins_ below the categories": (["fitted", "n_bins_", ARRAY, "data", 1], 2),
    "edges unsorted": (EDGES, [1.0, -1.0, 0.0]),
    "edges NaN": (EDGES, [None, 0.0, 1.0]),
    "edges infinite": (EDGES, ["-inf", 0.0, 1.0]),
    "edges of text": (["fitted", "bin_edges_", 0, ARRAY, "dtype"], "<U3"),
    "encode bogus": (["params", "encode"], "bogus"),
    "max_leaf_nodes of text": (["params", "max_leaf_nodes"], "4"),
    "unknown parameter": (["params", "colour"], "red"),
    "schema_version true": (["schema_version"], True),
    "attribute transform": (["fitted", "transform"], 1),
    "attribute __dict__": (["fitted", "__dict__"], {}),
    "attribute missing": (["fitted", "bin_edges_"], DELETE),
    "object array longer than its data": (
        ["fitted", "feature_names_in_", ARRAY, "shape"],
        [1_000_000_000],
    ),
    "shape not a list of sizes": (["fitted", "n_bins_", ARRAY, "shape"], [-2]),
    "dtype unknown": (["fitted", "n_bins_", ARRAY, "dtype"], "complex128"),
    "dtype of a class": (["fitted", "n_bins_", ARRAY, "dtype"], "numpy.core.Thing"),
    "boolean among counts": (["fitted", "bin_counts_", 0, ARRAY, "data", 0], True),
    "counts negative": (["fitted", "bin_counts_", 0, ARRAY, "data", 0], -1),
    "category in two bins": (["fitted", "bin_categories_", 1, 1], ["paris"]),
    "category unhashable": (["fitted", "bin_categories_", 1, 0], [["paris"]]),
    "categories of a numeric feature": (["fitted", "bin_categories_", 0], [["a"]]),
    "feature kind unknown": (["fitted", "feature_types_", 0], "ordinal"),
    "one feature too few": (["fitted", "bin_counts_", 1], DELETE),
    "statistics without outputs": (["fitted", "bin_target_stats_", 0, "outputs"], []),
    "special bins not a dict": (["fitted", "special_values_", 0], ["-999"]),
    "float marker of text": (["fitted", "n_features_in_"], {"__float__": "1e999"}),
    "output config unknown": (["output_config"], {"transform": "arrow"}),
    "unknown top-level key": (["extra"], 1),
    "trend of a feature unknown": (["params", "monotonic_trend"], {"x": "sideways"}),
    "trend of a feature not text": (["params", "monotonic_trend"], {"x": ["ascending"]}),
}


@pytest.mark.parametrize("path, value", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_documents_are_refused(binner_and_rows, path, value):
    binner, _ = binner_and_rows
    document = json.loads(binner.to_json())
    edit(document, path, value)
    with pytest.raises(ValueError):
        TreeBinner.from_json(json.dumps(document))


# The fitted state that reports read instead of the parameters: each refusal names its field.
FITTED_STATE_EDITS = {
    "strategy unknown": (["fitted", "strategies_", 0], "greedy", "strategies_"),
    "strategy missing for a feature": (["fitted", "strategies_", 1], DELETE, "strategies_"),
    "output kind not the target's": (["fitted", "output_kinds_", 0], "continuous", "output_kinds_"),
    "named categories of a numeric feature": (
        ["fitted", "categories_named_", 0],
        True,
        "categories_named_",
    ),
    "named categories not a boolean": (
        ["fitted", "categories_named_", 1],
        "yes",
        "categories_named_",
    ),
    "named categories against the strategy": (
        ["fitted", "categories_named_", 1],
        False,
        "categories_named_",
    ),
    "IV not the class weights'": (["fitted", "feature_iv_", ARRAY, "data", 0], 9.0, "feature_iv_"),
    "IV a list": (["fitted", "feature_iv_"], [0.1, 0.2], "feature_iv_"),
    "IV of text": (["fitted", "feature_iv_", ARRAY, "dtype"], "object", "feature_iv_"),
    "fit parameter out of range": (
        ["fitted", "fitted_params_", "max_n_bins"],
        -1,
        "fitted_params_",
    ),
    "fit parameter unknown": (["fitted", "fitted_params_", "colour"], "red", "fitted_params_"),
    "fit parameters a list": (["fitted", "fitted_params_"], [1], "fitted_params_"),
    "fit trend unknown": (
        ["fitted", "fitted_params_", "monotonic_trend"],
        {"x": "sideways"},
        "fitted_params_",
    ),
}


@pytest.mark.parametrize(
    "path, value, field", FITTED_STATE_EDITS.values(), ids=FITTED_STATE_EDITS.keys()
)
def test_hostile_fitted_state_is_refused_naming_the_field(binner_and_rows, path, value, field):
    binner, _ = binner_and_rows
    document = json.loads(binner.to_json())
    edit(document, path, value)
    with pytest.raises(ValueError, match=f"invalid TreeBinner JSON: {field}"):
        TreeBinner.from_json(json.dumps(document))


def test_the_unedited_document_reads_back(binner_and_rows):
    # The table above edits this document: read as it is, it gives the same bins.
    binner, frame = binner_and_rows
    restored = TreeBinner.from_json(binner.to_json())
    np.testing.assert_array_equal(restored.transform(frame), binner.transform(frame))


OVERSIZED = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    from treebin import TreeBinner

    X = np.arange(40.0).reshape(-1, 1)
    binner = TreeBinner(max_leaf_nodes=3).fit(X, X[:, 0] > 20)
    document = json.loads(binner.to_json())
    # A few changed bytes asking for gigabytes.
    document["fitted"]["n_bins_"]["__array__"]["dtype"] = "U400000000"
    resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
    try:
        TreeBinner.from_json(json.dumps(document))
        print("read")
    except ValueError:
        print("refused")
""")


@pytest.mark.skipif(sys.platform != "linux", reason="RLIMIT_AS")
def test_sizes_are_bounded_by_the_document_length():
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(sys.path),
        OPENBLAS_NUM_THREADS="1",
        OMP_NUM_THREADS="1",
    )
    result = subprocess.run(
        [sys.executable, "-c", OVERSIZED], env=env, capture_output=True, text=True, timeout=120
    )
    assert result.stdout.strip() == "refused", result.stderr[-2000:]


# -- round trips -------------------------------------------------------------------------


def json_round_trip(binner):
    return TreeBinner.from_json(binner.to_json())


def pickle_round_trip(binner):
    return pickle.loads(pickle.dumps(binner))


@pytest.mark.parametrize("dtype", [float, int, bool, np.float32, np.int16, "float32"])
def test_dtype_parameters_come_back_equal_and_accepted(dtype):
    X = np.arange(40.0).reshape(-1, 1)
    # Three bins need more than a bool per bin number; as indicators a bool is enough.
    encode = "onehot-dense" if dtype is bool else "ordinal"
    binner = TreeBinner(max_leaf_nodes=2, dtype=dtype, encode=encode).fit(X, X[:, 0] > 20)
    restored = json_round_trip(binner)
    assert restored.dtype is dtype or restored.dtype == dtype
    assert type(restored.dtype) is type(dtype)
    # The parameter check accepts it: a refit and a clone work.
    clone(restored).fit(X, X[:, 0] > 20)
    out = restored.transform(X)
    assert out.dtype == binner.transform(X).dtype
    np.testing.assert_array_equal(out, binner.transform(X))


MARKERS = ["__float__", "__dtype__", "__items__", "__array__", "__tuple__", "__type__"]


@pytest.mark.parametrize("round_trip", [json_round_trip, pickle_round_trip])
def test_marker_spelled_labels_and_names_read_back(round_trip):
    rng = np.random.default_rng(5)
    n = 300
    frame = pd.DataFrame(
        {
            "__float__": rng.normal(size=n),
            "__array__": rng.choice(MARKERS, size=n).astype(object),
        }
    )
    frame.loc[:9, "__float__"] = -1.0
    y = rng.choice(["__items__", "__dtype__"], size=n)
    binner = TreeBinner(
        max_leaf_nodes=4,
        special_values={"__float__": {"__array__": [-1.0]}},
        monotonic_trend={"__float__": "ascending"},
    )
    binner.fit(frame, y)
    restored = round_trip(binner)
    assert restored.get_params() == binner.get_params()
    assert restored.special_values_ == binner.special_values_
    assert restored.bin_categories_ == binner.bin_categories_
    assert restored.classes_.tolist() == binner.classes_.tolist()
    np.testing.assert_array_equal(restored.transform(frame), binner.transform(frame))


CATEGORIES = {
    "tuples": [(1, 2), (3, "a"), ()],
    "bytes": [b"a", b"\x00\xff", b""],
    "datetimes": [
        datetime.datetime(2020, 1, 1, 12, 30),
        datetime.datetime(1999, 12, 31),
        datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
    ],
    "dates and times": [
        datetime.date(2020, 1, 1),
        datetime.time(7, 45),
        datetime.timedelta(days=2, seconds=5),
    ],
    "decimals": [decimal.Decimal("1.50"), decimal.Decimal("-2"), decimal.Decimal("1e-30")],
}


@pytest.mark.parametrize("values", CATEGORIES.values(), ids=CATEGORIES.keys())
def test_categories_of_any_hashable_kind_read_back(values):
    n = 150
    column = np.empty(n, dtype=object)
    for i in range(n):
        column[i] = values[i % len(values)]
    y = np.arange(n) % 3 == 0
    binner = TreeBinner(categorical_features=[0]).fit(column[:, None], y)
    restored = json_round_trip(binner)
    # Same values of the same types: a transform finds every category.
    assert [[(type(c), c) for c in group] for group in restored.bin_categories_[0]] == [
        [(type(c), c) for c in group] for group in binner.bin_categories_[0]
    ]
    np.testing.assert_array_equal(
        restored.transform(column[:, None]), binner.transform(column[:, None])
    )
    assert restored.to_json() == binner.to_json()


@pytest.mark.parametrize("round_trip", [json_round_trip, pickle_round_trip])
def test_set_output_survives(binner_and_rows, round_trip):
    binner, frame = binner_and_rows
    configured = (
        clone(binner)
        .set_output(transform="pandas")
        .fit(frame, binner.classes_[binner.transform(frame)[:, 0] % 2])
    )
    restored = round_trip(configured)
    out = restored.transform(frame)
    assert isinstance(out, pd.DataFrame)
    pd.testing.assert_frame_equal(out, configured.transform(frame))


def test_pickling_leaves_the_binner_alone(binner_and_rows):
    binner, _ = binner_and_rows
    before = dict(binner.__dict__)
    pickle.dumps(binner)
    assert binner.__dict__.keys() == before.keys()


def test_a_pickle_with_fewer_parameters_loads_with_the_values_it_was_fitted_with(binner_and_rows):
    binner, frame = binner_and_rows
    state = binner.__getstate__()
    # A binner pickled before these parameters (and the state number) existed: those whose
    # default changed since take the value of its time, the others their default.
    for name in (
        "min_bin_share",
        "monotonic_trend",
        "strategy",
        "max_n_bins",
        "max_pvalue",
        "_treebin_state_version",
    ):
        del state[name]
    old = TreeBinner.__new__(TreeBinner)
    with pytest.warns(InconsistentTreebinVersionWarning, match="state None"):
        old.__setstate__(state)
    assert old.min_bin_share is None and old.monotonic_trend is None
    assert old.strategy == "tree" and old.max_n_bins is None and old.max_pvalue is None
    then = clone(binner).set_params(**CORE_TREE)
    assert clone(old).get_params() == then.get_params()
    assert TreeBinner.from_json(old.to_json()).get_params() == then.get_params()
    y = binner.transform(frame)[:, 1] == 0
    np.testing.assert_array_equal(
        old.fit(frame, y).transform(frame), then.fit(frame, y).transform(frame)
    )


def test_numpy_types_of_the_previous_schema_read_as_types(binner_and_rows):
    # Version 2 wrote NumPy types as dtypes, which the parameter check refuses: they are read
    # back as the type. (Version 1 is read in test_scorecard_constraints.)
    binner, frame = binner_and_rows
    document = json.loads(binner.to_json())
    document["schema_version"] = 2
    document["params"]["dtype"] = {"__dtype__": "float32"}
    restored = TreeBinner.from_json(json.dumps(document))
    assert restored.dtype is np.float32
    np.testing.assert_array_equal(
        restored.transform(frame), binner.transform(frame).astype(np.float32)
    )


# -- pickles -----------------------------------------------------------------------------

PICKLE_EDITS = {
    "edges unsorted": ("bin_edges_", lambda b: [np.array([1.0, -1.0, 0.0])] + b.bin_edges_[1:]),
    "n_bins_ above the thresholds": ("n_bins_", lambda b: b.n_bins_ + 1),
    "counts negative": ("bin_counts_", lambda b: [-c for c in b.bin_counts_]),
    "feature kind unknown": ("feature_types_", lambda b: ["ordinal"] * b.n_features_in_),
    "parameter out of range": ("max_n_bins", lambda b: -1),
    "strategy unknown": ("strategies_", lambda b: ["greedy"] * b.n_features_in_),
    "IV changed": ("feature_iv_", lambda b: b.feature_iv_ + 1.0),
    "named categories of a numeric feature": ("categories_named_", lambda b: [True, True]),
    "fit parameter out of range": (
        "fitted_params_",
        lambda b: {**b.fitted_params_, "max_n_bins": 0},
    ),
}


@pytest.mark.parametrize("name, edit_value", PICKLE_EDITS.values(), ids=PICKLE_EDITS.keys())
def test_tampered_pickles_are_refused(binner_and_rows, name, edit_value):
    binner, _ = binner_and_rows
    tampered = pickle.loads(pickle.dumps(binner))
    setattr(tampered, name, edit_value(binner))
    text = pickle.dumps(tampered)
    with pytest.raises(ValueError, match="invalid TreeBinner pickle"):
        pickle.loads(text)


def test_encodings_are_derived_again_not_taken_from_a_pickle(binner_and_rows):
    binner, frame = binner_and_rows
    woe = clone(binner).set_params(encode="woe").fit(frame, binner.transform(frame)[:, 0] > 1)
    tampered = pickle.loads(pickle.dumps(woe))
    tampered.encodings_ = [table + 1e9 for table in tampered.encodings_]
    restored = pickle.loads(pickle.dumps(tampered))
    np.testing.assert_array_equal(restored.transform(frame), woe.transform(frame))


@pytest.mark.parametrize("round_trip", [json_round_trip, pickle_round_trip])
def test_columns_without_a_finite_value_read_back(round_trip):
    # Such a column has no regular bin: its special bins and the missing bin only.
    rng = np.random.default_rng(8)
    n = 200
    empty, specials_only = np.full(n, np.nan), np.full(n, np.nan)
    specials_only[:30] = -999.0
    frame = pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "empty": empty,
            "special": specials_only,
            "none": pd.Series([None] * n, dtype=object),
        }
    )
    y = frame["a"] > 0
    binner = TreeBinner(special_values={"special": [-999.0]}, categorical_features=["none"])
    with pytest.warns(UserWarning):
        binner.fit(frame, y)
    assert binner.n_bins_[1:].tolist() == [1, 2, 1]
    restored = round_trip(binner)
    np.testing.assert_array_equal(restored.transform(frame), binner.transform(frame))
