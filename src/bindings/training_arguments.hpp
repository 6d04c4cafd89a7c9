#pragma once
// Checks and conversions of the arguments of `Train`, in the order in which they are made. All
// of them run before the discretizer is touched, so a refused call changes nothing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/feature_array.hpp"

namespace discretizers::bindings {

using UInt64Array = py::array_t<std::uint64_t, py::array::forcecast>;

/// X of shape (N, F) as the F x N feature matrix.
inline arma::Mat<float> convertX(const FloatArray& X) {
  if (X.ndim() != 2) throw std::invalid_argument(kXShapeMessage);
  return toTransposedMat<float>(X);
}

/// The feature list as a column vector of its own.
inline arma::Col<unsigned long long> convertFeatures(const UInt64Array& features) {
  if (features.ndim() != 1) throw std::invalid_argument("features must be a 1D numpy array");
  return toVector<arma::Col<unsigned long long>>(features);
}

/// y of shape (N,) or (N, K) as the K x N target matrix. Returned as the conversion's own
/// result (no named copy), so a matrix over the caller's memory is never copied on the way.
template <typename T, typename Element>
arma::Mat<T> convertY(const py::array_t<Element, py::array::forcecast>& y, arma::uword samples) {
  if (y.ndim() != 1 && y.ndim() != 2) {
    throw std::invalid_argument(
        "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array");
  }
  // An array without data fails in the conversion, before its length is looked at.
  if (y.data() != nullptr && static_cast<arma::uword>(y.shape(0)) != samples) {
    throw std::invalid_argument("y length must match X.shape[0]");
  }
  return toTransposedMat<T>(y);
}

/// The binding library's unsigned cast: refuses negatives, values of 2^64 and above, floats and
/// non-numbers with its cast error (RuntimeError in Python).
inline unsigned long castClassCount(const py::handle& value) {
  return py::cast<unsigned long>(value);
}

/// numClasses as one class count per output: an integer for every output, or a sequence with
/// one entry per output.
inline std::vector<unsigned long> parseNumClasses(const py::object& numClasses,
                                                  std::size_t outputs) {
  const py::module_ numbers = py::module_::import("numbers");
  if (PyBool_Check(numClasses.ptr())) throw std::invalid_argument("numClasses cannot be bool");
  const py::object integral = numbers.attr("Integral");
  const int isIntegral = PyObject_IsInstance(numClasses.ptr(), integral.ptr());
  if (isIntegral < 0) throw py::error_already_set();
  if (isIntegral == 1) return std::vector<unsigned long>(outputs, castClassCount(numClasses));

  PyObject* iterator = PyObject_GetIter(numClasses.ptr());
  if (iterator == nullptr) {
    PyErr_Clear();
    throw std::invalid_argument("numClasses must be an int or a sequence of ints");
  }
  std::vector<unsigned long> counts;
  for (py::handle item : py::reinterpret_steal<py::iterator>(iterator)) {
    counts.push_back(castClassCount(item));
    // One element too many already decides the length test; stopping here keeps an endless
    // iterator from growing the list until memory runs out.
    if (counts.size() > outputs) break;
  }
  if (counts.size() != outputs) {
    throw std::invalid_argument(
        "numClasses sequence length must match the number of outputs (y.shape[1])");
  }
  return counts;
}

/// sample_weight as a float32 array of one weight per sample (its conversion is kept alive by
/// the caller while the weights are read in place); None gives no array.
inline FloatArray sampleWeightArray(const py::object& sampleWeight) {
  if (sampleWeight.is_none()) return FloatArray();
  PyObject* converted = PyArray_FromAny(sampleWeight.ptr(), PyArray_DescrFromType(NPY_FLOAT32), 0,
                                        0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr);
  if (converted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<FloatArray>(converted);
}

/// The weights of `sampleWeightArray` as a row of one weight per sample; no elements for None,
/// which the core reads as weight 1 for every sample (no row of ones is made). An object that
/// NumPy cannot turn into a float32 array has raised NumPy's own error already.
inline arma::Row<float> parseSampleWeight(const py::object& sampleWeight, const FloatArray& weights,
                                          arma::uword samples) {
  if (sampleWeight.is_none()) return arma::Row<float>();
  if (weights.ndim() != 1) throw std::invalid_argument("sample_weights must be a 1D numpy array");
  if (static_cast<arma::uword>(weights.size()) != samples) {
    throw std::invalid_argument("sample_weights length must match X.shape[0]");
  }
  return toVector<arma::Row<float>>(weights);
}

/// X of the categorical classes, whose training and binning read any of its rows: the whole
/// F x N matrix.
class WholeX {
 public:
  using Input = FloatArray;
  using Rows = const arma::Mat<float>&;

  explicit WholeX(const FloatArray& X) : matrix(convertX(X)) {}
  WholeX(const WholeX&) = delete;
  WholeX& operator=(const WholeX&) = delete;

  arma::uword samples() const { return matrix.n_cols; }
  const arma::Mat<float>& readingFirstOf(const arma::Col<unsigned long long>&) const {
    return matrix;
  }

 private:
  arma::Mat<float> matrix;
};

/// Converted arguments of a classification `Train`, in the order of their checks; `XMatrix` is
/// WholeX or UnivariateX, and `rows` is what the discretizer reads of X. The matrices may use
/// the memory of the caller's arrays (see `toTransposedMat`): built here in place, they are
/// never moved or copied, and they live no longer than the call.
template <typename XMatrix>
struct ClassificationArguments {
  ClassificationArguments(const typename XMatrix::Input& X_, const UInt64Array& features_,
                          const UInt64Array& y_, const py::object& numClasses_,
                          const py::object& sampleWeight)
      : X(X_),
        features(convertFeatures(features_)),
        rows(X.readingFirstOf(features)),
        y(convertY<unsigned long>(y_, X.samples())),
        numClasses(parseNumClasses(numClasses_, y.n_rows)),
        weightArray(sampleWeightArray(sampleWeight)),
        weights(parseSampleWeight(sampleWeight, weightArray, X.samples())) {}
  ClassificationArguments(const ClassificationArguments&) = delete;
  ClassificationArguments& operator=(const ClassificationArguments&) = delete;

  XMatrix X;
  arma::Col<unsigned long long> features;
  typename XMatrix::Rows rows;
  arma::Mat<unsigned long> y;
  std::vector<unsigned long> numClasses;
  FloatArray weightArray;
  arma::Row<float> weights;
};

/// Converted arguments of a regression `Train` (see ClassificationArguments).
template <typename XMatrix>
struct RegressionArguments {
  RegressionArguments(const typename XMatrix::Input& X_, const UInt64Array& features_,
                      const FloatArray& y_, const py::object& sampleWeight)
      : X(X_),
        features(convertFeatures(features_)),
        rows(X.readingFirstOf(features)),
        y(convertY<float>(y_, X.samples())),
        weightArray(sampleWeightArray(sampleWeight)),
        weights(parseSampleWeight(sampleWeight, weightArray, X.samples())) {}
  RegressionArguments(const RegressionArguments&) = delete;
  RegressionArguments& operator=(const RegressionArguments&) = delete;

  XMatrix X;
  arma::Col<unsigned long long> features;
  typename XMatrix::Rows rows;
  arma::Mat<float> y;
  FloatArray weightArray;
  arma::Row<float> weights;
};

}  // namespace discretizers::bindings
