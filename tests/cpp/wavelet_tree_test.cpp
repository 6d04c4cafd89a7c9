// Range queries of the weighted-median wavelet tree, checked on worked examples and against a
// brute-force computation over the sorted range.
#include "splitters/wavelet_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace discretizers {
namespace {

arma::Row<float> row(const std::vector<float>& v) {
  arma::Row<float> r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r(i) = v[i];
  return r;
}

WaveletTreeMAE makeTree(const std::vector<float>& values, const std::vector<float>& weights) {
  return WaveletTreeMAE(row(values), row(weights));
}

void expectEmptyMedian(const MedianStats& s) {
  EXPECT_EQ(s.median, 0.0);
  EXPECT_EQ(s.sumWyBelow, 0.0);
  EXPECT_EQ(s.sumWy, 0.0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.mae, 0.0);
}

void expectEmptyQuantile(const QuantileResult& q) {
  EXPECT_EQ(q.value, 0.0);
  EXPECT_EQ(q.sumWyUpTo, 0.0);
  EXPECT_EQ(q.k, 0);
  EXPECT_EQ(q.count, 0);
}

// ---------------------------------------------------------------------------------------------
// Worked examples over the whole array.

struct MedianExample {
  const char* name;
  std::vector<float> values;
  std::vector<float> weights;
  double median;
  double mae;
  double sumWyBelow;
};

class WholeRangeMedian : public ::testing::TestWithParam<MedianExample> {};

TEST_P(WholeRangeMedian, MatchesWorkedExample) {
  const MedianExample& ex = GetParam();
  const WaveletTreeMAE tree = makeTree(ex.values, ex.weights);
  const int last = static_cast<int>(ex.values.size()) - 1;
  const MedianStats s = tree.quantileStatsForMedian(0, last);
  EXPECT_DOUBLE_EQ(s.median, ex.median);
  EXPECT_DOUBLE_EQ(s.mae, ex.mae);
  EXPECT_DOUBLE_EQ(s.sumWyBelow, ex.sumWyBelow);
  double sumWy = 0.0;
  for (std::size_t i = 0; i < ex.values.size(); ++i) sumWy += double(ex.weights[i]) * ex.values[i];
  EXPECT_DOUBLE_EQ(s.sumWy, sumWy);
  EXPECT_EQ(s.count, last + 1);
  EXPECT_DOUBLE_EQ(tree.mean_abs_error(0, last, ex.median), ex.mae);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, WholeRangeMedian,
    ::testing::Values(
        MedianExample{"OddCountUnitWeights", {1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0, 1.0},
        // The weight below rank 1 is exactly half: midpoint of the two values.
        MedianExample{"EvenSplitTakesMidpoint", {1, 2}, {1, 1}, 1.5, 0.5, 1.0},
        MedianExample{"SingleDistinctValue", {5, 5, 5}, {1, 2, 3}, 5.0, 0.0, 0.0},
        MedianExample{"HeavyLowValue", {1, 10}, {3, 1}, 1.0, 2.25, 0.0},
        MedianExample{"UnsortedWithOutlier", {100, 2, 1, 3}, {1, 1, 1, 1}, 2.5, 25.0, 3.0},
        // A zero-weight value between the halves is still the neighbour used for the midpoint.
        MedianExample{"ZeroWeightNeighbour", {1, 2, 3}, {1, 0, 1}, 2.5, 1.0, 1.0}),
    [](const ::testing::TestParamInfo<MedianExample>& info) { return info.param.name; });

TEST(WaveletTreeStructure, SingleDistinctValueMakesTheRootALeaf) {
  const WaveletTreeMAE tree = makeTree({5, 5, 5}, {1, 1, 1});
  EXPECT_EQ(tree.distinctCount(), 1);
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_TRUE(tree.root()->isLeaf());
  EXPECT_TRUE(tree.root()->leftCount.empty());
  EXPECT_EQ(tree.root()->left, nullptr);
  EXPECT_EQ(tree.weightedMedianRank(0, 2, 1.5), 0);
}

TEST(WaveletTreeStructure, InnerNodesKeepBothChildrenAndMapPositionsStably) {
  // Ranks 2, 0, 3, 1, 0 over four distinct values: root mid is 1.
  const WaveletTreeMAE tree = makeTree({30, 10, 40, 20, 10}, {1, 2, 3, 4, 5});
  const WNode* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->lo, 0);
  EXPECT_EQ(root->hi, 3);
  EXPECT_EQ(root->leftCount, (std::vector<int>{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(root->leftWeight, (std::vector<double>{0, 0, 2, 2, 6, 11}));
  ASSERT_NE(root->left, nullptr);
  ASSERT_NE(root->right, nullptr);
  // Left child holds ranks 0, 1, 0 (weights 2, 4, 5) in array order.
  EXPECT_EQ(root->left->prefixW, (std::vector<double>{0, 2, 6, 11}));
  EXPECT_EQ(root->left->prefixWy, (std::vector<double>{0, 20, 100, 150}));
  // Right child holds ranks 2, 3 (weights 1, 3).
  EXPECT_EQ(root->right->prefixW, (std::vector<double>{0, 1, 4}));
  // Positions 1 ... 3 of the root map to 0 ... 1 on the left and 1 ... 1 on the right.
  int l, r;
  root->mapLeft(1, 3, l, r);
  EXPECT_EQ(std::make_pair(l, r), std::make_pair(0, 1));
  root->mapRight(1, 3, l, r);
  EXPECT_EQ(std::make_pair(l, r), std::make_pair(1, 1));
}

TEST(WaveletTreeStructure, InnerNodeWithAnEmptySideStillHasBothChildren) {
  // Built directly: all elements have rank 0 of the interval 0 ... 3.
  const WNode node({0, 0}, {1.0, 1.0}, {2.0, 2.0}, 0, 3);
  ASSERT_NE(node.left, nullptr);
  ASSERT_NE(node.right, nullptr);
  EXPECT_EQ(node.right->size(), 0);
  EXPECT_EQ(node.countLE(0, 1, 3), 2);
  EXPECT_EQ(node.countLE(0, 1, 2), 2);
  EXPECT_DOUBLE_EQ(node.sumWyLE(0, 1, 0), 4.0);
  EXPECT_THROW(WNode({0, 1}, {1.0}, {1.0, 1.0}, 0, 1), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Empty answers.

TEST(WaveletTreeEmptyAnswers, ZeroWeightRangeGivesTheAllZeroRecord) {
  const WaveletTreeMAE tree = makeTree({4, 1, 7, 2}, {1, 0, 0, 1});
  expectEmptyMedian(tree.quantileStatsForMedian(1, 2));
  EXPECT_EQ(tree.mean_abs_error(1, 2, 3.0), 0.0);
  EXPECT_EQ(tree.sumW(1, 2), 0.0);
  // The neighbouring ranges with weight are answered.
  EXPECT_DOUBLE_EQ(tree.quantileStatsForMedian(0, 1).median, 4.0);
}

TEST(WaveletTreeEmptyAnswers, InvalidRangesAnswerEmptyOnEveryQuery) {
  const WaveletTreeMAE tree = makeTree({3, 1, 2}, {1, 1, 1});
  const std::vector<std::pair<int, int>> bad = {{2, 1}, {-1, 1}, {0, 3}, {3, 3}, {-2, -1}};
  for (const auto& [l, r] : bad) {
    SCOPED_TRACE("range " + std::to_string(l) + " ... " + std::to_string(r));
    EXPECT_FALSE(tree.range_ok(l, r));
    EXPECT_EQ(tree.sumW(l, r), 0.0);
    EXPECT_EQ(tree.sum_all(l, r), 0.0);
    EXPECT_EQ(tree.sumWLE(l, r, 2), 0.0);
    EXPECT_EQ(tree.sumWyLE(l, r, 2), 0.0);
    EXPECT_EQ(tree.weightedMedianRank(l, r, 0.0), -1);
    EXPECT_EQ(tree.mean_abs_error(l, r, 1.0), 0.0);
    EXPECT_EQ(tree.mae_from_quantile(l, r, 0), 0.0);
    expectEmptyQuantile(tree.quantile(l, r, 0));
    expectEmptyMedian(tree.quantileStatsForMedian(l, r));
  }
  EXPECT_TRUE(tree.range_ok(0, 2));
  EXPECT_TRUE(tree.range_ok(1, 1));
}

TEST(WaveletTreeEmptyAnswers, EmptyTreeHasNoRootAndAnswersEmpty) {
  const WaveletTreeMAE tree = makeTree({}, {});
  EXPECT_EQ(tree.size(), 0);
  EXPECT_EQ(tree.distinctCount(), 0);
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_FALSE(tree.range_ok(0, 0));
  EXPECT_EQ(tree.get_compressed_rank(1.0f), 0);
  EXPECT_EQ(tree.last_rank_strict_lt(1.0), -1);
  EXPECT_EQ(tree.last_rank_le(1.0), -1);
  expectEmptyMedian(tree.quantileStatsForMedian(0, 0));
}

TEST(WaveletTreeEmptyAnswers, QuantileIndexOutsideTheRangeAnswersEmpty) {
  const WaveletTreeMAE tree = makeTree({3, 1, 2}, {1, 1, 1});
  expectEmptyQuantile(tree.quantile(0, 2, 3));
  expectEmptyQuantile(tree.quantile(0, 2, -1));
  EXPECT_EQ(tree.mae_from_quantile(0, 2, 3), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Ranks.

TEST(WaveletTreeRanks, StrictAndInclusiveLookupsDifferOnlyAtPresentValues) {
  const WaveletTreeMAE tree = makeTree({2, 1, 3, 2}, {1, 1, 1, 1});
  ASSERT_EQ(tree.distinctValues(), (std::vector<float>{1, 2, 3}));
  // A value equal to an element: the rank below it versus its own rank.
  EXPECT_EQ(tree.last_rank_strict_lt(2.0), 0);
  EXPECT_EQ(tree.last_rank_le(2.0), 1);
  EXPECT_EQ(tree.last_rank_strict_lt(1.0), -1);
  EXPECT_EQ(tree.last_rank_le(1.0), 0);
  // Below the smallest value both are -1; between values and above the largest they agree.
  EXPECT_EQ(tree.last_rank_strict_lt(0.5), -1);
  EXPECT_EQ(tree.last_rank_le(0.5), -1);
  EXPECT_EQ(tree.last_rank_strict_lt(2.5), 1);
  EXPECT_EQ(tree.last_rank_le(2.5), 1);
  EXPECT_EQ(tree.last_rank_strict_lt(9.0), 2);
  EXPECT_EQ(tree.last_rank_le(9.0), 2);
  // A double just above a float value is not equal to it.
  EXPECT_EQ(tree.last_rank_strict_lt(std::nextafter(2.0, 3.0)), 1);

  EXPECT_EQ(tree.get_compressed_rank(2.0f), 1);
  EXPECT_EQ(tree.get_compressed_rank(1.5f), 1);
  EXPECT_EQ(tree.get_compressed_rank(0.0f), 0);
  EXPECT_EQ(tree.get_compressed_rank(4.0f), 3);
  // Duplicates share one rank.
  EXPECT_EQ(tree.countLE(0, 3, 1), 3);
  EXPECT_EQ(tree.countLE(0, 3, 0), 1);
}

TEST(WaveletTreeRanks, SignedZerosShareOneRankStoredAsTheFirstOccurrence) {
  const WaveletTreeMAE negFirst = makeTree({-0.0f, 1.0f, 0.0f}, {1, 1, 1});
  ASSERT_EQ(negFirst.distinctCount(), 2);
  EXPECT_TRUE(std::signbit(negFirst.distinctValues()[0]));
  EXPECT_EQ(negFirst.get_compressed_rank(0.0f), 0);
  EXPECT_EQ(negFirst.get_compressed_rank(-0.0f), 0);
  EXPECT_EQ(negFirst.countLE(0, 2, 0), 2);
  EXPECT_EQ(negFirst.quantileStatsForMedian(0, 2).median, 0.0);

  const WaveletTreeMAE posFirst = makeTree({1.0f, 0.0f, -0.0f}, {1, 1, 1});
  ASSERT_EQ(posFirst.distinctCount(), 2);
  EXPECT_FALSE(std::signbit(posFirst.distinctValues()[0]));

  // Long enough for an unstable sort to move a later zero in front of the first one.
  for (const float first : {-0.0f, 0.0f}) {
    std::vector<float> values = {first};
    for (int i = 1; i < 40; ++i) values.push_back(i % 3 == 0 ? 1.0f : -first);
    const WaveletTreeMAE tree = makeTree(values, std::vector<float>(values.size(), 1.0f));
    ASSERT_EQ(tree.distinctCount(), 2);
    EXPECT_EQ(std::signbit(tree.distinctValues()[0]), std::signbit(first));
  }
}

// ---------------------------------------------------------------------------------------------
// Construction errors and the size limit.

TEST(WaveletTreeErrors, WeightsOfAnotherLengthAreRefused) {
  try {
    makeTree({1, 2, 3}, {1, 1});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "WaveletTreeMAE: weights length must match arr length");
  }
}

TEST(WaveletTreeErrors, SampleCountAboveTheLimitIsRefused) {
  // An injected limit shows the check without a huge input; the default limit is 2^31 - 1.
  EXPECT_NO_THROW(checkAbsoluteErrorSampleCount(4, 4));
  EXPECT_NO_THROW(checkAbsoluteErrorSampleCount(2147483647ULL));
  for (const auto& [n, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {5, 4}, {2147483648ULL, kMaxWaveletElements}, {UINT64_MAX, kMaxWaveletElements}}) {
    try {
      checkAbsoluteErrorSampleCount(n, limit);
      ADD_FAILURE() << "expected std::invalid_argument for n = " << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "absolute_error supports at most 2147483647 training samples");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Brute force over the sorted range.

struct Element {
  double value;
  double weight;
};

std::vector<Element> sortedRange(const std::vector<float>& values,
                                 const std::vector<float>& weights, int l, int r) {
  std::vector<Element> e;
  for (int i = l; i <= r; ++i) e.push_back({values[i], weights[i]});
  std::stable_sort(e.begin(), e.end(),
                   [](const Element& a, const Element& b) { return a.value < b.value; });
  return e;
}

double bruteMae(const std::vector<Element>& e, double x) {
  double w = 0.0, dev = 0.0;
  for (const Element& el : e) {
    w += el.weight;
    dev += el.weight * std::fabs(el.value - x);
  }
  return w > 0.0 ? dev / w : 0.0;
}

// Weighted median over distinct values: the first value whose cumulative weight exceeds half;
// when the weight strictly below it is exactly half, the midpoint with the next smaller value
// present in the range (whatever its weight).
MedianStats bruteMedian(const std::vector<Element>& e) {
  MedianStats s;
  double W = 0.0;
  for (const Element& el : e) W += el.weight;
  if (!(W > 0.0)) return s;
  const double half = W * 0.5;
  double below = 0.0;
  std::size_t i = 0;
  while (i < e.size()) {
    std::size_t j = i;
    double groupWeight = 0.0;
    while (j < e.size() && e[j].value == e[i].value) groupWeight += e[j++].weight;
    if (below + groupWeight > half) break;
    below += groupWeight;
    i = j;
  }
  s.median = e[i].value;
  if (i > 0 && below == half) s.median = (e[i].value + e[i - 1].value) * 0.5;
  for (const Element& el : e) {
    s.sumWy += el.weight * el.value;
    if (el.value < s.median) s.sumWyBelow += el.weight * el.value;
  }
  s.count = static_cast<int>(e.size());
  s.mae = bruteMae(e, s.median);
  return s;
}

struct RandomInput {
  std::vector<float> values;
  std::vector<float> weights;
};

// Values drawn partly from a small pool (duplicates, both zeros) and partly at random; weights
// are multiples of 1/4 (zeros included), so every weight sum is exact and tie detection of the
// tree and of the brute force see the same numbers.
RandomInput randomInput(std::mt19937& rng, int n) {
  static const std::vector<float> pool = {-3.0f, -1.5f, -0.0f, 0.0f, 1.0f, 2.25f, 7.0f, 100.0f};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(pool.size()) - 1);
  std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
  std::bernoulli_distribution fromPool(0.7);
  std::uniform_int_distribution<int> quarter(0, 12);
  RandomInput in;
  for (int i = 0; i < n; ++i) {
    in.values.push_back(fromPool(rng) ? pool[pick(rng)] : uniform(rng));
    in.weights.push_back(quarter(rng) < 3 ? 0.0f : 0.25f * static_cast<float>(quarter(rng)));
  }
  return in;
}

double tol(double scale) { return 1e-9 * std::max(1.0, std::fabs(scale)); }

TEST(WaveletTreeProperty, MedianStatsOfEveryRangeMatchBruteForce) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 150; ++trial) {
    const int n = 1 + trial % 25;
    const RandomInput in = randomInput(rng, n);
    const WaveletTreeMAE tree = makeTree(in.values, in.weights);
    for (int l = 0; l < n; ++l) {
      for (int r = l; r < n; ++r) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " range " + std::to_string(l) + " ... " +
                     std::to_string(r));
        const std::vector<Element> e = sortedRange(in.values, in.weights, l, r);
        const MedianStats expected = bruteMedian(e);
        const MedianStats got = tree.quantileStatsForMedian(l, r);
        EXPECT_EQ(got.median, expected.median);
        EXPECT_NEAR(got.mae, expected.mae, tol(expected.mae * 100));
        EXPECT_NEAR(got.sumWy, expected.sumWy, tol(expected.sumWy * 100));
        EXPECT_NEAR(got.sumWyBelow, expected.sumWyBelow, tol(expected.sumWyBelow * 100));
        EXPECT_EQ(got.count, expected.count);
      }
    }
  }
}

TEST(WaveletTreeProperty, RangeSumsAndDeviationsMatchBruteForce) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 60; ++trial) {
    const int n = 1 + trial % 20;
    const RandomInput in = randomInput(rng, n);
    const WaveletTreeMAE tree = makeTree(in.values, in.weights);
    const std::vector<float>& distinct = tree.distinctValues();
    for (int l = 0; l < n; ++l) {
      for (int r = l; r < n; ++r) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " range " + std::to_string(l) + " ... " +
                     std::to_string(r));
        const std::vector<Element> e = sortedRange(in.values, in.weights, l, r);
        double W = 0.0;
        for (const Element& el : e) W += el.weight;
        EXPECT_EQ(tree.sumW(l, r), W);
        // Rank-bounded sums for every rank, and the weighted-median rank for every target.
        for (int a = -1; a < tree.distinctCount(); ++a) {
          int c = 0;
          double w = 0.0, wy = 0.0;
          for (const Element& el : e) {
            if (a >= 0 && el.value <= distinct[a]) {
              ++c;
              w += el.weight;
              wy += el.weight * el.value;
            }
          }
          EXPECT_EQ(tree.countLE(l, r, a), c);
          EXPECT_EQ(tree.sumWLE(l, r, a), w);
          EXPECT_NEAR(tree.sumWyLE(l, r, a), wy, tol(wy * 100));
        }
        // Targets below the range's weight, the only ones the median asks for.
        for (double target : {0.0, 0.25 * W, 0.5 * W, 0.75 * W}) {
          if (!(W > 0.0)) break;
          int expected = -1;
          double cum = 0.0;
          for (int a = 0; a < tree.distinctCount() && expected < 0; ++a) {
            for (const Element& el : e) cum += el.value == distinct[a] ? el.weight : 0.0;
            if (cum > target) expected = a;
          }
          EXPECT_EQ(tree.weightedMedianRank(l, r, target), expected) << "target " << target;
        }
        // Deviation about present values, midpoints and points outside the range.
        for (double x : {e.front().value, e.back().value, (e.front().value + e.back().value) / 2,
                         -1000.0, 1000.0}) {
          EXPECT_NEAR(tree.mean_abs_error(l, r, x), bruteMae(e, x), tol(bruteMae(e, x) * 100));
        }
        // k-th smallest by count.
        for (int k = 0; k <= r - l; ++k) {
          const QuantileResult q = tree.quantile(l, r, k);
          EXPECT_EQ(q.value, e[k].value);
          EXPECT_EQ(q.k, k);
          EXPECT_EQ(q.count, r - l + 1);
          double upTo = 0.0;
          for (const Element& el : e) upTo += el.value <= e[k].value ? el.weight * el.value : 0.0;
          EXPECT_NEAR(q.sumWyUpTo, upTo, tol(upTo * 100));
          EXPECT_NEAR(tree.mae_from_quantile(l, r, k), bruteMae(e, e[k].value),
                      tol(bruteMae(e, e[k].value) * 100));
        }
      }
    }
  }
}

TEST(WaveletTreeProperty, DeviationWithArbitraryFloatWeightsMatchesBruteForce) {
  // Weights that are not exact in binary: the median may differ from the brute force only at a
  // near-tie, where both medians minimise the deviation, so the deviation is compared alone.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  std::uniform_real_distribution<float> weight(0.0f, 2.0f);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 2 + trial % 30;
    std::vector<float> v(n), w(n);
    for (int i = 0; i < n; ++i) {
      v[i] = std::round(value(rng) * 4.0f) / 4.0f;  // duplicates
      w[i] = weight(rng);
    }
    const WaveletTreeMAE tree = makeTree(v, w);
    for (int l = 0; l < n; ++l) {
      for (int r = l; r < n; ++r) {
        const std::vector<Element> e = sortedRange(v, w, l, r);
        const double expected = bruteMedian(e).mae;
        EXPECT_NEAR(tree.quantileStatsForMedian(l, r).mae, expected, 1e-6 * (1.0 + expected));
      }
    }
  }
}

}  // namespace
}  // namespace discretizers
