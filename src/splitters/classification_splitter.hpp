#pragma once
// Classification splitters: per-output class weights, scored by Gini or entropy.
#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "splitters/criterion.hpp"
#include "splitters/splitter.hpp"

namespace discretizers {

template <typename Impurity>
class FlatClassScan;
template <typename Impurity>
class TwoClassScan;

/// Node statistics are, per output, the total weight of each class. Labels are class numbers,
/// used as indices into those vectors without a range test: training numbers the classes
/// present 0 ... k - 1 (see present_classes.hpp) and passes k as the class count.
class ClassificationSplitter : public Splitter<Stats, std::vector<unsigned long>> {
 public:
  using Base = Splitter<Stats, std::vector<unsigned long>>;

  ClassificationSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                         const arma::Mat<unsigned long>& labels_,
                         const std::vector<unsigned long>& nClassesPerOutput_)
      : Base(values_, weights_, nClassesPerOutput_.size()),
        labels(labels_),
        nClassesPerOutput(nClassesPerOutput_),
        numOutputs(nClassesPerOutput_.size()) {}

  NodeStats makeEmptyStats() override {
    NodeStats stats(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j].assign(nClassesPerOutput[j], 0.0);
    return stats;
  }

  void moveSample(NodeStats& from, NodeStats& to, std::uint64_t sample) override {
    if (!hasUnitWeights) requireIndex(weights, sample);
    const double w = weightAt(sample);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const unsigned long k = labels(j, sample);
      from[j][k] -= w;
      to[j][k] += w;
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::uint64_t n = labels.n_cols;
    if (!hasUnitWeights && n > 0) requireIndex(weights, n - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = weightAt(i);
      for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j][labels(j, i)] += w;
    }
    UnivariateSplitCandidate root = rootRecord(n);
    NodeStats& stored = nodeStats[0][n - 1];
    stored = std::move(stats);
    root.impurity = score(stored, 0, n - 1);
    return root;
  }

  /// The criterion of the candidate's statistics over its range.
  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.begin, candidate.end);
  }
  using Base::score;

  /// Per output the first class of largest weight; 0 for an output of fewer than two classes.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& candidate) override {
    const NodeStats& stats = getStats(candidate);
    std::vector<unsigned long> result(numOutputs, 0);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const Stats& classWeights = stats[j];
      if (classWeights.size() < 2) continue;
      unsigned long best = 0;
      // A later class wins only with a strictly greater weight: ties keep the first.
      for (unsigned long k = 1; k < classWeights.size(); ++k) {
        if (classWeights[k] > classWeights[best]) best = k;
      }
      result[j] = best;
    }
    return result;
  }

  /// The search on flat class-weight arrays with the impurity `Impurity` inlined.
  /// One output of two classes, the common case, keeps both parts in four scalars.
  template <typename Impurity>
  bool findBestSplitFlat(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) {
    if (numOutputs == 1 && nClassesPerOutput[0] == 2) {
      TwoClassScan<Impurity> scan(*this);
      return scanBestSplit(candidate, minLeafSize, scan);
    }
    FlatClassScan<Impurity> scan(*this);
    return scanBestSplit(candidate, minLeafSize, scan);
  }

  /// Labels in sorted order, one row per output.
  const arma::Mat<unsigned long>& labels;
  /// Number of classes of each output (own copy).
  std::vector<unsigned long> nClassesPerOutput;
  /// Number of outputs; every loop over outputs runs to it.
  std::uint64_t numOutputs;
};

/// Gini impurity of flat class weights, output by output: the operations of Criterion::gini in
/// the same order, so the results are bit for bit the same.
struct FlatGini {
  /// Two classes: the same operations unrolled ((0 + c0) + c1 is c0 + c1 exactly).
  static double ofTwo(double c0, double c1) {
    const double s = c0 + c1;
    if (s <= 0.0) return 0.0;
    const double p0 = c0 / s;
    const double p1 = c1 / s;
    return 1.0 - (p0 * p0 + p1 * p1);
  }
  static double ofOutput(const double* c, std::uint64_t classes) {
    double s = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) s += c[k];
    if (s <= 0.0) return 0.0;
    double squares = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) {
      const double p = c[k] / s;
      squares += p * p;
    }
    return 1.0 - squares;
  }
};

/// Base-2 entropy of flat class weights, output by output, as Criterion::entropy computes it.
struct FlatEntropy {
  /// Two classes, unrolled; a class of weight <= 0 (or NaN) adds nothing, as in the loop.
  static double ofTwo(double c0, double c1) {
    const double s = c0 + c1;
    if (s <= 0.0) return 0.0;
    double total = 0.0;
    if (c0 > 0.0) {
      const double p = c0 / s;
      total -= p * std::log2(p);
    }
    if (c1 > 0.0) {
      const double p = c1 / s;
      total -= p * std::log2(p);
    }
    return total;
  }
  static double ofOutput(const double* c, std::uint64_t classes) {
    double s = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) s += c[k];
    if (s <= 0.0) return 0.0;
    double total = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) {
      if (!(c[k] > 0.0)) continue;
      const double p = c[k] / s;
      total -= p * std::log2(p);
    }
    return total;
  }
};

