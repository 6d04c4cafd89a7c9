"""The HTML report of a fitted `TreeBinner`: a header of the target, the training rows and
the parameters of the fit, the summary of the features by information value (or explained
variance), each feature's table and plot, and the sections of stability checks and of a
scorecard. It reads the fitted attributes only, through the tables and summaries of
`BinningReportMixin`.
"""

from __future__ import annotations

import datetime
import inspect
from pathlib import Path
from typing import Any

import numpy as np
from sklearn.utils.validation import _check_feature_names_in, check_is_fitted

from .._input import python_scalar as _plain
from .._persistence import _package_version
from .._statistics import CONTINUOUS, classes_per_output
from . import _html, _plot
from ._tables import SUSPICIOUS, BinningTable, predictive_power

SUMMARY_VALUE = {"binary": ("iv", "IV"), "continuous": ("explained_variance", "explained variance")}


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


class BinnerReportMixin:
    """The HTML report of a fitted `TreeBinner` (its tables come from `BinningReportMixin`)."""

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
        and every parameter of the fit that shapes the bins, with its value (defaults marked;
        as fitted, whatever `set_params` changed since). The summary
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
        classes = classes_per_output(self.classes_, self.n_outputs_)[output]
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
