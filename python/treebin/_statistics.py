"""Per-bin statistics: the sums of the rows in each bin, and the figures kept from them.

Everything here works on plain NumPy arrays: ``bins`` holds the bin of each row
(``0 <= bins < n_bins``), ``sample_weight`` its weight. The per-bin sums of a column are taken
once (`column_statistics` from its rows' bins, or added up from its pre-bins' table,
`treebin._records.PreBinTable`) and kept with the fitted binner, so the binning tables,
summaries and the "woe" / "mean" encodings never need the training data again, and pickle and
JSON keep them as they are. Per feature the dict holds ``"counts"`` and ``"weights"``
(n_bins,), and per output either ``"class_weights"`` (n_bins, n_classes: the weight of each
class in each bin) or the real target's ``"mean"``, ``"std"``, ``"min"`` and ``"max"`` per
bin, under ``"outputs"``.

The bins' own figures as the core takes them (`BinStatistics`: float32 weights and targets,
predictions by the core's rules: the first class of largest weight, the weighted mean
narrowed to float32, or the weighted median) come from the same pass. The figures drawn from
the sums (WoE, IV, KS, Gini, PSI) are in `treebin._metrics`.
"""

from __future__ import annotations

import functools
import warnings
from dataclasses import dataclass

import numpy as np

from ._metrics import event_rates, woe_and_iv
from ._warnings import DegenerateTargetWarning


def bin_counts_and_weights(bins, n_bins, sample_weight):
    """Number of samples and total weight of each bin.

    Returns
    -------
    counts : ndarray of int64, shape (n_bins,)
    weights : ndarray of float64, shape (n_bins,)
    """
    bins = np.asarray(bins, dtype=np.intp)
    counts = np.bincount(bins, minlength=n_bins).astype(np.int64)
    weights = np.bincount(
        bins, weights=np.asarray(sample_weight, dtype=np.float64), minlength=n_bins
    )
    return counts, weights


def bin_class_weights(bins, n_bins, class_codes, n_classes, sample_weight):
    """Total weight of each class in each bin.

    ``class_codes`` holds each sample's class as an index into the output's classes.

    Returns
    -------
    ndarray of float64, shape (n_bins, n_classes)
    """
    bins = np.asarray(bins, dtype=np.intp)
    class_codes = np.asarray(class_codes, dtype=np.intp)
    cell = bins * n_classes + class_codes
    totals = np.bincount(
        cell, weights=np.asarray(sample_weight, dtype=np.float64), minlength=n_bins * n_classes
    )
    return totals.reshape(n_bins, n_classes)


def bin_value_stats(bins, n_bins, values, sample_weight):
    """Weighted mean, weighted population std (ddof 0), min and max of a real target per bin.

    A bin without samples gets NaN everywhere; a bin whose samples all weigh 0 gets NaN for
    its mean and std but keeps the min and max of its values.

    Returns
    -------
    dict with keys "mean", "std", "min", "max", each an ndarray of float64, shape (n_bins,)
    """
    bins = np.asarray(bins, dtype=np.intp)
    sample_weight = np.asarray(sample_weight, dtype=np.float64)
    counts, weights = bin_counts_and_weights(bins, n_bins, sample_weight)
    return _bin_value_stats(bins, n_bins, values, sample_weight, counts, weights)


