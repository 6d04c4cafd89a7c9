"""`TreeBinner`: supervised binning of every column of a table by the binning core."""

from __future__ import annotations

import dataclasses
import functools
import math
import warnings
from numbers import Integral, Real
from typing import Any

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context, clone
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import (
    _check_feature_names_in,
    check_is_fitted,
)

from ._dask import gather_rows, is_dask_collection
from ._encoding import float32_edges, lookup_bins, numeric_bins
from ._input import (
    CLASSIFICATION_CRITERIA,
    REGRESSION_CRITERIA,
    column_positions,
    encode_target,
    read_input,
    read_sample_weight,
    resolve_criterion,
    to_float32,
)
from ._merge_plans import TRENDS
from ._optimal import tree_pre_bins
from ._options import (
    SpecialBins,
    output_dtype,
    resolve_monotonic_trend,
    resolve_special_values,
    special_bin_of_rows,
)
from ._parallel import map_columns
from ._persistence import PersistenceMixin, check_fitted
from ._pipeline import fit_columns, warn_degenerate
from ._progress import column_progress
from ._records import ColumnOptions, FitOutcome, FitParams, FitSetup, TrainingRows, training_rows
from ._reporting import BinningReportMixin, binner_classes, binner_output_kinds
from ._statistics import (
    ABSOLUTE_ERROR_CRITERIA,
    BINARY,
    CONTINUOUS,
    classes_per_output,
    classes_with_weight,
    encoding_columns,
)
from ._user_bins import resolve_user_splits
from ._warnings import UnmetConstraintsWarning

__all__ = ["TreeBinner"]

FITTED_ATTRIBUTES = (
    "n_features_in_",
    "feature_names_in_",
    "classes_",
    "n_outputs_",
    "target_type_",
    "feature_types_",
    "n_bins_",
    "bin_edges_",
    "bin_categories_",
    "infrequent_categories_",
    "bin_counts_",
    "bin_weights_",
    "bin_predictions_",
    "bin_class_weights_",
    "criterion_",
    "bin_target_stats_",
    "special_values_",
)


