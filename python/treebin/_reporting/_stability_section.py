"""The stability section of the report: how far new data has moved from the training data.

Built from the plain columns of a stability check (per bin, per feature, per score band,
and the ranking figures), so the reporting package knows nothing of the check itself.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

import numpy as np

from . import _html, _plot

FLAG_TEXT = {"stable": "stable", "moderate": "moderate shift", "significant": "significant shift"}
PERFORMANCE_NAMES = {"auc": "AUC", "gini": "Gini", "ks": "KS"}


def flag_html(flag: str) -> str:
    """A PSI flag as coloured text."""
    text = _html.escape(FLAG_TEXT.get(flag, flag))
    return f'<span class="psi psi-{_html.escape(flag)}">{text}</span>'


def psi_text(value) -> str:
    """A PSI with four decimals: the thresholds are 0.1 and 0.25, and a term below 0.0001
    matters to no one."""
    return f"{float(value):.4f}"


def feature_psi_html(features: Mapping[str, list], bins: Mapping[str, list]) -> str:
    """One row per feature, the largest PSI first, with its flag and the bin that moved most."""
    order = sorted(range(len(features["feature"])), key=lambda i: -features["psi"][i])
    rows, classes = [], []
    for i in order:
        name = features["feature"][i]
        idx = [k for k, f in enumerate(bins["feature"]) if f == name]
        top = max(idx, key=lambda k: bins["psi"][k]) if idx else None
        moved = (
            ""
            if top is None
            else (
                f"{bins['label'][top]}: {_html.format_percent(bins['training_share'][top])}"
                f" \N{RIGHTWARDS ARROW} {_html.format_percent(bins['new_share'][top])}"
            )
        )
        flag = features["flag"][i]
        rows.append([name, float(features["psi"][i]), flag_html(flag), moved])
        classes.append(f"shift-{flag}" if flag != "stable" else None)
    return _html.html_table(
        ["feature", "psi", "flag", "moved"],
        rows,
        headers=["feature", "PSI", "flag", "bin that moved most"],
        formats=[str, psi_text, str, str],
        row_classes=classes,
        raw_columns=["flag"],
    )


def bins_html(bins: Mapping[str, list], feature: str) -> str:
    """The bins of one feature: training and new shares and each bin's PSI term."""
    idx = [k for k, f in enumerate(bins["feature"]) if f == feature]
    rows = [
        [bins["label"][k], bins["training_share"][k], bins["new_share"][k], bins["psi"][k]]
        for k in idx
    ]
    kinds = [bins["kind"][k] for k in idx]
    return _html.html_table(
        ["label", "training_share", "new_share", "psi"],
        rows,
        headers=["bin", "training %", "new %", "PSI term"],
        formats=[str, _html.format_percent, _html.format_percent, psi_text],
        row_classes=[kind if kind in ("missing", "special") else None for kind in kinds],
    )


def score_html(score: Mapping[str, list]) -> str:
    rows = [
        [label, train, new, term]
        for label, train, new, term in zip(
            score["label"], score["training_share"], score["new_share"], score["psi"]
        )
    ]
    return _html.html_table(
        ["label", "training_share", "new_share", "psi"],
        rows,
        headers=["score band", "training %", "new %", "PSI term"],
        formats=[str, _html.format_percent, _html.format_percent, psi_text],
    )


def plot_shares(labels: Sequence[str], training, new, ax, xlabel: str):
    """Training and new shares of each band side by side."""
    x = np.arange(len(labels))
    ax.bar(
        x - 0.2,
        100 * np.asarray(training, dtype=np.float64),
        width=0.4,
        color="#9ecae1",
        edgecolor="black",
        linewidth=0.5,
        label="training",
    )
    ax.bar(
        x + 0.2,
        100 * np.asarray(new, dtype=np.float64),
        width=0.4,
        color="#fdae6b",
        edgecolor="black",
        linewidth=0.5,
        label="new",
    )
    ax.set_xticks(
        x, [_plot.literal(_plot.short_label(label)) for label in labels], rotation=30, ha="right"
    )
    ax.set_xlabel(_plot.literal(xlabel))
    ax.set_ylabel("share of weight (%)")
    ax.legend(
        loc="lower left",
        bbox_to_anchor=(0.0, 1.01),
        ncol=2,
        fontsize="small",
        frameon=False,
        borderaxespad=0.0,
    )
    return ax


def performance_flag_html(flag: str) -> str:
    """A performance flag as coloured text, in the colours of the PSI flags."""
    text = _html.escape(FLAG_TEXT.get(flag, flag).replace("shift", "drop"))
    return f'<span class="psi psi-{_html.escape(flag)}">{text}</span>'


