#pragma once
// Squared-error splitter: weighted first and second moments, weighted variance, weighted mean.
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "splitters/criterion.hpp"
#include "splitters/paired_division.hpp"
#include "splitters/splitter.hpp"
#include "splitters/target_offset.hpp"

namespace discretizers {

class SquaredErrorSplitter;

/// The two parts of a node during one scan: {S1, S2} of every output laid end to end, one array
/// per part. Scores are Criterion::squaredError's operations in the same order.
class FlatMomentScan {
 public:
  explicit FlatMomentScan(const SquaredErrorSplitter& splitter_);

  void start(const NodeStats& node) {
    left.assign(2 * outputs, 0.0);
    right.assign(2 * outputs, 0.0);
    for (std::uint64_t j = 0; j < outputs && j < node.size(); ++j) {
      widths[j] = node[j].size();
      for (std::uint64_t m = 0; m < 2 && m < node[j].size(); ++m) right[2 * j + m] = node[j][m];
    }
    nodeSecondMoment = outputs > 0 ? right[1] : 0.0;
  }

  void proveRange(std::uint64_t end) const;

  void move(std::uint64_t i) {
    const double w = weights == nullptr ? 1.0 : static_cast<double>(weights[i]);
    const float* target = targets + i * outputs;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const double y = static_cast<double>(target[j]) - offsets[j];
      const double a = w * y;
      right[2 * j] -= a;
      left[2 * j] += a;
      const double b = a * y;
      right[2 * j + 1] -= b;
      left[2 * j + 1] += b;
    }
  }

  double scoreLeft(std::uint64_t first, std::uint64_t last) const {
    return score(left, first, last);
  }
  double scoreRight(std::uint64_t first, std::uint64_t last) const {
    return score(right, first, last);
  }

  void keepBest() {
    bestLeft = left;
    bestRight = right;
  }

  /// One output with unit weights: a part of weight W (its count, exact) has
  /// W * squared error = S2 - S1^2 / W, so the compared value (the negated weighted child
  /// impurity) is S1^2 / W summed over both parts minus both parts' S2: two divisions instead
  /// of four (see `Splitter::scanBestSplit`). Bound: every magnitude in both computations is at
  /// most about twice the node's S2 (S1^2 / W <= S2), the estimate rounds within 5 u S2 and the
  /// compared value within 10 u S2 (u = DBL_EPSILON / 2); the margin is four times their sum.
  bool estimates() const { return weights == nullptr && outputs == 1 && widths[0] == 2; }
  double estimate(double leftWeight, double rightWeight) const;
  double estimateMargin(std::uint64_t) const {
    return 32.0 * std::numeric_limits<double>::epsilon() * std::fabs(nodeSecondMoment);
  }
  double bestScore(bool isLeft, std::uint64_t first, std::uint64_t last) const {
    return score(isLeft ? bestLeft : bestRight, first, last);
  }

  std::vector<NodeStats> bestPair() const { return {unflatten(bestLeft), unflatten(bestRight)}; }

 private:
  double score(const std::vector<double>& part, std::uint64_t first, std::uint64_t last) const;

  NodeStats unflatten(const std::vector<double>& part) const {
    NodeStats stats(outputs);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      stats[j].assign(part.begin() + 2 * j, part.begin() + 2 * j + 2);
    }
    return stats;
  }

  const SquaredErrorSplitter& splitter;
  std::uint64_t outputs;
  const float* targets;
  const double* offsets;
  const float* weights;  // null with unit weights
  std::vector<std::uint64_t> widths;
  std::vector<double> left, right, bestLeft, bestRight;
  double nodeSecondMoment = 0.0;  // S2 of the first output over the node
};

/// Node statistics are, per output, {S1 = sum w*(y - c), S2 = sum w*(y - c)^2} with c the output's
/// entry of `offsets` (see target_offset.hpp); the impurity is the weighted variance summed over
/// outputs and the prediction the weighted mean. `leafStats` gives {sum w*y, sum w*y*y}.
class SquaredErrorSplitter final : public Splitter<Stats, std::vector<float>> {
 public:
  using Base = Splitter<Stats, std::vector<float>>;

  SquaredErrorSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                       const arma::Mat<float>& targets_)
      : Base(values_, weights_, targets_.n_rows),
        targets(targets_),
        numOutputs(targets_.n_rows),
        offsets(target_offset::offsetsFor(targets_)) {}

  NodeStats makeEmptyStats() override { return NodeStats(numOutputs, Stats{0.0, 0.0}); }

  void moveSample(NodeStats& from, NodeStats& to, std::uint64_t sample) override {
    if (!hasUnitWeights) requireIndex(weights, sample);
    const double w = weightAt(sample);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const double y = static_cast<double>(targets(j, sample)) - offsets[j];
      const double a = w * y;
      from[j][0] -= a;
      to[j][0] += a;
      const double b = a * y;
      from[j][1] -= b;
      to[j][1] += b;
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::uint64_t n = targets.n_cols;
    if (!hasUnitWeights && n > 0) requireIndex(weights, n - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = weightAt(i);
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        const double y = static_cast<double>(targets(j, i)) - offsets[j];
        const double a = w * y;
        stats[j][0] += a;
        stats[j][1] += y * a;
      }
    }
    UnivariateSplitCandidate root = rootRecord(n);
    NodeStats& stored = nodeStats(0, n - 1);
    stored = std::move(stats);
    root.impurity = score(stored, 0, n - 1);
    return root;
  }

  double score(const NodeStats& stats, std::uint64_t first, std::uint64_t last) override {
    if (last < first) return Criterion::squaredError(stats, 0.0);
    if (hasUnitWeights) {
      requireIndex(values, last);
      return Criterion::squaredError(stats, weightBetween(first, last + 1));
    }
    static_cast<void>(weightPrefix.at(last + 1));  // the bounds test of the prefix
    static_cast<void>(weightPrefix.at(first));
    return Criterion::squaredError(stats, weightBetween(first, last + 1));
  }

  /// The search on flat moment arrays, the squared error inlined; one output keeps both parts'
  /// moments in four scalars.
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override;

  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.begin, candidate.end);
  }

  /// Weighted mean of each output. A node of weight <= 0 has no mean and is refused.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override {
    if (candidate.weight <= 0.0) {
      throw std::runtime_error("Not possible to have a partition of weight 0 for a decision tree");
    }
    const NodeStats& stats = getStats(candidate);
    std::vector<float> result(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      result[j] =
          static_cast<float>(target_offset::mean(stats[j][0], offsets[j], candidate.weight));
    }
    return result;
  }

  /// {sum w*y, sum w*y*y} of each output over the leaf.
  NodeStats leafStats(const UnivariateSplitCandidate& candidate) override {
    const NodeStats& stats = getStats(candidate);
    NodeStats result;
    result.reserve(stats.size());
    for (std::uint64_t j = 0; j < stats.size(); ++j) {
      result.push_back(target_offset::unshifted(stats[j], offsets.at(j), candidate.weight));
    }
    return result;
  }

  /// Targets in sorted order, one row per output.
  const arma::Mat<float>& targets;
  /// Number of outputs.
  std::uint64_t numOutputs;
  /// Per output, the value the moments are taken about (see target_offset.hpp).
  std::vector<double> offsets;
};

inline FlatMomentScan::FlatMomentScan(const SquaredErrorSplitter& splitter_)
    : splitter(splitter_),
      outputs(splitter_.numOutputs),
      targets(splitter_.targets.memptr()),
      offsets(splitter_.offsets.data()),
      weights(splitter_.hasUnitWeights ? nullptr : splitter_.weights.memptr()),
      widths(splitter_.numOutputs, 2) {}

inline double FlatMomentScan::estimate(double leftWeight, double rightWeight) const {
  return sumOfQuotients(left[0] * left[0], leftWeight, right[0] * right[0], rightWeight) -
         (left[1] + right[1]);
}

inline void FlatMomentScan::proveRange(std::uint64_t end) const {
  if (outputs > 0) requireIndex(splitter.targets, outputs - 1, end);
}

