"""The fit of a Dask collection over its row partitions: the quantile summaries and their rank
error, the pre-bin cuts, and fits on real clusters (the shared one, and one whose workers
cannot hold a whole column) against the in-memory fit."""

import logging
import os

import numpy as np
import pytest

pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

from treebin import DegenerateTargetWarning, TreeBinner  # noqa: E402
from treebin._dask._rows import FAN_IN, tree_reduce  # noqa: E402
from treebin._dask._summary import QuantileSummary, pre_bin_cuts_from_summary  # noqa: E402
from treebin._metrics import woe_and_iv  # noqa: E402
from treebin._optimal import distinct_value_edges  # noqa: E402

# Summaries -------------------------------------------------------------------------------------


def exact_ranks(values, weights, points):
    """R(x): the weight of the values <= x, from the data itself."""
    order = np.argsort(values, kind="stable")
    cumulative = np.concatenate([[0.0], np.cumsum(weights[order])])
    return cumulative[np.searchsorted(values[order], points, side="right")]


def summary_cases():
    rng = np.random.default_rng(0)
    n = 60_000
    normal = rng.normal(size=n).astype(np.float32)
    heavy = np.where(rng.random(n) < 0.3, np.float32(0.0), normal)  # a point mass of 30%
    return {
        "unit weights": (normal, np.ones(n)),
        "real weights": (normal, rng.exponential(size=n)),
        "a heavy value": (heavy, rng.uniform(0.5, 2.0, n)),
        "skewed weights": (np.sort(normal), np.linspace(0.01, 10, n)),  # weight grows with x
    }


@pytest.mark.parametrize("capacity", [32, 256])
@pytest.mark.parametrize("case", list(summary_cases()))
def test_merged_summaries_keep_their_rank_error_bound(case, capacity):
    values, weights = summary_cases()[case]
    parts = np.array_split(np.arange(values.size), 37)
    summaries = [QuantileSummary.of_values(values[p], weights[p], capacity) for p in parts]
    # Merged FAN_IN at a time, as the fit reduces them: depth 2 over 37 partitions.
    level, depth = summaries, 0
    while len(level) > 1:
        level = [QuantileSummary.merge(level[i : i + FAN_IN]) for i in range(0, len(level), FAN_IN)]
        depth += 1
    merged = level[0]
    total = weights.sum()
    assert merged.values.size <= capacity and not merged.exact
    np.testing.assert_allclose(merged.total_weight, total)
    # The proven bound, and the bound the summary carries, hold at every data value (the
    # rank functions only step there) and between them.
    points = np.concatenate([values, merged.values, np.nextafter(values, np.float32(np.inf))])
    gap = exact_ranks(values, weights, points) - merged.ranks(points)
    assert gap.min() >= -1e-9 * total
    assert gap.max() <= merged.error * (1 + 1e-9)
    assert merged.error <= (depth + 1) * total / capacity * (1 + 1e-9)


def test_few_distinct_values_stay_exact_and_cut_between_every_value():
    rng = np.random.default_rng(1)
    values = rng.integers(0, 40, 5000).astype(np.float32)
    values[:50] = np.nan
    weights = rng.uniform(0, 1, 5000)
    weights[values == 7] = 0  # a value carried by rows of zero weight only is no candidate
    parts = [QuantileSummary.of_values(values[k::3], weights[k::3], 64) for k in range(3)]
    merged = QuantileSummary.merge(parts)
    assert merged.exact
    trained = np.isfinite(values) & (weights > 0)
    np.testing.assert_array_equal(merged.values, np.unique(values[trained]))
    np.testing.assert_allclose(merged.weights, [weights[values == v].sum() for v in merged.values])
    np.testing.assert_array_equal(
        pre_bin_cuts_from_summary(merged, 64), distinct_value_edges(values[trained], 64)
    )


