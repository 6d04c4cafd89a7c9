"""How `TreeBinner.fit` reads its input and turns its columns' results into fitted
attributes: the target encoded (the event second), the options of every column resolved, the
growth parameters of the core's trees, the constraints checked against the strategy, and the
fitted attributes assigned all at once."""

from __future__ import annotations

import dataclasses
import math
import warnings
from typing import Any

import numpy as np
from sklearn.base import clone

from ._fitted_state import FITTED_STATE_ATTRIBUTES, fitted_state
from ._input import column_positions, read_input
from ._optimal import tree_pre_bins
from ._options import (
    output_dtype,
    resolve_monotonic_trend,
    resolve_special_values,
)
from ._pipeline import warn_degenerate
from ._records import ColumnOptions, FitOutcome, FitParams, FitSetup, TrainingRows, training_rows
from ._statistics import (
    ABSOLUTE_ERROR_CRITERIA,
    BINARY,
    classes_per_output,
    classes_with_weight,
)
from ._target import encode_target, read_sample_weight, resolve_criterion
from ._user_bins import resolve_user_splits
from ._warnings import UnmetConstraintsWarning

__all__ = ["FITTED_ATTRIBUTES", "BinnerFitMixin"]

FITTED_ATTRIBUTES = (
    "n_features_in_",
    "feature_names_in_",
    "classes_",
    "n_outputs_",
    "target_type_",
    "feature_types_",
    "n_bins_",
    "bin_edges_",
    "bin_categories_",
    "infrequent_categories_",
    "bin_counts_",
    "bin_weights_",
    "bin_predictions_",
    "bin_class_weights_",
    "criterion_",
    "bin_target_stats_",
    "special_values_",
    *FITTED_STATE_ATTRIBUTES,
)


