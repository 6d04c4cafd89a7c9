#pragma once
// X of the univariate classes, which read one column of it: the caller's array is kept as it
// is, and only that column is converted to float32, or read in place when it already is one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/numpy_api.hpp"
#include "discretizers/feature_rows.hpp"

namespace discretizers::bindings {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::forcecast>;

/// The feature matrix as a univariate `Train` or `transform` receives it: a NumPy array whose
/// dtype casts to float32 without fail (booleans, integers and real floats), left unconverted;
/// anything else already converted to a float32 array, exactly as a float32 parameter would
/// convert it (see the type caster below). Either way the array is a plain ndarray.
struct FeatureArray {
  py::array array;
};

/// Whether every value of this dtype has a float32 value, so that converting a column later
/// cannot refuse what converting the whole array up front would have accepted.
inline bool castsToFloat32(PyArrayObject* array) {
  const int type = PyArray_TYPE(array);
  return PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type);
}

/// Whether converting values of this dtype to float32 can raise NumPy's floating-point errors
/// (an overflow to infinity, a result too small for a normal float32): only wider floats can.
inline bool castMayReportErrors(PyArrayObject* array) {
  return PyTypeNum_ISFLOAT(PyArray_TYPE(array)) && PyArray_ITEMSIZE(array) > 4;
}

/// Casts every value of `array` to float32 into one scratch float, so that NumPy reports what
/// converting the whole array would report (a warning, or the error its settings ask for) without
/// the memory of a converted copy. A dimension of stride 0 repeats the same values, so it is
/// cast once. False, with the Python error set, when NumPy refuses the cast.
inline bool castOfWholeArraySucceeds(PyArrayObject* array) {
  const int dimensions = PyArray_NDIM(array);
  std::vector<npy_intp> lengths(PyArray_DIMS(array), PyArray_DIMS(array) + dimensions);
  for (int d = 0; d < dimensions; ++d) {
    if (PyArray_STRIDE(array, d) == 0 && lengths[d] > 1) lengths[d] = 1;
  }
  PyArray_Descr* descr = PyArray_DESCR(array);
  Py_INCREF(descr);
  const py::object distinct = py::reinterpret_steal<py::object>(
      PyArray_NewFromDescr(&PyArray_Type, descr, dimensions, lengths.data(), PyArray_STRIDES(array),
                           PyArray_DATA(array), 0, nullptr));
  if (!distinct) return false;
  float scratch = 0.0f;
  const std::vector<npy_intp> noSteps(static_cast<std::size_t>(dimensions), 0);
  const py::object sink = py::reinterpret_steal<py::object>(PyArray_NewFromDescr(
      &PyArray_Type, PyArray_DescrFromType(NPY_FLOAT32), dimensions, lengths.data(),
      const_cast<npy_intp*>(noSteps.data()), &scratch, NPY_ARRAY_WRITEABLE, nullptr));
  if (!sink) return false;
  return PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(sink.ptr()),
                          reinterpret_cast<PyArrayObject*>(distinct.ptr())) == 0;
}

/// Whether the elements of `array` are float32 values that this machine reads as they are.
inline bool holdsNativeFloat32(PyArrayObject* array) {
  PyArray_Descr* float32 = PyArray_DescrFromType(NPY_FLOAT32);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(array), float32) != 0;
  Py_DECREF(float32);
  return same;
}

/// The values of one column of a two-dimensional array, in place when they are aligned float32
/// values a whole number of floats apart (C or Fortran order, or a view with non-negative
/// steps), otherwise converted into a row of their own with NumPy's forced cast: the same
/// rounding as a conversion of the whole array.
class ColumnOfX {
 public:
  ColumnOfX(const py::array& X, std::uint64_t column) {
    auto* array = reinterpret_cast<PyArrayObject*>(X.ptr());
    const auto samples = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    if (samples == 0) return;
    const npy_intp rowStep = PyArray_STRIDE(array, 0);
    const char* first =
        PyArray_BYTES(array) + static_cast<npy_intp>(column) * PyArray_STRIDE(array, 1);
    if (holdsNativeFloat32(array) && PyArray_ISALIGNED(array) && rowStep >= 0 &&
        rowStep % static_cast<npy_intp>(sizeof(float)) == 0) {
      values = reinterpret_cast<const float*>(first);
      step = static_cast<std::uint64_t>(rowStep) / sizeof(float);
      return;
    }
    converted.set_size(samples);
    const py::object source =
        X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), column)];
    npy_intp length = static_cast<npy_intp>(samples);
    const py::object target = py::reinterpret_steal<py::object>(
        PyArray_SimpleNewFromData(1, &length, NPY_FLOAT32, converted.memptr()));
    if (!target) throw py::error_already_set();
    // What the cast of these values reports, the cast of the whole array reported already when
    // the argument was taken (see the type caster): it is not reported twice.
    const bool reported = castMayReportErrors(array);
    py::object quiet;
    if (reported) {
      quiet = py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore");
      quiet.attr("__enter__")();
    }
    const int failed = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.ptr()),
                                        reinterpret_cast<PyArrayObject*>(source.ptr()));
    if (failed != 0) {
      py::error_already_set error;
      if (reported) quiet.attr("__exit__")(py::none(), py::none(), py::none());
      throw error;
    }
    if (reported) quiet.attr("__exit__")(py::none(), py::none(), py::none());
    values = converted.memptr();
    step = 1;
  }
  ColumnOfX(const ColumnOfX&) = delete;
  ColumnOfX& operator=(const ColumnOfX&) = delete;

  const float* values = nullptr;
  std::uint64_t step = 1;

 private:
  arma::Row<float> converted;
};

