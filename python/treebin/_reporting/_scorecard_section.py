"""The scorecard's section of the report: its scaling, the points of every bin, the training
score by band and the training figures.

Built from plain values (numbers and lists) handed over by the scorecard, so the reporting
package knows nothing of the model that made them.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence

import numpy as np

from . import _html, _plot
from ._tables import readable_bounds

PERFORMANCE_NAMES = {"auc": "AUC", "gini": "Gini", "ks": "KS"}


def points_text(value, whole: bool) -> str:
    """Points as a person reads them: whole points when rounded, else one decimal (three
    significant digits would drop the units of a score in the hundreds)."""
    value = float(value)
    if math.isnan(value):
        return "\N{EN DASH}"
    # Rounded first, so that -0.4 reads 0 rather than -0.
    value = round(value, 0 if whole else 1) + 0.0
    return f"{value:,.0f}" if whole else f"{value:,.1f}"


def band_labels(edges: Sequence[float]) -> list[str]:
    """``(low, high]`` labels of the bands cut at ascending ``edges``, open at both ends,
    rounded to the fewest digits that keep neighbouring edges apart."""
    texts = readable_bounds(np.asarray(edges, dtype=np.float64)) if len(edges) else []
    bounds = ["-inf", *texts, "inf"]
    labels = [f"({low}, {high}]" for low, high in zip(bounds[:-1], bounds[1:])]
    labels[-1] = labels[-1][:-1] + ")"
    return labels


def scaling_html(scaling: Mapping, n_features: int) -> str:
    """The scaling constants and how the intercept's points are shared, in words."""
    whole = bool(scaling["rounding"])
    number = _html.format_number
    share = scaling["intercept_points"] / n_features if n_features else float("nan")
    items = [
        ("Score", f"{number(scaling['base_score'])} points at odds of "
                  f"{number(scaling['base_odds'])} non-events to 1 event; every "
                  f"{number(scaling['pdo'])} points double the odds (a higher score is a "
                  f"lower risk)"),
        ("Points per unit of log-odds", f"{scaling['factor']:.4g} (pdo / ln 2)"),
        ("Score at even odds", f"{scaling['offset']:.4g}"),
        ("Model intercept", f"{scaling['intercept']:.4g} (log-odds of the event)"),
        ("Intercept's points", f"{points_text(scaling['intercept_points'], False)}, shared "
                               f"evenly: {points_text(share, False)} added to every bin of "
                               f"each of the {n_features} features"),
        ("Rounding", "each bin's points rounded to whole points (halves to even); a score is "
                     "the sum of its rounded points" if whole else
                     "none: a score is the exact sum of its bins' points"),
    ]
    return _html.overview_html(items)


def feature_points_rows(points: Mapping[str, list], whole: bool) -> tuple[list, list]:
    """One row per feature: coefficient, lowest and highest points and their spread (what
    the feature can move a score by), largest spread first; and each row's CSS class."""
    features = list(dict.fromkeys(points["feature"]))
    rows = []
    for name in features:
        idx = [i for i, f in enumerate(points["feature"]) if f == name]
        values = np.asarray([points["points"][i] for i in idx], dtype=np.float64)
        wrong = bool(points["wrong_sign"][idx[0]])
        rows.append([name, points["coefficient"][idx[0]], float(values.min()),
                     float(values.max()), float(np.ptp(values)),
                     "wrong sign" if wrong else ""])
    rows.sort(key=lambda row: -row[4])
    classes = ["suspicious" if row[5] else None for row in rows]
    return rows, classes


