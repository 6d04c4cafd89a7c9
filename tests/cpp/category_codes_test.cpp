// Training from category codes gives what training from the matching indicator matrix gives:
// the same tree, bins, weights, statistics and predictions, bit for bit, for every criterion,
// with unit and with varied weights.
#include <gtest/gtest.h>

#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "categorical/categorical_training.hpp"

namespace discretizers {
namespace {

// Draws one random data set in two forms, a code per sample and a matrix with a single 1 in each
// column, and feeds each form to its own discretizer with otherwise equal arguments. The
// parameterized test picks classification or regression from the criterion name and hands both
// trained objects to a shared comparison of their stored results. Two further tests use TrainCodes
// alone, for refused input and for training without sample lists. Armadillo's global generator is
// shared state: data generation seeds it, and the varied weights are drawn from it afterwards.
struct CodesData {
  std::vector<std::int64_t> codes;
  arma::Mat<float> indicators;  // categories x samples
  arma::Mat<unsigned long> classes;
  arma::Mat<float> targets;
};

/// Codes with a category of very few samples, one never used, two class outputs and two real
/// outputs, each depending on the category.
CodesData makeData(std::uint64_t n, std::uint64_t categories, unsigned seed) {
  // Seeding here makes the whole sequence of draws repeatable, including weights drawn after this
  // function returns. Adding or reordering a draw changes all later values.
  arma::arma_rng::set_seed(seed);
  CodesData d;
  d.codes.resize(n);
  d.indicators.zeros(categories, n);
  d.classes.set_size(2, n);
  d.targets.set_size(2, n);
  const arma::vec rate = arma::randu<arma::vec>(categories);
  for (std::uint64_t s = 0; s < n; ++s) {
    // category categories - 1 is never used; category 0 only once
    std::uint64_t c = s == 0
                          ? 0
                          : 1 + arma::randi<arma::uvec>(
                                    1, arma::distr_param(0, static_cast<int>(categories) - 3))(0);
    d.codes[s] = static_cast<std::int64_t>(c);
    d.indicators(c, s) = 1.0f;
    const double u = arma::randu();
    d.classes(0, s) = u < rate(c) ? 1 : 0;
    // A draw of 0.9 with rate 0.8 gives 2.16, which truncates to class 2. The modulo keeps the
    // label below 3 even if the product reaches 3.
    d.classes(1, s) = static_cast<unsigned long>(3.0 * arma::randu() * rate(c)) % 3;
    d.targets(0, s) = static_cast<float>(10.0 * rate(c) + arma::randn());
    // Values lie between 1000 and 1001, a small spread on a large mean, so a difference in
    // summation order or precision between the two paths is more likely to show.
    d.targets(1, s) = static_cast<float>(1000.0 + rate(c) * u);
  }
  return d;
}

// Compares with exact equality, floating-point members included, because both paths must do the
// same arithmetic. The size assertion before the loop keeps the indexing of the second
// routingNodes in range.
template <typename Discretizer>
void expectSameBins(const Discretizer& fromCodes, const Discretizer& fromMatrix) {
  ASSERT_TRUE(fromCodes.isTrained());
  EXPECT_EQ(fromCodes.numLeaves(), fromMatrix.numLeaves());
  EXPECT_EQ(fromCodes.featureIndices, fromMatrix.featureIndices);
  EXPECT_EQ(fromCodes.getLeafNodeCounts(), fromMatrix.getLeafNodeCounts());
  EXPECT_EQ(fromCodes.getLeafNodeWeights(), fromMatrix.getLeafNodeWeights());
  EXPECT_EQ(fromCodes.leafNodeStats, fromMatrix.leafNodeStats);
  EXPECT_EQ(fromCodes.binPredictions, fromMatrix.binPredictions);
  EXPECT_EQ(fromCodes.getInSampleDiscretizations(), fromMatrix.getInSampleDiscretizations());
  ASSERT_EQ(fromCodes.routingNodes.size(), fromMatrix.routingNodes.size());
  for (std::size_t i = 0; i < fromCodes.routingNodes.size(); ++i) {
    EXPECT_EQ(fromCodes.routingNodes[i].isLeaf, fromMatrix.routingNodes[i].isLeaf);
    EXPECT_EQ(fromCodes.routingNodes[i].feature, fromMatrix.routingNodes[i].feature);
    EXPECT_EQ(fromCodes.routingNodes[i].presentBin, fromMatrix.routingNodes[i].presentBin);
  }
}

struct Case {
  const char* criterion;
  bool unitWeights;
  std::uint64_t categories;
  unsigned long maxLeafNodes;
};

class CodesTrainingTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodesTrainingTest, EqualsTrainingOnTheIndicatorMatrix) {
  const Case c = GetParam();
  const std::uint64_t n = 600;
  const CodesData d = makeData(n, c.categories, 11);
  const CategoryCodes codes{d.codes.data(), n, c.categories};
  arma::Col<unsigned long long> features =
      arma::regspace<arma::Col<unsigned long long>>(0, c.categories - 1);
  // Varied weights start at 0.25, so no sample drops out through a zero weight. The unit case
  // passes an empty row instead of a row of ones.
  const arma::Row<float> weights =
      c.unitWeights ? arma::Row<float>() : arma::Row<float>(arma::randu<arma::frowvec>(n) + 0.25f);
  // Converting to std::string makes the comparisons below compare text; on const char* they would
  // compare pointers.
  const std::string criterion = c.criterion;
  if (criterion == "gini" || criterion == "entropy") {
    for (const arma::uword outputs : {1u, 2u}) {
      SCOPED_TRACE(outputs);
      const arma::Mat<unsigned long> y = d.classes.rows(0, outputs - 1);
      // Three classes are declared for both outputs although the first only has labels 0 and 1, so
      // a class without samples is covered too.
      const std::vector<unsigned long> numClasses(outputs, 3);
      CategoricalClassificationDiscretizer fromCodes(criterion);
      CategoricalClassificationDiscretizer fromMatrix(criterion);
      fromCodes.TrainCodes(codes, y, numClasses, 2, 0.0, 0, c.maxLeafNodes, weights);
      fromMatrix.Train(d.indicators, features, y, numClasses, 2, 0.0, 0, c.maxLeafNodes, weights);
      expectSameBins(fromCodes, fromMatrix);
      EXPECT_EQ(fromCodes.classLabels, fromMatrix.classLabels);
    }
  } else {
    CategoricalRegressionDiscretizer fromCodes(criterion);
    CategoricalRegressionDiscretizer fromMatrix(criterion);
    fromCodes.TrainCodes(codes, d.targets, 2, 0.0, 0, c.maxLeafNodes, weights);
    fromMatrix.Train(d.indicators, features, d.targets, 2, 0.0, 0, c.maxLeafNodes, weights);
    expectSameBins(fromCodes, fromMatrix);
  }
}

// Each criterion runs once with unit and once with varied weights, and once with maxLeafNodes 0
// and once with a positive value. The prefix names this suite Criteria/CodesTrainingTest, which
// keeps it apart from the plain tests below.
INSTANTIATE_TEST_SUITE_P(
    Criteria, CodesTrainingTest,
    ::testing::Values(Case{"gini", true, 12, 0}, Case{"gini", false, 12, 5},
                      Case{"entropy", true, 40, 8}, Case{"entropy", false, 40, 0},
                      Case{"squared_error", true, 12, 0}, Case{"squared_error", false, 40, 6},
                      Case{"absolute_error", true, 12, 4}, Case{"absolute_error", false, 12, 0}));

TEST(CodesTrainingTest, RefusesCodesOutsideTheCategoriesAndMismatchedTargets) {
  const std::vector<std::int64_t> codes{0, 1, 2, 1};
  const arma::Mat<unsigned long> y{{0, 1, 0, 1}};
  CategoricalClassificationDiscretizer d("gini");
  // The first entry declares 2 categories while the data holds code 2; the second describes 3
  // samples against 4 targets.
  for (const CategoryCodes bad :
       {CategoryCodes{codes.data(), 4, 2}, CategoryCodes{codes.data(), 3, 3}}) {
    EXPECT_THROW(d.TrainCodes(bad, y, {2}, 1, 0.0, 0, 0, arma::Row<float>()),
                 std::invalid_argument);
  }
  const std::vector<std::int64_t> negative{0, -1, 1, 1};
  EXPECT_THROW(
      d.TrainCodes(CategoryCodes{negative.data(), 4, 2}, y, {2}, 1, 0.0, 0, 0, arma::Row<float>()),
      std::invalid_argument);
  // A refused call must leave the object untrained yet usable: the same object then trains once 3
  // categories are declared.
  EXPECT_FALSE(d.isTrained());
  d.TrainCodes(CategoryCodes{codes.data(), 4, 3}, y, {2}, 1, 0.0, 0, 0, arma::Row<float>());
  EXPECT_TRUE(d.isTrained());
}

TEST(CodesTrainingTest, WithoutSampleListsKeepsEveryOtherOutput) {
  const CodesData d = makeData(300, 10, 5);
  const CategoryCodes codes{d.codes.data(), 300, 10};
  const arma::Mat<unsigned long> y = d.classes.row(0);
  CategoricalClassificationDiscretizer kept("gini");
  CategoricalClassificationDiscretizer dropped("gini");
  // Set before training, since the flag concerns what TrainCodes stores.
  dropped.keepSampleLists = false;
  kept.TrainCodes(codes, y, {2}, 1, 0.0, 0, 6, arma::Row<float>());
  dropped.TrainCodes(codes, y, {2}, 1, 0.0, 0, 6, arma::Row<float>());
  EXPECT_EQ(dropped.getLeafNodeCounts(), kept.getLeafNodeCounts());
  EXPECT_EQ(dropped.getLeafNodeWeights(), kept.getLeafNodeWeights());
  EXPECT_EQ(dropped.leafNodeStats, kept.leafNodeStats);
  EXPECT_EQ(dropped.binPredictions, kept.binPredictions);
  for (const auto& samples : dropped.getInSampleDiscretizations()) EXPECT_TRUE(samples.empty());
  std::uint64_t total = 0;
  for (const auto& samples : kept.getInSampleDiscretizations()) total += samples.size();
  // The list sizes add up to the sample count, so the run that keeps lists really filled them.
  EXPECT_EQ(total, 300u);
}

}  // namespace
}  // namespace discretizers
