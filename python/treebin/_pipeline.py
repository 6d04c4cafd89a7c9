"""The column pipeline: encode, fit with the core, bin the training rows, constrain.

Fitting of encoded columns: the pure, picklable unit of work of `TreeBinner.fit`.

`fit_column_block` takes a block of already encoded columns (float32 values, or int64 category
codes with -1 for missing) and the encoded target, and returns one `ColumnFit` per column. It
holds no state and its arguments and results are plain NumPy arrays and dataclasses, so a block
can be shipped to another process or to a Dask worker and its result shipped back.

Bin numbers of float32 values, by the thresholds of a numeric feature.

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

Category codes of a categorical column, at `fit` and at `transform`.

Categories are ordered by value when they can be compared (so the fitted bins do not depend on
the row order), else by first appearance. Missing values (None, NaN, pandas' NA) get code -1.

A column's fitted bins after the scorecard constraints: small bins merged, a monotonic
trend enforced, special bins inserted before the missing bin.

The core has already fitted the column with its special rows set apart (they reached it as
missing values, so they sit in its missing bin and shaped no split). This step only merges
regular bins and splits the missing bin into the special bins and what is really missing.
"""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import joblib
import numpy as np

from . import _native
from ._input import is_missing, to_float32
from ._merge_plans import small_bin_merge_plan, small_unordered_bin_groups, trend_merge_plan
from ._options import SpecialBins, special_bin_of_rows
from ._parallel import column_blocks, uses_local_threads
from ._statistics import bin_statistics, fit_bin_target_stats
from ._warnings import DegenerateColumnWarning


@dataclass(frozen=True)
class EncodedColumn:
    """One table column as the core trains it.

    Attributes
    ----------
    values : ndarray
        float32 values of a numeric column, or int64 category codes (``-1`` for missing) of a
        categorical column.
    n_categories : int
        Number of category codes of a categorical column; ``-1`` for a numeric column.
    """

    values: np.ndarray
    n_categories: int = -1

    @property
    def categorical(self) -> bool:
        return self.n_categories >= 0


@dataclass(frozen=True)
class EncodedTarget:
    """The target and the sample weights shared by every column.

    Attributes
    ----------
    y : ndarray of shape (n_rows, n_outputs)
        uint64 class codes (classification) or float32 values (regression).
    n_classes : list of int or None
        Classes per output as the core sees them (at least 2); None for regression.
    sample_weight : ndarray of shape (n_rows,)
        float32 weights.
    """

    y: np.ndarray
    n_classes: list[int] | None
    sample_weight: np.ndarray


@dataclass(frozen=True)
class FitParams:
    """Growth limits and criterion, resolved from the binner's parameters for one fit."""

    criterion: str
    min_samples_leaf: int = 1
    min_gain: float = 1e-7
    max_depth: int = 0
    max_leaf_nodes: int = 0


@dataclass
class ColumnFit:
    """The fitted bins of one column, as plain NumPy arrays.

    The last bin is the missing bin (NaN, infinite, missing and unseen values).

    Attributes
    ----------
    kind : {"numeric", "categorical"}
    trained : bool
        False when the column had no finite value or no present category; then the missing
        bin is the only bin.
    edges : ndarray of float64 or None
        Numeric: ascending upper edges of the leaf bins but the last; a finite ``x`` is in bin
        ``np.searchsorted(edges, x, side="left")``.
    category_bins : ndarray of uint64 or None
        Categorical: the bin of each category code.
    counts : ndarray of uint64, shape (n_bins,)
    weights : ndarray of float64, shape (n_bins,)
    predictions : ndarray of float64, shape (n_bins, n_outputs)
        The predicted class code or value of each bin; NaN for the missing bin.
    class_weights : list of ndarray of shape (n_bins, n_classes)
        Classification: per output, the total weight of each class in each bin; empty for
        regression.
    """

    kind: str
    trained: bool
    edges: np.ndarray | None
    category_bins: np.ndarray | None
    counts: np.ndarray
    weights: np.ndarray
    predictions: np.ndarray
    class_weights: list[np.ndarray] = field(default_factory=list)

    @property
    def n_bins(self) -> int:
        return len(self.counts)


