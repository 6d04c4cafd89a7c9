// Tests of the univariate splitter core through the Gini, entropy and squared-error splitters:
// worked examples, the threshold scan's numeric traps, children and bookkeeping errors, a
// brute-force oracle on random inputs, and a check that the scan allocates nothing per position.
#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/classification_splitter.hpp"
#include "splitters/split_candidate.hpp"
#include "splitters/squared_error_splitter.hpp"

// Counts heap allocations while `gCountAllocations` is set, to show that a scan's allocations do
// not grow with the number of scanned positions. The replacement pair is malloc/free on both
// sides; GCC cannot see that through inlining and would warn about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::size_t gAllocations = 0;
bool gCountAllocations = false;
}  // namespace

void* operator new(std::size_t size) {
  if (gCountAllocations) ++gAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace discretizers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

/// Inputs of one splitter, owned here because the splitters only reference them. `y` holds one
/// row per output; classification reads it as labels, regression as targets.
struct Problem {
  arma::Row<float> values;
  arma::Row<float> weights;
  arma::Mat<unsigned long> labels;
  arma::Mat<float> targets;
  std::vector<unsigned long> classes;

  Problem(const std::vector<float>& v, const std::vector<std::vector<double>>& y,
          std::vector<float> w = {}, std::vector<unsigned long> numClasses = {})
      : values(v) {
    if (w.empty()) w.assign(v.size(), 1.0f);
    weights = arma::Row<float>(w);
    labels.set_size(y.size(), v.size());
    targets.set_size(y.size(), v.size());
    for (std::size_t j = 0; j < y.size(); ++j) {
      unsigned long maxLabel = 1;
      for (std::size_t i = 0; i < v.size(); ++i) {
        targets(j, i) = static_cast<float>(y[j][i]);
        labels(j, i) = static_cast<unsigned long>(y[j][i]);
        maxLabel = std::max(maxLabel, labels(j, i));
      }
      if (numClasses.size() <= j) numClasses.push_back(maxLabel + 1);
    }
    classes = numClasses;
  }

  std::size_t n() const { return values.n_elem; }
};

/// Positions 1, 2, ... n.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

void expectFresh(const UnivariateSplitCandidate& c) {
  EXPECT_EQ(c.gain, 0.0);
  EXPECT_EQ(c.threshold, 0.0);
  EXPECT_EQ(c.leftBegin, 0u);
  EXPECT_EQ(c.leftEnd, 0u);
  EXPECT_EQ(c.rightBegin, 0u);
  EXPECT_EQ(c.rightEnd, 0u);
  EXPECT_EQ(c.leftCount, 0u);
  EXPECT_EQ(c.rightCount, 0u);
  EXPECT_EQ(c.leftWeight, 0.0);
  EXPECT_EQ(c.rightWeight, 0.0);
  EXPECT_EQ(c.leftImpurity, 0.0);
  EXPECT_EQ(c.rightImpurity, 0.0);
}

bool sameBits(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------------------------
// Independent impurities, recomputed from the samples of a range.

double giniFromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
  double total = 0.0;
  for (std::size_t j = 0; j < p.classes.size(); ++j) {
    std::vector<double> w(p.classes[j], 0.0);
    double s = 0.0;
    for (std::uint64_t i = a; i <= b; ++i) {
      w[p.labels(j, i)] += p.weights(i);
      s += p.weights(i);
    }
    if (!(s > 0.0)) continue;
    for (double wk : w) total += (wk / s) * (1.0 - wk / s);
  }
  return total;
}

double entropyFromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
  double total = 0.0;
  for (std::size_t j = 0; j < p.classes.size(); ++j) {
    std::vector<double> w(p.classes[j], 0.0);
    double s = 0.0;
    for (std::uint64_t i = a; i <= b; ++i) {
      w[p.labels(j, i)] += p.weights(i);
      s += p.weights(i);
    }
    if (!(s > 0.0)) continue;
    for (double wk : w) {
      if (wk > 0.0) total -= (wk / s) * std::log(wk / s) / std::log(2.0);
    }
  }
  return total;
}

// Two-pass weighted variance about the weighted mean.
double squaredErrorFromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
  double total = 0.0;
  for (std::size_t j = 0; j < p.targets.n_rows; ++j) {
    double w = 0.0, s1 = 0.0;
    for (std::uint64_t i = a; i <= b; ++i) {
      w += p.weights(i);
      s1 += static_cast<double>(p.weights(i)) * p.targets(j, i);
    }
    if (!(w > 0.0)) return 0.0;
    const double mean = s1 / w;
    double ss = 0.0;
    for (std::uint64_t i = a; i <= b; ++i) {
      const double d = p.targets(j, i) - mean;
      ss += p.weights(i) * d * d;
    }
    total += ss / w;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// The three splitters as test types.

struct GiniKind {
  using SplitterT = GiniSplitter;
  static std::unique_ptr<SplitterT> make(const Problem& p) {
    return std::make_unique<SplitterT>(p.values, p.weights, p.labels, p.classes);
  }
  static double fromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
    return giniFromScratch(p, a, b);
  }
  static std::vector<double> workedY() { return {0, 0, 1, 1}; }
  static constexpr double workedRootImpurity = 0.5;
  static constexpr double workedGain = 0.5;
};

