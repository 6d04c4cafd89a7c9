"""The scorecard and stability sections of the HTML report, read back from the HTML and set
against numbers recomputed from the model's coefficients, the scaling formula and the two
populations."""

import copy
import json
import math
import warnings

import matplotlib
import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from test_binning_report import parse  # noqa: E402
from test_scorecard import FixedCoefficients  # noqa: E402

from treebin import CoefficientSignWarning, Scorecard, TreeBinner, stability  # noqa: E402

ODD = '<b>debt & "co"</b>'
ODD_REGION = "<script>alert(1)</script>"
FLOOR = 1e-4


@pytest.fixture(scope="module")
def populations():
    """Training rows and new rows where income moved up and one region (with a name that is
    markup) all but vanished; the debt column's name is markup too."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(11)

    def draw(n, shift, regions, p):
        income = rng.gamma(2.0, 20.0, n) + shift
        debt = rng.uniform(0, 1, n)
        region = rng.choice(regions, n, p=p).astype(object)
        risk = -income / 20 + 3 * debt + (region == ODD_REGION) + rng.logistic(size=n)
        return pd.DataFrame({"income": income, ODD: debt, "region": region}), (risk > 0).astype(int)

    regions = ["north", "south", ODD_REGION]
    return (
        draw(3000, 0.0, regions, [0.4, 0.3, 0.3]),
        draw(1500, 25.0, regions, [0.55, 0.44, 0.01]),
    )


def table_with(parser, header):
    """Rows (as dicts) of every table whose header row starts with ``header``."""
    found = []
    for table in parser.tables:
        if table and table[0][1][: len(header)] == header:
            names = table[0][1]
            found.append(
                [dict(zip(names, cells)) | {"class": css or ""} for css, cells in table[1:]]
            )
    return found


def independent_points(card, X, rounding, pdo=20, base_score=600, base_odds=50):
    """Per feature, the points of each bin from the fitted coefficients and the scaling."""
    factor = pdo / math.log(2)
    share = (base_score - factor * math.log(base_odds) - factor * card.intercept_) / X.shape[1]
    points = {}
    for j, name in enumerate(X.columns):
        woe = card.binner_.binning_table(name)["woe"].to_numpy(dtype=float)[:-1]
        value = share - factor * card.coef_[j] * woe
        points[name] = np.round(value) if rounding else value
    return points


def independent_psi(train_share, new_share):
    train = np.maximum(train_share, FLOOR)
    new = np.maximum(new_share, FLOOR)
    return (new - train) * np.log(new / train)


def percent(text):
    return float(text.rstrip("%")) / 100


@pytest.mark.parametrize(
    "backend, rounding", [("pandas", False), ("pandas", True), ("polars", True)]
)
def test_scorecard_report_points_bands_and_stability(
    populations, to_polars, tmp_path, backend, rounding
):
    (X, y), (X_new, y_new) = populations
    frame = to_polars(X) if backend == "polars" else X
    new_frame = to_polars(X_new) if backend == "polars" else X_new
    # debt raises the risk, so a negative coefficient on its WoE is the wrong sign.
    with pytest.warns(CoefficientSignWarning):
        card = Scorecard(
            rounding=rounding, estimator=FixedCoefficients(coef=(-0.9, 0.7, -1.1), intercept=-0.8)
        )
        card.fit(frame, y)
    check = stability(card, new_frame, y_new)
    path = card.report(
        tmp_path / "card.html", target_name="default <flag>", stability={"new <intake>": check}
    )
    text = path.read_text(encoding="utf-8")
    parser = parse(text)
    page = "".join(parser.text)
    assert plt.get_fignums() == []

    # Names are escaped: read back as given, never as markup.
    assert "<script>" not in text and "<b>" not in text
    assert ODD in page and ODD_REGION in page
    titles = [heading for tag, heading in parser.headings if tag == "h2"]
    assert titles == ["Summary", "Scorecard", "Stability: new <intake>", "Features"]

    # Points of every bin, from the coefficients and the scaling formula.
    expected = independent_points(card, X, rounding)
    [rows] = table_with(
        parser, ["feature", "bin", "count", "count %", "event rate", "WoE", "coefficient", "points"]
    )
    assert len(rows) == sum(len(p) for p in expected.values())
    k = 0
    for j, name in enumerate(X.columns):
        labels = card.binner_.binning_table(name)["label"].tolist()[:-1]
        for b, value in enumerate(expected[name]):
            row = rows[k]
            assert row["feature"] == (name if b == 0 else "")
            assert row["bin"] == labels[b]
            assert row["count"] == f"{card.binner_.bin_counts_[j][b]:,}"
            assert float(row["points"].replace(",", "")) == pytest.approx(
                value, abs=0.5 if rounding else 0.05
            )
            assert ("suspicious" in row["class"]) == (name == ODD)
            k += 1
    [features] = table_with(parser, ["feature", "coefficient", "lowest points"])
    spreads = {name: np.ptp(p) for name, p in expected.items()}
    assert [row["feature"] for row in features] == sorted(spreads, key=lambda n: -spreads[n])
    assert {row["feature"]: row["flag"] for row in features} == {
        "income": "",
        ODD: "wrong sign",
        "region": "",
    }

    # The score distribution: bands at the training deciles, shares and event rates
    # recomputed from the training scores.
    score = card.predict_score(frame)
    band = np.searchsorted(card.score_band_edges_, score, side="left")
    n_bands = len(card.score_band_edges_) + 1
    [bands] = table_with(parser, ["#", "score", "weight %", "event rate"])
    assert len(bands) == n_bands
    share = np.bincount(band, minlength=n_bands) / len(y)
    rate = np.bincount(band, weights=y, minlength=n_bands) / np.bincount(band, minlength=n_bands)
    captured = np.cumsum(np.bincount(band, weights=y, minlength=n_bands)) / y.sum()
    for row, s, r, c in zip(bands, share, rate, captured):
        assert percent(row["weight %"]) == pytest.approx(s, abs=5e-4)
        assert percent(row["event rate"]) == pytest.approx(r, abs=5e-4)
        assert percent(row["events at or below"]) == pytest.approx(c, abs=5e-4)
    low = f"{score.min():,.0f}" if rounding else f"{score.min():,.1f}"
    assert f"Training scores from {low} to" in page
    auc = roc_auc_score(y, card.decision_function(frame))
    [training] = table_with(parser, ["figure", "value"])
    assert training[0] == {"figure": "AUC", "value": f"{auc:.3f}", "class": ""}

    # Stability: feature PSI from the two populations, sorted, flagged; the bins of the
    # flagged features; the score's PSI; the performance on the new rows.
    ordinal = copy.deepcopy(card.binner_).set_params(encode="ordinal")
    bins_train, bins_new = ordinal.transform(frame), ordinal.transform(new_frame)
    psi = {}
    for j, name in enumerate(X.columns):
        n_bins = card.binner_.n_bins_[j]
        train_share = np.bincount(bins_train[:, j], minlength=n_bins) / len(X)
        new_share = np.bincount(bins_new[:, j], minlength=n_bins) / len(X_new)
        psi[name] = independent_psi(train_share, new_share).sum()
    [by_psi] = table_with(parser, ["feature", "PSI", "flag"])
    assert [row["feature"] for row in by_psi] == sorted(psi, key=lambda n: -psi[n])
    flags = {}
    for row in by_psi:
        assert float(row["PSI"]) == pytest.approx(psi[row["feature"]], abs=5e-5)
        flags[row["feature"]] = row["flag"].split()[0]
        assert ("shift-" in row["class"]) == (flags[row["feature"]] != "stable")
    assert flags["income"] == "significant"
    flagged = [name for name in sorted(psi, key=lambda n: -psi[n]) if psi[name] >= 0.1]
    per_bin = table_with(parser, ["bin", "training %", "new %", "PSI term"])
    # A categorical feature has one more row: the categories unseen at fit.
    expected_rows = []
    for name in flagged:
        j = list(X.columns).index(name)
        expected_rows.append(
            card.binner_.n_bins_[j] + (card.binner_.feature_types_[j] == "categorical")
        )
    assert [len(rows) for rows in per_bin] == expected_rows
    for name in flagged:
        assert any(h.startswith(f"{name}: PSI") for tag, h in parser.headings if tag == "h3")
    assert f"Score PSI: {check.score_psi:.4f}" in page
    [performance] = table_with(parser, ["figure", "training", "new data", "change"])
    new_auc = roc_auc_score(y_new, card.decision_function(new_frame))
    assert performance[0]["new data"] == f"{new_auc:.3f}"
    assert performance[0]["training"] == f"{auc:.3f}"
    # Each figure flagged by its relative drop, coloured like the PSI flags.
    for row, flag in zip(performance, check.performance["flag"]):
        assert row["flag"].split()[0] == flag
        assert ("shift-" in row["class"]) == (flag != "stable")

    # The gains table: a cut-off at each band's top declines the lower bands and catches
    # their events; KS is the gap, recomputed from the training scores.
    [gains] = table_with(
        parser,
        [
            "#",
            "score",
            "weight %",
            "event rate",
            "declined",
            "approved",
            "events at or below",
            "non-events at or below",
            "KS",
            "lift",
        ],
    )
    declined = np.cumsum(np.bincount(band, minlength=n_bands)) / len(y)
    caught = np.cumsum(np.bincount(band, weights=y, minlength=n_bands)) / y.sum()
    passed = np.cumsum(np.bincount(band, weights=1 - y, minlength=n_bands)) / (1 - y).sum()
    for row, d, c, p in zip(gains, declined, caught, passed):
        assert percent(row["declined"]) == pytest.approx(d, abs=5e-4)
        assert percent(row["approved"]) == pytest.approx(1 - d, abs=5e-4)
        assert float(row["KS"]) == pytest.approx(abs(c - p), abs=5e-4)
    # The ROC and KS charts of the training score.
    assert "ROC and KS" in [heading for tag, heading in parser.headings if tag == "h3"]


def test_binner_report_takes_stability_checks(populations, tmp_path):
    (X, y), (X_new, _) = populations
    binner = TreeBinner(max_leaf_nodes=4).fit(X, y)
    check = stability(binner, X_new)
    path = binner.report(tmp_path / "bins.html", stability=check)
    parser = parse(path.read_text(encoding="utf-8"))
    titles = [heading for tag, heading in parser.headings if tag == "h2"]
    assert titles == ["Summary", "Stability", "Features"]
    # No score, no performance: the check was made on a binner.
    assert "Score PSI" not in "".join(parser.text)
    assert table_with(parser, ["figure", "training", "new data"]) == []
    [by_psi] = table_with(parser, ["feature", "PSI", "flag"])
    assert {row["feature"] for row in by_psi} == set(X.columns)

    other = TreeBinner(max_leaf_nodes=4).fit(X[["income", "region"]], y)
    with pytest.raises(ValueError, match="another model"):
        other.report(tmp_path / "other.html", stability=check)
    with pytest.raises(TypeError, match="treebin.stability"):
        binner.report(tmp_path / "frame.html", stability=check.features)


def test_score_distribution_survives_json(populations, tmp_path):
    (X, y), _ = populations
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CoefficientSignWarning)
        card = Scorecard().fit(X, y)
    copy = Scorecard.from_json(card.to_json())
    np.testing.assert_array_equal(copy.score_band_event_weights_, card.score_band_event_weights_)
    np.testing.assert_array_equal(copy.training_score_range_, card.training_score_range_)
    assert card.score_band_event_weights_.sum() == y.sum()
    # An older document without them still reads, and its report leaves the rates out.
    document = json.loads(card.to_json())
    for name in ("score_band_event_weights_", "training_score_range_"):
        del document["fitted"][name]
    old = Scorecard.from_json(json.dumps(document))
    assert not hasattr(old, "score_band_event_weights_")
    parser = parse(old.report(tmp_path / "old.html").read_text(encoding="utf-8"))
    [bands] = table_with(parser, ["#", "score", "weight %"])
    assert set(bands[0]) == {"#", "score", "weight %", "class"}