def fit_column_block(
    columns: Sequence[EncodedColumn],
    target: EncodedTarget,
    params: FitParams,
    n_threads: int = 1,
    progress: Callable[[int], object] | None = None,
) -> list[ColumnFit]:
    """Fits a block of encoded columns against the target.

    Parameters
    ----------
    columns : sequence of EncodedColumn
    target : EncodedTarget
    params : FitParams
    n_threads : int, default=1
        Native threads over the columns of the block; the interpreter lock is released while
        they train.
    progress : callable, optional
        Called from the calling thread with the number of columns finished so far.

    Returns
    -------
    list of ColumnFit
        One per column, in order. A Ctrl-C during the call raises KeyboardInterrupt once the
        threads have stopped.
    """
    raw = _native.fit_columns(
        [column.values for column in columns],
        [column.n_categories for column in columns],
        target.y,
        target.n_classes,
        target.sample_weight,
        params.criterion,
        params.min_samples_leaf,
        params.min_gain,
        params.max_depth,
        params.max_leaf_nodes,
        max(1, n_threads),
        progress,
    )
    return [
        ColumnFit(
            kind="categorical" if column.categorical else "numeric",
            trained=bool(fit["trained"]),
            edges=None if column.categorical else fit["edges"],
            category_bins=fit["category_bins"] if column.categorical else None,
            counts=fit["counts"],
            weights=fit["weights"],
            predictions=fit["predictions"],
            class_weights=list(fit["class_weights"]),
        )
        for column, fit in zip(columns, raw)
    ]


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


@dataclass(frozen=True)
class ColumnConstraints:
    """What to apply to one column; the defaults change nothing."""

    n_special: int = 0
    special_rows: np.ndarray | None = None  # special bin of every training row, -1: none
    trend: str | None = None
    min_bin_share: float | None = None

    @property
    def active(self) -> bool:
        return self.n_special > 0 or self.trend is not None or self.min_bin_share is not None


def bins_of_rows(fit: ColumnFit, column: EncodedColumn, n_regular: int,
                 missing_bin: int) -> np.ndarray:
    """The bin of every row of an encoded column under `fit`: its regular bin among the
    first `n_regular`, or `missing_bin` for missing values, unseen categories and every row
    of an untrained fit."""
    if column.categorical:
        # Code -1 (a missing category) reads the appended last entry.
        table = np.append(fit.category_bins if fit.trained else
                          np.full(column.n_categories, missing_bin), missing_bin)
        return table[column.values].astype(np.intp)
    return numeric_bins(column.values, float32_edges(fit.edges),
                        n_regular if fit.trained else 0, missing_bin)


def regular_bin_of_rows(fit: ColumnFit, column: EncodedColumn) -> np.ndarray:
    """The core's regular bin of every training row, -1 for rows in its missing bin."""
    n_regular = fit.n_bins - 1
    bins = bins_of_rows(fit, column, n_regular, -1)
    bins[bins >= n_regular] = -1
    return bins


def _target_totals(rows_bin, n_bins, target: EncodedTarget, class_weights):
    """Per regular bin, the columns whose rates or means are compared: the weight of each
    class of each output, or the weighted sum of each output."""
    if target.n_classes is not None:
        return np.hstack([table[:n_bins] for table in class_weights])
    inside = rows_bin >= 0
    weight = target.sample_weight[inside].astype(np.float64)
    return np.column_stack(
        [
            np.bincount(
                rows_bin[inside],
                weights=weight * target.y[inside, k].astype(np.float64),
                minlength=n_bins,
            )
            for k in range(target.y.shape[1])
        ]
    )


