#pragma once
// Classification splitters: per-output class weights, scored by Gini or entropy.
#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "splitters/criterion.hpp"
#include "splitters/impurity_terms.hpp"
#include "splitters/paired_division.hpp"
#include "splitters/splitter.hpp"

namespace discretizers {

template <typename Impurity>
class FlatClassScan;
template <typename Impurity>
class TwoClassScan;
template <typename Impurity>
class UnitTwoClassScan;

/// Node statistics are, per output, the total weight of each class. Labels are class numbers,
/// used as indices into those vectors without a range test: training numbers the classes
/// present 0 ... k - 1 (see present_classes.hpp) and passes k as the class count.
class ClassificationSplitter : public Splitter<Stats, std::vector<unsigned long>> {
 public:
  using Base = Splitter<Stats, std::vector<unsigned long>>;

  ClassificationSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                         const arma::Mat<unsigned long>& labels_,
                         const std::vector<unsigned long>& nClassesPerOutput_)
      : Base(values_, weights_, nClassesPerOutput_.size()),
        labels(labels_),
        nClassesPerOutput(nClassesPerOutput_),
        numOutputs(nClassesPerOutput_.size()) {}

  NodeStats makeEmptyStats() override {
    NodeStats stats(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j].assign(nClassesPerOutput[j], 0.0);
    return stats;
  }

  void moveSample(NodeStats& from, NodeStats& to, std::uint64_t sample) override {
    if (!hasUnitWeights) requireIndex(weights, sample);
    const double w = weightAt(sample);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const unsigned long k = labels(j, sample);
      from[j][k] -= w;
      to[j][k] += w;
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::uint64_t n = labels.n_cols;
    if (!hasUnitWeights && n > 0) requireIndex(weights, n - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = weightAt(i);
      for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j][labels(j, i)] += w;
    }
    UnivariateSplitCandidate root = rootRecord(n);
    NodeStats& stored = nodeStats(0, n - 1);
    stored = std::move(stats);
    root.impurity = score(stored, 0, n - 1);
    return root;
  }

  /// The criterion of the candidate's statistics over its range.
  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.begin, candidate.end);
  }
  using Base::score;

  /// Per output the first class of largest weight; 0 for an output of fewer than two classes.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& candidate) override {
    const NodeStats& stats = getStats(candidate);
    std::vector<unsigned long> result(numOutputs, 0);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const Stats& classWeights = stats[j];
      if (classWeights.size() < 2) continue;
      unsigned long best = 0;
      // A later class wins only with a strictly greater weight: ties keep the first.
      for (unsigned long k = 1; k < classWeights.size(); ++k) {
        if (classWeights[k] > classWeights[best]) best = k;
      }
      result[j] = best;
    }
    return result;
  }

  /// The search on flat class-weight arrays with the impurity `Impurity` inlined.
  /// One output of two classes, the common case, keeps both parts in four scalars.
  template <typename Impurity>
  bool findBestSplitFlat(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) {
    const double* table = hasUnitWeights && Impurity::kReadsCountLog2 ? countLog2Table() : nullptr;
    if (numOutputs == 1 && nClassesPerOutput[0] == 2) {
      if (hasUnitWeights) {
        UnitTwoClassScan<Impurity> scan(*this, table, classRunsAhead());
        return scanBestSplit(candidate, minLeafSize, scan);
      }
      TwoClassScan<Impurity> scan(*this);
      return scanBestSplit(candidate, minLeafSize, scan);
    }
    FlatClassScan<Impurity> scan(*this, table);
    return scanBestSplit(candidate, minLeafSize, scan);
  }

  /// c * log2(c) for every count c = 0 ... n - 1 (0 for c = 0), which the entropy estimate of a
  /// scan with unit weights reads instead of taking logarithms; built by the first such scan and
  /// freed by `releaseScanMemory` once the tree is grown. n - 1 is the largest count an
  /// estimate reads: it reads the sizes of both parts and their class counts, and both parts
  /// of a split hold at least one sample of the node's n or fewer. n entries, not n + 1, so
  /// that the table fits where training's sort buffer of n entries was just freed.
  const double* countLog2Table() {
    if (countLog2.empty()) {
      const std::uint64_t n = values.n_elem;
      countLog2.resize(n == 0 ? 1 : n);
      countLog2[0] = 0.0;
      for (std::uint64_t c = 1; c < n; ++c) {
        const double count = static_cast<double>(c);
        countLog2[c] = count * std::log2(count);
      }
    }
    return countLog2.data();
  }

  /// For every position j, how far the run of positions j, j + 1, ... goes whose samples are
  /// of the class of j (output 0) and whose values are finite: its last position is j plus
  /// this (0 when j's value is not finite). Capped at 255, one byte a position: a longer run
  /// is seen as runs of 256, each still of one class, so a scan skips it in a few steps for a
  /// table an eighth of the size of positions. Built by the first unit-weight two-class scan,
  /// which skips the inside of such runs (see `Splitter::forEachPositionSkippingRuns`), and
  /// freed with the count table: one pass instead of a look along every run by every node.
  const std::uint8_t* classRunsAhead() {
    const std::uint64_t n = values.n_elem;
    if (classRunAhead.empty() && n > 0) {
      classRunAhead.resize(n);
      const unsigned long* label = labels.memptr();
      const float* value = values.memptr();
      classRunAhead[n - 1] = 0;
      for (std::uint64_t j = n - 1; j-- > 0;) {
        const bool extends = (label[j] != 0) == (label[j + 1] != 0) &&
                             std::isfinite(static_cast<double>(value[j + 1]));
        const unsigned ahead = classRunAhead[j + 1];
        classRunAhead[j] = extends ? static_cast<std::uint8_t>(ahead < 255 ? ahead + 1 : 255) : 0;
      }
    }
    return classRunAhead.data();
  }

  void releaseScanMemory() override {
    std::vector<double>().swap(countLog2);
    std::vector<std::uint8_t>().swap(classRunAhead);
  }

  /// Labels in sorted order, one row per output.
  const arma::Mat<unsigned long>& labels;
  /// Number of classes of each output (own copy).
  std::vector<unsigned long> nClassesPerOutput;
  /// Number of outputs; every loop over outputs runs to it.
  std::uint64_t numOutputs;

 private:
  std::vector<double> countLog2;
  std::vector<std::uint8_t> classRunAhead;
};

