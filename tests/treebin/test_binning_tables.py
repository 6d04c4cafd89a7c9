"""Binning tables built from per-bin arrays: labels, columns, totals row and frames."""

import math

import numpy as np
import pandas as pd
import polars as pl
import pytest

from treebin import _metrics
from treebin import _statistics as _stats
from treebin._reporting._tables import build_binning_table, numeric_bin_bounds, numeric_bin_labels


def F32(value):
    """The float64 value of the float32 nearest ``value``: an edge the bins keep as it is."""
    return float(np.float32(value))


@pytest.mark.parametrize(
    "edges, labels, upper",
    [
        ([1.5, 3.25], ["(-inf, 1.5]", "(1.5, 3.25]", "(3.25, inf)", "missing"], [1.5, 3.25]),
        ([], ["(-inf, inf)", "missing"], []),
        # Values are compared as float32: a bound is the largest float32 not above the edge.
        # float32(0.3) is above the float64 0.3, so a value written 0.3 lies in the upper bin:
        # the cut reads "below 0.3", with the upper bin closed at 0.3.
        (
            [float(np.float32(0.1)), 0.3],
            ["(-inf, 0.1]", "(0.1, 0.3)", "[0.3, inf)", "missing"],
            [np.float32(0.1), np.float32(0.29999998)],
        ),
        # A tree's midpoint is shown in full: a 3-digit "30" would put 30.02 in the wrong bin.
        (
            [30.047585487365723],
            ["(-inf, 30.047585]", "(30.047585, inf)", "missing"],
            [np.float32(30.047585)],
        ),
        (
            [101.5, 152.0],
            ["(-inf, 101.5]", "(101.5, 152]", "(152, inf)", "missing"],
            [101.5, 152.0],
        ),
        (
            [45123.5, 2.5e8],
            ["(-inf, 45123.5]", "(45123.5, 250000000]", "(250000000, inf)", "missing"],
            [45123.5, 2.5e8],
        ),
        (
            [-0.0, F32(3e-6), F32(1e20)],
            ["(-inf, 0]", "(0, 0.000003]", "(0.000003, 1e+20]", "(1e+20, inf)", "missing"],
            [0.0, F32(3e-6), F32(1e20)],
        ),
        # Neighbouring float32 values: below 0.455, then 0.455 itself, then above it.
        (
            [F32(0.1), F32(0.45499998), F32(0.45500001)],
            ["(-inf, 0.1]", "(0.1, 0.455)", "[0.455, 0.455]", "(0.455, inf)", "missing"],
            [F32(0.1), F32(0.45499998), F32(0.45500001)],
        ),
        (
            [F32(0.45), F32(0.4512), F32(0.4514)],
            ["(-inf, 0.45]", "(0.45, 0.4512]", "(0.4512, 0.4514]", "(0.4514, inf)", "missing"],
            [F32(0.45), F32(0.4512), F32(0.4514)],
        ),
    ],
)
def test_numeric_bin_labels_and_bounds(edges, labels, upper):
    assert numeric_bin_labels(edges) == labels
    lower, high = numeric_bin_bounds(edges)
    np.testing.assert_array_equal(high, [*np.asarray(upper, dtype=np.float64), np.inf])
    np.testing.assert_array_equal(lower, [-np.inf, *high[:-1]])


def _label_bin(label_texts, x):
    """The bin whose label holds ``x``, read from the labels' texts alone."""
    hits = []
    for b, text in enumerate(label_texts):
        low, high = text[1:-1].split(", ")
        above = x > float(low) if text[0] == "(" else x >= float(low)
        below = x <= float(high) if text[-1] == "]" else x < float(high)
        if above and below:
            hits.append(b)
    return hits


