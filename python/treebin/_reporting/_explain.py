"""What `TreeBinner` shows of its bins: binning tables, summaries and plots (its HTML report
is `treebin._reporting._binner_report`).

Everything here reads the fitted attributes, ``bin_target_stats_`` among them, and never the
training data nor the binner's current parameters.
"""

from __future__ import annotations

from numbers import Integral
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.utils._set_output import _get_output_config
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

from .._input import python_scalar as _plain
from .._statistics import CONTINUOUS, classes_per_output, continuous_totals
from . import _plot
from ._binner_report import SUMMARY_VALUE, BinnerReportMixin
from ._tables import (
    MISSING_LABEL,
    REST_LABEL,
    BinningTable,
    build_binning_table,
    numeric_bin_bounds,
    numeric_bin_labels,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes


def binner_classes(binner) -> list:
    """The classes of each output of a fitted binner (None for each output of a real
    target)."""
    return classes_per_output(binner.classes_, binner.n_outputs_)


def categorical_bin_labels(bin_categories: list, rest: bool = True) -> list[str]:
    """Labels of a categorical feature's bins: the categories of each chosen bin, "other" for
    the bin of the categories left over (the one before the missing bin; with `rest` only:
    the tree strategy has one, the optimal strategy names every category), then
    "missing"."""
    n_bins = len(bin_categories)
    labels = [", ".join(str(c) for c in members) for members in bin_categories[:-1]]
    if n_bins >= 2 and rest:
        labels[-1] = REST_LABEL
    return [*labels, MISSING_LABEL]


class BinningReportMixin(BinnerReportMixin):
    """Binning tables, summaries and plots of a fitted `TreeBinner`, and (`BinnerReportMixin`)
    its HTML report."""

    # -- resolving arguments -----------------------------------------------------------------

    def _feature_index(self, feature: Any) -> int:
        names = list(_check_feature_names_in(self, None))
        if isinstance(feature, (Integral, np.integer)) and not isinstance(feature, bool):
            if not 0 <= int(feature) < self.n_features_in_:
                raise ValueError(
                    f"feature index {int(feature)} is out of range: the binner "
                    f"was fitted on {self.n_features_in_} features"
                )
            return int(feature)
        if isinstance(feature, str):
            if feature not in names:
                shown = ", ".join(repr(n) for n in names[:10])
                more = ", ..." if len(names) > 10 else ""
                raise ValueError(
                    f"unknown feature {feature!r}; the binner was fitted on {shown}{more}"
                )
            return names.index(feature)
        raise TypeError(f"feature must be a column name or an index, not {type(feature).__name__}")

    def _output_index(self, output: Any) -> int:
        if not isinstance(output, (Integral, np.integer)) or isinstance(output, bool):
            raise TypeError(f"output must be an integer, not {type(output).__name__}")
        if not 0 <= int(output) < self.n_outputs_:
            raise ValueError(
                f"output={int(output)} is out of range: the binner has "
                f"{self.n_outputs_} output{'s' if self.n_outputs_ > 1 else ''}"
            )
        return int(output)

    def _frame_backend(self) -> str:
        return "polars" if _get_output_config("transform", self)["dense"] == "polars" else "pandas"

    # -- tables ------------------------------------------------------------------------------

    def _special_labels(self, j: int) -> list[str]:
        # Binners saved before special values existed have none.
        special = getattr(self, "special_values_", None)
        return list(special[j]) if special else []

    def _bin_labels(self, j: int) -> list[str]:
        special = self._special_labels(j)
        n_regular = int(self.n_bins_[j]) - len(special) - 1
        if self.feature_types_[j] == "categorical":
            regular = categorical_bin_labels(
                [*self.bin_categories_[j][:n_regular], []], rest=not self.categories_named_[j]
            )
        else:
            regular = numeric_bin_labels(self.bin_edges_[j])
        return [*regular[:n_regular], *special, MISSING_LABEL]

    def _n_used_bins(self, j: int) -> int:
        """The bins of feature `j` as `summary` counts them: every regular bin, and the
        special and missing bins that held training rows."""
        kinds = self._bin_kinds(j)
        counts = np.asarray(self.bin_counts_[j])
        return int(sum(1 for kind, count in zip(kinds, counts) if kind == "regular" or count > 0))

    def _bin_kinds(self, j: int) -> list[str]:
        special = self._special_labels(j)
        n_regular = int(self.n_bins_[j]) - len(special) - 1
        return ["regular"] * n_regular + ["special"] * len(special) + ["missing"]

    def _bin_bounds(self, j: int):
        """Exact lower and upper bounds of a numeric feature's bins (NaN for the bins that
        are not value intervals); None for a categorical feature."""
        if self.feature_types_[j] == "categorical":
            return None
        lower, upper = numeric_bin_bounds(self.bin_edges_[j])
        n_other = int(self.n_bins_[j]) - len(lower)
        return (
            np.concatenate([lower, np.full(n_other, np.nan)]),
            np.concatenate([upper, np.full(n_other, np.nan)]),
        )

    def _binning_table(self, j: int, output: int) -> BinningTable:
        stats = self.bin_target_stats_[j]
        kind = self.output_kinds_[output]
        out = stats["outputs"][output]
        name = str(_check_feature_names_in(self, None)[j])
        shared = dict(bounds=self._bin_bounds(j), feature_type=self.feature_types_[j])
        if kind == CONTINUOUS:
            predictions = self.bin_predictions_[j]
            if self.n_outputs_ > 1:
                predictions = predictions[:, output]
            block = {**out, "total": continuous_totals(stats["weights"], out)}
            return build_binning_table(
                name,
                self._bin_labels(j),
                self._bin_kinds(j),
                stats["counts"],
                stats["weights"],
                kind,
                block,
                predictions=predictions,
                **shared,
            )
        classes = binner_classes(self)[output]
        return build_binning_table(
            name,
            self._bin_labels(j),
            self._bin_kinds(j),
            stats["counts"],
            stats["weights"],
            kind,
            out,
            classes=[_plain(c) for c in classes],
            **shared,
        )

    def binning_table(self, feature: Any, output: int = 0) -> Any:
        """The binning table of one feature: one row per bin, then a totals row.

        Bins are listed in bin order, the missing bin last (with zeros when no training row
        was missing). Every number comes from the training data seen by `fit`, sample
        weights included.

        Parameters
        ----------
        feature : str or int
            Column name (or ``x0``, ``x1``, ... for arrays) or position.
        output : int, default=0
            The output whose figures are shown, when y has several.

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            A polars frame when the output is set to polars (see `set_output`), else pandas.
            Columns, every target type: ``bin`` (the bin number; "totals" in the last row),
            ``label`` (the interval ``(low, high]`` of a numeric bin, its bounds rounded
            for reading, the categories of a categorical bin, "other" for the bin of the
            categories left over, the label of a special bin, "missing"), for a numeric
            feature ``lower`` and ``upper`` (the exact float32 bounds: a finite x is in the
            bin when ``lower < float32(x) <= upper``; NaN for special and missing bins),
            ``kind`` ("regular", "special" or "missing"), ``count``, ``count_share``,
            ``weight``, ``weight_share``. Then:

            - binary target: ``non_events``, ``events`` (weights; the event class is
              ``classes_[1]``), ``event_rate``, ``woe``, ``iv``; the totals row holds the
              feature's information value. KS and Gini, which have no per-bin value, are in
              `summary`.
            - multiclass target: ``weight_<class>`` and ``rate_<class>`` per class.
            - real target: ``mean``, ``std``, ``min``, ``max`` and ``prediction`` (the tree's
              prediction: the mean for squared error, the weighted median for absolute
              error).

            An empty bin has count and weight 0 and NaN rates, means and spreads.

        Notes
        -----
        WoE = ln(share of non-events / share of events), with every bin's class weights
        smoothed by 1% of its own weight split as the feature's totals are: with the bin's
        shares p of the non-events, q of the events and s of the weight, WoE =
        ln((p + 0.01 s) / (q + 0.01 s)). Only ratios of weights matter; the WoE decreases
        with the bin's event rate alone, so a bin without events (or of events only) gets a
        finite WoE that does not depend on its size, and merging bins of one event rate
        leaves the IV unchanged. A bin without training weight has WoE 0 and IV 0; so has
        every bin of a feature whose training rows hold one class only. IV = sum over all
        bins of (p - q) * WoE / 1.01, the smoothed shares' difference times the WoE (see
        `treebin._statistics`). KS is the largest
        gap between the cumulative shares of events and of non-events over the bins sorted by
        ascending event rate; Gini = 2 * AUC - 1 with every sample scored by its bin's event
        rate, ties counting one half. KS and Gini leave empty bins out. Spreads are weighted
        population figures (ddof 0).

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import TreeBinner
        >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
        >>> y = np.array([0, 0, 1, 1, 1])
        >>> table = TreeBinner().fit(X, y).binning_table("x0")
        >>> table["label"].tolist()
        ['(-inf, 2.5]', '(2.5, inf)', 'missing', 'totals']
        >>> table["events"].tolist()
        [0.0, 2.0, 1.0, 3.0]
        """
        check_is_fitted(self)
        table = self._binning_table(self._feature_index(feature), self._output_index(output))
        return table.to_frame(self._frame_backend())

    def _summary_columns(self, output: int) -> tuple[list[str], list[list]]:
        kind = self.output_kinds_[output]
        names = ["feature", "type", "n_bins", "missing_share"]
        if kind == "binary":
            names += ["iv", "ks", "gini"]
        elif kind == CONTINUOUS:
            names += ["explained_variance"]
        rows = []
        for j, name in enumerate(_check_feature_names_in(self, None)):
            table = self._binning_table(j, output)
            figures = table.summary()
            rows.append(
                [
                    str(name),
                    self.feature_types_[j],
                    self._n_used_bins(j),
                    table.missing_share,
                    *(figures[n] for n in names[4:]),
                ]
            )
        return names, rows

    def summary(self, output: int = 0) -> Any:
        """One row per feature, in the order of the columns seen at `fit`.

        Parameters
        ----------
        output : int, default=0
            The output whose figures are shown, when y has several.

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            Columns ``feature``, ``type`` ("numeric" or "categorical"), ``n_bins`` (the
            regular bins, and the special and missing bins that held training rows: an
            empty missing bin is not counted, so ``max_n_bins=6`` shows at most 6 when
            nothing was missing; ``n_bins_`` counts every bin), ``missing_share`` (share of the
            training weight in the
            missing bin), then ``iv``, ``ks`` and ``gini`` for a binary target or
            ``explained_variance`` (share of the target's weighted variance explained by the
            bin means) for a real target. A polars frame when the output is set to polars.

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import TreeBinner
        >>> X = np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 6.0], [4.0, 6.0]])
        >>> y = np.array([0, 0, 1, 1])
        >>> TreeBinner().fit(X, y).summary()[["feature", "n_bins", "gini"]]
          feature  n_bins  gini
        0      x0       2   1.0
        1      x1       2   1.0
        """
        check_is_fitted(self)
        names, rows = self._summary_columns(self._output_index(output))
        data = {name: [row[k] for row in rows] for k, name in enumerate(names)}
        if self._frame_backend() == "polars":
            import polars as pl

            return pl.DataFrame(data)
        import pandas as pd

        return pd.DataFrame(data)

    # -- plots -------------------------------------------------------------------------------

    def plot_binning(self, feature: Any, output: int = 0, ax: Axes | None = None) -> Axes:
        """Draws the bins of one feature.

        Bars give the weight of each bin, split into non-events and events for a binary
        target and stacked per class for a multiclass target. Lines give the event rate and,
        on a third axis, the WoE (binary), the rate of each class (multiclass) or the mean
        with a band of one standard deviation kept within the bin's observed minimum and
        maximum (real target). Special and missing bins stand apart and are hatched; an
        empty bin gets no marker; a categorical feature's bins are drawn by ascending event
        rate (or mean). The legend sits above the plot, the title gives the IV where there
        is one, and every name and label is drawn as it is, ``$`` included. Needs
        matplotlib.

        Parameters
        ----------
        feature : str or int
            Column name or position.
        output : int, default=0
            The output shown, when y has several.
        ax : matplotlib.axes.Axes, default=None
            Where to draw; a new figure when None.

        Returns
        -------
        matplotlib.axes.Axes
            The axes of the bars (the second axis is its twin).

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import TreeBinner
        >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
        >>> y = np.array([0, 0, 1, 1, 1])
        >>> ax = TreeBinner().fit(X, y).plot_binning(0)
        >>> [t.get_text() for t in ax.get_xticklabels()]
        ['(-inf, 2.5]', '(2.5, inf)', 'missing']
        """
        check_is_fitted(self)
        _plot.require_matplotlib("plot_binning")
        table = self._binning_table(self._feature_index(feature), self._output_index(output))
        return _plot.plot_binning_table(table, ax=ax)

    def _summary_value(self, output: int):
        kind = self.output_kinds_[output]
        if kind not in SUMMARY_VALUE:
            raise ValueError(
                f"plot_summary draws IV (binary targets) or explained variance "
                f"(real targets); output {output} is {kind}"
            )
        column, title = SUMMARY_VALUE[kind]
        names, rows = self._summary_columns(output)
        k = names.index(column)
        return [row[0] for row in rows], [row[k] for row in rows], title

    def plot_summary(self, ax: Axes | None = None, output: int = 0) -> Axes:
        """Draws the IV (binary target) or explained variance (real target) of every feature
        as bars sorted from the largest. Needs matplotlib.

        Parameters
        ----------
        ax : matplotlib.axes.Axes, default=None
            Where to draw; a new figure when None.
        output : int, default=0
            The output shown, when y has several.

        Returns
        -------
        matplotlib.axes.Axes

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import TreeBinner
        >>> X = np.array([[1.0, 5.0], [2.0, 6.0], [3.0, 5.0], [4.0, 6.0]])
        >>> y = np.array([0, 0, 1, 1])
        >>> ax = TreeBinner().fit(X, y).plot_summary()
        >>> ax.get_xlabel()
        'IV'
        """
        check_is_fitted(self)
        _plot.require_matplotlib("plot_summary")
        names, values, title = self._summary_value(self._output_index(output))
        return _plot.plot_summary_values(names, values, title, ax=ax)
