"""Bins every column of a real data set with treebin's TreeBinner and writes the HTML report.

The breast-cancer data of scikit-learn: 30 measurements of 569 tumours against the diagnosis
(the event is "malignant"). Prints the features ranked by information value and the bins of
the strongest one, then writes the report an analyst would hand on. The diabetes data then
shows a real target: disease progression, with the sex column as strings.

    python examples/treebin_demo.py [--report PATH]
"""

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # the report embeds its plots; no window is opened

from sklearn.datasets import load_breast_cancer, load_diabetes  # noqa: E402

from treebin import TreeBinner  # noqa: E402

DEFAULT_REPORT = Path(__file__).resolve().parent.parent / "build" / "binning-report.html"


def breast_cancer(report_path: Path) -> Path:
    data = load_breast_cancer(as_frame=True)
    diagnosis = data.target.map({0: "malignant", 1: "benign"})  # classes_[1] is the event
    binner = TreeBinner(max_leaf_nodes=5, min_samples_leaf=20).fit(data.data, diagnosis)
    print(
        f"breast cancer: {binner.n_features_in_} columns vs diagnosis "
        f"(event: {binner.classes_[1]}), strongest first"
    )
    summary = binner.summary().sort_values("iv", ascending=False)
    print(summary.head(6).to_string(index=False, float_format="{:.3f}".format))
    best = summary["feature"].iloc[0]
    table = binner.binning_table(best)
    print(f"\nbins of {best!r}:")
    print(
        table[["label", "count", "events", "event_rate", "woe", "iv"]].to_string(
            index=False, float_format="{:.3f}".format
        )
    )
    report_path.parent.mkdir(parents=True, exist_ok=True)
    return binner.report(
        report_path, title="Breast cancer: every column vs diagnosis", target_name="diagnosis"
    )


def diabetes() -> None:
    data = load_diabetes(as_frame=True, scaled=False)
    frame = data.data[["age", "bmi", "bp", "sex"]].copy()
    frame["sex"] = frame["sex"].map({1.0: "female", 2.0: "male"})
    # progression is a whole number: "auto" would take it for class labels
    binner = TreeBinner(target_type="continuous", max_leaf_nodes=4, min_samples_leaf=30)
    binner.fit(frame, data.target)
    print("\ndiabetes: progression explained by each column's bins")
    print(binner.summary().to_string(index=False, float_format="{:.3f}".format))
    print("\nbins of 'bmi':")
    print(
        binner.binning_table("bmi")[["label", "count", "mean", "std", "min", "max"]].to_string(
            index=False, float_format="{:.1f}".format
        )
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--report",
        type=Path,
        default=DEFAULT_REPORT,
        help=f"where the HTML report goes (default {DEFAULT_REPORT})",
    )
    args = parser.parse_args()
    path = breast_cancer(args.report)
    diabetes()
    print(f"\nHTML report: {path}")


if __name__ == "__main__":
    main()
