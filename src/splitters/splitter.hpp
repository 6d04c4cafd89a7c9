#pragma once
// The splitter core: node statistics, the best-threshold scan over a sorted range, children.
#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "discretizers/types.hpp"
#include "splitters/node_table.hpp"
#include "splitters/split_candidate.hpp"

namespace discretizers {

/// Whether a scan of `Splitter::scanBestSplit` offers a cheap estimate of the value positions
/// are compared by (see `scanBestSplit`).
template <typename Scan, typename = void>
struct OffersEstimate : std::false_type {};
template <typename Scan>
struct OffersEstimate<Scan, std::void_t<decltype(&Scan::estimate)>> : std::true_type {};

/// Whether a scan with estimates can also move a run of samples of one class at once and
/// estimate the position at the run's end (see `Splitter::forEachPositionSkippingRuns`).
template <typename Scan, typename = void>
struct MovesRuns : std::false_type {};
template <typename Scan>
struct MovesRuns<Scan, std::void_t<decltype(&Scan::moveRun)>> : std::true_type {};

/// A bounds-tested element read whose value is not needed: it throws Armadillo's
/// std::out_of_range "Mat::operator(): index out of bounds" when an index is outside.
template <typename Matrix, typename... Index>
inline void requireIndex(const Matrix& matrix, Index... index) {
  [[maybe_unused]] const auto& element = matrix(index...);
}

/// The weights row that stands for "every position weighs 1". A splitter built with this very
/// object (compared by address) reads no weights and keeps no weight prefix: the weight of
/// positions a ... b is then b - a + 1, exact in double, which is what the prefix of ones holds.
/// Training passes it when no sample weights are given, instead of a row of ones.
inline const arma::Row<float>& unitWeights() {
  static const arma::Row<float> none;
  return none;
}

/// Owns the statistics of every node of one univariate tree and searches a node (a range of
/// positions of the samples sorted by value) for its best threshold.
///
/// `values` and `weights` are non-owning references to rows in sorted order that must outlive
/// the splitter. What the statistics mean, how a sample moves between them, their impurity and
/// a node's prediction are left to the concrete splitters.
template <typename StatsT, typename Labels>
class Splitter {
 public:
  using NodeStatsT = std::vector<StatsT>;

  Splitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
           std::uint64_t numOutputs_)
      : values(values_),
        weights(weights_),
        numOutputs(numOutputs_),
        hasUnitWeights(&weights_ == &unitWeights()) {
    buildWeightPrefix();
  }
  virtual ~Splitter() = default;

  virtual UnivariateSplitCandidate makeRoot() = 0;
  virtual Labels predict(const UnivariateSplitCandidate& candidate) = 0;
  /// Criterion value of statistics describing positions first ... last.
  virtual double score(const NodeStatsT& stats, std::uint64_t first, std::uint64_t last) = 0;
  virtual double score(const UnivariateSplitCandidate& candidate) = 0;

