"""`TreeBinner.fit` of a Dask collection over its row partitions, for tables whose columns do
not fit one worker.

Two passes over the rows, each task holding one partition of X, y and the weights:

1. per partition, a `PartitionDigest`: the rows, the distinct labels of y, what the weights'
   checks need, and per column a mergeable summary: a `QuantileSummary` of a numeric column's
   training values, the rows of each category of a categorical one. The digests are merged
   by a tree reduction, and the client takes from the merged one the target's classes and
   each column's pre-bins (`pre_bin_cuts_from_summary`; categories as in memory, after
   ``max_categories``);
2. per partition, the `PreBinHistogram` of every column at those pre-bins, the target
   encoded with the classes of the whole table; summed by a tree reduction.

The client then finishes every column from its summed histogram with the in-memory code
(`treebin._histogram.finish_histogram`). Only summaries and histograms travel: columns times
pre-bins numbers per partition.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._encoding import encode_column, float32_edges, infrequent_categories, numeric_bins
from .._input import as_frame, read_table
from .._options import resolve_special_values
from .._records import ColumnOptions, FitOutcome, FitSetup, training_rows
from .._statistics import ABSOLUTE_ERROR_CRITERIA, classes_with_weight
from .._target import EncodedY, read_sample_weight
from ._finish import finish_histogram
from ._histogram import PreBinHistogram, PreBinLayout, TargetShape
from ._planner import DaskTable, check_chunk_columns
from ._summary import CategoryCounts, QuantileSummary, pre_bin_cuts_from_summary

__all__ = ["fit_rows"]

# Distinct labels of y gathered in the first pass: a class target has fewer, and a real
# target's type is read from that many of its values.
LABEL_LIMIT = 4096
# Partial results merged by one task of a tree reduction.
FAN_IN = 8


def _refusal(what: str) -> ValueError:
    return ValueError(
        f"{what} cannot be fitted over row partitions; fit with "
        f"dask_split='columns' (whole columns on each worker) or on the table "
        f"in memory"
    )


# -- one partition ---------------------------------------------------------------------------


def _partition_columns(part: Any, n_columns: int) -> list[np.ndarray]:
    if hasattr(part, "columns"):
        return read_table(part, as_frame(part)).columns
    check_chunk_columns(part, n_columns, None)
    return read_table(np.asarray(part), None).columns


def _rows_of(values: Any) -> int:
    return int(np.shape(values)[0]) if hasattr(values, "shape") else len(values)


def _check_lengths(number: int, n_rows: int, y: Any, weights: Any) -> None:
    for name, other in (("y", y), ("sample_weight", weights)):
        if other is not None and _rows_of(other) != n_rows:
            raise ValueError(
                f"partition {number} of X has {n_rows} rows but partition {number} of {name} "
                f"has {_rows_of(other)}: X, y and sample_weight must be split into the same "
                f"row partitions"
            )


def _partition_weights(weights: Any, n_rows: int) -> np.ndarray | None:
    """The partition's weights checked as in memory, but for the checks that concern the
    whole table (some weight positive), which the client makes on the merged digest."""
    if weights is None:
        return None
    values = (
        np.asarray(weights, dtype=np.float64).reshape(-1)
        if not np.isscalar(weights)
        else np.full(n_rows, float(weights))
    )
    if np.any(values.astype(np.float32) > 0):
        return read_sample_weight(values, n_rows)
    # With a positive weight added, only the per-row checks can fail.
    return read_sample_weight(np.append(values, 1.0), n_rows + 1)[:-1]


@dataclass(frozen=True)
class SameFrame:
    """y or the weights given as a column of the frame X's columns are taken from: each
    partition is read once with all of them."""

    name: str
    x_columns: tuple


def _unpack(part: Any, y: Any, weights: Any) -> tuple[Any, Any, Any]:
    """X's, y's and the weights' rows of one partition."""
    if not isinstance(y, SameFrame):
        return part, y, weights
    return (
        part[list(y.x_columns)],
        part[y.name],
        part[weights.name] if isinstance(weights, SameFrame) else weights,
    )


