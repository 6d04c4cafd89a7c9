// Tests of the categorical splitters: the criteria of a sample list, the choice of the
// indicator feature that splits a node, and the children of a split.
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "categorical/categorical_split_candidate.hpp"
#include "categorical/categorical_splitters.hpp"
#include "categorical/criterion_kind.hpp"

namespace discretizers {
namespace {

using Samples = std::vector<unsigned long>;
// NaN compares false with every number, so a test such as value >= 0.5 rejects it. The tests put
// it into X to check that a missing value lands on the absent side.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The splitters hold references, so every fixture keeps its arrays alive next to the splitter.
struct ClassificationData {
  // One row per feature and one column per sample, so X(f, s) is feature f of sample s. Sample
  // lists hold column indices and feature lists hold row indices.
  arma::Mat<float> X;
  arma::Row<float> weights;
  // Rows of X handed to the splitter at construction. A node carries its own list of features to
  // try, candidateFeatures, which the tests choose separately.
  std::vector<unsigned long> features;
  // One row per output and one column per sample; an entry is a class index, below the class count
  // given for that output.
  arma::Mat<unsigned long> labels;
};

// Same layout as ClassificationData, but the targets are real values instead of class indices.
struct RegressionData {
  arma::Mat<float> X;
  arma::Row<float> weights;
  std::vector<unsigned long> features;
  arma::Mat<float> targets;
};

// Fills only the samples, the features to try and the count. Depth, weight, impurity and gain keep
// their defaults, so the tests that search such a node also show that findBestSplit needs no
// weight or impurity from the caller.
CategoricalSplitCandidate nodeOver(const Samples& samples,
                                   const std::vector<unsigned long>& features) {
  CategoricalSplitCandidate node;
  node.samples = samples;
  node.candidateFeatures = features;
  // count repeats the length of samples, so a test that changes the list afterwards has to change
  // both.
  node.count = samples.size();
  return node;
}

// ---------------------------------------------------------------------------------------------
// Classification criterion

struct ClassificationScoreCase {
  std::string name;
  CriterionKind criterion;
  arma::Mat<unsigned long> labels;
  // Number of classes of each output, one entry per row of labels. It may exceed the classes that
  // occur: GiniPure declares 3 although only class 2 appears.
  std::vector<unsigned long> numClasses;
  arma::Row<float> weights;
  Samples samples;
  // Sum over the outputs, worked out by hand. Entropy is in bits, so an even split between two
  // classes counts 1 per output.
  double expected;
};

class ClassificationScoreTest : public ::testing::TestWithParam<ClassificationScoreCase> {};

TEST_P(ClassificationScoreTest, ScoreSumsTheImpurityOfEveryOutput) {
  const ClassificationScoreCase& c = GetParam();
  // The feature values are all zero because score depends on labels and weights alone; X only has
  // to have one column per sample.
  const arma::Mat<float> X(1, c.labels.n_cols, arma::fill::zeros);
  const std::vector<unsigned long> features{0};
  const CategoricalClassificationSplitter splitter(X, c.weights, features, c.labels, c.numClasses,
                                                   c.criterion);
  // A tolerance is needed because values such as 2/3 are not exact in binary. GiniWeighted, for
  // example, has class shares 1/4 and 3/4, so 1 - 1/16 - 9/16 = 0.375.
  EXPECT_NEAR(splitter.score(c.samples), c.expected, 1e-12);
}

// The lambda at the end makes the case name part of the test name, so each name has to be unique
// and made of letters and digits; googletest rejects spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassificationScoreTest,
    ::testing::Values(
        ClassificationScoreCase{
            "GiniEmptyList", CriterionKind::Gini, {{0, 1}}, {2}, {1, 1}, {}, 0.0},
        ClassificationScoreCase{
            "EntropyEmptyList", CriterionKind::Entropy, {{0, 1}}, {2}, {1, 1}, {}, 0.0},
        ClassificationScoreCase{
            "GiniZeroWeight", CriterionKind::Gini, {{0, 1}}, {2}, {0, 0}, {0, 1}, 0.0},
        ClassificationScoreCase{
            "EntropyZeroWeight", CriterionKind::Entropy, {{0, 1}}, {2}, {0, 0}, {0, 1}, 0.0},
        ClassificationScoreCase{
            "GiniPure", CriterionKind::Gini, {{2, 2, 2}}, {3}, {1, 2, 3}, {0, 1, 2}, 0.0},
        ClassificationScoreCase{
            "EntropyPure", CriterionKind::Entropy, {{2, 2, 2}}, {3}, {1, 2, 3}, {0, 1, 2}, 0.0},
        // Only the listed samples count: sample 2 would make the list impure.
        ClassificationScoreCase{
            "GiniOnlyListedSamples", CriterionKind::Gini, {{0, 0, 1}}, {2}, {1, 1, 1}, {0, 1}, 0.0},
        ClassificationScoreCase{"GiniThreeEvenClasses",
                                CriterionKind::Gini,
                                {{0, 1, 2}},
                                {3},
                                {1, 1, 1},
                                {0, 1, 2},
                                2.0 / 3.0},
        // Weights, not sample counts: weight 1 on class 0 against 3 on class 1.
        ClassificationScoreCase{
            "GiniWeighted", CriterionKind::Gini, {{0, 1}}, {2}, {1, 3}, {0, 1}, 0.375},
        // Two outputs, each split evenly between two classes: sums, not means.
        ClassificationScoreCase{"GiniTwoOutputsSum",
                                CriterionKind::Gini,
                                {{0, 1}, {1, 0}},
                                {2, 2},
                                {1, 1},
                                {0, 1},
                                1.0},
        ClassificationScoreCase{"EntropyTwoOutputsSum",
                                CriterionKind::Entropy,
                                {{0, 1}, {1, 0}},
                                {2, 2},
                                {1, 1},
                                {0, 1},
                                2.0}),
    [](const ::testing::TestParamInfo<ClassificationScoreCase>& info) { return info.param.name; });

TEST(CategoricalClassificationSplitterTest, ClassCountsAreWeightsPerClassOfEveryOutput) {
  const arma::Mat<float> X(1, 3, arma::fill::zeros);
  // These weights are sums of powers of two, so adding them is exact and the counts can be
  // compared with EXPECT_EQ.
  const arma::Row<float> weights{0.5f, 2.0f, 1.5f};
  const std::vector<unsigned long> features{0};
  const arma::Mat<unsigned long> labels{{1, 0, 1}, {2, 2, 0}};
  const CategoricalClassificationSplitter splitter(X, weights, features, labels, {2, 3},
                                                   CriterionKind::Gini);
  // Output 0 has labels {1, 0, 1}: class 0 gets 2.0 and class 1 gets 0.5 + 1.5 = 2.0. Output 1 has
  // labels {2, 2, 0}: class 0 gets 1.5, class 1 stays at 0 and class 2 gets 0.5 + 2.0 = 2.5.
  const NodeStats expected{{2.0, 2.0}, {1.5, 0.0, 2.5}};
  EXPECT_EQ(splitter.classCounts({0, 1, 2}), expected);
  // For a classification splitter the node statistics are the class counts themselves, so both
  // calls must give the same result.
  EXPECT_EQ(splitter.statsForSamples({0, 1, 2}), expected);
  // An empty list still yields one entry per class of each output, all zero, so callers can index
  // the result without checking for emptiness first.
  const NodeStats empty{{0.0, 0.0}, {0.0, 0.0, 0.0}};
  EXPECT_EQ(splitter.classCounts({}), empty);
}

TEST(CategoricalClassificationSplitterTest, PredictTakesTheFirstClassOfLargestWeight) {
  // Output 0 has class weights {2, 5, 5}; output 1 has {0, 0, 12} with class 2 alone on top.
  const arma::Mat<float> X(1, 3, arma::fill::zeros);
  const arma::Row<float> weights{2.0f, 5.0f, 5.0f};
  const std::vector<unsigned long> features{0};
  const arma::Mat<unsigned long> labels{{0, 1, 2}, {2, 2, 2}};
  const CategoricalClassificationSplitter splitter(X, weights, features, labels, {3, 3},
                                                   CriterionKind::Entropy);
  // In output 0 classes 1 and 2 tie at 5, and the lower index wins. A comparison that let an equal
  // weight replace the current best would return 2 here.
  EXPECT_EQ(splitter.predict({0, 1, 2}), (std::vector<unsigned long>{1, 2}));
  // Every class weighs 0 for an empty list: class 0.
  EXPECT_EQ(splitter.predict({}), (std::vector<unsigned long>{0, 0}));
}

TEST(CategoricalClassificationSplitterTest, PredictWithAllWeightsZeroIsClassZero) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  const arma::Row<float> weights{0.0f, 0.0f};
  const std::vector<unsigned long> features{0};
  // Both samples carry class 1, so class 0 can only come from the tie rule: with zero weights the
  // two classes both weigh 0 and the first one is kept.
  const arma::Mat<unsigned long> labels{{1, 1}};
  const CategoricalClassificationSplitter splitter(X, weights, features, labels, {2},
                                                   CriterionKind::Gini);
  EXPECT_EQ(splitter.predict({0, 1}), (std::vector<unsigned long>{0}));
}