struct EntropyKind {
  using SplitterT = EntropySplitter;
  static std::unique_ptr<SplitterT> make(const Problem& p) {
    return std::make_unique<SplitterT>(p.values, p.weights, p.labels, p.classes);
  }
  static double fromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
    return entropyFromScratch(p, a, b);
  }
  static std::vector<double> workedY() { return {0, 0, 1, 1}; }
  static constexpr double workedRootImpurity = 1.0;
  static constexpr double workedGain = 1.0;
};

struct SquaredErrorKind {
  using SplitterT = SquaredErrorSplitter;
  static std::unique_ptr<SplitterT> make(const Problem& p) {
    return std::make_unique<SplitterT>(p.values, p.weights, p.targets);
  }
  static double fromScratch(const Problem& p, std::uint64_t a, std::uint64_t b) {
    return squaredErrorFromScratch(p, a, b);
  }
  static std::vector<double> workedY() { return {1, 1, 5, 5}; }
  static constexpr double workedRootImpurity = 4.0;
  static constexpr double workedGain = 4.0;
};

template <typename Kind>
class SplitterTest : public ::testing::Test {};
using Kinds = ::testing::Types<GiniKind, EntropyKind, SquaredErrorKind>;
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, GiniKind>) return "Gini";
    if (std::is_same_v<T, EntropyKind>) return "Entropy";
    return "SquaredError";
  }
};
TYPED_TEST_SUITE(SplitterTest, Kinds, KindNames);

