"""`Scorecard`: WoE bins and a linear model turned into points per bin.

The binner encodes every feature as the weight of evidence of its bin, the linear model
reads its decision function as the log-odds of the event, and the scaling turns the log-odds
into points: score = base_score + pdo / ln 2 * (ln(odds) - ln(base_odds)), with
odds = P(non-event) / P(event). Since the log-odds is a sum over the features, so is the
score: each bin of each feature is worth a fixed number of points.
"""

from __future__ import annotations

import copy
import math
import warnings
from numbers import Real
from typing import Any

import numpy as np
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context, clone
from sklearn.linear_model import LogisticRegression
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils.validation import check_is_fitted

from ._binner import TreeBinner
from ._committee import cumulative_curve
from ._scorecard_json import ScorecardPersistenceMixin
from ._scorecard_model import (
    as_float_array,
    binary_labels,
    event_indicator,
    feature_point_terms,
    linear_terms,
    ranking_performance,
    row_scores,
    weighted_deciles,
)
from ._scorecard_report import ScorecardReportMixin
from ._scorecard_tables import (
    ScorecardTablesMixin,
    _bin_woe,
    _feature_names,
    _plain_label,
    _same_label,
)
from ._selection import KEPT, drop_wrong_signs, screen_features
from ._warnings import CoefficientSignWarning, EventClassWarning

__all__ = ["Scorecard", "default_scorecard_binner"]

# The binner a scorecard analyst starts from: few bins, none below 5% of the rows, and an
# event rate that moves one way along each numeric feature, so that points move one way too.
SCORECARD_BINNER_PARAMS: dict[str, Any] = {
    "encode": "woe",
    "strategy": "optimal",
    "max_n_bins": 6,
    "min_bin_share": 0.05,
    "monotonic_trend": "auto",
}


def default_scorecard_binner() -> TreeBinner:
    """The binner a `Scorecard` uses when given none (see `SCORECARD_BINNER_PARAMS`)."""
    return TreeBinner(**SCORECARD_BINNER_PARAMS)


