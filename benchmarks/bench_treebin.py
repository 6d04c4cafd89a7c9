"""TreeBinner's fit and transform on a whole table, against its peers, measured in one run.

    .venv/bin/python benchmarks/bench_treebin.py [--n 1000000] [--columns 20] [--repeat 3]

The table: n rows x 20 float64 columns, 2% NaN in every column, a binary target; every binner
asks for 32 leaves per column. Timings are medians over interleaved repetitions (each
repetition runs every contender once, in turn), so drift on a shared machine hits all alike.
Printed ratios (contender time / TreeBinner time unless said otherwise):

- TreeBinner n_jobs=2 against n_jobs=1 (speed-up on two cores);
- scikit-learn KBinsDiscretizer(strategy="quantile", n_bins=32) fit (it refuses NaN, so it gets
  the table with NaN replaced by 0);
- one DecisionTreeClassifier(max_leaf_nodes=32) per column (NaN supported);
- optbinning's BinningProcess (max_n_bins=32), when optbinning is installed;
- TreeBinner.transform (n_jobs=2 and n_jobs=1) against np.searchsorted of each float32 column
  on its edges.
"""

import argparse
import copy
import os
import statistics
import time

import numpy as np
from sklearn.preprocessing import KBinsDiscretizer
from sklearn.tree import DecisionTreeClassifier

from treebin import TreeBinner


def make_table(n, columns, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, columns))
    signal = X[:, : min(5, columns)].sum(axis=1)
    y = (signal + rng.normal(scale=2.0, size=n) > 0).astype(np.int64)
    X[rng.random(X.shape) < 0.02] = np.nan
    return X, y


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="rows (default 10^6)")
    parser.add_argument("--columns", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    load_before = os.getloadavg()
    X, y = make_table(args.n, args.columns)
    X_no_nan = np.nan_to_num(X, nan=0.0)
    X32 = X.astype(np.float32)

    def treebin(n_jobs):
        return lambda: TreeBinner(
            strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32, n_jobs=n_jobs
        ).fit(X, y)

    def trees():
        for j in range(X.shape[1]):
            DecisionTreeClassifier(max_leaf_nodes=32).fit(X[:, [j]], y)

    contenders = {
        "treebin n_jobs=1": treebin(1),
        "treebin n_jobs=2": treebin(2),
        "KBinsDiscretizer quantile": lambda: KBinsDiscretizer(
            n_bins=32, strategy="quantile", encode="ordinal", subsample=None
        ).fit(X_no_nan),
        "DecisionTreeClassifier per column": trees,
    }
    try:
        from optbinning import BinningProcess

        names = [f"x{j}" for j in range(X.shape[1])]
        contenders["optbinning BinningProcess"] = lambda: BinningProcess(names, max_n_bins=32).fit(
            X, y
        )
    except ImportError:
        print("optbinning is not installed: its comparison is skipped")

    fitted = TreeBinner(
        strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32, n_jobs=2
    ).fit(X, y)

    def searchsorted_all():
        for j in range(X.shape[1]):
            bins = np.searchsorted(fitted.bin_edges_[j], X32[:, j], side="left")
            bins[np.isnan(X32[:, j])] = fitted.n_bins_[j] - 1

    # set_params keeps the fitted state: the same bins, transformed on one thread.
    serial = copy.deepcopy(fitted).set_params(n_jobs=1)
    contenders["treebin transform n_jobs=2"] = lambda: fitted.transform(X)
    contenders["treebin transform n_jobs=1"] = lambda: serial.transform(X)
    contenders["np.searchsorted per column"] = searchsorted_all

    times = {name: [] for name in contenders}
    for _ in range(args.repeat):
        for name, fn in contenders.items():
            times[name].append(timed(fn))
    median = {name: statistics.median(values) for name, values in times.items()}

    print(
        f"{args.n} rows x {args.columns} columns, binary target, 2% NaN, 32 leaves per column,"
        f" median of {args.repeat} interleaved repetitions"
    )
    for name, value in median.items():
        print(f"  {name:36s} {value:8.3f} s")
    base = median["treebin n_jobs=2"]
    print("ratios:")
    print(
        f"  n_jobs=2 speed-up over n_jobs=1 (target >= 1.7):        "
        f"{median['treebin n_jobs=1'] / base:6.2f}x"
    )
    for name, target in (
        ("KBinsDiscretizer quantile", None),
        ("DecisionTreeClassifier per column", 3.0),
        ("optbinning BinningProcess", 3.0),
    ):
        if name in median:
            goal = f" (target >= {target})" if target else ""
            print(f"  {name} / treebin n_jobs=2{goal}: {median[name] / base:6.2f}x")
    one = median["treebin n_jobs=1"]
    print(
        f"  DecisionTreeClassifier per column / treebin n_jobs=1:     "
        f"{median['DecisionTreeClassifier per column'] / one:6.2f}x"
    )
    searchsorted = median["np.searchsorted per column"]
    for n_jobs in (2, 1):
        print(
            f"  treebin transform n_jobs={n_jobs} / np.searchsorted per column "
            f"(target <= 2): {median[f'treebin transform n_jobs={n_jobs}'] / searchsorted:6.2f}x"
        )
    # Other work on the machine slows the two-thread runs most: say how busy it was.
    print(
        "load average (1, 5, 15 min) before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} "
        "{:.2f}".format(*load_before, *os.getloadavg())
    )


if __name__ == "__main__":
    main()
