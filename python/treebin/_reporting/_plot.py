"""Plots of binning tables with matplotlib, an optional dependency imported only when drawing."""

from __future__ import annotations

import math

import numpy as np

from ._tables import BinningTable

# Names longer than this are cut (with an ellipsis) in plot titles and axis labels; tables
# keep them whole.
TITLE_WIDTH = 60
# Bins other than the regular value bins stand apart by this much on the x axis.
APART_GAP = 0.6
HATCHES = {"missing": "//", "special": ".."}


def require_matplotlib(what: str):
    """Imports matplotlib, or raises an ImportError saying what needed it."""
    try:
        import matplotlib  # noqa: F401
        import matplotlib.figure  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f"{what} needs matplotlib, which is not installed; install it with "
            f"'pip install matplotlib'"
        ) from error


def literal(text) -> str:
    """``text`` as matplotlib draws it literally: a pair of ``$`` would otherwise start
    mathtext (and raise on text that is not valid TeX). Matplotlib turns ``\\$`` back
    into ``$``, so every text, backslashes included, reads as it was given. A lone
    surrogate (no character at all) is drawn as the replacement character."""
    return drawable(text).replace("$", r"\$")


def drawable(text) -> str:
    """``text`` with every lone surrogate (which no encoding can write) replaced by U+FFFD."""
    text = str(text)
    if any("\ud800" <= ch <= "\udfff" for ch in text):
        text = "".join("\ufffd" if "\ud800" <= ch <= "\udfff" else ch for ch in text)
    return text


def short_label(text, width: int = 28) -> str:
    """A tick label cut to ``width`` characters (long lists of categories)."""
    text = drawable(text)
    return text if len(text) <= width else text[: width - 1] + "\N{HORIZONTAL ELLIPSIS}"


def _new_axes():
    import matplotlib.pyplot as plt

    _, ax = plt.subplots(figsize=(9, 5), layout="constrained")
    return ax


def bin_positions(kinds) -> np.ndarray:
    """x position of each bin: regular bins side by side, the others set apart after them."""
    positions, x, apart = [], 0.0, False
    for kind in kinds:
        if kind != "regular" and not apart:
            x += APART_GAP
            apart = True
        positions.append(x)
        x += 1.0
    return np.asarray(positions)


def display_order(table: BinningTable) -> np.ndarray:
    """The order bins are drawn in: bin order, except that the regular bins of a categorical
    feature go by ascending event rate (or mean), empty ones last, so the eye reads a trend.
    Special and missing bins always come after the regular ones."""
    order = np.arange(table.n_bins)
    if table.feature_type != "categorical" or table.target_kind == "multiclass":
        return order
    key = table.columns["event_rate" if table.target_kind == "binary" else "mean"]
    regular = np.array([kind == "regular" for kind in table.kinds])
    ranked = order[regular][
        np.argsort(np.where(np.isnan(key[regular]), np.inf, key[regular]), kind="stable")
    ]
    return np.concatenate([ranked, order[~regular]])


