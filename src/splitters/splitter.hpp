#pragma once
// The splitter core: node statistics, the best-threshold scan over a sorted range, children.
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/split_candidate.hpp"

namespace discretizers {

/// Owns the statistics of every node of one univariate tree and searches a node (a range of
/// positions of the samples sorted by value) for its best threshold.
///
/// `values` and `weights` are non-owning references to rows in sorted order that must outlive
/// the splitter. What the statistics mean, how a sample moves between them, their impurity and
/// a node's prediction are left to the concrete splitters.
template <typename StatsT, typename Labels>
class Splitter {
 public:
  using NodeStatsT = std::vector<StatsT>;
  template <typename T>
  using RangeMap = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, T>>;

  Splitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
           std::uint64_t numOutputs_)
      : values(values_), weights(weights_), numOutputs(numOutputs_) {
    buildWeightPrefix();
  }
  virtual ~Splitter() = default;

  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual Labels predict(const UnivariateSplitCandidate& candidate) = 0;
  /// Criterion value of statistics describing positions first ... last.
  virtual double score(const NodeStatsT& stats, std::uint64_t first, std::uint64_t last) = 0;
  virtual double score(const UnivariateSplitCandidate& candidate) = 0;

  /// Searches the node for its best threshold. On success fills the split fields of
  /// `candidate`, records both parts' statistics and returns true; otherwise returns false and
  /// leaves `candidate` unchanged. Allocates nothing per scanned position: the two parts'
  /// statistics are updated in place and copied only when a position improves on the best.
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) {
    NodeStatsT left = makeEmptyStats();
    NodeStatsT right = getStats(candidate);

    // count < 2 * minLeafSize, written so that a huge minLeafSize cannot wrap around. Only a
    // weight <= 0 stops the search: a NaN weight goes on, and its NaN scores replace the best.
    if (candidate.count / 2 < minLeafSize || candidate.weight <= 0.0) return false;
    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    if (begin + 1 > end) return false;
    // One bounds-tested read of the last position proves every position of the scan in range
    // (values, weights and the weight prefix), so the loop below uses unchecked access.
    [[maybe_unused]] const float& lastValue = values(end);
    [[maybe_unused]] const float& lastWeight = weights(end);

    const double totalWeight = weightPrefix.empty() ? 0.0 : weightPrefix.back();
    UnivariateSplitCandidate result = candidate;
    NodeStatsT bestLeft;
    NodeStatsT bestRight;
    for (std::uint64_t c = begin + 1; c <= end; ++c) {
      const std::uint64_t i = c - 1;
      const float valueRight = values[c];
      const float valueLeft = values[i];
      if (!std::isfinite(static_cast<double>(valueRight))) break;
      // Every scanned sample moves, eligible position or not.
      moveSample(right, left, i);
      if (c - begin < minLeafSize) continue;
      const std::uint64_t rightCount = end + 1 - c;
      if (rightCount < minLeafSize) break;  // the right part only shrinks from here
      if (!std::isfinite(static_cast<double>(valueLeft))) {
        throw std::runtime_error("NaN value passed to findBestSplit");
      }
      // Neighbours closer than 1e-7 are never separated. The sum and the comparison are done
      // in single precision, with the float nearest to 1e-7.
      const float shifted = valueLeft + 1e-7f;
      if (!(valueRight > shifted)) continue;

      const double leftWeight = weightPrefix[c] - weightPrefix[begin];
      const double rightWeight = weightPrefix[end + 1] - weightPrefix[c];
      const double leftScore = score(left, begin, i);
      const double rightScore = score(right, c, end);
      const double value = -rightWeight * rightScore - leftScore * leftWeight;
      // Ties keep the leftmost position; a NaN value is not <= best and replaces it.
      if (value <= best) continue;

      // The midpoint of two floats is exact in double; it can only equal the right value when
      // the two are adjacent in double, and then the left value is the threshold.
      double threshold = 0.5 * static_cast<double>(valueLeft) + 0.5 * static_cast<double>(valueRight);
      if (threshold == static_cast<double>(valueRight)) threshold = static_cast<double>(valueLeft);
      result.threshold = threshold;
      result.leftBegin = begin;
      result.leftEnd = i;
      result.rightBegin = c;
      result.rightEnd = end;
      result.leftCount = c - begin;
      result.rightCount = rightCount;
      result.leftWeight = leftWeight;
      result.rightWeight = rightWeight;
      result.leftImpurity = leftScore;
      result.rightImpurity = rightScore;
      bestLeft = left;
      bestRight = right;
      const double nodeWeight = candidate.weight;
      const double share = (totalWeight > 0.0)
                               ? nodeWeight / totalWeight
                               : static_cast<double>(candidate.count) /
                                     static_cast<double>(values.n_elem);
      result.gain = share * (candidate.impurity - (leftWeight / nodeWeight * leftScore +
                                                   rightWeight / nodeWeight * rightScore));
      best = value;
      found = true;
    }
    if (!found) return false;
    candidate = result;
    std::vector<NodeStatsT>& pair = bestSplitStats[begin][end];
    pair.clear();
    pair.push_back(std::move(bestLeft));
    pair.push_back(std::move(bestRight));
    return true;
  }

  /// Statistics of the node; a reference into the splitter's map.
  virtual NodeStatsT& getStats(const UnivariateSplitCandidate& candidate) {
    auto outer = nodeStats.find(candidate.begin);
    if (outer != nodeStats.end()) {
      auto inner = outer->second.find(candidate.end);
      if (inner != outer->second.end()) return inner->second;
    }
    throw std::runtime_error("stats for the given split partition does not exist");
  }

  /// Statistics of an empty set of samples.
  virtual NodeStatsT makeEmptyStats() { return NodeStatsT(numOutputs, StatsT{0.0}); }

  /// Moves the sample at position `sample` from `from` to `to`.
  virtual void moveSample(NodeStatsT& from, NodeStatsT& to, std::uint64_t sample) = 0;

  /// The two children of a node whose best split has been found: right child first.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate) {
    auto outer = bestSplitStats.find(candidate.begin);
    if (outer == bestSplitStats.end()) {
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    }
    auto inner = outer->second.find(candidate.end);
    if (inner == outer->second.end() || inner->second.size() != 2) {
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    }
    auto child = [&candidate](std::uint64_t begin, std::uint64_t end, std::uint64_t count,
                              double weight, double impurity, double upperBound) {
      UnivariateSplitCandidate node;
      node.depth = candidate.depth + 1;
      node.begin = begin;
      node.end = end;
      node.count = count;
      node.weight = weight;
      node.impurity = impurity;
      node.upperBound = upperBound;
      return node;
    };
    // The right part keeps the parent's upper edge; the left part ends at the threshold.
    const UnivariateSplitCandidate right =
        child(candidate.rightBegin, candidate.rightEnd, candidate.rightCount,
              candidate.rightWeight, candidate.rightImpurity, candidate.upperBound);
    const UnivariateSplitCandidate left =
        child(candidate.leftBegin, candidate.leftEnd, candidate.leftCount, candidate.leftWeight,
              candidate.leftImpurity, candidate.threshold);

    std::vector<NodeStatsT>& pair = inner->second;
    nodeStats[left.begin][left.end] = std::move(pair[0]);
    nodeStats[right.begin][right.end] = std::move(pair[1]);
    pair[0].clear();
    pair[1].clear();
    return {right, left};
  }

  /// weightPrefix[i + 1] = weightPrefix[i] + weights[i], accumulated in double.
  void buildWeightPrefix() {
    const std::uint64_t n = weights.n_elem;
    weightPrefix.assign(n + 1, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
      weightPrefix[i + 1] = weightPrefix[i] + static_cast<double>(weights[i]);
    }
  }

  /// Feature value of each position, ascending.
  const arma::Row<float>& values;
  /// Sample weight of each position.
  const arma::Row<float>& weights;
  /// Number of outputs (rows of the labels or targets).
  std::uint64_t numOutputs;
  /// Per node (begin, end), the statistics {left, right} of its best split.
  RangeMap<std::vector<NodeStatsT>> bestSplitStats;
  /// Per node (begin, end), its statistics.
  RangeMap<NodeStatsT> nodeStats;
  /// Cumulative weights, n + 1 entries starting at 0.
  std::vector<double> weightPrefix;

 protected:
  /// Creates the root record for positions 0 ... n - 1 with the given impurity.
  UnivariateSplitCandidate rootRecord(std::uint64_t n) const {
    UnivariateSplitCandidate root;
    root.upperBound = std::numeric_limits<double>::infinity();
    root.begin = 0;
    root.end = n - 1;  // wraps for n = 0, exactly as the unsigned range arithmetic implies
    root.count = n;
    root.weight = weightPrefix.at(n) - weightPrefix.at(0);
    return root;
  }
};

}  // namespace discretizers