/// Estimates of the compared value -nR * impurity(right) - impurity(left) * nL of a scan with
/// unit weights, where every class weight is a count and a part's weight its sample count
/// (exact integers in double). `estimateMargin` bounds, for a node of `count` samples, the
/// difference between an estimate and the compared value as the scan computes it (plus a
/// constant of the node), both roundings included; u = DBL_EPSILON / 2 below. The margins are
/// about four times the bounds worked out here, so a rounding overlooked cannot break them.

/// Gini impurity of flat class weights, output by output: the operations of Criterion::gini in
/// the same order, so the results are bit for bit the same.
///
/// Estimate: a part of n samples has n * gini = n - (sum of squared counts) / n, so over all
/// outputs the compared value is sum_parts (sum of squared counts) / n minus outputs * N, a
/// constant of the node: two divisions per position. Bound, per output of K classes: the
/// estimate rounds within (K + 2) u N (squares, sums, one division per part); the exact gini
/// of a part within (K + 4) u (quotients, squares, sums), times n within (K + 4) u n.
struct FlatGini {
  static constexpr bool kReadsCountLog2 = false;
  static double estimateMargin(std::uint64_t count, std::uint64_t classes, std::uint64_t outputs) {
    const double n = static_cast<double>(count);
    return 4.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(outputs) *
           (static_cast<double>(classes) + 4.0) * n;
  }
  /// The estimate for one output of two classes from the four counts.
  static double estimateTwo(std::int64_t left0, std::int64_t left1, std::int64_t right0,
                            std::int64_t right1, const double*) {
    const double l0 = static_cast<double>(left0), l1 = static_cast<double>(left1);
    const double r0 = static_cast<double>(right0), r1 = static_cast<double>(right1);
    return sumOfQuotients(l0 * l0 + l1 * l1, l0 + l1, r0 * r0 + r1 * r1, r0 + r1);
  }
  /// Squared counts of one part over one output.
  static double partTerm(const double* c, std::uint64_t classes, const double*) {
    double squares = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) squares += c[k] * c[k];
    return squares;
  }
  static double combine(double leftTerms, double leftCount, double rightTerms, double rightCount,
                        std::uint64_t, const double*) {
    return sumOfQuotients(leftTerms, leftCount, rightTerms, rightCount);
  }

  /// Two classes: the same operations unrolled ((0 + c0) + c1 is c0 + c1 exactly).
  static double ofTwo(double c0, double c1) {
    const double s = c0 + c1;
    if (s <= 0.0) return 0.0;
    const double p0 = c0 / s;
    const double p1 = c1 / s;
    return 1.0 - (p0 * p0 + p1 * p1);
  }
  static double ofOutput(const double* c, std::uint64_t classes) {
    return giniOfClasses(c, static_cast<std::size_t>(classes));
  }
};

