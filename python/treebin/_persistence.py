"""Pickling with a version record, and the JSON form of a fitted binner.

JSON schema, version 3 (one object)::

    {
      "format": "treebin.TreeBinner",
      "schema_version": 3,
      "treebin_version": "<version of the package that wrote it>",
      "params": {<constructor parameter>: <value>, ...},
      "fitted": {<fitted attribute>: <value>, ...},
      "output_config": {"transform": "default" | "pandas" | "polars"}   (optional)
    }

Values are JSON values, with these encodings: a NumPy array is
``{"__array__": {"dtype": "<numpy dtype name>", "shape": [...], "data": [<flat, C order>]}}``
(dtype "object" for arrays of Python objects such as class labels or names); a NumPy dtype
is ``{"__dtype__": "<name>"}`` and a type given as the ``dtype`` parameter is
``{"__type__": "float" | "int" | "bool" | "numpy.<name>"}``; in float arrays, NaN is ``null``
and positive and negative infinity are the strings ``"inf"`` and ``"-inf"`` (a lone
non-finite float outside an array is ``{"__float__": "nan" | "inf" | "-inf"}``); a tuple is
``{"__tuple__": [...]}``, bytes ``{"__bytes__": "<base64>"}``, a Decimal
``{"__decimal__": "<text>"}``, a datetime, date or time ``{"__datetime__" | "__date__" |
"__time__": "<ISO 8601>"}``, a timedelta ``{"__timedelta__": [days, seconds,
microseconds]}``; a dict whose keys are not all strings (a per-feature parameter keyed by
column index), or that has a key spelled like one of these markers, is
``{"__items__": [[<key>, <value>], ...]}``. Lists, other dicts, strings, integers, booleans
and None are themselves.

Version 3 added the tuple, bytes, Decimal, date and time forms, ``__type__``, the escaping
of marker-like keys and ``output_config``. Version 2 added the special bins (fitted
``special_values_``, parameters ``special_values``, ``monotonic_trend``, ``min_bin_share``)
and the ``__items__`` form. Versions 1 and 2 are still read: binners of version 1 have no
special bins and those parameters at their defaults. The thresholds and category lists are
all a binner needs to transform, so a binner read back transforms exactly like the one
written, without the compiled core. The fitted ``strategies_``, ``output_kinds_``,
``categories_named_``, ``feature_iv_`` and ``fitted_params_`` (see `treebin._fitted_state`)
are optional within version 3: a document written before they were kept gets them derived
when it is read.

A document is read as untrusted input: it is checked completely (types, shapes, sorted finite
thresholds, bin counts that agree with the thresholds and categories, known parameters and
attributes, sizes bounded by the document's own length) before anything is built, and
refused with ValueError otherwise. An unpickled binner is checked the same way (`TreeBinner`
calls `check_fitted` when its state is set), and its encoding tables are derived again.
"""

from __future__ import annotations

import inspect
import json
import warnings
from collections.abc import Callable
from typing import Any, Self

import numpy as np

from ._fitted_state import check_fitted_state
from ._json_values import _Decoder, _is_int, encode
from ._merge_plans import TRENDS
from ._target import CLASS_TARGETS, REAL_TARGETS
from ._warnings import InconsistentTreebinVersionWarning

__all__ = [
    "PersistenceMixin",
    "SCHEMA_VERSION",
    "STATE_VERSION",
    "check_fitted",
    "check_fitted_params",
    "checked_params",
]

SCHEMA_VERSION = 3
FORMAT = "treebin.TreeBinner"

# Recorded in pickles besides the package version: raised whenever the attributes a binner
# keeps (parameters or fitted state) change, so a pickle of another state is told apart
# even under the same version string.
STATE_VERSION = 4

_OUTPUT_CONFIG_VALUES = ("default", "pandas", "polars")


def _package_version() -> str:
    from . import __version__

    return __version__


def _refuse(message: str) -> ValueError:
    return ValueError(f"invalid TreeBinner JSON: {message}")


