"""Warnings of the treebin package."""

__all__ = [
    "CoefficientSignWarning",
    "DegenerateColumnWarning",
    "DegenerateTargetWarning",
    "EventClassWarning",
    "InconsistentTreebinVersionWarning",
    "ManyClassesWarning",
    "MixedTypeColumnWarning",
    "UnmetConstraintsWarning",
]


class DegenerateColumnWarning(UserWarning):
    """A column has no finite value, no category, or a single value: it gets the bins the
    core gives such a column (the missing bin, and at most one leaf bin)."""


class DegenerateTargetWarning(UserWarning):
    """A class target has fewer than two classes of positive weight: no row tells one class
    from the other, so every column gets one regular bin and information value 0."""


class InconsistentTreebinVersionWarning(UserWarning):
    """A binner is unpickled or read from JSON with a treebin version other than the one that
    wrote it."""


class MixedTypeColumnWarning(UserWarning):
    """An object column holds numbers and a few strings ("n/a"): it is binned as categorical,
    one category per distinct number."""


class ManyClassesWarning(UserWarning):
    """A numeric target read as class labels has many classes: it may be a quantity, to be
    fitted with ``target_type="continuous"``."""


class CoefficientSignWarning(UserWarning):
    """A scorecard feature's coefficient has the sign that makes a higher WoE raise the risk
    (often a sign of collinearity)."""


class UnmetConstraintsWarning(UserWarning):
    """No partition of a column's pre-bins meets the constraints of ``strategy="optimal"``
    (bin shares, ``min_bin_events``): the column gets one regular bin over all its values,
    which may break those limits."""


class EventClassWarning(UserWarning):
    """A scorecard's target holds text labels and no ``pos_label`` says which is the event:
    the second in sorted order is taken."""
