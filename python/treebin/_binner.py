"""`TreeBinner`: supervised binning of every column of a table by the binning core."""

from __future__ import annotations

from numbers import Integral, Real
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import (
    check_is_fitted,
)

from ._binner_fitting import FITTED_ATTRIBUTES, BinnerFitMixin
from ._binner_output import BinnerOutputMixin
from ._dask import dask_stays_lazy, gather_rows, is_dask_collection
from ._fitted_state import derive_fitted_state
from ._input import read_input
from ._merge_plans import TRENDS
from ._parallel import map_columns
from ._persistence import PersistenceMixin, check_fitted, check_fitted_params
from ._pipeline import fit_columns
from ._progress import column_progress
from ._reporting import BinningReportMixin
from ._target import CLASS_TARGETS, CLASSIFICATION_CRITERIA, REAL_TARGETS, REGRESSION_CRITERIA

__all__ = ["TreeBinner"]


class TreeBinner(
    BinnerFitMixin,
    BinnerOutputMixin,
    PersistenceMixin,
    BinningReportMixin,
    TransformerMixin,
    BaseEstimator,
):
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
        by the pre-bin trees grown over them), "tree" growing its tree over the pre-bins (no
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
        training values has one pre-bin per value; past that, the cuts of a tree grown best
        first to 3/4 of this many leaves, the cuts of a coarse tree whose leaves each hold
        ``min_bin_share`` of the training weight (5% without it), split while the Gini
        impurity (squared error for a real target) falls, to at most ``1 / min_bin_share``
        leaves (the cuts best between runs as heavy as a bin, which the first tree can pass
        over), and, in every stretch between them holding more than ``4 / max_pre_bins`` of
        the training weight (a little more for each coarse cut the first tree lacks, so that
        there are at most this many pre-bins), cuts at its weighted quantiles into pieces of
        at most that share (one value heavier than that stays whole). After the search, the
        pre-bins beside each chosen cut are split into their distinct values and the search
        runs again, so cuts land on the best nearby values.
        Categorical columns have one pre-bin per category, ordered by its event rate or mean
        shrunk towards the overall one by its weight ``w``: ``(w r + m p) / (w + m)``, with
        ``m`` the empirical-Bayes prior weight (the target's variance within categories
        over the variance of the categories' true rates, estimated by moments; for a class
        target at most ``1 / min(p, 1 - p)``, the weight of one expected row of the rarer
        class). More categories than ``1 / min_bin_share`` (or than this) are grouped by a
        tree grown best first over that order while a split lowers the Gini impurity
        (squared error for a real target), every leaf holding ``min_bin_share`` of the
        training weight (``1 / max_pre_bins`` without it), to at most that many pre-bins:
        the exact search over every run of fifty categories fits noise.
        Categories without training weight are scored as unseen ones.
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
    strategies_ : list of {"optimal", "tree", "user_splits"}
        Per feature, what chose its regular bins: the strategy the fit ran ("tree" for
        several outputs or the absolute error), or the user's ``user_splits``.
    output_kinds_ : list of {"binary", "multiclass", "continuous"}
        The kind of each output.
    categories_named_ : list of bool or None
        Per categorical feature, whether every regular bin lists its categories (False: the
        last one holds those the tree left over, "other"); None for numeric features.
    feature_iv_ : ndarray of float64
        Each feature's information value, shape (n_features,), or (n_features, n_outputs_)
        for several outputs; NaN for an output that is not binary.
    fitted_params_ : dict
        The parameters of the fit (`get_params` at `fit`), which the reports show and the
        neutral bins follow whatever `set_params` changes later.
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
        "target_type": [StrOptions({"auto", *CLASS_TARGETS, *REAL_TARGETS})],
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
            check_fitted_params(type(self), fitted)
            self.__dict__.update(fitted)
            derive_fitted_state(self)
        except (TypeError, ValueError) as error:
            message = str(error).replace("invalid TreeBinner JSON: ", "")
            raise ValueError(f"invalid TreeBinner pickle: {message}") from None
        self._store_encodings()

    @classmethod
    def from_json(cls, text: str) -> "TreeBinner":
        binner = super().from_json(text)
        if hasattr(binner, "bin_target_stats_"):
            try:
                derive_fitted_state(binner)
            except (TypeError, ValueError) as error:
                raise ValueError(f"invalid TreeBinner JSON: {error}") from None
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


TreeBinner.transform = dask_stays_lazy(TreeBinner.transform)  # type: ignore[method-assign]
TreeBinner.fit_transform = dask_stays_lazy(  # type: ignore[method-assign]
    TreeBinner.fit_transform
)
