#pragma once
// Weight of evidence and information value of one bin of a binary target, with the smoothing
// rule that every binary figure of the package follows. The Python twin, which the binning
// tables, the merge plans and the tests' oracles call, is `treebin._statistics.woe_and_iv`.
//
// The rule. Every bin's class weights are smoothed by adding kWoeSmoothing times the bin's own
// weight, split between the classes as the whole table's totals are:
//     n' = n + a * w * N / W,    e' = e + a * w * E / W,
// with n, e, w = n + e the bin's non-event, event and total weight, N, E, W = N + E the
// table's, a = kWoeSmoothing. The smoothed totals are then (1 + a) N and (1 + a) E, and with
// the bin's shares p = n / N, q = e / E and s = w / W:
//     WoE = ln((p + a s) / (q + a s)),    IV term = (p - q) * WoE / (1 + a).
// Why this rule:
//   - only ratios of weights enter: multiplying every weight by a constant changes nothing;
//   - the smoothing is linear in the bin's class weights, so the smoothed weights of two bins
//     add up to those of their union and the IV of a partition is a sum of per-bin terms over
//     fixed totals. Each term is a convex function of (n, e), homogeneous of degree one:
//     merging two bins never raises the IV, and merging two bins of one event rate (pure or
//     not) leaves it unchanged, so splitting a run of equal rates is never rewarded;
//   - the WoE is ln((r_n + a) / (r_e + a)) with r_n, r_e the bin's non-event and event rates
//     over the table's: a decreasing function of the bin's event rate alone, so the WoE of bins
//     whose rates follow a trend follows it too. A bin without events has the finite WoE
//     ln(1 + W / (a N)), a bin of events only -ln(1 + W / (a E)), whatever their weight;
//   - a bin at the table's event rate keeps WoE 0; elsewhere the WoE differs from the
//     unsmoothed ln(r_n / r_e) by less than a / min(r_n, r_e).
// A bin without weight has WoE 0 and IV 0. A table with one class only (N or E zero) carries
// no evidence: every WoE and IV is 0.
#include <cmath>

namespace optimal {

/// Share of a bin's own weight added to its class weights, split as the table's totals.
constexpr double kWoeSmoothing = 0.01;

/// The table's class totals, which every bin's shares are taken over.
struct ClassTotals {
  double nonEvents = 0.0;
  double events = 0.0;
  /// False for a table with one class only (or none): every WoE and IV term is 0.
  bool informative() const { return nonEvents > 0.0 && events > 0.0; }
};

/// WoE of a bin with `nonEvents` and `events` (smoothed as above).
inline double weightOfEvidence(double nonEvents, double events, const ClassTotals& totals) {
  if (!totals.informative() || !(nonEvents + events > 0.0)) return 0.0;
  const double p = nonEvents / totals.nonEvents;
  const double q = events / totals.events;
  const double s = kWoeSmoothing * (nonEvents + events) / (totals.nonEvents + totals.events);
  return std::log((p + s) / (q + s));
}

/// Information-value term of a bin with `nonEvents` and `events` (smoothed as above).
inline double informationValueTerm(double nonEvents, double events, const ClassTotals& totals) {
  if (!totals.informative() || !(nonEvents + events > 0.0)) return 0.0;
  const double p = nonEvents / totals.nonEvents;
  const double q = events / totals.events;
  const double s = kWoeSmoothing * (nonEvents + events) / (totals.nonEvents + totals.events);
  return (p - q) * std::log((p + s) / (q + s)) / (1.0 + kWoeSmoothing);
}

}  // namespace optimal
