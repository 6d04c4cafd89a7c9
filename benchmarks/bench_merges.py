"""Merge plans of many bins: the incremental plans of treebin against the straightforward
ones kept as the tests' oracle (tests/treebin/_merge_reference.py).

Each section prints, per number of bins, the median time of each contender over interleaved
repetitions (each repetition runs every contender once, in turn) and the ratios; the
straightforward plans grow with the square of the bins.

- ``plans``: trend and minimum-share plans against the straightforward ones, 250 to 2,000 bins.
- ``categories``: minimum-share groups of 1,000 / 4,000 / 16,000 categories (binary target and
  one real output), against the straightforward grouping (only up to ``--reference-up-to``
  categories: it takes about 45 s at 4,000 and grows with the square) and against the
  vectorised pass that finds the closest group among all groups at each merge (what a binary
  target or a real output used before, and what several classes or outputs still use).
- ``ordered``: minimum-share plans (5%) of 10,000 / 40,000 adjacent bins of a few rows each,
  as an unlimited tree leaves them: the steps on Python floats (one or two target columns)
  against the steps on NumPy rows (what they used before, and what three or more columns
  still use); both give the same plan.
- ``capped``: the cap on the number of bins (``max_n_bins=4``) over 2,000 / 8,000 / 32,000
  adjacent bins (binary target), the heap of pair losses against the straightforward merge
  that recomputes every pair's loss after each merge (only up to 8,000 bins).

    PYTHONPATH=python .venv/bin/python benchmarks/bench_merges.py [--repetitions 3]
        [--sections plans categories ordered capped] [--reference-up-to 4000]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "treebin"))

import _merge_reference as reference  # noqa: E402

from treebin import _merge_plans as incremental  # noqa: E402


def cases(n_bins: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    weights = rng.integers(1, 50, n_bins).astype(np.float64)
    events = np.minimum(weights, rng.integers(0, 30, n_bins)).astype(np.float64)
    share = 0.2
    return {
        "peak": lambda m: m.trend_merge_plan(weights, events, "peak", binary=True),
        "valley (real)": lambda m: m.trend_merge_plan(
            weights, events * 1.5, "valley", binary=False
        ),
        "min_bin_share": lambda m: m.small_bin_merge_plan(weights, events, share, weights.sum()),
        "min_bin_share (categories)": lambda m: m.small_unordered_bin_groups(
            weights, events, share, weights.sum()
        ),
    }


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def interleaved_medians(runs: dict, repetitions: int, same_result=None) -> dict:
    """The median time of each run over interleaved repetitions; `same_result(results)`, when
    given, checks each repetition's results against each other."""
    times = {label: [] for label in runs}
    for _ in range(repetitions):
        results = {}
        for label, run in runs.items():
            elapsed, results[label] = timed(run)
            times[label].append(elapsed)
        if same_result is not None:
            same_result(results)
    return {label: statistics.median(values) for label, values in times.items()}


def plans_section(repetitions: int) -> None:
    print(f"{'case':28} {'bins':>6} {'straightforward':>16} {'incremental':>12} {'ratio':>8}")
    for n_bins in (250, 500, 1000, 2000):
        for name, run in cases(n_bins).items():
            times = {"reference": [], "incremental": []}
            for _ in range(repetitions):
                for label, module in (("reference", reference), ("incremental", incremental)):
                    elapsed, plan = timed(lambda: run(module))
                    times[label].append(elapsed)
                    if label == "reference":
                        expected = plan
                    else:
                        assert plan.tolist() == expected.tolist(), name
            slow = statistics.median(times["reference"])
            fast = statistics.median(times["incremental"])
            print(f"{name:28} {n_bins:>6} {slow:>15.3f}s {fast:>11.4f}s {slow / fast:>7.0f}x")


def category_counts(n_categories: int, seed: int = 0):
    """Per-category weights, class weights and sums of a real target, about 20 rows a
    category as in a column of 40,000 rows and 2,000 categories."""
    rng = np.random.default_rng(seed)
    weights = rng.integers(1, 40, n_categories).astype(np.float64)
    events = rng.binomial(weights.astype(np.int64), 0.3).astype(np.float64)
    classes = np.column_stack([weights - events, events])
    sums = weights * rng.normal(size=n_categories)
    return weights, classes, sums