// ---------------------------------------------------------------------------------------------
// Regression criteria

TEST(CategoricalRegressionSplitterTest, SquaredErrorIsTheWeightedVarianceAndPredictsTheMean) {
  const arma::Mat<float> X(1, 3, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 1.0f, 2.0f};
  const std::vector<unsigned long> features{0};
  // Output 0 holds {1, 3} on samples 0 and 1; output 1 holds {2, 6}: variances 1 and 4 add.
  const arma::Mat<float> targets{{1.0f, 3.0f, 7.0f}, {2.0f, 6.0f, 0.0f}};
  const CategoricalRegressionSplitter splitter(X, weights, features, targets,
                                               CriterionKind::SquaredError);
  // Each output keeps the sums of w*y and w*y*y. Output 0 gives 1 + 3 = 4 and 1 + 9 = 10; output 1
  // gives 2 + 6 = 8 and 4 + 36 = 40.
  EXPECT_EQ(splitter.statsForSamples({0, 1}), (NodeStats{{4.0, 10.0}, {8.0, 40.0}}));
  // The variance follows from those sums as the mean of the squares minus the square of the mean:
  // 10/2 - 2*2 = 1 and 40/2 - 4*4 = 4, together 5.
  EXPECT_DOUBLE_EQ(splitter.score({0, 1}), 5.0);
  EXPECT_EQ(splitter.predict({0, 1}), (std::vector<float>{2.0f, 4.0f}));
  // Sample 2 weighs 2: mean of output 0 over {0, 2} is (1 + 14) / 3 = 5.
  EXPECT_FLOAT_EQ(splitter.predict({0, 2})[0], 5.0f);
}

