"""JSON values of the documents `to_json` writes: `encode` turns a fitted value or a
parameter into JSON, and `_Decoder` reads one back, refusing any form it did not write and
allocating arrays from a budget set by the document's length (see `treebin._persistence`
for the encodings)."""

from __future__ import annotations

import base64
import datetime
import decimal
import math
import re
from typing import Any

import numpy as np

__all__ = ["decode", "encode"]

_MARKERS = frozenset(
    {
        "__array__",
        "__dtype__",
        "__type__",
        "__float__",
        "__items__",
        "__tuple__",
        "__bytes__",
        "__decimal__",
        "__datetime__",
        "__date__",
        "__time__",
        "__timedelta__",
    }
)
_MARKERS_BEFORE_3 = frozenset({"__array__", "__dtype__", "__float__", "__items__"})
# Python types the dtype parameter may name in a document.
_BUILTIN_TYPES = {"float": float, "int": int, "bool": bool}
# Array dtypes a document may declare: booleans, numbers, text and objects.
_ARRAY_DTYPE = re.compile(r"^(bool|u?int(8|16|32|64)|float(16|32|64)|object|[<>|=]?U\d{1,10})$")
# Bytes of arrays a document may ask for per character of its text, plus a floor: a number
# or a character of text takes at least one character of JSON and at most 8 bytes in memory.
_BYTES_PER_CHARACTER = 16
_BYTES_FLOOR = 1 << 20


def _encode_number(value: float) -> Any:
    if math.isnan(value):
        return None
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


def _type_name(value: type) -> str | None:
    for name, builtin in _BUILTIN_TYPES.items():
        if value is builtin:
            return name
    if issubclass(value, np.generic) and np.dtype(value).kind in "biuf":
        return f"numpy.{np.dtype(value).name}"
    return None


