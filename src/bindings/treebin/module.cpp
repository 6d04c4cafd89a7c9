// The private extension of the treebin package: fits many table columns in one call, with the
// interpreter lock released while the columns train on worker threads, and returns the fitted
// bins of each column as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/treebin/column_training.hpp"
#include "bindings/treebin/optimal_binding.hpp"
#include "bindings/treebin/parallel_fit.hpp"
#include "bindings/treebin/stop_flag.hpp"
#include "bindings/treebin/string_codes.hpp"

namespace treebin {
namespace {

namespace py = pybind11;

static_assert(sizeof(unsigned long) == sizeof(std::uint64_t),
              "labels are read in place as the core's unsigned long");

template <typename T>
py::array_t<T> toArray(const std::vector<T>& values) {
  py::array_t<T> result(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), result.mutable_data());
  return result;
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

/// `object` as an array of `T` (1-D or 2-D, C order). An array that already is one is used as
/// it is; any other number array of the same kind (integers for integers, reals for reals) is
/// converted once. Anything else is refused with a ValueError naming `what`.
template <typename T>
py::array_t<T> numberArray(const py::handle& object, const std::string& what) {
  if (!py::isinstance<py::array>(object)) refuse(what + " must be a NumPy array");
  const py::array array = py::reinterpret_borrow<py::array>(object);
  const char kind = array.dtype().kind();
  const bool integral = std::is_integral_v<T>;
  const bool accepted = integral ? (kind == 'i' || kind == 'u') : (kind == 'f');
  if (!accepted) {
    refuse(what + " must hold " + (integral ? "integers" : "real numbers") + ", not dtype " +
           py::str(array.dtype()).cast<std::string>());
  }
  if (array.ndim() != 1 && array.ndim() != 2) refuse(what + " must be 1-D or 2-D");
  if (integral && kind == 'i' && !std::is_signed_v<T>) {
    // Negative labels would wrap around when read as unsigned numbers.
    const py::object low = py::module_::import("numpy").attr("min")(array, py::arg("initial") = 0);
    if (low.cast<long long>() < 0) refuse(what + " must not hold negative values");
  }
  return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
}

/// A numeric column with one value per row: a float32 column of a row-major table (a strided
/// 1-D view) is read where it is, as `Discretizers` reads a column of X; any other real array is
/// converted once into a contiguous float32 column. `kept` holds the array read.
void numericColumn(const py::handle& object, const std::string& name, std::uint64_t rows,
                   ColumnInput& input, std::vector<py::array>& kept) {
  if (py::array_t<float>::check_(object)) {
    const py::array array = py::reinterpret_borrow<py::array>(object);
    if (array.ndim() != 1 || static_cast<std::uint64_t>(array.shape(0)) != rows) {
      refuse(name + " must be 1-D with one entry per row of y");
    }
    const py::ssize_t stride = array.strides(0);
    const auto address = reinterpret_cast<std::uintptr_t>(array.data());
    // Steps backwards or by a fraction of a float (a view into packed records) are converted.
    if (stride >= 0 && stride % static_cast<py::ssize_t>(sizeof(float)) == 0 &&
        address % alignof(float) == 0) {
      input.values = static_cast<const float*>(array.data());
      input.step = static_cast<std::uint64_t>(stride) / sizeof(float);
      kept.push_back(array);
      return;
    }
  }
  const py::array_t<float> values = numberArray<float>(object, name);
  if (values.ndim() != 1 || static_cast<std::uint64_t>(values.shape(0)) != rows) {
    refuse(name + " must be 1-D with one entry per row of y");
  }
  input.values = values.data();
  input.step = 1;
  kept.push_back(values);
}

/// A buffer for the bin of every row of a column, of the narrowest width (1, 2 or 4 bytes) that
/// numbers every bin it can get: at most one leaf per row, per category (and one for the rest)
/// and `maxLeafNodes` (0: no limit), plus the missing bin.
py::array rowBinsBuffer(const ColumnInput& input, std::uint64_t rows, std::uint64_t maxLeafNodes,
                        RowBinsOutput& output) {
  std::uint64_t leaves = std::max<std::uint64_t>(rows, 1);
  if (maxLeafNodes > 0) leaves = std::min(leaves, maxLeafNodes);
  if (input.categorical) leaves = std::min(leaves, input.nCategories + 1);
  // Counted pre-bins: one per category, whatever the limit, or one per distinct value, at most
  // the limit (else the tree's leaves).
  if (input.countedPreBins > 0) {
    leaves = std::max(leaves,
                      input.categorical ? input.nCategories : std::min(input.countedPreBins, rows));
  }
  const std::uint64_t bins = leaves + 1;
  const auto length = static_cast<py::ssize_t>(rows);
  py::array buffer;
  if (bins <= std::uint64_t{1} << 8) {
    buffer = py::array_t<std::uint8_t>(length);
  } else if (bins <= std::uint64_t{1} << 16) {
    buffer = py::array_t<std::uint16_t>(length);
  } else {
    buffer = py::array_t<std::uint32_t>(length);
  }
  output.data = buffer.mutable_data();
  output.width = static_cast<int>(buffer.itemsize());
  return buffer;
}

/// A non-negative integer argument (bool and NumPy integers included) below 2^64.
std::uint64_t countArgument(const py::handle& object, const std::string& name) {
  if (PyBool_Check(object.ptr()) || PyFloat_Check(object.ptr()) || !PyIndex_Check(object.ptr())) {
    refuse(name + " must be an integer, got " +
           py::str(py::type::of(object).attr("__name__")).cast<std::string>());
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) throw py::error_already_set();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    refuse(name + " must be an integer from 0 to 2**64 - 1, got " +
           py::repr(object).cast<std::string>());
  }
  return value;
}

/// A signed integer argument in [low, high].
std::int64_t integerArgument(const py::handle& object, const std::string& name, std::int64_t low,
                             std::int64_t high) {
  if (PyBool_Check(object.ptr()) || PyFloat_Check(object.ptr()) || !PyIndex_Check(object.ptr())) {
    refuse(name + " must be an integer");
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < low || value > high) {
    refuse(name + " must be from " + std::to_string(low) + " to " + std::to_string(high) +
           ", got " + py::repr(object).cast<std::string>());
  }
  return value;
}

/// The list elements of a list or tuple argument.
std::vector<py::handle> sequenceArgument(const py::handle& object, const std::string& name) {
  if (!py::isinstance<py::list>(object) && !py::isinstance<py::tuple>(object)) {
    refuse(name + " must be a list or a tuple");
  }
  std::vector<py::handle> items;
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(object)) items.push_back(item);
  return items;
}

