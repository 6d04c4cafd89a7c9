"""TreeBinner on a real Dask cluster: fit and transform of Dask collections, the joblib Dask
backend, block planning, and the errors of misaligned or oversized input."""

import numpy as np
import pytest

pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

from treebin._dask import _planner as _dask  # noqa: E402

# Block planning ------------------------------------------------------------------------------


def memory(n_rows, limit, target_bytes=0, threads=1):
    return _dask.BlockMemory(
        n_rows=n_rows, worker_memory_limit=limit, worker_threads=threads, target_bytes=target_bytes
    )


def test_automatic_blocks_give_each_worker_one_block_when_it_fits():
    blocks = _dask.plan_blocks([4] * 10, "auto", n_workers=3, memory=memory(1000, 2**30))
    assert blocks == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]


def test_automatic_blocks_shrink_to_the_memory_of_a_worker():
    m = memory(10**6, 2**30)
    blocks = _dask.plan_blocks([8] * 100, "auto", n_workers=2, memory=m)
    size = len(blocks[0])
    assert 1 < size < 50
    assert m.block_bytes([8] * size) <= m.budget < m.block_bytes([8] * (size + 1))
    assert sorted(j for block in blocks for j in block) == list(range(100))


@pytest.mark.parametrize("columns_per_block", ["auto", 1, 3])
def test_a_column_that_cannot_fit_a_worker_alone_is_refused(columns_per_block):
    # One column of 10^8 float64 rows is well over half of a 1 GiB worker: smaller blocks
    # cannot help, so the message does not suggest them.
    with pytest.raises(ValueError, match="column '0' alone.*memory limit of 1.00 GiB") as error:
        _dask.plan_blocks([8, 8, 8], columns_per_block, n_workers=2, memory=memory(10**8, 2**30))
    assert "columns_per_block" not in str(error.value)


def test_a_block_of_columns_that_fit_alone_suggests_smaller_blocks():
    m = memory(2 * 10**6, 2**30)
    assert m.block_bytes([8]) < m.budget < m.block_bytes([8] * 40)
    with pytest.raises(ValueError, match="block of 40 column.*lower columns_per_block"):
        _dask.plan_blocks([8] * 40, 40, n_workers=1, memory=m)


def test_the_optimal_search_counts_per_column_searched_at_once():
    from treebin import TreeBinner

    # The search's table does not grow with the rows: under the defaults it is small, with
    # thousands of pre-bins and a trend it is most of a small worker's share.
    assert _dask.optimal_search_bytes(TreeBinner()) < 2**20
    assert _dask.optimal_search_bytes(TreeBinner(strategy="tree", max_pre_bins=4096)) == 0
    dear = _dask.optimal_search_bytes(TreeBinner(max_pre_bins=4096, monotonic_trend="auto"))
    assert 2**27 < dear <= 2**28
    plain = memory(20_000, 2**29, threads=2)
    searched = _dask.BlockMemory(
        n_rows=20_000,
        worker_memory_limit=2**29,
        worker_threads=2,
        target_bytes=0,
        search_bytes=dear,
    )
    assert searched.block_bytes([8] * 3) - plain.block_bytes([8] * 3) == 2 * dear
    assert _dask.plan_blocks([8], "auto", n_workers=1, memory=plain) == [[0]]
    with pytest.raises(ValueError, match="optimal strategy's search.*max_pre_bins") as error:
        _dask.plan_blocks([8], "auto", n_workers=1, memory=searched)
    assert "columns_per_block" not in str(error.value)


@pytest.mark.parametrize("raw_bytes, n_rows", [(8, 4 * 10**6), (64, 25 * 10**5)])
def test_categorical_columns_count_their_encoding(raw_bytes, n_rows):
    # Rows that fit a numeric column of this width but not its factorized, categorical form.
    m = memory(n_rows, 2**30)
    assert m.block_bytes([raw_bytes], [False]) < m.budget < m.block_bytes([raw_bytes], [True])
    assert _dask.plan_blocks([raw_bytes], 1, 1, m, [False], ["city"]) == [[0]]
    with pytest.raises(ValueError, match="categorical column 'city' alone") as error:
        _dask.plan_blocks([raw_bytes], 1, 1, m, [True], ["city"])
    assert "columns_per_block" not in str(error.value)