def _one_read(table: DaskTable, y: Any, weights: Any) -> tuple[Any, Any, Any] | None:
    """When X, y and the weights are columns of one Dask DataFrame (`frame[[...]]` and
    `frame[name]`), that frame's partitions holding all of them, and y and the weights as
    `SameFrame` markers; None otherwise. Reading them apart would let Dask shape their
    partitions differently (Parquet reads of few columns are fused)."""
    if not table.is_frame:
        return None
    try:
        from dask.dataframe.dask_expr import new_collection
        from dask.dataframe.dask_expr._expr import Projection
    except ImportError:
        return None

    def parent(collection: Any) -> Any:
        expr = getattr(collection, "expr", None)
        return expr.frame if isinstance(expr, Projection) else None

    root = parent(table.collection)
    if root is None:
        return None
    names = []
    for other in (y, weights):
        if other is None:
            continue
        other_parent = parent(other)
        if (
            other_parent is None
            or other_parent._name != root._name
            or getattr(other, "ndim", 0) != 1
            or other.name not in root.columns
        ):
            return None
        names.append(other.name)
    x_columns = tuple(table.collection.columns)
    frame = new_collection(root)[list(dict.fromkeys([*x_columns, *names]))]
    return (
        list(frame.to_delayed()),
        SameFrame(y.name, x_columns),
        None if weights is None else SameFrame(weights.name, x_columns),
    )


@dataclass(frozen=True)
class PartitionDigest:
    """What the first pass learns of some partitions (mergeable).

    Attributes
    ----------
    n_rows : int
    n_training : int
        The rows of positive weight (every row without weights): the training rows.
    labels : ndarray
        Distinct values of y, at most `LABEL_LIMIT`; `many_labels` when there were more.
    largest_weight, fit_weight : float
        The largest weight, and the total weight in float32 (the weights' global checks).
    numeric : list of QuantileSummary or None
    categories : list of CategoryCounts or None
    """

    n_rows: int
    n_training: int
    labels: np.ndarray
    many_labels: bool
    largest_weight: float
    fit_weight: float
    numeric: list
    categories: list


def digest_partition(
    number: int, part: Any, y: Any, weights: Any, options: Sequence[ColumnOptions]
) -> PartitionDigest:
    """Runs on a worker: the first pass over one partition."""
    part, y, weights = _unpack(part, y, weights)
    n_rows = _rows_of(part)
    _check_lengths(number, n_rows, y, weights)
    checked = _partition_weights(weights, n_rows)
    fit_weight = None if checked is None else checked.astype(np.float32)
    values = np.asarray(y).reshape(-1)
    # The distinct values of the first rows tell a class target (few) from a real one;
    # a real target's NaN and infinities are kept among them, for the client's checks.
    labels = _distinct(values[: 1 << 16])
    if labels.size <= LABEL_LIMIT:
        labels = _distinct(values)
    elif values.dtype.kind == "f" and not np.all(np.isfinite(values)):
        labels = np.append(labels[: LABEL_LIMIT - 1], values[~np.isfinite(values)][:1])
    numeric, categories = [], []
    for values, option in zip(_partition_columns(part, len(options)), options):
        column = encode_column(values, dataclasses.replace(option, max_categories=None))
        if column.categorical:
            codes = column.values[column.values >= 0]
            categories.append(
                CategoryCounts.of_values(
                    column.categories, np.bincount(codes, minlength=len(column.categories))
                )
            )
            numeric.append(None)
        else:
            numeric.append(QuantileSummary.of_values(column.values, fit_weight))
            categories.append(None)
    return PartitionDigest(
        n_rows,
        n_rows if fit_weight is None else int(np.count_nonzero(fit_weight > 0)),
        labels[:LABEL_LIMIT],
        labels.size > LABEL_LIMIT,
        0.0 if checked is None else float(checked.max(initial=0.0)),
        float(n_rows) if fit_weight is None else float(fit_weight.sum(dtype=np.float64)),
        numeric,
        categories,
    )


def _distinct(values: np.ndarray) -> np.ndarray:
    import pandas as pd

    if values.dtype.kind == "O":
        return np.asarray(pd.unique(pd.Series(values, dtype=object)))
    return np.asarray(pd.unique(values))


def merge_digests(*digests: PartitionDigest) -> PartitionDigest:
    labels = _distinct(np.concatenate([d.labels.astype(object) for d in digests]))
    finite = np.array([not (isinstance(v, float) and not np.isfinite(v)) for v in labels])
    if labels.size > LABEL_LIMIT and not finite.all():
        # Past the limit, a non-finite value found in a partition stays for the checks.
        labels = np.append(labels[finite][: LABEL_LIMIT - 1], labels[~finite][:1])
    columns = range(len(digests[0].numeric))
    return PartitionDigest(
        sum(d.n_rows for d in digests),
        sum(d.n_training for d in digests),
        labels[:LABEL_LIMIT],
        any(d.many_labels for d in digests) or labels.size > LABEL_LIMIT,
        max(d.largest_weight for d in digests),
        sum(d.fit_weight for d in digests),
        [
            None
            if digests[0].numeric[j] is None
            else QuantileSummary.merge([d.numeric[j] for d in digests])
            for j in columns
        ],
        [
            None
            if digests[0].categories[j] is None
            else CategoryCounts.merge([d.categories[j] for d in digests])
            for j in columns
        ],
    )


