"""Special values and per-feature options: resolution, refusals and the rows they take."""

import numpy as np
import pytest

from treebin._options import (
    SpecialBins,
    resolve_monotonic_trend,
    resolve_special_values,
    special_bin_of_rows,
)

NAMES = ["age", "city", "income"]
TYPES = ["numeric", "categorical", "numeric"]


def test_special_values_in_every_form():
    plain = resolve_special_values([-999, 99999.0], NAMES, ["numeric"] * 3)
    assert all(bins.labels == ("-999", "99999.0") for bins in plain)
    assert plain[0].values == ((-999,), (99999.0,))
    per_feature = resolve_special_values(
        {"income": {"not asked": [-999, -998], "no record": [99999]}, 1: ["?"]}, NAMES, TYPES
    )
    assert per_feature[0] == SpecialBins()
    assert per_feature[1] == SpecialBins(("?",), (("?",),))
    assert per_feature[2].to_dict() == {"not asked": [-999, -998], "no record": [99999]}
    # NumPy scalars become plain Python values.
    bins = resolve_special_values({0: [np.int64(-1), np.float32(0.5)]}, None, ["numeric"])
    assert bins[0].values == ((-1,), (0.5,)) and type(bins[0].values[0][0]) is int


@pytest.mark.parametrize(
    "special_values, message",
    [
        ({"height": [-1]}, "special_values: unknown feature 'height'"),
        ({3: [-1]}, "special_values: unknown feature 3"),
        ({"age": [-1], 0: [-2]}, "feature 0 is given twice"),
        ([float("nan")], "special_values of feature 'age': nan cannot be a special value"),
        ({"income": {"x": [np.nan]}}, "feature 'income', label 'x': nan cannot be"),
        ({"city": [None]}, "feature 'city': None cannot be a special value"),
        ({"age": ["n/a"]}, "feature 'age': 'n/a' is not a number"),
        ({"age": [True]}, "feature 'age': True is not a number"),
        ({"age": [-1, -1.0]}, "feature 'age': -1.0 is given twice"),
        ({"age": {"a": [-1], "b": [-1]}}, "feature 'age': -1 is given twice"),
        ({"age": []}, "feature 'age': the list of values is empty"),
        ({"age": -999}, "feature 'age': expected a list of values"),
        ({"city": "n/a"}, "feature 'city': expected a list of values"),
        ({"age": {1: [-1]}}, "feature 'age': labels must be strings"),
    ],
)
def test_bad_special_values(special_values, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        resolve_special_values(special_values, NAMES, TYPES)


def test_numeric_rows_match_as_float32():
    column = np.array([0.1, -999.0, 3.0, np.nan, np.inf, -998.0, 0.1000001], dtype=np.float32)
    special = SpecialBins(("tenth", "codes", "inf"), ((0.1,), (-999, -998), (np.inf,)))
    found = special_bin_of_rows(column, special, numeric=True)
    assert found.tolist() == [0, 1, -1, -1, 2, 1, -1]
    # A float64 column is trained as float32, so it matches the same way.
    assert special_bin_of_rows(column.astype(np.float64), special, True).tolist() == (
        found.tolist()
    )


@pytest.mark.parametrize(
    "column",
    [
        np.array(["a", "n/a", "b", "?"], dtype=object),
        np.array(["a", "n/a", "b", "?"]),
    ],
)
def test_categorical_rows_match_by_equality(column):
    special = SpecialBins(("unknown", "code"), (("n/a", "?"), (-1,)))
    assert special_bin_of_rows(column, special, numeric=False).tolist() == [-1, 0, -1, 0]


def test_integer_categories_match():
    column = np.array([3, -1, 7, -1], dtype=object)
    special = SpecialBins(("-1",), ((-1,),))
    assert special_bin_of_rows(column, special, numeric=False).tolist() == [-1, 0, -1, 0]
    assert special_bin_of_rows(column.astype(np.int64), special, False).tolist() == [-1, 0, -1, 0]


def test_trend_options():
    assert resolve_monotonic_trend("peak", NAMES, TYPES, "binary") == ["peak", None, "peak"]
    assert resolve_monotonic_trend({"income": "auto"}, NAMES, TYPES, "continuous") == [
        None,
        None,
        "auto",
    ]
    assert resolve_monotonic_trend(None, NAMES, TYPES, "multiclass") == [None] * 3


@pytest.mark.parametrize(
    "trend, target_type, message",
    [
        ({"city": "ascending"}, "binary", "feature 'city': a trend needs a numeric feature"),
        ({"weight": "ascending"}, "binary", "monotonic_trend: unknown feature 'weight'"),
        ("up", "binary", "monotonic_trend of feature 'age' must be one of"),
        ({2: "peak"}, "multiclass", "feature 'income' needs a binary or a single real"),
        ("auto", "continuous-multioutput", "needs a binary or a single real target"),
    ],
)
def test_bad_trends(trend, target_type, message):
    with pytest.raises(ValueError, match=message):
        resolve_monotonic_trend(trend, NAMES, TYPES, target_type)
