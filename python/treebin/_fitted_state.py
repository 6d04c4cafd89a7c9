"""What a fitted `TreeBinner` keeps besides its bins, so that its reports, a `Scorecard` and
`stability` read the fit alone and never the binner's current parameters: the strategy each
feature was fitted with (``strategies_``), the kind of each output (``output_kinds_``),
whether a categorical feature's bins name all their categories (``categories_named_``),
each feature's information value (``feature_iv_``) and the parameters of the fit
(``fitted_params_``).

`fitted_state` computes them at `fit`; `derive_fitted_state` derives them for a binner saved
before they were kept, from its stored parameters (the one place a parameter stands in for
the fit); `check_fitted_state` refuses a saved binner whose values are of the wrong form or
disagree with the rest of its fitted state.
"""

from __future__ import annotations

import copy
from typing import Any

import numpy as np

from ._metrics import information_value
from ._statistics import ABSOLUTE_ERROR_CRITERIA, BINARY, classes_per_output, output_kinds
from ._user_bins import resolve_user_splits

__all__ = [
    "FITTED_STATE_ATTRIBUTES",
    "STRATEGIES",
    "USER_SPLITS",
    "check_fitted_state",
    "derive_fitted_state",
    "fitted_state",
]

# The strategy of a feature whose bins the user gave (``user_splits``).
USER_SPLITS = "user_splits"
STRATEGIES = ("optimal", "tree", USER_SPLITS)
FITTED_STATE_ATTRIBUTES = (
    "strategies_",
    "output_kinds_",
    "categories_named_",
    "feature_iv_",
    "fitted_params_",
)


def feature_strategies(strategy: str, user_given: list[bool]) -> list[str]:
    """Per feature, the strategy its bins came from: `strategy` (the one the fit ran), or
    "user_splits" where the user gave the bins."""
    return [USER_SPLITS if given else strategy for given in user_given]


def categories_named(feature_types: list[str], strategies: list[str]) -> list[bool | None]:
    """Per feature, whether every regular bin of a categorical feature lists its categories
    (None for numeric features). The tree strategy leaves the categories no split took
    in one last regular bin, shown as "other"; the optimal strategy and the user's groups
    place every category themselves."""
    return [
        None if kind != "categorical" else strategy != "tree"
        for kind, strategy in zip(feature_types, strategies)
    ]


def feature_information_values(target_stats: list[dict], kinds: list[str]) -> np.ndarray:
    """Each feature's information value per output, from its bins' class weights: shape
    (n_features,) for one output, (n_features, n_outputs) for several; NaN for an output
    that is not binary."""
    values = np.full((len(target_stats), len(kinds)), np.nan)
    for j, stats in enumerate(target_stats):
        for k, kind in enumerate(kinds):
            class_weights = np.asarray(stats["outputs"][k].get("class_weights"), dtype=np.float64)
            if kind == BINARY and class_weights.ndim == 2 and class_weights.shape[1] == 2:
                values[j, k] = information_value(class_weights[:, 1], class_weights[:, 0])
    return values[:, 0] if len(kinds) == 1 else values


def fitted_state(
    params: dict,
    strategy: str,
    user_given: list[bool],
    feature_types: list[str],
    target_type: str,
    classes: Any,
    n_outputs: int,
    target_stats: list[dict],
) -> dict[str, Any]:
    """The attributes above, for a fit with constructor parameters `params` whose features
    were binned by `strategy` (besides those whose bins the user gave)."""
    kinds = output_kinds(target_type, classes_per_output(classes, n_outputs))
    strategies = feature_strategies(strategy, user_given)
    return {
        "strategies_": strategies,
        "output_kinds_": kinds,
        "categories_named_": categories_named(feature_types, strategies),
        "feature_iv_": feature_information_values(target_stats, kinds),
        # A copy: a dict or list parameter changed in place after fit must not change it.
        "fitted_params_": copy.deepcopy(params),
    }


