"""The arithmetic of a scorecard, apart from the estimator: its labels and event, the linear
model's terms, the points of each feature's bins, the score of each row, the score bands kept
for monitoring and the ranking figures (AUC, Gini, KS) of a score.

The points of a bin are affine in its WoE (``share + slope * woe``), so a row's score is the
sum over the features of ``share + slope * woe`` of its bins, rounded per bin when the card
rounds.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.metrics import auc as area_under_curve
from sklearn.metrics import roc_curve
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import _assert_all_finite, column_or_1d

from ._committee import score_band_edges

__all__ = [
    "N_SCORE_BANDS",
    "as_float_array",
    "binary_labels",
    "event_indicator",
    "feature_point_terms",
    "linear_terms",
    "new_row_weights",
    "ranking_performance",
    "row_scores",
    "weighted_deciles",
]

# Bands of the training score kept for monitoring: its weighted deciles.
N_SCORE_BANDS = 10


def as_float_array(values: Any) -> np.ndarray:
    """The binner's WoE output as a float64 array, whatever `set_output` makes of it."""
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    return np.asarray(values, dtype=np.float64)


def binary_labels(y: Any, estimator_name: str) -> np.ndarray:
    """y as a 1-D array of labels, refused unless it holds at most two classes."""
    if y is None:
        raise ValueError(f"{estimator_name} requires y to be passed, but the target y is None")
    if hasattr(y, "to_numpy"):
        y = y.to_numpy()
    y = column_or_1d(y, warn=True, dtype=None)
    if y.dtype.kind == "f":
        _assert_all_finite(y, input_name="y")
    target_type = type_of_target(y, input_name="y", raise_unknown=True)
    if target_type != "binary":
        raise ValueError(
            f"Only binary classification is supported. The type of the target is {target_type}."
        )
    return y


def event_indicator(y: Any, event_label: Any) -> np.ndarray:
    """1 where y is the event class, else 0."""
    if hasattr(y, "to_numpy"):
        y = y.to_numpy()
    labels = np.asarray(y).ravel()
    return (labels == event_label).astype(np.int64)


def linear_terms(estimator: Any, n_features: int) -> tuple[np.ndarray, float]:
    coef = getattr(estimator, "coef_", None)
    intercept = getattr(estimator, "intercept_", None)
    if coef is None or intercept is None:
        raise TypeError(
            f"the estimator must be a linear classifier with coef_ and intercept_ "
            f"after fit; {type(estimator).__name__} has none"
        )
    coef = np.asarray(coef, dtype=np.float64)
    intercept = np.ravel(np.asarray(intercept, dtype=np.float64))
    if (
        coef.size != n_features
        or coef.ndim > 2
        or (coef.ndim == 2 and coef.shape[0] != 1)
        or intercept.size > 1
    ):
        raise ValueError(
            f"the estimator must fit one coefficient per feature and one "
            f"intercept; it has coef_ of shape {coef.shape}"
        )
    # fit_intercept=False leaves intercept_ at 0.0 (a float) in scikit-learn's models.
    return coef.ravel(), float(intercept[0]) if intercept.size else 0.0


def feature_point_terms(
    factor: float,
    offset: float,
    coef: np.ndarray,
    intercept: float,
    selected: np.ndarray | None = None,
) -> list[tuple[float, float]]:
    """Per feature, (share, slope) with the points of a bin = share + slope * its WoE.

    The share is the feature's part of the intercept's points, spread evenly over the
    selected features (all when `selected` is None); the slope is ``-factor * coefficient``
    (the log-odds of the event counts against the score). A feature not selected has
    neither: it scores 0 points.
    """
    if selected is None:
        selected = np.ones(len(coef), dtype=bool)
    share = (offset - factor * intercept) / max(1, int(np.sum(selected)))
    return [(share, -factor * float(c)) if keep else (0.0, 0.0) for c, keep in zip(coef, selected)]


def row_scores(feature_points: list, woe: np.ndarray, rounding: bool) -> np.ndarray:
    """The score of each row from its WoE: each feature's bin points are affine in the WoE,
    so the row's points of a feature are ``share + slope * woe`` (rounded like the bins')."""
    points = np.empty_like(woe)
    for j, (share, slope) in enumerate(feature_points):
        points[:, j] = share + slope * woe[:, j]
    if rounding:
        points = np.round(points)
    return points.sum(axis=1)


def weighted_deciles(scores: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """The weighted deciles of the scores, without repeats (the first score at which the
    cumulative weight reaches each tenth of the total), each at the shortest decimal below
    the next score: see `treebin._committee.score_band_edges`."""
    return score_band_edges(scores, weights, N_SCORE_BANDS)


def ranking_performance(
    event: np.ndarray, decision: np.ndarray, weights: np.ndarray
) -> dict[str, float]:
    """AUC, Gini (2 * AUC - 1) and KS (largest gap between the true and false positive
    rates over all thresholds) of `decision` as a ranking of the events."""
    if len(np.unique(event[weights > 0])) < 2:
        raise ValueError("AUC, Gini and KS need rows of both classes with positive weight")
    false_positive, true_positive, _ = roc_curve(event, decision, sample_weight=weights)
    # The area under this curve is roc_auc_score's, with one sort of the rows instead of two.
    auc = float(area_under_curve(false_positive, true_positive))
    return {
        "auc": auc,
        "gini": 2.0 * auc - 1.0,
        "ks": float(np.max(true_positive - false_positive)),
    }


def new_row_weights(sample_weight: Any, n_rows: int) -> np.ndarray:
    """Weights of the rows scored or monitored: all ones when None; else one finite,
    non-negative weight per row. Refused when the rows weigh nothing in all."""
    if sample_weight is None:
        weights = np.ones(n_rows)
    else:
        weights = np.asarray(sample_weight, dtype=np.float64)
        if weights.shape != (n_rows,):
            raise ValueError(
                f"sample_weight must have one entry per row of X ({n_rows}); "
                f"got shape {weights.shape}"
            )
        if not np.all(np.isfinite(weights)) or np.any(weights < 0):
            raise ValueError("sample_weight must be finite and non-negative")
    if not weights.sum() > 0:
        raise ValueError("the rows have no weight: X is empty or every weight is zero")
    return weights
