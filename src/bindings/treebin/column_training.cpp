#include "bindings/treebin/column_training.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "categorical/categorical_training.hpp"
#include "discretizers/criterion_names.hpp"
#include "discretizers/univariate_training.hpp"

namespace treebin {

using namespace discretizers;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The target's arrays read through plain pointers in the counting passes over every row (the
/// matrices' element access checks its bounds on every call).
struct TargetRows {
  explicit TargetRows(const TargetInput& target)
      : outputs(target.nOutputs()),
        labels(target.classification ? target.labels.memptr() : nullptr),
        values(target.classification ? nullptr : target.values.memptr()),
        weights(target.weights.n_elem == 0 ? nullptr : target.weights.memptr()) {}

  double weight(std::uint64_t s) const { return weights == nullptr ? 1.0 : weights[s]; }
  std::size_t label(std::uint64_t s, std::uint64_t k) const { return labels[s * outputs + k]; }
  double value(std::uint64_t s, std::uint64_t k) const { return values[s * outputs + k]; }

  std::uint64_t outputs;
  const unsigned long* labels;
  const float* values;
  const float* weights;
};

/// Adds rows to one table of sums (counts, weights, and class weights or value sums), the
/// addresses of its arrays taken once: the inner step of every counting pass.
class TableAdder {
 public:
  TableAdder(const TargetInput& target, std::vector<std::uint64_t>& counts,
             std::vector<double>& weights, std::vector<std::vector<double>>& classWeights,
             std::vector<double>* valueSums)
      : rows_(target),
        classes_(target.nClasses.data()),
        counts_(counts.data()),
        weights_(weights.data()),
        valueSums_(valueSums == nullptr || valueSums->empty() ? nullptr : valueSums->data()) {
    for (std::vector<double>& table : classWeights) tables_.push_back(table.data());
  }

  /// Adds every row s < n to the bin `binOf(s)` (below `nBins`), written into `bins` as well:
  /// one pass, its inner step chosen once. Rows of unit weight and one class output are
  /// counted in integers (the sums of ones they stand for are exact), which keeps the adds to
  /// one bin from waiting on each other.
  template <typename Bin, typename BinOf>
  void addAll(std::uint64_t n, std::size_t nBins, Bin* bins, BinOf binOf) {
    if (rows_.weights == nullptr && tables_.size() == 1 && rows_.outputs == 1 &&
        valueSums_ == nullptr) {
      const std::size_t classes = classes_[0];
      std::vector<std::uint64_t> cells(nBins * classes, 0);
      for (std::uint64_t s = 0; s < n; ++s) {
        const std::size_t b = binOf(s);
        bins[s] = static_cast<Bin>(b);
        ++cells[b * classes + rows_.labels[s]];
      }
      for (std::size_t b = 0; b < nBins; ++b) {
        std::uint64_t rows = 0;
        for (std::size_t c = 0; c < classes; ++c) {
          rows += cells[b * classes + c];
          tables_[0][b * classes + c] += static_cast<double>(cells[b * classes + c]);
        }
        counts_[b] += rows;
        weights_[b] += static_cast<double>(rows);
      }
      return;
    }
    for (std::uint64_t s = 0; s < n; ++s) {
      const std::size_t b = binOf(s);
      bins[s] = static_cast<Bin>(b);
      add(b, s);
    }
  }

  void add(std::size_t b, std::uint64_t s) {
    const double w = rows_.weight(s);
    counts_[b] += 1;
    weights_[b] += w;
    for (std::size_t k = 0; k < tables_.size(); ++k) {
      tables_[k][b * classes_[k] + rows_.label(s, k)] += w;
    }
    if (valueSums_ != nullptr) {
      for (std::uint64_t k = 0; k < rows_.outputs; ++k) {
        valueSums_[b * rows_.outputs + k] += w * rows_.value(s, k);
      }
    }
  }

