"""`TreeBinner.transform` of a Dask DataFrame or Array: lazy, one in-memory `transform` per
partition, with the output's metadata known up front."""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils.validation import validate_data

from ._planner import check_chunk_columns

__all__ = ["transform_dask"]


def _bins_frame(part: Any, binner: Any, names: list[str], dtype: np.dtype) -> Any:
    """The bins of one pandas partition as a frame with the partition's index."""
    import pandas as pd

    if len(part) == 0:
        # An empty partition (after a filter, say) has no rows to bin; transform refuses them.
        return pd.DataFrame({name: np.empty(0, dtype=dtype) for name in names}, index=part.index)
    bins = binner.transform(part)
    if hasattr(bins, "to_pandas"):
        bins = bins.to_pandas()
    if isinstance(bins, pd.DataFrame):
        bins.index = part.index
        return bins
    return pd.DataFrame(bins, index=part.index, columns=names)


def _bins_block(
    block: np.ndarray, binner: Any, n_out: int, dtype: np.dtype, block_info: dict | None = None
) -> Any:
    """The bins of one row chunk of a Dask Array."""
    check_chunk_columns(block, binner.n_features_in_, block_info)
    if block.shape[0] == 0:
        empty = np.empty((0, n_out), dtype=dtype)
        if binner.encode == "onehot":
            import scipy.sparse as sp

            return sp.csr_matrix(empty)
        return empty
    bins = binner.transform(block)
    return bins.to_numpy() if hasattr(bins, "to_numpy") else bins


def transform_dask(binner: Any, X: Any) -> Any:
    """Bins a Dask DataFrame (giving a Dask DataFrame with the output feature names as columns
    and X's index) or a Dask Array (giving a Dask Array chunked like X along the rows; SciPy
    sparse chunks for ``encode="onehot"``). Nothing is computed here."""
    import dask.array as da
    import dask.dataframe as dd

    names = [str(name) for name in binner.get_feature_names_out()]
    dtype = binner._output_dtype()
    if isinstance(X, dd.DataFrame):
        if binner.encode == "onehot":
            raise ValueError(
                'encode="onehot" gives sparse matrices, which a Dask DataFrame cannot hold; '
                'use encode="onehot-dense", or transform X.to_dask_array(lengths=True)'
            )
        # Checks the columns against the fit now, on the empty metadata frame, rather than in
        # every partition when the result is computed.
        validate_data(binner, X._meta, skip_check_array=True, reset=False)
        meta = _bins_frame(X._meta, binner, names, dtype)
        return X.map_partitions(
            _bins_frame,
            binner,
            names,
            dtype,
            meta=meta,
            enforce_metadata=False,
            align_dataframes=False,
        )
    if isinstance(X, da.Array):
        if X.ndim != 2 or X.shape[1] != binner.n_features_in_:
            raise ValueError(
                f"X has shape {X.shape}, but this binner was fitted on "
                f"{binner.n_features_in_} features"
            )
        if X.numblocks[1] > 1:
            X = X.rechunk({1: -1})
        n_out = len(names)
        if binner.encode == "onehot":
            import scipy.sparse as sp

            meta = sp.csr_matrix((0, 0), dtype=dtype)
        else:
            meta = np.empty((0, 0), dtype=dtype)
        return X.map_blocks(
            _bins_block,
            binner,
            n_out,
            dtype,
            chunks=(X.chunks[0], (n_out,)),
            dtype=dtype,
            meta=meta,
        )
    raise TypeError(f"transform takes a Dask DataFrame or Array, not {type(X).__name__}")
