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
    each edge exactly (the shortest text that reads back as it: the edges are short
    decimals, see `treebin._committee.score_band_edges`)."""
    texts = [
        np.format_float_positional(float(edge), unique=True, trim="-")
        for edge in np.asarray(edges, dtype=np.float64)
    ]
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
        (
            "Score",
            f"{number(scaling['base_score'])} points at odds of "
            f"{number(scaling['base_odds'])} non-events to 1 event; every "
            f"{number(scaling['pdo'])} points double the odds (a higher score is a "
            f"lower risk)",
        ),
        ("Points per unit of log-odds", f"{scaling['factor']:.4g} (pdo / ln 2)"),
        ("Score at even odds", f"{scaling['offset']:.4g}"),
        ("Model intercept", f"{scaling['intercept']:.4g} (log-odds of the event)"),
        (
            "Intercept's points",
            f"{points_text(scaling['intercept_points'], False)}, shared "
            f"evenly: {points_text(share, False)} added to every bin of "
            f"each of the {n_features} features",
        ),
        (
            "Rounding",
            "each bin's points rounded to whole points (halves to even); a score is "
            "the sum of its rounded points"
            if whole
            else "none: a score is the exact sum of its bins' points",
        ),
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
        rows.append(
            [
                name,
                points["coefficient"][idx[0]],
                float(values.min()),
                float(values.max()),
                float(np.ptp(values)),
                "wrong sign" if wrong else "",
            ]
        )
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
        css = [
            c
            for c in (
                "group" if first else None,
                "suspicious" if wrong else None,
                kind if kind in ("missing", "special") else None,
            )
            if c
        ]
        classes.append(" ".join(css) or None)
        rows.append(
            [
                name if first else "",
                points["label"][i],
                int(points["count"][i]),
                float(points["count_share"][i]),
                float(points["event_rate"][i]),
                points["woe"][i],
                points["coefficient"][i] if first else "",
                float(points["points"][i]),
                "wrong sign" if wrong and first else "",
            ]
        )
    return _html.html_table(
        [
            "feature",
            "label",
            "count",
            "count_share",
            "event_rate",
            "woe",
            "coefficient",
            "points",
            "flag",
        ],
        rows,
        headers=[
            "feature",
            "bin",
            "count",
            "count %",
            "event rate",
            "WoE",
            "coefficient",
            "points",
            "flag",
        ],
        formats=[
            str,
            str,
            _html.format_whole,
            _html.format_percent,
            _html.format_percent,
            _html.fixed(3),
            _html.fixed(4),
            lambda v: points_text(v, whole),
            str,
        ],
        row_classes=classes,
    )


def score_band_rows(bands: Mapping) -> tuple[list[str], list[list]]:
    """The gains table of the training score, by band from the lowest score: share of the
    weight, event rate, then for a cut-off at the top of each band the share declined, the
    approval rate, the shares of the events and non-events caught, their gap (KS) and the
    band's lift (its event rate over the overall one)."""
    weights = np.asarray(bands["weights"], dtype=np.float64)
    total = weights.sum()
    labels = band_labels(bands["edges"])
    names = ["band", "score", "weight_share"]
    events = bands.get("event_weights")
    if events is not None:
        events = np.asarray(events, dtype=np.float64)
        non_events = weights - events
        with np.errstate(invalid="ignore", divide="ignore"):
            rate = np.where(weights > 0, events / weights, np.nan)
            overall = events.sum() / total
            lift = rate / overall if overall > 0 else np.full(len(events), np.nan)
        captured = (
            np.cumsum(events) / events.sum() if events.sum() > 0 else np.full(len(events), np.nan)
        )
        passed = (
            np.cumsum(non_events) / non_events.sum()
            if non_events.sum() > 0
            else np.full(len(events), np.nan)
        )
        declined = np.cumsum(weights) / total
        names += [
            "event_rate",
            "cum_share",
            "approval_rate",
            "events_captured",
            "non_events_captured",
            "ks",
            "lift",
        ]
    rows = []
    for k, label in enumerate(labels):
        row = [k + 1, label, weights[k] / total]
        if events is not None:
            row += [
                float(rate[k]),
                float(declined[k]),
                float(1.0 - declined[k]),
                float(captured[k]),
                float(passed[k]),
                float(abs(captured[k] - passed[k])),
                float(lift[k]),
            ]
        rows.append(row)
    return names, rows


def plot_roc(curve, auc: float, ax):
    """The ROC curve of the score: the share of the events against the share of the
    non-events scoring at or below each cut-off, with the diagonal of no skill."""
    events, non_events = np.asarray(curve[1]), np.asarray(curve[2])
    ax.plot(
        np.r_[0.0, non_events], np.r_[0.0, events], color="#cb181d", label=f"score (AUC {auc:.3f})"
    )
    ax.plot([0, 1], [0, 1], color="grey", linestyle=":", label="no skill")
    ax.set_xlabel("non-events at or below the cut-off (false positive rate)")
    ax.set_ylabel("events at or below the cut-off (true positive rate)")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_aspect("equal")
    ax.legend(loc="lower right", fontsize="small")
    ax.set_title("ROC curve (training)", loc="left")
    return ax


