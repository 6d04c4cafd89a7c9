#pragma once
// The node record of the univariate tree.
#include <cstdint>

#include "tree/gain_order.hpp"

namespace discretizers {

/// One node of the univariate tree: a contiguous range of positions of the samples sorted by
/// value, and, once `findBestSplit` has succeeded, the best threshold split of that range.
/// Nineteen eight-byte fields held by value; fields `gain`, `threshold` and `leftBegin` onwards
/// are zero until a split has been found.
struct UnivariateSplitCandidate {
  /// 0 for the root, parent depth + 1 for a child.
  std::uint64_t depth = 0;
  /// First position of the node.
  std::uint64_t begin = 0;
  /// Last position of the node (inclusive).
  std::uint64_t end = 0;
  /// Number of samples, end - begin + 1.
  std::uint64_t count = 0;
  /// Total sample weight of the node.
  double weight = 0.0;
  /// Criterion value of the node.
  double impurity = 0.0;
  /// Normalised impurity decrease of the best split found.
  double gain = 0.0;
  /// Samples with value <= threshold go left.
  double threshold = 0.0;
  /// Upper edge of the value interval of the node: +infinity for the root, the parent's
  /// threshold for a left child, the parent's upper bound for a right child.
  double upperBound = 0.0;
  /// First position of the left part (equals `begin`).
  std::uint64_t leftBegin = 0;
  /// Last position of the left part.
  std::uint64_t leftEnd = 0;
  /// First position of the right part (leftEnd + 1).
  std::uint64_t rightBegin = 0;
  /// Last position of the right part (equals `end`).
  std::uint64_t rightEnd = 0;
  /// Number of samples left.
  std::uint64_t leftCount = 0;
  /// Number of samples right.
  std::uint64_t rightCount = 0;
  /// Total weight left.
  double leftWeight = 0.0;
  /// Total weight right.
  double rightWeight = 0.0;
  /// Criterion value of the left part.
  double leftImpurity = 0.0;
  /// Criterion value of the right part.
  double rightImpurity = 0.0;

  /// Orders candidates by gain alone (weak order of doubles, signed NaNs at the ends).
  bool operator<(const UnivariateSplitCandidate& other) const { return gainLess(gain, other.gain); }
};

static_assert(sizeof(UnivariateSplitCandidate) == 19 * 8, "nineteen eight-byte fields");

}  // namespace discretizers
