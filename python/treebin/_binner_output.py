"""What a fitted `TreeBinner` gives for rows: the bin of every value (special and missing
values included, categories unseen at fit apart), and the encodings of the bins (ordinal,
one-hot, WoE or mean), kept as tables at fit so that `transform` only looks them up."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp
from sklearn.utils.validation import (
    _check_feature_names_in,
    check_is_fitted,
)

from ._encoding import (
    encode_values,
    float32_edges,
    lookup_bins,
    numeric_bins,
    place_special_rows,
)
from ._input import (
    read_input,
)
from ._options import (
    SpecialBins,
    output_dtype,
)
from ._parallel import map_columns
from ._reporting import binner_classes
from ._statistics import (
    BINARY,
    CONTINUOUS,
    encoding_columns,
)

__all__ = ["BinnerOutputMixin"]


class BinnerOutputMixin:
    """The binning of rows and the encoding of their bins, for `TreeBinner.transform`."""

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
        before they were kept, derives them again, for the ``encode`` of the fit."""
        params = self.fitted_params_
        encode, neutral = params["encode"], bool(params["neutral_evidence"])
        self.encodings_ = (
            self._compute_encodings(encode, neutral) if encode in ("woe", "mean") else None
        )
        self._encodings_for = _encoding_key(encode, neutral)

    def _encoding_key(self) -> str:
        """What the encoding tables `transform` wants now depend on besides the fit."""
        return _encoding_key(self.encode, bool(getattr(self, "neutral_evidence", False)))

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

    def _fitted_snapshot(self) -> Any:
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
        n_regular = self._n_regular_bins(j)
        categorical = self.feature_types_[j] == "categorical"
        # The column encoded as at fit: special rows set apart, as missing values.
        values, special_rows = encode_values(values, self._special_bins(j), not categorical, name)
        if categorical:
            bin_of = {
                category: b
                for b, members in enumerate(self.bin_categories_[j])
                for category in members
            }
            track = unseen is not None or self._neutral_unseen()
            result = lookup_bins(values, bin_of, missing_bin, -1 if track else None)
            if track:
                new = result == -1
                result[new] = missing_bin
                if unseen is not None:
                    unseen[:] = new
                if self._neutral_unseen() and new.any():
                    self._unseen_rows[j] = new
        else:
            result = numeric_bins(values, float32_edges(self.bin_edges_[j]), n_regular, missing_bin)
        return place_special_rows(result, special_rows, n_regular)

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
        return self._compute_encodings(self.encode, bool(getattr(self, "neutral_evidence", False)))

    def _compute_encodings(self, encode: str, neutral: bool) -> list[np.ndarray]:
        """Per feature, the value of each bin under `encode` ("woe" or "mean"), with the small
        special and missing bins at WoE 0 when `neutral`."""
        kinds = self.output_kinds_
        tables = [
            np.hstack([encoding_columns(stats, k, kind, encode) for k, kind in enumerate(kinds)])
            for stats in self.bin_target_stats_
        ]
        if encode == "woe" and neutral:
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
        the empty ones when ``min_bin_share`` is None), as the fit set it."""
        kinds = np.asarray(self._bin_kinds(j))
        weights = np.asarray(self.bin_target_stats_[j]["weights"], dtype=np.float64)
        total = weights.sum()
        share = weights / total if total > 0 else np.zeros_like(weights)
        min_bin_share = self.fitted_params_["min_bin_share"]
        limit = min_bin_share if min_bin_share is not None else 0.0
        return (kinds != "regular") & ((share < limit) | (weights <= 0))

    def _bin_value_suffixes(self) -> list[str]:
        """Name suffixes of the output columns of one feature under "woe" or "mean"."""
        kinds = self.output_kinds_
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


def _encoding_key(encode: str, neutral_evidence: bool) -> str:
    """What encoding tables depend on besides the fit: the encoding, and for "woe" whether
    small bins carry no evidence."""
    return f"{encode}:neutral" if encode == "woe" and neutral_evidence else encode
