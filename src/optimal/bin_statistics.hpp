#pragma once
// Target statistics of any run of consecutive pre-bins [i, j), read from prefix sums, and the
// additive objective term of such a run taken as one bin.
#include <cstddef>
#include <vector>

#include "optimal/information_value.hpp"
#include "optimal/partition_problem.hpp"

namespace optimal {

class BinStatistics {
 public:
  /// Checks the problem's columns (finite, weights >= 0) and builds the prefix sums.
  /// Throws std::invalid_argument on bad input.
  explicit BinStatistics(const PartitionProblem& problem);

  std::size_t size() const { return nPreBins_; }
  TargetKind kind() const { return kind_; }

  double weight(std::size_t i, std::size_t j) const;
  /// Binary: weight of non-events and of events; exactly 0 when no pre-bin of the run has any.
  double nonEvents(std::size_t i, std::size_t j) const;
  double events(std::size_t i, std::size_t j) const;
  /// Event rate (binary) or mean minus the mean of all pre-bins (real); 0 for multiclass.
  /// Only defined for a run of positive weight.
  double rate(std::size_t i, std::size_t j) const;

  /// Objective term of the run as one bin. Binary: its information-value term (see
  /// information_value.hpp; the totals are the whole table's, outside bins included). Real:
  /// S^2 / W of the centred sum. Multiclass: -W * impurity.
  double term(std::size_t i, std::size_t j) const;
  /// What the terms of a partition add to, besides their own sum, to give the objective: the
  /// outside bins' IV terms (binary), -S^2 / W of everything (real), W * impurity of
  /// everything (multiclass).
  double offset() const;

  /// p-value of the test that the adjacent bins [k, i) and [i, j) differ.
  double pvalue(std::size_t k, std::size_t i, std::size_t j) const;

 private:
  double column(std::size_t c, std::size_t i, std::size_t j) const;
  double impurityTerm(const double* classes, double weight) const;

  TargetKind kind_;
  Impurity impurity_;
  std::size_t nPreBins_;
  std::size_t nColumns_;  // columns of the prefix table
  // (nPreBins + 1) x nColumns_ prefix sums, compensated while accumulating. Binary: non-events,
  // events. Real: weight, W * d, M2 + W * d^2 with d the pre-bin's mean minus the overall mean.
  // Multiclass: the class weights.
  std::vector<double> prefix_;
  // Binary: prefix counts of pre-bins holding some non-events / some events.
  std::vector<std::size_t> withNonEvents_, withEvents_;
  // Binary totals of the regular pre-bins and of the outside bins.
  ClassTotals totals_;
  std::vector<double> outside_;
};

// Read for every state of the search: defined here so that they inline into its loops.
inline double BinStatistics::column(std::size_t c, std::size_t i, std::size_t j) const {
  return prefix_[j * nColumns_ + c] - prefix_[i * nColumns_ + c];
}

inline double BinStatistics::nonEvents(std::size_t i, std::size_t j) const {
  // Counted, not compared: a difference of prefix sums may leave a rounding residue.
  return withNonEvents_[j] == withNonEvents_[i] ? 0.0 : column(0, i, j);
}

inline double BinStatistics::events(std::size_t i, std::size_t j) const {
  return withEvents_[j] == withEvents_[i] ? 0.0 : column(1, i, j);
}

inline double BinStatistics::weight(std::size_t i, std::size_t j) const {
  switch (kind_) {
    case TargetKind::Binary:
      return nonEvents(i, j) + events(i, j);
    case TargetKind::Real:
      return column(0, i, j);
    case TargetKind::Multiclass:
      break;
  }
  double total = 0.0;
  for (std::size_t c = 0; c < nColumns_; ++c) total += column(c, i, j);
  return total;
}

inline double BinStatistics::rate(std::size_t i, std::size_t j) const {
  switch (kind_) {
    case TargetKind::Binary: {
      const double e = events(i, j);
      return e / (nonEvents(i, j) + e);
    }
    case TargetKind::Real:
      return column(1, i, j) / column(0, i, j);
    case TargetKind::Multiclass:
      break;
  }
  return 0.0;
}

}  // namespace optimal
