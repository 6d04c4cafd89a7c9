"""The target and the sample weights of a fit: y checked against the table and encoded as the
core takes it (class codes per output, or float32 values less their float64 median), the
criterion that fits it, and the weights checked in the precision the trees see them in."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.utils import check_array
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import _check_sample_weight, _num_samples

from ._input import is_missing
from ._warnings import ManyClassesWarning

__all__ = [
    "CLASSIFICATION_CRITERIA",
    "REGRESSION_CRITERIA",
    "EncodedY",
    "encode_target",
    "read_sample_weight",
    "resolve_criterion",
]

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
    # Real targets: the float64 median of each output, taken off before the values are
    # narrowed to float32 (see `encode_target`); None for classes.
    centre: np.ndarray | None = None

    @property
    def classification(self) -> bool:
        return self.n_classes is not None


def encode_target(y: Any, target_type: str, n_rows: int) -> EncodedY:
    """Checks y against the table and encodes it; `target_type` may be "auto"."""
    if y is None:
        raise ValueError(
            "TreeBinner requires y to be passed, but the target y is None: the bins "
            "are fitted against a target"
        )
    y = check_array(
        y,
        ensure_2d=False,
        dtype=None,
        ensure_all_finite=False,
        input_name="y",
        ensure_min_samples=0,
    )
    if y.ndim not in (1, 2):
        raise ValueError(f"y must be 1-D or 2-D (got {y.ndim} dimensions)")
    if y.shape[0] != n_rows:
        raise ValueError(
            f"y has {y.shape[0]} rows but X has {n_rows}; they must have one row per sample each"
        )
    if y.ndim == 2 and y.shape[1] == 0:
        raise ValueError("y has no column")
    if y.dtype.kind == "f" and not np.all(np.isfinite(y)):
        raise ValueError(
            "y contains NaN or infinite values; a real-valued target must be "
            "finite and class labels must not be missing"
        )
    if y.dtype.kind == "O":
        _refuse_missing_labels(y)
    inferred = target_type == "auto"
    counted = None
    if inferred and y.ndim == 1 and y.dtype.kind in "iub" and y.size:
        # Whole-number labels in one column: two labels at most are binary, more multiclass
        # (as `type_of_target` reads them); the labels found are encoded below.
        counted = _labels_and_codes(y)
        target_type = "binary" if counted[0].size <= 2 else "multiclass"
    elif inferred:
        target_type = type_of_target(y, input_name="y")
        if target_type == "unknown":
            raise ValueError(
                f"Unknown label type: y of dtype {y.dtype} is neither class labels nor real values"
            )
    outputs = y.reshape(n_rows, -1)
    n_outputs = outputs.shape[1]
    if target_type in REAL_TARGETS:
        try:
            wide = outputs.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(
                f"y is {target_type} but its values are not numbers: {error}"
            ) from None
        if not np.all(np.isfinite(wide)):
            raise ValueError(
                "y contains NaN or infinite values; a real-valued target must be finite"
            )
        # The core works in float32, whose steps at 1e9 are 64 apart: the median is taken off
        # in float64 first, so that a common offset costs no precision (squared and absolute
        # error do not depend on it); the predictions get it back.
        centre = np.median(wide, axis=0) if wide.shape[0] else np.zeros(n_outputs)
        with np.errstate(over="ignore"):
            values = (wide - centre).astype(np.float32)
        if not np.all(np.isfinite(values)):
            raise ValueError(
                "y spans more than float32 holds (after taking off its median); "
                "a real-valued target must be finite in float32"
            )
        if target_type == "continuous" and n_outputs != 1:
            raise ValueError(f"target_type='continuous' needs one output, y has {n_outputs}")
        return EncodedY(np.ascontiguousarray(values), None, None, n_outputs, target_type, centre)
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
        labels, inverse = counted if counted is not None else _labels_and_codes(column)
        codes[:, k] = inverse
        classes.append(labels)
    if target_type == "binary" and len(classes[0]) > 2:
        raise ValueError(f"target_type='binary' but y has {len(classes[0])} classes")
    if (
        inferred
        and target_type == "multiclass"
        and y.dtype.kind in "iuf"
        and len(classes[0]) > MANY_CLASSES
    ):
        warnings.warn(
            f"y holds {len(classes[0])} distinct whole numbers and is read as that many "
            f"classes; if it is a quantity (a count, an amount, a price), pass "
            f'target_type="continuous", and if it is class labels, '
            f'target_type="multiclass"',
            ManyClassesWarning,
            stacklevel=4,
        )
    # The core needs at least two classes per output; a single class gets an empty second.
    n_classes = [max(2, len(labels)) for labels in classes]
    return EncodedY(
        codes, n_classes, classes[0] if n_outputs == 1 else classes, n_outputs, target_type
    )


def _labels_and_codes(column: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct labels of one output, ascending, and the index of each row's label among
    them: ``np.unique(column, return_inverse=True)``. Whole numbers within a span of at most
    one per row (or 2**16) are counted instead of sorted."""
    if column.dtype.kind in "iub" and column.size:
        numbers = column.view(np.uint8) if column.dtype.kind == "b" else column
        low, high = int(numbers.min()), int(numbers.max())
        if high - low <= max(column.size, 2**16) and high <= np.iinfo(np.intp).max:
            offsets = numbers.astype(np.intp, copy=False) - low
            present = np.flatnonzero(np.bincount(offsets))
            code_of_offset = np.zeros(high - low + 1, dtype=np.intp)
            code_of_offset[present] = np.arange(present.size)
            labels = (present + low).astype(numbers.dtype).view(column.dtype)
            return labels, code_of_offset[offsets]
    labels, inverse = np.unique(column, return_inverse=True)
    return labels, inverse.reshape(-1)


