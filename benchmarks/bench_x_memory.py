"""Memory of a univariate Train and transform on a wide X, by the dtype and layout of X.

    .venv/bin/python benchmarks/bench_x_memory.py [--n 1000000] [--features 100]

Each case runs in a fresh subprocess: X (n x features) is made, the kernel's peak counter
(VmHWM) is reset, and the peak growth of resident memory over one gini Train on one column
(maxLeafNodes=32), then over one transform, is reported in bytes per sample, as a multiple of
one float32 column (4 bytes a sample) and as a fraction of X. Training and binning read one
column, so the growth should follow the rows, whatever the width of X; the first line (a
C-contiguous float32 X, read in place) is the reference of the ratio column.
"""

import argparse
import json
import subprocess
import sys

CASE = """
import json, sys
import numpy as np
import Discretizers as D
n, f, layout = {n}, {features}, {layout!r}
rng = np.random.default_rng(0)
base = rng.standard_normal((n, f), dtype=np.float32)
y = (base[:, 3] > 0).astype(np.uint64)
if layout == "C float32":
    X = base
elif layout == "Fortran float32":
    X = np.asfortranarray(base)
elif layout == "C float64":
    X = base.astype(np.float64)
elif layout == "Fortran float64":
    X = np.asfortranarray(base, dtype=np.float64)
elif layout == "float32 every other column":
    X = np.repeat(base, 2, axis=1)[:, ::2]
elif layout == "C int16":
    X = (base * 1000).astype(np.int16)
del base


def status(key):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024


def peak_growth(fn):
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from the current one
    before = status("VmRSS")
    fn()
    return status("VmHWM") - before


d = D.UnivariateClassificationDiscretizer()
features = np.array([3], np.uint64)
train = peak_growth(lambda: d.Train(X, features, y, 2, maxLeafNodes=32))
transform = peak_growth(lambda: d.transform(X))
print(json.dumps({{"train": train, "transform": transform, "x_bytes": X.nbytes}}))
"""

LAYOUTS = (
    "C float32",
    "Fortran float32",
    "C float64",
    "Fortran float64",
    "float32 every other column",
    "C int16",
)


def measure(n, features, layout):
    code = CASE.format(n=n, features=features, layout=layout)
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=100)
    args = parser.parse_args()
    column = 4 * args.n
    rows = {layout: measure(args.n, args.features, layout) for layout in LAYOUTS}
    reference = rows["C float32"]
    print(f"n={args.n} features={args.features}: peak growth over the call")
    print(
        f"{'X':28s} {'call':10s} {'B/sample':>9s} {'columns':>8s} {'of X':>6s} "
        f"{'vs C float32':>12s}"
    )
    for layout, row in rows.items():
        for call in ("train", "transform"):
            grown = row[call]
            print(
                f"{layout:28s} {call:10s} {grown / args.n:9.1f} {grown / column:8.2f} "
                f"{grown / row['x_bytes']:6.3f} {grown / max(reference[call], 1):12.2f}"
            )


if __name__ == "__main__":
    main()