/// Base-2 entropy of flat class weights, output by output, as Criterion::entropy computes it.
///
/// Estimate: with T(c) = c * log2(c), a part of n samples has n * entropy =
/// T(n) - sum_k T(c_k), so the compared value is sum_outputs sum_parts (sum_k T(c_k) - T(n)):
/// table reads and additions, no logarithm per position. Bound, per output of K classes: each
/// T(c) is read within 2 u of itself and the 2K + 1 additions round within (2K + 1) u of
/// magnitudes summing to at most 2 N log2(N), so the estimate within (4K + 6) u N log2(N); the
/// exact entropy of a part rounds within u (1.5 + (K + 3) log2(K)) (the quotient's rounding
/// moves log2 by at most 1.5 u; log2, products and sums add u per term), times n.
struct FlatEntropy {
  static constexpr bool kReadsCountLog2 = true;
  static double estimateMargin(std::uint64_t count, std::uint64_t classes, std::uint64_t outputs) {
    const double n = static_cast<double>(count);
    const double k = static_cast<double>(classes);
    return 4.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(outputs) * (k + 4.0) *
           n * (std::log2(n + 1.0) + std::log2(k + 1.0) + 2.0);
  }
  /// The estimate for one output of two classes from the four counts (table indices).
  static double estimateTwo(std::int64_t left0, std::int64_t left1, std::int64_t right0,
                            std::int64_t right1, const double* countLog2) {
    return ((countLog2[left0] + countLog2[left1]) - countLog2[left0 + left1]) +
           ((countLog2[right0] + countLog2[right1]) - countLog2[right0 + right1]);
  }
  /// sum_k T(c_k) of one part over one output; the counts index the table (a count of a part
  /// is below the number of samples, the table's length: see `countLog2Table`).
  static double partTerm(const double* c, std::uint64_t classes, const double* countLog2) {
    double total = 0.0;
    for (std::uint64_t k = 0; k < classes; ++k) {
      total += countLog2[static_cast<std::int64_t>(c[k])];
    }
    return total;
  }
  static double combine(double leftTerms, double leftCount, double rightTerms, double rightCount,
                        std::uint64_t outputs, const double* countLog2) {
    const double perOutput = countLog2[static_cast<std::int64_t>(leftCount)] +
                             countLog2[static_cast<std::int64_t>(rightCount)];
    return (leftTerms + rightTerms) - static_cast<double>(outputs) * perOutput;
  }

