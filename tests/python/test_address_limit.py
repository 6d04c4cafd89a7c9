"""Categorical `transform` checks X before it allocates its output.

An X of 2**28 rows and no columns holds no memory, but its bins would take 2 GiB. Resident
memory cannot show an early allocation (pages never written are never resident), so the check
runs under an address-space limit of 2 GiB, where allocating the output fails at once.
"""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import resource
    import numpy as np
    import Discretizers as D

    X = np.array([[1, 0], [0, 1], [1, 0], [0, 1]], dtype=np.float32)
    d = getattr(D, {cls!r})()
    y = np.array([0, 1, 0, 1], dtype={dtype!r})
    if {cls!r}.endswith("ClassificationDiscretizer"):
        d.Train(X, [0, 1], y, 2)
    else:
        d.Train(X, [0, 1], y)
    wide = np.empty((2 ** 28, 0), dtype=np.float32)
    limit = 2 * 1024 ** 3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        np.empty(2 ** 28, dtype=np.uint64)  # the output's size: the limit must refuse it
        print("limit not effective")
    except MemoryError:
        pass
    try:
        d.transform(wide)
        print("no error")
    except Exception as error:
        print(type(error).__name__, error)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS as on Linux")
# AddressSanitizer maps terabytes of shadow memory up front: no address-space limit can hold it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="under AddressSanitizer")
@pytest.mark.parametrize(
    "cls, dtype",
    [
        ("CategoricalClassificationDiscretizer", "uint64"),
        ("CategoricalRegressionDiscretizer", "float32"),
    ],
)
def test_transform_of_rows_without_columns_raises_before_allocating(cls, dtype):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, "-c", CHILD.format(cls=cls, dtype=dtype)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "IndexError Mat::operator(): index out of bounds", out.stdout
