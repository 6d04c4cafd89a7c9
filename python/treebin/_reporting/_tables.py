"""Binning tables: one row per bin of one feature and one output, then a totals row.

A table is built from per-bin arrays (labels and kinds of the bins, counts, weights and the
target statistics kept at fit time), so it never goes back to the training data and never
re-derives a number from a rounded one. Bins are described by parallel lists of labels and
kinds ("regular", "missing", ...), which is all the plots and the report need to know about
them.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .. import _statistics
from .._input import python_scalar as _python_value

TOTALS = "totals"
MISSING_LABEL = "missing"
REST_LABEL = "other"


@dataclass
class BinningTable:
    """The rows of a binning table, kept as NumPy columns until a frame is asked for.

    ``columns`` maps each column name to its per-bin values (bin rows only, in bin order);
    ``totals`` maps each column name to the value of the totals row.
    """

    feature: str
    target_kind: str
    kinds: list[str]
    columns: dict[str, np.ndarray]
    totals: dict[str, object]
    classes: list = field(default_factory=list)

    @property
    def n_bins(self) -> int:
        return len(self.kinds)

    @property
    def labels(self) -> list[str]:
        return list(self.columns["label"])

    def rows(self):
        """Each row as a list of Python values, bin rows first, the totals row last."""
        names = list(self.columns)
        for b in range(self.n_bins):
            yield [_python_value(self.columns[name][b]) for name in names]
        yield [_python_value(self.totals[name]) for name in names]

    def to_frame(self, backend: str = "pandas"):
        """The table as a pandas or polars frame, the totals row last.

        The ``bin`` column holds the bin numbers and "totals": Python objects in pandas, text in
        polars (whose columns cannot mix numbers and text).
        """
        names = list(self.columns)
        data = {name: [*self.columns[name], self.totals[name]] for name in names}
        if backend == "polars":
            import polars as pl

            data["bin"] = [str(v) for v in data["bin"]]
            schema = {name: _polars_dtype(pl, name, self.columns[name]) for name in names}
            return pl.DataFrame(data, schema=schema)
        import pandas as pd

        frame = pd.DataFrame({name: pd.Series(values, dtype=_pandas_dtype(name, self.columns[name]))
                              for name, values in data.items()})
        return frame

    def summary(self) -> dict[str, float]:
        """The feature-level figures of this output: IV, KS and Gini, or explained variance."""
        if self.target_kind == "binary":
            return {name: float(self.totals[name]) for name in ("iv", "ks", "gini")}
        if self.target_kind == "continuous":
            return {"explained_variance": _statistics.explained_variance_share(
                self.columns["weight"], self.columns["std"], float(self.totals["std"]))}
        return {}

    @property
    def missing_share(self) -> float:
        """Share of the training weight held by the missing bin(s)."""
        share = self.columns["weight_share"]
        return float(sum(share[b] for b, kind in enumerate(self.kinds) if kind == "missing"))


def numeric_bin_labels(edges) -> list[str]:
    """Interval labels of the value bins of ascending ``edges``, then the missing bin's."""
    bounds = ["-inf", *(_format_edge(e) for e in np.asarray(edges, dtype=np.float64)), "inf"]
    labels = [f"({low}, {high}]" for low, high in zip(bounds[:-1], bounds[1:])]
    # The last value bin is open above: +inf itself goes to the missing bin.
    labels[-1] = labels[-1][:-1] + ")"
    return [*labels, MISSING_LABEL]