inline double FlatMomentScan::score(const std::vector<double>& part, std::uint64_t first,
                                    std::uint64_t last) const {
  // Criterion::squaredError over the range's weight; outputs whose statistics hold fewer than
  // two moments are skipped as it skips them.
  const double weight = splitter.weightBetween(first, last + 1);
  if (weight <= 0.0) return 0.0;
  double total = 0.0;
  for (std::uint64_t j = 0; j < outputs; ++j) {
    if (widths[j] < 2) continue;
    const double s1 = part[2 * j];
    const double s2 = part[2 * j + 1];
    const double mean = s1 / weight;
    total += ((s2 - (mean + mean) * s1) + mean * (weight * mean)) / weight;
  }
  return total;
}

/// FlatMomentScan for one output: {S1, S2} of both parts in registers, the same operations.
class OneMomentScan {
 public:
  explicit OneMomentScan(const SquaredErrorSplitter& splitter_)
      : splitter(splitter_),
        targets(splitter_.targets.memptr()),
        offset(splitter_.offsets.at(0)),
        weights(splitter_.hasUnitWeights ? nullptr : splitter_.weights.memptr()) {}

  void start(const NodeStats& node) {
    left1 = left2 = right1 = right2 = 0.0;
    width = node.empty() ? 0 : node[0].size();
    if (width >= 1) right1 = node[0][0];
    if (width >= 2) right2 = node[0][1];
    nodeSecondMoment = right2;
  }

  void proveRange(std::uint64_t end) const { requireIndex(splitter.targets, 0, end); }

  void move(std::uint64_t i) {
    const double w = weights == nullptr ? 1.0 : static_cast<double>(weights[i]);
    const double y = static_cast<double>(targets[i]) - offset;
    const double a = w * y;
    right1 -= a;
    left1 += a;
    const double b = a * y;
    right2 -= b;
    left2 += b;
  }

  double scoreLeft(std::uint64_t first, std::uint64_t last) const {
    return score(left1, left2, first, last);
  }
  double scoreRight(std::uint64_t first, std::uint64_t last) const {
    return score(right1, right2, first, last);
  }

  void keepBest() {
    best[0] = left1;
    best[1] = left2;
    best[2] = right1;
    best[3] = right2;
  }

  /// As FlatMomentScan's.
  bool estimates() const { return weights == nullptr && width == 2; }
  double estimate(double leftWeight, double rightWeight) const {
    return sumOfQuotients(left1 * left1, leftWeight, right1 * right1, rightWeight) -
           (left2 + right2);
  }
  double estimateMargin(std::uint64_t) const {
    return 32.0 * std::numeric_limits<double>::epsilon() * std::fabs(nodeSecondMoment);
  }
  double bestScore(bool isLeft, std::uint64_t first, std::uint64_t last) const {
    return isLeft ? score(best[0], best[1], first, last) : score(best[2], best[3], first, last);
  }

  std::vector<NodeStats> bestPair() const {
    return {NodeStats{Stats{best[0], best[1]}}, NodeStats{Stats{best[2], best[3]}}};
  }

 private:
  double score(double s1, double s2, std::uint64_t first, std::uint64_t last) const {
    const double weight = splitter.weightBetween(first, last + 1);
    if (weight <= 0.0 || width < 2) return 0.0;
    const double mean = s1 / weight;
    // Criterion::squaredError of one output: its total starts at 0.0 (which also turns a -0.0
    // term into +0.0).
    return 0.0 + ((s2 - (mean + mean) * s1) + mean * (weight * mean)) / weight;
  }

  const SquaredErrorSplitter& splitter;
  const float* targets;
  double offset;
  const float* weights;  // null with unit weights
  std::uint64_t width = 2;
  double nodeSecondMoment = 0.0;  // S2 over the node
  double left1 = 0.0, left2 = 0.0, right1 = 0.0, right2 = 0.0;
  double best[4] = {0.0, 0.0, 0.0, 0.0};
};

inline bool SquaredErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate,
                                                std::uint64_t minLeafSize) {
  if (numOutputs == 1) {
    OneMomentScan scan(*this);
    return scanBestSplit(candidate, minLeafSize, scan);
  }
  FlatMomentScan scan(*this);
  return scanBestSplit(candidate, minLeafSize, scan);
}

}  // namespace discretizers