// Values {1, 2, 3, 4}, unit weights: labels {0, 0, 1, 1} (or targets {1, 1, 5, 5}) split into
// two pure halves at 2.5.
TYPED_TEST(SplitterTest, WorkedExampleSplitsIntoPureHalves) {
  Problem p(iota(4), {TypeParam::workedY()});
  auto splitter = TypeParam::make(p);
  UnivariateSplitCandidate root = splitter->makeRoot();
  EXPECT_EQ(root.begin, 0u);
  EXPECT_EQ(root.end, 3u);
  EXPECT_EQ(root.count, 4u);
  EXPECT_EQ(root.depth, 0u);
  EXPECT_EQ(root.weight, 4.0);
  EXPECT_EQ(root.upperBound, kInf);
  EXPECT_DOUBLE_EQ(root.impurity, TypeParam::workedRootImpurity);
  EXPECT_DOUBLE_EQ(splitter->score(root), TypeParam::workedRootImpurity);
  expectFresh(root);

  ASSERT_TRUE(splitter->findBestSplit(root, 1));
  EXPECT_EQ(root.threshold, 2.5);
  EXPECT_EQ(root.leftBegin, 0u);
  EXPECT_EQ(root.leftEnd, 1u);
  EXPECT_EQ(root.rightBegin, 2u);
  EXPECT_EQ(root.rightEnd, 3u);
  EXPECT_EQ(root.leftCount, 2u);
  EXPECT_EQ(root.rightCount, 2u);
  EXPECT_EQ(root.leftWeight, 2.0);
  EXPECT_EQ(root.rightWeight, 2.0);
  EXPECT_NEAR(root.leftImpurity, 0.0, 1e-12);
  EXPECT_NEAR(root.rightImpurity, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(root.gain, TypeParam::workedGain);
  // The search leaves the node's own fields alone.
  EXPECT_EQ(root.count, 4u);
  EXPECT_EQ(root.upperBound, kInf);
  ASSERT_NE(splitter->bestSplitStats.find(0, 3), nullptr);
  EXPECT_EQ(splitter->bestSplitStats.find(0, 3)->size(), 2u);
}

// Children come back {right, left}; bounds pass down as threshold (left) and upper bound
// (right), and each child owns the statistics of its range from then on.
TYPED_TEST(SplitterTest, MakeChildrenReturnsRightThenLeftWithTheirBoundsAndStats) {
  Problem p(iota(4), {TypeParam::workedY()}, {1.0f, 2.0f, 0.5f, 3.0f});
  auto splitter = TypeParam::make(p);
  UnivariateSplitCandidate root = splitter->makeRoot();
  ASSERT_TRUE(splitter->findBestSplit(root, 1));
  ASSERT_EQ(root.threshold, 2.5);
  const auto children = splitter->makeChildren(root);
  ASSERT_EQ(children.size(), 2u);
  const UnivariateSplitCandidate& right = children[0];
  const UnivariateSplitCandidate& left = children[1];
  EXPECT_EQ(right.begin, 2u);
  EXPECT_EQ(right.end, 3u);
  EXPECT_EQ(right.count, 2u);
  EXPECT_EQ(right.weight, 3.5);
  EXPECT_EQ(right.impurity, root.rightImpurity);
  EXPECT_EQ(right.upperBound, kInf);
  EXPECT_EQ(left.begin, 0u);
  EXPECT_EQ(left.end, 1u);
  EXPECT_EQ(left.count, 2u);
  EXPECT_EQ(left.weight, 3.0);
  EXPECT_EQ(left.impurity, root.leftImpurity);
  EXPECT_EQ(left.upperBound, 2.5);
  for (const auto& child : children) {
    EXPECT_EQ(child.depth, 1u);
    expectFresh(child);
    EXPECT_NEAR(splitter->score(child), TypeParam::fromScratch(p, child.begin, child.end), 1e-12);
  }

  // One level further down: the right child's left part is bounded by its threshold, its right
  // part still by +infinity; the left child's parts by 1.5 and 2.5.
  UnivariateSplitCandidate r = right;
  UnivariateSplitCandidate l = left;
  ASSERT_TRUE(splitter->findBestSplit(r, 1));
  ASSERT_TRUE(splitter->findBestSplit(l, 1));
  const auto rc = splitter->makeChildren(r);
  const auto lc = splitter->makeChildren(l);
  EXPECT_EQ(rc[0].upperBound, kInf);
  EXPECT_EQ(rc[1].upperBound, 3.5);
  EXPECT_EQ(lc[0].upperBound, 2.5);
  EXPECT_EQ(lc[1].upperBound, 1.5);
  EXPECT_EQ(rc[0].depth, 2u);
  for (const auto& g : {rc[0], rc[1], lc[0], lc[1]}) {
    EXPECT_EQ(g.count, 1u);
    EXPECT_EQ(g.begin, g.end);
    EXPECT_EQ(g.weight, static_cast<double>(p.weights(g.begin)));
    EXPECT_NO_THROW(splitter->getStats(g));
  }
}

TYPED_TEST(SplitterTest, FailedSearchLeavesTheNodeUnchanged) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> weights;
    std::uint64_t minLeafSize;
  };
  const float up1 = std::nextafter(1.0f, 2.0f);
  const float up2 = std::nextafter(up1, 2.0f);
  const std::vector<Case> cases = {
      {"single sample", {1}, {}, 0},
      {"count below twice minLeafSize", {1, 2, 3, 4, 5}, {}, 3},
      {"all values equal", {2, 2, 2, 2, 2}, {}, 1},
      {"neighbours within 1e-7", {1.0f, up1, up2}, {}, 1},
      {"zero total weight", {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, 1},
      {"negative total weight", {1, 2, 3, 4, 5}, {1, 1, -5, 1, 1}, 1},
      {"only non-finite right neighbours", {1, kInff, kNaNf}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> y(c.values.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>((i * 7) % 3 % 2);
    Problem p(c.values, {y}, c.weights);
    auto splitter = TypeParam::make(p);
    UnivariateSplitCandidate root = splitter->makeRoot();
    root.impurity = 1.0;  // whatever the data: a pure node is still searched when asked to
    const UnivariateSplitCandidate before = root;
    EXPECT_FALSE(splitter->findBestSplit(root, c.minLeafSize));
    EXPECT_TRUE(sameBits(root, before));
    EXPECT_TRUE(splitter->bestSplitStats.empty());
    try {
      splitter->makeChildren(root);
      ADD_FAILURE() << "makeChildren did not fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot make children for a class that has not found a best split");
    }
  }
}

TYPED_TEST(SplitterTest, UnknownNodeFailsInGetStatsAndScore) {
  Problem p(iota(4), {TypeParam::workedY()});
  auto splitter = TypeParam::make(p);
  UnivariateSplitCandidate root = splitter->makeRoot();
  UnivariateSplitCandidate unknown = root;
  unknown.begin = 1;  // the outer key is absent
  UnivariateSplitCandidate unknownEnd = root;
  unknownEnd.end = 2;  // the outer key exists, the inner one does not
  for (const auto& node : {unknown, unknownEnd}) {
    for (int op = 0; op < 4; ++op) {
      SCOPED_TRACE(op);
      UnivariateSplitCandidate copy = node;
      try {
        if (op == 0) splitter->getStats(copy);
        if (op == 1) splitter->score(copy);
        if (op == 2) splitter->predict(copy);
        if (op == 3) splitter->findBestSplit(copy, 1);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stats for the given split partition does not exist");
      }
    }
  }
  // Looking a node up does not create it.
  EXPECT_EQ(splitter->nodeStats.size(), 1u);
  EXPECT_TRUE(splitter->nodeStats.contains(0, 3));
  try {
    splitter->makeChildren(root);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot make children for a class that has not found a best split");
  }
}

// A node whose best split is its first position: every later position is worse, so the best
// statistics are copied exactly once, whatever the node's size.
TYPED_TEST(SplitterTest, ScanAllocatesNothingPerPosition) {
  auto allocationsFor = [](std::size_t n) {
    std::vector<double> y(n, 1.0);
    if (std::is_same_v<TypeParam, SquaredErrorKind>) std::fill(y.begin(), y.end(), 5.0);
    y[0] = 0.0;
    Problem p(iota(n), {y});
    auto splitter = TypeParam::make(p);
    UnivariateSplitCandidate root = splitter->makeRoot();
    gAllocations = 0;
    gCountAllocations = true;
    const bool found = splitter->findBestSplit(root, 1);
    gCountAllocations = false;
    EXPECT_TRUE(found);
    EXPECT_EQ(root.leftEnd, 0u);
    return gAllocations;
  };
  const std::size_t small = allocationsFor(100);
  const std::size_t large = allocationsFor(10000);
  EXPECT_EQ(small, large);
  EXPECT_LT(large, 30u);
}

// ---------------------------------------------------------------------------------------------
// Brute force on random small inputs: every eligible position is rescored from scratch.

struct BruteForce {
  bool found = false;
  std::uint64_t c = 0;  // first position of the right part
  std::vector<double> value;
  std::vector<bool> eligible;
};

template <typename Kind>
BruteForce bruteForce(const Problem& p, std::uint64_t begin, std::uint64_t end,
                      std::uint64_t minLeafSize) {
  BruteForce r;
  r.value.assign(end + 1, 0.0);
  r.eligible.assign(end + 1, false);
  double W = 0.0;
  for (std::uint64_t i = begin; i <= end; ++i) W += p.weights(i);
  const std::uint64_t count = end - begin + 1;
  if (count < 2 * minLeafSize || !(W > 0.0)) return r;
  double best = -kInf;
  for (std::uint64_t c = begin + 1; c <= end; ++c) {
    const std::uint64_t leftCount = c - begin;
    const std::uint64_t rightCount = end + 1 - c;
    // The eligibility test is in single precision.
    const float shifted = p.values(c - 1) + 1e-7f;
    if (leftCount < minLeafSize || rightCount < minLeafSize || !(p.values(c) > shifted)) continue;
    double wL = 0.0, wR = 0.0;
    for (std::uint64_t i = begin; i < c; ++i) wL += p.weights(i);
    for (std::uint64_t i = c; i <= end; ++i) wR += p.weights(i);
    r.eligible[c] = true;
    r.value[c] = -(wL * Kind::fromScratch(p, begin, c - 1) + wR * Kind::fromScratch(p, c, end));
    if (r.value[c] > best) {
      best = r.value[c];
      r.c = c;
      r.found = true;
    }
  }
  return r;
}

bool close(double a, double b, double scale) {
  return std::fabs(a - b) <= 1e-9 * std::max({std::fabs(a), std::fabs(b), scale}) + 1e-12;
}

Problem randomProblem(std::mt19937& rng, bool classification) {
  // A pool with duplicates, negatives and near neighbours: 1 + 1 ulp cannot be separated from 1,
  // and 1 + 2 ulp can be separated from 1 but not from 1 + 1 ulp.
  const float one = 1.0f;
  const float up1 = std::nextafter(one, 2.0f);
  const float up2 = std::nextafter(up1, 2.0f);
  const std::vector<float> pool = {-3.0f, -0.5f, 0.0f, 0.5f, one, up1, up2, 2.0f, 3.0f, 8.0f};
  const std::size_t n = 1 + rng() % 30;
  const std::size_t distinct = 1 + rng() % pool.size();
  std::vector<float> values(n);
  for (float& v : values) v = pool[rng() % distinct];
  std::sort(values.begin(), values.end());
  std::vector<float> weights(n);
  std::uniform_real_distribution<float> weightDist(0.1f, 3.0f);
  for (float& w : weights) w = rng() % 4 == 0 ? 0.0f : weightDist(rng);
  const std::size_t outputs = 1 + rng() % 2;
  std::vector<std::vector<double>> y(outputs, std::vector<double>(n));
  std::vector<unsigned long> classes;
  std::normal_distribution<double> targetDist(0.0, 3.0);
  for (auto& row : y) {
    const unsigned long k = 2 + rng() % 3;
    classes.push_back(k);
    for (double& v : row) {
      v = classification ? static_cast<double>(rng() % k)
                         : static_cast<double>(static_cast<float>(targetDist(rng)));
    }
  }
  return Problem(values, y, weights, classification ? classes : std::vector<unsigned long>{});
}

// Grows the whole tree and checks the search of every node against the brute force.
TYPED_TEST(SplitterTest, BestSplitMatchesBruteForceOnRandomInputs) {
  const bool classification = !std::is_same_v<TypeParam, SquaredErrorKind>;
  int nodesChecked = 0, splitsChecked = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const Problem p = randomProblem(rng, classification);
    const std::uint64_t minLeafSize = rng() % 4;
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << " n " << p.n() << " minLeafSize " << minLeafSize);
    auto splitter = TypeParam::make(p);
    double total = 0.0;
    for (std::size_t i = 0; i < p.n(); ++i) total += p.weights(i);

    std::vector<UnivariateSplitCandidate> todo = {splitter->makeRoot()};
    while (!todo.empty()) {
      UnivariateSplitCandidate node = todo.back();
      todo.pop_back();
      ++nodesChecked;
      const double impurity = TypeParam::fromScratch(p, node.begin, node.end);
      ASSERT_TRUE(close(node.impurity, impurity, 1.0)) << node.impurity << " vs " << impurity;
      const UnivariateSplitCandidate before = node;
      const BruteForce bf = bruteForce<TypeParam>(p, node.begin, node.end, minLeafSize);
      const bool found = splitter->findBestSplit(node, minLeafSize);
      ASSERT_EQ(found, bf.found) << "node " << node.begin << ".." << node.end;
      if (!found) {
        ASSERT_TRUE(sameBits(node, before));
        continue;
      }
      ++splitsChecked;
      const std::uint64_t c = node.rightBegin;
      ASSERT_GT(c, node.begin);
      ASSERT_LE(c, node.end);
      ASSERT_TRUE(bf.eligible[c]) << "position " << c << " is not a split point";
      const double scale = std::fabs(bf.value[bf.c]);
      // Another position is acceptable only if the two are tied up to rounding.
      if (c != bf.c) {
        ASSERT_TRUE(close(bf.value[c], bf.value[bf.c], scale))
            << "picked " << c << " (" << bf.value[c] << "), best " << bf.c << " (" << bf.value[bf.c]
            << ")";
      }
      const double lo = p.values(c - 1), hi = p.values(c);
      EXPECT_EQ(node.threshold, 0.5 * lo + 0.5 * hi);
      EXPECT_LT(lo, node.threshold);
      EXPECT_LT(node.threshold, hi);
      EXPECT_EQ(node.leftBegin, node.begin);
      EXPECT_EQ(node.leftEnd, c - 1);
      EXPECT_EQ(node.rightEnd, node.end);
      EXPECT_EQ(node.leftCount, c - node.begin);
      EXPECT_EQ(node.rightCount, node.end + 1 - c);
      EXPECT_GE(node.leftCount, minLeafSize);
      EXPECT_GE(node.rightCount, minLeafSize);
      double wL = 0.0, wR = 0.0;
      for (std::uint64_t i = node.begin; i < c; ++i) wL += p.weights(i);
      for (std::uint64_t i = c; i <= node.end; ++i) wR += p.weights(i);
      EXPECT_TRUE(close(node.leftWeight, wL, 1.0));
      EXPECT_TRUE(close(node.rightWeight, wR, 1.0));
      const double sL = TypeParam::fromScratch(p, node.begin, c - 1);
      const double sR = TypeParam::fromScratch(p, c, node.end);
      EXPECT_TRUE(close(node.leftImpurity, sL, 1.0)) << node.leftImpurity << " vs " << sL;
      EXPECT_TRUE(close(node.rightImpurity, sR, 1.0)) << node.rightImpurity << " vs " << sR;
      const double W = wL + wR;
      const double share = W / total;
      const double gain = share * (impurity - (wL / W * sL + wR / W * sR));
      EXPECT_TRUE(close(node.gain, gain, share * impurity)) << node.gain << " vs " << gain;

      const auto children = splitter->makeChildren(node);
      ASSERT_EQ(children.size(), 2u);
      EXPECT_EQ(children[0].begin, c);
      EXPECT_EQ(children[1].end, c - 1);
      for (const auto& child : children) {
        EXPECT_EQ(child.count, child.end - child.begin + 1);
        const double fromScratch = TypeParam::fromScratch(p, child.begin, child.end);
        EXPECT_TRUE(close(splitter->score(child), fromScratch, 1.0));
        if (child.count >= 2) todo.push_back(child);
      }
    }
  }
  // The inputs are varied enough to exercise both outcomes often.
  EXPECT_GT(splitsChecked, 300);
  EXPECT_GT(nodesChecked - splitsChecked, 300);
}

