"""strategy="optimal" proved on small data: every partition of the pre-bins is tried.

Each column holds at most 12 distinct values (or categories), so every distinct value is a
pre-bin. The objective of the bins `TreeBinner` returns is recomputed in NumPy from its
per-bin statistics and must equal the best objective over every partition of the pre-bins
that meets the constraints, recomputed from the raw rows; the bins must meet every
constraint, and when none does the column warns and takes one regular bin.
"""

import itertools
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from treebin import TreeBinner, UnmetConstraintsWarning
from treebin._metrics import woe_and_iv

# -- objectives and constraints, from per-bin tables ------------------------------------------


def information_value(table):
    """IV of (non-events, events) rows, by the package's one smoothing rule."""
    table = np.asarray(table, dtype=float)
    return float(woe_and_iv(table[:, 0], table[:, 1])[1].sum())


def objective(kind, table, outside=None):
    """What the optimiser maximises, for bins given by their rows of additive sums."""
    if kind == "binary":
        return information_value(table if outside is None else np.vstack([table, outside]))
    if kind == "continuous":
        w, s = table[:, 0], table[:, 1]
        return float(np.sum(s * s / w) - s.sum() ** 2 / w.sum())
    w = table.sum(axis=1)
    gini = w - np.sum(table * table, axis=1) / w
    total = table.sum(axis=0)
    return float(total.sum() - np.sum(total * total) / total.sum() - gini.sum())


def rates(kind, table):
    if kind == "binary":
        return table[:, 1] / table.sum(axis=1)
    return table[:, 1] / table[:, 0]


def pvalue(kind, left, right):
    """Binary: chi-square of the 2 x 2 table (no continuity correction); real: Welch's t;
    several classes: chi-square of the 2 x C table. Weights are read as counts."""
    if kind == "continuous":
        (w1, s1, q1), (w2, s2, q2) = left, right
        if w1 <= 1 or w2 <= 1:
            return 1.0
        sd1 = np.sqrt(max(q1 - s1 * s1 / w1, 0) / (w1 - 1))
        sd2 = np.sqrt(max(q2 - s2 * s2 / w2, 0) / (w2 - 1))
        if sd1 == 0 and sd2 == 0:
            return 1.0 if s1 / w1 == s2 / w2 else 0.0
        return float(
            stats.ttest_ind_from_stats(s1 / w1, sd1, w1, s2 / w2, sd2, w2, equal_var=False).pvalue
        )
    pair = np.vstack([left, right])
    pair = pair[:, pair.sum(axis=0) > 0]
    if pair.shape[1] < 2:
        return 1.0
    expected = np.outer(pair.sum(axis=1), pair.sum(axis=0)) / pair.sum()
    statistic = np.sum((pair - expected) ** 2 / expected)
    return float(stats.chi2.sf(statistic, pair.shape[1] - 1))


def meets(kind, table, constraints, total_weight, categorical):
    """True when bins (rows of `table`) meet every constraint."""
    weights = table[:, 0] if kind == "continuous" else table.sum(axis=1)
    if np.any(weights <= 0):
        return False
    c = constraints
    if c.get("max_n_bins") is not None and len(table) > c["max_n_bins"]:
        return False
    if c.get("min_bin_share") is not None and np.any(weights < c["min_bin_share"] * total_weight):
        return False
    if c.get("max_bin_share") is not None and np.any(weights > c["max_bin_share"] * total_weight):
        return False
    if c.get("min_bin_events", 0) > 0 and np.any(table < c["min_bin_events"]):
        return False
    if kind != "multiclass":
        steps = np.diff(rates(kind, table))
        gap = c.get("min_event_rate_diff", 0.0)
        trend = None if categorical else c.get("monotonic_trend")
        rise, fall = steps >= gap, -steps >= gap
        if trend is None:
            ok = np.all(rise | fall)
        elif trend == "ascending":
            ok = np.all(rise)
        elif trend == "descending":
            ok = np.all(fall)
        elif trend == "auto":
            ok = np.all(rise) or np.all(fall)
        else:
            up, down = (rise, fall) if trend == "peak" else (fall, rise)
            ok = any(np.all(up[:t]) and np.all(down[t:]) for t in range(len(steps) + 1))
        if not ok:
            return False
    if c.get("max_pvalue") is not None:
        if any(
            pvalue(kind, table[b], table[b + 1]) > c["max_pvalue"] for b in range(len(table) - 1)
        ):
            return False
    return True


