"""Plots of binning tables: what is drawn (bars, heights, labels), on the Agg backend."""

import sys

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from treebin import TreeBinner  # noqa: E402
from treebin._reporting._plot import plot_binning_table, plot_summary_values  # noqa: E402

from test_binning_tables import sample_table  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def bar_groups(ax):
    return [list(container) for container in ax.containers]


def twin_of(ax):
    return next(other for other in ax.figure.axes if other is not ax)


@pytest.mark.parametrize("target_kind, stacks", [
    ("binary", ["non_events", "events"]),
    ("multiclass", ["weight_a", "weight_b", "weight_c"]),
    ("continuous", ["weight"]),
])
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


def test_binary_plot_draws_woe_and_names_the_iv():
    table, *_ = sample_table("binary")
    ax = plot_binning_table(table)
    assert f"IV = {table.totals['iv']:.4f}" in ax.get_title()
    lines = twin_of(ax).get_lines()
    # One line through the value bins, one marker for the missing bin.
    assert lines[0].get_ydata() == pytest.approx(table.columns["woe"][:3])
    assert lines[1].get_ydata() == pytest.approx(table.columns["woe"][3:])
    assert twin_of(ax).get_ylabel() == "WoE"


def test_continuous_plot_draws_the_mean_and_a_std_band():
    table, *_ = sample_table("continuous")
    ax = plot_binning_table(table)
    twin = twin_of(ax)
    mean, std = table.columns["mean"], table.columns["std"]
    np.testing.assert_allclose(twin.get_lines()[0].get_ydata(), mean[:3])
    band = next(c for c in twin.collections if isinstance(c, PolyCollection))
    vertices = band.get_paths()[0].vertices
    finite = np.isfinite(mean[:3])
    assert np.nanmax(vertices[:, 1]) == pytest.approx(np.max((mean + std)[:3][finite]))
    assert "IV" not in ax.get_title()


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
    assert f"IV = {table['iv'].iloc[-1]:.4f}" in ax.get_title()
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
    for call, what in [(lambda: binner.plot_binning(0), "plot_binning"),
                       (binner.plot_summary, "plot_summary"),
                       (lambda: binner.report("never.html"), "report")]:
        with pytest.raises(ImportError, match=f"{what} needs matplotlib, which is not installed"):
            call()
