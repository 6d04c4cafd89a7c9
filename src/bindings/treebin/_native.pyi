from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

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
) -> list[dict[str, Any]]: ...
