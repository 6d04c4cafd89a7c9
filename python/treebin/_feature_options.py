"""Per-feature options given either once for all features or as a dict keyed by feature."""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Sequence

from ._constraints import TRENDS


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


def per_feature(value, parameter: str, feature_names: Sequence[str] | None, n_features: int) -> list:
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
