/*
 * Turns a table of per-pre-bin statistics into prefix sums once, so that any run [i, j) later
 * costs one subtraction per column. The constructor checks the input, fills prefix_ and, for a
 * binary target, completes totals_; term, offset and pvalue only read that state. The partition
 * search adds term over its bins and offset once, and asks pvalue about neighbouring bins. What a
 * column means depends on kind_, so each of these methods branches on it first.
 */
#include "optimal/bin_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "optimal/significance.hpp"
#include "splitters/impurity_terms.hpp"

namespace optimal {
namespace {

/// Neumaier's compensated running sum: prefix sums of many pre-bins keep their last digits.
struct CompensatedSum {
  double sum = 0.0;
  // Low-order parts that rounding dropped from `sum`, kept apart until value() adds them back.
  double compensation = 0.0;
  void add(double value) {
    const double t = sum + value;
    // The larger operand is subtracted first, which recovers what t lost. Adding 1, 1e100, 1,
    // -1e100 leaves sum 0 and compensation 2, so value() gives 2.
    compensation += std::fabs(sum) >= std::fabs(value) ? (sum - t) + value : (value - t) + sum;
    sum = t;
  }
  double value() const { return sum + compensation; }
};

void requireFiniteNonNegative(double value, const char* what) {
  // The isfinite test is what stops NaN: `value < 0.0` is false for it.
  if (!std::isfinite(value) || value < 0.0) {
    throw std::invalid_argument(std::string(what) + " must be finite and non-negative");
  }
}

}  // namespace

BinStatistics::BinStatistics(const PartitionProblem& problem)
    : kind_(problem.kind), impurity_(problem.impurity), nPreBins_(problem.nPreBins) {
  const std::size_t k = nPreBins_;
  const std::size_t given = problem.nColumns;
  // Must precede the loops, which index `in` unchecked, row by row: column c of pre-bin b is in[b
  // * given + c].
  if (problem.columns.size() != k * given) {
    throw std::invalid_argument("columns must hold nPreBins x nColumns values");
  }
  const double* in = problem.columns.data();
  switch (kind_) {
    case TargetKind::Binary: {
      if (given != 2) throw std::invalid_argument("a binary target needs 2 columns");
      nColumns_ = 2;
      // One entry more than pre-bins, so a run's count is entry j minus entry i. Flags 1, 0, 1
      // give 0, 1, 1, 2, and the run [1, 2) counts 1 - 1 = 0.
      withNonEvents_.assign(k + 1, 0);
      withEvents_.assign(k + 1, 0);
      for (std::size_t b = 0; b < k; ++b) {
        requireFiniteNonNegative(in[2 * b], "non-event weights");
        requireFiniteNonNegative(in[2 * b + 1], "event weights");
        const bool hasNonEvents = in[2 * b] > 0.0;
        const bool hasEvents = in[2 * b + 1] > 0.0;
        withNonEvents_[b + 1] = withNonEvents_[b] + hasNonEvents;
        withEvents_[b + 1] = withEvents_[b] + hasEvents;
      }
      if (problem.outsideBins.size() % 2 != 0) {
        throw std::invalid_argument("outside bins come as (non-event, event) pairs");
      }
      outside_ = problem.outsideBins;
      for (std::size_t b = 0; b < outside_.size(); b += 2) {
        requireFiniteNonNegative(outside_[b], "outside non-event weights");
        requireFiniteNonNegative(outside_[b + 1], "outside event weights");
        // Only the outside share of the totals; the regular pre-bins are added once their prefix
        // sums exist.
        totals_.nonEvents += outside_[b];
        totals_.events += outside_[b + 1];
      }
      break;
    }
    case TargetKind::Real: {
      if (given != 3) throw std::invalid_argument("a real target needs 3 columns");
      nColumns_ = 3;
      break;
    }
    case TargetKind::Multiclass: {
      if (given < 2) throw std::invalid_argument("several classes need at least 2 columns");
      nColumns_ = given;
      break;
    }
  }

  // Row 0 stays zero, so a run starting at pre-bin 0 needs no special case.
  prefix_.assign((k + 1) * nColumns_, 0.0);
  std::vector<CompensatedSum> running(nColumns_);
  if (kind_ == TargetKind::Real) {
    // Moments about the overall mean: S^2 / W of a run then compares centred sums and loses
    // nothing to the common part of the targets.
    CompensatedSum weight, sum;
    // A pass of its own, because the overall mean must be known before any pre-bin can be centred.
    for (std::size_t b = 0; b < k; ++b) {
      const double w = in[3 * b];
      requireFiniteNonNegative(w, "weights");
      if (!std::isfinite(in[3 * b + 1]) || !std::isfinite(in[3 * b + 2])) {
        throw std::invalid_argument("target sums must be finite");
      }
      weight.add(w);
      sum.add(in[3 * b + 1]);
    }
    const double mean = weight.value() > 0.0 ? sum.value() / weight.value() : 0.0;
    for (std::size_t b = 0; b < k; ++b) {
      const double w = in[3 * b];
      double centred = 0.0;
      double squares = 0.0;
      // A pre-bin without weight has no mean and adds nothing.
      if (w > 0.0) {
        const double own = in[3 * b + 1] / w;
        // M2 of the pre-bin about its own mean; cancellation here is bounded by the caller's
        // offset, and a negative rounding residue is clamped.
        const double m2 = std::max(0.0, in[3 * b + 2] - in[3 * b + 1] * own);
        // Moves the moments to the overall mean. Targets 2 and 4 of weight 1 come in as (2, 6,
        // 20): own = 3, m2 = 2; with mean 1, d = 2, centred = 4 and squares = 2 + 2 * 4 = 10.
        const double d = own - mean;
        centred = w * d;
        squares = m2 + w * d * d;
      }
      running[0].add(w);
      running[1].add(centred);
      running[2].add(squares);
      for (std::size_t c = 0; c < 3; ++c) prefix_[(b + 1) * 3 + c] = running[c].value();
    }
  } else {
    for (std::size_t b = 0; b < k; ++b) {
      for (std::size_t c = 0; c < nColumns_; ++c) {
        const double v = in[b * nColumns_ + c];
        requireFiniteNonNegative(v, "class weights");
        running[c].add(v);
        prefix_[(b + 1) * nColumns_ + c] = running[c].value();
      }
    }
  }
  if (kind_ == TargetKind::Binary) {
    totals_.nonEvents += prefix_[k * 2];
    totals_.events += prefix_[k * 2 + 1];
  }
}

double BinStatistics::impurityTerm(const double* classes, double weight) const {
  // Written as a negation so that NaN and a negative rounding residue return 0 as well as zero
  // weight.
  if (!(weight > 0.0)) return 0.0;
  // W times the Gini impurity or the entropy in bits, as the tree's criterion counts them.
  return impurity_ == Impurity::Gini ? discretizers::weightedGini(classes, nColumns_, weight)
                                     : discretizers::weightedEntropy(classes, nColumns_, weight);
}

double BinStatistics::term(std::size_t i, std::size_t j) const {
  switch (kind_) {
    case TargetKind::Binary:
      return informationValueTerm(nonEvents(i, j), events(i, j), totals_);
    case TargetKind::Real: {
      const double w = column(0, i, j);
      if (!(w > 0.0)) return 0.0;
      const double s = column(1, i, j);
      return s * s / w;
    }
    case TargetKind::Multiclass:
      break;
  }
  // Multiclass only. The class weights are gathered into one array for the impurity, which is
  // negated because the search maximises.
  std::vector<double> classes(nColumns_);
  for (std::size_t c = 0; c < nColumns_; ++c) classes[c] = column(c, i, j);
  return -impurityTerm(classes.data(), weight(i, j));
}

double BinStatistics::offset() const {
  switch (kind_) {
    case TargetKind::Binary: {
      double total = 0.0;
      for (std::size_t b = 0; b < outside_.size(); b += 2) {
        total += informationValueTerm(outside_[b], outside_[b + 1], totals_);
      }
      return total;
    }
    case TargetKind::Real:
      // Cancels the term of the single bin [0, nPreBins_), so the unsplit partition scores 0 and
      // others score their gain over it.
      return -term(0, nPreBins_);
    case TargetKind::Multiclass:
      break;
  }
  return -term(0, nPreBins_);
}

// Here k is the start of the left bin, with k < i < j. For a real target both bins need positive
// weight, since the code divides by it.
double BinStatistics::pvalue(std::size_t k, std::size_t i, std::size_t j) const {
  switch (kind_) {
    case TargetKind::Binary:
      return significance::twoProportionPvalue(nonEvents(k, i), events(k, i), nonEvents(i, j),
                                               events(i, j));
    case TargetKind::Real: {
      const double w1 = column(0, k, i);
      const double w2 = column(0, i, j);
      const double s1 = column(1, k, i);
      const double s2 = column(1, i, j);
      // Brings the squares back from the overall mean to the bin's own: with weight 2, centred sum
      // 4 and squares 10, 10 - 16 / 2 = 2.
      const double q1 = column(2, k, i) - s1 * s1 / w1;
      const double q2 = column(2, i, j) - s2 * s2 / w2;
      return significance::welchPvalue(w1, s1 / w1, q1, w2, s2 / w2, q2);
    }
    case TargetKind::Multiclass:
      break;
  }
  std::vector<double> left(nColumns_), right(nColumns_);
  for (std::size_t c = 0; c < nColumns_; ++c) {
    left[c] = column(c, k, i);
    right[c] = column(c, i, j);
  }
  return significance::chiSquarePvalue(left.data(), right.data(), nColumns_);
}

}  // namespace optimal
