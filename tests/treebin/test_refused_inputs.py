"""Bad input gets a clear ValueError or TypeError naming the argument or column, and a failed
fit leaves an earlier fit as it was."""

import numpy as np
import pytest

from treebin import TreeBinner

pd = pytest.importorskip("pandas")

ROWS = 40


def frame():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.choice(["u", "v"], size=ROWS)})


def labels():
    return np.arange(ROWS) % 2


def real_target(bad):
    y = np.linspace(0, 1, ROWS)
    y[3] = bad
    return y


FIT_CASES = [
    ("nan in a real y", {}, dict(y=real_target(np.nan)), ValueError, "y contains NaN"),
    (
        "inf in a real y",
        {"target_type": "continuous"},
        dict(y=real_target(np.inf)),
        ValueError,
        "NaN or infinite",
    ),
    ("y too short", {}, dict(y=labels()[:-1]), ValueError, "y has 39 rows but X has 40"),
    (
        "negative weight",
        {},
        dict(sample_weight=-np.ones(ROWS)),
        ValueError,
        "sample_weight contains negative",
    ),
    (
        "nan weight",
        {},
        dict(sample_weight=np.full(ROWS, np.nan)),
        ValueError,
        "sample_weight contains NaN",
    ),
    (
        "weights of another length",
        {},
        dict(sample_weight=np.ones(3)),
        ValueError,
        "sample_weight has 3 entries",
    ),
    ("unknown criterion", {"criterion": "purity"}, {}, ValueError, "'criterion' parameter"),
    (
        "criterion for another target",
        {"criterion": "squared_error"},
        {},
        ValueError,
        "criterion='squared_error' does not fit a binary target",
    ),
    (
        "class criterion on a real target",
        {"criterion": "entropy"},
        dict(y=np.linspace(0, 1, ROWS)),
        ValueError,
        "does not fit a continuous target",
    ),
    ("zero rows", {}, dict(X=frame().iloc[:0], y=labels()[:0]), ValueError, "0 rows"),
    (
        "text in a numeric column",
        {"categorical_features": []},
        dict(X=frame().assign(a="x")),
        ValueError,
        "column 'a' is numeric",
    ),
    (
        "unknown categorical column",
        {"categorical_features": ["c"]},
        {},
        ValueError,
        "'c', which is not a column",
    ),
    (
        "binary target with three classes",
        {"target_type": "binary"},
        dict(y=np.arange(ROWS) % 3),
        ValueError,
        "target_type='binary' but y has 3 classes",
    ),
]


@pytest.mark.parametrize(
    "params,fit_args,error,message",
    [case[1:] for case in FIT_CASES],
    ids=[case[0] for case in FIT_CASES],
)
def test_a_refused_fit_names_the_problem_and_keeps_the_earlier_fit(
    params, fit_args, error, message
):
    binner = TreeBinner(max_leaf_nodes=3).fit(frame(), labels())
    before = binner.transform(frame())
    edges = binner.bin_edges_[0].copy()
    args = {"X": frame(), "y": labels()} | fit_args
    with pytest.raises(error, match=message):
        binner.set_params(**params).fit(**args)
    binner.set_params(**TreeBinner(max_leaf_nodes=3).get_params())
    np.testing.assert_array_equal(binner.bin_edges_[0], edges)
    np.testing.assert_array_equal(binner.transform(frame()), before)


@pytest.mark.parametrize(
    "X,message",
    [
        (frame().rename(columns={"a": "z"}), "feature names"),
        (frame()[["a"]], "missing:\n- b"),
        (frame().assign(a="text"), "column 'a' is numeric"),
    ],
)
def test_transform_refuses_other_columns(X, message):
    binner = TreeBinner().fit(frame(), labels())
    with pytest.raises(ValueError, match=message):
        binner.transform(X)