def points_table_html(points: Mapping[str, list], whole: bool) -> str:
    """Every bin's points, grouped by feature (the name on the group's first row)."""
    rows, classes = [], []
    previous = None
    for i, name in enumerate(points["feature"]):
        first = name != previous
        previous = name
        wrong = bool(points["wrong_sign"][i])
        kind = points["kind"][i]
        css = [c for c in ("group" if first else None,
                           "suspicious" if wrong else None,
                           kind if kind in ("missing", "special") else None) if c]
        classes.append(" ".join(css) or None)
        rows.append([name if first else "", points["label"][i], points["woe"][i],
                     points["coefficient"][i] if first else "",
                     float(points["points"][i]), "wrong sign" if wrong and first else ""])
    return _html.html_table(
        ["feature", "label", "woe", "coefficient", "points", "flag"], rows,
        headers=["feature", "bin", "WoE", "coefficient", "points", "flag"],
        formats=[str, str, _html.format_number, _html.format_cell,
                 lambda v: points_text(v, whole), str],
        row_classes=classes)


def score_band_rows(bands: Mapping) -> tuple[list[str], list[list]]:
    """The training score by band: share of the weight, event rate, and the share of all
    events at or below each band (what a cut-off there would catch)."""
    weights = np.asarray(bands["weights"], dtype=np.float64)
    total = weights.sum()
    labels = band_labels(bands["edges"])
    names = ["band", "score", "weight_share"]
    events = bands.get("event_weights")
    if events is not None:
        events = np.asarray(events, dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            rate = np.where(weights > 0, events / weights, np.nan)
        captured = np.cumsum(events) / events.sum() if events.sum() > 0 else \
            np.full(len(events), np.nan)
        names += ["event_rate", "events_captured"]
    rows = []
    for k, label in enumerate(labels):
        row = [k + 1, label, weights[k] / total]
        if events is not None:
            row += [float(rate[k]), float(captured[k])]
        rows.append(row)
    return names, rows


def plot_score_bands(labels: Sequence[str], shares, event_rates, ax):
    """Bars of the training weight per score band (split into non-events and events when
    the events are known) and the event rate per band as a line on a second axis."""
    x = np.arange(len(labels))
    shares = 100 * np.asarray(shares, dtype=np.float64)
    if event_rates is None:
        ax.bar(x, shares, width=0.8, color="#9ecae1", edgecolor="black", linewidth=0.5,
               label="share of training weight")
    else:
        rates = np.asarray(event_rates, dtype=np.float64)
        events = shares * np.nan_to_num(rates)
        ax.bar(x, shares - events, width=0.8, color="#9ecae1", edgecolor="black",
               linewidth=0.5, label="non-events")
        ax.bar(x, events, bottom=shares - events, width=0.8, color="#fc9272",
               edgecolor="black", linewidth=0.5, label="events")
    ax.set_xticks(x, [_plot.literal(label) for label in labels], rotation=30, ha="right")
    ax.set_xlabel("training score band (low score: high risk)")
    ax.set_ylabel("share of training weight (%)")
    handles, names = ax.get_legend_handles_labels()
    if event_rates is not None:
        twin = ax.twinx()
        twin.plot(x, 100 * np.asarray(event_rates, dtype=np.float64), marker="o",
                  color="#cb181d", label="event rate (%)")
        twin.set_ylabel("event rate (%)", color="#cb181d")
        twin.set_ylim(bottom=0)
        more_handles, more_names = twin.get_legend_handles_labels()
        handles, names = handles + more_handles, names + more_names
    ax.legend(handles, names, loc="lower left", bbox_to_anchor=(0.0, 1.01),
              ncol=len(handles), fontsize="small", frameon=False, borderaxespad=0.0)
    ax.set_title("Training score by band", loc="left", pad=22)
    return ax


def performance_html(figures: Mapping[str, float]) -> str:
    rows = [[PERFORMANCE_NAMES.get(k, k), float(v)] for k, v in figures.items()]
    return _html.html_table(["figure", "value"], rows,
                            formats=[str, lambda v: f"{v:.3f}"])


def scorecard_section(scaling: Mapping, points: Mapping[str, list], bands: Mapping,
                      performance: Mapping[str, float]) -> _html.ReportSection:
    """The scorecard's report section.

    Parameters
    ----------
    scaling : mapping
        ``pdo``, ``base_score``, ``base_odds``, ``rounding``, ``factor``, ``offset``,
        ``intercept`` and ``intercept_points`` (``offset - factor * intercept``).
    points : mapping of str to list
        The points table as columns: ``feature``, ``label``, ``kind``, ``woe``,
        ``coefficient``, ``points``, ``wrong_sign``.
    bands : mapping
        The training score bands: ``edges`` (band k is ``(edges[k-1], edges[k]]``),
        ``weights``, ``event_weights`` (or None when not kept) and ``range`` (the lowest
        and highest training score, or None).
    performance : mapping of str to float
        Training AUC, Gini and KS.
    """
    whole = bool(scaling["rounding"])
    n_features = len(dict.fromkeys(points["feature"]))
    wrong = list(dict.fromkeys(f for f, w in zip(points["feature"], points["wrong_sign"])
                               if w))
    parts = ['<h3>Scaling</h3>', scaling_html(scaling, n_features)]

    parts.append("<h3>Training performance</h3>")
    parts.append(performance_html(performance))
    parts.append('<p class="note">AUC, Gini (2 AUC - 1) and KS (the largest gap between '
                 'the cumulative shares of events and non-events) of the score on the '
                 'training rows, sample weights included.</p>')

    parts.append("<h3>Points per feature</h3>")
    rows, classes = feature_points_rows(points, whole)
    parts.append(_html.html_table(
        ["feature", "coefficient", "lowest", "highest", "spread", "flag"], rows,
        headers=["feature", "coefficient", "lowest points", "highest points", "spread",
                 "flag"],
        formats=[str, _html.format_cell, *[lambda v: points_text(v, whole)] * 3, str],
        row_classes=classes))
    if wrong:
        parts.append(
            f'<p class="note">{_html.escape(", ".join(wrong))}: wrong sign. Their '
            f'coefficient is positive, so their points fall as their WoE rises (a lower '
            f'risk); this usually means the feature is collinear with others. Consider '
            f'dropping it or merging its bins.</p>')
    parts.append("<h3>Points per bin</h3>")
    parts.append(points_table_html(points, whole))
    parts.append('<p class="note">A score is the sum of the points of its bins, one bin per '
                 'feature. Points = intercept share - points per unit of log-odds &times; '
                 'coefficient &times; WoE.</p>')

    names, band_rows = score_band_rows(bands)
    parts.append("<h3>Score distribution</h3>")
    facts = []
    if bands.get("range") is not None:
        low, high = bands["range"]
        facts.append(f"training scores from {points_text(low, whole)} to "
                     f"{points_text(high, whole)}")
    facts.append(f"{len(band_rows)} bands cut at the weighted deciles of the training score "
                 f"(the bands of the stability check)")
    text = "; ".join(facts)
    parts.append(f'<p class="facts">{_html.escape(text[:1].upper() + text[1:])}.</p>')
    shares = [row[2] for row in band_rows]
    rates = [row[3] for row in band_rows] if "event_rate" in names else None
    png = _html.figure_png(
        lambda ax: plot_score_bands([row[1] for row in band_rows], shares, rates, ax),
        size=(8.0, 4.2))
    table = _html.html_table(names, band_rows, headers=[
        "#", "score", "weight %", "event rate", "events at or below"][:len(names)],
        formats=[_html.format_cell, str, *[_html.format_percent] * (len(names) - 2)])
    parts += ['<div class="side"><div>', table]
    if rates is not None:
        parts.append('<p class="note">Events at or below: the share of all training events '
                     'in this band and the lower ones, caught by a cut-off at its top.</p>')
    parts += ["</div>", _html.image_tag(png, "training score by band"), "</div>"]
    return _html.ReportSection("Scorecard", "\n".join(parts), anchor="scorecard")
