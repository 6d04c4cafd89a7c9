// The absolute-error splitter and the absolute-error criterion functions.
#include "splitters/absolute_error_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "splitters/criterion.hpp"

namespace discretizers {
namespace {

// Copies the list element by element into an Armadillo row; an empty list gives a row of length 0.
arma::Row<float> row(const std::vector<float>& v) {
  arma::Row<float> r(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) r(i) = v[i];
  return r;
}

// Each inner list becomes one matrix row (one output) and its positions become columns (samples):
// {{1, 2, 3}, {10, 0, 10}} gives a 2 x 3 matrix with m(1, 1) = 0. The width is taken from the
// first list, so the others must have the same length.
arma::Mat<float> matrix(const std::vector<std::vector<float>>& rows) {
  arma::Mat<float> m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t i = 0; i < rows[j].size(); ++i) m(j, i) = rows[j][i];
  }
  return m;
}

// Builds a candidate by hand for positions `begin` ... `end`, both inclusive: node(1, 1, 2.0)
// holds one sample. The weight is stored as given and not summed from the samples, so the caller
// must pass the total that fits the range. Fields not set here, such as the impurity, keep their
// defaults.
UnivariateSplitCandidate node(std::uint64_t begin, std::uint64_t end, double weight) {
  UnivariateSplitCandidate c;
  c.begin = begin;
  c.end = end;
  c.count = end - begin + 1;
  c.weight = weight;
  return c;
}

// The inputs outlive the splitter, as in training.
struct Fixture {
  // Members are initialised in the order of declaration, whatever the initialiser list says.
  // `splitter` is built from the three members above it and therefore has to stay last.
  arma::Row<float> values;
  arma::Row<float> weights;
  arma::Mat<float> targets;
  AbsoluteErrorSplitter splitter;
  Fixture(const std::vector<float>& v, const std::vector<float>& w,
          const std::vector<std::vector<float>>& y)
      : values(row(v)), weights(row(w)), targets(matrix(y)), splitter(values, weights, targets) {}
};

// ---------------------------------------------------------------------------------------------
// Node scores and predictions.

TEST(AbsoluteErrorSplitterNodes, RootScoresMeanAbsoluteDeviationFromTheMedian) {
  Fixture f({1, 2, 3, 4}, {1, 1, 1, 1}, {{1, 2, 3, 100}});
  const UnivariateSplitCandidate root = f.splitter.makeRoot();
  EXPECT_EQ(root.begin, 0u);
  EXPECT_EQ(root.end, 3u);
  EXPECT_EQ(root.count, 4u);
  EXPECT_EQ(root.weight, 4.0);
  EXPECT_EQ(root.upperBound, std::numeric_limits<double>::infinity());
  // Median 2.5 (the weight below rank 2 is exactly half): (1.5 + 0.5 + 0.5 + 97.5) / 4.
  EXPECT_DOUBLE_EQ(root.impurity, 25.0);
  // Scoring the node afresh must reproduce the impurity that makeRoot stored.
  EXPECT_DOUBLE_EQ(f.splitter.score(root), 25.0);
  EXPECT_EQ(f.splitter.predict(root), std::vector<float>{2.5f});
  // Neither makeRoot nor score nor predict may leave an entry behind in the per-node statistics.
  EXPECT_TRUE(f.splitter.nodeStats.empty());
}

TEST(AbsoluteErrorSplitterNodes, SingleSampleNodeIsPureAndPredictsItsTarget) {
  Fixture f({1, 2, 3}, {1, 2, 1}, {{7, -4, 9}});
  const UnivariateSplitCandidate one = node(1, 1, 2.0);
  EXPECT_EQ(f.splitter.score(one), 0.0);
  EXPECT_EQ(f.splitter.predict(one), std::vector<float>{-4.0f});
}

TEST(AbsoluteErrorSplitterNodes, ZeroWeightNodeScoresAndPredictsZero) {
  Fixture f({1, 2, 3, 4}, {1, 0, 0, 1}, {{7, 5, 9, 1}, {3, 3, 8, 2}});
  // Positions 1 and 2 both weigh 0 while their targets differ (5 and 9, 3 and 8). The zero score
  // thus comes from the missing weight, not from equal targets, and a plain division by the weight
  // would give NaN.
  const UnivariateSplitCandidate empty = node(1, 2, 0.0);
  EXPECT_EQ(f.splitter.score(empty), 0.0);
  EXPECT_EQ(f.splitter.predict(empty), (std::vector<float>{0.0f, 0.0f}));
}