// ---------------------------------------------------------------------------------------------
// The scan's numeric traps, shown with the Gini splitter (the scan is shared by all splitters).

struct TwoValues {
  float lo, hi;
};

UnivariateSplitCandidate splitTwo(const TwoValues& v, bool* found) {
  Problem p({v.lo, v.hi}, {{0, 1}});
  GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
  UnivariateSplitCandidate root = splitter.makeRoot();
  *found = splitter.findBestSplit(root, 1);
  return root;
}

// The midpoint of two floats is exact in double, so it lies strictly between them even for
// neighbours one float apart, at any magnitude.
TEST(SplitterScan, ThresholdIsTheExactMidpointStrictlyBetweenNeighbours) {
  const float big = std::numeric_limits<float>::max();
  const std::vector<TwoValues> cases = {
      {1.0f, 2.0f},
      {-1.0f, 1.0f},
      {-2.5f, -2.25f},
      {0.0f, 1e-6f},
      {-1e-6f, -1e-7f},
      {16.0f, std::nextafter(16.0f, 32.0f)},
      {1e6f, std::nextafter(1e6f, 2e6f)},
      {std::nextafter(big, 0.0f), big},
      {-big, std::nextafter(-big, 0.0f)},
      {-big, big},
  };
  for (const TwoValues& v : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << v.lo << " " << v.hi);
    bool found = false;
    const UnivariateSplitCandidate root = splitTwo(v, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(root.threshold, 0.5 * static_cast<double>(v.lo) + 0.5 * static_cast<double>(v.hi));
    EXPECT_LT(static_cast<double>(v.lo), root.threshold);
    EXPECT_LT(root.threshold, static_cast<double>(v.hi));
  }
}

