"""Fitting of encoded columns: the pure, picklable unit of work of `TreeBinner.fit`.

`fit_column_block` takes a block of already encoded columns (float32 values, or int64 category
codes with -1 for missing) and the encoded target, and returns one `ColumnFit` per column. It
holds no state and its arguments and results are plain NumPy arrays and dataclasses, so a block
can be shipped to another process or to a Dask worker and its result shipped back.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np

from . import _native

__all__ = ["ColumnFit", "EncodedColumn", "EncodedTarget", "FitParams", "fit_column_block"]


@dataclass(frozen=True)
class EncodedColumn:
    """One table column as the core trains it.

    Attributes
    ----------
    values : ndarray
        float32 values of a numeric column, or int64 category codes (``-1`` for missing) of a
        categorical column.
    n_categories : int
        Number of category codes of a categorical column; ``-1`` for a numeric column.
    """

    values: np.ndarray
    n_categories: int = -1

    @property
    def categorical(self) -> bool:
        return self.n_categories >= 0


@dataclass(frozen=True)
class EncodedTarget:
    """The target and the sample weights shared by every column.

    Attributes
    ----------
    y : ndarray of shape (n_rows, n_outputs)
        uint64 class codes (classification) or float32 values (regression).
    n_classes : list of int or None
        Classes per output as the core sees them (at least 2); None for regression.
    sample_weight : ndarray of shape (n_rows,)
        float32 weights.
    """

    y: np.ndarray
    n_classes: list[int] | None
    sample_weight: np.ndarray


@dataclass(frozen=True)
class FitParams:
    """Growth limits and criterion, resolved from the binner's parameters for one fit."""

    criterion: str
    min_samples_leaf: int = 1
    min_gain: float = 1e-7
    max_depth: int = 0
    max_leaf_nodes: int = 0


@dataclass
class ColumnFit:
    """The fitted bins of one column, as plain NumPy arrays.

    The last bin is the missing bin (NaN, infinite, missing and unseen values).

    Attributes
    ----------
    kind : {"numeric", "categorical"}
    trained : bool
        False when the column had no finite value or no present category; then the missing
        bin is the only bin.
    edges : ndarray of float64 or None
        Numeric: ascending upper edges of the leaf bins but the last; a finite ``x`` is in bin
        ``np.searchsorted(edges, x, side="left")``.
    category_bins : ndarray of uint64 or None
        Categorical: the bin of each category code.
    counts : ndarray of uint64, shape (n_bins,)
    weights : ndarray of float64, shape (n_bins,)
    predictions : ndarray of float64, shape (n_bins, n_outputs)
        The predicted class code or value of each bin; NaN for the missing bin.
    class_weights : list of ndarray of shape (n_bins, n_classes)
        Classification: per output, the total weight of each class in each bin; empty for
        regression.
    """

    kind: str
    trained: bool
    edges: np.ndarray | None
    category_bins: np.ndarray | None
    counts: np.ndarray
    weights: np.ndarray
    predictions: np.ndarray
    class_weights: list[np.ndarray] = field(default_factory=list)

    @property
    def n_bins(self) -> int:
        return len(self.counts)


def fit_column_block(
    columns: Sequence[EncodedColumn],
    target: EncodedTarget,
    params: FitParams,
    n_threads: int = 1,
    progress: Callable[[int], object] | None = None,
) -> list[ColumnFit]:
    """Fits a block of encoded columns against the target.

    Parameters
    ----------
    columns : sequence of EncodedColumn
    target : EncodedTarget
    params : FitParams
    n_threads : int, default=1
        Native threads over the columns of the block; the interpreter lock is released while
        they train.
    progress : callable, optional
        Called from the calling thread with the number of columns finished so far.

    Returns
    -------
    list of ColumnFit
        One per column, in order. A Ctrl-C during the call raises KeyboardInterrupt once the
        threads have stopped.
    """
    raw = _native.fit_columns(
        [column.values for column in columns],
        [column.n_categories for column in columns],
        target.y,
        target.n_classes,
        target.sample_weight,
        params.criterion,
        params.min_samples_leaf,
        params.min_gain,
        params.max_depth,
        params.max_leaf_nodes,
        max(1, n_threads),
        progress,
    )
    return [
        ColumnFit(
            kind="categorical" if column.categorical else "numeric",
            trained=bool(fit["trained"]),
            edges=None if column.categorical else fit["edges"],
            category_bins=fit["category_bins"] if column.categorical else None,
            counts=fit["counts"],
            weights=fit["weights"],
            predictions=fit["predictions"],
            class_weights=list(fit["class_weights"]),
        )
        for column, fit in zip(columns, raw)
    ]
