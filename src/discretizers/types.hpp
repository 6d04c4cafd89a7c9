#pragma once
// Shared value types of the discretizer core.
#include <functional>
#include <vector>

namespace discretizers {

/// Statistics of one output: class weights, weighted target moments, or nothing.
using Stats = std::vector<double>;
/// Statistics of a set of samples, one `Stats` per output.
using NodeStats = std::vector<Stats>;

/// Called by training between nodes of the tree (and, in categorical training, between the
/// candidate features of a node) so that a caller can abort a long training: it aborts by
/// throwing, and the exception passes through training unchanged. An empty checkpoint is never
/// called. The core attaches no meaning to it; a binding may, for example, check for signals.
using Checkpoint = std::function<void()>;

/// An impurity at or below this counts as zero, and a gain reaches `minGainSplit`
/// when gain + kEpsilon >= minGainSplit. It is the spacing of doubles at 1 (2^-52).
inline constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace discretizers