// Eligibility adds the float nearest to 1e-7 in single precision: 1 and the next float (1.19e-7
// apart) are not separated, although in double 1 + 1e-7 lies below that float.
TEST(SplitterScan, NeighboursWithin1e7AreNeverSeparated) {
  const float one = 1.0f;
  const float up1 = std::nextafter(one, 2.0f);
  const float up2 = std::nextafter(up1, 2.0f);
  struct Case {
    TwoValues v;
    bool separated;
  };
  const std::vector<Case> cases = {
      {{5.0f, 5.0f}, false},   {{one, up1}, false},
      {{one, up2}, true},      {{0.0f, 1e-7f}, false},
      {{0.0f, 5e-8f}, false},  {{0.0f, std::nextafter(1e-7f, 1.0f)}, true},
      {{-1e-7f, 0.0f}, false}, {{1e-30f, 2e-30f}, false},
      {{-up1, -one}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.v.lo << " " << c.v.hi);
    bool found = false;
    splitTwo(c.v, &found);
    EXPECT_EQ(found, c.separated);
  }
}

// Labels {1, 0, 0, 0, 0, 0} want the first position; labels {0, 0, 0, 0, 0, 1} the last. The
// minimum leaf size pushes the split inwards, and no part is ever smaller than it.
TEST(SplitterScan, MinLeafSizeBoundsBothParts) {
  struct Case {
    std::vector<double> labels;
    std::uint64_t minLeafSize;
    bool found;
    std::uint64_t leftEnd;
  };
  const std::vector<double> first = {1, 0, 0, 0, 0, 0};
  const std::vector<double> last = {0, 0, 0, 0, 0, 1};
  const std::vector<Case> cases = {
      {first, 0, true, 0},  {first, 1, true, 0}, {first, 2, true, 1}, {first, 3, true, 2},
      {first, 4, false, 0}, {last, 0, true, 4},  {last, 2, true, 3},  {last, 3, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "minLeafSize " << c.minLeafSize << " last label " << c.labels.back());
    Problem p(iota(6), {c.labels});
    GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
    UnivariateSplitCandidate root = splitter.makeRoot();
    ASSERT_EQ(splitter.findBestSplit(root, c.minLeafSize), c.found);
    if (!c.found) continue;
    EXPECT_EQ(root.leftEnd, c.leftEnd);
    EXPECT_GE(root.leftCount, c.minLeafSize);
    EXPECT_GE(root.rightCount, c.minLeafSize);
  }
}