_FEATURE_TYPES = ("numeric", "categorical")
# Attributes every document holds; the rest may be absent (feature names, class weights)
# or came with version 2 (special bins).
_REQUIRED_FITTED = (
    "n_features_in_",
    "n_outputs_",
    "target_type_",
    "criterion_",
    "feature_types_",
    "n_bins_",
    "bin_edges_",
    "bin_categories_",
    "bin_counts_",
    "bin_weights_",
    "bin_predictions_",
    "bin_target_stats_",
)


def _per_feature(fitted: dict, name: str, n_features: int) -> list:
    value = fitted.get(name)
    if not isinstance(value, list) or len(value) != n_features:
        raise _refuse(f"{name} must be a list of one entry per feature ({n_features})")
    return value


def _check_bin_array(
    value: Any, name: str, n_bins: int, kinds: str, ndim: tuple, finite: bool = False
) -> None:
    if not (
        isinstance(value, np.ndarray)
        and value.dtype.kind in kinds
        and value.ndim in ndim
        and value.shape[0] == n_bins
    ):
        raise _refuse(f"{name} must be an array of {n_bins} bins")
    if finite and not np.isfinite(value).all():
        raise _refuse(f"{name} holds non-finite values")


def check_fitted(fitted: dict, names: tuple, version: int) -> None:
    """Refuses fitted attributes that are unknown, missing, of the wrong form or that
    disagree with each other (bins, thresholds, categories, counts)."""
    unknown = sorted(set(fitted) - set(names))
    if unknown:
        raise _refuse(f"unknown fitted attributes {unknown}")
    required = _REQUIRED_FITTED + (("special_values_",) if version >= 2 else ())
    missing = [name for name in required if name not in fitted]
    if missing:
        raise _refuse(f"missing fitted attributes {missing}")
    n_features = fitted["n_features_in_"]
    if not _is_int(n_features) or n_features < 1:
        raise _refuse("n_features_in_ must be a positive integer")
    n_outputs = fitted["n_outputs_"]
    if not _is_int(n_outputs) or n_outputs < 1:
        raise _refuse("n_outputs_ must be a positive integer")
    if fitted["target_type_"] not in (*CLASS_TARGETS, *REAL_TARGETS):
        raise _refuse(f"target_type_ {fitted['target_type_']!r}")
    if not isinstance(fitted["criterion_"], str):
        raise _refuse("criterion_ must be text")
    if "feature_names_in_" in fitted:
        names_in = fitted["feature_names_in_"]
        if not (
            isinstance(names_in, np.ndarray)
            and names_in.shape == (n_features,)
            and all(isinstance(v, str) for v in names_in.tolist())
        ):
            raise _refuse("feature_names_in_ must hold one name per feature")
    classes = fitted.get("classes_")
    if classes is not None and not (
        isinstance(classes, np.ndarray)
        and classes.ndim == 1
        or isinstance(classes, list)
        and len(classes) == n_outputs
        and all(isinstance(c, np.ndarray) and c.ndim == 1 for c in classes)
    ):
        raise _refuse("classes_ must be an array of labels, or one per output")
    kinds = _per_feature(fitted, "feature_types_", n_features)
    if any(kind not in _FEATURE_TYPES for kind in kinds):
        raise _refuse(f"feature_types_ must be among {_FEATURE_TYPES}")
    n_bins = fitted["n_bins_"]
    if not (
        isinstance(n_bins, np.ndarray)
        and n_bins.dtype.kind in "iu"
        and n_bins.shape == (n_features,)
        and (n_bins >= 1).all()
    ):
        raise _refuse("n_bins_ must hold a positive integer per feature")
    specials = (
        _per_feature(fitted, "special_values_", n_features) if version >= 2 else [{}] * n_features
    )
    edges = _per_feature(fitted, "bin_edges_", n_features)
    categories = _per_feature(fitted, "bin_categories_", n_features)
    if "infrequent_categories_" in fitted:
        for merged in _per_feature(fitted, "infrequent_categories_", n_features):
            if merged is not None and not isinstance(merged, list):
                raise _refuse("infrequent_categories_ must hold lists or None")
    counts = _per_feature(fitted, "bin_counts_", n_features)
    weights = _per_feature(fitted, "bin_weights_", n_features)
    predictions = _per_feature(fitted, "bin_predictions_", n_features)
    stats = _per_feature(fitted, "bin_target_stats_", n_features)
    class_weights = fitted.get("bin_class_weights_")
    if class_weights is not None:
        class_weights = _per_feature(fitted, "bin_class_weights_", n_features)
    for j in range(n_features):
        bins = int(n_bins[j])
        special = specials[j]
        if not (
            isinstance(special, dict)
            and all(isinstance(k, str) and isinstance(v, list) for k, v in special.items())
        ):
            raise _refuse(f"special_values_ of feature {j} must map labels to value lists")
        if kinds[j] == "numeric":
            thresholds = edges[j]
            if not (
                isinstance(thresholds, np.ndarray)
                and thresholds.dtype.kind == "f"
                and thresholds.ndim == 1
            ):
                raise _refuse(f"bin_edges_ of feature {j} must be a float array")
            if not np.isfinite(thresholds).all() or (np.diff(thresholds) < 0).any():
                raise _refuse(f"bin_edges_ of feature {j} must be finite and ascending")
            if categories[j] is not None:
                raise _refuse(f"numeric feature {j} has bin_categories_")
            # A column without a finite training value has no regular bin: its special
            # bins and the missing bin.
            untrained = thresholds.size == 0 and bins == len(special) + 1
            if bins != thresholds.size + 1 + len(special) + 1 and not untrained:
                raise _refuse(
                    f"n_bins_ of feature {j} ({bins}) disagrees with its "
                    f"{thresholds.size} thresholds and {len(special)} special bins"
                )
        else:
            groups = categories[j]
            if edges[j] is not None:
                raise _refuse(f"categorical feature {j} has bin_edges_")
            if not (
                isinstance(groups, list)
                and len(groups) == bins
                and all(isinstance(g, list) for g in groups)
            ):
                raise _refuse(f"bin_categories_ of feature {j} must hold one list per bin ({bins})")
            if len(special) > bins - 1:
                raise _refuse(f"feature {j} has more special bins than bins")
            members = [category for group in groups for category in group]
            try:
                distinct = len(set(members))
            except TypeError:
                raise _refuse(f"bin_categories_ of feature {j} holds unhashable values") from None
            if distinct != len(members):
                raise _refuse(f"bin_categories_ of feature {j} puts a category in two bins")
        _check_bin_array(counts[j], f"bin_counts_ of feature {j}", bins, "iu", (1,))
        if (counts[j] < 0).any():
            raise _refuse(f"bin_counts_ of feature {j} holds negative counts")
        _check_bin_array(weights[j], f"bin_weights_ of feature {j}", bins, "f", (1,), True)
        _check_bin_array(
            predictions[j],
            f"bin_predictions_ of feature {j}",
            bins,
            "f",
            (1,) if n_outputs == 1 else (2,),
        )
        if class_weights is not None:
            tables = class_weights[j] if isinstance(class_weights[j], list) else [class_weights[j]]
            for table in tables:
                _check_bin_array(table, f"bin_class_weights_ of feature {j}", bins, "f", (2,), True)
        _check_stats(stats[j], j, bins, n_outputs)
    check_fitted_state(fitted, _refuse)


