"""Bins real data sets shipped with scikit-learn and prints every bin.

Numeric features of the breast-cancer data are binned against the diagnosis (classification),
the body-mass index of the diabetes data against disease progression (regression), and the
diabetes data's sex column, one-hot encoded, with the categorical discretizer. Then every
column of the breast-cancer data is binned at once with `treebin.TreeBinner`, which prints its
summary and a binning table and writes an HTML report.
"""

from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import Discretizers
from treebin import TreeBinner

REPORT_PATH = Path(__file__).resolve().parent.parent / "build" / "binning-report.html"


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
        print(f"  bin {b}: values {value_range:>22}  count {len(members):4d}  "
              f"weight {weights[b]:8.1f}  prediction {prediction}")


def main():
    cancer = load_breast_cancer()
    X = cancer.data.astype(np.float32)
    y = cancer.target.astype(np.uint64)
    for feature in (0, 7, 27):
        discretizer = Discretizers.UnivariateClassificationDiscretizer("entropy")
        discretizer.Train(X, np.array([feature], dtype=np.uint64), y, 2,
                          minLeafSize=20, maxLeafNodes=5)
        describe_numeric(f"breast cancer, '{cancer.feature_names[feature]}' vs diagnosis "
                         f"(1 = benign)", discretizer, X[:, feature])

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
    print(f"\ndiabetes, 'sex' (categories {categories.tolist()}) vs progression: "
          f"{categorical.numLeaves} bins + routing bin")
    for b, members in enumerate(samples):
        present = sorted({float(sex[s]) for s in members})
        is_routing = b == len(samples) - 1
        label = "no trained category" if is_routing else f"sex in {present}"
        mean = "-" if is_routing else f"{predictions[b]:.4g}"
        print(f"  bin {b}: {label:>22}  count {len(members):4d}  weight {weights[b]:6.1f}  "
              f"mean progression {mean}")


def binning_report():
    """Bins every breast-cancer column against the diagnosis and writes the HTML report."""
    cancer = load_breast_cancer(as_frame=True)
    diagnosis = cancer.target.map({0: "malignant", 1: "benign"})  # event class: "malignant"
    binner = TreeBinner(max_leaf_nodes=5, min_samples_leaf=20).fit(cancer.data, diagnosis)
    summary = binner.summary().sort_values("iv", ascending=False)
    print("\nbreast cancer, every column vs diagnosis (event: malignant), strongest first:")
    print(summary.head(8).to_string(index=False, float_format="{:.3f}".format))
    best = summary["feature"].iloc[0]
    print(f"\nbinning table of {best!r}:")
    print(binner.binning_table(best).to_string(index=False, float_format="{:.4g}".format))
    REPORT_PATH.parent.mkdir(parents=True, exist_ok=True)
    path = binner.report(REPORT_PATH, title="Breast cancer: every column vs diagnosis")
    print(f"\nHTML binning report of all {binner.n_features_in_} columns: {path}")


if __name__ == "__main__":
    main()
    binning_report()