def best_partition(kind, pre_bins, constraints, total_weight, outside, categorical):
    """The best objective over every partition of the pre-bins that meets the constraints;
    None when none does."""
    k = len(pre_bins)
    best = None
    for cuts in itertools.product([False, True], repeat=k - 1):
        starts = [0] + [i + 1 for i, cut in enumerate(cuts) if cut]
        table = np.add.reduceat(pre_bins, starts, axis=0)
        if meets(kind, table, constraints, total_weight, categorical):
            value = objective(kind, table, outside)
            best = value if best is None else max(best, value)
    return best


# -- small data ---------------------------------------------------------------------------------


def small_case(kind, categorical, seed, n_values=10, n_rows=160):
    """A column of `n_values` distinct values, integer weights, and for a binary target some
    missing rows (the missing bin stays outside the partition but counts in the IV)."""
    rng = np.random.default_rng(seed)
    x = np.concatenate([np.arange(n_values), rng.integers(0, n_values, n_rows - n_values)])
    weight = rng.integers(1, 4, n_rows).astype(float)
    level = rng.random(n_values)
    if kind == "binary":
        y = (rng.random(n_rows) < 0.15 + 0.7 * level[x]).astype(int)
    elif kind == "continuous":
        # Multiples of 1/64: the float32 targets the trees see are the same numbers.
        y = np.round((3 * level[x] + rng.normal(size=n_rows)) * 64) / 64
    else:
        y = np.digitize(level[x] + rng.normal(scale=0.3, size=n_rows), [0.3, 0.7])
    values = x.astype(float)
    missing = np.zeros(n_rows, dtype=bool)
    if kind == "binary":
        missing[rng.random(n_rows) < 0.1] = True
        missing[:n_values] = False
        values[missing] = np.nan
    column = np.array([f"c{v:02d}" for v in x], dtype=object) if categorical else values
    if categorical:
        column[missing] = None
    return column, y, weight, x, missing


def pre_bin_table(kind, x, y, weight, rows):
    """Per distinct value of x (over `rows`), the additive sums the objective reads."""
    k = int(x.max()) + 1
    x, y, weight = x[rows], y[rows], weight[rows]
    if kind == "continuous":
        return np.column_stack(
            [
                np.bincount(x, weight, k),
                np.bincount(x, weight * y, k),
                np.bincount(x, weight * y * y, k),
            ]
        )
    n_classes = 2 if kind == "binary" else 3
    return np.stack([np.bincount(x[y == c], weight[y == c], k) for c in range(n_classes)], axis=1)


def binner_bins(binner, kind):
    """The bins TreeBinner chose, as rows of additive sums recomputed from its statistics,
    and the missing bin's row (binary)."""
    target_stats = binner.bin_target_stats_[0]
    n_regular = int(binner.n_bins_[0]) - 1
    out = target_stats["outputs"][0]
    if kind == "continuous":
        w, mean, std = target_stats["weights"], out["mean"], out["std"]
        table = np.column_stack([w, w * mean, w * (std**2 + mean**2)])
    else:
        table = np.asarray(out["class_weights"], dtype=float)
    return table[:n_regular], table[n_regular:]


