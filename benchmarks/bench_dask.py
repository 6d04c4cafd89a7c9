"""TreeBinner on a two-worker local Dask cluster vs n_jobs=1 in this process.

Bins a float table (binary target, 2% NaN, 32 leaves per column) whose rows are split into
partitions. The cluster fit reads a Dask DataFrame persisted on the workers (half of the rows on
each); the in-process fit reads the same rows as one NumPy array. Repetitions are interleaved
and the medians compared. It prints the ratio, checks that both fits give the same bins, and
prints each worker's peak memory (resident set size since it started, so the persisted rows it
holds are included; they are printed too).

Run with `.venv/bin/python benchmarks/bench_dask.py [--rows N] [--columns K]` after
`make install`; the defaults (10^7 x 16) take a few minutes on two cores.
"""

import argparse
import logging
import resource
import statistics
import time

import numpy as np
import pandas as pd

import dask.dataframe as dd
import distributed

from treebin import TreeBinner


def make_partition(number: int, rows: int, n_columns: int) -> pd.DataFrame:
    """Rows of one partition, the same on every call: features, 2% NaN and a binary target."""
    rng = np.random.default_rng([7, number])
    X = rng.normal(size=(rows, n_columns)).astype(np.float32)
    signal = X[:, : min(n_columns, 4)].sum(axis=1) + rng.normal(scale=1.0, size=rows)
    X[rng.random(size=X.shape) < 0.02] = np.nan
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(n_columns)])
    frame["target"] = (np.nan_to_num(signal) > 0).astype(np.int64)
    return frame


def peak_rss_bytes() -> int:
    # ru_maxrss is in KiB on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def persisted_bytes(dask_worker) -> int:
    from dask.sizeof import sizeof

    return sum(sizeof(value) for value in dask_worker.data.values())


def same_bins(a: TreeBinner, b: TreeBinner) -> bool:
    return all(np.array_equal(x, y) for x, y in zip(a.bin_edges_, b.bin_edges_)) and all(
        np.array_equal(x, y) for x, y in zip(a.bin_counts_, b.bin_counts_))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--columns", type=int, default=16)
    parser.add_argument("--partitions", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rows_per_partition = [len(part) for part in np.array_split(np.empty(args.rows),
                                                               args.partitions)]
    params = dict(max_leaf_nodes=32)

    frame = pd.concat([make_partition(i, n, args.columns)
                       for i, n in enumerate(rows_per_partition)], ignore_index=True)
    X = frame.drop(columns="target").to_numpy()
    y = frame["target"].to_numpy()
    del frame

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        table = dd.from_map(make_partition, range(args.partitions), rows_per_partition,
                            args=[args.columns]).persist()
        distributed.wait(table)
        X_dask, y_dask = table.drop(columns="target"), table["target"]
        held = client.run(persisted_bytes)

        in_process, on_cluster = [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            local = TreeBinner(n_jobs=1, **params).fit(X, y)
            in_process.append(time.perf_counter() - start)
            start = time.perf_counter()
            remote = TreeBinner(**params).fit(X_dask, y_dask)
            on_cluster.append(time.perf_counter() - start)
        peaks = client.run(peak_rss_bytes)

    one, two = statistics.median(in_process), statistics.median(on_cluster)
    print(f"{args.rows} rows x {args.columns} float columns, binary target, 2% NaN, "
          f"32 leaves per column; medians of {args.repeats} interleaved runs")
    print(f"  in this process, n_jobs=1      {one:8.2f} s")
    print(f"  local cluster, 2 workers x 1   {two:8.2f} s   ratio {one / two:5.2f}x")
    print(f"  same bins: {same_bins(local, remote)}")
    for address in sorted(peaks):
        print(f"  worker {address}: peak memory {peaks[address] / 2**20:8.0f} MiB "
              f"(persisted rows it holds: {held[address] / 2**20:6.0f} MiB)")


if __name__ == "__main__":
    main()