def _check_trends(params: dict, where: str) -> None:
    """Refuses a per-feature ``monotonic_trend`` holding a trend `fit` does not know (the
    parameter check takes any dict)."""
    trends = params.get("monotonic_trend")
    if not isinstance(trends, dict):
        return
    unknown = [
        t for t in trends.values() if t is not None and (not isinstance(t, str) or t not in TRENDS)
    ]
    if unknown:
        raise _refuse(
            f"{where}: monotonic_trend holds {unknown[0]!r}; a feature's trend is one of "
            f"{', '.join(repr(t) for t in TRENDS)} or None"
        )


def checked_params(
    cls: type, snapshot: Any, known: set, where: str, refuse: Callable[[str], ValueError]
) -> Any:
    """`cls` made from a document's parameter `snapshot` and checked as its `fit` checks
    them; refused (with the error `refuse` makes, naming `where`) when the snapshot is not a
    mapping of names, names a parameter outside `known`, or holds a value `fit` refuses."""
    if not (isinstance(snapshot, dict) and all(isinstance(name, str) for name in snapshot)):
        raise refuse(f"{where} must map parameter names to values")
    if set(snapshot) - known:
        raise refuse(f"{where}: unknown parameters {sorted(set(snapshot) - known)}")
    try:
        given = cls(**snapshot)
        given._validate_params()
    except (TypeError, ValueError) as error:
        raise refuse(f"{where}: {error}") from None
    _check_trends(snapshot, where)
    return given


