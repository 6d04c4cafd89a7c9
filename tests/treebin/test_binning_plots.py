"""Plots of binning tables: what is drawn (bars, heights, labels), on the Agg backend."""

import html
import sys

import matplotlib
import numpy as np
import pandas as pd
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from _core_bins import core_binner
from matplotlib.collections import PolyCollection  # noqa: E402
from test_binning_tables import sample_table  # noqa: E402

from treebin import TreeBinner  # noqa: E402
from treebin._reporting._plot import plot_binning_table, plot_summary_values  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def bar_groups(ax):
    return [list(container) for container in ax.containers]


def twin_of(ax):
    return next(other for other in ax.figure.axes if other is not ax)


@pytest.mark.parametrize(
    "target_kind, stacks",
    [
        ("binary", ["non_events", "events"]),
        ("multiclass", ["weight_a", "weight_b", "weight_c"]),
        ("continuous", ["weight"]),
    ],
)
def test_bars_stack_the_weights_of_each_bin(target_kind, stacks):
    table, *_ = sample_table(target_kind)
    ax = plot_binning_table(table)
    groups = bar_groups(ax)
    assert len(groups) == len(stacks)
    bottom = np.zeros(4)
    for group, name in zip(groups, stacks):
        assert [bar.get_height() for bar in group] == pytest.approx(table.columns[name])
        assert [bar.get_y() for bar in group] == pytest.approx(bottom)
        bottom += table.columns[name]
        # The missing bin stands apart from the value bins and is hatched; the others are not.
        centres = [bar.get_x() + bar.get_width() / 2 for bar in group]
        assert np.diff(centres)[:2] == pytest.approx([1.0, 1.0])
        assert centres[3] - centres[2] > 1.0
        assert [bool(bar.get_hatch()) for bar in group] == [False, False, False, True]
    assert [t.get_text() for t in ax.get_xticklabels()] == table.labels


def twins_of(ax):
    return [other for other in ax.figure.axes if other is not ax]


def test_binary_plot_draws_event_rate_on_two_axes_and_nothing_for_empty_bins():
    table, *_ = sample_table("binary")  # bin 2 is empty, bin 3 the missing bin
    ax = plot_binning_table(table)
    assert f"IV = {table.totals['iv']:.4f}" in ax.get_title(loc="left")
    # Two y-axes at most: the weights and the event rate (the WoE is in the table).
    [rate_axis] = twins_of(ax)
    assert rate_axis.get_ylabel() == "event rate (%)"
    for axis, values in [(rate_axis, 100 * table.columns["event_rate"])]:
        line, apart = axis.get_lines()
        # One line through the value bins with a gap at the empty bin (whose WoE the
        # smoothing makes finite), one marker for the missing bin.
        expected = values[:3].copy()
        expected[2] = np.nan
        np.testing.assert_allclose(line.get_ydata(), expected)
        assert apart.get_ydata() == pytest.approx(values[3:])
    # The empty bin's bars draw no outline.
    assert [bar.get_linewidth() for bar in ax.containers[0]] == [0.5, 0.5, 0.0, 0.5]


def test_continuous_band_stays_within_the_observed_range():
    table, *_ = sample_table("continuous")
    ax = plot_binning_table(table)
    twin = twin_of(ax)
    mean, std = table.columns["mean"], table.columns["std"]
    np.testing.assert_allclose(twin.get_lines()[0].get_ydata(), mean[:3])
    band = next(c for c in twin.collections if isinstance(c, PolyCollection))
    vertices = band.get_paths()[0].vertices
    top = np.minimum(mean + std, table.columns["max"])[:2]
    bottom = np.maximum(mean - std, table.columns["min"])[:2]
    assert np.nanmax(vertices[:, 1]) == pytest.approx(top.max())
    assert np.nanmin(vertices[:, 1]) == pytest.approx(bottom.min())
    assert "IV" not in ax.get_title(loc="left")


def test_price_band_never_runs_below_zero():
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 10, size=400)
    price = np.where(x < 5, rng.exponential(1.0, size=400), rng.exponential(50.0, size=400))
    binner = TreeBinner(target_type="continuous", max_leaf_nodes=3).fit(x[:, None], price)
    twin = twin_of(binner.plot_binning(0))
    band = next(c for c in twin.collections if isinstance(c, PolyCollection))
    assert band.get_paths()[0].vertices[:, 1].min() >= 0.0
    assert binner.binning_table(0)["mean"].iloc[0] < binner.binning_table(0)["std"].iloc[0]


def test_legend_and_title_clear_of_the_bars():
    table, *_ = sample_table("multiclass")
    ax = plot_binning_table(table)
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    plot_top = max(a.get_window_extent(renderer).y1 for a in ax.figure.axes)
    legend = ax.get_legend().get_window_extent(renderer)
    assert legend.y0 >= plot_top - 1
    title = ax._left_title.get_window_extent(renderer)
    assert title.y0 >= legend.y1 - 1
    # One legend for the bars and the lines of every axis.
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "a",
        "b",
        "c",
        "rate of a (%)",
        "rate of b (%)",
        "rate of c (%)",
    ]


