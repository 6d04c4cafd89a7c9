"""The target statistics a fitted binner keeps per bin, and the encodings drawn from them.

At the end of `fit` every training sample's bin is known; the statistics below are taken from
those bins, the target and the sample weights once, and kept as plain arrays (one dict per
feature), so the binning tables, the summaries and the "woe" / "mean" encodings never need
the training data again, and pickle and JSON keep them as they are.

Per feature the dict holds ``"counts"`` and ``"weights"`` (n_bins,), and per output either
``"class_weights"`` (n_bins, n_classes: the weight of each class in each bin) or the real
target's ``"mean"``, ``"std"``, ``"min"`` and ``"max"`` per bin, under ``"outputs"``.
"""

from __future__ import annotations

import numpy as np

from . import _stats

BINARY, MULTICLASS, CONTINUOUS = "binary", "multiclass", "continuous"


def output_kinds(target_type: str, classes_per_output) -> list[str]:
    """The kind of each output: "binary", "multiclass" or "continuous".

    ``classes_per_output`` is a list with the classes of each output (None for a real target).
    An output of several with at most two classes is binary.
    """
    if target_type.startswith("continuous"):
        return [CONTINUOUS] * len(classes_per_output)
    return [BINARY if len(classes) <= 2 else MULTICLASS for classes in classes_per_output]


def fit_bin_target_stats(bins, n_bins, kinds, outputs, sample_weight) -> dict:
    """The statistics of one feature.

    Parameters
    ----------
    bins : ndarray of int, shape (n_rows,)
        Bin of each training sample.
    n_bins : int
    kinds : list of str
        Kind of each output.
    outputs : list
        Per output: a pair (class index of each sample, number of classes) for a class
        output, or the real target values (n_rows,).
    sample_weight : ndarray of float64, shape (n_rows,)
    """
    counts, weights = _stats.bin_counts_and_weights(bins, n_bins, sample_weight)
    per_output = []
    for kind, values in zip(kinds, outputs):
        if kind == CONTINUOUS:
            per_output.append(_stats.bin_value_stats(bins, n_bins, values, sample_weight))
        else:
            codes, n_classes = values
            per_output.append({"class_weights": _stats.bin_class_weights(
                bins, n_bins, codes, n_classes, sample_weight)})
    return {"counts": counts, "weights": weights, "outputs": per_output}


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
    variance = float(np.sum(w * (std_b ** 2 + (mean_b - mean) ** 2)) / total_weight)
    return {"mean": mean, "std": float(np.sqrt(variance)),
            "min": float(np.nanmin(stats["min"])), "max": float(np.nanmax(stats["max"]))}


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
            return _stats.woe_and_iv(non_events, events)[0][:, None]
        overall = _stats.event_rates([non_events.sum()], [events.sum()])[0]
        rates = _stats.event_rates(non_events, events)
        return np.where(np.isnan(rates), overall, rates)[:, None]
    bin_weights = class_weights.sum(axis=1, keepdims=True)
    overall = class_weights.sum(axis=0) / class_weights.sum()
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = class_weights / bin_weights
    return np.where(bin_weights > 0, rates, overall[None, :])