def derive_fitted_state(binner: Any) -> None:
    """Sets the attributes above that `binner` (read back from a pickle or JSON written
    before they were kept) lacks, from its other fitted attributes and, for the strategies
    and the parameters of the fit, its stored parameters."""
    state = binner.__dict__
    if "fitted_params_" not in state:
        binner.fitted_params_ = copy.deepcopy(binner.get_params(deep=False))
    params = binner.fitted_params_
    if "strategies_" not in state:
        strategy = params["strategy"]
        if strategy == "optimal" and (
            binner.n_outputs_ > 1 or binner.criterion_ in ABSOLUTE_ERROR_CRITERIA
        ):
            strategy = "tree"
        names = list(binner.feature_names_in_) if "feature_names_in_" in state else None
        given = resolve_user_splits(params["user_splits"], names, binner.n_features_in_)
        binner.strategies_ = feature_strategies(strategy, [g is not None for g in given])
    if "output_kinds_" not in state:
        binner.output_kinds_ = output_kinds(
            binner.target_type_, classes_per_output(binner.classes_, binner.n_outputs_)
        )
    if "categories_named_" not in state:
        binner.categories_named_ = categories_named(binner.feature_types_, binner.strategies_)
    if "feature_iv_" not in state:
        binner.feature_iv_ = feature_information_values(
            binner.bin_target_stats_, binner.output_kinds_
        )


def check_fitted_state(fitted: dict, refuse: Any) -> None:
    """Refuses (``refuse(message)`` is raised) the attributes above, where present, unless
    they have the form `fitted_state` gives and agree with the rest of `fitted` (checked
    before: `treebin._persistence.check_fitted`). ``fitted_params_`` is checked by the
    binner's class, as its parameters are."""
    n_features, n_outputs = int(fitted["n_features_in_"]), int(fitted["n_outputs_"])
    feature_types = fitted["feature_types_"]
    strategies = fitted.get("strategies_")
    if "strategies_" in fitted:
        if not (
            isinstance(strategies, list)
            and len(strategies) == n_features
            and all(isinstance(s, str) and s in STRATEGIES for s in strategies)
        ):
            raise refuse(f"strategies_ must hold one of {STRATEGIES} per feature ({n_features})")
    try:
        kinds = output_kinds(
            fitted["target_type_"], classes_per_output(fitted.get("classes_"), n_outputs)
        )
    except TypeError:
        raise refuse("classes_ do not fit target_type_") from None
    if "output_kinds_" in fitted and fitted["output_kinds_"] != kinds:
        raise refuse(f"output_kinds_ must be {kinds}, the kinds of target_type_ and classes_")
    if "categories_named_" in fitted:
        named = fitted["categories_named_"]
        if not (
            isinstance(named, list)
            and len(named) == n_features
            and all(
                value is None if kind != "categorical" else isinstance(value, (bool, np.bool_))
                for value, kind in zip(named, feature_types)
            )
        ):
            raise refuse(
                "categories_named_ must hold True or False per categorical feature and None "
                "per numeric feature"
            )
        if strategies is not None and named != categories_named(feature_types, strategies):
            raise refuse("categories_named_ disagrees with strategies_")
    if "feature_iv_" in fitted:
        values = fitted["feature_iv_"]
        shape = (n_features,) if n_outputs == 1 else (n_features, n_outputs)
        if not (
            isinstance(values, np.ndarray) and values.dtype.kind == "f" and values.shape == shape
        ):
            raise refuse(f"feature_iv_ must be a float array of shape {shape}")
        expected = feature_information_values(fitted["bin_target_stats_"], kinds)
        if not np.array_equal(values, expected, equal_nan=True):
            raise refuse("feature_iv_ disagrees with the class weights of bin_target_stats_")
    if "fitted_params_" in fitted and not (
        isinstance(fitted["fitted_params_"], dict)
        and all(isinstance(name, str) for name in fitted["fitted_params_"])
    ):
        raise refuse("fitted_params_ must map parameter names to values")
