"""The JSON form and the pickles of a fitted `Scorecard`, both read as untrusted input.

Schema, version 1 (one object)::

    {"format": "treebin.Scorecard", "schema_version": 1, "treebin_version": "...",
     "params": {<Scorecard parameter>: <value>, ...,
                "binner": null | {<TreeBinner parameter>: <value>, ...},
                "estimator": null | {"class": "<allowed class name>", "params": {...}}},
     "binner": {<the fitted binner's TreeBinner document>},
     "fitted": {<fitted attribute>: <value>, ...}}

Values use the encodings of `treebin._persistence`. A document may come from anywhere, so
reading one builds nothing it names unless the name is in `ESTIMATORS`, an allow-list of
scikit-learn's linear classifiers (no module is imported and no attribute looked up by a
name read from the text), and checks every part before building the scorecard: the
parameters as `fit` checks them, the estimator's parameters as the estimator checks them,
the binner's document as `TreeBinner.from_json` does (and that it encodes WoE for one
binary target), and every fitted array's type, shape and finiteness against the binner and
the other fields. Anything else is refused with a ValueError that names the field.
"""

from __future__ import annotations

import json
import math
import warnings
from typing import Any, Self

import numpy as np
from sklearn.base import clone
from sklearn.linear_model import (
    LogisticRegression,
    LogisticRegressionCV,
    PassiveAggressiveClassifier,
    Perceptron,
    RidgeClassifier,
    RidgeClassifierCV,
    SGDClassifier,
)
from sklearn.svm import LinearSVC
from sklearn.utils.validation import check_is_fitted

from ._binner import TreeBinner
from ._json_values import _Decoder, _is_int, encode
from ._persistence import PersistenceMixin, _package_version, checked_params, parse_document
from ._scorecard_tables import _bin_woe
from ._warnings import InconsistentTreebinVersionWarning

__all__ = [
    "ESTIMATORS",
    "FITTED_JSON_ATTRIBUTES",
    "ScorecardPersistenceMixin",
    "check_fitted_scorecard",
    "read_scorecard_document",
    "scorecard_document",
]

FORMAT = "treebin.Scorecard"
SCHEMA_VERSION = 1

# The estimators a document may name: linear binary classifiers whose fitted state is a
# coefficient per feature and an intercept, keyed by their public name.
_ALLOWED = (
    LogisticRegression,
    LogisticRegressionCV,
    SGDClassifier,
    RidgeClassifier,
    RidgeClassifierCV,
    Perceptron,
    PassiveAggressiveClassifier,
    LinearSVC,
)
ESTIMATORS: dict[str, type] = {
    f"sklearn.{kind.__module__.split('.')[1]}.{kind.__name__}": kind for kind in _ALLOWED
}
# Earlier versions wrote the defining module's path (sklearn.linear_model._logistic....).
_WRITTEN_BEFORE = {f"{kind.__module__}.{kind.__qualname__}": kind for kind in _ALLOWED}

# The fitted attributes a scorecard's JSON document keeps (the binner has its own document).
_REQUIRED_FITTED = (
    "classes_",
    "coef_",
    "intercept_",
    "n_features_in_",
    "wrong_sign_features_",
    "score_band_edges_",
    "score_band_weights_",
    "training_performance_",
)
_OPTIONAL_FITTED = (
    "score_band_event_weights_",
    "training_score_range_",
    "feature_names_in_",
    "event_label_",
    "event_index_",
    "selected_features_",
    "feature_iv_",
    "selection_reasons_",
    "training_curve_",
    "fitted_params_",
)
FITTED_JSON_ATTRIBUTES = _REQUIRED_FITTED + _OPTIONAL_FITTED

# Bands of the training score kept for monitoring: at most this many edges.
_MAX_BAND_EDGES = 9
# The training ROC and KS curve keeps at most this many cut-offs.
_MAX_CURVE_POINTS = 202
_PERFORMANCE_KEYS = ("auc", "gini", "ks")


def _refuse(message: str) -> ValueError:
    return ValueError(f"invalid Scorecard JSON: {message}")


# -- writing -----------------------------------------------------------------------------------