def plot_ks(curve, ax):
    """The cumulative shares of the events and of the non-events by score, and the score at
    which their gap (the KS) is largest."""
    scores, events, non_events = (np.asarray(curve[k]) for k in range(3))
    ax.plot(scores, 100 * events, color="#cb181d", label="events")
    ax.plot(scores, 100 * non_events, color="#3182bd", label="non-events")
    gap = np.abs(events - non_events)
    k = int(np.nanargmax(gap)) if np.isfinite(gap).any() else 0
    ax.vlines(
        scores[k],
        100 * min(events[k], non_events[k]),
        100 * max(events[k], non_events[k]),
        color="black",
        linestyle="--",
        label=f"KS {gap[k]:.3f} at {scores[k]:,.1f}",
    )
    ax.set_xlabel("score (cut-off)")
    ax.set_ylabel("share at or below the cut-off (%)")
    ax.set_ylim(0, 100)
    ax.legend(loc="upper left", fontsize="small")
    ax.set_title("KS: cumulative shares by score (training)", loc="left")
    return ax


def plot_score_bands(labels: Sequence[str], shares, event_rates, ax):
    """Bars of the training weight per score band (split into non-events and events when
    the events are known) and the event rate per band as a line on a second axis."""
    x = np.arange(len(labels))
    shares = 100 * np.asarray(shares, dtype=np.float64)
    if event_rates is None:
        ax.bar(
            x,
            shares,
            width=0.8,
            color="#9ecae1",
            edgecolor="black",
            linewidth=0.5,
            label="share of training weight",
        )
    else:
        rates = np.asarray(event_rates, dtype=np.float64)
        events = shares * np.nan_to_num(rates)
        ax.bar(
            x,
            shares - events,
            width=0.8,
            color="#9ecae1",
            edgecolor="black",
            linewidth=0.5,
            label="non-events",
        )
        ax.bar(
            x,
            events,
            bottom=shares - events,
            width=0.8,
            color="#fc9272",
            edgecolor="black",
            linewidth=0.5,
            label="events",
        )
    ax.set_xticks(x, [_plot.literal(label) for label in labels], rotation=30, ha="right")
    ax.set_xlabel("training score band (low score: high risk)")
    ax.set_ylabel("share of training weight (%)")
    handles, names = ax.get_legend_handles_labels()
    if event_rates is not None:
        twin = ax.twinx()
        twin.plot(
            x,
            100 * np.asarray(event_rates, dtype=np.float64),
            marker="o",
            color="#cb181d",
            label="event rate (%)",
        )
        twin.set_ylabel("event rate (%)", color="#cb181d")
        twin.set_ylim(bottom=0)
        more_handles, more_names = twin.get_legend_handles_labels()
        handles, names = handles + more_handles, names + more_names
    ax.legend(
        handles,
        names,
        loc="lower left",
        bbox_to_anchor=(0.0, 1.01),
        ncol=len(handles),
        fontsize="small",
        frameon=False,
        borderaxespad=0.0,
    )
    ax.set_title("Training score by band", loc="left", pad=22)
    return ax


def performance_html(figures: Mapping[str, float]) -> str:
    rows = [[PERFORMANCE_NAMES.get(k, k), float(v)] for k, v in figures.items()]
    return _html.html_table(["figure", "value"], rows, formats=[str, lambda v: f"{v:.3f}"])


def selection_html(selection: Mapping[str, list], limits: Mapping[str, object]) -> str:
    """The features by information value, whether the card kept each and why not."""
    order = sorted(range(len(selection["feature"])), key=lambda i: -selection["iv"][i])
    rows = [
        [
            _html.long_text_cell(selection["feature"][i]),
            selection["iv"][i],
            "kept" if selection["selected"][i] else "left out",
            selection["reason"][i],
        ]
        for i in order
    ]
    classes = [None if selection["selected"][i] else "missing" for i in order]
    table = _html.html_table(
        ["feature", "iv", "selected", "reason"],
        rows,
        headers=["feature", "IV", "", "why left out"],
        formats=[str, _html.fixed(4), str, str],
        row_classes=classes,
        raw_columns=["feature"],
    )
    set_limits = ", ".join(f"{name}={value!r}" for name, value in limits.items())
    kept = sum(bool(v) for v in selection["selected"])
    text = f"{kept} of {len(rows)} features kept; " + (
        f"selection by {set_limits}." if set_limits else "no selection asked for."
    )
    return f'<p class="facts">{_html.escape(text)}</p>' + table