def check_fitted_params(cls: type, fitted: dict) -> None:
    """Refuses a ``fitted_params_`` (the parameters of the fit) naming parameters `cls` does
    not have or holding values its `fit` would refuse, as the document's parameters are
    checked; completes it with the defaults of the parameters it does not name."""
    if "fitted_params_" not in fitted:
        return
    given = checked_params(
        cls, fitted["fitted_params_"], set(cls._get_param_names()), "fitted_params_", _refuse
    )
    fitted["fitted_params_"] = given.get_params(deep=False)


def _check_stats(stats: Any, j: int, bins: int, n_outputs: int) -> None:
    name = f"bin_target_stats_ of feature {j}"
    if not (isinstance(stats, dict) and {"counts", "weights", "outputs"} <= set(stats)):
        raise _refuse(f"{name} must hold counts, weights and outputs")
    _check_bin_array(stats["counts"], name, bins, "iuf", (1,), True)
    _check_bin_array(stats["weights"], name, bins, "f", (1,), True)
    outputs = stats["outputs"]
    if not (
        isinstance(outputs, list)
        and len(outputs) == n_outputs
        and all(isinstance(o, dict) and o for o in outputs)
    ):
        raise _refuse(f"{name} must hold one dict per output")
    for output in outputs:
        if "class_weights" in output:
            _check_bin_array(output["class_weights"], name, bins, "f", (2,), True)
            if output["class_weights"].shape[1] < 2:
                raise _refuse(f"{name} must hold two classes or more")
        elif {"mean", "std", "min", "max"} <= set(output):
            for key in ("mean", "std", "min", "max"):
                _check_bin_array(output[key], name, bins, "f", (1,))
        else:
            raise _refuse(f"{name} holds neither class weights nor means")


def parse_document(text: Any, format_name: str, kind: str) -> dict:
    """The JSON object of a document's text, refused (ValueError) unless it is text holding
    an object of the format `format_name`, written by `kind`'s to_json."""
    if not isinstance(text, (str, bytes, bytearray)):
        raise ValueError(f"from_json reads text, not {type(text).__name__}")
    try:
        document = json.loads(text)
    except RecursionError:
        raise ValueError(f"invalid {kind} JSON: nested too deeply") from None
    if not isinstance(document, dict) or document.get("format") != format_name:
        raise ValueError(f"the text is not a {kind} written by to_json")
    return document


def _check_output_config(config: Any) -> dict:
    if not (
        isinstance(config, dict)
        and set(config) <= {"transform", "fit_transform"}
        and all(v in _OUTPUT_CONFIG_VALUES for v in config.values())
    ):
        raise _refuse(f"output_config {config!r}")
    return dict(config)


