/*
 * Finds splits that lower the absolute error around weighted medians, without statistics that move
 * from sample to sample. The constructor sorts all positions by target once per output, and
 * ensureSegment later cuts that order into one segment per node, so a node is not sorted again.
 * findBestSplit groups the node's targets by value, sweeps it from both ends to fill two score
 * arrays, and hands these to the base class scan. Single ranges are answered by score and predict
 * through answerOf, which falls back to sorting a copy. The segments and scratch buffers are
 * shared by all calls and change during a search.
 */
#include "splitters/absolute_error_splitter.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "discretizers/radix_sort.hpp"

namespace discretizers {
namespace {

// Positions are stored as 32-bit numbers; ranges that end beyond this limit are rejected before
// any position is narrowed.
constexpr std::uint64_t kLargestPosition =
    static_cast<std::uint64_t>(std::numeric_limits<int>::max());

/// Moves the entries of `segment` that are below `split` to its front and the others after
/// them, each part keeping its order.
void partitionStably(std::uint32_t* segment, std::uint64_t length, std::uint64_t split,
                     std::vector<std::uint32_t>& scratch) {
  scratch.clear();
  std::uint64_t kept = 0;
  for (std::uint64_t t = 0; t < length; ++t) {
    const std::uint32_t position = segment[t];
    if (position < split) {
      // Writing in place is fine because kept never passes t, so an entry is overwritten only
      // after it has been read.
      segment[kept++] = position;
    } else {
      scratch.push_back(position);
    }
  }
  std::copy(scratch.begin(), scratch.end(), segment + kept);
}

/// The scan of `Splitter::scanBestSplit` over two precomputed score arrays.
class PrecomputedScan {
 public:
  PrecomputedScan(const std::vector<double>& left_, const std::vector<double>& right_,
                  std::uint64_t first_, NodeStats empty_)
      : left(left_), right(right_), first(first_), empty(std::move(empty_)) {}
  // This and the other empty hooks have nothing to update, since both score arrays are complete
  // before the scan starts.
  void start(const NodeStats&) {}
  void proveRange(std::uint64_t) const {}
  void move(std::uint64_t) {}
  // The left part is identified by its last position i and the right part by its first position c.
  // Both arrays are indexed from the node's start: in a node that begins at 10, the left part 10
  // ... 12 is read from left[2].
  double scoreLeft(std::uint64_t, std::uint64_t i) const { return left[i - first]; }
  double scoreRight(std::uint64_t c, std::uint64_t) const { return right[c - first]; }
  void keepBest() {}
  std::vector<NodeStats> bestPair() const { return {empty, empty}; }

