from collections.abc import Callable, Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

class StopFlag:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

class FitStopped(BaseException): ...

class FittedColumn:
    @property
    def trained(self) -> bool: ...
    @property
    def counted(self) -> bool: ...
    @property
    def n_special(self) -> int: ...
    @property
    def edges(self) -> npt.NDArray[np.float64]: ...
    @property
    def category_bins(self) -> npt.NDArray[np.uint64]: ...
    @property
    def counts(self) -> npt.NDArray[np.uint64]: ...
    @property
    def weights(self) -> npt.NDArray[np.float64]: ...
    @property
    def predictions(self) -> npt.NDArray[np.float64]: ...
    @property
    def class_weights(self) -> list[npt.NDArray[np.float64]]: ...
    @property
    def value_sums(self) -> npt.NDArray[np.float64] | None: ...
    @property
    def row_bins(self) -> npt.NDArray[np.integer[Any]] | None: ...

def fit_columns(
    columns: Sequence[npt.NDArray[Any]],
    n_categories: Sequence[int],
    y: npt.NDArray[Any],
    n_classes: Sequence[int] | None,
    sample_weight: npt.NDArray[np.floating[Any]] | None,
    criterion: str,
    min_samples_leaf: int,
    min_gain: float,
    max_depth: int,
    max_leaf_nodes: int,
    n_threads: int,
    progress: Callable[[int], object] | None = None,
    row_bins: bool = False,
    stop: StopFlag | None = None,
    special_rows: Sequence[npt.NDArray[np.integer[Any]] | None] | None = None,
    n_special: Sequence[int] | None = None,
    training: npt.NDArray[np.bool_] | None = None,
    counted_pre_bins: Sequence[int] | None = None,
) -> list[FittedColumn]: ...

def search_bytes(
    n_pre_bins: int, *, max_n_bins: int = 0, linked: bool = False, two_phases: bool = False
) -> int: ...

class Partition:
    @property
    def starts(self) -> npt.NDArray[np.int64]: ...
    @property
    def objective(self) -> float: ...
    @property
    def feasible(self) -> bool: ...

def optimal_partition(
    target: Literal["binary", "continuous", "multiclass"],
    pre_bins: npt.ArrayLike,
    *,
    criterion: Literal["gini", "entropy"] = "gini",
    max_n_bins: int = 0,
    min_bin_weight: float = 0.0,
    max_bin_weight: float = ...,
    monotonic_trend: Literal["ascending", "descending", "peak", "valley", "auto"] | None = None,
    min_event_rate_diff: float = 0.0,
    max_pvalue: float | None = None,
    min_bin_events: float = 0.0,
    outside_bins: npt.ArrayLike | None = None,
    stop: StopFlag | None = None,
) -> Partition: ...

def factorize_strings(
    values: npt.NDArray[np.object_],
) -> tuple[npt.NDArray[np.int64], list[str]] | None: ...