TEST(CategoricalRegressionSplitterTest, AbsoluteErrorUsesTheWeightedMedian) {
  // Four samples of equal weight make an even split at the median, so the result has to lie midway
  // between the two middle targets, 2 and 3.
  const arma::Mat<float> X(1, 4, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<unsigned long> features{0};
  // Listed out of order: the splitter must not rely on sorted targets.
  const arma::Mat<float> targets{{100.0f, 2.0f, 1.0f, 3.0f}};
  const CategoricalRegressionSplitter splitter(X, weights, features, targets,
                                               CriterionKind::AbsoluteError);
  // Median 2.5; deviations 1.5 + 0.5 + 0.5 + 97.5 over 4.
  EXPECT_DOUBLE_EQ(splitter.score({0, 1, 2, 3}), 25.0);
  // The outlier 100 leaves the median at 2.5, whereas the mean would be 26.5.
  EXPECT_EQ(splitter.predict({0, 1, 2, 3}), (std::vector<float>{2.5f}));
  // A node of one sample: no deviation, and the prediction is its target.
  EXPECT_DOUBLE_EQ(splitter.score({0}), 0.0);
  EXPECT_EQ(splitter.predict({0}), (std::vector<float>{100.0f}));
  // The absolute error needs the targets themselves, not sums over them, so the entry of the
  // single output holds no numbers.
  EXPECT_EQ(splitter.statsForSamples({0, 1, 2, 3}), (NodeStats{{}}));
}

TEST(CategoricalRegressionSplitterTest, AbsoluteErrorSumsOverOutputs) {
  const arma::Mat<float> X(1, 3, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 1.0f, 1.0f};
  const std::vector<unsigned long> features{0};
  // Output 0 {1, 2, 3}: median 2, mae 2/3. Output 1 {0, 0, 3}: median 0, mae 1.
  const arma::Mat<float> targets{{3.0f, 1.0f, 2.0f}, {0.0f, 3.0f, 0.0f}};
  const CategoricalRegressionSplitter splitter(X, weights, features, targets,
                                               CriterionKind::AbsoluteError);
  // The deviations from the median are 1 + 1 + 0 over 3 for output 0 and 0 + 3 + 0 over 3 for
  // output 1. Each output uses its own median, and the results are added, not averaged.
  EXPECT_NEAR(splitter.score({0, 1, 2}), 2.0 / 3.0 + 1.0, 1e-12);
  EXPECT_EQ(splitter.predict({0, 1, 2}), (std::vector<float>{2.0f, 0.0f}));
}

TEST(CategoricalRegressionSplitterTest, ZeroWeightScoresZeroAndSquaredErrorPredictsZeros) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  // With a total weight of 0 a weighted mean would be 0/0, so the score has to be decided before
  // any division. The nonzero targets make sure that the expected zeros do not come from the data.
  const arma::Row<float> weights{0.0f, 0.0f};
  const std::vector<unsigned long> features{0};
  const arma::Mat<float> targets{{4.0f, 8.0f}, {1.0f, -3.0f}};
  for (CriterionKind criterion : {CriterionKind::SquaredError, CriterionKind::AbsoluteError}) {
    const CategoricalRegressionSplitter splitter(X, weights, features, targets, criterion);
    EXPECT_EQ(splitter.score({0, 1}), 0.0);
    EXPECT_EQ(splitter.score({}), 0.0);
  }
  // Only the squared error's prediction is pinned for zero weight and for an empty list; for the
  // absolute error the test checks the score alone.
  const CategoricalRegressionSplitter squared(X, weights, features, targets,
                                              CriterionKind::SquaredError);
  EXPECT_EQ(squared.predict({0, 1}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(squared.predict({}), (std::vector<float>{0.0f, 0.0f}));
}

TEST(CategoricalRegressionSplitterTest, TargetsWithoutRowsGiveEmptyPredictionsAndZeroImpurity) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 2.0f};
  const std::vector<unsigned long> features{0};
  // No outputs but still two columns, so the targets match the two samples and the constructor
  // accepts them. The loops over outputs then run zero times.
  const arma::Mat<float> targets(0, 2);
  for (CriterionKind criterion : {CriterionKind::SquaredError, CriterionKind::AbsoluteError}) {
    const CategoricalRegressionSplitter splitter(X, weights, features, targets, criterion);
    EXPECT_TRUE(splitter.predict({0, 1}).empty());
    EXPECT_EQ(splitter.score({0, 1}), 0.0);
    EXPECT_TRUE(splitter.statsForSamples({0, 1}).empty());
  }
}