class TreeBinner(PersistenceMixin, BinningReportMixin, TransformerMixin, BaseEstimator):
    """Bins every column of a table by a decision tree grown against a target.

    Each numeric column is cut by ascending thresholds; each categorical column is split into
    groups of categories. The bins of one column come from a tree grown on that column alone
    (see the strategies below), and the last bin of every column takes NaN, infinite and missing
    values and, at
    `transform`, unseen categories.

    Two strategies choose the regular bins. ``"optimal"`` (the default) cuts each column
    into fine pre-bins (every distinct value when there are at most ``max_pre_bins``, else a
    tree's cuts refined to cover the column; each category ordered by its shrunk event rate
    or mean; see ``max_pre_bins``) and picks, with an exact dynamic programme in the compiled core,
    the partition of the
    pre-bins into contiguous runs that maximises the information value (binary target),
    the between-bin sum of squares (real target) or the impurity decrease (several
    classes) under every constraint. ``"tree"`` keeps the tree's leaves and merges them
    afterwards to meet the constraints. By default each column gets at most 20 regular
    bins, none under 5% of the training weight.

    Special values get bins of their own, and the constraints act on the regular bins only.
    Bins are numbered regular bins first (in value order for numeric features, in the order
    of their rate or mean for categorical features under "optimal"), then the special bins,
    then the missing bin.

    Parameters
    ----------
    criterion : {"auto", "gini", "entropy", "log_loss", "squared_error", "mse", \
"absolute_error", "mae"}, default="auto"
        Impurity of the trees: gini for class targets and squared_error for real targets when
        "auto".
    target_type : {"auto", "binary", "multiclass", "continuous", "multilabel-indicator", \
"multiclass-multioutput", "continuous-multioutput"}, default="auto"
        What y is, in the terms of :func:`sklearn.utils.multiclass.type_of_target`; "auto"
        infers it.
    max_leaf_nodes : int >= 2, default=None
        "tree": most leaves (bins besides the missing bin) per column; grown best first.
        "optimal": most regular bins per column, as ``max_n_bins``. None: no limit ("tree":
        grown depth first).
    max_depth : int >= 1, default=None
        "tree": deepest tree. "optimal": at most ``2 ** max_depth`` regular bins, those a
        tree of that depth could have. None: no limit.
    min_samples_leaf : int >= 1 or float in (0, 1), default=1
        Fewest training rows in a leaf ("tree") or in a pre-bin ("optimal"), so in every
        regular bin; a float is a fraction of the rows (rounded up).
    min_impurity_decrease : float >= 0, default=1e-7
        "tree": smallest impurity decrease for which a node is split. Unused by "optimal",
        whose pre-bin tree splits on any decrease (with rare events every decrease is small).
    categorical_features : array-like of str, int or bool, default=None
        Columns to bin as categories: names, indices or a mask. None: string, categorical,
        enum and boolean columns, and object columns holding strings.
    max_categories : int >= 2, default=None
        Keeps the ``max_categories - 1`` most frequent categories of a column and merges the
        rest into one infrequent category before training, as OneHotEncoder does.
    encode : {"ordinal", "onehot", "onehot-dense", "woe", "mean"}, default="ordinal"
        Output of `transform`: the bin number of each column, or one indicator column per bin
        (a SciPy sparse matrix for "onehot"), or a value of the bin taken from its binning
        table (see `binning_table`): "woe", the bin's weight of evidence (binary targets
        only, the event class being ``classes_[1]``); "mean", the bin's event rate (binary
        target), the rate of each class (multiclass target, one column per class) or the
        mean of the target (real target). A bin that held no training weight takes the rate
        or mean of all training rows under "mean", and WoE 0 under "woe" (so do small
        special and missing bins and unseen categories: see ``neutral_evidence``); the
        WoE's smoothing (see `binning_table`) keeps a bin without events or without
        non-events finite. With several outputs there is one column (or one per class) per
        output.
    dtype : NumPy dtype, type or dtype name, default=None
        dtype of the output (checked at `fit`); None: int64 for "ordinal", float64 for the other
        encodings.
    n_jobs : int, default=None
        Columns trained at once, and binned at once by `transform`, with joblib's meaning
        (None: 1, -1: all cores).
    verbose : int, default=0
        1 or more: a progress bar over the columns on fits that last (needs tqdm).
    columns_per_block : int >= 1 or "auto", default="auto"
        Columns handed out together when the fit runs on Dask workers: a Dask DataFrame or
        Array X, or in-memory X under ``joblib.parallel_config(backend="dask")``. A worker
        holds one block of full columns at a time, next to y and the weights, so a block
        costs about ``n_rows * (2 * bytes_per_value + 8)`` bytes per column plus
        ``n_rows * (56 + 8 * n_outputs)`` per worker thread. "auto" gives every worker one
        block (every joblib worker, in memory) when that fits in half of the smallest
        worker's memory limit, and smaller blocks otherwise; pick a smaller number for
        columns of very different cost (so the workers stay busy), and a larger one to send
        fewer tasks. A block that cannot fit is refused before anything is read. Unused when
        the fit runs in this process.
    dask_split : {"auto", "columns", "rows"}, default="auto"
        How the fit of a Dask DataFrame or Array splits its work. "columns": blocks of whole
        columns (see ``columns_per_block``), the same bins as in memory. "rows": each task
        holds one row partition, so columns larger than a worker fit: a first pass takes
        mergeable summaries of every column (the distinct values with their weights while
        there are few, else a weighted quantile summary of bounded rank error; the rows of
        each category), the pre-bins are cut from them (every distinct value while there
        are at most ``max_pre_bins``, else ``max_pre_bins`` weighted quantiles), a second
        pass counts every column's pre-bin histogram, summed over the partitions, and the
        strategy runs on the sums: "optimal" as in memory (quantile pre-bins first grouped
        by the pre-bin tree grown over them), "tree" growing its tree over the pre-bins (no
        threshold inside a pre-bin). A histogram does not tell a leaf's rows:
        ``min_samples_leaf`` does not bound trees grown over pre-bins, and other than 1 it
        is refused under "tree". Several outputs, the absolute error, ``user_splits`` and
        ``split_digits`` are refused under "rows". "auto": "columns" when every column
        fits the smallest worker's memory limit next to y and the weights (as
        ``columns_per_block`` counts it), else "rows"; "columns" on workers without a
        limit.
    monotonic_trend : {"ascending", "descending", "auto", "peak", "valley"} or dict, \
default=None
        The per-bin event rate (binary target) or weighted mean (single real target) of
        numeric features follows the trend. "optimal": a constraint of the search (equal
        neighbours allowed; "auto" keeps the better of ascending and descending).
        "tree": merges adjacent bins until it holds, with the fewest
        merges (the weighted pool-adjacent-violators solution). "peak" and "valley" rise then
        fall (fall then rise) around the turning bin that keeps the most information value
        (binary) or explained variance (real); "auto" takes "ascending" or "descending",
        whichever keeps more. The special and missing bins take no part. A dict gives the
        trend of each feature it names (name or index); a single trend applies to every
        numeric feature. Refused for other targets and, in a dict, for categorical features.
    special_values : list or dict, default=None
        Codes that must not be mixed with real values, such as -999. A list applies to every
        feature, one bin per value; a dict maps a feature (name or index) to a list (one bin
        per value) or to ``{label: [values]}`` (one bin per label). Rows holding a special
        value of their feature are set apart before the feature is trained, so they shape no
        bin, and `transform` puts the same values in the same bins. Numeric values are
        compared as float32, as the features are. NaN cannot be special (missing values have
        their own bin).
    min_bin_share : float in (0, 0.5] or None, default=0.05
        Fewest share of the training weight (of all training rows) in a regular bin.
        "optimal": a constraint of the search. "tree": after the trees (and before the
        trend), a smaller regular bin is merged with the adjacent bin whose event rate or
        mean is closest (for categorical features, with the bin of closest rate or mean),
        until no such bin is left or one regular bin remains.
    strategy : {"optimal", "tree"}, default="optimal"
        How the regular bins are chosen (see above). "optimal" needs a single target
        column and a criterion other than the absolute error: with several outputs or
        ``criterion="absolute_error"`` the bins are those of "tree".
    max_pre_bins : int in [2, 4096], default=256
        "optimal": most pre-bins of a column. A numeric column with at most this many distinct
        training
        values has one pre-bin per value; past that, the cuts of a tree grown best first to
        3/4 of this many leaves, and, in every stretch between them holding more than
        ``4 / max_pre_bins`` of the training weight, cuts at its weighted quantiles into
        pieces of at most that share (one value heavier than that stays whole). After the
        search, the pre-bins beside each chosen cut are split into their distinct values
        and the search runs again, so cuts land on the best nearby values.
        Categorical columns have one pre-bin per category, ordered by its event rate or mean
        shrunk towards the overall one by its weight ``w``: ``(w r + m p) / (w + m)``, with
        ``m`` the empirical-Bayes prior weight (the target's variance within categories
        over the variance of the categories' true rates, estimated by moments); more
        categories than this are grouped into this many runs of that order of near-equal
        weight. Categories without training weight are scored as unseen ones.
        Finer pre-bins can give a higher information value at a higher cost: without
        ``min_bin_share`` the search holds up to K (K + 1) / 2 states of 12 bytes for K
        pre-bins (about 100 MB at 4096, twice that under a peak or valley trend) and takes
        about K**2 steps per pass; ``min_bin_share`` shrinks both. A ``max_n_bins`` that the
        best unlimited bins already meet costs nothing more; else one pass per bin count
        while the table stays within 256 MiB, and past that a price per bin is searched for
        (about ten passes), which meets every limit and gives the best bins of their own
        count (see the README).
    max_n_bins : int >= 1 or None, default=20
        Most regular bins per column (the special and missing bins come besides). "optimal":
        a constraint of the search. "tree": applied last, by merging the adjacent pair of
        bins that loses least information value (binary), between-bin sum of squares (real)
        or impurity decrease (several classes), until the count is met; categorical groups
        merge with their neighbours in the order of their event rate, mean or (several
        classes) rate of the most frequent class, and the group of leftover categories
        stays last.
    max_bin_share : float in (0, 1] or None, default=None
        "optimal" only: most share of the training weight in a regular bin.
    min_event_rate_diff : float >= 0, default=0.0
        "optimal" only: adjacent regular bins' event rates (binary) or means (real) differ
        by at least this. Not for several classes.
    max_pvalue : float in (0, 1] or None, default=None
        "optimal" only: adjacent regular bins differ at this significance level. The test
        is the chi-square test of their 2 x 2 table of events and non-events (binary),
        Welch's t test of their means (real), and the chi-square test of their 2 x C table
        of class weights (several classes); weights are read as counts.
    min_bin_events : float >= 0, default=0.0
        "optimal" and binary targets only: each regular bin holds at least this weight of
        events and of non-events (1 forbids bins of one class).
    pos_label : class label or None, default=None
        Binary targets: the event class, whose rate, WoE and information value the bins
        report, the trends follow and the optimiser maximises. It becomes ``classes_[1]``
        (the classes are then ``[other, pos_label]``, not sorted); None: the second class in
        sorted order.
    user_splits : dict or None, default=None
        Bins set by hand, keyed by feature (name or index): for a numeric feature a list of
        cut points (``[80.5, 101.5]`` gives ``(-inf, 80.5]``, ``(80.5, 101.5]``,
        ``(101.5, inf)``; a value equal to a cut falls below it), for a categorical feature
        a list of groups, each a list of categories (every category seen at `fit` must be
        in one). The feature's regular bins are exactly those: no tree, no search and no
        constraint changes them; special and missing bins come after them as usual, and a
        category in no group is unseen at `transform`.
    split_digits : int in [0, 15] or None, default=None
        Numeric features: cut points rounded to this many decimals before the bins are
        chosen ("optimal": the optimiser chooses among the rounded pre-bin cuts; "tree":
        the tree's cuts are rounded, then merged to meet the constraints). A rounded cut
        that would leave a bin without training values is dropped. Not applied to
        ``user_splits``.
    neutral_evidence : bool, default=True
        ``encode="woe"``: a special or missing bin holding less than ``min_bin_share`` of
        the training weight (only the empty ones when ``min_bin_share`` is None), and a
        category never seen at `fit`, encode as WoE 0: too few rows to be evidence either
        way. False: such a bin encodes as its own WoE (the binning table's), and an unseen
        category as the missing bin's. The binning tables show each bin's own WoE either
        way.

    When the bin shares or ``min_bin_events`` cannot all be met under "optimal", the column
    gets one regular bin over all its pre-bins and an `UnmetConstraintsWarning` says so; the
    other constraints are always met.

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen at `fit`.
    feature_names_in_ : ndarray of str
        Column names, when X is a data frame.
    classes_ : ndarray, list of ndarray or None
        Class labels (one array per output for several outputs); None for real targets.
    n_outputs_ : int
        Number of target columns (outputs) seen at `fit`: 1 for a 1-D y.
    target_type_ : str
        The target type used.
    criterion_ : str
        The criterion used.
    feature_types_ : list of {"numeric", "categorical"}
        How each column was binned: by thresholds ("numeric") or by groups of categories
        ("categorical"), as ``categorical_features`` or the column's dtype decided.
    n_bins_ : ndarray of int
        Bins per feature, the missing bin included.
    bin_edges_ : list of ndarray or None
        Numeric features: float64 ascending thresholds, a finite ``x`` being in bin
        ``np.searchsorted(edges, x, side="left")`` (x converted to float32 first); None for
        categorical features.
    bin_categories_ : list of list or None
        Categorical features: the categories of each bin (the missing bin holds none); None
        for numeric features.
    infrequent_categories_ : list of list or None
        Categorical features with categories merged by ``max_categories``: the merged ones.
    bin_counts_ : list of ndarray of int64
        Training rows per bin.
    bin_weights_ : list of ndarray of float64
        Training weight per bin.
    bin_predictions_ : list of ndarray of float64
        Per bin, the tree's prediction, NaN for the missing bin: for real targets the value
        (mean for squared error, median for absolute error; the core works on the targets
        less their median, in float32, and the median is added back in float64); for class targets
        the position
        of the predicted class in ``classes_`` (of the output). Shape (n_bins,) for one
        output, (n_bins, n_outputs_) for several.
    bin_class_weights_ : list or None
        Class targets: per feature, the training weight of each class in each bin, an array
        of shape (n_bins, n_classes) (a list of them, one per output, for several outputs);
        None for real targets.
    bin_target_stats_ : list of dict
        Per feature, the target statistics of the bins taken from the training rows at `fit`
        (sample weights as given, in float64): ``"counts"`` and ``"weights"`` per bin, and
        under ``"outputs"``, per output, ``"class_weights"`` (n_bins, n_classes) for a class
        output or ``"mean"``, ``"std"`` (weighted, ddof 0), ``"min"`` and ``"max"`` per bin
        for a real output. The binning tables, summaries and the "woe" and "mean" encodings
        come from them.
    special_values_ : list of dict
        Per feature, the special bins in bin order: ``{label: [values]}`` (empty when the
        feature has none). They come right before the missing bin.
    encodings_ : list of ndarray or None
        With ``encode="woe"`` or ``"mean"``: per feature, the value `transform` gives each
        bin, shape (n_bins, n_output_columns), drawn from ``bin_target_stats_`` once at `fit`;
        None for the other encodings. When `encode` is changed after `fit`, `transform`
        computes the values of the new encoding instead.

    See Also
    --------
    sklearn.preprocessing.KBinsDiscretizer : Unsupervised bins of equal width or quantiles.
    sklearn.preprocessing.TargetEncoder : Encodes categories by the target's mean, with
        cross fitting.
    sklearn.tree.DecisionTreeClassifier : The tree that a column's bins follow, for class
        targets.
    sklearn.tree.DecisionTreeRegressor : The same for real targets.

    Examples
    --------
    >>> import numpy as np
    >>> from treebin import TreeBinner
    >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
    >>> y = np.array([0, 0, 1, 1, 1])
    >>> binner = TreeBinner().fit(X, y)
    >>> binner.bin_edges_[0]
    array([2.5])
    >>> binner.transform(X).ravel().tolist()
    [0, 0, 1, 1, 2]
    """

    # What `to_json` writes and a refit replaces.
    _fitted_attributes = FITTED_ATTRIBUTES
    # Parameters whose defaults changed: a binner pickled or written before they existed
    # takes the value it was fitted with, so a refit gives the bins it had.
    _legacy_params = {
        "strategy": "tree",
        "max_n_bins": None,
        "min_bin_share": None,
        "neutral_evidence": False,
    }

    _parameter_constraints: dict = {
        "criterion": [StrOptions({"auto", *CLASSIFICATION_CRITERIA, *REGRESSION_CRITERIA})],
        "target_type": [
            StrOptions(
                {
                    "auto",
                    "binary",
                    "multiclass",
                    "continuous",
                    "multilabel-indicator",
                    "multiclass-multioutput",
                    "continuous-multioutput",
                }
            )
        ],
        "max_leaf_nodes": [Interval(Integral, 2, None, closed="left"), None],
        "max_depth": [Interval(Integral, 1, None, closed="left"), None],
        "min_samples_leaf": [
            Interval(Integral, 1, None, closed="left"),
            Interval(RealNotInt, 0.0, 1.0, closed="neither"),
        ],
        "min_impurity_decrease": [Interval(Real, 0.0, None, closed="left")],
        "categorical_features": ["array-like", None],
        "max_categories": [Interval(Integral, 2, None, closed="left"), None],
        "encode": [StrOptions({"ordinal", "onehot", "onehot-dense", "woe", "mean"})],
        "dtype": [type, np.dtype, str, None],
        # Thread counts beyond a C int mean nothing, and the core takes a 64-bit count.
        "n_jobs": [Interval(Integral, -(2**31), 2**31 - 1, closed="both"), None],
        "verbose": ["verbose"],
        "columns_per_block": [Interval(Integral, 1, None, closed="left"), StrOptions({"auto"})],
        "dask_split": [StrOptions({"auto", "columns", "rows"})],
        "monotonic_trend": [StrOptions(set(TRENDS)), dict, None],
        "special_values": [list, tuple, dict, None],
        "min_bin_share": [Interval(Real, 0.0, 0.5, closed="right"), None],
        "strategy": [StrOptions({"tree", "optimal"})],
        "max_pre_bins": [Interval(Integral, 2, 4096, closed="both")],
        "max_n_bins": [Interval(Integral, 1, None, closed="left"), None],
        "max_bin_share": [Interval(Real, 0.0, 1.0, closed="right"), None],
        "min_event_rate_diff": [Interval(Real, 0.0, None, closed="left")],
        "max_pvalue": [Interval(Real, 0.0, 1.0, closed="right"), None],
        "min_bin_events": [Interval(Real, 0.0, None, closed="left")],
        "pos_label": "no_validation",
        "user_splits": [dict, None],
        "split_digits": [Interval(Integral, 0, 15, closed="both"), None],
        "neutral_evidence": ["boolean"],
    }

    def __init__(
        self,
        *,
        criterion: str = "auto",
        target_type: str = "auto",
        max_leaf_nodes: int | None = None,
        max_depth: int | None = None,
        min_samples_leaf: int | float = 1,
        min_impurity_decrease: float = 1e-7,
        categorical_features: Any = None,
        max_categories: int | None = None,
        encode: str = "ordinal",
        dtype: Any = None,
        n_jobs: int | None = None,
        verbose: int = 0,
        columns_per_block: int | str = "auto",
        dask_split: str = "auto",
        monotonic_trend: str | dict | None = None,
        special_values: list | dict | None = None,
        min_bin_share: float | None = 0.05,
        strategy: str = "optimal",
        max_pre_bins: int = 256,
        max_n_bins: int | None = 20,
        max_bin_share: float | None = None,
        min_event_rate_diff: float = 0.0,
        max_pvalue: float | None = None,
        min_bin_events: float = 0.0,
        pos_label: Any = None,
        user_splits: dict | None = None,
        split_digits: int | None = None,
        neutral_evidence: bool = True,
    ) -> None:
        self.criterion = criterion
        self.target_type = target_type
        self.max_leaf_nodes = max_leaf_nodes
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.categorical_features = categorical_features
        self.max_categories = max_categories
        self.encode = encode
        self.dtype = dtype
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.columns_per_block = columns_per_block
        self.dask_split = dask_split
        self.monotonic_trend = monotonic_trend
        self.special_values = special_values
        self.min_bin_share = min_bin_share
        self.strategy = strategy
        self.max_pre_bins = max_pre_bins
        self.max_n_bins = max_n_bins
        self.max_bin_share = max_bin_share
        self.min_event_rate_diff = min_event_rate_diff
        self.max_pvalue = max_pvalue
        self.min_bin_events = min_bin_events
        self.pos_label = pos_label
        self.user_splits = user_splits
        self.split_digits = split_digits
        self.neutral_evidence = neutral_evidence

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        tags.transformer_tags.preserves_dtype = []
        return tags

    # -- fit -------------------------------------------------------------------------------

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> "TreeBinner":
        """Fits the bins of every column of X against y.

        Runs in three steps: the target, the weights and each column's options are read
        once (`_encode_fit_input`: a `TrainingRows` record and a `ColumnOptions` per column),
        the columns go through the column pipeline in blocks
        (`treebin._pipeline.fit_column_block`: encode, native fit, each row binned once,
        constraints, one statistics pass; on native threads or through joblib, see
        `treebin._parallel`), and the fitted attributes are assembled from the
        `ColumnResult` of each column (`_assemble`). Nothing is assigned before the last step
        has succeeded, so a failed fit leaves an earlier one as it was.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            NumPy array, pandas or polars frame; NaN, infinite and missing values are fine.
            A Dask DataFrame or Array is fitted on the Dask workers (see ``dask_split``
            and ``columns_per_block``): by blocks of whole columns the fitted binner is the
            same as for the computed X; over row partitions it is too while every column has
            at most ``max_pre_bins`` distinct values, and otherwise its pre-bins are weighted
            quantiles.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels of any type, or real values (finite). With a Dask X, y may be a
            Dask Series, DataFrame or Array split into the same row partitions as X.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative finite weights; all ones when None. Dask collections as for y.

        Returns
        -------
        self : TreeBinner
        """
        if is_dask_collection(X):
            from ._dask._fit import fit_dask

            self._assemble(fit_dask(self, X, y, sample_weight))
            return self
        if is_dask_collection(y) or is_dask_collection(sample_weight):
            y, _ = gather_rows(y)
            sample_weight, _ = gather_rows(sample_weight)
        setup = self._encode_fit_input(X, y, sample_weight)
        with column_progress(self.verbose, len(setup.names), setup.rows.n_rows) as progress:
            outcome = fit_columns(setup, self.n_jobs, progress, self.columns_per_block)
        self._assemble(outcome)
        return self

    def _encode_fit_input(self, X: Any, y: Any, sample_weight: Any) -> FitSetup:
        """Validates X, y and the weights without touching `self`'s state. Returns what the
        columns share, their options and the raw columns."""
        output_dtype(self.dtype, self.encode, 0)  # a dtype that cannot serve is refused first
        scratch = clone(self)
        table = read_input(scratch, X, reset=True)
        n_rows = table.n_rows
        if n_rows == 0:
            raise ValueError("X has 0 rows; fit needs at least one row")
        rows = self._encode_target(y, sample_weight, n_rows)
        params = self._fit_params(rows)
        categorical = np.asarray(table.categorical_dtype, dtype=bool)
        if self.categorical_features is not None:
            categorical = column_positions(
                self.categorical_features, table.names, hasattr(scratch, "feature_names_in_")
            )
        options = self._column_options(
            scratch,
            table.names,
            [bool(c) for c in categorical],
            rows.target.target_type,
            rows.target.classes,
            params.strategy,
        )
        options = self._one_bin_without_evidence(rows, options)
        return FitSetup(scratch, table.names, options, rows, params, table.columns)

    @staticmethod
    def _one_bin_without_evidence(
        rows: TrainingRows, options: list[ColumnOptions]
    ) -> list[ColumnOptions]:
        """The columns' options, limited to one regular bin each when the target has no two
        classes of positive weight (see `_classes_with_weight`)."""
        if _classes_with_weight(rows):
            return options
        return [dataclasses.replace(option, max_n_bins=1) for option in options]

    def _column_options(
        self,
        scratch: Any,
        names: list[str],
        categorical: list[bool | None],
        target_type: str,
        classes: Any = None,
        strategy: str | None = None,
    ) -> list[ColumnOptions]:
        """Each column's options, resolved against the features (`categorical` None: the
        column's dtype decides, on a Dask worker; it takes no special values nor trend)."""
        feature_names = (
            list(scratch.feature_names_in_) if hasattr(scratch, "feature_names_in_") else None
        )
        feature_types = ["categorical" if c else "numeric" for c in categorical]
        specials = resolve_special_values(self.special_values, feature_names, feature_types)
        trends = resolve_monotonic_trend(
            self.monotonic_trend, feature_names, feature_types, target_type
        )
        user = resolve_user_splits(self.user_splits, feature_names, len(names))
        strategy = strategy or self.strategy
        return [
            ColumnOptions(
                name,
                kind,
                None if given is not None else self.max_categories,
                special,
                trend,
                self.min_bin_share,
                strategy=strategy,
                max_pre_bins=int(self.max_pre_bins),
                max_n_bins=self._most_regular_bins(strategy),
                max_bin_share=self.max_bin_share,
                min_event_rate_diff=float(self.min_event_rate_diff),
                max_pvalue=self.max_pvalue,
                min_bin_events=float(self.min_bin_events),
                user_splits=given,
                split_digits=None if self.split_digits is None else int(self.split_digits),
            )
            for name, kind, special, trend, given in zip(names, categorical, specials, trends, user)
        ]

    def _most_regular_bins(self, strategy: str) -> int | None:
        """``max_n_bins``, and under "optimal" also the bins a tree of ``max_leaf_nodes``
        leaves and ``max_depth`` levels could have: there these limits bound the optimiser's
        bins, not the pre-bins (under "tree" they bound the tree itself)."""
        limits = [] if self.max_n_bins is None else [int(self.max_n_bins)]
        if strategy == "optimal":
            if self.max_leaf_nodes is not None:
                limits.append(int(self.max_leaf_nodes))
            if self.max_depth is not None:
                limits.append(2 ** min(int(self.max_depth), 62))
        return min(limits) if limits else None

    def _put_event_second(self, target: Any) -> Any:
        """The encoded target with ``pos_label`` as its second class (code 1), the event
        of every rate, WoE and information value: the classes are swapped when it is the
        first in sorted order."""
        if self.pos_label is None:
            return target
        if isinstance(self.pos_label, (list, tuple, dict, set, frozenset, np.ndarray)):
            raise ValueError(
                f"pos_label must be one class label, such as 1 or 'bad'; got {self.pos_label!r}"
            )
        if target.target_type != "binary" or target.n_outputs != 1:
            raise ValueError(
                f"pos_label needs a binary target (one column of two classes); "
                f"y is {target.target_type}"
            )
        classes = list(target.classes)
        matches = [k for k, label in enumerate(classes) if label == self.pos_label]
        if not matches:
            raise ValueError(
                f"pos_label={self.pos_label!r} is not a class of y; the classes are {classes}"
            )
        if matches[0] == 1 or len(classes) < 2:
            return target
        return dataclasses.replace(
            target,
            y=(1 - target.y).astype(target.y.dtype),
            classes=np.asarray(target.classes)[::-1].copy(),
        )

    def _encode_target(self, y: Any, sample_weight: Any, n_rows: int) -> TrainingRows:
        """Checks and encodes y and the weights: the rows record of the fit."""
        target = self._put_event_second(encode_target(y, self.target_type, n_rows))
        weights = read_sample_weight(sample_weight, n_rows)
        return training_rows(target, y, weights)

    def _fit_params(self, rows: TrainingRows) -> FitParams:
        """The growth parameters of this fit, the parameters checked against the target."""
        target = rows.target
        criterion = resolve_criterion(self.criterion, target.classification, target.target_type)
        if self.encode == "woe" and any(kind != BINARY for kind in rows.stats.kinds):
            raise ValueError(f"encode='woe' needs a binary target; y is {target.target_type}")
        self._check_constraints(target, criterion)
        min_leaf = self.min_samples_leaf
        if isinstance(min_leaf, float):
            min_leaf = max(1, math.ceil(min_leaf * rows.n_rows))
        max_leaf_nodes = 0 if self.max_leaf_nodes is None else int(self.max_leaf_nodes)
        strategy = self._strategy_for(target, criterion)
        if strategy == "optimal":
            # The pre-bins' tree: grown best first to half the pre-bins (quantile cuts cover
            # the rest), on any impurity decrease; max_leaf_nodes and max_depth bound the
            # optimiser's bins instead (see `_column_options`).
            return FitParams(
                criterion=criterion,
                min_samples_leaf=int(min_leaf),
                min_gain=0.0,
                max_depth=0,
                max_leaf_nodes=tree_pre_bins(int(self.max_pre_bins)),
                strategy=strategy,
            )
        return FitParams(
            criterion=criterion,
            min_samples_leaf=int(min_leaf),
            min_gain=float(self.min_impurity_decrease),
            max_depth=0 if self.max_depth is None else int(self.max_depth),
            max_leaf_nodes=max_leaf_nodes,
            strategy=strategy,
        )

    def _strategy_for(self, target: Any, criterion: str) -> str:
        """The strategy this fit runs: the optimiser takes one target column and no absolute
        error, so several outputs and the absolute-error criterion are binned by "tree"."""
        if self.strategy == "optimal" and (
            target.n_outputs > 1 or criterion in ABSOLUTE_ERROR_CRITERIA
        ):
            return "tree"
        return self.strategy

    def _check_constraints(self, target: Any, criterion: str) -> None:
        """Refuses the constraints that this strategy or target cannot honour."""
        if self._strategy_for(target, criterion) != "optimal":
            only_optimal = {
                "max_bin_share": self.max_bin_share is not None,
                "min_event_rate_diff": self.min_event_rate_diff > 0,
                "max_pvalue": self.max_pvalue is not None,
                "min_bin_events": self.min_bin_events > 0,
            }
            named = [name for name, active in only_optimal.items() if active]
            if named:
                why = (
                    f"the strategy is {self.strategy!r}"
                    if self.strategy != "optimal"
                    else "several outputs and the absolute error are binned by the tree strategy"
                )
                raise ValueError(
                    f"{', '.join(named)} need strategy='optimal' with a single "
                    f"target column and a criterion other than the absolute "
                    f"error ({why})"
                )
        if self.min_bin_events > 0 and target.target_type != "binary":
            raise ValueError(f"min_bin_events needs a binary target; y is {target.target_type}")
        if self.min_event_rate_diff > 0 and target.target_type not in ("binary", "continuous"):
            raise ValueError(
                f"min_event_rate_diff needs a binary or a single real target; "
                f"y is {target.target_type}"
            )

    def _assemble(self, outcome: FitOutcome) -> None:
        """Turns the per-column results into the fitted attributes, all at once."""
        setup, results = outcome.setup, outcome.results
        target = setup.rows.target
        fits = [result.fit for result in results]
        specials = [options.special for options in setup.options]
        state: dict[str, Any] = {"n_features_in_": setup.scratch.n_features_in_}
        if hasattr(setup.scratch, "feature_names_in_"):
            state["feature_names_in_"] = setup.scratch.feature_names_in_
        n_outputs = target.n_outputs
        state.update(
            classes_=target.classes,
            n_outputs_=n_outputs,
            target_type_=target.target_type,
            criterion_=setup.params.criterion,
            feature_types_=[fit.kind for fit in fits],
            n_bins_=np.array([fit.n_bins for fit in fits], dtype=np.int64),
            bin_edges_=[fit.edges for fit in fits],
            bin_categories_=[result.bin_categories for result in results],
            infrequent_categories_=[result.infrequent for result in results],
            bin_counts_=[fit.counts.astype(np.int64) for fit in fits],
            bin_weights_=[fit.weights for fit in fits],
            bin_predictions_=[
                _real_predictions(fit.predictions, target.centre, n_outputs) for fit in fits
            ],
            bin_class_weights_=None,
            bin_target_stats_=[result.target_stats for result in results],
            special_values_=[special.to_dict() for special in specials],
        )
        if target.classification:
            n_classes = [len(c) for c in classes_per_output(target.classes, n_outputs)]
            state["bin_class_weights_"] = [
                fit.class_weights[0][:, : n_classes[0]]
                if n_outputs == 1
                else [table[:, :k] for table, k in zip(fit.class_weights, n_classes)]
                for fit in fits
            ]
        warn_degenerate(
            fits,
            setup.names,
            [result.single_value for result in results],
            state["bin_counts_"],
            specials,
        )
        unmet = [name for name, result in zip(setup.names, results) if result.unmet_constraints]
        if unmet:
            warnings.warn(
                f"no binning of column(s) {', '.join(repr(n) for n in unmet)} meets every "
                f"constraint (min_bin_share, max_bin_share, min_bin_events): each gets one "
                f"regular bin over all its values, besides its special and missing bins",
                UnmetConstraintsWarning,
                stacklevel=3,
            )
        state.update(self._encodings_of(state))
        # One assignment of a whole new attribute dict: a `transform` running meanwhile in
        # another thread (which copies the dict once) sees the earlier fit or this one.
        kept = {
            name: value for name, value in self.__dict__.items() if name not in FITTED_ATTRIBUTES
        }
        self.__dict__ = {**kept, **state}

    def _encodings_of(self, state: dict) -> dict:
        """The encoding tables (`_store_encodings`) of a fit whose attributes are `state`, as
        attributes to assign with it."""
        fitted = object.__new__(type(self))
        fitted.__dict__ = {**self.__dict__, **state}
        fitted._store_encodings()
        return {"encodings_": fitted.encodings_, "_encodings_for": fitted._encodings_for}

    def _store_encodings(self) -> None:
        """Keeps the per-bin values of the "woe" or "mean" encoding, so `transform` only looks
        them up (as `TargetEncoder` keeps ``encodings_``); None for the other encodings. They
        are derived data: JSON does not carry them, and a binner read back, or unpickled from
        before they were kept, derives them again."""
        self.encodings_ = self._compute_encodings() if self.encode in ("woe", "mean") else None
        self._encodings_for = self._encoding_key()

    def _encoding_key(self) -> str:
        """What the kept encoding tables depend on besides the fit."""
        neutral = self.encode == "woe" and bool(getattr(self, "neutral_evidence", False))
        return f"{self.encode}:neutral" if neutral else self.encode

    def __setstate__(self, state: dict) -> None:
        super().__setstate__(state)
        if "n_features_in_" not in self.__dict__:
            return
        # A pickle is read like a JSON document: the fitted state is checked as from_json
        # checks it, and the encoding tables, derived data, are derived again rather than
        # taken from it.
        fitted = {name: self.__dict__[name] for name in FITTED_ATTRIBUTES if name in self.__dict__}
        try:
            self._validate_params()
            check_fitted(fitted, FITTED_ATTRIBUTES, 2 if "special_values_" in fitted else 1)
        except (TypeError, ValueError) as error:
            message = str(error).replace("invalid TreeBinner JSON: ", "")
            raise ValueError(f"invalid TreeBinner pickle: {message}") from None
        self._store_encodings()

    @classmethod
    def from_json(cls, text: str) -> "TreeBinner":
        binner = super().from_json(text)
        if hasattr(binner, "bin_target_stats_"):
            binner._store_encodings()
        return binner

    from_json.__func__.__doc__ = PersistenceMixin.from_json.__doc__

    # -- transform -------------------------------------------------------------------------

    def transform(self, X: Any) -> Any:
        """Bins every column of X.

        Parameters
        ----------
        X : array-like or data frame of shape (n_samples, n_features)
            The columns seen at `fit`, in the same order.

        Returns
        -------
        ndarray or sparse matrix
            Ordinal: the bin number of each value, shape (n_samples, n_features). One-hot:
            one indicator column per bin of each feature. "woe" and "mean": the value of each
            value's bin in the binning table, one column per feature (per class and per
            output where there are several, see `get_feature_names_out`).
        """
        check_is_fitted(self)
        # Everything below reads one fit, even while another thread refits this binner.
        fitted = self._fitted_snapshot()
        if is_dask_collection(X):
            from ._dask._transform import transform_dask

            return transform_dask(fitted, X)
        fitted._output_dtype()  # refuses a dtype that cannot hold the output before binning
        # Rows of unseen categories per feature, filled by `_bin_column` for "woe".
        fitted._unseen_rows = {}
        table = read_input(fitted, X, reset=False)
        # Filled one feature at a time, so each feature's bins are written contiguously: the
        # transposed view is the (n_rows, n_features) result, in column-major order.
        bins = np.empty((fitted.n_features_in_, table.n_rows), dtype=np.int64)

        def bin_feature(j: int) -> None:
            bins[j] = fitted._bin_column(j, table.columns[j], table.names[j])

        map_columns(bin_feature, fitted.n_features_in_, table.n_rows, fitted.n_jobs)
        return fitted._encode_output(bins.T)

    def _bins_and_unseen(self, X: Any) -> tuple[np.ndarray, np.ndarray]:
        """The bin of every value of X, shape (n_rows, n_features), and where a categorical
        value is a category never seen at `fit` (binned in the missing bin)."""
        check_is_fitted(self)
        fitted = self._fitted_snapshot()
        table = read_input(fitted, X, reset=False)
        fitted._unseen_rows = {}
        bins = np.empty((fitted.n_features_in_, table.n_rows), dtype=np.int64)
        unseen = np.zeros((fitted.n_features_in_, table.n_rows), dtype=bool)

        def bin_feature(j: int) -> None:
            bins[j] = fitted._bin_column(j, table.columns[j], table.names[j], unseen[j])

        map_columns(bin_feature, fitted.n_features_in_, table.n_rows, fitted.n_jobs)
        return bins.T, unseen.T

    def _fitted_snapshot(self) -> "TreeBinner":
        """A binner holding this one's parameters and fitted attributes as they are now.

        The attribute dict is copied in one step (a C-level copy, which no other Python
        thread interleaves with), and `fit` replaces it in one step: a refit in another
        thread is seen whole or not at all.
        """
        snapshot = object.__new__(type(self))
        snapshot.__dict__.update(dict(self.__dict__))
        return snapshot

    def _special_bins(self, j: int) -> SpecialBins:
        # Binners saved before special values existed have none.
        special = getattr(self, "special_values_", None)
        if not special or not special[j]:
            return SpecialBins()
        return SpecialBins(tuple(special[j]), tuple(tuple(v) for v in special[j].values()))

    def _n_regular_bins(self, j: int) -> int:
        return int(self.n_bins_[j]) - len(self._special_bins(j)) - 1

    def _bin_column(
        self, j: int, values: np.ndarray, name: str, unseen: np.ndarray | None = None
    ) -> np.ndarray:
        """The bins of one column's values; `unseen`, when given, is set True where a value
        is a category never seen at `fit` (and False elsewhere)."""
        missing_bin = int(self.n_bins_[j]) - 1
        special = self._special_bins(j)
        if self.feature_types_[j] == "categorical":
            bin_of = {
                category: b
                for b, members in enumerate(self.bin_categories_[j])
                for category in members
            }
            track = unseen is not None or self._neutral_unseen()
            result = lookup_bins(values, bin_of, missing_bin, -1 if track else None)
            numeric = False
            if track:
                new = result == -1
                result[new] = missing_bin
                if unseen is not None:
                    unseen[:] = new
                if self._neutral_unseen() and new.any():
                    self._unseen_rows[j] = new
        else:
            x = to_float32(values, name)
            result = numeric_bins(
                x, float32_edges(self.bin_edges_[j]), self._n_regular_bins(j), missing_bin
            )
            values, numeric = x, True
        if len(special):
            rows = special_bin_of_rows(values, special, numeric)
            result[rows >= 0] = self._n_regular_bins(j) + rows[rows >= 0]
            if not numeric and unseen is not None:
                unseen[rows >= 0] = False
            if not numeric and j in getattr(self, "_unseen_rows", {}):
                self._unseen_rows[j][rows >= 0] = False
        return result

    def _neutral_unseen(self) -> bool:
        """Whether `transform` scores unseen categories as WoE 0 (see ``neutral_evidence``)."""
        return self.encode == "woe" and bool(getattr(self, "neutral_evidence", False))

    def _output_dtype(self) -> np.dtype:
        return output_dtype(self.dtype, self.encode, int(np.max(self.n_bins_, initial=0)))

    def _encode_output(self, bins: np.ndarray) -> Any:
        dtype = self._output_dtype()
        if self.encode == "ordinal":
            return bins.astype(dtype, copy=False)
        if self.encode in ("woe", "mean"):
            return self._encode_bin_values(bins, dtype)
        offsets = np.concatenate([[0], np.cumsum(self.n_bins_)])
        n_rows = bins.shape[0]
        indices = (bins + offsets[:-1]).ravel()
        indptr = np.arange(0, n_rows * bins.shape[1] + 1, bins.shape[1])
        matrix = sp.csr_matrix(
            (np.ones(len(indices), dtype=dtype), indices, indptr), shape=(n_rows, int(offsets[-1]))
        )
        return matrix if self.encode == "onehot" else matrix.toarray()

    def _bin_value_tables(self) -> list[np.ndarray]:
        """Per feature, the encoded values of each bin, shape (n_bins, n_output_columns): the
        tables kept at fit, or computed now when `encode` was changed since."""
        if (
            getattr(self, "_encodings_for", None) == self._encoding_key()
            and getattr(self, "encodings_", None) is not None
        ):
            return self.encodings_
        return self._compute_encodings()

    def _compute_encodings(self) -> list[np.ndarray]:
        kinds = binner_output_kinds(self)
        tables = [
            np.hstack(
                [encoding_columns(stats, k, kind, self.encode) for k, kind in enumerate(kinds)]
            )
            for stats in self.bin_target_stats_
        ]
        if self.encode == "woe" and getattr(self, "neutral_evidence", False):
            for j, table in enumerate(tables):
                table[self._neutral_bins(j)] = 0.0
        return tables

    def _encode_bin_values(self, bins: np.ndarray, dtype: np.dtype) -> np.ndarray:
        tables = self._bin_value_tables()
        if not tables:
            return np.empty((len(bins), 0), dtype=dtype)
        values = np.hstack([table[bins[:, j]] for j, table in enumerate(tables)]).astype(
            dtype, copy=False
        )
        if self.encode == "woe":
            # An unseen category carries no evidence (one column per feature under "woe").
            for j, rows in getattr(self, "_unseen_rows", {}).items():
                values[rows, j] = 0.0
        return values

    def _neutral_bins(self, j: int) -> np.ndarray:
        """The bins of feature `j` scored WoE 0 under ``neutral_evidence``: special and
        missing bins holding less than ``min_bin_share`` of the training weight (none but
        the empty ones when ``min_bin_share`` is None)."""
        kinds = np.asarray(self._bin_kinds(j))
        weights = np.asarray(self.bin_target_stats_[j]["weights"], dtype=np.float64)
        total = weights.sum()
        share = weights / total if total > 0 else np.zeros_like(weights)
        limit = self.min_bin_share if self.min_bin_share is not None else 0.0
        return (kinds != "regular") & ((share < limit) | (weights <= 0))

    def _bin_value_suffixes(self) -> list[str]:
        """Name suffixes of the output columns of one feature under "woe" or "mean"."""
        kinds = binner_output_kinds(self)
        suffixes = []
        for k, (kind, classes) in enumerate(zip(kinds, binner_classes(self))):
            prefix = f"_{k}" if self.n_outputs_ > 1 else ""
            if self.encode == "mean" and kind not in (BINARY, CONTINUOUS):
                suffixes += [f"{prefix}_{c}" for c in classes]
            else:
                suffixes.append(prefix)
        return suffixes

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        """Names of the output columns.

        Parameters
        ----------
        input_features : array-like of str, default=None
            Input column names; ``feature_names_in_`` (or x0, x1, ...) when None.

        Returns
        -------
        ndarray of str
            The input names for the ordinal encoding; ``"{name}_{bin}"`` per bin for the
            one-hot encodings. "woe" and "mean": the input names, with ``"_{class}"`` added
            for the rate of each class of a multiclass target and ``"_{output}"`` for each
            output when y has several (``"{name}_{output}_{class}"`` for both).
        """
        check_is_fitted(self)
        names = _check_feature_names_in(self, input_features)
        if self.encode == "ordinal":
            return names
        if self.encode in ("woe", "mean"):
            suffixes = self._bin_value_suffixes()
            return np.asarray(
                [f"{name}{suffix}" for name in names for suffix in suffixes], dtype=object
            )
        return np.asarray(
            [f"{name}_{b}" for name, n in zip(names, self.n_bins_) for b in range(int(n))],
            dtype=object,
        )


