#include "categorical/categorical_splitters.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "splitters/criterion.hpp"
#include "splitters/splitter.hpp"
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
  checkConstruction();
}

CategoricalClassificationSplitter::CategoricalClassificationSplitter(
    const CategoryCodes& codes, const arma::Row<float>& weights,
    const std::vector<unsigned long>& featureIndices, const arma::Mat<unsigned long>& labels,
    std::vector<unsigned long> nClassesPerOutput_, CriterionKind criterion_)
    : CategoricalSplitter(codes, weights, featureIndices, labels),
      nClassesPerOutput(std::move(nClassesPerOutput_)),
      numOutputs(labels.n_rows),
      criterion(criterion_) {
  checkConstruction();
}

void CategoricalClassificationSplitter::checkConstruction() {
  if (criterion != CriterionKind::Entropy && criterion != CriterionKind::Gini) {
    throw std::invalid_argument(kCriterionError);
  }
  if (labels.n_rows != nClassesPerOutput.size()) {
    throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
  }
  allUnitWeights = weights.n_elem == categories.nSamples();
  for (arma::uword s = 0; s < weights.n_elem && allUnitWeights; ++s) {
    allUnitWeights = weights[s] == 1.0f;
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

CategoricalRegressionSplitter::CategoricalRegressionSplitter(
    const CategoryCodes& codes, const arma::Row<float>& weights,
    const std::vector<unsigned long>& featureIndices, const arma::Mat<float>& labels,
    CriterionKind criterion_)
    : CategoricalSplitter(codes, weights, featureIndices, labels),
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
        result[j] =
            static_cast<float>(Criterion::absoluteError(ysForSamples(j, samples), ws).median);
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

namespace {

/// Per candidate feature, the two sides' sums laid out flat: for feature t, `width` statistics of
/// the present side, then `width` of the absent side, at t * 2 * width; and per side its weight
/// and count.
struct SideAccumulators {
  std::uint64_t width = 0;
  std::vector<double> stats;
  std::vector<double> weight;        // [2 t] present, [2 t + 1] absent
  std::vector<std::uint64_t> count;  // same layout

  SideAccumulators(std::uint64_t features, std::uint64_t width_)
      : width(width_),
        stats(features * 2 * width_, 0.0),
        weight(features * 2, 0.0),
        count(features * 2, 0) {}

  double* side(std::uint64_t t, bool present) {
    return stats.data() + (2 * t + (present ? 0 : 1)) * width;
  }
};

/// Walks the node's samples once, in order, and for every candidate feature hands the sample to
/// its side: `perSample(s)` runs once per sample, then `add(sideStats, s, w)` adds the sample's
/// statistics to the side of each feature. For each feature and side the
/// terms are therefore added in sample order, as the side's own list would add them. Reading
/// X column by column keeps the walk in the column's memory.
template <typename Splitter, typename Add, typename PerSample>
void accumulateSides(const Splitter& splitter, const CategoricalSplitCandidate& node,
                     SideAccumulators& acc, Add add, PerSample perSample) {
  const CategoryMembership& categories = splitter.categories;
  const std::vector<unsigned long>& features = node.candidateFeatures;
  // Every feature and every sample is bounds-tested once here, so the reads below are
  // unchecked.
  for (unsigned long f : features) categories.requireIndex(f, 0);
  for (unsigned long s : node.samples) categories.requireIndex(0, s);
  auto addSample = [&](unsigned long s, auto presentAt) {
    const double w = static_cast<double>(splitter.weights(s));
    perSample(s);
    for (std::uint64_t t = 0; t < features.size(); ++t) {
      const bool present = presentAt(features[t]);
      const std::uint64_t k = 2 * t + (present ? 0 : 1);
      acc.weight[k] += w;
      acc.count[k] += 1;
      add(acc.side(t, present), s, w);
    }
  };
  if (const arma::Mat<float>* X = categories.matrix()) {
    // Reading X column by column keeps the walk in the column's memory.
    const std::uint64_t rows = X->n_rows;
    const float* data = X->memptr();
    for (unsigned long s : node.samples) {
      const float* column = data + s * rows;
      // Single-precision test; NaN compares false and joins the absent side.
      addSample(s, [column](unsigned long f) { return column[f] >= 0.5f; });
    }
    return;
  }
  const std::int64_t* codes = categories.codes();
  for (unsigned long s : node.samples) {
    const std::int64_t code = codes[s];
    addSample(s, [code](unsigned long f) { return code == static_cast<std::int64_t>(f); });
  }
}

/// Per candidate feature, both sides' counts and weights from `acc` and their scores by
/// `scoreOf(sideStats, count, weight)`.
template <typename SideScores, typename ScoreOf>
void fillSideScores(SideAccumulators& acc, std::uint64_t features, std::vector<SideScores>& sides,
                    ScoreOf& scoreOf) {
  sides.assign(features, SideScores{});
  for (std::uint64_t t = 0; t < features; ++t) {
    SideScores& side = sides[t];
    side.presentCount = acc.count[2 * t];
    side.absentCount = acc.count[2 * t + 1];
    side.presentWeight = acc.weight[2 * t];
    side.absentWeight = acc.weight[2 * t + 1];
    side.presentScore = scoreOf(acc.side(t, true), side.presentCount, side.presentWeight);
    side.absentScore = scoreOf(acc.side(t, false), side.absentCount, side.absentWeight);
  }
}

}  // namespace

bool CategoricalClassificationSplitter::presentListsFit() const {
  if (listsBuilt) return listsFit;
  listsBuilt = true;
  const std::uint64_t n = categories.nSamples();
  listOfRow.assign(categories.nFeatures(), -1);
  std::uint64_t lists = 0;
  for (unsigned long f : featureIndices) {
    if (f >= categories.nFeatures() || listOfRow[f] >= 0) continue;
    listOfRow[f] = static_cast<std::int64_t>(lists++);
  }
  // Samples are listed as 32-bit numbers.
  if (n > 0xFFFFFFFFull) {
    listOfRow.clear();
    return listsFit = false;
  }
  listsFit = listsFromMatrix();
  if (!listsFit) {
    listStart.clear();
    listSamples.clear();
    listOfRow.clear();
  }
  return listsFit;
}

bool CategoricalClassificationSplitter::listsFromMatrix() const {
  // One pass over X, column by column, lists the present samples of each trained feature. The
  // lists are kept only while they hold at most a few entries per sample (indicator columns
  // hold about one), so that their memory stays linear in the samples.
  const arma::Mat<float>& X = *categories.matrix();
  const std::uint64_t n = X.n_cols;
  const std::uint64_t limit = 4 * n + 1024;
  std::vector<unsigned long> rows(static_cast<std::size_t>(
      std::count_if(listOfRow.begin(), listOfRow.end(), [](std::int64_t r) { return r >= 0; })));
  for (std::uint64_t f = 0; f < listOfRow.size(); ++f) {
    if (listOfRow[f] >= 0) rows[static_cast<std::uint64_t>(listOfRow[f])] = f;
  }
  std::vector<std::vector<std::uint32_t>> presentLists(rows.size());
  std::uint64_t entries = 0;
  // Plain pointers, so that the appends (which may write any memory as far as the compiler
  // knows) do not force the row list and the lists' array to be reloaded for every value.
  const float* data = X.memptr();
  const std::uint64_t stride = X.n_rows;
  const unsigned long* row = rows.data();
  const std::uint64_t rowCount = rows.size();
  const std::int64_t* listOf = listOfRow.data();
  std::vector<std::uint32_t>* lists = presentLists.data();
  // When the trained features are most rows of X, every value of a sample's column is tested,
  // four at a time, and the few present ones are found in the bit mask of the test (an
  // indicator column is mostly absent, so a branch per value mostly goes one way but costs a
  // misprediction per sample). Otherwise only the trained rows are read.
  const bool wholeColumns = 2 * rowCount >= stride;
  bool fits = true;
  auto append = [&](std::uint64_t r, std::uint64_t s) {
    lists[r].push_back(static_cast<std::uint32_t>(s));
    if (++entries > limit) fits = false;
  };
  for (std::uint64_t s = 0; s < n && fits; ++s) {
    const float* column = data + s * stride;
    if (!wholeColumns) {
      for (std::uint64_t r = 0; r < rowCount; ++r) {
        if (column[row[r]] >= 0.5f) append(r, s);
      }
      continue;
    }
    std::uint64_t i = 0;
#if defined(__SSE2__)
    // _mm_cmpge_ps is an ordered comparison: NaN is absent, as in the scalar test.
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + 4 <= stride; i += 4) {
      unsigned mask =
          static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(column + i), half)));
      for (; mask != 0; mask &= mask - 1) {
        const std::int64_t r = listOf[i + static_cast<std::uint64_t>(__builtin_ctz(mask))];
        if (r >= 0) append(static_cast<std::uint64_t>(r), s);
      }
    }
