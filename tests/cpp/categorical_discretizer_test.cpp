// Tests of the categorical discretizers: the chain-shaped tree, its bins and routing table,
// training arguments and their errors, and the agreement of transform and routeToBin.
#include "categorical/categorical_discretizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "categorical/categorical_splitters.hpp"
#include "categorical/categorical_training.hpp"
#include "categorical/criterion_kind.hpp"

namespace discretizers {
namespace {

using Samples = std::vector<std::uint64_t>;
using Features = arma::Col<unsigned long long>;
// Every ordered comparison with NaN is false, so a test such as value >= 0.5f reads it as absent.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Hand-made indicator data: fifteen samples, rows 0 = c, 1 = a, 2 = d, 3 = b of X are the
// trained categories (listed in that order), row 4 is not trained.
//   a: samples 0 4 6 10 12 14   class 0, target 100
//   b: samples 1 5 9 13         class 1, target -40
//   c: samples 2 8              class 2, target 10
//   d: sample 7                 class 3, target 0
//   none: samples 3 and 11      class 3, target 0 (sample 3 is NaN in every row; sample 11 has
//         only the untrained row 4)
// Every criterion peels a first, then b, then c (the best gains, worked out by hand, win by a
// wide margin at every step); the rest {3, 7, 11} is then pure. d is never chosen.
const Samples kA{0, 4, 6, 10, 12, 14};
const Samples kB{1, 5, 9, 13};
const Samples kC{2, 8};
const Samples kRest{3, 7, 11};
// The four lists above split the numbers 0 to 14 without overlap: 6 + 4 + 2 + 3 = 15. Each list is
// ascending because bins are compared with them element by element.
const std::uint64_t kSamples = 15;

// Rows are features and columns are samples. The order of the writes matters: the single-cell
// edits come after the loops, so 0.5 replaces the 1 that the first loop put at (1, 14), and sample
// 14 stays in kA only if 0.5 counts as present.
arma::Mat<float> indicatorX() {
  arma::Mat<float> X(5, kSamples, arma::fill::zeros);
  for (auto s : kA) X(1, s) = 1.0f;
  for (auto s : kB) X(3, s) = 1.0f;
  for (auto s : kC) X(0, s) = 1.0f;
  X(2, 7) = 1.0f;
  X(1, 14) = 0.5f;   // exactly 0.5 is present
  X(3, 12) = 0.49f;  // below 0.5 is absent
  // The NaN also covers the untrained row 4, so sample 3 has no usable value anywhere and must end
  // up with the rest.
  for (arma::uword f = 0; f < 5; ++f) X(f, 3) = kNaN;
  X(4, 11) = 1.0f;
  return X;
}

Features indicatorFeatures() { return Features{0, 1, 2, 3}; }

arma::Mat<unsigned long> indicatorClasses() {
  arma::Mat<unsigned long> y(1, kSamples);
  // Filling with class 3 first and then overwriting a, b and c leaves samples 3, 7 and 11 alike.
  // That makes the rest pure, so growth ends without a split on d.
  y.fill(3);
  for (auto s : kA) y(0, s) = 0;
  for (auto s : kB) y(0, s) = 1;
  for (auto s : kC) y(0, s) = 2;
  return y;
}

arma::Mat<float> indicatorTargets() {
  // The zero fill supplies the shared target of samples 3, 7 and 11, the regression counterpart of
  // class 3 in indicatorClasses.
  arma::Mat<float> y(1, kSamples, arma::fill::zeros);
  for (auto s : kA) y(0, s) = 100.0f;
  for (auto s : kB) y(0, s) = -40.0f;
  for (auto s : kC) y(0, s) = 10.0f;
  return y;
}

// Builds the argument routeToBin expects: one value per trained feature, in the order of the list
// and not in row order. A feature listed twice gives its value twice, which keeps the length equal
// to that of featureIndices.
std::vector<float> column(const arma::Mat<float>& X, const Features& features, arma::uword s) {
  std::vector<float> values;
  for (auto f : features) values.push_back(X(f, s));
  return values;
}

bool hasAnyTrainedCategory(const arma::Mat<float>& X, const Features& features, arma::uword s) {
  for (auto f : features) {
    // The threshold must match the one used in routing: 0.5 counts, 0.49 does not, and NaN fails
    // the comparison.
    if (X(f, s) >= 0.5f) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// One case per criterion, so every end-to-end property runs on both discretizers.

struct GiniCase {
  using Discretizer = CategoricalClassificationDiscretizer;
  static Discretizer make() { return Discretizer("gini"); }
  // The features are taken by value, so Train gets a modifiable copy and the caller's list stays
  // as it was. An empty w stands for weight 1 per sample, which is why callers that leave it out
  // check the bins against a row of ones.
  static void train(Discretizer& d, const arma::Mat<float>& X, Features features,
                    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                    unsigned long maxLeafNodes, const arma::Row<float>& w = {}) {
    d.Train(X, features, indicatorClasses(), {4}, minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
            w);
  }
};
// Inherits the training call and replaces only make(). Tests call TypeParam::make(), which is
// looked up in the derived struct first, so the hiding needs no virtual function.
struct EntropyCase : GiniCase {
  static Discretizer make() { return Discretizer("log_loss"); }
};
struct SquaredErrorCase {
  using Discretizer = CategoricalRegressionDiscretizer;
  static Discretizer make() { return Discretizer("mse"); }
  static void train(Discretizer& d, const arma::Mat<float>& X, Features features,
                    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                    unsigned long maxLeafNodes, const arma::Row<float>& w = {}) {
    d.Train(X, features, indicatorTargets(), minLeafSize, minGainSplit, maxDepth, maxLeafNodes, w);
  }
};
// Shares the targets and the training call with the squared error case; just the criterion name
// differs.
struct AbsoluteErrorCase : SquaredErrorCase {
  static Discretizer make() { return Discretizer("absolute_error"); }
};

// The fixture holds no state. Its type parameter tells a test body which discretizer to make and
// how to train it, so one body runs once per entry of AllCriteria.
template <typename Case>
class CategoricalEndToEndTest : public ::testing::Test {};
using AllCriteria = ::testing::Types<GiniCase, EntropyCase, SquaredErrorCase, AbsoluteErrorCase>;
TYPED_TEST_SUITE(CategoricalEndToEndTest, AllCriteria);

// Every training sample in exactly one bin, per-bin outputs of one length, counts and weights
// adding up, the NaN routing bin last and empty, and transform of the training matrix agreeing
// with the in-sample bins (except for samples with no trained category, which are routed to
// the NaN routing bin) and with routeToBin on every column.
template <typename Discretizer>
void expectConsistentBins(const Discretizer& d, const arma::Mat<float>& X, const Features& features,
                          const arma::Row<float>& weights) {
  // A failing ASSERT leaves this helper only, and the calling test then goes on with its next
  // statement. The size checks below therefore guard the indexing inside this function, not in the
  // caller.
  ASSERT_TRUE(d.isTrained());
  const auto& bins = d.getInSampleDiscretizations();
  // Bins 0 to numLeaves() - 1 are the leaves, and one more for NaN routing follows. With four
  // leaves there are five bins and the last has index 4.
  const std::uint64_t numBins = d.numLeaves() + 1;
  ASSERT_EQ(bins.size(), numBins);
  ASSERT_EQ(d.getLeafNodeCounts().size(), numBins);
  ASSERT_EQ(d.getLeafNodeWeights().size(), numBins);
  ASSERT_EQ(d.leafNodeStats.size(), numBins);
  ASSERT_EQ(d.binPredictions.size(), numBins);

  // numBins is no valid bin index, so it marks a sample not yet seen. Finding another value during
  // the walk means a duplicate, and finding numBins afterwards means the sample is in no bin.
  std::vector<std::uint64_t> binOf(X.n_cols, numBins);
  double totalWeight = 0.0;
  for (std::uint64_t b = 0; b < numBins; ++b) {
    double binWeight = 0.0;
    for (auto s : bins[b]) {
      ASSERT_LT(s, X.n_cols);
      EXPECT_EQ(binOf[s], numBins) << "sample " << s << " is in two bins";
      binOf[s] = b;
      binWeight += weights(s);
    }
    EXPECT_EQ(d.getLeafNodeCounts()[b], bins[b].size());
    EXPECT_NEAR(d.getLeafNodeWeights()[b], binWeight, 1e-9);
    totalWeight += d.getLeafNodeWeights()[b];
  }
  // The float weights are converted to double before they are added, because a sum made in float
  // could differ from the double totals by more than 1e-9.
  EXPECT_NEAR(totalWeight, arma::accu(arma::conv_to<arma::Row<double>>::from(weights)), 1e-9);
  for (arma::uword s = 0; s < X.n_cols; ++s) EXPECT_LT(binOf[s], numBins) << "sample " << s;

  const std::uint64_t nanBin = numBins - 1;
  EXPECT_TRUE(bins[nanBin].empty());
  EXPECT_EQ(d.getLeafNodeCounts()[nanBin], 0u);
  EXPECT_EQ(d.getLeafNodeWeights()[nanBin], 0.0);
  EXPECT_TRUE(d.binPredictions[nanBin].empty());
  // The empty bin copies the shape of leaf 0: as many outputs, and as many numbers for each
  // output, all zero. Code that walks the statistics can then treat every bin alike.
  ASSERT_EQ(d.leafNodeStats[nanBin].size(), d.leafNodeStats[0].size());
  for (std::size_t j = 0; j < d.leafNodeStats[0].size(); ++j) {
    EXPECT_EQ(d.leafNodeStats[nanBin][j], Stats(d.leafNodeStats[0][j].size(), 0.0));
  }

  arma::Row<unsigned long> routed;
  d.transform(X, routed);
  ASSERT_EQ(routed.n_elem, X.n_cols);
  for (arma::uword s = 0; s < X.n_cols; ++s) {
    // In training, a sample with no trained category stays in the last leaf, but routing sends it
    // to the NaN bin. With the full tree, sample 3 is in bin 3 of the in-sample lists while
    // transform gives 4.
    const std::uint64_t expected = hasAnyTrainedCategory(X, features, s) ? binOf[s] : nanBin;
    EXPECT_EQ(routed(s), expected) << "sample " << s;
    // transform reads the rows of X by feature index and routeToBin reads a list by position, so
    // this comparison ties the two ways of finding a value together.
    EXPECT_EQ(d.routeToBin(column(X, features, s)), routed(s)) << "sample " << s;
  }
}

TYPED_TEST(CategoricalEndToEndTest, CategoriesBecomeBinsInTheOrderTheyAreChosen) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  // A minimum leaf size of 1 rules out empty sides, a gain limit of 0 admits each useful split,
  // and the two final zeros set no limit on depth or leaves. Growth then ends only because the
  // rest is pure.
  TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  EXPECT_EQ(d.numLeaves(), 4u);
  // Bin numbers follow the order of choice, not the order of the feature list: c is listed first
  // but becomes bin 2. The empty list at the end is the NaN bin.
  EXPECT_EQ(d.getInSampleDiscretizations(), (std::vector<Samples>{kA, kB, kC, kRest, Samples{}}));
  expectConsistentBins(d, X, indicatorFeatures(), arma::Row<float>(kSamples, arma::fill::ones));
  EXPECT_EQ(d.featureIndices, (std::vector<unsigned long>{0, 1, 2, 3}));
  // State 2 means the leaves have been processed; after buildTree alone it is 1, as the core tests
  // show.
  EXPECT_EQ(d.treeState, 2);
}

TYPED_TEST(CategoricalEndToEndTest, NewSamplesAreRoutedByTheFirstChosenCategoryTheyHave) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  const Features features = indicatorFeatures();
  TypeParam::train(d, X, features, 1, 0.0, 0, 0);
  // Rows: c, a, d, b, untrained.
  const arma::Mat<float> Xnew{
      //  c+b  a+b  a+c  d    none  NaN   untrained  c+d   b
      {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, kNaN, 0.0f, 0.9f, 0.0f},
      {0.0f, 1.0f, 0.7f, 0.0f, 0.2f, kNaN, 0.0f, 0.0f, kNaN},
      {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, kNaN, 0.0f, 1.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, kNaN, 0.0f, 0.0f, 0.5f},
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
  };
  // The chain asks for a, then b, then c. Column c+b therefore goes to bin 1, and a+c to bin 0
  // since 0.7 passes the threshold. Column d has a trained category without a split of its own, so
  // it reaches the last leaf, 3. The three columns with no trained category get 4. The final
  // column has NaN for a, which counts as absent, and exactly 0.5 for b, hence bin 1.
  const std::vector<unsigned long> expected{1, 0, 0, 3, 4, 4, 4, 2, 1};
  arma::Row<unsigned long> bins;
  d.transform(Xnew, bins);
  for (arma::uword s = 0; s < Xnew.n_cols; ++s) {
    EXPECT_EQ(bins(s), expected[s]) << "column " << s;
    EXPECT_EQ(d.routeToBin(column(Xnew, features, s)), expected[s]) << "column " << s;
  }
}

TYPED_TEST(CategoricalEndToEndTest, MaxLeafNodesLimitsTheChain) {
  const arma::Mat<float> X = indicatorX();
  // {maxLeafNodes, leaves}; 0 sets no limit.
  const std::vector<std::pair<unsigned long, std::uint64_t>> cases{{1, 1}, {2, 2}, {3, 3},
                                                                   {4, 4}, {5, 4}, {0, 4}};
  const std::vector<Samples> categories{kA, kB, kC};
  for (const auto& [maxLeafNodes, leaves] : cases) {
    SCOPED_TRACE("maxLeafNodes " + std::to_string(maxLeafNodes));
    auto d = TypeParam::make();
    TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, 0, maxLeafNodes);
    // This must be fatal, since leaves - 1 is used as an index into the bins below.
    ASSERT_EQ(d.numLeaves(), leaves);
    const auto& bins = d.getInSampleDiscretizations();
    // The first leaves - 1 bins are the first chosen categories, the last leaf the rest.
    Samples rest;
    for (std::uint64_t b = 0; b < 3; ++b) {
      // With a limit of 2, only bin 0 is a category bin and the samples of b and c move to the
      // rest. With a limit of 1 no category gets a bin. A limit of 5 still gives four leaves,
      // because the rest is pure by then.
      if (b + 1 < leaves) {
        EXPECT_EQ(bins[b], categories[b]);
      } else {
        rest.insert(rest.end(), categories[b].begin(), categories[b].end());
      }
    }
    rest.insert(rest.end(), kRest.begin(), kRest.end());
    // The lists were appended category by category, while a bin keeps its samples in ascending
    // order, so the expected list has to be sorted before the two are compared.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(bins[leaves - 1], rest);
    expectConsistentBins(d, X, indicatorFeatures(), arma::Row<float>(kSamples, arma::fill::ones));
  }
}

TYPED_TEST(CategoricalEndToEndTest, MaxDepthLimitsTheNumberOfCategoryBins) {
  const arma::Mat<float> X = indicatorX();
  // {maxDepth, leaves}; depth d allows d category bins and the rest.
  const std::vector<std::pair<unsigned long, std::uint64_t>> cases{{1, 2}, {2, 3}, {3, 4}, {0, 4}};
  for (const auto& [maxDepth, leaves] : cases) {
    SCOPED_TRACE("maxDepth " + std::to_string(maxDepth));
    auto d = TypeParam::make();
    TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, maxDepth, 0);
    EXPECT_EQ(d.numLeaves(), leaves);
    // The first choice is the same at each depth; a limit only cuts the chain short. At depth 2,
    // for example, bins 0 and 1 are a and b, and c joins the rest as the third leaf.
    EXPECT_EQ(d.getInSampleDiscretizations()[0], kA);
    expectConsistentBins(d, X, indicatorFeatures(), arma::Row<float>(kSamples, arma::fill::ones));
  }
}