def _bin_value_stats(bins, n_bins, values, weight, counts, weights):
    """`bin_value_stats` from the bins' counts and weights; ``weight`` None: every weight 1."""
    values = np.asarray(values, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        weighted = values if weight is None else weight * values
        mean = np.bincount(bins, weights=weighted, minlength=n_bins) / weights
        # Two passes: squared deviations from the bin mean, not E[y^2] - E[y]^2, which loses
        # every digit when the mean is large against the spread.
        deviation = values - mean[bins]
        squares = deviation * deviation if weight is None else weight * deviation
        if weight is not None:
            squares *= deviation  # (w * d) * d, in this order
        variance = np.bincount(bins, weights=squares, minlength=n_bins) / weights
    low = np.full(n_bins, np.inf)
    high = np.full(n_bins, -np.inf)
    np.minimum.at(low, bins, values)
    np.maximum.at(high, bins, values)
    empty = counts == 0
    low[empty] = np.nan
    high[empty] = np.nan
    return {"mean": mean, "std": np.sqrt(variance), "min": low, "max": high}


def value_stats(values, sample_weight):
    """Weighted mean, weighted population std, min and max of all values (NaN when empty)."""
    values = np.asarray(values, dtype=np.float64)
    stats = bin_value_stats(np.zeros(len(values), dtype=np.intp), 1, values, sample_weight)
    return {name: float(column[0]) for name, column in stats.items()}


ABSOLUTE_ERROR_CRITERIA = ("absolute_error", "mae")


@dataclass
class BinStatistics:
    counts: np.ndarray  # uint64, (n_bins,)
    weights: np.ndarray  # float64, (n_bins,)
    predictions: np.ndarray  # float64, (n_bins, n_outputs); NaN where a bin has no weight
    class_weights: list[np.ndarray]  # per output (n_bins, n_classes); empty for real targets


def weighted_median(values: np.ndarray, weights: np.ndarray) -> float:
    """The first value (in ascending order) at which the cumulative weight exceeds half the
    total, strictly; the midpoint with the value before it when the weight before it is half
    the total (to 1e-12)."""
    order = np.argsort(values, kind="stable")
    values = np.asarray(values, dtype=np.float64)[order]
    cumulative = np.cumsum(np.asarray(weights, dtype=np.float64)[order])
    half = cumulative[-1] * 0.5
    k = int(np.searchsorted(cumulative, half, side="right"))
    k = min(k, values.size - 1)
    before = cumulative[k - 1] if k > 0 else 0.0
    if k > 0 and abs(before - half) <= 1e-12:
        return float((values[k - 1] + values[k]) * 0.5)
    return float(values[k])


def bin_statistics(
    bins: np.ndarray,
    n_bins: int,
    y: np.ndarray,
    sample_weight: np.ndarray,
    n_classes: list[int] | None,
    criterion: str,
) -> BinStatistics:
    """Statistics of every bin from the bin of every training row.

    ``y`` has one column per output: class codes (``n_classes`` given) or real values.
    """
    bins = np.asarray(bins, dtype=np.intp)
    weight = np.asarray(sample_weight, dtype=np.float64)
    counts = np.bincount(bins, minlength=n_bins)
    weights = np.bincount(bins, weights=weight, minlength=n_bins)
    class_weights = (
        []
        if n_classes is None
        else [
            _class_table(
                bins * n_class + np.asarray(y[:, k], dtype=np.intp), n_bins, n_class, weight
            )
            for k, n_class in enumerate(n_classes)
        ]
    )
    return _fit_figures(
        bins,
        n_bins,
        counts,
        weights,
        class_weights,
        None if n_classes is not None else y,
        weight,
        y.shape[1],
        criterion,
    )


def _weight_sums(bins, n_bins, weight, counts):
    """Total weight of each bin; ``weight`` None: every weight is 1, the sums are the counts
    (exact in float64 below 2**53 rows)."""
    if weight is None:
        return counts.astype(np.float64)
    return np.bincount(bins, weights=weight, minlength=n_bins)


def _cells(bins, codes, n_classes):
    """``bin * n_classes + class`` of every row."""
    cells = bins * n_classes
    cells += codes
    return cells


def _class_table(cells, n_bins, n_classes, weight):
    """Total weight of each (bin, class) cell; ``cells`` holds ``bin * n_classes + class``."""
    size = n_bins * n_classes
    if weight is None:
        totals = np.bincount(cells, minlength=size).astype(np.float64)
    else:
        totals = np.bincount(cells, weights=weight, minlength=size)
    return totals.reshape(n_bins, n_classes)


def _fit_figures(
    bins,
    n_bins,
    counts,
    weights,
    class_weights,
    values,
    weight,
    n_outputs,
    criterion,
    weighted_values=None,
) -> BinStatistics:
    """The bins' counts, weights, class weights and the predictions the core's rules give:
    the first class of largest weight, the weighted mean narrowed to float32, or the weighted
    median (stored as float32). ``values``: the real target the trees saw (None for
    classes); ``weight`` None: every weight is 1; ``weighted_values``: ``weight * values``
    per output in float64, when already at hand."""
    if criterion in ABSOLUTE_ERROR_CRITERIA and not class_weights:
        predictions = np.full((n_bins, n_outputs), np.nan)
        row_weight = np.ones(len(bins)) if weight is None else weight
        for b in np.flatnonzero(weights > 0):
            rows = bins == b
            for output in range(n_outputs):
                # The core stores its medians as float32.
                predictions[b, output] = np.float32(
                    weighted_median(values[rows, output], row_weight[rows])
                )
        return BinStatistics(counts.astype(np.uint64), weights, predictions, class_weights)
    sums = []
    if not class_weights:
        for output in range(n_outputs):
            if weighted_values is not None:
                target = weighted_values[output]
            else:
                target = values[:, output].astype(np.float64)
                if weight is not None:
                    target = weight * target
            sums.append(np.bincount(bins, weights=target, minlength=n_bins))
    return BinStatistics(
        counts.astype(np.uint64),
        weights,
        bin_predictions(weights, class_weights, sums),
        class_weights,
    )


def bin_predictions(
    weights: np.ndarray, class_weights: list[np.ndarray], sums: list[np.ndarray]
) -> np.ndarray:
    """The prediction of each bin from its sums, as the core takes it: the first class of
    largest weight per output, or (real targets) the weighted mean of each output narrowed to
    float32 from its weighted sum; NaN where a bin has no weight."""
    n_outputs = len(class_weights) or len(sums)
    predictions = np.full((len(weights), n_outputs), np.nan)
    has_weight = weights > 0
    for output, table in enumerate(class_weights):
        # argmax takes the first of equal maxima, as the core does.
        predictions[has_weight, output] = np.argmax(table[has_weight], axis=1)
    for output, total in enumerate(sums):
        # The core narrows its means to float32.
        predictions[has_weight, output] = (
            (total[has_weight] / weights[has_weight]).astype(np.float32).astype(np.float64)
        )
    return predictions


@dataclass(frozen=True)
class RowTargets:
    """What the per-bin statistics read of every row; shared by every column of a fit.

    Attributes
    ----------
    kinds : list of str
        Kind of each output.
    outputs : list of ndarray
        Per output: the intp class index of each row, or the real values in float64 (as
        given, not the float32 the trees see).
    n_classes : list of int or None
        Classes per output (at least 2); None for a real target.
    weight : ndarray or None
        The sample weights as given; None when every weight is 1.
    fit_values : ndarray or None
        Real targets: the float32 values the trees saw, shape (n_rows, n_outputs).
    fit_weight : ndarray or None
        The float32 weights the trees saw; None when every weight is 1, and `weight` itself
        when both hold the same numbers (so their sums are taken once).
    """

    kinds: list[str]
    outputs: list[np.ndarray]
    n_classes: list[int] | None
    weight: np.ndarray | None
    fit_values: np.ndarray | None
    fit_weight: np.ndarray | None

    @functools.cached_property
    def weighted_fit_values(self) -> list[np.ndarray]:
        """Real targets: per output, each row's float32 value times its float32 weight, in
        float64; converted once per fit, for every column whose bins are regrouped."""
        products = []
        for k in range(self.fit_values.shape[1]):
            values = self.fit_values[:, k].astype(np.float64)
            if self.fit_weight is not None:
                values *= self.fit_weight
            products.append(values)
        return products


@dataclass
class ColumnStatistics:
    """Everything one pass over a column's rows and their bins gives.

    Attributes
    ----------
    target_stats : dict
        The feature's target statistics (see the module notes), weights as given.
    fitted : BinStatistics or None
        The bins' counts, weights, class weights and predictions taken as the core takes
        them (float32 weights and targets); None when not asked for.
    """

    target_stats: dict
    fitted: BinStatistics | None


def column_statistics(
    bins, n_bins, rows: RowTargets, criterion: str | None = None
) -> ColumnStatistics:
    """The per-bin statistics of one column from the bin of every row, each per-bin sum
    taken once; with `criterion`, also the bins' figures as the core takes them."""
    bins = np.asarray(bins, dtype=np.intp)
    classes = rows.n_classes is not None
    first_cells = None
    if classes:
        # The rows of each (bin, class) cell of the first output also give the rows of each
        # bin, and with unit weights its class weights: one pass for all three.
        first_cells = _cells(bins, rows.outputs[0], rows.n_classes[0])
        cell_counts = np.bincount(first_cells, minlength=n_bins * rows.n_classes[0])
        counts = cell_counts.reshape(n_bins, -1).sum(axis=1)
    else:
        counts = np.bincount(bins, minlength=n_bins)
    weights = _weight_sums(bins, n_bins, rows.weight, counts)
    shared = rows.fit_weight is rows.weight
    per_output = []
    fit_tables = []
    for k, (kind, values) in enumerate(zip(rows.kinds, rows.outputs)):
        if kind == CONTINUOUS:
            per_output.append(_bin_value_stats(bins, n_bins, values, rows.weight, counts, weights))
            continue
        n_class = rows.n_classes[k]
        cells = first_cells if k == 0 else _cells(bins, values, n_class)
        if k == 0 and rows.weight is None:
            table = cell_counts.astype(np.float64).reshape(n_bins, n_class)
        else:
            table = _class_table(cells, n_bins, n_class, rows.weight)
        per_output.append({"class_weights": table})
        if criterion is not None:
            fit_tables.append(
                table if shared else _class_table(cells, n_bins, n_class, rows.fit_weight)
            )
    target_stats = {"counts": counts.astype(np.int64), "weights": weights, "outputs": per_output}
    if criterion is None:
        return ColumnStatistics(target_stats, None)
    fit_weights = weights if shared else _weight_sums(bins, n_bins, rows.fit_weight, counts)
    weighted_values = (
        rows.weighted_fit_values
        if rows.fit_values is not None and criterion not in ABSOLUTE_ERROR_CRITERIA
        else None
    )
    fitted = _fit_figures(
        bins,
        n_bins,
        counts,
        fit_weights,
        fit_tables,
        rows.fit_values,
        rows.fit_weight,
        len(rows.outputs),
        criterion,
        weighted_values,
    )
    return ColumnStatistics(target_stats, fitted)


BINARY, MULTICLASS, CONTINUOUS = "binary", "multiclass", "continuous"


def classes_per_output(classes, n_outputs: int) -> list:
    """The classes of each output from a binner's ``classes_`` (one array, or one per output
    when there are several); None for each output of a real target."""
    if classes is None:
        return [None] * n_outputs
    return [classes] if n_outputs == 1 else list(classes)


def output_kinds(target_type: str, classes_per_output) -> list[str]:
    """The kind of each output: "binary", "multiclass" or "continuous".

    ``classes_per_output`` is a list with the classes of each output (None for a real target).
    An output of several with at most two classes is binary.
    """
    if target_type.startswith("continuous"):
        return [CONTINUOUS] * len(classes_per_output)
    return [BINARY if len(classes) <= 2 else MULTICLASS for classes in classes_per_output]


def continuous_totals(weights, stats) -> dict:
    """Mean, std, min and max of all training samples, from the per-bin figures.

    The variance adds the bins' own variances to the spread of their means (the law of total
    variance), so nothing is re-read from the data.
    """
    weights = np.asarray(weights, dtype=np.float64)
    occupied = weights > 0
    total_weight = weights[occupied].sum()
    if not total_weight > 0:
        return {"mean": np.nan, "std": np.nan, "min": np.nan, "max": np.nan}
    w = weights[occupied]
    mean_b, std_b = stats["mean"][occupied], stats["std"][occupied]
    mean = float(np.sum(w * mean_b) / total_weight)
    variance = float(np.sum(w * (std_b**2 + (mean_b - mean) ** 2)) / total_weight)
    return {
        "mean": mean,
        "std": float(np.sqrt(variance)),
        "min": float(np.nanmin(stats["min"])),
        "max": float(np.nanmax(stats["max"])),
    }


def encoding_columns(stats: dict, output: int, kind: str, encode: str) -> np.ndarray:
    """Per-bin values of the "woe" or "mean" encoding of one output, shape (n_bins, k).

    "woe": the bins' WoE (one column). "mean": the event rate (binary), the rate of each class
    (multiclass) or the mean (real target); a bin without training weight takes the rate or
    mean of all training samples, so models never see NaN.
    """
    out = stats["outputs"][output]
    if kind == CONTINUOUS:
        totals = continuous_totals(stats["weights"], out)
        column = np.where(np.isnan(out["mean"]), totals["mean"], out["mean"])
        return column[:, None]
    class_weights = np.asarray(out["class_weights"], dtype=np.float64)
    if kind == BINARY:
        non_events, events = class_weights[:, 0], class_weights[:, 1]
        if encode == "woe":
            return woe_and_iv(non_events, events)[0][:, None]
        overall = event_rates([non_events.sum()], [events.sum()])[0]
        rates = event_rates(non_events, events)
        return np.where(np.isnan(rates), overall, rates)[:, None]
    bin_weights = class_weights.sum(axis=1, keepdims=True)
    overall = class_weights.sum(axis=0) / class_weights.sum()
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = class_weights / bin_weights
    return np.where(bin_weights > 0, rates, overall[None, :])


def classes_with_weight(class_totals: list[np.ndarray]) -> bool:
    """`_classes_with_weight` from the total weight of each class of each output."""
    if any(np.count_nonzero(totals > 0) < 2 for totals in class_totals):
        warnings.warn(
            "y has fewer than two classes of positive weight: there is nothing to bin "
            "by, so every column gets one regular bin (information value 0); give rows "
            "of both classes some weight",
            DegenerateTargetWarning,
            stacklevel=7,
        )
        return False
    return True
