#pragma once
// The `int` parameters (`minLeafSize`, `maxDepth`, `maxLeafNodes` and the `numLeaves` setter):
// unsigned 64-bit counts that only integers can give.
//
// The binding library's own conversion to an unsigned integer refuses Python floats but, failing
// everything else, calls int() on any number, so a NumPy float32 or float16 scalar, a Decimal or
// a Fraction would be truncated without a word (2.5 becoming 2). These parameters accept an
// `int` (bool included), any object that is an integer by `__index__` (NumPy integers,
// zero-dimensional integer arrays) and NumPy's bool, from 0 to 2^64 - 1; anything else is
// refused like an argument of the wrong type (TypeError).
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bindings/numpy_api.hpp"

namespace discretizers::bindings {

/// An unsigned 64-bit count given by an integer.
struct CountArgument {
  std::uint64_t value = 0;
};

}  // namespace discretizers::bindings

namespace pybind11::detail {

template <>
class type_caster<discretizers::bindings::CountArgument> {
 public:
  PYBIND11_TYPE_CASTER(discretizers::bindings::CountArgument, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    if (PyArray_IsScalar(src.ptr(), Bool)) {
      value.value = PyObject_IsTrue(src.ptr()) == 1 ? 1 : 0;
      return true;
    }
    if (PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.ptr());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // negative, or 2^64 and above
      return false;
    }
    value.value = count;
    return true;
  }
};

}  // namespace pybind11::detail
