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

from .. import _metrics
from .._input import python_scalar as _python_value

TOTALS = "totals"
MISSING_LABEL = "missing"
REST_LABEL = "other"


@dataclass
class BinningTable:
    """The rows of a binning table, kept as NumPy columns until a frame is asked for.

    ``columns`` maps each column name to its per-bin values (bin rows only, in bin order);
    ``totals`` maps each column name to the value of the totals row; ``figures`` holds the
    feature-level figures that have no per-bin value (KS and Gini, explained variance).
    """

    feature: str
    target_kind: str
    kinds: list[str]
    columns: dict[str, np.ndarray]
    totals: dict[str, object]
    classes: list = field(default_factory=list)
    figures: dict[str, float] = field(default_factory=dict)
    feature_type: str = "numeric"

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

        frame = pd.DataFrame(
            {
                name: pd.Series(values, dtype=_pandas_dtype(name, self.columns[name]))
                for name, values in data.items()
            }
        )
        return frame

    def summary(self) -> dict[str, float]:
        """The feature-level figures of this output: IV, KS and Gini, or explained variance."""
        return dict(self.figures)

    @property
    def missing_share(self) -> float:
        """Share of the training weight held by the missing bin(s)."""
        share = self.columns["weight_share"]
        return float(sum(share[b] for b, kind in enumerate(self.kinds) if kind == "missing"))


# Information value bands as credit analysts read them: the upper end of each band and its
# name. Above 0.5 a feature predicts too well to be true: usually a leak of the target.
IV_BANDS = ((0.02, "not predictive"), (0.1, "weak"), (0.3, "medium"), (0.5, "strong"))
SUSPICIOUS = "suspicious"


def predictive_power(iv: float) -> str:
    """The band of an information value: "not predictive" (below 0.02), "weak" (to 0.1),
    "medium" (to 0.3), "strong" (to 0.5) or "suspicious" (above 0.5); "" for NaN."""
    if iv != iv:
        return ""
    for upper, name in IV_BANDS:
        if iv < upper or (upper == IV_BANDS[-1][0] and iv == upper):
            return name
    return SUSPICIOUS


def numeric_bin_bounds(edges) -> tuple[np.ndarray, np.ndarray]:
    """Exact ``(lower, upper]`` bounds of the value bins of ascending ``edges``.

    A finite x lies in bin b exactly when ``lower[b] < float32(x) <= upper[b]``: the bounds
    are the float32 values the features are compared as (see `_float32_bound`), with -inf
    below the first bin and +inf above the last.
    """
    inner = np.array(
        [_float32_bound(e) for e in np.asarray(edges, dtype=np.float64)], dtype=np.float64
    )
    return (np.concatenate([[-np.inf], inner]), np.concatenate([inner, [np.inf]]))


def numeric_bin_labels(edges) -> list[str]:
    """Interval labels of the value bins of ascending ``edges``, then the missing bin's.

    Each cut is stated as `transform` applies it to float32 values: ``(a, t]`` when the
    float32 threshold is the value ``t`` itself (``x = t`` falls in the lower bin), ``(a, t)``
    and ``[t, b]`` when it is the float32 just below ``t`` (``x = t`` falls in the upper bin).
    ``t`` is the shortest decimal for which this holds, so neighbouring cuts always read
    apart and no float32 noise is printed; the exact bounds are `numeric_bin_bounds`.
    """
    lower, upper = numeric_bin_bounds(edges)
    cuts = [exact_cut(v) for v in upper[:-1]]
    labels = []
    for b in range(len(cuts) + 1):
        if b == 0:
            opening = "(-inf"
        else:
            text, below = cuts[b - 1]
            opening = ("[" if below else "(") + text
        if b == len(cuts):
            closing = "inf)"  # +inf itself goes to the missing bin
        else:
            text, below = cuts[b]
            closing = text + (")" if below else "]")
        labels.append(f"{opening}, {closing}")
    return [*labels, MISSING_LABEL]


def exact_cut(bound) -> tuple[str, bool]:
    """The text of a float32 threshold ``bound`` (a value is in the lower bin when its
    float32 is at most ``bound``) and whether the cut reads as "below" the text.

    ``(text, False)``: float32(text) is ``bound``, so a value equal to the text is in the
    lower bin. ``(text, True)``: float32(text) is the next float32 above ``bound``, so a value
    equal to the text is in the upper bin. The shorter of the two texts is taken (the first
    on a tie): a threshold rounded down from 0.455 reads "0.455" with the upper bin closed
    below, not "0.45499998".
    """
    single = np.float32(bound)
    at = _shortest_text(single)
    up = np.nextafter(single, np.float32(np.inf))
    if not np.isfinite(up):
        return at, False
    above = _shortest_text(up)
    if len(_digits_of(above)) < len(_digits_of(at)):
        return above, True
    return at, False


