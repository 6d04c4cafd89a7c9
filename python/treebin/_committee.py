"""What a credit committee reads off a scorecard: the points of each row per feature, the
reasons a row scores low, and the gains table of a set of scored rows.

Plain NumPy in and out: `Scorecard` turns the results into frames.
"""

from __future__ import annotations

import numpy as np

# Relative drop of the ranking power (Gini, or AUC - 0.5, or KS) on new data from which a
# stability check flags the model's performance: below 10% "stable", from 10% to below 25%
# "moderate", 25% and more "significant".
PERFORMANCE_DROP_THRESHOLDS = (0.10, 0.25)
# The level of each figure that means no ranking power at all.
NO_POWER = {"auc": 0.5, "gini": 0.0, "ks": 0.0}


def performance_flag(metric: str, training: float, new: float) -> str:
    """ "stable", "moderate" or "significant" by the relative drop of the figure's power over
    no power (see `PERFORMANCE_DROP_THRESHOLDS`); a rise is stable."""
    base = NO_POWER.get(metric, 0.0)
    power = training - base
    if not power > 0:
        return "stable"
    drop = (training - new) / power
    low, high = PERFORMANCE_DROP_THRESHOLDS
    if drop < low:
        return "stable"
    return "moderate" if drop < high else "significant"


