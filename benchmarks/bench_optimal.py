"""Time of the exact optimal-partition search on fine pre-bins of a binary target.

Pre-bins: a synthetic credit-like column (200,000 rows, event rate rising with the value, with
noise) cut at its quantiles into n pre-bins; each pre-bin's (non-event, event) weights are what
the search reads. Every configuration is timed side by side with the others (interleaved
repetitions, medians), and printed with its ratio to the scorecard configuration and to its
time budget.

The other sections set `TreeBinner(strategy="optimal")` against optbinning 1.0.0
(benchmarks/requirements.txt) under the same limits, both on one thread:

- ``iv``: per column of the German credit data (examples/data) and per trend, the information
  value of each side's bins, both scored by one formula computed here from the bins' event and
  non-event counts on the training rows;
- ``r2``: per column of scikit-learn's diabetes data (a real target), the share of the target's
  variance explained by each side's bin means;
- ``fit-time``: the whole-table fit against `optbinning.BinningProcess` and against a stable
  argsort of each numeric column plus a factorization of each categorical one, on public
  tables (benchmarks/public_tables.py: 327k flights, 1.4M military staff, 30k credit card
  holders) and on a 327k-row table resampled from the German credit rows.

    .venv/bin/python benchmarks/bench_optimal.py [--sections partition iv r2 fit-time]
        [--repetitions 7] [--quick] [--strategy auto|optimal|tree] [--before PATH]
        [--fit-tables flights military credit_card_default german_credit_resampled]
        [--profile]

``--strategy tree`` (the default when `TreeBinner` has no ``strategy`` parameter) runs today's
greedy bins in place of the optimal ones: ``max_leaf_nodes=6`` then the merges.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

import numpy as np
from side_by_side import (
    categorical_columns,
    median_ratio,
    print_profile,
    sort_and_factorize,
    time_interleaved,
)

from treebin import _native


def quantile_pre_bins(n_pre_bins: int, n_rows: int = 200_000, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x = rng.gamma(2.0, 1.0, n_rows)
    logit = -2.5 + 0.8 * np.sqrt(x) + 0.3 * np.sin(3 * x) + rng.normal(0, 1.0, n_rows)
    y = rng.uniform(size=n_rows) < 1 / (1 + np.exp(-logit))
    edges = np.quantile(x, np.linspace(0, 1, n_pre_bins + 1)[1:-1])
    bins = np.searchsorted(edges, x, side="right")
    events = np.bincount(bins, weights=y, minlength=n_pre_bins)
    weights = np.bincount(bins, minlength=n_pre_bins).astype(np.float64)
    return np.column_stack([weights - events, events])


SCORECARD = {
    "max_n_bins": 6,
    "min_share": 0.05,
    "monotonic_trend": "ascending",
    "min_event_rate_diff": 0.02,
}

# name -> (pre-bins, limits, budget in seconds or None)
CONFIGURATIONS = {
    "1024 pre-bins, scorecard": (1024, SCORECARD, 0.050),
    "1024 pre-bins, scorecard + max_pvalue=0.05": (1024, {**SCORECARD, "max_pvalue": 0.05}, 1.0),
    "1024 pre-bins, scorecard, trend 'peak'": (
        1024,
        {**SCORECARD, "monotonic_trend": "peak"},
        None,
    ),
    "1024 pre-bins, scorecard, trend 'auto'": (
        1024,
        {**SCORECARD, "monotonic_trend": "auto"},
        None,
    ),
    "1024 pre-bins, no limit at all": (1024, {}, None),
    "512 pre-bins, scorecard": (512, SCORECARD, None),
    "256 pre-bins, scorecard": (256, SCORECARD, None),
}


def run(pre_bins: np.ndarray, limits: dict) -> dict:
    limits = dict(limits)
    share = limits.pop("min_share", 0.0)
    return _native.optimal_partition(
        "binary", pre_bins, min_bin_weight=share * pre_bins.sum(), **limits
    )


def partition_section(repetitions: int) -> None:
    pre_bins = {n: quantile_pre_bins(n) for n in {c[0] for c in CONFIGURATIONS.values()}}
    times: dict[str, list[float]] = {name: [] for name in CONFIGURATIONS}
    # The search runs on the calling thread: its CPU time is what it costs, whatever else the
    # machine is doing; the wall time is what a user waits.
    cpu_times: dict[str, list[float]] = {name: [] for name in CONFIGURATIONS}
    results = {}
    for _ in range(repetitions):
        for name, (n, limits, _budget) in CONFIGURATIONS.items():
            start, cpu_start = time.perf_counter(), time.process_time()
            results[name] = run(pre_bins[n], limits)
            times[name].append(time.perf_counter() - start)
            cpu_times[name].append(time.process_time() - cpu_start)
    reference = float(np.median(times["1024 pre-bins, scorecard"]))
    print(
        f"Optimal partition of a binary target's pre-bins, median of {repetitions}, "
        f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs"
    )
    print(
        f"  {'configuration':<46} {'time':>10} {'CPU time':>10} {'vs scorecard':>13}"
        f" {'vs budget':>10} {'bins':>5} {'IV':>8}"
    )
    for name, samples in times.items():
        median = float(np.median(samples))
        budget = CONFIGURATIONS[name][2]
        versus_budget = f"{median / budget:9.2f}x" if budget else f"{'':>10}"
        result = results[name]
        cpu = float(np.median(cpu_times[name]))
        print(
            f"  {name:<46} {median * 1e3:7.1f} ms {cpu * 1e3:7.1f} ms"
            f" {median / reference:12.2f}x {versus_budget}"
            f" {len(result.starts):5d} {result.objective:8.4f}"
        )


# -- optimal bins against optbinning ------------------------------------------------------

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

# treebin's side of the limits `OptimalBinning(max_n_bins=6, min_bin_size=0.05)` sets.
TREEBIN_LIMITS = {
    "optimal": {"strategy": "optimal", "max_n_bins": 6, "min_bin_share": 0.05},
    # Today's greedy bins under the same limits: six leaves, then the share and trend merges.
    "tree": {"max_leaf_nodes": 6, "min_bin_share": 0.05},
}
OPTBINNING_LIMITS = {"max_n_bins": 6, "min_bin_size": 0.05}

# trend -> (TreeBinner's monotonic_trend, optbinning's). treebin's "auto" picks ascending or
# descending, which is optbinning's "auto_asc_desc"; optbinning's own "auto" may also choose a
# peak, a valley, convex or concave.
TRENDS = {
    "none": (None, None),
    "auto": ("auto", "auto_asc_desc"),
    "ascending": ("ascending", "ascending"),
    "descending": ("descending", "descending"),
    "peak": ("peak", "peak"),
    "valley": ("valley", "valley"),
}

# Both sides' ratios count as "at least optbinning" within this relative rounding: the same
# partition scored twice sums its bins in another order.
TIE = 1e-9


def resolve_strategy(requested: str) -> str:
    from treebin import TreeBinner

    has_optimal = "strategy" in TreeBinner().get_params()
    if requested == "auto":
        return "optimal" if has_optimal else "tree"
    if requested == "optimal" and not has_optimal:
        raise SystemExit("this TreeBinner has no strategy parameter: run with --strategy tree")
    return requested


def describe_treebin(strategy: str) -> str:
    limits = ", ".join(f"{k}={v!r}" for k, v in TREEBIN_LIMITS[strategy].items())
    note = "" if strategy == "optimal" else "  (greedy stand-in: no strategy='optimal' run)"
    return f"TreeBinner({limits}, n_jobs=1){note}"


def print_load() -> None:
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"  uptime: {uptime}")


def information_value(bins: np.ndarray, y: np.ndarray) -> float:
    """IV of the partition `bins` of the rows: sum over bins of (share of non-events - share
    of events) * ln(share of non-events / share of events). Every bin given holds rows; one with
    no events or no non-events gets 0.5 added to both counts, and the shares are taken over the
    smoothed totals."""
    _, codes = np.unique(bins, return_inverse=True)
    rows = np.bincount(codes).astype(np.float64)
    events = np.bincount(codes, weights=y.astype(np.float64))
    non_events = rows - events
    pure = (events == 0) | (non_events == 0)
    events = np.where(pure, events + 0.5, events)
    non_events = np.where(pure, non_events + 0.5, non_events)
    share_events = events / events.sum()
    share_non_events = non_events / non_events.sum()
    return float(
        np.sum((share_non_events - share_events) * np.log(share_non_events / share_events))
    )


def explained_share(bins: np.ndarray, y: np.ndarray) -> float:
    """R² of the bin means: between-bin sum of squares over the total sum of squares."""
    _, codes = np.unique(bins, return_inverse=True)
    rows = np.bincount(codes)
    means = np.bincount(codes, weights=y) / rows
    between = np.sum(rows * (means - y.mean()) ** 2)
    return float(between / np.sum((y - y.mean()) ** 2))


def treebin_bins(column, y, limits: dict, trend, baseline=None, **options) -> np.ndarray:
    from treebin import TreeBinner

    X = column.to_frame()
    params = dict(limits, monotonic_trend=trend, n_jobs=1, **options)
    if baseline is not None:
        return baseline.fit_transform(params, X, y)
    return TreeBinner(**params).fit(X, y).transform(X)[:, 0]


_BASELINE_WORKER = """
import pickle, sys, time
from treebin import TreeBinner
source, sink = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = source.read(8)
    if not head:
        break
    params, X, y, X_out = pickle.loads(source.read(int.from_bytes(head, "little")))
    try:
        start, start_cpu = time.perf_counter(), time.process_time()
        binner = TreeBinner(**params).fit(X, y)
        timing = (time.perf_counter() - start, time.process_time() - start_cpu)
        reply = (timing, None if X_out is None else binner.transform(X_out)[:, 0], None)
    except ValueError as error:
        reply = (None, None, str(error))
    data = pickle.dumps(reply)
    sink.write(len(data).to_bytes(8, "little"))
    sink.write(data)
    sink.flush()