@dataclass(frozen=True)
class HistogramSpec:
    """What the second pass needs besides the data: each column's options and pre-bins,
    and the target's encoding for the whole table."""

    options: list[ColumnOptions]
    layouts: list[PreBinLayout]
    # Categorical columns: category -> training code.
    category_codes: list[dict | None]
    target: EncodedY  # its `y` is empty: the classes, their order and the target's type


def _encode_partition_target(y: Any, target: EncodedY) -> EncodedY:
    values = np.asarray(y).reshape(-1)
    if not target.classification:
        centre = 0.0 if target.centre is None else float(target.centre[0])
        centred = (values.astype(np.float64) - centre).astype(np.float32)
        return EncodedY(centred.reshape(-1, 1), None, None, 1, target.target_type, target.centre)
    import pandas as pd

    codes = pd.Index(np.asarray(target.classes, dtype=object)).get_indexer(values.astype(object))
    return EncodedY(
        codes.astype(np.uint64).reshape(-1, 1),
        target.n_classes,
        target.classes,
        1,
        target.target_type,
    )


def histogram_partition(
    number: int, part: Any, y: Any, weights: Any, spec: HistogramSpec
) -> list[PreBinHistogram]:
    """Runs on a worker: the second pass over one partition, a histogram per column."""
    part, y, weights = _unpack(part, y, weights)
    n_rows = _rows_of(part)
    checked = _partition_weights(weights, n_rows)
    target = _encode_partition_target(y, spec.target)
    real = None if target.classification else np.asarray(y, dtype=np.float64).reshape(-1)
    rows = training_rows(target, real, checked)
    histograms = []
    for values, option, layout, codes in zip(
        _partition_columns(part, len(spec.options)), spec.options, spec.layouts, spec.category_codes
    ):
        column = encode_column(values, dataclasses.replace(option, max_categories=None))
        n_special = len(option.special)
        n_pre = layout.n_pre_bins
        missing = n_pre + n_special
        if column.categorical:
            # The training code of each category found here; code -1 (missing) reads the
            # last entry.
            code_of_local = np.array(
                [codes[c] for c in column.categories] + [missing], dtype=np.intp
            )
            bins = code_of_local[column.values]
        elif rows.stats.weight is None and target.classification:
            histograms.append(
                PreBinHistogram.of_sorted_classes(
                    column.values,
                    n_pre,
                    float32_edges(layout.edges),
                    column.special_rows,
                    n_special,
                    rows.stats.outputs[0],
                    rows.stats.n_classes[0],
                )
            )
            continue
        else:
            bins = numeric_bins(column.values, float32_edges(layout.edges), n_pre, missing)
        if column.special_rows is not None:
            special = column.special_rows >= 0
            bins[special] = n_pre + column.special_rows[special]
        histograms.append(PreBinHistogram.of_rows(bins, missing + 1, rows))
    return histograms


def merge_histograms(*parts: list[PreBinHistogram]) -> list[PreBinHistogram]:
    merged = list(parts[0])
    for part in parts[1:]:
        merged = [a.merged(b) for a, b in zip(merged, part)]
    return merged


# -- the client ------------------------------------------------------------------------------


def tree_reduce(items: list[Any], merge: Callable[..., Any]) -> Any:
    """One Delayed: `items` merged FAN_IN at a time, level by level."""
    from dask import delayed

    while len(items) > 1:
        items = [
            delayed(merge, pure=True)(*items[start : start + FAN_IN])
            if len(items[start : start + FAN_IN]) > 1
            else items[start]
            for start in range(0, len(items), FAN_IN)
        ]
    return items[0]


