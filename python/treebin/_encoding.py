"""Encoding: a raw column as the core reads it, and the bin of every value.

`encode_column` turns a column into float32 values or int64 category codes (-1 for missing),
its special rows set apart. The same functions bin rows at `fit` and at `transform`.

Bin numbers of float32 values, by the thresholds of a numeric feature: a feature is trained on
float32 values, and its thresholds are float64 numbers between them; a finite value ``x`` is
in bin ``np.searchsorted(edges, x, side="left")``, the number of thresholds below ``x``.
Searching float64 thresholds would cast every float32 value to float64 first, a copy of the
whole column. The thresholds are rounded down to float32 instead, which gives the same count
for every float32 ``x``:

- a threshold ``t`` that is a float32 stays as it is;
- otherwise ``t`` lies strictly between two neighbouring float32 numbers ``lo < t < hi``, and
  for a float32 ``x``, ``t < x`` holds exactly when ``x >= hi``, that is when ``lo < x``.

Rounding down keeps the thresholds ascending, so ``np.searchsorted(edges32, x, side="left")``
counts the same thresholds. Values that are not float32 are converted to float32 first
(rounded to nearest, as training converts them), so a float64 value that rounds onto a
threshold lands where that float32 does.

Category codes of a categorical column: categories are ordered by value when they can be
compared (so the fitted bins do not depend on the row order), else by first appearance.
Missing values (None, NaN, pandas' NA) get code -1.
"""

from __future__ import annotations

import sys
from typing import Any

import numpy as np

from ._input import (
    factorization,
    is_missing,
    python_scalar,
    string_codes,
    to_float32,
)
from ._options import SpecialBins, special_bin_of_rows
from ._records import ColumnFit, ColumnOptions, EncodedColumn


def encode_values(
    values: np.ndarray, special: SpecialBins, numeric: bool, name: str
) -> tuple[np.ndarray, np.ndarray | None]:
    """A column as its bins read it, at `fit` and at `transform` alike: float32 values
    (numeric) or the values as given (categorical), its special rows set apart as missing
    values (NaN or None), so that they shape no split and fall in no regular bin; and the
    index of each row's special value among `special` (-1 for none), None when the column
    has none."""
    if numeric and values.dtype != np.float32:
        values = to_float32(values, name)
    # A float32 column, a strided view into a row-major table included, is read in place.
    if not len(special):
        return values, None
    special_rows = special_bin_of_rows(values, special, numeric)
    if (special_rows >= 0).any():
        values = values.copy() if numeric else values.astype(object)
        values[special_rows >= 0] = np.nan if numeric else None
    return values, special_rows


def place_special_rows(
    bins: np.ndarray, special_rows: np.ndarray | None, first_special_bin: int
) -> np.ndarray:
    """`bins` with every special row in its special bin (the special bins follow the regular
    ones, in the order of the column's special values); written in place."""
    if special_rows is not None:
        special = special_rows >= 0
        bins[special] = first_special_bin + special_rows[special]
    return bins


def encode_column(values: np.ndarray, options: ColumnOptions) -> EncodedColumn:
    """One column as the core trains it (`encode_values`): float32 values, or int64
    category codes with the infrequent categories merged."""
    categorical = bool(options.categorical)
    values, special_rows = encode_values(values, options.special, not categorical, options.name)
    if not categorical:
        return EncodedColumn(values, special_rows=special_rows, n_special=len(options.special))
    found, codes = factorize(values)
    category_code, merged, codes = group_infrequent(found, codes, options.max_categories)
    n_codes = int(category_code.max()) + 1 if len(found) else 0
    return EncodedColumn(
        codes, n_codes, special_rows, found, category_code, merged, len(options.special)
    )


# -- binning ---------------------------------------------------------------------------------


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


def values_below(ordered: np.ndarray, thresholds: np.ndarray) -> np.ndarray:
    """How many of the ascending `ordered` values lie below each threshold, as
    ``np.searchsorted(ordered, thresholds)`` gives it; float32 values are searched as float32
    (for the largest float32 below each threshold), not widened to float64 in a copy."""
    thresholds = np.asarray(thresholds, dtype=np.float64)
    if ordered.dtype != np.float32:
        return np.searchsorted(ordered, thresholds)
    below = float32_edges(thresholds)
    reached = below.astype(np.float64) == thresholds
    below[reached] = np.nextafter(below[reached], np.float32(-np.inf))
    return np.searchsorted(ordered, below, side="right")


