"""Times Train and transform of each univariate criterion and of the categorical discretizers.

Run with `.venv/bin/python benchmarks/bench_train.py [n_samples]` after `make install`. For
reference it also times scikit-learn's tree on the same single column, which grows the same
splits (without the binning and the routing bin).
"""

import sys
import time

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import Discretizers


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 1)).astype(np.float32)
    X[rng.random(n) < 0.01, 0] = np.nan
    features = np.array([0], dtype=np.uint64)
    labels = (X[:, 0] + rng.normal(scale=0.7, size=n) > 0).astype(np.uint64)
    targets = (np.sin(3 * np.nan_to_num(X[:, 0])) + rng.normal(scale=0.3, size=n)).astype(
        np.float32)
    finite = np.isfinite(X[:, 0])
    limits = dict(minLeafSize=50, maxLeafNodes=16)
    print(f"{n} samples, one feature, minLeafSize=50, maxLeafNodes=16 (best of 3)")

    for criterion in ("gini", "entropy"):
        d = Discretizers.UnivariateClassificationDiscretizer(criterion)
        train = timed(lambda: d.Train(X, features, labels, 2, **limits))
        bins = timed(lambda: d.transform(X))
        tree = DecisionTreeClassifier(criterion=criterion, min_samples_leaf=50, max_leaf_nodes=16)
        reference = timed(lambda: tree.fit(X[finite], labels[finite]))
        print(f"  {criterion:15s} Train {train * 1e3:8.1f} ms  transform {bins * 1e3:6.1f} ms"
              f"  sklearn fit {reference * 1e3:8.1f} ms")
    for criterion in ("squared_error", "absolute_error"):
        d = Discretizers.UnivariateRegressionDiscretizer(criterion)
        train = timed(lambda: d.Train(X, features, targets, **limits), repeat=1)
        bins = timed(lambda: d.transform(X))
        tree = DecisionTreeRegressor(criterion=criterion, min_samples_leaf=50, max_leaf_nodes=16)
        # scikit-learn's absolute error is quadratic per node: time it on a sample only.
        m = n if criterion == "squared_error" else min(n, 20_000)
        reference = timed(lambda: tree.fit(X[finite][:m], targets[finite][:m]), repeat=1)
        print(f"  {criterion:15s} Train {train * 1e3:8.1f} ms  transform {bins * 1e3:6.1f} ms"
              f"  sklearn fit ({m} samples) {reference * 1e3:8.1f} ms")

    categories = rng.integers(0, 20, size=n)
    indicators = (categories[:, None] == np.arange(20)[None, :]).astype(np.float32)
    all_features = np.arange(20, dtype=np.uint64)
    cat_labels = (categories % 3 == 0).astype(np.uint64)
    d = Discretizers.CategoricalClassificationDiscretizer("gini")
    train = timed(lambda: d.Train(indicators, all_features, cat_labels, 2))
    bins = timed(lambda: d.transform(indicators))
    print(f"  categorical gini (20 categories) Train {train * 1e3:8.1f} ms"
          f"  transform {bins * 1e3:6.1f} ms")


if __name__ == "__main__":
    main()
