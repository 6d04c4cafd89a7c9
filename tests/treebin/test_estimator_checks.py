"""scikit-learn's estimator checks, and TreeBinner inside Pipeline, ColumnTransformer and a
grid search."""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from treebin import TreeBinner

EXPECTED_FAILED_CHECKS: dict[str, str] = {}


@pytest.mark.filterwarnings("ignore::treebin.DegenerateColumnWarning")
@parametrize_with_checks(
    [TreeBinner()], expected_failed_checks=lambda estimator: EXPECTED_FAILED_CHECKS
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
