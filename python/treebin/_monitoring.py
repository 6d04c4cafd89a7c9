"""Stability monitoring: how far new data has moved from the data a model was fitted on.

Everything on the training side comes from the fitted model (the binner's ``bin_weights_``,
the scorecard's score bands and training figures), so monitoring never needs the training
data again.

The population stability index (PSI) and its flags are those of `treebin._metrics`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
from sklearn.utils._set_output import _get_output_config
from sklearn.utils.validation import check_is_fitted

from ._binner import TreeBinner
from ._committee import PERFORMANCE_DROP_THRESHOLDS, performance_flag
from ._metrics import PSI_FLOOR, PSI_THRESHOLDS, psi_flag, psi_terms
from ._reporting._html import ReportSection
from ._reporting._scorecard_section import band_labels
from ._reporting._stability_section import stability_section
from ._scorecard import Scorecard
from ._scorecard_model import new_row_weights, ranking_performance
from ._scorecard_tables import (
    _bin_woe,
    _feature_names,
    _frame,
    event_indicator_checked,
)

__all__ = ["StabilityResult", "stability"]


@dataclass(frozen=True)
class StabilityResult:
    """What `stability` found, as frames and as plain columns.

    Attributes
    ----------
    bins : pandas.DataFrame or polars.DataFrame
        One row per feature and bin: ``feature``, ``bin``, ``label``, ``kind`` (as in
        `TreeBinner.binning_table`), ``training_share``, ``new_share``, ``psi`` (the bin's
        term). A categorical feature has one more row, label and kind "unseen": the
        categories never seen at fit (binned with the missing values by `transform`),
        counted apart from the missing values.
    features : pandas.DataFrame or polars.DataFrame
        One row per feature, in the order of the columns: ``feature``, ``psi``, ``flag``.
    score : pandas.DataFrame, polars.DataFrame or None
        For a scorecard, one row per band of the training score: ``band``, ``label``
        (``(low, high]``), ``low`` and ``high`` (the exact bounds), ``training_share``,
        ``new_share``, ``psi``. None for a binner.
    performance : pandas.DataFrame, polars.DataFrame or None
        For a scorecard given labels: one row per figure, ``metric`` ("auc", "gini",
        "ks"), ``training``, ``new``, ``change`` (new - training), ``flag``: by the
        relative drop of the figure's ranking power (Gini, AUC - 0.5 or KS) from training
        to the new rows, below 10% "stable", 10% to below 25% "moderate", 25% and more
        "significant" (a Gini from 0.71 to 0.43 is a 39% drop: "significant"). None
        otherwise.
    score_psi : float or None
        The PSI of the score (sum of the score's terms); None for a binner.
    score_flag : str or None
    columns : dict
        The same tables as dicts of lists ("bins", "features", and "score" and
        "performance" when present), for renderers that want no frame library.
    n_rows : int or None
        The number of new rows.
    weight : float or None
        Their total weight.

    Notes
    -----
    ``TreeBinner.report(path, stability=result)`` and ``Scorecard.report(path,
    stability=result)`` put the result into the HTML report (see `report_section`).
    """

    columns: dict[str, dict[str, list]]
    backend: str = "pandas"
    score_psi: float | None = None
    score_flag: str | None = field(default=None)
    n_rows: int | None = None
    weight: float | None = None

    def report_section(self, title: str = "Stability") -> ReportSection:
        """The result as a section of the HTML report.

        The section gives the number of new rows, the score's PSI and flag, the
        performance on the new rows beside the training figures, the training and new
        shares of the score bands, the features sorted by PSI with their flags (coloured
        at the 0.1 and 0.25 thresholds) and, for every flagged feature, its bins. The
        reports' ``stability`` argument builds it; it can also be passed in their
        ``extra_sections``.

        Parameters
        ----------
        title : str, default="Stability"

        Returns
        -------
        ReportSection
        """
        return stability_section(
            self.columns,
            self.score_psi,
            self.score_flag,
            title=title,
            floor=PSI_FLOOR,
            thresholds=PSI_THRESHOLDS,
            n_rows=self.n_rows,
            weight=self.weight,
            drop_thresholds=PERFORMANCE_DROP_THRESHOLDS,
        )

    def _table(self, name: str) -> Any:
        data = self.columns.get(name)
        return None if data is None else _frame(data, self.backend)

    @property
    def bins(self) -> Any:
        return self._table("bins")

    @property
    def features(self) -> Any:
        return self._table("features")

    @property
    def score(self) -> Any:
        return self._table("score")

    @property
    def performance(self) -> Any:
        return self._table("performance")


def stability(model: Any, X: Any, y: Any = None, sample_weight: Any = None) -> StabilityResult:
    """Compares new data with the data a binner or scorecard was fitted on.

    Per feature, the new rows are binned and each bin's share of the new weight is set
    against its share of the training weight; the features' PSI follows. For a `Scorecard`,
    the new scores are set against the bands of the training score (its weighted deciles,
    kept at fit), and with labels for the new rows its AUC, Gini and KS on them are given
    beside the training figures. See the module `treebin._metrics` for how a bin empty on
    one side enters the PSI.

    Parameters
    ----------
    model : TreeBinner or Scorecard
        Fitted.
    X : array-like or data frame of shape (n_samples, n_features)
        The new rows, with the columns seen at fit.
    y : array-like of shape (n_samples,), default=None
        Labels of the new rows (scorecards only), for AUC, Gini and KS: the classes the
        scorecard was fitted on, and nothing else (NaN, None and labels of another class or
        spelling are refused, naming them). The figures rank rows by
        `Scorecard.event_log_odds` (the score before any rounding).
    sample_weight : array-like of shape (n_samples,), default=None
        Weights of the new rows; all ones when None.

    Returns
    -------
    StabilityResult
        Its frames are polars frames when X is a polars frame or the binner's output is set
        to polars (as for `TreeBinner.binning_table`), pandas frames otherwise.

    Examples
    --------
    >>> import numpy as np
    >>> from treebin import TreeBinner, stability
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(2000, 1))
    >>> y = (X[:, 0] + rng.normal(size=2000) > 0).astype(int)
    >>> binner = TreeBinner(max_leaf_nodes=4).fit(X, y)
    >>> stability(binner, X).features["flag"].tolist()
    ['stable']
    >>> stability(binner, X + 1.0).features["flag"].tolist()
    ['significant']
    """
    if isinstance(model, Scorecard):
        check_is_fitted(model)
        binner = model.binner_
    elif isinstance(model, TreeBinner):
        check_is_fitted(model)
        binner = model
        if y is not None:
            raise ValueError(
                "y gives a scorecard's AUC, Gini and KS on the new rows; a "
                "TreeBinner has none (pass y=None)"
            )
    else:
        raise TypeError(
            f"stability compares a fitted TreeBinner or Scorecard with new "
            f"data, not {type(model).__name__}"
        )
    bins, unseen = binner._bins_and_unseen(X)
    weights = new_row_weights(sample_weight, len(bins))
    event = None
    if isinstance(model, Scorecard) and y is not None:
        # Labels are checked before any figure is taken from them.
        event = event_indicator_checked(
            y, model.classes_, getattr(model, "event_label_", model.classes_[-1]), len(weights)
        )
    columns = _feature_stability(binner, bins, unseen, weights)
    result: dict[str, Any] = {"n_rows": len(weights), "weight": float(weights.sum())}
    if isinstance(model, Scorecard):
        # The rows' WoE, score and log-odds come from their bins: X is binned once. Unseen
        # categories score as `transform` scores them.
        woe = np.column_stack([bin_woe[bins[:, j]] for j, bin_woe in enumerate(_bin_woe(binner))])
        # The card's binner was fitted with encode="woe".
        if binner.fitted_params_["neutral_evidence"]:
            woe[unseen] = 0.0
        scores = model._feature_point_matrix(woe).sum(axis=1)
        columns["score"] = _score_stability(model, scores, weights)
        result["score_psi"] = float(np.sum(columns["score"]["psi"]))
        result["score_flag"] = psi_flag(result["score_psi"])
        if event is not None:
            new = ranking_performance(event, model.intercept_ + woe @ model.coef_, weights)
            training = {k: float(model.training_performance_[k]) for k in new}
            columns["performance"] = {
                "metric": list(new),
                "training": list(training.values()),
                "new": list(new.values()),
                "change": [new[k] - training[k] for k in new],
                "flag": [performance_flag(k, training[k], new[k]) for k in new],
            }
    backend = (
        "polars"
        if _is_polars_frame(X) or _get_output_config("transform", binner)["dense"] == "polars"
        else "pandas"
    )
    return StabilityResult(columns=columns, backend=backend, **result)


def _shares(weights: np.ndarray) -> np.ndarray:
    total = weights.sum()
    return weights / total if total > 0 else np.zeros_like(weights)


def _feature_stability(
    binner: TreeBinner, bins: np.ndarray, unseen: np.ndarray, weights: np.ndarray
) -> dict[str, dict[str, list]]:
    """Per bin and per feature, the training and new shares and the PSI. A categorical
    feature gets one more row after its bins, "unseen" (kind "unseen"): the categories never
    seen at fit, which `transform` puts in the missing bin, counted apart from the missing
    values (its training share is 0)."""
    per_bin: dict[str, list] = {
        name: []
        for name in ("feature", "bin", "label", "kind", "training_share", "new_share", "psi")
    }
    per_feature: dict[str, list] = {"feature": [], "psi": [], "flag": []}
    for j, name in enumerate(_feature_names(binner)):
        n_bins = int(binner.n_bins_[j])
        training = _shares(np.asarray(binner.bin_weights_[j], dtype=np.float64))
        labels, kinds = binner._bin_labels(j), binner._bin_kinds(j)
        column = bins[:, j]
        if binner.feature_types_[j] == "categorical":
            column = np.where(unseen[:, j], n_bins, column)
            n_bins += 1
            training = np.append(training, 0.0)
            labels, kinds = [*labels, "unseen"], [*kinds, "unseen"]
        new = _shares(np.bincount(column, weights=weights, minlength=n_bins))
        terms = psi_terms(training, new)
        per_bin["feature"] += [name] * n_bins
        per_bin["bin"] += list(range(n_bins))
        per_bin["label"] += labels
        per_bin["kind"] += kinds
        per_bin["training_share"] += training.tolist()
        per_bin["new_share"] += new.tolist()
        per_bin["psi"] += terms.tolist()
        psi = float(terms.sum())
        per_feature["feature"].append(name)
        per_feature["psi"].append(psi)
        per_feature["flag"].append(psi_flag(psi))
    return {"bins": per_bin, "features": per_feature}


def _score_stability(card: Scorecard, scores: np.ndarray, weights: np.ndarray) -> dict[str, list]:
    edges = np.asarray(card.score_band_edges_, dtype=np.float64)
    # Band k is (edges[k - 1], edges[k]], as at fit.
    bands = np.searchsorted(edges, scores, side="left")
    training = _shares(np.asarray(card.score_band_weights_, dtype=np.float64))
    new = _shares(np.bincount(bands, weights=weights, minlength=len(edges) + 1))
    low = [-np.inf, *edges.tolist()]
    high = [*edges.tolist(), np.inf]
    labels = band_labels(edges)
    return {
        "band": list(range(len(edges) + 1)),
        "label": labels,
        "low": low,
        "high": high,
        "training_share": training.tolist(),
        "new_share": new.tolist(),
        "psi": psi_terms(training, new).tolist(),
    }


def _is_polars_frame(X: Any) -> bool:
    module = type(X).__module__
    return module.startswith("polars") and type(X).__name__ == "DataFrame"
