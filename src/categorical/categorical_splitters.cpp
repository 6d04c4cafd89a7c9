#include "categorical/categorical_splitters.hpp"

#include <stdexcept>
#include <utility>

#include "splitters/criterion.hpp"
#include "splitters/target_offset.hpp"

namespace discretizers {

CategoricalClassificationSplitter::CategoricalClassificationSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& weights,
    const std::vector<unsigned long>& featureIndices, const arma::Mat<unsigned long>& labels,
    std::vector<unsigned long> nClassesPerOutput_, CriterionKind criterion_)
    : CategoricalSplitter(X, weights, featureIndices, labels),
      nClassesPerOutput(std::move(nClassesPerOutput_)),
      numOutputs(labels.n_rows),
      criterion(criterion_) {
  if (criterion != CriterionKind::Entropy && criterion != CriterionKind::Gini) {
    throw std::invalid_argument(kCriterionError);
  }
  if (labels.n_rows != nClassesPerOutput.size()) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
}

NodeStats CategoricalClassificationSplitter::classCounts(
    const std::vector<unsigned long>& samples) const {
  NodeStats counts(numOutputs);
  for (std::uint64_t j = 0; j < numOutputs; ++j) counts[j].assign(nClassesPerOutput[j], 0.0);
  for (unsigned long s : samples) {
    const double w = static_cast<double>(weights(s));
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      // The label is not proven in range by this loop, so the access stays checked; `Train`
      // refuses out-of-range labels before a splitter exists.
      counts[j].at(labels(j, s)) += w;
    }
  }
  return counts;
}

NodeStats CategoricalClassificationSplitter::statsForSamples(
    const std::vector<unsigned long>& samples) const {
  return classCounts(samples);
}

std::vector<unsigned long> CategoricalClassificationSplitter::predict(
    const std::vector<unsigned long>& samples) const {
  const NodeStats counts = classCounts(samples);
  std::vector<unsigned long> result(numOutputs, 0);
  for (std::uint64_t j = 0; j < numOutputs; ++j) {
    const Stats& c = counts[j];
    if (c.size() < 2) continue;
    // Ties: a later class wins only with a strictly greater weight, so the first maximum stays.
    unsigned long bestClass = 0;
    for (std::size_t k = 1; k < c.size(); ++k) {
      if (c[k] > c[bestClass]) bestClass = k;
    }
    result[j] = bestClass;
  }
  return result;
}

double CategoricalClassificationSplitter::score(const std::vector<unsigned long>& samples) const {
  if (samples.empty()) return 0.0;
  const double total = sumWeights(samples);
  if (total <= 0.0) return 0.0;  // a NaN total goes on
  const NodeStats counts = classCounts(samples);
  switch (criterion) {
    case CriterionKind::Entropy:
      return Criterion::entropy(counts);
    case CriterionKind::Gini:
      return Criterion::gini(counts);
    default:
      throw std::invalid_argument(kCriterionError);
  }
}

CategoricalRegressionSplitter::CategoricalRegressionSplitter(
    const arma::Mat<float>& X, const arma::Row<float>& weights,
    const std::vector<unsigned long>& featureIndices, const arma::Mat<float>& labels,
    CriterionKind criterion_)
    : CategoricalSplitter(X, weights, featureIndices, labels),
      numOutputs(labels.n_rows),
      criterion(criterion_),
      offsets(target_offset::offsetsFor(labels)) {
  if (criterion != CriterionKind::SquaredError && criterion != CriterionKind::AbsoluteError) {
    throw std::invalid_argument(kCriterionError);
  }
}

std::vector<float> CategoricalRegressionSplitter::wsForSamples(
    const std::vector<unsigned long>& samples) const {
  std::vector<float> ws;
  ws.reserve(samples.size());
  for (unsigned long s : samples) ws.push_back(weights(s));
  return ws;
}

std::vector<float> CategoricalRegressionSplitter::ysForSamples(
    unsigned long output, const std::vector<unsigned long>& samples) const {
  std::vector<float> ys;
  ys.reserve(samples.size());
  for (unsigned long s : samples) ys.push_back(labels(output, s));
  return ys;
}

NodeStats CategoricalRegressionSplitter::shiftedMoments(
    const std::vector<unsigned long>& samples) const {
  NodeStats stats(numOutputs, Stats{0.0, 0.0});
  for (unsigned long s : samples) {
    const double w = static_cast<double>(weights(s));
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const double y = static_cast<double>(labels(j, s)) - offsets[j];
      const double a = w * y;
      stats[j][0] += a;
      stats[j][1] += y * a;
    }
  }
  return stats;
}

NodeStats CategoricalRegressionSplitter::statsForSamples(
    const std::vector<unsigned long>& samples) const {
  switch (criterion) {
    case CriterionKind::SquaredError: {
      NodeStats stats = shiftedMoments(samples);
      const double total = sumWeights(samples);
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        stats[j] = target_offset::unshifted(stats[j], offsets[j], total);
      }
      return stats;
    }
    case CriterionKind::AbsoluteError:
      // The absolute error works from the raw weights and targets.
      return NodeStats(numOutputs);
    default:
      throw std::invalid_argument(kCriterionError);
  }
}

std::vector<float> CategoricalRegressionSplitter::predict(
    const std::vector<unsigned long>& samples) const {
  const double total = sumWeights(samples);
  std::vector<float> result(numOutputs, 0.0f);
  switch (criterion) {
    case CriterionKind::SquaredError: {
      // A weight <= 0 or NaN has no mean: the prediction stays zero.
      if (total > 0.0) {
        const NodeStats stats = shiftedMoments(samples);
        for (std::uint64_t j = 0; j < numOutputs; ++j) {
          result[j] = static_cast<float>(target_offset::mean(stats[j][0], offsets[j], total));
        }
      }
      return result;
    }
    case CriterionKind::AbsoluteError: {
      const std::vector<float> ws = wsForSamples(samples);
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        result[j] = static_cast<float>(Criterion::absoluteError(ysForSamples(j, samples), ws).median);
      }
      return result;
    }
    default:
      throw std::invalid_argument(kCriterionError);
  }
}

double CategoricalRegressionSplitter::score(const std::vector<unsigned long>& samples) const {
  if (samples.empty()) return 0.0;
  const double total = sumWeights(samples);
  if (total <= 0.0) return 0.0;  // a NaN total goes on
  switch (criterion) {
    case CriterionKind::SquaredError:
      return Criterion::squaredError(shiftedMoments(samples), total);
    case CriterionKind::AbsoluteError: {
      const std::vector<float> ws = wsForSamples(samples);
      double sum = 0.0;
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        sum += Criterion::absoluteError(ysForSamples(j, samples), ws).mae;
      }
      return sum;
    }
    default:
      throw std::invalid_argument(kCriterionError);
  }
}

}  // namespace discretizers
