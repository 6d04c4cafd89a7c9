/*
 * Reduces the summaries of two bins to a p-value, where 1 stands for no evidence that they differ.
 * Each test first returns early for bins that leave its statistic undefined. The two-proportion
 * test then ends in std::erfc, Welch's test in regularizedBeta and the chi-square test in
 * regularizedGammaQ. Those two functions compute a prefactor in logarithms and combine it with a
 * series or continued fraction, picked by where the argument lies.
 */
#include "optimal/significance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace optimal::significance {
namespace {

constexpr int kMaxIterations = 500;
constexpr double kEpsilon = 1e-15;
// Stands in for a denominator that comes too close to zero, so that its reciprocal stays finite: 1
// / 1e-300 is 1e300, still within a double.
constexpr double kTiny = 1e-300;

/// Continued fraction of the incomplete beta function (modified Lentz), valid for
/// x < (a + 1) / (a + b + 2).
double betaContinuedFraction(double x, double a, double b) {
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double result = d;
  for (int m = 1; m <= kMaxIterations; ++m) {
    const double m2 = 2.0 * m;
    // Each pass applies two terms, the even one here and the odd one below; convergence is tested
    // only after the second.
    double term = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
    d = 1.0 + term * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + term / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    result *= d * c;
    term = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
    d = 1.0 + term * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + term / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    result *= step;
    if (std::fabs(step - 1.0) < kEpsilon) break;
  }
  return result;
}

}  // namespace

double regularizedBeta(double x, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // Logarithms keep the factor finite where the gamma functions themselves would overflow. The
  // returns above keep log(0) out.
  const double logFront =
      std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  const double front = std::exp(logFront);
  // The continued fraction converges fast only on one side of the mean; use the symmetry
  // I_x(a, b) = 1 - I_{1-x}(b, a) on the other.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * betaContinuedFraction(x, a, b) / a;
  // Example: x = 0.5, a = b = 1 is not below 2 / 4, so this line runs; front is 0.25, the fraction
  // is 2, and the result is 1 - 0.5 = 0.5.
  return 1.0 - front * betaContinuedFraction(1.0 - x, b, a) / b;
}

double regularizedGammaQ(double a, double x) {
  if (x <= 0.0) return 1.0;
  const double logFront = a * std::log(x) - x - std::lgamma(a);
  // Example: a = 1, x = 1 takes the series 1 + 1/2 + 1/6 + ... = 1.718; times exp(-1) that is
  // 0.632, so Q = 0.368. Otherwise x >= a + 1, which makes the first b below at least 2.
  if (x < a + 1.0) {
    // Series of P(a, x); Q = 1 - P.
    double term = 1.0 / a;
    double sum = term;
    for (int n = 1; n <= kMaxIterations; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * kEpsilon) break;
    }
    // The clamp, like the one at the end, absorbs rounding that would push a probability out of
    // range.
    return std::max(0.0, 1.0 - sum * std::exp(logFront));
  }
  // Continued fraction of Q (modified Lentz).
  double b = x + 1.0 - a;
  // A huge start makes an / c vanish in the first pass, so c begins as b.
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kMaxIterations; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEpsilon) break;
  }
  return std::min(1.0, std::exp(logFront) * h);
}

double twoProportionPvalue(double nonEvents1, double events1, double nonEvents2, double events2) {
  const double w1 = nonEvents1 + events1;
  const double w2 = nonEvents2 + events2;
  if (!(w1 > 0.0) || !(w2 > 0.0)) return 1.0;
  const double pooled = (events1 + events2) / (w1 + w2);
  const double variance = pooled * (1.0 - pooled) * (1.0 / w1 + 1.0 / w2);
  // The variance is zero when the pooled rate is 0 or 1. Otherwise, for example, 10 events of 100
  // against 20 of 100 give a pooled rate of 0.15, variance 0.00255, |z| = 1.98 and a p-value near
  // 0.048.
  if (!(variance > 0.0)) return 1.0;
  const double z = (events1 / w1 - events2 / w2) / std::sqrt(variance);
  return std::erfc(std::fabs(z) / std::sqrt(2.0));
}

double welchPvalue(double weight1, double mean1, double squares1, double weight2, double mean2,
                   double squares2) {
  if (!(weight1 > 1.0) || !(weight2 > 1.0)) return 1.0;
  // Squared standard error of the mean: squares 9 at weight 10 give 9 / 9 / 10 = 0.1. The max
  // drops a sum that rounding made slightly negative.
  const double se1 = std::max(0.0, squares1) / (weight1 - 1.0) / weight1;
  const double se2 = std::max(0.0, squares2) / (weight2 - 1.0) / weight2;
  const double se = se1 + se2;
  if (!(se > 0.0)) return mean1 == mean2 ? 1.0 : 0.0;
  const double t = (mean1 - mean2) / std::sqrt(se);
  // Welch-Satterthwaite degrees of freedom; two bins of weight 10 with equal se1 and se2 give 18.
  const double df = se * se / (se1 * se1 / (weight1 - 1.0) + se2 * se2 / (weight2 - 1.0));
  // Two-sided tail of Student's t: I_{df / (df + t^2)}(df / 2, 1 / 2).
  return regularizedBeta(df / (df + t * t), 0.5 * df, 0.5);
}

double chiSquarePvalue(const double* classes1, const double* classes2, std::size_t nClasses) {
  double w1 = 0.0;
  double w2 = 0.0;
  for (std::size_t c = 0; c < nClasses; ++c) {
    w1 += classes1[c];
    w2 += classes2[c];
  }
  const double total = w1 + w2;
  if (!(w1 > 0.0) || !(w2 > 0.0)) return 1.0;
  double statistic = 0.0;
  int present = 0;
  for (std::size_t c = 0; c < nClasses; ++c) {
    const double column = classes1[c] + classes2[c];
    // An absent class has zero expected counts, which would turn the terms below into 0 / 0.
    if (!(column > 0.0)) continue;
    ++present;
    const double expected1 = w1 * column / total;
    const double expected2 = w2 * column / total;
    const double d1 = classes1[c] - expected1;
    const double d2 = classes2[c] - expected2;
    statistic += d1 * d1 / expected1 + d2 * d2 / expected2;
  }
  if (present < 2) return 1.0;
  // The degrees of freedom are present - 1, so three present classes give a = 1. The return above
  // keeps a positive, as regularizedGammaQ requires.
  return regularizedGammaQ(0.5 * (present - 1), 0.5 * statistic);
}

}  // namespace optimal::significance
