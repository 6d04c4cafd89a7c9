"""Reading the table of a fit or a transform (NumPy array, pandas or polars frame) column by
column, and checking that a fit's per-bin class tables stay within bounds.

Frames are read through narwhals, so the column dtypes decide which columns are categorical;
NumPy input is validated by scikit-learn and its object columns holding strings are
categorical. Numeric columns are converted to float32 here, once, in the same way at `fit` and
at `transform`, so the same value always lands in the same bin. The target and the weights
are read by `treebin._target`.
"""

from __future__ import annotations

import numbers
import sys
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import narwhals.stable.v1 as nw
import numpy as np
from sklearn.utils.validation import validate_data

from . import _native
from ._warnings import MixedTypeColumnWarning

__all__ = [
    "FactorizedValues",
    "Table",
    "check_class_tables",
    "factorization",
    "is_missing",
    "python_scalar",
    "read_input",
    "read_table",
    "string_codes",
    "to_float32",
]


@dataclass
class Table:
    """Columns of a table as 1-D NumPy arrays, with their default kind."""

    columns: list[np.ndarray]
    names: list[str]
    categorical_dtype: list[bool]

    @property
    def n_rows(self) -> int:
        return len(self.columns[0]) if self.columns else 0


def as_frame(X: Any) -> Any:
    """The narwhals frame wrapping X, or None when X is not a data frame."""
    frame = nw.from_native(X, eager_only=True, pass_through=True)
    return frame if isinstance(frame, nw.DataFrame) else None


# Dates, times and durations are refused rather than binned: the core bins float32 values,
# which hold integers exactly only up to 2**24, so nanosecond (even second) timestamps would
# collapse, and their missing value (NaT) reads as the int64 minimum.
_TEMPORAL_DTYPES = (nw.Datetime, nw.Date, nw.Duration, nw.Time)
_NESTED_DTYPES = (nw.List, nw.Array, nw.Struct)


def _refuse_unbinnable(name: str, dtype: Any, shown: Any = None) -> None:
    """Raises TypeError for a column whose values cannot be binned: dates, times, durations
    and nested values (lists, arrays, structs). `dtype` is a narwhals or a NumPy dtype;
    `shown`, the dtype as the user's own library names it (the frame's), when not `dtype`."""
    shown = dtype if shown is None else shown
    if isinstance(dtype, _TEMPORAL_DTYPES) or getattr(dtype, "kind", "") in ("m", "M"):
        raise TypeError(
            f"column {name!r} holds dates, times or durations (dtype {shown}), which are not "
            f"binned: convert it to numbers first, e.g. days since an epoch "
            f"((X[{name!r}] - pd.Timestamp('1970-01-01')).dt.days, or "
            f".dt.total_seconds() / 86400 for durations) or a calendar field "
            f"(X[{name!r}].dt.year), or to strings to bin its values as categories"
        )
    if isinstance(dtype, _NESTED_DTYPES):
        raise TypeError(
            f"column {name!r} has type {shown}, whose values are nested (lists, arrays or "
            f"structs) and cannot be binned: select or unnest the fields to bin as columns "
            f"of their own"
        )


def _frame_column_is_categorical(dtype: Any, values: np.ndarray) -> bool:
    if isinstance(dtype, (nw.String, nw.Categorical, nw.Enum, nw.Boolean)):
        return True
    if isinstance(dtype, nw.Object):
        return _holds_strings(values)
    return False


def _holds_strings(values: np.ndarray) -> bool:
    """True for a column of strings or bytes, or an object column holding any."""
    if values.dtype.kind in "USb":
        return True
    if values.dtype.kind != "O":
        return False
    return any(isinstance(v, (str, bytes)) for v in values)


def _stray_strings(values: np.ndarray) -> list | None:
    """The distinct strings (and bytes) of an object column that otherwise holds numbers, in
    order of appearance; None when the column is not such a mix."""
    if values.dtype.kind != "O" or factorization(values) is not None:
        # A string or categorical column of a frame holds no numbers.
        return None
    pandas = sys.modules.get("pandas")
    if pandas is not None and pandas.api.types.infer_dtype(values, skipna=True) in (
        "string",
        "bytes",
        "empty",
        "boolean",
        "floating",
        "integer",
        "decimal",
    ):
        # One compiled pass tells the common columns of one kind apart from mixed ones.
        return None
    strings: dict[Any, None] = {}
    has_number = False
    for value in values:
        if isinstance(value, (str, bytes)):
            strings.setdefault(value, None)
        elif (
            isinstance(value, numbers.Real)
            and not isinstance(value, (bool, np.bool_))
            and value == value
        ):
            has_number = True
    return list(strings) if strings and has_number else None