def test_the_target_counts_against_the_block_budget():
    fits = memory(10**6, 2**30)
    assert _dask.plan_blocks([8], "auto", n_workers=1, memory=fits) == [[0]]
    crowded = memory(10**6, 2**30, target_bytes=2**29)
    with pytest.raises(ValueError, match="next to y and the weights"):
        _dask.plan_blocks([8] * 40, 40, n_workers=1, memory=crowded)


def test_workers_without_a_memory_limit_take_any_block():
    assert _dask.plan_blocks([8] * 5, 5, n_workers=2, memory=memory(10**9, 0)) == [[0, 1, 2, 3, 4]]


# Partitions of y and the weights -------------------------------------------------------------


def small_frame(n=40, npartitions=4):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, n)})
    return dd.from_pandas(frame, npartitions=npartitions)


def test_y_split_unlike_x_is_refused_before_anything_is_computed():
    X = small_frame()
    table = _dask.DaskTable.from_collection(X)
    with pytest.raises(ValueError, match="y has 2 partitions but X has 4"):
        _dask.check_partitions(table, {"y": X["a"].repartition(npartitions=2)})
    array = _dask.DaskTable.from_collection(da.zeros((40, 2), chunks=(10, 1)))
    with pytest.raises(ValueError, match=r"sample_weight has row chunks \(20, 10, 5, 5\)"):
        _dask.check_partitions(array, {"sample_weight": da.zeros(40, chunks=((20, 10, 5, 5),))})
    _dask.check_partitions(table, {"y": X["a"], "sample_weight": np.ones(40)})


def test_gathered_rows_keep_order_and_partition_lengths():
    X = small_frame()
    values, lengths = _dask.gather_rows(X["a"])
    np.testing.assert_array_equal(values.to_numpy(), X["a"].compute().to_numpy())
    assert lengths == (10, 10, 10, 10)
    values, lengths = _dask.gather_rows(da.arange(7, chunks=3))
    np.testing.assert_array_equal(values, np.arange(7))
    assert lengths == (3, 3, 1)


# Fit and transform through the cluster --------------------------------------------------------

FITTED = (
    "n_features_in_",
    "n_outputs_",
    "target_type_",
    "criterion_",
    "feature_types_",
    "n_bins_",
    "bin_edges_",
    "bin_categories_",
    "infrequent_categories_",
    "bin_counts_",
    "bin_weights_",
    "bin_predictions_",
    "bin_class_weights_",
    "bin_target_stats_",
    "special_values_",
)


def assert_same_fit(actual, expected):
    for name in FITTED + ("feature_names_in_", "classes_"):
        assert hasattr(actual, name) == hasattr(expected, name), name
        if hasattr(expected, name):
            np.testing.assert_equal(getattr(actual, name), getattr(expected, name), err_msg=name)