def constrain_column_fit(
    fit: ColumnFit,
    column: EncodedColumn,
    target: EncodedTarget,
    criterion: str,
    constraints: ColumnConstraints,
) -> ColumnFit:
    """The column's fit with its regular bins merged as the constraints ask and its special
    bins inserted; the same fit when no constraint applies."""
    if not constraints.active:
        return fit
    n_regular = fit.n_bins - 1 if fit.trained else 0
    rows_bin = regular_bin_of_rows(fit, column)
    group_of_bin = np.arange(n_regular)
    if n_regular > 1:
        weights = fit.weights[:n_regular].astype(np.float64)
        totals = _target_totals(rows_bin, n_regular, target, fit.class_weights)
        if constraints.min_bin_share is not None:
            total_weight = float(np.sum(target.sample_weight, dtype=np.float64))
            if column.categorical:
                group_of_bin = small_unordered_bin_groups(
                    weights, totals, constraints.min_bin_share, total_weight
                )
                # The core's last regular bin holds the categories left over ("other"):
                # its group stays last.
                rest = group_of_bin[-1]
                group_of_bin = np.where(
                    group_of_bin == rest,
                    group_of_bin.max(),
                    group_of_bin - (group_of_bin > rest),
                )
            else:
                starts = small_bin_merge_plan(
                    weights, totals, constraints.min_bin_share, total_weight
                )
                group_of_bin = np.repeat(
                    np.arange(starts.size), np.diff(np.append(starts, n_regular))
                )
        if constraints.trend is not None and not column.categorical:
            n_groups = int(group_of_bin.max()) + 1
            grouped_weights = np.bincount(group_of_bin, weights=weights, minlength=n_groups)
            # Binary: the rate of the second class; real: the mean of the one output.
            event_totals = totals[:, -1]
            grouped_totals = np.bincount(group_of_bin, weights=event_totals, minlength=n_groups)
            starts = trend_merge_plan(
                grouped_weights,
                grouped_totals,
                constraints.trend,
                binary=target.n_classes is not None,
            )
            regroup = np.repeat(np.arange(starts.size), np.diff(np.append(starts, n_groups)))
            group_of_bin = regroup[group_of_bin]
    n_groups = int(group_of_bin.max()) + 1 if n_regular else 0
    n_bins = n_groups + constraints.n_special + 1

    row_bins = np.full(rows_bin.shape[0], n_bins - 1, dtype=np.intp)
    regular = rows_bin >= 0
    row_bins[regular] = group_of_bin[rows_bin[regular]]
    if constraints.special_rows is not None:
        special = constraints.special_rows >= 0
        row_bins[special] = n_groups + constraints.special_rows[special]
    stats = bin_statistics(
        row_bins, n_bins, target.y, target.sample_weight, target.n_classes, criterion
    )
    stats.predictions[-1] = np.nan  # the missing bin predicts nothing, as in the core

    # Bins that stay as the core made them keep the core's own figures.
    sizes = np.bincount(group_of_bin, minlength=n_groups)
    for old in np.flatnonzero(sizes[group_of_bin] == 1):
        new = group_of_bin[old]
        stats.counts[new] = fit.counts[old]
        stats.weights[new] = fit.weights[old]
        stats.predictions[new] = fit.predictions[old]
        for table, core_table in zip(stats.class_weights, fit.class_weights):
            table[new] = core_table[old]

    edges, category_bins = fit.edges, fit.category_bins
    if not column.categorical and fit.trained and n_regular:
        first_of_group = np.flatnonzero(np.diff(group_of_bin, prepend=-1))
        edges = np.asarray(fit.edges)[first_of_group[1:] - 1]
    if column.categorical and fit.trained and category_bins is not None:
        old_bins = np.asarray(category_bins, dtype=np.int64)
        remap = np.append(group_of_bin, n_bins - 1)  # the old missing bin stays last
        category_bins = remap[np.minimum(old_bins, n_regular)].astype(category_bins.dtype)
    return ColumnFit(
        kind=fit.kind,
        trained=fit.trained,
        edges=edges,
        category_bins=category_bins,
        counts=stats.counts,
        weights=stats.weights,
        predictions=stats.predictions,
        class_weights=stats.class_weights,
    )


def categories_per_bin(found: list, category_code: np.ndarray, fit: ColumnFit,
                        special: SpecialBins) -> list:
    """The categories of each bin: a special bin holds its special values, the missing bin
    holds none."""
    per_bin: list[list] = [[] for _ in range(fit.n_bins)]
    first_special = fit.n_bins - 1 - len(special)
    for k, values in enumerate(special.values):
        per_bin[first_special + k] = list(values)
    if not fit.trained:
        return per_bin
    for category, code in zip(found, category_code):
        per_bin[int(fit.category_bins[code])].append(category)
    return per_bin


def encode_column(values: np.ndarray, categorical: bool, name: str,
                  max_categories: int | None) -> tuple[EncodedColumn, Any, list | None]:
    """One column as the core trains it. Returns the encoded column and, for a categorical
    one, (the categories found, the training code of each) and the categories merged by
    `max_categories` (None when nothing is merged)."""
    if not categorical:
        return EncodedColumn(to_float32(values, name)), None, None
    found, codes = factorize(values)
    category_code, merged, codes = group_infrequent(found, codes, max_categories)
    n_codes = int(category_code.max()) + 1 if len(found) else 0
    return EncodedColumn(codes, n_codes), (found, category_code), merged


def encode_training_column(
    values: np.ndarray, categorical: bool, name: str, max_categories: int | None,
    special: SpecialBins, trend: str | None, min_bin_share: float | None,
) -> tuple[EncodedColumn, Any, list | None, ColumnConstraints]:
    """One column as the core trains it, with its special rows set apart, and what the
    constraints do with its fit. Returns `encode_column`'s three results and the column's
    `ColumnConstraints`."""
    special_rows = None
    if len(special):
        # Special rows reach the core as missing values: they shape no split.
        if not categorical:
            values = to_float32(values, name)
        special_rows = special_bin_of_rows(values, special, not categorical)
        if categorical:
            values = values.astype(object)
            values[special_rows >= 0] = None
        else:
            values = values.copy()
            values[special_rows >= 0] = np.nan
    constraints = ColumnConstraints(len(special), special_rows, trend, min_bin_share)
    column, found, merged = encode_column(values, categorical, name, max_categories)
    return column, found, merged, constraints


