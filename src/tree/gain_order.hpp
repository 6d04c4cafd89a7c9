#pragma once
#include <cmath>

namespace discretizers {

/// Strict weak order of doubles used to rank split candidates by gain: numbers ascending with
/// -0 == +0, a NaN with the sign bit set below every number, a NaN with the sign bit clear above
/// every number, and NaNs of one sign equivalent.
inline bool gainLess(double a, double b) {
  const int rankA = std::isnan(a) ? (std::signbit(a) ? -1 : 1) : 0;
  const int rankB = std::isnan(b) ? (std::signbit(b) ? -1 : 1) : 0;
  if (rankA != rankB) return rankA < rankB;
  if (rankA != 0) return false;  // two NaNs of the same sign
  return a < b;
}

}  // namespace discretizers
