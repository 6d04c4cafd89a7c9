#pragma once
// The node record of the categorical tree.
#include <cstdint>
#include <vector>

#include "tree/gain_order.hpp"

namespace discretizers {

/// One node of the categorical tree: a list of training samples and the indicator features it
/// may still split on, and, once `findBestSplit` has succeeded, the best split of that list.
/// Held by value (frontier, node map, children vector). `gain`, `splitFeature`,
/// `presentSamples` and `absentSamples` are empty or zero until a split has been found.
struct CategoricalSplitCandidate {
  /// 0 for the root, parent depth + 1 for a child.
  std::uint64_t depth = 0;
  /// Index of the node's routing record: 0 for the root, assigned by the discretizer to a rest
  /// child when its parent is split; a present child keeps 0, which nothing reads.
  std::uint64_t nodeId = 0;
  /// Training samples of the node (columns of X), in the order of the parent.
  std::vector<unsigned long> samples;
  /// Indicator features (rows of X) the node may still split on.
  std::vector<unsigned long> candidateFeatures;
  /// Number of entries of `samples`.
  std::uint64_t count = 0;
  /// Sum of the samples' weights, widened to double and added in sample order.
  double weight = 0.0;
  /// The splitter's score of `samples`.
  double impurity = 0.0;
  /// Impurity decrease of the best split found; 0 when none was found.
  double gain = 0.0;
  /// Indicator feature of the best split.
  std::uint64_t splitFeature = 0;
  /// Samples whose value of `splitFeature` is >= 0.5, in the order of `samples`.
  std::vector<unsigned long> presentSamples;
  /// The other samples (value < 0.5 or NaN), in the order of `samples`.
  std::vector<unsigned long> absentSamples;
  /// True for a present child: a leaf by construction, never searched or split.
  bool terminal = false;
  /// Set by a successful `findBestSplit`: the two sides' weights and impurities below are
  /// those of `presentSamples` and `absentSamples` (the search has computed them already, and
  /// `makeChildren` takes them instead of scoring both lists again).
  bool sidesScored = false;
  double presentWeight = 0.0;
  double absentWeight = 0.0;
  double presentImpurity = 0.0;
  double absentImpurity = 0.0;

  /// Orders candidates by `gain` alone, in the weak order of doubles with signed NaNs; equal
  /// gains are not less in either direction.
  bool operator<(const CategoricalSplitCandidate& other) const {
    return gainLess(gain, other.gain);
  }
};

}  // namespace discretizers