TYPED_TEST(CategoricalEndToEndTest, MinGainSplitAboveTheBestGainKeepsOneLeaf) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  // No split of this data can come near a gain of 1e9: even the sum of all squared targets is only
  // 6 * 10000 + 4 * 1600 + 2 * 100 = 66600.
  TypeParam::train(d, X, indicatorFeatures(), 1, 1e9, 0, 0);
  EXPECT_EQ(d.numLeaves(), 1u);
  Samples all(kSamples);
  for (std::uint64_t s = 0; s < kSamples; ++s) all[s] = s;
  // The root becomes the only leaf, holding samples 0 to 14 in order, and the NaN bin is still
  // added behind it.
  EXPECT_EQ(d.getInSampleDiscretizations(), (std::vector<Samples>{all, Samples{}}));
  expectConsistentBins(d, X, indicatorFeatures(), arma::Row<float>(kSamples, arma::fill::ones));
}

TYPED_TEST(CategoricalEndToEndTest, WeightsAreUsedUnchangedAndAddUp) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  arma::Row<float> w(kSamples);
  // The weights cycle through 0.5, 0.75, 1.0 and 1.25. Float holds these values exactly, so the
  // sums compared with the tight tolerance carry no rounding.
  for (arma::uword s = 0; s < kSamples; ++s) w(s) = 0.25f * static_cast<float>(s % 4) + 0.5f;
  w(7) = 0.0f;
  // Zero and negative weights have to enter the totals as they are. A bin of samples 3, 7 and 11
  // weighs 1.25 + 0 - 0.5 = 0.75; raising the negative weight to zero would give 1.25 and show as
  // a mismatch.
  w(11) = -0.5f;
  TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0, w);
  expectConsistentBins(d, X, indicatorFeatures(), w);
}

