// Univariate training and binning through a view that holds only the row they read: the same
// bins as from the whole matrix, the same refusals, and no read of any other row.
#include "discretizers/feature_rows.hpp"

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "discretizers/univariate_training.hpp"

namespace discretizers {
namespace {

constexpr std::uint64_t kFeatures = 5;
constexpr std::uint64_t kSamples = 400;
constexpr std::uint64_t kTrained = 3;

/// A features x samples matrix with non-finite values in the trained row.
arma::Mat<float> matrix() {
  arma::arma_rng::set_seed(11);
  arma::Mat<float> X(kFeatures, kSamples, arma::fill::randn);
  for (std::uint64_t s = 0; s < kSamples; s += 37) X(kTrained, s) = std::nanf("");
  X(kTrained, 5) = std::numeric_limits<float>::infinity();
  return X;
}

/// Row `kTrained` of X, `stride` floats apart, in a buffer of its own whose other entries are
/// NaN: a read of any other element of the buffer shows in the bins.
std::vector<float> spreadRow(const arma::Mat<float>& X, std::uint64_t stride) {
  std::vector<float> buffer(kSamples * stride, std::nanf(""));
  for (std::uint64_t s = 0; s < kSamples; ++s) buffer[s * stride] = X(kTrained, s);
  return buffer;
}

/// Trains on X, an arma::Mat<float> or a FeatureRows; labels are the signs of the targets.
template <typename Discretizer, typename Features>
void train(Discretizer& discretizer, const Features& X, const arma::Mat<float>& targets) {
  arma::Col<unsigned long long> features{kTrained, 0};
  const arma::Row<float> weights(kSamples, arma::fill::ones);
  if constexpr (std::is_base_of_v<ClassificationDiscretizer, Discretizer>) {
    const arma::Mat<unsigned long> labels =
        arma::conv_to<arma::Mat<unsigned long>>::from(targets > 0.0f);
    discretizer.Train(X, features, labels, {2}, 1, 1e-7, 0, 16, weights);
  } else {
    discretizer.Train(X, features, targets, 1, 1e-7, 0, 16, weights);
  }
}

template <typename Discretizer>
class FeatureRowsTest : public ::testing::Test {};

using Discretizers = ::testing::Types<UnivariateClassificationDiscretizer<GiniSplitter>,
                                      UnivariateClassificationDiscretizer<EntropySplitter>,
                                      UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                                      UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>>;
TYPED_TEST_SUITE(FeatureRowsTest, Discretizers);

TYPED_TEST(FeatureRowsTest, OneRowGivesTheBinsOfTheWholeMatrix) {
  const arma::Mat<float> X = matrix();
  arma::Mat<float> targets(1, kSamples);
  for (std::uint64_t s = 0; s < kSamples; ++s) {
    const float value = std::isfinite(X(kTrained, s)) ? X(kTrained, s) : 0.0f;
    targets(0, s) = std::sin(3.0f * value) + 0.3f * X(0, s);
  }

  TypeParam whole;
  train(whole, X, targets);
  arma::Row<unsigned long> expected;
  whole.transform(X, expected);
  ASSERT_GT(whole.numLeaves(), 2u);

  for (std::uint64_t stride : {1u, 3u}) {
    const std::vector<float> buffer = spreadRow(X, stride);
    const FeatureRows row(kFeatures, kSamples, kTrained, buffer.data(), stride);
    TypeParam viewed;
    train(viewed, row, targets);
    EXPECT_EQ(viewed.getThresholds(), whole.getThresholds()) << "stride " << stride;
    EXPECT_EQ(viewed.getInSampleDiscretizations(), whole.getInSampleDiscretizations());
    EXPECT_EQ(viewed.getLeafNodeWeights(), whole.getLeafNodeWeights());
    EXPECT_EQ(viewed.binPredictions, whole.binPredictions);
    arma::Row<unsigned long> bins;
    whole.transform(row, bins);
    EXPECT_TRUE(arma::all(bins == expected)) << "stride " << stride;
  }
}

TYPED_TEST(FeatureRowsTest, AViewWithoutTheRowIsRefusedLikeTheMatrix) {
  const arma::Mat<float> X = matrix();
  const arma::Mat<float> targets(1, kSamples, arma::fill::zeros);
  TypeParam discretizer;
  // Training on a row the matrix lacks: the index check refuses before any row is read.
  const FeatureRows narrow(kTrained, kSamples);
  try {
    train(discretizer, narrow, targets);
    FAIL() << "expected the feature index check";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "features(0) must be < X.n_rows");
  }
  EXPECT_FALSE(discretizer.isTrained());

  train(discretizer, X, targets + arma::randn<arma::Mat<float>>(1, kSamples));
  arma::Row<unsigned long> bins;
  try {
    discretizer.transform(narrow, bins);
    FAIL() << "expected the trained row check";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Trained feature must be an index < X.n_rows");
  }
  // A view given another row than the trained one is a fault of its maker, not of the data.
  const std::vector<float> buffer = spreadRow(X, 1);
  EXPECT_THROW(discretizer.transform(FeatureRows(kFeatures, kSamples, 0, buffer.data(), 1), bins),
               std::logic_error);
}

}  // namespace
}  // namespace discretizers