def scorecard_section(
    scaling: Mapping,
    points: Mapping[str, list],
    bands: Mapping,
    performance: Mapping[str, float],
    selection: Mapping | None = None,
    limits: Mapping[str, object] | None = None,
) -> _html.ReportSection:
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
    selection : mapping of str to list, optional
        The feature selection: ``feature``, ``iv``, ``selected``, ``reason``.
    limits : mapping, optional
        The selection parameters that were set (name to value).
    """
    whole = bool(scaling["rounding"])
    n_features = len(dict.fromkeys(points["feature"]))
    wrong = list(dict.fromkeys(f for f, w in zip(points["feature"], points["wrong_sign"]) if w))
    parts = ["<h3>Scaling</h3>", scaling_html(scaling, n_features)]

    parts.append("<h3>Training performance</h3>")
    parts.append(performance_html(performance))
    parts.append(
        '<p class="note">AUC, Gini (2 AUC - 1) and KS (the largest gap between '
        "the cumulative shares of events and non-events) of the score on the "
        "training rows, sample weights included.</p>"
    )

    if selection is not None and len(selection["feature"]):
        parts.append("<h3>Feature selection</h3>")
        parts.append(selection_html(selection, limits or {}))

    parts.append("<h3>Points per feature</h3>")
    rows, classes = feature_points_rows(points, whole)
    parts.append(
        _html.html_table(
            ["feature", "coefficient", "lowest", "highest", "spread", "flag"],
            rows,
            headers=["feature", "coefficient", "lowest points", "highest points", "spread", "flag"],
            formats=[str, _html.fixed(4), *[lambda v: points_text(v, whole)] * 3, str],
            row_classes=classes,
        )
    )
    if wrong:
        parts.append(
            f'<p class="note">{_html.escape(", ".join(wrong))}: wrong sign. Their '
            f"coefficient is positive, so their points fall as their WoE rises (a lower "
            f"risk); this usually means the feature is collinear with others. Consider "
            f"dropping it or merging its bins.</p>"
        )
    parts.append("<h3>Points per bin</h3>")
    parts.append(points_table_html(points, whole))
    parts.append(
        '<p class="note">A score is the sum of the points of its bins, one bin per '
        "feature. Points = intercept share - points per unit of log-odds &times; "
        "coefficient &times; WoE. Count, count % and event rate are those of the "
        "training rows; a missing or special bin too small to be evidence scores "
        "WoE 0 (neutral).</p>"
    )

    names, band_rows = score_band_rows(bands)
    parts.append("<h3>Gains table and score distribution</h3>")
    facts = []
    if bands.get("range") is not None:
        low, high = bands["range"]
        facts.append(
            f"training scores from {points_text(low, whole)} to {points_text(high, whole)}"
        )
    facts.append(
        f"{len(band_rows)} bands cut at the weighted deciles of the training score "
        f"(the bands of the stability check)"
    )
    text = "; ".join(facts)
    parts.append(f'<p class="facts">{_html.escape(text[:1].upper() + text[1:])}.</p>')
    shares = [row[2] for row in band_rows]
    rates = [row[3] for row in band_rows] if "event_rate" in names else None
    png = _html.figure_png(
        lambda ax: plot_score_bands([row[1] for row in band_rows], shares, rates, ax),
        size=(8.0, 4.2),
    )
    table = _html.html_table(
        names,
        band_rows,
        headers=[
            "#",
            "score",
            "weight %",
            "event rate",
            "declined",
            "approved",
            "events at or below",
            "non-events at or below",
            "KS",
            "lift",
        ][: len(names)],
        formats=[
            _html.format_cell,
            str,
            *[_html.format_percent] * 6,
            _html.fixed(3),
            _html.fixed(2),
        ]
        if rates is not None
        else [_html.format_cell, str, _html.format_percent],
    )
    parts.append(table)
    if rates is not None:
        parts.append(
            '<p class="note">A cut-off at the top of a band declines the rows of '
            'this band and the lower ones ("declined"; "approved" is the rest) and '
            "catches the shares of the events and the non-events at or below it; "
            "KS is the gap between those two shares, lift the band's event rate "
            "over the overall one.</p>"
        )
    parts.append(_html.image_tag(png, "training score by band"))
    curve = scaling.get("curve")
    if curve is not None and np.isfinite(np.asarray(curve, dtype=np.float64)[1:]).all():
        parts.append("<h3>ROC and KS</h3>")
        roc = _html.figure_png(lambda ax: plot_roc(curve, performance["auc"], ax), size=(6.0, 5.0))
        ks = _html.figure_png(lambda ax: plot_ks(curve, ax), size=(6.0, 5.0))
        parts += [
            '<div class="side">',
            _html.image_tag(roc, "ROC curve of the training score"),
            _html.image_tag(ks, "KS chart of the training score"),
            "</div>",
        ]
    return _html.ReportSection("Scorecard", "\n".join(parts), anchor="scorecard")
