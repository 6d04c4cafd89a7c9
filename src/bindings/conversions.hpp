#pragma once
// Conversions between NumPy arrays (one row per sample) and the Armadillo matrices of the core
// (one column per sample). An array that already has the element type and a C-contiguous,
// aligned layout is read in place (the core only reads its arguments, and the array outlives the
// call); any other is copied.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bindings/numpy_api.hpp"

namespace discretizers::bindings {

namespace py = pybind11;

/// A conversion guard failed; Python sees RuntimeError.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A new array holding the elements of `array` in C order, whose buffer is therefore the
/// column-major layout of the transposed matrix.
inline py::object contiguousCopy(const py::array& array, NPY_ORDER order) {
  PyObject* copy = PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array.ptr()), order);
  if (copy == nullptr) {
    PyErr_Clear();
    throw ConversionError("CARMA: Could not copy and steal.");
  }
  return py::reinterpret_steal<py::object>(copy);
}

template <typename T>
void copyBuffer(T* target, const py::object& contiguous, std::size_t count) {
  if (count == 0) return;
  const void* source = PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.ptr()));
  std::memcpy(target, source, count * sizeof(T));
}

/// Whether the elements of `array` can be used where they are: C order (a row-major (n, k)
/// array is the column-major k x n matrix), aligned, not empty.
inline bool readableInPlace(const py::array& array) {
  const int flags = PyArray_FLAGS(reinterpret_cast<PyArrayObject*>(array.ptr()));
  return (flags & NPY_ARRAY_C_CONTIGUOUS) != 0 && (flags & NPY_ARRAY_ALIGNED) != 0 &&
         array.size() > 0;
}

/// The transpose of a two-dimensional (n, k) array as a k x n matrix: column s is row s of the
/// array. A one-dimensional array of length n becomes a 1 x n matrix. When the array's own
/// layout is that matrix, the result uses the array's memory (a matrix of fixed size over it)
/// instead of a copy: it must then not outlive the array, and the core never writes to it.
template <typename T, typename Element>
arma::Mat<T> toTransposedMat(const py::array_t<Element, py::array::forcecast>& array) {
  static_assert(sizeof(T) == sizeof(Element), "element widths must agree");
  if (array.ndim() < 1 || array.ndim() > 2) {
    throw ConversionError("CARMA: Number of dimensions must be 1 <= ndim <= 2");
  }
  if (array.data() == nullptr) throw ConversionError("CARMA: Array doesn't hold any data, nullptr");
  const arma::uword samples = static_cast<arma::uword>(array.shape(0));
  const arma::uword columns = array.ndim() == 2 ? static_cast<arma::uword>(array.shape(1)) : 1;
  if (readableInPlace(array)) {
    return arma::Mat<T>(reinterpret_cast<T*>(const_cast<Element*>(array.data())), columns, samples,
                        /*copy_aux_mem=*/false, /*strict=*/true);
  }
  // Row-major (n, k) data is column-major (k, n) data: one copy gives the transposed matrix.
  const py::object copy = contiguousCopy(array, NPY_CORDER);
  arma::Mat<T> result(columns, samples);
  copyBuffer(result.memptr(), copy, result.n_elem);
  return result;
}

/// A one-dimensional array (or a two-dimensional one of a single column, for a column vector, or
/// of a single row, for a row vector) as an Armadillo vector of its own.
template <typename Vector, typename Element>
Vector toVector(const py::array_t<Element, py::array::forcecast>& array) {
  using T = typename Vector::elem_type;
  static_assert(sizeof(T) == sizeof(Element), "element widths must agree");
  constexpr bool isRow = Vector::is_row;
  if (array.ndim() < 1 || array.ndim() > 2) {
    throw ConversionError("CARMA: Number of dimensions must be 1 <= ndim <= 2");
  }
  if (array.ndim() == 2 && isRow && array.shape(0) != 1) {
    throw ConversionError("CARMA: Number of rows must <= 1");
  }
  if (array.ndim() == 2 && !isRow && array.shape(1) != 1) {
    throw ConversionError("CARMA: Number of columns must <= 1");
  }
  if (array.data() == nullptr) {
    throw ConversionError(isRow ? "CARMA: armadillo matrix conversion failed, nullptr"
                                : "CARMA: Array doesn't hold any data, nullptr");
  }
  if (readableInPlace(array)) {
    return Vector(reinterpret_cast<T*>(const_cast<Element*>(array.data())),
                  static_cast<arma::uword>(array.size()), /*copy_aux_mem=*/false, /*strict=*/true);
  }
  const py::object copy = contiguousCopy(array, NPY_FORTRANORDER);
  Vector result(static_cast<arma::uword>(array.size()));
  copyBuffer(result.memptr(), copy, result.n_elem);
  return result;
}

/// A new one-dimensional array owning a copy of `values`.
template <typename Element, typename Source>
py::array_t<Element> toNumpy(const Source* values, std::size_t count) {
  py::array_t<Element> result(static_cast<py::ssize_t>(count));
  if (count > 0) std::memcpy(result.mutable_data(), values, count * sizeof(Element));
  return result;
}

}  // namespace discretizers::bindings