def _digits_of(text: str) -> str:
    mantissa = text.lower().split("e")[0]
    return mantissa.replace("-", "").replace(".", "").strip("0") or "0"


def _shortest_text(value: np.float32) -> str:
    """The shortest decimal text that reads back as this float32, in positional notation
    unless the number is very large or very small."""
    if value == 0:
        return "0"  # -0.0 as well
    magnitude = abs(float(value))
    if magnitude >= 1e16 or magnitude < 1e-6:
        return np.format_float_scientific(value, unique=True, trim="-")
    return np.format_float_positional(value, unique=True, trim="-")


def build_binning_table(
    feature,
    labels,
    kinds,
    counts,
    weights,
    target_kind,
    stats,
    classes=(),
    predictions=None,
    bounds=None,
    feature_type="numeric",
) -> BinningTable:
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
    bounds : (array-like, array-like), optional
        Exact ``lower`` and ``upper`` bound of each bin (NaN for bins that are not value
        intervals); the table gets these two columns after ``label`` when given.
    feature_type : {"numeric", "categorical"}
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
            **(
                {}
                if bounds is None
                else {
                    "lower": np.asarray(bounds[0], dtype=np.float64),
                    "upper": np.asarray(bounds[1], dtype=np.float64),
                }
            ),
            "kind": np.asarray(kinds, dtype=object),
            "count": counts,
            "count_share": counts / total_count if total_count else np.full(n_bins, np.nan),
            "weight": weights,
            "weight_share": weights / total_weight if total_weight else np.full(n_bins, np.nan),
        }
    if bounds is not None and not len(columns["lower"]) == len(columns["upper"]) == n_bins:
        raise ValueError("bounds must have one entry per bin")
    totals = {
        "bin": TOTALS,
        "label": TOTALS,
        "lower": np.nan,
        "upper": np.nan,
        "kind": TOTALS,
        "count": total_count,
        "count_share": 1.0 if total_count else np.nan,
        "weight": total_weight,
        "weight_share": 1.0 if total_weight else np.nan,
    }
    figures: dict[str, float] = {}
    if target_kind == "binary":
        _add_binary_block(
            columns, totals, figures, np.asarray(stats["class_weights"], dtype=np.float64)
        )
    elif target_kind == "multiclass":
        _add_multiclass_block(
            columns, totals, np.asarray(stats["class_weights"], dtype=np.float64), classes
        )
    elif target_kind == "continuous":
        _add_continuous_block(columns, totals, stats, predictions, n_bins)
        figures["explained_variance"] = _metrics.explained_variance_share(
            columns["weight"], columns["std"], float(totals["std"])
        )
    else:
        raise ValueError(f"unknown target kind {target_kind!r}")
    totals = {name: totals[name] for name in columns}
    return BinningTable(
        feature=feature,
        target_kind=target_kind,
        kinds=list(kinds),
        columns=columns,
        totals=totals,
        classes=list(classes),
        figures=figures,
        feature_type=feature_type,
    )


def _add_binary_block(columns, totals, figures, class_weights):
    non_events, events = class_weights[:, 0], class_weights[:, 1]
    woe, iv = _metrics.woe_and_iv(non_events, events)
    columns.update(
        non_events=non_events,
        events=events,
        event_rate=_metrics.event_rates(non_events, events),
        woe=woe,
        iv=iv,
    )
    total_non_events, total_events = float(non_events.sum()), float(events.sum())
    totals.update(
        non_events=total_non_events,
        events=total_events,
        event_rate=float(_metrics.event_rates([total_non_events], [total_events])[0]),
        woe=np.nan,
        iv=float(iv.sum()),
    )
    # KS and Gini belong to the feature as a whole: they have no per-bin value.
    figures.update(
        iv=float(iv.sum()),
        ks=_metrics.ks_statistic(non_events, events),
        gini=_metrics.gini_coefficient(non_events, events),
    )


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
    columns["prediction"] = (
        np.full(n_bins, np.nan)
        if predictions is None
        else np.asarray(predictions, dtype=np.float64)
    )
    # The core predicts per bin only; there is no prediction for the feature as a whole.
    totals["prediction"] = np.nan


def _float32_bound(edge: float) -> float:
    # Features are compared as float32, so a finite x is in the lower bin exactly when its
    # float32 is at most the largest float32 not above the edge: 30.047585 rather than the
    # float64 midpoint 30.047585487365723, and 0.1 for a threshold at float32(0.1).
    with np.errstate(over="ignore"):
        single = np.float32(edge)
    if not np.isfinite(single):
        return float(edge)
    if float(single) > edge:
        single = np.nextafter(single, np.float32(-np.inf))
    return float(single)


def _pandas_dtype(name, values):
    if name in ("bin", "label", "kind"):
        return object
    return values.dtype


def _polars_dtype(pl, name, values):
    if name in ("bin", "label", "kind"):
        return pl.String
    return pl.Int64 if values.dtype.kind in "iu" else pl.Float64
