"""`Scorecard`: WoE bins and a linear model turned into points per bin.

The binner encodes every feature as the weight of evidence of its bin, the linear model
reads its decision function as the log-odds of the event, and the scaling turns the log-odds
into points: score = base_score + pdo / ln 2 * (ln(odds) - ln(base_odds)), with
odds = P(non-event) / P(event). Since the log-odds is a sum over the features, so is the
score: each bin of each feature is worth a fixed number of points.
"""

from __future__ import annotations

import json
import math
import warnings
from numbers import Real
from pathlib import Path
from typing import Any, Self

import numpy as np
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, _fit_context, clone
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import auc as area_under_curve
from sklearn.metrics import roc_curve
from sklearn.utils._param_validation import HasMethods, Interval
from sklearn.utils._set_output import _get_output_config
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import _assert_all_finite, check_is_fitted, column_or_1d

from ._binner import TreeBinner
from ._reporting._plot import require_matplotlib
from ._reporting._scorecard_section import scorecard_section
from ._persistence import PersistenceMixin
from ._scorecard_json import (
    check_fitted_scorecard,
    check_scorecard_binner,
    read_scorecard_document,
    scorecard_document,
)
from ._warnings import CoefficientSignWarning

__all__ = ["Scorecard", "default_scorecard_binner"]

# The binner a scorecard analyst starts from: few bins, none below 5% of the rows, and an
# event rate that moves one way along each numeric feature, so that points move one way too.
SCORECARD_BINNER_PARAMS: dict[str, Any] = {
    "encode": "woe", "strategy": "optimal", "max_n_bins": 6, "min_bin_share": 0.05,
    "monotonic_trend": "auto",
}

# Bands of the training score kept for monitoring: its weighted deciles.
N_SCORE_BANDS = 10

# The fitted attributes a scorecard's JSON document keeps (the binner has its own document).
FITTED_JSON_ATTRIBUTES = (
    "classes_", "coef_", "intercept_", "n_features_in_", "wrong_sign_features_",
    "score_band_edges_", "score_band_weights_", "training_performance_",
    "score_band_event_weights_", "training_score_range_", "feature_names_in_")


def default_scorecard_binner() -> TreeBinner:
    """The binner a `Scorecard` uses when given none (see `SCORECARD_BINNER_PARAMS`)."""
    return TreeBinner(**SCORECARD_BINNER_PARAMS)


