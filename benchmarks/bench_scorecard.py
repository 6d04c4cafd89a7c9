"""What a Scorecard and a stability check cost on top of the binner, measured in one run.

    .venv/bin/python benchmarks/bench_scorecard.py [--n 200000] [--columns 10] [--repeat 5]

The table: n rows x `columns` float64 columns, 2% NaN in every column, a binary target. Timings
are medians over interleaved repetitions (each repetition runs every contender once, in turn),
so drift on a shared machine hits all alike. Printed ratios:

- Scorecard().fit against TreeBinner(<the scorecard's default binner parameters>).fit_transform
  (the logistic regression, the binning tables read for the points, the training score bands
  and AUC/Gini/KS);
- Scorecard.predict_score against the binner's transform (WoE) of the same rows;
- stability(card, X, y) against the binner's transform of the same rows (it bins the rows,
  scores them and takes their decision function: three passes over X, and the AUC/KS);
- optbinning's Scorecard fit against ours, when optbinning is installed (its binning is
  optimal binning by a solver, so this compares whole tools, not the same work).
"""

import argparse
import statistics
import time

import numpy as np

from treebin import Scorecard, TreeBinner, stability
from treebin._scorecard import SCORECARD_BINNER_PARAMS


def make_table(n, columns, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, columns))
    signal = X[:, : min(5, columns)].sum(axis=1)
    y = (signal + rng.normal(scale=2.0, size=n) > 0).astype(np.int64)
    X[rng.random(X.shape) < 0.02] = np.nan
    return X, y


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    X, y = make_table(args.n, args.columns)
    X_new, y_new = make_table(args.n, args.columns, seed=1)
    card = Scorecard().fit(X, y)
    binner = card.binner_

    contenders = {
        "binner fit_transform": lambda: TreeBinner(**SCORECARD_BINNER_PARAMS).fit_transform(X, y),
        "Scorecard fit": lambda: Scorecard().fit(X, y),
        "binner transform": lambda: binner.transform(X_new),
        "predict_score": lambda: card.predict_score(X_new),
        "stability": lambda: stability(card, X_new, y_new),
    }
    try:
        import pandas as pd
        from optbinning import BinningProcess
        from optbinning import Scorecard as OptScorecard
        from sklearn.linear_model import LogisticRegression

        frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(args.columns)])
        names = list(frame.columns)
        contenders["optbinning Scorecard fit"] = lambda: OptScorecard(
            binning_process=BinningProcess(names, max_n_bins=6, min_bin_size=0.05),
            estimator=LogisticRegression(),
        ).fit(frame, y)
    except ImportError:
        pass

    times = {name: [] for name in contenders}
    for _ in range(args.repeat):
        for name, work in contenders.items():
            times[name].append(timed(work))
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.n} rows x {args.columns} columns, medians of {args.repeat} interleaved runs")
    for name, value in median.items():
        print(f"  {name:26s} {value:8.3f} s")
    print("ratios:")
    print(
        f"  Scorecard fit / binner fit_transform   "
        f"{median['Scorecard fit'] / median['binner fit_transform']:.2f}"
    )
    print(
        f"  predict_score / binner transform       "
        f"{median['predict_score'] / median['binner transform']:.2f}"
    )
    print(
        f"  stability / binner transform           "
        f"{median['stability'] / median['binner transform']:.2f}"
    )
    if "optbinning Scorecard fit" in median:
        print(
            f"  optbinning Scorecard fit / ours        "
            f"{median['optbinning Scorecard fit'] / median['Scorecard fit']:.2f}"
        )


if __name__ == "__main__":
    main()