def reason_codes(points: np.ndarray, best: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Per row, the positions of the ``n`` features that lose the most points against their
    own highest points (largest loss first, then feature order), and the points lost.

    Parameters
    ----------
    points : ndarray, shape (n_rows, n_features)
    best : ndarray, shape (n_features,)
        Each feature's highest points.

    Returns
    -------
    features : ndarray of intp, shape (n_rows, n)
        -1 where fewer than ``n`` features lose anything.
    lost : ndarray of float64, shape (n_rows, n)
        NaN where there is no feature.
    """
    lost = best[None, :] - points
    n_rows, n_features = lost.shape
    k = min(n, n_features)
    # Stable on the negated loss: equal losses keep the order of the features.
    order = np.argsort(-lost, axis=1, kind="stable")[:, :k]
    top = np.take_along_axis(lost, order, axis=1)
    features = np.full((n_rows, n), -1, dtype=np.intp)
    amounts = np.full((n_rows, n), np.nan)
    # A feature at its highest points is no reason.
    real = top > 1e-9
    features[:, :k] = np.where(real, order, -1)
    amounts[:, :k] = np.where(real, top, np.nan)
    return features, amounts


def score_band_edges(scores: np.ndarray, weights: np.ndarray, n_bands: int) -> np.ndarray:
    """The weighted ``n_bands``-quantiles of the scores, without repeats, each moved up to
    the shortest decimal below the next score (see `short_cut`): band k holds the scores in
    ``(edges[k - 1], edges[k]]``, open at both ends, the same rows as at the quantiles, and
    its label states it exactly. Equal scores share a band, so a coarse score may give
    fewer bands."""
    order = np.argsort(scores, kind="stable")
    sorted_scores, cumulative = scores[order], np.cumsum(weights[order])
    levels = cumulative[-1] * np.arange(1, n_bands) / n_bands
    positions = np.minimum(np.searchsorted(cumulative, levels, side="left"), len(scores) - 1)
    edges = np.unique(sorted_scores[positions])
    # The top band must not be empty when every score is at or below the last edge.
    edges = edges[edges < sorted_scores[-1]] if len(edges) else edges
    above = sorted_scores[np.searchsorted(sorted_scores, edges, side="right")]
    return np.array([short_cut(low, high) for low, high in zip(edges, above)], dtype=np.float64)


def short_cut(low: float, high: float) -> float:
    """The shortest decimal ``t`` with ``low <= t < high`` (``low`` itself when none is
    shorter): a cut that keeps every score up to ``low`` below it and ``high`` above."""
    for decimals in range(-6, 16):
        scale = 10.0**decimals
        cut = float(np.ceil(low * scale) / scale)
        if low <= cut < high:
            return cut
    return float(low)


def gains_columns(
    scores: np.ndarray, event: np.ndarray, weights: np.ndarray, n_bands: int
) -> dict[str, list]:
    """The gains table of scored rows: one row per score band, lowest scores (highest risk)
    first. See `Scorecard.gains_table` for the columns."""
    edges = score_band_edges(scores, weights, n_bands)
    bands = np.searchsorted(edges, scores, side="left")
    n = len(edges) + 1
    count = np.bincount(bands, minlength=n)
    weight = np.bincount(bands, weights=weights, minlength=n)
    events = np.bincount(bands, weights=weights * event, minlength=n)
    non_events = weight - events
    low = np.full(n, np.inf)
    high = np.full(n, -np.inf)
    np.minimum.at(low, bands, scores)
    np.maximum.at(high, bands, scores)
    with np.errstate(invalid="ignore", divide="ignore"):
        rate = np.where(weight > 0, events / weight, np.nan)
        overall = events.sum() / weight.sum()
        cum_weight = np.cumsum(weight) / weight.sum()
        cum_events = np.cumsum(events) / events.sum() if events.sum() > 0 else np.full(n, np.nan)
        cum_non_events = (
            np.cumsum(non_events) / non_events.sum() if non_events.sum() > 0 else np.full(n, np.nan)
        )
        lift = rate / overall if overall > 0 else np.full(n, np.nan)
    return {
        "band": list(range(1, n + 1)),
        "min_score": low.tolist(),
        "max_score": high.tolist(),
        "count": count.tolist(),
        "weight": weight.tolist(),
        "events": events.tolist(),
        "non_events": non_events.tolist(),
        "event_rate": rate.tolist(),
        "cum_share": cum_weight.tolist(),
        "cum_event_share": cum_events.tolist(),
        "cum_non_event_share": cum_non_events.tolist(),
        "approval_rate": (1.0 - cum_weight).tolist(),
        "ks": np.abs(cum_events - cum_non_events).tolist(),
        "lift": lift.tolist(),
    }


def cumulative_curve(
    scores: np.ndarray, event: np.ndarray, weights: np.ndarray, max_points: int = 201
) -> np.ndarray:
    """The share of the events and of the non-events scoring at or below each score, at up
    to ``max_points`` scores (every distinct score when there are fewer), lowest first:
    rows ``score``, ``events``, ``non_events``. Read as a curve of non-events against events
    it is the ROC curve of the score as a ranking of the events; their gap is the KS."""
    order = np.argsort(scores, kind="stable")
    s, w, e = scores[order], weights[order], event[order].astype(np.float64)
    last = np.append(np.flatnonzero(np.diff(s) > 0), len(s) - 1)  # last row of each score
    cum_events = np.cumsum(w * e)[last]
    cum_non_events = np.cumsum(w * (1.0 - e))[last]
    distinct = s[last]
    if len(distinct) > max_points:
        # Evenly spread scores, and the one where the KS is reached, so the curve keeps it.
        widest = int(
            np.argmax(
                np.abs(
                    cum_events / max(cum_events[-1], 1e-300)
                    - cum_non_events / max(cum_non_events[-1], 1e-300)
                )
            )
        )
        keep = np.unique(
            np.append(np.linspace(0, len(distinct) - 1, max_points - 1).round().astype(int), widest)
        )
        distinct, cum_events, cum_non_events = (
            distinct[keep],
            cum_events[keep],
            cum_non_events[keep],
        )
    total_events, total_non_events = float((w * e).sum()), float((w * (1.0 - e)).sum())
    return np.vstack(
        [
            distinct,
            cum_events / total_events if total_events > 0 else cum_events * np.nan,
            cum_non_events / total_non_events if total_non_events > 0 else cum_non_events * np.nan,
        ]
    )