def categories_section(repetitions: int, reference_up_to: int) -> None:
    share = 0.2
    print(
        f"{'target':8} {'categories':>10} {'straightforward':>16} {'vectorised':>11} "
        f"{'n log n':>9} {'straightf./n log n':>19} {'vectorised/n log n':>19}"
    )
    for n_categories in (1_000, 4_000, 16_000):
        weights, classes, sums = category_counts(n_categories)
        total = float(weights.sum())
        contenders = {
            "binary": {
                "straightforward": lambda: reference.small_unordered_bin_groups(
                    weights, classes, share, total, binary=True
                ),
                # Before: the sum over both class rates, by a pass over all groups per merge.
                "vectorised": lambda: incremental.small_unordered_bin_groups(
                    weights, classes, share, total
                ),
                "n log n": lambda: incremental.small_unordered_bin_groups(
                    weights, classes, share, total, binary=True
                ),
            },
            "real": {
                "straightforward": lambda: reference.small_unordered_bin_groups(
                    weights, sums, share, total
                ),
                "vectorised": lambda: incremental._vectorised_groups(
                    weights, sums[:, None], share, total
                ),
                "n log n": lambda: incremental.small_unordered_bin_groups(
                    weights, sums, share, total
                ),
            },
        }
        for target, runs in contenders.items():
            if n_categories > reference_up_to:
                runs.pop("straightforward")

            def same_groups(results, target=target, n_categories=n_categories):
                if "straightforward" in results:
                    assert results["straightforward"].tolist() == results["n log n"].tolist(), (
                        target,
                        n_categories,
                    )

            median = interleaved_medians(runs, repetitions, same_groups)
            fast = median["n log n"]
            slow = median.get("straightforward")
            slow_text = f"{slow:>15.3f}s" if slow is not None else f"{'-':>16}"
            slow_ratio = f"{slow / fast:>18.0f}x" if slow is not None else f"{'-':>19}"
            print(
                f"{target:8} {n_categories:>10} {slow_text} {median['vectorised']:>10.3f}s "
                f"{fast:>8.4f}s {slow_ratio} {median['vectorised'] / fast:>18.1f}x",
                flush=True,
            )


def ordered_section(repetitions: int) -> None:
    share = 0.05
    print(f"{'target':8} {'bins':>7} {'NumPy rows':>11} {'floats':>9} {'ratio':>7}")
    for n_bins in (10_000, 40_000):
        rng = np.random.default_rng(0)
        weights = rng.integers(1, 4, n_bins).astype(np.float64)
        events = rng.binomial(weights.astype(np.int64), 0.3).astype(np.float64)
        classes = np.column_stack([weights - events, events])
        sums = weights * rng.normal(size=n_bins)
        total = float(weights.sum())
        for target, totals in (("binary", classes), ("real", sums[:, None])):
            runs = {
                "rows": lambda: incremental._small_bin_merge_plan_of_rows(
                    weights, totals, share, total
                ),
                "floats": lambda: incremental.small_bin_merge_plan(weights, totals, share, total),
            }

            def same_plans(results, target=target):
                assert results["rows"].tolist() == results["floats"].tolist(), target

            median = interleaved_medians(runs, repetitions, same_plans)
            rows, floats = median["rows"], median["floats"]
            print(
                f"{target:8} {n_bins:>7} {rows:>10.3f}s {floats:>8.3f}s {rows / floats:>6.1f}x",
                flush=True,
            )


def capped_section(repetitions: int) -> None:
    max_bins = 4
    print(f"{'bins':>7} {'straightforward':>16} {'heap':>8} {'ratio':>7}")
    for n_bins in (2_000, 8_000, 32_000):
        rng = np.random.default_rng(0)
        # The leaves of an unlimited tree: a few rows each.
        weights = rng.integers(1, 4, n_bins)
        events = rng.binomial(weights, 0.3)
        tables = [("binary", np.column_stack([weights - events, events]).astype(np.float64))]
        runs = {"heap": lambda: incremental.fewest_bins_merge_plan(tables, max_bins)}
        if n_bins <= 8_000:
            runs["straightforward"] = lambda: reference.fewest_bins_merge_plan(tables, max_bins)

        def same_plans(results):
            if "straightforward" in results:
                assert results["straightforward"].tolist() == results["heap"].tolist()

        median = interleaved_medians(runs, repetitions, same_plans)
        fast, slow = median["heap"], median.get("straightforward")
        slow_text = f"{slow:>15.3f}s" if slow is not None else f"{'-':>16}"
        ratio = f"{slow / fast:>6.1f}x" if slow is not None else f"{'-':>7}"
        print(f"{n_bins:>7} {slow_text} {fast:>7.3f}s {ratio}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument(
        "--sections",
        nargs="+",
        default=["plans", "categories", "ordered", "capped"],
        choices=["plans", "categories", "ordered", "capped"],
    )
    parser.add_argument("--reference-up-to", type=int, default=4_000)
    args = parser.parse_args()
    if "plans" in args.sections:
        plans_section(args.repetitions)
    if "categories" in args.sections:
        categories_section(args.repetitions, args.reference_up_to)
    if "ordered" in args.sections:
        ordered_section(args.repetitions)
    if "capped" in args.sections:
        capped_section(args.repetitions)


if __name__ == "__main__":
    main()