TYPED_TEST(CategoricalEndToEndTest, MinLeafSizeZeroAllowsAnEmptyLeaf) {
  // Feature 1 is present everywhere, feature 0 nowhere; targets are mixed. With minLeafSize 0
  // both are valid splits with an empty side and gain 0, so the first listed (0) is chosen
  // and its present leaf is empty; minGainSplit 0 lets the split happen.
  auto d = TypeParam::make();
  arma::Mat<float> X(2, kSamples, arma::fill::zeros);
  X.row(1).fill(1.0f);
  // The depth of 1 stops the chain after the one split under test, so feature 1 cannot get a bin
  // of its own.
  TypeParam::train(d, X, Features{0, 1}, 0, 0.0, 1, 0);
  ASSERT_EQ(d.numLeaves(), 2u);
  EXPECT_TRUE(d.getInSampleDiscretizations()[0].empty());
  EXPECT_EQ(d.getLeafNodeWeights()[0], 0.0);
  // All samples lack feature 0 and pass to the absent side. Each of them has feature 1, so routing
  // also takes them to this leaf and not to the NaN bin, which the consistency check below relies
  // on.
  EXPECT_EQ(d.getInSampleDiscretizations()[1].size(), kSamples);
  // The empty leaf predicts what an empty sample list predicts: zeros.
  for (auto v : d.binPredictions[0]) EXPECT_EQ(v, 0);
  expectConsistentBins(d, X, Features{0, 1}, arma::Row<float>(kSamples, arma::fill::ones));
}

TYPED_TEST(CategoricalEndToEndTest, EmptyFeatureListGivesOneLeafAndRoutesEverythingToTheNaNBin) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  TypeParam::train(d, X, Features{}, 1, 0.0, 0, 0);
  EXPECT_EQ(d.numLeaves(), 1u);
  EXPECT_EQ(d.getInSampleDiscretizations()[0].size(), kSamples);
  // With no trained features nothing can be present, so even the empty value list goes to the NaN
  // bin, whose index is 1 behind the single leaf.
  EXPECT_EQ(d.routeToBin({}), 1u);
  EXPECT_THROW(d.routeToBin({1.0f}), std::invalid_argument);
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  // The training samples are all in bin 0 of the in-sample lists, yet transform sends the same
  // matrix to bin 1. The difference is intended: it is the rule for samples with no trained
  // category, here met by all of them.
  EXPECT_TRUE(arma::all(bins == 1));
  EXPECT_EQ(bins.n_elem, kSamples);
}