@pytest.mark.parametrize("case", list(summary_cases()))
def test_quantile_cuts_give_pre_bins_of_about_equal_weight(case):
    values, weights = summary_cases()[case]
    summaries = [QuantileSummary.of_values(values[k::5], weights[k::5], 1024) for k in range(5)]
    merged = QuantileSummary.merge(summaries)
    cuts = pre_bin_cuts_from_summary(merged, 64)
    assert np.all(np.diff(cuts) > 0)
    total = weights.sum()
    share = (
        np.bincount(
            np.searchsorted(cuts, values, side="left"), weights=weights, minlength=cuts.size + 1
        )
        / total
    )
    # A pre-bin holds at most its share plus the rank error at both ends, or a single value
    # of the summary (a heavy one), with at most the rank error besides.
    bound = np.full(cuts.size + 1, 1 / 64 + 2 * merged.error / total)
    summary_bins = np.searchsorted(cuts, merged.values, side="left")
    alone = np.bincount(summary_bins, minlength=cuts.size + 1) == 1
    heavy = np.bincount(summary_bins, weights=merged.weights, minlength=cuts.size + 1) / total
    bound[alone] = np.maximum(bound[alone], heavy[alone] + merged.error / total)
    assert np.all(share <= bound + 1e-12)
    assert 40 <= cuts.size <= 63
    if case == "a heavy value":
        assert share.max() > 0.25 and np.sum(share > bound.min()) == 1


@pytest.mark.parametrize("n_pre", [5, 0])
def test_histograms_counted_by_sorting_equal_those_of_the_rows_bins(n_pre):
    from treebin._dask._histogram import PreBinHistogram
    from treebin._encoding import float32_edges, numeric_bins
    from treebin._records import training_rows
    from treebin._target import EncodedY

    rng = np.random.default_rng(3)
    n = 10_000
    values = rng.normal(size=n).astype(np.float32)
    values[:30], values[30:60], values[60:90] = np.inf, -np.inf, np.nan
    special = np.full(n, -1)
    special[90:150] = rng.integers(0, 2, 60)
    values[90:150] = np.nan  # special rows reach the histogram as NaN
    values[150:200] = 0.25  # on a threshold: below it
    codes = rng.integers(0, 3, n)
    edges = np.array([-1.0, 0.25, 0.5, 2.0])[: max(n_pre - 1, 0)]
    rows = training_rows(
        EncodedY(codes.astype(np.uint64).reshape(-1, 1), [3], np.arange(3), 1, "multiclass"),
        None,
        None,
    )
    n_bins = n_pre + 3
    bins = numeric_bins(values, float32_edges(edges), n_pre, n_bins - 1)
    bins[special >= 0] = n_pre + special[special >= 0]
    by_rows = PreBinHistogram.of_rows(bins, n_bins, rows)
    by_sorting = PreBinHistogram.of_sorted_classes(
        values, n_pre, float32_edges(edges), special, 2, codes, 3
    )
    for name in ("counts", "weights", "fit_weights"):
        np.testing.assert_array_equal(getattr(by_sorting, name), getattr(by_rows, name))
    np.testing.assert_array_equal(by_sorting.class_weights[0], by_rows.class_weights[0])
    np.testing.assert_array_equal(by_sorting.fit_class_weights[0], by_rows.fit_class_weights[0])


GIB = 2**30