 private:
  // References, not copies: the two vectors must outlive the scan and keep their contents while it
  // runs.
  const std::vector<double>& left;
  const std::vector<double>& right;
  std::uint64_t first;
  NodeStats empty;
};

}  // namespace

AbsoluteErrorSplitter::AbsoluteErrorSplitter(const arma::Row<float>& values_,
                                             const arma::Row<float>& weights_,
                                             const arma::Mat<float>& targets_)
    : Base(values_, weights_, targets_.n_rows),
      targets(targets_),
      numOutputs(targets_.n_rows),
      emptyStats(targets_.n_rows) {
  const std::uint64_t n = targets.n_cols;
  if (numOutputs > 0 && !hasUnitWeights && n != weights.n_elem) {
    throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
  }
  // Comes before the sort because the loop below narrows positions to 32 bits.
  if (numOutputs > 0) checkAbsoluteErrorSampleCount(n);
  byTarget.resize(numOutputs);
  for (std::uint64_t j = 0; j < numOutputs; ++j) {
    // The radix sort is stable, so equal targets stay in position order.
    const RadixSortedColumn sorted = radix_sort::sortColumn(targets.memptr() + j, numOutputs, n);
    std::vector<std::uint32_t>& order = byTarget[j];
    order.resize(n);
    for (std::uint64_t t = 0; t < sorted.finiteCount; ++t) {
      // The low 32 bits of a sorted key hold the position.
      order[t] = static_cast<std::uint32_t>(sorted.keyed[t] & 0xFFFFFFFFu);
    }
    // NaN targets (which training refuses) go last; their sums are NaN whatever their place.
    std::uint64_t t = sorted.finiteCount;
    for (std::uint64_t position : sorted.nonFinite)
      order[t++] = static_cast<std::uint32_t>(position);
  }
  // The whole data starts as a single segment. Without the test, n - 1 would wrap around for empty
  // data.
  if (n > 0) segments[0] = n - 1;
}

UnivariateSplitCandidate AbsoluteErrorSplitter::makeRoot() {
  const std::uint64_t n = targets.n_cols;
  UnivariateSplitCandidate root = rootRecord(n);
  // With no positions n - 1 wraps to the largest value, which score rejects as past the end, so
  // the impurity is 0.
  root.impurity = score(emptyStats, 0, n - 1);
  return root;
}

// Starts at the segment that contains the range and cuts off what lies outside it, in at most two
// passes. For segment 0 ... 9 and range 3 ... 6, the first cut at 3 leaves 3 ... 9 and the second
// at 7 leaves 3 ... 6.
bool AbsoluteErrorSplitter::ensureSegment(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint32_t> scratch;
  while (true) {
    // The segment holding `first` is the last one that begins at or before it, hence one step back
    // from upper_bound.
    auto it = segments.upper_bound(first);
    if (it == segments.begin()) return false;
    --it;
    const std::uint64_t segmentBegin = it->first;
    const std::uint64_t segmentEnd = it->second;
    // The range crosses a boundary that was already cut, or the end of the data. Segments are
    // never merged again, so it cannot become one.
    if (segmentEnd < last) return false;
    if (segmentBegin == first && segmentEnd == last) return true;
    // A child of the segment: its left part ends at `last`, or its right part starts at `first`.
    const std::uint64_t split = segmentBegin == first ? last + 1 : first;
    // One map describes the segments of every output, so all outputs must be cut at the same
    // split. The stable partition keeps each half in target order.
    for (std::vector<std::uint32_t>& order : byTarget) {
      partitionStably(order.data() + segmentBegin, segmentEnd - segmentBegin + 1, split, scratch);
    }
    // The split lies above segmentBegin and at most at segmentEnd, so both halves are non-empty
    // and the segments still cover every position once.
    it->second = split - 1;
    segments[split] = segmentEnd;
  }
}

RunningMedian::Answer AbsoluteErrorSplitter::rangeAnswer(std::uint64_t j,
                                                         const std::uint32_t* ordered,
                                                         std::uint64_t first, std::uint64_t last) {
  const double weight = rangeWeight(first, last);
  // Written as a negation so that a NaN weight also gives the empty answer.
  if (!(weight > 0.0)) return {};
  const std::uint64_t count = last - first + 1;
  ValueGroups groups;
  groups.reset(count);
  RunningMedian median(groups);
  std::uint64_t g = 0;
  for (std::uint64_t t = 0; t < count; ++t) {
    const std::uint32_t position = ordered[t];
    const float value = targets(j, position);
    // Equal neighbours in sorted order share a group: targets 1, 1, 3 get groups 0, 0, 1. A NaN
    // equals nothing and so opens its own group.
    if (t > 0 && !(value == groups.groups[g].value)) ++g;
    groups.groups[g].value = value;
    median.add(g, weightAt(position), static_cast<double>(value));
  }
  return median.answer(weight);
}

RunningMedian::Answer AbsoluteErrorSplitter::answerOf(std::uint64_t j, std::uint64_t first,
                                                      std::uint64_t last) {
  // Both ends must match: a segment that merely contains the range also holds positions outside
  // it. This lookup never cuts segments, so scoring leaves them as they are.
  auto it = segments.find(first);
  if (it != segments.end() && it->second == last) {
    return rangeAnswer(j, byTarget[j].data() + first, first, last);
  }
  // Not a node of the tree: a sorted copy of the range, ties by position as in byTarget.
  std::vector<std::uint32_t> ordered(last - first + 1);
  std::iota(ordered.begin(), ordered.end(), static_cast<std::uint32_t>(first));
  std::stable_sort(ordered.begin(), ordered.end(), [this, j](std::uint32_t a, std::uint32_t b) {
    return targets(j, a) < targets(j, b);
  });
  return rangeAnswer(j, ordered.data(), first, last);
}

double AbsoluteErrorSplitter::score(const NodeStats&, std::uint64_t first, std::uint64_t last) {
  if (last < first || last >= targets.n_cols || last > kLargestPosition) return 0.0;
  if (!hasUnitWeights && last >= weights.n_elem) return 0.0;
  double total = 0.0;
  for (std::uint64_t j = 0; j < numOutputs; ++j)
    total += answerOf(j, first, last).meanAbsoluteError;
  return total;
}

std::vector<float> AbsoluteErrorSplitter::predict(const UnivariateSplitCandidate& candidate) {
  std::vector<float> result(numOutputs, 0.0f);
  const std::uint64_t first = candidate.begin;
  const std::uint64_t last = candidate.end;
  if (last < first || last >= targets.n_cols || last > kLargestPosition) return result;
  if (!hasUnitWeights && last >= weights.n_elem) return result;
  // The result can be ignored: when the range is no segment, answerOf sorts a copy and the medians
  // are the same.
  ensureSegment(first, last);
  for (std::uint64_t j = 0; j < numOutputs; ++j) {
    result[j] = static_cast<float>(answerOf(j, first, last).median);
  }
  return result;
}

void AbsoluteErrorSplitter::groupNode(std::uint64_t j, const std::uint32_t* ordered,
                                      std::uint64_t first, std::uint64_t last) {
  const std::uint64_t count = last - first + 1;
  // Only ever grows, so entries past `count` may be left over from a larger node and must not be
  // read.
  if (groupOf.size() < count) groupOf.resize(count);
  // One group per distinct target, grown as values appear: few distinct targets keep the
  // groups small whatever the node's size.
  std::vector<ValueGroups::Group>& groups = valueGroups.groups;
  const float* target = targets.memptr();
  std::uint64_t g = 0;
  float previous = 0.0f;
  for (std::uint64_t t = 0; t < count; ++t) {
    const std::uint32_t position = ordered[t];
    // Armadillo stores matrices by column, so output j of a position lies at position * numOutputs
    // + j.
    const float value = target[position * numOutputs + j];
    if (t > 0 && !(value == previous)) ++g;
    if (g >= groups.size()) {
      // Doubles from at least 64 and stops at `count`, which is enough because a node has no more
      // groups than positions. For 1000 positions the sizes run 64, 128, 256, 512, 1000.
      groups.resize(std::min<std::uint64_t>(std::max<std::uint64_t>(2 * groups.size(), 64), count));
    }
    groups[g].value = value;
    previous = value;
    // The sweeps visit positions in data order, not target order, so each position needs its group
    // looked up directly.
    groupOf[position - first] = static_cast<std::uint32_t>(g);
  }
  groupCount = g + 1;
  // The groups are reused between outputs and nodes; sums left from an earlier sweep would distort
  // the next median.
  valueGroups.clearSums(groupCount);
}

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& candidate,
                                          std::uint64_t minLeafSize) {
  // The tests of the base search that come before any score, in its order.
  if (candidate.count / 2 < minLeafSize || candidate.weight <= 0.0) return false;
  const std::uint64_t first = candidate.begin;
  const std::uint64_t last = candidate.end;
  if (first + 1 > last) return false;
  // These checks cover the last index read, because the sweeps below go through raw pointers
  // without bounds checks.
  requireIndex(values, last);
  if (!hasUnitWeights) requireIndex(weights, last);
  if (numOutputs > 0) requireIndex(targets, numOutputs - 1, last);

  const std::uint64_t count = last - first + 1;
  // Zeroed for each node because the outputs add their deviations into the same entries.
  leftScores.assign(count, 0.0);
  rightScores.assign(count, 0.0);
  const bool isNode = ensureSegment(first, last);
  std::vector<std::uint32_t> copy;
  const float* target = targets.memptr();
  for (std::uint64_t j = 0; j < numOutputs; ++j) {
    const std::uint32_t* ordered = byTarget[j].data() + first;
    // A range that is no segment gets its own sorted copy, with ties by position as in byTarget,
    // so the grouping below sees the same order either way.
    if (!isNode) {
      copy.resize(count);
      std::iota(copy.begin(), copy.end(), static_cast<std::uint32_t>(first));
      std::stable_sort(copy.begin(), copy.end(), [&](std::uint32_t a, std::uint32_t b) {
        return target[a * numOutputs + j] < target[b * numOutputs + j];
      });
      ordered = copy.data();
    }
    groupNode(j, ordered, first, last);

    // The right parts c ... last, grown from the right end; then the left parts first ... i.
    {
      RunningMedian right(valueGroups);
      // Stops before `first`, since a right part starting there would leave the left part empty;
      // rightScores[0] stays 0.
      for (std::uint64_t c = last; c > first; --c) {
        right.add(groupOf[c - first], weightAt(c), static_cast<double>(target[c * numOutputs + j]));
        // The weight passed must cover exactly the positions added so far, here c ... last.
        // Summing over outputs matches what score returns for a single range.
        rightScores[c - first] += right.answer(rangeWeight(c, last)).meanAbsoluteError;
      }
    }
    // Both sweeps use the same groups. Without this reset the left sweep would start with the
    // weights of the right one.
    valueGroups.clearSums(groupCount);
    {
      RunningMedian left(valueGroups);
      // Mirrors the right sweep and leaves out `last`, so the right part keeps at least one
      // position.
      for (std::uint64_t i = first; i < last; ++i) {
        left.add(groupOf[i - first], weightAt(i), static_cast<double>(target[i * numOutputs + j]));
        leftScores[i - first] += left.answer(rangeWeight(first, i)).meanAbsoluteError;
      }
    }
  }
  // The scan only looks scores up; choosing among the split positions is left to scanBestSplit.
  PrecomputedScan scan(leftScores, rightScores, first, makeEmptyStats());
  return scanBestSplit(candidate, minLeafSize, scan);
}

}  // namespace discretizers
