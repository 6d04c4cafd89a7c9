"""Encoding of the target: class codes per output, or float32 values, and the criterion that
fits it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from sklearn.utils import check_array
from sklearn.utils.multiclass import type_of_target

__all__ = ["CLASSIFICATION_CRITERIA", "REGRESSION_CRITERIA", "EncodedY", "encode_target",
           "resolve_criterion"]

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
