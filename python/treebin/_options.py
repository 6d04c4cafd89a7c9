"""Resolving the binner's per-feature options: dicts keyed by feature, and special values.

Per-feature options given either once for all features or as a dict keyed by feature.

Special values: codes such as -999 that must never share a bin with real values.

Rows holding a special value of their feature are set apart before the feature is trained;
each label gets a bin of its own, after the regular bins and before the missing bin.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

from ._input import python_scalar as _plain_value
from ._merge_plans import TRENDS


def feature_index(key, parameter: str, feature_names: Sequence[str] | None, n_features: int) -> int:
    """Column index of a dict key: a column name when the binner was fitted on a frame, or a
    column index (negative indices count from the end, as in NumPy)."""
    if isinstance(key, numbers.Integral) and not isinstance(key, bool):
        if -n_features <= key < n_features:
            return int(key) % n_features
    elif isinstance(key, str) and feature_names is not None and key in feature_names:
        return list(feature_names).index(key)
    raise ValueError(
        f"{parameter}: unknown feature {key!r}; the features are "
        + (
            ", ".join(repr(name) for name in feature_names)
            if feature_names is not None
            else f"the column indices 0 to {n_features - 1}"
        )
    )


def per_feature(
    value, parameter: str, feature_names: Sequence[str] | None, n_features: int
) -> list:
    """The option of every feature: ``value`` itself for each, or, for a dict, its entry for
    the features it names and None for the others."""
    if not isinstance(value, Mapping):
        return [value] * n_features
    options = [None] * n_features
    seen: dict[int, object] = {}
    for key, option in value.items():
        index = feature_index(key, parameter, feature_names, n_features)
        if index in seen:
            raise ValueError(
                f"{parameter}: feature {key!r} is given twice (also as {seen[index]!r})"
            )
        seen[index] = key
        options[index] = option
    return options


def feature_label(index: int, feature_names: Sequence[str] | None) -> str:
    """How an error message names a feature."""
    if feature_names is not None:
        return repr(feature_names[index])
    return str(index)


def resolve_monotonic_trend(
    monotonic_trend,
    feature_names: Sequence[str] | None,
    feature_types: Sequence[str],
    target_type: str,
) -> list[str | None]:
    """The trend of every feature (None: no trend), checked against the feature and the
    target: a trend needs a numeric feature and a binary or single real target."""
    n_features = len(feature_types)
    trends = per_feature(monotonic_trend, "monotonic_trend", feature_names, n_features)
    named_in_dict = isinstance(monotonic_trend, Mapping)
    for index, trend in enumerate(trends):
        if trend is None:
            continue
        name = feature_label(index, feature_names)
        if not isinstance(trend, str) or trend not in TRENDS:
            raise ValueError(
                f"monotonic_trend of feature {name} must be one of "
                f"{', '.join(repr(t) for t in TRENDS)} or None, got {trend!r}"
            )
        if target_type not in ("binary", "continuous"):
            raise ValueError(
                f"monotonic_trend of feature {name} needs a binary or a single real target; "
                f"the target is {target_type!r}"
            )
        if feature_types[index] != "numeric":
            if not named_in_dict:
                # One trend for all features applies to the numeric ones.
                trends[index] = None
                continue
            raise ValueError(
                f"monotonic_trend of feature {name}: a trend needs a numeric feature, "
                f"and this one is {feature_types[index]}"
            )
    return trends


@dataclass(frozen=True)
class SpecialBins:
    """The special bins of one feature, in bin order: a label and the values it holds."""

    labels: tuple[str, ...] = ()
    values: tuple[tuple, ...] = ()

    def __len__(self) -> int:
        return len(self.labels)

    def to_dict(self) -> dict[str, list]:
        return {label: list(values) for label, values in zip(self.labels, self.values)}


def _is_nan(value) -> bool:
    try:
        return bool(value != value) or (isinstance(value, float) and math.isnan(value))
    except (TypeError, ValueError):
        return False


def _float32_overflows(value: float) -> bool:
    with np.errstate(over="ignore"):
        return not np.isfinite(np.float32(value))


def _check_values(values, name: str, numeric: bool, label: str | None) -> tuple:
    where = f"special_values of feature {name}" + (f", label {label!r}" if label else "")
    if isinstance(values, (str, bytes)) or not isinstance(values, (Sequence, np.ndarray)):
        raise ValueError(f"{where}: expected a list of values, got {values!r}")
    checked = []
    for value in values:
        value = _plain_value(value)
        if value is None or _is_nan(value):
            raise ValueError(
                f"{where}: {value!r} cannot be a special value; "
                "missing values already have their own bin"
            )
        if numeric and (isinstance(value, bool) or not isinstance(value, numbers.Real)):
            raise ValueError(f"{where}: {value!r} is not a number, and the feature is numeric")
        if numeric and math.isfinite(value) and _float32_overflows(value):
            # Columns are binned as float32, where such a value is infinity: it would
            # capture the infinite rows under a finite label.
            raise ValueError(
                f"{where}: {value!r} lies beyond the float32 range (about ±3.4e38) in which "
                f"numeric columns are binned, where it stands for infinity: give a value "
                f"within that range, or np.inf (-np.inf) to give infinite values a bin"
            )
        checked.append(value)
    if not checked:
        raise ValueError(f"{where}: the list of values is empty")
    return tuple(checked)


def resolve_special_values(
    special_values,
    feature_names: Sequence[str] | None,
    feature_types: Sequence[str],
) -> list[SpecialBins]:
    """The special bins of every feature.

    ``special_values`` is None, a list of values (for every feature, one bin per value), or a
    dict feature -> list (one bin per value) or feature -> {label: [values]}. A value is
    refused when it is NaN or None, when it is not a number for a numeric feature, or when it
    is given twice for the same feature (a value belongs to one bin).
    """
    if special_values is None:
        return [SpecialBins() for _ in feature_types]
    per_feature_values = per_feature(
        special_values, "special_values", feature_names, len(feature_types)
    )
    resolved = []
    for index, spec in enumerate(per_feature_values):
        if spec is None:
            resolved.append(SpecialBins())
            continue
        name = feature_label(index, feature_names)
        numeric = feature_types[index] == "numeric"
        if isinstance(spec, Mapping):
            labels, groups = [], []
            for label, values in spec.items():
                if not isinstance(label, str):
                    raise ValueError(
                        f"special_values of feature {name}: labels must be strings, got {label!r}"
                    )
                labels.append(label)
                groups.append(_check_values(values, name, numeric, label))
        else:
            values = _check_values(spec, name, numeric, None)
            labels = [str(value) for value in values]
            groups = [(value,) for value in values]
        _refuse_repeated_values(groups, name, numeric)
        resolved.append(SpecialBins(tuple(labels), tuple(groups)))
    return resolved


def _refuse_repeated_values(groups, name: str, numeric: bool) -> None:
    seen = set()
    for values in groups:
        for value in values:
            # Numeric values meet the data as float32, so they are compared that way too.
            key = float(np.float32(value)) if numeric else value
            if key in seen:
                raise ValueError(f"special_values of feature {name}: {value!r} is given twice")
            seen.add(key)


def special_bin_of_rows(column: np.ndarray, special: SpecialBins, numeric: bool) -> np.ndarray:
    """For each row, the index of its special bin among the feature's special bins, or -1.

    A numeric column is compared as float32, as it is trained, so that a value and its
    special code match exactly when they land on the same float32 (0.1 given as a code
    matches 0.1 read from a float32 column).
    """
    column = np.asarray(column)
    found = np.full(column.shape[0], -1, dtype=np.intp)
    for bin_index, values in enumerate(special.values):
        if numeric:
            hit = np.isin(
                column.astype(np.float32, copy=False), np.asarray(values, dtype=np.float32)
            )
        else:
            hit = np.zeros(column.shape[0], dtype=bool)
            for value in values:
                hit |= _equal_elementwise(column, value)
        found[hit & (found < 0)] = bin_index
    return found


def _equal_elementwise(column: np.ndarray, value) -> np.ndarray:
    """``column == value`` for a categorical column of any dtype, False where the types
    cannot be compared (a number against a column of strings) and at missing entries."""
    if column.dtype.kind in "US":
        if not isinstance(value, str):
            return np.zeros(column.shape[0], dtype=bool)
    elif column.dtype.kind != "O" and isinstance(value, str):
        return np.zeros(column.shape[0], dtype=bool)
    if column.dtype.kind == "O":
        # pandas' NA compares to NA, which has no truth value: missing entries match nothing.
        return np.fromiter(
            (_equals(entry, value) for entry in column), dtype=bool, count=column.shape[0]
        )
    result = column == value
    if not isinstance(result, np.ndarray) or result.shape != column.shape:
        return np.zeros(column.shape[0], dtype=bool)
    return result.astype(bool, copy=False)


def _equals(entry, value) -> bool:
    try:
        return bool(entry == value)
    except (TypeError, ValueError):
        return False


def output_dtype(dtype, encode: str, most_bins: int) -> np.dtype:
    """The dtype of `transform`'s output, refused when it cannot hold every output exactly:
    bin numbers up to ``most_bins - 1`` ("ordinal"), 0 and 1 (one-hot), or the bins' real
    values ("woe", "mean")."""
    if dtype is None:
        return np.dtype(np.int64 if encode == "ordinal" else np.float64)
    try:
        resolved = np.dtype(dtype)
    except TypeError as error:
        raise ValueError(f"dtype={dtype!r} is not a NumPy dtype") from error
    if encode in ("woe", "mean"):
        if resolved.kind != "f":
            raise ValueError(
                f"dtype={dtype!r} cannot hold the real values of "
                f"encode={encode!r}; use a floating dtype such as float64"
            )
        return resolved
    if resolved.kind not in "biuf":
        raise ValueError(
            f"dtype={dtype!r} is not a numeric dtype; encode={encode!r} outputs numbers"
        )
    largest = max(most_bins - 1, 0) if encode == "ordinal" else 1
    if resolved.kind == "b":
        fits = largest <= 1
    elif resolved.kind in "iu":
        fits = largest <= np.iinfo(resolved).max
    else:
        # Whole numbers are exact in a float up to 2 ** (mantissa bits + 1).
        fits = largest <= 2 ** (np.finfo(resolved).nmant + 1)
    if not fits:
        raise ValueError(
            f"dtype={dtype!r} cannot hold bin number {largest} (a feature has "
            f"{most_bins} bins); use a wider dtype such as int64"
        )
    return resolved