CONSTRAINTS = [
    {},
    {"max_n_bins": 3},
    {"min_bin_share": 0.15},
    {"max_bin_share": 0.3},
    {"monotonic_trend": "ascending"},
    {"monotonic_trend": "descending", "max_n_bins": 4},
    {"monotonic_trend": "peak"},
    {"monotonic_trend": "valley", "min_bin_share": 0.1},
    {"monotonic_trend": "auto", "max_n_bins": 5},
    {"min_event_rate_diff": 0.08},
    {"max_pvalue": 0.2},
    {"min_bin_events": 6.0},
    {
        "max_n_bins": 4,
        "min_bin_share": 0.1,
        "max_bin_share": 0.5,
        "monotonic_trend": "auto",
        "min_event_rate_diff": 0.03,
        "max_pvalue": 0.3,
        "min_bin_events": 3.0,
    },
]


def applicable(kind, constraints):
    if kind == "multiclass" and ({"monotonic_trend", "min_event_rate_diff"} & set(constraints)):
        return False
    return kind == "binary" or "min_bin_events" not in constraints


CASES = [
    pytest.param(kind, categorical, c, id=f"{kind}-{'cat' if categorical else 'num'}-{i}")
    for kind in ("binary", "continuous", "multiclass")
    for categorical in (False, True)
    for i, c in enumerate(CONSTRAINTS)
    if applicable(kind, c)
]


def category_order(kind, x, y, weight, rows):
    """The order the optimal strategy sorts categories by: event rate, mean, or the rate of
    the most frequent class, each pulled towards the overall one by the empirical-Bayes
    weight m = variance / tau2 (tau2 the spread of the rates beyond sampling, by moments;
    weights rescaled to the row count; for classes at most 1 / min(p, 1 - p)); ties in
    category order."""
    table = pre_bin_table(kind, x, y, weight, rows)
    if kind == "continuous":
        w = table[:, 0]
        key = table[:, 1] / w
        overall = np.sum(table[:, 1]) / np.sum(w)
        variance = np.sum(table[:, 2]) / np.sum(w) - overall**2
    else:
        w = table.sum(axis=1)
        column = 1 if kind == "binary" else np.argmax(table.sum(axis=0))
        key = table[:, column] / w
        overall = table[:, column].sum() / w.sum()
        variance = overall * (1 - overall)
    w = w * (np.count_nonzero(rows) / w.sum())
    total = w.sum()
    spread = np.sum(w * (key - overall) ** 2)
    tau2 = (spread - (len(w) - 1) * variance) / (total - np.sum(w**2) / total)
    most = total if kind == "continuous" else min(total, 1 / min(overall, 1 - overall))
    prior = most if tau2 <= 0 else min(most, variance / tau2)
    return np.argsort((w * key + prior * overall) / (w + prior), kind="stable")


def coarse_groups(kind, ordered, min_bin_share, limit=256):
    """The first category of each pre-bin of ordered categories (rows of additive sums): each
    its own while there are at most min(1 / share, limit); else the leaves of a tree grown
    best first over the order (largest impurity decrease of any leaf, first split on ties),
    every leaf holding `share` of the weight, while a split lowers the impurity."""
    share = min_bin_share if min_bin_share else 1 / limit
    most = min(int(np.floor(1 / share + 1e-9)), limit)
    n = len(ordered)
    if n <= most:
        return np.arange(n)
    weights = ordered[:, 0] if kind == "continuous" else ordered.sum(axis=1)
    sums = ordered[:, 1:2] if kind == "continuous" else ordered
    min_weight = share * weights.sum()

    def score(start, end):
        return np.sum(sums[start:end].sum(axis=0) ** 2) / weights[start:end].sum()

    starts = [0]
    while len(starts) < most:
        best = None
        for start, end in zip(starts, starts[1:] + [n]):
            for at in range(start + 1, end):
                if min(weights[start:at].sum(), weights[at:end].sum()) < min_weight:
                    continue
                both = score(start, at) + score(at, end)
                gain = both - score(start, end)
                if gain > 1e-12 * both and (best is None or gain > best[0]):
                    best = (gain, at)
        if best is None:
            break
        starts = sorted(starts + [best[1]])
    return np.array(starts)