 private:
  TargetRows rows_;
  const unsigned long* classes_;
  std::uint64_t* counts_;
  double* weights_;
  std::vector<double*> tables_;
  double* valueSums_;
};

/// Count, weight and class weights of the listed rows: the content of a missing bin that the
/// core does not fill itself.
struct RowTotals {
  std::uint64_t count = 0;
  double weight = 0.0;
  std::vector<std::vector<double>> classWeights;
};

RowTotals totalsOf(const std::vector<std::uint64_t>& rows, const TargetInput& target) {
  RowTotals totals;
  if (target.classification) {
    for (unsigned long classes : target.nClasses) totals.classWeights.emplace_back(classes, 0.0);
  }
  for (std::uint64_t s : rows) {
    const double w = target.weightOf(s);
    totals.count += 1;
    totals.weight += w;
    if (target.classification) {
      for (arma::uword k = 0; k < target.labels.n_rows; ++k) {
        totals.classWeights[k][target.labels(k, s)] += w;
      }
    }
  }
  return totals;
}

/// Appends one bin of `stats` (one Stats per output) to the per-output class-weight tables.
/// The core keeps weights for the classes present in its training only: entry c of output k
/// is the weight of label classLabels[k][c]; every other class weighs 0.
void appendClassWeights(ColumnFit& fit, const std::vector<Stats>& stats,
                        const std::vector<std::vector<unsigned long>>& classLabels,
                        const TargetInput& target) {
  if (!target.classification) return;
  fit.classWeights.resize(target.nClasses.size());
  for (std::size_t k = 0; k < target.nClasses.size(); ++k) {
    std::vector<double>& table = fit.classWeights[k];
    const std::size_t start = table.size();
    table.resize(start + target.nClasses[k], 0.0);
    if (k >= stats.size() || k >= classLabels.size()) continue;
    for (std::size_t c = 0; c < stats[k].size() && c < classLabels[k].size(); ++c) {
      const unsigned long label = classLabels[k][c];
      if (label < target.nClasses[k]) table[start + label] = stats[k][c];
    }
  }
}

/// The labels of the core's class weights; none for real targets.
template <typename Discretizer>
std::vector<std::vector<unsigned long>> classLabelsOf(const Discretizer& discretizer) {
  if constexpr (std::is_base_of_v<ClassificationDiscretizer, Discretizer>) {
    return discretizer.classLabels;
  } else {
    return {};
  }
}

/// Appends one bin of predictions: the core's labels, or NaN for the missing bin.
template <typename Labels>
void appendPredictions(ColumnFit& fit, const Labels* labels, std::uint64_t outputs) {
  for (std::uint64_t k = 0; k < outputs; ++k) {
    const bool known = labels != nullptr && k < labels->size();
    fit.predictions.push_back(known ? static_cast<double>((*labels)[k]) : kNaN);
  }
}

/// A column without any trainable row: one bin, the missing bin, holding every row.
ColumnFit untrainedFit(const std::vector<std::uint64_t>& rows, const TargetInput& target) {
  ColumnFit fit;
  const RowTotals totals = totalsOf(rows, target);
  fit.counts.push_back(totals.count);
  fit.weights.push_back(totals.weight);
  appendPredictions<std::vector<double>>(fit, nullptr, target.nOutputs());
  if (target.classification) fit.classWeights = totals.classWeights;
  return fit;
}

/// Calls `write(bins)` with the caller's row-bin buffer as an array of its width.
template <typename Write>
void withRowBins(const RowBinsOutput& out, Write write) {
  switch (out.width) {
    case 1:
      write(static_cast<std::uint8_t*>(out.data));
      break;
    case 2:
      write(static_cast<std::uint16_t*>(out.data));
      break;
    case 4:
      write(static_cast<std::uint32_t*>(out.data));
      break;
    default:
      throw std::logic_error("row bins must be 1, 2 or 4 bytes wide");
  }
}

/// Refuses a fit whose bins are not all numbered in the row-bin buffer's width (the caller
/// sized it for the most bins the column can get, so this is a fault of the caller).
template <typename Bin>
void requireBinsFit(std::size_t bins) {
  if (bins > std::size_t{std::numeric_limits<Bin>::max()} + 1) {
    throw std::logic_error("the fit has more bins than its row bins can number");
  }
}

/// Every one of the n rows in bin 0: the fit of a column that trained nothing.
void writeSingleBin(const RowBinsOutput& out, std::uint64_t n) {
  if (!out.wanted()) return;
  withRowBins(out, [n](auto* bins) { std::fill(bins, bins + n, 0); });
}

/// The bin of every row from the core's lists of the rows in each bin (the last list is the
/// routing bin's), which together hold every row once.
void writeListedBins(const RowBinsOutput& out,
                     const std::vector<std::vector<std::uint64_t>>& rowsOfBin) {
  if (!out.wanted()) return;
  withRowBins(out, [&rowsOfBin](auto* bins) {
    using Bin = std::remove_pointer_t<decltype(bins)>;
    requireBinsFit<Bin>(rowsOfBin.size());
    for (std::size_t b = 0; b < rowsOfBin.size(); ++b) {
      const Bin bin = static_cast<Bin>(b);
      for (const std::uint64_t s : rowsOfBin[b]) bins[s] = bin;
    }
  });
}

/// The bin of every row from its category code: the category's bin, or the missing bin
/// (the last) for a missing category.
void writeCategoryBins(const RowBinsOutput& out, const std::int64_t* codes, std::uint64_t n,
                       const std::vector<std::uint64_t>& categoryBins, std::size_t nBins) {
  if (!out.wanted()) return;
  withRowBins(out, [&](auto* bins) {
    using Bin = std::remove_pointer_t<decltype(bins)>;
    requireBinsFit<Bin>(nBins);
    std::vector<Bin> binOfCode(categoryBins.size());
    for (std::size_t c = 0; c < categoryBins.size(); ++c) {
      binOfCode[c] = static_cast<Bin>(categoryBins[c]);
    }
    const Bin missing = static_cast<Bin>(nBins - 1);
    for (std::uint64_t s = 0; s < n; ++s) {
      bins[s] = codes[s] < 0 ? missing : binOfCode[static_cast<std::size_t>(codes[s])];
    }
  });
}

std::vector<std::uint64_t> allRows(std::uint64_t n) {
  std::vector<std::uint64_t> rows(n);
  for (std::uint64_t s = 0; s < n; ++s) rows[s] = s;
  return rows;
}

/// Per-bin outputs of a trained discretizer, the missing bin's prediction being NaN.
template <typename Discretizer>
void exportBins(ColumnFit& fit, const Discretizer& discretizer, const TargetInput& target) {
  fit.trained = true;
  fit.counts = discretizer.getLeafNodeCounts();
  fit.weights = discretizer.getLeafNodeWeights();
  const auto& stats = discretizer.leafNodeStats;
  const auto& predictions = discretizer.binPredictions;
  const std::vector<std::vector<unsigned long>> classLabels = classLabelsOf(discretizer);
  for (std::size_t b = 0; b < fit.counts.size(); ++b) {
    const bool last = b + 1 == fit.counts.size();
    appendPredictions(fit, last || b >= predictions.size() ? nullptr : &predictions[b],
                      target.nOutputs());
    appendClassWeights(fit, stats.at(b), classLabels, target);
  }
}

template <typename Discretizer>
ColumnFit trainNumeric(Discretizer discretizer, const ColumnInput& column,
                       const TargetInput& target, const TrainingParams& p,
                       const Checkpoint& checkpoint, const RowBinsOutput& rowBins) {
  discretizer.checkpoint = checkpoint;
  const std::uint64_t n = target.nRows();
  // The column is read where it is, strided when it is a column of a row-major table.
  const FeatureRows X(1, n, 0, column.values, column.step);
  arma::Col<unsigned long long> features{0};
  if constexpr (std::is_base_of_v<ClassificationDiscretizer, Discretizer>) {
    discretizer.Train(X, features, target.labels, target.nClasses, p.minLeafSize, p.minGainSplit,
                      p.maxDepth, p.maxLeafNodes, target.weights);
  } else {
    discretizer.Train(X, features, target.values, p.minLeafSize, p.minGainSplit, p.maxDepth,
                      p.maxLeafNodes, target.weights);
  }
  // No finite value: the core grows no tree and every row belongs to the missing bin.
  if (!discretizer.isTrained()) {
    writeSingleBin(rowBins, n);
    return untrainedFit(allRows(n), target);
  }
  ColumnFit fit;
  const std::vector<double>& thresholds = discretizer.getThresholds();
  // The last threshold is +infinity: every finite value below it is in the last leaf.
  fit.edges.assign(thresholds.begin(), thresholds.end() - 1);
  exportBins(fit, discretizer, target);
  // The core's leaves list their rows (the last list, the routing bin, the non-finite ones).
  writeListedBins(rowBins, discretizer.getInSampleDiscretizations());
  return fit;
}

template <typename Discretizer>
ColumnFit trainCategorical(Discretizer discretizer, const ColumnInput& column,
                           const TargetInput& target, const TrainingParams& p,
                           const Checkpoint& checkpoint, const RowBinsOutput& rowBins) {
  discretizer.checkpoint = checkpoint;
  // Only counts, weights, statistics and predictions are exported.
  discretizer.keepSampleLists = false;
  const std::uint64_t n = target.nRows();
  std::vector<std::uint64_t> missing;
  for (std::uint64_t s = 0; s < n; ++s) {
    if (column.codes[s] < 0) missing.push_back(s);
  }
  const std::uint64_t m = n - missing.size();
  if (m == 0 || column.nCategories == 0) {
    writeSingleBin(rowBins, n);
    return untrainedFit(allRows(n), target);
  }

  // The core trains on the present rows. When none is missing they are every row, and the
  // codes, targets and weights are read where they are; otherwise the present rows' entries are
  // gathered, in row order, so that every sum adds the same terms in the same order.
  std::vector<std::int64_t> presentCodes;
  arma::Mat<unsigned long> presentLabels;
  arma::Mat<float> presentValues;
  arma::Row<float> presentWeights;
  const std::int64_t* codes = column.codes;
  const arma::Mat<unsigned long>* labels = &target.labels;
  const arma::Mat<float>* values = &target.values;
  const arma::Row<float>* weights = &target.weights;
  if (!missing.empty()) {
    presentCodes.reserve(m);
    for (std::uint64_t s = 0; s < n; ++s) {
      if (column.codes[s] >= 0) presentCodes.push_back(column.codes[s]);
    }
    codes = presentCodes.data();
    arma::uvec rows(m);
    for (std::uint64_t s = 0, i = 0; s < n; ++s) {
      if (column.codes[s] >= 0) rows[i++] = s;
    }
    if (target.classification) {
      presentLabels = target.labels.cols(rows);
      labels = &presentLabels;
    } else {
      presentValues = target.values.cols(rows);
      values = &presentValues;
    }
    if (target.weights.n_elem != 0) {
      presentWeights = target.weights.cols(rows);
      weights = &presentWeights;
    }
  }
  const CategoryCodes categories{codes, m, column.nCategories};
  if constexpr (std::is_base_of_v<ClassificationDiscretizer, Discretizer>) {
    discretizer.TrainCodes(categories, *labels, target.nClasses, p.minLeafSize, p.minGainSplit,
                           p.maxDepth, p.maxLeafNodes, *weights);
  } else {
    discretizer.TrainCodes(categories, *values, p.minLeafSize, p.minGainSplit, p.maxDepth,
                           p.maxLeafNodes, *weights);
  }

  ColumnFit fit;
  exportBins(fit, discretizer, target);
  // The core's bins hold positions among the present rows; the missing bin gets the rows that
  // were set apart.
  const RowTotals totals = totalsOf(missing, target);
  fit.counts.back() = totals.count;
  fit.weights.back() = totals.weight;
  if (target.classification) {
    const std::size_t bins = fit.counts.size();
    for (std::size_t k = 0; k < totals.classWeights.size(); ++k) {
      const std::size_t classes = totals.classWeights[k].size();
      std::copy(totals.classWeights[k].begin(), totals.classWeights[k].end(),
                fit.classWeights[k].begin() + (bins - 1) * classes);
    }
  }
  // A category goes to the present leaf of the split on it; categories never split on end in
  // the leaf at the end of the chain.
  std::vector<std::uint64_t> bins(column.nCategories, 0);
  std::vector<bool> split(column.nCategories, false);
  const RoutingNode* node = &discretizer.routingNodes.at(0);
  while (!node->isLeaf) {
    bins.at(node->feature) = node->presentBin;
    split.at(node->feature) = true;
    node = &discretizer.routingNodes.at(node->absentChild);
  }
  for (std::uint64_t c = 0; c < column.nCategories; ++c) {
    if (!split[c]) bins[c] = node->bin;
  }
  fit.categoryBins = std::move(bins);
  writeCategoryBins(rowBins, column.codes, n, fit.categoryBins, fit.counts.size());
  return fit;
}

/// The fitted bin of one row of the column, from the fitted bins alone: the rows that did not
/// grow the tree are placed as `transform` places values. A finite value is in the bin of the
/// thresholds below it; a non-finite value, a missing category and every row of an untrained
/// fit are in the missing bin (the last).
std::uint64_t binOfRow(const ColumnInput& column, std::uint64_t s, const ColumnFit& fit) {
  const std::uint64_t missing = fit.counts.size() - 1;
  if (!fit.trained) return missing;
  if (column.categorical) {
    const std::int64_t code = column.codes[s];
    return code < 0 ? missing : fit.categoryBins[static_cast<std::size_t>(code)];
  }
  const float value = column.values[s * column.step];
  if (!std::isfinite(value)) return missing;
  const auto below =
      std::lower_bound(fit.edges.begin(), fit.edges.end(), static_cast<double>(value));
  return static_cast<std::uint64_t>(below - fit.edges.begin());
}

/// `trainRows` on the training rows only, gathered in row order; the bins of every row are then
/// written into `rowBins`, the others placed by `binOfRow` and added to the bins' counts (their
/// weights are 0, as the caller marks the rows of zero weight).
template <typename TrainRows>
ColumnFit trainGathered(const ColumnInput& column, const TargetInput& target,
                        const RowBinsOutput& rowBins, TrainRows trainRows) {
  const std::uint64_t n = target.nRows();
  std::vector<arma::uword> kept;
  for (std::uint64_t s = 0; s < n; ++s) {
    if (target.training[s] != 0) kept.push_back(s);
  }
  const arma::uvec rows(kept);
  const std::uint64_t m = kept.size();
  TargetInput gathered;
  gathered.classification = target.classification;
  gathered.rows = m;
  gathered.nClasses = target.nClasses;
  if (target.classification) {
    gathered.labels = target.labels.cols(rows);
  } else {
    gathered.values = target.values.cols(rows);
  }
  if (target.weights.n_elem != 0) {
    gathered.weights = target.weights.cols(rows);
    // Training rows of weight 1 only (the others weighed 0): the unit-weight path.
    if (arma::all(gathered.weights == 1.0f)) gathered.weights.reset();
  }
  ColumnInput trained = column;
  std::vector<float> values;
  std::vector<std::int64_t> codes;
  if (column.categorical) {
    codes.reserve(m);
    for (const arma::uword s : kept) codes.push_back(column.codes[s]);
    trained.codes = codes.data();
  } else {
    values.reserve(m);
    for (const arma::uword s : kept) values.push_back(column.values[s * column.step]);
    trained.values = values.data();
    trained.step = 1;
  }
  std::vector<std::uint32_t> trainedBins(m);
  ColumnFit fit = trainRows(trained, gathered, RowBinsOutput{trainedBins.data(), 4});
  withRowBins(rowBins, [&](auto* bins) {
    using Bin = std::remove_pointer_t<decltype(bins)>;
    requireBinsFit<Bin>(fit.counts.size());
    for (std::uint64_t s = 0, i = 0; s < n; ++s) {
      if (target.training[s] != 0) {
        bins[s] = static_cast<Bin>(trainedBins[i++]);
      } else {
        const std::uint64_t b = binOfRow(column, s, fit);
        bins[s] = static_cast<Bin>(b);
        fit.counts[b] += 1;
        fit.weights[b] += target.weightOf(s);
      }
    }
  });
  return fit;
}

/// The bits of a float32 value that equal values share (-0 and +0 alike).
std::uint32_t valueKey(float value) {
  if (value == 0.0f) value = 0.0f;
  std::uint32_t key;
  std::memcpy(&key, &value, sizeof key);
  return key;
}

/// An open-addressing set of float32 values by their bits, numbering them as they are first
/// seen. Its bits stand for every finite value (a NaN's bits mark the empty slots).
class ValueNumbers {
 public:
  explicit ValueNumbers(std::uint64_t most) {
    std::uint64_t capacity = 16;
    int bits = 4;
    while (capacity < 2 * (most + 1)) {
      capacity *= 2;
      ++bits;
    }
    mask_ = capacity - 1;
    shift_ = 64 - bits;
    keys_.assign(capacity, kEmpty);
    numbers_.assign(capacity, 0);
  }