def mixed_table(n=600, seed=0):
    """Numeric columns with NaN and infinities, string, categorical and boolean columns with
    missing values, a class target, a real target with two outputs, and weights."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue", "grey"], size=n)
    frame = pd.DataFrame(
        {
            "x": np.where(rng.random(n) < 0.05, np.nan, x),
            "z": np.where(rng.random(n) < 0.02, np.inf, rng.normal(size=n)).astype(np.float32),
            "count": rng.integers(0, 30, size=n),
            "colour": pd.array(np.where(rng.random(n) < 0.05, None, colour), dtype="string"),
            "size": pd.Categorical(rng.choice(["S", "M", "L"], size=n)),
            "flag": rng.random(n) < 0.3,
        }
    )
    label = ((x + (colour == "red") + rng.normal(scale=0.5, size=n)) > 0.5).astype(int)
    targets = pd.DataFrame({"a": x * 2 + rng.normal(size=n), "b": frame["count"] * 0.1})
    weights = rng.uniform(0.5, 2.0, size=n)
    return frame, pd.Series(np.where(label == 1, "yes", "no"), name="label"), targets, weights


@pytest.mark.parametrize("case", ["classes", "weighted", "two outputs"])
def test_fit_on_the_cluster_equals_the_in_memory_fit(dask_client, case):
    from treebin import TreeBinner

    frame, label, targets, weights = mixed_table()
    both = frame.assign(label=label, a=targets["a"], b=targets["b"], w=weights)
    table = dd.from_pandas(both, npartitions=4)
    X = table[list(frame.columns)]
    y, y_in_memory = table["label"], label
    fit_args, fit_args_in_memory = {}, {}
    params = dict(max_leaf_nodes=6, min_samples_leaf=10, max_categories=3)
    if case == "weighted":
        fit_args, fit_args_in_memory = {"sample_weight": table["w"]}, {"sample_weight": weights}
    if case == "two outputs":
        y, y_in_memory = table[["a", "b"]], targets
    # Two columns per block: three blocks for two workers.
    on_cluster = TreeBinner(columns_per_block=2, **params).fit(X, y, **fit_args)
    in_memory = TreeBinner(**params).fit(frame, y_in_memory, **fit_args_in_memory)
    assert_same_fit(on_cluster, in_memory)
    assert on_cluster.feature_types_ == ["numeric"] * 3 + ["categorical"] * 3

    bins = on_cluster.transform(X)
    assert isinstance(bins, dd.DataFrame)
    expected = in_memory.transform(frame)
    computed = bins.compute()
    np.testing.assert_array_equal(computed.to_numpy(), expected)
    assert list(computed.columns) == list(bins.columns) == list(frame.columns)
    assert computed.index.equals(frame.index)
    assert dict(computed.dtypes) == dict(bins.dtypes)


def test_fit_of_a_dask_array_equals_the_in_memory_fit(dask_client):
    from treebin import TreeBinner

    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 5))
    X[rng.random(X.shape) < 0.05] = np.nan
    y = (X[:, 0] + np.nan_to_num(X[:, 1]) > 0).astype(int) + (X[:, 2] > 1)
    weights = rng.uniform(0, 3, size=500)
    chunks = ((100, 150, 50, 200), (2, 3))
    on_cluster = TreeBinner(max_depth=3).fit(
        da.from_array(X, chunks=chunks),
        da.from_array(y, chunks=(chunks[0],)),
        sample_weight=da.from_array(weights, chunks=(chunks[0],)),
    )
    in_memory = TreeBinner(max_depth=3).fit(X, y, sample_weight=weights)
    assert_same_fit(on_cluster, in_memory)

    for encode in ("ordinal", "onehot-dense", "onehot"):
        binner = on_cluster.set_params(encode=encode)
        bins = binner.transform(da.from_array(X, chunks=chunks))
        assert isinstance(bins, da.Array)
        assert bins.chunks[0] == chunks[0]
        computed, expected = bins.compute(), binner.transform(X)
        assert type(computed) is type(expected)
        assert computed.dtype == bins.dtype == expected.dtype
        np.testing.assert_array_equal(
            computed.toarray() if encode == "onehot" else computed,
            expected.toarray() if encode == "onehot" else expected,
        )


def coded_table(n=800, seed=2):
    """A table whose numeric columns carry special codes (-999, 99999) and whose string
    column is an object column (so its kind is found from its values), a binary target that
    falls with "age" and rises with "debt", and weights of which a tenth are zero."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n)
    debt = rng.gamma(2.0, 10.0, n)
    city = rng.choice(["paris", "lyon", "nice", "lille", "brest"], n).astype(object)
    score = -0.05 * age + 0.04 * debt + (city == "nice") + rng.normal(scale=1.0, size=n)
    age[rng.random(n) < 0.05] = -999.0
    debt[rng.random(n) < 0.03] = 99999.0
    debt[rng.random(n) < 0.03] = np.nan
    city[rng.random(n) < 0.04] = "?"
    frame = pd.DataFrame({"age": age, "debt": debt, "city": pd.Series(city, dtype=object)})
    weights = np.where(rng.random(n) < 0.1, 0.0, rng.uniform(0.5, 2.0, n))
    return frame, (score > np.median(score)).astype(int), weights


CONSTRAINED = {
    "special values per feature": dict(
        special_values={"age": [-999], "debt": {"no record": [99999]}, "city": ["?"]}
    ),
    "special values everywhere": dict(special_values=[-999, 99999]),
    "trend and small bins": dict(monotonic_trend="auto", min_bin_share=0.08),
    "trends per feature": dict(monotonic_trend={"age": "descending", "debt": "peak"}),
    "everything": dict(
        special_values={"age": [-999], "debt": [99999]},
        monotonic_trend="ascending",
        min_bin_share=0.05,
    ),
}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "zero weights"])
@pytest.mark.parametrize("options", list(CONSTRAINED.values()), ids=list(CONSTRAINED))
def test_constrained_fit_on_the_cluster_equals_the_in_memory_fit(dask_client, options, weighted):
    import dask

    from treebin import TreeBinner

    frame, y, weights = coded_table()
    with dask.config.set({"dataframe.convert-string": False}):
        table = dd.from_pandas(frame.assign(y=y, w=weights), npartitions=3)
    assert table["city"].dtype == object
    fit_args = {"sample_weight": table["w"]} if weighted else {}
    params = dict(max_leaf_nodes=8, min_samples_leaf=20, columns_per_block=2, **options)
    on_cluster = TreeBinner(**params).fit(table[list(frame.columns)], table["y"], **fit_args)
    in_memory = TreeBinner(**params).fit(frame, y, sample_weight=weights if weighted else None)
    assert_same_fit(on_cluster, in_memory)
    assert on_cluster.feature_types_ == ["numeric", "numeric", "categorical"]
    if "special_values" in options:
        assert on_cluster.special_values_[0]["-999"] == [-999]
    np.testing.assert_array_equal(
        on_cluster.transform(table[list(frame.columns)]).compute().to_numpy(),
        in_memory.transform(frame),
    )


