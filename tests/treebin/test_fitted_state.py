"""A fitted binner reports, scores and monitors from its fit alone: changing its parameters
afterwards changes no table, label, report, scorecard figure nor stability figure, and a
binner saved before the fitted state was kept gets it derived, equal to what a fit keeps."""

import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from treebin import Scorecard, TreeBinner, stability
from treebin._metrics import woe_and_iv

NEW_FIELDS = ("strategies_", "output_kinds_", "categories_named_", "feature_iv_", "fitted_params_")


@pytest.fixture(scope="module")
def loans():
    """A numeric column with NaN, a categorical column of six cities, a binary target."""
    rng = np.random.default_rng(7)
    n = 3000
    amount = rng.normal(size=n)
    amount[rng.random(n) < 0.05] = np.nan
    city = rng.choice(["paris", "lyon", "nice", "lille", "brest", "metz"], size=n).astype(object)
    risk = np.nan_to_num(amount) + 0.6 * np.isin(city, ["nice", "metz"]) + rng.normal(size=n)
    return pd.DataFrame({"amount": amount, "city": city}), (risk > 0.7).astype(int)


# Every parameter that once steered the labels, the report, the neutral bins or the IV.
CHANGED = dict(
    strategy="optimal",
    user_splits={"city": [["paris", "lyon"], ["nice", "lille", "brest", "metz"]]},
    min_bin_share=0.3,
    max_n_bins=2,
    max_leaf_nodes=None,
    neutral_evidence=False,
    monotonic_trend="ascending",
)


def _frames(binner, X):
    tables = [binner.binning_table(j) for j in range(binner.n_features_in_)]
    return tables, binner.summary(), binner.transform(X)


def _report_text(binner, path):
    text = binner.report(path).read_text()
    return re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d", "<date>", text)


def test_set_params_after_fit_changes_no_table_label_report_or_encoding(loans, tmp_path):
    X, y = loans
    binner = TreeBinner(strategy="tree", max_leaf_nodes=4, encode="woe").fit(X, y)
    # The tree leaves some cities to its last regular bin: "other".
    assert "other" in binner.binning_table("city")["label"].tolist()
    tables, summary, woe = _frames(binner, X)
    report = _report_text(binner, tmp_path / "before.html")
    binner.set_params(**CHANGED)
    after_tables, after_summary, _ = _frames(binner, X)
    for before, after in zip(tables, after_tables):
        pd.testing.assert_frame_equal(before, after)
    pd.testing.assert_frame_equal(summary, after_summary)
    assert _report_text(binner, tmp_path / "after.html") == report
    assert binner._report_parameters()["strategy"] == "'tree'"
    # Back to the encoding of the fit, transform gives what it gave.
    binner.set_params(neutral_evidence=True)
    np.testing.assert_array_equal(binner.transform(X), woe)


def test_scorecard_and_stability_figures_ignore_later_parameters(loans, tmp_path):
    X, y = loans
    card = Scorecard(binner=TreeBinner(strategy="tree", max_leaf_nodes=4, min_bin_share=0.02))
    card.fit(X, y)
    shifted = X.assign(amount=X["amount"] + 0.5)
    shifted.loc[:50, "city"] = "rennes"  # unseen categories
    points, selection, scores = card.points_table(), card.selection_, card.predict_score(X)
    check = stability(card, shifted, y)
    report = _report_text(card, tmp_path / "before.html")
    card.binner_.set_params(**{**CHANGED, "neutral_evidence": True})
    card.set_params(pdo=40, base_score=500, rounding=True, min_iv=0.5, drop_wrong_signs=True)
    pd.testing.assert_frame_equal(card.points_table(), points)
    pd.testing.assert_frame_equal(card.selection_, selection)
    np.testing.assert_array_equal(card.predict_score(X), scores)
    assert _report_text(card, tmp_path / "after.html") == report
    again = stability(card, shifted, y)
    for name in ("bins", "features", "score", "performance"):
        pd.testing.assert_frame_equal(getattr(again, name), getattr(check, name))
    assert again.score_psi == check.score_psi


@pytest.mark.parametrize("saved", ["json", "pickle"])
def test_scorecards_saved_before_their_parameters_were_kept_score_as_before(loans, saved):
    X, y = loans
    card = Scorecard(pdo=30, rounding=True).fit(X, y)
    if saved == "json":
        document = json.loads(card.to_json())
        del document["fitted"]["fitted_params_"]
        for name in NEW_FIELDS:
            del document["binner"]["fitted"][name]
        restored = Scorecard.from_json(json.dumps(document))
    else:
        state = card.__getstate__()
        del state["fitted_params_"]
        restored = Scorecard.__new__(Scorecard)
        restored.__setstate__(state)
    assert restored.fitted_params_ == card.fitted_params_
    assert restored.fitted_params_["pdo"] == 30 and restored.fitted_params_["rounding"]
    np.testing.assert_array_equal(restored.predict_score(X), card.predict_score(X))
    pd.testing.assert_frame_equal(restored.points_table(), card.points_table())