def plot_binning_table(table: BinningTable, ax=None):
    """Draws the weight of each bin as bars and the bins' target figures as lines.

    Binary targets: bars split into non-events and events, the event rate on a second axis
    (the WoE is left to the table: two y-axes at most). Multiclass targets: bars stacked per class,
    the rate of each class on
    a second axis. Real targets: bars of weight, the mean on a second axis with a band of one
    standard deviation kept within the bin's observed minimum and maximum. Bins that are not
    regular value bins (special, missing) stand apart and are hatched; a bin without training
    weight gets no marker. A categorical feature's regular bins are drawn by ascending event
    rate (or mean). The legend sits above the plot, clear of the bars. Names, labels and
    classes are drawn as they are, ``$`` included.

    Returns
    -------
    matplotlib.axes.Axes
        The axes of the bars; the other axes are its twins.
    """
    require_matplotlib("plot_binning")
    if ax is None:
        ax = _new_axes()
    order = display_order(table)
    columns = {name: np.asarray(values)[order] for name, values in table.columns.items()}
    kinds = [table.kinds[b] for b in order]
    x = bin_positions(kinds)
    empty = columns["weight"] <= 0
    hatches = [HATCHES.get(kind) for kind in kinds]
    if table.target_kind == "binary":
        stacks = [
            ("non-events", columns["non_events"], "#9ecae1"),
            ("events", columns["events"], "#fc9272"),
        ]
    elif table.target_kind == "multiclass":
        stacks = [
            (literal(c), columns[f"weight_{c}"], f"C{k}") for k, c in enumerate(table.classes)
        ]
    else:
        stacks = [("weight", columns["weight"], "#c6dbef")]
    bottom = np.zeros(table.n_bins)
    for name, heights, color in stacks:
        bars = ax.bar(
            x,
            heights,
            bottom=bottom,
            width=0.8,
            label=name,
            color=color,
            edgecolor="black",
            linewidth=0.5,
        )
        for bar, hatch, is_empty in zip(bars, hatches, empty):
            if is_empty:
                bar.set_linewidth(0)  # an empty bin draws nothing, not even an outline
            elif hatch:
                bar.set_hatch(hatch)
        bottom = bottom + heights
    many = table.n_bins > 4
    # Intervals are drawn whole, as every table states them; long lists of categories are cut.
    width = 28 if table.feature_type == "categorical" else 64
    ax.set_xticks(
        x,
        [literal(short_label(label, width)) for label in columns["label"]],
        rotation=30 if many else 0,
        ha="right" if many else "center",
    )
    ax.set_ylabel("weight")
    ax.set_xlabel(literal(short_label(table.feature, TITLE_WIDTH)))

    regular = np.array([kind == "regular" for kind in kinds])
    twin = ax.twinx()
    if table.target_kind == "binary":
        # Two axes at most: the WoE is in the table beside the plot.
        _draw_line(
            twin, x, 100 * columns["event_rate"], regular, empty, "event rate (%)", "#cb181d"
        )
        twin.set_ylabel("event rate (%)", color="#cb181d")
        twin.set_ylim(bottom=0)
    elif table.target_kind == "multiclass":
        for k, c in enumerate(table.classes):
            _draw_line(
                twin,
                x,
                100 * columns[f"rate_{c}"],
                regular,
                empty,
                literal(f"rate of {c} (%)"),
                f"C{k}",
            )
        twin.set_ylabel("class rate (%)")
    else:
        _draw_mean_and_band(twin, x, columns, regular, empty)
        twin.set_ylabel("mean")

    handles, labels = [], []
    for axis in ax.figure.axes:
        if axis is ax or axis.get_shared_x_axes().joined(axis, ax):
            h, lab = axis.get_legend_handles_labels()
            handles += h
            labels += lab
    # Rows of at most six entries, filled evenly (the legend fills column by column).
    rows = -(-len(handles) // 6)
    n_columns = -(-len(handles) // rows)
    ax.legend(
        handles,
        labels,
        loc="lower left",
        bbox_to_anchor=(0.0, 1.01),
        ncol=n_columns,
        fontsize="small",
        frameon=False,
        borderaxespad=0.0,
    )
    title = literal(short_label(table.feature, TITLE_WIDTH))
    iv = table.totals.get("iv")
    if iv is not None and not math.isnan(iv):
        title += f"  (IV = {iv:.4f})"
    # The title goes above the legend's rows.
    ax.set_title(title, loc="left", pad=8 + 15 * rows)
    return ax


def _draw_line(axis, x, values, regular, empty, label, color, linestyle="-"):
    # Value bins are joined by a line; the bins set apart get markers of their own. Empty
    # bins are left out (a gap in the line), whatever smoothing gave them a value.
    values = np.where(empty, np.nan, np.asarray(values, dtype=np.float64))
    axis.plot(
        x[regular], values[regular], marker="o", color=color, label=label, linestyle=linestyle
    )
    apart = ~regular & ~empty
    if apart.any():
        axis.plot(x[apart], values[apart], marker="s", linestyle="none", color=color)


def _draw_mean_and_band(axis, x, columns, regular, empty):
    mean = np.where(empty, np.nan, columns["mean"])
    std = np.where(empty, np.nan, columns["std"])
    # One standard deviation either side, but never past what the bin's targets reached:
    # prices stay above zero.
    low = np.maximum(mean - std, columns["min"])
    high = np.minimum(mean + std, columns["max"])
    _draw_line(axis, x, mean, regular, empty, "mean", "black")
    shown = regular & ~empty
    if shown.any():
        axis.fill_between(
            x[regular],
            low[regular],
            high[regular],
            color="grey",
            alpha=0.3,
            label="mean ± std (within min, max)",
        )
    for b in np.flatnonzero(~regular & ~empty):
        axis.errorbar(
            [x[b]],
            [mean[b]],
            yerr=[[mean[b] - low[b]], [high[b] - mean[b]]],
            color="black",
            capsize=3,
        )


def plot_summary_values(names, values, value_name: str, ax=None):
    """Draws one horizontal bar per feature, the largest value on top.

    Features without a value (NaN) are drawn last, with no bar.
    """
    require_matplotlib("plot_summary")
    if ax is None:
        ax = _new_axes()
    values = np.asarray(values, dtype=np.float64)
    # Largest first, NaN last: sort on the negated values with NaN mapped to +inf.
    order = np.argsort(np.where(np.isnan(values), np.inf, -values), kind="stable")
    ordered_names = [str(names[i]) for i in order]
    heights = np.nan_to_num(values[order], nan=0.0)
    y = np.arange(len(order))[::-1]
    ax.barh(y, heights, color="C0", edgecolor="black", linewidth=0.5)
    ax.set_yticks(y, [literal(short_label(name, 40)) for name in ordered_names])
    ax.set_xlabel(value_name)
    ax.set_title(f"{value_name} per feature")
    return ax