class Scorecard(PersistenceMixin, ClassifierMixin, BaseEstimator):
    """A credit scorecard: WoE bins, a linear model on them, and points per bin.

    `fit` clones the binner, fits it with ``encode="woe"`` and fits the estimator on the WoE
    of every feature against the event (``classes_[1]``). The estimator's decision function
    is read as the log-odds of the event; it is turned into a score that rises as the risk
    falls::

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
        fitted on the WoE columns against ``y == classes_[1]`` (0/1), with the sample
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

    Attributes
    ----------
    binner_ : TreeBinner
        The fitted binner (``encode="woe"``).
    estimator_ : classifier
        The fitted linear model (trained on 0/1: 1 is the event).
    classes_ : ndarray of shape (2,)
        The class labels; the event is ``classes_[1]``, as in the binner's WoE.
    coef_ : ndarray of float64, shape (n_features_in_,)
        The coefficient of each feature's WoE in the log-odds of the event.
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
        Per feature, the points of each of its bins, in bin order (rounded when ``rounding``).
    wrong_sign_features_ : list of str
        Features whose coefficient is positive. A bin's WoE is ln(share of non-events /
        share of events), so a higher WoE means a lower risk and should lower the log-odds
        of the event; a positive coefficient turns that around, which is the usual sign of
        collinear features. They are flagged in `points_table` and at `fit` by a
        `CoefficientSignWarning`.
    score_band_edges_ : ndarray of float64
        The weighted deciles of the training score (duplicates removed): the score bands of
        stability monitoring are ``(-inf, e0], (e0, e1], ..., (e_last, inf)``.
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
    ['feature', 'bin', 'label', 'kind', 'woe', 'coefficient', 'points', 'wrong_sign']
    >>> odds = card.predict_proba(X[:3])[:, 0] / card.predict_proba(X[:3])[:, 1]
    >>> expected = 600 + 20 / np.log(2) * (np.log(odds) - np.log(50))
    >>> bool(np.allclose(card.predict_score(X[:3]), expected))
    True
    """

    _parameter_constraints: dict = {
        "binner": [TreeBinner, None],
        "estimator": [HasMethods(["fit"]), None],
        "pdo": [Interval(Real, 0.0, None, closed="neither")],
        "base_score": [Interval(Real, None, None, closed="neither")],
        "base_odds": [Interval(Real, 0.0, None, closed="neither")],
        "rounding": ["boolean"],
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
    ) -> None:
        self.binner = binner
        self.estimator = estimator
        self.pdo = pdo
        self.base_score = base_score
        self.base_odds = base_odds
        self.rounding = rounding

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
            Two class labels; the event is the second in sorted order (``classes_[1]``).
        sample_weight : array-like of shape (n_samples,), default=None
            Used by the binner, the linear model and the training figures.

        Returns
        -------
        self : Scorecard
        """
        y = _binary_labels(y, type(self).__name__)
        binner = clone(self.binner if self.binner is not None else default_scorecard_binner())
        binner.set_params(encode="woe", dtype=None)
        woe = _as_float_array(binner.fit_transform(X, y, sample_weight=sample_weight))
        classes = binner.classes_
        if binner.n_outputs_ != 1 or classes is None or len(classes) != 2:
            found = "several outputs" if binner.n_outputs_ != 1 else \
                f"{0 if classes is None else len(classes)} classes"
            raise ValueError(f"Scorecard needs a binary target; y has {found}")
        event = _event_indicator(y, classes)
        estimator = clone(self.estimator if self.estimator is not None
                          else LogisticRegression())
        fit_params = {} if sample_weight is None else {"sample_weight": sample_weight}
        estimator.fit(woe, event, **fit_params)
        coef, intercept = _linear_terms(estimator, woe.shape[1])

        state: dict[str, Any] = {
            "binner_": binner, "estimator_": estimator, "classes_": classes,
            "coef_": coef, "intercept_": intercept, "n_features_in_": binner.n_features_in_,
        }
        if hasattr(binner, "feature_names_in_"):
            state["feature_names_in_"] = binner.feature_names_in_
        scaling, feature_points = self._scaling(coef, intercept, _bin_woe(binner))
        state.update(scaling)
        names = _feature_names(binner)
        state["wrong_sign_features_"] = [name for name, c in zip(names, coef) if c > 0]

        weights = (np.ones(len(event)) if sample_weight is None
                   else np.asarray(sample_weight, dtype=np.float64))
        scores = _scores(feature_points, woe, self.rounding)
        edges = _weighted_deciles(scores, weights)
        bands = np.searchsorted(edges, scores, side="left")
        state["score_band_edges_"] = edges
        state["score_band_weights_"] = np.bincount(bands, weights=weights,
                                                   minlength=len(edges) + 1)
        state["score_band_event_weights_"] = np.bincount(bands, weights=weights * event,
                                                         minlength=len(edges) + 1)
        state["training_score_range_"] = np.array([scores.min(), scores.max()])
        state["training_performance_"] = ranking_performance(
            event, intercept + woe @ coef, weights)
        # A refit on an array must not keep the column names of an earlier fit on a frame.
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.update(state)
        if self.wrong_sign_features_:
            warnings.warn(
                f"the coefficients of {', '.join(map(repr, self.wrong_sign_features_))} are "
                f"positive: their points fall as their WoE rises (lower risk), a sign of "
                f"collinear features; see the wrong_sign column of points_table()",
                CoefficientSignWarning, stacklevel=2)
        return self

    def _scaling(self, coef: np.ndarray, intercept: float,
                 woe_per_bin: list) -> tuple[dict, list]:
        """The scaling constants and the points of every bin (as fitted attributes), and the
        (share, slope) of each feature's points (see `_feature_points`).

        The intercept's points (``offset_ - factor_ * intercept_``) are spread evenly over
        the features, so that each row's score is the sum of its bins' points alone.
        """
        factor = self.pdo / math.log(2.0)
        offset = self.base_score - factor * math.log(self.base_odds)
        feature_points = _feature_points(factor, offset, coef, intercept)
        bin_points = [share + slope * woe
                      for (share, slope), woe in zip(feature_points, woe_per_bin)]
        if self.rounding:
            bin_points = [np.round(points) for points in bin_points]
        return {"factor_": factor, "offset_": offset, "bin_points_": bin_points}, \
            feature_points

    # -- predictions -------------------------------------------------------------------------

    def _woe(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        return _as_float_array(self.binner_.transform(X))

    def decision_function(self, X: Any) -> np.ndarray:
        """The log-odds of the event, ``woe @ coef_ + intercept_``.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        woe = self._woe(X)
        return self.intercept_ + woe @ self.coef_

    def predict_proba(self, X: Any) -> np.ndarray:
        """Probabilities of ``classes_[0]`` and ``classes_[1]`` (the event).

        The event's is the logistic function of `decision_function`.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples, 2)
        """
        event = expit(self.decision_function(X))
        return np.column_stack([1.0 - event, event])

    def predict_log_proba(self, X: Any) -> np.ndarray:
        """Logarithm of `predict_proba`.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples, 2)
        """
        decision = self.decision_function(X)
        # log(expit(d)) = -log1p(exp(-d)), kept finite for large |d|.
        return np.column_stack([-np.logaddexp(0.0, decision), -np.logaddexp(0.0, -decision)])

    def predict(self, X: Any) -> np.ndarray:
        """The class of each row: the event when its probability exceeds one half.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of shape (n_samples,)
        """
        event = self.decision_function(X) > 0
        return self.classes_[event.astype(np.intp)]

    def predict_score(self, X: Any) -> np.ndarray:
        """The score of each row: the sum of the points of its bins.

        With ``rounding`` off it equals
        ``base_score + pdo / ln 2 * (ln(odds) - ln(base_odds))`` with
        ``ln(odds) = -decision_function(X)``; with ``rounding`` on, it is the sum of the
        rounded points.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        woe = self._woe(X)
        return _scores(_feature_points(self.factor_, self.offset_, self.coef_,
                                       self.intercept_), woe, self.rounding)

    # -- tables ------------------------------------------------------------------------------

    def _frame_backend(self) -> str:
        return "polars" if _get_output_config("transform", self.binner_)["dense"] == "polars" \
            else "pandas"

    def points_table(self) -> Any:
        """The points of every bin of every feature.

        A row's score (`predict_score`) is the sum of the points of its bins, one per
        feature. The intercept of the model (with the scaling's offset) is spread evenly
        over the features before any rounding: each bin's points are
        ``(offset_ - factor_ * intercept_) / n_features_in_ - factor_ * coefficient * woe``.
        With ``rounding`` on, these are rounded to whole points (halves to even) and the
        score is the sum of the rounded points.

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            A polars frame when the binner's output is set to polars (see
            `TreeBinner.set_output`), else pandas. One row per feature and bin, in feature
            then bin order: ``feature``, ``bin`` (the bin number), ``label`` and ``kind``
            (as in `TreeBinner.binning_table`), ``woe``, ``coefficient`` (the feature's),
            ``points``, ``wrong_sign`` (True for every bin of a feature whose coefficient is
            positive, see ``wrong_sign_features_``).

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import Scorecard
        >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]] * 20)
        >>> y = np.array([1, 1, 0, 1, 0, 0] * 20)
        >>> card = Scorecard(rounding=True).fit(X, y)
        >>> card.points_table()[["label", "points"]]
                 label  points
        0  (-inf, 2.5]   325.0
        1   (2.5, 4.5]   487.0
        2   (4.5, inf)   649.0
        3      missing   487.0
        """
        check_is_fitted(self)
        data: dict[str, list] = {name: [] for name in (
            "feature", "bin", "label", "kind", "woe", "coefficient", "points", "wrong_sign")}
        wrong = set(self.wrong_sign_features_)
        tables = [self.binner_.binning_table(j) for j in range(self.n_features_in_)]
        for j, (name, woe, table) in enumerate(zip(_feature_names(self.binner_),
                                                   _bin_woe(self.binner_, tables), tables)):
            labels, kinds = _bin_labels_and_kinds(table)
            n_bins = len(woe)
            data["feature"] += [name] * n_bins
            data["bin"] += list(range(n_bins))
            data["label"] += labels
            data["kind"] += kinds
            data["woe"] += woe.tolist()
            data["coefficient"] += [float(self.coef_[j])] * n_bins
            data["points"] += self.bin_points_[j].tolist()
            data["wrong_sign"] += [name in wrong] * n_bins
        return _frame(data, self._frame_backend())

    # -- report ------------------------------------------------------------------------------

    def report(self, path: Any, title: str | None = None, *, target_name: str | None = None,
               stability: Any = None) -> Path:
        """Writes the scorecard's HTML report: its bins, its points and, when given, the
        stability of new data.

        The binner's report (`TreeBinner.report`: header, features ranked by information
        value, each feature's table and plot) with a scorecard section after the summary:
        the scaling (pdo, base score and odds, rounding, how the intercept's points are
        shared), the training AUC, Gini and KS, each feature's coefficient and points
        spread, the points of every bin (features with the wrong sign flagged), and the
        training score by band (the weighted deciles kept for monitoring) with the event
        rate of each band, as a table and a plot. Needs matplotlib.

        Parameters
        ----------
        path : str or path-like
            The HTML file written (replaced if it exists).
        title : str, default=None
            Heading of the report; a default names the target.
        target_name : str, default=None
            The target's name, shown in the header.
        stability : StabilityResult or dict of str to StabilityResult, default=None
            Checks of new data made with `treebin.stability` on this scorecard (or its
            binner), each shown as a section after the scorecard's; a dict names them.

        Returns
        -------
        pathlib.Path
            The absolute path of the file written.
        """
        check_is_fitted(self)
        require_matplotlib("report")
        table = self.points_table()
        points = {name: _column(table, name) for name in (
            "feature", "label", "kind", "woe", "coefficient", "points", "wrong_sign")}
        intercept_points = self.offset_ - self.factor_ * self.intercept_
        scaling = {"pdo": self.pdo, "base_score": self.base_score,
                   "base_odds": self.base_odds, "rounding": self.rounding,
                   "factor": self.factor_, "offset": self.offset_,
                   "intercept": self.intercept_, "intercept_points": intercept_points}
        bands = {"edges": self.score_band_edges_, "weights": self.score_band_weights_,
                 "event_weights": getattr(self, "score_band_event_weights_", None),
                 "range": getattr(self, "training_score_range_", None)}
        section = scorecard_section(scaling, points, bands, self.training_performance_)
        if title is None:
            title = "Scorecard report" + ("" if target_name is None else f": {target_name}")
        return self.binner_.report(path, title=title, target_name=target_name,
                                   extra_sections=[section], stability=stability)

    # -- persistence -------------------------------------------------------------------------

    def __setstate__(self, state: dict) -> None:
        super().__setstate__(state)
        if "coef_" not in self.__dict__:
            return
        # A pickle is read like a JSON document: the fitted state is checked against the
        # binner, and the points, derived data, are derived again rather than taken from it.
        fitted = {name: self.__dict__[name] for name in FITTED_JSON_ATTRIBUTES
                  if name in self.__dict__}
        try:
            self._validate_params()
            check_scorecard_binner(self.__dict__.get("binner_"))
            self.__dict__.update(check_fitted_scorecard(fitted, self.binner_))
        except (TypeError, ValueError) as error:
            message = str(error).replace("invalid Scorecard JSON: ", "")
            raise ValueError(f"invalid Scorecard pickle: {message}") from None
        self.__dict__.update(self._scaling(self.coef_, self.intercept_,
                                           _bin_woe(self.binner_))[0])

    def to_json(self) -> str:
        """The fitted scorecard as JSON text.

        The document holds the scorecard's parameters (the binner's and the estimator's as
        their own parameters), the fitted binner as the document `TreeBinner.to_json`
        writes, and the linear model's coefficients and intercept as plain numbers, with
        the training score bands and figures kept for monitoring (see
        `treebin._scorecard_json` for the schema). The estimator must be one of
        scikit-learn's linear classifiers (`LogisticRegression`, `SGDClassifier`, ...):
        a document may only name those.

        Returns
        -------
        str
        """
        check_is_fitted(self)
        return json.dumps(scorecard_document(self, FITTED_JSON_ATTRIBUTES), allow_nan=False)

    @classmethod
    def from_json(cls, text: str | bytes) -> Self:
        """A fitted scorecard read from the text written by `to_json`.

        The text is read as untrusted: no class is built unless the document names one of
        the allowed linear classifiers, and every parameter and fitted value is checked
        (as `fit` checks them, and against the binner's document) before the scorecard is
        built.

        Parameters
        ----------
        text : str or bytes

        Returns
        -------
        Scorecard
            It predicts and scores exactly as the one written.

        Raises
        ------
        ValueError
            The text is not a scorecard's JSON, or not a consistent one; the message names
            the field.
        """
        card, binner, fitted = read_scorecard_document(cls, text)
        estimator = clone(card.estimator if card.estimator is not None
                          else LogisticRegression())
        estimator.coef_ = fitted["coef_"][None, :].copy()
        estimator.intercept_ = np.array([fitted["intercept_"]])
        estimator.classes_ = np.array([0, 1])
        estimator.n_features_in_ = len(fitted["coef_"])
        card.__dict__.update(fitted, binner_=binner, estimator_=estimator)
        card.__dict__.update(card._scaling(card.coef_, card.intercept_, _bin_woe(binner))[0])
        return card


# -- helpers ---------------------------------------------------------------------------------

def _as_float_array(values: Any) -> np.ndarray:
    """The binner's WoE output as a float64 array, whatever `set_output` makes of it."""
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    return np.asarray(values, dtype=np.float64)


def _binary_labels(y: Any, estimator_name: str) -> np.ndarray:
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
        raise ValueError(f"Only binary classification is supported. The type of the target "
                         f"is {target_type}.")
    return y


def _event_indicator(y: Any, classes: np.ndarray) -> np.ndarray:
    """1 where y is the event class ``classes[1]``, else 0."""
    if hasattr(y, "to_numpy"):
        y = y.to_numpy()
    labels = np.asarray(y).ravel()
    return (labels == classes[1]).astype(np.int64)


def _linear_terms(estimator: Any, n_features: int) -> tuple[np.ndarray, float]:
    coef = getattr(estimator, "coef_", None)
    intercept = getattr(estimator, "intercept_", None)
    if coef is None or intercept is None:
        raise TypeError(f"the estimator must be a linear classifier with coef_ and intercept_ "
                        f"after fit; {type(estimator).__name__} has none")
    coef = np.asarray(coef, dtype=np.float64)
    intercept = np.ravel(np.asarray(intercept, dtype=np.float64))
    if coef.size != n_features or coef.ndim > 2 or (coef.ndim == 2 and coef.shape[0] != 1) \
            or intercept.size > 1:
        raise ValueError(f"the estimator must fit one coefficient per feature and one "
                         f"intercept; it has coef_ of shape {coef.shape}")
    # fit_intercept=False leaves intercept_ at 0.0 (a float) in scikit-learn's models.
    return coef.ravel(), float(intercept[0]) if intercept.size else 0.0


def _bin_woe(binner: TreeBinner, tables: list | None = None) -> list[np.ndarray]:
    """Per feature, the WoE of each bin: the value `transform` gives its rows. `tables` are
    the binner's binning tables when already at hand."""
    if tables is None:
        tables = [binner.binning_table(j) for j in range(binner.n_features_in_)]
    return [_as_float_array(_column(table, "woe"))[:-1] for table in tables]


def _bin_labels_and_kinds(table: Any) -> tuple[list[str], list[str]]:
    """The labels and kinds of the bins of a binning table (its totals row left out)."""
    return [str(v) for v in _column(table, "label")][:-1], \
        [str(v) for v in _column(table, "kind")][:-1]


def _column(frame: Any, name: str) -> list:
    column = frame[name]
    return column.to_list() if hasattr(column, "to_list") else list(column)


def _feature_names(binner: TreeBinner) -> list[str]:
    if hasattr(binner, "feature_names_in_"):
        return [str(name) for name in binner.feature_names_in_]
    return [f"x{j}" for j in range(binner.n_features_in_)]


def _feature_points(factor: float, offset: float, coef: np.ndarray,
                    intercept: float) -> list[tuple[float, float]]:
    """Per feature, (share, slope) with the points of a bin = share + slope * its WoE.

    The share is the feature's part of the intercept's points, spread evenly; the slope is
    ``-factor * coefficient`` (the log-odds of the event counts against the score).
    """
    share = (offset - factor * intercept) / len(coef)
    return [(share, -factor * float(c)) for c in coef]


def _scores(feature_points: list, woe: np.ndarray, rounding: bool) -> np.ndarray:
    """The score of each row from its WoE: each feature's bin points are affine in the WoE,
    so the row's points of a feature are ``share + slope * woe`` (rounded like the bins')."""
    points = np.empty_like(woe)
    for j, (share, slope) in enumerate(feature_points):
        points[:, j] = share + slope * woe[:, j]
    if rounding:
        points = np.round(points)
    return points.sum(axis=1)


def _weighted_deciles(scores: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """The weighted deciles of the scores, without repeats: the first score at which the
    cumulative weight reaches each tenth of the total."""
    order = np.argsort(scores, kind="stable")
    sorted_scores, cumulative = scores[order], np.cumsum(weights[order])
    levels = cumulative[-1] * np.arange(1, N_SCORE_BANDS) / N_SCORE_BANDS
    positions = np.minimum(np.searchsorted(cumulative, levels, side="left"), len(scores) - 1)
    edges = np.unique(sorted_scores[positions])
    # The top band must not be empty when every score is at or below the last edge.
    return edges[edges < sorted_scores[-1]] if len(edges) else edges


def ranking_performance(event: np.ndarray, decision: np.ndarray,
                        weights: np.ndarray) -> dict[str, float]:
    """AUC, Gini (2 * AUC - 1) and KS (largest gap between the true and false positive
    rates over all thresholds) of `decision` as a ranking of the events."""
    if len(np.unique(event[weights > 0])) < 2:
        raise ValueError("AUC, Gini and KS need rows of both classes with positive weight")
    false_positive, true_positive, _ = roc_curve(event, decision, sample_weight=weights)
    # The area under this curve is roc_auc_score's, with one sort of the rows instead of two.
    auc = float(area_under_curve(false_positive, true_positive))
    return {"auc": auc, "gini": 2.0 * auc - 1.0,
            "ks": float(np.max(true_positive - false_positive))}


def _frame(data: dict[str, list], backend: str) -> Any:
    if backend == "polars":
        import polars as pl

        return pl.DataFrame(data)
    import pandas as pd

    return pd.DataFrame(data)
