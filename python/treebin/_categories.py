"""Category codes of a categorical column, at `fit` and at `transform`.

Categories are ordered by value when they can be compared (so the fitted bins do not depend on
the row order), else by first appearance. Missing values (None, NaN, pandas' NA) get code -1.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ._table import is_missing

__all__ = ["factorize", "group_infrequent", "lookup_bins"]


def _python_scalar(value: Any) -> Any:
    """NumPy scalars as the Python scalars they stand for, so categories are plain objects."""
    return value.item() if isinstance(value, np.generic) else value


def _unique_with_codes(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Distinct non-missing values in first-appearance order and the code of each row."""
    if values.dtype.kind in "biuU":
        uniques, codes = np.unique(values, return_inverse=True)
        return [_python_scalar(u) for u in uniques], codes.astype(np.int64).reshape(-1)
    if values.dtype.kind == "f":
        finite = ~np.isnan(values)
        codes = np.full(len(values), -1, dtype=np.int64)
        uniques, inverse = np.unique(values[finite], return_inverse=True)
        codes[finite] = inverse.reshape(-1)
        return [_python_scalar(u) for u in uniques], codes
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
        return [_python_scalar(u) for u in uniques], codes.astype(np.int64)
    seen: dict[Any, int] = {}
    codes = np.empty(len(values), dtype=np.int64)
    for i, value in enumerate(values):
        codes[i] = -1 if is_missing(value) else seen.setdefault(value, len(seen))
    return list(seen), codes


def factorize(values: np.ndarray) -> tuple[list[Any], np.ndarray]:
    """Categories (sorted when comparable) and the int64 code of each row (-1: missing)."""
    uniques, codes = _unique_with_codes(values)
    try:
        order = sorted(range(len(uniques)), key=lambda k: uniques[k])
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
    identity = np.arange(n, dtype=np.int64)
    if max_categories is None or n <= max_categories:
        return identity, None, codes
    counts = np.bincount(codes[codes >= 0], minlength=n)
    by_frequency = np.argsort(-counts, kind="stable")
    kept = np.sort(by_frequency[: max_categories - 1])
    category_code = np.full(n, len(kept), dtype=np.int64)
    category_code[kept] = np.arange(len(kept))
    infrequent = [categories[k] for k in range(n) if category_code[k] == len(kept)]
    row_codes = np.where(codes >= 0, category_code[np.maximum(codes, 0)], -1)
    return category_code, infrequent, row_codes


def lookup_bins(values: np.ndarray, bin_of: dict[Any, int], missing_bin: int) -> np.ndarray:
    """The bin of every row: its category's bin, or `missing_bin` for missing and unseen
    categories."""
    uniques, codes = _unique_with_codes(values)
    table = np.empty(len(uniques) + 1, dtype=np.int64)
    for k, value in enumerate(uniques):
        table[k] = bin_of.get(value, missing_bin)
    table[-1] = missing_bin
    return table[codes]
