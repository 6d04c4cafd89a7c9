"""TreeBinner on a two-worker local Dask cluster vs n_jobs=1 in this process.

Bins a float table (binary target, 2% NaN, 32 leaves per column) whose rows are split into
partitions. The cluster fit reads a Dask DataFrame persisted on the workers (half of the rows on
each); the in-process fit reads the same rows as one NumPy array. Repetitions are interleaved
and the medians compared. It prints the ratio, checks that both fits give the same bins, and
prints each worker's peak memory (resident set size since it started, so the persisted rows it
holds are included; they are printed too) and the bytes it received from the other worker.

The in-process fit with n_jobs=2 runs interleaved too: it is what two cores give this
machine right now, with no process border and no data movement, so it bounds what two workers
can reach. The load average before and after is printed: on a shared machine, compare the
ratios of one run, not figures across runs.

Run with `.venv/bin/python benchmarks/bench_dask.py [--rows N] [--columns K]` after
`make install`; the defaults (10^7 x 16) take a few minutes on two cores.
"""

import argparse
import logging
import os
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


def received_bytes(dask_worker) -> int:
    return sum(entry["total"] for entry in dask_worker.transfer_incoming_log)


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
    params = dict(strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32)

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
        received_before = client.run(received_bytes)

        load_before = os.getloadavg()
        in_process, two_threads, on_cluster = [], [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            local = TreeBinner(n_jobs=1, **params).fit(X, y)
            in_process.append(time.perf_counter() - start)
            start = time.perf_counter()
            remote = TreeBinner(**params).fit(X_dask, y_dask)
            on_cluster.append(time.perf_counter() - start)
            start = time.perf_counter()
            TreeBinner(n_jobs=2, **params).fit(X, y)
            two_threads.append(time.perf_counter() - start)
        load_after = os.getloadavg()
        peaks = client.run(peak_rss_bytes)
        received = client.run(received_bytes)

    one, two = statistics.median(in_process), statistics.median(on_cluster)
    threads = statistics.median(two_threads)
    print(f"{args.rows} rows x {args.columns} float columns, binary target, 2% NaN, "
          f"32 leaves per column; medians of {args.repeats} interleaved runs")
    print(f"  load average (1, 5, 15 min) before {load_before[0]:.2f} {load_before[1]:.2f} "
          f"{load_before[2]:.2f}, after {load_after[0]:.2f} {load_after[1]:.2f} "
          f"{load_after[2]:.2f}, on {os.cpu_count()} cores")
    print(f"  in this process, n_jobs=1      {one:8.2f} s")
    print(f"  in this process, n_jobs=2      {threads:8.2f} s   ratio {one / threads:5.2f}x")
    print(f"  local cluster, 2 workers x 1   {two:8.2f} s   ratio {one / two:5.2f}x")
    print(f"  same bins: {same_bins(local, remote)}")
    for address in sorted(peaks):
        moved = (received[address] - received_before[address]) / args.repeats
        print(f"  worker {address}: peak memory {peaks[address] / 2**20:8.0f} MiB "
              f"(persisted rows it holds: {held[address] / 2**20:6.0f} MiB; received "
              f"{moved / 2**20:6.0f} MiB from the other worker per fit)")


if __name__ == "__main__":
    main()