TEST(AbsoluteErrorSplitterNodes, TwoOutputsAddTheirDeviations) {
  // Sorted, output 1 reads 0, 10, 10. The weight below 10 is 1, short of half of 3, so its median
  // is 10 itself and not a midpoint.
  Fixture f({1, 2, 3}, {1, 1, 1}, {{1, 2, 3}, {10, 0, 10}});
  const UnivariateSplitCandidate root = f.splitter.makeRoot();
  // Output 0: median 2, deviation 2/3. Output 1: median 10, deviation 10/3.
  EXPECT_DOUBLE_EQ(root.impurity, 2.0 / 3.0 + 10.0 / 3.0);
  EXPECT_EQ(f.splitter.predict(root), (std::vector<float>{2.0f, 10.0f}));
}

TEST(AbsoluteErrorSplitterNodes, ScoreIgnoresStatisticsAndPositionsOutsideTheTreesAnswerZero) {
  Fixture f({1, 2, 3}, {1, 1, 1}, {{1, 2, 3}});
  // Numbers that would visibly change the score if they were read; the result has to depend on the
  // positions alone.
  NodeStats junk = {{123.0, 456.0}};
  EXPECT_DOUBLE_EQ(f.splitter.score(junk, 0, 2), 2.0 / 3.0);
  // Reversed, past the end, and beyond 32 bits (which must not wrap onto a valid position).
  EXPECT_EQ(f.splitter.score(junk, 2, 1), 0.0);
  EXPECT_EQ(f.splitter.score(junk, 0, 3), 0.0);
  // Cut to 32 bits, 2^32 + 2 becomes 2, and the valid range 0 ... 2 would score 2/3 instead of 0.
  EXPECT_EQ(f.splitter.score(junk, 0, (std::uint64_t{1} << 32) + 2), 0.0);
}

TEST(AbsoluteErrorSplitterNodes, StatisticsAreAlwaysTheSharedEmptyOnes) {
  Fixture f({1, 2, 3}, {1, 1, 1}, {{1, 2, 3}, {4, 5, 6}});
  // One default entry for each of the two outputs.
  const NodeStats empty(2);
  EXPECT_EQ(f.splitter.makeEmptyStats(), empty);
  // Any node, stored or not, gets the same object.
  NodeStats& a = f.splitter.getStats(node(0, 2, 3.0));
  NodeStats& b = f.splitter.getStats(node(1, 1, 1.0));
  // Addresses are compared, not contents: two separate but equal objects would fail here. Since
  // the object is shared, a write through one reference would show up for other nodes too, which
  // is why it has to stay empty.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a, empty);
  NodeStats from = empty;
  NodeStats to = empty;
  f.splitter.moveSample(from, to, 1);
  EXPECT_EQ(from, empty);
  EXPECT_EQ(to, empty);
}

TEST(AbsoluteErrorSplitterNodes, TargetRowOfAnotherLengthIsRefused) {
  const arma::Row<float> values = row({1, 2, 3});
  const arma::Row<float> weights = row({1, 1, 1});
  // Two targets for three samples. The expected text is the wavelet tree's own, so its
  // constructor's exception must reach the caller of the splitter's constructor unchanged.
  const arma::Mat<float> targets = matrix({{1, 2}});
  try {
    AbsoluteErrorSplitter splitter(values, weights, targets);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "WaveletTreeMAE: weights length must match arr length");
  }
}

// ---------------------------------------------------------------------------------------------
// Best split against a brute-force search.

// Weighted absolute deviation sum about the best point, computed from scratch: the weighted
// median minimises sum w |y - x|, and a minimiser is always one of the targets.
double bruteDeviationSum(const arma::Mat<float>& y, const arma::Row<float>& w, std::uint64_t j,
                         std::uint64_t first, std::uint64_t last) {
  double best = std::numeric_limits<double>::infinity();
  // Tries each target of the range as the centre, at quadratic cost. Restricting the centres to
  // targets loses nothing when the median is a midpoint: for 1, 2, 3, 100 with unit weights the
  // sum is 100 about 2, about 3 and about 2.5 alike. A reversed range would return infinity.
  for (std::uint64_t c = first; c <= last; ++c) {
    double sum = 0.0;
    for (std::uint64_t i = first; i <= last; ++i)
      sum += double(w(i)) * std::fabs(double(y(j, i)) - y(j, c));
    best = std::min(best, sum);
  }
  return best;
}

