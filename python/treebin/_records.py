"""The records passed between the stages of a column's fit: frozen dataclasses of NumPy
arrays, so that a block of columns and its results can be shipped to another process.

`FitParams` (the growth parameters of the core's trees), `ColumnOptions` (one column's
options, resolved), `TrainingRows` (the target and weights every column shares, made by
`training_rows`), `EncodedColumn` (a column as the core reads it), `ColumnFit` (a column's
bins and their sums), `ColumnResult` (a column's result), `FitSetup` and `FitOutcome` (a whole
fit before and after its columns).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._options import SpecialBins
from ._statistics import (
    RowTargets,
    classes_per_output,
    output_kinds,
)
from ._target import EncodedY

# The class code of the event of a binary target: `TreeBinner` encodes ``pos_label`` as 1.
EVENT = 1


# -- records ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class FitParams:
    """Growth limits and criterion, resolved from the binner's parameters for one fit."""

    criterion: str
    min_samples_leaf: int = 1
    min_gain: float = 1e-7
    max_depth: int = 0
    max_leaf_nodes: int = 0
    strategy: str = "tree"


@dataclass(frozen=True)
class ColumnOptions:
    """What one column is fitted with besides the rows: its kind and its options.

    Attributes
    ----------
    name : str
    categorical : bool or None
        None only on the way to a Dask worker, where the column's dtype decides.
    max_categories : int or None
    special : SpecialBins
    trend : str or None
    min_bin_share : float or None
    strategy : {"tree", "optimal"}
        "optimal": the regular bins are the optimiser's grouping of pre-bins.
    max_pre_bins : int
        Most pre-bins of a numeric column under "optimal" (one per distinct value below it).
    max_n_bins, max_bin_share, min_event_rate_diff, max_pvalue, min_bin_events
        The constraints, as the binner's parameters (the last four under "optimal" only).
    """

    name: str
    categorical: bool | None
    max_categories: int | None = None
    special: SpecialBins = SpecialBins()
    trend: str | None = None
    min_bin_share: float | None = None
    strategy: str = "tree"
    max_pre_bins: int = 256
    max_n_bins: int | None = None
    max_bin_share: float | None = None
    min_event_rate_diff: float = 0.0
    max_pvalue: float | None = None
    min_bin_events: float = 0.0
    user_splits: tuple[str, tuple] | None = None
    split_digits: int | None = None

    @property
    def optimal(self) -> bool:
        return self.strategy == "optimal"

    @property
    def constrained(self) -> bool:
        """True when the core's bins are regrouped after the fit."""
        return (
            self.optimal
            or len(self.special) > 0
            or self.trend is not None
            or self.min_bin_share is not None
            or self.max_n_bins is not None
            or self.split_digits is not None
        )


@dataclass(frozen=True)
class TrainingRows:
    """The rows of one fit, shared by every column; built once per fit.

    Attributes
    ----------
    target : EncodedY
        The target of every row as the core takes it: uint64 class codes or float32 values.
    stats : RowTargets
        What the per-bin statistics read of every row (the target outputs in float64, the
        weights as given and as the trees see them).
    training : ndarray of bool or None
        The rows that train; None when every row does. Rows of zero weight carry nothing, so
        they take no part in growing the trees (where they would still place thresholds): a
        weight of k acts as k repeated rows. The native fit bins and counts them once the
        bins are known; when the rows that train all weigh 1, it grows the trees on the
        core's unit-weight path.
    """

    target: EncodedY
    stats: RowTargets
    training: np.ndarray | None

    @property
    def n_rows(self) -> int:
        return self.target.y.shape[0]

    @property
    def nbytes(self) -> int:
        """Bytes of the arrays held, each counted once (views count with their base)."""
        arrays = [
            self.target.y,
            self.training,
            self.stats.weight,
            self.stats.fit_weight,
            self.stats.fit_values,
            *self.stats.outputs,
        ]
        bases = {}
        for array in arrays:
            while (
                array is not None and array.base is not None and isinstance(array.base, np.ndarray)
            ):
                array = array.base
            if array is not None:
                bases[id(array)] = array
        return sum(array.nbytes for array in bases.values())


