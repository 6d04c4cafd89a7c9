#pragma once
// The four concrete univariate discretizers and their training.
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "discretizers/feature_rows.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/missing_values.hpp"
#include "discretizers/present_classes.hpp"
#include "discretizers/radix_sort.hpp"
#include "discretizers/release_memory.hpp"
#include "discretizers/univariate_discretizer.hpp"
#include "splitters/absolute_error_splitter.hpp"
#include "splitters/classification_splitter.hpp"
#include "splitters/squared_error_splitter.hpp"

namespace discretizers {

namespace univariate_training {

/// Reads the trained feature row: the first entry of `features` (bounds-tested, so an empty
/// list raises std::out_of_range), which must be a row of X.
inline std::uint64_t checkedFeatureIndex(const FeatureRows& X,
                                         const arma::Col<unsigned long long>& features) {
  const unsigned long long feature = features(0);
  if (feature >= X.n_rows) throw std::invalid_argument("features(0) must be < X.n_rows");
  return feature;
}

/// Refuses class labels that would index past their output's class-weight vector.
inline void checkLabelRange(const arma::Mat<unsigned long>& y,
                            const std::vector<unsigned long>& nClassesPerOutput) {
  for (arma::uword j = 0; j < y.n_rows; ++j) {
    const unsigned long classes = nClassesPerOutput.at(j);
    for (arma::uword s = 0; s < y.n_cols; ++s) {
      if (y(j, s) >= classes) {
        throw std::invalid_argument("y contains a class label >= numClasses for output " +
                                    std::to_string(j));
      }
    }
  }
}

/// Refuses NaN and infinite regression targets: they have no place in a weighted median and
/// would turn every statistic into NaN.
inline void checkFiniteTargets(const arma::Mat<float>& y) {
  for (arma::uword i = 0; i < y.n_elem; ++i) {
    if (!std::isfinite(y[i])) {
      throw std::invalid_argument("y must not contain NaN or infinite values");
    }
  }
}

/// Columns `order` of the targets, in that order. Targets without outputs (no rows) give a
/// 0 x n matrix without going through Armadillo's column view, which would take a reference
/// into the empty matrix's null buffer.
template <typename T>
arma::Mat<T> gatherColumns(const arma::Mat<T>& y, const arma::uvec& order) {
  if (y.n_rows == 0) return arma::Mat<T>(0, order.n_elem);
  return y.cols(order);
}

/// Sample weights in the sorted order of `finiteOrder`; all ones when no weights are given.
inline arma::Row<float> sortedWeights(const arma::Row<float>& sampleWeights,
                                      const arma::Col<unsigned long long>& finiteOrder) {
  if (sampleWeights.n_elem == 0) return arma::Row<float>(finiteOrder.n_elem, arma::fill::ones);
  arma::Row<float> result(finiteOrder.n_elem);
  for (arma::uword j = 0; j < finiteOrder.n_elem; ++j) {
    const unsigned long long s = finiteOrder(j);
    if (s >= sampleWeights.n_elem) {
      throw std::invalid_argument("sample_weights index out of range for training sample order");
    }
    result(j) = sampleWeights(s);
  }
  return result;
}

/// Puts sample s (a non-finite value) into the routing bin of `next`: its weight (1 without
/// sample weights; bounds-tested otherwise), its targets through `addRoutingStats`, its index.
template <typename Discretizer, typename AddRoutingStats>
void addToRoutingBin(Discretizer& next, const arma::Row<float>& sampleWeights,
                     AddRoutingStats& addRoutingStats, unsigned long long s) {
  const double w = sampleWeights.n_elem == 0 ? 1.0 : static_cast<double>(sampleWeights(s));
  addRoutingStats(s, w);
  next.nanCount += 1;
  next.nanWeight += w;
  next.nanSamples.push_back(s);
}

/// Training for more samples than 32-bit indices can name: the comparison sort and gathers by
/// an index vector.
template <typename SplitterT, typename Discretizer, typename T, typename AddRoutingStats,
          typename... SplitterExtra>
void trainOnFeatureWide(Discretizer& next, const FeatureRows& X, std::uint64_t feature,
                        const arma::Mat<T>& y, const arma::Row<float>& sampleWeights,
                        std::uint64_t minLeafSize, double minGainSplit, std::uint64_t maxDepth,
                        std::uint64_t maxLeafNodes, AddRoutingStats addRoutingStats,
                        const SplitterExtra&... splitterExtra) {
  arma::Row<float> row(X.n_cols);
  const float* column = X.row(feature);
  for (std::uint64_t i = 0; i < X.n_cols; ++i) row[i] = column[i * X.step()];
  const SortedIndex sorted = missing_values::sort_index_finite_first(row);
  const std::uint64_t finiteCount = sorted.finiteCount;
  for (std::uint64_t p = finiteCount; p < X.n_cols; ++p) {
    addToRoutingBin(next, sampleWeights, addRoutingStats, sorted.order(p));
  }
  if (finiteCount == 0) return;
  if constexpr (std::is_same_v<SplitterT, AbsoluteErrorSplitter>) {
    checkAbsoluteErrorSampleCount(finiteCount);
  }
  const arma::Col<unsigned long long> finiteOrder = sorted.order.head(finiteCount);
  const arma::uvec gather = arma::conv_to<arma::uvec>::from(finiteOrder);
  const arma::Row<float> values = row.cols(gather);
  const arma::Mat<T> targets = gatherColumns(y, gather);
  const arma::Row<float> weights = sortedWeights(sampleWeights, finiteOrder);
  SplitterT splitter(values, weights, targets, splitterExtra...);
  next.buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  next.processLeaves(finiteOrder, splitter);
}

/// The steps every univariate training shares once its arguments have passed their tests: sort
/// the samples by the feature, put the non-finite ones into the routing bin (`addRoutingStats`
/// adds one sample's targets to `next.nanStats`, which the caller has shaped), and grow the tree
/// over the finite ones with a `SplitterT` built from (values, weights, targets, extra...).
///
/// The row is read where it is (strided when X is features x samples in one buffer) and ordered by
/// one radix sort; then one pass lays values, targets and weights out in sorted order and keeps
/// the sample index of each position (32 bits, the order of the bins); the sort's packed keys
/// are freed before the tree grows. Without sample weights the splitter gets `unitWeights()`
/// instead of a row of ones.
template <typename SplitterT, typename Discretizer, typename T, typename AddRoutingStats,
          typename... SplitterExtra>
void trainOnFeature(Discretizer& next, const FeatureRows& X, std::uint64_t feature,
                    const arma::Mat<T>& y, const arma::Row<float>& sampleWeights,
                    std::uint64_t minLeafSize, double minGainSplit, std::uint64_t maxDepth,
                    std::uint64_t maxLeafNodes, AddRoutingStats addRoutingStats,
                    const SplitterExtra&... splitterExtra) {
  next.featureIndex = feature;
  const std::uint64_t n = X.n_cols;
  if (n > radix_sort::kMaxSamples) {
    trainOnFeatureWide<SplitterT>(next, X, feature, y, sampleWeights, minLeafSize, minGainSplit,
                                  maxDepth, maxLeafNodes, addRoutingStats, splitterExtra...);
    return;
  }
  const float* column = n == 0 ? nullptr : X.row(feature);
  RadixSortedColumn sorted = radix_sort::sortColumn(column, X.step(), n);
  for (std::uint64_t s : sorted.nonFinite) addToRoutingBin(next, sampleWeights, addRoutingStats, s);
  const std::uint64_t finiteCount = sorted.finiteCount;
  if (finiteCount == 0) return;  // no tree: the discretizer stays untrained
  if constexpr (std::is_same_v<SplitterT, AbsoluteErrorSplitter>) {
    checkAbsoluteErrorSampleCount(finiteCount);
  }

  // The layout pass. Every sample index comes from the sort and is below n, the number of
  // columns of X and y, so y is read unchecked; the weights are checked once against n.
  const std::uint64_t* keyed = sorted.keyed.get();
  const bool weighted = sampleWeights.n_elem != 0;
  if (weighted && sampleWeights.n_elem < n) {
    for (std::uint64_t j = 0; j < finiteCount; ++j) {
      if ((keyed[j] & 0xFFFFFFFFu) >= sampleWeights.n_elem) {
        throw std::invalid_argument("sample_weights index out of range for training sample order");
      }
    }
  }
  const std::uint64_t outputs = y.n_rows;
  arma::Row<float> values(finiteCount);
  arma::Mat<T> targets(outputs, finiteCount);
  arma::Row<float> ownedWeights(weighted ? finiteCount : 0);
  float* value = values.memptr();
  T* target = targets.memptr();
  const T* source = y.memptr();
  float* weight = ownedWeights.memptr();
  const float* sourceWeight = weighted ? sampleWeights.memptr() : nullptr;
  std::unique_ptr<std::uint32_t[]> order(new std::uint32_t[finiteCount]);
  for (std::uint64_t j = 0; j < finiteCount; ++j) {
    const std::uint64_t entry = keyed[j];
    const std::uint32_t s = static_cast<std::uint32_t>(entry);
    order[j] = s;
    value[j] = radix_sort::valueOf(static_cast<std::uint32_t>(entry >> 32));
    for (std::uint64_t k = 0; k < outputs; ++k) target[j * outputs + k] = source[s * outputs + k];
    if (weighted) weight[j] = sourceWeight[s];
  }
  sorted.keyed.reset();
  const arma::Row<float>& weights = weighted ? ownedWeights : unitWeights();

  SplitterT splitter(values, weights, targets, splitterExtra...);
  next.buildTree(splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  const std::uint32_t* sampleOf = order.get();
  next.processLeavesWith(
      finiteCount, [sampleOf](std::uint64_t p) { return sampleOf[p]; }, splitter);
}

}  // namespace univariate_training

/// Univariate discretizer of class labels; `SplitterT` is GiniSplitter or EntropySplitter.
template <typename SplitterT>
class UnivariateClassificationDiscretizer final
    : public UnivariateDiscretizer<Stats, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  using Core = UnivariateDiscretizer<Stats, std::vector<unsigned long>>;