/// y, rows x outputs, as the outputs x rows matrix of the core. The array's memory is used in
/// place (row-major rows x outputs is column-major outputs x rows); `kept` holds the array for
/// as long as the matrix is in use.
template <typename T>
arma::Mat<T> targetMatrix(const py::array_t<T>& y, std::uint64_t rows, py::object& kept) {
  if (static_cast<std::uint64_t>(y.shape(0)) != rows) {
    refuse("y must have one entry per row: " + std::to_string(y.shape(0)) + " against " +
           std::to_string(rows) + " rows");
  }
  const arma::uword outputs = y.ndim() == 2 ? static_cast<arma::uword>(y.shape(1)) : 1;
  if (outputs == 0) refuse("y must have at least one output");
  kept = y;
  if (rows == 0) return arma::Mat<T>(outputs, 0);
  return arma::Mat<T>(const_cast<T*>(y.data()), outputs, rows, /*copy_aux_mem=*/false,
                      /*strict=*/true);
}

/// One column's fit as Python reads it: NumPy arrays made once, with the lock held. Its table
/// has a row per pre-bin (the tree's leaves), then one per special value, then the missing bin.
struct FittedColumn {
  bool trained = false;
  bool counted = false;
  std::uint64_t nSpecial = 0;
  py::array_t<double> edges;
  py::array_t<std::uint64_t> categoryBins;
  py::array_t<std::uint64_t> counts;
  py::array_t<double> weights;
  py::array_t<double> predictions;
  py::list classWeights;
  py::object valueSums = py::none();
  py::object rowBins = py::none();
};