def test_a_dask_array_takes_the_constraints_as_in_memory(dask_client):
    from treebin import TreeBinner

    frame, y, weights = coded_table(seed=3)
    X = frame[["age", "debt"]].to_numpy()
    params = dict(
        max_leaf_nodes=8,
        special_values={1: {"no record": [99999]}},
        monotonic_trend={0: "descending"},
        min_bin_share=0.05,
    )
    on_cluster = TreeBinner(**params).fit(
        da.from_array(X, chunks=(300, 1)),
        da.from_array(y, chunks=300),
        sample_weight=da.from_array(weights, chunks=300),
    )
    assert_same_fit(on_cluster, TreeBinner(**params).fit(X, y, sample_weight=weights))


def test_zero_weight_rows_shape_no_bin_but_are_binned_and_counted(dask_client):
    from treebin import TreeBinner

    frame, y, weights = coded_table(seed=4)
    table = dd.from_pandas(frame[["age", "debt"]].assign(y=y, w=weights), npartitions=4)
    binner = TreeBinner(max_leaf_nodes=6).fit(
        table[["age", "debt"]], table["y"], sample_weight=table["w"]
    )
    kept = weights > 0
    on_weighted_rows = TreeBinner(max_leaf_nodes=6).fit(
        frame.loc[kept, ["age", "debt"]], y[kept], sample_weight=weights[kept]
    )
    bins = binner.transform(frame[["age", "debt"]])
    for j in range(2):
        np.testing.assert_array_equal(binner.bin_edges_[j], on_weighted_rows.bin_edges_[j])
        np.testing.assert_array_equal(
            binner.bin_counts_[j], np.bincount(bins[:, j], minlength=binner.n_bins_[j])
        )
        np.testing.assert_allclose(binner.bin_weights_[j], on_weighted_rows.bin_weights_[j])
    assert binner.bin_counts_[0].sum() == len(frame) > on_weighted_rows.bin_counts_[0].sum()


def test_a_dask_fitted_binner_survives_pickle_and_json(dask_client):
    import pickle

    from treebin import TreeBinner

    frame, y, _ = coded_table(seed=5)
    table = dd.from_pandas(frame, npartitions=3)
    binner = TreeBinner(
        max_leaf_nodes=6,
        special_values={"age": [-999]},
        monotonic_trend={"debt": "ascending"},
        encode="woe",
    ).fit(table, dd.from_pandas(pd.Series(y), npartitions=3))
    assert binner.special_values_[0] == {"-999": [-999]}
    expected = binner.transform(frame)
    for restored in (pickle.loads(pickle.dumps(binner)), TreeBinner.from_json(binner.to_json())):
        assert_same_fit(restored, binner)
        np.testing.assert_array_equal(restored.transform(frame), expected)
        np.testing.assert_array_equal(restored.transform(table).compute().to_numpy(), expected)