inline constexpr const char* kXShapeMessage =
    "X must be a 2D numpy array with shape (N_samples, N_features)";

/// X of shape (N, F) as the F x N feature matrix of a univariate discretizer, which reads one
/// row of it (one column of X). The shape is checked at once; the column is made readable
/// when the discretizer is about to read it.
class UnivariateX {
 public:
  using Input = FeatureArray;
  using Rows = FeatureRows;

  explicit UnivariateX(const FeatureArray& X) : array(X.array) {
    if (array.ndim() != 2) throw std::invalid_argument(kXShapeMessage);
  }
  UnivariateX(const UnivariateX&) = delete;
  UnivariateX& operator=(const UnivariateX&) = delete;

  arma::uword samples() const { return static_cast<arma::uword>(array.shape(0)); }

  std::uint64_t features() const { return static_cast<std::uint64_t>(array.shape(1)); }

  /// The matrix with no row readable, for a discretizer that refuses to read any.
  FeatureRows readingNoRow() const { return FeatureRows(features(), samples()); }

  /// The matrix with row `feature` readable. A `feature` that is not a column of X reads
  /// nothing: the discretizer's own index checks refuse it before any row is read.
  FeatureRows readingRow(std::uint64_t feature) {
    if (feature >= features()) return readingNoRow();
    column.emplace(array, feature);
    return FeatureRows(features(), samples(), feature, column->values, column->step);
  }

  /// The matrix with row features(0) readable, the row that univariate training reads.
  FeatureRows readingFirstOf(const arma::Col<unsigned long long>& featureList) {
    if (featureList.n_elem == 0) return readingNoRow();
    return readingRow(featureList[0]);
  }

 private:
  py::array array;
  std::optional<ColumnOfX> column;
};

}  // namespace discretizers::bindings

namespace pybind11::detail {

/// Accepts what a float32 array parameter accepts, with the same signature text; converts up
/// front only what the column conversion could not take without fail.
template <>
struct type_caster<discretizers::bindings::FeatureArray> {
  PYBIND11_TYPE_CASTER(discretizers::bindings::FeatureArray,
                       handle_type_name<discretizers::bindings::FloatArray>::name);

  bool load(handle src, bool convert) {
    using discretizers::bindings::FloatArray;
    if (PyArray_Check(src.ptr())) {
      auto* array = reinterpret_cast<PyArrayObject*>(src.ptr());
      // Without conversions allowed, only a float32 array passes, as for a float32 parameter.
      if (discretizers::bindings::castsToFloat32(array) && (convert || FloatArray::check_(src))) {
        // A cast that NumPy would report (or refuse) is tried on the whole array now, so that
        // the caller sees what a conversion of the whole array shows, when it shows it.
        if (discretizers::bindings::castMayReportErrors(array) &&
            !discretizers::bindings::castOfWholeArraySucceeds(array)) {
          PyErr_Clear();
          return false;
        }
        if (PyArray_CheckExact(src.ptr())) {
          value.array = reinterpret_borrow<pybind11::array>(src);
          return true;
        }
        // A subclass (np.matrix, a masked array) is read as its plain data, as the forced
        // conversion reads it.
        PyObject* view = PyArray_View(array, nullptr, &PyArray_Type);
        if (view == nullptr) {
          PyErr_Clear();
          return false;
        }
        value.array = reinterpret_steal<pybind11::array>(view);
        return true;
      }
    }
    if (!convert && !FloatArray::check_(src)) return false;
    FloatArray converted = FloatArray::ensure(src);
    if (!converted) return false;
    value.array = std::move(converted);
    return true;
  }

  static handle cast(const discretizers::bindings::FeatureArray& src, return_value_policy, handle) {
    return src.array.inc_ref();
  }
};

}  // namespace pybind11::detail