TYPED_TEST(CategoricalEndToEndTest, NoColumnsGiveOneEmptyLeaf) {
  auto d = TypeParam::make();
  const arma::Mat<float> X(5, 0);
  // The shared train helpers supply targets with fifteen columns, which would be refused for an X
  // with none. The test therefore calls Train itself, and the two signatures differ by the class
  // counts, so the branch is picked at compile time.
  if constexpr (std::is_same_v<typename TypeParam::Discretizer,
                               CategoricalClassificationDiscretizer>) {
    Features features = indicatorFeatures();
    d.Train(X, features, arma::Mat<unsigned long>(1, 0), {4}, 1, 0.0, 0, 0, {});
  } else {
    Features features = indicatorFeatures();
    d.Train(X, features, arma::Mat<float>(1, 0), 1, 0.0, 0, 0, {});
  }
  EXPECT_EQ(d.numLeaves(), 1u);
  EXPECT_EQ(d.getInSampleDiscretizations(), (std::vector<Samples>{Samples{}, Samples{}}));
  EXPECT_EQ(d.getLeafNodeWeights(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(d.getLeafNodeCounts(), (std::vector<std::uint64_t>{0, 0}));
  ASSERT_EQ(d.binPredictions.size(), 2u);
  // An empty leaf still predicts one value per output, and y has one row. This sets it apart from
  // the NaN bin, which holds no prediction at all.
  EXPECT_EQ(d.binPredictions[0].size(), 1u);
  // The row starts with two elements so that the check on n_elem proves transform resizes it to
  // zero.
  arma::Row<unsigned long> bins{9, 9};
  d.transform(X, bins);
  EXPECT_EQ(bins.n_elem, 0u);
}

TYPED_TEST(CategoricalEndToEndTest, FeatureListedTwiceIsKeptTwiceAndChosenOnce) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  const Features features{1, 0, 2, 3, 1};
  TypeParam::train(d, X, features, 1, 0.0, 0, 0);
  // The list is stored as given, neither sorted nor made unique. Callers of routeToBin must then
  // pass five values here, with feature 1 at both ends.
  EXPECT_EQ(d.featureIndices, (std::vector<unsigned long>{1, 0, 2, 3, 1}));
  // Once a has its bin, no remaining sample has feature 1. A second split on it would have an
  // empty present side, which a minimum leaf size of 1 forbids.
  EXPECT_EQ(d.getInSampleDiscretizations(), (std::vector<Samples>{kA, kB, kC, kRest, Samples{}}));
  expectConsistentBins(d, X, features, arma::Row<float>(kSamples, arma::fill::ones));
}

TYPED_TEST(CategoricalEndToEndTest, SecondTrainReplacesTheFirst) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  ASSERT_EQ(d.numLeaves(), 4u);
  // Trains on b alone, so the second tree is smaller than the first. Any bin, prediction or
  // routing record left over from the four-leaf tree would break the sizes checked below.
  TypeParam::train(d, X, Features{3}, 1, 0.0, 0, 0);
  EXPECT_EQ(d.numLeaves(), 2u);
  EXPECT_EQ(d.featureIndices, (std::vector<unsigned long>{3}));
  EXPECT_EQ(d.getInSampleDiscretizations()[0], kB);
  expectConsistentBins(d, X, Features{3}, arma::Row<float>(kSamples, arma::fill::ones));
}

TYPED_TEST(CategoricalEndToEndTest, SettingNumLeavesDoesNotMoveTheNaNBin) {
  auto d = TypeParam::make();
  const arma::Mat<float> X = indicatorX();
  TypeParam::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  // numLeaves() reports this field directly, but routing takes the index of the NaN bin from the
  // stored per-bin data. A sample without a category must still get 4, not 7.
  d.numLeaves_ = 7;
  EXPECT_EQ(d.numLeaves(), 7u);
  EXPECT_EQ(d.routeToBin({0.0f, 0.0f, 0.0f, 0.0f}), 4u);
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  EXPECT_EQ(bins(3), 4u);
}

// ---------------------------------------------------------------------------------------------
// Predictions and statistics per criterion

TEST(CategoricalClassificationDiscretizerTest, BinsPredictTheirClassAndHoldClassCounts) {
  CategoricalClassificationDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Row<float> w(kSamples, arma::fill::ones);
  // Sample 3 belongs to the rest, so the statistics of bin 3 become 2.5 + 1 + 1 = 4.5 for class 3.
  // A plain count would give 3, which shows that the class totals are weighted.
  w(3) = 2.5f;
  d.Train(X, features, indicatorClasses(), {4}, 1, 0.0, 0, 0, w);
  ASSERT_EQ(d.numLeaves(), 4u);
  // The outer list runs over the bins and the inner one over the outputs. The NaN bin has an empty
  // inner list, so a caller must not read a prediction from it without checking.
  EXPECT_EQ(d.binPredictions, (std::vector<std::vector<unsigned long>>{{0}, {1}, {2}, {3}, {}}));
  EXPECT_EQ(d.leafNodeStats[0], (NodeStats{{6.0, 0.0, 0.0, 0.0}}));
  EXPECT_EQ(d.leafNodeStats[3], (NodeStats{{0.0, 0.0, 0.0, 4.5}}));
  EXPECT_EQ(d.leafNodeStats[4], (NodeStats{{0.0, 0.0, 0.0, 0.0}}));
}

TEST(CategoricalClassificationDiscretizerTest, OneClassGivesOneLeafHoldingEverySample) {
  CategoricalClassificationDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  const arma::Mat<unsigned long> y(1, kSamples, arma::fill::ones);
  d.Train(X, features, y, {2}, 1, 0.0, 0, 0, {});
  EXPECT_EQ(d.numLeaves(), 1u);
  EXPECT_EQ(d.getInSampleDiscretizations()[0].size(), kSamples);
  EXPECT_EQ(d.binPredictions, (std::vector<std::vector<unsigned long>>{{1}, {}}));
  // No split exists, but a sample with a trained category still belongs to the single leaf. The
  // sample below has none and goes to the NaN bin, so that test does not depend on the tree having
  // a split.
  EXPECT_EQ(d.routeToBin({0.0f, 1.0f, 0.0f, 0.0f}), 0u);
  EXPECT_EQ(d.routeToBin({0.0f, 0.0f, 0.0f, 0.0f}), 1u);
}

TEST(CategoricalClassificationDiscretizerTest, TwoOutputsPredictOneClassEach) {
  CategoricalClassificationDiscretizer d(" Entropy\t");
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<unsigned long> y(2, kSamples);
  y.row(0) = indicatorClasses();
  // The second output mirrors the first: class 0 becomes 3 and class 1 becomes 2. The labels are
  // unsigned, and the subtraction cannot wrap because none of them exceeds 3.
  y.row(1) = 3 - indicatorClasses();
  d.Train(X, features, y, {4, 5}, 1, 0.0, 0, 0, {});
  ASSERT_EQ(d.numLeaves(), 4u);
  // Bin 1 holds b, with class 1 in the first output and 3 - 1 = 2 in the second.
  EXPECT_EQ(d.binPredictions[1], (std::vector<unsigned long>{1, 2}));
  // The length of each statistics entry follows the declared class counts, not the labels seen:
  // the second output has five slots although its labels end at 3.
  EXPECT_EQ(d.leafNodeStats[4], (NodeStats{Stats(4, 0.0), Stats(5, 0.0)}));
}

TEST(CategoricalRegressionDiscretizerTest, SquaredErrorBinsPredictTheWeightedMean) {
  CategoricalRegressionDiscretizer d("squared_error");
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<float> y = indicatorTargets();
  y(0, 7) = 6.0f;  // the rest {3, 7, 11} now has targets {0, 6, 0} with weights {1, 2, 1}
  arma::Row<float> w(kSamples, arma::fill::ones);
  w(7) = 2.0f;
  // The depth of 3 is needed because the rest is no longer pure. Without it, d could be split off
  // from samples 3 and 11 and the weighted mean of all three would not be tested.
  d.Train(X, features, y, 1, 0.0, 3, 0, w);
  ASSERT_EQ(d.numLeaves(), 4u);
  EXPECT_EQ(d.binPredictions,
            (std::vector<std::vector<float>>{{100.0f}, {-40.0f}, {10.0f}, {3.0f}, {}}));
  // For squared error the two numbers are the weighted sum of the targets, 2 * 6 = 12, and of
  // their squares, 2 * 36 = 72. Dividing 12 by the total weight 4 gives the predicted 3; an
  // unweighted mean would be 2.
  EXPECT_EQ(d.leafNodeStats[3], (NodeStats{{12.0, 72.0}}));
  EXPECT_EQ(d.leafNodeStats[4], (NodeStats{{0.0, 0.0}}));
}