@pytest.mark.parametrize(
    "requested, workers, n_rows, expected",
    [
        ("auto", {"a": (GIB, 1), "b": (GIB, 1)}, 10**6, "columns"),  # whole columns fit
        ("auto", {"a": (GIB, 1), "b": (GIB, 1)}, 10**7, "rows"),  # 10^7 float64 rows do not
        ("auto", {"a": (GIB, 1), "b": (GIB // 4, 1)}, 3 * 10**6, "rows"),  # the smallest counts
        ("auto", {"a": (0, 2)}, 10**9, "columns"),  # no limit
        ("auto", {}, 10**9, "columns"),  # no cluster: Dask's local scheduler
        ("rows", {"a": (GIB, 1)}, 10, "rows"),
        ("columns", {"a": (GIB, 1)}, 10**9, "columns"),
    ],
)
def test_the_split_follows_what_a_worker_can_hold(requested, workers, n_rows, expected):
    from treebin._dask._planner import choose_split

    asked = []

    def rows():
        asked.append(True)
        return n_rows

    assert (
        choose_split(
            requested, [8, 8], rows, workers, [False, False], ["a", "b"], lambda n: 28 * n, 1
        )
        == expected
    )
    # The rows are counted only when the memory decides.
    assert bool(asked) == (requested == "auto" and any(limit for limit, _ in workers.values()))


# Fits on the shared cluster: the same bins as in memory where the pre-bins are the same --------


def assert_same_bins(rows, memory):
    """Equal bins, counts and categories; weights and statistics equal up to the order of
    the additions."""
    for name in (
        "n_bins_",
        "feature_types_",
        "bin_categories_",
        "infrequent_categories_",
        "bin_counts_",
        "special_values_",
        "classes_",
        "n_features_in_",
    ):
        np.testing.assert_equal(getattr(rows, name), getattr(memory, name), err_msg=name)
    for j in range(memory.n_features_in_):
        np.testing.assert_array_equal(
            rows.bin_edges_[j] if rows.bin_edges_[j] is not None else [],
            memory.bin_edges_[j] if memory.bin_edges_[j] is not None else [],
        )
        np.testing.assert_allclose(rows.bin_weights_[j], memory.bin_weights_[j], rtol=1e-9)
        # A real target's bin means are narrowed to float32 on both paths, around the rows'
        # median in memory and the distinct values' median by rows: equal to float32
        # precision.
        real = memory.target_type_.startswith("continuous")
        np.testing.assert_allclose(
            rows.bin_predictions_[j],
            memory.bin_predictions_[j],
            rtol=1e-6 if real else 1e-9,
            err_msg="bin_predictions_",
        )
        ours, theirs = rows.bin_target_stats_[j], memory.bin_target_stats_[j]
        np.testing.assert_array_equal(ours["counts"], theirs["counts"])
        for a, b in zip(ours["outputs"], theirs["outputs"]):
            assert a.keys() == b.keys()
            for key in a:
                np.testing.assert_allclose(a[key], b[key], rtol=1e-9, atol=1e-12, err_msg=key)


def few_valued_table(n=3000, seed=1):
    """Columns of few distinct values (so the pre-bins are every value, as in memory), a
    column with a special code, an empty one, a constant one and two categorical ones (one of
    forty categories); binary,
    real and multiclass targets; weights of which a tenth are zero."""
    rng = np.random.default_rng(seed)
    few = rng.integers(0, 20, n).astype(float)
    frame = pd.DataFrame(
        {
            "few": np.where(rng.random(n) < 0.05, np.nan, few),
            "coded": np.where(rng.random(n) < 0.1, -1.0, rng.integers(0, 30, n)),
            "empty": np.full(n, np.nan),
            "constant": np.ones(n),
            "city": rng.choice(["lyon", "nice", "paris", "brest", "lille"], n),
        }
    )
    targets = pd.DataFrame(
        {
            "label": np.where(
                few + 3 * (frame["city"] == "nice") + rng.normal(0, 5, n) > 11, "bad", "good"
            ),
            "amount": few * 2 + rng.normal(size=n),
            "grade": rng.integers(0, 3, n) + (few > 10),
            "w": np.where(rng.random(n) < 0.1, 0.0, rng.uniform(0.5, 2.0, n)),
        }
    )
    # More categories than bins of a least share: the optimiser's pre-bins are the groups of
    # a tree grown over their order, on both paths.
    shares = 1.0 / np.arange(1, 41)
    frame["state"] = rng.choice([f"s{k:02d}" for k in range(40)], n, p=shares / shares.sum())
    return frame, targets


CASES = {
    "binary, pos_label, special values, trend": (
        "label",
        dict(
            pos_label="good",
            special_values={"coded": [-1], "city": ["brest"]},
            monotonic_trend={"few": "descending"},
        ),
    ),
    "real target, bin limits": ("amount", dict(max_n_bins=5, min_bin_share=0.1)),
    "several classes, few categories kept": ("grade", dict(max_categories=3)),
    "tree strategy": (
        "label",
        dict(strategy="tree", max_leaf_nodes=6, special_values={"coded": [-1]}),
    ),
    "tree strategy, real target": ("amount", dict(strategy="tree", max_depth=3)),
}


@pytest.mark.filterwarnings("ignore::treebin.DegenerateColumnWarning")
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "zero weights"])
@pytest.mark.parametrize("case", list(CASES))
def test_row_fit_equals_the_in_memory_fit_when_the_pre_bins_are_the_values(
    dask_client, case, weighted
):
    frame, targets = few_valued_table()
    target, params = CASES[case]
    table = dd.from_pandas(pd.concat([frame, targets], axis=1), npartitions=5)
    weights = {"sample_weight": table["w"]} if weighted else {}
    rows = TreeBinner(dask_split="rows", **params).fit(
        table[list(frame.columns)], table[target], **weights
    )
    memory = TreeBinner(**params).fit(
        frame, targets[target], sample_weight=targets["w"] if weighted else None
    )
    assert_same_bins(rows, memory)
    np.testing.assert_array_equal(rows.transform(frame), memory.transform(frame))
    lazy = rows.transform(dd.from_pandas(frame, npartitions=3))
    np.testing.assert_array_equal(lazy.compute().to_numpy(), memory.transform(frame))


@pytest.mark.filterwarnings("ignore::treebin.DegenerateColumnWarning")
def test_a_target_without_two_weighted_classes_gives_one_bin_by_rows(dask_client):
    # Every "bad" row weighs nothing: no evidence, one regular bin per column, as in memory.
    frame, targets = few_valued_table(n=1000, seed=4)
    weights = np.where(targets["label"] == "bad", 0.0, 1.0)
    table = dd.from_pandas(pd.concat([frame, targets.assign(w=weights)], axis=1), npartitions=3)
    with pytest.warns(DegenerateTargetWarning):
        rows = TreeBinner(dask_split="rows").fit(
            table[list(frame.columns)], table["label"], sample_weight=table["w"]
        )
    with pytest.warns(DegenerateTargetWarning):
        memory = TreeBinner().fit(frame, targets["label"], sample_weight=weights)
    assert_same_bins(rows, memory)
    assert all(len(edges) == 0 for edges in rows.bin_edges_ if edges is not None)
    assert all(summary == 0 for summary in rows.summary()["iv"])


@pytest.mark.parametrize("strategy", ["optimal", "tree"])
def test_a_real_target_far_from_zero_keeps_its_signal_by_rows(dask_client, strategy):
    rng = np.random.default_rng(3)
    x = rng.uniform(size=3000)
    signal = 20.0 * (x > 0.5) + rng.normal(0, 1, 3000)
    table = dd.from_pandas(pd.DataFrame({"x": x, "y": 1e9 + signal}), npartitions=4)
    binner = TreeBinner(dask_split="rows", strategy=strategy, max_n_bins=4)
    binner.fit(table[["x"]], table["y"])
    assert np.min(np.abs(binner.bin_edges_[0] - 0.5)) < 0.01


def test_a_dask_array_with_targets_in_memory_fits_by_rows(dask_client):
    frame, targets = few_valued_table(n=1000, seed=2)
    X = frame[["few", "coded"]].to_numpy()
    params = dict(special_values={1: [-1]})
    rows = TreeBinner(dask_split="rows", **params).fit(
        da.from_array(X, chunks=(300, 2)),
        targets["label"].to_numpy(),
        sample_weight=targets["w"].to_numpy(),
    )
    memory = TreeBinner(**params).fit(X, targets["label"], sample_weight=targets["w"])
    assert_same_bins(rows, memory)


def refused_inputs():
    frame, targets = few_valued_table(n=200, seed=3)
    nan_label = targets["amount"].where(targets.index != 5)
    negative = targets["w"].where(targets.index != 7, -1.0)
    return frame, {
        "NaN in y": (dict(), nan_label, None, "y contains NaN"),
        "a negative weight": (dict(), targets["label"], negative, "negative values"),
        "every weight zero": (dict(), targets["label"], targets["w"] * 0, "zero for every row"),
        "pos_label not a class": (
            dict(pos_label="ugly"),
            targets["label"],
            None,
            "pos_label='ugly' is not a class",
        ),
        "woe for a real target": (
            dict(encode="woe"),
            targets["amount"],
            None,
            "encode='woe' needs a binary target",
        ),
        "trend for several classes": (
            dict(monotonic_trend="ascending"),
            targets["grade"],
            None,
            "monotonic_trend",
        ),
    }


@pytest.mark.parametrize("case", list(refused_inputs()[1]))
def test_bad_input_gives_the_in_memory_error(dask_client, case):
    frame, cases = refused_inputs()
    params, y, weights, message = cases[case]
    with pytest.raises(ValueError, match=message):
        TreeBinner(**params).fit(frame, y, sample_weight=weights)
    table = dd.from_pandas(
        frame.assign(y=y, w=weights if weights is not None else 1.0), npartitions=3
    )
    with pytest.raises(ValueError, match=message):
        TreeBinner(dask_split="rows", **params).fit(
            table[list(frame.columns)],
            table["y"],
            sample_weight=table["w"] if weights is not None else None,
        )


@pytest.mark.parametrize(
    "params, y_columns, message",
    [
        (dict(), ["amount", "grade"], "several outputs"),
        (dict(criterion="absolute_error"), ["amount"], "absolute error"),
        (dict(strategy="tree", min_samples_leaf=20), ["label"], "min_samples_leaf"),
        (dict(user_splits={"few": [5.0, 10.0]}), ["label"], "user_splits"),
    ],
)
def test_what_rows_cannot_fit_is_refused_naming_the_other_paths(
    dask_client, params, y_columns, message
):
    frame, targets = few_valued_table(n=300, seed=4)
    table = dd.from_pandas(pd.concat([frame, targets], axis=1), npartitions=3)
    y = table[y_columns] if len(y_columns) > 1 else table[y_columns[0]]
    with pytest.raises(ValueError, match=rf"{message}.*dask_split='columns'.*in memory"):
        TreeBinner(dask_split="rows", **params).fit(table[list(frame.columns)], y)


def test_misaligned_partitions_are_refused_by_rows(dask_client):
    frame, targets = few_valued_table(n=200, seed=5)
    X = dd.from_map(lambda i: frame.iloc[i * 50 : (i + 1) * 50], range(4), meta=frame.iloc[:0])
    y = dd.from_map(
        lambda i: targets["label"].iloc[[0, 40, 110, 200][i] : [40, 110, 200, 200][i]],
        range(4),
        meta=targets["label"].iloc[:0],
    )
    # Whichever partition a worker checks first is reported.
    with pytest.raises(
        ValueError,
        match=r"partition (\d) of X has 50 rows but partition \1 "
        r"of y has (0|40|70|90)",
    ):
        TreeBinner(dask_split="rows").fit(X, y)


def test_tree_reduce_merges_every_item_once():
    import dask

    merged = dask.compute(tree_reduce(list(range(100)), lambda *parts: sum(parts)))[0]
    assert merged == sum(range(100))


# A table whose columns do not fit one worker --------------------------------------------------

# Small enough that one column of the table below and y do not fit half of a worker, whose
# imports alone take about 270 MiB.
SMALL_WORKER_MEMORY = "640MiB"
N_ROWS = 3_500_000


@pytest.fixture(scope="module")
def small_workers():
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            memory_limit=SMALL_WORKER_MEMORY,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def long_table(path):
    """N_ROWS rows written as Parquet in 16 files: two float columns (one with 3% NaN), a
    column of 200 distinct values, a binary and a real target."""
    rng = np.random.default_rng(7)
    income = rng.lognormal(3, 1, N_ROWS)
    income[rng.random(N_ROWS) < 0.03] = np.nan
    frame = pd.DataFrame(
        {
            "income": income,
            "ratio": rng.beta(2, 5, N_ROWS),
            "age": rng.integers(18, 218, N_ROWS).astype(np.float64),
        }
    )
    signal = (
        np.log(np.nan_to_num(income, nan=20.0))
        - 3
        + 4 * frame["ratio"]
        - 0.01 * frame["age"]
        + rng.normal(size=N_ROWS)
    )
    frame["bad"] = (signal > 0.5).astype(np.int8)
    frame["loss"] = (
        np.sin(frame["ratio"] * 6) + 0.002 * frame["age"] + rng.normal(scale=0.5, size=N_ROWS)
    )
    path.mkdir()
    for k, rows in enumerate(np.array_split(np.arange(N_ROWS), 16)):
        frame.iloc[rows].to_parquet(path / f"part.{k:02d}.parquet", index=False)
    return frame


def iv_of_bins(bins, label):
    """IV of the bins of one column, counted from the rows."""
    n_bins = int(bins.max()) + 1
    return woe_and_iv(
        np.bincount(bins, weights=label == 0, minlength=n_bins),
        np.bincount(bins, weights=label == 1, minlength=n_bins),
    )[1].sum()


def r2_of_bins(bins, target):
    means = np.bincount(bins, weights=target) / np.maximum(np.bincount(bins), 1)
    return 1 - np.sum((target - means[bins]) ** 2) / np.sum((target - target.mean()) ** 2)


def test_a_table_too_long_for_a_worker_fits_by_rows_from_parquet(small_workers, tmp_path):
    from treebin._dask import _planner

    frame = long_table(tmp_path / "table")
    table = dd.read_parquet(tmp_path / "table")
    features = ["income", "ratio", "age"]
    X, memory_X = table[features], frame[features]
    pids = small_workers.run(os.getpid)
    workers = _planner.cluster_workers(small_workers)
    assert (
        _planner.choose_split(
            "auto", [8, 8, 8], lambda: N_ROWS, workers, [False] * 3, features, lambda n: 28 * n, 1
        )
        == "rows"
    )

    binary = TreeBinner().fit(X, table["bad"])
    real = TreeBinner(max_n_bins=8).fit(X, table["loss"])
    assert small_workers.run(os.getpid) == pids  # no worker was restarted

    in_memory_binary = TreeBinner().fit(memory_X, frame["bad"])
    in_memory_real = TreeBinner(max_n_bins=8).fit(memory_X, frame["loss"])
    label, loss = frame["bad"].to_numpy(), frame["loss"].to_numpy()
    bins = binary.transform(X)
    assert isinstance(bins, dd.DataFrame)  # lazy
    # Gathered partition by partition: one computed frame of all rows would not fit a worker.
    bins = np.concatenate([part.to_numpy() for part in dask.compute(*bins.to_delayed())])
    exact = in_memory_binary.transform(memory_X)
    real_bins, real_exact = real.transform(memory_X), in_memory_real.transform(memory_X)
    for j in range(len(features)):
        assert iv_of_bins(bins[:, j], label) >= 0.995 * iv_of_bins(exact[:, j], label)
        # "income" is unrelated to the loss and explains a few millionths of its variance by
        # chance, which the in-memory bins (cut among every value) fit better than quantile
        # pre-bins can: the shares agree within a millionth of the variance besides.
        r2_rows, r2_exact = r2_of_bins(real_bins[:, j], loss), r2_of_bins(real_exact[:, j], loss)
        assert r2_rows >= 0.995 * r2_exact - 1e-6
        # Every row in one bin, counted as fitted.
        np.testing.assert_array_equal(
            np.bincount(bins[:, j], minlength=binary.n_bins_[j]), binary.bin_counts_[j]
        )
    # The column of 200 values has its distinct values as pre-bins: the exact fit.
    np.testing.assert_array_equal(binary.bin_edges_[2], in_memory_binary.bin_edges_[2])
