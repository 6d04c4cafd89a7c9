#include "splitters/wavelet_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace discretizers {

void checkAbsoluteErrorSampleCount(std::uint64_t n, std::uint64_t limit) {
  if (n > limit) {
    throw std::invalid_argument("absolute_error supports at most 2147483647 training samples");
  }
}

namespace {

// A walk visits one node per level. Ranks are 32-bit, so a tree has at most 33 levels.
constexpr int kMaxWalk = 64;

int midOf(int lo, int hi) {
  // Widened so that no rank interval of 32-bit ints can overflow the difference.
  return static_cast<int>(lo + (static_cast<long long>(hi) - lo) / 2);
}

struct Partial {
  int count;
  double w;
  double wy;
};

// Sums of node positions l ... r taken whole (the caller guarantees 0 <= l, r < m or r < l).
Partial wholeRange(const WNode* node, int l, int r) {
  if (node == nullptr || r < l || node->prefixW.empty()) return {0, 0.0, 0.0};
  const std::size_t a = static_cast<std::size_t>(l);
  const std::size_t b = static_cast<std::size_t>(r) + 1;
  return {r - l + 1, node->prefixW[b] - node->prefixW[a], node->prefixWy[b] - node->prefixWy[a]};
}

// Count, weight and weight * value of node positions l ... r with rank <= a. One path: at an
// inner node either the left child lies wholly at or below a (taken from its prefix sums) and
// the walk goes right, or the right child lies wholly above a and the walk goes left.
// The partial sums are added innermost first, left part + rest, which is the association of
// the recursive definition (sum of left query and right query), so results do not depend on
// the walk being iterative.
void walkLE(const WNode* node, int l, int r, int a, int& count, double& w, double& wy) {
  Partial parts[kMaxWalk];
  int np = 0;
  while (node != nullptr && np < kMaxWalk) {
    if (r < l || a < node->lo || node->prefixW.empty()) break;
    if (a >= node->hi) {
      parts[np++] = wholeRange(node, l, r);
      break;
    }
    // Here lo <= a < hi, so the node is inner and has both children.
    int ll, lr, rl, rr;
    node->mapLeft(l, r, ll, lr);
    node->mapRight(l, r, rl, rr);
    if (a >= midOf(node->lo, node->hi)) {
      parts[np++] = wholeRange(node->left.get(), ll, lr);
      node = node->right.get();
      l = rl;
      r = rr;
    } else {
      node = node->left.get();
      l = ll;
      r = lr;
    }
  }
  int c = 0;
  double sw = 0.0;
  double swy = 0.0;
  for (int i = np - 1; i >= 0; --i) {
    c = parts[i].count + c;
    sw = parts[i].w + sw;
    swy = parts[i].wy + swy;
  }
  count = c;
  w = sw;
  wy = swy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WNode

WNode::WNode(const std::vector<int>& ranks, const std::vector<double>& weights,
             const std::vector<double>& weightedValues, int lo_, int hi_)
    : lo(lo_), hi(hi_) {
  if (weights.size() != ranks.size() || weightedValues.size() != ranks.size()) {
    throw std::invalid_argument(
        "WNode: ranks, weights and weighted values must have equal lengths");
  }
  checkAbsoluteErrorSampleCount(ranks.size());
  const int m = static_cast<int>(ranks.size());
  std::vector<Item> items(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i)
    items[i] = {ranks[i], weights[i], weightedValues[i]};
  std::vector<Item> scratch(ranks.size());
  fill(items.data(), m, scratch.data());
}

std::unique_ptr<WNode> WNode::build(Item* items, int m, int lo, int hi, Item* scratch) {
  std::unique_ptr<WNode> node(new WNode(lo, hi));
  node->fill(items, m, scratch);
  return node;
}

void WNode::fill(Item* items, int m, Item* scratch) {
  if (m <= 0 || lo > hi) return;
  const std::size_t size = static_cast<std::size_t>(m);
  prefixW.assign(size + 1, 0.0);
  prefixWy.assign(size + 1, 0.0);
  // Unchecked indexing: i < m and every array has m + 1 entries.
  for (std::size_t i = 0; i < size; ++i) {
    prefixW[i + 1] = prefixW[i] + items[i].weight;
    prefixWy[i + 1] = prefixWy[i] + items[i].weightedValue;
  }
  if (lo == hi) return;

  const int mid = midOf(lo, hi);
  leftCount.assign(size + 1, 0);
  leftWeight.assign(size + 1, 0.0);
  for (std::size_t i = 0; i < size; ++i) {
    const bool goesLeft = items[i].rank <= mid;
    leftCount[i + 1] = leftCount[i] + (goesLeft ? 1 : 0);
    leftWeight[i + 1] = leftWeight[i] + (goesLeft ? items[i].weight : 0.0);
  }

  // Stable partition, left part first: left items are compacted forwards in place (the write
  // index never passes the read index), right items wait in the scratch buffer.
  std::size_t nl = 0;
  std::size_t nr = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (items[i].rank <= mid) {
      items[nl++] = items[i];
    } else {
      scratch[nr++] = items[i];
    }
  }
  std::copy(scratch, scratch + nr, items + nl);

  left = build(items, static_cast<int>(nl), lo, mid, scratch);
  right = build(items + nl, static_cast<int>(nr), mid + 1, hi, scratch);
}

int WNode::size() const { return prefixW.empty() ? 0 : static_cast<int>(prefixW.size() - 1); }

int WNode::countLE(int l, int r, int a) const {
  if (l < 0 || r >= size()) return 0;
  int c;
  double w, wy;
  walkLE(this, l, r, a, c, w, wy);
  return c;
}

double WNode::sumWLE(int l, int r, int a) const {
  if (l < 0 || r >= size()) return 0.0;
  int c;
  double w, wy;
  walkLE(this, l, r, a, c, w, wy);
  return w;
}

double WNode::sumWyLE(int l, int r, int a) const {
  if (l < 0 || r >= size()) return 0.0;
  int c;
  double w, wy;
  walkLE(this, l, r, a, c, w, wy);
  return wy;
}

// ---------------------------------------------------------------------------------------------
// WaveletTreeMAE

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& values, const arma::Row<float>& weights) {
  if (weights.n_elem != values.n_elem) {
    throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
  }
  checkAbsoluteErrorSampleCount(values.n_elem);
  arr = values;
  const std::size_t n = arr.n_elem;
  numElements = static_cast<int>(n);

  // Unchecked access in the loops below: every index is below n, the length of both rows.
  const float* v = arr.memptr();
  const float* wt = weights.memptr();
  ys.resize(n);
  ws.resize(n);
  prefixWy.assign(n + 1, 0.0);
  prefixW.assign(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    ys[i] = static_cast<double>(v[i]);
    ws[i] = static_cast<double>(wt[i]);
    prefixWy[i + 1] = ws[i] * ys[i] + prefixWy[i];
    prefixW[i + 1] = prefixW[i] + ws[i];
  }

  // Distinct values. A stable sort keeps array order among values that compare equal, so of
  // -0.0 and +0.0 the first occurring one survives `unique`. NaN is left out: it has no place
  // in the order and would make the sort undefined.
  sortedValues.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(v[i])) sortedValues.push_back(v[i]);
  }
  std::stable_sort(sortedValues.begin(), sortedValues.end());
  sortedValues.erase(std::unique(sortedValues.begin(), sortedValues.end()), sortedValues.end());
  sortedValues.shrink_to_fit();
  numDistinct = static_cast<int>(sortedValues.size());

  if (n == 0 || numDistinct == 0) return;

  std::vector<WNode::Item> items(n);
  int maxRank = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int rank = std::min(std::max(get_compressed_rank(v[i]), 0), numDistinct - 1);
    maxRank = std::max(maxRank, rank);
    items[i] = {rank, ws[i], ws[i] * ys[i]};
  }
  std::vector<WNode::Item> scratch(n);
  agg = std::make_unique<WaveletRangeAgg>();
  agg->maxRank = maxRank;
  agg->root = WNode::build(items.data(), numElements, 0, maxRank, scratch.data());
}

