// Tests of the generic tree builder, its frontiers and the gain order, driven by scripted
// callbacks over a small fake node record.
#include "tree/tree_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/split_candidate.hpp"
#include "tree/frontiers.hpp"
#include "tree/gain_order.hpp"

namespace discretizers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The smallest node record the builder accepts. Nodes are numbered like a binary heap (root 1,
/// children 2k (left) and 2k + 1 (right)) so that a script can describe a whole tree by id.
struct FakeNode {
  std::uint64_t depth = 0;
  double impurity = 1.0;
  double gain = 0.0;
  int id = 1;

  bool operator<(const FakeNode& other) const { return gainLess(gain, other.gain); }
};

/// Scripted tree: per node id its impurity (as a child), the gain its split search reports and
/// whether that search succeeds. The callbacks record every search and every split in order.
struct Script {
  std::map<int, double> impurity;  // default 1.0
  std::map<int, double> gain;      // default 0.0
  std::set<int> searchFails;
  std::uint64_t maxScriptDepth = 3;  // nodes at this depth are created pure

  std::vector<int> searched;
  std::vector<int> splits;
  std::set<int> leaves{1};
  std::vector<std::uint64_t> minLeafSizesSeen;

  bool shouldSplit(FakeNode& node, unsigned long minLeafSize) {
    searched.push_back(node.id);
    minLeafSizesSeen.push_back(minLeafSize);
    if (searchFails.count(node.id) != 0) return false;
    auto g = gain.find(node.id);
    node.gain = g == gain.end() ? 0.0 : g->second;
    return true;
  }

  FakeNode child(const FakeNode& parent, int id) const {
    FakeNode c;
    c.depth = parent.depth + 1;
    c.id = id;
    auto imp = impurity.find(id);
    c.impurity = imp != impurity.end() ? imp->second : (c.depth >= maxScriptDepth ? 0.0 : 1.0);
    return c;
  }

  // Children come back {right, left}, as the univariate splitter returns them.
  std::vector<FakeNode> makeChildren(FakeNode& node) {
    return {child(node, 2 * node.id + 1), child(node, 2 * node.id)};
  }

  void onChildren(FakeNode& node, std::vector<FakeNode>& children) {
    splits.push_back(node.id);
    ASSERT_EQ(leaves.erase(node.id), 1u) << "split a node that is not a leaf: " << node.id;
    for (const FakeNode& c : children) leaves.insert(c.id);
  }

  void run(TreeBuilder<FakeNode>& builder, FakeNode root = FakeNode{}) {
    builder.buildTree(
        root, [this](FakeNode& n, unsigned long m) { return shouldSplit(n, m); },
        [this](FakeNode& n) { return makeChildren(n); },
        [this](FakeNode& n, std::vector<FakeNode>& c) { onChildren(n, c); });
  }
};

// A three-level script whose gains make best-first and depth-first orders differ.
Script threeLevelScript() {
  Script s;
  s.gain = {{1, 1.0}, {2, 0.5}, {3, 0.1}, {4, 0.3}, {5, 0.05}, {6, 0.2}, {7, 0.01}};
  return s;
}

TEST(TreeBuilder, RootNotAboveEpsilonIsNeverSearched) {
  const double tiny = std::nextafter(kEpsilon, 1.0);
  struct Case {
    double impurity;
    bool searched;
  };
  for (const Case& c : {Case{0.0, false}, Case{kEpsilon, false}, Case{kNaN, false},
                        Case{-1.0, false}, Case{tiny, true}}) {
    SCOPED_TRACE(c.impurity);
    Script s = threeLevelScript();
    TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
    FakeNode root;
    root.impurity = c.impurity;
    s.run(builder, root);
    if (c.searched) {
      EXPECT_EQ(s.searched.front(), 1);
      EXPECT_FALSE(s.splits.empty());
    } else {
      EXPECT_TRUE(s.searched.empty());
      EXPECT_TRUE(s.splits.empty());
    }
  }
}

TEST(TreeBuilder, RootWhoseSearchFailsStaysTheOnlyLeaf) {
  Script s = threeLevelScript();
  s.searchFails = {1};
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
  s.run(builder);
  EXPECT_EQ(s.searched, std::vector<int>{1});
  EXPECT_TRUE(s.splits.empty());
  EXPECT_EQ(s.leaves, std::set<int>{1});
}

TEST(TreeBuilder, PassesMinLeafSizeToEverySearch) {
  Script s = threeLevelScript();
  TreeBuilder<FakeNode> builder(7, 0.0, 0, 0);
  s.run(builder);
  ASSERT_FALSE(s.minLeafSizesSeen.empty());
  for (std::uint64_t m : s.minLeafSizesSeen) EXPECT_EQ(m, 7u);
}

// Best-first order of the script: 1, then 2 (0.5 beats 3's 0.1), then 4 (0.3, one level deeper,
// beats 3), then 3, 6, 5, 7. A limit of k leaves performs the first k - 1 of these splits.
TEST(TreeBuilder, LeafLimitSplitsTheGreatestGainFirstWhateverTheDepth) {
  const std::vector<int> bestFirst = {1, 2, 4, 3, 6, 5, 7};
  for (std::uint64_t k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    Script s = threeLevelScript();
    TreeBuilder<FakeNode> builder(1, 0.0, 0, k);
    s.run(builder);
    const std::size_t numSplits = std::min<std::size_t>(k - 1, bestFirst.size());
    EXPECT_EQ(s.splits, std::vector<int>(bestFirst.begin(), bestFirst.begin() + numSplits));
    EXPECT_EQ(s.leaves.size(), numSplits + 1);
  }
}

// With three leaves the second split goes to the child of greater gain, whether that child was
// pushed first (right) or last (left).
TEST(TreeBuilder, ThreeLeavesSplitTheRootThenItsBetterChild) {
  struct Case {
    double leftGain, rightGain;
    int expectedSecond;
  };
  for (const Case& c : {Case{0.7, 0.2, 2}, Case{0.2, 0.7, 3}}) {
    SCOPED_TRACE(c.expectedSecond);
    Script s;
    s.gain = {{1, 1.0}, {2, c.leftGain}, {3, c.rightGain}};
    TreeBuilder<FakeNode> builder(1, 0.0, 0, 3);
    s.run(builder);
    EXPECT_EQ(s.splits, (std::vector<int>{1, c.expectedSecond}));
    EXPECT_EQ(s.leaves.size(), 3u);
  }
}

TEST(TreeBuilder, OneLeafLimitStillSearchesTheRootButNeverSplitsIt) {
  Script s = threeLevelScript();
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 1);
  s.run(builder);
  EXPECT_EQ(s.searched, std::vector<int>{1});
  EXPECT_TRUE(s.splits.empty());
}