  /// Two classes, unrolled; a class of weight <= 0 (or NaN) adds nothing, as in the loop.
  static double ofTwo(double c0, double c1) {
    const double s = c0 + c1;
    if (s <= 0.0) return 0.0;
    double total = 0.0;
    if (c0 > 0.0) {
      const double p = c0 / s;
      total -= p * std::log2(p);
    }
    if (c1 > 0.0) {
      const double p = c1 / s;
      total -= p * std::log2(p);
    }
    return total;
  }
  static double ofOutput(const double* c, std::uint64_t classes) {
    return entropyOfClasses(c, static_cast<std::size_t>(classes));
  }
};

/// The two parts of a node during one scan: class weights of every output, laid end to end in
/// one array per part (output j at offset[j]), instead of one vector per output.
template <typename Impurity>
class FlatClassScan {
 public:
  /// `countLog2`: the splitter's table of c * log2(c) when the estimate reads it, else null.
  FlatClassScan(const ClassificationSplitter& splitter_, const double* countLog2_)
      : splitter(splitter_),
        outputs(splitter_.numOutputs),
        labels(splitter_.labels.memptr()),
        weights(splitter_.hasUnitWeights ? nullptr : splitter_.weights.memptr()),
        countLog2(countLog2_) {
    offset.assign(outputs + 1, 0);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      offset[j + 1] = offset[j] + splitter_.nClassesPerOutput[j];
      if (splitter_.nClassesPerOutput[j] > 0) ++scoredOutputs;
      maxClasses = std::max<std::uint64_t>(maxClasses, splitter_.nClassesPerOutput[j]);
    }
  }

  void start(const NodeStats& node) {
    left.assign(offset[outputs], 0.0);
    right.assign(offset[outputs], 0.0);
    for (std::uint64_t j = 0; j < outputs && j < node.size(); ++j) {
      const std::uint64_t width =
          std::min<std::uint64_t>(node[j].size(), offset[j + 1] - offset[j]);
      std::copy(node[j].begin(), node[j].begin() + width, right.begin() + offset[j]);
    }
  }

  /// A checked read of the labels of the last position of the scan proves all of them.
  void proveRange(std::uint64_t end) const {
    if (outputs > 0) requireIndex(splitter.labels, outputs - 1, end);
  }

  void move(std::uint64_t i) {
    const double w = weights == nullptr ? 1.0 : static_cast<double>(weights[i]);
    const unsigned long* label = labels + i * outputs;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t k = offset[j] + label[j];
      right[k] -= w;
      left[k] += w;
    }
  }

  double scoreLeft(std::uint64_t, std::uint64_t) const { return score(left); }
  double scoreRight(std::uint64_t, std::uint64_t) const { return score(right); }

  void keepBest() {
    bestLeft = left;
    bestRight = right;
  }

  /// With unit weights the scan compares positions by `Impurity`'s estimate (see above).
  /// Outputs without classes are skipped, as the scores skip them.
  bool estimates() const {
    return weights == nullptr && (countLog2 != nullptr || !Impurity::kReadsCountLog2);
  }
  double estimate(double leftWeight, double rightWeight) const {
    double leftTerms = 0.0;
    double rightTerms = 0.0;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t classes = offset[j + 1] - offset[j];
      leftTerms += Impurity::partTerm(left.data() + offset[j], classes, countLog2);
      rightTerms += Impurity::partTerm(right.data() + offset[j], classes, countLog2);
    }
    return Impurity::combine(leftTerms, leftWeight, rightTerms, rightWeight, scoredOutputs,
                             countLog2);
  }
  double estimateMargin(std::uint64_t count) const {
    return Impurity::estimateMargin(count, maxClasses, scoredOutputs);
  }
  double bestScore(bool isLeft, std::uint64_t, std::uint64_t) const {
    return score(isLeft ? bestLeft : bestRight);
  }

  std::vector<NodeStats> bestPair() const { return {unflatten(bestLeft), unflatten(bestRight)}; }

 private:
  double score(const std::vector<double>& part) const {
    double total = 0.0;
    for (std::uint64_t j = 0; j < outputs; ++j) {
      const std::uint64_t classes = offset[j + 1] - offset[j];
      if (classes == 0) continue;
      total += Impurity::ofOutput(part.data() + offset[j], classes);
    }
    return total;
  }

  NodeStats unflatten(const std::vector<double>& part) const {
    NodeStats stats(outputs);
    for (std::uint64_t j = 0; j < outputs; ++j) {
      stats[j].assign(part.begin() + offset[j], part.begin() + offset[j + 1]);
    }
    return stats;
  }

  const ClassificationSplitter& splitter;
  std::uint64_t outputs;
  const unsigned long* labels;
  const float* weights;  // null with unit weights
  const double* countLog2;
  std::vector<std::uint64_t> offset;
  std::uint64_t scoredOutputs = 0;
  std::uint64_t maxClasses = 0;
  std::vector<double> left, right, bestLeft, bestRight;
};

