"""How the pre-bin limit of strategy="optimal" trades fit time for information value.

One binary column of 200,000 rows with a smooth, non-monotonic risk; fits with
``max_pre_bins`` of 64 to 1,024 under the default limits (at most 20 bins, each at least 5%)
and under a scorecard's (6 bins, 5%, a trend), repetitions interleaved, median times. Prints
each limit's fit time and information value relative to 256 pre-bins.

    PYTHONPATH=python python benchmarks/bench_pre_bins.py
"""

import statistics
import time

import numpy as np

from treebin import TreeBinner

LIMITS = (64, 128, 256, 512, 1024)
SETTINGS = {
    "defaults": {},
    "scorecard": {"max_n_bins": 6, "min_bin_share": 0.05, "monotonic_trend": "auto"},
}
REPEATS = 5


def main() -> None:
    rng = np.random.default_rng(0)
    n = 200_000
    x = rng.gamma(2.0, 2.0, size=n)
    risk = 1 / (1 + np.exp(-(np.sin(x) + 0.3 * x - 2.0)))
    y = (rng.random(n) < risk).astype(int)
    X = x[:, None]
    for name, params in SETTINGS.items():
        times = {limit: [] for limit in LIMITS}
        iv = {}
        for _ in range(REPEATS):
            for limit in LIMITS:
                binner = TreeBinner(max_pre_bins=limit, **params)
                start = time.perf_counter()
                binner.fit(X, y)
                times[limit].append(time.perf_counter() - start)
                iv[limit] = float(binner.summary()["iv"].iloc[0])
        base_time = statistics.median(times[256])
        print(f"{name}: max_pre_bins, median fit time (ms), time / time at 256, IV, IV / IV at 256")
        for limit in LIMITS:
            t = statistics.median(times[limit])
            print(
                f"  {limit:5d} {t * 1e3:8.1f} {t / base_time:6.2f} {iv[limit]:.5f} "
                f"{iv[limit] / iv[256]:.4f}"
            )


if __name__ == "__main__":
    main()