// Plain sum over an inclusive range, accumulated in double and independent of the splitter's
// prefix sums.
double bruteWeight(const arma::Row<float>& w, std::uint64_t first, std::uint64_t last) {
  double s = 0.0;
  for (std::uint64_t i = first; i <= last; ++i) s += w(i);
  return s;
}

// Impurity of a range: sum over outputs of deviation sum / weight (0 for weight <= 0).
double bruteImpurity(const arma::Mat<float>& y, const arma::Row<float>& w, std::uint64_t first,
                     std::uint64_t last) {
  const double W = bruteWeight(w, first, last);
  // Written as a negated comparison so that a NaN weight also gives 0.
  if (!(W > 0.0)) return 0.0;
  double total = 0.0;
  for (std::uint64_t j = 0; j < y.n_rows; ++j) total += bruteDeviationSum(y, w, j, first, last) / W;
  return total;
}

// Outcome of the exhaustive search. With a single eligible position `runnerUp` stays at -infinity,
// so its distance from `value` is infinite and the position counts as unambiguous.
struct BruteSplit {
  bool found = false;
  std::uint64_t leftEnd = 0;
  double value = -std::numeric_limits<double>::infinity();
  double runnerUp = -std::numeric_limits<double>::infinity();  // best value at another position
  std::vector<double> valueAt;                                 // by left end, -inf if ineligible
};

// Scores each position i at which the node can be cut into begin ... i and i + 1 ... end, and
// keeps the best. The value is not divided by the node's weight; that weight is the same for all
// positions, so the largest value also has the largest gain.
BruteSplit bruteBestSplit(const arma::Row<float>& x, const arma::Mat<float>& y,
                          const arma::Row<float>& w, const UnivariateSplitCandidate& c,
                          std::uint64_t minLeafSize) {
  BruteSplit b;
  // Indexed by position in the whole array, not by offset from c.begin, so that `leftEnd` can be
  // used as an index directly.
  b.valueAt.assign(c.end + 1, -std::numeric_limits<double>::infinity());
  // Fewer than 2 * minLeafSize samples cannot fill both sides. A minLeafSize of 0 passes, yet
  // neither side comes out empty, because i runs from begin to end - 1.
  if (c.count < 2 * minLeafSize || !(c.weight > 0.0)) return b;
  for (std::uint64_t i = c.begin; i < c.end; ++i) {
    const std::uint64_t leftCount = i - c.begin + 1;
    const std::uint64_t rightCount = c.end - i;
    if (leftCount < minLeafSize || rightCount < minLeafSize) continue;
    // Equal neighbours cannot be separated by a threshold. The sum is formed in float: from 2
    // upwards 1e-7f is less than half a step between floats and vanishes, leaving a plain "greater
    // than".
    if (!(x(i + 1) > x(i) + 1e-7f)) continue;
    // Minus the total weighted absolute deviation of both parts about their own medians.
    double value = 0.0;
    for (std::uint64_t j = 0; j < y.n_rows; ++j) {
      value -= bruteDeviationSum(y, w, j, c.begin, i) + bruteDeviationSum(y, w, j, i + 1, c.end);
    }
    b.valueAt[i] = value;
    // The strict comparison keeps the leftmost of equal values; a tie goes to the else branch and
    // makes `runnerUp` equal to `value`. For targets 1, 2, 3, 100 the values are -98, -98, -2: the
    // second sets `runnerUp` to -98, and the third becomes the best with -98 still behind it.
    if (value > b.value) {
      // The old best has to be saved before it is overwritten.
      b.runnerUp = b.value;
      b.value = value;
      b.leftEnd = i;
      b.found = true;
    } else {
      b.runnerUp = std::max(b.runnerUp, value);
    }
  }
  return b;
}

