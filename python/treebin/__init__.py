"""Supervised binning of whole tables, with scikit-learn's conventions.

`TreeBinner` bins every column of a NumPy array, pandas or polars frame by a decision tree
grown against a target, with the compiled core of the `Discretizers` module.
"""

from importlib.metadata import PackageNotFoundError, version

from ._binner import TreeBinner
from ._monitoring import StabilityResult, stability
from ._scorecard import Scorecard
from ._warnings import (
    CoefficientSignWarning,
    DegenerateColumnWarning,
    DegenerateTargetWarning,
    EventClassWarning,
    InconsistentTreebinVersionWarning,
    ManyClassesWarning,
    MixedTypeColumnWarning,
    UnmetConstraintsWarning,
)

try:
    __version__ = version("Discretizers")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "CoefficientSignWarning",
    "DegenerateColumnWarning",
    "DegenerateTargetWarning",
    "EventClassWarning",
    "InconsistentTreebinVersionWarning",
    "ManyClassesWarning",
    "MixedTypeColumnWarning",
    "Scorecard",
    "StabilityResult",
    "TreeBinner",
    "UnmetConstraintsWarning",
    "__version__",
    "stability",
]