def warn_stray_strings(table: Table) -> None:
    """Warns of each object column that is categorical only because a few of its values are
    strings among numbers ("n/a" in a column of amounts): it gets one category per number."""
    for values, name, categorical in zip(table.columns, table.names, table.categorical_dtype):
        if not categorical:
            continue
        strings = _stray_strings(values)
        if strings is None:
            continue
        shown = ", ".join(repr(s) for s in strings[:5]) + (", ..." if len(strings) > 5 else "")
        warnings.warn(
            f"column {name!r} holds numbers and {len(strings)} distinct string value(s) "
            f"({shown}), so it is binned as categorical, one category per distinct number. "
            f"For numeric bins, turn the strings into missing values first (e.g. "
            f"X[{name!r}] = pd.to_numeric(X[{name!r}], errors='coerce'); they then go to the "
            f"missing bin); to keep the categories, name the column in categorical_features",
            MixedTypeColumnWarning,
            stacklevel=4,
        )


class FactorizedValues(np.ndarray):
    """The object array of a string or categorical pandas column, with the factorization that
    built it: `categories` (the distinct non-missing values in order of first appearance) and
    `codes` (int64, -1 for a missing value), so that the column is not factorized again.

    Only the array made by `factorized_values` holds them: views and copies (a subset of the
    rows, a column with its special values set apart) are arrays of this class without them,
    and are factorized anew.
    """

    categories: list
    codes: np.ndarray


def factorization(values: np.ndarray) -> tuple[list, np.ndarray] | None:
    """The (categories, codes) that came with `values`, if any."""
    categories = getattr(values, "categories", None)
    return None if categories is None else (categories, values.codes)


def string_codes(values: np.ndarray) -> tuple[list, np.ndarray] | None:
    """(categories, codes) of a 1-D object array of strings and missing values (None, NaN),
    numbered by the native factorizer in order of first appearance; None for any other array,
    which the general factorizers take. Rows sharing one string object (as columns read from
    a file or an Arrow table do) are placed by comparing pointers."""
    if values.dtype.kind != "O" or values.ndim != 1:
        return None
    found = _native.factorize_strings(values)
    return None if found is None else (found[1], found[0])


def factorized_values(series: Any) -> np.ndarray | None:
    """A pandas string or categorical column as `FactorizedValues`, factorized natively (a
    column of Python strings), by pandas, or for Arrow-backed strings by Arrow: that is several
    times faster than making a Python string per row and hashing them. None for any other
    column."""
    native = nw.to_native(series)
    pandas = sys.modules.get("pandas")
    if pandas is None or not isinstance(native, pandas.Series):
        return None
    if native.dtype == object:
        # The column's own object array, read in place: no array of its rows is made.
        values = native.to_numpy()
        found = string_codes(values)
        if found is not None:
            values = values.view(FactorizedValues)
            values.categories, values.codes = found
            return values
    codes, uniques = pandas.factorize(native, sort=False, use_na_sentinel=True)
    categories = [python_scalar(u) for u in np.asarray(uniques, dtype=object)]
    # The missing entries as the column's own to_numpy() gives them (NaN or pandas' NA).
    missing = getattr(native.dtype, "na_value", np.nan)
    lookup = np.empty(len(categories) + 1, dtype=object)
    lookup[:-1] = categories
    lookup[-1] = missing
    codes = np.asarray(codes, dtype=np.int64)
    values = lookup[codes].view(FactorizedValues)
    values.categories = categories
    values.codes = codes
    return values


def read_table(X: Any, frame: Any) -> Table:
    """Splits X into columns. `frame` is `as_frame(X)`; X is an already validated 2-D array
    when `frame` is None."""
    if frame is not None:
        names = [str(name) for name in frame.columns]
        columns = []
        categorical = []
        for position in range(len(names)):
            series = frame[:, position]
            _refuse_unbinnable(
                names[position], series.dtype, getattr(nw.to_native(series), "dtype", None)
            )
            values = None
            if isinstance(series.dtype, (nw.String, nw.Categorical)):
                values = factorized_values(series)
            if values is None:
                values = series.to_numpy()
            columns.append(values)
            categorical.append(_frame_column_is_categorical(series.dtype, values))
        return Table(columns, names, categorical)
    array = np.asarray(X)
    columns = [array[:, j] for j in range(array.shape[1])]
    names = [f"x{j}" for j in range(array.shape[1])]
    for name, column in zip(names, columns):
        _refuse_unbinnable(name, column.dtype)
    categorical = [_holds_strings(column) or column.dtype.kind == "b" for column in columns]
    return Table(columns, names, categorical)


