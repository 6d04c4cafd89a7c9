#pragma once
// The two concrete categorical discretizers and their training.
#include <armadillo>
#include <string>
#include <vector>

#include "categorical/categorical_discretizer.hpp"
#include "categorical/category_membership.hpp"
#include "categorical/criterion_kind.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/types.hpp"

namespace discretizers {

/// Categorical discretizer for class labels, scored with Gini (the default) or entropy.
///
/// `Train` either replaces the whole trained state or, when it raises (refused arguments, a
/// failure while the tree is grown or the bins are filled, an aborting checkpoint), changes
/// nothing: the tree is grown in a fresh discretizer whose state is adopted only on success.
class CategoricalClassificationDiscretizer
    : public CategoricalDiscretizer<Stats, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
 public:
  using Core = CategoricalDiscretizer<Stats, std::vector<unsigned long>>;

  /// Gini or Entropy; copied into the splitter of every `Train`.
  CriterionKind criterion = CriterionKind::Gini;

  CategoricalClassificationDiscretizer() = default;
  /// Accepts "gini", "entropy" or "log_loss" after trimming ASCII white space and lower-casing;
  /// anything else throws std::invalid_argument naming the normalised value.
  explicit CategoricalClassificationDiscretizer(const std::string& criterionName);
  ~CategoricalClassificationDiscretizer() override = default;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    Core::transform(X, bins);
  }
  std::uint64_t routeToBin(const std::vector<float>& featureValues) const override {
    return Core::routeToBin(featureValues);
  }

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<unsigned long>& y, const std::vector<unsigned long>& numClasses,
             unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
             unsigned long maxLeafNodes, const arma::Row<float>& sample_weights) override;

  /// `Train` over categories given as one code per sample instead of indicator rows: category
  /// c plays the part of feature c, every category is a trained feature, and the result is
  /// what `Train` gives for the matching indicator matrix. Every code must be below
  /// `codes.nCategories`; the codes are read, not kept.
  void TrainCodes(const CategoryCodes& codes, const arma::Mat<unsigned long>& y,
                  const std::vector<unsigned long>& numClasses, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& sample_weights);
};

/// Categorical discretizer for real targets, scored with squared error (the default) or
/// absolute error. Same guarantees on refused and failed calls as the classification one.
class CategoricalRegressionDiscretizer : public CategoricalDiscretizer<Stats, std::vector<float>>,
                                         public RegressionDiscretizer {
 public:
  using Core = CategoricalDiscretizer<Stats, std::vector<float>>;

  /// SquaredError or AbsoluteError; copied into the splitter of every `Train`.
  CriterionKind criterion = CriterionKind::SquaredError;

  CategoricalRegressionDiscretizer() = default;
  /// Accepts "squared_error", "mse", "absolute_error" or "mae" after trimming ASCII white space
  /// and lower-casing; anything else throws std::invalid_argument naming the normalised value.
  explicit CategoricalRegressionDiscretizer(const std::string& criterionName);
  ~CategoricalRegressionDiscretizer() override = default;

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    Core::transform(X, bins);
  }
  std::uint64_t routeToBin(const std::vector<float>& featureValues) const override {
    return Core::routeToBin(featureValues);
  }

  void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
             const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
             unsigned long maxDepth, unsigned long maxLeafNodes,
             const arma::Row<float>& sample_weights) override;

  /// `Train` over categories given as codes, as CategoricalClassificationDiscretizer::TrainCodes.
  void TrainCodes(const CategoryCodes& codes, const arma::Mat<float>& y, unsigned long minLeafSize,
                  double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                  const arma::Row<float>& sample_weights);
};

}  // namespace discretizers
