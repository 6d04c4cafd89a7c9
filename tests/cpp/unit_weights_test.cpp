// Splitters built with `unitWeights()` (what training passes when no sample weights are given)
// against the same splitters over a row of ones: every search record, child and prediction must
// be the same, down to the last bit.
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