TEST(CategoricalRegressionSplitterTest, WeightsAndTargetsFollowTheListOrder) {
  const arma::Mat<float> X(1, 3, arma::fill::zeros);
  const arma::Row<float> weights{0.5f, 1.5f, 2.5f};
  const std::vector<unsigned long> features{0};
  const arma::Mat<float> targets{{10.0f, 20.0f, 30.0f}, {-1.0f, -2.0f, -3.0f}};
  const CategoricalRegressionSplitter splitter(X, weights, features, targets,
                                               CriterionKind::AbsoluteError);
  // The result follows the list position by position: nothing is sorted, and sample 2, listed
  // twice, contributes its weight twice.
  EXPECT_EQ(splitter.wsForSamples({2, 0, 2}), (std::vector<float>{2.5f, 0.5f, 2.5f}));
  EXPECT_EQ(splitter.ysForSamples(1, {2, 0}), (std::vector<float>{-3.0f, -1.0f}));
  // The first argument is a row of the targets. Rows 0 and 1 exist, so 2 is the first index out of
  // range.
  EXPECT_THROW(splitter.ysForSamples(2, {0}), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Construction errors

TEST(CategoricalSplitterConstructionTest, ClassificationRefusesRegressionCriteriaBeforeTheRowTest) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 1.0f};
  const std::vector<unsigned long> features{0};
  // One row of labels means one output, so the class count list {2, 2} used below is one entry too
  // long.
  const arma::Mat<unsigned long> labels{{0, 1}};
  for (CriterionKind bad : {CriterionKind::SquaredError, CriterionKind::AbsoluteError}) {
    // Both the criterion and nClassesPerOutput are wrong: the criterion is reported.
    try {
      CategoricalClassificationSplitter(X, weights, features, labels, {2, 2}, bad);
      // FAIL returns from the test at once, so the remaining criteria are not tried after a
      // constructor that accepts a bad one.
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CategoricalClassificationSplitter requires Gini or Entropy");
    }
  }
  try {
    // The criterion is valid this time, so the same wrong list reaches the length check and its
    // message appears.
    CategoricalClassificationSplitter(X, weights, features, labels, {2, 2}, CriterionKind::Gini);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "nClassesPerOutput length must equal y.n_rows");
  }
}

TEST(CategoricalSplitterConstructionTest, RegressionRefusesClassificationCriteria) {
  const arma::Mat<float> X(1, 2, arma::fill::zeros);
  const arma::Row<float> weights{1.0f, 1.0f};
  const std::vector<unsigned long> features{0};
  const arma::Mat<float> targets{{0.0f, 1.0f}};
  // The classification criteria are refused by the regression splitter, the counterpart of the
  // test above; all other arguments are valid, so the criterion is the only possible cause.
  for (CriterionKind bad : {CriterionKind::Gini, CriterionKind::Entropy}) {
    try {
      CategoricalRegressionSplitter(X, weights, features, targets, bad);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
    }
  }
}

// The numbers are pinned, so reordering the enumerators or inserting one among them fails here.
// AbsoluteError is 4 and not 3, so it does not simply follow SquaredError.
TEST(CriterionKindTest, ValuesAreFixed) {
  EXPECT_EQ(static_cast<int>(CriterionKind::Entropy), 0);
  EXPECT_EQ(static_cast<int>(CriterionKind::Gini), 1);
  EXPECT_EQ(static_cast<int>(CriterionKind::SquaredError), 2);
  EXPECT_EQ(static_cast<int>(CriterionKind::AbsoluteError), 4);
}

// ---------------------------------------------------------------------------------------------
// findBestSplit