def build_binning_table(feature, labels, kinds, counts, weights, target_kind, stats,
                        classes=(), predictions=None) -> BinningTable:
    """Assembles the table of one feature and one output.

    Parameters
    ----------
    feature : str
    labels, kinds : list of str
        One per bin, in bin order.
    counts, weights : array-like, shape (n_bins,)
        Training samples and training weight per bin.
    target_kind : {"binary", "multiclass", "continuous"}
    stats : dict
        For class targets, ``"class_weights"`` (n_bins, n_classes), the event class of a
        binary target being the second. For real targets, the per-bin ``"mean"``, ``"std"``,
        ``"min"``, ``"max"`` and ``"total"`` (the same four over all training samples).
    classes : sequence
        The output's classes (class targets).
    predictions : array-like, shape (n_bins,), optional
        The bins' predictions (real targets).
    """
    counts = np.asarray(counts, dtype=np.int64)
    weights = np.asarray(weights, dtype=np.float64)
    n_bins = len(counts)
    if not len(labels) == len(kinds) == n_bins == len(weights):
        raise ValueError("labels, kinds, counts and weights must have one entry per bin")
    total_count, total_weight = int(counts.sum()), float(weights.sum())
    with np.errstate(invalid="ignore", divide="ignore"):
        columns = {
            "bin": np.arange(n_bins, dtype=np.int64),
            "label": np.asarray(labels, dtype=object),
            "kind": np.asarray(kinds, dtype=object),
            "count": counts,
            "count_share": counts / total_count if total_count else np.full(n_bins, np.nan),
            "weight": weights,
            "weight_share": weights / total_weight if total_weight else np.full(n_bins, np.nan),
        }
    totals = {"bin": TOTALS, "label": TOTALS, "kind": TOTALS, "count": total_count,
              "count_share": 1.0 if total_count else np.nan, "weight": total_weight,
              "weight_share": 1.0 if total_weight else np.nan}
    if target_kind == "binary":
        _add_binary_block(columns, totals, np.asarray(stats["class_weights"], dtype=np.float64))
    elif target_kind == "multiclass":
        _add_multiclass_block(columns, totals,
                              np.asarray(stats["class_weights"], dtype=np.float64), classes)
    elif target_kind == "continuous":
        _add_continuous_block(columns, totals, stats, predictions, n_bins)
    else:
        raise ValueError(f"unknown target kind {target_kind!r}")
    return BinningTable(feature=feature, target_kind=target_kind, kinds=list(kinds),
                        columns=columns, totals=totals, classes=list(classes))


def _add_binary_block(columns, totals, class_weights):
    non_events, events = class_weights[:, 0], class_weights[:, 1]
    woe, iv = _statistics.woe_and_iv(non_events, events)
    columns.update(non_events=non_events, events=events,
                   event_rate=_statistics.event_rates(non_events, events), woe=woe, iv=iv,
                   ks=np.full(len(woe), np.nan), gini=np.full(len(woe), np.nan))
    total_non_events, total_events = float(non_events.sum()), float(events.sum())
    totals.update(non_events=total_non_events, events=total_events,
                  event_rate=float(_statistics.event_rates([total_non_events], [total_events])[0]),
                  woe=np.nan, iv=float(iv.sum()),
                  ks=_statistics.ks_statistic(non_events, events),
                  gini=_statistics.gini_coefficient(non_events, events))


def _add_multiclass_block(columns, totals, class_weights, classes):
    bin_weights = class_weights.sum(axis=1)
    overall = class_weights.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        rates = np.where(bin_weights[:, None] > 0, class_weights / bin_weights[:, None], np.nan)
    for k, label in enumerate(classes):
        columns[f"weight_{label}"] = class_weights[:, k]
        totals[f"weight_{label}"] = float(overall[k])
    for k, label in enumerate(classes):
        columns[f"rate_{label}"] = rates[:, k]
        totals[f"rate_{label}"] = float(overall[k] / overall.sum()) if overall.sum() > 0 else np.nan


def _add_continuous_block(columns, totals, stats, predictions, n_bins):
    for name in ("mean", "std", "min", "max"):
        columns[name] = np.asarray(stats[name], dtype=np.float64)
        totals[name] = float(stats["total"][name])
    columns["prediction"] = (np.full(n_bins, np.nan) if predictions is None
                             else np.asarray(predictions, dtype=np.float64))
    # The core predicts per bin only; there is no prediction for the feature as a whole.
    totals["prediction"] = np.nan


def _format_edge(edge: float) -> str:
    # Features are compared as float32, so a finite x is in the lower bin exactly when its
    # float32 is at most the largest float32 not above the edge. That float32, printed as the
    # shortest text that reads back as it, is the label: 30.047585 rather than the float64
    # midpoint 30.047585487365723, and 0.1 for a threshold at float32(0.1).
    with np.errstate(over="ignore"):
        single = np.float32(edge)
    if not np.isfinite(single):
        return repr(float(edge))
    if float(single) > edge:
        single = np.nextafter(single, np.float32(-np.inf))
    return str(single)


def _pandas_dtype(name, values):
    if name in ("bin", "label", "kind"):
        return object
    return values.dtype


def _polars_dtype(pl, name, values):
    if name in ("bin", "label", "kind"):
        return pl.String
    return pl.Int64 if values.dtype.kind in "iu" else pl.Float64
