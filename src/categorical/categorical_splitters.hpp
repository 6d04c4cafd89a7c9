#pragma once
// The criteria of the categorical tree: class weights scored with gini or entropy, and real
// targets scored with squared or absolute error.
#include <armadillo>
#include <cstdint>
#include <vector>

#include "categorical/categorical_splitter.hpp"
#include "categorical/criterion_kind.hpp"
#include "discretizers/types.hpp"

namespace discretizers {

/// Categorical splitter for class labels. Statistics of a sample list are its class counts:
/// per output, the total weight of each class. Every impurity is summed over outputs.
///
/// Every label of output j must be below nClassesPerOutput[j]; the discretizer's `Train`
/// refuses other labels before a splitter is built.
class CategoricalClassificationSplitter
    : public CategoricalSplitter<Stats, std::vector<unsigned long>> {
 public:
  static constexpr const char* kCriterionError =
      "CategoricalClassificationSplitter requires Gini or Entropy";

  /// Number of classes of each output (the splitter's own copy).
  std::vector<unsigned long> nClassesPerOutput;
  /// Rows of `labels`.
  std::uint64_t numOutputs = 0;
  /// Entropy or Gini.
  CriterionKind criterion = CriterionKind::Gini;

  /// Throws std::invalid_argument when `criterion` is neither Entropy nor Gini, and then when
  /// the rows of `labels` differ from the length of `nClassesPerOutput`.
  CategoricalClassificationSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                    const std::vector<unsigned long>& featureIndices,
                                    const arma::Mat<unsigned long>& labels,
                                    std::vector<unsigned long> nClassesPerOutput,
                                    CriterionKind criterion);
  /// The same over categories given as one code per sample.
  CategoricalClassificationSplitter(const CategoryCodes& codes, const arma::Row<float>& weights,
                                    const std::vector<unsigned long>& featureIndices,
                                    const arma::Mat<unsigned long>& labels,
                                    std::vector<unsigned long> nClassesPerOutput,
                                    CriterionKind criterion);

  /// Per output j, nClassesPerOutput[j] class weights of the listed samples.
  NodeStats classCounts(const std::vector<unsigned long>& samples) const;
  /// The class counts.
  NodeStats statsForSamples(const std::vector<unsigned long>& samples) const override;
  /// Per output, the first class of largest weight; 0 for an output of fewer than two classes.
  std::vector<unsigned long> predict(const std::vector<unsigned long>& samples) const override;
  /// Gini or entropy (base 2) of the class counts; 0 for an empty list or a total weight <= 0.
  double score(const std::vector<unsigned long>& samples) const override;
  /// Class weights and weight of both sides of every feature, accumulated sample by sample.
  bool scoreSides(const CategoricalSplitCandidate& node, std::vector<SideScores>& sides,
                  double& parent, double& total) const override;
  /// From the feature's list of present samples when there is one.
  void splitSamples(const CategoricalSplitCandidate& node, unsigned long feature,
                    std::vector<unsigned long>& present,
                    std::vector<unsigned long>& absent) const override;

 private:
  /// Every sample weighs exactly 1 (found once, at construction).
  bool unitWeights() const { return allUnitWeights; }
  /// Builds the lists of present samples of every trained feature on first use; false when
  /// they would hold more than a few entries per sample (they are then not kept). Indicator
  /// matrices only: codes are read directly.
  bool presentListsFit() const;
  bool listsFromMatrix() const;
  /// The present samples of list r.
  const std::uint32_t* listBegin(std::int64_t r) const { return listSamples.data() + listStart[r]; }
  const std::uint32_t* listEnd(std::int64_t r) const {
    return listSamples.data() + listStart[r + 1];
  }
  /// Tests the criterion and the outputs, and notes whether every weight is 1.
  void checkConstruction();
  bool allUnitWeights = false;
  // Scratch of the search, built on first use and kept for the splitter's life (one training).
  mutable bool listsBuilt = false;
  mutable bool listsFit = false;
  /// Per trained feature r, its present samples in ascending order, at listSamples[listStart[r]]
  /// up to listSamples[listStart[r + 1]]; listOfRow maps a feature to its list (-1 for features
  /// that are not trained).
  mutable std::vector<std::uint64_t> listStart;
  mutable std::vector<std::uint32_t> listSamples;
  mutable std::vector<std::int64_t> listOfRow;
  /// Marks the samples of the node being searched.
  mutable std::vector<std::uint8_t> inNode;
};

/// Categorical splitter for real targets. With SquaredError the statistics are the weighted
/// moments {S1 = sum w*y, S2 = sum y*(w*y)} of each output, the impurity the weighted variance
/// and the prediction the weighted mean; with AbsoluteError the statistics are empty, the
/// impurity is the weighted mean absolute deviation from the weighted median, and the
/// prediction that median. Every impurity is summed over outputs.
class CategoricalRegressionSplitter : public CategoricalSplitter<Stats, std::vector<float>> {
 public:
  static constexpr const char* kCriterionError =
      "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

  /// Rows of `labels`.
  std::uint64_t numOutputs = 0;
  /// SquaredError or AbsoluteError.
  CriterionKind criterion = CriterionKind::SquaredError;
  /// Per output, the value the squared-error moments are taken about (see target_offset.hpp).
  std::vector<double> offsets;

  /// Throws std::invalid_argument when `criterion` is neither SquaredError nor AbsoluteError.
  CategoricalRegressionSplitter(const arma::Mat<float>& X, const arma::Row<float>& weights,
                                const std::vector<unsigned long>& featureIndices,
                                const arma::Mat<float>& labels, CriterionKind criterion);
  /// The same over categories given as one code per sample.
  CategoricalRegressionSplitter(const CategoryCodes& codes, const arma::Row<float>& weights,
                                const std::vector<unsigned long>& featureIndices,
                                const arma::Mat<float>& labels, CriterionKind criterion);

  /// Weights of the listed samples, in list order.
  std::vector<float> wsForSamples(const std::vector<unsigned long>& samples) const;
  /// Targets of one output for the listed samples, in list order.
  std::vector<float> ysForSamples(unsigned long output,
                                  const std::vector<unsigned long>& samples) const;
  /// Squared error: {sum w*(y - c), sum w*(y - c)^2} of each output over the listed samples.
  NodeStats shiftedMoments(const std::vector<unsigned long>& samples) const;
  /// Squared error: {sum w*y, sum w*y*y} of each output; absolute error: empty statistics.
  NodeStats statsForSamples(const std::vector<unsigned long>& samples) const override;
  /// Weighted mean (zeros when the weight is not positive) or weighted median per output.
  std::vector<float> predict(const std::vector<unsigned long>& samples) const override;
  /// 0 for an empty list or a total weight <= 0 (a NaN total goes on).
  double score(const std::vector<unsigned long>& samples) const override;
  /// Squared error only: moments and weight of both sides of every feature, accumulated sample
  /// by sample. The absolute error needs each side's targets in order and has no such pass.
  bool scoreSides(const CategoricalSplitCandidate& node, std::vector<SideScores>& sides,
                  double& parent, double& total) const override;
};

}  // namespace discretizers
