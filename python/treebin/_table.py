"""Reading a table (NumPy array, pandas or polars frame) column by column.

Frames are read through narwhals, so the column dtypes decide which columns are categorical;
NumPy input is validated by scikit-learn and its object columns holding strings are
categorical. Numeric columns are converted to float32 here, once, in the same way at `fit` and
at `transform`, so the same value always lands in the same bin.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import narwhals.stable.v1 as nw
import numpy as np

__all__ = ["Table", "read_table", "to_float32", "is_missing"]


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