// Eight samples, one output of two classes. The node under test is samples 0 … 3 with labels
// {0, 0, 1, 1}; samples 4 … 7 are outside the node and weigh a lot, so a gain scaled by the
// node's share of the total weight would show.
//   row 0: present on {0, 1}      (separates the classes: gain 0.5)
//   row 1: present on {0, 2}      (mixes them: gain 0)
//   row 2: present on {2, 3}      (the mirror of row 0: gain 0.5 as well)
//   row 3: present on none of the node
ClassificationData splitFixture() {
  ClassificationData d;
  d.X = arma::Mat<float>(4, 8, arma::fill::zeros);
  d.X(0, 0) = d.X(0, 1) = 1.0f;
  d.X(1, 0) = d.X(1, 2) = 1.0f;
  d.X(2, 2) = d.X(2, 3) = 1.0f;
  // Feature 3 is set on sample 5 only. It leaves one side empty for the node of samples 0 to 3,
  // but does divide a node of samples 4 to 7.
  d.X(3, 5) = 1.0f;
  d.weights = arma::Row<float>{1, 1, 1, 1, 50, 50, 50, 50};
  d.features = {0, 1, 2, 3};
  d.labels = arma::Mat<unsigned long>{{0, 0, 1, 1, 0, 1, 0, 1}};
  return d;
}

TEST(CategoricalFindBestSplitTest, GainIsThePlainWeightedImpurityDecreaseOfTheNode) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Feature 1, with gain 0, is listed first, so feature 0 has to displace it by its larger gain
  // and cannot win by position.
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, {1, 0});
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  EXPECT_EQ(node.splitFeature, 0u);
  // The node has Gini 0.5 and both sides are pure, so the gain is 0.5 - 0 - 0. Scaled by the
  // node's share of the total weight, 4/204, it would be about 0.0098.
  EXPECT_DOUBLE_EQ(node.gain, 0.5);
  EXPECT_EQ(node.presentSamples, (Samples{0, 1}));
  EXPECT_EQ(node.absentSamples, (Samples{2, 3}));
}

TEST(CategoricalFindBestSplitTest, SquaredErrorGainOnTheSameNode) {
  ClassificationData c = splitFixture();
  const arma::Mat<float> targets{{1, 1, 5, 5, 0, 0, 0, 0}};
  const CategoricalRegressionSplitter splitter(c.X, c.weights, c.features, targets,
                                               CriterionKind::SquaredError);
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, {1, 0});
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  EXPECT_EQ(node.splitFeature, 0u);
  // The targets {1, 1, 5, 5} have mean 3 and variance 4, and each side is constant, so the whole
  // variance is gained.
  EXPECT_DOUBLE_EQ(node.gain, 4.0);
}

// Each parameter is a pair: the order in which the features are listed, and the feature expected
// to win.
class EqualGainTest
    : public ::testing::TestWithParam<std::pair<std::vector<unsigned long>, unsigned long>> {};

// Features 0 and 2 give the same two groups with the sides swapped, so their gains tie. The search
// must replace its best only on a strictly larger gain: in {1, 2, 0} feature 2 beats feature 1,
// and feature 0 then merely equals it.
TEST_P(EqualGainTest, TheFirstListedFeatureOfEqualGainWins) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Entropy);
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, GetParam().first);
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  EXPECT_EQ(node.splitFeature, GetParam().second);
  EXPECT_DOUBLE_EQ(node.gain, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Orders, EqualGainTest,
                         ::testing::Values(std::make_pair(std::vector<unsigned long>{0, 2}, 0ul),
                                           std::make_pair(std::vector<unsigned long>{2, 0}, 2ul),
                                           std::make_pair(std::vector<unsigned long>{1, 2, 0},
                                                          2ul)));

TEST(CategoricalFindBestSplitTest, NaNAndValuesBelowHalfAreAbsentHalfIsPresent) {
  ClassificationData d = splitFixture();
  d.X(0, 0) = 0.5f;                        // exactly 0.5: present
  d.X(0, 1) = std::nextafter(0.5f, 0.0f);  // just below 0.5 in single precision: absent
  d.X(0, 2) = kNaN;                        // NaN: absent
  d.X(0, 3) = 7.0f;                        // any value from 0.5 up: present
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  CategoricalSplitCandidate node = nodeOver({3, 2, 1, 0}, {0});
  // Each side ends up with one sample of each class, so the gain is 0. The search still reports a
  // split: a gain of 0 is enough when both sides are large enough.
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  // Both lists keep the order of the node's samples.
  EXPECT_EQ(node.presentSamples, (Samples{3, 0}));
  EXPECT_EQ(node.absentSamples, (Samples{2, 1}));
}