/// The class weights {left 0, left 1, right 0, right 1} of a two-class scan's best position.
class KeptTwoClassParts {
 public:
  void keep(double left0, double left1, double right0, double right1) {
    best[0] = left0;
    best[1] = left1;
    best[2] = right0;
    best[3] = right1;
  }
  std::vector<NodeStats> bestPair() const {
    return {NodeStats{Stats{best[0], best[1]}}, NodeStats{Stats{best[2], best[3]}}};
  }

 protected:
  double best[4] = {0.0, 0.0, 0.0, 0.0};
};

/// FlatClassScan for one output of two classes: the class weights of both parts in registers.
template <typename Impurity>
class TwoClassScan : public KeptTwoClassParts {
 public:
  explicit TwoClassScan(const ClassificationSplitter& splitter_)
      : splitter(splitter_),
        labels(splitter_.labels.memptr()),
        weights(splitter_.weights.memptr()) {}

  void start(const NodeStats& node) {
    left0 = left1 = right0 = right1 = 0.0;
    if (!node.empty() && node[0].size() >= 1) right0 = node[0][0];
    if (!node.empty() && node[0].size() >= 2) right1 = node[0][1];
  }

  void proveRange(std::uint64_t end) const { requireIndex(splitter.labels, 0, end); }

  void move(std::uint64_t i) {
    const double w = static_cast<double>(weights[i]);
    // Labels are 0 or 1 (training refuses others).
    if (labels[i] == 0) {
      right0 -= w;
      left0 += w;
    } else {
      right1 -= w;
      left1 += w;
    }
  }

  double scoreLeft(std::uint64_t, std::uint64_t) const { return Impurity::ofTwo(left0, left1); }
  double scoreRight(std::uint64_t, std::uint64_t) const { return Impurity::ofTwo(right0, right1); }

  void keepBest() { keep(left0, left1, right0, right1); }

 private:
  const ClassificationSplitter& splitter;
  const unsigned long* labels;
  const float* weights;
  double left0 = 0.0, left1 = 0.0, right0 = 0.0, right1 = 0.0;
};

/// TwoClassScan with unit weights, where every class weight is a count. The scan keeps two
/// integers (the samples moved left, and how many of them are of class 1) and derives the four
/// class counts from them and the node's counts; a count is an exact integer in double, so the
/// parts' class weights and scores are those of TwoClassScan over a row of ones. Positions are
/// compared by `Impurity`'s estimate (see `Splitter::scanBestSplit`).
template <typename Impurity>
class UnitTwoClassScan : public KeptTwoClassParts {
 public:
  /// `countLog2`: the splitter's table of c * log2(c) when the estimate reads it, else null.
  /// `runsAhead`: the splitter's `classRunsAhead()`.
  UnitTwoClassScan(const ClassificationSplitter& splitter_, const double* countLog2_,
                   const std::uint8_t* runsAhead_)
      : splitter(splitter_),
        labels(splitter_.labels.memptr()),
        countLog2(countLog2_),
        runsAhead(runsAhead_) {}