class Scorecard(
    ScorecardTablesMixin,
    ScorecardReportMixin,
    ScorecardPersistenceMixin,
    ClassifierMixin,
    BaseEstimator,
):
    """A credit scorecard: WoE bins, a linear model on them, and points per bin.

    `fit` clones the binner, fits it with ``encode="woe"`` and the event class
    (``pos_label``), selects features (see ``min_iv``, ``max_iv``, ``max_correlation`` and
    ``drop_wrong_signs``) and fits the estimator on the WoE of the selected features against
    the event. The estimator's decision function is read as the log-odds of the event; it is
    turned into a score that rises as the risk falls::

        score = base_score + pdo / ln(2) * (ln(odds) - ln(base_odds))
        odds  = P(non-event) / P(event)

    so a score of ``base_score`` means odds of ``base_odds`` to one, and every ``pdo`` points
    double the odds. The score is a sum over the features of the points of each row's bins
    (see `points_table`).

    Parameters
    ----------
    binner : TreeBinner, default=None
        The binner, cloned at `fit`; its ``encode`` is set to "woe" and its ``dtype`` to
        float64 whatever they were (the points are defined on the WoE), its other parameters
        are kept. None: ``TreeBinner(encode="woe", strategy="optimal", max_n_bins=6,
        min_bin_share=0.05, monotonic_trend="auto")``, the bins of most information value
        with at most six regular bins per feature (besides special and missing bins), each
        holding at least 5% of the training weight, and event rates monotonic along each
        numeric feature.
    estimator : classifier, default=None
        A linear binary classifier with ``coef_`` and ``intercept_`` after `fit`, cloned and
        fitted on the WoE columns against ``y == event_label_`` (0/1), with the sample
        weights when given. Its decision function (``woe @ coef_ + intercept_``) is taken as
        the log-odds of the event, so a logistic model is what makes the probabilities
        calibrated. None: ``LogisticRegression()``.
    pdo : float > 0, default=20
        Points to double the odds.
    base_score : float, default=600
        Score at which the odds are ``base_odds``.
    base_odds : float > 0, default=50
        Non-event to event odds at ``base_score`` (50: 50 to 1).
    rounding : bool, default=False
        Whether the points of each bin are rounded to whole points (halves to even). Off by
        default: the score is then an exact, strictly decreasing function of the event
        probability, so it ranks rows as `predict_proba` does and has no ties beyond the
        bins'. When on, ``predict_score`` is the sum of the rounded points of a row's bins,
        which can differ from the exact score by up to half a point per feature.
    pos_label : class label or None, default=None
        The event: the class whose risk the score measures (a bad loan), passed to the
        binner as its ``pos_label``. None: the binner's ``pos_label``, else the second class
        in sorted order, with an `EventClassWarning` when the labels are text (their order
        says nothing of which is the event).
    min_iv, max_iv : float >= 0 or None, default=None
        Features whose information value is below ``min_iv`` or above ``max_iv`` (too good
        to be true: a leak of the target) are left out.
    max_correlation : float in (0, 1] or None, default=None
        Of two features whose WoE columns correlate (weighted Pearson) beyond this in
        absolute value, the one of lower information value is left out; features are taken
        by descending IV.
    drop_wrong_signs : bool, default=False
        After the model is fitted, while a selected feature's coefficient is positive (its
        points would fall as its risk falls), the one of them with the lowest IV is left out
        and the model refitted.

    Attributes
    ----------
    binner_ : TreeBinner
        The fitted binner (``encode="woe"``).
    estimator_ : classifier
        The fitted linear model, on the WoE of the selected features (trained on 0/1: 1 is
        the event).
    classes_ : ndarray of shape (2,)
        The class labels, sorted as scikit-learn expects: `predict_proba`'s columns and
        `decision_function` (the log-odds of ``classes_[1]``) follow them.
    event_label_ : class label
        The event (``pos_label`` or the one taken for it).
    event_index_ : int
        The event's position in ``classes_``.
    coef_ : ndarray of float64, shape (n_features_in_,)
        The coefficient of each feature's WoE in the log-odds of the event; 0 for the
        features left out by the selection.
    selected_features_ : list of str
        The features the card scores, in column order.
    feature_iv_ : ndarray of float64
        Each feature's information value, which the selection read.
    selection_reasons_ : list of str
        Why each feature was left out ("" for those kept); `selection_` lays them out.
    training_curve_ : ndarray of float64, shape (3, n_points)
        The exact training score at up to 201 cut-offs (the one of largest KS among them),
        and the shares of the events and non-events scoring at or below each: the report's
        ROC and KS charts.
    intercept_ : float
        The intercept of the log-odds of the event.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Column names, when X is a data frame.
    factor_ : float
        ``pdo / ln 2``: points per unit of log-odds.
    offset_ : float
        ``base_score - factor_ * ln(base_odds)``: the score at even odds.
    bin_points_ : list of ndarray of float64
        Per feature, the points of each of its bins, in bin order (rounded when
        ``rounding``); zeros for the features left out by the selection.
    wrong_sign_features_ : list of str
        Features whose coefficient is positive. A bin's WoE is ln(share of non-events /
        share of events), so a higher WoE means a lower risk and should lower the log-odds
        of the event; a positive coefficient turns that around, which is the usual sign of
        collinear features. They are flagged in `points_table` and at `fit` by a
        `CoefficientSignWarning`.
    score_band_edges_ : ndarray of float64
        The weighted deciles of the training score (duplicates removed), each moved up to
        the shortest decimal below the next training score: the score bands of stability
        monitoring are ``(-inf, e0], (e0, e1], ..., (e_last, inf)``.
    score_band_weights_ : ndarray of float64
        The training weight in each score band.
    score_band_event_weights_ : ndarray of float64
        The training weight of the events in each score band.
    training_score_range_ : ndarray of float64, shape (2,)
        The lowest and highest training score.
    training_performance_ : dict
        ``"auc"``, ``"gini"`` (2 * AUC - 1) and ``"ks"`` (largest gap between the true and
        false positive rates) of the decision function on the training data, sample weights
        included.
    fitted_params_ : dict
        The card's parameters at `fit` besides ``binner`` and ``estimator``: the points,
        scores and report follow them whatever `set_params` changes later.

    See Also
    --------
    treebin.stability : compares new data with the training data, for the bins and the score.

    Examples
    --------
    >>> import numpy as np
    >>> from treebin import Scorecard
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(1000, 2))
    >>> y = (X[:, 0] + rng.normal(size=1000) > 1).astype(int)
    >>> card = Scorecard().fit(X, y)
    >>> list(card.points_table().columns)
    ['feature', 'bin', 'label', 'kind', 'count', 'count_share', 'event_rate', 'woe',
     'coefficient', 'points', 'wrong_sign']
    >>> odds = card.predict_proba(X[:3])[:, 0] / card.predict_proba(X[:3])[:, 1]
    >>> expected = 600 + 20 / np.log(2) * (np.log(odds) - np.log(50))
    >>> bool(np.allclose(card.predict_score(X[:3]), expected))
    True
    """

    _parameter_constraints: dict = {
        "binner": [TreeBinner, None],
        "estimator": [HasMethods(["fit"]), None],
        "pdo": [Interval(Real, 0.0, None, closed="neither")],
        # Finite: a NaN or infinite base score would score every row NaN or infinite.
        "base_score": [Interval(Real, None, None, closed="neither")],
        "base_odds": [Interval(Real, 0.0, None, closed="neither")],
        "rounding": ["boolean"],
        "pos_label": [str, Real, None],
        "min_iv": [Interval(Real, 0.0, None, closed="left"), None],
        "max_iv": [Interval(Real, 0.0, None, closed="neither"), None],
        "max_correlation": [Interval(Real, 0.0, 1.0, closed="right"), None],
        "drop_wrong_signs": ["boolean"],
    }

    def __init__(
        self,
        *,
        binner: TreeBinner | None = None,
        estimator: Any = None,
        pdo: float = 20,
        base_score: float = 600,
        base_odds: float = 50,
        rounding: bool = False,
        pos_label: Any = None,
        min_iv: float | None = None,
        max_iv: float | None = None,
        max_correlation: float | None = None,
        drop_wrong_signs: bool = False,
    ) -> None:
        self.binner = binner
        self.estimator = estimator
        self.pdo = pdo
        self.base_score = base_score
        self.base_odds = base_odds
        self.rounding = rounding
        self.pos_label = pos_label
        self.min_iv = min_iv
        self.max_iv = max_iv
        self.max_correlation = max_correlation
        self.drop_wrong_signs = drop_wrong_signs

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.classifier_tags.multi_class = False
        return tags

    # -- fit ---------------------------------------------------------------------------------

    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "Scorecard":
        """Fits the bins, then the linear model on the WoE of every feature.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            NumPy array, pandas or polars frame, as for `TreeBinner`.
        y : array-like of shape (n_samples,)
            Two class labels; the event is ``pos_label`` (see there).
        sample_weight : array-like of shape (n_samples,), default=None
            Used by the binner, the linear model and the training figures.

        Returns
        -------
        self : Scorecard
        """
        y = binary_labels(y, type(self).__name__)
        classes = np.unique(y)
        event_label = self._event_label_of(classes, y)
        binner = clone(self.binner if self.binner is not None else default_scorecard_binner())
        binner.set_params(encode="woe", dtype=None, pos_label=_plain_label(event_label))
        woe = as_float_array(binner.fit_transform(X, y, sample_weight=sample_weight))
        if binner.n_outputs_ != 1 or binner.classes_ is None or len(binner.classes_) != 2:
            found = (
                "several outputs"
                if binner.n_outputs_ != 1
                else f"{0 if binner.classes_ is None else len(binner.classes_)} classes"
            )
            raise ValueError(f"Scorecard needs a binary target; y has {found}")
        event = event_indicator(y, event_label)
        weights = (
            np.ones(len(event))
            if sample_weight is None
            else np.asarray(sample_weight, dtype=np.float64)
        )
        names = _feature_names(binner)
        ivs = np.array(binner.feature_iv_, dtype=np.float64)
        reasons = screen_features(
            names, ivs, woe, weights, self.min_iv, self.max_iv, self.max_correlation
        )
        fit_params = {} if sample_weight is None else {"sample_weight": sample_weight}
        fitted_models: dict[str, Any] = {}

        def fit_kept(kept: np.ndarray) -> np.ndarray:
            estimator = clone(
                self.estimator if self.estimator is not None else LogisticRegression()
            )
            estimator.fit(woe[:, kept], event, **fit_params)
            coef, intercept = linear_terms(estimator, int(kept.sum()))
            fitted_models.update(estimator=estimator, intercept=intercept)
            return coef

        if self.drop_wrong_signs:
            coef = drop_wrong_signs(fit_kept, names, ivs, reasons)
        else:
            kept = np.array([reason == KEPT for reason in reasons])
            coef = np.zeros(len(names))
            if kept.any():
                coef[kept] = fit_kept(kept)
        selected = np.array([reason == KEPT for reason in reasons])
        if not selected.any():
            raise ValueError(
                "no feature is left for the scorecard: "
                + "; ".join(f"{name!r}: {reason}" for name, reason in zip(names, reasons))
                + ". Relax min_iv, max_iv, max_correlation or drop_wrong_signs"
            )
        estimator, intercept = fitted_models["estimator"], fitted_models["intercept"]

        state: dict[str, Any] = {
            "binner_": binner,
            "estimator_": estimator,
            "classes_": classes,
            "event_label_": _plain_label(event_label),
            "event_index_": int(np.flatnonzero(classes == event_label)[0]),
            "coef_": coef,
            "intercept_": intercept,
            "n_features_in_": binner.n_features_in_,
            "selected_features_": [n for n, keep in zip(names, selected) if keep],
            "feature_iv_": ivs,
            "selection_reasons_": list(reasons),
        }
        if hasattr(binner, "feature_names_in_"):
            state["feature_names_in_"] = binner.feature_names_in_
        state["fitted_params_"] = self._scoring_params()
        scaling, feature_points = self._scaling(
            state["fitted_params_"], coef, intercept, _bin_woe(binner), selected
        )
        state.update(scaling)
        state["wrong_sign_features_"] = [
            name for name, c, keep in zip(names, coef, selected) if keep and c > 0
        ]

        scores = row_scores(feature_points, woe, state["fitted_params_"]["rounding"])
        edges = weighted_deciles(scores, weights)
        bands = np.searchsorted(edges, scores, side="left")
        state["score_band_edges_"] = edges
        state["score_band_weights_"] = np.bincount(bands, weights=weights, minlength=len(edges) + 1)
        state["score_band_event_weights_"] = np.bincount(
            bands, weights=weights * event, minlength=len(edges) + 1
        )
        state["training_score_range_"] = np.array([scores.min(), scores.max()])
        log_odds = intercept + woe @ coef
        state["training_performance_"] = ranking_performance(event, log_odds, weights)
        # The exact score (no rounding) falls as the log-odds of the event rises.
        exact = scaling["offset_"] - scaling["factor_"] * log_odds
        state["training_curve_"] = cumulative_curve(exact, event, weights)
        # A refit on an array must not keep the column names of an earlier fit on a frame.
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.update(state)
        if self.wrong_sign_features_:
            warnings.warn(
                f"the coefficients of {', '.join(map(repr, self.wrong_sign_features_))} are "
                f"positive: their points fall as their WoE rises (lower risk), a sign of "
                f"collinear features; see the wrong_sign column of points_table(), or pass "
                f"drop_wrong_signs=True",
                CoefficientSignWarning,
                stacklevel=2,
            )
        return self

    def _event_label_of(self, classes: np.ndarray, y: np.ndarray) -> Any:
        """The event class: ``pos_label``, else the binner's, else the second class in
        sorted order (with a warning for text labels, whose order says nothing)."""
        given = self.pos_label
        if given is None and self.binner is not None:
            given = self.binner.pos_label
        if given is None:
            if len(classes) < 2:
                return classes[-1] if len(classes) else None
            if any(isinstance(label, (str, bytes)) for label in classes):
                warnings.warn(
                    f"y holds the classes {[_plain_label(c) for c in classes]}: the event "
                    f"(the class whose risk the scorecard scores, with fewer points) is taken "
                    f"to be {_plain_label(classes[1])!r}, the second in sorted order. Pass "
                    f"pos_label to say which class is the event",
                    EventClassWarning,
                    stacklevel=3,
                )
            return classes[1]
        if np.ndim(given) != 0:
            raise ValueError(f"pos_label must be one class label, not {given!r}")
        matches = [c for c in classes if _same_label(c, given)]
        if not matches:
            raise ValueError(
                f"pos_label={given!r} is not a class of y; the classes are "
                f"{[_plain_label(c) for c in classes]}"
            )
        return matches[0]

    def _scoring_params(self) -> dict[str, Any]:
        """The parameters of this card besides its binner and estimator (kept at `fit` as
        ``fitted_params_``; their own fitted copies are ``binner_`` and ``estimator_``)."""
        return {
            name: copy.deepcopy(value)
            for name, value in self.get_params(deep=False).items()
            if name not in ("binner", "estimator")
        }

    def _scaling(
        self,
        params: dict[str, Any],
        coef: np.ndarray,
        intercept: float,
        woe_per_bin: list,
        selected: np.ndarray | None = None,
    ) -> tuple[dict, list]:
        """The scaling constants and the points of every bin (as fitted attributes), and the
        (share, slope) of each feature's points (see `_feature_points`), under the scaling
        parameters of `params` (``pdo``, ``base_score``, ``base_odds``, ``rounding``).

        The intercept's points (``offset_ - factor_ * intercept_``) are spread evenly over
        the selected features, so that each row's score is the sum of its bins' points
        alone; features left out by the selection score 0 points.
        """
        factor = params["pdo"] / math.log(2.0)
        offset = params["base_score"] - factor * math.log(params["base_odds"])
        feature_points = feature_point_terms(factor, offset, coef, intercept, selected)
        bin_points = [
            share + slope * woe for (share, slope), woe in zip(feature_points, woe_per_bin)
        ]
        if params["rounding"]:
            bin_points = [np.round(points) for points in bin_points]
        return {"factor_": factor, "offset_": offset, "bin_points_": bin_points}, feature_points

    # -- predictions -------------------------------------------------------------------------

    def _woe(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        return as_float_array(self.binner_.transform(X))

    def _event_index(self) -> int:
        # Scorecards fitted before the event was tracked apart had it second.
        return int(getattr(self, "event_index_", 1))

    def event_log_odds(self, X: Any) -> np.ndarray:
        """The log-odds of the event (``event_label_``), ``woe @ coef_ + intercept_``.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        woe = self._woe(X)
        return self.intercept_ + woe @ self.coef_

    def decision_function(self, X: Any) -> np.ndarray:
        """The log-odds of ``classes_[1]``, as scikit-learn reads a binary decision function:
        `event_log_odds` when the event is ``classes_[1]``, its negative when the event is
        ``classes_[0]``.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        log_odds = self.event_log_odds(X)
        return log_odds if self._event_index() == 1 else -log_odds

    def predict_proba(self, X: Any) -> np.ndarray:
        """Probabilities of ``classes_[0]`` and ``classes_[1]``, in that order (the classes
        sorted, whichever is the event).

        The event's is the logistic function of `event_log_odds`.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples, 2)
        """
        second = expit(self.decision_function(X))
        return np.column_stack([1.0 - second, second])

    def predict_log_proba(self, X: Any) -> np.ndarray:
        """Logarithm of `predict_proba`.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples, 2)
        """
        decision = self.decision_function(X)  # the log-odds of classes_[1]
        # log(expit(d)) = -log1p(exp(-d)), kept finite for large |d|.
        return np.column_stack([-np.logaddexp(0.0, decision), -np.logaddexp(0.0, -decision)])

    def predict(self, X: Any) -> np.ndarray:
        """The class of each row: ``classes_[1]`` when its probability exceeds one half.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        second = self.decision_function(X) > 0
        return self.classes_[second.astype(np.intp)]

    def predict_score(self, X: Any) -> np.ndarray:
        """The score of each row: the sum of the points of its bins.

        With ``rounding`` off it equals
        ``base_score + pdo / ln 2 * (ln(odds) - ln(base_odds))`` with
        ``ln(odds) = -event_log_odds(X)``; with ``rounding`` on, it is the sum of the
        rounded points.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        return self._feature_point_matrix(self._woe(X)).sum(axis=1)

    def _selected(self) -> np.ndarray:
        """Which features the card scores (all of them for scorecards fitted before the
        selection existed)."""
        names = _feature_names(self.binner_)
        chosen = getattr(self, "selected_features_", None)
        if chosen is None:
            return np.ones(len(names), dtype=bool)
        chosen = set(chosen)
        return np.array([name in chosen for name in names])

    def _feature_point_matrix(self, woe: np.ndarray) -> np.ndarray:
        """The points of each row for each feature (0 for features not selected)."""
        points = feature_point_terms(
            self.factor_, self.offset_, self.coef_, self.intercept_, self._selected()
        )
        matrix = np.empty_like(woe)
        for j, (share, slope) in enumerate(points):
            matrix[:, j] = share + slope * woe[:, j]
        return np.round(matrix) if self.fitted_params_["rounding"] else matrix