  /// The number of `value`, given it the next number when it is new.
  std::uint32_t number(float value, std::vector<float>& found) {
    const std::uint32_t key = valueKey(value);
    // The high bits of a multiplicative hash: the low bits of a product depend on the low
    // bits of the key alone, and those are zero for every small whole number.
    std::uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    while (keys_[slot] != key) {
      if (keys_[slot] == kEmpty) {
        keys_[slot] = key;
        numbers_[slot] = static_cast<std::uint32_t>(found.size());
        found.push_back(value == 0.0f ? 0.0f : value);
        break;
      }
      slot = (slot + 1) & mask_;
    }
    return numbers_[slot];
  }

 private:
  static constexpr std::uint32_t kEmpty = 0x7FC00000u;  // a quiet NaN
  std::uint64_t mask_ = 0;
  int shift_ = 60;
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> numbers_;
};

/// The distinct finite values of the training rows, in order of first appearance, when there
/// are at most `limit` (else empty, with `tooMany` set); found without sorting the rows. Each
/// training row's value number is written into `bins` (`limit` for a non-finite value).
template <typename Bin>
std::vector<float> numberValues(const ColumnInput& column, const TargetInput& target,
                                std::uint64_t limit, Bin* bins, bool& tooMany) {
  ValueNumbers numbers(limit);
  std::vector<float> found;
  tooMany = false;
  for (std::uint64_t s = 0; s < target.nRows(); ++s) {
    if (target.training != nullptr && target.training[s] == 0) continue;
    const float value = column.values[s * column.step];
    if (!std::isfinite(value)) {
      bins[s] = static_cast<Bin>(limit);
      continue;
    }
    const std::uint32_t number = numbers.number(value, found);
    if (found.size() > limit) {
      tooMany = true;
      return {};
    }
    bins[s] = static_cast<Bin>(number);
  }
  return found;
}

/// The prediction of a counted bin as the core makes its leaves': the first class of largest
/// weight per output, or the weighted mean of each output narrowed to float32; NaN without
/// weight.
void appendCountedPredictions(ColumnFit& fit, std::size_t b, const TargetInput& target) {
  const double weight = fit.weights[b];
  for (std::uint64_t k = 0; k < target.nOutputs(); ++k) {
    double prediction = kNaN;
    if (weight > 0.0) {
      if (target.classification) {
        const std::size_t classes = target.nClasses[k];
        const double* row = fit.classWeights[k].data() + b * classes;
        prediction = static_cast<double>(std::max_element(row, row + classes) - row);
      } else {
        prediction = static_cast<double>(
            static_cast<float>(fit.valueSums[b * target.nOutputs() + k] / weight));
      }
    }
    fit.predictions.push_back(prediction);
  }
}

/// The pre-bins of a column counted without a tree (`ColumnInput::countedPreBins`), every row
/// placed and counted in one pass; false when a numeric column has no finite training value or
/// more distinct ones than the limit: the tree is then grown (and writes every row's bin anew).
bool countPreBins(const ColumnInput& column, const TargetInput& target, ColumnFit& fit,
                  const RowBinsOutput& rowBins) {
  bool counted = true;
  withRowBins(rowBins, [&](auto* bins) {
    using Bin = std::remove_pointer_t<decltype(bins)>;
    const std::uint64_t n = target.nRows();
    // The table row of each value number (numeric) or category code.
    std::vector<std::size_t> rowOf;
    std::size_t nPreBins = 0;
    if (column.categorical) {
      nPreBins = column.nCategories;
      fit.categoryBins.resize(nPreBins);
      for (std::size_t c = 0; c < nPreBins; ++c) fit.categoryBins[c] = c;
    } else {
      bool tooMany = false;
      // No more distinct values than rows: the mark of a non-finite value fits the buffer.
      const std::uint64_t limit = std::min<std::uint64_t>(column.countedPreBins, n);
      const std::vector<float> found = numberValues(column, target, limit, bins, tooMany);
      if (tooMany || found.empty()) {
        counted = false;
        return;
      }
      nPreBins = found.size();
      std::vector<std::uint32_t> order(nPreBins);
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(),
                [&found](std::uint32_t a, std::uint32_t b) { return found[a] < found[b]; });
      rowOf.assign(limit + 1, nPreBins);  // the non-finite mark goes to the missing bin
      for (std::size_t i = 0; i < nPreBins; ++i) rowOf[order[i]] = i;
      for (std::size_t i = 0; i + 1 < nPreBins; ++i) {
        fit.edges.push_back((static_cast<double>(found[order[i]]) + found[order[i + 1]]) * 0.5);
      }
    }
    fit.trained = nPreBins > 0;
    fit.counted = true;
    const std::size_t nBins = nPreBins + 1;
    requireBinsFit<Bin>(nBins);
    fit.counts.assign(nBins, 0);
    fit.weights.assign(nBins, 0.0);
    if (target.classification) {
      for (const unsigned long classes : target.nClasses) {
        fit.classWeights.emplace_back(nBins * classes, 0.0);
      }
    } else {
      fit.valueSums.assign(nBins * target.nOutputs(), 0.0);
    }
    TableAdder table(target, fit.counts, fit.weights, fit.classWeights, &fit.valueSums);
    if (column.categorical) {
      // Each category is its own pre-bin; a missing category is in the missing bin.
      table.addAll(n, nBins, bins, [&](std::uint64_t s) {
        const std::int64_t code = column.codes[s];
        return code < 0 ? nPreBins : static_cast<std::size_t>(code);
      });
    } else if (target.training == nullptr) {
      // A row's value number is in its bin (written by numberValues) until its pre-bin is.
      table.addAll(n, nBins, bins, [&](std::uint64_t s) { return rowOf[bins[s]]; });
    } else {
      table.addAll(n, nBins, bins, [&](std::uint64_t s) {
        return target.training[s] == 0 ? binOfRow(column, s, fit) : rowOf[bins[s]];
      });
    }
    for (std::size_t b = 0; b < nBins; ++b) {
      if (b + 1 == nBins) {
        appendPredictions<std::vector<double>>(fit, nullptr, target.nOutputs());
      } else {
        appendCountedPredictions(fit, b, target);
      }
    }
  });
  return counted;
}