/// The rows of the bins but the last, then `outside` (S + 1 rows): a 1-D table, or a 2-D one of
/// `columns` columns.
template <typename T>
py::array_t<T> tableOf(const std::vector<T>& bins, const std::vector<T>& outside, py::ssize_t nBins,
                       py::ssize_t columns = 0) {
  const py::ssize_t width = std::max<py::ssize_t>(columns, 1);
  const py::ssize_t regular = nBins - 1;
  const py::ssize_t rows = regular + static_cast<py::ssize_t>(outside.size()) / width;
  py::array_t<T> table(columns == 0 ? std::vector<py::ssize_t>{rows}
                                    : std::vector<py::ssize_t>{rows, columns});
  T* out = table.mutable_data();
  out = std::copy(bins.begin(), bins.begin() + regular * width, out);
  std::copy(outside.begin(), outside.end(), out);
  return table;
}

FittedColumn exportFit(const ColumnFit& fit, const TargetInput& target, std::uint64_t nSpecial) {
  const py::ssize_t bins = static_cast<py::ssize_t>(fit.counts.size());
  const py::ssize_t outputs = static_cast<py::ssize_t>(target.nOutputs());
  const py::ssize_t regular = bins - 1;
  const py::ssize_t rows = regular + static_cast<py::ssize_t>(nSpecial) + 1;
  FittedColumn result;
  result.trained = fit.trained;
  result.counted = fit.counted;
  result.nSpecial = nSpecial;
  result.edges = toArray(fit.edges);
  result.categoryBins = toArray(fit.categoryBins);
  result.counts = tableOf<std::uint64_t>(fit.counts, fit.outsideCounts, bins);
  result.weights = tableOf<double>(fit.weights, fit.outsideWeights, bins);
  // The tree's predictions for its leaves; the rows outside them are predicted from their
  // sums by the caller (NaN here).
  result.predictions = py::array_t<double>({rows, outputs});
  double* predictions = result.predictions.mutable_data();
  std::fill(predictions, predictions + rows * outputs, std::numeric_limits<double>::quiet_NaN());
  std::copy(fit.predictions.begin(), fit.predictions.begin() + regular * outputs, predictions);
  for (std::size_t k = 0; k < fit.classWeights.size(); ++k) {
    const py::ssize_t classes = static_cast<py::ssize_t>(target.nClasses.at(k));
    result.classWeights.append(
        tableOf<double>(fit.classWeights[k], fit.outsideClassWeights.at(k), bins, classes));
  }
  if (!target.classification) {
    result.valueSums = tableOf<double>(fit.valueSums, fit.outsideValueSums, bins, outputs);
  }
  return result;
}