TEST(CategoricalRegressionDiscretizerTest, AbsoluteErrorBinsPredictTheWeightedMedian) {
  CategoricalRegressionDiscretizer d("MAE");
  ASSERT_EQ(d.criterion, CriterionKind::AbsoluteError);
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<float> y = indicatorTargets();
  y(0, 3) = 1.0f;
  y(0, 7) = 8.0f;
  y(0, 11) = 2.0f;  // rest targets {1, 8, 2}: median 2
  // The depth limit keeps the three unequal targets in one leaf. Their mean is 11 / 3, about 3.67,
  // so a prediction of 2 can only pass as the median.
  d.Train(X, features, y, 1, 0.0, 3, 0, {});
  ASSERT_EQ(d.numLeaves(), 4u);
  EXPECT_EQ(d.binPredictions[3], (std::vector<float>{2.0f}));
  // Absolute error keeps no statistics; the NaN bin is shaped alike.
  EXPECT_EQ(d.leafNodeStats[0], (NodeStats{{}}));
  // The outer braces hold one entry for the one output, and that entry is empty.
  EXPECT_EQ(d.leafNodeStats[4], (NodeStats{{}}));
}

// ---------------------------------------------------------------------------------------------
// Construction from criterion names

TEST(CategoricalDiscretizerConstructionTest, CriterionNamesAreNormalisedAndMapped) {
  EXPECT_EQ(CategoricalClassificationDiscretizer().criterion, CriterionKind::Gini);
  EXPECT_EQ(CategoricalRegressionDiscretizer().criterion, CriterionKind::SquaredError);
  EXPECT_EQ(CategoricalClassificationDiscretizer("gini").criterion, CriterionKind::Gini);
  // Surrounding white space, line breaks included, is dropped and letters are lowered before the
  // name is looked up.
  EXPECT_EQ(CategoricalClassificationDiscretizer("\n GINI ").criterion, CriterionKind::Gini);
  EXPECT_EQ(CategoricalClassificationDiscretizer("entropy").criterion, CriterionKind::Entropy);
  EXPECT_EQ(CategoricalClassificationDiscretizer("Log_Loss").criterion, CriterionKind::Entropy);
  EXPECT_EQ(CategoricalRegressionDiscretizer("squared_error").criterion,
            CriterionKind::SquaredError);
  EXPECT_EQ(CategoricalRegressionDiscretizer(" MSE").criterion, CriterionKind::SquaredError);
  EXPECT_EQ(CategoricalRegressionDiscretizer("absolute_error").criterion,
            CriterionKind::AbsoluteError);
  EXPECT_EQ(CategoricalRegressionDiscretizer("mae\r").criterion, CriterionKind::AbsoluteError);
}

