"""The HTML report of a fitted `Scorecard`: the binner's report (`TreeBinner.report`) with
a section of the card's own after the summary (its scaling, training AUC, Gini and KS,
feature selection, points per bin and the score bands kept for monitoring), and stability
checks of new data when given.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from sklearn.utils.validation import check_is_fitted

from ._reporting._plot import require_matplotlib
from ._reporting._scorecard_section import scorecard_section
from ._scorecard_tables import POINTS_TABLE_COLUMNS, _column

__all__ = ["ScorecardReportMixin"]


class ScorecardReportMixin:
    """The report of a fitted `Scorecard` (its tables come from `ScorecardTablesMixin`)."""

    def report(
        self,
        path: Any,
        title: str | None = None,
        *,
        target_name: str | None = None,
        stability: Any = None,
    ) -> Path:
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
        points = {name: _column(table, name) for name in POINTS_TABLE_COLUMNS if name != "bin"}
        intercept_points = self.offset_ - self.factor_ * self.intercept_
        params = self.fitted_params_
        scaling = {
            "pdo": params["pdo"],
            "base_score": params["base_score"],
            "base_odds": params["base_odds"],
            "rounding": params["rounding"],
            "factor": self.factor_,
            "offset": self.offset_,
            "intercept": self.intercept_,
            "intercept_points": intercept_points,
            "curve": getattr(self, "training_curve_", None),
        }
        bands = {
            "edges": self.score_band_edges_,
            "weights": self.score_band_weights_,
            "event_weights": getattr(self, "score_band_event_weights_", None),
            "range": getattr(self, "training_score_range_", None),
        }
        selection = self.selection_
        limits = {
            name: params[name]
            for name in ("min_iv", "max_iv", "max_correlation", "drop_wrong_signs")
            if params.get(name) not in (None, False)
        }
        section = scorecard_section(
            scaling,
            points,
            bands,
            self.training_performance_,
            selection={name: _column(selection, name) for name in selection.columns},
            limits=limits,
        )
        if title is None:
            title = "Scorecard report" + ("" if target_name is None else f": {target_name}")
        # The card sets the binner's encode itself: not a choice worth listing.
        return self.binner_.report(
            path,
            title=title,
            target_name=target_name,
            extra_sections=[section],
            stability=stability,
            forced_parameters=("encode",),
        )