@pytest.mark.parametrize("kind, categorical, constraints", CASES)
def test_the_bins_are_the_best_partition_under_the_constraints(kind, categorical, constraints):
    for seed in range(3):
        column, y, weight, x, missing = small_case(kind, categorical, seed)
        X = pd.DataFrame({"x": column})
        binner = TreeBinner(
            **{"strategy": "optimal", "max_n_bins": None, "min_bin_share": None, **constraints}
        )
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            binner.fit(X, y, sample_weight=weight)
        unmet = [w for w in caught if issubclass(w.category, UnmetConstraintsWarning)]
        assert len(unmet) == len(caught)

        present = ~missing
        pre_bins = pre_bin_table(kind, x, y, weight, present)
        searched = pre_bins
        if categorical:
            order = category_order(kind, x, y, weight, present)
            pre_bins = pre_bins[order]
            groups = coarse_groups(kind, pre_bins, constraints.get("min_bin_share"))
            searched = np.add.reduceat(pre_bins, groups)
        outside = (
            pre_bin_table(kind, np.zeros_like(x), y, weight, missing)
            if kind == "binary" and missing.any()
            else None
        )
        best = best_partition(kind, searched, constraints, weight.sum(), outside, categorical)

        # Which pre-bins each chosen bin holds: contiguous runs of the pre-bins' order.
        if categorical:
            bin_of = {c: b for b, members in enumerate(binner.bin_categories_[0]) for c in members}
            chosen = np.array([bin_of[f"c{v:02d}"] for v in order])
        else:
            chosen = binner.transform(pd.DataFrame({"x": np.arange(int(x.max()) + 1.0)}))[:, 0]
        assert np.all(np.diff(chosen) >= 0) and chosen[0] == 0
        table, outside_rows = binner_bins(binner, kind)
        np.testing.assert_allclose(
            table,
            np.add.reduceat(pre_bins, np.flatnonzero(np.diff(chosen, prepend=-1))),
            rtol=1e-9,
            atol=1e-9,
        )

        if best is None:
            assert unmet, f"seed {seed}: no partition meets {constraints}, yet no warning"
            assert len(table) == 1
            continue
        assert not unmet
        got = objective(kind, table, outside_rows if kind == "binary" else None)
        assert got == pytest.approx(best, rel=1e-9, abs=1e-12), f"seed {seed}"
        assert meets(kind, table, constraints, weight.sum(), categorical)


@pytest.mark.parametrize(
    "constraints",
    [
        {"min_bin_share": 0.35, "max_bin_share": 0.3},
        {"min_bin_events": 1000.0},
    ],
)
def test_constraints_that_no_partition_meets_warn_and_give_one_bin(constraints):
    column, y, weight, *_ = small_case("binary", False, 0)
    binner = TreeBinner(strategy="optimal", **constraints)
    with pytest.warns(UnmetConstraintsWarning, match="'x'.*one regular bin"):
        binner.fit(pd.DataFrame({"x": column}), y, sample_weight=weight)
    assert binner.n_bins_[0] == 2 and binner.bin_edges_[0].size == 0


# -- the fitted binner follows the bins --------------------------------------------------------


@pytest.fixture
def scorecard_frame(mixed_frame):
    frame, y = mixed_frame
    frame = frame.copy()
    frame.loc[frame.index[20:30], "amount"] = -999.0
    return frame, y


