"""Module import, class surface, criterion selection and the untrained guard."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Discretizers

CLASSIFICATION = [
    Discretizers.UnivariateClassificationDiscretizer,
    Discretizers.CategoricalClassificationDiscretizer,
]
REGRESSION = [
    Discretizers.UnivariateRegressionDiscretizer,
    Discretizers.CategoricalRegressionDiscretizer,
]
ALL_CLASSES = CLASSIFICATION + REGRESSION

CLASSIFICATION_MESSAGE = "criterion must be 'gini', 'entropy', or 'log_loss' (got '{}')"
REGRESSION_MESSAGE = "criterion must be 'squared_error' or 'absolute_error' (got '{}')"
UNTRAINED = "Cannot use discretizer outputs without first training it"

MEMBERS = [
    "_pybind11_conduit_v1_",
    "__init__",
    "Train",
    "getLeafNodeWeights",
    "transform",
    "getInSampleDiscretizations",
    "getBinPredictions",
    "numLeaves",
]


def test_module_holds_exactly_the_four_classes_in_order():
    public = [name for name in vars(Discretizers) if not name.startswith("__")]
    assert public == [
        "UnivariateClassificationDiscretizer",
        "UnivariateRegressionDiscretizer",
        "CategoricalClassificationDiscretizer",
        "CategoricalRegressionDiscretizer",
    ]
    assert Discretizers.__doc__ is None


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_members_are_defined_in_order(cls):
    # `__init__` holds the slot the type was created with, so its dictionary position predates
    # the definitions; every other member sits in definition order.
    members = [name for name in vars(cls) if name in MEMBERS and name != "__init__"]
    assert members == [name for name in MEMBERS if name != "__init__"]
    assert "__init__" in vars(cls)
    assert cls.__module__ == "Discretizers"
    assert isinstance(vars(cls)["numLeaves"], property)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_instances_have_no_dict(cls):
    with pytest.raises(AttributeError):
        cls().some_attribute = 1


@pytest.mark.parametrize("cls", CLASSIFICATION)
def test_classification_train_signature(cls):
    doc = cls.Train.__doc__
    assert (
        "X: numpy.ndarray[numpy.float32], features: numpy.ndarray[numpy.uint64], "
        "y: numpy.ndarray[numpy.uint64], numClasses: object, minLeafSize: int = 1, "
        "minGainSplit: float = 1e-07, maxDepth: int = 0, maxLeafNodes: int = 0, "
        "sample_weight: object = None) -> None"
    ) in doc


@pytest.mark.parametrize("cls", REGRESSION)
def test_regression_train_signature(cls):
    doc = cls.Train.__doc__
    assert (
        "X: numpy.ndarray[numpy.float32], features: numpy.ndarray[numpy.uint64], "
        "y: numpy.ndarray[numpy.float32], minLeafSize: int = 1, minGainSplit: float = 1e-07, "
        "maxDepth: int = 0, maxLeafNodes: int = 0, sample_weight: object = None) -> None"
    ) in doc


def _criterion_in_use(cls, criterion):
    """Trains on data whose first split differs between the criteria of a class, so the
    fitted bins show which criterion was selected."""
    discretizer = cls(criterion) if criterion is not None else cls()
    categorical = cls in (
        Discretizers.CategoricalClassificationDiscretizer,
        Discretizers.CategoricalRegressionDiscretizer,
    )
    if categorical:
        # Indicators of three categories over eight samples.
        cats = np.array([0, 0, 1, 1, 2, 2, 2, 0])
        X = (cats[:, None] == np.arange(3)[None, :]).astype(np.float32)
        features = np.arange(3, dtype=np.uint64)
    else:
        X = np.arange(8, dtype=np.float32).reshape(-1, 1)
        features = np.array([0], dtype=np.uint64)
    if cls in CLASSIFICATION:
        y = np.array([2, 2, 0, 0, 2, 1, 1, 0], dtype=np.uint64)
        discretizer.Train(X, features, y, 3, maxLeafNodes=2)
    else:
        y = np.array([11, 8, 19, 3, 18, 1, 12, 11], dtype=np.float32)
        discretizer.Train(X, features, y, maxLeafNodes=2)
    return [sorted(b.tolist()) for b in discretizer.getInSampleDiscretizations()]


def _reference_bins(cls, canonical):
    return _criterion_in_use(cls, canonical)


@pytest.mark.parametrize(
    "cls,spelling,canonical",
    [
        (cls, spelling, canonical)
        for cls in CLASSIFICATION
        for spelling, canonical in [
            (None, "gini"),
            ("gini", "gini"),
            ("  Entropy\n", "entropy"),
            ("LOG_LOSS", "entropy"),
            (b"entropy", "entropy"),
            (bytearray(b" Gini "), "gini"),
            ("\t\v\fgInI\r", "gini"),
        ]
    ]
    + [
        (cls, spelling, canonical)
        for cls in REGRESSION
        for spelling, canonical in [
            (None, "squared_error"),
            ("MSE", "squared_error"),
            (" mae ", "absolute_error"),
            ("Absolute_Error", "absolute_error"),
            (b"mae", "absolute_error"),
            (bytearray(b"mse"), "squared_error"),
        ]
    ],
)
def test_accepted_criterion_spellings_select_the_criterion(cls, spelling, canonical):
    assert _criterion_in_use(cls, spelling) == _reference_bins(cls, canonical)


@pytest.mark.parametrize("cls", CLASSIFICATION)
def test_classification_criteria_split_differently(cls):
    # Guards the test above: it can only tell criteria apart if their bins differ.
    assert _reference_bins(cls, "gini") != _reference_bins(cls, "entropy")


@pytest.mark.parametrize("cls", REGRESSION)
def test_regression_criteria_split_differently(cls):
    assert _reference_bins(cls, "squared_error") != _reference_bins(cls, "absolute_error")


@pytest.mark.parametrize(
    "criterion,shown",
    [
        (" Foo ", "foo"),
        ("", ""),
        ("   ", ""),
        ("gi ni", "gi ni"),
        ("mse", "mse"),
        ("ÉNTROPY", "Éntropy"),
        ("entropy!", "entropy!"),
    ],
)
@pytest.mark.parametrize("cls", CLASSIFICATION)
def test_refused_classification_criteria(cls, criterion, shown):
    with pytest.raises(ValueError) as info:
        cls(criterion)
    assert str(info.value) == CLASSIFICATION_MESSAGE.format(shown)


@pytest.mark.parametrize(
    "criterion,shown",
    [
        (" Foo ", "foo"),
        ("", ""),
        ("  \t ", ""),
        ("squared error", "squared error"),
        ("gini", "gini"),
        ("MAÉ", "maÉ"),
    ],
)
@pytest.mark.parametrize("cls", REGRESSION)
def test_refused_regression_criteria(cls, criterion, shown):
    with pytest.raises(ValueError) as info:
        cls(criterion)
    assert str(info.value) == REGRESSION_MESSAGE.format(shown)


@pytest.mark.parametrize("criterion", [1, 2.5, None, ["gini"]])
@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_criterion_of_another_type_is_a_type_error(cls, criterion):
    with pytest.raises(TypeError):
        cls(criterion)


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_fresh_instance_refuses_every_output(cls):
    discretizer = cls()
    assert discretizer.numLeaves == 0
    for method in (
        discretizer.getLeafNodeWeights,
        discretizer.getInSampleDiscretizations,
        discretizer.getBinPredictions,
    ):
        with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
            method()
    with pytest.raises(RuntimeError, match=f"^{UNTRAINED}$"):
        discretizer.transform(np.zeros((3, 2), dtype=np.float32))
    with pytest.raises(
        ValueError,
        match=r"^X must be a 2D numpy array with shape \(N_samples, "
        r"N_features\)$",
    ):
        discretizer.transform(np.zeros(3, dtype=np.float32))


def _import_in_subprocess(prelude):
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        try:
            import Discretizers
        except ImportError as error:
            print(type(error).__name__, "|", error, "|", repr(error.__cause__))
        else:
            print("imported")
    """)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True
    )
    return result.stdout.strip()


def test_numpy_api_failure_is_an_import_error_with_a_fixed_message():
    output = _import_in_subprocess("""
        import sys
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
    """)
    assert output == (
        "ImportError | Discretizers: numpy.core.multiarray failed to import; "
        "ensure numpy is installed and importable before importing this module "
        "| None"
    )


def test_import_succeeds_in_a_fresh_interpreter():
    assert _import_in_subprocess("") == "imported"
