// Splitters built with `unitWeights()` (what training passes when no sample weights are given)
// against the same splitters over a row of ones: every search record, child and prediction must
// be the same, down to the last bit. With unit weights the scans compare positions by cheaper
// estimates and settle close calls exactly; the mirrored labels below make many positions
// score exactly alike, so those close calls are exercised.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "splitters/absolute_error_splitter.hpp"
#include "splitters/classification_splitter.hpp"
#include "splitters/squared_error_splitter.hpp"

namespace discretizers {
namespace {

struct Data {
  arma::Row<float> values;
  arma::Row<float> ones;
  arma::Mat<unsigned long> labels;
  arma::Mat<float> targets;
};

// Sorted values with ties, two classes or three, targets with ties.
Data makeData(std::uint64_t n, unsigned classes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Data d;
  d.values.set_size(n);
  d.ones.ones(n);
  d.labels.set_size(1, n);
  d.targets.set_size(1, n);
  float current = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    current += static_cast<float>(rng() % 3) * 0.5f;
    d.values(i) = current;
    d.labels(0, i) = (rng() % 7 < 3 + (current > 10.0f)) ? 1 % classes : rng() % classes;
    d.targets(0, i) = static_cast<float>(rng() % 9) * 0.25f + (current > 8.0f ? 3.0f : 0.0f);
  }
  return d;
}

// Distinct sorted values; labels of `outputs` rows, each a palindrome (label i equals label
// n - 1 - i), so the splits after i and before n - 1 - i tie at the root; targets alike.
Data makeMirroredData(std::uint64_t n, unsigned classes, unsigned outputs, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Data d;
  d.values.set_size(n);
  d.ones.ones(n);
  d.labels.set_size(outputs, n);
  d.targets.set_size(1, n);
  for (std::uint64_t i = 0; i < n; ++i) d.values(i) = static_cast<float>(i);
  for (std::uint64_t i = 0; i < (n + 1) / 2; ++i) {
    const float target = static_cast<float>(rng() % 5) * 0.5f;
    d.targets(0, i) = d.targets(0, n - 1 - i) = target;
    for (unsigned j = 0; j < outputs; ++j) {
      // Runs of one class, so the impurity varies smoothly and neighbours nearly tie too.
      const unsigned long label = (i / (3 + rng() % 4) + j) % classes;
      d.labels(j, i) = d.labels(j, n - 1 - i) = label;
    }
  }
  return d;
}

void expectSameRecord(const UnivariateSplitCandidate& a, const UnivariateSplitCandidate& b) {
  EXPECT_EQ(a.leftEnd, b.leftEnd);
  EXPECT_EQ(a.threshold, b.threshold);
  EXPECT_EQ(a.gain, b.gain);
  EXPECT_EQ(a.leftWeight, b.leftWeight);
  EXPECT_EQ(a.rightWeight, b.rightWeight);
  EXPECT_EQ(a.leftImpurity, b.leftImpurity);
  EXPECT_EQ(a.rightImpurity, b.rightImpurity);
  EXPECT_EQ(a.impurity, b.impurity);
  EXPECT_EQ(a.weight, b.weight);
}

// Grows both splitters depth first over the same nodes and compares everything on the way.
template <typename SplitterT>
void growSideBySide(SplitterT& unit, SplitterT& ones, std::uint64_t minLeafSize) {
  std::vector<std::pair<UnivariateSplitCandidate, UnivariateSplitCandidate>> stack;
  stack.emplace_back(unit.makeRoot(), ones.makeRoot());
  expectSameRecord(stack.back().first, stack.back().second);
  int splits = 0;
  while (!stack.empty() && splits < 40) {
    auto [a, b] = stack.back();
    stack.pop_back();
    const bool foundA = unit.findBestSplit(a, minLeafSize);
    const bool foundB = ones.findBestSplit(b, minLeafSize);
    ASSERT_EQ(foundA, foundB);
    EXPECT_EQ(unit.predict(a), ones.predict(b));
    if (!foundA) continue;
    expectSameRecord(a, b);
    const auto childrenA = unit.makeChildren(a);
    const auto childrenB = ones.makeChildren(b);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(unit.getStats(childrenA[k]), ones.getStats(childrenB[k]));
      stack.emplace_back(childrenA[k], childrenB[k]);
    }
    ++splits;
  }
  EXPECT_GT(splits, 3);
}

TEST(UnitWeightsTest, ClassificationSearchesMatchARowOfOnes) {
  for (unsigned classes : {2u, 3u}) {
    for (std::uint64_t minLeafSize : {1u, 5u}) {
      SCOPED_TRACE(testing::Message() << classes << " classes, minLeafSize " << minLeafSize);
      const Data d = makeData(400, classes, 7 + classes);
      GiniSplitter giniUnit(d.values, unitWeights(), d.labels, {classes});
      GiniSplitter giniOnes(d.values, d.ones, d.labels, {classes});
      growSideBySide(giniUnit, giniOnes, minLeafSize);
      EntropySplitter entropyUnit(d.values, unitWeights(), d.labels, {classes});
      EntropySplitter entropyOnes(d.values, d.ones, d.labels, {classes});
      growSideBySide(entropyUnit, entropyOnes, minLeafSize);
    }
  }
}

