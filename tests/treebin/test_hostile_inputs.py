"""Hostile tables, targets and parameters: each is binned correctly or refused with a message
that names the real problem."""

import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from _core_bins import core_binner

from treebin import ManyClassesWarning, MixedTypeColumnWarning, TreeBinner

pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")

ROWS = 40


def labels(n=ROWS):
    return np.arange(n) % 2


def numbers(n=ROWS):
    return pd.DataFrame({"a": np.linspace(0.0, 1.0, n)})


def _days(n=ROWS):
    days = pd.Series(pd.date_range("2020-01-01", periods=n, freq="min"))
    days[3] = pd.NaT
    return days


# Each case: (X, y, fit keyword arguments, binner parameters), the error and its message.
REFUSED_FITS = {
    "y with None among string labels": (
        lambda: (numbers(), np.array(["a", "b", None, "a"] * (ROWS // 4), dtype=object), {}, {}),
        ValueError,
        r"y has 10 missing label\(s\)",
    ),
    "y string[pyarrow] with NA": (
        lambda: (
            numbers(),
            pd.Series(["u", None, "v", "u"] * (ROWS // 4), dtype="string[pyarrow]"),
            {},
            {},
        ),
        ValueError,
        r"y has 10 missing label\(s\)",
    ),
    "weights below the smallest float32": (
        lambda: (numbers(), labels(), {"sample_weight": np.full(ROWS, 1e-46)}, {}),
        ValueError,
        "rounds to zero in float32",
    ),
    "frame with rows and no columns": (
        lambda: (pd.DataFrame(index=range(5)), labels(5), {}, {}),
        ValueError,
        r"X has no columns \(shape \(5, 0\)\)",
    ),
    "polars List column": (
        lambda: (pl.DataFrame({"tags": [[1, 2]] * ROWS}), labels(), {}, {}),
        TypeError,
        r"column 'tags' has type List\(Int64\)",
    ),
    "polars Struct column": (
        lambda: (pl.DataFrame({"point": [{"x": 1}] * ROWS}), labels(), {}, {}),
        TypeError,
        r"column 'point' has type Struct",
    ),
    "polars LazyFrame": (
        lambda: (pl.DataFrame({"a": np.arange(ROWS)}).lazy(), labels(), {}, {}),
        TypeError,
        r"lazy frame .*collect it first",
    ),
    "n_jobs beyond 64 bits": (
        lambda: (numbers(), labels(), {}, {"n_jobs": 2**64}),
        ValueError,
        "'n_jobs' parameter",
    ),
    "bytes in a numeric object column": (
        lambda: (
            pd.DataFrame({"b": pd.Series([b"x", 1.0, b"y", 2.0] * (ROWS // 4), dtype=object)}),
            labels(),
            {},
            {"categorical_features": []},
        ),
        ValueError,
        r"column 'b' is numeric but holds values that are not numbers: b'x', b'y'",
    ),
    "pandas datetime with NaT": (
        lambda: (pd.DataFrame({"when": _days()}), labels(), {}, {}),
        # The dtype as pandas names it, not as another library would.
        TypeError,
        r"column 'when' holds dates, times or durations \(dtype datetime64",
    ),
    "pandas timedelta with NaT": (
        lambda: (pd.DataFrame({"wait": _days() - _days()[0]}), labels(), {}, {}),
        TypeError,
        r"column 'wait' holds dates, times or durations",
    ),
    "NumPy datetime64": (
        lambda: (_days().to_numpy().reshape(-1, 1), labels(), {}, {}),
        TypeError,
        r"column 'x0' holds dates, times or durations",
    ),
    "polars Datetime": (
        lambda: (pl.DataFrame({"when": _days()}), labels(), {}, {}),
        TypeError,
        r"column 'when' holds dates, times or durations",
    ),
    "polars Date": (
        lambda: (pl.DataFrame({"day": pl.Series(range(ROWS)).cast(pl.Date)}), labels(), {}, {}),
        TypeError,
        r"column 'day' holds dates, times or durations",
    ),
    "polars Duration": (
        lambda: (
            pl.DataFrame({"wait": pl.Series(range(ROWS)).cast(pl.Duration("ms"))}),
            labels(),
            {},
            {},
        ),
        TypeError,
        r"column 'wait' holds dates, times or durations",
    ),
    "special value beyond float32": (
        # 1e39 is infinity in float32: it would take the infinite rows under a finite label.
        lambda: (
            pd.DataFrame({"a": np.r_[np.linspace(0.0, 1.0, ROWS - 2), np.inf, 1e39]}),
            labels(),
            {},
            {"special_values": [1e39]},
        ),
        ValueError,
        r"feature 'a': 1e\+39 lies beyond the float32 range",
    ),
    "pos_label a list": (
        lambda: (numbers(), labels(), {}, {"pos_label": [0, 1]}),
        ValueError,
        r"pos_label must be one class label.*\[0, 1\]",
    ),
    "pos_label an array of a non-binary target": (
        lambda: (numbers(), np.arange(ROWS) % 3, {}, {"pos_label": np.array([1])}),
        ValueError,
        r"pos_label must be one class label",
    ),
    "a date column named categorical": (
        lambda: (pd.DataFrame({"when": _days()}), labels(), {}, {"categorical_features": ["when"]}),
        TypeError,
        r"column 'when' holds dates.*convert it",
    ),
}


@pytest.mark.parametrize("case", REFUSED_FITS.values(), ids=REFUSED_FITS)
def test_a_refused_fit_names_the_real_problem(case):
    make, error, message = case
    X, y, fit_args, params = make()
    with pytest.raises(error, match=message):
        TreeBinner(**params).fit(X, y, **fit_args)


def test_transform_refuses_a_date_column_in_place_of_a_number():
    binner = TreeBinner().fit(pd.DataFrame({"when": np.arange(ROWS, dtype=float)}), labels())
    with pytest.raises(TypeError, match="column 'when' holds dates"):
        binner.transform(pd.DataFrame({"when": _days()}))


def test_bytes_are_categories_like_strings():
    text = ["low", "high", "mid", None] * (ROWS // 4)
    as_bytes = [None if v is None else v.encode() for v in text]
    y = np.array([0, 1, 1, 0] * (ROWS // 4))
    by_text = TreeBinner().fit(pd.DataFrame({"c": pd.Series(text, dtype=object)}), y)
    frame = pd.DataFrame({"c": pd.Series(as_bytes, dtype=object)})
    by_bytes = TreeBinner().fit(frame, y)
    assert by_bytes.feature_types_ == ["categorical"]
    assert by_bytes.bin_categories_[0] == [
        [v.encode() for v in members] for members in by_text.bin_categories_[0]
    ]
    np.testing.assert_array_equal(
        by_bytes.transform(frame), by_text.transform(pd.DataFrame({"c": text}))
    )


# -- special values on nullable string columns --------------------------------------------

CITIES = ["paris", "lyon", "n/a", None, "nice", "lyon", "paris", "n/a"] * 10


@pytest.mark.parametrize(
    "make_column",
    [
        lambda: pd.Series(CITIES, dtype="string[pyarrow]"),
        lambda: pd.Series(CITIES, dtype="string[python]"),
        lambda: pd.Series([pd.NA if v is None else v for v in CITIES], dtype=object),
    ],
    ids=["string[pyarrow]", "string[python]", "object with pd.NA"],
)
def test_special_values_on_nullable_strings_match_plain_strings(make_column):
    y = np.array([0, 1, 1, 0, 1, 0, 0, 1] * 10)
    plain = pd.DataFrame({"city": pd.Series(CITIES, dtype=object)})
    nullable = pd.DataFrame({"city": make_column()})
    expected = TreeBinner(special_values=["n/a"]).fit(plain, y)
    binner = TreeBinner(special_values=["n/a"]).fit(nullable, y)
    bins = binner.transform(nullable)
    np.testing.assert_array_equal(bins, expected.transform(plain))
    special_bin, missing_bin = binner.n_bins_[0] - 2, binner.n_bins_[0] - 1
    is_na = np.array([v is None for v in CITIES])
    assert np.all(bins[is_na, 0] == missing_bin)
    assert np.all(bins[np.array(CITIES, dtype=object) == "n/a", 0] == special_bin)
    np.testing.assert_array_equal(
        np.bincount(bins[:, 0], minlength=binner.n_bins_[0]), binner.bin_counts_[0]
    )


# -- a numeric column with stray strings ---------------------------------------------------


def _amounts_with_strays():
    values = np.round(np.linspace(10.0, 99.0, ROWS), 1).astype(object)
    values[[4, 17]] = "n/a"
    values[9] = None
    return pd.DataFrame({"amount": values})


def test_stray_strings_warn_with_the_column_and_the_advice_gives_numeric_bins():
    X = _amounts_with_strays()
    with pytest.warns(
        MixedTypeColumnWarning,
        match=r"column 'amount' holds numbers and 1 "
        r"distinct string value\(s\) \('n/a'\)",
    ):
        binner = TreeBinner().fit(X, labels())
    assert binner.feature_types_ == ["categorical"]

    # The advice in the message: the strings become missing values, the column numeric.
    X["amount"] = pd.to_numeric(X["amount"], errors="coerce")
    binner = TreeBinner(max_leaf_nodes=3).fit(X, labels())
    assert binner.feature_types_ == ["numeric"]
    bins = binner.transform(X)[:, 0]
    assert set(bins[[4, 9, 17]]) == {binner.n_bins_[0] - 1}
    assert np.all(bins[np.delete(np.arange(ROWS), [4, 9, 17])] < binner.n_bins_[0] - 1)


@pytest.mark.parametrize(
    "X,params",
    [
        (_amounts_with_strays(), {"categorical_features": ["amount"]}),
        (
            pd.DataFrame({"city": pd.Series(["a", None, "b", np.nan] * (ROWS // 4), dtype=object)}),
            {},
        ),
        (
            pd.DataFrame(
                {"flag": pd.Series(["yes", True, "no", False] * (ROWS // 4), dtype=object)}
            ),
            {},
        ),
        (
            pd.DataFrame(
                {"amount": pd.Series([1.0, None, 2.5, pd.NA] * (ROWS // 4), dtype=object)}
            ),
            {},
        ),
    ],
    ids=["named categorical", "strings and missing", "strings and booleans", "numbers and missing"],
)
def test_no_stray_string_warning_without_a_mix_of_numbers_and_strings(X, params):
    TreeBinner(**params).fit(X, labels())  # warnings are errors here


# -- output dtype --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def many_bins():
    """One numeric column whose unlimited tree gives one bin per row: 3,000 bins and the
    missing bin."""
    X = np.arange(3000, dtype=float).reshape(-1, 1)
    y = np.arange(3000) % 2
    return X, y


@pytest.mark.parametrize(
    "encode,dtype,n_rows,refused",
    [
        ("ordinal", np.int8, 3000, True),
        ("ordinal", np.uint8, 255, False),  # bins 0..255 exactly fill uint8
        ("ordinal", np.uint8, 256, True),
        ("ordinal", np.int16, 3000, False),
        ("ordinal", bool, 3000, True),
        pytest.param(
            "ordinal",
            bool,
            1,
            False,  # one leaf and the missing bin: 0 and 1
            marks=[
                pytest.mark.filterwarnings("ignore::treebin.DegenerateColumnWarning"),
                pytest.mark.filterwarnings("ignore::treebin.DegenerateTargetWarning"),
            ],
        ),
        ("ordinal", np.float16, 3000, True),  # whole numbers exact up to 2048 only
        ("ordinal", np.float32, 3000, False),
        ("ordinal", str, 3000, True),
        ("onehot-dense", bool, 300, False),
        ("onehot-dense", np.int8, 300, False),
        ("woe", np.int64, 3000, True),
        ("woe", int, 3000, True),
        ("mean", np.int32, 3000, True),
        ("mean", np.float32, 3000, False),
    ],
)
def test_output_dtype_is_refused_unless_it_holds_every_output(
    many_bins, encode, dtype, n_rows, refused
):
    X, y = many_bins[0][:n_rows], many_bins[1][:n_rows]
    exact = core_binner(encode=encode).fit(X, y).transform(X)
    if refused:
        # A dtype that can hold no output of the encoding is refused at fit, one too narrow
        # for the fitted bins at transform.
        with pytest.raises(ValueError, match="dtype="):
            core_binner(encode=encode, dtype=dtype).fit(X, y).transform(X)
        return
    binner = core_binner(encode=encode, dtype=dtype).fit(X, y)
    out = binner.transform(X)
    assert out.dtype == np.dtype(dtype)
    if encode == "mean":
        np.testing.assert_array_equal(out, exact.astype(dtype))
    else:
        np.testing.assert_array_equal(out.astype(np.float64), exact)


# -- many classes --------------------------------------------------------------------------


def test_a_numeric_y_read_as_many_classes_warns_to_say_continuous():
    X = np.linspace(0, 1, 300).reshape(-1, 1)
    prices = np.round(np.linspace(100, 400, 300))
    with pytest.warns(ManyClassesWarning, match='target_type="continuous"'):
        TreeBinner(max_leaf_nodes=4).fit(X, prices)
    # Said explicitly, either way, it does not warn.
    TreeBinner(max_leaf_nodes=4, target_type="multiclass").fit(X, prices)
    TreeBinner(max_leaf_nodes=4, target_type="continuous").fit(X, prices)
    # Labels that are not numbers are classes, however many.
    TreeBinner(max_leaf_nodes=4).fit(X, prices.astype(int).astype(str))


MANY_CLASSES_SCRIPT = textwrap.dedent("""
    import json, resource, sys, warnings
    import numpy as np
    import pandas as pd
    limit = 2 * 2**30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    from treebin import TreeBinner
    n = 20_000
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"x": rng.normal(size=n), "few": rng.choice(list("abcde"), n)})
    y = rng.permutation(n)                      # 20,000 distinct whole numbers
    warnings.simplefilter("ignore")
    try:
        TreeBinner(target_type="multiclass", strategy="tree", max_n_bins=None,
                   min_bin_share=None).fit(X, y)
    except ValueError as error:
        print("refused:", error)
    # Bounded bins, or a column with few categories, keep the tables small: these fit.
    bounded = TreeBinner(target_type="multiclass", max_leaf_nodes=20).fit(X, y)
    few = TreeBinner(target_type="multiclass").fit(X[["few"]], y)
    print(json.dumps({"bounded_bins": bounded.n_bins_.tolist(),
                      "bounded_rows": [int(c.sum()) for c in bounded.bin_counts_],
                      "few_bins": few.n_bins_.tolist()}))
""")


def test_many_classes_are_refused_before_allocating_under_an_address_space_limit():
    env = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "PYTHONPATH": ":".join(sys.path)}
    process = subprocess.run(
        [sys.executable, "-c", MANY_CLASSES_SCRIPT],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        check=False,
    )
    assert process.returncode == 0, process.stderr[-3000:]
    refused, fitted = process.stdout.splitlines()
    assert refused.startswith("refused: y has 20000 classes and column 'x'")
    assert 'target_type="continuous"' in refused
    fitted = json.loads(fitted)
    assert fitted["bounded_bins"][0] <= 21 and fitted["bounded_rows"] == [20_000, 20_000]
    assert fitted["few_bins"] == [6]


# -- transform while another thread refits ------------------------------------------------


def test_transform_during_refits_sees_one_whole_fit():
    rng = np.random.default_rng(0)
    n_rows, n_columns = 200, 30
    X = pd.DataFrame(
        rng.normal(size=(n_rows, n_columns)), columns=[f"c{j}" for j in range(n_columns)]
    )
    targets = [(X["c0"] > 0).to_numpy().astype(int), (X["c1"] > 0.5).to_numpy().astype(int)]
    binner = TreeBinner(max_leaf_nodes=4)
    expected = [binner.fit(X, y).transform(X) for y in targets]
    assert not np.array_equal(*expected)
    # Two fits that differ in every column, so a mixed result shows in some column.
    assert all(not np.array_equal(expected[0][:, j], expected[1][:, j]) for j in range(n_columns))

    stop = threading.Event()

    def refit():
        k = 0
        while not stop.is_set():
            binner.fit(X, targets[k % 2])
            k += 1

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # hand the interpreter over as often as it can
    thread = threading.Thread(target=refit)
    thread.start()
    try:
        torn = 0
        for _ in range(300):
            out = binner.transform(X)
            torn += not any(np.array_equal(out, e) for e in expected)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(previous)
    assert torn == 0
