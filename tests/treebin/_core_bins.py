"""The binner that reproduces the core's trees as they stand: the tree strategy, with no cap
on the number of bins and no minimum bin share (the defaults add both)."""

from treebin import TreeBinner

CORE_TREE = {"strategy": "tree", "max_n_bins": None, "min_bin_share": None}


def core_binner(**params) -> TreeBinner:
    """A `TreeBinner` of the core's unconstrained trees; `params` may override any of
    `CORE_TREE`."""
    return TreeBinner(**{**CORE_TREE, **params})
