"""Peak extra memory per row of `TreeBinner.fit`, this checkout against another, side by side.

    PYTHONPATH=python python benchmarks/bench_fit_memory.py --before /path/to/other/python \
        [--repetitions 3] [--rows 1000000]

Each measurement runs in a fresh child process: the table is built (or read), the kernel's
peak resident size (VmHWM) is reset once the data exist (``/proc/self/clear_refs``), the fit
runs once, and the peak above the resident size before the fit, divided by the rows, is the
figure. The children of both packages alternate within each repetition (medians printed), so
load from other processes hits both alike.

Tables: ``numeric``, n x 8 float32 columns (2% NaN, a binary target, every tenth row of zero
weight) under ``strategy="optimal"``; ``numeric-unit``, the same without weights (the optimal
bins of unit weights take a path of their own); ``flights``, the 327,346-row flight table of
``public_tables.flights`` (4 numeric, 4 string columns).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, sys
sys.path.insert(0, {package!r})
sys.path.insert(0, {here!r})
import numpy as np
from treebin import TreeBinner

def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

table = {table!r}
if table in ("numeric", "numeric-unit"):
    rng = np.random.default_rng(0)
    n = {rows}
    X = rng.normal(size=(n, 8)).astype(np.float32)
    X[rng.random((n, 8)) < 0.02] = np.nan
    y = (np.nan_to_num(X[:, :3]).sum(axis=1) + rng.normal(size=n) > 0).astype(int)
    weight = None
    if table == "numeric":
        weight = np.ones(n)
        weight[::10] = 0.0
else:
    from public_tables import FIT_TIME_TABLES
    X, y = FIT_TIME_TABLES[table]()
    weight = None
    n = len(X)
binner = TreeBinner(strategy="optimal", max_n_bins=6, min_bin_share=0.05, n_jobs=1)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = resident("VmRSS")
binner.fit(X, y, sample_weight=weight)
print(json.dumps((resident("VmHWM") - before) / n))
"""


def measure(package: str, table: str, rows: int) -> float:
    code = CHILD.format(package=package, here=HERE, table=table, rows=rows)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    return float(json.loads(result.stdout.strip().splitlines()[-1]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="python/ folder of the baseline")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the numeric table")
    parser.add_argument("--tables", nargs="+", default=["numeric", "numeric-unit", "flights"])
    arguments = parser.parse_args()
    after = os.path.join(os.path.dirname(HERE), "python")
    packages = {"after": after, "before": os.path.abspath(arguments.before)}
    print(f"load: {os.getloadavg()}")
    for table in arguments.tables:
        figures = {name: [] for name in packages}
        for repetition in range(arguments.repetitions):
            order = list(packages) if repetition % 2 == 0 else list(packages)[::-1]
            for name in order:
                figures[name].append(measure(packages[name], table, arguments.rows))
        medians = {name: statistics.median(values) for name, values in figures.items()}
        print(
            f"{table:<12} peak extra memory of the fit per row: after {medians['after']:7.1f} B, "
            f"before {medians['before']:7.1f} B, after / before "
            f"{medians['after'] / medians['before']:.2f}x"
        )


if __name__ == "__main__":
    main()