bool WaveletTreeMAE::range_ok(int l, int r) const { return 0 <= l && l <= r && r < numElements; }

int WaveletTreeMAE::get_compressed_rank(float x) const {
  return static_cast<int>(std::lower_bound(sortedValues.begin(), sortedValues.end(), x) -
                          sortedValues.begin());
}

int WaveletTreeMAE::last_rank_strict_lt(double x) const {
  const auto it =
      std::lower_bound(sortedValues.begin(), sortedValues.end(), x,
                       [](float v, double bound) { return static_cast<double>(v) < bound; });
  return static_cast<int>(it - sortedValues.begin()) - 1;
}

int WaveletTreeMAE::last_rank_le(double x) const {
  const auto it =
      std::upper_bound(sortedValues.begin(), sortedValues.end(), x,
                       [](double bound, float v) { return bound < static_cast<double>(v); });
  return static_cast<int>(it - sortedValues.begin()) - 1;
}

double WaveletTreeMAE::sumW(int l, int r) const {
  if (!range_ok(l, r)) return 0.0;
  return prefixW[static_cast<std::size_t>(r) + 1] - prefixW[static_cast<std::size_t>(l)];
}

double WaveletTreeMAE::sum_all(int l, int r) const {
  if (!range_ok(l, r)) return 0.0;
  return prefixWy[static_cast<std::size_t>(r) + 1] - prefixWy[static_cast<std::size_t>(l)];
}

void WaveletTreeMAE::sumsLE(int l, int r, int a, int& count, double& w, double& wy) const {
  count = 0;
  w = 0.0;
  wy = 0.0;
  if (!agg || !range_ok(l, r) || a < 0) return;
  walkLE(agg->root.get(), l, r, a, count, w, wy);
}

double WaveletTreeMAE::sumWLE(int l, int r, int a) const {
  int c;
  double w, wy;
  sumsLE(l, r, a, c, w, wy);
  return w;
}

double WaveletTreeMAE::sumWyLE(int l, int r, int a) const {
  int c;
  double w, wy;
  sumsLE(l, r, a, c, w, wy);
  return wy;
}