@pytest.mark.parametrize("seed", range(4))
def test_labels_state_the_cuts_as_transform_applies_them(seed):
    """The labels are read as intervals and set against the bins `transform` gives values
    at, just below and just above every cut as written: each value is in exactly the
    labelled bin."""
    from treebin import TreeBinner

    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(100, 30, 600), rng.integers(0, 4))
    y = (x + rng.normal(0, 20, 600) > 110).astype(int)
    binner = TreeBinner(strategy="tree", max_leaf_nodes=8, max_n_bins=None, min_bin_share=None).fit(
        x[:, None], y
    )
    labels = binner.binning_table(0)["label"].tolist()[:-2]  # no missing, no totals
    probes = [x.min(), x.max()]
    for text in labels:
        for part in text[1:-1].split(", "):
            value = float(part)
            if np.isfinite(value):
                # The cut as written, and values just beyond float32's resolution around it.
                step = 4 * float(np.spacing(np.float32(value)))
                probes += [value, value - step, value + step, value - 1e-3, value + 1e-3]
    probes = np.unique(probes)
    bins = binner.transform(probes[:, None])[:, 0]
    for value, b in zip(probes, bins):
        assert _label_bin(labels, value) == [b], (value, labels)


def sample_table(target_kind, rng=None):
    """A table over 4 bins (bin 2 empty, bin 3 the missing bin) from made-up samples."""
    rng = rng or np.random.default_rng(11)
    bins = rng.choice([0, 1, 3], size=120)
    weight = rng.uniform(0.5, 2.0, size=120)
    counts, weights = _stats.bin_counts_and_weights(bins, 4, weight)
    labels = ["(-inf, 1]", "(1, 2]", "(2, inf)", "missing"]
    kinds = ["regular", "regular", "regular", "missing"]
    if target_kind == "continuous":
        y = rng.normal(size=120) + bins
        stats = _stats.bin_value_stats(bins, 4, y, weight)
        stats["total"] = _stats.value_stats(y, weight)
        predictions = np.array([0.1, 1.1, 2.1, np.nan])
        table = build_binning_table(
            "f", labels, kinds, counts, weights, target_kind, stats, predictions=predictions
        )
    else:
        n_classes = 2 if target_kind == "binary" else 3
        y = rng.integers(0, n_classes, size=120)
        classes = ["no", "yes"] if n_classes == 2 else ["a", "b", "c"]
        stats = {"class_weights": _stats.bin_class_weights(bins, 4, y, n_classes, weight)}
        table = build_binning_table(
            "f", labels, kinds, counts, weights, target_kind, stats, classes=classes
        )
    return table, bins, y, weight


COMMON = ["bin", "label", "kind", "count", "count_share", "weight", "weight_share"]


@pytest.mark.parametrize(
    "target_kind, block",
    [
        ("binary", ["non_events", "events", "event_rate", "woe", "iv"]),
        ("multiclass", ["weight_a", "weight_b", "weight_c", "rate_a", "rate_b", "rate_c"]),
        ("continuous", ["mean", "std", "min", "max", "prediction"]),
    ],
)
def test_columns_and_totals_row(target_kind, block):
    table, bins, y, weight = sample_table(target_kind)
    frame = table.to_frame()
    assert list(frame.columns) == COMMON + block
    assert len(frame) == 5
    assert frame["bin"].tolist() == [0, 1, 2, 3, "totals"]
    assert frame["label"].iloc[-1] == "totals"
    for b in range(4):
        members = bins == b
        assert frame["count"][b] == members.sum()
        assert frame["weight"][b] == pytest.approx(weight[members].sum())
        assert frame["weight_share"][b] == pytest.approx(weight[members].sum() / weight.sum())
    assert frame["count"].iloc[-1] == 120
    assert frame["weight"].iloc[-1] == pytest.approx(weight.sum())
    assert frame["count_share"].iloc[:-1].sum() == pytest.approx(1.0)
    # The empty bin: zero weights, a WoE and IV term by the smoothing rule, NaN otherwise.
    assert frame["count"][2] == 0 and frame["weight"][2] == 0
    for name in block:
        if name in ("events", "non_events") or name.startswith("weight_"):
            assert frame[name][2] == 0, name
        elif name in ("woe", "iv"):
            assert math.isfinite(frame[name][2]), name
        elif name != "prediction":  # the core's, passed through
            assert math.isnan(frame[name][2]), name


