"""TreeBinner.fit against the native trainings it is made of, measured in one run.

    PYTHONPATH=python python benchmarks/bench_pipeline.py [--n 1000000] [--repeat 5] \
        [--before /path/to/other/checkout/python]

Printed figures (medians over interleaved repetitions: each repetition runs every contender
once, in turn, so load from other processes hits all alike; the load average is printed):

(a) whole-table fit: ``TreeBinner(strategy="tree", max_n_bins=None, min_bin_share=None,
max_leaf_nodes=32,
    n_jobs=1).fit`` (the tree's bins as they stand) of n x 8 float32 columns
    (2% NaN, binary target) over training the same 8 columns one after another with
    ``Discretizers.UnivariateClassificationDiscretizer("gini")`` (32 leaves, no weights);
(b) the share of ``fit`` spent outside the native call, at n x 20 float32 columns, without
    and with ``monotonic_trend="ascending"``: the native call is timed inside the fit by a
    wrapper around ``treebin._pipeline._native.fit_columns``.

With ``--before``, every repetition also runs the same measurements with the treebin package
found in that directory (another checkout's ``python/`` holding its compiled extension), in a
child process alternating with a child running this checkout's package, so both sets of
figures come from the same run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_table(n, columns, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, columns)).astype(np.float32)
    signal = X[:, : min(5, columns)].sum(axis=1)
    y = (signal + rng.normal(scale=2.0, size=n) > 0).astype(np.int64)
    X[rng.random(X.shape) < 0.02] = np.nan
    return X, y


class NativeTimer:
    """Stands in for the native module inside treebin's pipeline and times `fit_columns`."""

    def __init__(self, native):
        self._native = native
        self.seconds = 0.0

    def __getattr__(self, name):
        return getattr(self._native, name)

    def fit_columns(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self._native.fit_columns(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start


def one_repetition(n):
    """Every contender once; returns {figure: value} for this repetition."""
    import Discretizers
    import treebin
    import treebin._pipeline as pipeline
    from treebin import TreeBinner

    out = {}
    X8, y8 = make_table(n, 8)
    y8_codes = y8.astype(np.uint64)
    features = [np.array([j], dtype=np.uint64) for j in range(X8.shape[1])]

    def discretizers():
        for feature in features:
            Discretizers.UnivariateClassificationDiscretizer("gini").Train(
                X8, feature, y8_codes, 2, maxLeafNodes=32
            )

    # One small fit of each first, so that the child's one-time costs (lazy imports, the
    # thread-pool and CPU-count look-ups) are not counted against either side.
    TreeBinner(
        strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32, n_jobs=1
    ).fit(X8[:1000], y8[:1000])
    Discretizers.UnivariateClassificationDiscretizer("gini").Train(
        np.ascontiguousarray(X8[:1000]), features[0], y8_codes[:1000], 2, maxLeafNodes=32
    )
    start = time.perf_counter()
    TreeBinner(
        strategy="tree", max_n_bins=None, min_bin_share=None, max_leaf_nodes=32, n_jobs=1
    ).fit(X8, y8)
    out["treebin_8_s"] = time.perf_counter() - start
    start = time.perf_counter()
    discretizers()
    out["discretizers_8_s"] = time.perf_counter() - start
    out["a_ratio"] = out["treebin_8_s"] / out["discretizers_8_s"]
    X8 = y8 = y8_codes = None  # the table goes before the next section

    X20, y20 = make_table(n, 20, seed=1)
    timer = NativeTimer(pipeline._native)
    pipeline._native = timer
    try:
        for label, trend in (("no_trend", None), ("trend", "ascending")):
            timer.seconds = 0.0
            start = time.perf_counter()
            TreeBinner(
                strategy="tree",
                max_n_bins=None,
                min_bin_share=None,
                max_leaf_nodes=32,
                n_jobs=1,
                monotonic_trend=trend,
            ).fit(X20, y20)
            total = time.perf_counter() - start
            out[f"fit_{label}_s"] = total
            out[f"native_{label}_s"] = timer.seconds
            out[f"outside_{label}_s"] = total - timer.seconds
            out[f"b_share_{label}"] = (total - timer.seconds) / total
    finally:
        pipeline._native = timer._native
    out["treebin_file"] = treebin.__file__
    return out


def child_main(n):
    print(json.dumps(one_repetition(n)))


def run_child(pythonpath, n):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", "--n", str(n)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="rows (default 10^6)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--before", help="python/ directory of the code to compare with")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(args.n)
        return

    current = os.path.join(os.path.dirname(HERE), "python")
    versions = {"this checkout": current}
    if args.before:
        versions["before"] = os.path.abspath(args.before)
    print(
        f"n = {args.n}, {args.repeat} repetitions; load average before: "
        f"{os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}"
    )
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    runs = {name: [] for name in versions}
    for _ in range(args.repeat):
        # Each repetition runs every version once, in turn, in a fresh process.
        for name, path in versions.items():
            runs[name].append(run_child(path, args.n))
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())

    def median(name, key):
        return statistics.median(run[key] for run in runs[name])

    for name in versions:
        print(f"\n[{name}] {runs[name][0]['treebin_file']}")
        print(
            f"(a) TreeBinner fit {median(name, 'treebin_8_s'):.3f} s, 8 Discretizers "
            f"trainings {median(name, 'discretizers_8_s'):.3f} s: ratio "
            f"{median(name, 'a_ratio'):.2f}x (target <= 1.15x)"
        )
        for label, target in (("no_trend", 8), ("trend", 12)):
            print(
                f"(b) {label.replace('_', ' '):8s}: fit {median(name, f'fit_{label}_s'):.3f} s, "
                f"native {median(name, f'native_{label}_s'):.3f} s, outside the native call "
                f"{median(name, f'outside_{label}_s'):.3f} s = "
                f"{100 * median(name, f'b_share_{label}'):.1f}% (target <= {target}%)"
            )
    if "before" in versions:
        print("\nratios this checkout / before (median of per-repetition ratios):")
        for key in (
            "treebin_8_s",
            "fit_no_trend_s",
            "fit_trend_s",
            "outside_no_trend_s",
            "outside_trend_s",
        ):
            ratio = statistics.median(
                a[key] / b[key] for a, b in zip(runs["this checkout"], runs["before"])
            )
            print(f"  {key}: {ratio:.3f}")


if __name__ == "__main__":
    main()
