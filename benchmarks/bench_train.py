"""Speed and memory of Train and transform, as ratios measured side by side in one run.

    .venv/bin/python benchmarks/bench_train.py [--n 1000000] [--criterion gini ...]
        [--sections univariate memory categorical transform] [--repeat 5] [--json out.json]

Every timing is a median over interleaved repetitions (each repetition runs every contender
once, in turn), so drift on a shared machine hits all contenders alike; a ratio is the median of
the per-repetition ratios. Figures:

- univariate: Train of one float32 column (maxLeafNodes=32) against `np.argsort` of the column
  and against scikit-learn's tree fit with `max_leaf_nodes=32` on the same column; absolute error
  with distinct targets and with 100 distinct targets.
- memory: peak extra resident memory of Train per sample, and what stays resident after it,
  each measured in a fresh subprocess: the peak counter of the kernel (VmHWM) is reset after the
  data are made, so only Train counts.
- categorical: 20 indicator columns at n/5 rows against the univariate gini Train on the same
  rows; a one-hot 2,000 x 2,000 matrix against scikit-learn's DecisionTreeClassifier.
- transform: `transform` against `np.searchsorted(thresholds, x)` at n and 10 n.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

ALL_CRITERIA = ("gini", "entropy", "squared_error", "absolute_error")
LIMITS = dict(maxLeafNodes=32)
FEATURE0 = np.array([0], dtype=np.uint64)


def make_data(n, criterion, seed=0, distinct_targets=None):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 1)).astype(np.float32)
    if criterion in ("gini", "entropy"):
        y = (X[:, 0] + rng.normal(scale=0.8, size=n) > 0).astype(np.uint64)
    else:
        y = (np.sin(2 * X[:, 0]) + rng.normal(scale=0.5, size=n)).astype(np.float32)
        if distinct_targets is not None:
            level = 0.5 + 0.2 * np.sin(2 * X[:, 0]) + 0.15 * rng.normal(size=n)
            y = np.clip(np.round(distinct_targets * level), 0, distinct_targets - 1)
            y = y.astype(np.float32)
    return X, y


def discretizer(criterion):
    import Discretizers

    if criterion in ("gini", "entropy"):
        return Discretizers.UnivariateClassificationDiscretizer(criterion)
    return Discretizers.UnivariateRegressionDiscretizer(criterion)


def train_fn(criterion, X, y, features=FEATURE0, **limits):
    d = discretizer(criterion)
    if criterion in ("gini", "entropy"):
        return lambda: d.Train(X, features, y, 2, **limits)
    return lambda: d.Train(X, features, y, **limits)


def interleaved(contenders, repeat):
    """{name: [seconds per repetition]} running every contender once per repetition."""
    times = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return times


def ratio(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def bench_univariate(n, criteria, repeat, report):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    cases = []
    for criterion in criteria:
        if criterion == "absolute_error":
            cases.append((criterion, "distinct targets", None))
            cases.append((criterion, "100 distinct targets", 100))
        else:
            cases.append((criterion, "", None))
    for criterion, label, distinct in cases:
        X, y = make_data(n, criterion, distinct_targets=distinct)
        column = X[:, 0]
        if criterion in ("gini", "entropy"):
            tree = DecisionTreeClassifier(criterion=criterion, max_leaf_nodes=32)
        else:
            tree = DecisionTreeRegressor(criterion=criterion, max_leaf_nodes=32)
        contenders = {
            "argsort": lambda: np.argsort(column),
            "Train": train_fn(criterion, X, y, **LIMITS),
            "sklearn": lambda: tree.fit(X, y),
        }
        slow = criterion == "absolute_error" and n >= 1_000_000
        times = interleaved(contenders, max(2, repeat // 2) if slow else repeat)
        name = f"{criterion} {label}".strip()
        row = {
            "Train_ms": 1e3 * statistics.median(times["Train"]),
            "argsort_ms": 1e3 * statistics.median(times["argsort"]),
            "sklearn_ms": 1e3 * statistics.median(times["sklearn"]),
            "Train/argsort": ratio(times, "Train", "argsort"),
            "Train/sklearn": ratio(times, "Train", "sklearn"),
        }
        report["univariate"][f"{name} n={n}"] = row
        print(
            f"  {name:35s} Train {row['Train_ms']:9.1f} ms  "
            f"/argsort {row['Train/argsort']:7.2f}x  /sklearn {row['Train/sklearn']:6.3f}x"
        )


MEMORY_CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, {here!r})
import bench_train as b

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)

n, criterion, distinct = {n}, {criterion!r}, {distinct!r}
X, y = b.make_data(n, criterion, distinct_targets=distinct)
fn = b.train_fn(criterion, X, y, **b.LIMITS)
import Discretizers  # imported and data made before the baseline
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # resets the peak resident set size to the current one
base = status("VmRSS")
fn()
peak = status("VmHWM")
after = status("VmRSS")
print(json.dumps({{"peak": (peak - base) / n, "after": (after - base) / n}}))
"""


