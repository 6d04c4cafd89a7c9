"""The analyst's scorecard: the event class (pos_label, sorted classes_ for scikit-learn),
neutral evidence, feature selection, committee output (points per feature, reason codes,
gains table), the checks of stability's labels, and the report's hard cases."""

import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss, roc_auc_score
from sklearn.model_selection import cross_val_score

from treebin import CoefficientSignWarning, EventClassWarning, Scorecard, TreeBinner, stability


@pytest.fixture
def loans():
    """Income lowers the risk, debt raises it; "copy" is debt again with a little noise,
    "noise" carries nothing, "leak" is the target itself; y is "bad"/"good"."""
    rng = np.random.default_rng(11)
    n = 3000
    income = rng.gamma(2.0, 20.0, n)
    debt = rng.uniform(0, 1, n)
    risk = -income / 20 + 3 * debt + rng.logistic(size=n)
    bad = risk > 0
    X = pd.DataFrame(
        {
            "income": income,
            "debt": debt,
            "copy": debt + rng.normal(0, 0.01, n),
            "noise": rng.normal(size=n),
        }
    )
    return X, np.where(bad, "bad", "good")


def test_a_text_target_without_pos_label_warns_naming_the_event(loans):
    X, y = loans
    with pytest.warns(EventClassWarning, match=r"taken to be 'good'.*pos_label"):
        card = Scorecard().fit(X, y)
    assert card.event_label_ == "good"
    with warnings.catch_warnings():
        warnings.simplefilter("error", EventClassWarning)
        Scorecard(pos_label="bad").fit(X, y)  # no warning once the event is named
        Scorecard().fit(X, (y == "bad").astype(int))  # nor for 0/1


@pytest.mark.parametrize("pos_label", ["bad", "good"])
def test_classes_are_sorted_and_the_event_is_tracked_apart(loans, pos_label):
    X, y = loans
    card = Scorecard(pos_label=pos_label).fit(X, y)
    assert card.classes_.tolist() == ["bad", "good"]
    assert card.event_label_ == pos_label and card.binner_.pos_label == pos_label
    assert card.classes_[card.event_index_] == pos_label
    event = (y == pos_label).astype(int)
    # The event's log-odds from an independent binner and model.
    binner = TreeBinner(
        encode="woe", max_n_bins=6, min_bin_share=0.05, monotonic_trend="auto", pos_label=pos_label
    ).fit(X, y)
    model = LogisticRegression().fit(binner.transform(X), event)
    np.testing.assert_allclose(
        card.event_log_odds(X), model.decision_function(binner.transform(X)), rtol=1e-9
    )
    # predict_proba's columns follow classes_, whichever is the event.
    proba = card.predict_proba(X)
    np.testing.assert_allclose(
        proba[:, card.event_index_], model.predict_proba(binner.transform(X))[:, 1], rtol=1e-9
    )
    # decision_function is the log-odds of classes_[1], as scikit-learn reads it.
    assert roc_auc_score(y == "good", card.decision_function(X)) > 0.75
    # The score falls as the event's probability rises.
    order = np.argsort(card.predict_score(X))
    assert np.all(np.diff(proba[order, card.event_index_]) <= 1e-12)
    assert set(card.predict(X)) <= {"bad", "good"}


def test_cross_validation_scores_do_not_depend_on_pos_label(loans):
    """scikit-learn's scorers read predict_proba and decision_function by classes_: with
    either class as the event, cross-validated ROC AUC and log loss are the same, and
    sound (before, the first sorted label gave AUC 0.2)."""
    X, y = loans
    X = X[["income", "debt"]]
    figures = {}
    for pos_label in ("bad", "good"):
        card = Scorecard(pos_label=pos_label)
        figures[pos_label] = (
            cross_val_score(card, X, y, scoring="roc_auc", cv=3).mean(),
            cross_val_score(card, X, y, scoring="neg_log_loss", cv=3).mean(),
        )
    assert figures["bad"] == pytest.approx(figures["good"], rel=1e-6)
    auc, neg_log_loss = figures["bad"]
    assert auc > 0.8 and -neg_log_loss < 0.55
    card = Scorecard(pos_label="bad").fit(X, y)
    proba = card.predict_proba(X)
    assert log_loss(y, proba, labels=card.classes_) < 0.55 < log_loss(y, proba[:, ::-1])


