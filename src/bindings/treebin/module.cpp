// The private extension of the treebin package: fits many table columns in one call, with the
// interpreter lock released while the columns train on worker threads, and returns the fitted
// bins of each column as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/treebin/column_training.hpp"
#include "bindings/treebin/optimal_binding.hpp"
#include "bindings/treebin/parallel_fit.hpp"

namespace treebin {
namespace {

namespace py = pybind11;

using FloatColumn = py::array_t<float, py::array::c_style | py::array::forcecast>;
using CodeColumn = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

template <typename T>
py::array_t<T> toArray(const std::vector<T>& values) {
  py::array_t<T> result(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), result.mutable_data());
  return result;
}

/// Rows x outputs as the outputs x rows matrix of the core.
template <typename T>
arma::Mat<T> targetMatrix(const py::array_t<T, py::array::c_style | py::array::forcecast>& y,
                          std::uint64_t rows) {
  if (y.ndim() != 1 && y.ndim() != 2) throw std::invalid_argument("y must be 1-D or 2-D");
  if (static_cast<std::uint64_t>(y.shape(0)) != rows) {
    throw std::invalid_argument("y must have one entry per row");
  }
  const arma::uword outputs = y.ndim() == 2 ? static_cast<arma::uword>(y.shape(1)) : 1;
  // Row-major rows x outputs is column-major outputs x rows.
  arma::Mat<T> result(outputs, rows);
  std::copy(y.data(), y.data() + result.n_elem, result.memptr());
  return result;
}

py::dict exportFit(const ColumnFit& fit, const TargetInput& target) {
  const py::ssize_t bins = static_cast<py::ssize_t>(fit.counts.size());
  const py::ssize_t outputs = static_cast<py::ssize_t>(target.nOutputs());
  py::dict result;
  result["trained"] = fit.trained;
  result["edges"] = toArray(fit.edges);
  result["category_bins"] = toArray(fit.categoryBins);
  result["counts"] = toArray(fit.counts);
  result["weights"] = toArray(fit.weights);
  py::array_t<double> predictions({bins, outputs});
  std::copy(fit.predictions.begin(), fit.predictions.end(), predictions.mutable_data());
  result["predictions"] = predictions;
  py::list classWeights;
  for (std::size_t k = 0; k < fit.classWeights.size(); ++k) {
    const py::ssize_t classes = static_cast<py::ssize_t>(target.nClasses.at(k));
    py::array_t<double> table({bins, classes});
    std::copy(fit.classWeights[k].begin(), fit.classWeights[k].end(), table.mutable_data());
    classWeights.append(table);
  }
  result["class_weights"] = classWeights;
  return result;
}

py::list fitColumns(const py::list& columns, const std::vector<std::int64_t>& nCategories,
                    const py::array& y, const py::object& nClasses,
                    const FloatColumn& sampleWeight, const std::string& criterion,
                    std::uint64_t minSamplesLeaf, double minGain, std::uint64_t maxDepth,
                    std::uint64_t maxLeafNodes, std::uint64_t nThreads,
                    const py::object& progress) {
  const std::size_t nColumns = columns.size();
  if (nCategories.size() != nColumns) {
    throw std::invalid_argument("n_categories must have one entry per column");
  }
  if (sampleWeight.ndim() != 1) throw std::invalid_argument("sample_weight must be 1-D");
  const std::uint64_t rows = static_cast<std::uint64_t>(sampleWeight.shape(0));

  TargetInput target;
  target.weights = arma::Row<float>(sampleWeight.data(), rows);
  target.classification = !nClasses.is_none();
  if (target.classification) {
    using LabelArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    target.labels = arma::conv_to<arma::Mat<unsigned long>>::from(
        targetMatrix<std::uint64_t>(LabelArray::ensure(y), rows));
    target.nClasses = nClasses.cast<std::vector<unsigned long>>();
    if (target.nClasses.size() != target.labels.n_rows) {
      throw std::invalid_argument("n_classes must have one entry per output");
    }
  } else {
    target.values = targetMatrix<float>(FloatColumn::ensure(y), rows);
  }

  // The arrays stay referenced here, so the workers may read their buffers without the lock.
  std::vector<py::array> kept;
  std::vector<ColumnInput> inputs(nColumns);
  for (std::size_t j = 0; j < nColumns; ++j) {
    ColumnInput& input = inputs[j];
    input.categorical = nCategories[j] >= 0;
    if (input.categorical) {
      CodeColumn codes = CodeColumn::ensure(columns[j]);
      if (!codes || codes.ndim() != 1 || static_cast<std::uint64_t>(codes.shape(0)) != rows) {
        throw std::invalid_argument("column " + std::to_string(j) + " must be 1-D of n rows");
      }
      input.codes = codes.data();
      input.nCategories = static_cast<std::uint64_t>(nCategories[j]);
      kept.push_back(codes);
    } else {
      FloatColumn values = FloatColumn::ensure(columns[j]);
      if (!values || values.ndim() != 1 || static_cast<std::uint64_t>(values.shape(0)) != rows) {
        throw std::invalid_argument("column " + std::to_string(j) + " must be 1-D of n rows");
      }
      input.values = values.data();
      kept.push_back(values);
    }
  }

  TrainingParams params;
  params.criterion = criterion;
  params.minLeafSize = minSamplesLeaf;
  params.minGainSplit = minGain;
  params.maxDepth = maxDepth;
  params.maxLeafNodes = maxLeafNodes;

  std::vector<ColumnFit> fits(nColumns);
  runParallel(
      nColumns, static_cast<std::size_t>(nThreads),
      [&](std::size_t j, const std::atomic<bool>& cancelled) {
        fits[j] = trainColumn(inputs[j], target, params, cancelled);
      },
      progress);

  py::list result;
  for (const ColumnFit& fit : fits) result.append(exportFit(fit, target));
  return result;
}

}  // namespace
}  // namespace treebin

PYBIND11_MODULE(_native, module) {
  module.doc() = "Fits table columns with the binning core on native threads.";
  module.def("fit_columns", &treebin::fitColumns, pybind11::arg("columns"),
             pybind11::arg("n_categories"), pybind11::arg("y"), pybind11::arg("n_classes"),
             pybind11::arg("sample_weight"), pybind11::arg("criterion"),
             pybind11::arg("min_samples_leaf"), pybind11::arg("min_gain"),
             pybind11::arg("max_depth"), pybind11::arg("max_leaf_nodes"),
             pybind11::arg("n_threads"), pybind11::arg("progress") = pybind11::none());
  treebin::registerOptimalPartition(module);
}
