#pragma once
// The exact search for the best partition of ordered pre-bins into contiguous bins.
#include "optimal/partition_problem.hpp"

namespace optimal {

/// Returns the partition of the pre-bins into contiguous bins that maximises the problem's
/// objective under every constraint, or the fallback of `PartitionResult` with
/// `feasible == false` when no partition meets them. Throws std::invalid_argument on bad input.
/// Pure function of its argument: safe to call from several threads at once.
///
/// `checkpoint`, when not empty, is called once per pre-bin row of the search (a few times per
/// millisecond on the largest problems); an exception it throws abandons the search and reaches
/// the caller unchanged.
PartitionResult optimalPartition(const PartitionProblem& problem,
                                 const Checkpoint& checkpoint = Checkpoint());

/// Most bytes the search's table takes for `nPreBins` pre-bins (every bin a state, as without a
/// minimum bin weight) under a bin limit `maxBins` (0: none); `linked`: a trend, a rate
/// difference or a p-value limit links adjacent bins; `twoPhases`: a peak or valley trend.
std::size_t searchBytes(std::size_t nPreBins, std::size_t maxBins, bool linked, bool twoPhases);

/// Objective of the partition given by `starts` (no constraint is checked).
double partitionObjective(const PartitionProblem& problem, const std::vector<std::size_t>& starts);

}  // namespace optimal
