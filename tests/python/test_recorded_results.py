"""Every criterion of the four classes on 10^5 rows, against results recorded from an earlier
build: bins (as sets of sample indices: the order inside a bin may differ), counts, weights,
predictions and the bins `transform` gives to the training values and to the next float32 above
each of them (which pins every threshold to float32 resolution).

The data are generated here from fixed seeds; only the outcomes are stored. Record again with
`python tests/python/test_recorded_results.py --record` only when a change of results is meant.
"""

import hashlib
import json
import pathlib
import sys

import numpy as np
import pytest

import Discretizers

N = 100_000
RECORD = pathlib.Path(__file__).with_name("recorded_results.json")


def univariate_data(outputs):
    rng = np.random.default_rng(12)
    # Values on a grid of 1e-3 (many ties), a few far values, and 1% NaN and infinities.
    x = np.round(rng.normal(size=N), 3).astype(np.float32)
    x[rng.random(N) < 0.002] *= 1e4
    special = rng.random(N) < 0.01
    x[special] = rng.choice(
        np.array([np.nan, np.inf, -np.inf], dtype=np.float32), size=special.sum()
    )
    X = np.stack([rng.normal(size=N).astype(np.float32), x], axis=1)
    clean = np.nan_to_num(x, posinf=3.0, neginf=-3.0)
    labels = np.stack(
        [
            (np.digitize(clean + rng.normal(scale=0.8, size=N), [-0.5, 0.7])).astype(np.uint64),
            (rng.random(N) < 0.3 + 0.1 * np.tanh(clean)).astype(np.uint64),
        ],
        axis=1,
    )
    targets = np.stack(
        [
            (np.sin(2 * clean) + rng.normal(scale=0.4, size=N)).astype(np.float32),
            # 100 distinct target values
            np.round(10 * np.tanh(clean) + rng.normal(scale=2, size=N))
            .clip(-50, 49)
            .astype(np.float32),
        ],
        axis=1,
    )
    weights = rng.gamma(2.0, 0.5, size=N).astype(np.float32)
    weights[rng.random(N) < 0.05] = 0.0
    if outputs == 1:
        return X, labels[:, 0], targets[:, 0], weights
    return X, labels, targets, weights


def categorical_data(outputs):
    rng = np.random.default_rng(34)
    categories = rng.integers(0, 20, size=N)
    X = (categories[:, None] == np.arange(20)[None, :]).astype(np.float32)
    X[rng.random(N) < 0.05, 3] = 1.0  # a second category for some samples
    X[rng.random((N, 20)) < 0.002] = np.nan  # some missing indicators
    X[rng.random(N) < 0.01] = 0.0  # samples with no category
    effect = rng.normal(size=20)[categories]
    labels = np.stack(
        [
            (np.digitize(effect + rng.normal(scale=0.7, size=N), [-0.3, 0.6])).astype(np.uint64),
            (rng.random(N) < 0.5 + 0.3 * np.tanh(effect)).astype(np.uint64),
        ],
        axis=1,
    )
    targets = np.stack(
        [
            (effect + rng.normal(scale=0.5, size=N)).astype(np.float32),
            np.round(5 * effect + rng.normal(scale=2, size=N)).astype(np.float32),
        ],
        axis=1,
    )
    weights = rng.gamma(2.0, 0.5, size=N).astype(np.float32)
    weights[rng.random(N) < 0.05] = 0.0
    if outputs == 1:
        return X, labels[:, 0], targets[:, 0], weights
    return X, labels, targets, weights


LIMITS = {
    "leaves32": dict(maxLeafNodes=32),
    "depth4": dict(minLeafSize=500, maxDepth=4, minGainSplit=1e-4),
    "leaves8": dict(maxLeafNodes=8, minLeafSize=20),
    "unlimited": dict(),
}

CASES = (
    [
        ("univariate", c, w, "leaves32", 1)
        for c in ("gini", "entropy", "squared_error", "absolute_error")
        for w in (False, True)
    ]
    + [
        ("univariate", c, False, "depth4", 2)
        for c in ("gini", "entropy", "squared_error", "absolute_error")
    ]
    + [
        ("categorical", c, w, "unlimited", 1)
        for c in ("gini", "entropy", "squared_error", "absolute_error")
        for w in (False, True)
    ]
    + [
        ("categorical", c, True, "leaves8", 2)
        for c in ("gini", "entropy", "squared_error", "absolute_error")
    ]
)


def case_id(case):
    kind, criterion, weighted, limits, outputs = case
    return f"{kind}-{criterion}-{'weighted' if weighted else 'unweighted'}-{limits}-{outputs}out"


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:24]


def run(case):
    kind, criterion, weighted, limits, outputs = case
    classification = criterion in ("gini", "entropy")
    X, labels, targets, weights = (univariate_data if kind == "univariate" else categorical_data)(
        outputs
    )
    kwargs = dict(LIMITS[limits])
    if weighted:
        kwargs["sample_weight"] = weights
    prefix = "Univariate" if kind == "univariate" else "Categorical"
    cls = getattr(
        Discretizers,
        prefix + ("Classification" if classification else "Regression") + "Discretizer",
    )
    d = cls(criterion)
    if kind == "univariate":
        features = np.array([1], dtype=np.uint64)
        probe = np.concatenate([X, np.nextafter(X, np.float32(np.inf))])
    else:
        features = np.arange(20, dtype=np.uint64)
        probe = X
    if classification:
        d.Train(X, features, labels, 3, **kwargs)
    else:
        d.Train(X, features, targets, **kwargs)
    bins = d.getInSampleDiscretizations()
    return {
        "numLeaves": d.numLeaves,
        "counts": [len(b) for b in bins],
        "bins": digest(
            np.concatenate([np.sort(b) for b in bins] + [np.array([len(bins)])]).astype(np.uint64)
        ),
        "weights": d.getLeafNodeWeights(),
        "predictions": d.getBinPredictions().tolist(),
        "transform": digest(d.transform(probe).astype(np.uint64)),
    }


@pytest.fixture(scope="module")
def recorded():
    return json.loads(RECORD.read_text())


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_results_match_the_recording(case, recorded):
    expected = recorded[case_id(case)]
    got = run(case)
    assert got["numLeaves"] == expected["numLeaves"]
    assert got["counts"] == expected["counts"]
    assert got["bins"] == expected["bins"]
    assert got["transform"] == expected["transform"]
    # Weights are sums in double: allow for a different order of summation only.
    np.testing.assert_allclose(got["weights"], expected["weights"], rtol=1e-12, atol=1e-9)
    if case[1] in ("gini", "entropy"):
        assert got["predictions"] == expected["predictions"]
    else:
        # float32 predictions: a few units in the last place at most
        np.testing.assert_allclose(
            got["predictions"], expected["predictions"], rtol=5e-7, atol=1e-6
        )


if __name__ == "__main__" and sys.argv[1:] == ["--record"]:
    results = {case_id(case): run(case) for case in CASES}
    RECORD.write_text(json.dumps(results, indent=0, sort_keys=True) + "\n")
    print(f"recorded {len(results)} cases in {RECORD}")
