"""What a fitted scorecard shows besides its scores: the points table, the feature
selection, each row's points per feature, reason codes and the gains table, and the helpers
that turn the binner's figures into frames.

`ScorecardTablesMixin` is a part of `Scorecard`: it reads the fitted attributes only.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from sklearn.utils._set_output import _get_output_config
from sklearn.utils.validation import check_is_fitted

from ._binner import TreeBinner
from ._committee import gains_columns, reason_codes
from ._metrics import event_rates
from ._scorecard_model import new_row_weights
from ._selection import KEPT, selection_columns

# The columns of `points_table`, in order.
POINTS_TABLE_COLUMNS = (
    "feature",
    "bin",
    "label",
    "kind",
    "count",
    "count_share",
    "event_rate",
    "woe",
    "coefficient",
    "points",
    "wrong_sign",
)


class ScorecardTablesMixin:
    """The tables and committee output of a fitted `Scorecard`."""

    # -- tables ------------------------------------------------------------------------------

    def _frame_backend(self) -> str:
        return (
            "polars"
            if _get_output_config("transform", self.binner_)["dense"] == "polars"
            else "pandas"
        )

    def points_table(self) -> Any:
        """The points of every bin of every selected feature.

        A row's score (`predict_score`) is the sum of the points of its bins, one per
        selected feature. The intercept of the model (with the scaling's offset) is spread
        evenly over the selected features before any rounding: each bin's points are
        ``(offset_ - factor_ * intercept_) / n_selected - factor_ * coefficient * woe``.
        With ``rounding`` on, these are rounded to whole points (halves to even) and the
        score is the sum of the rounded points.

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            A polars frame when the binner's output is set to polars (see
            `TreeBinner.set_output`), else pandas. One row per feature and bin, in feature
            then bin order: ``feature``, ``bin`` (the bin number), ``label`` and ``kind``
            (as in `TreeBinner.binning_table`), ``count`` and ``count_share`` (training
            rows), ``event_rate`` (weighted; NaN for an empty bin), ``woe`` (the WoE the
            bin scores with: 0 for a bin too small to be evidence, see
            ``TreeBinner.neutral_evidence``), ``coefficient`` (the feature's), ``points``,
            ``wrong_sign`` (True for every bin of a feature whose coefficient is positive,
            see ``wrong_sign_features_``).

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import Scorecard
        >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [5.0], [6.0]] * 20)
        >>> y = np.array([1, 1, 0, 1, 0, 0] * 20)
        >>> card = Scorecard(rounding=True).fit(X, y)
        >>> card.points_table()[["label", "count", "points"]]
                 label  count  points
        0  (-inf, 2.5]     40   316.0
        1   (2.5, 4.5]     40   487.0
        2   (4.5, inf)     40   658.0
        3      missing      0   487.0
        """
        check_is_fitted(self)
        data: dict[str, list] = {name: [] for name in POINTS_TABLE_COLUMNS}
        wrong = set(self.wrong_sign_features_)
        selected = self._selected()
        for j, (name, woe) in enumerate(zip(_feature_names(self.binner_), _bin_woe(self.binner_))):
            if not selected[j]:
                continue
            stats = self.binner_.bin_target_stats_[j]
            counts = np.asarray(stats["counts"], dtype=np.int64)
            class_weights = np.asarray(stats["outputs"][0]["class_weights"], dtype=np.float64)
            n_bins = len(woe)
            data["feature"] += [name] * n_bins
            data["bin"] += list(range(n_bins))
            data["label"] += self.binner_._bin_labels(j)
            data["kind"] += self.binner_._bin_kinds(j)
            data["count"] += counts.tolist()
            data["count_share"] += count_shares(counts).tolist()
            data["event_rate"] += event_rates(class_weights[:, 0], class_weights[:, 1]).tolist()
            data["woe"] += woe.tolist()
            data["coefficient"] += [float(self.coef_[j])] * n_bins
            data["points"] += self.bin_points_[j].tolist()
            data["wrong_sign"] += [name in wrong] * n_bins
        return _frame(data, self._frame_backend())

    @property
    def selection_(self) -> Any:
        """The feature selection at `fit`: one row per feature, in column order, with
        ``feature``, ``iv`` (its information value), ``selected`` and ``reason`` (why it
        was left out; empty when selected). A polars frame when the binner's output is set
        to polars."""
        check_is_fitted(self)
        names = _feature_names(self.binner_)
        ivs = getattr(self, "feature_iv_", None)
        if ivs is None:
            # Scorecards fitted before the selection kept them: the binner's.
            ivs = self.binner_.feature_iv_
        reasons = getattr(self, "selection_reasons_", None) or [KEPT] * len(names)
        return _frame(selection_columns(names, np.asarray(ivs), reasons), self._frame_backend())

    # -- committee output --------------------------------------------------------------------

    def predict_points(self, X: Any) -> Any:
        """The points of each row for each selected feature: its bin's points.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            One column per selected feature (named as in `points_table`), one row per row
            of X; each row sums to its `predict_score`. A polars frame when X is one or the
            binner's output is set to polars.

        Examples
        --------
        >>> import numpy as np
        >>> from treebin import Scorecard
        >>> X = np.array([[1.0, 5.0], [2.0, 6.0], [3.0, 5.0], [4.0, 6.0]] * 30)
        >>> y = np.array([1, 1, 0, 0] * 30)
        >>> card = Scorecard().fit(X, y)
        >>> points = card.predict_points(X[:2])
        >>> bool(np.allclose(points.sum(axis=1), card.predict_score(X[:2])))
        True
        """
        matrix = self._feature_point_matrix(self._woe(X))
        selected = self._selected()
        names = [n for n, keep in zip(_feature_names(self.binner_), selected) if keep]
        data = {name: matrix[:, j].tolist() for name, j in zip(names, np.flatnonzero(selected))}
        return _frame(data, self._backend_for(X))

    def reason_codes(self, X: Any, n: int = 4) -> Any:
        """The reasons each row scores as it does: the selected features whose points fall
        furthest below their own highest points, largest loss first.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
        n : int >= 1, default=4
            Reasons per row.

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            One row per row of X: ``reason_1`` ... ``reason_n`` (feature names, None where
            fewer features lose points: a feature at its highest points is no reason), then
            ``points_lost_1`` ... ``points_lost_n`` (each reason's points below its
            feature's highest; NaN where there is no reason). Equal losses keep the order
            of the columns.
        """
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n must be a whole number of reasons, at least 1; got {n!r}")
        matrix = self._feature_point_matrix(self._woe(X))
        selected = np.flatnonzero(self._selected())
        names = _feature_names(self.binner_)
        best = np.array([float(np.max(self.bin_points_[j])) for j in selected])
        positions, lost = reason_codes(matrix[:, selected], best, int(n))
        data: dict[str, list] = {}
        for k in range(int(n)):
            data[f"reason_{k + 1}"] = [
                None if p < 0 else names[selected[p]] for p in positions[:, k]
            ]
        for k in range(int(n)):
            data[f"points_lost_{k + 1}"] = lost[:, k].tolist()
        return _frame(data, self._backend_for(X))

    def gains_table(self, X: Any, y: Any, n_bands: int = 10, sample_weight: Any = None) -> Any:
        """The gains table of scored rows: the rows cut into bands of their score, from the
        lowest score (highest risk) up, with what a cut-off at the top of each band would
        decline, approve and catch.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Labels, of the classes seen at `fit`.
        n_bands : int >= 2, default=10
            Bands at the weighted quantiles of the score; equal scores share a band, so a
            coarse score may give fewer.
        sample_weight : array-like of shape (n_samples,), default=None

        Returns
        -------
        pandas.DataFrame or polars.DataFrame
            One row per band: ``band`` (1 is the lowest scores), ``min_score`` and
            ``max_score`` (`predict_score` of its rows), ``count`` (rows), ``weight``,
            ``events`` and ``non_events`` (weights), ``event_rate``, ``cum_share`` (share
            of the weight in this band and the lower ones: declined by a cut-off at the
            band's top), ``cum_event_share`` (the events it catches) and
            ``cum_non_event_share``, ``approval_rate`` (``1 - cum_share``), ``ks``
            (``|cum_event_share - cum_non_event_share|``; its largest value is the KS of
            the score) and ``lift`` (event rate over the overall event rate).
        """
        if isinstance(n_bands, bool) or not isinstance(n_bands, (int, np.integer)) or n_bands < 2:
            raise ValueError(f"n_bands must be a whole number, at least 2; got {n_bands!r}")
        scores = self.predict_score(X)
        event = self._check_labels(y, len(scores))
        weights = new_row_weights(sample_weight, len(scores))
        return _frame(gains_columns(scores, event, weights, int(n_bands)), self._backend_for(X))

    def _check_labels(self, y: Any, n_rows: int) -> np.ndarray:
        """The event indicator of labels checked against the classes seen at `fit`: NaN,
        missing or unknown labels are refused, naming them."""
        return event_indicator_checked(
            y, self.classes_, getattr(self, "event_label_", self.classes_[-1]), n_rows
        )

    def _backend_for(self, X: Any) -> str:
        module = type(X).__module__
        if module.startswith("polars") and type(X).__name__ == "DataFrame":
            return "polars"
        return self._frame_backend()


# -- helpers ------------------------------------------------------------------------------


def event_indicator_checked(
    y: Any, classes: np.ndarray, event_label: Any, n_rows: int
) -> np.ndarray:
    """1 where y is the event, 0 where it is the other class; refuses labels that are no
    class of the model (NaN and None included) and a length other than ``n_rows``."""
    if hasattr(y, "to_numpy"):
        y = y.to_numpy()
    labels = np.asarray(y, dtype=object if np.asarray(y).dtype.kind == "O" else None).ravel()
    if labels.shape[0] != n_rows:
        raise ValueError(f"y has {labels.shape[0]} labels but X has {n_rows} rows")
    known = [_plain_label(c) for c in classes]
    matched = np.zeros(n_rows, dtype=bool)
    for label in classes:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # elementwise comparison of mixed types
            matched |= np.asarray(labels == label, dtype=bool)
    if not matched.all():
        bad = labels[~matched]
        missing = sum(1 for v in bad if v is None or (isinstance(v, float) and v != v))
        shown = sorted({repr(_plain_label(v)) for v in bad[:1000]})[:5]
        cause = (
            f"{missing} of them missing (NaN or None)"
            if missing == len(bad)
            else f"{len(bad)} of them not one of the model's classes {known} ("
            f"{', '.join(shown)}" + (", ..." if len(shown) == 5 else "") + ")"
        )
        raise ValueError(
            f"y must hold the classes the model was fitted on, {known}: "
            f"{cause}. Drop or relabel those rows; a label of another type or "
            f"spelling ('1' for 1, 'Bad' for 'bad') is another class"
        )
    return np.asarray(labels == event_label, dtype=bool).astype(np.int64)


def _plain_label(label: Any) -> Any:
    """A class label as a plain Python value (NumPy scalars unwrapped)."""
    return label.item() if isinstance(label, np.generic) else label


def _same_label(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def _bin_woe(binner: TreeBinner) -> list[np.ndarray]:
    """Per feature, the WoE the binner's fit gave the rows of each bin (``encodings_``): the
    binning table's, or 0 for the bins scored neutral (see ``TreeBinner.neutral_evidence``)."""
    return [np.asarray(table, dtype=np.float64)[:, 0].copy() for table in binner.encodings_]


def count_shares(counts: np.ndarray) -> np.ndarray:
    """Each bin's share of the training rows, as the binning tables give it (NaN when the
    feature had none)."""
    total = int(counts.sum())
    with np.errstate(invalid="ignore", divide="ignore"):
        return counts / total if total else np.full(len(counts), np.nan)


def _column(frame: Any, name: str) -> list:
    column = frame[name]
    return column.to_list() if hasattr(column, "to_list") else list(column)


def _feature_names(binner: TreeBinner) -> list[str]:
    if hasattr(binner, "feature_names_in_"):
        return [str(name) for name in binner.feature_names_in_]
    return [f"x{j}" for j in range(binner.n_features_in_)]


def _frame(data: dict[str, list], backend: str) -> Any:
    if backend == "polars":
        import polars as pl

        return pl.DataFrame(data)
    import pandas as pd

    # Text columns stay Python objects, as in the binning tables: names and labels are kept
    # as given, even those Arrow strings cannot hold (a lone surrogate).
    return pd.DataFrame(
        {
            name: pd.Series(values, dtype=object)
            if values and all(isinstance(v, str) or v is None for v in values)
            else values
            for name, values in data.items()
        }
    )
