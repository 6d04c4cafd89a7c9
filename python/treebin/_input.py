"""Reading the input of a fit or a transform: the table, column by column, and the target.

Reading a table (NumPy array, pandas or polars frame) column by column.

Frames are read through narwhals, so the column dtypes decide which columns are categorical;
NumPy input is validated by scikit-learn and its object columns holding strings are
categorical. Numeric columns are converted to float32 here, once, in the same way at `fit` and
at `transform`, so the same value always lands in the same bin.

Encoding of the target: class codes per output, or float32 values, and the criterion that
fits it.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import narwhals.stable.v1 as nw
import numpy as np
from sklearn.utils import check_array
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import _check_sample_weight, _num_samples, validate_data


__all__ = ["CLASSIFICATION_CRITERIA", "REGRESSION_CRITERIA", "EncodedY", "Table",
           "encode_target", "is_missing", "python_scalar", "read_sample_weight", "read_table", "resolve_criterion",
           "to_float32"]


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


def _frame_column_is_categorical(dtype: Any, values: np.ndarray) -> bool:
    if isinstance(dtype, (nw.String, nw.Categorical, nw.Enum, nw.Boolean)):
        return True
    if isinstance(dtype, nw.Object):
        return _holds_strings(values)
    return False


def _holds_strings(values: np.ndarray) -> bool:
    if values.dtype.kind in "USb":
        return True
    if values.dtype.kind != "O":
        return False
    return any(isinstance(v, str) for v in values)


def read_table(X: Any, frame: Any) -> Table:
    """Splits X into columns. `frame` is `as_frame(X)`; X is an already validated 2-D array
    when `frame` is None."""
    if frame is not None:
        names = [str(name) for name in frame.columns]
        columns = []
        categorical = []
        for position in range(len(names)):
            series = frame[:, position]
            values = series.to_numpy()
            columns.append(values)
            categorical.append(_frame_column_is_categorical(series.dtype, values))
        return Table(columns, names, categorical)
    array = np.asarray(X)
    columns = [array[:, j] for j in range(array.shape[1])]
    names = [f"x{j}" for j in range(array.shape[1])]
    categorical = [_holds_strings(column) or column.dtype.kind == "b" for column in columns]
    return Table(columns, names, categorical)


def to_float32(values: np.ndarray, name: str) -> np.ndarray:
    """A numeric column as contiguous float32, missing entries (None, pandas NA) as NaN."""
    if values.dtype.kind == "O":
        values = np.array([np.nan if is_missing(v) else v for v in values], dtype=object)
    try:
        return np.ascontiguousarray(values, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise type(error)(f"column {name!r} is numeric but holds a value that is not a number: "
                          f"{error}") from None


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
        return False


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
            raise ValueError(f"categorical_features as a mask must have {n} entries, one per "
                             f"feature (got {spec.size})")
        return spec.copy()
    if spec.dtype.kind in "iu":
        for index in spec.tolist():
            if not -n <= index < n:
                raise ValueError(f"categorical_features index {index} is out of range for "
                                 f"{n} features")
            mask[index] = True
        return mask
    if spec.dtype.kind in "UO":
        if not has_names:
            raise ValueError("categorical_features given as names needs X with column names "
                             "(a data frame)")
        lookup = {name: j for j, name in enumerate(names)}
        for name in spec.tolist():
            if name not in lookup:
                raise ValueError(f"categorical_features names {name!r}, which is not a column "
                                 f"of X")
            mask[lookup[name]] = True
        return mask
    raise TypeError("categorical_features must hold column names, indices or booleans "
                    f"(got dtype {spec.dtype})")


CLASSIFICATION_CRITERIA = ("gini", "entropy", "log_loss")
REGRESSION_CRITERIA = ("squared_error", "mse", "absolute_error", "mae")
CLASS_TARGETS = ("binary", "multiclass", "multilabel-indicator", "multiclass-multioutput")
REAL_TARGETS = ("continuous", "continuous-multioutput")


@dataclass
class EncodedY:
    """The target as the core takes it, with what the binner records about it."""

    y: np.ndarray
    n_classes: list[int] | None
    classes: Any
    n_outputs: int
    target_type: str

    @property
    def classification(self) -> bool:
        return self.n_classes is not None


def encode_target(y: Any, target_type: str, n_rows: int) -> EncodedY:
    """Checks y against the table and encodes it; `target_type` may be "auto"."""
    if y is None:
        raise ValueError("TreeBinner requires y to be passed, but the target y is None: the bins "
                         "are fitted against a target")
    y = check_array(y, ensure_2d=False, dtype=None, ensure_all_finite=False, input_name="y",
                    ensure_min_samples=0)
    if y.ndim not in (1, 2):
        raise ValueError(f"y must be 1-D or 2-D (got {y.ndim} dimensions)")
    if y.shape[0] != n_rows:
        raise ValueError(f"y has {y.shape[0]} rows but X has {n_rows}; they must have one "
                         f"row per sample each")
    if y.ndim == 2 and y.shape[1] == 0:
        raise ValueError("y has no column")
    if y.dtype.kind == "f" and not np.all(np.isfinite(y)):
        raise ValueError("y contains NaN or infinite values; a real-valued target must be "
                         "finite and class labels must not be missing")
    if target_type == "auto":
        target_type = type_of_target(y, input_name="y")
        if target_type == "unknown":
            raise ValueError(f"Unknown label type: y of dtype {y.dtype} is neither class "
                             f"labels nor real values")
    outputs = y.reshape(n_rows, -1)
    n_outputs = outputs.shape[1]
    if target_type in REAL_TARGETS:
        try:
            values = outputs.astype(np.float32)
        except (TypeError, ValueError) as error:
            raise ValueError(f"y is {target_type} but its values are not numbers: {error}") \
                from None
        if not np.all(np.isfinite(values)):
            raise ValueError("y contains NaN or infinite values (after conversion to float32); "
                             "a real-valued target must be finite")
        if target_type == "continuous" and n_outputs != 1:
            raise ValueError(f"target_type='continuous' needs one output, y has {n_outputs}")
        return EncodedY(np.ascontiguousarray(values), None, None, n_outputs, target_type)
    if target_type not in CLASS_TARGETS:
        raise ValueError(f"Unknown label type: {target_type!r}")
    if target_type in ("binary", "multiclass") and n_outputs != 1:
        raise ValueError(f"target_type={target_type!r} needs one output, y has {n_outputs}")
    codes = np.empty(outputs.shape, dtype=np.uint64)
    classes = []
    for k in range(n_outputs):
        column = outputs[:, k]
        if column.dtype.kind == "f" and np.isnan(column).any():
            raise ValueError("y contains NaN; class labels must not be missing")
        if column.dtype.kind == "O" and any(v is None for v in column):
            raise ValueError("y contains None; class labels must not be missing")
        labels, inverse = np.unique(column, return_inverse=True)
        codes[:, k] = inverse.reshape(-1)
        classes.append(labels)
    if target_type == "binary" and len(classes[0]) > 2:
        raise ValueError(f"target_type='binary' but y has {len(classes[0])} classes")
    # The core needs at least two classes per output; a single class gets an empty second.
    n_classes = [max(2, len(labels)) for labels in classes]
    return EncodedY(codes, n_classes, classes[0] if n_outputs == 1 else classes, n_outputs,
                    target_type)


def resolve_criterion(criterion: str, classification: bool, target_type: str) -> str:
    """The core's criterion for this target; refuses a criterion that does not fit it."""
    if criterion == "auto":
        return "gini" if classification else "squared_error"
    fits = CLASSIFICATION_CRITERIA if classification else REGRESSION_CRITERIA
    if criterion not in fits:
        raise ValueError(f"criterion={criterion!r} does not fit a {target_type} target; use "
                         f"one of {', '.join(repr(c) for c in ('auto',) + fits)}")
    return criterion


