"""A credit scorecard with treebin, from bins to points to monitoring.

The data is the German credit data shipped with the examples (1000 loans, 300 of them bad;
see examples/data/README.md). The walk-through fits a `Scorecard` on 70% of the loans, prints
its points table, scores a few applicants, then checks stability twice: on the held-out 30%,
and on a drifted sample of it that leans towards long loans (as a later intake might). It
writes the scorecard's HTML report (bins, points, score bands and both stability checks) when
matplotlib is installed.

    python examples/scorecard_walkthrough.py [--report PATH]
"""

import argparse
import importlib.util
from pathlib import Path

import numpy as np
import pandas as pd
from datasets import load_german_credit
from sklearn.model_selection import train_test_split

from treebin import Scorecard, stability

DEFAULT_REPORT = Path(__file__).resolve().parent.parent / "build" / "scorecard-report.html"

FEATURES = [
    "status_of_existing_checking_account", "duration_in_month", "credit_history", "purpose",
    "credit_amount", "savings_account_and_bonds", "present_employment_since", "property",
    "age_in_years", "housing",
]


def german_credit() -> tuple[pd.DataFrame, np.ndarray]:
    """The chosen features and the event (1: a bad loan, so classes_[1]) of the data."""
    X, y = load_german_credit()
    return X[FEATURES], y.to_numpy()


def show(title: str, frame: pd.DataFrame) -> None:
    print(f"\n{title}")
    with pd.option_context("display.width", 140, "display.max_columns", 20,
                           "display.max_colwidth", 48, "display.float_format", "{:.4g}".format):
        print(frame.to_string(index=False))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--report", type=Path, default=DEFAULT_REPORT,
                        help=f"where the HTML report goes (default {DEFAULT_REPORT})")
    args = parser.parse_args()

    X, y = german_credit()
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, stratify=y, random_state=0)

    # 600 points at 50:1 good:bad odds, 20 more points for twice the odds; whole points.
    card = Scorecard(pdo=20, base_score=600, base_odds=50, rounding=True)
    card.fit(X_train, y_train)
    print(f"German credit: {len(X_train)} training loans, {y_train.mean():.0%} bad "
          f"(the event, classes_[1] = {card.classes_[1]})")

    show("Points per bin (a loan's score is the sum of its bins' points)",
         card.points_table()[["feature", "label", "woe", "coefficient", "points",
                              "wrong_sign"]])

    applicants = X_test.head(3)
    scores = card.predict_score(applicants)
    bad = card.predict_proba(applicants)[:, 1]
    print("\nThree applicants:")
    for score, probability in zip(scores, bad):
        print(f"  score {score:5.0f}   P(bad) {probability:.1%}")

    # The held-out loans come from the same population: PSI near zero, AUC as in training.
    held_out = stability(card, X_test, y_test)
    show("Held-out loans, per feature", held_out.features)
    print(f"score PSI {held_out.score_psi:.3f} ({held_out.score_flag})")
    show("Held-out loans, performance", held_out.performance)

    # A later intake leaning towards long, large loans: drawn from the held-out loans with
    # weights growing with the duration.
    rng = np.random.default_rng(1)
    weights = X_test["duration_in_month"].to_numpy(dtype=float) ** 2
    rows = rng.choice(len(X_test), size=len(X_test), p=weights / weights.sum())
    drifted = stability(card, X_test.iloc[rows], y_test[rows])
    show("Drifted intake, per feature", drifted.features.sort_values("psi", ascending=False))
    show("Drifted intake, score bands", drifted.score[["label", "training_share",
                                                       "new_share", "psi"]])
    print(f"score PSI {drifted.score_psi:.3f} ({drifted.score_flag})")
    show("Drifted intake, performance", drifted.performance)

    if importlib.util.find_spec("matplotlib") is not None:
        import matplotlib

        matplotlib.use("Agg")
        args.report.parent.mkdir(parents=True, exist_ok=True)
        path = card.report(args.report, title="German credit scorecard", target_name="bad loan",
                           stability={"held-out loans": held_out, "drifted intake": drifted})
        print(f"\nScorecard report: {path}")


if __name__ == "__main__":
    main()