def estimator_record(estimator: Any) -> dict:
    """The estimator parameter as a document names it: an allowed class and its
    parameters."""
    kind = type(estimator)
    if kind not in _ALLOWED:
        allowed = ", ".join(kind.__name__ for kind in _ALLOWED)
        raise TypeError(
            f"to_json writes scorecards over scikit-learn's linear classifiers "
            f"only ({allowed}); {kind.__name__} from {kind.__module__} is not "
            f"one: pickle the scorecard instead"
        )
    name = next(name for name, allowed in ESTIMATORS.items() if allowed is kind)
    return {"class": name, "params": encode(estimator.get_params(deep=False))}


def scorecard_document(card: Any) -> dict:
    """The document of a fitted scorecard (see the module docstring)."""
    params = card.get_params(deep=False)
    params["binner"] = None if card.binner is None else encode(card.binner.get_params(deep=False))
    params["estimator"] = None if card.estimator is None else estimator_record(card.estimator)
    return {
        "format": FORMAT,
        "schema_version": SCHEMA_VERSION,
        "treebin_version": _package_version(),
        "params": {k: encode(v) for k, v in params.items()},
        "binner": json.loads(card.binner_.to_json()),
        "fitted": {
            name: encode(getattr(card, name))
            for name in FITTED_JSON_ATTRIBUTES
            if hasattr(card, name)
        },
    }


# -- reading -----------------------------------------------------------------------------------


def read_scorecard_document(cls: type, text: Any) -> tuple[Any, TreeBinner, dict]:
    """The unfitted scorecard its parameters describe, its fitted binner and its checked
    fitted attributes, from a document's text; ValueError naming the field otherwise."""
    document = parse_document(text, FORMAT, "Scorecard")
    version = document.get("schema_version")
    if not _is_int(version) or version != SCHEMA_VERSION:
        raise ValueError(
            f"Scorecard JSON schema version {version!r} is not supported "
            f"(this treebin reads version {SCHEMA_VERSION})"
        )
    expected = {"format", "schema_version", "treebin_version", "params", "binner", "fitted"}
    if set(document) != expected:
        raise _refuse(f"top-level keys {sorted(document)}; expected {sorted(expected)}")
    written = document["treebin_version"]
    if not isinstance(written, str):
        raise _refuse("treebin_version must be text")
    for key in ("params", "binner", "fitted"):
        if not isinstance(document[key], dict):
            raise _refuse(f"{key} must be an object")
    decoder = _Decoder(len(text), SCHEMA_VERSION, document="Scorecard")
    try:
        card = _scorecard(cls, document["params"], decoder)
        binner = _fitted_binner(document["binner"])
        fitted = check_fitted_scorecard(decoder(document["fitted"]), binner)
        check_fitted_params(cls, fitted)
    except RecursionError:
        raise _refuse("nested too deeply") from None
    if written != _package_version():
        warnings.warn(
            f"Reading a {cls.__name__} written by treebin version {written} with "
            f"version {_package_version()}.",
            InconsistentTreebinVersionWarning,
            stacklevel=3,
        )
    return card, binner, fitted


def _scorecard(cls: type, raw_params: dict, decoder: _Decoder) -> Any:
    known = set(cls._get_param_names())
    if set(raw_params) != known:
        unknown, missing = sorted(set(raw_params) - known), sorted(known - set(raw_params))
        raise _refuse(f"params: unknown {unknown}, missing {missing}")
    params = {
        name: value for name, value in raw_params.items() if name not in ("binner", "estimator")
    }
    params = decoder(params)
    params["binner"] = _binner_parameter(decoder(raw_params["binner"]))
    params["estimator"] = _estimator(raw_params["estimator"], decoder)
    card = cls(**params)
    try:
        card._validate_params()
    except (TypeError, ValueError) as error:
        raise _refuse(f"params: {error}") from None
    return card


def _binner_parameter(params: Any) -> TreeBinner | None:
    if params is None:
        return None
    if not isinstance(params, dict):
        raise _refuse("params.binner must be an object of TreeBinner parameters or null")
    known = set(TreeBinner._get_param_names())
    if not all(isinstance(name, str) for name in params) or set(params) - known:
        raise _refuse(f"params.binner: unknown parameters {sorted(map(str, set(params) - known))}")
    binner = TreeBinner(**params)
    try:
        binner._validate_params()
    except (TypeError, ValueError) as error:
        raise _refuse(f"params.binner: {error}") from None
    return binner


