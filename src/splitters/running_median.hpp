#pragma once
// A weighted median kept up to date while samples are added one at a time, with the weighted
// mean absolute deviation from it: the absolute-error scan's replacement for a range query per
// position.
#include <cmath>
#include <cstdint>
#include <vector>

namespace discretizers {

/// Targets of one node, grouped by value: group g holds every sample of the node whose target
/// is the g-th smallest distinct value (values that compare equal, -0.0 and +0.0 among them,
/// share a group). Built once per node scan from the node's samples in target order.
struct ValueGroups {
  /// Per group, the sums over the samples added so far.
  struct Group {
    double weight = 0.0;
    /// Sum of weight * target.
    double weightedValue = 0.0;
    std::uint32_t count = 0;
    /// The group's target value.
    float value = 0.0f;
  };
  std::vector<Group> groups;
  /// Bit g is set when group g holds at least one added sample (of any weight).
  std::vector<std::uint64_t> occupied;

  /// Empties every group and makes room for `size` of them; values are set by the caller.
  void reset(std::uint64_t size) {
    groups.assign(size, Group{});
    occupied.assign(size / 64 + 1, 0);
  }

  /// Empties the sums of the first `size` groups and the occupied bits; values stay.
  void clearSums(std::uint64_t size) {
    for (std::uint64_t g = 0; g < size; ++g) {
      groups[g].weight = 0.0;
      groups[g].weightedValue = 0.0;
      groups[g].count = 0;
    }
    occupied.assign(size / 64 + 1, 0);
  }

  /// First occupied group after g, or -1.
  std::int64_t nextOccupied(std::uint64_t g) const {
    std::uint64_t word = (g + 1) / 64;
    if (word >= occupied.size()) return -1;
    std::uint64_t bits = occupied[word] & (~std::uint64_t{0} << ((g + 1) % 64));
    while (bits == 0) {
      if (++word == occupied.size()) return -1;
      bits = occupied[word];
    }
    return static_cast<std::int64_t>(word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
  }

  /// Last occupied group before g, or -1.
  std::int64_t previousOccupied(std::uint64_t g) const {
    if (g == 0) return -1;
    std::uint64_t word = (g - 1) / 64;
    const unsigned shift = static_cast<unsigned>(63 - (g - 1) % 64);
    std::uint64_t bits = (occupied[word] << shift) >> shift;
    while (bits == 0) {
      if (word == 0) return -1;
      bits = occupied[--word];
    }
    return static_cast<std::int64_t>(word * 64 + 63 -
                                     static_cast<std::uint64_t>(__builtin_clzll(bits)));
  }
};

/// The weighted median of the samples added to `ValueGroups` so far, and their mean absolute
/// deviation from it. Samples are only ever added (a scan runs once from each end of the node),
/// so the median moves by a few occupied groups per sample and each answer costs O(1) amortised
/// instead of a walk down a tree.
///
/// The answers are those of the wavelet tree's `quantileStatsForMedian` over the same samples:
/// the median is the value of the smallest group whose cumulative weight exceeds half the total
/// (strictly); when the weight strictly below it equals half (within 1e-12, absolute) and some
/// sample lies below, it is the midpoint of that value and the largest value below. The
/// deviation is ((S - wyLE) + (wLT * m - wyLT) - m * wGT) / W with the sums over the values
/// below (LT), up to (LE) and above (GT) the median m, as the tree's `mean_abs_error` forms it.
class RunningMedian {
 public:
  explicit RunningMedian(ValueGroups& groups_) : groups(groups_) {}

  /// Adds one sample of group g.
  void add(std::uint64_t g, double weight, double target) {
    ValueGroups::Group& group = groups.groups[g];
    const double weightedValue = weight * target;
    group.weight += weight;
    group.weightedValue += weightedValue;
    group.count += 1;
    groups.occupied[g / 64] |= std::uint64_t{1} << (g % 64);
    totalWeightedValue += weightedValue;
    if (empty) {
      median = g;
      empty = false;
    } else if (g < median) {
      below += weight;
      belowWeightedValue += weightedValue;
      belowCount += 1;
    }
  }

  struct Answer {
    double median = 0.0;
    double meanAbsoluteError = 0.0;
  };

  /// Median and mean absolute deviation of the samples added so far, whose total weight is
  /// `weight` (the caller's prefix difference, as the tree takes it). Nothing (zeros) when the
  /// weight is not positive.
  Answer answer(double weight) {
    if (empty || !(weight > 0.0)) return {};
    const double half = weight * 0.5;
    // Down while the weight below the candidate already exceeds half ...
    while (below > half) {
      const std::int64_t previous = groups.previousOccupied(median);
      if (previous < 0) break;
      median = static_cast<std::uint64_t>(previous);
      const ValueGroups::Group& group = groups.groups[median];
      below -= group.weight;
      belowWeightedValue -= group.weightedValue;
      belowCount -= group.count;
    }
    // ... and up while the cumulative weight through it does not.
    while (below + groups.groups[median].weight <= half) {
      const std::int64_t next = groups.nextOccupied(median);
      if (next < 0) break;
      const ValueGroups::Group& group = groups.groups[median];
      below += group.weight;
      belowWeightedValue += group.weightedValue;
      belowCount += group.count;
      median = static_cast<std::uint64_t>(next);
    }

    const ValueGroups::Group& at = groups.groups[median];
    Answer result;
    result.median = at.value;
    bool midpoint = false;
    // The weight below equals half: the median lies midway between two values.
    if (belowCount > 0 && std::fabs(below - half) <= 1e-12) {
      const std::int64_t previous = groups.previousOccupied(median);
      if (previous >= 0) {
        result.median =
            (static_cast<double>(at.value) + static_cast<double>(groups.groups[previous].value)) *
            0.5;
        midpoint = true;
      }
    }
    // A midpoint lies strictly between two floats, so no value equals it: the values up to it
    // are those below it.
    const double weightLT = below;
    const double weightedLT = belowWeightedValue;
    const double weightedLE = midpoint ? belowWeightedValue : belowWeightedValue + at.weightedValue;
    const double weightLE = midpoint ? below : below + at.weight;
    const double weightGT = weight - weightLE;
    const double m = result.median;
    result.meanAbsoluteError =
        ((totalWeightedValue - weightedLE) + (weightLT * m - weightedLT) - m * weightGT) / weight;
    return result;
  }

 private:
  ValueGroups& groups;
  bool empty = true;
  /// The current median candidate (a group).
  std::uint64_t median = 0;
  /// Sums over the added samples of the groups below `median`.
  double below = 0.0;
  double belowWeightedValue = 0.0;
  std::uint64_t belowCount = 0;
  /// Sum of weight * target over every added sample.
  double totalWeightedValue = 0.0;
};

}  // namespace discretizers