/// The rows of the missing bin split into the special values and the missing values proper, and
/// the real targets' weighted sums per bin: one pass over every row's bin, in row order.
void countOutside(ColumnFit& fit, const ColumnInput& column, const TargetInput& target,
                  const RowBinsOutput& rowBins) {
  const std::uint64_t n = target.nRows();
  const std::uint64_t outputs = target.nOutputs();
  const std::size_t missing = fit.counts.size() - 1;
  const std::size_t entries = column.nSpecial + 1;
  fit.outsideCounts.assign(entries, 0);
  fit.outsideWeights.assign(entries, 0.0);
  if (target.classification) {
    for (const unsigned long classes : target.nClasses) {
      fit.outsideClassWeights.emplace_back(entries * classes, 0.0);
    }
  }
  // Counted pre-bins have their sums already.
  const bool sumValues = !target.classification && !fit.counted;
  if (!target.classification) {
    if (sumValues) fit.valueSums.assign(fit.counts.size() * outputs, 0.0);
    fit.outsideValueSums.assign(entries * outputs, 0.0);
  }
  if (fit.counted && column.special == nullptr) {
    // No special value: the missing values proper are the whole missing bin, whose sums the
    // counting pass made, row by row, as the pass below would.
    fit.outsideCounts[0] = fit.counts[missing];
    fit.outsideWeights[0] = fit.weights[missing];
    for (std::size_t k = 0; k < fit.outsideClassWeights.size(); ++k) {
      const std::size_t classes = target.nClasses[k];
      std::copy_n(fit.classWeights[k].begin() + static_cast<std::ptrdiff_t>(missing * classes),
                  classes, fit.outsideClassWeights[k].begin());
    }
    if (!target.classification) {
      std::copy_n(fit.valueSums.begin() + static_cast<std::ptrdiff_t>(missing * outputs), outputs,
                  fit.outsideValueSums.begin());
    }
    return;
  }
  const TargetRows rows(target);
  TableAdder outside(target, fit.outsideCounts, fit.outsideWeights, fit.outsideClassWeights,
                     &fit.outsideValueSums);
  withRowBins(rowBins, [&](const auto* bins) {
    for (std::uint64_t s = 0; s < n; ++s) {
      const std::size_t b = bins[s];
      if (sumValues) {
        const double w = rows.weight(s);
        for (std::uint64_t k = 0; k < outputs; ++k) {
          fit.valueSums[b * outputs + k] += w * rows.value(s, k);
        }
      }
      if (b != missing) continue;
      const std::int64_t special = column.special == nullptr ? -1 : column.special[s];
      outside.add(special >= 0 ? static_cast<std::size_t>(special) : column.nSpecial, s);
    }
  });
}

}  // namespace

