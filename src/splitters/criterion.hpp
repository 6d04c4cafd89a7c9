#pragma once
// Impurity functions shared by every splitter. Every impurity is summed over outputs, never
// averaged.
#include <vector>

namespace discretizers {

/// Weighted median of a list with its weighted mean absolute deviation.
struct AbsoluteErrorResult {
  double median = 0.0;
  /// Weighted mean absolute deviation from `median`.
  double mae = 0.0;
  double totalWeight = 0.0;
};

class Criterion {
 public:
  /// Gini impurity of class weights, summed over outputs; an empty output or one whose
  /// weights do not sum to a positive value contributes 0.
  static double gini(const std::vector<std::vector<double>>& classWeights);
  /// Entropy in bits of class weights, summed over outputs; classes of weight <= 0 are skipped.
  static double entropy(const std::vector<std::vector<double>>& classWeights);
  /// Weighted variance of the targets from the moments {S1 = sum w*y, S2 = sum w*y*y} of each
  /// output, summed over outputs; 0 when `weight` <= 0.
  static double squaredError(const std::vector<std::vector<double>>& moments, double weight);
  /// v[0]^2 / (v[1] + lambda).
  static double gainAndHessian(const std::vector<float>& v, double lambda);
  /// Weighted median and mean absolute deviation of ascending `values`; all zero for empty or
  /// mismatched lists or a negative weight, and {0, 0, S} when the weights sum to S <= 0.
  static AbsoluteErrorResult absoluteErrorPresorted(const std::vector<float>& values,
                                                    const std::vector<float>& weights);
  /// The same for values in any order.
  static AbsoluteErrorResult absoluteError(const std::vector<float>& values,
                                           const std::vector<float>& weights);
};

}  // namespace discretizers