def test_transform_is_lazy_and_keeps_empty_partitions(dask_client):
    from treebin import TreeBinner

    frame, label, _, _ = mixed_table(n=200)
    binner = TreeBinner(max_leaf_nodes=4, encode="onehot-dense").fit(frame, label)
    X = dd.from_pandas(frame, npartitions=4)

    # A filter that empties the second partition.
    def drop_second_quarter(part):
        return part[(part.index < 50) | (part.index >= 100)]

    X = X.map_partitions(drop_second_quarter, meta=X._meta)
    bins = binner.transform(X)
    assert list(bins.columns) == list(binner.get_feature_names_out())
    computed = bins.compute()
    kept = frame[(frame.index < 50) | (frame.index >= 100)]
    np.testing.assert_array_equal(computed.to_numpy(), binner.transform(kept))
    assert computed.index.equals(kept.index)

    # set_output applies to the partitions; the result stays a lazy Dask DataFrame, binned
    # by the fit it was asked of (a later refit does not change it).
    binner.set_output(transform="pandas")
    bins = binner.transform(X)
    expected = binner.transform(kept)
    refit_bins = binner.fit_transform(
        X, dd.from_pandas(label, npartitions=4).map_partitions(drop_second_quarter)
    )
    for lazy, wanted in ((bins, expected), (refit_bins, binner.transform(kept))):
        assert isinstance(lazy, dd.DataFrame)
        pd.testing.assert_frame_equal(lazy.compute(), wanted)


def test_transform_of_a_frame_with_other_columns_is_refused_before_computing(dask_client):
    from treebin import TreeBinner

    frame, label, _, _ = mixed_table(n=100)
    binner = TreeBinner().fit(frame, label)
    X = dd.from_pandas(frame.rename(columns={"x": "other"}), npartitions=2)
    with pytest.raises(ValueError, match="feature names"):
        binner.transform(X)


# The joblib Dask backend for in-memory input --------------------------------------------------


def test_in_memory_fit_under_the_joblib_dask_backend_runs_on_the_workers(dask_client):
    import joblib
    from distributed import get_task_stream

    from treebin import TreeBinner

    frame, label, _, weights = mixed_table()
    expected = TreeBinner(max_leaf_nodes=5).fit(frame, label, sample_weight=weights)
    with get_task_stream(dask_client) as stream, joblib.parallel_config(backend="dask"):
        binner = TreeBinner(max_leaf_nodes=5, n_jobs=-1, columns_per_block=2).fit(
            frame, label, sample_weight=weights
        )
    assert_same_fit(binner, expected)
    workers = {
        task["worker"]
        for task in stream.data
        if task["key"].startswith("batch_of_fit_column_block")
    }
    assert workers and workers <= set(dask_client.scheduler_info(n_workers=-1)["workers"])


# Failures: a dying worker, misaligned or missing data, oversized blocks -----------------------


def run_with_timeout(fn, seconds=120):
    """Calls fn in a daemon thread, so a hang fails the test instead of blocking the session."""
    import threading

    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"no answer within {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def partition_or_die(number, frame, marker, always):
    """Partition `number` of `frame`; reading partition 1 kills the worker process (the first
    time only unless `always`), as an out-of-memory kill would."""
    import os

    if number == 1 and (always or not os.path.exists(marker)):
        open(marker, "w").close()
        os._exit(1)
    return frame.iloc[number * 100 : (number + 1) * 100]


@pytest.mark.parametrize("always", [False, True], ids=["once", "every time"])
def test_a_worker_killed_during_fit_is_survived_or_reported(dask_client, tmp_path, always):
    from treebin import TreeBinner

    frame, label, _, _ = mixed_table(n=400)
    X = dd.from_map(
        partition_or_die,
        range(4),
        frame=frame,
        marker=str(tmp_path / "killed"),
        always=always,
        meta=frame.iloc[:0],
        divisions=(0, 100, 200, 300, 399),
    )
    y = dd.from_pandas(label, npartitions=4)
    expected = TreeBinner(max_leaf_nodes=4).fit(frame, label)
    binner = TreeBinner(max_leaf_nodes=4).fit(frame.iloc[:, :2], label)
    earlier = binner.bin_edges_
    try:
        if not always:
            run_with_timeout(lambda: binner.fit(X, y))
            assert (tmp_path / "killed").exists()
            assert_same_fit(binner, expected)
            return
        with pytest.raises(RuntimeError, match=r"Dask workers fitting .* died too often"):
            run_with_timeout(lambda: binner.fit(X, y))
        assert binner.n_features_in_ == 2 and binner.bin_edges_ is earlier
    finally:
        # The nannies restart the killed workers; later tests want both.
        dask_client.wait_for_workers(2, timeout=60)


