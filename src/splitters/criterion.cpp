#include "splitters/criterion.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "splitters/impurity_terms.hpp"

namespace discretizers {

double Criterion::gini(const std::vector<std::vector<double>>& classWeights) {
  double total = 0.0;
  // An empty output, or one without weight, contributes nothing.
  for (const auto& c : classWeights) total += giniOfClasses(c.data(), c.size());
  return total;
}

double Criterion::entropy(const std::vector<std::vector<double>>& classWeights) {
  double total = 0.0;
  for (const auto& c : classWeights) total += entropyOfClasses(c.data(), c.size());
  return total;
}

double Criterion::squaredError(const std::vector<std::vector<double>>& moments, double weight) {
  if (weight <= 0.0) return 0.0;
  double total = 0.0;
  for (const auto& m : moments) {
    if (m.size() < 2) continue;
    const double s1 = m[0];
    const double s2 = m[1];
    const double mean = s1 / weight;
    // (S2 - 2 m S1 + W m^2) / W, in this evaluation order.
    total += ((s2 - (mean + mean) * s1) + mean * (weight * mean)) / weight;
  }
  return total;
}

double Criterion::gainAndHessian(const std::vector<float>& v, double lambda) {
  const double g = static_cast<double>(v.at(0));
  const double h = static_cast<double>(v.at(1));
  return g * g / (h + lambda);
}

AbsoluteErrorResult Criterion::absoluteErrorPresorted(const std::vector<float>& values,
                                                      const std::vector<float>& weights) {
  const std::size_t n = values.size();
  if (n == 0 || weights.size() != n) return {};
  double s = 0.0;
  for (float w : weights) {
    if (w < 0.0f) return {};
    s += static_cast<double>(w);
  }
  if (s <= 0.0) return {0.0, 0.0, s};
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) t += static_cast<double>(weights[i]) * values[i];
  const double half = s * 0.5;

  double before = 0.0;    // A: weight before k
  double beforeWy = 0.0;  // B: weight * value before k
  std::size_t k = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = static_cast<double>(weights[i]);
    if (before + w > half) {
      k = i;
      break;
    }
    before += w;
    beforeWy += w * values[i];
  }
  double median = values[k];
  // The weight below k equals half: the median lies midway between two values.
  if (k > 0 && std::fabs(before - half) <= 1e-12) {
    median = (static_cast<double>(values[k - 1]) + static_cast<double>(values[k])) * 0.5;
  }
  const double mae = ((t - beforeWy) - (s - before) * median + (before * median - beforeWy)) / s;
  return {median, mae, s};
}

AbsoluteErrorResult Criterion::absoluteError(const std::vector<float>& values,
                                             const std::vector<float>& weights) {
  const std::size_t n = values.size();
  if (n == 0 || weights.size() != n) return {};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Among equal values, samples of positive weight come first. Otherwise a zero-weight copy of
  // the value just past the half-weight point could stand before it, become the lower
  // neighbour of the midpoint rule, and make the median depend on the order of the input. With
  // this order the median is the wavelet tree's: the midpoint is taken only when the values
  // strictly below weigh exactly half. The key `w > 0` is a plain bool, so the comparator stays
  // a strict weak order even for NaN weights.
  std::sort(order.begin(), order.end(), [&values, &weights](std::size_t a, std::size_t b) {
    if (values[a] < values[b]) return true;
    if (values[b] < values[a]) return false;
    return weights[a] > 0.0f && !(weights[b] > 0.0f);
  });
  std::vector<float> sortedValues(n);
  std::vector<float> sortedWeights(n);
  for (std::size_t i = 0; i < n; ++i) {
    sortedValues[i] = values[order[i]];
    sortedWeights[i] = weights[order[i]];
  }
  return absoluteErrorPresorted(sortedValues, sortedWeights);
}

}  // namespace discretizers