def test_training_rows_are_transformed_into_their_in_sample_bins(scorecard_frame):
    frame, y = scorecard_frame
    weight = np.random.default_rng(1).integers(0, 3, len(y)).astype(float)
    binner = TreeBinner(
        max_n_bins=4, monotonic_trend="auto", special_values={"amount": [-999]}, pos_label="good"
    ).fit(frame, y, sample_weight=weight)
    bins = binner.transform(frame)
    for j in range(frame.shape[1]):
        assert binner.n_bins_[j] - 1 - len(binner.special_values_[j]) <= 4
        np.testing.assert_array_equal(
            np.bincount(bins[:, j], minlength=binner.n_bins_[j]), binner.bin_counts_[j]
        )
        np.testing.assert_allclose(
            np.bincount(bins[:, j], weights=weight, minlength=binner.n_bins_[j]),
            binner.bin_weights_[j],
        )
    assert np.all(bins[20:30, 0] == binner.n_bins_[0] - 2)  # the special bin


def test_the_dask_fit_equals_the_in_memory_fit(scorecard_frame, dask_client):
    dd = pytest.importorskip("dask.dataframe")
    frame, y = scorecard_frame
    params = {"max_n_bins": 5, "monotonic_trend": "auto", "special_values": {"amount": [-999]}}
    memory = TreeBinner(**params).fit(frame, y)
    lazy = TreeBinner(**params).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3)
    )
    for j in range(frame.shape[1]):
        assert memory.n_bins_[j] == lazy.n_bins_[j]
        np.testing.assert_array_equal(memory.bin_counts_[j], lazy.bin_counts_[j])
    np.testing.assert_array_equal(memory.bin_edges_[0], lazy.bin_edges_[0])
    assert memory.bin_categories_[1] == lazy.bin_categories_[1]


# -- the tree strategy's bin cap ---------------------------------------------------------------


def cheapest_pair_merges(table, max_bins):
    """Merge the adjacent pair of (non-events, events) bins that loses least IV until at most
    `max_bins` are left; the IV shares are taken over the regular bins' totals."""
    table = [row.astype(float) for row in table]
    totals = np.sum(table, axis=0)

    def term(row):
        return woe_and_iv(row[0], row[1], totals[0], totals[1])[1]

    starts = list(range(len(table)))
    while len(table) > max_bins:
        losses = [term(a) + term(b) - term(a + b) for a, b in zip(table, table[1:])]
        k = int(np.argmin(losses))
        table[k : k + 2] = [table[k] + table[k + 1]]
        del starts[k + 1]
    return starts


def test_the_tree_strategy_merges_the_cheapest_adjacent_pairs():
    rng = np.random.default_rng(4)
    x = rng.normal(size=3000)
    y = (rng.random(3000) < 1 / (1 + np.exp(-2 * np.sin(2 * x)))).astype(int)
    core = TreeBinner(strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=16).fit(
        x[:, None], y
    )
    capped = TreeBinner(strategy="tree", max_n_bins=5, min_bin_share=None, max_leaf_nodes=16).fit(
        x[:, None], y
    )
    table = core.bin_class_weights_[0][:-1]
    starts = cheapest_pair_merges(table, 5)
    np.testing.assert_array_equal(
        capped.bin_edges_[0], core.bin_edges_[0][np.asarray(starts[1:]) - 1]
    )


def test_optimal_categorical_bins_are_named_by_their_categories():
    rng = np.random.default_rng(2)
    carrier = rng.choice(list("ABCDEFGH"), 4000)
    rate = dict(zip("ABCDEFGH", [0.3, 0.1, 0.35, 0.15, 0.4, 0.2, 0.45, 0.25]))
    y = (rng.random(4000) < np.vectorize(rate.get)(carrier)).astype(int)
    binner = TreeBinner(max_n_bins=4).fit(pd.DataFrame({"carrier": carrier}), y)
    labels = binner.binning_table(0)["label"].tolist()
    # Groups of close rates, in rising order, every category named (no "other").
    assert labels[:-2] == [", ".join(sorted(members)) for members in binner.bin_categories_[0][:-1]]
    assert sorted(",".join(labels[:-2]).replace(" ", "").split(",")) == list("ABCDEFGH")
    rates = binner.binning_table(0)["event_rate"].to_numpy(dtype=float)[:-2]
    assert np.all(np.diff(rates) > 0)