"""


class BaselineBinner:
    """`TreeBinner` of another source tree (its python/ folder, compiled module included),
    run in a worker process of its own: two builds of the compiled module cannot share one
    process."""

    def __init__(self, path: str):
        ours = str(Path(__file__).resolve().parents[1] / "python")
        rest = [
            entry
            for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if entry and Path(entry).resolve() != Path(ours).resolve()
        ]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([path, *rest]))
        self._process = subprocess.Popen(
            [sys.executable, "-W", "ignore", "-c", _BASELINE_WORKER],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )

    def _ask(self, params: dict, X, y, X_out):
        import pickle

        data = pickle.dumps((params, X, y, X_out))
        self._process.stdin.write(len(data).to_bytes(8, "little"))
        self._process.stdin.write(data)
        self._process.stdin.flush()
        size = int.from_bytes(self._process.stdout.read(8), "little")
        timing, bins, error = pickle.loads(self._process.stdout.read(size))
        if error is not None:
            raise ValueError(error)
        return timing, bins

    def fit_transform(self, params: dict, X, y, X_out=None) -> np.ndarray:
        """The bin of each row of `X_out` (default `X`) under a fit on X, y."""
        return self._ask(params, X, y, X if X_out is None else X_out)[1]

    def timed_fit(self, params: dict, X, y) -> tuple[float, float]:
        """Wall and CPU seconds of one fit, measured in the worker."""
        return self._ask(params, X, y, None)[0]


def baseline_binner(path: str | None) -> BaselineBinner | None:
    return None if path is None else BaselineBinner(path)


def optbinning_bins(column, y, trend, categorical: bool, continuous: bool = False):
    from optbinning import ContinuousOptimalBinning, OptimalBinning

    kind = ContinuousOptimalBinning if continuous else OptimalBinning
    x = column.to_numpy()
    binning = kind(
        name=str(column.name),
        dtype="categorical" if categorical else "numerical",
        monotonic_trend=trend,
        **OPTBINNING_LIMITS,
    ).fit(x, y)
    if binning.status != "OPTIMAL":
        print(f"    optbinning {column.name}, trend {trend}: solver status {binning.status}")
    # Bin positions, the special and missing bins included.
    return binning.transform(x, metric="indices")


def ratio(ours: float, theirs: float) -> float:
    # Both sides a single bin (a trend against the data, a column of one category) score 0.
    if theirs == 0:
        return 1.0 if ours == 0 else float("inf")
    return ours / theirs


def print_ratio_summary(ratios: list[float], what: str) -> None:
    ratios = np.asarray(ratios)
    at_least = int(np.sum(ratios >= 1 - TIE))
    print(
        f"  {what} treebin / optbinning over {len(ratios)} cases: mean {ratios.mean():.4f}, "
        f"min {ratios.min():.4f}, max {ratios.max():.4f}; treebin >= optbinning on "
        f"{at_least} of {len(ratios)} (ties within {TIE:g} relative)"
    )


def iv_section(strategy: str) -> None:
    import pandas as pd
    from datasets import load_german_credit

    X, y = load_german_credit()
    y = y.to_numpy()
    limits = TREEBIN_LIMITS[strategy]
    print(
        f"\nInformation value on the German credit data ({len(X)} rows, target 'bad'), "
        f"both partitions scored by one formula from their bins' counts"
    )
    print(f"  treebin: {describe_treebin(strategy)}")
    print("  optbinning: OptimalBinning(max_n_bins=6, min_bin_size=0.05, monotonic_trend=...)")
    print(f"  {'column':<56} {'trend':<10} {'IV optbinning':>13} {'IV treebin':>11} {'ratio':>7}")
    ratios = {"numeric": [], "categorical": []}
    for name in X.columns:
        categorical = not pd.api.types.is_numeric_dtype(X[name])
        # Grouping categories by contiguous runs of their event-rate order gives rates in
        # that order: a trend adds nothing there.
        trends = ["none"] if categorical else list(TRENDS)
        for trend in trends:
            ours, theirs = TRENDS[trend]
            iv_opt = information_value(optbinning_bins(X[name], y, theirs, categorical), y)
            iv_tb = information_value(treebin_bins(X[name], y, limits, ours), y)
            ratios["categorical" if categorical else "numeric"].append(ratio(iv_tb, iv_opt))
            print(
                f"  {name[:56]:<56} {trend:<10} {iv_opt:13.4f} {iv_tb:11.4f}"
                f" {ratio(iv_tb, iv_opt):7.4f}"
            )
    for kind, values in ratios.items():
        print_ratio_summary(values, f"{kind} columns:")
    print_ratio_summary(ratios["numeric"] + ratios["categorical"], "all columns:")


def r2_section(strategy: str) -> None:
    from sklearn.datasets import load_diabetes

    data = load_diabetes(as_frame=True)
    X, y = data.data, data.target.to_numpy(dtype=np.float64)
    limits = TREEBIN_LIMITS[strategy]
    print(
        f"\nR² of bin means on scikit-learn's diabetes data ({len(X)} rows, target "
        f"'progression', real)"
    )
    # The target holds whole numbers only, so it is declared continuous.
    print(f"  treebin: {describe_treebin(strategy)}, target_type='continuous'")
    print(
        "  optbinning: ContinuousOptimalBinning(max_n_bins=6, min_bin_size=0.05, "
        "monotonic_trend=...)"
    )
    print(f"  {'column':<8} {'trend':<6} {'R² optbinning':>13} {'R² treebin':>11} {'ratio':>7}")
    ratios = []
    for name in X.columns:
        for trend in ("none", "auto"):
            ours, theirs = TRENDS[trend]
            r2_opt = explained_share(
                optbinning_bins(X[name], y, theirs, categorical=False, continuous=True), y
            )
            r2_tb = explained_share(
                treebin_bins(X[name], y, limits, ours, target_type="continuous"), y
            )
            ratios.append(ratio(r2_tb, r2_opt))
            print(
                f"  {name:<8} {trend:<6} {r2_opt:13.4f} {r2_tb:11.4f} {ratio(r2_tb, r2_opt):7.4f}"
            )
    print_ratio_summary(ratios, "R²")


FIT_NUMERIC = [
    "duration_in_month",
    "credit_amount",
    "installment_rate_in_percentage_of_disposable_income",
    "present_residence_since",
    "age_in_years",
    "number_of_existing_credits_at_this_bank",
]
FIT_CATEGORICAL = ["status_of_existing_checking_account", "purpose"]


def resampled_credit_table(n_rows: int, seed: int = 0):
    from datasets import load_german_credit

    X, y = load_german_credit()
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, len(X), n_rows)
    table = X.iloc[rows][FIT_NUMERIC + FIT_CATEGORICAL].reset_index(drop=True)
    for name in FIT_NUMERIC:
        # The columns hold whole numbers; noise of less than half a unit breaks the ties and
        # keeps the order of the original values.
        table[name] = table[name].to_numpy(dtype=np.float64) + rng.uniform(-0.25, 0.25, n_rows)
    return table, y.to_numpy()[rows]


# table -> least optbinning / treebin ratio of the whole-table fit's wall time (None: no goal)
FIT_TIME_GOALS = {
    "flights": 12.0,
    "military": 20.0,
    "credit_card_default": 10.0,
    "german_credit_resampled": None,
}
# Most treebin / (stable argsort of each numeric column + factorization of each categorical one).
SORT_GOAL = 1.5


def fit_time_table(name: str, quick: bool, seed: int = 0):
    """(description, X, y) of a table of the fit-time section; with `quick`, a tenth of its
    rows drawn without replacement (32,700 rows for the resampled German credit table)."""
    from public_tables import FIT_TIME_TABLES

    if name == "german_credit_resampled":
        n_rows = 32_700 if quick else 327_000
        X, y = resampled_credit_table(n_rows, seed)
        description = (
            f"{len(FIT_NUMERIC) + len(FIT_CATEGORICAL)} columns of the German credit rows "
            f"resampled, uniform noise in [-0.25, 0.25) added to the numbers"
        )
        return description, X, y
    X, y = FIT_TIME_TABLES[name]()
    description = FIT_TIME_TABLES[name].__doc__.split(";")[0].strip()
    if quick:
        rows = np.sort(np.random.default_rng(seed).choice(len(X), len(X) // 10, replace=False))
        X, y = X.iloc[rows].reset_index(drop=True), y[rows]
        description += ", a tenth of its rows"
    return " ".join(description.split()), X, y


def fit_time_section(
    strategy: str,
    tables: list[str],
    quick: bool,
    repetitions: int,
    before=None,
    profile: bool = False,
) -> None:
    from optbinning import BinningProcess

    from treebin import TreeBinner

    print(
        f"\nWhole-table fit, one thread, median of {repetitions} interleaved repetitions "
        f"(ratios: median of the per-repetition ratios)"
    )
    print(f"  treebin: {describe_treebin(strategy)}")
    print(
        "  optbinning: BinningProcess(columns, categorical_variables=[categorical columns], "
        "max_n_bins=6, min_bin_size=0.05, n_jobs=1)"
    )
    print(
        '  sort: np.argsort(column, kind="stable") of each numeric column + '
        "pandas.factorize(column) of each categorical one (string or boolean)"
    )
    if before is not None:
        print(
            "  after / before: this tree's TreeBinner and the baseline's, each fit timed in a "
            "worker process of its own source tree"
        )
        after = BaselineBinner(str(Path(__file__).resolve().parents[1] / "python"))
    print_load()
    summary = []
    for table_name in tables:
        description, X, y = fit_time_table(table_name, quick)
        categorical = categorical_columns(X)
        contenders = {
            "treebin": lambda: TreeBinner(**TREEBIN_LIMITS[strategy], n_jobs=1).fit(X, y),
            "optbinning": lambda: BinningProcess(
                list(X.columns),
                categorical_variables=categorical,
                **OPTBINNING_LIMITS,
                n_jobs=1,
            ).fit(X, y),
            "sort": lambda: sort_and_factorize(X, categorical),
        }
        if before is not None:
            # Both sides timed alike: each fit in a worker process of its source tree, which
            # reads the table unpickled.
            for side, binner in (("after", after), ("before", before)):
                contenders[side] = partial(
                    binner.timed_fit, dict(TREEBIN_LIMITS[strategy], n_jobs=1), X, y
                )
                contenders[f"{side}, defaults"] = partial(binner.timed_fit, {"n_jobs": 1}, X, y)
        wall, cpu = time_interleaved(contenders, repetitions)
        n_numeric = X.shape[1] - len(categorical)
        print(
            f"\n  {table_name}: {len(X):,} rows, {X.shape[1]} columns ({n_numeric} numeric, "
            f"{len(categorical)} categorical: {', '.join(map(str, categorical)) or 'none'}), "
            f"event rate {np.mean(y):.3f}"
        )
        print(f"    {description}")
        for name in contenders:
            print(
                f"    {name:<18} {np.median(wall[name]):9.3f} s  (CPU time / wall time "
                f"{np.median(np.divide(cpu[name], wall[name])):.2f})"
            )
        goal = FIT_TIME_GOALS[table_name]
        speed_up = median_ratio(wall["optbinning"], wall["treebin"])
        over_sort = median_ratio(wall["treebin"], wall["sort"])
        print(
            f"    optbinning / treebin: {speed_up:.1f}x wall, "
            f"{median_ratio(cpu['optbinning'], cpu['treebin']):.1f}x CPU"
            + ("" if goal is None else f"  (goal: at least {goal:g}x)")
        )
        print(
            f"    treebin / sort: {over_sort:.1f}x wall, "
            f"{median_ratio(cpu['treebin'], cpu['sort']):.1f}x CPU  (goal: at most {SORT_GOAL:g}x)"
        )
        if before is not None:
            for ours, theirs in (("after", "before"), ("after, defaults", "before, defaults")):
                print(
                    f"    {ours} / {theirs}: {median_ratio(wall[ours], wall[theirs]):.3f}x "
                    f"wall, {median_ratio(cpu[ours], cpu[theirs]):.3f}x CPU"
                )
        if profile:
            print_profile(contenders["treebin"])
        summary.append(
            (table_name, len(X), n_numeric, len(categorical), wall, speed_up, goal, over_sort)
        )
    # On a busy machine a short fit loses a larger share of its wall time to other jobs; the
    # CPU time ratios above (each side runs on one thread) show the ratios without that wait.
    print(
        f"\n  {'table':<24} {'rows':>10} {'num/cat':>7} {'treebin s':>10} "
        f"{'optbinning s':>12} {'ratio':>6} {'goal':>5} {'sort s':>8} {'ratio':>6} {'goal':>5}"
        + (f" {'after s':>8} {'before s':>8} {'after/before':>12}" if before is not None else "")
    )
    for table_name, n_rows, n_numeric, n_categorical, wall, speed_up, goal, over_sort in summary:
        kinds = f"{n_numeric}/{n_categorical}"
        shown_goal = "" if goal is None else f">={goal:g}"
        line = (
            f"  {table_name:<24} {n_rows:>10,} {kinds:>7} {np.median(wall['treebin']):10.3f} "
            f"{np.median(wall['optbinning']):12.3f} {speed_up:5.1f}x {shown_goal:>5} "
            f"{np.median(wall['sort']):8.3f} {over_sort:5.1f}x {'<=' + format(SORT_GOAL, 'g'):>5}"
        )
        if before is not None:
            line += (
                f" {np.median(wall['after']):8.3f} {np.median(wall['before']):8.3f}"
                f" {median_ratio(wall['after'], wall['before']):11.2f}x"
            )
        print(line)
    print_load()


def public_iv_section(tables: list[str], max_categories_peer: int, before=None) -> None:
    """Per column of public tables: IV with the default pre-bins, with 4,096 pre-bins, and
    optbinning's, under the same limits (6 bins, each at least 5%); with `before` (a
    baseline TreeBinner), its IV under the default pre-bins too."""
    import pandas as pd
    from public_tables import TABLES

    limits = TREEBIN_LIMITS["optimal"]
    print(
        "\nInformation value per column of public tables, both sides under "
        "max_n_bins=6 and 5% least bin share, scored by one formula from the bins' counts"
    )
    print(
        f"  {'table':<14} {'column':<30} {'trend':<5} {'distinct':>8} {'IV peer':>8}"
        f" {'IV':>8} {'IV 4096':>8} {'before':>8} {'/peer':>7} {'/4096':>7}"
    )
    peer_ratios, fine_ratios, before_ratios, skipped, peer_kinds = [], [], [], [], []
    for table_name in tables:
        X, y = TABLES[table_name]()
        for name in X.columns:
            column = X[name]
            categorical = not pd.api.types.is_numeric_dtype(column)
            distinct = column.nunique()
            if distinct < 2:
                continue
            for trend in ["none"] if categorical else ["none", "auto"]:
                ours, theirs = TRENDS[trend]
                iv_new = information_value(treebin_bins(column, y, limits, ours), y)
                iv_fine = information_value(
                    treebin_bins(column, y, limits, ours, max_pre_bins=4096), y
                )
                iv_before = float("nan")
                if before is not None:
                    try:
                        iv_before = information_value(
                            treebin_bins(column, y, limits, ours, baseline=before), y
                        )
                        before_ratios.append(ratio(iv_new, iv_before))
                    except ValueError as error:  # a column the baseline cannot fit
                        print(f"    baseline failed: {str(error)[:80]}")
                if categorical and distinct > max_categories_peer:
                    skipped.append(f"{table_name}.{name}")
                    iv_peer = float("nan")
                else:
                    iv_peer = information_value(optbinning_bins(column, y, theirs, categorical), y)
                    peer_ratios.append(ratio(iv_new, iv_peer))
                    peer_kinds.append("categorical" if categorical else "numeric")
                fine_ratios.append(ratio(iv_new, iv_fine))
                print(
                    f"  {table_name:<14} {str(name)[:30]:<30} {trend:<5} {distinct:8d}"
                    f" {iv_peer:8.4f} {iv_new:8.4f} {iv_fine:8.4f} {iv_before:8.4f}"
                    f" {ratio(iv_new, iv_peer):7.4f} {ratio(iv_new, iv_fine):7.4f}",
                    flush=True,
                )
    peer = np.asarray(peer_ratios)
    finite = peer[np.isfinite(peer)]
    print_ratio_summary(list(finite), "IV (cases where optbinning's IV > 0)")
    for kind in ("numeric", "categorical"):
        of_kind = peer[(np.asarray(peer_kinds) == kind) & np.isfinite(peer)]
        print_ratio_summary(list(of_kind), f"  {kind} columns:")
        print(f"    more than 0.5% below optbinning: {int(np.sum(of_kind < 0.995))}")
    print(
        f"  cases where optbinning's IV is 0 and treebin's is not: "
        f"{int(np.sum(~np.isfinite(peer)))}; more than 0.5% below optbinning: "
        f"{int(np.sum(peer < 0.995))} of {peer.size}"
    )
    fine = np.asarray(fine_ratios)
    print(
        f"  IV / IV with 4,096 pre-bins over {fine.size} cases: mean {fine.mean():.4f}, "
        f"min {fine.min():.4f}; more than 0.5% below: {int(np.sum(fine < 0.995))}"
    )
    if before_ratios:
        versus = np.asarray(before_ratios)
        versus = versus[np.isfinite(versus)]
        print(
            f"  IV / IV before over {versus.size} cases: mean {versus.mean():.4f}, min "
            f"{versus.min():.4f}, max {versus.max():.4f}"
        )
    if skipped:
        print(
            f"  optbinning not run on (more than {max_categories_peer} categories): "
            f"{', '.join(skipped)}"
        )


# (table, column): the categorical columns of many categories in the public tables.
HIGH_CARDINALITY = [
    ("loans", "emp_title"),
    ("loans", "state"),
    ("loans", "sub_grade"),
    ("lending_club", "addr_state"),
    ("lending_club", "sub_grade"),
    ("telecom_churn", "state"),
]


def held_out_section(folds: int = 5, shuffles: int = 10, before=None) -> None:
    """Held-out IV of high-cardinality categorical columns: bins fitted on four folds, the
    IV of the fifth fold's rows in those bins (unseen categories in the missing bin on
    both sides), the mean over the folds, then over `shuffles` shuffles of the rows into
    folds (one split of a column with a few hundred events moves either side by 10-20%)."""
    from public_tables import TABLES
    from sklearn.model_selection import StratifiedKFold

    limits = TREEBIN_LIMITS["optimal"]
    print(
        f"\nHeld-out IV of high-cardinality categorical columns, {folds}-fold (bins fitted "
        f"on {folds - 1} folds, IV of the held-out fold in them) over {shuffles} shuffles of "
        f"the rows, max_n_bins=6, 5% least bin share; in-sample IV beside; the out ratio is "
        f"ours / the peer's of the means, with the least and greatest ratio of one shuffle"
    )
    print(
        f"  {'table.column':<24} {'categories':>10} {'peer in':>8} {'peer out':>8}"
        f" {'ours in':>8} {'ours out':>8}"
        + (f" {'before out':>10}" if before else "")
        + f" {'out ratio':>9} {'shuffles':>13}"
    )
    ratios = []
    for table_name, name in HIGH_CARDINALITY:
        X, y = TABLES[table_name]()
        column = X[name].astype(object)
        # per side, the mean held-out IV of each shuffle
        sides = {"peer": [], "ours": [], "before": []}
        in_sample = {"peer": [], "ours": []}
        for shuffle in range(shuffles):
            fold_ivs = {"peer": [], "ours": [], "before": []}
            splitter = StratifiedKFold(folds, shuffle=True, random_state=shuffle)
            for train, test in splitter.split(np.zeros(len(y)), y):
                fold_ivs_of_split(column, y, train, test, name, limits, before, fold_ivs, in_sample)
            for side, values in fold_ivs.items():
                if values:
                    sides[side].append(float(np.mean(values)))
        means = {
            side: float(np.mean(values)) if values else float("nan")
            for side, values in sides.items()
        }
        ratios.append(ratio(means["ours"], means["peer"]))
        per_shuffle = [ratio(o, p) for o, p in zip(sides["ours"], sides["peer"])]
        print(
            f"  {table_name + '.' + name:<24} {column.nunique():10d}"
            f" {np.mean(in_sample['peer']):8.4f} {means['peer']:8.4f}"
            f" {np.mean(in_sample['ours']):8.4f} {means['ours']:8.4f}"
            + (f" {means['before']:10.4f}" if before else "")
            + f" {ratios[-1]:9.4f} {min(per_shuffle):6.3f}-{max(per_shuffle):.3f}",
            flush=True,
        )
    print_ratio_summary(ratios, "held-out IV")


def fold_ivs_of_split(column, y, train, test, name, limits, before, fold_ivs, in_sample) -> None:
    """Appends the held-out IV of one fold to `fold_ivs` per side (and the in-sample IV of
    ours and the peer's to `in_sample`)."""
    from optbinning import OptimalBinning

    from treebin import TreeBinner

    fit_column, test_column = column.iloc[train], column.iloc[test]
    if before is not None:
        try:
            held_out = before.fit_transform(
                dict(limits, n_jobs=1), fit_column.to_frame(), y[train], test_column.to_frame()
            )
            fold_ivs["before"].append(information_value(held_out, y[test]))
        except ValueError:  # the baseline cannot fit this column
            pass
    binner = TreeBinner(**limits, n_jobs=1).fit(fit_column.to_frame(), y[train])
    fold_ivs["ours"].append(
        information_value(binner.transform(test_column.to_frame())[:, 0], y[test])
    )
    in_sample["ours"].append(
        information_value(binner.transform(fit_column.to_frame())[:, 0], y[train])
    )
    peer = OptimalBinning(name=name, dtype="categorical", **OPTBINNING_LIMITS)
    peer.fit(fit_column.to_numpy(), y[train])
    fold_ivs["peer"].append(
        information_value(peer.transform(test_column.to_numpy(), metric="indices"), y[test])
    )
    in_sample["peer"].append(
        information_value(peer.transform(fit_column.to_numpy(), metric="indices"), y[train])
    )


SECTIONS = ("partition", "iv", "r2", "fit-time", "public-iv", "held-out")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", nargs="+", choices=SECTIONS, default=list(SECTIONS))
    parser.add_argument(
        "--repetitions",
        type=int,
        default=None,
        help="repetitions of the timed sections (7 partition, 5 fit-time)",
    )
    parser.add_argument(
        "--shuffles",
        type=int,
        default=10,
        help="shuffles of the rows into folds of the held-out section (10)",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a tenth of the rows of the whole-table fit's tables, fewer repetitions",
    )
    parser.add_argument(
        "--profile",
        action="store_true",
        help="after the fit times of each table, the cProfile of one treebin fit",
    )
    parser.add_argument(
        "--fit-tables",
        nargs="+",
        choices=list(FIT_TIME_GOALS),
        default=list(FIT_TIME_GOALS),
        help="tables of the fit-time section",
    )
    parser.add_argument(
        "--strategy",
        choices=("auto", "optimal", "tree"),
        default="auto",
        help="treebin's bins: 'auto' is 'optimal' when TreeBinner has it",
    )
    parser.add_argument(
        "--before", default=None, help="python/ folder of a baseline treebin, set beside this one"
    )
    parser.add_argument(
        "--tables",
        nargs="+",
        default=None,
        help="public tables of the public-iv and held-out sections",
    )
    parser.add_argument(
        "--max-categories-peer",
        type=int,
        default=1000,
        help="optbinning is not run on categorical columns with more",
    )
    arguments = parser.parse_args()
    if arguments.tables is None:
        from public_tables import TABLES

        arguments.tables = list(TABLES)
    strategy = resolve_strategy(arguments.strategy)
    if "partition" in arguments.sections:
        partition_section(arguments.repetitions or (3 if arguments.quick else 7))
    if "iv" in arguments.sections:
        iv_section(strategy)
    if "r2" in arguments.sections:
        r2_section(strategy)
    if "public-iv" in arguments.sections:
        public_iv_section(
            arguments.tables, arguments.max_categories_peer, baseline_binner(arguments.before)
        )
    if "held-out" in arguments.sections:
        held_out_section(shuffles=arguments.shuffles, before=baseline_binner(arguments.before))
    if "fit-time" in arguments.sections:
        fit_time_section(
            strategy,
            arguments.fit_tables,
            arguments.quick,
            arguments.repetitions or 5,
            baseline_binner(arguments.before),
            arguments.profile,
        )


if __name__ == "__main__":
    main()