#endif
    for (; i < stride; ++i) {
      if (column[i] >= 0.5f && listOf[i] >= 0) append(static_cast<std::uint64_t>(listOf[i]), s);
    }
  }
  if (!fits) return false;
  // The lists, laid end to end.
  listStart.assign(rowCount + 1, 0);
  for (std::uint64_t r = 0; r < rowCount; ++r) listStart[r + 1] = listStart[r] + lists[r].size();
  listSamples.resize(listStart[rowCount]);
  for (std::uint64_t r = 0; r < rowCount; ++r) {
    std::copy(lists[r].begin(), lists[r].end(), listSamples.begin() + listStart[r]);
    std::vector<std::uint32_t>().swap(lists[r]);
  }
  return true;
}

void CategoricalClassificationSplitter::splitSamples(const CategoricalSplitCandidate& node,
                                                     unsigned long feature,
                                                     std::vector<unsigned long>& present,
                                                     std::vector<unsigned long>& absent) const {
  if (const std::int64_t* codes = categories.codes()) {
    // One pass. The absent side, usually nearly the whole node, is allocated once at the
    // node's size; the present side grows as it goes.
    const std::int64_t code = static_cast<std::int64_t>(feature);
    const std::uint64_t samples = categories.nSamples();
    const bool knownFeature = feature < categories.nFeatures();
    absent.reserve(absent.size() + node.samples.size());
    for (unsigned long s : node.samples) {
      if (!knownFeature || s >= samples) categories.requireIndex(feature, s);  // throws
      if (codes[s] == code) {
        present.push_back(s);
      } else {
        absent.push_back(s);
      }
    }
    return;
  }
  if (!listsFit || feature >= listOfRow.size() || listOfRow[feature] < 0) {
    CategoricalSplitter::splitSamples(node, feature, present, absent);
    return;
  }
  // The list holds exactly the samples whose value passes the present test.
  const std::uint32_t* begin = listBegin(listOfRow[feature]);
  const std::uint32_t* end = listEnd(listOfRow[feature]);
  inNode.resize(categories.nSamples(), 0);
  for (const std::uint32_t* s = begin; s != end; ++s) inNode[*s] = 1;
  for (unsigned long s : node.samples) {
    categories.requireIndex(feature, s);
    (inNode[s] ? present : absent).push_back(s);
  }
  for (const std::uint32_t* s = begin; s != end; ++s) inNode[*s] = 0;
}