def _partitions_of(obj: Any, lengths: list[int], name: str, optimize: bool = True) -> list[Any]:
    """One Delayed (or value) per row partition of y or the weights."""
    from dask import delayed

    from ._planner import is_dask_collection

    if obj is None:
        return [None] * len(lengths)
    if is_dask_collection(obj):
        if hasattr(obj, "npartitions"):
            return list(obj.to_delayed(optimize_graph=optimize))
        return list(obj.to_delayed(optimize_graph=optimize).ravel())
    values = np.asarray(obj)
    if values.ndim == 0:
        return [values] * len(lengths)
    if values.shape[0] != sum(lengths):
        raise ValueError(
            f"{name} has {values.shape[0]} rows but X has {sum(lengths)}; they "
            f"must have one row per sample each"
        )
    bounds = np.cumsum([0, *lengths])
    return [
        delayed(values[start:stop], traverse=False) for start, stop in zip(bounds[:-1], bounds[1:])
    ]


def _n_outputs(y: Any) -> int:
    shape = getattr(y, "shape", None)
    if shape is None:
        shape = np.shape(y)
    if len(shape) == 2:
        return 2 if (isinstance(shape[1], float) and math.isnan(shape[1])) else int(shape[1])
    return 1


def partition_lengths(table: DaskTable) -> list[int]:
    """Rows of each partition of X, computed when Dask does not know them."""
    import dask

    known = table.partition_lengths
    if known is not None:
        return list(known)
    return [
        int(n)
        for n in dask.compute(*[dask.delayed(len)(part) for part in table.collection.to_delayed()])
    ]


def fit_rows(
    binner: Any,
    table: DaskTable,
    y: Any,
    sample_weight: Any,
    scratch: Any,
    names: list[str],
    categorical: list[bool],
) -> FitOutcome:
    """Fits `binner`'s parameters over the row partitions of `table` (see the module notes);
    `categorical` holds every column's kind, decided."""
    import dask

    if y is None:
        raise ValueError("TreeBinner needs y: the bins are fitted against a target")
    if _n_outputs(y) > 1:
        raise _refusal("a target of several outputs")
    if binner.strategy == "tree" and binner.min_samples_leaf != 1:
        raise _refusal(
            "min_samples_leaf (the fewest rows of a leaf of a tree grown over pre-bin histograms)"
        )
    feature_names = (
        list(scratch.feature_names_in_) if hasattr(scratch, "feature_names_in_") else None
    )
    kinds = ["categorical" if flag else "numeric" for flag in categorical]
    specials = resolve_special_values(binner.special_values, feature_names, kinds)
    first_options = [
        ColumnOptions(name, flag, special=special)
        for name, flag, special in zip(names, categorical, specials)
    ]

    lengths = None if table.is_frame else table.partition_lengths
    if lengths is None and not (_is_partitioned(y) and _is_partitioned(sample_weight, True)):
        lengths = partition_lengths(table)
    n_parts = table.n_partitions
    one_read = _one_read(table, y, sample_weight)
    if one_read is not None:
        x_parts, y_mark, w_mark = one_read
        y_parts, w_parts = [y_mark] * len(x_parts), [w_mark] * len(x_parts)
    else:
        x_parts = table.column_partitions(range(table.n_columns))
        y_parts = _partitions_of(y, lengths or [0] * n_parts, "y")
        w_parts = _partitions_of(sample_weight, lengths or [0] * n_parts, "sample_weight")
    if not len(x_parts) == len(y_parts) == len(w_parts):
        # Dask reshaped the partitions of some of them (Parquet reads of few columns are
        # fused): the partitions as declared, which line up, are read instead.
        x_parts = table.column_partitions(range(table.n_columns), optimize=False)
        y_parts = _partitions_of(y, lengths or [0] * n_parts, "y", optimize=False)
        w_parts = _partitions_of(
            sample_weight, lengths or [0] * n_parts, "sample_weight", optimize=False
        )
    from dask import delayed

    digest_of = delayed(digest_partition, pure=True)
    digest = tree_reduce(
        [
            digest_of(k, x, yp, wp, first_options)
            for k, (x, yp, wp) in enumerate(zip(x_parts, y_parts, w_parts))
        ],
        merge_digests,
    )
    digest = dask.compute(digest)[0]

    if digest.n_rows == 0:
        raise ValueError("X has 0 rows; fit needs at least one row")
    if sample_weight is not None:
        if digest.largest_weight <= 0:
            read_sample_weight(np.zeros(1), 1)
        if digest.fit_weight <= 0:
            read_sample_weight(np.array([digest.largest_weight]), 1)
    if (
        digest.many_labels
        and digest.labels.dtype.kind != "f"
        and not all(isinstance(v, float) for v in digest.labels)
    ):
        raise _refusal(f"a class target of more than {LABEL_LIMIT} labels")
    sample = _typed(digest.labels)
    # A real target's centre is the median of its distinct values: every partition takes
    # it off in float64 before float32, as the in-memory fit takes off the rows' median.
    sample_rows = binner._encode_target(sample, None, len(sample))
    if digest.many_labels and sample_rows.target.classification:
        raise _refusal(
            f"a class target of more than {LABEL_LIMIT} labels (pass "
            f"target_type='continuous' for a quantity)"
        )
    params = binner._fit_params(sample_rows)
    if params.criterion in ABSOLUTE_ERROR_CRITERIA:
        raise _refusal("the absolute error (whose bins need the rows' medians)")
    if isinstance(binner.min_samples_leaf, float):
        params = dataclasses.replace(
            params, min_samples_leaf=max(1, math.ceil(binner.min_samples_leaf * digest.n_rows))
        )
    target = sample_rows.target
    options = binner._column_options(
        scratch, names, categorical, target.target_type, target.classes, params.strategy
    )
    if any(option.user_splits is not None or option.split_digits is not None for option in options):
        raise _refusal("user_splits or split_digits (bins given or rounded by hand)")
    layouts, category_codes = [], []
    for j, option in enumerate(options):
        layout, codes = _pre_bins(digest, j, option)
        layouts.append(layout)
        category_codes.append(codes)
    spec = HistogramSpec(
        options,
        layouts,
        category_codes,
        dataclasses.replace(target, y=np.zeros((0, 1), dtype=target.y.dtype)),
    )
    shared_spec = delayed(spec, traverse=False)
    histogram_of = delayed(histogram_partition, pure=True)
    histograms = tree_reduce(
        [
            histogram_of(k, x, yp, wp, shared_spec)
            for k, (x, yp, wp) in enumerate(zip(x_parts, y_parts, w_parts))
        ],
        merge_histograms,
    )
    histograms = dask.compute(histograms)[0]
    if (
        target.classification
        and histograms
        and not classes_with_weight([table.sum(axis=0) for table in histograms[0].class_weights])
    ):
        # No evidence to bin by: one regular bin per column, as in memory.
        options = [dataclasses.replace(option, max_n_bins=1) for option in options]
    shape = TargetShape(sample_rows.stats.kinds, sample_rows.stats.n_classes, digest.n_training)
    results = [
        finish_histogram(histogram, layout, option, shape, params)
        for histogram, layout, option in zip(histograms, layouts, options)
    ]
    return FitOutcome(FitSetup(scratch, names, options, sample_rows, params), results)