// Labels {0, 1, 0, 1}: the first and the last position both score -4/3, exactly.
TEST(SplitterScan, TiedPositionsKeepTheLeftmost) {
  Problem p(iota(4), {{0, 1, 0, 1}});
  GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
  UnivariateSplitCandidate root = splitter.makeRoot();
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_EQ(root.leftEnd, 0u);
  EXPECT_EQ(root.threshold, 1.5);
  EXPECT_DOUBLE_EQ(root.rightImpurity, 4.0 / 9.0);
}

// Duplicated values: the split falls between the groups, never inside one.
TEST(SplitterScan, EqualValuesStayTogether) {
  Problem p({1, 1, 1, 2, 2, 2}, {{0, 0, 1, 1, 1, 1}});
  GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
  UnivariateSplitCandidate root = splitter.makeRoot();
  ASSERT_TRUE(splitter.findBestSplit(root, 1));
  EXPECT_EQ(root.leftEnd, 2u);
  EXPECT_EQ(root.threshold, 1.5);
}

// The splitter is never given non-finite values in training; when it is, the scan stops at the
// first one, so they all stay in the right part.
TEST(SplitterScan, ScanStopsAtTheFirstNonFiniteValue) {
  struct Case {
    std::vector<float> values;
    bool found;
    std::uint64_t leftEnd;
  };
  const std::vector<Case> cases = {
      {{1, 2, kInff, kNaNf}, true, 0},  // positions 2 | 3 would be the pure split
      {{1, 2, kNaNf, kNaNf}, true, 0},
      {{1, 2, -kInff, 3}, true, 0},
      {{1, kInff, kInff, kInff}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    Problem p(c.values, {{0, 0, 1, 1}});
    GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
    UnivariateSplitCandidate root = splitter.makeRoot();
    ASSERT_EQ(splitter.findBestSplit(root, 1), c.found);
    if (c.found) {
      EXPECT_EQ(root.leftEnd, c.leftEnd);
      EXPECT_EQ(root.rightEnd, 3u);
    }
  }
}

// A non-finite value on the left of a position that passes the size tests is an error.
TEST(SplitterScan, NonFiniteLeftNeighbourOfAnEligiblePositionFails) {
  struct Case {
    std::vector<float> values;
    std::uint64_t minLeafSize;
    bool fails;
  };
  const std::vector<Case> cases = {
      {{kNaNf, 1, 2, 3}, 1, true},
      {{-kInff, 1, 2, 3}, 1, true},
      {{1, 2, 3, 4}, 1, false},
      // Position 1 is too close to the start for minLeafSize 2, so the NaN is never checked.
      {{kNaNf, 1, 2, 3}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.values[0] << " minLeafSize " << c.minLeafSize);
    Problem p(c.values, {{0, 1, 0, 1}});
    GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
    UnivariateSplitCandidate root = splitter.makeRoot();
    if (c.fails) {
      try {
        splitter.findBestSplit(root, c.minLeafSize);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NaN value passed to findBestSplit");
      }
    } else {
      EXPECT_TRUE(splitter.findBestSplit(root, c.minLeafSize));
    }
  }
}

// An infinite or NaN sample weight makes every score NaN. A NaN is not below the best so far,
// so each eligible position replaces the previous one and the last one wins; only a weight
// that is <= 0 stops the search.
TEST(SplitterScan, NaNScoresReplaceTheBestSoFar) {
  for (float odd : {kInff, kNaNf}) {
    SCOPED_TRACE(odd);
    Problem p(iota(4), {{0, 0, 1, 1}}, {1, odd, 1, 1});
    GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
    UnivariateSplitCandidate root = splitter.makeRoot();
    ASSERT_TRUE(splitter.findBestSplit(root, 1));
    EXPECT_EQ(root.leftEnd, 2u);
    EXPECT_EQ(root.threshold, 3.5);
    EXPECT_TRUE(std::isnan(root.gain));
  }
}

// The gain is the node's impurity decrease times its share of the total weight, or of the
// samples when the total weight is not positive. Node 0..3 has class weights {2, 2}; the fifth
// sample sets the total.
TEST(SplitterScan, GainIsScaledByTheNodeShare) {
  struct Case {
    float fifthWeight;
    double gain;
  };
  for (const Case& c : {Case{4.0f, 0.25}, Case{0.0f, 0.5}, Case{-4.0f, 0.4}, Case{-10.0f, 0.4}}) {
    SCOPED_TRACE(c.fifthWeight);
    Problem p(iota(5), {{0, 0, 1, 1, 0}}, {1, 1, 1, 1, c.fifthWeight});
    GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
    splitter.nodeStats(0, 3) = {{2.0, 2.0}};
    UnivariateSplitCandidate node;
    node.begin = 0;
    node.end = 3;
    node.count = 4;
    node.weight = 4.0;
    node.impurity = 0.5;
    node.upperBound = 3.0;
    ASSERT_TRUE(splitter.findBestSplit(node, 1));
    EXPECT_EQ(node.leftEnd, 1u);
    EXPECT_DOUBLE_EQ(node.gain, c.gain);
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics and predictions of the concrete splitters.

TEST(ClassificationSplitter, RootSumsClassWeightsPerOutput) {
  Problem p({1, 2, 3, 4}, {{0, 2, 2, 1}, {1, 1, 0, 1}}, {1.5f, 0.0f, 2.0f, 0.25f}, {3, 2});
  GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.getStats(root), (NodeStats{{1.5, 0.25, 2.0}, {2.0, 1.75}}));
  EXPECT_EQ(root.weight, 3.75);
  EXPECT_EQ(splitter.makeEmptyStats(), (NodeStats{{0.0, 0.0, 0.0}, {0.0, 0.0}}));
  NodeStats from = splitter.getStats(root);
  NodeStats to = splitter.makeEmptyStats();
  splitter.moveSample(from, to, 2);
  EXPECT_EQ(from, (NodeStats{{1.5, 0.25, 0.0}, {0.0, 1.75}}));
  EXPECT_EQ(to, (NodeStats{{0.0, 0.0, 2.0}, {2.0, 0.0}}));
}

TEST(ClassificationSplitter, PredictTakesTheFirstClassOfLargestWeight) {
  Problem p({1, 2, 3}, {{0, 1, 2}, {1, 0, 1}}, {2.0f, 5.0f, 5.0f});
  GiniSplitter splitter(p.values, p.weights, p.labels, p.classes);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.getStats(root)[0], (Stats{2.0, 5.0, 5.0}));
  EXPECT_EQ(splitter.predict(root), (std::vector<unsigned long>{1, 1}));
}

TEST(SquaredErrorSplitter, MomentsVarianceAndMean) {
  Problem p({1, 2}, {{1, 3}, {0, 4}});
  SquaredErrorSplitter splitter(p.values, p.weights, p.targets);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.offsets, (std::vector<double>{0.0, 0.0}));  // targets close to 0
  EXPECT_EQ(splitter.getStats(root), (NodeStats{{4.0, 10.0}, {4.0, 16.0}}));
  EXPECT_EQ(splitter.leafStats(root), splitter.getStats(root));
  EXPECT_DOUBLE_EQ(root.impurity, 1.0 + 4.0);
  EXPECT_EQ(splitter.predict(root), (std::vector<float>{2.0f, 2.0f}));
  EXPECT_EQ(splitter.score(splitter.getStats(root), 1, 0), 0.0);
  EXPECT_EQ(splitter.makeEmptyStats(), (NodeStats{{0.0, 0.0}, {0.0, 0.0}}));
}

