"""The figures of a binning, each a small pure function of per-bin arrays: the event rate,
weight of evidence and information value, KS and Gini of a binary target, the explained
variance of a real one, and the population stability index of two distributions over the
same bins.

Binary-target conventions (``non_events`` and ``events`` are the weighted class totals of
each bin):

- WoE of a bin = ln(share of non-events / share of events), with every bin's class weights
  smoothed by ``WOE_SMOOTHING`` (1%) of its own weight, split between the classes as the
  feature's totals are: ``n' = n + a w N / W`` and ``e' = e + a w E / W`` (``n``, ``e``,
  ``w`` the bin's non-event, event and total weight, ``N``, ``E``, ``W`` the feature's over
  all its bins, ``a`` the smoothing). With the bin's shares ``p = n / N``, ``q = e / E`` and
  ``s = w / W`` this is ``WoE = ln((p + a s) / (q + a s))``. Only ratios of weights enter;
  the WoE decreases with the bin's event rate alone (bins whose rates follow a trend have
  WoE that follow it too); a bin without events gets the finite WoE ``ln(1 + W / (a N))``,
  a bin of events only ``-ln(1 + W / (a E))``; a bin at the feature's event rate gets 0.
  An empty bin (no training weight: the missing bin when no value was missing, an unused
  special bin) gets WoE 0 and IV 0, so a value that falls there at `transform` is scored as
  neutral. A feature whose training rows hold one class only carries no evidence: every WoE
  and IV is 0.
- IV = sum over bins of (smoothed share of non-events - smoothed share of events) * WoE,
  that is ``(p - q) * WoE / (1 + a)`` per bin. The smoothing is linear in the class weights,
  so the IV of a binning is a sum of per-bin terms over fixed totals: merging two bins never
  raises it, and merging two bins of one event rate leaves it unchanged. The optimiser
  (src/optimal/information_value.hpp) follows the same rule.
- KS = the largest |cumulative share of events - cumulative share of non-events| over the
  non-empty bins sorted by ascending event rate.
- Gini = 2 * AUC - 1, where each sample is scored by its bin's event rate and tied scores count
  one half.

Population stability index (PSI) of two distributions over the same bins::

    PSI = sum over bins of (new share - training share) * ln(new share / training share)

Shares are weighted shares of the bins. A share below ``PSI_FLOOR`` (1e-4) enters both
factors as ``PSI_FLOOR``: a bin empty on both sides adds nothing, and a bin empty on one side
adds a large but finite term (a bin holding 5% of the new weight and none of the training
weight adds (0.05 - 0.0001) * ln(500) = 0.31). The shares are not renormalised after the
floor. Flags: PSI below 0.1 is "stable", from 0.1 to below 0.25 "moderate", 0.25 and above
"significant".
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = [
    "PSI_FLOOR",
    "PSI_THRESHOLDS",
    "WOE_SMOOTHING",
    "event_rates",
    "explained_variance_share",
    "gini_coefficient",
    "information_value",
    "ks_statistic",
    "psi_flag",
    "psi_terms",
    "woe_and_iv",
]

WOE_SMOOTHING = 0.01


def event_rates(non_events, events):
    """Share of events in each bin's weight; NaN for a bin without weight."""
    non_events = np.asarray(non_events, dtype=np.float64)
    events = np.asarray(events, dtype=np.float64)
    total = non_events + events
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, events / total, np.nan)


def woe_and_iv(non_events, events, total_non_events=None, total_events=None):
    """Weight of evidence and information-value term of each bin (see the module notes).

    The shares are taken over ``total_non_events`` and ``total_events``, by default the sums
    of the bins given; the totals of a whole table are passed when only some of its bins are
    scored (pairs of bins being merged, say).

    Returns
    -------
    woe : ndarray of float64, same shape as the bins
    iv : ndarray of float64, same shape as the bins
        Sum it for the feature's information value.
    """
    non_events = np.asarray(non_events, dtype=np.float64)
    events = np.asarray(events, dtype=np.float64)
    total_n = float(non_events.sum() if total_non_events is None else total_non_events)
    total_e = float(events.sum() if total_events is None else total_events)
    woe = np.zeros(non_events.shape)
    iv = np.zeros(non_events.shape)
    # A bin without weight, and a table without one of the classes, carry no evidence.
    occupied = (non_events + events) > 0
    if not (total_n > 0 and total_e > 0 and occupied.any()):
        return woe, iv
    n, e = non_events[occupied], events[occupied]
    p = n / total_n
    q = e / total_e
    s = WOE_SMOOTHING * (n + e) / (total_n + total_e)
    woe[occupied] = np.log((p + s) / (q + s))
    iv[occupied] = (p - q) * woe[occupied] / (1.0 + WOE_SMOOTHING)
    return woe, iv


def information_value(events: np.ndarray, non_events: np.ndarray) -> float:
    """Information value of bins from their weighted event and non-event counts, by the
    binning tables' convention (`woe_and_iv`)."""
    return float(woe_and_iv(non_events, events)[1].sum())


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
    gap = np.cumsum(events[order]) / total_events - np.cumsum(non_events[order]) / total_non_events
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


PSI_FLOOR = 1e-4
PSI_THRESHOLDS = (0.1, 0.25)


def psi_terms(training_share: Any, new_share: Any) -> np.ndarray:
    """The PSI term of each bin, shares floored at `PSI_FLOOR` (see the module notes).

    Parameters
    ----------
    training_share, new_share : array-like of float, shape (n_bins,)

    Returns
    -------
    ndarray of float64, shape (n_bins,)
    """
    train = np.maximum(np.asarray(training_share, dtype=np.float64), PSI_FLOOR)
    new = np.maximum(np.asarray(new_share, dtype=np.float64), PSI_FLOOR)
    return (new - train) * np.log(new / train)


def psi_flag(psi: float) -> str:
    """ "stable" below 0.1, "moderate" below 0.25, "significant" from 0.25 on."""
    if psi < PSI_THRESHOLDS[0]:
        return "stable"
    return "moderate" if psi < PSI_THRESHOLDS[1] else "significant"