def to_float32(values: np.ndarray, name: str) -> np.ndarray:
    """A numeric column as contiguous float32, missing entries (None, pandas NA) as NaN."""
    if values.dtype.kind == "O":
        values = np.array([np.nan if is_missing(v) else v for v in values], dtype=object)
    try:
        return np.ascontiguousarray(values, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise type(error)(
            f"column {name!r} is numeric but holds values that are not numbers: "
            f"{_not_numbers(values)} ({error})"
        ) from None


def _not_numbers(values: np.ndarray) -> str:
    """The first few distinct values of a column that float32 cannot take, for a message."""
    found: dict[str, None] = {}
    for value in values.ravel() if values.dtype.kind == "O" else np.unique(values)[:5]:
        try:
            np.float32(value)
        except (TypeError, ValueError):
            found.setdefault(repr(value), None)
            if len(found) > 5:
                break
    shown = list(found)[:5]
    return ", ".join(shown) + (", ..." if len(found) > 5 else "")


def python_scalar(value: Any) -> Any:
    """NumPy scalars as the Python scalars they stand for, so categories, labels and JSON
    stay plain objects."""
    return value.item() if isinstance(value, np.generic) else value


def is_missing(value: Any) -> bool:
    """None, NaN, pandas' NA and NaT: the values that go to the missing bin."""
    if value is None:
        return True
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        # pandas' NA compares to NA, which has no truth value; without pandas loaded, no
        # value can be it.
        pandas = sys.modules.get("pandas")
        return pandas is not None and value is pandas.NA


def column_positions(spec: Any, names: Sequence[str], has_names: bool) -> np.ndarray:
    """The mask of the columns selected by `categorical_features` (names, indices or a mask)."""
    n = len(names)
    spec = np.asarray(spec)
    if spec.ndim != 1:
        raise ValueError("categorical_features must be a 1-D list of names, indices or a mask")
    mask = np.zeros(n, dtype=bool)
    if spec.size == 0:
        return mask
    if spec.dtype.kind == "b":
        if spec.size != n:
            raise ValueError(
                f"categorical_features as a mask must have {n} entries, one per "
                f"feature (got {spec.size})"
            )
        return spec.copy()
    if spec.dtype.kind in "iu":
        for index in spec.tolist():
            if not -n <= index < n:
                raise ValueError(
                    f"categorical_features index {index} is out of range for {n} features"
                )
            mask[index] = True
        return mask
    if spec.dtype.kind in "UO":
        if not has_names:
            raise ValueError(
                "categorical_features given as names needs X with column names (a data frame)"
            )
        lookup = {name: j for j, name in enumerate(names)}
        for name in spec.tolist():
            if name not in lookup:
                raise ValueError(f"categorical_features names {name!r}, which is not a column of X")
            mask[lookup[name]] = True
        return mask
    raise TypeError(
        f"categorical_features must hold column names, indices or booleans (got dtype {spec.dtype})"
    )


# Most cells (bins times classes) of a column's per-bin class tables; about 24 bytes each
# across the core's tables and the binner's, so a column's tables stay near 400 MB.
MAX_CLASS_TABLE_CELLS = 2**24


def check_class_tables(
    columns: Sequence[Any],
    names: Sequence[str],
    n_classes: Sequence[int] | None,
    n_training_rows: int,
    max_leaf_nodes: int,
    min_samples_leaf: int,
) -> None:
    """Refuses, before any tree is grown, a fit whose per-bin class tables could exceed
    `MAX_CLASS_TABLE_CELLS` cells for some column.

    A column's tree has at most one leaf per training row (and per `min_samples_leaf` rows),
    per distinct value or category, and at most `max_leaf_nodes` (0: no limit) leaves; each
    leaf holds one weight per class of each output. `columns` are encoded columns (float32
    values, or category codes with their `n_categories`).
    """
    if n_classes is None:
        return
    total_classes = int(sum(n_classes))
    leaves = max(1, min(n_training_rows, n_training_rows // max(1, min_samples_leaf)))
    if max_leaf_nodes:
        leaves = min(leaves, max_leaf_nodes)
    if leaves * total_classes <= MAX_CLASS_TABLE_CELLS:
        return
    for column, name in zip(columns, names):
        if column.n_categories >= 0:
            distinct = column.n_categories
        else:
            values = column.values
            distinct = np.unique(values[np.isfinite(values)]).size
        bins = min(leaves, distinct) + 1
        if bins * total_classes > MAX_CLASS_TABLE_CELLS:
            raise ValueError(
                f"y has {total_classes} classes and column {name!r} can get up to {bins} "
                f"bins: its per-bin class tables would hold {bins * total_classes:,} cells "
                f"(about {bins * total_classes * 24 / 2**30:.1f} GiB), over the limit of "
                f"{MAX_CLASS_TABLE_CELLS:,}. If y is a quantity (a count, an amount, a price), "
                f'pass target_type="continuous"; otherwise limit the bins (max_leaf_nodes, '
                f"min_samples_leaf) or group the classes"
            )


def read_input(estimator: Any, X: Any, reset: bool):
    """Validates X (feature count and names against `estimator`) and splits it into columns."""
    frame = as_frame(X)
    if frame is None and isinstance(nw.from_native(X, pass_through=True), nw.LazyFrame):
        raise TypeError(
            f"X is a lazy frame ({type(X).__module__}.{type(X).__name__}); "
            f"collect it first (X.collect())"
        )
    if frame is not None:
        validate_data(estimator, X, skip_check_array=True, reset=reset)
        if reset and not frame.columns:
            raise ValueError(
                f"X has no columns (shape {frame.shape}); fit needs at least one feature"
            )
        table = read_table(X, frame)
    else:
        X = validate_data(
            estimator,
            X,
            reset=reset,
            dtype=None,
            ensure_all_finite=False,
            ensure_min_samples=1 if reset else 0,
        )
        table = read_table(X, None)
    if reset and estimator.categorical_features is None:
        warn_stray_strings(table)
    return table