void requireKnownCriterion(const std::string& name, bool classification) {
  const std::string criterion = normalizeCriterion(name);
  if (classification) {
    if (criterion != "gini" && criterion != "entropy" && criterion != "log_loss") {
      throw std::invalid_argument(classificationCriterionError(criterion));
    }
  } else if (criterion != "squared_error" && criterion != "mse" && criterion != "absolute_error" &&
             criterion != "mae") {
    throw std::invalid_argument(regressionCriterionError(criterion));
  }
}

namespace {

/// The core's training of one column on every row it is given.
ColumnFit trainRows(const ColumnInput& column, const TargetInput& target, const TrainingParams& p,
                    const Checkpoint& checkpoint, const RowBinsOutput& rowBins) {
  const std::string criterion = normalizeCriterion(p.criterion);
  const bool entropy = criterion == "entropy" || criterion == "log_loss";
  const bool absolute = criterion == "absolute_error" || criterion == "mae";
  if (target.classification) {
    if (column.categorical) {
      return trainCategorical(CategoricalClassificationDiscretizer(p.criterion), column, target, p,
                              checkpoint, rowBins);
    }
    if (entropy) {
      return trainNumeric(UnivariateClassificationDiscretizer<EntropySplitter>(), column, target, p,
                          checkpoint, rowBins);
    }
    if (criterion != "gini") throw std::invalid_argument(classificationCriterionError(criterion));
    return trainNumeric(UnivariateClassificationDiscretizer<GiniSplitter>(), column, target, p,
                        checkpoint, rowBins);
  }
  if (column.categorical) {
    return trainCategorical(CategoricalRegressionDiscretizer(p.criterion), column, target, p,
                            checkpoint, rowBins);
  }
  if (absolute) {
    return trainNumeric(UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>(), column, target, p,
                        checkpoint, rowBins);
  }
  if (criterion != "squared_error" && criterion != "mse") {
    throw std::invalid_argument(regressionCriterionError(criterion));
  }
  return trainNumeric(UnivariateRegressionDiscretizer<SquaredErrorSplitter>(), column, target, p,
                      checkpoint, rowBins);
}

}  // namespace

ColumnFit trainColumn(const ColumnInput& column, const TargetInput& target, const TrainingParams& p,
                      const std::atomic<bool>& cancelled, const RowBinsOutput& rowBins) {
  if (!rowBins.wanted()) throw std::logic_error("trainColumn needs the row bins' buffer");
  const Checkpoint checkpoint = [&cancelled]() {
    if (cancelled.load(std::memory_order_relaxed)) throw Cancelled{};
  };
  ColumnFit fit;
  if (column.countedPreBins > 0 && countPreBins(column, target, fit, rowBins)) {
    checkpoint();
  } else if (target.training == nullptr) {
    fit = trainRows(column, target, p, checkpoint, rowBins);
  } else {
    fit = trainGathered(
        column, target, rowBins,
        [&](const ColumnInput& rows, const TargetInput& rowTargets, const RowBinsOutput& out) {
          return trainRows(rows, rowTargets, p, checkpoint, out);
        });
  }
  countOutside(fit, column, target, rowBins);
  return fit;
}

}  // namespace treebin
