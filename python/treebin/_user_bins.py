"""Bins the analyst sets: cut points or groups of categories given per feature
(``user_splits``), and cut points rounded to a number of decimals (``split_digits``).

A user's cut ``c`` means "x <= c is below the cut", as every threshold of the binner does.
Features are compared as float32, so the threshold kept is the float32 nearest to ``c``
whenever it lies above ``c`` (a value written as ``c`` in the data then falls below the cut,
as the analyst meant); otherwise ``c`` itself.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence

import numpy as np

from ._options import feature_label, per_feature

CUTS, GROUPS = "cuts", "groups"


def user_cut_edge(cut: float) -> float:
    """The threshold of a user's cut: x <= cut (once x is a float32) is below it."""
    with np.errstate(over="ignore"):
        single = float(np.float32(cut))
    return single if math.isfinite(single) and single > cut else float(cut)


def _is_group_list(spec) -> bool:
    return (
        isinstance(spec, Sequence)
        and not isinstance(spec, (str, bytes))
        and len(spec) > 0
        and all(isinstance(g, (list, tuple, set, frozenset)) for g in spec)
    )


def resolve_user_splits(
    user_splits, feature_names: Sequence[str] | None, n_features: int
) -> list[tuple[str, tuple] | None]:
    """Each feature's user bins: None, ``("cuts", thresholds)`` or ``("groups", groups)``.

    ``user_splits`` is None or a dict keyed by feature (name or index) whose values are
    either numbers (cut points, in any order) or lists of categories (one list per bin).
    """
    if user_splits is None:
        return [None] * n_features
    if not isinstance(user_splits, Mapping):
        raise ValueError(
            f"user_splits must be a dict keyed by feature (name or index), not "
            f"{type(user_splits).__name__}"
        )
    resolved: list[tuple[str, tuple] | None] = []
    for index, spec in enumerate(
        per_feature(user_splits, "user_splits", feature_names, n_features)
    ):
        if spec is None:
            resolved.append(None)
            continue
        name = feature_label(index, feature_names)
        if isinstance(spec, (str, bytes)) or not isinstance(spec, Sequence | np.ndarray):
            raise ValueError(
                f"user_splits of feature {name}: give a list of cut points or a "
                f"list of groups of categories, not {spec!r}"
            )
        if _is_group_list(spec):
            resolved.append((GROUPS, _check_groups(spec, name)))
        else:
            resolved.append((CUTS, _check_cuts(spec, name)))
    return resolved


def _check_cuts(spec, name: str) -> tuple[float, ...]:
    cuts = []
    for value in spec:
        if (
            isinstance(value, bool)
            or not isinstance(value, numbers.Real)
            or not math.isfinite(float(value))
        ):
            raise ValueError(
                f"user_splits of feature {name}: cut points must be finite "
                f"numbers; got {value!r} (for categories give a list of groups, "
                f"each a list)"
            )
        cuts.append(float(value))
    if len(set(cuts)) != len(cuts):
        raise ValueError(f"user_splits of feature {name}: a cut point is given twice")
    edges = sorted({user_cut_edge(c) for c in cuts})
    if len(edges) != len(cuts):
        raise ValueError(
            f"user_splits of feature {name}: two cut points are the same "
            f"float32 value; features are compared as float32"
        )
    return tuple(edges)


def _check_groups(spec, name: str) -> tuple[tuple, ...]:
    groups, seen = [], set()
    for group in spec:
        members = list(group)
        if not members:
            raise ValueError(f"user_splits of feature {name}: a group of categories is empty")
        for category in members:
            if category is None or (isinstance(category, float) and math.isnan(category)):
                raise ValueError(
                    f"user_splits of feature {name}: missing values have their "
                    f"own bin; they cannot be in a group"
                )
            try:
                hash(category)
            except TypeError:
                raise ValueError(
                    f"user_splits of feature {name}: categories must be hashable; got {category!r}"
                ) from None
            if category in seen:
                raise ValueError(
                    f"user_splits of feature {name}: category {category!r} is in two groups"
                )
            seen.add(category)
        groups.append(tuple(members))
    return tuple(groups)


def rounded_edges(edges: np.ndarray, digits: int, values: np.ndarray) -> np.ndarray:
    """``edges`` rounded to ``digits`` decimals (as user cuts), without repeats, and without
    a cut that would leave a bin with none of the column's finite ``values``."""
    rounded = np.unique(np.round(np.asarray(edges, dtype=np.float64), int(digits)))
    rounded = np.unique([user_cut_edge(c) for c in rounded]).astype(np.float64)
    finite = np.unique(values[np.isfinite(values)])
    if rounded.size == 0 or finite.size == 0:
        return rounded[:0]
    # A user cut's threshold is its own float32 value (see `user_cut_edge`).
    occupied = np.zeros(rounded.size + 1, dtype=bool)
    occupied[np.searchsorted(rounded.astype(np.float32), finite, side="left")] = True
    # Dropping the cut above an empty bin merges it into the next one, whose occupancy
    # decides the next cut; the top bin, when empty, merges down.
    kept = [k for k in range(rounded.size) if occupied[k]]
    if kept and not occupied[-1]:
        kept.pop()
    return rounded[kept]