// Runs findBestSplit on `c`, which receives the split in place, and compares each field with the
// exhaustive search. On success `c` is ready for makeChildren. A failed ASSERT leaves this helper
// only; the calling test carries on.
void checkSplitAgainstBruteForce(Fixture& f, UnivariateSplitCandidate& c, std::uint64_t minLeafSize,
                                 const std::string& where) {
  SCOPED_TRACE(where);
  const BruteSplit brute = bruteBestSplit(f.values, f.targets, f.weights, c, minLeafSize);
  // The search writes into `c`, so a copy is needed to show that an unsuccessful search changed
  // neither the gain nor the split position.
  const UnivariateSplitCandidate before = c;
  const bool found = f.splitter.findBestSplit(c, minLeafSize);
  ASSERT_EQ(found, brute.found);
  if (!found) {
    EXPECT_EQ(c.gain, before.gain);
    EXPECT_EQ(c.leftEnd, before.leftEnd);
    return;
  }
  // Relative for large values, and never below 1e-9, so that a best value of 0 still has some
  // tolerance.
  const double tol = 1e-9 * (1.0 + std::fabs(brute.value));
  // The chosen position is optimal; it is the brute force's one whenever no other position comes
  // within rounding of the best (ties keep the leftmost in both, but rounding may reorder them).
  EXPECT_NEAR(brute.valueAt[c.leftEnd], brute.value, tol);
  if (brute.value - brute.runnerUp > tol) {
    EXPECT_EQ(c.leftEnd, brute.leftEnd);
  }

  const std::uint64_t i = c.leftEnd;
  EXPECT_EQ(c.leftBegin, c.begin);
  EXPECT_EQ(c.rightBegin, i + 1);
  EXPECT_EQ(c.rightEnd, c.end);
  EXPECT_EQ(c.leftCount, i - c.begin + 1);
  EXPECT_EQ(c.rightCount, c.end - i);
  EXPECT_NEAR(c.leftWeight, bruteWeight(f.weights, c.begin, i), 1e-12);
  EXPECT_NEAR(c.rightWeight, bruteWeight(f.weights, i + 1, c.end), 1e-12);
  const double sL = bruteImpurity(f.targets, f.weights, c.begin, i);
  const double sR = bruteImpurity(f.targets, f.weights, i + 1, c.end);
  EXPECT_NEAR(c.leftImpurity, sL, 1e-9 * (1.0 + sL));
  EXPECT_NEAR(c.rightImpurity, sR, 1e-9 * (1.0 + sR));
  // Strictly between the two neighbours, so samples i and i + 1 fall on different sides whichever
  // way equality with the threshold is treated.
  EXPECT_GT(c.threshold, f.values(i));
  EXPECT_LT(c.threshold, f.values(i + 1));
  // The weight of the whole training set, also when `c` is a child: the gain is scaled by the
  // node's share of it.
  const double total = f.splitter.weightPrefix.back();
  const double W = c.weight;
  const double expectedGain =
      (W / total) * (c.impurity - (c.leftWeight / W * sL + c.rightWeight / W * sR));
  // The tolerance follows the impurity, not the gain. The gain is a difference of terms of the
  // impurity's size and can be close to 0 while their rounding errors are not.
  EXPECT_NEAR(c.gain, expectedGain, 1e-9 * (1.0 + std::fabs(c.impurity)));
}