/// The two parts of a node during one scan: class weights of every output, laid end to end in
/// one array per part (output j at offset[j]), instead of one vector per output.
template <typename Impurity>
class FlatClassScan {
 public:
  explicit FlatClassScan(const ClassificationSplitter& splitter_)
      : splitter(splitter_),
        outputs(splitter_.numOutputs),
        labels(splitter_.labels.memptr()),
        weights(splitter_.hasUnitWeights ? nullptr : splitter_.weights.memptr()) {
    offset.assign(outputs + 1, 0);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      offset[j + 1] = offset[j] + splitter_.nClassesPerOutput[j];
    }
  }

  void start(const NodeStats& node) {
    left.assign(offset[outputs], 0.0);
    right.assign(offset[outputs], 0.0);
    for (std::uint64_t j = 0; j < outputs && j < node.size(); ++j) {
      const std::uint64_t width = std::min<std::uint64_t>(node[j].size(), offset[j + 1] - offset[j]);
      std::copy(node[j].begin(), node[j].begin() + width, right.begin() + offset[j]);
    }
  }

  /// A checked read of the labels of the last position of the scan proves all of them.
  void proveRange(std::uint64_t end) const {
    if (outputs > 0) requireIndex(splitter.labels, outputs - 1, end);
  }

  void move(std::uint64_t i) {
    const double w = weights == nullptr ? 1.0 : static_cast<double>(weights[i]);
    const unsigned long* label = labels + i * outputs;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t k = offset[j] + label[j];
      right[k] -= w;
      left[k] += w;
    }
  }

  double scoreLeft(std::uint64_t, std::uint64_t) const { return score(left); }
  double scoreRight(std::uint64_t, std::uint64_t) const { return score(right); }

  void keepBest() {
    bestLeft = left;
    bestRight = right;
  }

  std::vector<NodeStats> bestPair() const { return {unflatten(bestLeft), unflatten(bestRight)}; }

 private:
  double score(const std::vector<double>& part) const {
    double total = 0.0;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t classes = offset[j + 1] - offset[j];
      if (classes == 0) continue;
      total += Impurity::ofOutput(part.data() + offset[j], classes);
    }
    return total;
  }

  NodeStats unflatten(const std::vector<double>& part) const {
    NodeStats stats(outputs);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      stats[j].assign(part.begin() + offset[j], part.begin() + offset[j + 1]);
    }
    return stats;
  }

  const ClassificationSplitter& splitter;
  std::uint64_t outputs;
  const unsigned long* labels;
  const float* weights;  // null with unit weights
  std::vector<std::uint64_t> offset;
  std::vector<double> left, right, bestLeft, bestRight;
};

/// FlatClassScan for one output of two classes: the class weights of both parts in registers.
template <typename Impurity>
class TwoClassScan {
 public:
  explicit TwoClassScan(const ClassificationSplitter& splitter_)
      : splitter(splitter_),
        labels(splitter_.labels.memptr()),
        weights(splitter_.hasUnitWeights ? nullptr : splitter_.weights.memptr()) {}

  void start(const NodeStats& node) {
    left0 = left1 = right0 = right1 = 0.0;
    if (!node.empty() && node[0].size() >= 1) right0 = node[0][0];
    if (!node.empty() && node[0].size() >= 2) right1 = node[0][1];
  }

  void proveRange(std::uint64_t end) const { requireIndex(splitter.labels, 0, end); }

  void move(std::uint64_t i) {
    const double w = weights == nullptr ? 1.0 : static_cast<double>(weights[i]);
    // Labels are 0 or 1 (training refuses others): select, rather than branch on, the class.
    if (labels[i] == 0) {
      right0 -= w;
      left0 += w;
    } else {
      right1 -= w;
      left1 += w;
    }
  }

  double scoreLeft(std::uint64_t, std::uint64_t) const { return Impurity::ofTwo(left0, left1); }
  double scoreRight(std::uint64_t, std::uint64_t) const { return Impurity::ofTwo(right0, right1); }

  /// Gini with unit weights: a part of weight s (its sample count, exact) has s * gini =
  /// s - (c0^2 + c1^2) / s, so the negated weighted child impurity is
  /// (c0^2 + c1^2) / s summed over both parts, minus the node's weight: two divisions instead
  /// of four. The sum is symmetric in the parts, so mirror-image ties stay ties.
  bool comparesProxy() const { return weights == nullptr && std::is_same_v<Impurity, FlatGini>; }
  double proxy(double leftWeight, double rightWeight) const {
    return (left0 * left0 + left1 * left1) / leftWeight +
           (right0 * right0 + right1 * right1) / rightWeight;
  }
  double bestScore(bool left, std::uint64_t, std::uint64_t) const {
    return left ? Impurity::ofTwo(best[0], best[1]) : Impurity::ofTwo(best[2], best[3]);
  }

  void keepBest() {
    best[0] = left0;
    best[1] = left1;
    best[2] = right0;
    best[3] = right1;
  }

  std::vector<NodeStats> bestPair() const {
    return {NodeStats{Stats{best[0], best[1]}}, NodeStats{Stats{best[2], best[3]}}};
  }

 private:
  const ClassificationSplitter& splitter;
  const unsigned long* labels;
  const float* weights;  // null with unit weights
  double left0 = 0.0, left1 = 0.0, right0 = 0.0, right1 = 0.0;
  double best[4] = {0.0, 0.0, 0.0, 0.0};
};

/// Scores nodes by the Gini impurity summed over outputs.
class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::gini(stats);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override {
    return findBestSplitFlat<FlatGini>(candidate, minLeafSize);
  }
};

/// Scores nodes by the base-2 entropy summed over outputs.
class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::entropy(stats);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override {
    return findBestSplitFlat<FlatEntropy>(candidate, minLeafSize);
  }
};

}  // namespace discretizers