  /// Searches the node for its best threshold. On success fills the split fields of
  /// `candidate`, records both parts' statistics and returns true; otherwise returns false and
  /// leaves `candidate` unchanged. Allocates nothing per scanned position: the two parts'
  /// statistics are updated in place and copied only when a position improves on the best.
  virtual bool findBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize) {
    NodeStatsT left = makeEmptyStats();
    NodeStatsT right = getStats(candidate);

    // count < 2 * minLeafSize, written so that a huge minLeafSize cannot wrap around. Only a
    // weight <= 0 stops the search: a NaN weight goes on, and its NaN scores replace the best.
    if (candidate.count / 2 < minLeafSize || candidate.weight <= 0.0) return false;
    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    if (begin + 1 > end) return false;
    // One bounds-tested read of the last position proves every position of the scan in range
    // (values, weights and the weight prefix), so the loop below uses unchecked access.
    [[maybe_unused]] const float& lastValue = values(end);
    if (!hasUnitWeights) requireIndex(weights, end);

    const double totalWeight = trainingWeight();
    UnivariateSplitCandidate result = candidate;
    NodeStatsT bestLeft;
    NodeStatsT bestRight;
    for (std::uint64_t c = begin + 1; c <= end; ++c) {
      const std::uint64_t i = c - 1;
      const float valueRight = values[c];
      const float valueLeft = values[i];
      if (!std::isfinite(static_cast<double>(valueRight))) break;
      // Every scanned sample moves, eligible position or not.
      moveSample(right, left, i);
      if (c - begin < minLeafSize) continue;
      const std::uint64_t rightCount = end + 1 - c;
      if (rightCount < minLeafSize) break;  // the right part only shrinks from here
      if (!std::isfinite(static_cast<double>(valueLeft))) {
        throw std::runtime_error("NaN value passed to findBestSplit");
      }
      // Neighbours closer than 1e-7 are never separated. The sum and the comparison are done
      // in single precision, with the float nearest to 1e-7.
      const float shifted = valueLeft + 1e-7f;
      if (!(valueRight > shifted)) continue;

      const double leftWeight = weightBetween(begin, c);
      const double rightWeight = weightBetween(c, end + 1);
      const double leftScore = score(left, begin, i);
      const double rightScore = score(right, c, end);
      const double value = -rightWeight * rightScore - leftScore * leftWeight;
      // Ties keep the leftmost position; a NaN value is not <= best and replaces it.
      if (value <= best) continue;

      writeSplit(result, valueLeft, valueRight, i, rightCount, leftWeight, rightWeight, leftScore,
                 rightScore, totalWeight);
      bestLeft = left;
      bestRight = right;
      best = value;
      found = true;
    }
    if (!found) return false;
    candidate = result;
    std::vector<NodeStatsT>& pair = bestSplitStats(begin, end);
    pair.clear();
    pair.push_back(std::move(bestLeft));
    pair.push_back(std::move(bestRight));
    return true;
  }

  /// Statistics of the node; a reference into the splitter's map.
  virtual NodeStatsT& getStats(const UnivariateSplitCandidate& candidate) {
    if (NodeStatsT* stats = nodeStats.find(candidate.begin, candidate.end)) return *stats;
    throw std::runtime_error("stats for the given split partition does not exist");
  }

  /// Statistics of a leaf as the discretizer reports them; by default those of `getStats`.
  virtual NodeStatsT leafStats(const UnivariateSplitCandidate& candidate) {
    return getStats(candidate);
  }

  /// Frees memory that only the scans of `findBestSplit` use; a later scan builds it again.
  virtual void releaseScanMemory() {}

  /// Statistics of an empty set of samples.
  virtual NodeStatsT makeEmptyStats() { return NodeStatsT(numOutputs, StatsT{0.0}); }

  /// Moves the sample at position `sample` from `from` to `to`.
  virtual void moveSample(NodeStatsT& from, NodeStatsT& to, std::uint64_t sample) = 0;

  /// The two children of a node whose best split has been found: right child first. The
  /// children take over the statistics of the split, and the node's own statistics, no longer
  /// read once it has children, are freed.
  std::vector<UnivariateSplitCandidate> makeChildren(const UnivariateSplitCandidate& candidate) {
    std::vector<NodeStatsT>* pair = bestSplitStats.find(candidate.begin, candidate.end);
    if (pair == nullptr || pair->size() != 2) {
      throw std::runtime_error("Cannot make children for a class that has not found a best split");
    }
    auto child = [&candidate](std::uint64_t begin, std::uint64_t end, std::uint64_t count,
                              double weight, double impurity, double upperBound) {
      UnivariateSplitCandidate node;
      node.depth = candidate.depth + 1;
      node.begin = begin;
      node.end = end;
      node.count = count;
      node.weight = weight;
      node.impurity = impurity;
      node.upperBound = upperBound;
      return node;
    };
    // The right part keeps the parent's upper edge; the left part ends at the threshold.
    const UnivariateSplitCandidate right =
        child(candidate.rightBegin, candidate.rightEnd, candidate.rightCount, candidate.rightWeight,
              candidate.rightImpurity, candidate.upperBound);
    const UnivariateSplitCandidate left =
        child(candidate.leftBegin, candidate.leftEnd, candidate.leftCount, candidate.leftWeight,
              candidate.leftImpurity, candidate.threshold);

    // Moved out before the table may grow (which would move the pair).
    NodeStatsT leftStats = std::move((*pair)[0]);
    NodeStatsT rightStats = std::move((*pair)[1]);
    bestSplitStats.erase(candidate.begin, candidate.end);
    nodeStats.erase(candidate.begin, candidate.end);
    nodeStats(left.begin, left.end) = std::move(leftStats);
    nodeStats(right.begin, right.end) = std::move(rightStats);
    return {right, left};
  }

  /// weightPrefix[i + 1] = weightPrefix[i] + weights[i], accumulated in double, and beside it
  /// the rounding errors of those additions (Neumaier's compensated summation). A node's weight
  /// is a difference of two prefixes, and a plain difference loses every weight that rounding
  /// swallowed in the prefixes: after a weight of 1e16, the prefixes of two further samples of
  /// weight 1 are both 1e16, and their difference 0. The difference of the errors gives those
  /// weights back. Where no addition rounds (unit or integer weights, for example) every error
  /// is 0 and the node weights are the plain differences. An addition whose sum is not finite
  /// records no error, so infinite and NaN weights give the plain differences as well. With
  /// unit weights nothing is stored (see `weightBetween`).
  void buildWeightPrefix() {
    if (hasUnitWeights) {
      weightPrefix.clear();
      weightPrefixError.clear();
      return;
    }
    const std::uint64_t n = weights.n_elem;
    weightPrefix.assign(n + 1, 0.0);
    weightPrefixError.assign(n + 1, 0.0);
    double sum = 0.0;
    double error = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(weights[i]);
      const double next = sum + w;
      if (std::isfinite(next)) {
        // The exact rounding error of sum + w, taken from the smaller operand's side.
        error += std::fabs(sum) >= std::fabs(w) ? (sum - next) + w : (w - next) + sum;
      }
      sum = next;
      weightPrefix[i + 1] = sum;
      weightPrefixError[i + 1] = error;
    }
  }

  /// Feature value of each position, ascending.
  const arma::Row<float>& values;
  /// Sample weight of each position.
  const arma::Row<float>& weights;
  /// Number of outputs (rows of the labels or targets).
  std::uint64_t numOutputs;
  /// Per node (begin, end) whose best split is known and not yet made, the statistics
  /// {left, right} of that split.
  NodeTable<std::vector<NodeStatsT>> bestSplitStats;
  /// Per node (begin, end) without children, its statistics.
  NodeTable<NodeStatsT> nodeStats;
  /// Cumulative weights, n + 1 entries starting at 0; empty with unit weights.
  std::vector<double> weightPrefix;
  /// The accumulated rounding errors of `weightPrefix`, entry by entry; empty with unit weights.
  std::vector<double> weightPrefixError;
  /// Built with `unitWeights()`: every position weighs 1.
  bool hasUnitWeights = false;

  /// Weight of the sample at position i (unchecked: callers have proven i < n).
  double weightAt(std::uint64_t i) const {
    return hasUnitWeights ? 1.0 : static_cast<double>(weights[i]);
  }
  /// Total weight of positions first ... end - 1, first <= end <= n (unchecked): the difference
  /// of the prefixes corrected by the difference of their rounding errors.
  double weightBetween(std::uint64_t first, std::uint64_t end) const {
    if (hasUnitWeights) return static_cast<double>(end - first);
    return (weightPrefix[end] - weightPrefix[first]) +
           (weightPrefixError[end] - weightPrefixError[first]);
  }
  /// Total training weight; 0 when there is no prefix.
  double trainingWeight() const {
    if (hasUnitWeights) return static_cast<double>(values.n_elem);
    return weightPrefix.empty() ? 0.0 : weightBetween(0, weightPrefix.size() - 1);
  }

  /// Writes the split at position `last` (the left part is begin ... last, the right part
  /// last + 1 ... end) into `split`, a copy of the node being split: threshold, both parts'
  /// ranges, counts, weights and impurities, and the gain weighted by the node's share.
  void writeSplit(UnivariateSplitCandidate& split, float valueLeft, float valueRight,
                  std::uint64_t last, std::uint64_t rightCount, double leftWeight,
                  double rightWeight, double leftScore, double rightScore,
                  double totalWeight) const {
    // The midpoint of two floats is exact in double; it can only equal the right value when
    // the two are adjacent in double, and then the left value is the threshold.
    double threshold = 0.5 * static_cast<double>(valueLeft) + 0.5 * static_cast<double>(valueRight);
    if (threshold == static_cast<double>(valueRight)) threshold = static_cast<double>(valueLeft);
    const std::uint64_t begin = split.begin;
    split.threshold = threshold;
    split.leftBegin = begin;
    split.leftEnd = last;
    split.rightBegin = last + 1;
    split.rightEnd = split.end;
    split.leftCount = last + 1 - begin;
    split.rightCount = rightCount;
    split.leftWeight = leftWeight;
    split.rightWeight = rightWeight;
    split.leftImpurity = leftScore;
    split.rightImpurity = rightScore;
    // A node of weight 0 (all weights zero) takes its share from the counts instead.
    const double nodeWeight = split.weight;
    const double share =
        (totalWeight > 0.0) ? nodeWeight / totalWeight
                            : static_cast<double>(split.count) / static_cast<double>(values.n_elem);
    split.gain = share * (split.impurity - (leftWeight / nodeWeight * leftScore +
                                            rightWeight / nodeWeight * rightScore));
  }

 protected:
  /// Creates the root record for positions 0 ... n - 1 with the given impurity.
  UnivariateSplitCandidate rootRecord(std::uint64_t n) const {
    UnivariateSplitCandidate root;
    root.upperBound = std::numeric_limits<double>::infinity();
    root.begin = 0;
    root.end = n - 1;  // wraps for n = 0, exactly as the unsigned range arithmetic implies
    root.count = n;
    if (hasUnitWeights) {
      requireIndex(values, n - 1);  // n = 0 fails as the prefix would
      root.weight = static_cast<double>(n);
    } else {
      static_cast<void>(weightPrefix.at(n));  // the bounds test of the prefix
      root.weight = weightBetween(0, n);
    }
    return root;
  }

  /// The best-threshold search of `findBestSplit`, run on a concrete scan type so that moving a
  /// sample and scoring both parts are inlined (no virtual call per position). `Scan` keeps the
  /// two parts' statistics in flat arrays and provides:
  ///   start(node statistics), move(i) (position i from the right part to the left part),
  ///   scoreLeft(begin, i), scoreRight(c, end), keepBest() (remember the current parts),
  ///   bestPair() (the remembered parts as {left, right} NodeStats).
  /// Every step, test and tie rule is that of the virtual search above, in the same order, and
  /// every double is computed by the same operations, so both searches give identical records.
  ///
  /// A scan may also offer an estimate (`estimates()`, `estimate(leftWeight, rightWeight)`,
  /// `estimateMargin(count)`, `bestScore(left, first, last)`): a value cheaper than the two
  /// parts' scores (fewer divisions, no logarithm) that differs from the compared value
  /// -rightWeight * rightScore - leftScore * leftWeight, as computed here, by a constant of the
  /// node plus at most `estimateMargin` either way. Positions are then compared by their
  /// estimates wherever those are more than two margins apart, which settles the comparison
  /// exactly as the compared values would; within two margins both compared values are
  /// computed (the best one's from its remembered parts) and compared as above. The chosen
  /// position, ties and NaN included, is therefore the plain search's, and so is its record.
  template <typename Scan>
  bool scanBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize, Scan& scan) {
    scan.start(getStats(candidate));
    if (candidate.count / 2 < minLeafSize || candidate.weight <= 0.0) return false;
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    if (begin + 1 > end) return false;
    // One bounds-tested read of the last position proves every position of the scan in range.
    [[maybe_unused]] const float& lastValue = values(end);
    if (!hasUnitWeights) requireIndex(weights, end);
    scan.proveRange(end);
    if constexpr (OffersEstimate<Scan>::value) {
      if (scan.estimates()) return scanByEstimate(candidate, minLeafSize, scan);
    }

    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    std::uint64_t bestI = 0;
    double bestLeftScore = 0.0, bestRightScore = 0.0;
    forEachEligiblePosition(candidate, minLeafSize, scan, [&](std::uint64_t i) {
      const double leftScore = scan.scoreLeft(begin, i);
      const double rightScore = scan.scoreRight(i + 1, end);
      const double value =
          -weightBetween(i + 1, end + 1) * rightScore - leftScore * weightBetween(begin, i + 1);
      // Ties keep the leftmost position; a NaN value is not <= best and replaces it.
      if (value <= best) return;
      // Only the best position is remembered; its record is written once after the scan.
      bestI = i;
      bestLeftScore = leftScore;
      bestRightScore = rightScore;
      scan.keepBest();
      best = value;
      found = true;
    });
    if (!found) return false;
    writeBestSplit(candidate, bestI, bestLeftScore, bestRightScore, scan);
    return true;
  }

  /// The state of `scanByEstimate`: `best` is the compared value of the best position so far,
  /// known only once a close call needed it (`bestKnown`); `lower` and `upper` are the best
  /// position's estimate less and plus two margins.
  struct EstimateSearch {
    double best = 0.0;
    /// The estimate of the last visited position, and that position.
    double lastEstimate = 0.0;
    std::uint64_t lastEstimateAt = ~std::uint64_t{0};
    /// The estimate of a position ahead (the far end of the run looked at last), and that
    /// position.
    double aheadEstimate = 0.0;
    std::uint64_t aheadAt = ~std::uint64_t{0};
    bool bestKnown = false;
    double lower = 0.0, upper = 0.0;
    bool found = false;
    std::uint64_t bestI = 0;
  };

  /// scanBestSplit's search by estimates (see there); its state is an `EstimateSearch`.
  template <typename Scan>
  bool scanByEstimate(UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize, Scan& scan) {
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    const double twoMargins = 2.0 * scan.estimateMargin(candidate.count);
    EstimateSearch search;
    // The visit is forced inline: for most positions it is one estimate and one comparison,
    // and a call per position cost as much as the estimate itself. Everything else (a close
    // call, a new best) is rare and stays out of line.
    const auto visit = [&](std::uint64_t i) __attribute__((always_inline)) {
      const double leftWeight = weightBetween(begin, i + 1);
      const double rightWeight = weightBetween(i + 1, end + 1);
      // A run's far end was estimated when the run was looked at: the same counts, the same
      // estimate.
      const double estimate =
          i == search.aheadAt ? search.aheadEstimate : scan.estimate(leftWeight, rightWeight);
      search.lastEstimate = estimate;
      search.lastEstimateAt = i;
      // Surely not above the best: the plain search skips it too.
      if (search.found && estimate < search.lower) return;
      considerByValue(search, i, begin, end, estimate, leftWeight, rightWeight, twoMargins, scan);
    };
    if constexpr (MovesRuns<Scan>::value) {
      forEachPositionSkippingRuns(candidate, minLeafSize, scan, search, twoMargins, visit);
    } else {
      forEachEligiblePosition(candidate, minLeafSize, scan, visit);
    }
    if (!search.found) return false;
    // The chosen position's scores, from its parts' statistics, as the plain search has them.
    writeBestSplit(candidate, search.bestI, scan.bestScore(true, begin, search.bestI),
                   scan.bestScore(false, search.bestI + 1, end), scan);
    return true;
  }

  /// forEachEligiblePosition for scans whose samples of one class can be moved as a run: it
  /// skips the positions inside a run of samples of one class that surely lose.
  ///
  /// Why it is exact. Moving the samples of a run one by one to the left part moves both
  /// parts' class weights along a line, and the compared value (minus each part's impurity
  /// times its weight, Gini or entropy) is convex along a line: inside the run it lies under
  /// the chord between the run's two end positions. An estimate is within one margin of the
  /// true value (plus the node's constant), so a position inside the run has an estimate of at
  /// most the chord of the ends' estimates plus two margins. A position whose estimate is
  /// surely below `lower`, or below the estimate of the run's end less two margins when that
  /// end will be visited, has a compared value below the best's or the end's: it cannot be the
  /// search's result, which is the leftmost position of largest compared value. One more
  /// margin covers the rounding of the chord. The skipped positions are a prefix of the
  /// run's inside (the chord rises) or a suffix (it falls); each run is looked at once.
  template <typename Scan, typename Visit>
  void forEachPositionSkippingRuns(const UnivariateSplitCandidate& candidate,
                                   std::uint64_t minLeafSize, Scan& scan, EstimateSearch& search,
                                   double twoMargins, Visit&& visit) const {
    const float* value = values.memptr();
    const std::uint64_t end = candidate.end;
    const double threeMargins = 1.5 * twoMargins;
    std::uint64_t lookedAtUpTo = candidate.begin;  // runs are looked at from lookedAtUpTo + 1 on
    // A suffix of a run's inside to skip once the scan reaches it: positions skipFrom ...
    // skipTo, all of class skipClass (none when skipFrom > skipTo).
    std::uint64_t skipFrom = 1, skipTo = 0;
    bool skipClass = false;
    forEachEligiblePosition(
        candidate, minLeafSize, scan, visit, [&](std::uint64_t c) __attribute__((always_inline)) {
          const std::uint64_t i = c - 1;
          if (c == skipFrom) {
            // Samples skipFrom ... skipTo move at once; the next turn moves sample skipTo + 1
            // and looks at the position after the skipped ones.
            scan.moveRun(skipTo + 1 - skipFrom, skipClass);
            c = skipTo + 1;
            skipFrom = 1;
            skipTo = 0;
            return c;
          }
          if (!search.found || c <= lookedAtUpTo) return c;
          // The run of samples c ... last of one class and finite values; `last` + 1 <= end, so
          // position `last` (the run's far end) belongs to this scan. Its inside positions are
          // c ... last - 1, worth a look when there is one at least: the far end's estimate is
          // kept for its visit.
          const bool runClass = scan.classOfSample(c);
          const std::uint64_t last = std::min(scan.runEnd(c), end - 1);
          lookedAtUpTo = last;
          if (last < c + 1) return c;
          const std::uint64_t length = last - i;  // samples moved from position i to `last`
          const double atEnd = scan.estimateAfterRun(length, runClass);
          search.aheadEstimate = atEnd;
          search.aheadAt = last;
          const double atStart =
              search.lastEstimateAt == i ? search.lastEstimate : scan.estimateAfterRun(0, runClass);
          // The far end is visited (and can beat the inside) when it passes the size and gap tests.
          const bool endVisited = end - last >= minLeafSize &&
                                  std::isfinite(static_cast<double>(value[last + 1])) &&
                                  value[last + 1] > value[last] + 1e-7f;
          double bar = search.lower;
          if (endVisited && atEnd - twoMargins > bar) bar = atEnd - twoMargins;
          // Inside position i + k (0 < k < length) is skipped when
          //   atStart + (atEnd - atStart) * k / length + threeMargins < bar.
          const double room = bar - threeMargins - atStart;
          const double rise = atEnd - atStart;
          std::uint64_t first = 1, final = 0;                // the k skipped
          if (!(room == room) || !(rise == rise)) return c;  // NaN: no skip
          if (rise <= 0.0) {
            if (room > 0.0) {
              first = 1;
              final = length - 1;
            } else if (rise < 0.0) {
              // k > room / rise * length (both negative): a suffix.
              const double bound = room / rise * static_cast<double>(length);
              if (bound < static_cast<double>(length - 1)) {
                first = static_cast<std::uint64_t>(std::floor(bound)) + 1;
                final = length - 1;
              }
            }
          } else if (room > 0.0) {
            // k < room / rise * length: a prefix.
            const double bound = room / rise * static_cast<double>(length);
            final = bound >= static_cast<double>(length)
                        ? length - 1
                        : static_cast<std::uint64_t>(std::ceil(bound)) - 1;
          }
          if (first > final) return c;
          if (first == 1) {
            scan.moveRun(final, runClass);  // samples c ... i + final
            c = i + final + 1;              // the next turn moves sample i + final + 1
          } else {
            // Position i + first - 1 is visited first; then samples i + first ... i + final move.
            skipFrom = i + first;
            skipTo = i + final;
            skipClass = runClass;
          }
          return c;
        });
  }

  /// A position of `scanByEstimate` that its estimate does not rule out: taken by its estimate
  /// when that is surely above the best, else settled by the compared values.
  template <typename Scan>
  __attribute__((noinline)) void considerByValue(EstimateSearch& search, std::uint64_t i,
                                                 std::uint64_t begin, std::uint64_t end,
                                                 double estimate, double leftWeight,
                                                 double rightWeight, double twoMargins,
                                                 Scan& scan) {
    bool takenByEstimate = true;
    // Not surely above the best: a close call, settled by the compared values. A NaN
    // estimate (or margin) lands here as well.
    if (search.found && !(estimate > search.upper)) {
      if (!search.bestKnown) {
        search.best =
            -weightBetween(search.bestI + 1, end + 1) *
                scan.bestScore(false, search.bestI + 1, end) -
            scan.bestScore(true, begin, search.bestI) * weightBetween(begin, search.bestI + 1);
      }
      const double value =
          -rightWeight * scan.scoreRight(i + 1, end) - scan.scoreLeft(begin, i) * leftWeight;
      if (value <= search.best) return;
      search.best = value;
      takenByEstimate = false;
    }
    search.bestKnown = !takenByEstimate;
    search.bestI = i;
    scan.keepBest();
    search.lower = estimate - twoMargins;
    search.upper = estimate + twoMargins;
    search.found = true;
  }

  /// Calls `visit(i)` for every position i of the candidate's range after which a threshold
  /// may fall (the left part ends at i), in ascending order, with the scan's parts moved up to
  /// i: both parts hold at least minLeafSize samples, the values on both sides are finite and
  /// more than 1e-7 apart. Every scanned sample moves, eligible position or not.
  template <typename Scan, typename Visit>
  void forEachEligiblePosition(const UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize,
                               Scan& scan, Visit&& visit) const {
    forEachEligiblePosition(
        candidate, minLeafSize, scan, visit,
        [](std::uint64_t c) __attribute__((always_inline)) { return c; });
  }

  /// The same, with `after(c)` called once the position c - 1 has passed the size tests (and
  /// been visited, when eligible): it returns the turn the scan goes on from, c or a later
  /// one whose samples before it it has moved itself.
  template <typename Scan, typename Visit, typename After>
  void forEachEligiblePosition(const UnivariateSplitCandidate& candidate, std::uint64_t minLeafSize,
                               Scan& scan, Visit&& visit, After&& after) const {
    const float* value = values.memptr();
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    for (std::uint64_t c = begin + 1; c <= end; ++c) {
      const std::uint64_t i = c - 1;
      const float valueRight = value[c];
      const float valueLeft = value[i];
      if (!std::isfinite(static_cast<double>(valueRight))) break;
      scan.move(i);
      if (c - begin < minLeafSize) continue;
      if (end + 1 - c < minLeafSize) break;  // the right part only shrinks from here
      if (!std::isfinite(static_cast<double>(valueLeft))) {
        throw std::runtime_error("NaN value passed to findBestSplit");
      }
      // Neighbours closer than 1e-7 are never separated. The sum and the comparison are done
      // in single precision, with the float nearest to 1e-7.
      const float shifted = valueLeft + 1e-7f;
      if (valueRight > shifted) visit(i);
      c = after(c);
    }
  }

  /// Writes the split after position `last` with the given scores, and keeps the scan's best
  /// parts as the children's statistics.
  template <typename Scan>
  void writeBestSplit(UnivariateSplitCandidate& candidate, std::uint64_t last, double leftScore,
                      double rightScore, const Scan& scan) {
    const std::uint64_t begin = candidate.begin;
    const std::uint64_t end = candidate.end;
    const float* value = values.memptr();
    writeSplit(candidate, value[last], value[last + 1], last, end - last,
               weightBetween(begin, last + 1), weightBetween(last + 1, end + 1), leftScore,
               rightScore, trainingWeight());
    bestSplitStats(begin, end) = scan.bestPair();
  }
};

}  // namespace discretizers
