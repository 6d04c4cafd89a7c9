"""The low-level layer: single columns binned with the `Discretizers` module directly.

Numeric features of the breast-cancer data are binned against the diagnosis (classification),
the body-mass index of the diabetes data against disease progression (regression), and the
diabetes data's sex column, one-hot encoded, with the categorical discretizer. Every bin is
printed with the samples it holds. `treebin_demo.py` does the same for whole tables.
"""

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import Discretizers


def describe_numeric(name, discretizer, column):
    """Prints each bin's observed value range, count, weight and prediction."""
    samples = discretizer.getInSampleDiscretizations()
    weights = discretizer.getLeafNodeWeights()
    predictions = discretizer.getBinPredictions()
    print(f"\n{name}: {discretizer.numLeaves} bins + routing bin")
    for b, members in enumerate(samples):
        values = column[members]
        is_routing = b == len(samples) - 1
        value_range = "non-finite" if is_routing else f"[{values.min():.4g}, {values.max():.4g}]"
        prediction = "-" if is_routing else f"{predictions[b]:.4g}"
        print(
            f"  bin {b}: values {value_range:>22}  count {len(members):4d}  "
            f"weight {weights[b]:8.1f}  prediction {prediction}"
        )


def main():
    cancer = load_breast_cancer()
    X = cancer.data.astype(np.float32)
    y = cancer.target.astype(np.uint64)
    for feature in (0, 7, 27):
        discretizer = Discretizers.UnivariateClassificationDiscretizer("entropy")
        discretizer.Train(
            X, np.array([feature], dtype=np.uint64), y, 2, minLeafSize=20, maxLeafNodes=5
        )
        describe_numeric(
            f"breast cancer, '{cancer.feature_names[feature]}' vs diagnosis (1 = benign)",
            discretizer,
            X[:, feature],
        )

    diabetes = load_diabetes(scaled=False)
    X = diabetes.data.astype(np.float32)
    y = diabetes.target.astype(np.float32)
    bmi = diabetes.feature_names.index("bmi")
    discretizer = Discretizers.UnivariateRegressionDiscretizer("absolute_error")
    discretizer.Train(X, np.array([bmi], dtype=np.uint64), y, minLeafSize=30, maxDepth=2)
    describe_numeric("diabetes, 'bmi' vs progression (median per bin)", discretizer, X[:, bmi])

    sex = X[:, diabetes.feature_names.index("sex")]
    categories = np.unique(sex)
    indicators = (sex[:, None] == categories[None, :]).astype(np.float32)
    categorical = Discretizers.CategoricalRegressionDiscretizer("squared_error")
    categorical.Train(indicators, np.arange(len(categories), dtype=np.uint64), y)
    samples = categorical.getInSampleDiscretizations()
    weights = categorical.getLeafNodeWeights()
    predictions = categorical.getBinPredictions()
    print(
        f"\ndiabetes, 'sex' (categories {categories.tolist()}) vs progression: "
        f"{categorical.numLeaves} bins + routing bin"
    )
    for b, members in enumerate(samples):
        present = sorted({float(sex[s]) for s in members})
        is_routing = b == len(samples) - 1
        label = "no trained category" if is_routing else f"sex in {present}"
        mean = "-" if is_routing else f"{predictions[b]:.4g}"
        print(
            f"  bin {b}: {label:>22}  count {len(members):4d}  weight {weights[b]:6.1f}  "
            f"mean progression {mean}"
        )


if __name__ == "__main__":
    print("\nthe low-level Discretizers layer, one column at a time:")
    main()
