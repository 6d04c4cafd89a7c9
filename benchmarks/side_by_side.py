"""Helpers of the timed benchmarks: contenders timed side by side (interleaved repetitions,
medians of per-repetition ratios), the least work of a fit that reads every row's order, and
a CPU-time profile of one call."""

from __future__ import annotations

import time

import numpy as np


def categorical_columns(X) -> list:
    """The columns treebin bins as categories: strings (object, string, category) and
    booleans; the others are numbers."""
    import pandas as pd

    return [
        name
        for name in X.columns
        if pd.api.types.is_bool_dtype(X[name]) or not pd.api.types.is_numeric_dtype(X[name])
    ]


def sort_and_factorize(X, categorical: list) -> None:
    """The least work of a fit that reads every row's order: a stable argsort of each
    numeric column and a factorization of each categorical one."""
    import pandas as pd

    for name in X.columns:
        values = X[name].to_numpy()
        if name in categorical:
            pd.factorize(values)
        else:
            np.argsort(values, kind="stable")


def time_interleaved(contenders: dict, repetitions: int) -> tuple[dict, dict]:
    """Wall and CPU seconds of each contender per repetition, the contenders run in turn
    (reversed every other repetition) after one untimed run each (imports, first-call
    caches). A contender that returns a (wall, CPU) tuple timed itself (in a worker
    process)."""
    for contender in contenders.values():
        contender()
    wall = {name: [] for name in contenders}
    cpu = {name: [] for name in contenders}
    for repetition in range(repetitions):
        order = list(contenders) if repetition % 2 == 0 else list(contenders)[::-1]
        for name in order:
            start, start_cpu = time.perf_counter(), time.process_time()
            measured = contenders[name]()
            if isinstance(measured, tuple):
                wall[name].append(measured[0])
                cpu[name].append(measured[1])
                continue
            wall[name].append(time.perf_counter() - start)
            cpu[name].append(time.process_time() - start_cpu)
    return wall, cpu


def median_ratio(numerator: list, denominator: list) -> float:
    return float(np.median(np.divide(numerator, denominator)))


def print_profile(fit, entries: int = 15) -> None:
    """cProfile of one call of `fit` in CPU seconds (other jobs on the machine do not count):
    the entries of most cumulative time, then those of most time of their own (outside the
    functions they call), paths shortened."""
    import cProfile
    import io
    import pstats

    profile = cProfile.Profile(time.process_time)
    profile.runcall(fit)
    for order, what in (("cumulative", "cumulative"), ("tottime", "own")):
        text = io.StringIO()
        pstats.Stats(profile, stream=text).sort_stats(order).print_stats(entries)
        lines = text.getvalue().splitlines()
        start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("ncalls"))
        print(f"    cProfile of one treebin fit, {entries} entries of most {what} CPU time:")
        for line in lines[start:]:
            if line.strip():
                print("      " + shorten_path(line))


def shorten_path(line: str) -> str:
    """A profile line with the source file's path from its package on (or its name alone)."""
    import re

    def short(match) -> str:
        path = match.group(0)
        for marker in ("site-packages/", "/python/", "/lib/python3.11/"):
            if marker in path:
                return path.rpartition(marker)[2]
        return path.rpartition("/")[2]

    return re.sub(r"/\S+(?=:\d+\()", short, line)
