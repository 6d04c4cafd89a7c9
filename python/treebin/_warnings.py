"""Warnings of the treebin package."""

__all__ = ["DegenerateColumnWarning", "InconsistentTreebinVersionWarning"]


class DegenerateColumnWarning(UserWarning):
    """A column has no finite value, no category, or a single value: it gets the bins the
    core gives such a column (the missing bin, and at most one leaf bin)."""


class InconsistentTreebinVersionWarning(UserWarning):
    """A binner is unpickled or read from JSON with a treebin version other than the one that
    wrote it."""