@pytest.mark.parametrize(
    "pos_label, message",
    [
        ("ugly", "not a class of y"),
        ([0, 1], "pos_label"),
    ],
)
def test_pos_label_is_checked(loans, pos_label, message):
    X, y = loans
    with pytest.raises((ValueError, TypeError), match=message):
        Scorecard(pos_label=pos_label).fit(X, y)


@pytest.mark.parametrize("base_score", [float("nan"), float("inf")])
def test_base_score_must_be_finite(loans, base_score):
    X, y = loans
    with pytest.raises(ValueError, match="base_score"):
        Scorecard(base_score=base_score, pos_label="bad").fit(X, y)


def test_small_missing_bins_and_unseen_categories_score_neutral():
    rng = np.random.default_rng(0)
    n = 2000
    x = rng.normal(size=n)
    city = rng.choice(["lyon", "nice", "paris"], n).astype(object)
    y = (x + (city == "nice") + rng.normal(size=n) > 0.8).astype(int)
    x[:2], y[:2] = np.nan, 1  # a missing bin of two rows, both events
    X = pd.DataFrame({"x": x, "city": pd.Series(city, dtype=object)})
    card = Scorecard().fit(X, y)
    share = card.bin_points_[0][-1]
    points = card.points_table()
    missing = points[(points["feature"] == "x") & (points["kind"] == "missing")]
    assert missing["woe"].item() == 0.0 and missing["count"].item() == 2
    # Neutral: the feature's share of the intercept, nothing more.
    expected_share = (card.offset_ - card.factor_ * card.intercept_) / 2
    assert share == pytest.approx(expected_share)
    new = pd.DataFrame({"x": [np.nan, 0.0], "city": ["lyon", "rome"]})
    rows = card.predict_points(new)
    assert rows["x"].iloc[0] == pytest.approx(expected_share)
    assert rows["city"].iloc[1] == pytest.approx(expected_share)  # unseen: neutral
    kept = Scorecard(binner=TreeBinner(neutral_evidence=False)).fit(X, y)
    table = kept.points_table()
    assert table.loc[(table["feature"] == "x") & (table["kind"] == "missing"), "woe"].item() < -1
    # stability counts the unseen category apart from the missing values.
    check = stability(card, pd.concat([X, new.iloc[[1]]], ignore_index=True))
    city_rows = check.bins[check.bins["feature"] == "city"]
    assert city_rows["kind"].tolist()[-2:] == ["missing", "unseen"]
    assert city_rows["new_share"].iloc[-1] == pytest.approx(1 / (n + 1))
    assert city_rows["new_share"].iloc[-2] == 0.0


def test_selection_by_iv_correlation_and_sign(loans):
    X, y = loans
    X = X.assign(leak=(y == "bad") + np.random.default_rng(2).normal(0, 0.01, len(y)))
    card = Scorecard(pos_label="bad", min_iv=0.02, max_iv=1.5, max_correlation=0.9).fit(X, y)
    table = card.selection_.set_index("feature")
    dropped, kept = (
        ("copy", "debt") if table.loc["copy", "iv"] < table.loc["debt", "iv"] else ("debt", "copy")
    )
    assert card.selected_features_ == ["income", kept]
    assert (
        table.loc["noise", "reason"].startswith("IV") and "min_iv" in table.loc["noise", "reason"]
    )
    assert "max_iv" in table.loc["leak", "reason"]
    # Of the correlated pair, the lower-IV one goes.
    assert f"correlated with {kept!r}" in table.loc[dropped, "reason"]
    assert table["selected"].tolist() == [r == "" for r in table["reason"]]
    for name, row in table.iterrows():
        assert row["iv"] == pytest.approx(card.binner_.binning_table(name)["iv"].iloc[-1])
    # Left-out features score nothing: the points table, the rows' points and the score.
    assert set(card.points_table()["feature"]) == {"income", kept}
    points = card.predict_points(X.head(50))
    assert list(points.columns) == ["income", kept]
    np.testing.assert_allclose(points.sum(axis=1), card.predict_score(X.head(50)))
    for copy in (pickle.loads(pickle.dumps(card)), Scorecard.from_json(card.to_json())):
        assert copy.selected_features_ == card.selected_features_
        np.testing.assert_allclose(copy.predict_score(X), card.predict_score(X))