# Up to this many thresholds, a value's bin is counted by comparing blocks of values with each
# threshold in turn (vectorised, no branches): several times faster than a binary search per
# value, whose branches the processor cannot predict. Above it, the search takes fewer steps.
COUNTED_EDGES_MAX = 64
_COUNT_BLOCK = 1 << 16  # values compared at once: the block and its counts stay in cache


def numeric_bins(
    values: np.ndarray, edges32: np.ndarray, n_regular: int, missing_bin: int
) -> np.ndarray:
    """The bin of every float32 value: its regular bin among the ``n_regular`` bins cut by
    ``edges32`` (see `float32_edges`), or ``missing_bin`` for NaN and infinite values and for
    every value of a feature without regular bins.

    Returns
    -------
    ndarray of intp, shape (n_values,)
    """
    if n_regular == 0:
        return np.full(values.shape[0], missing_bin, dtype=np.intp)
    if edges32.size <= COUNTED_EDGES_MAX:
        bins = _edges_below(values, edges32)
    else:
        # Both operands float32: searchsorted makes no float64 copy of the column.
        bins = np.searchsorted(edges32, values, side="left")
    # NaN and the infinities are counted like any value above or below: all go to the
    # missing bin.
    bins[~np.isfinite(values)] = missing_bin
    return bins


def _edges_below(values: np.ndarray, edges32: np.ndarray) -> np.ndarray:
    """The number of thresholds strictly below each value (``searchsorted`` with side
    "left"), at most 255 thresholds."""
    n = values.shape[0]
    bins = np.empty(n, dtype=np.intp)
    count = np.empty(min(n, _COUNT_BLOCK), dtype=np.uint8)
    above = np.empty(count.shape[0], dtype=bool)
    for start in range(0, n, _COUNT_BLOCK):
        block = values[start : start + _COUNT_BLOCK]
        block_count, block_above = count[: block.shape[0]], above[: block.shape[0]]
        block_count.fill(0)
        for edge in edges32:  # float32 scalars: compared in float32, exactly
            np.greater(block, edge, out=block_above)
            block_count += block_above
        bins[start : start + block.shape[0]] = block_count
    return bins


def core_bins_of_rows(fit: ColumnFit, column: EncodedColumn) -> np.ndarray:
    """The bin of every row under the core's fit: its regular bin, or the core's missing bin
    (the last) for missing values, special rows and every row of an untrained fit. The
    native fit's own placement when it returned one (an unsigned integer array), else the
    rows binned here (intp)."""
    if fit.row_bins is not None:
        return fit.row_bins
    return bins_of_values(fit, column, column.values)


def bins_of_values(fit: ColumnFit, column: EncodedColumn, values: np.ndarray) -> np.ndarray:
    """The bins of encoded values (float32 values or category codes) under the core's fit."""
    missing_bin = fit.n_bins - 1
    if column.categorical:
        # Code -1 (a missing category) reads the appended last entry.
        table = np.full(column.n_categories + 1, missing_bin, dtype=np.intp)
        if fit.trained:
            table[:-1] = fit.category_bins
        return table[values]
    return numeric_bins(
        values, float32_edges(fit.edges), missing_bin if fit.trained else 0, missing_bin
    )


def categories_per_bin(column: EncodedColumn, fit: ColumnFit, special: SpecialBins) -> list:
    """The categories of each bin: a special bin holds its special values, the missing bin
    holds none."""
    per_bin: list[list] = [[] for _ in range(fit.n_bins)]
    first_special = fit.n_bins - 1 - len(special)
    for k, values in enumerate(special.values):
        per_bin[first_special + k] = list(values)
    if not fit.trained:
        return per_bin
    bin_of_category = np.asarray(fit.category_bins, dtype=np.intp)[
        np.asarray(column.category_code, dtype=np.intp)
    ]
    for category, bin_index in zip(column.categories, bin_of_category.tolist()):
        # A category without training weight is in no bin: it is scored as an unseen one.
        if bin_index < first_special:
            per_bin[bin_index].append(category)
    return per_bin


# -- categories ------------------------------------------------------------------------------


