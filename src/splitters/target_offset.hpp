#pragma once
// Squared-error moments taken about one target value of the training set.
//
// The variance of a node comes from its moments S1 = sum w*y and S2 = sum w*y*y as
// (S2 - 2 m S1 + W m^2) / W. When the targets share an offset that is large against their spread
// (1e7 + a step of 8, say) the terms are huge and nearly equal, their difference is rounding
// noise, and a clean signal is lost, or a constant target looks impure. The squared-error
// splitters therefore accumulate the moments of y - c, with c one target value of the training
// set per output: the variance does not depend on c in exact arithmetic, and a constant target
// gives exactly 0. Predictions and reported statistics are given back in the units of the targets.
//
// Where the targets' magnitude is within kSpreadFactor times their range (targets on both sides
// of 0, for example), a shift could win at most a few bits against cancellation, so c is 0 for
// such an output: the moments, and every result, are bit for bit those of the unshifted sums.
#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <vector>

#include "discretizers/types.hpp"

namespace discretizers::target_offset {

/// Largest ratio of an output's target magnitude to its range for which it is not shifted.
inline constexpr double kSpreadFactor = 16.0;

/// Per output, the value the moments are taken about: the target of the first column when the
/// targets' largest magnitude exceeds kSpreadFactor times their range (so all of them share one
/// sign and a large common part), otherwise 0. All 0 without columns.
inline std::vector<double> offsetsFor(const arma::Mat<float>& targets) {
  std::vector<double> offsets(targets.n_rows, 0.0);
  if (targets.n_cols == 0) return offsets;
  for (arma::uword j = 0; j < targets.n_rows; ++j) {
    double lowest = static_cast<double>(targets(j, 0));
    double highest = lowest;
    for (arma::uword s = 1; s < targets.n_cols; ++s) {
      const double y = static_cast<double>(targets(j, s));
      lowest = std::min(lowest, y);
      highest = std::max(highest, y);
    }
    const double magnitude = std::max(std::fabs(lowest), std::fabs(highest));
    if (magnitude > kSpreadFactor * (highest - lowest)) {
      offsets[j] = static_cast<double>(targets(j, 0));
    }
  }
  return offsets;
}

/// Weighted mean of the targets from the shifted first moment of a set of weight `weight`.
inline double mean(double shiftedS1, double offset, double weight) {
  return offset + shiftedS1 / weight;
}

/// {S1, S2} of the targets themselves from {S1, S2} of y - c and the set's weight:
/// S1 = S1' + c W and S2 = S2' + c (2 S1' + c W). Statistics of another shape are returned as
/// they are.
inline Stats unshifted(const Stats& shifted, double offset, double weight) {
  if (shifted.size() != 2) return shifted;
  const double s1 = shifted[0];
  const double s2 = shifted[1];
  return Stats{s1 + offset * weight, s2 + offset * ((s1 + s1) + offset * weight)};
}

}  // namespace discretizers::target_offset
