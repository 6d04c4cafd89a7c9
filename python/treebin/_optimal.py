"""Pre-bins of the optimal strategy, and the per-pre-bin tables the optimiser reads.

Under ``strategy="optimal"`` a column's regular bins are contiguous runs of ordered pre-bins,
chosen by the core's exact optimiser (`treebin._pipeline.optimal_bin_groups`). The pre-bins
are:

- numeric columns: every distinct finite training value when there are at most
  ``max_pre_bins`` of them, else the leaves of the core's tree grown best first to
  ``max_pre_bins`` leaves;
- categorical columns: each category (after ``max_categories``), ordered by event rate
  (binary target), mean (real target) or, for several classes, the rate of the class that is
  most frequent in the training rows; categories without training weight come last.

Everything here works on NumPy arrays; the optimiser itself is reached from the pipeline.
"""

from __future__ import annotations

import numpy as np

from ._statistics import BINARY, CONTINUOUS, RowTargets


def distinct_value_edges(values: np.ndarray, limit: int) -> np.ndarray | None:
    """Thresholds between consecutive distinct finite float32 values, when there are at
    most `limit` such values; None otherwise.

    A threshold is the float64 midpoint of its two neighbours: it lies strictly between
    them, so once rounded down to float32 (as every threshold is) the lower value is still
    in the lower bin and the upper one above it.
    """
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return None
    distinct = np.unique(finite)
    if distinct.size > limit:
        return None
    wide = distinct.astype(np.float64)
    return (wide[:-1] + wide[1:]) * 0.5


def order_key(kind: str, class_weights: np.ndarray | None, weights: np.ndarray,
              sums: np.ndarray | None, event: int) -> np.ndarray:
    """The key that orders categorical pre-bins (ascending), NaN for a pre-bin without
    weight: the event rate (binary), the mean (real) or, for several classes, the rate of
    the class of largest total weight (the first of equal ones)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        if kind == CONTINUOUS:
            key = sums / weights
        elif kind == BINARY:
            key = class_weights[:, event] / weights
        else:
            major = int(np.argmax(class_weights.sum(axis=0)))
            key = class_weights[:, major] / weights
    return np.where(weights > 0, key, np.nan)


def binary_table(class_weights: np.ndarray, event: int) -> np.ndarray:
    """(non-event weight, event weight) of each bin from its two class weights."""
    return np.column_stack([class_weights[:, 1 - event], class_weights[:, event]])


def real_table(bins: np.ndarray, n_bins: int, rows: RowTargets) -> np.ndarray:
    """(weight, sum of w * (y - c), sum of w * (y - c)**2) of each of the first `n_bins`
    bins, with the float32 targets and weights the trees see; `c` is the weighted mean of
    those rows, which keeps the squares small (the optimiser's objective does not depend on
    it)."""
    inside = bins < n_bins
    bins = bins[inside]
    values = rows.fit_values[inside, 0].astype(np.float64)
    weight = (np.ones(values.size) if rows.fit_weight is None
              else rows.fit_weight[inside].astype(np.float64))
    total = weight.sum()
    centre = float(np.dot(weight, values) / total) if total > 0 else 0.0
    deviation = values - centre
    weighted = weight * deviation
    return np.column_stack([
        np.bincount(bins, weights=weight, minlength=n_bins),
        np.bincount(bins, weights=weighted, minlength=n_bins),
        np.bincount(bins, weights=weighted * deviation, minlength=n_bins),
    ])


def outside_table(rows_outside: np.ndarray, special_rows: np.ndarray | None, n_special: int,
                  rows: RowTargets, event: int) -> np.ndarray:
    """(non-event weight, event weight) of each special bin and of the missing bin, from the
    rows outside the regular bins (a boolean mask)."""
    key = np.full(int(rows_outside.sum()), n_special, dtype=np.intp)
    if special_rows is not None:
        special = special_rows[rows_outside]
        key[special >= 0] = special[special >= 0]
    codes = rows.outputs[0][rows_outside]
    weight = None if rows.fit_weight is None else rows.fit_weight[rows_outside]
    table = np.bincount(key * 2 + codes, weights=weight, minlength=2 * (n_special + 1))
    return binary_table(table.astype(np.float64).reshape(n_special + 1, 2), event)
