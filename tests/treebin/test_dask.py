"""TreeBinner on a real Dask cluster: fit and transform of Dask collections, the joblib Dask
backend, block planning, and the errors of misaligned or oversized input."""

import numpy as np
import pytest

pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from dask_cluster import dask_client  # noqa: E402,F401

from treebin import _dask  # noqa: E402


# Block planning ------------------------------------------------------------------------------

def memory(n_rows, limit, target_bytes=0, threads=1):
    return _dask.BlockMemory(n_rows=n_rows, worker_memory_limit=limit, worker_threads=threads,
                             target_bytes=target_bytes)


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
def test_a_block_that_cannot_fit_a_worker_is_refused(columns_per_block):
    # One column of 10^8 float64 rows is well over half of a 1 GiB worker.
    with pytest.raises(ValueError, match="memory limit of 1.00 GiB.*lower columns_per_block"):
        _dask.plan_blocks([8] * 3, columns_per_block, n_workers=2, memory=memory(10**8, 2**30))


def test_the_target_counts_against_the_block_budget():
    fits = memory(10**6, 2**30)
    assert _dask.plan_blocks([8], "auto", n_workers=1, memory=fits) == [[0]]
    crowded = memory(10**6, 2**30, target_bytes=2**29)
    with pytest.raises(ValueError, match="next to y and the weights"):
        _dask.plan_blocks([8] * 40, 40, n_workers=1, memory=crowded)


def test_workers_without_a_memory_limit_take_any_block():
    assert _dask.plan_blocks([8] * 5, 5, n_workers=2, memory=memory(10**9, 0)) == [
        [0, 1, 2, 3, 4]]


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