def _dask_stays_lazy(method: Any) -> Any:
    """`method` with scikit-learn's `set_output` wrapping skipped for Dask input: that wrapping
    would turn the lazy Dask result into an in-memory frame, computing all of it. The
    partitions still go through the wrapped `transform`, so they take the configured form."""
    plain = method.__wrapped__

    @functools.wraps(method)
    def dispatch(self: TreeBinner, X: Any, *args: Any, **kwargs: Any) -> Any:
        if is_dask_collection(X):
            return plain(self, X, *args, **kwargs)
        return method(self, X, *args, **kwargs)

    return dispatch


TreeBinner.transform = _dask_stays_lazy(TreeBinner.transform)  # type: ignore[method-assign]
TreeBinner.fit_transform = _dask_stays_lazy(  # type: ignore[method-assign]
    TreeBinner.fit_transform
)


def _classes_with_weight(rows: TrainingRows) -> bool:
    """False, with a `DegenerateTargetWarning`, when a class target has fewer than two
    classes of positive weight in some output: the rows then hold no evidence to bin by, and
    every column gets one regular bin (its special and missing bins aside)."""
    stats = rows.stats
    if stats.n_classes is None:
        return True
    return classes_with_weight(
        [
            np.bincount(output, weights=stats.weight, minlength=n_class)
            for output, n_class in zip(stats.outputs, stats.n_classes)
        ]
    )


def _real_predictions(
    predictions: np.ndarray, centre: np.ndarray | None, n_outputs: int
) -> np.ndarray:
    """A column's per-bin predictions as stored: the target's median added back to real
    predictions (the core saw the targets less it), one column for one output."""
    if centre is not None:
        predictions = predictions + centre
    return predictions[:, 0] if n_outputs == 1 else predictions
