"""Bins a whole pandas frame with treebin's TreeBinner and prints the fitted bins.

The diabetes data of scikit-learn, with its sex column turned into strings, is binned against
disease progression (a real target); the breast-cancer data against the diagnosis.
"""

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes

from treebin import TreeBinner


def describe(binner):
    """Prints every bin of every feature: its values, training count and prediction."""
    for j, name in enumerate(binner.feature_names_in_):
        print(f"\n{name} ({binner.feature_types_[j]}): {binner.n_bins_[j]} bins")
        edges = binner.bin_edges_[j]
        for b in range(binner.n_bins_[j]):
            if b == binner.n_bins_[j] - 1:
                label = "missing / unseen"
            elif edges is None:
                label = "in " + ", ".join(map(str, binner.bin_categories_[j][b]))
            else:
                low = "-inf" if b == 0 else f"{edges[b - 1]:.4g}"
                high = "inf" if b == len(edges) else f"{edges[b]:.4g}"
                label = f"({low}, {high}]"
            prediction = binner.bin_predictions_[j][b]
            shown = "-" if np.isnan(prediction) else f"{prediction:.4g}"
            print(f"  bin {b}: {label:>22}  count {binner.bin_counts_[j][b]:4d}  "
                  f"prediction {shown}")


def main():
    diabetes = load_diabetes(as_frame=True, scaled=False)
    frame = diabetes.data[["age", "bmi", "bp", "sex"]].copy()
    frame["sex"] = frame["sex"].map({1.0: "female", 2.0: "male"})
    # progression is a whole number: "auto" would take it for class labels
    binner = TreeBinner(target_type="continuous", max_leaf_nodes=4, min_samples_leaf=30)
    binner.fit(frame, diabetes.target)
    print("diabetes vs progression (prediction: mean progression of the bin)")
    describe(binner)
    print("\nfirst rows binned:\n", binner.set_output(transform="pandas").transform(frame).head())

    cancer = load_breast_cancer(as_frame=True)
    frame = cancer.data[["mean radius", "worst concave points"]]
    binner = TreeBinner(criterion="entropy", max_leaf_nodes=4, n_jobs=2).fit(
        frame, cancer.target.map({0: "malignant", 1: "benign"}))
    print(f"\nbreast cancer vs diagnosis (prediction: position in classes_ "
          f"{list(binner.classes_)})")
    describe(binner)


if __name__ == "__main__":
    main()
