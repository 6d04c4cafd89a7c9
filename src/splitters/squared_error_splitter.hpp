#pragma once
// Squared-error splitter: weighted first and second moments, weighted variance, weighted mean.
#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "splitters/criterion.hpp"
#include "splitters/splitter.hpp"

namespace discretizers {

/// Node statistics are, per output, {S1 = sum w*y, S2 = sum w*y*y}; the impurity is the
/// weighted variance summed over outputs and the prediction the weighted mean.
class SquaredErrorSplitter final : public Splitter<Stats, std::vector<float>> {
 public:
  using Base = Splitter<Stats, std::vector<float>>;

  SquaredErrorSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                       const arma::Mat<float>& targets_)
      : Base(values_, weights_, targets_.n_rows), targets(targets_), numOutputs(targets_.n_rows) {}

  NodeStats makeEmptyStats() override { return NodeStats(numOutputs, Stats{0.0, 0.0}); }

  void moveSample(NodeStats& from, NodeStats& to, std::uint64_t sample) override {
    const double w = static_cast<double>(weights(sample));
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const double y = static_cast<double>(targets(j, sample));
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
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(weights(i));
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        const double y = static_cast<double>(targets(j, i));
        const double a = w * y;
        stats[j][0] += a;
        stats[j][1] += y * a;
      }
    }
    UnivariateSplitCandidate root = rootRecord(n);
    NodeStats& stored = nodeStats[0][n - 1];
    stored = std::move(stats);
    root.impurity = score(stored, 0, n - 1);
    return root;
  }

  double score(const NodeStats& stats, std::uint64_t first, std::uint64_t last) override {
    if (last < first) return Criterion::squaredError(stats, 0.0);
    return Criterion::squaredError(stats, weightPrefix.at(last + 1) - weightPrefix.at(first));
  }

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
      result[j] = static_cast<float>(stats[j][0] / candidate.weight);
    }
    return result;
  }

  /// Targets in sorted order, one row per output.
  const arma::Mat<float>& targets;
  /// Number of outputs.
  std::uint64_t numOutputs;
};

}  // namespace discretizers