TEST(CategoricalDiscretizerConstructionTest, UnknownNamesAreRefusedWithTheNormalisedName) {
  // Each construction is wrapped in a function so that it runs inside the try block below and not
  // while this table is built. The messages quote the name after normalising: outer blanks and
  // capitals are gone, but the blank inside 'gini impurity' remains.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[] { CategoricalClassificationDiscretizer(" MSE "); },
       "criterion must be 'gini', 'entropy', or 'log_loss' (got 'mse')"},
      {[] { CategoricalClassificationDiscretizer("gini impurity"); },
       "criterion must be 'gini', 'entropy', or 'log_loss' (got 'gini impurity')"},
      {[] { CategoricalRegressionDiscretizer("Gini"); },
       "criterion must be 'squared_error' or 'absolute_error' (got 'gini')"},
      {[] { CategoricalRegressionDiscretizer(""); },
       "criterion must be 'squared_error' or 'absolute_error' (got '')"},
  };
  for (const auto& [construct, message] : cases) {
    try {
      construct();
      // A non-fatal failure lets the loop go on to the remaining names.
      ADD_FAILURE() << "no exception for " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Train errors, and what a refused call leaves behind

// A snapshot of everything a Train call may change.
template <typename Discretizer>
struct Snapshot {
  // Reads the fields directly because the getters throw on an untrained object. The criterion and
  // the checkpoint are left out on purpose: tests change them between two snapshots that must
  // still compare equal.
  explicit Snapshot(const Discretizer& d)
      : trainState(d.trainState),
        treeState(d.treeState),
        numLeaves(d.numLeaves_),
        featureIndices(d.featureIndices),
        inSample(d.inSampleDiscretizations),
        counts(d.leafNodeCounts),
        weights(d.leafNodeWeights),
        stats(d.leafNodeStats),
        predictions(d.binPredictions),
        leafSamples(d.leafSamples) {
    for (const RoutingNode& r : d.routingNodes) {
      // Each routing record is flattened into a list of numbers, so the comparison below can use
      // the equality of vectors and needs none on RoutingNode.
      routing.push_back({r.isLeaf ? 1u : 0u, r.bin, r.feature, r.absentChild, r.presentBin});
    }
  }
  // Doubles are compared exactly. That works because an untouched object keeps its very values,
  // and because repeating the same training gives the same results.
  bool operator==(const Snapshot& o) const {
    return trainState == o.trainState && treeState == o.treeState && numLeaves == o.numLeaves &&
           featureIndices == o.featureIndices && inSample == o.inSample && counts == o.counts &&
           weights == o.weights && stats == o.stats && predictions == o.predictions &&
           leafSamples == o.leafSamples && routing == o.routing;
  }
  std::int32_t trainState, treeState;
  std::uint64_t numLeaves;
  std::vector<unsigned long> featureIndices;
  std::vector<Samples> inSample;
  std::vector<std::uint64_t> counts;
  std::vector<double> weights;
  std::vector<NodeStats> stats;
  // The element type differs between class labels and float predictions, so it is taken from the
  // discretizer itself.
  decltype(Discretizer::binPredictions) predictions;
  std::vector<std::vector<unsigned long>> leafSamples;
  std::vector<std::vector<std::uint64_t>> routing;
};

struct ClassificationRefusal {
  std::string name;
  std::string message;
  // The default fields form a call that Train accepts. A case overwrites only what it wants
  // refused, plus later arguments that are also bad when it has to prove the order of the tests.
  arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<unsigned long> y = indicatorClasses();
  std::vector<unsigned long> numClasses{4};
  arma::Row<float> weights;
  CriterionKind criterion = CriterionKind::Gini;
};

std::vector<ClassificationRefusal> classificationRefusals() {
  std::vector<ClassificationRefusal> cases;
  {
    // The column test comes first, before the bad numClasses, labels and features.
    ClassificationRefusal c;
    c.name = "YColumns";
    c.message = "y columns must equal X.n_cols";
    c.y = arma::Mat<unsigned long>(1, kSamples - 1, arma::fill::value(9));
    c.numClasses = {1, 1};
    c.features = {99};
    cases.push_back(c);
  }
  {
    ClassificationRefusal c;
    c.name = "NumClassesLength";
    c.message = "nClassesPerOutput length must equal y.n_rows";
    // y has a single row, so two class counts are one too many even though each count is valid.
    c.numClasses = {4, 4};
    cases.push_back(c);
  }
  {
    ClassificationRefusal c;
    c.name = "NumClassesOne";
    c.message = "numClasses must be >= 2";
    // One class is below the minimum of two. The default labels, which reach 3, and feature 99 are
    // bad too, so the message proves that the class counts are tested before both.
    c.numClasses = {1};
    c.features = {99};
    cases.push_back(c);
  }
  {
    // Labels are tested after numClasses and before the features.
    ClassificationRefusal c;
    c.name = "LabelOutOfRange";
    c.message = "y contains a class label >= numClasses for output 1";
    c.y = arma::Mat<unsigned long>(2, kSamples, arma::fill::zeros);
    // With three classes the labels 0 to 2 are allowed, so 3 is the smallest refused one. It is
    // put in the second row to show that each output is tested against its own count and that
    // outputs are numbered from 0 in the message.
    c.y(1, 6) = 3;
    c.numClasses = {4, 3};
    c.features = {99};
    cases.push_back(c);
  }
  {
    ClassificationRefusal c;
    c.name = "FeatureEqualToRowCount";
    c.message = "feature index out of range for X";
    // X has five rows, so 5 is the first index past the end. The three weights are also wrong for
    // fifteen samples, which shows that features are tested before weights.
    c.features = {0, 5};
    c.weights = arma::Row<float>(3, arma::fill::ones);
    cases.push_back(c);
  }
  {
    ClassificationRefusal c;
    c.name = "WeightsLength";
    c.message = "sample_weights length must match X.n_cols";
    c.weights = arma::Row<float>(kSamples + 1, arma::fill::ones);
    // The splitter would refuse this criterion as well, but the length of the weights has to be
    // reported first.
    c.criterion = CriterionKind::SquaredError;
    cases.push_back(c);
  }
  {
    // A criterion the splitter refuses is reported after every argument test passed.
    ClassificationRefusal c;
    c.name = "Criterion";
    c.message = "CategoricalClassificationSplitter requires Gini or Entropy";
    // A feature list other than the one trained before makes an early write visible: if Train
    // stored it before the splitter was built, the snapshots would differ.
    c.features = {2, 3};
    c.criterion = CriterionKind::AbsoluteError;
    cases.push_back(c);
  }
  return cases;
}

class ClassificationRefusalTest : public ::testing::TestWithParam<ClassificationRefusal> {};

TEST_P(ClassificationRefusalTest, RefusedCallReportsItsMessageAndChangesNothing) {
  const ClassificationRefusal& c = GetParam();
  CategoricalClassificationDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  // A successful training comes first, so there are real bins and routing records that a refused
  // call could damage.
  GiniCase::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  const Snapshot<CategoricalClassificationDiscretizer> before(d);

  // Set after the snapshot and past the name check of the constructor, which is the way to reach
  // the splitter with a criterion it does not accept.
  d.criterion = c.criterion;
  Features features = c.features;
  try {
    d.Train(c.X, features, c.y, c.numClasses, 1, 0.0, 0, 0, c.weights);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_TRUE(Snapshot<CategoricalClassificationDiscretizer>(d) == before);
  EXPECT_TRUE(d.isTrained());
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  // Sample 0 has category a, so the earlier tree must still send it to the first bin after the
  // refusal.
  EXPECT_EQ(bins(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassificationRefusalTest,
                         ::testing::ValuesIn(classificationRefusals()),
                         [](const ::testing::TestParamInfo<ClassificationRefusal>& info) {
                           // The name becomes part of the test name, so it must be unique within
                           // the suite and free of blanks and punctuation.
                           return info.param.name;
                         });

struct RegressionRefusal {
  std::string name;
  std::string message;
  arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<float> y = indicatorTargets();
  arma::Row<float> weights;
  CriterionKind criterion = CriterionKind::SquaredError;
};

std::vector<RegressionRefusal> regressionRefusals() {
  std::vector<RegressionRefusal> cases;
  {
    RegressionRefusal c;
    c.name = "YColumns";
    c.message = "y columns must equal X.n_cols";
    // One column too many and every value NaN: the column count must be reported before the values
    // are looked at.
    c.y = arma::Mat<float>(1, kSamples + 1, arma::fill::value(kNaN));
    c.features = {99};
    cases.push_back(c);
  }
  for (float bad :
       {kNaN, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    // Non-finite targets are tested right after the columns, before the features.
    RegressionRefusal c;
    // The list already holds one case when the loop starts, so the suffixes are 1, 2 and 3 and the
    // three test names stay distinct.
    c.name = "NonFiniteTarget" + std::to_string(cases.size());
    c.message = "y must not contain NaN or infinite values";
    c.y = arma::Mat<float>(2, kSamples, arma::fill::zeros);
    // The bad value is in the second output and in the middle of the samples, so a test of only
    // the first row or the first column would miss it.
    c.y(1, 9) = bad;
    c.features = {99};
    cases.push_back(c);
  }
  {
    RegressionRefusal c;
    c.name = "FeatureEqualToRowCount";
    c.message = "feature index out of range for X";
    c.features = {5};
    c.weights = arma::Row<float>(2, arma::fill::ones);
    cases.push_back(c);
  }
  {
    RegressionRefusal c;
    c.name = "WeightsLength";
    c.message = "sample_weights length must match X.n_cols";
    c.weights = arma::Row<float>(kSamples - 1, arma::fill::ones);
    // Pairs the wrong length with a classification criterion to show that the weights are tested
    // before the splitter sees the criterion.
    c.criterion = CriterionKind::Gini;
    cases.push_back(c);
  }
  {
    RegressionRefusal c;
    c.name = "Criterion";
    c.message = "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";
    c.features = {3};
    c.criterion = CriterionKind::Entropy;
    cases.push_back(c);
  }
  return cases;
}

class RegressionRefusalTest : public ::testing::TestWithParam<RegressionRefusal> {};

TEST_P(RegressionRefusalTest, RefusedCallReportsItsMessageAndChangesNothing) {
  const RegressionRefusal& c = GetParam();
  CategoricalRegressionDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  // As in the classification test, there must be a trained state for the refused call to leave
  // alone.
  SquaredErrorCase::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  const Snapshot<CategoricalRegressionDiscretizer> before(d);

  d.criterion = c.criterion;
  Features features = c.features;
  try {
    d.Train(c.X, features, c.y, 1, 0.0, 0, 0, c.weights);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_TRUE(Snapshot<CategoricalRegressionDiscretizer>(d) == before);
  EXPECT_TRUE(d.isTrained());
}

INSTANTIATE_TEST_SUITE_P(Cases, RegressionRefusalTest, ::testing::ValuesIn(regressionRefusals()),
                         [](const ::testing::TestParamInfo<RegressionRefusal>& info) {
                           return info.param.name;
                         });

// A Train aborted by its checkpoint, whenever that happens (between candidate features of the
// root, between nodes, in the last node), changes nothing; with the checkpoint gone the same
// call trains as usual.
template <typename Discretizer, typename Targets, typename... ClassCounts>
void checkAbortedTrainChangesNothing(const Targets& y, const ClassCounts&... classCounts) {
  const arma::Mat<float> X = indicatorX();
  Discretizer d;
  Features features = indicatorFeatures();
  // The pack expands to the vector of class counts for classification and to nothing for
  // regression, so one body fits both Train signatures.
  d.Train(X, features, y, classCounts..., 1, 0.0, 0, 0, {});
  const Snapshot<Discretizer> before(d);
  arma::Mat<float> otherX = X;
  // Swapping the rows of c and a leaves the same samples in each bin; what changes is the feature
  // each split tests. The two trainings are therefore told apart by the routing records in the
  // snapshot.
  otherX.swap_rows(0, 1);  // a different training, so that adopting it would show

  int calls = 0;
  // A full run that only counts tells how many checkpoint calls there are, and so how many places
  // the loop below has to interrupt.
  d.checkpoint = [&] { ++calls; };
  d.Train(otherX, features, y, classCounts..., 1, 0.0, 0, 0, {});
  const int total = calls;
  ASSERT_GT(total, 4);  // at least once per candidate feature of the root
  const Snapshot<Discretizer> other(d);
  ASSERT_FALSE(other == before);

  // Returns to the first training, since the loop compares against it. The counting checkpoint is
  // still set, but total was saved before and does not change.
  d.Train(X, features, y, classCounts..., 1, 0.0, 0, 0, {});
  ASSERT_TRUE(Snapshot<Discretizer>(d) == before);
  for (int abortAt = 1; abortAt <= total; ++abortAt) {
    SCOPED_TRACE(abortAt);
    calls = 0;
    d.checkpoint = [&] {
      // The counter goes back to 0 before each run, so the exception comes at exactly one call,
      // from the first to the last. The exception must reach the caller with its own type.
      if (++calls == abortAt) throw std::range_error("interrupted");
    };
    EXPECT_THROW(d.Train(otherX, features, y, classCounts..., 1, 0.0, 0, 0, {}), std::range_error);
    EXPECT_TRUE(Snapshot<Discretizer>(d) == before);
  }
  // The last function refers to abortAt, which ended with the loop, so it must be removed before
  // Train could call it again.
  d.checkpoint = nullptr;
  d.Train(otherX, features, y, classCounts..., 1, 0.0, 0, 0, {});
  // The outcome equals the uninterrupted run made earlier, which shows that the aborted calls left
  // nothing behind that changes a later training.
  EXPECT_TRUE(Snapshot<Discretizer>(d) == other);
}

TEST(CategoricalTrainTest, AbortedTrainChangesNothing) {
  checkAbortedTrainChangesNothing<CategoricalClassificationDiscretizer>(
      indicatorClasses(), std::vector<unsigned long>{4});
  checkAbortedTrainChangesNothing<CategoricalRegressionDiscretizer>(indicatorTargets());
}

TEST(CategoricalTrainTest, NumClassesTwoIsAccepted) {
  CategoricalClassificationDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<unsigned long> y = indicatorClasses();
  // Class 0 stays and classes 1 to 3 merge into 1, so two is a sufficient count. Category a then
  // separates the classes completely and is still the first choice.
  y.transform([](unsigned long k) { return k == 0 ? 0ul : 1ul; });
  d.Train(X, features, y, {2}, 1, 0.0, 0, 0, {});
  EXPECT_TRUE(d.isTrained());
  EXPECT_EQ(d.getInSampleDiscretizations()[0], kA);
}

TEST(CategoricalTrainTest, TheRegressionTrainAcceptsAnyNumberOfOutputs) {
  CategoricalRegressionDiscretizer d;
  const arma::Mat<float> X = indicatorX();
  Features features = indicatorFeatures();
  arma::Mat<float> y(3, kSamples);
  // The outputs are the same targets times 1, 2 and 3. They agree on which split is best, so the
  // tree has the usual four leaves, and bin 1 predicts -40, -80 and -120.
  for (arma::uword j = 0; j < 3; ++j) y.row(j) = indicatorTargets() * static_cast<float>(j + 1);
  d.Train(X, features, y, 1, 0.0, 0, 0, {});
  ASSERT_EQ(d.numLeaves(), 4u);
  EXPECT_EQ(d.binPredictions[1], (std::vector<float>{-40.0f, -80.0f, -120.0f}));
}

// ---------------------------------------------------------------------------------------------
// The core on its own: untrained state, processLeaves order, failures while growing or filling
// the bins, and the routing-table walk.

using ClassificationCore = CategoricalDiscretizer<Stats, std::vector<unsigned long>>;

TEST(CategoricalDiscretizerCoreTest, FreshDiscretizerIsUntrained) {
  CategoricalClassificationDiscretizer d;
  EXPECT_FALSE(d.isTrained());
  EXPECT_EQ(d.numLeaves(), 0u);
  // Three elements differ from both an empty row and the fifteen columns of the matrix, so a
  // resize before the refusal would be noticed.
  arma::Row<unsigned long> bins{5, 5, 5};
  try {
    d.transform(indicatorX(), bins);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot use discretizer outputs without first training it");
  }
  EXPECT_EQ(bins.n_elem, 3u);  // refused before bins is resized
  // An empty list matches the empty featureIndices of a new object. It passes the length test, and
  // the untrained state is what gets reported.
  EXPECT_THROW(d.routeToBin({}), std::runtime_error);
  EXPECT_THROW(d.getInSampleDiscretizations(), std::runtime_error);
}

TEST(CategoricalDiscretizerCoreTest, RouteToBinTestsTheLengthBeforeTheTrainedState) {
  CategoricalRegressionDiscretizer d;
  // An untrained object has no features, so one or two values are already a length error. The
  // exception type shows which test ran first: invalid_argument for the length, runtime_error for
  // the state.
  for (const std::vector<float>& values :
       {std::vector<float>{1.0f}, std::vector<float>{0.0f, 1.0f}}) {
    try {
      d.routeToBin(values);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "featureValues length must match trained featureIndices count");
    }
  }
  const arma::Mat<float> X = indicatorX();
  SquaredErrorCase::train(d, X, indicatorFeatures(), 1, 0.0, 0, 0);
  EXPECT_THROW(d.routeToBin({1.0f, 0.0f, 0.0f}), std::invalid_argument);
  EXPECT_THROW(d.routeToBin({1.0f, 0.0f, 0.0f, 0.0f, 0.0f}), std::invalid_argument);
}

TEST(CategoricalDiscretizerCoreTest, RouteToBinWalksTheRoutingTable) {
  // A hand-made chain: record 0 splits on feature 7 (present: bin 2) and goes on to record 1,
  // which splits on feature 3 (present: bin 0) and goes on to record 2, a leaf of bin 1.
  ClassificationCore d;
  // Values are matched by position: in the calls below the first belongs to feature 3, the second
  // to 5 and the third to 7.
  d.featureIndices = {3, 5, 7};
  d.routingNodes = {RoutingNode{false, 0, 7, 1, 2}, RoutingNode{false, 0, 3, 2, 0},
                    RoutingNode{true, 1, 0, 0, 0}};
  // Four entries put the NaN bin at index 3, behind bins 0 to 2. The other per-bin lists stay
  // empty, so routing must work without them.
  d.leafNodeStats.resize(4);
  // Marks the hand-made table as trained; otherwise routeToBin would refuse the call before
  // reading it.
  d.trainState = 1;
  // Features 3 and 7 are both present, and 7 wins because its record comes first in the chain.
  // Without it, the next line reaches record 1 and gets bin 0.
  EXPECT_EQ(d.routeToBin({1.0f, 0.0f, 1.0f}), 2u);
  EXPECT_EQ(d.routeToBin({1.0f, 0.0f, 0.0f}), 0u);
  // Feature 5 has no split but counts as a trained category, so the walk runs through both absent
  // branches to the leaf, bin 1. The next line has no category at all and gets 3.
  EXPECT_EQ(d.routeToBin({0.0f, 1.0f, kNaN}), 1u);
  EXPECT_EQ(d.routeToBin({0.0f, 0.0f, kNaN}), 3u);

  // The same table read through transform, rows being the features themselves.
  arma::Mat<float> X(8, 4, arma::fill::zeros);
  X(3, 0) = X(7, 0) = 1.0f;
  X(3, 1) = 1.0f;
  X(5, 2) = 1.0f;
  X(6, 3) = 1.0f;  // a row that is not trained
  arma::Row<unsigned long> bins;
  d.transform(X, bins);
  EXPECT_EQ(arma::conv_to<std::vector<unsigned long>>::from(bins),
            (std::vector<unsigned long>{2, 0, 1, 3}));

  // A split feature missing from featureIndices cannot be routed.
  d.routingNodes[1].feature = 4;
  try {
    // The value of feature 5 is present so that the sample is not sent to the NaN bin, and feature
    // 7 is absent so that the walk reaches the changed record. Feature 4 would be a valid row of
    // X, but this call sees only the listed values.
    d.routeToBin({0.0f, 1.0f, 0.0f});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "routing split feature not in featureIndices");
  }
  // transform reads X directly: a split row beyond X is the index error.
  d.routingNodes[1].feature = 8;
  // Row 8 is the first past the end of the eight rows. Column 0 leaves the chain at feature 7,
  // while column 1 has only feature 3 and so goes on to record 1, where the bad index is read.
  EXPECT_THROW(d.transform(X, bins), std::out_of_range);
}

TEST(CategoricalDiscretizerCoreTest, ProcessLeavesRequiresAFreshTree) {
  ClassificationCore d;
  const arma::Mat<float> X = indicatorX();
  const arma::Row<float> w(kSamples, arma::fill::ones);
  const std::vector<unsigned long> features{0, 1, 2, 3};
  const arma::Mat<unsigned long> y = indicatorClasses();
  CategoricalClassificationSplitter splitter(X, w, features, y, {4}, CriterionKind::Gini);
  // No tree exists yet, so there are no leaf samples to fill the bins from.
  EXPECT_THROW(d.processLeaves(splitter), std::runtime_error);
  d.buildTree(X, splitter, 1, 0.0, 0, 0);
  // Growing and filling are separate steps: state 1 says that a tree waits for its leaves, and the
  // object does not count as trained until processLeaves is done.
  EXPECT_EQ(d.treeState, 1);
  EXPECT_FALSE(d.isTrained());
  d.processLeaves(splitter);
  EXPECT_TRUE(d.isTrained());
  try {
    // The first call moved the state on from 1, so a tree can be processed only once and a repeat
    // cannot append its bins again.
    d.processLeaves(splitter);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tree must be fit before leaves are processed");
  }
}

// A splitter that fails on demand, to see what a failure while growing or filling leaves.
class FailingSplitter : public CategoricalClassificationSplitter {
 public:
  using CategoricalClassificationSplitter::CategoricalClassificationSplitter;
  // Both flags start as false so that the same splitter can first carry a complete fit and then
  // fail in one chosen phase.
  bool failScore = false;
  bool failPredict = false;
  double score(const std::vector<unsigned long>& samples) const override {
    if (failScore) throw std::runtime_error("score failed");
    return CategoricalClassificationSplitter::score(samples);
  }
  std::vector<unsigned long> predict(const std::vector<unsigned long>& samples) const override {
    if (failPredict) throw std::runtime_error("predict failed");
    return CategoricalClassificationSplitter::predict(samples);
  }
};

TEST(CategoricalDiscretizerCoreTest, FailureWhileGrowingOrFillingLeavesTheDiscretizerUntrained) {
  const arma::Mat<float> X = indicatorX();
  const arma::Row<float> w(kSamples, arma::fill::ones);
  const std::vector<unsigned long> features{0, 1, 2, 3};
  const arma::Mat<unsigned long> y = indicatorClasses();
  for (bool inBuild : {true, false}) {
    SCOPED_TRACE(inBuild ? "buildTree" : "processLeaves");
    ClassificationCore d;
    FailingSplitter splitter(X, w, features, y, {4}, CriterionKind::Gini);
    // Set by hand because buildTree is called here without Train. The four values passed to
    // routeToBin at the end then have the right length, and the refusal must come from the
    // untrained state.
    d.featureIndices = features;
    d.buildTree(X, splitter, 1, 0.0, 0, 0);
    d.processLeaves(splitter);
    // A complete fit first gives the object a trained state that the failing second fit has to
    // take away.
    ASSERT_TRUE(d.isTrained());

    // Exactly one flag is set: score fails while the tree grows, predict while the bins are
    // filled.
    splitter.failScore = inBuild;
    splitter.failPredict = !inBuild;
    EXPECT_THROW(
        {
          d.buildTree(X, splitter, 1, 0.0, 0, 0);
          d.processLeaves(splitter);
        },
        std::runtime_error);
    // The core steps work on the object itself, so a failure leaves it untrained and its getters
    // refuse to show half-filled data. This differs from Train, which keeps the earlier training
    // when it is aborted.
    EXPECT_FALSE(d.isTrained());
    EXPECT_THROW(d.getLeafNodeWeights(), std::runtime_error);
    EXPECT_THROW(d.routeToBin({1.0f, 0.0f, 0.0f, 0.0f}), std::runtime_error);
  }
}

TEST(CategoricalDiscretizerCoreTest, NaNRoutingBinWithoutLeavesHasEmptyStatistics) {
  ClassificationCore d;
  // Called with no leaves, so there is no leaf 0 whose statistics could give the shape, and the
  // new entry stays empty.
  d.appendNanRoutingBin();
  ASSERT_EQ(d.leafNodeStats.size(), 1u);
  EXPECT_TRUE(d.leafNodeStats[0].empty());
  // Each per-bin list gains one entry in the same call, so all of them keep the same length.
  EXPECT_EQ(d.inSampleDiscretizations, (std::vector<Samples>{Samples{}}));
  EXPECT_EQ(d.leafNodeCounts, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(d.leafNodeWeights, (std::vector<double>{0.0}));
  EXPECT_EQ(d.binPredictions, (std::vector<std::vector<unsigned long>>{{}}));
}

}  // namespace
}  // namespace discretizers