TEST(TreeBuilder, WithoutLeafLimitGrowsDepthFirstLeftToRight) {
  Script s = threeLevelScript();
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
  s.run(builder);
  // Pre-order: children are searched as soon as their parent splits (right, then left), and the
  // left one, pushed last, is expanded first.
  EXPECT_EQ(s.splits, (std::vector<int>{1, 2, 4, 5, 3, 6, 7}));
  EXPECT_EQ(s.searched, (std::vector<int>{1, 3, 2, 5, 4, 7, 6}));
  EXPECT_EQ(s.leaves, (std::set<int>{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(TreeBuilder, CheckpointRunsBeforeEveryPoppedNodeAndAbortsByThrowing) {
  // Seven splits, so seven nodes are taken from the frontier; the checkpoint runs before each.
  for (std::uint64_t maxLeafNodes : {0u, 100u}) {
    Script s = threeLevelScript();
    TreeBuilder<FakeNode> builder(1, 0.0, 0, maxLeafNodes);
    std::vector<std::size_t> splitsSeen;
    builder.checkpoint = [&] { splitsSeen.push_back(s.splits.size()); };
    s.run(builder);
    EXPECT_EQ(s.splits.size(), 7u);
    EXPECT_EQ(splitsSeen, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  }
  // A throwing checkpoint stops the growth where it is: no further search or split.
  Script s = threeLevelScript();
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
  int calls = 0;
  builder.checkpoint = [&] {
    if (++calls == 3) throw std::runtime_error("interrupted");
  };
  try {
    s.run(builder);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  EXPECT_EQ(s.splits, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.searched, (std::vector<int>{1, 3, 2, 5, 4}));
}

TEST(TreeBuilder, MaxDepthStopsSplitsAndSearchesAtThatDepth) {
  struct Case {
    std::uint64_t maxDepth;
    std::vector<int> splits;
    std::vector<int> searched;
  };
  const std::vector<Case> cases = {
      {1, {1}, {1}},
      {2, {1, 2, 3}, {1, 3, 2}},
      {0, {1, 2, 4, 5, 3, 6, 7}, {1, 3, 2, 5, 4, 7, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxDepth);
    Script s = threeLevelScript();
    TreeBuilder<FakeNode> builder(1, 0.0, c.maxDepth, 0);
    s.run(builder);
    EXPECT_EQ(s.splits, c.splits);
    EXPECT_EQ(s.searched, c.searched);
    EXPECT_EQ(s.leaves.size(), c.splits.size() + 1);
  }
}

TEST(TreeBuilder, ImpureChildrenOnlyAreSearched) {
  Script s = threeLevelScript();
  s.impurity = {{2, kEpsilon}, {3, kNaN}};
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
  s.run(builder);
  EXPECT_EQ(s.searched, std::vector<int>{1});
  EXPECT_EQ(s.splits, std::vector<int>{1});
}

// The gain test happens when a node is popped: a low-gain node is searched and pushed, then
// dropped without being split.
TEST(TreeBuilder, MinGainSplitToleratesTwoToTheMinus52) {
  const double g = 0.25;
  struct Case {
    double gain, minGainSplit;
    bool splits;
  };
  const std::vector<Case> cases = {
      {g, g, true},
      {g, g + kEpsilon, true},
      {g, std::nextafter(g + kEpsilon, kInf), false},
      {g, 0.5, false},
      {0.0, 0.0, true},
      {0.0, kEpsilon, true},
      {0.0, 2 * kEpsilon, false},
      {-1.0, 0.0, false},
      {kNaN, 1e300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " minGainSplit " << c.minGainSplit);
    Script s;
    s.gain = {{1, c.gain}};
    s.maxScriptDepth = 1;
    TreeBuilder<FakeNode> builder(1, c.minGainSplit, 0, 0);
    s.run(builder);
    EXPECT_EQ(s.searched, std::vector<int>{1});
    EXPECT_EQ(s.splits, c.splits ? std::vector<int>{1} : std::vector<int>{});
  }
}

TEST(TreeBuilder, EqualGainsInTheHeapSplitTheFirstPushedFirst) {
  Script s;
  s.gain = {{1, 1.0}, {2, 0.5}, {3, 0.5}};
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 3);
  s.run(builder);
  // The right child is pushed first and stays on top.
  EXPECT_EQ(s.splits, (std::vector<int>{1, 3}));
}

TEST(TreeBuilder, EmptyCallbackFailsOnlyWhenCalled) {
  TreeBuilder<FakeNode> builder(1, 0.0, 0, 0);
  FakeNode pureRoot;
  pureRoot.impurity = 0.0;
  EXPECT_NO_THROW(builder.buildTree(pureRoot, nullptr, nullptr, nullptr));
  FakeNode root;
  EXPECT_THROW(builder.buildTree(
                   root, [](FakeNode&, unsigned long) { return true; }, nullptr,
                   [](FakeNode&, std::vector<FakeNode>&) {}),
               std::bad_function_call);
}

/// A node record whose live copies are counted, to see that nothing the builder holds (frontier
/// or children) survives an exception.
struct CountedNode : FakeNode {
  static inline int live = 0;
  CountedNode() { ++live; }
  CountedNode(const CountedNode& other) : FakeNode(other) { ++live; }
  CountedNode(CountedNode&& other) noexcept : FakeNode(other) { ++live; }
  CountedNode& operator=(const CountedNode&) = default;
  CountedNode& operator=(CountedNode&&) = default;
  ~CountedNode() { --live; }
};

struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The failing callback throws while nodes 3 and 5 wait in the frontier (heap and stack alike):
// on node 4's split, or on the search of its first child, 9.
TEST(TreeBuilder, CallbackExceptionPropagatesAndReleasesEverything) {
  enum class Thrower { Search, Children, OnChildren };
  for (std::uint64_t maxLeafNodes : {0u, 100u}) {
    for (Thrower thrower : {Thrower::Search, Thrower::Children, Thrower::OnChildren}) {
      SCOPED_TRACE(::testing::Message()
                   << "maxLeafNodes " << maxLeafNodes << " thrower " << int(thrower));
      CountedNode::live = 0;
      std::vector<int> splits;
      int liveAtThrow = 0;
      {
        CountedNode root;
        auto shouldSplit = [&](CountedNode& n, unsigned long) {
          if (thrower == Thrower::Search && n.id == 9) {
            liveAtThrow = CountedNode::live;
            throw ScriptError("search failed");
          }
          n.gain = n.id == 3 ? 0.1 : 1.0 / n.id;  // best-first: 1, 2, 4, like depth-first
          return n.depth < 3;
        };
        auto makeChildren = [&](CountedNode& n) {
          if (thrower == Thrower::Children && n.id == 4) {
            liveAtThrow = CountedNode::live;
            throw ScriptError("children failed");
          }
          std::vector<CountedNode> c(2);
          for (int k = 0; k < 2; ++k) {
            c[k].depth = n.depth + 1;
            c[k].id = 2 * n.id + 1 - k;
          }
          return c;
        };
        auto onChildren = [&](CountedNode& n, std::vector<CountedNode>&) {
          if (thrower == Thrower::OnChildren && n.id == 4) {
            liveAtThrow = CountedNode::live;
            throw ScriptError("record failed");
          }
          splits.push_back(n.id);
        };
        TreeBuilder<CountedNode> builder(1, 0.0, 0, maxLeafNodes);
        try {
          builder.buildTree(root, shouldSplit, makeChildren, onChildren);
          ADD_FAILURE() << "no exception";
        } catch (const ScriptError& e) {
          EXPECT_NE(std::string(e.what()).find("failed"), std::string::npos);
        }
        // What the callbacks recorded before the exception stays recorded.
        EXPECT_EQ(splits, (thrower == Thrower::Search ? std::vector<int>{1, 2, 4}
                                                      : std::vector<int>{1, 2}));
        // At the throw the builder held at least the two waiting nodes and the popped one.
        EXPECT_GE(liveAtThrow, 4);
        EXPECT_EQ(CountedNode::live, 1) << "copies of nodes outlived buildTree";
      }
      EXPECT_EQ(CountedNode::live, 0);
    }
  }
}

TEST(TreeBuilder, LeafLimitLeavesWaitingNodesUnsplitAndReleased) {
  {
    CountedNode root;
    int numSplits = 0;
    TreeBuilder<CountedNode> builder(1, 0.0, 0, 4);
    builder.buildTree(
        root,
        [](CountedNode& n, unsigned long) {
          n.gain = 1.0;
          return true;
        },
        [](CountedNode& n) {
          std::vector<CountedNode> c(2);
          for (int k = 0; k < 2; ++k) c[k].depth = n.depth + 1;
          return c;
        },
        [&](CountedNode&, std::vector<CountedNode>&) { ++numSplits; });
    EXPECT_EQ(numSplits, 3);
    EXPECT_EQ(CountedNode::live, 1);
  }
  EXPECT_EQ(CountedNode::live, 0);
}

// ---------------------------------------------------------------------------------------------
// Frontiers

TEST(Frontiers, StackIsLastInFirstOut) {
  frontiers::Stack<FakeNode> stack;
  EXPECT_TRUE(stack.empty());
  for (int id : {1, 2, 3}) {
    FakeNode n;
    n.id = id;
    n.gain = 10.0 - id;  // the stack ignores gains
    stack.push(n);
  }
  EXPECT_EQ(stack.size(), 3u);
  std::vector<int> order;
  while (!stack.empty()) {
    order.push_back(stack.peek().id);
    stack.pop();
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(Frontiers, HeapOfTwoEqualGainsPopsTheFirstPushedFirst) {
  frontiers::Heap<FakeNode> heap;
  FakeNode a, b;
  a.id = 1;
  b.id = 2;
  a.gain = b.gain = 0.5;
  heap.push(a);
  heap.push(b);
  EXPECT_EQ(heap.peek().id, 1);
  heap.pop();
  EXPECT_EQ(heap.peek().id, 2);
  heap.pop();
  EXPECT_TRUE(heap.empty());
}

/// The heap procedures written out independently: sift-up that stops below an equal parent;
/// pop that moves the top to the back, walks the hole down taking the right child unless it is
/// less than the left one, and sifts the former last element up from the hole.
class ReferenceHeap {
 public:
  void push(const FakeNode& n) {
    items_.push_back(n);
    siftUp(items_.size() - 1, 0);
  }
  const FakeNode& peek() const { return items_.front(); }
  void pop() {
    const std::size_t len = items_.size() - 1;  // heap length once the top sits at the back
    FakeNode last = items_.back();
    items_.back() = items_.front();
    std::size_t hole = 0;
    while (2 * hole + 2 < len) {
      std::size_t child = 2 * hole + 2;
      if (items_[child] < items_[child - 1]) --child;
      items_[hole] = items_[child];
      hole = child;
    }
    if (2 * hole + 1 < len) {  // a last node with only a left child
      items_[hole] = items_[2 * hole + 1];
      hole = 2 * hole + 1;
    }
    items_[hole] = last;
    siftUp(hole, 0);
    items_.pop_back();
  }
  bool empty() const { return items_.empty(); }

 private:
  void siftUp(std::size_t hole, std::size_t top) {
    FakeNode value = items_[hole];
    while (hole > top) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(items_[parent] < value)) break;
      items_[hole] = items_[parent];
      hole = parent;
    }
    items_[hole] = value;
  }
  std::vector<FakeNode> items_;
};

// With many equal gains the tie order is entirely decided by the two procedures.
TEST(Frontiers, HeapTieOrderFollowsThePriorityQueueProcedures) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    frontiers::Heap<FakeNode> heap;
    ReferenceHeap reference;
    int nextId = 0;
    for (int step = 0; step < 300; ++step) {
      if (heap.empty() || rng() % 3 != 0) {
        FakeNode n;
        n.id = nextId++;
        n.gain = static_cast<double>(rng() % 4);  // few distinct gains: many ties
        heap.push(n);
        reference.push(n);
      } else {
        ASSERT_EQ(heap.peek().id, reference.peek().id);
        heap.pop();
        reference.pop();
      }
    }
    while (!heap.empty()) {
      ASSERT_FALSE(reference.empty());
      ASSERT_EQ(heap.peek().id, reference.peek().id);
      heap.pop();
      reference.pop();
    }
    EXPECT_TRUE(reference.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Gain order

TEST(GainOrder, OrdersSignedNaNsAtTheEndsAndZerosAsEqual) {
  const double negNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
  const double negNaNPayload = std::copysign(std::nan("7"), -1.0);
  const double posNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);
  const double posNaNPayload = std::copysign(std::nan("3"), 1.0);
  ASSERT_TRUE(std::signbit(negNaN) && std::signbit(negNaNPayload));
  ASSERT_FALSE(std::signbit(posNaN) || std::signbit(posNaNPayload));
  // (value, rank): equal ranks are equivalent.
  const std::vector<std::pair<double, int>> ordered = {
      {negNaN, 0}, {negNaNPayload, 0}, {-kInf, 1}, {-1.0, 2},   {-0.0, 3},          {0.0, 3},
      {1e-300, 4}, {1.0, 5},           {kInf, 6},  {posNaN, 7}, {posNaNPayload, 7},
  };
  for (const auto& [a, rankA] : ordered) {
    for (const auto& [b, rankB] : ordered) {
      SCOPED_TRACE(::testing::Message()
                   << a << " (rank " << rankA << ") vs " << b << " (rank " << rankB << ")");
      EXPECT_EQ(gainLess(a, b), rankA < rankB);
      UnivariateSplitCandidate ca, cb;
      ca.gain = a;
      cb.gain = b;
      EXPECT_EQ(ca < cb, rankA < rankB);
    }
  }
}

}  // namespace
}  // namespace discretizers
