#pragma once
// The class impurities of one output, written once for the splitters (which compare parts by
// their impurity) and the bin optimiser (which adds up weight times impurity over bins). Every
// function here fixes its order of operations: the tree's scans, the categorical splitters and
// the optimiser depend on getting the same bits from the same class weights.
#include <cmath>
#include <cstddef>

namespace discretizers {

/// Sum of `classes` class weights, in class order.
inline double classWeightTotal(const double* weights, std::size_t classes) {
  double total = 0.0;
  for (std::size_t k = 0; k < classes; ++k) total += weights[k];
  return total;
}

/// Gini impurity 1 - sum p^2 of one output's class weights; 0 when they sum to 0 or less.
inline double giniOfClasses(const double* weights, std::size_t classes) {
  const double total = classWeightTotal(weights, classes);
  if (total <= 0.0) return 0.0;
  double squares = 0.0;
  for (std::size_t k = 0; k < classes; ++k) {
    const double p = weights[k] / total;
    squares += p * p;
  }
  return 1.0 - squares;
}

/// Entropy in bits of one output's class weights; classes of weight <= 0 (or NaN) add nothing,
/// and it is 0 when they sum to 0 or less.
inline double entropyOfClasses(const double* weights, std::size_t classes) {
  const double total = classWeightTotal(weights, classes);
  if (total <= 0.0) return 0.0;
  double result = 0.0;
  for (std::size_t k = 0; k < classes; ++k) {
    if (!(weights[k] > 0.0)) continue;
    const double p = weights[k] / total;
    result -= p * std::log2(p);
  }
  return result;
}

/// W * Gini of a part of weight W > 0: W - sum c^2 / W, the form whose sum over the parts of a
/// node needs one division per part.
inline double weightedGini(const double* weights, std::size_t classes, double weight) {
  double squares = 0.0;
  for (std::size_t k = 0; k < classes; ++k) squares += weights[k] * weights[k];
  return weight - squares / weight;
}

/// W * entropy in bits of a part of weight W > 0: -sum c log2(c / W).
inline double weightedEntropy(const double* weights, std::size_t classes, double weight) {
  double result = 0.0;
  for (std::size_t k = 0; k < classes; ++k) {
    if (weights[k] > 0.0) result -= weights[k] * std::log2(weights[k] / weight);
  }
  return result;
}

}  // namespace discretizers