TEST(CategoricalFindBestSplitTest, MinLeafSizeZeroAllowsAnEmptySide) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Row 3 is present on no sample of the node.
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, {3});
  // With a minimum of 0 the empty present side is allowed. The absent side is the whole node, so
  // its impurity equals the node's and the gain is exactly 0.
  ASSERT_TRUE(splitter.findBestSplit(node, 0));
  EXPECT_TRUE(node.presentSamples.empty());
  EXPECT_EQ(node.absentSamples, (Samples{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(node.gain, 0.0);

  CategoricalSplitCandidate strict = nodeOver({0, 1, 2, 3}, {3});
  // A stale gain is planted to show that a failed search writes 0 and does not leave the earlier
  // value behind.
  strict.gain = 9.0;
  EXPECT_FALSE(splitter.findBestSplit(strict, 1));
  EXPECT_EQ(strict.gain, 0.0);
}

TEST(CategoricalFindBestSplitTest, MinLeafSizeCountsSamplesOnBothSides) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Row 0 leaves two samples on each side: allowed with 2, not with 3.
  CategoricalSplitCandidate two = nodeOver({0, 1, 2, 3}, {0});
  EXPECT_TRUE(splitter.findBestSplit(two, 2));
  CategoricalSplitCandidate three = nodeOver({0, 1, 2, 3}, {0});
  EXPECT_FALSE(splitter.findBestSplit(three, 3));
  // A node of one sample has no split with minLeafSize 1.
  CategoricalSplitCandidate single = nodeOver({0}, {0, 1, 2});
  // One side would hold the single sample and the other none, whichever feature is tried.
  EXPECT_FALSE(splitter.findBestSplit(single, 1));
}

TEST(CategoricalFindBestSplitTest, NodesThatCannotBeSplitReturnFalseWithGainZero) {
  ClassificationData d = splitFixture();
  // Samples 0 to 3 weigh nothing; samples 4 to 7 add up to 2 - 2 + 1 - 1 = 0, and samples 5 and 7
  // alone to -3.
  d.weights = arma::Row<float>{0, 0, 0, 0, 2, -2, 1, -1};
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  const std::vector<CategoricalSplitCandidate> nodes{
      nodeOver({0, 1, 2, 3}, {0, 1, 2}),  // weight 0
      // Weights of both signs adding up to 0: the split on feature 3 would divide by zero
      // into an infinite gain.
      nodeOver({4, 5, 6, 7}, {3}), nodeOver({5, 7}, {3}),  // negative weight
      nodeOver({}, {0, 1, 2}),                             // no samples
      nodeOver({4, 5, 6, 7}, {}),                          // no features
  };
  // The loop variable is a copy, because the search writes to the node and the list is const.
  for (CategoricalSplitCandidate node : nodes) {
    node.gain = 3.0;
    // The minimum leaf size is 0, so these nodes cannot be refused for having too few samples on a
    // side.
    EXPECT_FALSE(splitter.findBestSplit(node, 0));
    EXPECT_EQ(node.gain, 0.0);
  }
}

TEST(CategoricalFindBestSplitTest, TerminalNodeIsLeftUnchanged) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Feature 0 would split this node with gain 0.5 if it were not terminal, so the flag alone must
  // stop the search.
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, {0, 1});
  node.terminal = true;
  node.gain = 7.0;
  node.splitFeature = 5;
  EXPECT_FALSE(splitter.findBestSplit(node, 1));
  // Unlike a search that finds nothing, which sets the gain to 0, a terminal node returns before
  // anything is written.
  EXPECT_EQ(node.gain, 7.0);
  EXPECT_EQ(node.splitFeature, 5u);
  EXPECT_TRUE(node.presentSamples.empty());
  EXPECT_TRUE(node.absentSamples.empty());
}