bool CategoricalClassificationSplitter::scoreSides(const CategoricalSplitCandidate& node,
                                                   std::vector<SideScores>& sides, double& parent,
                                                   double& total) const {
  std::vector<std::uint64_t> offset(numOutputs + 1, 0);
  for (std::uint64_t j = 0; j < numOutputs; ++j) offset[j + 1] = offset[j] + nClassesPerOutput[j];
  const std::uint64_t width = offset[numOutputs];
  const std::uint64_t features = node.candidateFeatures.size();
  SideAccumulators acc(features, width);
  // The class of each output of a sample, as an index into the flat class weights.
  auto classesOf = [&](unsigned long s, std::uint64_t* flat) {
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const unsigned long k = labels(j, s);
      if (k >= nClassesPerOutput[j]) throw std::out_of_range("vector::_M_range_check");
      flat[j] = offset[j] + k;
    }
  };
  std::vector<std::uint64_t> flat(numOutputs);
  const std::int64_t* codes = categories.codes();
  if (unitWeights() && (codes != nullptr || presentListsFit())) {
    // Every weight is 1: class weights and side weights are whole numbers, which double sums
    // hold exactly in any order. So the absent side is the node's total minus the present
    // side, and the present side of a feature is counted over that feature's list of present
    // samples (few, for indicator columns) instead of over the node's samples.
    for (unsigned long f : node.candidateFeatures) categories.requireIndex(f, 0);
    std::vector<double> nodeClasses(width, 0.0);
    std::vector<double>& present = acc.stats;  // [t * width + class]: present side only here
    std::vector<std::uint64_t>& presentCount = acc.count;
    if (codes != nullptr) {
      // A sample has exactly its code's category: one pass over the node's samples counts the
      // samples and classes of every category, and a feature's present side is its category's
      // counts.
      const std::uint64_t categoryCount = categories.nFeatures();
      std::vector<std::uint64_t> perCategory(categoryCount, 0);
      std::vector<std::uint64_t> perClass(categoryCount * width, 0);
      std::vector<std::uint64_t> nodeCounts(width, 0);
      if (numOutputs == 1 && labels.n_cols >= categories.nSamples()) {
        // One output: the class is the label itself, read without the per-output loop. Every
        // sample index is tested below the samples' count, so below the labels' columns too.
        const unsigned long* label = labels.memptr();
        const std::uint64_t classes = width;
        const std::uint64_t samples = categories.nSamples();
        for (unsigned long s : node.samples) {
          if (s >= samples) throw std::out_of_range("Mat::operator(): index out of bounds");
          const unsigned long k = label[s];
          if (k >= classes) throw std::out_of_range("vector::_M_range_check");
          ++nodeCounts[k];
          // A code outside the categories has none of the features.
          const std::uint64_t c = static_cast<std::uint64_t>(codes[s]);
          if (c < categoryCount) ++perClass[c * classes + k];
        }
        for (std::uint64_t c = 0; c < categoryCount; ++c) {
          for (std::uint64_t k = 0; k < classes; ++k) perCategory[c] += perClass[c * classes + k];
        }
      } else {
        for (unsigned long s : node.samples) {
          categories.requireIndex(0, s);
          classesOf(s, flat.data());
          for (std::uint64_t j = 0; j < numOutputs; ++j) ++nodeCounts[flat[j]];
          const std::int64_t code = codes[s];
          // A code outside the categories has none of the features.
          if (code < 0 || static_cast<std::uint64_t>(code) >= categoryCount) continue;
          const std::uint64_t c = static_cast<std::uint64_t>(code);
          ++perCategory[c];
          for (std::uint64_t j = 0; j < numOutputs; ++j) ++perClass[c * width + flat[j]];
        }
      }
      for (std::uint64_t k = 0; k < width; ++k) nodeClasses[k] = static_cast<double>(nodeCounts[k]);
      for (std::uint64_t t = 0; t < features; ++t) {
        const std::uint64_t c = node.candidateFeatures[t];
        presentCount[t] = perCategory[c];
        for (std::uint64_t k = 0; k < width; ++k) {
          present[t * width + k] = static_cast<double>(perClass[c * width + k]);
        }
      }
    } else if (numOutputs == 1 && width == 2 && labels.n_cols >= categories.nSamples()) {
      // One output of two classes: the class-1 count is the sum of the labels, kept in a
      // register rather than added to a counter in memory sample after sample. Every sample
      // index is below the samples' count (tested), so below the labels' columns too.
      const unsigned long* label = labels.memptr();
      auto classOf = [label](unsigned long s) -> std::uint64_t {
        if (label[s] >= 2) throw std::out_of_range("vector::_M_range_check");
        return label[s];
      };
      std::uint64_t nodeOnes = 0;
      inNode.resize(categories.nSamples(), 0);
      for (unsigned long s : node.samples) {
        categories.requireIndex(0, s);
        nodeOnes += classOf(s);
        inNode[s] = 1;
      }
      nodeClasses[0] = static_cast<double>(node.samples.size() - nodeOnes);
      nodeClasses[1] = static_cast<double>(nodeOnes);
      for (std::uint64_t t = 0; t < features; ++t) {
        std::uint64_t count = 0;
        std::uint64_t ones = 0;
        const std::int64_t r = listOfRow[node.candidateFeatures[t]];
        for (const std::uint32_t* p = listBegin(r); p != listEnd(r); ++p) {
          const std::uint32_t s = *p;
          if (!inNode[s]) continue;
          ++count;
          ones += classOf(s);
        }
        presentCount[t] = count;
        present[2 * t] = static_cast<double>(count - ones);
        present[2 * t + 1] = static_cast<double>(ones);
      }
      for (unsigned long s : node.samples) inNode[s] = 0;
    } else {
      inNode.resize(categories.nSamples(), 0);
      for (unsigned long s : node.samples) {
        categories.requireIndex(0, s);
        classesOf(s, flat.data());
        for (std::uint64_t j = 0; j < numOutputs; ++j) nodeClasses[flat[j]] += 1.0;
        inNode[s] = 1;
      }
      for (std::uint64_t t = 0; t < features; ++t) {
        const std::int64_t r = listOfRow[node.candidateFeatures[t]];
        for (const std::uint32_t* p = listBegin(r); p != listEnd(r); ++p) {
          const std::uint32_t s = *p;
          if (!inNode[s]) continue;
          presentCount[t] += 1;
          classesOf(s, flat.data());
          for (std::uint64_t j = 0; j < numOutputs; ++j) present[t * width + flat[j]] += 1.0;
        }
      }
      for (unsigned long s : node.samples) inNode[s] = 0;
    }
    const std::uint64_t count = node.samples.size();
    // score and sumWeights of the node: its class weights and weight are whole numbers too.
    total = static_cast<double>(count);
    std::vector<double> absent(width);
    NodeStats counts(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) counts[j].resize(nClassesPerOutput[j]);
    auto scoreOf = [&](const double* stats, std::uint64_t n) {
      if (n == 0) return 0.0;
      for (std::uint64_t j = 0; j < numOutputs; ++j) {
        std::copy(stats + offset[j], stats + offset[j + 1], counts[j].begin());
      }
      return criterion == CriterionKind::Entropy ? Criterion::entropy(counts)
                                                 : Criterion::gini(counts);
    };
    parent = scoreOf(nodeClasses.data(), count);
    sides.assign(features, SideScores{});
    for (std::uint64_t t = 0; t < features; ++t) {
      SideScores& side = sides[t];
      side.presentCount = presentCount[t];
      side.absentCount = count - presentCount[t];
      side.presentWeight = static_cast<double>(side.presentCount);
      side.absentWeight = static_cast<double>(side.absentCount);
      const double* p = present.data() + t * width;
      for (std::uint64_t k = 0; k < width; ++k) absent[k] = nodeClasses[k] - p[k];
      side.presentScore = scoreOf(p, side.presentCount);
      side.absentScore = scoreOf(absent.data(), side.absentCount);
    }
    return true;
  }

  parent = score(node.samples);
  total = sumWeights(node.samples);
  accumulateSides(
      *this, node, acc,
      [&](double* stats, unsigned long s, double w) {
        static_cast<void>(s);
        for (std::uint64_t j = 0; j < numOutputs; ++j) stats[flat[j]] += w;
      },
      [&](unsigned long s) { classesOf(s, flat.data()); });
  // score() of a side: 0 when empty or of weight <= 0, else the criterion of its class weights.
  NodeStats counts(numOutputs);
  for (std::uint64_t j = 0; j < numOutputs; ++j) counts[j].resize(nClassesPerOutput[j]);
  auto scoreOf = [&](const double* stats, std::uint64_t count, double weight) {
    if (count == 0 || weight <= 0.0) return 0.0;
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      std::copy(stats + offset[j], stats + offset[j + 1], counts[j].begin());
    }
    return criterion == CriterionKind::Entropy ? Criterion::entropy(counts)
                                               : Criterion::gini(counts);
  };
  fillSideScores(acc, features, sides, scoreOf);
  return true;
}