def training_rows(target: EncodedY, y: Any, sample_weight: np.ndarray | None) -> TrainingRows:
    """The rows record of a fit from the encoded target, y as given (real targets keep their
    float64 values for the statistics) and the checked float64 weights (None: none given)."""
    n_rows = target.y.shape[0]
    weight = weight32 = None
    if sample_weight is not None and not np.all(sample_weight == 1):
        weight32 = sample_weight.astype(np.float32)
        # Weights that float32 holds exactly are summed once for the statistics and the
        # bins' own figures.
        weight = weight32 if np.array_equal(weight32, sample_weight) else sample_weight
    kinds = output_kinds(target.target_type, classes_per_output(target.classes, target.n_outputs))
    if target.classification:
        # The codes are below 2**63: the same bits read as intp, no copy.
        outputs = [target.y[:, k].view(np.intp) for k in range(target.n_outputs)]
        fit_values = None
    else:
        values = np.asarray(y, dtype=np.float64).reshape(n_rows, -1)
        outputs = [values[:, k] for k in range(target.n_outputs)]
        fit_values = target.y
    stats = RowTargets(kinds, outputs, target.n_classes, weight, fit_values, weight32)
    training = None
    if weight32 is not None:
        positive = weight32 > 0
        if not positive.all():
            training = positive
    return TrainingRows(target, stats, training)


