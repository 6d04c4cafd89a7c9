"""Per-bin target statistics, computed from the training samples and their bins.

Everything here works on plain NumPy arrays: ``bins`` holds the bin of each training sample
(``0 <= bins < n_bins``), ``sample_weight`` its weight. The functions that take per-bin
``non_events`` / ``events`` work on the weighted class totals of a binary target.

Binary-target conventions:

- WoE of a bin = ln(share of non-events / share of events). A bin where either class total is
  zero gets 0.5 added to both, and the shares are then taken over the smoothed totals of all
  bins. An empty bin (no training weight) counts as 0.5 non-events against 0.5 events: it
  takes part in those totals and in the IV like any other bin.
- IV = sum over bins of (share of non-events - share of events) * WoE.
- KS = the largest |cumulative share of events - cumulative share of non-events| over the
  non-empty bins sorted by ascending event rate.
- Gini = 2 * AUC - 1, where each sample is scored by its bin's event rate and tied scores count
  one half.
"""

from __future__ import annotations

import numpy as np

# Added to both class totals of a bin where either is zero, before WoE shares are taken.
WOE_SMOOTHING = 0.5


def bin_counts_and_weights(bins, n_bins, sample_weight):
    """Number of samples and total weight of each bin.

    Returns
    -------
    counts : ndarray of int64, shape (n_bins,)
    weights : ndarray of float64, shape (n_bins,)
    """
    bins = np.asarray(bins, dtype=np.intp)
    counts = np.bincount(bins, minlength=n_bins).astype(np.int64)
    weights = np.bincount(bins, weights=np.asarray(sample_weight, dtype=np.float64),
                          minlength=n_bins)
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
    totals = np.bincount(cell, weights=np.asarray(sample_weight, dtype=np.float64),
                         minlength=n_bins * n_classes)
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
    values = np.asarray(values, dtype=np.float64)
    sample_weight = np.asarray(sample_weight, dtype=np.float64)
    counts = np.bincount(bins, minlength=n_bins)
    weights = np.bincount(bins, weights=sample_weight, minlength=n_bins)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.bincount(bins, weights=sample_weight * values, minlength=n_bins) / weights
        # Two passes: squared deviations from the bin mean, not E[y^2] - E[y]^2, which loses
        # every digit when the mean is large against the spread.
        deviation = values - mean[bins]
        variance = np.bincount(bins, weights=sample_weight * deviation * deviation,
                               minlength=n_bins) / weights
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


def event_rates(non_events, events):
    """Share of events in each bin's weight; NaN for a bin without weight."""
    non_events = np.asarray(non_events, dtype=np.float64)
    events = np.asarray(events, dtype=np.float64)
    total = non_events + events
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, events / total, np.nan)


def woe_and_iv(non_events, events):
    """Weight of evidence and information-value term of each bin (see the module notes).

    Returns
    -------
    woe : ndarray of float64, shape (n_bins,)
    iv : ndarray of float64, shape (n_bins,)
        Sum it for the feature's information value.
    """
    non_events = np.asarray(non_events, dtype=np.float64)
    events = np.asarray(events, dtype=np.float64)
    # An empty bin has both totals zero, so it is smoothed to 0.5 against 0.5 and counts in
    # the totals below like any other bin.
    needs_smoothing = (non_events == 0) | (events == 0)
    smoothed_non_events = np.where(needs_smoothing, non_events + WOE_SMOOTHING, non_events)
    smoothed_events = np.where(needs_smoothing, events + WOE_SMOOTHING, events)
    share_non_events = smoothed_non_events / smoothed_non_events.sum()
    share_events = smoothed_events / smoothed_events.sum()
    woe = np.log(share_non_events / share_events)
    iv = (share_non_events - share_events) * woe
    return woe, iv


def ks_statistic(non_events, events):
    """Kolmogorov-Smirnov statistic of the bins ranked by ascending event rate.

    Empty bins are left out; NaN when either class has no weight.
    """
    non_events, events, order = _ranked_occupied_bins(non_events, events)
    total_non_events, total_events = non_events.sum(), events.sum()
    if total_non_events <= 0 or total_events <= 0:
        return float("nan")
    # Bins with the same event rate move both cumulative curves along one straight line, so
    # their order among themselves cannot change the largest gap.
    gap = (np.cumsum(events[order]) / total_events
           - np.cumsum(non_events[order]) / total_non_events)
    return float(np.max(np.abs(gap)))


def gini_coefficient(non_events, events):
    """Gini = 2 * AUC - 1 of the samples scored by their bin's event rate.

    AUC is the weighted probability that an event outranks a non-event, ties counting one
    half. Empty bins are left out; NaN when either class has no weight.
    """
    non_events, events, order = _ranked_occupied_bins(non_events, events)
    total_non_events, total_events = non_events.sum(), events.sum()
    if total_non_events <= 0 or total_events <= 0:
        return float("nan")
    rates = events / (events + non_events)
    # Bins of equal rate form one tied score: merge them before counting pairs.
    unique_rates, group = np.unique(rates, return_inverse=True)
    group_events = np.bincount(group, weights=events, minlength=len(unique_rates))
    group_non_events = np.bincount(group, weights=non_events, minlength=len(unique_rates))
    non_events_below = np.cumsum(group_non_events) - group_non_events
    concordant = np.sum(group_events * (non_events_below + 0.5 * group_non_events))
    auc = concordant / (total_events * total_non_events)
    return float(2.0 * auc - 1.0)


def explained_variance_share(weights, stds, total_std):
    """Share of the target's weighted variance explained by the bin means.

    1 - (within-bin variance) / (total variance); bins without weight are left out. NaN when
    the target does not vary.
    """
    weights = np.asarray(weights, dtype=np.float64)
    occupied = weights > 0
    total_variance = total_std * total_std
    if not total_variance > 0:
        return float("nan")
    within = np.sum(weights[occupied] * np.asarray(stds)[occupied] ** 2) / weights[occupied].sum()
    return float(1.0 - within / total_variance)


def _ranked_occupied_bins(non_events, events):
    non_events = np.asarray(non_events, dtype=np.float64)
    events = np.asarray(events, dtype=np.float64)
    occupied = (non_events + events) > 0
    non_events, events = non_events[occupied], events[occupied]
    order = np.argsort(events / (events + non_events), kind="stable")
    return non_events, events, order