std::vector<FittedColumn> fitColumns(
    const py::object& columnsArg, const py::object& nCategoriesArg, const py::object& yArg,
    const py::object& nClassesArg, const py::object& sampleWeightArg,
    const py::object& criterionArg, const py::object& minSamplesLeafArg,
    const py::object& minGainArg, const py::object& maxDepthArg, const py::object& maxLeafNodesArg,
    const py::object& nThreadsArg, const py::object& progress, const py::object& rowBinsArg,
    const py::object& stop, const py::object& specialRowsArg, const py::object& nSpecialArg,
    const py::object& trainingArg, const py::object& countedPreBinsArg) {
  const std::vector<py::handle> columns = sequenceArgument(columnsArg, "columns");
  const std::vector<py::handle> nCategoriesItems = sequenceArgument(nCategoriesArg, "n_categories");
  const std::size_t nColumns = columns.size();
  if (nCategoriesItems.size() != nColumns) {
    refuse("n_categories must have one entry per column");
  }
  // -1 marks a numeric column; the categories' lists are numbered in 32 bits.
  std::vector<std::int64_t> nCategories;
  for (const py::handle item : nCategoriesItems) {
    nCategories.push_back(integerArgument(item, "n_categories", -1, std::int64_t{0xFFFFFFFF}));
  }
  if (!py::isinstance<py::str>(criterionArg)) refuse("criterion must be a string");
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    refuse("progress must be None or a callable");
  }
  if (!PyBool_Check(rowBinsArg.ptr())) refuse("row_bins must be True or False");
  const bool wantRowBins = rowBinsArg.ptr() == Py_True;

  TargetInput target;
  target.classification = !nClassesArg.is_none();
  py::object keptY;
  py::object keptWeights;
  // The rows: from y, whose first dimension counts them.
  if (!py::isinstance<py::array>(yArg)) refuse("y must be a NumPy array");
  const py::array yArray = py::reinterpret_borrow<py::array>(yArg);
  if (yArray.ndim() != 1 && yArray.ndim() != 2) refuse("y must be 1-D or 2-D");
  const std::uint64_t rows = static_cast<std::uint64_t>(yArray.shape(0));
  target.rows = rows;
  if (target.classification) {
    const py::array_t<std::uint64_t> labels = numberArray<std::uint64_t>(yArg, "y");
    target.labels = targetMatrix<unsigned long>(labels, rows, keptY);
    std::vector<unsigned long> nClasses;
    for (const py::handle item : sequenceArgument(nClassesArg, "n_classes")) {
      nClasses.push_back(countArgument(item, "n_classes"));
    }
    if (nClasses.size() != target.labels.n_rows) {
      refuse("n_classes must have one entry per output of y");
    }
    for (unsigned long k : nClasses) {
      if (k < 2) refuse("every entry of n_classes must be at least 2");
    }
    // Every label must be one of its output's classes, on every row (rows whose category is
    // missing included: their labels are counted into the missing bin).
    const unsigned long* label = target.labels.memptr();
    const std::uint64_t outputs = target.labels.n_rows;
    for (std::uint64_t s = 0; s < rows; ++s) {
      for (std::uint64_t k = 0; k < outputs; ++k) {
        if (label[s * outputs + k] >= nClasses[k]) {
          refuse("y holds the class " + std::to_string(label[s * outputs + k]) + " at row " +
                 std::to_string(s) + ", output " + std::to_string(k) +
                 ", not below n_classes = " + std::to_string(nClasses[k]));
        }
      }
    }
    target.nClasses = std::move(nClasses);
  } else {
    const py::array_t<float> values = numberArray<float>(yArg, "y");
    target.values = targetMatrix<float>(values, rows, keptY);
    if (!target.values.is_finite()) refuse("y must not hold NaN or infinite values");
  }

  // No weights: every row weighs 1 and the core takes its unit-weight path.
  if (!sampleWeightArg.is_none()) {
    const py::array_t<float> weights = numberArray<float>(sampleWeightArg, "sample_weight");
    if (weights.ndim() != 1 || static_cast<std::uint64_t>(weights.shape(0)) != rows) {
      refuse("sample_weight must be 1-D with one entry per row of y");
    }
    keptWeights = weights;
    if (rows > 0) {
      target.weights = arma::Row<float>(const_cast<float*>(weights.data()), rows,
                                        /*copy_aux_mem=*/false, /*strict=*/true);
    }
    for (std::uint64_t s = 0; s < rows; ++s) {
      const float w = target.weights[s];
      if (!std::isfinite(w) || w < 0.0f) {
        refuse("sample_weight must be finite and non-negative; row " + std::to_string(s) +
               " holds " + py::repr(py::float_(w)).cast<std::string>());
      }
    }
  }

  // Rows that grow the trees: the others (of zero weight) are binned and counted only.
  py::array_t<std::uint8_t> training;
  if (!trainingArg.is_none()) {
    if (!py::isinstance<py::array>(trainingArg) ||
        py::reinterpret_borrow<py::array>(trainingArg).dtype().kind() != 'b') {
      refuse("training must be None or a NumPy array of bool");
    }
    training =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(trainingArg);
    if (training.ndim() != 1 || static_cast<std::uint64_t>(training.shape(0)) != rows) {
      refuse("training must be 1-D with one entry per row of y");
    }
    target.training = training.data();
  }

  TrainingParams params;
  params.criterion = criterionArg.cast<std::string>();
  requireKnownCriterion(params.criterion, target.classification);
  params.minLeafSize = countArgument(minSamplesLeafArg, "min_samples_leaf");
  if (PyBool_Check(minGainArg.ptr()) ||
      (!PyFloat_Check(minGainArg.ptr()) && !PyIndex_Check(minGainArg.ptr()))) {
    refuse("min_gain must be a real number");
  }
  params.minGainSplit = minGainArg.cast<double>();
  if (std::isnan(params.minGainSplit)) refuse("min_gain must not be NaN");
  params.maxDepth = countArgument(maxDepthArg, "max_depth");
  params.maxLeafNodes = countArgument(maxLeafNodesArg, "max_leaf_nodes");
  const std::uint64_t nThreads = countArgument(nThreadsArg, "n_threads");
  if (nThreads < 1) refuse("n_threads must be at least 1");

  // The arrays stay referenced here, so the workers may read their buffers without the lock.
  std::vector<py::array> kept;
  std::vector<ColumnInput> inputs(nColumns);
  for (std::size_t j = 0; j < nColumns; ++j) {
    ColumnInput& input = inputs[j];
    input.categorical = nCategories[j] >= 0;
    const std::string name = "column " + std::to_string(j);
    if (input.categorical) {
      const py::array_t<std::int64_t> codes = numberArray<std::int64_t>(columns[j], name);
      if (codes.ndim() != 1 || static_cast<std::uint64_t>(codes.shape(0)) != rows) {
        refuse(name + " must be 1-D with one entry per row of y");
      }
      input.codes = codes.data();
      input.nCategories = static_cast<std::uint64_t>(nCategories[j]);
      // -1 marks a missing category; every other code names one of the column's categories.
      for (std::uint64_t s = 0; s < rows; ++s) {
        const std::int64_t code = input.codes[s];
        if (code < -1 || code >= nCategories[j]) {
          refuse(name + " holds the code " + std::to_string(code) + " at row " + std::to_string(s) +
                 ", outside [-1, " + std::to_string(nCategories[j]) + ")");
        }
      }
      kept.push_back(codes);
    } else {
      numericColumn(columns[j], name, rows, input, kept);
    }
  }

  // Per column, its number of special values and the special value of each row: None, or an
  // int64 array of -1 (none) or the index of the row's special value.
  if (specialRowsArg.is_none() != nSpecialArg.is_none()) {
    refuse("special_rows and n_special go together");
  }
  if (!specialRowsArg.is_none()) {
    const std::vector<py::handle> specials = sequenceArgument(specialRowsArg, "special_rows");
    const std::vector<py::handle> counts = sequenceArgument(nSpecialArg, "n_special");
    if (specials.size() != nColumns || counts.size() != nColumns) {
      refuse("special_rows and n_special must have one entry per column");
    }
    for (std::size_t j = 0; j < nColumns; ++j) {
      const std::int64_t nSpecial = integerArgument(counts[j], "n_special", 0, 1 << 20);
      if (specials[j].is_none()) {
        if (nSpecial != 0) refuse("n_special of a column without special_rows must be 0");
        continue;
      }
      const std::string name = "special_rows of column " + std::to_string(j);
      const py::array_t<std::int64_t> special = numberArray<std::int64_t>(specials[j], name);
      if (special.ndim() != 1 || static_cast<std::uint64_t>(special.shape(0)) != rows) {
        refuse(name + " must be 1-D with one entry per row of y");
      }
      const std::int64_t* codes = special.data();
      for (std::uint64_t s = 0; s < rows; ++s) {
        if (codes[s] < -1 || codes[s] >= nSpecial) {
          refuse(name + " holds " + std::to_string(codes[s]) + " at row " + std::to_string(s) +
                 ", outside [-1, n_special)");
        }
      }
      inputs[j].special = codes;
      inputs[j].nSpecial = static_cast<std::uint64_t>(nSpecial);
      kept.push_back(special);
    }
  }

  // Per column, the pre-bins counted without a tree: 0 grows the tree (see ColumnInput).
  if (!countedPreBinsArg.is_none()) {
    const std::vector<py::handle> limits = sequenceArgument(countedPreBinsArg, "counted_pre_bins");
    if (limits.size() != nColumns) refuse("counted_pre_bins must have one entry per column");
    for (std::size_t j = 0; j < nColumns; ++j) {
      inputs[j].countedPreBins =
          static_cast<std::uint64_t>(integerArgument(limits[j], "counted_pre_bins", 0, 1 << 16));
    }
  }

  // The rows' bins are written by the workers into buffers made here, with the lock held; the
  // table needs them, so they are made whether or not they are returned.
  std::vector<py::array> rowBins(nColumns);
  std::vector<RowBinsOutput> rowBinsOutputs(nColumns);
  for (std::size_t j = 0; j < rowBins.size(); ++j) {
    rowBins[j] = rowBinsBuffer(inputs[j], rows, params.maxLeafNodes, rowBinsOutputs[j]);
  }

  std::vector<ColumnFit> fits(nColumns);
  runParallel(
      nColumns, static_cast<std::size_t>(std::min<std::uint64_t>(nThreads, nColumns)),
      [&](std::size_t j, const std::atomic<bool>& cancelled) {
        fits[j] = trainColumn(inputs[j], target, params, cancelled, rowBinsOutputs[j]);
      },
      progress, stop.is_none() ? nullptr : stop.cast<StopFlag*>());

  std::vector<FittedColumn> result;
  result.reserve(nColumns);
  for (std::size_t j = 0; j < nColumns; ++j) {
    result.push_back(exportFit(fits[j], target, inputs[j].nSpecial));
    if (wantRowBins) result.back().rowBins = rowBins[j];
  }
  return result;
}

}  // namespace
}  // namespace treebin

