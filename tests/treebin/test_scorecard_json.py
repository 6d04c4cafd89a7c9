"""Scorecard documents and pickles are untrusted: only allow-listed estimators are built,
nothing a document names is imported or called, every field is checked before a scorecard is
built, and derived values are derived again."""

import json
import pickle
import warnings

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression, RidgeClassifier, SGDClassifier

from treebin import CoefficientSignWarning, Scorecard, TreeBinner

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(11)
    n = 600
    X = pd.DataFrame({"income": rng.gamma(2.0, 20.0, n), "debt": rng.uniform(0, 1, n)})
    risk = -X["income"] / 20 + 3 * X["debt"] + rng.logistic(size=n)
    y = (risk > 0).astype(int).to_numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CoefficientSignWarning)
        card = Scorecard(binner=TreeBinner(max_leaf_nodes=4)).fit(X, y)
    return card, X


def document_of(card):
    return json.loads(card.to_json())


# Names an attacker may give as the estimator's class: each runs code, touches files or the
# network when called, or is no estimator at all.
CODE_RUNNING_CLASSES = {
    "script runner": (
        "sklearn.utils._testing.assert_run_python_script_without_output",
        {"source_code": "open({marker!r}, 'w').write('ran')"},
    ),
    "download": (
        "sklearn.datasets._base.urlretrieve",
        {"url": "file:///etc/hostname", "filename": "{marker}"},
    ),
    "directory maker": ("sklearn.datasets._base.makedirs", {"name": "{marker}"}),
    "outside scikit-learn": ("os.system", {"command": "touch {marker}"}),
    "builtin": ("builtins.eval", {"source": "open({marker!r}, 'w')"}),
    "scikit-learn, not a linear classifier": ("sklearn.tree.DecisionTreeClassifier", {}),
    "not text": (["sklearn.linear_model.LogisticRegression"], {}),
}


@pytest.mark.parametrize(
    "name, params", CODE_RUNNING_CLASSES.values(), ids=CODE_RUNNING_CLASSES.keys()
)
def test_a_document_naming_another_class_runs_nothing(fitted, tmp_path, monkeypatch, name, params):
    card, _ = fitted
    marker = tmp_path / "marker"
    document = document_of(card)
    document["params"]["estimator"] = {
        "class": name,
        "params": {k: v.format(marker=str(marker)) for k, v in params.items()},
    }
    imported = []
    import importlib

    monkeypatch.setattr(importlib, "import_module", lambda *a, **k: imported.append(a))
    with pytest.raises(ValueError, match="params.estimator: the class .* is not among"):
        Scorecard.from_json(json.dumps(document))
    assert not marker.exists() and imported == []


def test_every_allowed_estimator_round_trips(fitted):
    card, X = fitted
    y = card.predict(X)
    for estimator in (
        SGDClassifier(loss="log_loss", random_state=0),
        RidgeClassifier(),
        LogisticRegression(C=0.5),
    ):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", CoefficientSignWarning)
            original = Scorecard(binner=TreeBinner(max_leaf_nodes=4), estimator=estimator).fit(X, y)
        restored = Scorecard.from_json(original.to_json())
        assert type(restored.estimator) is type(estimator)
        assert restored.estimator.get_params() == estimator.get_params()
        np.testing.assert_array_equal(restored.predict_score(X), original.predict_score(X))


def test_the_defining_module_path_of_earlier_documents_still_reads(fitted):
    card, X = fitted
    document = document_of(card)
    document["params"]["estimator"] = {
        "class": "sklearn.linear_model._logistic.LogisticRegression",
        "params": {"C": 2.0},
    }
    restored = Scorecard.from_json(json.dumps(document))
    assert isinstance(restored.estimator, LogisticRegression) and restored.estimator.C == 2.0
    np.testing.assert_array_equal(restored.predict_score(X), card.predict_score(X))


def nan():
    return {"__float__": "nan"}


def array(values, dtype="float64"):
    values = list(values)
    return {"__array__": {"dtype": dtype, "shape": [len(values)], "data": values}}


