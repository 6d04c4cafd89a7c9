"""A credit scorecard with treebin, from bins to points to monitoring.

The data is the German credit data shipped with the examples (1000 loans, 300 of them bad;
see examples/data/README.md). The walk-through fits a `Scorecard` on 70% of the loans, prints
its feature selection and points table, scores a few applicants with their points per
feature and reason codes, prints the gains table of the held-out loans, then checks
stability twice: on the held-out 30%,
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
    "status_of_existing_checking_account",
    "duration_in_month",
    "credit_history",
    "purpose",
    "credit_amount",
    "savings_account_and_bonds",
    "present_employment_since",
    "property",
    "age_in_years",
    "housing",
]


def german_credit() -> tuple[pd.DataFrame, np.ndarray]:
    """The chosen features and the outcome of each loan, "bad" or "good"."""
    X, y = load_german_credit()
    return X[FEATURES], np.where(y.to_numpy() == 1, "bad", "good")


def show(title: str, frame: pd.DataFrame) -> None:
    print(f"\n{title}")
    with pd.option_context(
        "display.width",
        140,
        "display.max_columns",
        20,
        "display.max_colwidth",
        48,
        "display.float_format",
        "{:.4g}".format,
    ):
        print(frame.to_string(index=False))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--report",
        type=Path,
        default=DEFAULT_REPORT,
        help=f"where the HTML report goes (default {DEFAULT_REPORT})",
    )
    args = parser.parse_args()

    X, y = german_credit()
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=0.3, stratify=y, random_state=0
    )

    # 600 points at 50:1 good:bad odds, 20 more points for twice the odds; whole points. The
    # event is a bad loan; features below an IV of 0.02 or whose coefficient takes the wrong
    # sign are left out.
    card = Scorecard(
        pdo=20,
        base_score=600,
        base_odds=50,
        rounding=True,
        pos_label="bad",
        min_iv=0.02,
        max_correlation=0.7,
        drop_wrong_signs=True,
    )
    card.fit(X_train, y_train)
    print(
        f"German credit: {len(X_train)} training loans, {np.mean(y_train == 'bad'):.0%} "
        f"bad (the event: {card.event_label_!r}; classes_ = {card.classes_.tolist()})"
    )
    show("Feature selection", card.selection_)

    show(
        "Points per bin (a loan's score is the sum of its bins' points)",
        card.points_table()[["feature", "label", "count", "event_rate", "woe", "points"]],
    )

    applicants = X_test.head(3)
    scores = card.predict_score(applicants)
    bad = card.predict_proba(applicants)[:, card.event_index_]
    print("\nThree applicants:")
    for score, probability in zip(scores, bad):
        print(f"  score {score:5.0f}   P(bad) {probability:.1%}")
    show("Their points per feature", card.predict_points(applicants))
    show(
        "Their reason codes (the features that cost them most points)",
        card.reason_codes(applicants, n=3),
    )
    show(
        "Gains table of the held-out loans (a cut-off at a band's top declines it and the "
        "bands below)",
        card.gains_table(X_test, y_test, n_bands=5)[
            [
                "band",
                "min_score",
                "max_score",
                "count",
                "event_rate",
                "approval_rate",
                "cum_event_share",
                "ks",
                "lift",
            ]
        ],
    )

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
    show(
        "Drifted intake, score bands",
        drifted.score[["label", "training_share", "new_share", "psi"]],
    )
    print(f"score PSI {drifted.score_psi:.3f} ({drifted.score_flag})")
    show("Drifted intake, performance", drifted.performance)

    if importlib.util.find_spec("matplotlib") is not None:
        import matplotlib

        matplotlib.use("Agg")
        args.report.parent.mkdir(parents=True, exist_ok=True)
        path = card.report(
            args.report,
            title="German credit scorecard",
            target_name="bad loan",
            stability={"held-out loans": held_out, "drifted intake": drifted},
        )
        print(f"\nScorecard report: {path}")


if __name__ == "__main__":
    main()