def test_drop_wrong_signs_refits_until_every_sign_is_right():
    """A suppressor: b predicts the event a little on its own, but next to a (which holds b
    plus the signal) the model gives it the opposite sign."""
    rng = np.random.default_rng(3)
    n = 4000
    u, v = rng.normal(0, 3, n), rng.normal(size=n)
    X = pd.DataFrame({"a": u + v, "b": u + rng.normal(0, 0.1, n), "c": rng.normal(size=n)})
    y = (v + 0.2 * u + X["c"] + rng.logistic(size=n) > 0).astype(int)
    with pytest.warns(CoefficientSignWarning, match="'b'"):
        plain = Scorecard().fit(X, y)
    assert plain.wrong_sign_features_ == ["b"]
    card = Scorecard(drop_wrong_signs=True).fit(X, y)
    assert card.wrong_sign_features_ == [] and card.selected_features_ == ["a", "c"]
    assert np.all(card.coef_[[0, 2]] < 0) and card.coef_[1] == 0
    assert card.selection_.set_index("feature").loc["b", "reason"].startswith("wrong sign")
    # The refit is the model on the kept features alone.
    woe = card.binner_.transform(X)[:, [0, 2]]
    np.testing.assert_allclose(
        card.coef_[[0, 2]], LogisticRegression().fit(woe, y).coef_[0], rtol=1e-6
    )


def test_no_feature_left_is_refused(loans):
    X, y = loans
    with pytest.raises(ValueError, match="no feature is left.*min_iv"):
        Scorecard(pos_label="bad", min_iv=100).fit(X, y)


def test_reason_codes_are_the_largest_losses_against_each_features_best(loans):
    X, y = loans
    card = Scorecard(pos_label="bad").fit(X, y)
    rows = X.head(40)
    codes = card.reason_codes(rows, n=2)
    points = card.predict_points(rows)
    best = {
        name: card.points_table().query("feature == @name")["points"].max()
        for name in points.columns
    }
    for i in range(len(rows)):
        lost = {name: best[name] - points[name].iloc[i] for name in points.columns}
        ranked = [name for name in sorted(lost, key=lambda n: -lost[n]) if lost[name] > 1e-9]
        assert codes.loc[i, ["reason_1", "reason_2"]].tolist() == (ranked + [None] * 2)[:2]
        for k, name in enumerate(ranked[:2]):
            assert codes.loc[i, f"points_lost_{k + 1}"] == pytest.approx(lost[name])
    with pytest.raises(ValueError, match="n must be"):
        card.reason_codes(rows, n=0)


def test_gains_table_recomputed_from_the_scores(loans):
    X, y = loans
    card = Scorecard(pos_label="bad").fit(X, y)
    gains = card.gains_table(X, y, n_bands=5)
    score = card.predict_score(X)
    event = y == "bad"
    assert len(gains) == 5 and gains["count"].sum() == len(y)
    edges = np.quantile(score, [0.2, 0.4, 0.6, 0.8], method="inverted_cdf")
    band = np.searchsorted(edges, score, side="left")
    for k, row in gains.iterrows():
        rows = band == k
        assert row["count"] == rows.sum()
        assert row["min_score"] == score[rows].min() and row["max_score"] == score[rows].max()
        assert row["events"] == event[rows].sum()
        assert row["event_rate"] == pytest.approx(event[rows].mean())
        assert row["cum_event_share"] == pytest.approx(event[band <= k].sum() / event.sum())
        assert row["approval_rate"] == pytest.approx(1 - (band <= k).mean())
        assert row["lift"] == pytest.approx(event[rows].mean() / event.mean())
    # The lowest band is the riskiest; the largest KS of the table is at most the score's.
    assert gains["event_rate"].iloc[0] > gains["event_rate"].iloc[-1]
    assert gains["ks"].max() <= card.training_performance_["ks"] + 1e-12
    with pytest.raises(ValueError, match="not one of the model's classes"):
        card.gains_table(X, np.where(event, "BAD", "good"))


