#pragma once
// Absolute-error splitter: impurity is the weighted mean absolute deviation of the targets from
// their weighted median (summed over outputs), the prediction is the weighted median.
#include <armadillo>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/running_median.hpp"
#include "splitters/splitter.hpp"
#include "splitters/wavelet_tree.hpp"

namespace discretizers {

/// Neither the median nor the absolute deviation can be updated by moving one sample between two
/// sets of statistics, so this splitter keeps no node statistics: `moveSample` does nothing and
/// `getStats` hands out the same empty statistics for every node.
///
/// The search instead keeps, per output, the node's positions in target order (`byTarget`: the
/// segment begin ... end of every node of the tree holds that node's positions sorted by target,
/// ties by position, and splitting a node partitions its segment stably). One scan of a node
/// groups its targets by value, adds the positions one by one from the right end and then from
/// the left end into a `RunningMedian`, and reads both parts' deviations at every position in
/// O(1) amortised. Nothing of this outlives the splitter.
///
/// Requirements: at most 2^31 - 1 positions (see `checkAbsoluteErrorSampleCount`) and finite
/// targets; both are checked by training before a splitter is built. A node of weight <= 0
/// scores 0 and predicts 0.0 per output.
class AbsoluteErrorSplitter final : public Splitter<Stats, std::vector<float>> {
 public:
  using Base = Splitter<Stats, std::vector<float>>;

  /// A target row whose length differs from the weights' throws std::invalid_argument
  /// "WaveletTreeMAE: weights length must match arr length".
  AbsoluteErrorSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                        const arma::Mat<float>& targets_);

  /// Empty statistics: `numOutputs` empty vectors.
  NodeStats makeEmptyStats() override { return NodeStats(numOutputs); }

  /// The shared empty statistics, whatever the node; never fails.
  NodeStats& getStats(const UnivariateSplitCandidate&) override { return emptyStats; }

  /// Nothing to move: scores come from the targets of the range.
  void moveSample(NodeStats&, NodeStats&, std::uint64_t) override {}

  /// Root over all positions; stores nothing in `nodeStats`.
  UnivariateSplitCandidate makeRoot() override;

  /// Sum over outputs of the mean absolute deviation from the weighted median over positions
  /// first ... last; the statistics are ignored. An invalid range (reversed, past the end or
  /// beyond 32-bit positions) scores 0.
  double score(const NodeStats&, std::uint64_t first, std::uint64_t last) override;

  double score(const UnivariateSplitCandidate& candidate) override {
    return score(emptyStats, candidate.begin, candidate.end);
  }

  /// Weighted median of each output over the node, narrowed to float; 0.0 for a node of
  /// weight <= 0.
  std::vector<float> predict(const UnivariateSplitCandidate& candidate) override;

  /// The search of the base class with both parts' deviations read from two running-median
  /// sweeps over the node.
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override;

  /// Targets in sorted order, one row per output.
  const arma::Mat<float>& targets;
  /// Number of outputs.
  std::uint64_t numOutputs;
  /// What `getStats` returns for every node.
  NodeStats emptyStats;

 private:
  /// Median and deviation of output j over positions first ... last, whose positions in target
  /// order are `ordered`.
  RunningMedian::Answer rangeAnswer(std::uint64_t j, const std::uint32_t* ordered,
                                    std::uint64_t first, std::uint64_t last);
  /// Median and deviation of output j over positions first ... last, from the node segment
  /// when the range is one, else from a sorted copy of the range.
  RunningMedian::Answer answerOf(std::uint64_t j, std::uint64_t first, std::uint64_t last);
  /// Makes byTarget's segment first ... last hold exactly those positions in target order, by
  /// splitting the segments that contain it; false when the range is not a node of the tree
  /// grown so far.
  bool ensureSegment(std::uint64_t first, std::uint64_t last);
  /// Groups output j's targets of the node by value (its positions in target order are
  /// `ordered`), filling `groupOf` for positions first ... last and the groups' values.
  void groupNode(std::uint64_t j, const std::uint32_t* ordered, std::uint64_t first,
                 std::uint64_t last);
  /// Weight of positions first ... last as the base search takes it.
  double rangeWeight(std::uint64_t first, std::uint64_t last) const {
    return weightBetween(first, last + 1);
  }

  /// Per output, the n positions, each node's segment in target order.
  std::vector<std::vector<std::uint32_t>> byTarget;
  /// The node segments of byTarget: begin -> end.
  std::map<std::uint64_t, std::uint64_t> segments;
  /// Scratch of one node scan, reused: group of each position of the node (by position - first),
  /// the groups, and both parts' scores by position.
  std::vector<std::uint32_t> groupOf;
  ValueGroups valueGroups;
  /// Number of groups of the node being scanned.
  std::uint64_t groupCount = 0;
  std::vector<double> leftScores;
  std::vector<double> rightScores;
};

}  // namespace discretizers