def bench_memory(n, criteria, report):
    here = os.path.dirname(os.path.abspath(__file__))
    cases = [(c, None) for c in criteria]
    if "absolute_error" in criteria:
        cases.append(("absolute_error", 100))
    for criterion, distinct in cases:
        code = MEMORY_CHILD.format(here=here, n=n, criterion=criterion, distinct=distinct)
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        ).stdout
        row = json.loads(out.strip().splitlines()[-1])
        name = criterion + (" 100 distinct targets" if distinct else "")
        report["memory"][f"{name} n={n}"] = row
        print(
            f"  {name:35s} peak extra {row['peak']:7.1f} B/sample  "
            f"resident after Train {row['after']:7.1f} B/sample"
        )


def bench_categorical(n, repeat, report):
    from sklearn.tree import DecisionTreeClassifier

    import Discretizers

    rng = np.random.default_rng(1)
    rows = max(n // 5, 1000)
    categories = rng.integers(0, 20, size=rows)
    indicators = (categories[:, None] == np.arange(20)[None, :]).astype(np.float32)
    labels = ((categories % 3 == 0) ^ (rng.random(rows) < 0.2)).astype(np.uint64)
    column = rng.normal(size=(rows, 1)).astype(np.float32)
    cat = Discretizers.CategoricalClassificationDiscretizer("gini")
    uni = Discretizers.UnivariateClassificationDiscretizer("gini")
    all20 = np.arange(20, dtype=np.uint64)
    times = interleaved(
        {
            "categorical": lambda: cat.Train(indicators, all20, labels, 2),
            "univariate": lambda: uni.Train(column, FEATURE0, labels, 2, **LIMITS),
        },
        repeat,
    )
    row = {
        "categorical_ms": 1e3 * statistics.median(times["categorical"]),
        "univariate_ms": 1e3 * statistics.median(times["univariate"]),
        "categorical/univariate gini": ratio(times, "categorical", "univariate"),
    }
    report["categorical"][f"20 indicators rows={rows}"] = row
    print(
        f"  20 indicators, {rows} rows: Train {row['categorical_ms']:8.1f} ms  "
        f"/ univariate gini Train {row['categorical/univariate gini']:6.2f}x"
    )

    size = 2000
    one_hot = np.zeros((size, size), dtype=np.float32)
    one_hot[np.arange(size), rng.integers(0, size, size=size)] = 1.0
    labels = rng.integers(0, 2, size=size).astype(np.uint64)
    features = np.arange(size, dtype=np.uint64)
    cat = Discretizers.CategoricalClassificationDiscretizer("gini")
    tree = DecisionTreeClassifier()
    times = interleaved(
        {
            "categorical": lambda: cat.Train(one_hot, features, labels, 2),
            "sklearn": lambda: tree.fit(one_hot, labels),
        },
        max(2, repeat // 2),
    )
    row = {
        "categorical_ms": 1e3 * statistics.median(times["categorical"]),
        "sklearn_ms": 1e3 * statistics.median(times["sklearn"]),
        "categorical/sklearn": ratio(times, "categorical", "sklearn"),
    }
    report["categorical"][f"one-hot {size}x{size}"] = row
    print(
        f"  one-hot {size} x {size}: Train {row['categorical_ms']:8.1f} ms  "
        f"/ sklearn {row['categorical/sklearn']:6.3f}x"
    )


def bench_transform(n, repeat, report):
    for rows in (n, 10 * n):
        X, y = make_data(rows, "gini")
        column = X[:, 0]
        d = discretizer("gini")
        d.Train(X[:n], FEATURE0, y[:n], 2, **LIMITS)
        bins = d.getInSampleDiscretizations()[:-1]
        thresholds = np.array([column[b].max() for b in bins[:-1]], dtype=np.float32)
        times = interleaved(
            {
                "transform": lambda: d.transform(X),
                "searchsorted": lambda: np.searchsorted(thresholds, column),
            },
            repeat,
        )
        row = {
            "transform_ms": 1e3 * statistics.median(times["transform"]),
            "searchsorted_ms": 1e3 * statistics.median(times["searchsorted"]),
            "transform/searchsorted": ratio(times, "transform", "searchsorted"),
        }
        report["transform"][f"n={rows}"] = row
        print(
            f"  transform n={rows}: {row['transform_ms']:7.1f} ms  "
            f"/ np.searchsorted {row['transform/searchsorted']:6.2f}x"
        )
        X = y = column = None  # the rows go before the next size


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    import sklearn

    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "sklearn": sklearn.__version__,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--criterion", nargs="*", default=list(ALL_CRITERIA), choices=ALL_CRITERIA)
    parser.add_argument(
        "--sections",
        nargs="*",
        default=["univariate", "memory", "categorical", "transform"],
        choices=["univariate", "memory", "categorical", "transform"],
    )
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--json", help="save the figures to this file")
    args = parser.parse_args()

    report = {
        "machine": machine(),
        "n": args.n,
        "univariate": {},
        "memory": {},
        "categorical": {},
        "transform": {},
    }
    print(f"n = {args.n}, {report['machine']['cpu']}, {report['machine']['cores']} cores")
    if "univariate" in args.sections:
        print("univariate Train (maxLeafNodes=32), ratios of medians of interleaved runs:")
        bench_univariate(args.n, args.criterion, args.repeat, report)
    if "memory" in args.sections:
        print("memory of Train (fresh subprocess per criterion):")
        bench_memory(args.n, args.criterion, report)
    if "categorical" in args.sections:
        print("categorical Train:")
        bench_categorical(args.n, args.repeat, report)
    if "transform" in args.sections:
        print("transform:")
        bench_transform(args.n, args.repeat, report)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
