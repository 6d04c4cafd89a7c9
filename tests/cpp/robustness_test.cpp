// Regression tests for defects found by the property tests and the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "discretizers/univariate_training.hpp"
#include "splitters/criterion.hpp"

namespace discretizers {
namespace {

// A zero-weight sample sharing its value with the sample just past the half-weight point must
// not change the median, whatever the order of the list: {0: 1, 1: 1} has the midpoint 0.5.
TEST(AbsoluteErrorTest, ZeroWeightTiesDoNotMakeTheMedianDependOnOrder) {
  const std::vector<float> values = {0.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> weights = {1.0f, 0.0f, 1.0f, 0.0f};
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  do {
    std::vector<float> v;
    std::vector<float> w;
    for (std::size_t i : order) {
      v.push_back(values[i]);
      w.push_back(weights[i]);
    }
    const AbsoluteErrorResult result = Criterion::absoluteError(v, w);
    EXPECT_DOUBLE_EQ(result.median, 0.5);
    EXPECT_DOUBLE_EQ(result.mae, 0.5);
    EXPECT_DOUBLE_EQ(result.totalWeight, 2.0);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Positive weights on both sides of a tie keep the value itself: the values strictly below 1
// weigh 1, not half of 4.
TEST(AbsoluteErrorTest, HalfWeightInsideARunOfEqualValuesKeepsTheValue) {
  for (const std::vector<float>& weights :
       {std::vector<float>{1.0f, 1.0f, 2.0f}, std::vector<float>{1.0f, 2.0f, 1.0f}}) {
    const AbsoluteErrorResult result = Criterion::absoluteError({0.0f, 1.0f, 1.0f}, weights);
    EXPECT_DOUBLE_EQ(result.median, 1.0);
    EXPECT_DOUBLE_EQ(result.mae, 0.25);
  }
}

// A matrix without columns holds no sample: training leaves the discretizer untrained, and a
// trained one bins it into an empty row. Neither may read through the empty matrix's buffer
// (which the sanitizer build reports).
TEST(UnivariateEmptyMatrixTest, TrainingAndBinningNoSampleTouchNoBuffer) {
  const arma::Mat<float> empty(2, 0);
  arma::Col<unsigned long long> features = {1};
  UnivariateRegressionDiscretizer<SquaredErrorSplitter> discretizer;
  discretizer.Train(empty, features, arma::Mat<float>(1, 0), 1, 0.0, 0, 0, arma::Row<float>());
  EXPECT_FALSE(discretizer.isTrained());

  const arma::Mat<float> X = {{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}};
  const arma::Mat<float> y = {{1.0f, 1.0f, 5.0f}};
  discretizer.Train(X, features, y, 1, 0.0, 0, 0, arma::Row<float>());
  ASSERT_TRUE(discretizer.isTrained());
  arma::Row<unsigned long> bins = {7, 7};
  discretizer.transform(empty, bins);
  EXPECT_EQ(bins.n_elem, 0u);
}

// Targets without outputs (y of shape (N, 0)) train a single leaf with an empty prediction;
// gathering their columns in sorted order must not read through the empty matrix's buffer.
TEST(UnivariateEmptyMatrixTest, TargetsWithoutOutputsTrainOneLeaf) {
  const arma::Mat<float> X = {{3.0f, 1.0f, 2.0f}};
  arma::Col<unsigned long long> features = {0};
  UnivariateClassificationDiscretizer<GiniSplitter> classification;
  classification.Train(X, features, arma::Mat<unsigned long>(0, 3), {}, 1, 0.0, 0, 0,
                       arma::Row<float>());
  ASSERT_TRUE(classification.isTrained());
  EXPECT_EQ(classification.numLeaves(), 1u);
  EXPECT_TRUE(classification.binPredictions.at(0).empty());

  UnivariateRegressionDiscretizer<AbsoluteErrorSplitter> regression;
  regression.Train(X, features, arma::Mat<float>(0, 3), 1, 0.0, 0, 0, arma::Row<float>());
  ASSERT_TRUE(regression.isTrained());
  EXPECT_EQ(regression.numLeaves(), 1u);
  EXPECT_EQ(regression.getInSampleDiscretizations().at(0), (std::vector<std::uint64_t>{1, 2, 0}));
}

}  // namespace
}  // namespace discretizers