int WaveletTreeMAE::countLE(int l, int r, int a) const {
  int c;
  double w, wy;
  sumsLE(l, r, a, c, w, wy);
  return c;
}

int WaveletTreeMAE::weightedMedianRank(int l, int r, double target) const {
  if (!agg || !range_ok(l, r)) return -1;
  const WNode* node = agg->root.get();
  while (node != nullptr && !node->isLeaf()) {
    if (node->leftCount.empty()) return -1;
    const std::size_t a = static_cast<std::size_t>(l);
    const std::size_t b = static_cast<std::size_t>(r) + 1;
    const double d = node->leftWeight[b] - node->leftWeight[a];
    int nl, nr;
    // Strictly greater: the median is the first rank whose cumulative weight exceeds target.
    if (d > target) {
      node->mapLeft(l, r, nl, nr);
      node = node->left.get();
    } else {
      node->mapRight(l, r, nl, nr);
      node = node->right.get();
      target -= d;
    }
    if (nr < nl) return -1;
    l = nl;
    r = nr;
  }
  return node == nullptr ? -1 : node->lo;
}

int WaveletTreeMAE::kthSmallestRank(int l, int r, int j) const {
  const WNode* node = agg->root.get();
  while (node != nullptr && !node->isLeaf()) {
    if (node->leftCount.empty()) return -1;
    const int c = node->leftCount[static_cast<std::size_t>(r) + 1] -
                  node->leftCount[static_cast<std::size_t>(l)];
    int nl, nr;
    if (c >= j) {
      node->mapLeft(l, r, nl, nr);
      node = node->left.get();
    } else {
      node->mapRight(l, r, nl, nr);
      node = node->right.get();
      j -= c;
    }
    if (nr < nl) return -1;
    l = nl;
    r = nr;
  }
  return node == nullptr ? -1 : node->lo;
}

double WaveletTreeMAE::meanAbsErrorAbout(int l, int r, double x, double W, double& wyBelow) const {
  int c;
  const int lt = last_rank_strict_lt(x);
  double wLT = 0.0, wyLT = 0.0;
  if (lt >= 0) sumsLE(l, r, lt, c, wLT, wyLT);
  const int le = last_rank_le(x);
  double wLE = wLT, wyLE = wyLT;  // no value of the range equals x when le == lt
  if (le != lt) sumsLE(l, r, le, c, wLE, wyLE);
  const double wGT = le >= 0 ? W - wLE : W;
  const double S = sum_all(l, r);
  wyBelow = wyLT;
  // Values equal to x are in neither the part below nor the part above: they add nothing.
  return ((S - wyLE) + (wLT * x - wyLT) - x * wGT) / W;
}

double WaveletTreeMAE::mean_abs_error(int l, int r, double x) const {
  const double W = sumW(l, r);
  if (W <= 0.0) return 0.0;
  double wyBelow;
  return meanAbsErrorAbout(l, r, x, W, wyBelow);
}

QuantileResult WaveletTreeMAE::quantile(int l, int r, int k) const {
  if (!agg || !range_ok(l, r)) return {};
  const int count = r - l + 1;
  if (k < 0 || k >= count) return {};
  const int t = kthSmallestRank(l, r, k + 1);
  if (t < 0) return {};
  QuantileResult result;
  result.value = static_cast<double>(sortedValues[static_cast<std::size_t>(t)]);
  result.sumWyUpTo = sumWyLE(l, r, t);
  result.k = k;
  result.count = count;
  return result;
}

double WaveletTreeMAE::mae_from_quantile(int l, int r, int k) const {
  const QuantileResult q = quantile(l, r, k);
  if (q.count == 0) return 0.0;
  return mean_abs_error(l, r, q.value);
}

MedianStats WaveletTreeMAE::quantileStatsForMedian(int l, int r) const {
  if (!agg || !range_ok(l, r) || numDistinct <= 0) return {};
  const int count = r - l + 1;
  const double W = sumW(l, r);
  if (W <= 0.0) return {};
  const double half = W * 0.5;
  const int k = weightedMedianRank(l, r, half);
  if (k < 0 || k >= numDistinct) return {};

  double median = static_cast<double>(sortedValues[static_cast<std::size_t>(k)]);
  if (k > 0) {
    int below;
    double wBelow, wyBelowK;
    sumsLE(l, r, k - 1, below, wBelow, wyBelowK);
    // Tie: the values below rank k weigh exactly half, so every point between the largest of
    // them and sortedValues[k] is a median; take the midpoint (exact in double for floats).
    if (std::fabs(wBelow - half) <= 1e-12 && below > 0) {
      const int t = kthSmallestRank(l, r, below);
      if (t >= 0) {
        median = (static_cast<double>(sortedValues[static_cast<std::size_t>(k)]) +
                  static_cast<double>(sortedValues[static_cast<std::size_t>(t)])) *
                 0.5;
      }
    }
  }

  MedianStats result;
  result.median = median;
  result.mae = meanAbsErrorAbout(l, r, median, W, result.sumWyBelow);
  result.sumWy = sum_all(l, r);
  result.count = count;
  return result;
}

}  // namespace discretizers
