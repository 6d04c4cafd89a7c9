"""Scorecard: points recomputed from a separately fitted binner and logistic model and the
scaling formula; pandas, polars, Pipeline, sample weights, pickle and JSON."""

import json
import math
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.tree import DecisionTreeClassifier
from sklearn.utils.estimator_checks import parametrize_with_checks

from treebin import CoefficientSignWarning, Scorecard, TreeBinner
from treebin._scorecard import SCORECARD_BINNER_PARAMS

# The fixture's text labels make every fit without pos_label warn which class is the event;
# tests/treebin/test_scorecard_analyst.py checks that warning.
pytestmark = pytest.mark.filterwarnings("ignore::treebin.EventClassWarning")

SCALINGS = [
    {"pdo": 20, "base_score": 600, "base_odds": 50},
    {"pdo": 40, "base_score": 450, "base_odds": 3.5},
]


@pytest.fixture
def credit():
    """Three numeric features, one of them with missing values and one pure noise, and a
    categorical one; the event ("default") grows with debt and falls with income."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    n = 3000
    income = rng.gamma(2.0, 20.0, n)
    debt = rng.uniform(0, 1, n)
    noise = rng.normal(size=n)
    region = rng.choice(["north", "south", "east"], n).astype(object)
    risk = -income / 20 + 3 * debt + (region == "south") + rng.logistic(size=n)
    income[rng.random(n) < 0.05] = np.nan
    X = pd.DataFrame({"income": income, "debt": debt, "noise": noise, "region": region})
    y = np.where(risk > 0, "default", "current")
    return X, y


def independent_model(X, y, **binner_params):
    """The scorecard's two stages fitted by hand: the WoE of a TreeBinner and a logistic
    regression on it against the event classes_[1]."""
    binner = TreeBinner(**{**SCORECARD_BINNER_PARAMS, **binner_params}).fit(X, y)
    woe = binner.transform(X)
    model = LogisticRegression().fit(woe, (y == binner.classes_[1]).astype(int))
    return binner, model


@pytest.mark.parametrize("scaling", SCALINGS)
@pytest.mark.parametrize("rounding", [False, True])
def test_points_follow_the_scaling_formula(credit, scaling, rounding):
    X, y = credit
    card = Scorecard(rounding=rounding, **scaling).fit(X, y)
    binner, model = independent_model(X, y)
    assert card.classes_.tolist() == ["current", "default"]
    log_odds_event = model.intercept_[0] + binner.transform(X) @ model.coef_[0]
    np.testing.assert_allclose(card.decision_function(X), log_odds_event, rtol=1e-10)
    np.testing.assert_allclose(
        card.predict_proba(X)[:, 1], model.predict_proba(binner.transform(X))[:, 1], rtol=1e-10
    )

    # ln(odds) with odds = P(non-event) / P(event)
    ln_odds = np.log(card.predict_proba(X)[:, 0] / card.predict_proba(X)[:, 1])
    exact = scaling["base_score"] + scaling["pdo"] / math.log(2) * (
        ln_odds - math.log(scaling["base_odds"])
    )
    score = card.predict_score(X)

    # Every row's score is the sum of the points of its bins in points_table.
    table = card.points_table()
    bins = binner.set_params(encode="ordinal").transform(X)
    summed = np.zeros(len(X))
    for j, name in enumerate(X.columns):
        points = table.loc[table["feature"] == name, "points"].to_numpy()
        summed += points[bins[:, j]]
    if rounding:
        assert np.all(table["points"] == np.round(table["points"]))
        np.testing.assert_array_equal(score, summed)
        assert np.all(np.abs(score - exact) <= 0.5 * X.shape[1] + 1e-9)
    else:
        np.testing.assert_allclose(score, exact, rtol=1e-10)
        np.testing.assert_allclose(summed, score, rtol=1e-12)
        # a higher score is a lower risk
        order = np.argsort(score)
        assert np.all(np.diff(card.predict_proba(X)[order, 1]) <= 1e-12)


def test_points_table_describes_each_bin(credit):
    X, y = credit
    card = Scorecard().fit(X, y)
    table = card.points_table()
    factor = 20 / math.log(2)
    share = (600 - factor * math.log(50) - factor * card.intercept_) / X.shape[1]
    for j, name in enumerate(X.columns):
        rows = table[table["feature"] == name]
        binning = card.binner_.binning_table(name).iloc[:-1]
        assert rows["label"].tolist() == binning["label"].tolist()
        assert rows["kind"].tolist() == binning["kind"].tolist()
        # The WoE scored: the bin's own, but 0 for a missing or special bin too small to be
        # evidence (under min_bin_share, here the 5% of missing incomes).
        small = (binning["kind"] != "regular") & (binning["weight_share"] < 0.05)
        expected_woe = np.where(small, 0.0, binning["woe"].to_numpy(float))
        np.testing.assert_array_equal(rows["woe"].to_numpy(), expected_woe)
        np.testing.assert_array_equal(rows["count"].to_numpy(), binning["count"].to_numpy())
        np.testing.assert_array_equal(
            rows["event_rate"].to_numpy(), binning["event_rate"].to_numpy(float)
        )
        assert set(rows["coefficient"]) == {card.coef_[j]}
        np.testing.assert_allclose(
            rows["points"].to_numpy(), share - factor * card.coef_[j] * rows["woe"].to_numpy()
        )
    # income lowers the risk: its points rise bin by bin (monotonic bins, negative coefficient)
    income = table[(table["feature"] == "income") & (table["kind"] == "regular")]
    assert card.coef_[0] < 0 and np.all(np.diff(income["points"].to_numpy()) > 0)
    assert not table["wrong_sign"].any()


class FixedCoefficients(ClassifierMixin, BaseEstimator):
    """A linear model whose coefficients are given, to put a wrong sign where a test wants
    it."""

    def __init__(self, coef=(-1.0, 1.0), intercept=0.5):
        self.coef = coef
        self.intercept = intercept

    def fit(self, X, y, sample_weight=None):
        self.coef_ = np.asarray([self.coef], dtype=float)
        self.intercept_ = np.asarray([self.intercept])
        self.classes_ = np.unique(y)
        return self


def test_positive_coefficient_is_flagged(credit):
    X, y = credit
    X = X[["income", "debt"]]
    with pytest.warns(CoefficientSignWarning, match="'debt'"):
        card = Scorecard(estimator=FixedCoefficients()).fit(X, y)
    assert card.wrong_sign_features_ == ["debt"]
    table = card.points_table()
    assert table.groupby("feature")["wrong_sign"].all().to_dict() == {"debt": True, "income": False}
    np.testing.assert_array_equal(card.coef_, [-1.0, 1.0])
    assert card.intercept_ == 0.5


def test_sample_weights_act_as_repeated_rows(credit):
    X, y = credit
    X, y = X.iloc[:1500].reset_index(drop=True), y[:1500]
    weights = np.random.default_rng(0).integers(0, 4, len(X))
    rows = np.repeat(np.arange(len(X)), weights)
    weighted = Scorecard(estimator=LogisticRegression(tol=1e-10, max_iter=10_000)).fit(
        X, y, sample_weight=weights
    )
    repeated = Scorecard(estimator=LogisticRegression(tol=1e-10, max_iter=10_000)).fit(
        X.iloc[rows], y[rows]
    )
    for a, b in zip(weighted.binner_.bin_edges_[:3], repeated.binner_.bin_edges_[:3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(weighted.predict_score(X), repeated.predict_score(X), atol=1e-4)
    np.testing.assert_allclose(weighted.score_band_weights_, repeated.score_band_weights_)
    for metric, value in weighted.training_performance_.items():
        assert value == pytest.approx(repeated.training_performance_[metric], abs=1e-9)


def test_polars_input_and_output_match_pandas(credit, to_polars):
    pl = pytest.importorskip("polars")
    X, y = credit
    card = Scorecard().fit(X, y)
    polars_card = Scorecard(
        binner=TreeBinner(**SCORECARD_BINNER_PARAMS).set_output(transform="polars")
    ).fit(to_polars(X), y)
    np.testing.assert_array_equal(polars_card.predict_score(to_polars(X)), card.predict_score(X))
    table = polars_card.points_table()
    assert isinstance(table, pl.DataFrame)
    expected = card.points_table()
    assert table.columns == list(expected.columns)

    def same(v):  # NaN compares equal to NaN here
        return "nan" if isinstance(v, float) and v != v else v

    for name in table.columns:
        assert [same(v) for v in table[name].to_list()] == [
            same(v) for v in expected[name].tolist()
        ]


def test_pipeline_and_cross_validation(credit):
    X, y = credit
    numeric = ["income", "debt"]
    pipeline = make_pipeline(FunctionTransformer(lambda frame: frame[numeric]), Scorecard())
    pipeline.fit(X, y)
    alone = Scorecard().fit(X[numeric], y)
    np.testing.assert_array_equal(pipeline.predict_proba(X), alone.predict_proba(X[numeric]))
    np.testing.assert_array_equal(pipeline.predict(X), alone.predict(X[numeric]))
    assert set(pipeline.predict(X)) <= {"current", "default"}
    auc = cross_val_score(Scorecard(), X, y, cv=3, scoring="roc_auc")
    assert np.all(auc > 0.75)


@pytest.mark.parametrize(
    "card",
    [
        Scorecard(),
        Scorecard(rounding=True, pdo=50, base_odds=10.0),
        Scorecard(
            binner=TreeBinner(max_leaf_nodes=3, special_values={"debt": [0.5]}),
            estimator=LogisticRegression(C=0.1),
        ),
    ],
    ids=["defaults", "rounded", "given-binner-and-estimator"],
)
def test_pickle_and_json_round_trips_score_alike(credit, card):
    X, y = credit
    card.fit(X, y)
    for restored in (pickle.loads(pickle.dumps(card)), Scorecard.from_json(card.to_json())):
        np.testing.assert_array_equal(restored.predict_score(X), card.predict_score(X))
        np.testing.assert_array_equal(restored.predict_proba(X), card.predict_proba(X))
        np.testing.assert_array_equal(restored.predict(X), card.predict(X))
        assert restored.points_table().equals(card.points_table())
        assert restored.get_params(deep=False).keys() == card.get_params(deep=False).keys()
        assert repr(restored) == repr(card)
        np.testing.assert_array_equal(restored.score_band_edges_, card.score_band_edges_)
        assert restored.training_performance_ == card.training_performance_
        assert restored.estimator_.predict_proba(restored.binner_.transform(X)) == pytest.approx(
            card.predict_proba(X)
        )
    # the linear model is kept as plain numbers
    fitted = json.loads(card.to_json())["fitted"]
    assert isinstance(fitted["intercept_"], float)


def test_refused_inputs(credit):
    X, y = credit
    with pytest.raises(ValueError, match="Only binary classification"):
        Scorecard().fit(X, np.arange(len(X)) % 3)
    with pytest.raises(TypeError, match="coef_ and intercept_"):
        Scorecard(estimator=DecisionTreeClassifier()).fit(X, y)
    with pytest.raises(ValueError, match="pdo"):
        Scorecard(pdo=0).fit(X, y)
    # any binner encoding becomes WoE; the parameter itself is left alone
    given = TreeBinner(encode="onehot", max_leaf_nodes=3)
    card = Scorecard(binner=given).fit(X, y)
    assert card.binner_.encode == "woe" and given.encode == "onehot"
    with pytest.raises(TypeError, match="linear classifiers only"):
        Scorecard(estimator=FixedCoefficients(coef=(-1, -1, -1, -1))).fit(X, y).to_json()


@pytest.mark.filterwarnings("ignore::treebin.DegenerateTargetWarning")  # one-label checks
@pytest.mark.filterwarnings("ignore::treebin.DegenerateColumnWarning")
@pytest.mark.filterwarnings("ignore::treebin.CoefficientSignWarning")
@parametrize_with_checks([Scorecard()], expected_failed_checks=lambda estimator: {})
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("module", ["_scorecard", "_monitoring"])
def test_docstring_examples(module):
    import doctest
    import importlib

    result = doctest.testmod(
        importlib.import_module(f"treebin.{module}"), optionflags=doctest.NORMALIZE_WHITESPACE
    )
    assert result.attempted > 0 and result.failed == 0
