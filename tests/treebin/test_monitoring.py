"""stability(): PSI recomputed from the two populations with NumPy, score bands against the
training score's deciles, AUC/Gini/KS against scikit-learn."""

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score, roc_curve

from treebin import Scorecard, TreeBinner, stability
from treebin._metrics import psi_flag


@pytest.fixture
def populations():
    """Training rows, and new rows where income moved up, missing debt appeared (the
    training data had none: its missing bin is empty) and one region disappeared."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(7)

    def draw(n, shift, missing_debt, regions):
        income = rng.gamma(2.0, 20.0, n) + shift
        debt = rng.uniform(0, 1, n)
        debt[rng.random(n) < missing_debt] = np.nan
        region = rng.choice(regions, n).astype(object)
        risk = -income / 20 + 3 * np.nan_to_num(debt, nan=0.5) + (region == "south")
        y = (risk + rng.logistic(size=n) > 0).astype(int)
        return pd.DataFrame({"income": income, "debt": debt, "region": region}), y

    train = draw(4000, 0.0, 0.0, ["north", "south", "east"])
    new = draw(2500, 15.0, 0.1, ["north", "east"])
    return train, new


def independent_psi(train_share, new_share):
    train = np.where(train_share < 1e-4, 1e-4, train_share)
    new = np.where(new_share < 1e-4, 1e-4, new_share)
    return (new - train) * np.log(new / train)


def expected_flag(psi):
    return "stable" if psi < 0.1 else "moderate" if psi < 0.25 else "significant"


@pytest.mark.parametrize("target", ["binary", "continuous"])
def test_feature_psi_recomputed_from_both_populations(populations, target):
    (X, y), (X_new, _) = populations
    if target == "continuous":
        y = X["income"].to_numpy() * 0.1 + np.random.default_rng(0).normal(size=len(X))
    binner = TreeBinner(max_leaf_nodes=5, encode="woe" if target == "binary" else "mean")
    binner.fit(X, y)
    weights = np.random.default_rng(1).uniform(0.5, 2.0, len(X_new))
    result = stability(binner, X_new, sample_weight=weights)

    ordinal = TreeBinner(max_leaf_nodes=5).fit(X, y)
    train_bins, new_bins = ordinal.transform(X), ordinal.transform(X_new)
    bins, features = result.bins, result.features
    assert features["feature"].tolist() == ["income", "debt", "region"]
    for j, name in enumerate(X.columns):
        n_bins = ordinal.n_bins_[j]
        train_share = np.bincount(train_bins[:, j], minlength=n_bins) / len(X)
        new_share = np.bincount(new_bins[:, j], weights=weights, minlength=n_bins) / weights.sum()
        rows = bins[(bins["feature"] == name) & (bins["kind"] != "unseen")]
        np.testing.assert_allclose(rows["training_share"].to_numpy(), train_share)
        np.testing.assert_allclose(rows["new_share"].to_numpy(), new_share)
        terms = independent_psi(train_share, new_share)
        np.testing.assert_allclose(rows["psi"].to_numpy(), terms, rtol=1e-12)
        psi = features.loc[features["feature"] == name, "psi"].item()
        assert psi == pytest.approx(terms.sum(), rel=1e-12)
        assert features.loc[features["feature"] == name, "flag"].item() == expected_flag(psi)
    # the missing debt bin, empty in training, enters through the floor
    missing_debt = bins[(bins["feature"] == "debt") & (bins["kind"] == "missing")]
    assert missing_debt["training_share"].item() == 0.0
    assert missing_debt["psi"].item() == pytest.approx(
        (missing_debt["new_share"].item() - 1e-4) * np.log(missing_debt["new_share"].item() / 1e-4)
    )
    assert features["flag"].tolist()[:2] == ["significant", "significant"]


@pytest.mark.parametrize(
    "psi, flag",
    [
        (0.0, "stable"),
        (0.0999, "stable"),
        (0.1, "moderate"),
        (0.2499, "moderate"),
        (0.25, "significant"),
    ],
)
def test_flags_at_the_usual_thresholds(psi, flag):
    assert psi_flag(psi) == flag


@pytest.mark.parametrize("rounding", [False, True])
def test_scorecard_score_bands_and_performance(populations, rounding):
    (X, y), (X_new, y_new) = populations
    weights = np.random.default_rng(2).integers(1, 4, len(X)).astype(float)
    card = Scorecard(rounding=rounding).fit(X, y, sample_weight=weights)

    # the bands are the weighted deciles of the training score
    train_score = card.predict_score(X)
    repeated = np.repeat(train_score, weights.astype(int))
    deciles = np.unique(np.quantile(repeated, np.arange(1, 10) / 10, method="inverted_cdf"))
    deciles = deciles[deciles < repeated.max()]
    # Each edge is moved up to a short decimal below the next training score: the training
    # rows fall in the same bands, and the labels state the edges exactly.
    edges = card.score_band_edges_
    distinct = np.unique(train_score)
    above = distinct[np.searchsorted(distinct, deciles, side="right")]
    assert np.all(deciles <= edges) and np.all(edges < above)
    assert all(len(repr(float(edge))) <= len(repr(float(d))) for edge, d in zip(edges, deciles))
    np.testing.assert_array_equal(
        np.searchsorted(edges, train_score, side="left"),
        np.searchsorted(deciles, train_score, side="left"),
    )

    result = stability(card, X_new, y_new)
    score = result.score
    n_bands = len(deciles) + 1
    train_band = np.searchsorted(edges, train_score, side="left")
    new_band = np.searchsorted(edges, card.predict_score(X_new), side="left")
    train_share = np.bincount(train_band, weights=weights, minlength=n_bands) / weights.sum()
    new_share = np.bincount(new_band, minlength=n_bands) / len(X_new)
    np.testing.assert_allclose(score["training_share"].to_numpy(), train_share)
    np.testing.assert_allclose(score["new_share"].to_numpy(), new_share)
    np.testing.assert_allclose(score["psi"].to_numpy(), independent_psi(train_share, new_share))
    assert result.score_psi == pytest.approx(independent_psi(train_share, new_share).sum())
    assert result.score_flag == expected_flag(result.score_psi)
    assert score["low"].iloc[0] == -np.inf and score["high"].iloc[-1] == np.inf

    event_probability = card.predict_proba(X_new)[:, 1]
    auc = roc_auc_score(y_new, event_probability)
    false_positive, true_positive, _ = roc_curve(y_new, event_probability)
    train_auc = roc_auc_score(y, card.predict_proba(X)[:, 1], sample_weight=weights)
    performance = result.performance.set_index("metric")
    assert performance.loc["auc", "new"] == pytest.approx(auc)
    assert performance.loc["gini", "new"] == pytest.approx(2 * auc - 1)
    assert performance.loc["ks", "new"] == pytest.approx(np.max(true_positive - false_positive))
    assert performance.loc["auc", "training"] == pytest.approx(train_auc)
    np.testing.assert_allclose(performance["change"], performance["new"] - performance["training"])


def test_training_data_against_itself_is_stable(populations):
    (X, y), _ = populations
    card = Scorecard().fit(X, y)
    result = stability(card, X, y)
    assert result.features["psi"].tolist() == [0.0, 0.0, 0.0]
    assert result.score_psi == 0.0
    performance = result.performance
    np.testing.assert_allclose(performance["new"], performance["training"], rtol=1e-12)
    # the binner inside the scorecard gives the same feature figures
    assert stability(card.binner_, X).features.equals(result.features)
    assert stability(card.binner_, X).score is None and result.performance is not None
    assert stability(card, X).performance is None


def test_frames_follow_polars_input_and_output(populations, to_polars):
    pl = pytest.importorskip("polars")
    (X, y), (X_new, y_new) = populations
    card = Scorecard().fit(X, y)
    expected = stability(card, X_new, y_new)
    assert type(expected.bins).__module__.startswith("pandas")
    result = stability(card, to_polars(X_new), y_new)
    for name in ("bins", "features", "score", "performance"):
        frame = getattr(result, name)
        assert isinstance(frame, pl.DataFrame)
        assert frame["psi" if name != "performance" else "new"].to_list() == pytest.approx(
            getattr(expected, name)["psi" if name != "performance" else "new"].tolist()
        )
    binner = TreeBinner(max_leaf_nodes=3).set_output(transform="polars").fit(X, y)
    assert isinstance(stability(binner, X_new).features, pl.DataFrame)
    assert set(result.columns) == {"bins", "features", "score", "performance"}


def test_refused_inputs(populations):
    (X, y), (X_new, y_new) = populations
    binner = TreeBinner(max_leaf_nodes=3).fit(X, y)
    with pytest.raises(ValueError, match="TreeBinner has none"):
        stability(binner, X_new, y_new)
    with pytest.raises(TypeError, match="not LogisticRegression"):
        from sklearn.linear_model import LogisticRegression

        stability(LogisticRegression(), X_new)
    with pytest.raises(ValueError, match="one entry per row"):
        stability(binner, X_new, sample_weight=np.ones(3))
    with pytest.raises(ValueError, match="no weight"):
        stability(binner, X_new, sample_weight=np.zeros(len(X_new)))
    card = Scorecard().fit(X, y)
    with pytest.raises(ValueError, match="both classes"):
        stability(card, X_new, np.zeros(len(X_new), dtype=int))