def _unique_with_codes(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Distinct non-missing values in first-appearance order and the code of each row."""
    known = factorization(values)
    if known is None:
        known = string_codes(values)
    if known is not None:
        return list(known[0]), known[1]
    if values.dtype.kind == "b":
        # Two values at most: read off the bits, no sort and no hashing.
        present = [value for value in (False, True) if (values == value).any()]
        codes = values.astype(np.int64) if len(present) == 2 else np.zeros(len(values), np.int64)
        return present, codes
    if values.dtype.kind in "iu" and "pandas" in sys.modules:
        # Hashed by pandas: one pass, where np.unique sorts every row.
        codes, uniques = sys.modules["pandas"].factorize(values)
        return [python_scalar(u) for u in uniques], codes.astype(np.int64)
    if values.dtype.kind in "biuU":
        uniques, codes = np.unique(values, return_inverse=True)
        return [python_scalar(u) for u in uniques], codes.astype(np.int64).reshape(-1)
    if values.dtype.kind == "f":
        finite = ~np.isnan(values)
        codes = np.full(len(values), -1, dtype=np.int64)
        uniques, inverse = np.unique(values[finite], return_inverse=True)
        codes[finite] = inverse.reshape(-1)
        return [python_scalar(u) for u in uniques], codes
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
        return [python_scalar(u) for u in uniques], codes.astype(np.int64)
    seen: dict[Any, int] = {}
    codes = np.empty(len(values), dtype=np.int64)
    for i, value in enumerate(values):
        codes[i] = -1 if is_missing(value) else seen.setdefault(value, len(seen))
    return list(seen), codes


def factorize(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Categories (sorted when comparable) and the int64 code of each row (-1: missing)."""
    uniques, codes = _unique_with_codes(values)
    try:
        order = sorted(range(len(uniques)), key=uniques.__getitem__)
    except TypeError:
        return uniques, codes
    remap = np.empty(len(uniques) + 1, dtype=np.int64)
    remap[np.asarray(order, dtype=np.int64)] = np.arange(len(uniques))
    remap[-1] = -1
    return [uniques[k] for k in order], remap[codes]


def group_infrequent(
    categories: list[Any], codes: np.ndarray, max_categories: int | None
) -> tuple[np.ndarray, list[Any] | None, np.ndarray]:
    """Keeps the max_categories - 1 most frequent categories and gives the rest one shared
    code, as OneHotEncoder does (ties keep the earlier category).

    Returns the training code of each category (the shared code is the last), the infrequent
    categories (None when nothing is merged) and the new code of each row.
    """
    n = len(categories)
    if max_categories is None or n <= max_categories:
        return np.arange(n, dtype=np.int64), None, codes
    category_code, infrequent = infrequent_categories(
        categories, np.bincount(codes[codes >= 0], minlength=n), max_categories
    )
    row_codes = np.where(codes >= 0, category_code[np.maximum(codes, 0)], -1)
    return category_code, infrequent, row_codes


def infrequent_categories(
    categories: list[Any], counts: np.ndarray, max_categories: int | None
) -> tuple[np.ndarray, list[Any] | None]:
    """`group_infrequent` from the rows of each category: the training code of each category
    and the infrequent categories (None when nothing is merged)."""
    n = len(categories)
    if max_categories is None or n <= max_categories:
        return np.arange(n, dtype=np.int64), None
    by_frequency = np.argsort(-np.asarray(counts), kind="stable")
    kept = np.sort(by_frequency[: max_categories - 1])
    category_code = np.full(n, len(kept), dtype=np.int64)
    category_code[kept] = np.arange(len(kept))
    infrequent = [categories[k] for k in range(n) if category_code[k] == len(kept)]
    return category_code, infrequent


def lookup_bins(
    values: np.ndarray, bin_of: dict[Any, int], missing_bin: int, unseen_bin: int | None = None
) -> np.ndarray:
    """The bin of every row: its category's bin, `missing_bin` for missing values, and
    `unseen_bin` (by default `missing_bin`) for categories not in `bin_of`."""
    unseen_bin = missing_bin if unseen_bin is None else unseen_bin
    uniques, codes = _unique_with_codes(values)
    table = [bin_of.get(value, unseen_bin) for value in uniques] + [missing_bin]
    return np.array(table, dtype=np.int64)[codes]