  /// Either replaces the whole trained state, or (on any exception) changes nothing. A feature
  /// without any finite value leaves the discretizer untrained.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& nClassesPerOutput,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& sample_weights) override {
    Train(FeatureRows(X), features, y, nClassesPerOutput, minLeafSize, minGainSplit, maxDepth,
          maxLeafNodes, sample_weights);
  }

  /// The same, reading X through a view that may hold only the trained row (features(0)).
  void Train(const FeatureRows& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& nClassesPerOutput,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& sample_weights) {
    using namespace univariate_training;
    const ReleaseFreedMemoryOnExit release;
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    const std::uint64_t feature = checkedFeatureIndex(X, features);
    if (y.n_rows != nClassesPerOutput.size()) {
      throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    }
    checkLabelRange(y, nClassesPerOutput);
    const PresentClasses classes = presentClasses(y, nClassesPerOutput);
    const arma::Mat<unsigned long>& classNumbers = classes.classNumbers(y);

    UnivariateClassificationDiscretizer next;
    next.checkpoint = this->checkpoint;
    next.nanStats.resize(y.n_rows);
    for (arma::uword k = 0; k < y.n_rows; ++k) next.nanStats[k].assign(classes.counts[k], 0.0);
    trainOnFeature<SplitterT>(
        next, X, feature, classNumbers, sample_weights, minLeafSize, minGainSplit, maxDepth,
        maxLeafNodes,
        [&](unsigned long long s, double w) {
          for (arma::uword k = 0; k < y.n_rows; ++k) next.nanStats[k][classNumbers(k, s)] += w;
        },
        classes.counts);
    for (std::vector<unsigned long>& prediction : next.binPredictions) classes.toLabels(prediction);
    next.classLabels = classes.labels;
    adoptState(std::move(next));
    classLabels = std::move(next.classLabels);
  }
};

