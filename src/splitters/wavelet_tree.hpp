#pragma once
// Wavelet tree over one fixed array of float values with float weights. It answers, for any
// contiguous range of positions, weighted sums restricted to values of bounded rank, the
// weighted median and the weighted mean absolute deviation, each in O(log sigma) (sigma is the
// number of distinct values) without touching the elements of the range.
//
// Assumption: the values are finite. Training refuses NaN and infinite targets before a tree
// is built. A NaN value is kept out of the distinct values (so construction stays well defined)
// and is filed under rank 0; every sum that includes it is NaN and its answers mean nothing.
#include <armadillo>
#include <cstdint>
#include <memory>
#include <vector>

namespace discretizers {

/// Largest number of elements a tree holds: positions, ranks and counts are 32-bit signed.
inline constexpr std::uint64_t kMaxWaveletElements = 2147483647;

/// Refuses training sets that a wavelet tree cannot index: throws std::invalid_argument
/// "absolute_error supports at most 2147483647 training samples" when n > limit. The limit is a
/// parameter only so that the check can be exercised without allocating 2^31 elements.
void checkAbsoluteErrorSampleCount(std::uint64_t n, std::uint64_t limit = kMaxWaveletElements);

/// One node of the wavelet tree: the elements whose rank lies in `lo` ... `hi`, in array order,
/// with prefix sums over them. Node positions are 0-based indices into this node's elements.
///
/// An empty node (no elements, or `lo` > `hi`) keeps only `lo` and `hi`. A leaf (`lo` == `hi`)
/// keeps `prefixW` and `prefixWy` only. An inner node always has both children; element i goes
/// to position leftCount[i] of `left` when its rank is <= mid, else to i - leftCount[i] of
/// `right`, with mid = lo + (hi - lo) / 2.
struct WNode {
  /// One element while the tree is being built.
  struct Item {
    int rank;
    double weight;
    /// weight * value
    double weightedValue;
  };

  int lo = 0;
  int hi = -1;
  /// leftCount[i]: how many of the first i elements have rank <= mid (m + 1 entries).
  std::vector<int> leftCount;
  /// leftWeight[i]: weight of those of the first i elements that have rank <= mid.
  std::vector<double> leftWeight;
  /// prefixW[i]: weight of the first i elements.
  std::vector<double> prefixW;
  /// prefixWy[i]: weight * value of the first i elements.
  std::vector<double> prefixWy;
  std::unique_ptr<WNode> left;
  std::unique_ptr<WNode> right;

  /// Builds the subtree over m elements given as parallel lists (ranks must lie in lo ... hi).
  /// Throws std::invalid_argument when the lists differ in length or exceed 2^31 - 1 elements.
  WNode(const std::vector<int>& ranks, const std::vector<double>& weights,
        const std::vector<double>& weightedValues, int lo, int hi);

  /// Number of elements of this node.
  int size() const;
  bool isLeaf() const { return lo == hi; }

  /// Number of elements at node positions l ... r whose rank is <= a; 0 for r < l.
  int countLE(int l, int r, int a) const;
  /// Their total weight.
  double sumWLE(int l, int r, int a) const;
  /// Their total weight * value.
  double sumWyLE(int l, int r, int a) const;

  /// Maps node positions l ... r to the left child's positions (may come out empty: r < l).
  void mapLeft(int l, int r, int& outL, int& outR) const {
    // Indices are in range: 0 <= l <= r + 1 <= m is kept by every walk.
    outL = leftCount[static_cast<std::size_t>(l)];
    outR = leftCount[static_cast<std::size_t>(r) + 1] - 1;
  }
  /// Maps node positions l ... r to the right child's positions.
  void mapRight(int l, int r, int& outL, int& outR) const {
    outL = l - leftCount[static_cast<std::size_t>(l)];
    outR = r - leftCount[static_cast<std::size_t>(r) + 1];
  }