class PersistenceMixin:
    """Version-checked pickling and the JSON form of `TreeBinner`."""

    def __getstate__(self) -> dict:
        # A copy: the state the base class returns is the live __dict__ itself.
        state = dict(super().__getstate__())
        state["_treebin_version"] = _package_version()
        state["_treebin_state_version"] = STATE_VERSION
        return state

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        written = state.pop("_treebin_version", None)
        state_version = state.pop("_treebin_state_version", None)
        if written is not None and (
            written != _package_version() or state_version != STATE_VERSION
        ):
            warnings.warn(
                f"Trying to unpickle {type(self).__name__} from treebin version {written} "
                f"(state {state_version}) when using version {_package_version()} (state "
                f"{STATE_VERSION}). This might lead to breaking code or invalid results. "
                f"Use at your own risk.",
                InconsistentTreebinVersionWarning,
                stacklevel=2,
            )
        super().__setstate__(state)
        # Parameters added since the binner was pickled take their defaults, or the value
        # that gives the bins of the version that wrote it where the default changed.
        legacy = getattr(type(self), "_legacy_params", {})
        for name, parameter in inspect.signature(type(self).__init__).parameters.items():
            if parameter.kind == parameter.KEYWORD_ONLY and name not in self.__dict__:
                setattr(self, name, legacy.get(name, parameter.default))

    def to_json(self) -> str:
        """The fitted binner as JSON text (see the module `treebin._persistence` for the
        schema).

        Returns
        -------
        str
        """
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self)
        document = {
            "format": FORMAT,
            "schema_version": SCHEMA_VERSION,
            "treebin_version": _package_version(),
            "params": encode(self.get_params(deep=False)),
            "fitted": {
                name: encode(getattr(self, name))
                for name in self._fitted_attributes
                if hasattr(self, name)
            },
        }
        config = getattr(self, "_sklearn_output_config", None)
        if config:
            document["output_config"] = dict(config)
        return json.dumps(document, allow_nan=False)

    @classmethod
    def from_json(cls, text: str | bytes) -> Self:
        """A fitted binner read from the text written by `to_json`.

        The whole document is checked before anything is built; a document that `to_json`
        could not have written is refused.

        Parameters
        ----------
        text : str or bytes

        Returns
        -------
        TreeBinner

        Raises
        ------
        ValueError
            The text is not a binner's JSON, or not a consistent one.
        """
        document = parse_document(text, FORMAT, "TreeBinner")
        version = document.get("schema_version")
        if not _is_int(version) or version > SCHEMA_VERSION or version < 1:
            raise ValueError(
                f"TreeBinner JSON schema version {version!r} is not supported "
                f"(this treebin reads versions 1 to {SCHEMA_VERSION})"
            )
        allowed = {"format", "schema_version", "treebin_version", "params", "fitted"}
        if version >= 3:
            allowed.add("output_config")
        if set(document) - allowed or not {"params", "fitted"} <= set(document):
            raise _refuse(f"top-level keys {sorted(document)}")
        written = document.get("treebin_version")
        if not isinstance(written, str):
            raise _refuse("treebin_version must be text")
        if not (isinstance(document["params"], dict) and isinstance(document["fitted"], dict)):
            raise _refuse("params and fitted must be objects")
        decoder = _Decoder(len(text), version)
        try:
            params = decoder(document["params"])
            fitted = decoder(document["fitted"])
        except RecursionError:
            raise _refuse("nested too deeply") from None
        known = set(cls._get_param_names())
        if set(params) - known:
            raise _refuse(f"unknown parameters {sorted(set(params) - known)}")
        check_fitted(fitted, tuple(cls._fitted_attributes), version)
        check_fitted_params(cls, fitted)
        config = (
            _check_output_config(document["output_config"]) if "output_config" in document else None
        )
        # A document written before a parameter's default changed meant the old value.
        params = {
            **{
                name: value
                for name, value in getattr(cls, "_legacy_params", {}).items()
                if name not in params
            },
            **params,
        }
        binner = cls(**params)
        try:
            binner._validate_params()
        except (TypeError, ValueError) as error:
            raise _refuse(f"parameters: {error}") from None
        _check_trends(params, "parameters")
        if written != _package_version():
            warnings.warn(
                f"Reading a {cls.__name__} written by treebin version {written} with version "
                f"{_package_version()}.",
                InconsistentTreebinVersionWarning,
                stacklevel=2,
            )
        binner.__dict__.update(fitted)
        if config:
            binner._sklearn_output_config = config
        return binner
