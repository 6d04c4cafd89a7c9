#pragma once
// Two independent divisions issued as one two-lane instruction.
//
// The estimates of the scans divide both parts' sums by both parts' weights at every position,
// and those two divisions are most of a scan's time. Each lane of a vector division is an IEEE
// division, so the quotients are exactly the scalar ones; the vector only halves the number of
// divider passes (SSE2, which every x86-64 processor has; other targets split it back into two
// scalar divisions).

namespace discretizers {

/// a / b + c / d, each quotient correctly rounded, summed in that order.
inline double sumOfQuotients(double a, double b, double c, double d) {
  typedef double Pair __attribute__((vector_size(16)));
  const Pair numerators = {a, c};
  const Pair denominators = {b, d};
  const Pair quotients = numerators / denominators;
  return quotients[0] + quotients[1];
}

}  // namespace discretizers