def test_feature_iv_is_the_table_total_recomputed_from_the_rows(loans):
    X, y = loans
    binner = TreeBinner(max_n_bins=5).fit(X, y)
    bins = binner.transform(X)
    for j in range(binner.n_features_in_):
        n_bins = int(binner.n_bins_[j])
        events = np.bincount(bins[:, j], weights=y, minlength=n_bins)
        non_events = np.bincount(bins[:, j], weights=1 - y, minlength=n_bins)
        recomputed = woe_and_iv(non_events, events)[1].sum()
        assert binner.feature_iv_[j] == pytest.approx(recomputed, rel=1e-12)
        assert binner.feature_iv_[j] == binner.binning_table(j)["iv"].iloc[-1]


def _binners(loans):
    X, y = loans
    multi = np.column_stack([y, (X["amount"].fillna(0) > 0).astype(int)])
    return {
        "optimal": (TreeBinner(max_n_bins=4), y),
        "tree": (TreeBinner(strategy="tree", max_leaf_nodes=4), y),
        "user bins": (
            TreeBinner(
                user_splits={"city": [["paris", "lyon"], ["nice", "lille", "brest", "metz"]]}
            ),
            y,
        ),
        "several outputs": (TreeBinner(max_leaf_nodes=3), multi),
        "absolute error": (TreeBinner(criterion="absolute_error"), X["amount"].fillna(0)),
    }


EXPECTED = {
    "optimal": (["optimal", "optimal"], [None, True], ["binary"]),
    "tree": (["tree", "tree"], [None, False], ["binary"]),
    "user bins": (["optimal", "user_splits"], [None, True], ["binary"]),
    "several outputs": (["tree", "tree"], [None, False], ["binary", "binary"]),
    "absolute error": (["tree", "tree"], [None, False], ["continuous"]),
}


@pytest.mark.parametrize("case", EXPECTED)
@pytest.mark.parametrize("saved", ["json", "pickle"])
def test_state_of_binners_saved_before_it_was_kept_is_derived(loans, case, saved):
    X, _ = loans
    binner, target = _binners(loans)[case]
    binner.fit(X, target)
    strategies, named, kinds = EXPECTED[case]
    assert (binner.strategies_, binner.categories_named_, binner.output_kinds_) == (
        strategies,
        named,
        kinds,
    )
    if saved == "json":
        document = json.loads(binner.to_json())
        for name in NEW_FIELDS:
            del document["fitted"][name]
        # Parameters changed before saving stand for the fit: the only source there is.
        restored = TreeBinner.from_json(json.dumps(document))
    else:
        state = binner.__getstate__()
        for name in NEW_FIELDS:
            del state[name]
        restored = TreeBinner.__new__(TreeBinner)
        restored.__setstate__(state)
    assert restored.strategies_ == binner.strategies_
    assert restored.categories_named_ == binner.categories_named_
    assert restored.output_kinds_ == binner.output_kinds_
    np.testing.assert_array_equal(restored.feature_iv_, binner.feature_iv_)
    assert restored.fitted_params_ == binner.get_params(deep=False)
    for j in range(binner.n_features_in_):
        pd.testing.assert_frame_equal(restored.binning_table(j), binner.binning_table(j))


@pytest.mark.parametrize("saved", ["json", "pickle"])
def test_saved_state_comes_back_as_fitted_after_set_params(loans, saved):
    X, y = loans
    binner = TreeBinner(strategy="tree", max_leaf_nodes=4).fit(X, y)
    binner.set_params(strategy="optimal", encode="woe")
    restored = (
        TreeBinner.from_json(binner.to_json())
        if saved == "json"
        else pickle.loads(pickle.dumps(binner))
    )
    assert restored.fitted_params_["strategy"] == "tree"
    assert restored.fitted_params_["encode"] == "ordinal"
    assert restored.strategy == "optimal"
    pd.testing.assert_frame_equal(restored.binning_table("city"), binner.binning_table("city"))
    # Its transform follows the encode set since, computed from the fitted statistics.
    np.testing.assert_array_equal(restored.transform(X), binner.transform(X))
    np.testing.assert_array_equal(
        restored.transform(X), clone(binner).set_params(strategy="tree").fit(X, y).transform(X)
    )
