"""Pickling with a version record, and the JSON form of a fitted binner.

JSON schema, version 2 (one object)::

    {
      "format": "treebin.TreeBinner",
      "schema_version": 2,
      "treebin_version": "<version of the package that wrote it>",
      "params": {<constructor parameter>: <value>, ...},
      "fitted": {<fitted attribute>: <value>, ...}
    }

Values are JSON values, with these encodings: a NumPy array is
``{"__array__": {"dtype": "<numpy dtype name>", "shape": [...], "data": [<flat, C order>]}}``
(dtype "object" for arrays of Python objects such as class labels or names); a NumPy dtype
given as a parameter is ``{"__dtype__": "<name>"}``; in float arrays, NaN is ``null`` and
positive and negative infinity are the strings ``"inf"`` and ``"-inf"`` (a lone non-finite
float outside an array is ``{"__float__": "nan" | "inf" | "-inf"}``); a dict whose keys are
not all strings (a per-feature parameter keyed by column index) is
``{"__items__": [[<key>, <value>], ...]}``. Lists, other dicts, strings, integers, booleans and
None are themselves.

Version 2 added the special bins (fitted ``special_values_``, parameters ``special_values``,
``monotonic_trend``, ``min_bin_share``) and the ``__items__`` form. Version 1 is still read: its
binners have no special bins and those parameters at their defaults. The thresholds and category lists are all a binner needs to
transform, so a binner read back transforms exactly like the one written, without the compiled
core.
"""

from __future__ import annotations

import json
import math
import warnings
from typing import Any, Self

import numpy as np

from ._warnings import InconsistentTreebinVersionWarning

__all__ = ["PersistenceMixin", "SCHEMA_VERSION"]

SCHEMA_VERSION = 2
FORMAT = "treebin.TreeBinner"


def _package_version() -> str:
    from . import __version__

    return __version__


def _encode_number(value: float) -> Any:
    if math.isnan(value):
        return None
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


def _decode_number(value: Any) -> float:
    if value is None:
        return math.nan
    if value == "inf":
        return math.inf
    if value == "-inf":
        return -math.inf
    return value


def encode(value: Any) -> Any:
    """A JSON-ready form of a fitted value."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "O":
            data = [encode(v) for v in value.ravel().tolist()]
        elif value.dtype.kind == "f":
            data = [_encode_number(v) for v in value.ravel().tolist()]
        elif value.dtype.kind in "biuU":
            data = value.ravel().tolist()
        else:
            raise TypeError(f"cannot write an array of dtype {value.dtype} to JSON")
        return {"__array__": {"dtype": value.dtype.str if value.dtype.kind == "U"
                              else value.dtype.name, "shape": list(value.shape), "data": data}}
    if isinstance(value, np.dtype) or (isinstance(value, type) and issubclass(value, np.generic)):
        return {"__dtype__": np.dtype(value).name}
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float):
        return value if math.isfinite(value) else {"__float__": repr(value)}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        if all(isinstance(k, str) for k in value):
            return {k: encode(v) for k, v in value.items()}
        # Integer keys (column indices) would come back as text: keep them as pairs.
        return {"__items__": [[encode(k), encode(v)] for k, v in value.items()]}
    if value is None or isinstance(value, (str, int, bool)):
        return value
    raise TypeError(f"cannot write a value of type {type(value).__name__} to JSON")


def decode(value: Any) -> Any:
    """The value that `encode` turned into `value`."""
    if isinstance(value, dict):
        if set(value) == {"__array__"}:
            spec = value["__array__"]
            dtype = np.dtype(spec["dtype"])
            data = spec["data"]
            if dtype.kind == "f":
                data = [_decode_number(v) for v in data]
            elif dtype.kind == "O":
                data = [decode(v) for v in data]
            array = np.empty(len(data), dtype=dtype)
            array[:] = data if dtype.kind != "O" else _object_array(data)
            return array.reshape(spec["shape"])
        if set(value) == {"__dtype__"}:
            return np.dtype(value["__dtype__"])
        if set(value) == {"__float__"}:
            return float(value["__float__"])
        if set(value) == {"__items__"}:
            return {decode(k): decode(v) for k, v in value["__items__"]}
        return {k: decode(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode(v) for v in value]
    return value


def _object_array(items: list) -> np.ndarray:
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    return array


class PersistenceMixin:
    """Version-checked pickling and the JSON form of `TreeBinner`."""

    def __getstate__(self) -> dict:
        state = super().__getstate__()
        state["_treebin_version"] = _package_version()
        return state

    def __setstate__(self, state: dict) -> None:
        written = state.pop("_treebin_version", None)
        if written is not None and written != _package_version():
            warnings.warn(
                f"Trying to unpickle {type(self).__name__} from treebin version {written} "
                f"when using version {_package_version()}. This might lead to breaking code "
                f"or invalid results. Use at your own risk.",
                InconsistentTreebinVersionWarning, stacklevel=2)
        super().__setstate__(state)

    def to_json(self) -> str:
        """The fitted binner as JSON text (see the module `treebin._persistence` for the
        schema).

        Returns
        -------
        str
        """
        from sklearn.utils.validation import check_is_fitted

        check_is_fitted(self)
        document = {
            "format": FORMAT,
            "schema_version": SCHEMA_VERSION,
            "treebin_version": _package_version(),
            "params": encode(self.get_params(deep=False)),
            "fitted": {name: encode(getattr(self, name)) for name in self._fitted_attributes
                       if hasattr(self, name)},
        }
        return json.dumps(document, allow_nan=False)

    @classmethod
    def from_json(cls, text: str) -> Self:
        """A fitted binner read from the text written by `to_json`.

        Parameters
        ----------
        text : str

        Returns
        -------
        TreeBinner
        """
        document = json.loads(text)
        if not isinstance(document, dict) or document.get("format") != FORMAT:
            raise ValueError("the text is not a TreeBinner written by to_json")
        version = document.get("schema_version")
        if not isinstance(version, int) or version > SCHEMA_VERSION or version < 1:
            raise ValueError(f"TreeBinner JSON schema version {version!r} is not supported "
                             f"(this treebin reads versions 1 to {SCHEMA_VERSION})")
        written = document.get("treebin_version")
        if written != _package_version():
            warnings.warn(
                f"Reading a {cls.__name__} written by treebin version {written} with version "
                f"{_package_version()}.", InconsistentTreebinVersionWarning, stacklevel=2)
        binner = cls(**decode(document["params"]))
        for name, value in document["fitted"].items():
            setattr(binner, name, decode(value))
        return binner