def encode(value: Any) -> Any:
    """A JSON-ready form of a fitted value or parameter."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "O":
            data = [encode(v) for v in value.ravel().tolist()]
        elif value.dtype.kind == "f":
            data = [_encode_number(v) for v in value.ravel().tolist()]
        elif value.dtype.kind in "biuU":
            data = value.ravel().tolist()
        else:
            raise TypeError(f"cannot write an array of dtype {value.dtype} to JSON")
        return {
            "__array__": {
                "dtype": value.dtype.str if value.dtype.kind == "U" else value.dtype.name,
                "shape": list(value.shape),
                "data": data,
            }
        }
    if isinstance(value, np.dtype):
        return {"__dtype__": value.name}
    if isinstance(value, type):
        name = _type_name(value)
        if name is None:
            raise TypeError(f"cannot write the type {value.__name__} to JSON")
        return {"__type__": name}
    if isinstance(value, (np.datetime64, np.timedelta64)):
        raise TypeError(
            f"cannot write a {type(value).__name__} to JSON: convert it to a datetime or timedelta"
        )
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float):
        return value if math.isfinite(value) else {"__float__": repr(value)}
    if isinstance(value, tuple):
        return {"__tuple__": [encode(v) for v in value]}
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        if all(isinstance(k, str) and k not in _MARKERS for k in value):
            return {k: encode(v) for k, v in value.items()}
        # Integer keys (column indices) would come back as text, and a key spelled like a
        # marker would be read as one: keep them as pairs.
        return {"__items__": [[encode(k), encode(v)] for k, v in value.items()]}
    if isinstance(value, (bytes, bytearray)):
        return {"__bytes__": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, decimal.Decimal):
        return {"__decimal__": str(value)}
    # datetime before date: a datetime is a date.
    if isinstance(value, datetime.datetime):
        return {"__datetime__": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"__date__": value.isoformat()}
    if isinstance(value, datetime.time):
        return {"__time__": value.isoformat()}
    if isinstance(value, datetime.timedelta):
        return {"__timedelta__": [value.days, value.seconds, value.microseconds]}
    if value is None or isinstance(value, (str, int, bool)):
        return value
    raise TypeError(f"cannot write a value of type {type(value).__name__} to JSON")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Decoder:
    """Turns the JSON values of one document back into Python values, refusing any form it
    did not write, with arrays allocated from a budget set by the document's length."""

    def __init__(self, text_length: int, version: int, document: str = "TreeBinner") -> None:
        self.budget = _BYTES_PER_CHARACTER * text_length + _BYTES_FLOOR
        self.version = version
        self.document = document

    def refuse(self, message: str) -> ValueError:
        return ValueError(f"invalid {self.document} JSON: {message}")

    def __call__(self, value: Any) -> Any:
        if isinstance(value, list):
            return [self(v) for v in value]
        if not isinstance(value, dict):
            if isinstance(value, float) and not math.isfinite(value):
                raise self.refuse("a non-finite number outside the __float__ form")
            return value
        if len(value) == 1:
            ((key, inner),) = value.items()
            if key in (_MARKERS if self.version >= 3 else _MARKERS_BEFORE_3):
                return self._marker(key, inner)
        return {k: self(v) for k, v in value.items()}

    def _marker(self, key: str, inner: Any) -> Any:
        try:
            if key == "__array__":
                return self._array(inner)
            if key == "__items__":
                if not isinstance(inner, list) or not all(
                    isinstance(p, list) and len(p) == 2 for p in inner
                ):
                    raise self.refuse("__items__ must hold [key, value] pairs")
                pairs = [(self(k), self(v)) for k, v in inner]
                result = {}
                for k, v in pairs:
                    try:
                        result[k] = v
                    except TypeError:
                        raise self.refuse(f"unhashable key {k!r}") from None
                return result
            if key == "__tuple__":
                if not isinstance(inner, list):
                    raise self.refuse("__tuple__ must hold a list")
                return tuple(self(v) for v in inner)
            if key == "__float__":
                if inner not in ("nan", "inf", "-inf"):
                    raise self.refuse(f"__float__ {inner!r}")
                return float(inner)
            if key == "__dtype__":
                if (
                    not isinstance(inner, str)
                    or not _ARRAY_DTYPE.match(inner)
                    or np.dtype(inner).kind not in "biuf"
                ):
                    raise self.refuse(f"__dtype__ {inner!r}")
                # Versions before 3 wrote NumPy types this way: read them as the type, which
                # the dtype parameter accepts.
                return np.dtype(inner).type if self.version < 3 else np.dtype(inner)
            if key == "__type__":
                if inner in _BUILTIN_TYPES:
                    return _BUILTIN_TYPES[inner]
                if (
                    isinstance(inner, str)
                    and inner.startswith("numpy.")
                    and _ARRAY_DTYPE.match(inner[6:])
                    and np.dtype(inner[6:]).kind in "biuf"
                ):
                    return np.dtype(inner[6:]).type
                raise self.refuse(f"__type__ {inner!r}")
            if not isinstance(inner, (str, list)):
                raise self.refuse(f"{key} must hold text")
            if key == "__bytes__":
                return base64.b64decode(inner.encode("ascii"), validate=True)
            if key == "__decimal__":
                return decimal.Decimal(inner)
            if key == "__datetime__":
                return datetime.datetime.fromisoformat(inner)
            if key == "__date__":
                return datetime.date.fromisoformat(inner)
            if key == "__time__":
                return datetime.time.fromisoformat(inner)
            if key == "__timedelta__":
                if not (len(inner) == 3 and all(_is_int(v) for v in inner)):
                    raise self.refuse("__timedelta__ must hold three integers")
                return datetime.timedelta(*inner)
        except (TypeError, ValueError, ArithmeticError, OverflowError) as error:
            if isinstance(error, ValueError) and str(error).startswith(
                f"invalid {self.document} JSON"
            ):
                raise
            raise self.refuse(f"malformed {key}: {error}") from None
        raise AssertionError(key)  # every marker is handled above

    def _array(self, spec: Any) -> np.ndarray:
        if not isinstance(spec, dict) or set(spec) != {"dtype", "shape", "data"}:
            raise self.refuse("__array__ must hold exactly dtype, shape and data")
        name, shape, data = spec["dtype"], spec["shape"], spec["data"]
        if not isinstance(name, str) or not _ARRAY_DTYPE.match(name):
            raise self.refuse(f"array dtype {name!r}")
        if not (
            isinstance(shape, list)
            and len(shape) <= 3
            and all(_is_int(s) and s >= 0 for s in shape)
        ):
            raise self.refuse(f"array shape {shape!r}")
        if not isinstance(data, list) or math.prod(shape) != len(data):
            raise self.refuse(
                f"array of shape {shape} with "
                f"{len(data) if isinstance(data, list) else 'no'} values"
            )
        dtype = np.dtype(name)
        # Charged before allocating: "U400000000" is a few bytes of text and gigabytes of
        # memory.
        self.budget -= dtype.itemsize * len(data)
        if self.budget < 0:
            raise self.refuse("its arrays are far larger than the document")
        kind = dtype.kind
        if kind == "O":
            return _object_array([self(v) for v in data]).reshape(shape)
        if kind == "b":
            valid = all(isinstance(v, bool) for v in data)
        elif kind in "iu":
            valid = all(_is_int(v) for v in data)
        elif kind == "f":
            valid = all(
                v is None
                or v in ("inf", "-inf")
                or (isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v))
                for v in data
            )
            data = [math.nan if v is None else float(v) for v in data]
        else:
            valid = all(isinstance(v, str) and len(v) <= dtype.itemsize // 4 for v in data)
        if not valid:
            raise self.refuse(f"values that do not fit an array of dtype {name}")
        array = np.empty(len(data), dtype=dtype)
        try:
            array[:] = data
        except OverflowError:
            raise self.refuse(f"integers out of the range of {name}") from None
        return array.reshape(shape)


def decode(value: Any, version: int = 3) -> Any:
    """The value that `encode` turned into `value` (arrays bounded only by the floor)."""
    return _Decoder(0, version)(value)


def _object_array(items: list) -> np.ndarray:
    array = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        array[i] = item
    return array