def _refuse_missing_labels(y: np.ndarray) -> None:
    """Class labels of an object y must all be present: None, NaN or pandas' NA has no class
    (and cannot be ordered among the labels)."""
    missing = np.frompyfunc(is_missing, 1, 1)(y).astype(bool)
    if missing.any():
        rows = np.flatnonzero(missing.reshape(len(y), -1).any(axis=1))
        shown = ", ".join(str(r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
        raise ValueError(
            f"y has {len(rows)} missing label(s) (None, NaN or NA), at row(s) "
            f"{shown}; every row needs a class label or a value"
        )


# Past this many classes, a numeric y that "auto" reads as class labels is more likely a
# quantity, and the per-bin class tables grow as bins times classes.
MANY_CLASSES = 100


def resolve_criterion(criterion: str, classification: bool, target_type: str) -> str:
    """The core's criterion for this target; refuses a criterion that does not fit it."""
    if criterion == "auto":
        return "gini" if classification else "squared_error"
    fits = CLASSIFICATION_CRITERIA if classification else REGRESSION_CRITERIA
    if criterion not in fits:
        raise ValueError(
            f"criterion={criterion!r} does not fit a {target_type} target; use "
            f"one of {', '.join(repr(c) for c in ('auto',) + fits)}"
        )
    return criterion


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
    weights = _check_sample_weight(
        sample_weight, np.empty((n_rows, 0)), dtype=np.float64, allow_all_zero_weights=True
    )
    with np.errstate(over="ignore"):
        if not np.all(np.isfinite(weights.astype(np.float32))):
            raise ValueError(
                "sample_weight contains NaN or infinite values (after conversion "
                "to float32); weights must be finite"
            )
    # Weights train in float32: below 1.4e-45 a positive weight rounds to zero.
    largest = float(np.max(weights)) if len(weights) else 0.0
    if largest > 0 and not np.any(weights.astype(np.float32) > 0):
        raise ValueError(
            f"sample_weight rounds to zero in float32 for every row (the largest weight is "
            f"{largest:.3g}, the smallest positive float32 1.4e-45): scale the weights up, "
            f"only their ratios matter"
        )
    if np.any(weights < 0):
        raise ValueError("sample_weight contains negative values; weights must be >= 0")
    if not np.any(weights > 0):
        raise ValueError(
            "sample_weight is zero for every row; at least one weight must be positive"
        )
    return weights