/// Univariate discretizer of real targets; `SplitterT` is SquaredErrorSplitter or
/// AbsoluteErrorSplitter.
template <typename SplitterT>
class UnivariateRegressionDiscretizer final
    : public UnivariateDiscretizer<Stats, std::vector<float>>,
      public RegressionDiscretizer {
 public:
  using Core = UnivariateDiscretizer<Stats, std::vector<float>>;

  /// Either replaces the whole trained state, or (on any exception) changes nothing. A feature
  /// without any finite value leaves the discretizer untrained.
  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weights) override {
    Train(FeatureRows(X), features, y, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
          sample_weights);
  }

  /// The same, reading X through a view that may hold only the trained row (features(0)).
  void Train(const FeatureRows& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weights) {
    using namespace univariate_training;
    const ReleaseFreedMemoryOnExit release;
    if (y.n_cols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
    const std::uint64_t feature = checkedFeatureIndex(X, features);
    checkFiniteTargets(y);

    UnivariateRegressionDiscretizer next;
    next.checkpoint = this->checkpoint;
    next.nanStats.assign(y.n_rows, Stats{0.0, 0.0});
    trainOnFeature<SplitterT>(next, X, feature, y, sample_weights, minLeafSize, minGainSplit,
                              maxDepth, maxLeafNodes, [&](unsigned long long s, double w) {
                                for (arma::uword k = 0; k < y.n_rows; ++k) {
                                  const double target = static_cast<double>(y(k, s));
                                  next.nanStats[k][0] += w * target;
                                  next.nanStats[k][1] += target * (w * target);
                                }
                              });
    adoptState(std::move(next));
  }
};

}  // namespace discretizers