def test_misaligned_y_is_a_clear_error(dask_client):
    from treebin import TreeBinner

    frame, label, _, _ = mixed_table(n=200)
    X = dd.from_pandas(frame, npartitions=4)
    with pytest.raises(ValueError, match="y has 2 partitions but X has 4"):
        TreeBinner().fit(X, dd.from_pandas(label, npartitions=2))
    # Same number of partitions, but rows split differently, which Dask does not know before
    # the partitions are read.
    X = dd.from_map(lambda i: frame.iloc[i * 50 : (i + 1) * 50], range(4), meta=frame.iloc[:0])
    y = dd.from_map(
        lambda i: label.iloc[[0, 40, 110, 200][i] : [40, 110, 200, 200][i]],
        range(4),
        meta=label.iloc[:0],
    )
    with pytest.raises(
        ValueError, match="partition 0 of X has 50 rows but partition 0 of y has 40"
    ):
        run_with_timeout(lambda: TreeBinner().fit(X, y))
    with pytest.raises(ValueError, match="X has 200 rows but y has 199"):
        run_with_timeout(lambda: TreeBinner().fit(X, label.iloc[:199]))


def test_a_column_missing_from_a_partition_is_a_clear_error(dask_client):
    from treebin import TreeBinner

    frame, label, _, _ = mixed_table(n=200)

    def partition(i):
        part = frame.iloc[i * 100 : (i + 1) * 100]
        return part.drop(columns="colour") if i == 1 else part

    X = dd.from_map(partition, range(2), meta=frame.iloc[:0])
    y = dd.from_map(lambda i: label.iloc[i * 100 : (i + 1) * 100], range(2), meta=label.iloc[:0])
    with pytest.raises(ValueError, match=r"a partition of X lacks a column.*'colour'"):
        run_with_timeout(lambda: TreeBinner().fit(X, y))


@pytest.mark.parametrize("wrong_columns", [3, 5])
@pytest.mark.parametrize("columns_per_block", ["auto", 1])
def test_array_chunks_with_other_columns_than_declared_are_refused(
    dask_client, wrong_columns, columns_per_block
):
    from dask import delayed

    from treebin import TreeBinner

    rng = np.random.default_rng(6)
    good, wrong = rng.normal(size=(50, 4)), rng.normal(size=(50, wrong_columns))
    # The second chunk claims four columns but holds another number.
    X = da.concatenate(
        [
            da.from_array(good, chunks=(50, 4)),
            da.from_delayed(delayed(np.asarray)(wrong), shape=(50, 4), dtype=float),
        ]
    )
    y = da.from_array(np.arange(100) % 2, chunks=50)
    message = rf"row chunk 1 of X has shape \(50, {wrong_columns}\), but X declares 4 columns"
    with pytest.raises(ValueError, match=message):
        run_with_timeout(lambda: TreeBinner(columns_per_block=columns_per_block).fit(X, y))
    binner = TreeBinner().fit(good, np.arange(50) % 2)
    with pytest.raises(ValueError, match=message):
        run_with_timeout(lambda: binner.transform(X).compute())


def test_an_oversized_block_is_refused_before_anything_is_read(dask_client):
    from treebin import TreeBinner

    # 3 * 10^8 float64 rows: 2.4 GB per column, never computed.
    n = 300_000_000
    X = da.zeros((n, 2), chunks=(n // 10, 2))
    y = da.zeros(n, chunks=n // 10)
    # Whole columns were asked for: "auto" would fit over row partitions.
    with pytest.raises(ValueError, match="column 'x0' alone.*memory limit of 2.00 GiB"):
        run_with_timeout(lambda: TreeBinner(dask_split="columns").fit(X, y), seconds=30)


def test_a_categorical_column_too_large_for_a_worker_is_refused_up_front(dask_client):
    from treebin import TreeBinner

    # 10^7 rows: a worker holds the column as numbers, not its categories' encoding, and
    # nothing is computed before the refusal.
    n = 10_000_000
    X = da.zeros((n, 1), chunks=(n // 10, 1))
    y = da.zeros(n, chunks=n // 10)
    with pytest.raises(ValueError, match="categorical column 'x0' alone") as error:
        run_with_timeout(
            lambda: TreeBinner(categorical_features=[0], dask_split="columns").fit(X, y), seconds=30
        )
    assert "columns_per_block" not in str(error.value)


def test_dask_is_not_imported_for_in_memory_input():
    import subprocess
    import sys

    code = (
        "import sys, numpy as np; from treebin import TreeBinner; "
        "b = TreeBinner(n_jobs=2).fit(np.arange(20.0).reshape(10, 2), np.arange(10) % 2); "
        "b.transform(np.ones((3, 2))); print(sorted(m for m in sys.modules "
        "if m.split('.')[0] in ('dask', 'distributed')))"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "[]"