 private:
  friend class WaveletTreeMAE;
  WNode(int lo_, int hi_) : lo(lo_), hi(hi_) {}
  /// Builds the subtree over items[0 ... m - 1]; reorders them (stable partition, left part
  /// first) and uses scratch[0 ... m - 1] as working space, so that building a whole tree
  /// needs two buffers of n items besides the nodes themselves.
  static std::unique_ptr<WNode> build(Item* items, int m, int lo, int hi, Item* scratch);
  void fill(Item* items, int m, Item* scratch);
};

/// Owner of the root of a wavelet tree.
struct WaveletRangeAgg {
  std::unique_ptr<WNode> root;
  /// Largest rank that occurs (sigma - 1).
  int maxRank = -1;
};

/// Weighted median of a range with the sums that go with it; all zero when there is no answer.
struct MedianStats {
  double median = 0.0;
  /// Sum of weight * value over the elements whose value is < median.
  double sumWyBelow = 0.0;
  /// Sum of weight * value over the range.
  double sumWy = 0.0;
  int count = 0;
  /// Weighted mean absolute deviation from `median`.
  double mae = 0.0;
};

/// The (k + 1)-th smallest value of a range (by count); all zero when there is no answer.
struct QuantileResult {
  double value = 0.0;
  /// Sum of weight * value over the range's elements whose rank is <= that of `value`.
  double sumWyUpTo = 0.0;
  int k = 0;
  int count = 0;
};

/// Range queries over a fixed array of values with weights. Immutable after construction;
/// every query is read-only, allocates nothing and costs a bounded number of root-to-leaf walks
/// (O(log sigma)) plus binary searches in the distinct values.
///
/// All ranges are inclusive positions l ... r of the array. A range that is not `range_ok`, an
/// empty tree, or a range whose total weight is <= 0 never fails: the query returns its empty
/// answer (0, -1 or an all-zero record).
class WaveletTreeMAE {
 public:
  /// Builds the tree in O(n log sigma) time and memory. Throws std::invalid_argument
  /// "WaveletTreeMAE: weights length must match arr length" when the lengths differ, and the
  /// error of `checkAbsoluteErrorSampleCount` beyond 2^31 - 1 elements.
  WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights);

  WaveletTreeMAE(WaveletTreeMAE&&) noexcept = default;
  WaveletTreeMAE& operator=(WaveletTreeMAE&&) noexcept = default;
  WaveletTreeMAE(const WaveletTreeMAE&) = delete;
  WaveletTreeMAE& operator=(const WaveletTreeMAE&) = delete;

  /// 0 <= l <= r < n.
  bool range_ok(int l, int r) const;
  /// Index of the first distinct value >= x; sigma when there is none.
  int get_compressed_rank(float x) const;
  /// Largest rank whose value is < x; -1 when there is none.
  int last_rank_strict_lt(double x) const;
  /// Largest rank whose value is <= x; -1 when there is none.
  int last_rank_le(double x) const;

  /// Sum of weights over the range (O(1)).
  double sumW(int l, int r) const;
  /// Sum of weight * value over the range (O(1)).
  double sum_all(int l, int r) const;
  /// Sum of weights over the range's elements of rank <= a.
  double sumWLE(int l, int r, int a) const;
  /// Sum of weight * value over the range's elements of rank <= a.
  double sumWyLE(int l, int r, int a) const;
  /// Number of the range's elements of rank <= a.
  int countLE(int l, int r, int a) const;

  /// Smallest rank k whose cumulative weight over the range (ranks <= k) exceeds `target`
  /// strictly, for 0 <= target < the range's weight; with target = half that weight this is the
  /// weighted median's rank. One walk that trusts the target: for a target at or above the
  /// range's weight it ends at -1 or at a rank of the range, unchecked.
  int weightedMedianRank(int l, int r, double target) const;
  /// Sum of weight * |value - x| over the range divided by its weight; 0 when that weight <= 0.
  double mean_abs_error(int l, int r, double x) const;
  /// The (k + 1)-th smallest value of the range, 0 <= k < r - l + 1.
  QuantileResult quantile(int l, int r, int k) const;
  /// `mean_abs_error` about `quantile(l, r, k)`; 0 when the quantile has no answer.
  double mae_from_quantile(int l, int r, int k) const;
  /// Weighted median of the range with its mean absolute deviation. When the weight of the
  /// values below the median's rank equals half the range's weight (absolute tolerance 1e-12),
  /// the median is the midpoint between that value and the next smaller value of the range.
  MedianStats quantileStatsForMedian(int l, int r) const;

  /// Number of elements (n).
  int size() const { return numElements; }
  /// Number of distinct values (sigma).
  int distinctCount() const { return numDistinct; }
  /// The distinct values in ascending order; a value's rank is its index here. Of values that
  /// compare equal (-0.0 and +0.0), the one occurring first in the array is kept.
  const std::vector<float>& distinctValues() const { return sortedValues; }
  /// The root, or nullptr for an empty tree.
  const WNode* root() const { return agg ? agg->root.get() : nullptr; }

 private:
  /// Count, weight and weight * value of the range's elements of rank <= a, in one walk;
  /// all 0 for a < 0, an invalid range or an empty tree.
  void sumsLE(int l, int r, int a, int& count, double& w, double& wy) const;
  /// Rank of the j-th smallest (1-based) element of the range; -1 on an empty mapped range.
  int kthSmallestRank(int l, int r, int j) const;
  /// `mean_abs_error` for a valid range of weight W > 0; also hands out the weight * value of
  /// the elements below x, which the median statistics need.
  double meanAbsErrorAbout(int l, int r, double x, double W, double& wyBelow) const;

  int numDistinct = 0;
  int numElements = 0;
  std::vector<float> sortedValues;
  arma::Row<float> arr;
  std::vector<double> ys;
  std::vector<double> ws;
  std::vector<double> prefixWy;
  std::vector<double> prefixW;
  std::unique_ptr<WaveletRangeAgg> agg;
};

}  // namespace discretizers
