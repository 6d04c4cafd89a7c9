// Tests of the impurity functions shared by the splitters: Gini, entropy, squared error and
// gainAndHessian.
#include "splitters/criterion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace discretizers {
namespace {

using ClassWeights = std::vector<std::vector<double>>;

struct ClassCase {
  const char* name;
  ClassWeights weights;
  double gini;
  double entropy;
};

// Impurities are summed over outputs, never averaged; an output that carries no positive weight
// contributes nothing, and a class of weight 0 adds no 0 * log(0) term.
TEST(Criterion, GiniAndEntropyOfClassWeights) {
  const std::vector<ClassCase> cases = {
      {"pure", {{0.0, 3.0}}, 0.0, 0.0},
      {"two even classes", {{2.0, 2.0}}, 0.5, 1.0},
      {"four even classes", {{1.5, 1.5, 1.5, 1.5}}, 0.75, 2.0},
      {"three even classes", {{1.0, 1.0, 1.0}}, 1.0 - 1.0 / 3.0, std::log2(3.0)},
      {"uneven", {{1.0, 3.0}}, 0.375, 2.0 - 0.75 * std::log2(3.0)},
      {"two outputs add", {{1.0, 1.0}, {4.0, 4.0}}, 1.0, 2.0},
      {"outputs of different class counts", {{1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}}, 1.25, 3.0},
      {"zero-weight output", {{0.0, 0.0}, {1.0, 1.0}}, 0.5, 1.0},
      {"empty output", {{}, {1.0, 1.0}}, 0.5, 1.0},
      {"class of weight zero", {{2.0, 0.0, 2.0}}, 0.5, 1.0},
      {"negative total", {{-1.0, -2.0}}, 0.0, 0.0},
      {"no outputs", {}, 0.0, 0.0},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Criterion::gini(c.weights), c.gini);
    EXPECT_DOUBLE_EQ(Criterion::entropy(c.weights), c.entropy);
  }
}

// Negative class weights inside a positive total are not clamped by Gini, but entropy skips
// every class whose weight is not positive.
TEST(Criterion, EntropySkipsNonPositiveClassesGiniDoesNot) {
  const ClassWeights w = {{3.0, -1.0}};  // total 2
  EXPECT_DOUBLE_EQ(Criterion::gini(w), 1.0 - (2.25 + 0.25));
  EXPECT_DOUBLE_EQ(Criterion::entropy(w), -1.5 * std::log2(1.5));
}

struct MomentCase {
  const char* name;
  ClassWeights moments;  // {S1, S2} per output
  double weight;
  double expected;
};

TEST(Criterion, SquaredErrorIsTheWeightedVarianceSummedOverOutputs) {
  const std::vector<MomentCase> cases = {
      // Targets {1, 3}, unit weights.
      {"targets 1 and 3", {{4.0, 10.0}}, 2.0, 1.0},
      // Targets {1, 3} with weights {3, 1}: mean 1.5, variance (3 * 0.25 + 2.25) / 4.
      {"weighted", {{6.0, 12.0}}, 4.0, 0.75},
      {"all targets equal", {{15.0, 75.0}}, 3.0, 0.0},
      // Second output: targets {0, 4}, variance 4.
      {"two outputs add", {{4.0, 10.0}, {4.0, 16.0}}, 2.0, 5.0},
      {"output with fewer than two moments is skipped", {{4.0}, {4.0, 10.0}}, 2.0, 1.0},
      {"zero weight", {{4.0, 10.0}}, 0.0, 0.0},
      {"negative weight", {{4.0, 10.0}}, -2.0, 0.0},
  };
  for (const MomentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Criterion::squaredError(c.moments, c.weight), c.expected);
  }
  // A NaN weight is not <= 0: it reaches the arithmetic.
  EXPECT_TRUE(std::isnan(Criterion::squaredError({{4.0, 10.0}}, std::nan(""))));
}

TEST(Criterion, GainAndHessian) {
  EXPECT_DOUBLE_EQ(Criterion::gainAndHessian({2.0f, 3.0f}, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(Criterion::gainAndHessian({-3.0f, 0.5f}, 0.25), 12.0);
  // The floats are widened before the arithmetic: 0.1f squared in double, not in float.
  const double g = static_cast<double>(0.1f);
  EXPECT_EQ(Criterion::gainAndHessian({0.1f, 0.0f}, 1.0), g * g / 1.0);
}

}  // namespace
}  // namespace discretizers