def _estimator(record: Any, decoder: _Decoder) -> Any:
    if record is None:
        return None
    if not (isinstance(record, dict) and set(record) == {"class", "params"}):
        raise _refuse("params.estimator must be null or hold exactly class and params")
    name = record["class"]
    kind = None
    if isinstance(name, str):
        kind = ESTIMATORS.get(name) or _WRITTEN_BEFORE.get(name)
    if kind is None:
        raise ValueError(
            f"invalid Scorecard JSON: params.estimator: the class {name!r} is "
            f"not among the estimators a document may name "
            f"({', '.join(ESTIMATORS)})"
        )
    params = decoder(record["params"])
    known = set(kind._get_param_names())
    if not isinstance(params, dict) or set(params) - known:
        unknown = sorted(map(str, set(params) - known)) if isinstance(params, dict) else params
        raise _refuse(f"params.estimator: unknown parameters {unknown} of {kind.__name__}")
    estimator = kind(**params)
    try:
        estimator._validate_params()
    except (TypeError, ValueError) as error:
        raise _refuse(f"params.estimator: {error}") from None
    return estimator


def _fitted_binner(document: dict) -> TreeBinner:
    with warnings.catch_warnings():
        # The version is checked once, on the scorecard's document.
        warnings.simplefilter("ignore", InconsistentTreebinVersionWarning)
        try:
            binner = TreeBinner.from_json(json.dumps(document))
        except ValueError as error:
            raise _refuse(f"binner: {error}") from None
    check_scorecard_binner(binner)
    return binner


def check_fitted_params(cls: type, fitted: dict) -> None:
    """Refuses a ``fitted_params_`` (the card's parameters at fit) naming a parameter the
    card has not, or besides its binner and estimator, or holding a value `fit` refuses;
    completes it with the defaults of those it does not name."""
    if "fitted_params_" not in fitted:
        return
    known = set(cls._get_param_names()) - {"binner", "estimator"}
    given = checked_params(cls, fitted["fitted_params_"], known, "fitted.fitted_params_", _refuse)
    fitted["fitted_params_"] = given._scoring_params()


def check_scorecard_binner(binner: Any) -> None:
    """Refuses a fitted binner a scorecard cannot score with: its fit must have encoded the
    WoE of one binary target (the points are the fit's), and so must its `transform` (the
    scores of new rows)."""
    classes = getattr(binner, "classes_", None)
    if (
        not isinstance(binner, TreeBinner)
        or binner.encode != "woe"
        or getattr(binner, "fitted_params_", {}).get("encode") != "woe"
        or getattr(binner, "encodings_", None) is None
        or binner.n_outputs_ != 1
        or not (isinstance(classes, np.ndarray) and classes.shape == (2,))
    ):
        raise _refuse("binner: a scorecard's binner encodes the WoE of one binary target")