def performance_html(performance: Mapping[str, list]) -> str:
    flags = performance.get("flag") or [None] * len(performance["metric"])
    rows = [
        [PERFORMANCE_NAMES.get(m, m), t, n, c] + ([performance_flag_html(f)] if f else [])
        for m, t, n, c, f in zip(
            performance["metric"],
            performance["training"],
            performance["new"],
            performance["change"],
            flags,
        )
    ]
    three = lambda v: f"{v:.3f}"  # noqa: E731
    signed = lambda v: f"{v:+.3f}"  # noqa: E731
    names = ["metric", "training", "new", "change", "flag"][: len(rows[0]) if rows else 4]
    classes = [f"shift-{f}" if f and f != "stable" else None for f in flags]
    return _html.html_table(
        names,
        rows,
        headers=["figure", "training", "new data", "change", "flag"][: len(names)],
        formats=[str, three, three, signed, str][: len(names)],
        row_classes=classes,
        raw_columns=["flag"],
    )


def stability_section(
    columns: Mapping[str, Mapping[str, list]],
    score_psi,
    score_flag,
    *,
    title: str,
    floor: float,
    thresholds: Sequence[float],
    n_rows: int | None = None,
    weight: float | None = None,
    drop_thresholds: Sequence[float] | None = None,
) -> _html.ReportSection:
    """The report section of one stability check.

    Parameters
    ----------
    columns : mapping
        The check's tables as columns: ``bins`` and ``features``, and ``score`` and
        ``performance`` when present.
    score_psi, score_flag
        The score's PSI and flag, or None.
    title : str
        The section's title.
    floor : float
        The share an empty bin enters the PSI with.
    thresholds : (float, float)
        The PSI from which a shift is moderate, and significant.
    n_rows, weight
        The number and weight of the new rows, when known.
    drop_thresholds : (float, float), optional
        The relative drops of ranking power from which the performance is flagged
        moderate, and significant.
    """
    features, bins = columns["features"], columns["bins"]
    flags = list(features["flag"])
    counts = {flag: flags.count(flag) for flag in ("stable", "moderate", "significant")}
    low, high = thresholds
    facts = []
    if n_rows is not None:
        facts.append(
            f"{_html.format_number(int(n_rows))} new rows"
            + (
                f" (weight {_html.format_number(float(weight))})"
                if weight is not None and weight != n_rows
                else ""
            )
        )
    facts.append(
        f"{len(flags)} features: "
        + ", ".join(f"{n} {FLAG_TEXT[flag]}" for flag, n in counts.items() if n)
    )
    parts = [f'<p class="facts">{_html.escape("; ".join(facts))}.</p>']
    if score_psi is not None:
        parts.append(
            f'<p class="facts">Score PSI: <strong>{psi_text(score_psi)}</strong> '
            f"{flag_html(score_flag)}</p>"
        )
    parts.append(
        f'<p class="note">PSI = &Sigma; (new share - training share) &times; ln(new share / '
        f"training share) over the bins, shares of the weight. Below {low:g}: stable; "
        f"{low:g} to {high:g}: moderate shift, worth a look; {high:g} and above: "
        f"significant shift, the model may no longer fit the data. A share below "
        f"{floor:g} enters as {floor:g}, so a bin empty on one side adds a large but "
        f"finite term and a bin empty on both sides adds nothing.</p>"
    )
    if "performance" in columns:
        parts.append("<h3>Performance on the new data</h3>")
        parts.append(performance_html(columns["performance"]))
        if "flag" in columns["performance"] and drop_thresholds is not None:
            low_drop, high_drop = drop_thresholds
            parts.append(
                f'<p class="note">Flag: the relative drop of the ranking power from training '
                f"to the new data (of the Gini, of AUC - 0.5, of the KS). Below "
                f"{low_drop:.0%}: stable; {low_drop:.0%} to {high_drop:.0%}: moderate drop; "
                f"{high_drop:.0%} and more: significant drop, the score no longer ranks the "
                f"new rows as it did.</p>"
            )
    if "score" in columns:
        score = columns["score"]
        parts.append("<h3>Score bands</h3>")
        png = _html.figure_png(
            lambda ax: plot_shares(
                score["label"],
                score["training_share"],
                score["new_share"],
                ax,
                "training score band",
            ),
            size=(7.0, 3.8),
        )
        parts += [
            '<div class="side"><div>',
            score_html(score),
            "</div>",
            _html.image_tag(png, "training and new shares of the score bands"),
            "</div>",
        ]
    parts.append("<h3>Features by PSI</h3>")
    parts.append(feature_psi_html(features, bins))
    flagged = [
        i
        for i in sorted(range(len(flags)), key=lambda i: -features["psi"][i])
        if flags[i] != "stable"
    ]
    for i in flagged:
        name = features["feature"][i]
        parts.append(
            f"<h3>{_html.escape(name)}: PSI {psi_text(features['psi'][i])} "
            f"{flag_html(flags[i])}</h3>"
        )
        idx = [k for k, f in enumerate(bins["feature"]) if f == name]
        png = _html.figure_png(
            lambda ax, idx=idx, name=name: plot_shares(
                [bins["label"][k] for k in idx],
                [bins["training_share"][k] for k in idx],
                [bins["new_share"][k] for k in idx],
                ax,
                name,
            ),
            size=(6.5, 3.6),
        )
        parts += [
            '<div class="side"><div>',
            bins_html(bins, name),
            "</div>",
            _html.image_tag(png, f"training and new shares of the bins of {name}"),
            "</div>",
        ]
    return _html.ReportSection(title, "\n".join(parts))
