"""Per-bin counts, weights, class weights and predictions recomputed from the training rows.

Used for the bins that the core did not make as they stand: merged regular bins and special
bins. Predictions follow the core's rules: the first class of largest weight, the weighted
mean narrowed to float32, or the weighted median.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._stats import bin_class_weights, bin_counts_and_weights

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
    counts, weights = bin_counts_and_weights(bins, n_bins, weight)
    counts = counts.astype(np.uint64)
    n_outputs = y.shape[1]
    predictions = np.full((n_bins, n_outputs), np.nan)
    has_weight = weights > 0
    class_weights = []
    if n_classes is not None:
        for output, n_class in enumerate(n_classes):
            table = bin_class_weights(bins, n_bins, y[:, output], n_class, weight)
            class_weights.append(table)
            # argmax takes the first of equal maxima, as the core does.
            predictions[has_weight, output] = np.argmax(table[has_weight], axis=1)
    elif criterion in ABSOLUTE_ERROR_CRITERIA:
        for b in np.flatnonzero(has_weight):
            rows = bins == b
            for output in range(n_outputs):
                # The core stores its medians as float32.
                predictions[b, output] = np.float32(
                    weighted_median(y[rows, output], weight[rows])
                )
    else:
        for output in range(n_outputs):
            sums = np.bincount(
                bins, weights=weight * y[:, output].astype(np.float64), minlength=n_bins
            )
            # The core narrows its means to float32.
            predictions[has_weight, output] = (
                (sums[has_weight] / weights[has_weight]).astype(np.float32).astype(np.float64)
            )
    return BinStatistics(counts, weights, predictions, class_weights)