def read_input(estimator: TreeBinner, X: Any, reset: bool):
    """Validates X (feature count and names against `estimator`) and splits it into columns."""
    frame = as_frame(X)
    if frame is not None:
        validate_data(estimator, X, skip_check_array=True, reset=reset)
        return read_table(X, frame)
    X = validate_data(estimator, X, reset=reset, dtype=None, ensure_all_finite=False,
                      ensure_min_samples=1 if reset else 0)
    return read_table(X, None)


def read_sample_weight(sample_weight: Any, n_rows: int) -> np.ndarray | None:
    """The sample weights as float64, checked (finite also in float32, the precision the
    trees see them in; non-negative; not all zero); None when none were given."""
    if sample_weight is None:
        return None
    try:
        n_weights = _num_samples(sample_weight)
    except TypeError:  # a single number: one weight for every row
        n_weights = n_rows
    if n_weights != n_rows:
        raise ValueError(f"sample_weight has {n_weights} entries but X has {n_rows} rows")
    # A 0-row stand-in for X: only its length is read.
    weights = _check_sample_weight(sample_weight, np.empty((n_rows, 0)), dtype=np.float64,
                                   allow_all_zero_weights=True)
    with np.errstate(over="ignore"):
        if not np.all(np.isfinite(weights.astype(np.float32))):
            raise ValueError("sample_weight contains NaN or infinite values (after conversion "
                             "to float32); weights must be finite")
    if np.any(weights < 0):
        raise ValueError("sample_weight contains negative values; weights must be >= 0")
    if not np.any(weights > 0):
        raise ValueError("sample_weight is zero for every row; at least one weight must be "
                         "positive")
    return weights