def test_binary_block_matches_samples():
    table, bins, y, weight = sample_table("binary")
    frame = table.to_frame()
    for b in (0, 1, 3):
        members = bins == b
        assert frame["events"][b] == pytest.approx(weight[members & (y == 1)].sum())
        assert frame["non_events"][b] == pytest.approx(weight[members & (y == 0)].sum())
        assert frame["event_rate"][b] == pytest.approx(
            weight[members & (y == 1)].sum() / weight[members].sum()
        )
    totals = frame.iloc[-1]
    assert totals["event_rate"] == pytest.approx(weight[y == 1].sum() / weight.sum())
    assert totals["iv"] == pytest.approx(frame["iv"].iloc[:-1].sum())
    non_events, events = frame["non_events"][:4].to_numpy(), frame["events"][:4].to_numpy()
    # KS and Gini have no per-bin value: they are the feature's figures, not columns.
    assert "ks" not in frame and "gini" not in frame
    assert table.summary() == pytest.approx(
        {
            "iv": totals["iv"],
            "ks": _metrics.ks_statistic(non_events, events),
            "gini": _metrics.gini_coefficient(non_events, events),
        }
    )
    assert table.missing_share == pytest.approx(weight[bins == 3].sum() / weight.sum())


def test_multiclass_and_continuous_totals():
    table, _, y, weight = sample_table("multiclass")
    frame = table.to_frame()
    for k, c in enumerate("abc"):
        assert frame[f"rate_{c}"].iloc[-1] == pytest.approx(weight[y == k].sum() / weight.sum())
    table, _, y, weight = sample_table("continuous")
    frame = table.to_frame()
    totals = frame.iloc[-1]
    assert totals["mean"] == pytest.approx(np.average(y, weights=weight))
    assert totals["std"] == pytest.approx(np.sqrt(np.cov(y, aweights=weight, ddof=0)))
    assert (totals["min"], totals["max"]) == (y.min(), y.max())
    assert frame["prediction"].iloc[:3].tolist() == [0.1, 1.1, 2.1]
    assert "explained_variance" in table.summary()


def test_polars_frame_holds_the_same_numbers():
    table, *_ = sample_table("binary")
    pandas_frame = table.to_frame("pandas")
    polars_frame = table.to_frame("polars")
    assert isinstance(polars_frame, pl.DataFrame)
    assert polars_frame.columns == list(pandas_frame.columns)
    assert polars_frame["bin"].to_list() == ["0", "1", "2", "3", "totals"]
    assert polars_frame["count"].dtype == pl.Int64
    for name in ("weight", "events", "woe", "iv"):
        np.testing.assert_array_equal(
            polars_frame[name].to_numpy(), pandas_frame[name].to_numpy(dtype=float)
        )
    assert isinstance(pandas_frame, pd.DataFrame)


def test_bounds_columns_follow_the_label():
    stats = {"class_weights": np.array([[1.0, 2.0], [3.0, 0.0], [0.0, 0.0]])}
    table = build_binning_table(
        "f",
        ["(-inf, 1]", "(1, inf)", "missing"],
        ["regular", "regular", "missing"],
        [3, 3, 0],
        [3.0, 3.0, 0.0],
        "binary",
        stats,
        bounds=([-np.inf, 1.0, np.nan], [1.0, np.inf, np.nan]),
    )
    for frame in (table.to_frame(), table.to_frame("polars").to_pandas()):
        assert list(frame.columns[:5]) == ["bin", "label", "lower", "upper", "kind"]
        np.testing.assert_array_equal(
            frame["upper"].to_numpy(dtype=float), [1.0, np.inf, np.nan, np.nan]
        )


def test_mismatched_bins_are_refused():
    with pytest.raises(ValueError, match="one entry per bin"):
        build_binning_table(
            "f",
            ["a"],
            ["regular", "missing"],
            [1, 0],
            [1.0, 0.0],
            "binary",
            {"class_weights": np.zeros((2, 2))},
        )
    with pytest.raises(ValueError, match="bounds must have one entry per bin"):
        build_binning_table(
            "f",
            ["a", "b"],
            ["regular", "missing"],
            [1, 0],
            [1.0, 0.0],
            "binary",
            {"class_weights": np.zeros((2, 2))},
            bounds=([-np.inf], [np.inf]),
        )