# (path in the document, new value, words the message must hold).
EDITS = {
    "pdo negative": (["params", "pdo"], -20, "params: .*pdo"),
    "base_score NaN": (["params", "base_score"], nan(), "params: .*base_score"),
    "base_odds infinite": (["params", "base_odds"], {"__float__": "inf"}, "base_odds"),
    "rounding of text": (["params", "rounding"], "yes", "rounding"),
    "unknown parameter": (["params", "colour"], "red", r"params: unknown \['colour'\]"),
    "parameter missing": (["params", "pdo"], "DELETE", r"missing \['pdo'\]"),
    "binner parameter unknown": (["params", "binner"], {"colour": 1}, "params.binner"),
    "binner parameter invalid": (["params", "binner"], {"max_n_bins": 0}, "params.binner"),
    "estimator parameter unknown": (
        ["params", "estimator"],
        {"class": "sklearn.linear_model.LogisticRegression", "params": {"colour": 1}},
        "params.estimator: unknown",
    ),
    "estimator parameter invalid": (
        ["params", "estimator"],
        {"class": "sklearn.linear_model.LogisticRegression", "params": {"C": -1}},
        "params.estimator: .*C",
    ),
    "estimator record of text": (
        ["params", "estimator"],
        "LogisticRegression",
        "params.estimator must be",
    ),
    "one coefficient for two features": (["fitted", "coef_"], array([-1.0]), "coef_"),
    "coefficient NaN": (["fitted", "coef_"], array([None, -1.0]), "coef_"),
    "coefficients of text": (["fitted", "coef_"], array(["a", "b"], "<U1"), "coef_"),
    "intercept infinite": (["fitted", "intercept_"], {"__float__": "inf"}, "intercept_"),
    "intercept of text": (["fitted", "intercept_"], "0", "intercept_"),
    "three classes": (["fitted", "classes_"], array([0, 1, 2], "int64"), "classes_"),
    "a class not the binner's": (["fitted", "classes_"], array([0, 7], "int64"), "classes_"),
    "extra attribute named like a method": (
        ["fitted", "predict_score"],
        1,
        r"unknown attributes \['predict_score'\]",
    ),
    "attribute missing": (["fitted", "coef_"], "DELETE", r"missing \['coef_'\]"),
    "feature count not the binner's": (["fitted", "n_features_in_"], 3, "n_features_in_"),
    "wrong signs not the positive coefficients": (
        ["fitted", "wrong_sign_features_"],
        ["income"],
        "wrong_sign_features_",
    ),
    "score edges not ascending": (
        ["fitted", "score_band_edges_"],
        array([3.0, 1.0]),
        "score_band_edges_",
    ),
    "band weights of another length": (
        ["fitted", "score_band_weights_"],
        array([1.0]),
        "score_band_weights_",
    ),
    "performance inconsistent": (
        ["fitted", "training_performance_"],
        {"auc": 0.8, "gini": 0.1, "ks": 0.3},
        "training_performance_",
    ),
    "oversized array": (
        ["fitted", "coef_"],
        {"__array__": {"dtype": "U400000000", "shape": [2], "data": ["a", "b"]}},
        "far larger",
    ),
    "binner encodes ordinal": (["binner", "params", "encode"], "ordinal", "binner"),
    "binner fitted on ordinal": (
        ["binner", "fitted", "fitted_params_", "encode"],
        "ordinal",
        "binner",
    ),
    "fit parameter out of range": (["fitted", "fitted_params_", "pdo"], -20, "fitted_params_"),
    "fit parameter of the binner": (
        ["fitted", "fitted_params_", "binner"],
        None,
        "fitted_params_: unknown",
    ),
    "fit parameters a list": (["fitted", "fitted_params_"], [20], "fitted_params_"),
    "binner document broken": (["binner", "fitted", "n_bins_"], 3, "binner: invalid"),
    "unknown top-level key": (["predict_score"], 1, "top-level keys"),
    "fitted not an object": (["fitted"], [1, 2], "fitted must be an object"),
}


@pytest.mark.parametrize("path, value, words", EDITS.values(), ids=EDITS.keys())
def test_edited_documents_are_refused_naming_the_field(fitted, path, value, words):
    card, _ = fitted
    document = document_of(card)
    node = document
    for key in path[:-1]:
        node = node[key]
    if value == "DELETE":
        del node[path[-1]]
    else:
        node[path[-1]] = value
    with pytest.raises(ValueError, match=f"invalid Scorecard JSON: .*{words}"):
        Scorecard.from_json(json.dumps(document))


@pytest.mark.parametrize(
    "text, words",
    [
        ("[]", "not a Scorecard"),
        ('{"format": "treebin.Scorecard", "schema_version": "1"}', "schema version"),
        ("[" * 100_000 + "]" * 100_000, "nested too deeply|not a Scorecard"),
        (b"\xff", "UTF|utf|decode|Expecting"),
    ],
    ids=["list", "version of text", "deep nesting", "not UTF-8"],
)
def test_malformed_texts_are_refused(text, words):
    with pytest.raises(ValueError, match=words):
        Scorecard.from_json(text)


def test_the_unedited_document_reads_back(fitted):
    card, X = fitted
    restored = Scorecard.from_json(card.to_json())
    np.testing.assert_array_equal(restored.predict_score(X), card.predict_score(X))
    assert restored.to_json() == card.to_json()


SCORECARD_PICKLE_EDITS = {
    "one coefficient for two features": ("coef_", np.array([-1.0])),
    "intercept infinite": ("intercept_", np.inf),
    "pdo negative": ("pdo", -20),
    "a binner of text": ("binner_", "TreeBinner"),
    "a class not the binner's": ("classes_", np.array([0, 7])),
}


@pytest.mark.parametrize(
    "name, value", SCORECARD_PICKLE_EDITS.values(), ids=SCORECARD_PICKLE_EDITS.keys()
)
def test_tampered_scorecard_pickles_are_refused(fitted, name, value):
    card, _ = fitted
    tampered = pickle.loads(pickle.dumps(card))
    setattr(tampered, name, value)
    text = pickle.dumps(tampered)
    with pytest.raises(ValueError, match="invalid Scorecard pickle"):
        pickle.loads(text)


def test_points_are_derived_again_not_taken_from_a_pickle(fitted):
    card, X = fitted
    tampered = pickle.loads(pickle.dumps(card))
    tampered.bin_points_ = [points + 100 for points in tampered.bin_points_]
    tampered.offset_ += 1000
    restored = pickle.loads(pickle.dumps(tampered))
    np.testing.assert_array_equal(restored.predict_score(X), card.predict_score(X))
    assert restored.points_table().equals(card.points_table())
