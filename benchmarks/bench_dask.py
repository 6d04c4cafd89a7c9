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

The row-mode section fits the same persisted table with ``dask_split="rows"`` (each task holds
one partition; two passes, summaries then pre-bin histograms, summed by a tree reduction) and
the default strategy, against the in-memory fit with n_jobs=1, interleaved. It prints rows per
second per worker against the in-process rows per second, each worker's peak memory during
the row fits (sampled every 5 ms) against the rows it holds and the largest partition, the
bytes moved between workers, and the information value of every column against the in-memory
fit. Last, a paper estimate for 10^9 rows x 50 columns on 32 workers from the per-partition
costs measured in this process (time and peak memory of each pass on one partition, the
merges, the client's finish per column).

Run with `.venv/bin/python benchmarks/bench_dask.py [--rows N] [--columns K]` after
`make install`; the defaults (10^7 x 16) take a few minutes on two cores. `--skip-columns`
runs the row-mode section only.
"""

import argparse
import logging
import os
import resource
import statistics
import time

import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd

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
        np.array_equal(x, y) for x, y in zip(a.bin_counts_, b.bin_counts_)
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--columns", type=int, default=16)
    parser.add_argument("--partitions", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-columns", action="store_true")
    args = parser.parse_args()
    rows_per_partition = [
        len(part) for part in np.array_split(np.empty(args.rows), args.partitions)
    ]
    params = dict(strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32)

    frame = pd.concat(
        [make_partition(i, n, args.columns) for i, n in enumerate(rows_per_partition)],
        ignore_index=True,
    )
    X = frame.drop(columns="target").to_numpy()
    y = frame["target"].to_numpy()
    del frame

    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        table = dd.from_map(
            make_partition, range(args.partitions), rows_per_partition, args=[args.columns]
        ).persist()
        distributed.wait(table)
        X_dask, y_dask = table.drop(columns="target"), table["target"]
        held = client.run(persisted_bytes)
        received_before = client.run(received_bytes)

        load_before = os.getloadavg()
        in_process, two_threads, on_cluster = [], [], []
        local = remote = None
        for _ in range(0 if args.skip_columns else args.repeats):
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
        rows_report = row_mode_section(
            client, table, X, y, X_dask, y_dask, args, rows_per_partition
        )

    if not args.skip_columns:
        print_column_section(
            args,
            in_process,
            on_cluster,
            two_threads,
            local,
            remote,
            load_before,
            load_after,
            peaks,
            held,
            received,
            received_before,
        )
    rows_report()


def print_column_section(
    args,
    in_process,
    on_cluster,
    two_threads,
    local,
    remote,
    load_before,
    load_after,
    peaks,
    held,
    received,
    received_before,
):
    one, two = statistics.median(in_process), statistics.median(on_cluster)
    threads = statistics.median(two_threads)
    print(
        f"{args.rows} rows x {args.columns} float columns, binary target, 2% NaN, "
        f"32 leaves per column; medians of {args.repeats} interleaved runs"
    )
    print(
        f"  load average (1, 5, 15 min) before {load_before[0]:.2f} {load_before[1]:.2f} "
        f"{load_before[2]:.2f}, after {load_after[0]:.2f} {load_after[1]:.2f} "
        f"{load_after[2]:.2f}, on {os.cpu_count()} cores"
    )
    print(f"  in this process, n_jobs=1      {one:8.2f} s")
    print(f"  in this process, n_jobs=2      {threads:8.2f} s   ratio {one / threads:5.2f}x")
    print(f"  local cluster, 2 workers x 1   {two:8.2f} s   ratio {one / two:5.2f}x")
    print(f"  same bins: {same_bins(local, remote)}")
    for address in sorted(peaks):
        moved = (received[address] - received_before[address]) / args.repeats
        print(
            f"  worker {address}: peak memory {peaks[address] / 2**20:8.0f} MiB "
            f"(persisted rows it holds: {held[address] / 2**20:6.0f} MiB; received "
            f"{moved / 2**20:6.0f} MiB from the other worker per fit)"
        )


# -- row mode --------------------------------------------------------------------------------


def start_memory_sampler(dask_worker) -> int:
    """Samples the worker's resident memory every 5 ms in a thread; returns it now."""
    import threading

    import psutil

    process = psutil.Process()
    state = {"peak": process.memory_info().rss, "run": True}

    def sample() -> None:
        while state["run"]:
            state["peak"] = max(state["peak"], process.memory_info().rss)
            time.sleep(0.005)

    dask_worker._bench_memory = state
    threading.Thread(target=sample, daemon=True).start()
    return state["peak"]


def stop_memory_sampler(dask_worker) -> int:
    state = dask_worker._bench_memory
    state["run"] = False
    return state["peak"]


def partition_bytes(dask_worker) -> int:
    """The largest persisted partition this worker holds."""
    from dask.sizeof import sizeof

    return max((sizeof(value) for value in dask_worker.data.values()), default=0)


def ivs(binner: TreeBinner) -> np.ndarray:
    from treebin._metrics import woe_and_iv

    return np.array(
        [woe_and_iv(table[:, 0], table[:, 1])[1].sum() for table in binner.bin_class_weights_]
    )


def measured_partition_costs(rows: int, n_columns: int, repeats: int = 3) -> dict:
    """Time and peak traced memory of both passes on one partition, in this process, and of
    the merges and the client's finish of one column."""
    import dataclasses
    import tracemalloc

    from treebin._dask import _rows
    from treebin._dask._finish import finish_histogram
    from treebin._dask._histogram import TargetShape
    from treebin._records import ColumnOptions

    part = make_partition(0, rows, n_columns)
    y = part.pop("target")
    options = [ColumnOptions(name, False) for name in part.columns]
    binner = TreeBinner()
    sample = binner._encode_target(np.array([0, 1]), None, 2)
    params = binner._fit_params(sample)
    costs: dict = {
        "rows": rows,
        "columns": n_columns,
        "partition_bytes": int(part.memory_usage(index=False).sum()),
    }

    def timed(fn, repeats=repeats):
        times, peak = [], 0
        for _ in range(repeats):
            tracemalloc.start()
            start = time.perf_counter()
            out = fn()
            times.append(time.perf_counter() - start)
            peak = max(peak, tracemalloc.get_traced_memory()[1])
            tracemalloc.stop()
        return out, statistics.median(times), peak

    digest, costs["pass1_s"], costs["pass1_peak"] = timed(
        lambda: _rows.digest_partition(0, part, y, None, options)
    )
    # The same pass over one column: the working memory of a pass is part per column (the
    # partition as read) and part per row (one column's temporaries at a time).
    one = part.iloc[:, :1]
    _, _, costs["pass1_peak_one_column"] = timed(
        lambda: _rows.digest_partition(0, one, y, None, options[:1]), repeats=1
    )
    full_options = [
        dataclasses.replace(o, max_pre_bins=256, strategy="optimal")
        for o in binner._column_options(
            binner,
            list(part.columns),
            [False] * n_columns,
            "binary",
            sample.target.classes,
            "optimal",
        )
    ]
    layouts = [_rows._pre_bins(digest, j, o)[0] for j, o in enumerate(full_options)]
    spec = _rows.HistogramSpec(
        full_options,
        layouts,
        [None] * n_columns,
        dataclasses.replace(sample.target, y=np.zeros((0, 1), dtype=np.uint64)),
    )
    histograms, costs["pass2_s"], costs["pass2_peak"] = timed(
        lambda: _rows.histogram_partition(0, part, y, None, spec)
    )
    _, costs["merge1_s"], _ = timed(lambda: _rows.merge_digests(*[digest] * _rows.FAN_IN))
    _, costs["merge2_s"], _ = timed(lambda: _rows.merge_histograms(*[histograms] * _rows.FAN_IN))
    shape = TargetShape(sample.stats.kinds, sample.stats.n_classes)
    _, finish, _ = timed(
        lambda: [
            finish_histogram(h, layout, o, shape, params)
            for h, layout, o in zip(histograms, layouts, full_options)
        ]
    )
    costs["finish_per_column_s"] = finish / n_columns
    import pickle

    costs["digest_bytes_per_column"] = len(pickle.dumps(digest)) / n_columns
    costs["histogram_bytes_per_column"] = len(pickle.dumps(histograms)) / n_columns
    return costs


def paper_estimate(
    costs: dict,
    n_rows: float = 1e9,
    n_columns: int = 50,
    n_workers: int = 32,
    partition_rows: int = 1_000_000,
) -> list[str]:
    """Time and memory of a row-mode fit from the measured per-partition costs, scaled
    linearly in rows x columns (reading the data from storage not included)."""
    import math

    from treebin._dask._rows import FAN_IN

    cell = costs["rows"] * costs["columns"]
    per_cell = (costs["pass1_s"] + costs["pass2_s"]) / cell
    n_parts = math.ceil(n_rows / partition_rows)
    scale = n_columns / costs["columns"]
    passes = per_cell * n_rows * n_columns / n_workers
    depth = math.ceil(math.log(n_parts, FAN_IN))
    merges = depth * (costs["merge1_s"] + costs["merge2_s"]) * scale
    finish = costs["finish_per_column_s"] * n_columns
    partition = partition_rows * n_columns * 4  # float32 columns
    # Traced peak = rows * (per_cell * columns + per_row), from passes over all columns and
    # over one.
    peak = max(costs["pass1_peak"], costs["pass2_peak"])
    per_cell_bytes = max(
        0.0,
        (peak - costs["pass1_peak_one_column"]) / (costs["rows"] * max(1, costs["columns"] - 1)),
    )
    per_row_bytes = max(0.0, costs["pass1_peak_one_column"] / costs["rows"] - per_cell_bytes)
    working = partition_rows * (per_cell_bytes * n_columns + per_row_bytes)
    moved = (
        n_parts
        * (costs["digest_bytes_per_column"] + costs["histogram_bytes_per_column"])
        * n_columns
    )
    return [
        f"  paper estimate, {n_rows:.0e} rows x {n_columns} float32 columns on {n_workers} "
        f"workers, partitions of {partition_rows:.0e} rows ({n_parts} partitions):",
        f"    both passes {passes:8.0f} s  ({per_cell * 1e9:.1f} ns per row and column, "
        f"measured on {costs['rows']} x {costs['columns']})",
        f"    merges      {merges:8.1f} s  ({depth} levels of {FAN_IN})",
        f"    client      {finish:8.1f} s  (finish of each column from its histogram)",
        f"    per worker: one partition {partition / 2**20:.0f} MiB + working "
        f"{working / 2**20:.0f} MiB (traced peak of a pass: {per_cell_bytes:.1f} B per "
        f"value, {per_row_bytes:.0f} B per row) = "
        f"{(partition + working) / partition:.1f}x the partition",
        f"    moved to reducers: {moved / 2**20:.0f} MiB of summaries and histograms",
    ]


def row_mode_section(client, table, X, y, X_dask, y_dask, args, rows_per_partition):
    """Runs the row-mode fits (interleaved with in-memory ones); returns a printer."""
    params = dict(dask_split="rows")
    held = client.run(persisted_bytes)
    largest = client.run(partition_bytes)
    received_before = client.run(received_bytes)
    in_process, by_rows = [], []
    client.run(start_memory_sampler)
    before = client.run(lambda dask_worker: __import__("psutil").Process().memory_info().rss)
    load_before = os.getloadavg()
    for _ in range(args.repeats):
        start = time.perf_counter()
        local = TreeBinner(n_jobs=1).fit(X, y)
        in_process.append(time.perf_counter() - start)
        start = time.perf_counter()
        remote = TreeBinner(**params).fit(X_dask, y_dask)
        by_rows.append(time.perf_counter() - start)
    load_after = os.getloadavg()
    peaks = client.run(stop_memory_sampler)
    received = client.run(received_bytes)
    costs = measured_partition_costs(max(rows_per_partition), args.columns)
    n_workers = len(peaks)

    def report() -> None:
        one, rows_time = statistics.median(in_process), statistics.median(by_rows)
        print(
            f"row mode (dask_split='rows', default strategy) on {args.rows} rows x "
            f"{args.columns} columns in {args.partitions} partitions; medians of "
            f"{args.repeats} interleaved runs"
        )
        print(f"  load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}")
        print(
            f"  in this process, n_jobs=1      {one:8.2f} s   {args.rows / one / 1e6:6.2f} M rows/s"
        )
        print(
            f"  {n_workers} workers, rows           {rows_time:8.2f} s   "
            f"{args.rows / rows_time / n_workers / 1e6:6.2f} M rows/s per worker; "
            f"two workers vs one thread {one / rows_time:5.2f}x"
        )
        iv_rows, iv_memory = ivs(remote), ivs(local)
        print(
            "  IV per column, by rows / in memory: "
            + ", ".join(f"{a:.4g}/{b:.4g}" for a, b in zip(iv_rows, iv_memory))
        )
        predictive = iv_memory >= 0.02
        if predictive.any():
            ratio = iv_rows[predictive] / iv_memory[predictive]
            print(
                f"  predictive columns (IV >= 0.02 in memory): IV by rows / in memory min "
                f"{ratio.min():.4f}, max {ratio.max():.4f}"
            )
        for address in sorted(peaks):
            moved = (received[address] - received_before[address]) / args.repeats
            print(
                f"  worker {address}: peak {peaks[address] / 2**20:6.0f} MiB "
                f"(before the fits {before[address] / 2**20:6.0f} MiB), rows it holds "
                f"{held[address] / 2**20:5.0f} MiB: peak / held "
                f"{peaks[address] / max(held[address], 1):4.1f}x; rise during the fits "
                f"{(peaks[address] - before[address]) / 2**20:5.0f} MiB against its "
                f"largest partition {largest[address] / 2**20:4.0f} MiB "
                f"({(peaks[address] - before[address]) / max(largest[address], 1):4.1f}x); "
                f"received {moved / 2**20:6.2f} MiB per fit"
            )
        print(
            f"  one partition ({costs['rows']} rows) in this process: pass 1 "
            f"{costs['pass1_s']:.3f} s, peak {costs['pass1_peak'] / 2**20:.0f} MiB; pass 2 "
            f"{costs['pass2_s']:.3f} s, peak {costs['pass2_peak'] / 2**20:.0f} MiB; partition "
            f"{costs['partition_bytes'] / 2**20:.0f} MiB"
        )
        for line in paper_estimate(costs):
            print(line)

    return report


if __name__ == "__main__":
    main()