def finish_column_fit(fit: ColumnFit, column: EncodedColumn, constraints: ColumnConstraints,
                      all_rows_target: EncodedTarget | None, criterion: str,
                      recount: bool) -> ColumnFit:
    """The core's fit of a column with the constraints applied (`all_rows_target` is the
    target of every row, zero weights included; unused when no constraint applies) and, when
    rows of zero weight were left out of training (`recount`), its counts taken on every
    row."""
    fit = constrain_column_fit(fit, column, all_rows_target, criterion, constraints)
    if recount:
        counts = np.bincount(training_bins(column, fit, constraints), minlength=fit.n_bins)
        fit = dataclasses.replace(fit, counts=counts.astype(np.int64))
    return fit


def drop_unweighted(column: EncodedColumn, weighted: np.ndarray) -> EncodedColumn:
    """The column without its rows of zero weight."""
    return EncodedColumn(np.ascontiguousarray(column.values[weighted]), column.n_categories)


def target_stats(column: EncodedColumn, fit: ColumnFit, rows: dict,
                 constraints: ColumnConstraints | None = None) -> Any:
    """The target statistics of each bin of a column; `rows` holds "output_kinds",
    "target_outputs" and "sample_weight" for every row."""
    bins = training_bins(column, fit, constraints or ColumnConstraints())
    return fit_bin_target_stats(bins, fit.n_bins, rows["output_kinds"],
                                rows["target_outputs"], rows["sample_weight"])


def training_bins(column: EncodedColumn, fit: ColumnFit,
                   constraints: ColumnConstraints) -> np.ndarray:
    """The bin of every training row of an encoded column."""
    missing_bin = fit.n_bins - 1
    n_regular = 0 if column.categorical or not fit.trained else len(fit.edges) + 1
    bins = bins_of_rows(fit, column, n_regular, missing_bin)
    if constraints.special_rows is not None:
        special = constraints.special_rows >= 0
        bins[special] = missing_bin - constraints.n_special + constraints.special_rows[special]
    return bins


def warn_degenerate(fits: list[ColumnFit], names: list[str], single_value: list[bool],
                     counts: list[np.ndarray], specials: list[SpecialBins]) -> None:
    for fit, name, single, bin_counts, special in zip(fits, names, single_value, counts,
                                                      specials):
        if not fit.trained:
            what = "no category" if fit.kind == "categorical" else "no finite value"
            warnings.warn(f"column {name!r} has {what}{_besides(special)}: "
                          f"{_where_untrained_rows_are(bin_counts, len(special))}",
                          DegenerateColumnWarning, stacklevel=3)
        elif single:
            regular = "one regular bin" if len(special) else "one bin"
            warnings.warn(f"column {name!r} has a single value{_besides(special)}: it gets "
                          f"{regular} besides its {_other_bins(special)}",
                          DegenerateColumnWarning, stacklevel=3)


def _besides(special: SpecialBins) -> str:
    return " besides its special values" if len(special) else ""


def _other_bins(special: SpecialBins) -> str:
    return "special bins and its missing bin" if len(special) else "missing bin"


def _where_untrained_rows_are(bin_counts: np.ndarray, n_special: int) -> str:
    """Where the rows of a column without regular bins went: the special bins and the
    missing bin are all the bins it has."""
    in_special = int(np.sum(bin_counts[len(bin_counts) - 1 - n_special:-1]))
    if in_special == 0:
        return "all its rows are in its missing bin"
    if bin_counts[-1] == 0:
        return "all its rows are in its special bins"
    return "its rows are in its special bins and its missing bin"


def is_single_value(column: EncodedColumn) -> bool:
    """True when a column holds one distinct finite value or one category."""
    if column.categorical:
        return column.n_categories == 1
    finite = column.values[np.isfinite(column.values)]
    return finite.size > 0 and finite.min() == finite.max()


def fit_columns(
    columns: Sequence[EncodedColumn],
    target: EncodedTarget,
    params: FitParams,
    n_jobs: int | None,
    progress: Callable[[int], object] | None = None,
    columns_per_block: int | str = "auto",
) -> list[ColumnFit]:
    """Fits every column, one `ColumnFit` each, in column order. Through a distributed
    backend, the columns go in blocks of `columns_per_block` ("auto": one block per joblib
    worker)."""
    if uses_local_threads():
        threads = joblib.effective_n_jobs(n_jobs)
        return fit_column_block(columns, target, params, n_threads=threads, progress=progress)
    if columns_per_block == "auto":
        blocks = column_blocks(len(columns), joblib.effective_n_jobs(n_jobs))
    else:
        blocks = column_blocks(len(columns), -(-len(columns) // int(columns_per_block)))
    results = joblib.Parallel(n_jobs=n_jobs)(
        joblib.delayed(fit_column_block)([columns[j] for j in block], target, params)
        for block in blocks)
    fits = [fit for block_fits in results for fit in block_fits]
    if progress is not None:
        progress(len(fits))
    return fits
