"""Plots of binning tables with matplotlib, an optional dependency imported only when drawing."""

from __future__ import annotations

import math

import numpy as np

from ._tables import BinningTable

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
            f"'pip install matplotlib'") from error


def _new_axes():
    import matplotlib.pyplot as plt

    _, ax = plt.subplots(figsize=(8, 4.5))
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


def plot_binning_table(table: BinningTable, ax=None):
    """Draws the weight of each bin as bars and the bins' target figure on a second axis.

    Binary targets: bars split into non-events and events, WoE on the second axis. Multiclass
    targets: bars stacked per class, the rate of each class on the second axis. Real targets:
    bars of weight, the mean with a band of one standard deviation on the second axis. Bins
    that are not regular value bins (the missing bin) stand apart and are hatched.

    Returns
    -------
    matplotlib.axes.Axes
        The axes of the bars; the second axis is its twin.
    """
    require_matplotlib("plot_binning")
    if ax is None:
        ax = _new_axes()
    columns, kinds = table.columns, table.kinds
    x = bin_positions(kinds)
    hatches = [HATCHES.get(kind) for kind in kinds]
    if table.target_kind == "binary":
        stacks = [("non-events", columns["non_events"]), ("events", columns["events"])]
    elif table.target_kind == "multiclass":
        stacks = [(str(c), columns[f"weight_{c}"]) for c in table.classes]
    else:
        stacks = [("weight", columns["weight"])]
    bottom = np.zeros(table.n_bins)
    for name, heights in stacks:
        bars = ax.bar(x, heights, bottom=bottom, width=0.8, label=name, edgecolor="black",
                      linewidth=0.5)
        for bar, hatch in zip(bars, hatches):
            if hatch:
                bar.set_hatch(hatch)
        bottom = bottom + heights
    ax.set_xticks(x, list(columns["label"]), rotation=30 if table.n_bins > 4 else 0,
                  ha="right" if table.n_bins > 4 else "center")
    ax.set_ylabel("weight")
    ax.set_xlabel(table.feature)
    ax.margins(y=0.2)  # room above the tallest bar for the legends
    ax.legend(loc="upper left", fontsize="small")

    twin = ax.twinx()
    regular = np.array([kind == "regular" for kind in kinds])
    if table.target_kind == "binary":
        _draw_line(twin, x, columns["woe"], regular, "WoE", "black")
        twin.set_ylabel("WoE")
    elif table.target_kind == "multiclass":
        for k, c in enumerate(table.classes):
            _draw_line(twin, x, columns[f"rate_{c}"], regular, f"rate {c}", f"C{k}")
        twin.set_ylabel("class rate")
    else:
        mean, std = columns["mean"], columns["std"]
        _draw_line(twin, x, mean, regular, "mean", "black")
        twin.fill_between(x[regular], (mean - std)[regular], (mean + std)[regular],
                          color="grey", alpha=0.3, label="mean ± std")
        for position in x[~regular]:
            b = int(np.flatnonzero(x == position)[0])
            twin.errorbar([position], [mean[b]], yerr=[std[b]], color="black", capsize=3)
        twin.set_ylabel("mean")
    twin.legend(loc="upper right", fontsize="small")

    title = table.feature
    iv = table.totals.get("iv")
    if iv is not None and not math.isnan(iv):
        title += f"  (IV = {iv:.4f})"
    ax.set_title(title)
    return ax


def _draw_line(axis, x, values, regular, label, color):
    # Value bins are joined by a line; the bins set apart get markers of their own.
    axis.plot(x[regular], values[regular], marker="o", color=color, label=label)
    if (~regular).any():
        axis.plot(x[~regular], values[~regular], marker="s", linestyle="none", color=color)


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
    ax.set_yticks(y, ordered_names)
    ax.set_xlabel(value_name)
    ax.set_title(f"{value_name} per feature")
    return ax
