// The output store and its untrained guard, on a hand-filled discretizer.
#include "discretizers/inner_discretizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "discretizers/univariate_training.hpp"

namespace discretizers {
namespace {

/// A minimal concrete discretizer: everything lands in bin 0.
class HandFilledDiscretizer final : public ClassificationDiscretizer {
 public:
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    requireTrained();
    bins.zeros(X.n_cols);
  }
  std::uint64_t routeToBin(const std::vector<float>&) const override {
    requireTrained();
    return 0;
  }
  // Ignores its arguments and stores fixed outputs, so tests can pass empty matrices. The lists
  // {0, 2} and {1} agree with the counts 2 and 1.
  void Train(const arma::Mat<float>&, arma::Col<unsigned long long>&,
             const arma::Mat<unsigned long>&, const std::vector<unsigned long>&, unsigned long,
             double, unsigned long, unsigned long, const arma::Row<float>&) override {
    inSampleDiscretizations = {{0, 2}, {1}};
    leafNodeCounts = {2, 1};
    leafNodeWeights = {2.5, 1.0};
    leafNodeStats = {{{1.0, 1.5}}, {{0.0, 0.0}}};
    numLeaves_ = 1;
    // Marks the object as trained; until then requireTrained throws, as do the guarded getters.
    trainState = 1;
  }
};

// Checks both the exception type and its exact text. FAIL returns from this helper only, so the
// caller goes on to check its remaining operations. An exception not derived from
// std::runtime_error leaves the helper and fails the whole test.
void expectUntrained(const std::function<void()>& call) {
  try {
    call();
    FAIL() << "expected the untrained guard";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot use discretizer outputs without first training it");
  }
}

TEST(InnerDiscretizer, FreshDiscretizerRefusesEveryGuardedOperation) {
  HandFilledDiscretizer discretizer;
  // Calls through the const reference select the const overloads, so both versions of each getter
  // are checked for the guard.
  const HandFilledDiscretizer& constView = discretizer;
  // numLeaves and isTrained carry no guard: they must answer before training, with 0 and false.
  EXPECT_EQ(discretizer.numLeaves(), 0u);
  EXPECT_FALSE(discretizer.isTrained());
  arma::Mat<float> X(1, 3, arma::fill::zeros);
  arma::Row<unsigned long> bins;
  expectUntrained([&] { discretizer.transform(X, bins); });
  expectUntrained([&] { discretizer.routeToBin({1.0f}); });
  expectUntrained([&] { discretizer.getInSampleDiscretizations(); });
  expectUntrained([&] { constView.getInSampleDiscretizations(); });
  expectUntrained([&] { discretizer.getLeafNodeCounts(); });
  expectUntrained([&] { constView.getLeafNodeCounts(); });
  expectUntrained([&] { discretizer.getLeafNodeWeights(); });
  expectUntrained([&] { constView.getLeafNodeWeights(); });
}

TEST(InnerDiscretizer, GettersReturnTheStoredMembersWithoutCopying) {
  HandFilledDiscretizer discretizer;
  arma::Mat<float> X;
  arma::Col<unsigned long long> features;
  arma::Mat<unsigned long> y;
  arma::Row<float> w;
  discretizer.Train(X, features, y, {}, 1, 0.0, 0, 0, w);
  const HandFilledDiscretizer& constView = discretizer;
  EXPECT_TRUE(discretizer.isTrained());
  // Equal addresses prove that the const and non-const overloads refer to one object; a getter
  // returning by value would not even compile here.
  EXPECT_EQ(&discretizer.getInSampleDiscretizations(), &constView.getInSampleDiscretizations());
  EXPECT_EQ(&discretizer.getLeafNodeCounts(), &constView.getLeafNodeCounts());
  EXPECT_EQ(&discretizer.getLeafNodeWeights(), &constView.getLeafNodeWeights());
  EXPECT_EQ(&discretizer.getLeafNodeWeights(), &discretizer.leafNodeWeights);
  EXPECT_EQ(discretizer.getLeafNodeCounts(), (std::vector<std::uint64_t>{2, 1}));
  discretizer.getLeafNodeWeights()[0] = 7.0;  // the mutable getter reaches the member itself
  EXPECT_EQ(discretizer.leafNodeWeights[0], 7.0);
}

TEST(InnerDiscretizer, WritingNumLeavesChangesOnlyWhatNumLeavesReports) {
  HandFilledDiscretizer discretizer;
  arma::Mat<float> X(1, 2, arma::fill::zeros);
  arma::Col<unsigned long long> features;
  arma::Mat<unsigned long> y;
  arma::Row<float> w;
  discretizer.Train(X, features, y, {}, 1, 0.0, 0, 0, w);
  // The leaf count is a field of its own, not derived from the stored vectors: after this write
  // numLeaves reports 7 while the counts still have 2 entries and the object stays trained.
  discretizer.numLeaves_ = 7;
  EXPECT_EQ(discretizer.numLeaves(), 7u);
  EXPECT_TRUE(discretizer.isTrained());
  EXPECT_EQ(discretizer.getLeafNodeCounts().size(), 2u);
}

TEST(InnerDiscretizer, ConcreteDiscretizersShareOneOutputStore) {
  // The output store is a virtual base: the core that fills it and the training interface
  // through which Train is called see the same object.
  UnivariateClassificationDiscretizer<GiniSplitter> discretizer;
  // Each reference reaches the store through a different base class. With non-virtual inheritance
  // there would be two separate stores, the addresses would differ, and results written through
  // the core would be invisible through the training interface.
  InnerDiscretizer<Stats>& viaCore =
      static_cast<UnivariateDiscretizer<Stats, std::vector<unsigned long>>&>(discretizer);
  InnerDiscretizer<Stats>& viaTraining = static_cast<ClassificationDiscretizer&>(discretizer);
  EXPECT_EQ(&viaCore, &viaTraining);
  const UnivariateThresholds& thresholds = discretizer;
  EXPECT_TRUE(thresholds.getThresholds().empty());  // no guard on the thresholds
}

}  // namespace
}  // namespace discretizers