// Random sorted feature values with ties, weights in quarters (zeros included), targets from
// a small integer pool (many exact ties between positions) or continuous.
TEST(AbsoluteErrorSplitterSearch, BestSplitMatchesBruteForceDownTwoLevels) {
  // The fixed seed makes the engine's sequence the same in each run; the numbers drawn from it can
  // still differ between standard libraries, whose distributions are free to differ.
  std::mt19937 rng(424242);
  std::uniform_int_distribution<int> step(0, 2);
  std::uniform_int_distribution<int> quarter(0, 8);
  std::uniform_int_distribution<int> smallTarget(-3, 3);
  std::uniform_real_distribution<float> realTarget(-20.0f, 20.0f);
  for (int trial = 0; trial < 200; ++trial) {
    // Sizes run from 2 to 15, so the quadratic reference stays cheap.
    const int n = 2 + trial % 14;
    const int outputs = 1 + trial % 2;
    const bool integerTargets = trial % 3 != 0;
    std::vector<float> x(n), w(n);
    std::vector<std::vector<float>> y(outputs, std::vector<float>(n));
    float current = 0.0f;
    for (int i = 0; i < n; ++i) {
      current += static_cast<float>(step(rng));  // step 0 repeats a value: not separable
      x[i] = current;
      // Multiples of a quarter from 0 to 2 are exact in binary, so weight sums carry no rounding
      // error.
      w[i] = 0.25f * static_cast<float>(quarter(rng));
      for (int j = 0; j < outputs; ++j) {
        y[j][i] = integerTargets ? static_cast<float>(smallTarget(rng)) : realTarget(rng);
      }
    }
    Fixture f(x, w, y);
    // Cycles through 0, 1, 2 and 3. With small n the larger limits also produce nodes that cannot
    // be split.
    const std::uint64_t minLeafSize = static_cast<std::uint64_t>(trial % 4);
    const std::string where = "trial " + std::to_string(trial);
    UnivariateSplitCandidate root = f.splitter.makeRoot();
    ASSERT_NEAR(root.impurity, bruteImpurity(f.targets, f.weights, 0, n - 1),
                1e-9 * (1 + root.impurity));
    checkSplitAgainstBruteForce(f, root, minLeafSize, where + " root");
    // A split that was found has at least one sample on its left, so a count of 0 marks a root
    // without a split, which has no children to check.
    if (!root.leftCount) continue;
    std::vector<UnivariateSplitCandidate> children = f.splitter.makeChildren(root);
    ASSERT_EQ(children.size(), 2u);
    for (UnivariateSplitCandidate& child : children) {
      // The impurity a child starts with must agree with scoring its range afresh.
      EXPECT_NEAR(child.impurity, f.splitter.score(child), 1e-12);
      // The right child begins after position 0, which exposes mix-ups between positions in the
      // node and positions in the array.
      checkSplitAgainstBruteForce(f, child, minLeafSize,
                                  where + " child " + std::to_string(child.begin));
    }
  }
}

TEST(AbsoluteErrorSplitterSearch, SeparatesTheOutlierAtTheWorkedExample) {
  Fixture f({1, 2, 3, 4}, {1, 1, 1, 1}, {{1, 2, 3, 100}});
  UnivariateSplitCandidate root = f.splitter.makeRoot();
  ASSERT_TRUE(f.splitter.findBestSplit(root, 1));
  // Left {1, 2, 3}: deviation 2/3 about 2; right {100}: 0. Value -(3 * 2/3) = -2 beats the
  // -98 of each of the other two positions.
  EXPECT_EQ(root.leftEnd, 2u);
  // The midpoint between the feature values 3 and 4.
  EXPECT_EQ(root.threshold, 3.5);
  EXPECT_DOUBLE_EQ(root.leftImpurity, 2.0 / 3.0);
  EXPECT_EQ(root.rightImpurity, 0.0);
  // The root carries the whole training weight, so the share factor is 1 and the gain is 25 - 0.5
  // = 24.5.
  EXPECT_DOUBLE_EQ(root.gain, 25.0 - 3.0 / 4.0 * 2.0 / 3.0);
}

// ---------------------------------------------------------------------------------------------
// Criterion::absoluteErrorPresorted and Criterion::absoluteError.

struct CriterionExample {
  // Becomes part of the generated test's name, so it must be unique and consist of letters, digits
  // or underscores.
  const char* name;
  // Listed in ascending order, because the presorted function receives them as they stand.
  std::vector<float> values;
  std::vector<float> weights;
  double median;
  double mae;
  double totalWeight;
};

class AbsoluteErrorCriterion : public ::testing::TestWithParam<CriterionExample> {};

TEST_P(AbsoluteErrorCriterion, PresortedMatchesWorkedExample) {
  const CriterionExample& ex = GetParam();
  const AbsoluteErrorResult r = Criterion::absoluteErrorPresorted(ex.values, ex.weights);
  EXPECT_DOUBLE_EQ(r.median, ex.median);
  EXPECT_DOUBLE_EQ(r.mae, ex.mae);
  EXPECT_DOUBLE_EQ(r.totalWeight, ex.totalWeight);
}

TEST_P(AbsoluteErrorCriterion, UnsortedAgreesWithPresortedOnAnyOrder) {
  const CriterionExample& ex = GetParam();
  // Both lists are reversed together so that each weight stays with its value. The mismatched pair
  // keeps its unequal lengths, and a negative weight moves to the other end.
  std::vector<float> v(ex.values.rbegin(), ex.values.rend());
  std::vector<float> w(ex.weights.rbegin(), ex.weights.rend());
  const AbsoluteErrorResult r = Criterion::absoluteError(v, w);
  EXPECT_DOUBLE_EQ(r.median, ex.median);
  EXPECT_DOUBLE_EQ(r.mae, ex.mae);
  EXPECT_DOUBLE_EQ(r.totalWeight, ex.totalWeight);
}