// Targets far from 0 against their spread are taken about the first position's target: the
// variance is exact where the plain moments (about 1e14 each) would cancel to noise, while the
// prediction and the leaf statistics stay in the targets' units.
TEST(SquaredErrorSplitter, MomentsOfOffsetTargetsAreTakenAboutTheFirstTarget) {
  Problem p({1, 2, 3, 4}, {{1e7, 1e7 + 8, 1e7 + 8, 1e7}, {1, 9, 5, 5}}, {1, 2, 1, 4});
  SquaredErrorSplitter splitter(p.values, p.weights, p.targets);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(splitter.offsets, (std::vector<double>{1e7, 0.0}));
  EXPECT_EQ(splitter.getStats(root), (NodeStats{{24.0, 192.0}, {44.0, 288.0}}));
  // Weight 8, means 3 (about 1e7) and 5.5: variances 192/8 - 9 = 15 and 288/8 - 30.25 = 5.75.
  EXPECT_EQ(root.impurity, 15.0 + 5.75);
  EXPECT_EQ(splitter.predict(root), (std::vector<float>{1e7f + 3, 5.5f}));
  const double s1 = 8e7 + 24;
  EXPECT_EQ(splitter.leafStats(root),
            (NodeStats{{s1, 1e14 * 8 + 2 * 1e7 * 24 + 192}, {44.0, 288.0}}));

  // A constant target, however large, is pure.
  Problem constant({1, 2, 3}, {{1e15, 1e15, 1e15}}, {1.0f, 0.3f, 7.0f});
  SquaredErrorSplitter pure(constant.values, constant.weights, constant.targets);
  EXPECT_EQ(pure.makeRoot().impurity, 0.0);
}

TEST(SquaredErrorSplitter, PredictUsesTheNodeWeight) {
  Problem p({1, 2, 3}, {{1, 3, 10}}, {1.0f, 3.0f, 0.0f});
  SquaredErrorSplitter splitter(p.values, p.weights, p.targets);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  EXPECT_EQ(root.weight, 4.0);
  EXPECT_EQ(splitter.predict(root), std::vector<float>{2.5f});
}

// The weight test comes before the lookup: a weightless node fails with its own message even
// when its statistics were never stored.
TEST(SquaredErrorSplitter, PredictRefusesAWeightlessNode) {
  Problem p({1, 2}, {{1, 3}}, {0.0f, 0.0f});
  SquaredErrorSplitter splitter(p.values, p.weights, p.targets);
  const UnivariateSplitCandidate root = splitter.makeRoot();
  UnivariateSplitCandidate unknown = root;
  unknown.begin = 1;
  UnivariateSplitCandidate negative = root;
  negative.weight = -1.0;
  for (const auto& node : {root, unknown, negative}) {
    try {
      splitter.predict(node);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not possible to have a partition of weight 0 for a decision tree");
    }
  }
}

}  // namespace
}  // namespace discretizers
