#pragma once
// Two-sample tests that tell whether two adjacent bins differ, with the special functions they
// need. Weights are read as sample counts (with unit weights the tests are the textbook ones).
#include <cstddef>
#include <vector>

namespace optimal::significance {

/// Regularised lower incomplete beta function I_x(a, b), a, b > 0, 0 <= x <= 1.
double regularizedBeta(double x, double a, double b);
/// Regularised upper incomplete gamma function Q(a, x), a > 0, x >= 0.
double regularizedGammaQ(double a, double x);

/// Two-sided p-value of the chi-square test of the 2 x 2 table (bin x class), which is the
/// pooled two-proportion z test. Two bins of one and the same pure class do not differ: 1.
double twoProportionPvalue(double nonEvents1, double events1, double nonEvents2, double events2);

/// Two-sided p-value of Welch's t test from each bin's weight, mean and sum of squared
/// deviations about its mean. A bin of weight <= 1 has no sample variance: 1 (no evidence).
/// Two bins without spread: 0 when their means differ, 1 when they are equal.
double welchPvalue(double weight1, double mean1, double squares1, double weight2, double mean2,
                   double squares2);

/// p-value of the chi-square test of independence of the 2 x C table (bin x class); classes
/// absent from both bins are left out, and a table with fewer than two classes gives 1.
double chiSquarePvalue(const double* classes1, const double* classes2, std::size_t nClasses);

}  // namespace optimal::significance