@pytest.mark.parametrize(
    "labels, cause",
    [
        (lambda y: np.where(np.arange(len(y)) < 5, None, y), "missing"),
        (lambda y: np.where(np.arange(len(y)) < 5, "unknown", y), r"'unknown'"),
        (lambda y: (y == "bad").astype(int), "another type or spelling"),
    ],
)
def test_stability_refuses_labels_that_are_no_class(loans, labels, cause):
    X, y = loans
    card = Scorecard(pos_label="bad").fit(X, y)
    with pytest.raises(ValueError, match=cause):
        stability(card, X, labels(y))
    with pytest.raises(ValueError, match="missing"):
        stability(
            Scorecard().fit(X, (y == "bad").astype(float)), X, np.where(y == "bad", 1.0, np.nan)
        )


@pytest.mark.parametrize(
    "training, new, flag",
    [
        (0.71, 0.43, "significant"),
        (0.71, 0.62, "moderate"),
        (0.71, 0.66, "stable"),
        (0.71, 0.80, "stable"),
    ],
)
def test_performance_flag_by_relative_drop_of_gini(training, new, flag):
    from treebin._committee import performance_flag

    assert performance_flag("gini", training, new) == flag
    # AUC's ranking power is AUC - 0.5 = Gini / 2: the same flag.
    assert performance_flag("auc", 0.5 + training / 2, 0.5 + new / 2) == flag


def test_report_survives_a_lone_surrogate_and_a_very_long_name(tmp_path):
    pytest.importorskip("matplotlib")
    rng = np.random.default_rng(0)
    n = 600
    long_name = "x" * 2000
    X = pd.DataFrame(
        {
            "c": pd.Series(rng.choice(["a", "b\ud800", "c"], n).astype(object), dtype=object),
            long_name: rng.normal(size=n),
        }
    )
    y = ((X[long_name] + (X["c"] == "a") + rng.normal(size=n)) > 0.5).astype(int)
    card = Scorecard().fit(X, y)
    path = card.report(tmp_path / "card.html")
    text = path.read_text(encoding="utf-8")
    assert "b\ufffd" in text  # the surrogate, which UTF-8 cannot hold, as U+FFFD
    assert long_name in text  # tables keep the name whole, in a cell that wraps
    assert '<span class="long">' + long_name in text
    from treebin._reporting._plot import TITLE_WIDTH, plot_binning_table

    ax = plot_binning_table(card.binner_._binning_table(1, 0))
    assert len(ax.get_title(loc="left")) < TITLE_WIDTH + 20
    assert ax.get_xlabel().endswith("\N{HORIZONTAL ELLIPSIS}")
    import matplotlib.pyplot as plt

    plt.close("all")


def test_labels_agree_everywhere(loans):
    X, y = loans
    card = Scorecard(pos_label="bad").fit(X, y)
    check = stability(card, X)
    for name in X.columns:
        table = card.binner_.binning_table(name)["label"].tolist()[:-1]
        points = card.points_table()
        assert points.loc[points["feature"] == name, "label"].tolist() == table
        assert check.bins.loc[check.bins["feature"] == name, "label"].tolist() == table
    assert not any(math.isnan(v) for v in card.training_curve_[1])


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("event_label_", "good", "event_label_"),
        ("event_index_", 1, "event_label_"),
        ("selected_features_", ["debt", "income"], "column order"),
        ("selection_reasons_", ["", "", "", ""], "empty exactly for the selected"),
        ("feature_iv_", [0.1, 0.2], "feature_iv_"),
        ("training_curve_", [[1.0, 0.0], [0.0, 1.0], [0.0, 1.0]], "training_curve_"),
    ],
)
def test_edited_documents_of_the_new_fields_are_refused(loans, field, value, message):
    import json

    X, y = loans
    card = Scorecard(pos_label="bad", min_iv=0.02).fit(X, y)
    assert card.selected_features_ == ["income", "debt", "copy"]
    document = json.loads(card.to_json())
    document["fitted"][field] = (
        value
        if not isinstance(value, list) or field in ("selected_features_", "selection_reasons_")
        else {
            "__array__": {
                "dtype": "float64",
                "shape": list(np.shape(value)),
                "data": np.ravel(value).tolist(),
            }
        }
    )
    with pytest.raises(ValueError, match=message):
        Scorecard.from_json(json.dumps(document))