  void start(const NodeStats& node) {
    moved = movedOnes = 0;
    nodeZeros = nodeOnes = 0;
    if (!node.empty() && node[0].size() >= 1) nodeZeros = static_cast<std::int64_t>(node[0][0]);
    if (!node.empty() && node[0].size() >= 2) nodeOnes = static_cast<std::int64_t>(node[0][1]);
  }

  void proveRange(std::uint64_t end) const { requireIndex(splitter.labels, 0, end); }

  /// No branch on the label, which a noisy target makes unpredictable.
  void move(std::uint64_t i) {
    ++moved;
    movedOnes += labels[i] != 0 ? 1 : 0;
  }

  double scoreLeft(std::uint64_t, std::uint64_t) const {
    return Impurity::ofTwo(static_cast<double>(moved - movedOnes), static_cast<double>(movedOnes));
  }
  double scoreRight(std::uint64_t, std::uint64_t) const {
    return Impurity::ofTwo(static_cast<double>(nodeZeros - (moved - movedOnes)),
                           static_cast<double>(nodeOnes - movedOnes));
  }

  bool estimates() const { return countLog2 != nullptr || !Impurity::kReadsCountLog2; }
  double estimate(double, double) const { return estimateAfterRun(0, false); }

  /// Whether sample i is of class 1.
  bool classOfSample(std::uint64_t i) const { return labels[i] != 0; }
  /// The last position of a run of one class and finite values from position i on.
  std::uint64_t runEnd(std::uint64_t i) const { return i + runsAhead[i]; }
  /// The estimate at the position `count` samples further on, all of class `one` or 0.
  double estimateAfterRun(std::uint64_t count, bool one) const {
    const std::int64_t left = moved + static_cast<std::int64_t>(count);
    const std::int64_t leftOnes = movedOnes + (one ? static_cast<std::int64_t>(count) : 0);
    return Impurity::estimateTwo(left - leftOnes, leftOnes, nodeZeros - (left - leftOnes),
                                 nodeOnes - leftOnes, countLog2);
  }
  /// Moves the next `count` samples, all of class `one` or 0, to the left part.
  void moveRun(std::uint64_t count, bool one) {
    moved += static_cast<std::int64_t>(count);
    movedOnes += one ? static_cast<std::int64_t>(count) : 0;
  }
  double estimateMargin(std::uint64_t count) const { return Impurity::estimateMargin(count, 2, 1); }
  double bestScore(bool left, std::uint64_t, std::uint64_t) const {
    return left ? Impurity::ofTwo(best[0], best[1]) : Impurity::ofTwo(best[2], best[3]);
  }

  void keepBest() {
    keep(static_cast<double>(moved - movedOnes), static_cast<double>(movedOnes),
         static_cast<double>(nodeZeros - (moved - movedOnes)),
         static_cast<double>(nodeOnes - movedOnes));
  }

 private:
  const ClassificationSplitter& splitter;
  const unsigned long* labels;
  const double* countLog2;
  const std::uint8_t* runsAhead;
  std::int64_t nodeZeros = 0, nodeOnes = 0;  // the node's class counts
  std::int64_t moved = 0, movedOnes = 0;     // samples in the left part, and its class-1 count
};

/// Scores nodes by the Gini impurity summed over outputs.
class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::gini(stats);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override {
    return findBestSplitFlat<FlatGini>(candidate, minLeafSize);
  }
};

/// Scores nodes by the base-2 entropy summed over outputs.
class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::entropy(stats);
  }
  bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) override {
    return findBestSplitFlat<FlatEntropy>(candidate, minLeafSize);
  }
};

}  // namespace discretizers
