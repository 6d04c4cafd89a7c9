#pragma once
// Generic tree growth: pops candidates from a frontier, applies the impurity, gain and depth
// tests and asks the discretizer's callbacks for the split search and the children.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "discretizers/types.hpp"
#include "tree/frontiers.hpp"

namespace discretizers {

/// Grows one tree over node records of type `Candidate` (which must expose `depth`, `impurity`,
/// `gain` and `operator<`). The builder records nothing itself: the tree exists only in what
/// the callbacks keep.
template <typename Candidate>
class TreeBuilder {
 public:
  /// Handed unchanged to the split test.
  std::uint64_t minLeafSize = 1;
  /// Smallest gain for which a popped node is split (with `epsilon` of tolerance).
  double minGainSplit = 0.0;
  /// Nodes at this depth or deeper are never split; 0 means no limit.
  std::uint64_t maxDepth = 0;
  /// Growth stops once the tree has this many leaves; 0 means no limit and a depth-first stack.
  std::uint64_t maxLeafNodes = 0;
  /// Impurity tolerance, always 2^-52.
  double epsilon = kEpsilon;
  /// Called before each node is taken from the frontier; may throw to abort the growth.
  Checkpoint checkpoint;

  TreeBuilder(std::uint64_t minLeafSize_, double minGainSplit_, std::uint64_t maxDepth_,
              std::uint64_t maxLeafNodes_)
      : minLeafSize(minLeafSize_),
        minGainSplit(minGainSplit_),
        maxDepth(maxDepth_),
        maxLeafNodes(maxLeafNodes_) {}

  void buildTree(Candidate& root, std::function<bool(Candidate&, unsigned long)> shouldSplit,
                 std::function<std::vector<Candidate>(Candidate&)> makeChildrenFn,
                 std::function<void(Candidate&, std::vector<Candidate>&)> onChildren) {
    // The frontier lives for this call only; the unique_ptr releases it on every way out.
    std::unique_ptr<frontiers::IFrontier<Candidate>> frontier;
    if (maxLeafNodes != 0) {
      frontier = std::make_unique<frontiers::Heap<Candidate>>();
    } else {
      frontier = std::make_unique<frontiers::Stack<Candidate>>();
    }

    std::uint64_t leaves = 0;
    // A root that is pure (or NaN) is never searched; the root ignores maxDepth.
    if (root.impurity > epsilon && shouldSplit(root, minLeafSize)) {
      frontier->push(root);
      leaves = 1;
    }

    while (!frontier->empty()) {
      // Unsigned wrap-around: with maxLeafNodes == 0 the left side is 2^64 - 1.
      if (maxLeafNodes - 1 < leaves) break;
      if (checkpoint) checkpoint();
      Candidate node = frontier->take();
      if (epsilon >= node.impurity) continue;
      if (minGainSplit > epsilon + node.gain) continue;  // a NaN gain does not drop the node
      if (maxDepth != 0 && node.depth >= maxDepth) continue;

      std::vector<Candidate> children = makeChildrenFn(node);
      onChildren(node, children);
      leaves = leaves + children.size() - 1;
      for (Candidate& child : children) {
        if (!(child.impurity > epsilon)) continue;
        if (maxDepth != 0 && child.depth >= maxDepth) continue;
        if (shouldSplit(child, minLeafSize)) frontier->push(std::move(child));
      }
    }
  }
};

}  // namespace discretizers
