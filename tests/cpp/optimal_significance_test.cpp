// The two-sample tests of adjacent bins against textbook values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "optimal/significance.hpp"

namespace optimal::significance {
namespace {

struct SpecialCase {
  const char* name;
  double value;
  double expected;
};

TEST(Significance, SpecialFunctionsAndTests) {
  const double a[] = {10.0, 20.0, 30.0};
  const double b[] = {20.0, 20.0, 20.0};
  const double pureA[] = {5.0, 0.0};
  const std::vector<SpecialCase> cases = {
      {"I_x(a, a) at 1/2", regularizedBeta(0.5, 3.7, 3.7), 0.5},
      {"I_x(1, 1) is x", regularizedBeta(0.3, 1.0, 1.0), 0.3},
      {"I_x(a, 1) is x^a", regularizedBeta(0.8, 2.5, 1.0), std::pow(0.8, 2.5)},
      {"Q(1, x) is exp(-x)", regularizedGammaQ(1.0, 2.5), std::exp(-2.5)},
      {"Q(1/2, x) is erfc(sqrt x)", regularizedGammaQ(0.5, 40.0), std::erfc(std::sqrt(40.0))},
      // 40/100 against 60/100 events: z = -2.8284, two-sided p = erfc(2 / sqrt(1)).
      {"two proportions", twoProportionPvalue(60, 40, 40, 60), std::erfc(2.0)},
      {"two pure bins of one class", twoProportionPvalue(5, 0, 7, 0), 1.0},
      // Weights 6, variances 3 (squares 15): standard error 1, t = 2.228139 at 10 degrees of
      // freedom is p = 0.05.
      {"Welch t", welchPvalue(6, 2.228139, 15.0, 6, 0.0, 15.0), 0.05},
      {"Welch, one bin of weight 1", welchPvalue(1, 0.0, 0.0, 9, 5.0, 1.0), 1.0},
      {"Welch, no spread, means differ", welchPvalue(3, 1.0, 0.0, 3, 2.0, 0.0), 0.0},
      // 2 x 3 table {10, 20, 30}, {20, 20, 20}: expected 15, 20, 25 per row, chi2 = 16 / 3,
      // df = 2, p = exp(-chi2 / 2).
      {"chi-square 2 x 3", chiSquarePvalue(a, b, 3), std::exp(-8.0 / 3.0)},
      {"chi-square, one class present", chiSquarePvalue(pureA, pureA, 2), 1.0},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.value, c.expected, 1e-6 * std::max(1.0, std::fabs(c.expected)));
  }
}

}  // namespace
}  // namespace optimal::significance
