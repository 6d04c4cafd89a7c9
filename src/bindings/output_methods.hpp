#pragma once
// The output methods shared by the four Python classes. Every result is a new Python object
// that owns its memory: nothing returned shares memory with the discretizer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/training_arguments.hpp"

namespace discretizers::bindings {

inline py::list newList() {
  PyObject* list = PyList_New(0);
  if (list == nullptr) throw std::runtime_error("Could not allocate list object!");
  return py::reinterpret_steal<py::list>(list);
}

inline void appendToList(const py::list& list, const py::object& item) {
  if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
}

/// Bin number of every sample (column) of `features`, an arma::Mat<float> or a FeatureRows.
template <typename Discretizer, typename Features>
py::array_t<std::uint64_t> binsOf(const Discretizer& discretizer, const Features& features) {
  if (features.n_cols == 0) {
    arma::Row<unsigned long> bins;
    discretizer.transform(features, bins);
    return toNumpy<std::uint64_t>(bins.memptr(), bins.n_elem);
  }
  // The bins are written straight into the result's memory.
  py::array_t<std::uint64_t> result(static_cast<py::ssize_t>(features.n_cols));
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t), "bins are 64-bit");
  arma::Row<unsigned long> bins(reinterpret_cast<unsigned long*>(result.mutable_data()),
                                features.n_cols, /*copy_aux_mem=*/false, /*strict=*/true);
  discretizer.transform(features, bins);
  return result;
}

/// Bin number of every row of X, for the categorical classes, which may read any column.
template <typename Discretizer>
py::array_t<std::uint64_t> transformToBins(const Discretizer& discretizer, const FloatArray& X) {
  const arma::Mat<float> features = convertX(X);
  // X is checked in full before the output, which may be large, is allocated.
  discretizer.requireBinnable(features);
  return binsOf(discretizer, features);
}

/// Bin number of every row of X, for the univariate classes: only the trained column is read
/// (and none before training, which the discretizer refuses).
template <typename Discretizer>
py::array_t<std::uint64_t> transformToBins(const Discretizer& discretizer, const FeatureArray& X) {
  UnivariateX matrix(X);
  const FeatureRows features =
      discretizer.isTrained() ? matrix.readingRow(discretizer.featureIndex) : matrix.readingNoRow();
  return binsOf(discretizer, features);
}

/// Total training weight of every bin, as Python floats.
template <typename Discretizer>
py::list leafNodeWeightsList(const Discretizer& discretizer) {
  py::list result = newList();
  const std::vector<double>& weights = discretizer.getLeafNodeWeights();
  for (double weight : weights) appendToList(result, py::float_(weight));
  return result;
}

/// Training sample indices of every bin, one uint64 array per bin.
template <typename Discretizer>
py::list inSampleDiscretizationsList(const Discretizer& discretizer) {
  const std::vector<std::vector<std::uint64_t>>& bins = discretizer.getInSampleDiscretizations();
  py::list result = newList();
  for (const std::vector<std::uint64_t>& samples : bins) {
    appendToList(result, toNumpy<std::uint64_t>(samples.data(), samples.size()));
  }
  return result;
}

/// Predictions of every entry of `binPredictions`: one-dimensional when no entry holds more
/// than one value, otherwise (B, M) with short or empty entries padded by zeros.
template <typename Element, typename Discretizer>
py::array binPredictionsArray(const Discretizer& discretizer) {
  if (!discretizer.isTrained()) {
    throw std::runtime_error("Cannot use discretizer outputs without first training it");
  }
  const auto& predictions = discretizer.binPredictions;
  const std::size_t bins = predictions.size();
  std::size_t width = 0;
  for (const auto& entry : predictions) width = std::max(width, entry.size());
  if (width > 1) {
    py::array_t<Element> result({static_cast<py::ssize_t>(bins), static_cast<py::ssize_t>(width)});
    Element* data = result.mutable_data();
    std::fill(data, data + bins * width, Element{0});
    for (std::size_t b = 0; b < bins; ++b) {
      std::copy(predictions[b].begin(), predictions[b].end(), data + b * width);
    }
    return result;
  }
  py::array_t<Element> result(static_cast<py::ssize_t>(bins));
  Element* data = result.mutable_data();
  for (std::size_t b = 0; b < bins; ++b) {
    data[b] = predictions[b].empty() ? Element{0} : static_cast<Element>(predictions[b][0]);
  }
  return result;
}

}  // namespace discretizers::bindings
