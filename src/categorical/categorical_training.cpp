/*
 * Turns caller arguments into a trained categorical tree, for class labels or for real targets.
 * Each training call checks its input, fills in missing weights, grows a tree in a fresh local
 * discretizer, and hands that state over with `adoptState` as soon as growth has returned.
 * Indicator matrices and category codes differ only in how the feature list is checked and made;
 * both then go through the same growth template. Growth runs in a fixed order: splitter,
 * checkpoint, feature list, `buildTree`, `processLeaves`. Errors leave as exceptions, so a refused
 * or interrupted call never reaches the hand-over.
 */
#include "categorical/categorical_training.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "categorical/categorical_splitters.hpp"
#include "discretizers/criterion_names.hpp"
#include "discretizers/present_classes.hpp"

namespace discretizers {

namespace {

// Only the column count of y is passed, so the same test serves the integer labels of
// classification and the float targets of regression.
void requireSameColumns(const arma::Mat<float>& X, arma::uword yCols) {
  if (yCols != X.n_cols) throw std::invalid_argument("y columns must equal X.n_cols");
}

/// Tests every feature row against X and returns the list as the discretizer stores it.
std::vector<unsigned long> checkedFeatureList(const arma::Mat<float>& X,
                                              const arma::Col<unsigned long long>& features) {
  std::vector<unsigned long> list;
  list.reserve(features.n_elem);
  for (arma::uword i = 0; i < features.n_elem; ++i) {
    const unsigned long long f = features(i);
    // The range test runs on the full unsigned long long value, before the cast below, because
    // unsigned long is 32 bits on some platforms and a huge index could otherwise wrap to a valid
    // row. With 4 rows, index 3 passes and 4 throws. Order and duplicates are kept as given.
    if (f >= X.n_rows) throw std::invalid_argument("feature index out of range for X");
    list.push_back(static_cast<unsigned long>(f));
  }
  return list;
}

/// The given weights, or unit weights when none are given.
arma::Row<float> trainingWeights(arma::uword samples, const arma::Row<float>& sampleWeights) {
  // An empty row means "no weights given" and is not treated as a length mismatch, so this test
  // must come before the next one.
  if (sampleWeights.n_elem == 0) return arma::Row<float>(samples, arma::fill::ones);
  if (sampleWeights.n_elem != samples) {
    throw std::invalid_argument("sample_weights length must match X.n_cols");
  }
  return sampleWeights;
}

// Both classification entry points run this before `presentClasses` and the splitter see the
// labels. With numClasses {3, 2}, label 2 is accepted in output 0 but throws in output 1.
void requireLabelsBelowClasses(const arma::Mat<unsigned long>& y,
                               const std::vector<unsigned long>& numClasses) {
  // Must come first: the label loop below indexes numClasses by the rows of y and would read past
  // its end if the list were shorter.
  if (numClasses.size() != y.n_rows) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  for (unsigned long k : numClasses) {
    if (k < 2) throw std::invalid_argument("numClasses must be >= 2");
  }
  // Every label must be one of its output's classes.
  for (arma::uword j = 0; j < y.n_rows; ++j) {
    // Outputs are scanned in the outer loop, so when several contain a bad label the message names
    // the lowest one.
    for (arma::uword s = 0; s < y.n_cols; ++s) {
      if (y(j, s) >= numClasses[j]) {
        throw std::invalid_argument("y contains a class label >= numClasses for output " +
                                    std::to_string(j));
      }
    }
  }
}

/// Tests the codes and returns every category as the trained feature list.
std::vector<unsigned long> checkedCategoryList(const CategoryCodes& codes, arma::uword yCols) {
  if (yCols != codes.nSamples) throw std::invalid_argument("y columns must equal X.n_cols");
  for (std::uint64_t s = 0; s < codes.nSamples; ++s) {
    const std::int64_t code = codes.codes[s];
    // With 4 categories, codes 0 to 3 pass while 4 and -1 throw. The sign is tested before the
    // cast to unsigned, so the second comparison only sees non-negative values.
    if (code < 0 || static_cast<std::uint64_t>(code) >= codes.nCategories) {
      throw std::invalid_argument("category code out of range at sample " + std::to_string(s));
    }
  }
  // The list is the identity, {0, 1, 2} for 3 categories, and includes categories that no sample
  // has.
  std::vector<unsigned long> list(codes.nCategories);
  for (std::uint64_t c = 0; c < codes.nCategories; ++c) list[c] = static_cast<unsigned long>(c);
  return list;
}

/// Grows the classification tree over `categories` (an indicator matrix or codes) into `next`.
template <typename Categories>
void growClassification(CategoricalClassificationDiscretizer& next, const Categories& categories,
                        const std::vector<unsigned long>& features,
                        const arma::Mat<unsigned long>& y, const arma::Row<float>& weights,
                        PresentClasses& classes, CriterionKind criterion, unsigned long minLeafSize,
                        double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes) {
  // The splitter refers to the local feature list; the caller's own state is replaced only
  // once the new one has been built completely.
  CategoricalClassificationSplitter splitter(categories, weights, features, classes.classNumbers(y),
                                             classes.counts, criterion);
  // Set before `buildTree`, so that the splitter already carries the caller's checkpoint while the
  // tree grows.
  splitter.checkpoint = next.checkpoint;
  next.featureIndices = features;
  // The matrix argument is empty for both forms of input: the categories were already given to the
  // splitter.
  next.buildTree(arma::Mat<float>(), splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  next.processLeaves(splitter);
  // The splitter was trained on the numbers from `classNumbers`, so its predictions are in that
  // numbering too. They are translated back here, once the leaves have been processed.
  for (std::vector<unsigned long>& prediction : next.binPredictions) classes.toLabels(prediction);
}

// Regression counterpart of `growClassification`. Targets go to the splitter unchanged, so the
// predictions need no translation afterwards.
template <typename Categories>
void growRegression(CategoricalRegressionDiscretizer& next, const Categories& categories,
                    const std::vector<unsigned long>& features, const arma::Mat<float>& y,
                    const arma::Row<float>& weights, CriterionKind criterion,
                    unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                    unsigned long maxLeafNodes) {
  CategoricalRegressionSplitter splitter(categories, weights, features, y, criterion);
  splitter.checkpoint = next.checkpoint;
  next.featureIndices = features;
  next.buildTree(arma::Mat<float>(), splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
  next.processLeaves(splitter);
}

}  // namespace

// The comparison uses the normalised name, so " Log_Loss " becomes "log_loss" and selects Entropy,
// exactly as "entropy" does.
CategoricalClassificationDiscretizer::CategoricalClassificationDiscretizer(
    const std::string& criterionName) {
  const std::string normalized = normalizeCriterion(criterionName);
  if (normalized == "gini") {
    criterion = CriterionKind::Gini;
  } else if (normalized == "entropy" || normalized == "log_loss") {
    criterion = CriterionKind::Entropy;
  } else {
    throw std::invalid_argument(classificationCriterionError(normalized));
  }
}

void CategoricalClassificationDiscretizer::Train(const arma::Mat<float>& X,
                                                 arma::Col<unsigned long long>& features,
                                                 const arma::Mat<unsigned long>& y,
                                                 const std::vector<unsigned long>& numClasses,
                                                 unsigned long minLeafSize, double minGainSplit,
                                                 unsigned long maxDepth, unsigned long maxLeafNodes,
                                                 const arma::Row<float>& sample_weights) {
  requireSameColumns(X, y.n_cols);
  // Runs before `presentClasses`, which therefore only receives labels below their output's class
  // count.
  requireLabelsBelowClasses(y, numClasses);
  std::vector<unsigned long> newFeatures = checkedFeatureList(X, features);
  const arma::Row<float> weights = trainingWeights(X.n_cols, sample_weights);
  PresentClasses classes = presentClasses(y, numClasses);
  CategoricalClassificationDiscretizer next;
  // `next` starts with default settings, so the checkpoint and the sample-list choice are copied
  // from this object before growth. The criterion is passed as an argument instead.
  next.checkpoint = checkpoint;
  next.keepSampleLists = keepSampleLists;
  growClassification(next, X, newFeatures, y, weights, classes, criterion, minLeafSize,
                     minGainSplit, maxDepth, maxLeafNodes);
  adoptState(std::move(next));
  // Moved out last, because `growClassification` still needs `classes` to translate the
  // predictions.
  classLabels = std::move(classes.labels);
}

void CategoricalClassificationDiscretizer::TrainCodes(
    const CategoryCodes& codes, const arma::Mat<unsigned long>& y,
    const std::vector<unsigned long>& numClasses, unsigned long minLeafSize, double minGainSplit,
    unsigned long maxDepth, unsigned long maxLeafNodes, const arma::Row<float>& sample_weights) {
  // Codes are tested before labels, so a call with both wrong reports the code. The column test
  // inside also ties y to codes.nSamples.
  const std::vector<unsigned long> newFeatures = checkedCategoryList(codes, y.n_cols);
  requireLabelsBelowClasses(y, numClasses);
  const arma::Row<float> weights = trainingWeights(codes.nSamples, sample_weights);
  PresentClasses classes = presentClasses(y, numClasses);
  CategoricalClassificationDiscretizer next;
  next.checkpoint = checkpoint;
  next.keepSampleLists = keepSampleLists;
  growClassification(next, codes, newFeatures, y, weights, classes, criterion, minLeafSize,
                     minGainSplit, maxDepth, maxLeafNodes);
  adoptState(std::move(next));
  classLabels = std::move(classes.labels);
}

// Works as the classification constructor does: " MAE" is normalised to "mae" and selects
// AbsoluteError.
CategoricalRegressionDiscretizer::CategoricalRegressionDiscretizer(
    const std::string& criterionName) {
  const std::string normalized = normalizeCriterion(criterionName);
  if (normalized == "squared_error" || normalized == "mse") {
    criterion = CriterionKind::SquaredError;
  } else if (normalized == "absolute_error" || normalized == "mae") {
    criterion = CriterionKind::AbsoluteError;
  } else {
    throw std::invalid_argument(regressionCriterionError(normalized));
  }
}

void CategoricalRegressionDiscretizer::Train(const arma::Mat<float>& X,
                                             arma::Col<unsigned long long>& features,
                                             const arma::Mat<float>& y, unsigned long minLeafSize,
                                             double minGainSplit, unsigned long maxDepth,
                                             unsigned long maxLeafNodes,
                                             const arma::Row<float>& sample_weights) {
  requireSameColumns(X, y.n_cols);
  // A single NaN or infinite target would spread through the weighted sums and means, so y is
  // refused before any work starts.
  if (!y.is_finite()) throw std::invalid_argument("y must not contain NaN or infinite values");
  std::vector<unsigned long> newFeatures = checkedFeatureList(X, features);
  const arma::Row<float> weights = trainingWeights(X.n_cols, sample_weights);
  CategoricalRegressionDiscretizer next;
  next.checkpoint = checkpoint;
  next.keepSampleLists = keepSampleLists;
  growRegression(next, X, newFeatures, y, weights, criterion, minLeafSize, minGainSplit, maxDepth,
                 maxLeafNodes);
  adoptState(std::move(next));
}

void CategoricalRegressionDiscretizer::TrainCodes(const CategoryCodes& codes,
                                                  const arma::Mat<float>& y,
                                                  unsigned long minLeafSize, double minGainSplit,
                                                  unsigned long maxDepth,
                                                  unsigned long maxLeafNodes,
                                                  const arma::Row<float>& sample_weights) {
  const std::vector<unsigned long> newFeatures = checkedCategoryList(codes, y.n_cols);
  // Here the codes have already been checked, whereas `Train` tests y before its feature list;
  // this decides which error is reported when both are wrong.
  if (!y.is_finite()) throw std::invalid_argument("y must not contain NaN or infinite values");
  const arma::Row<float> weights = trainingWeights(codes.nSamples, sample_weights);
  CategoricalRegressionDiscretizer next;
  next.checkpoint = checkpoint;
  next.keepSampleLists = keepSampleLists;
  growRegression(next, codes, newFeatures, y, weights, criterion, minLeafSize, minGainSplit,
                 maxDepth, maxLeafNodes);
  // Reached only if growth did not throw; until here this object has only been read.
  adoptState(std::move(next));
}

}  // namespace discretizers
