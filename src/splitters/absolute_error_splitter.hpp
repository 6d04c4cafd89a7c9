#pragma once
// Absolute-error splitter: impurity is the weighted mean absolute deviation of the targets from
// their weighted median (summed over outputs), the prediction is the weighted median.
#include <armadillo>
#include <cstdint>
#include <limits>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/splitter.hpp"
#include "splitters/wavelet_tree.hpp"

namespace discretizers {

/// Neither the median nor the absolute deviation can be updated one sample at a time, so this
/// splitter keeps no node statistics: `moveSample` does nothing, `getStats` hands out the same
/// empty statistics for every node, and `score` and `predict` ask one wavelet tree per output
/// about the node's position range directly, in O(log sigma) per output.
///
/// Requirements: at most 2^31 - 1 positions (see `checkAbsoluteErrorSampleCount`) and finite
/// targets; both are checked by training before a splitter is built. A node of weight <= 0
/// scores 0 and predicts 0.0 per output; nothing here throws after construction.
class AbsoluteErrorSplitter final : public Splitter<Stats, std::vector<float>> {
 public:
  using Base = Splitter<Stats, std::vector<float>>;

  /// Builds one tree per target row over that row and the weights. A target row whose length
  /// differs from the weights' throws std::invalid_argument
  /// "WaveletTreeMAE: weights length must match arr length".
  AbsoluteErrorSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                        const arma::Mat<float>& targets_)
      : Base(values_, weights_, targets_.n_rows),
        targets(targets_),
        numOutputs(targets_.n_rows),
        emptyStats(targets_.n_rows) {
    trees.reserve(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const arma::Row<float> target = targets.row(j);
      trees.emplace_back(target, weights);
    }
  }

  /// Empty statistics: `numOutputs` empty vectors.
  NodeStats makeEmptyStats() override { return NodeStats(numOutputs); }

  /// The shared empty statistics, whatever the node; never fails.
  NodeStats& getStats(const UnivariateSplitCandidate&) override { return emptyStats; }

  /// Nothing to move: scores come from the trees.
  void moveSample(NodeStats&, NodeStats&, std::uint64_t) override {}

  /// Root over all positions; stores nothing in `nodeStats`.
  UnivariateSplitCandidate makeRoot() override {
    const std::uint64_t n = targets.n_cols;
    UnivariateSplitCandidate root = rootRecord(n);
    root.impurity = score(emptyStats, 0, n - 1);
    return root;
  }

  /// Sum over outputs of the mean absolute deviation from the weighted median over positions
  /// first ... last; the statistics are ignored.
  double score(const NodeStats&, std::uint64_t first, std::uint64_t last) override {
    const int l = toPosition(first);
    const int r = toPosition(last);
    double total = 0.0;
    for (const WaveletTreeMAE& tree : trees) total += tree.quantileStatsForMedian(l, r).mae;
    return total;
  }

  double score(const UnivariateSplitCandidate& candidate) override {
    return score(emptyStats, candidate.begin, candidate.end);
  }

  /// Weighted median of each output over the node, narrowed to float; 0.0 for a node of
  /// weight <= 0.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override {
    const int l = toPosition(candidate.begin);
    const int r = toPosition(candidate.end);
    std::vector<float> result(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      result[j] = static_cast<float>(trees[j].quantileStatsForMedian(l, r).median);
    }
    return result;
  }

  /// Targets in sorted order, one row per output.
  const arma::Mat<float>& targets;
  /// Number of outputs.
  std::uint64_t numOutputs;
  /// One tree per output; tree position i is splitter position i.
  std::vector<WaveletTreeMAE> trees;
  /// What `getStats` returns for every node.
  NodeStats emptyStats;

 private:
  /// A position as the trees take it. Positions beyond the 32-bit range (which construction
  /// rules out for real nodes, and the wrapped end of an empty root) become -1, an invalid
  /// range whose answer is empty, rather than wrapping onto some valid position.
  static int toPosition(std::uint64_t p) {
    return p <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(p)
                                                                            : -1;
  }
};

}  // namespace discretizers
