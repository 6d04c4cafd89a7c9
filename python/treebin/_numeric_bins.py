"""Bin numbers of float32 values, by the thresholds of a numeric feature.

A feature is trained on float32 values, and its thresholds are float64 numbers between them:
a finite value ``x`` is in bin ``np.searchsorted(edges, x, side="left")``, the number of
thresholds below ``x``. Searching float64 thresholds would cast every float32 value to float64
first, a copy of the whole column. The thresholds are rounded down to float32 instead, which
gives the same count for every float32 ``x``:

- a threshold ``t`` that is a float32 stays as it is;
- otherwise ``t`` lies strictly between two neighbouring float32 numbers ``lo < t < hi``, and
  for a float32 ``x``, ``t < x`` holds exactly when ``x >= hi``, that is when ``lo < x``.

Rounding down keeps the thresholds ascending, so ``np.searchsorted(edges32, x, side="left")``
counts the same thresholds. Values that are not float32 are converted to float32 first
(rounded to nearest, as training converts them), so a float64 value that rounds onto a
threshold lands where that float32 does.
"""

from __future__ import annotations

import numpy as np

__all__ = ["float32_edges", "numeric_bins"]


def float32_edges(edges: np.ndarray) -> np.ndarray:
    """Each threshold rounded down to the largest float32 that is not above it."""
    edges = np.asarray(edges, dtype=np.float64)
    # Rounding to nearest may go up by less than one float32 step (or overflow to +inf for a
    # threshold above the largest float32): one step down then gives the float32 below.
    with np.errstate(over="ignore"):
        nearest = edges.astype(np.float32)
    above = nearest.astype(np.float64) > edges
    nearest[above] = np.nextafter(nearest[above], np.float32(-np.inf))
    return nearest


def numeric_bins(values: np.ndarray, edges32: np.ndarray, n_regular: int,
                 missing_bin: int) -> np.ndarray:
    """The bin of every float32 value: its regular bin among the ``n_regular`` bins cut by
    ``edges32`` (see `float32_edges`), or ``missing_bin`` for NaN and infinite values and for
    every value of a feature without regular bins.

    Returns
    -------
    ndarray of intp, shape (n_values,)
    """
    if n_regular == 0:
        return np.full(values.shape[0], missing_bin, dtype=np.intp)
    # Both operands float32: searchsorted makes no float64 copy of the column.
    bins = np.searchsorted(edges32, values, side="left")
    # NaN sorts after every threshold and the infinities at the ends: all go to the missing bin.
    bins[~np.isfinite(values)] = missing_bin
    return bins