TEST(CategoricalFindBestSplitTest, UnknownFeatureOrSampleRaisesTheIndexError) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // X has rows 0 to 3 and columns 0 to 7, so feature 4 here and sample 8 below are each the first
  // index past the end.
  CategoricalSplitCandidate badFeature = nodeOver({0, 1}, {4});
  EXPECT_THROW(splitter.findBestSplit(badFeature, 1), std::out_of_range);
  CategoricalSplitCandidate badSample = nodeOver({0, 8}, {0});
  EXPECT_THROW(splitter.findBestSplit(badSample, 1), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// makeChildren

TEST(CategoricalMakeChildrenTest, RestChildFirstPresentChildTerminal) {
  ClassificationData d = splitFixture();
  // Different weights on the four samples make the child weights tell which samples were added up:
  // 4 + 3 = 7 for the rest and 1 + 2 = 3 for the present side.
  d.weights = arma::Row<float>{1, 2, 3, 4, 1, 1, 1, 1};
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Feature 0 is listed twice: both copies leave the rest child's list.
  CategoricalSplitCandidate node = nodeOver({3, 0, 2, 1}, {1, 0, 2, 0});
  node.depth = 2;
  node.nodeId = 6;
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  ASSERT_EQ(node.splitFeature, 0u);

  // The parent must already have been searched: the children are built from its split feature and
  // its present and absent lists.
  const std::vector<CategoricalSplitCandidate> children = splitter.makeChildren(node);
  ASSERT_EQ(children.size(), 2u);
  const CategoricalSplitCandidate& rest = children[0];
  const CategoricalSplitCandidate& present = children[1];

  EXPECT_FALSE(rest.terminal);
  EXPECT_EQ(rest.depth, 3u);
  // The parent's id 6 is not passed on, and no new id is given, so numbering the children is left
  // to the caller.
  EXPECT_EQ(rest.nodeId, 0u);
  EXPECT_EQ(rest.samples, (Samples{3, 2}));
  // The remaining features keep their order. The split feature must go, since it is absent on all
  // samples of the rest child and could not divide it again.
  EXPECT_EQ(rest.candidateFeatures, (std::vector<unsigned long>{1, 2}));
  EXPECT_EQ(rest.count, 2u);
  EXPECT_DOUBLE_EQ(rest.weight, 7.0);
  EXPECT_DOUBLE_EQ(rest.impurity, 0.0);
  EXPECT_EQ(rest.gain, 0.0);
  EXPECT_TRUE(rest.presentSamples.empty());
  EXPECT_TRUE(rest.absentSamples.empty());

  // The present child is a leaf: it is given no features to try, so the chain continues only
  // through the rest child.
  EXPECT_TRUE(present.terminal);
  EXPECT_EQ(present.depth, 3u);
  EXPECT_EQ(present.samples, (Samples{0, 1}));
  EXPECT_TRUE(present.candidateFeatures.empty());
  EXPECT_EQ(present.count, 2u);
  EXPECT_DOUBLE_EQ(present.weight, 3.0);
  EXPECT_DOUBLE_EQ(present.impurity, 0.0);
}

TEST(CategoricalMakeChildrenTest, ChildImpurityIsTheScoreOfItsSamples) {
  const ClassificationData d = splitFixture();
  const CategoricalClassificationSplitter splitter(d.X, d.weights, d.features, d.labels, {2},
                                                   CriterionKind::Gini);
  // Row 1 puts one sample of each class on each side: both children have Gini 0.5.
  CategoricalSplitCandidate node = nodeOver({0, 1, 2, 3}, {1});
  // The gain is 0.5 - 0.5 = 0 here, and the split is still made, so impure children can be
  // checked.
  ASSERT_TRUE(splitter.findBestSplit(node, 1));
  const auto children = splitter.makeChildren(node);
  EXPECT_DOUBLE_EQ(children[0].impurity, 0.5);
  EXPECT_DOUBLE_EQ(children[1].impurity, 0.5);
  EXPECT_EQ(children[0].samples, (Samples{1, 3}));
  EXPECT_EQ(children[1].samples, (Samples{0, 2}));
}

// ---------------------------------------------------------------------------------------------
// Unit weights against weights of 2
//
// With every weight 1 the search counts each feature's present samples from lists built once
// per training (reading X whole columns at a time when most rows are trained features). Weights
// of 2 take the general path over the node's samples; doubling every weight is exact, so both
// must choose the same features with the same gains and lists all along the chain.

struct UnitWeightCase {
  unsigned rows;     // rows of X
  unsigned trained;  // trained features: rows 0, 2, 4, ... (then 1, 3, ...), one twice
  unsigned classes;
  unsigned outputs;
};

class CategoricalUnitWeights : public ::testing::TestWithParam<UnitWeightCase> {};

TEST_P(CategoricalUnitWeights, SearchesMatchWeightsOfTwoAlongTheChain) {
  const UnitWeightCase c = GetParam();
  const unsigned n = 600;
  // The seed is computed from the case, so each case repeats its own data from run to run.
  std::mt19937 rng(c.rows * 31 + c.trained * 7 + c.classes + c.outputs);
  ClassificationData d;
  d.X = arma::Mat<float>(c.rows, n, arma::fill::zeros);
  // Values on both sides of the 0.5 threshold: 0.5, 7 and 1 count as present, while the value just
  // below 0.5 and NaN count as absent.
  const float odd[] = {0.5f, std::nextafter(0.5f, 0.0f), kNaN, 7.0f, 1.0f};
  d.labels.set_size(c.outputs, n);
  for (unsigned s = 0; s < n; ++s) {
    const unsigned category = rng() % c.rows;
    d.X(category, s) = 1.0f;
    // The row is drawn at random, so a sample can end up with two present features, or with none
    // if its own category is overwritten by an absent value. The search therefore cannot assume
    // exactly one present feature per sample.
    if (rng() % 10 == 0) d.X(rng() % c.rows, s) = odd[rng() % 5];  // a few other values
    for (unsigned j = 0; j < c.outputs; ++j) {
      // Some categories fix the label and others leave it mostly random, so the features differ in
      // gain. With two classes, category 4 always gives output 1 the label (4 + 1) % 2 = 1,
      // because 4 % 3 is 1.
      d.labels(j, s) =
          (category % 3 == j || rng() % 5 == 0) ? (category + j) % c.classes : rng() % c.classes;
    }
  }
  for (unsigned f = 0; f < c.rows; f += 2) d.features.push_back(f);
  for (unsigned f = 1; f < c.rows; f += 2) d.features.push_back(f);
  // Keeps the even rows first, then odd ones as far as needed. With 8 rows and 5 trained features
  // the list is 0, 2, 4, 6, 1, so the trained rows are neither contiguous nor ascending.
  d.features.resize(c.trained);
  // The first feature is listed a second time, so a search that prepares data per trained feature
  // has to cope with duplicates.
  d.features.push_back(d.features.front());
  d.weights = arma::Row<float>(n, arma::fill::ones);
  const arma::Row<float> twos(n, arma::fill::value(2.0f));
  const std::vector<unsigned long> classes(c.outputs, c.classes);
  for (CriterionKind criterion : {CriterionKind::Gini, CriterionKind::Entropy}) {
    const CategoricalClassificationSplitter unit(d.X, d.weights, d.features, d.labels, classes,
                                                 criterion);
    const CategoricalClassificationSplitter doubled(d.X, twos, d.features, d.labels, classes,
                                                    criterion);
    Samples all(n);
    for (unsigned s = 0; s < n; ++s) all[s] = s;
    CategoricalSplitCandidate a = nodeOver(all, d.features);
    CategoricalSplitCandidate b = nodeOver(all, d.features);
    int splits = 0;
    while (true) {
      const bool foundA = unit.findBestSplit(a, 3);
      // Both searches must run before the loop can end, so the two nodes stay in step. If one
      // finds a split and the other does not, the rest of the comparison is meaningless and the
      // test stops.
      ASSERT_EQ(foundA, doubled.findBestSplit(b, 3));
      if (!foundA) break;
      ++splits;
      EXPECT_EQ(a.splitFeature, b.splitFeature);
      // Exact equality is intended: a factor of 2 changes only the exponent of each sum and
      // cancels in every class share, so even the rounding is the same on both paths.
      EXPECT_EQ(a.gain, b.gain);
      EXPECT_EQ(a.presentSamples, b.presentSamples);
      EXPECT_EQ(a.absentSamples, b.absentSamples);
      // The weight is the one compared value that differs, by exactly the factor of 2 between the
      // two splitters.
      EXPECT_EQ(2.0 * a.presentWeight, b.presentWeight);
      EXPECT_EQ(a.presentImpurity, b.presentImpurity);
      EXPECT_EQ(a.absentImpurity, b.absentImpurity);
      // The fields of a are compared before this line because moving may empty its lists. The
      // other splitter gets its node without a move, so both ways of calling makeChildren are
      // used. Each round removes the split feature from the rest child, which bounds the loop.
      a = unit.makeChildren(std::move(a))[0];
      b = doubled.makeChildren(b)[0];
    }
    // Guards against a comparison that passes because hardly anything was split. With 3 trained
    // features at most 3 splits are possible, so all of them must be used in that case.
    EXPECT_GT(splits, 2);
  }
}

// Whole columns read (all or most rows trained, rows not a multiple of four) or trained rows
// only; two and three classes; one and two outputs.
INSTANTIATE_TEST_SUITE_P(Cases, CategoricalUnitWeights,
                         ::testing::Values(UnitWeightCase{9, 9, 2, 1}, UnitWeightCase{8, 5, 2, 1},
                                           UnitWeightCase{12, 3, 2, 1}, UnitWeightCase{9, 9, 3, 1},
                                           UnitWeightCase{10, 6, 2, 2}));

TEST(CategoricalSplitCandidateTest, OrderComparesGainWithSignedNaNs) {
  CategoricalSplitCandidate low, high, negNaN, posNaN;
  low.gain = -0.0;
  high.gain = 0.0;
  // Negating a NaN flips its sign bit, which is the only difference between the two NaN gains.
  negNaN.gain = -std::numeric_limits<double>::quiet_NaN();
  posNaN.gain = std::numeric_limits<double>::quiet_NaN();
  // The two zeros differ in their sign bit but must tie, so ordering by raw bits would not do.
  EXPECT_FALSE(low < high);
  EXPECT_FALSE(high < low);
  high.gain = 1.0;
  EXPECT_TRUE(low < high);
  // A plain comparison with NaN is false both ways, which would leave such candidates without a
  // place. Here a negative NaN sorts below the numbers and a positive one above them.
  EXPECT_TRUE(negNaN < low);
  EXPECT_TRUE(high < posNaN);
  // No candidate may be less than itself, even with a NaN gain; standard sorting and heap
  // functions rely on this.
  EXPECT_FALSE(posNaN < posNaN);
}

}  // namespace
}  // namespace discretizers