// Two rules can be traced here. In HeavyLowValue the weight 3 at value 1 exceeds half of 4, so the
// median is 1 and the deviation 9 * 1 / 4 = 2.25. Unusable input yields zeros throughout: the
// weights of NegativeFirst add up to 9, yet a total of 0 is expected.
INSTANTIATE_TEST_SUITE_P(
    Examples, AbsoluteErrorCriterion,
    ::testing::Values(CriterionExample{"EvenSplitTakesMidpoint", {1, 2}, {1, 1}, 1.5, 0.5, 2.0},
                      CriterionExample{"HeavyLowValue", {1, 10}, {3, 1}, 1.0, 2.25, 4.0},
                      CriterionExample{"OddCount", {1, 2, 3}, {1, 1, 1}, 2.0, 2.0 / 3.0, 3.0},
                      CriterionExample{"Outlier", {1, 2, 3, 100}, {1, 1, 1, 1}, 2.5, 25.0, 4.0},
                      CriterionExample{"SingleValue", {4}, {0.5}, 4.0, 0.0, 0.5},
                      CriterionExample{"AllWeightsZero", {1, 2, 3}, {0, 0, 0}, 0.0, 0.0, 0.0},
                      CriterionExample{"Empty", {}, {}, 0.0, 0.0, 0.0},
                      CriterionExample{"MismatchedLengths", {1, 2}, {1}, 0.0, 0.0, 0.0},
                      CriterionExample{"NegativeFirst", {1, 2, 3}, {-1, 5, 5}, 0.0, 0.0, 0.0},
                      CriterionExample{
                          "NegativeInTheMiddle", {1, 2, 3}, {5, -0.5, 5}, 0.0, 0.0, 0.0},
                      CriterionExample{"NegativeLast", {1, 2, 3}, {5, 5, -1}, 0.0, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<CriterionExample>& info) { return info.param.name; });

TEST(AbsoluteErrorCriterionUnsorted, ShuffledListGivesTheSortedListsResult) {
  // This order is neither ascending nor descending, unlike the reversed examples above.
  const AbsoluteErrorResult r = Criterion::absoluteError({3, 1, 2}, {1, 1, 1});
  EXPECT_DOUBLE_EQ(r.median, 2.0);
  EXPECT_DOUBLE_EQ(r.mae, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.totalWeight, 3.0);
}

TEST(AbsoluteErrorCriterionUnsorted, DeviationIsTheMinimumOverAllPointsOnRandomLists) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> value(-5, 5);
  std::uniform_int_distribution<int> quarter(0, 6);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + trial % 12;
    std::vector<float> v(n), w(n);
    for (int i = 0; i < n; ++i) {
      // Halves between -2.5 and 2.5 are exact in binary, and the small pool makes repeated values
      // frequent.
      v[i] = static_cast<float>(value(rng)) * 0.5f;
      w[i] = 0.25f * static_cast<float>(quarter(rng));
    }
    const AbsoluteErrorResult r = Criterion::absoluteError(v, w);
    double W = 0.0;
    for (float x : w) W += x;
    // Exact equality is justified: sums of quarters this small have no rounding error in whatever
    // order they are added.
    ASSERT_EQ(r.totalWeight, W);
    // Lists whose weights are all 0 are checked for their total only; dividing by W would give
    // NaN.
    if (!(W > 0.0)) continue;
    double best = std::numeric_limits<double>::infinity();
    double atMedian = 0.0;
    for (int c = 0; c < n; ++c) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += double(w[i]) * std::fabs(double(v[i]) - v[c]);
      best = std::min(best, s);
    }
    // The reported median is tested separately from the reported deviation, since a correct `mae`
    // could come with a wrong `median`. The median may be a midpoint that is not in the list; the
    // sum is flat between the two middle values, so it still reaches the minimum found above.
    for (int i = 0; i < n; ++i) atMedian += double(w[i]) * std::fabs(double(v[i]) - r.median);
    EXPECT_NEAR(r.mae, best / W, 1e-12) << "trial " << trial;
    EXPECT_NEAR(atMedian / W, best / W, 1e-12) << "trial " << trial << " median " << r.median;
  }
}

}  // namespace
}  // namespace discretizers