PYBIND11_MODULE(_native, module) {
  namespace py = pybind11;
  using treebin::FittedColumn;
  module.doc() = "Fits table columns with the binning core on native threads.";
  py::class_<FittedColumn>(module, "FittedColumn", R"doc(One column's fit by `fit_columns`.

Its table has a row per pre-bin (the tree's leaves in threshold order for a numeric column,
in leaf order for a categorical one), then one per special value, then the missing bin; every
row of the table is counted (rows of zero weight included), in the pass that places the rows.
)doc")
      .def_readonly("trained", &FittedColumn::trained, "Whether the tree split at all.")
      .def_readonly("counted", &FittedColumn::counted,
                    "Whether the pre-bins were counted without a tree: one per distinct finite "
                    "value (cut halfway between neighbours) or one per category code.")
      .def_readonly("n_special", &FittedColumn::nSpecial,
                    "Special values of the column: the table's rows before the missing bin.")
      .def_readonly("edges", &FittedColumn::edges, "Thresholds (numeric columns), float64.")
      .def_readonly("category_bins", &FittedColumn::categoryBins,
                    "The bin of each category (categorical columns), uint64.")
      .def_readonly("counts", &FittedColumn::counts, "Rows per table row.")
      .def_readonly("weights", &FittedColumn::weights, "Weight per table row.")
      .def_readonly("predictions", &FittedColumn::predictions,
                    "The tree's prediction per pre-bin and output, NaN for the other rows; "
                    "shape (n_rows, n_outputs).")
      .def_readonly("class_weights", &FittedColumn::classWeights,
                    "Per output, the weight of each class per table row, (n_rows, n_classes).")
      .def_readonly("value_sums", &FittedColumn::valueSums,
                    "Real targets: the weighted sum of each output per table row, "
                    "(n_rows, n_outputs); None for classes.")
      .def_readonly("row_bins", &FittedColumn::rowBins,
                    "The pre-bin of every row (special rows in the missing bin, the last pre-bin "
                    "+ 1), when asked for, else None.");
  module.def(
      "fit_columns", &treebin::fitColumns, pybind11::arg("columns"), pybind11::arg("n_categories"),
      pybind11::arg("y"), pybind11::arg("n_classes"), pybind11::arg("sample_weight"),
      pybind11::arg("criterion"), pybind11::arg("min_samples_leaf"), pybind11::arg("min_gain"),
      pybind11::arg("max_depth"), pybind11::arg("max_leaf_nodes"), pybind11::arg("n_threads"),
      pybind11::arg("progress") = pybind11::none(), pybind11::arg("row_bins") = false,
      pybind11::arg("stop") = pybind11::none(), pybind11::arg("special_rows") = pybind11::none(),
      pybind11::arg("n_special") = pybind11::none(), pybind11::arg("training") = pybind11::none(),
      pybind11::arg("counted_pre_bins") = pybind11::none());
  treebin::registerStopFlag(module);
  treebin::registerOptimalPartition(module);
  treebin::registerStringCodes(module);
}