bool CategoricalRegressionSplitter::scoreSides(const CategoricalSplitCandidate& node,
                                               std::vector<SideScores>& sides, double& parent,
                                               double& total) const {
  if (criterion != CriterionKind::SquaredError) return false;
  parent = score(node.samples);
  total = sumWeights(node.samples);
  const std::uint64_t features = node.candidateFeatures.size();
  SideAccumulators acc(features, 2 * numOutputs);
  accumulateSides(
      *this, node, acc,
      [&](double* stats, unsigned long s, double w) {
        for (std::uint64_t j = 0; j < numOutputs; ++j) {
          // Moments about the output's offset, as in accumulate(): raw sums of w·y and w·y² cancel
          // when the targets sit far from 0 against their spread.
          const double y = static_cast<double>(labels(j, s)) - offsets[j];
          const double a = w * y;
          stats[2 * j] += a;
          stats[2 * j + 1] += y * a;
        }
      },
      [](unsigned long) {});
  NodeStats moments(numOutputs, Stats{0.0, 0.0});
  auto scoreOf = [&](const double* stats, std::uint64_t count, double weight) {
    if (count == 0 || weight <= 0.0) return 0.0;
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      moments[j][0] = stats[2 * j];
      moments[j][1] = stats[2 * j + 1];
    }
    return Criterion::squaredError(moments, weight);
  };
  fillSideScores(acc, features, sides, scoreOf);
  return true;
}

}  // namespace discretizers