class BinnerFitMixin:
    """The fitting steps of `TreeBinner` around the column pipeline."""

    def _encode_fit_input(self, X: Any, y: Any, sample_weight: Any) -> FitSetup:
        """Validates X, y and the weights without touching `self`'s state. Returns what the
        columns share, their options and the raw columns."""
        output_dtype(self.dtype, self.encode, 0)  # a dtype that cannot serve is refused first
        scratch = clone(self)
        table = read_input(scratch, X, reset=True)
        n_rows = table.n_rows
        if n_rows == 0:
            raise ValueError("X has 0 rows; fit needs at least one row")
        rows = self._encode_target(y, sample_weight, n_rows)
        params = self._fit_params(rows)
        categorical = np.asarray(table.categorical_dtype, dtype=bool)
        if self.categorical_features is not None:
            categorical = column_positions(
                self.categorical_features, table.names, hasattr(scratch, "feature_names_in_")
            )
        options = self._column_options(
            scratch,
            table.names,
            [bool(c) for c in categorical],
            rows.target.target_type,
            rows.target.classes,
            params.strategy,
        )
        options = self._one_bin_without_evidence(rows, options)
        return FitSetup(scratch, table.names, options, rows, params, table.columns)

    @staticmethod
    def _one_bin_without_evidence(
        rows: TrainingRows, options: list[ColumnOptions]
    ) -> list[ColumnOptions]:
        """The columns' options, limited to one regular bin each when the target has no two
        classes of positive weight (see `_classes_with_weight`)."""
        if _classes_with_weight(rows):
            return options
        return [dataclasses.replace(option, max_n_bins=1) for option in options]

    def _column_options(
        self,
        scratch: Any,
        names: list[str],
        categorical: list[bool | None],
        target_type: str,
        classes: Any = None,
        strategy: str | None = None,
    ) -> list[ColumnOptions]:
        """Each column's options, resolved against the features (`categorical` None: the
        column's dtype decides, on a Dask worker; it takes no special values nor trend)."""
        feature_names = (
            list(scratch.feature_names_in_) if hasattr(scratch, "feature_names_in_") else None
        )
        feature_types = ["categorical" if c else "numeric" for c in categorical]
        specials = resolve_special_values(self.special_values, feature_names, feature_types)
        trends = resolve_monotonic_trend(
            self.monotonic_trend, feature_names, feature_types, target_type
        )
        user = resolve_user_splits(self.user_splits, feature_names, len(names))
        strategy = strategy or self.strategy
        return [
            ColumnOptions(
                name,
                kind,
                None if given is not None else self.max_categories,
                special,
                trend,
                self.min_bin_share,
                strategy=strategy,
                max_pre_bins=int(self.max_pre_bins),
                max_n_bins=self._most_regular_bins(strategy),
                max_bin_share=self.max_bin_share,
                min_event_rate_diff=float(self.min_event_rate_diff),
                max_pvalue=self.max_pvalue,
                min_bin_events=float(self.min_bin_events),
                user_splits=given,
                split_digits=None if self.split_digits is None else int(self.split_digits),
            )
            for name, kind, special, trend, given in zip(names, categorical, specials, trends, user)
        ]

    def _most_regular_bins(self, strategy: str) -> int | None:
        """``max_n_bins``, and under "optimal" also the bins a tree of ``max_leaf_nodes``
        leaves and ``max_depth`` levels could have: there these limits bound the optimiser's
        bins, not the pre-bins (under "tree" they bound the tree itself)."""
        limits = [] if self.max_n_bins is None else [int(self.max_n_bins)]
        if strategy == "optimal":
            if self.max_leaf_nodes is not None:
                limits.append(int(self.max_leaf_nodes))
            if self.max_depth is not None:
                limits.append(2 ** min(int(self.max_depth), 62))
        return min(limits) if limits else None

    def _put_event_second(self, target: Any) -> Any:
        """The encoded target with ``pos_label`` as its second class (code 1), the event
        of every rate, WoE and information value: the classes are swapped when it is the
        first in sorted order."""
        if self.pos_label is None:
            return target
        if isinstance(self.pos_label, (list, tuple, dict, set, frozenset, np.ndarray)):
            raise ValueError(
                f"pos_label must be one class label, such as 1 or 'bad'; got {self.pos_label!r}"
            )
        if target.target_type != "binary" or target.n_outputs != 1:
            raise ValueError(
                f"pos_label needs a binary target (one column of two classes); "
                f"y is {target.target_type}"
            )
        classes = list(target.classes)
        matches = [k for k, label in enumerate(classes) if label == self.pos_label]
        if not matches:
            raise ValueError(
                f"pos_label={self.pos_label!r} is not a class of y; the classes are {classes}"
            )
        if matches[0] == 1 or len(classes) < 2:
            return target
        return dataclasses.replace(
            target,
            y=(1 - target.y).astype(target.y.dtype),
            classes=np.asarray(target.classes)[::-1].copy(),
        )

    def _encode_target(self, y: Any, sample_weight: Any, n_rows: int) -> TrainingRows:
        """Checks and encodes y and the weights: the rows record of the fit."""
        target = self._put_event_second(encode_target(y, self.target_type, n_rows))
        weights = read_sample_weight(sample_weight, n_rows)
        return training_rows(target, y, weights)

    def _fit_params(self, rows: TrainingRows) -> FitParams:
        """The growth parameters of this fit, the parameters checked against the target."""
        target = rows.target
        criterion = resolve_criterion(self.criterion, target.classification, target.target_type)
        if self.encode == "woe" and any(kind != BINARY for kind in rows.stats.kinds):
            raise ValueError(f"encode='woe' needs a binary target; y is {target.target_type}")
        self._check_constraints(target, criterion)
        min_leaf = self.min_samples_leaf
        if isinstance(min_leaf, float):
            min_leaf = max(1, math.ceil(min_leaf * rows.n_rows))
        max_leaf_nodes = 0 if self.max_leaf_nodes is None else int(self.max_leaf_nodes)
        strategy = self._strategy_for(target, criterion)
        if strategy == "optimal":
            # The pre-bins' tree: grown best first to half the pre-bins (quantile cuts cover
            # the rest), on any impurity decrease; max_leaf_nodes and max_depth bound the
            # optimiser's bins instead (see `_column_options`).
            return FitParams(
                criterion=criterion,
                min_samples_leaf=int(min_leaf),
                min_gain=0.0,
                max_depth=0,
                max_leaf_nodes=tree_pre_bins(int(self.max_pre_bins)),
                strategy=strategy,
            )
        return FitParams(
            criterion=criterion,
            min_samples_leaf=int(min_leaf),
            min_gain=float(self.min_impurity_decrease),
            max_depth=0 if self.max_depth is None else int(self.max_depth),
            max_leaf_nodes=max_leaf_nodes,
            strategy=strategy,
        )

    def _strategy_for(self, target: Any, criterion: str) -> str:
        """The strategy this fit runs: the optimiser takes one target column and no absolute
        error, so several outputs and the absolute-error criterion are binned by "tree"."""
        if self.strategy == "optimal" and (
            target.n_outputs > 1 or criterion in ABSOLUTE_ERROR_CRITERIA
        ):
            return "tree"
        return self.strategy

    def _check_constraints(self, target: Any, criterion: str) -> None:
        """Refuses the constraints that this strategy or target cannot honour."""
        if self._strategy_for(target, criterion) != "optimal":
            only_optimal = {
                "max_bin_share": self.max_bin_share is not None,
                "min_event_rate_diff": self.min_event_rate_diff > 0,
                "max_pvalue": self.max_pvalue is not None,
                "min_bin_events": self.min_bin_events > 0,
            }
            named = [name for name, active in only_optimal.items() if active]
            if named:
                why = (
                    f"the strategy is {self.strategy!r}"
                    if self.strategy != "optimal"
                    else "several outputs and the absolute error are binned by the tree strategy"
                )
                raise ValueError(
                    f"{', '.join(named)} need strategy='optimal' with a single "
                    f"target column and a criterion other than the absolute "
                    f"error ({why})"
                )
        if self.min_bin_events > 0 and target.target_type != "binary":
            raise ValueError(f"min_bin_events needs a binary target; y is {target.target_type}")
        if self.min_event_rate_diff > 0 and target.target_type not in ("binary", "continuous"):
            raise ValueError(
                f"min_event_rate_diff needs a binary or a single real target; "
                f"y is {target.target_type}"
            )

    def _assemble(self, outcome: FitOutcome) -> None:
        """Turns the per-column results into the fitted attributes, all at once."""
        setup, results = outcome.setup, outcome.results
        target = setup.rows.target
        fits = [result.fit for result in results]
        specials = [options.special for options in setup.options]
        state: dict[str, Any] = {"n_features_in_": setup.scratch.n_features_in_}
        if hasattr(setup.scratch, "feature_names_in_"):
            state["feature_names_in_"] = setup.scratch.feature_names_in_
        n_outputs = target.n_outputs
        state.update(
            classes_=target.classes,
            n_outputs_=n_outputs,
            target_type_=target.target_type,
            criterion_=setup.params.criterion,
            feature_types_=[fit.kind for fit in fits],
            n_bins_=np.array([fit.n_bins for fit in fits], dtype=np.int64),
            bin_edges_=[fit.edges for fit in fits],
            bin_categories_=[result.bin_categories for result in results],
            infrequent_categories_=[result.infrequent for result in results],
            bin_counts_=[fit.counts.astype(np.int64) for fit in fits],
            bin_weights_=[fit.weights for fit in fits],
            bin_predictions_=[
                _real_predictions(fit.predictions, target.centre, n_outputs) for fit in fits
            ],
            bin_class_weights_=None,
            bin_target_stats_=[result.target_stats for result in results],
            special_values_=[special.to_dict() for special in specials],
        )
        if target.classification:
            n_classes = [len(c) for c in classes_per_output(target.classes, n_outputs)]
            state["bin_class_weights_"] = [
                fit.class_weights[0][:, : n_classes[0]]
                if n_outputs == 1
                else [table[:, :k] for table, k in zip(fit.class_weights, n_classes)]
                for fit in fits
            ]
        state.update(
            fitted_state(
                self.get_params(deep=False),
                setup.params.strategy,
                [options.user_splits is not None for options in setup.options],
                state["feature_types_"],
                target.target_type,
                target.classes,
                n_outputs,
                state["bin_target_stats_"],
            )
        )
        warn_degenerate(
            fits,
            setup.names,
            [result.single_value for result in results],
            state["bin_counts_"],
            specials,
        )
        unmet = [name for name, result in zip(setup.names, results) if result.unmet_constraints]
        if unmet:
            warnings.warn(
                f"no binning of column(s) {', '.join(repr(n) for n in unmet)} meets every "
                f"constraint (min_bin_share, max_bin_share, min_bin_events): each gets one "
                f"regular bin over all its values, besides its special and missing bins",
                UnmetConstraintsWarning,
                stacklevel=3,
            )
        state.update(self._encodings_of(state))
        # One assignment of a whole new attribute dict: a `transform` running meanwhile in
        # another thread (which copies the dict once) sees the earlier fit or this one.
        kept = {
            name: value for name, value in self.__dict__.items() if name not in FITTED_ATTRIBUTES
        }
        self.__dict__ = {**kept, **state}


def _classes_with_weight(rows: TrainingRows) -> bool:
    """False, with a `DegenerateTargetWarning`, when a class target has fewer than two
    classes of positive weight in some output: the rows then hold no evidence to bin by, and
    every column gets one regular bin (its special and missing bins aside)."""
    stats = rows.stats
    if stats.n_classes is None:
        return True
    return classes_with_weight(
        [
            np.bincount(output, weights=stats.weight, minlength=n_class)
            for output, n_class in zip(stats.outputs, stats.n_classes)
        ]
    )


def _real_predictions(
    predictions: np.ndarray, centre: np.ndarray | None, n_outputs: int
) -> np.ndarray:
    """A column's per-bin predictions as stored: the target's median added back to real
    predictions (the core saw the targets less it), one column for one output."""
    if centre is not None:
        predictions = predictions + centre
    return predictions[:, 0] if n_outputs == 1 else predictions