def check_fitted_scorecard(fitted: dict, binner: TreeBinner) -> dict:
    """The fitted attributes of a scorecard, checked against its fitted binner (and each
    other), with the linear model's terms as float64; ValueError naming the field."""
    names = set(fitted)
    unknown = sorted(map(str, names - set(_REQUIRED_FITTED) - set(_OPTIONAL_FITTED)))
    missing = sorted(set(_REQUIRED_FITTED) - names)
    if unknown or missing:
        raise _refuse(f"fitted: unknown attributes {unknown}, missing {missing}")
    n_features = fitted["n_features_in_"]
    if not _is_int(n_features) or n_features != binner.n_features_in_:
        raise _refuse(f"fitted.n_features_in_ must be the binner's {binner.n_features_in_}")
    classes = fitted["classes_"]
    if not (
        isinstance(classes, np.ndarray)
        and classes.shape == (2,)
        and all(label in binner.classes_.tolist() for label in classes.tolist())
        and classes[0] != classes[1]
    ):
        raise _refuse("fitted.classes_ must hold the binner's two classes")
    coef = _float_array(fitted["coef_"], "coef_", (n_features,))
    intercept = fitted["intercept_"]
    if not (
        isinstance(intercept, (int, float))
        and not isinstance(intercept, bool)
        and math.isfinite(intercept)
    ):
        raise _refuse("fitted.intercept_ must be a finite number")
    names = _names(fitted, binner)
    wrong = fitted["wrong_sign_features_"]
    if wrong != [name for name, c in zip(names, coef) if c > 0]:
        raise _refuse("fitted.wrong_sign_features_ must name the features of positive coefficient")
    edges = _float_array(fitted["score_band_edges_"], "score_band_edges_", None)
    if edges.ndim != 1 or edges.size > _MAX_BAND_EDGES or (np.diff(edges) <= 0).any():
        raise _refuse(
            f"fitted.score_band_edges_ must hold at most {_MAX_BAND_EDGES} ascending scores"
        )
    bands = (edges.size + 1,)
    weights = _float_array(fitted["score_band_weights_"], "score_band_weights_", bands)
    if (weights < 0).any():
        raise _refuse("fitted.score_band_weights_ holds negative weights")
    if "score_band_event_weights_" in fitted:
        events = _float_array(
            fitted["score_band_event_weights_"], "score_band_event_weights_", bands
        )
        if (events < 0).any() or (events > weights * (1 + 1e-9) + 1e-12).any():
            raise _refuse(
                "fitted.score_band_event_weights_ must lie between 0 and the band's weight"
            )
    if "training_score_range_" in fitted:
        low, high = _float_array(fitted["training_score_range_"], "training_score_range_", (2,))
        if low > high:
            raise _refuse("fitted.training_score_range_ must be (lowest, highest)")
    _check_event(fitted, classes, binner)
    _check_selection(fitted, names, coef)
    if "training_curve_" in fitted:
        curve = _float_array(fitted["training_curve_"], "training_curve_", None)
        if (
            curve.ndim != 2
            or curve.shape[0] != 3
            or not 1 <= curve.shape[1] <= _MAX_CURVE_POINTS
            or (np.diff(curve[0]) <= 0).any()
            or (curve[1:] < 0).any()
            or (curve[1:] > 1 + 1e-9).any()
            or (np.diff(curve[1:], axis=1) < -1e-12).any()
        ):
            raise _refuse(
                f"fitted.training_curve_ must hold at most {_MAX_CURVE_POINTS} "
                f"ascending scores and the shares (rising, in [0, 1]) of the "
                f"events and non-events at or below them"
            )
        fitted["training_curve_"] = curve
    performance = fitted["training_performance_"]
    if not (
        isinstance(performance, dict)
        and set(performance) == set(_PERFORMANCE_KEYS)
        and all(
            isinstance(v, (int, float)) and not isinstance(v, bool) and 0.0 <= v <= 1.0
            for k, v in performance.items()
            if k != "gini"
        )
        and isinstance(performance["gini"], (int, float))
        and math.isclose(performance["gini"], 2.0 * performance["auc"] - 1.0, abs_tol=1e-9)
    ):
        raise _refuse(
            "fitted.training_performance_ must hold auc and ks in [0, 1] and gini = 2 * auc - 1"
        )
    fitted.update(coef_=coef, intercept_=float(intercept))
    return fitted


def _check_event(fitted: dict, classes: np.ndarray, binner: TreeBinner) -> None:
    """The event: the binner's event class (its second), at its index in ``classes_``."""
    if "event_label_" not in fitted and "event_index_" not in fitted:
        return
    if not {"event_label_", "event_index_"} <= set(fitted):
        raise _refuse("fitted.event_label_ and fitted.event_index_ go together")
    label, index = fitted["event_label_"], fitted["event_index_"]
    if not (
        _is_int(index)
        and index in (0, 1)
        and classes.tolist()[index] == label
        and binner.classes_.tolist()[1] == label
    ):
        raise _refuse(
            "fitted.event_label_ must be the binner's event class and "
            "fitted.event_index_ its position in classes_"
        )