// Rare events make long runs of one class, whose insides the unit-weight scans skip when they
// surely lose: skipped or not, the search must find what the plain scan over a row of ones
// finds. Values tie in places (steps of 0, 1e-8 and 0.5), so some runs end at a position that
// cannot be split.
TEST(UnitWeightsTest, RareEventRunsMatchARowOfOnes) {
  for (double eventRate : {0.02, 0.1, 0.5}) {
    for (std::uint64_t minLeafSize : {1u, 7u}) {
      SCOPED_TRACE(testing::Message()
                   << "event rate " << eventRate << ", minLeafSize " << minLeafSize);
      std::mt19937 rng(static_cast<std::uint32_t>(eventRate * 1000) + minLeafSize);
      std::uniform_real_distribution<double> uniform(0.0, 1.0);
      const std::uint64_t n = 3000;
      Data d;
      d.values.set_size(n);
      d.ones.ones(n);
      d.labels.set_size(1, n);
      float current = 0.0f;
      for (std::uint64_t i = 0; i < n; ++i) {
        const double step = uniform(rng);
        current += step < 0.1 ? 0.0f : step < 0.2 ? 1e-8f : 0.5f;
        d.values(i) = current;
        // Events grow more likely along the values, so the best split is inside the range.
        const double rate = eventRate * (0.5 + static_cast<double>(i) / static_cast<double>(n));
        d.labels(0, i) = uniform(rng) < rate ? 1 : 0;
      }
      GiniSplitter giniUnit(d.values, unitWeights(), d.labels, {2});
      GiniSplitter giniOnes(d.values, d.ones, d.labels, {2});
      growSideBySide(giniUnit, giniOnes, minLeafSize);
      EntropySplitter entropyUnit(d.values, unitWeights(), d.labels, {2});
      EntropySplitter entropyOnes(d.values, d.ones, d.labels, {2});
      growSideBySide(entropyUnit, entropyOnes, minLeafSize);
    }
  }
}

struct MirroredCase {
  std::uint64_t n;
  unsigned classes;
  unsigned outputs;
};

class UnitWeightsMirrored : public testing::TestWithParam<MirroredCase> {};

TEST_P(UnitWeightsMirrored, ClassificationAndRegressionMatchARowOfOnes) {
  const MirroredCase c = GetParam();
  const Data d = makeMirroredData(c.n, c.classes, c.outputs, static_cast<std::uint32_t>(c.n));
  const std::vector<unsigned long> classes(c.outputs, c.classes);
  GiniSplitter giniUnit(d.values, unitWeights(), d.labels, classes);
  GiniSplitter giniOnes(d.values, d.ones, d.labels, classes);
  growSideBySide(giniUnit, giniOnes, 1);
  EntropySplitter entropyUnit(d.values, unitWeights(), d.labels, classes);
  EntropySplitter entropyOnes(d.values, d.ones, d.labels, classes);
  growSideBySide(entropyUnit, entropyOnes, 1);
  SquaredErrorSplitter squaredUnit(d.values, unitWeights(), d.targets);
  SquaredErrorSplitter squaredOnes(d.values, d.ones, d.targets);
  growSideBySide(squaredUnit, squaredOnes, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnitWeightsMirrored,
                         testing::Values(MirroredCase{200, 2, 1}, MirroredCase{5001, 2, 1},
                                         MirroredCase{4000, 2, 1}, MirroredCase{3000, 4, 1},
                                         MirroredCase{3000, 3, 2}, MirroredCase{20000, 2, 1}));

TEST(UnitWeightsTest, RegressionSearchesMatchARowOfOnes) {
  for (std::uint64_t minLeafSize : {1u, 5u}) {
    SCOPED_TRACE(testing::Message() << "minLeafSize " << minLeafSize);
    const Data d = makeData(400, 2, 11);
    SquaredErrorSplitter squaredUnit(d.values, unitWeights(), d.targets);
    SquaredErrorSplitter squaredOnes(d.values, d.ones, d.targets);
    growSideBySide(squaredUnit, squaredOnes, minLeafSize);
    AbsoluteErrorSplitter absoluteUnit(d.values, unitWeights(), d.targets);
    AbsoluteErrorSplitter absoluteOnes(d.values, d.ones, d.targets);
    growSideBySide(absoluteUnit, absoluteOnes, minLeafSize);
  }
}

}  // namespace
}  // namespace discretizers
