#pragma once
// Shared value types of the discretizer core.
#include <vector>

namespace discretizers {

/// Statistics of one output: class weights, weighted target moments, or nothing.
using Stats = std::vector<double>;
/// Statistics of a set of samples, one `Stats` per output.
using NodeStats = std::vector<Stats>;

/// An impurity at or below this counts as zero, and a gain reaches `minGainSplit`
/// when gain + kEpsilon >= minGainSplit. It is the spacing of doubles at 1 (2^-52).
inline constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace discretizers