@dataclass(frozen=True)
class PreBinTable:
    """The sums of one column's rows in a table with a row per pre-bin, then one per special
    value, then the missing bin (missing values proper), as the trees read the rows: float32
    weights and targets, added in float64. Every row is counted, rows of zero weight
    included. A strategy chooses its bins from these sums, and the final bins' figures are
    sums of its rows.

    Attributes
    ----------
    counts : ndarray of int64, shape (n_rows,)
    weights : ndarray of float64, shape (n_rows,)
    class_weights : list of ndarray of shape (n_rows, n_classes)
        Classification: per output, the weight of each class; empty for a real target.
    value_sums : ndarray of float64, shape (n_rows, n_outputs), or None
        Real targets: the weighted sum of each output; None for classes.
    n_special : int
    """

    counts: np.ndarray
    weights: np.ndarray
    class_weights: list[np.ndarray]
    value_sums: np.ndarray | None
    n_special: int

    @property
    def n_pre_bins(self) -> int:
        return len(self.counts) - self.n_special - 1

    def grouped(self, group_of_pre_bin: np.ndarray) -> PreBinTable:
        """The table of the groups of pre-bins (group ``g`` sums the pre-bins mapped to
        it), the special and missing rows kept after them."""
        n_groups = int(group_of_pre_bin.max()) + 1 if group_of_pre_bin.size else 0
        row_of = np.concatenate(
            [group_of_pre_bin, n_groups + np.arange(self.n_special + 1)]
        ).astype(np.intp)
        size = n_groups + self.n_special + 1

        def summed(column: np.ndarray) -> np.ndarray:
            if column.ndim == 1:
                return np.bincount(row_of, weights=column, minlength=size)
            result = np.zeros((size, column.shape[1]))
            np.add.at(result, row_of, column)
            return result

        return PreBinTable(
            np.bincount(row_of, weights=self.counts, minlength=size).astype(np.int64),
            summed(self.weights),
            [summed(table) for table in self.class_weights],
            None if self.value_sums is None else summed(self.value_sums),
            self.n_special,
        )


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
    counts : ndarray, shape (n_bins,)
        Rows per bin, every row counted.
    weights : ndarray of float64, shape (n_bins,)
    predictions : ndarray of float64, shape (n_bins, n_outputs)
        The predicted class code or value of each bin; NaN for the missing bin.
    class_weights : list of ndarray of shape (n_bins, n_classes)
        Classification: per output, the total weight of each class in each bin; empty for
        regression.
    row_bins : ndarray of unsigned integers or None
        The core's fit only: the bin of every row, as the native fit placed them (None when
        not taken from it).
    table : PreBinTable or None
        The sums of the bins with the missing bin split into the special values and the
        missing values proper; None when not counted.
    counted : bool
        The core's fit only: True when its pre-bins were counted without a tree, one per
        distinct finite training value (cut halfway between neighbours) or one per category.
    """

    kind: str
    trained: bool
    edges: np.ndarray | None
    category_bins: np.ndarray | None
    counts: np.ndarray
    weights: np.ndarray
    predictions: np.ndarray
    class_weights: list[np.ndarray] = field(default_factory=list)
    row_bins: np.ndarray | None = None
    table: PreBinTable | None = None
    counted: bool = False

    @property
    def n_bins(self) -> int:
        return len(self.counts)

    @classmethod
    def of_table(
        cls,
        kind: str,
        trained: bool,
        edges: np.ndarray | None,
        category_bins: np.ndarray | None,
        table: PreBinTable,
        predictions: np.ndarray,
        row_bins: np.ndarray | None = None,
        counted: bool = False,
    ) -> ColumnFit:
        """The fit of pre-bins counted in `table`: the pre-bins, then the missing bin holding
        the special rows and the missing values (the trees see special values as missing).
        `predictions` holds at least one row per pre-bin; the missing bin predicts nothing."""
        n_pre_bins = table.n_pre_bins

        def folded(column: np.ndarray) -> np.ndarray:
            return np.concatenate(
                [column[:n_pre_bins], column[n_pre_bins:].sum(axis=0, keepdims=True)]
            )

        missing = np.full((1, predictions.shape[1]), np.nan)
        return cls(
            kind,
            trained,
            edges,
            category_bins,
            folded(table.counts),
            folded(table.weights),
            np.concatenate([predictions[:n_pre_bins], missing]),
            [folded(class_table) for class_table in table.class_weights],
            row_bins=row_bins,
            table=table,
            counted=counted,
        )


@dataclass
class ColumnResult:
    """What the pipeline returns for one column.

    Attributes
    ----------
    fit : ColumnFit
        The bins after the constraints, counted on every row.
    bin_categories : list of list or None
        Categorical columns: the categories of each bin.
    infrequent : list or None
        The categories merged by ``max_categories`` (None when nothing is merged).
    single_value : bool
        True when the column holds one distinct finite value or one category.
    target_stats : dict
        The per-bin target statistics (see `treebin._statistics`).
    unmet_constraints : bool
        True when no partition of the pre-bins met the constraints, so the column took the
        fallback of one regular bin (``strategy="optimal"``).
    """

    fit: ColumnFit
    bin_categories: list | None
    infrequent: list | None
    single_value: bool
    target_stats: dict
    unmet_constraints: bool = False


@dataclass
class FitSetup:
    """What every column of one fit shares, and each column's options.

    Attributes
    ----------
    scratch : TreeBinner
        A clone holding ``n_features_in_`` (and ``feature_names_in_``) as validated.
    names : list of str
    options : list of ColumnOptions
    rows : TrainingRows
    params : FitParams
    columns : list of ndarray or None
        The raw columns of an in-memory table (None for a Dask table: its columns are read
        on the workers).
    """

    scratch: Any
    names: list[str]
    options: list[ColumnOptions]
    rows: TrainingRows
    params: FitParams
    columns: list[np.ndarray] | None = None


@dataclass
class FitOutcome:
    """A fit's setup and the result of each column: what the fitted attributes are assembled
    from."""

    setup: FitSetup
    results: list[ColumnResult]


@dataclass(frozen=True)
class EncodedColumn:
    """One table column as the core trains it, with what it takes to read its bins back.

    Attributes
    ----------
    values : ndarray
        float32 values of a numeric column, or int64 category codes (``-1`` for missing) of a
        categorical column; special rows are NaN or -1.
    n_categories : int
        Number of category codes of a categorical column; ``-1`` for a numeric column.
    special_rows : ndarray of intp or None
        The special bin of every row among the column's special bins, -1 for none; None when
        the column has no special values.
    categories : list or None
        Categorical: the categories found, in code order.
    category_code : ndarray or None
        Categorical: the training code of each category found.
    infrequent : list or None
        The categories merged by ``max_categories``.
    n_special : int
        The column's special values (some may hold no row).
    """

    values: np.ndarray
    n_categories: int = -1
    special_rows: np.ndarray | None = None
    categories: list | None = None
    category_code: np.ndarray | None = None
    infrequent: list | None = None
    n_special: int = 0

    @property
    def categorical(self) -> bool:
        return self.n_categories >= 0