def _is_partitioned(obj: Any, none_is: bool = False) -> bool:
    from ._planner import is_dask_collection

    return none_is if obj is None else is_dask_collection(obj)


def _typed(labels: np.ndarray) -> np.ndarray:
    """The distinct labels gathered as objects, back in the narrowest dtype NumPy gives
    them (numbers as numbers), so the target's type is read as in memory."""
    if labels.dtype != object or labels.size == 0:
        return labels
    if all(isinstance(v, str) for v in labels):
        return labels
    try:
        typed = np.array(labels.tolist())
    except (TypeError, ValueError):
        return labels
    return typed if typed.dtype.kind in "biuf" else labels


def _pre_bins(
    digest: PartitionDigest, j: int, option: ColumnOptions
) -> tuple[PreBinLayout, dict | None]:
    """The pre-bins of column j from the merged digest, and (categorical) the training code
    of each category."""
    counts = digest.categories[j]
    if counts is None:
        summary = digest.numeric[j]
        edges = pre_bin_cuts_from_summary(summary, option.max_pre_bins)
        n_pre = edges.size + 1 if summary.values.size else 0
        exact = summary.exact and summary.values.size <= option.max_pre_bins
        return PreBinLayout(
            n_pre,
            edges,
            single_value=summary.exact and summary.values.size == 1,
            quantiles=not exact,
        ), None
    categories = list(counts.counts)
    try:
        categories = sorted(categories)
    except TypeError:
        pass  # categories that cannot be compared keep their order of appearance
    rows = np.array([counts.counts[c] for c in categories], dtype=np.int64)
    category_code, infrequent = infrequent_categories(categories, rows, option.max_categories)
    n_codes = int(category_code.max()) + 1 if categories else 0
    return PreBinLayout(
        n_codes, None, categories, category_code, infrequent, single_value=n_codes == 1
    ), {category: int(code) for category, code in zip(categories, category_code)}