def _check_selection(fitted: dict, names: list[str], coef: np.ndarray) -> None:
    """The selection record: the kept features by name, in column order, the others with a
    reason and a zero coefficient, and an IV per feature."""
    selection = ("selected_features_", "feature_iv_", "selection_reasons_")
    given = [name for name in selection if name in fitted]
    if not given:
        return
    if len(given) != len(selection):
        raise _refuse(f"fitted.{', '.join(selection)} go together")
    chosen, reasons = fitted["selected_features_"], fitted["selection_reasons_"]
    if not (
        isinstance(chosen, list)
        and all(isinstance(n, str) for n in chosen)
        and chosen == [n for n in names if n in set(chosen)]
        and chosen
    ):
        raise _refuse("fitted.selected_features_ must name some of the features, in column order")
    if not (
        isinstance(reasons, list)
        and len(reasons) == len(names)
        and all(isinstance(r, str) for r in reasons)
        and [r == "" for r in reasons] == [n in set(chosen) for n in names]
    ):
        raise _refuse(
            "fitted.selection_reasons_ must give one reason per feature, empty "
            "exactly for the selected ones"
        )
    if any(c != 0 for c, r in zip(coef, reasons) if r):
        raise _refuse("fitted.coef_ must be 0 for the features left out")
    ivs = _float_array(fitted["feature_iv_"], "feature_iv_", (len(names),))
    if (ivs < 0).any():
        raise _refuse("fitted.feature_iv_ holds negative values")
    fitted["feature_iv_"] = ivs


def _float_array(value: Any, name: str, shape: tuple | None) -> np.ndarray:
    if not (
        isinstance(value, np.ndarray)
        and value.dtype.kind in "iuf"
        and (shape is None or value.shape == shape)
    ):
        expected = "" if shape is None else f" of shape {shape}"
        raise _refuse(f"fitted.{name} must be an array of numbers{expected}")
    value = value.astype(np.float64)
    if not np.isfinite(value).all():
        raise _refuse(f"fitted.{name} holds non-finite values")
    return value


def _names(fitted: dict, binner: TreeBinner) -> list[str]:
    """The feature names of the binner, which the document's must equal."""
    own = getattr(binner, "feature_names_in_", None)
    given = fitted.get("feature_names_in_")
    if (
        (own is None) != (given is None)
        or own is not None
        and not (isinstance(given, np.ndarray) and given.tolist() == own.tolist())
    ):
        raise _refuse("fitted.feature_names_in_ must be the binner's")
    if own is not None:
        return [str(name) for name in own]
    return [f"x{j}" for j in range(binner.n_features_in_)]


# -- the scorecard's persistence ------------------------------------------------------------


class ScorecardPersistenceMixin(PersistenceMixin):
    """Version-checked pickling and the JSON form of `Scorecard`; both read as untrusted."""

    def __setstate__(self, state: dict) -> None:
        super().__setstate__(state)
        if "coef_" not in self.__dict__:
            return
        # A pickle is read like a JSON document: the fitted state is checked against the
        # binner, and the points, derived data, are derived again rather than taken from it.
        fitted = {
            name: self.__dict__[name] for name in FITTED_JSON_ATTRIBUTES if name in self.__dict__
        }
        try:
            self._validate_params()
            check_scorecard_binner(self.__dict__.get("binner_"))
            self.__dict__.update(check_fitted_scorecard(fitted, self.binner_))
            check_fitted_params(type(self), self.__dict__)
        except (TypeError, ValueError) as error:
            message = str(error).replace("invalid Scorecard JSON: ", "")
            raise ValueError(f"invalid Scorecard pickle: {message}") from None
        # A card pickled before its parameters were kept at fit was fitted with its own.
        self.__dict__.setdefault("fitted_params_", self._scoring_params())
        self.__dict__.update(
            self._scaling(
                self.fitted_params_,
                self.coef_,
                self.intercept_,
                _bin_woe(self.binner_),
                self._selected(),
            )[0]
        )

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
        return json.dumps(scorecard_document(self), allow_nan=False)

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
        estimator = clone(card.estimator if card.estimator is not None else LogisticRegression())
        estimator.coef_ = fitted["coef_"][None, :].copy()
        estimator.intercept_ = np.array([fitted["intercept_"]])
        estimator.classes_ = np.array([0, 1])
        estimator.n_features_in_ = len(fitted["coef_"])
        card.__dict__.update(fitted, binner_=binner, estimator_=estimator)
        # A card written before its parameters were kept at fit was fitted with its own.
        card.__dict__.setdefault("fitted_params_", card._scoring_params())
        card.__dict__.update(
            card._scaling(
                card.fitted_params_,
                card.coef_,
                card.intercept_,
                _bin_woe(binner),
                card._selected(),
            )[0]
        )
        return card
