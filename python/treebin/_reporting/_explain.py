"""What `TreeBinner` shows of its bins: binning tables, summaries, plots and an HTML report.

Everything here reads the fitted attributes, ``bin_target_stats_`` among them, and never the
training data.
"""

from __future__ import annotations

import datetime
import inspect
from numbers import Integral
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from sklearn.utils._set_output import _get_output_config
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

from .._input import python_scalar as _plain
from .._persistence import _package_version
from .._statistics import CONTINUOUS, classes_per_output, continuous_totals
from . import _html, _plot
from ._tables import (
    MISSING_LABEL,
    REST_LABEL,
    SUSPICIOUS,
    BinningTable,
    build_binning_table,
    numeric_bin_bounds,
    numeric_bin_labels,
    predictive_power,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

SUMMARY_VALUE = {"binary": ("iv", "IV"), "continuous": ("explained_variance", "explained variance")}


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


def _stability_sections(stability: Any, feature_names: list[str]) -> list:
    """The report sections of one stability check or of a dict of named checks, each
    checked against the binner's features."""
    if stability is None:
        return []
    checks = stability.items() if isinstance(stability, dict) else [(None, stability)]
    sections = []
    for name, check in checks:
        if not hasattr(check, "report_section"):
            raise TypeError(
                f"stability takes what treebin.stability returns (or a dict of "
                f"them), not {type(check).__name__}"
            )
        checked = [str(f) for f in check.columns["features"]["feature"]]
        if checked != feature_names:
            raise ValueError(
                f"the stability check{'' if name is None else f' {name!r}'} "
                f"covers the features {checked[:5]}, not this model's "
                f"{feature_names[:5]}: it was made with another model"
            )
        sections.append(check.report_section("Stability" if name is None else f"Stability: {name}"))
    return sections


class BinningReportMixin:
    """Binning tables, summaries, plots and an HTML report of a fitted `TreeBinner`."""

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

    # -- report ------------------------------------------------------------------------------

    def report(
        self,
        path: Any,
        output: int = 0,
        title: str | None = None,
        *,
        target_name: str | None = None,
        extra_sections: Any = (),
        stability: Any = None,
        forced_parameters: tuple = (),
    ) -> Path:
        """Writes a self-contained HTML report an analyst can hand on.

        A header gives the target (its type, name and event class by name), the training
        rows and weight, the weighted event rate (or mean), the package version, the date
        and every parameter that shapes the bins, with its value (defaults marked). The summary
        lists the features by information value, strongest
        first, with the usual predictive-power bands (below 0.02 not predictive, to 0.1
        weak, to 0.3 medium, to 0.5 strong, above 0.5 suspicious: check for a leak of the
        target), by explained variance for a real target. Then each feature's table, with
        labels and figures rounded for reading (`binning_table` keeps the exact values),
        and its plot. The plots are embedded as PNG images, so the one file opens in a
        browser without a server. Needs matplotlib.

        Parameters
        ----------
        path : str or path-like
            The HTML file written (replaced if it exists).
        output : int, default=0
            The output shown, when y has several.
        title : str, default=None
            Heading of the report; a default names the target.
        target_name : str, default=None
            The target's name, shown in the header (the binner does not keep it).
        extra_sections : sequence of ReportSection, default=()
            More sections, placed after the summary in the order given (see
            `treebin._reporting._html.ReportSection`).
        stability : StabilityResult or dict of str to StabilityResult, default=None
            Stability checks of new data against this binner (`treebin.stability`), each
            shown as a section after the extra ones: the features sorted by PSI with their
            flags, the bins of every flagged feature, and the score and performance when
            the check was made on a scorecard. A dict names each check ("Stability:
            <name>"). A check must cover the features of this binner.
        forced_parameters : tuple of str, default=()
            Parameters left out of the report's parameter table because the caller sets
            them itself (a scorecard forces ``encode="woe"``).

        Returns
        -------
        pathlib.Path
            The absolute path of the file written.

        Examples
        --------
        >>> import numpy as np, tempfile, os
        >>> from treebin import TreeBinner
        >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
        >>> y = np.array([0, 0, 1, 1, 1])
        >>> path = TreeBinner().fit(X, y).report(os.path.join(tempfile.mkdtemp(), "bins.html"))
        >>> path.read_text().count('class="feature"')
        1
        """
        check_is_fitted(self)
        _plot.require_matplotlib("report")
        output = self._output_index(output)
        stability_sections = _stability_sections(
            stability, [str(name) for name in _check_feature_names_in(self, None)]
        )
        kind = self.output_kinds_[output]
        names, rows = self._summary_columns(output)
        row_classes = None
        note = ""
        if kind in SUMMARY_VALUE:
            # Strongest first; features without a figure last.
            k = names.index(SUMMARY_VALUE[kind][0])
            rows.sort(key=lambda row: -row[k] if row[k] == row[k] else np.inf)
        if kind == "binary":
            k = names.index("iv")
            names.insert(k + 1, "power")
            for row in rows:
                row.insert(k + 1, predictive_power(row[k]))
            row_classes = ["suspicious" if row[k + 1] == SUSPICIOUS else None for row in rows]
            note = (
                "Predictive power by IV: below 0.02 not predictive, 0.02 to 0.1 weak, "
                "0.1 to 0.3 medium, 0.3 to 0.5 strong; above 0.5 is suspicious, too good "
                "to be true: check the feature for a leak of the target."
            )
        summary_png = None
        if kind in SUMMARY_VALUE:
            labels, values, value_title = self._summary_value(output)
            height = max(2.2, 0.24 * len(labels) + 1.0)
            summary_png = _html.figure_png(
                lambda ax: _plot.plot_summary_values(labels, values, value_title, ax=ax),
                size=(6.0, height),
            )
        sections = []
        for j in range(self.n_features_in_):
            table = self._binning_table(j, output)
            png = _html.figure_png(lambda ax, t=table: _plot.plot_binning_table(t, ax=ax))
            sections.append((table, png))
        overview = self._report_overview(output, sections[0][0] if sections else None, target_name)
        if title is None:
            title = "Binning report"
            if target_name is not None:
                title += f": {target_name}"
        unit_weights = bool(sections) and all(
            np.array_equal(t.columns["weight"], t.columns["count"]) for t, _ in sections
        )
        text = _html.render_report(
            title,
            names,
            rows,
            summary_png,
            sections,
            generated=datetime.datetime.now().isoformat(sep=" ", timespec="minutes"),
            overview=overview,
            parameters=self._report_parameters(forced_parameters),
            summary_row_classes=row_classes,
            summary_note=note,
            extra_sections=[*extra_sections, *stability_sections],
            unit_weights=unit_weights,
        )
        return _html.write_text(path, text)

    def _report_overview(
        self, output: int, table: BinningTable | None, target_name: str | None
    ) -> list[tuple[str, str]]:
        """The facts of the report's header: target, event class, rows, rate or mean."""
        kind = self.output_kinds_[output]
        target = kind
        if self.n_outputs_ > 1:
            target += f" (output {output} of {self.n_outputs_}, {self.target_type_})"
        if target_name is not None:
            target = f"{target_name} ({target})"
        items = [("Target", target)]
        classes = binner_classes(self)[output]
        if kind == "binary":
            event, other = _plain(classes[1]), _plain(classes[0])
            named = f"{target_name} = {event!r}" if target_name is not None else repr(event)
            items.append(
                (
                    "Event class",
                    f"{named}, against {other!r}: rates, WoE and IV are those of {event!r}",
                )
            )
        elif classes is not None:
            items.append(("Classes", ", ".join(str(_plain(c)) for c in classes)))
        types = list(self.feature_types_)
        kinds = [f"{types.count(t)} {t}" for t in ("numeric", "categorical") if t in types]
        items.append(("Features", " and ".join(kinds) if kinds else "none"))
        items.append(("treebin version", _package_version()))
        if table is not None:
            rows = _html.format_number(int(table.totals["count"]))
            weight = float(table.totals["weight"])
            if weight != table.totals["count"]:
                rows += f" (weight {_html.format_number(weight)})"
            items.append(("Training rows", rows))
            if kind == "binary":
                items.append(
                    ("Event rate (weighted)", _html.format_percent(table.totals["event_rate"]))
                )
            elif kind == CONTINUOUS:
                number = _html.format_number
                items.append(
                    (
                        "Mean (weighted)",
                        f"{number(table.totals['mean'])}, std "
                        f"{number(table.totals['std'])}, range "
                        f"{number(table.totals['min'])} to "
                        f"{number(table.totals['max'])}",
                    )
                )
            else:
                items.append(
                    (
                        "Class shares (weighted)",
                        ", ".join(
                            f"{c}: {_html.format_percent(table.totals[f'rate_{c}'])}"
                            for c in table.classes
                        ),
                    )
                )
        return items

    # Parameters that do not shape the bins nor their figures: left out of the report.
    _UNSHOWN_PARAMETERS = ("dtype", "n_jobs", "verbose", "columns_per_block")
    # Parameters that only the tree strategy, or only "optimal", reads.
    _OPTIMAL_ONLY = (
        "max_pre_bins",
        "max_bin_share",
        "min_event_rate_diff",
        "max_pvalue",
        "min_bin_events",
    )

    def _report_parameters(self, forced: tuple = ()) -> dict[str, str]:
        """The parameters of the fit that shape the bins and their figures, each with its
        value and whether it is the default: every constraint in force shows, set or not.
        `forced` names parameters a caller sets itself (a scorecard's ``encode``): left
        out."""
        defaults = {
            name: p.default for name, p in inspect.signature(type(self).__init__).parameters.items()
        }
        params = self.fitted_params_
        strategy = params["strategy"]
        shown = {}
        for name, value in params.items():
            if name in self._UNSHOWN_PARAMETERS or name in forced:
                continue
            if (
                strategy != "optimal"
                and name in self._OPTIMAL_ONLY
                and _same_value(value, defaults.get(name))
            ):
                continue  # an unused limit of the other strategy
            default = defaults.get(name, inspect.Parameter.empty)
            text = repr(value)
            if _same_value(value, default):
                text += " (default)"
            shown[name] = text
        return shown


def _same_value(value, default) -> bool:
    try:
        return value is default or (type(value) is type(default) and bool(value == default))
    except (TypeError, ValueError):  # arrays and the like compare element-wise
        return False