def test_categorical_bins_are_drawn_by_event_rate():
    rng = np.random.default_rng(5)
    city = rng.choice(["a", "b", "c", "d", "e"], size=2000)
    risk = {"a": 0.5, "b": 0.1, "c": 0.3, "d": 0.05, "e": 0.2}
    y = (rng.random(2000) < np.vectorize(risk.get)(city)).astype(int)
    binner = core_binner().fit(city[:, None].astype(object), y)
    table = binner.binning_table(0).iloc[:-1]
    regular = table[table["kind"] == "regular"]
    ranked = regular.sort_values("event_rate")["label"].tolist()
    assert ranked != regular["label"].tolist()  # the fixture shows a reordering
    ticks = [t.get_text() for t in binner.plot_binning(0).get_xticklabels()]
    assert ticks == [*ranked, "missing"]


@pytest.mark.parametrize("where", ["feature", "category", "class"])
def test_dollar_signs_are_drawn_literally(where, tmp_path):
    text = r"$\frac$ and $_$"  # not valid TeX: mathtext would raise
    rng = np.random.default_rng(6)
    X = pd.DataFrame({"f": rng.choice(["u", "v", "w"], size=200)})
    labels = np.array(["p", "q", "r"])
    y = labels[rng.integers(0, 3, size=200)]
    if where == "feature":
        X.columns = [text]
    elif where == "category":
        X["f"] = X["f"].replace("u", text)
    else:
        y = np.where(y == "p", text, y)
    binner = TreeBinner().fit(X, y)
    ax = binner.plot_binning(0)
    ax.figure.canvas.draw()
    shown = [
        t._preprocess_math(t.get_text())
        for t in [*ax.get_xticklabels(), ax.xaxis.label, *ax.get_legend().get_texts()]
    ]
    assert any(text in s for s, _ in shown)
    assert all(math is False for _, math in shown)
    path = binner.report(tmp_path / "dollars.html")
    assert html.escape(text) in path.read_text(encoding="utf-8")


def test_plot_on_given_axes():
    table, *_ = sample_table("multiclass")
    _, (left, right) = plt.subplots(1, 2)
    assert plot_binning_table(table, ax=right) is right
    assert not left.containers
    assert len(right.containers) == 3


def test_summary_bars_are_sorted():
    ax = plot_summary_values(["a", "b", "c", "d"], [0.1, np.nan, 0.5, 0.3], "IV")
    bars = list(ax.containers[0])
    by_position = sorted(bars, key=lambda bar: -bar.get_y())
    assert [bar.get_width() for bar in by_position] == pytest.approx([0.5, 0.3, 0.1, 0.0])
    ticks = {t.get_position()[1]: t.get_text() for t in ax.get_yticklabels()}
    assert [ticks[y] for y in sorted(ticks, reverse=True)] == ["c", "d", "a", "b"]
    assert ax.get_xlabel() == "IV"


def test_missing_matplotlib_is_named(monkeypatch):
    table, *_ = sample_table("binary")
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="plot_binning needs matplotlib"):
        plot_binning_table(table)
    with pytest.raises(ImportError, match="plot_summary needs matplotlib"):
        plot_summary_values(["a"], [1.0], "IV")


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 3))
    x[:20, 0] = np.nan
    y = (x[:, 1] + 0.5 * np.nan_to_num(x[:, 0]) > 0).astype(int)
    return TreeBinner(max_leaf_nodes=4).fit(x, y), x


def test_binner_plots_its_tables(fitted):
    binner, _ = fitted
    table = binner.binning_table("x0")
    ax = binner.plot_binning("x0")
    non_events, events = bar_groups(ax)
    assert [bar.get_height() for bar in events] == pytest.approx(table["events"][:-1])
    assert [bar.get_height() for bar in non_events] == pytest.approx(table["non_events"][:-1])
    assert f"IV = {table['iv'].iloc[-1]:.4f}" in ax.get_title(loc="left")
    ax = binner.plot_summary()
    summary = binner.summary()
    widths = sorted((bar.get_width() for bar in ax.containers[0]), reverse=True)
    assert widths == pytest.approx(sorted(summary["iv"], reverse=True))


def test_multiclass_plots(fitted):
    _, x = fitted
    binner = TreeBinner(max_leaf_nodes=3).fit(x, np.digitize(x[:, 1], [-0.5, 0.5]))
    assert len(binner.plot_binning(1).containers) == 3
    with pytest.raises(ValueError, match="output 0 is multiclass"):
        binner.plot_summary()


def test_binner_plots_without_matplotlib_name_it(fitted, monkeypatch):
    binner, _ = fitted
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    for call, what in [
        (lambda: binner.plot_binning(0), "plot_binning"),
        (binner.plot_summary, "plot_summary"),
        (lambda: binner.report("never.html"), "report"),
    ]:
        with pytest.raises(ImportError, match=f"{what} needs matplotlib, which is not installed"):
            call()
