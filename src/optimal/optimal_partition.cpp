// Dynamic programme over states "the last bin so far is pre-bins [i, j)".
//
// V(i, j) = term(i, j) + max V(k, i) over the predecessors (k, i) that the constraints between
// adjacent bins allow. The objective is a sum of per-bin terms over fixed totals (for a binary
// target, the information value with the smoothing of information_value.hpp, whose totals do
// not depend on the partition). The single-bin constraints (weight limits, minimum events,
// positive weight) only keep or drop a state; since weights and event weights grow with j, the
// states kept for one start i are one run of ends j. Extra layers of states carry what the
// constraints must remember:
//   - the bin count b under a bin limit (B layers, only when needed: see the budget below),
//   - the phase of a peak or valley trend (before / after the turn, 2 layers).
// With L layers and K pre-bins:
//   - rate order and rate difference only: for each start i the predecessors (k, i) are sorted
//     once by rate; prefix and suffix maxima per layer then answer each state with one binary
//     search: O(K^2 log K + K^2 L) time, O(K^2 L) memory.
//   - with the p-value limit, adjacency is no longer monotone in any sortable key: for each start
//     i and layer the predecessors are sorted by decreasing value and each state scans them until
//     the first allowed one, which is the best. O(K^2 L log K) plus the scans, O(K^3 L) in the
//     worst case (every predecessor rejected) and near O(K^2 L) when good neighbours differ.
//   - no constraint between adjacent bins (no trend, rate difference or p-value): the last bin
//     need not be remembered, and the states are the ends j alone (EndSearch): O(K^2 L) time,
//     O(K L) memory.
// Ties: each bin costs a price of 1e-12 of the objective's scale (the sum of the pre-bins' own
// terms), far above the rounding of a sum of terms and far below any real gain. Splitting a
// run of one event rate or mean leaves the objective unchanged (each term is homogeneous of
// degree one in the run's sums), so the price makes the fewer bins win; among partitions of
// equal priced value, the sorted order of the predecessors decides (a deterministic function
// of the data).
// Budget. A bin limit is met without layers whenever the best unbounded partition already has
// few enough bins (it is then the best bounded one too): one layer, the common case. Otherwise
// the B layers are kept while the table stays within 256 MiB (and, without links between
// bins, while K^2 B / 2 stays within 1e9 terms): the search is then exact. Past that, a price
// per bin is raised until the unbounded search returns few enough bins (about a dozen
// unbounded searches at most, each of one layer); the partition returned is the best of its
// own bin count, and may fall short of the best of a smaller count. So the table of one
// search holds at most K (K + 1) / 2 states (times 2 for a peak or valley), 12 bytes each:
// about 100 MB at K = 4096 without a minimum bin weight, far less with one (the kept ends of
// a start then span a window), and never more than the larger of that and 256 MiB;
// `searchBytes` gives the bound for the callers that plan memory. Time: one layer at K = 4096
// without a minimum bin weight takes a second or two; the priced search about ten of those.
// Constant factors, with K = 1024 and six bins in mind: the state table (tens of megabytes) is
// written once per state and never filled up front; states that nothing reads (an end too close
// to the last pre-bin, or under a monotonic trend a last bin no next bin can rise or fall enough
// from) get no term, whose logarithm is the dearest part of a state; and each start's
// predecessors are sorted by a radix sort on their rates' bits, which keeps the order (ties in
// k order) of the comparison sort it replaced.
#include "optimal/optimal_partition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "optimal/bin_statistics.hpp"

namespace optimal {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();
constexpr double kRelativeBinPrice = 1e-12;
/// What one state costs per layer: its value and its predecessor.
constexpr std::size_t kStateLayerBytes = sizeof(double) + sizeof(std::int32_t);
/// Budgets of the exact search under a bin limit (see the header essay).
constexpr std::size_t kSearchBytes = std::size_t{256} << 20;
constexpr double kSearchWork = 1e9;
/// Unbounded searches that look for the price meeting a bin limit, past the budgets.
constexpr int kPricedSearches = 10;

void validate(const PartitionProblem& problem) {
  const Constraints& c = problem.constraints;
  if (problem.nPreBins == 0) throw std::invalid_argument("there must be at least one pre-bin");
  if (problem.nPreBins > 40000) throw std::invalid_argument("at most 40000 pre-bins");
  auto finiteNonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!finiteNonNegative(c.minBinWeight)) {
    throw std::invalid_argument("min_bin_weight must be finite and non-negative");
  }
  if (!(c.maxBinWeight >= 0.0)) {
    throw std::invalid_argument("max_bin_weight must be non-negative");
  }
  if (!finiteNonNegative(c.minRateDiff)) {
    throw std::invalid_argument("min_event_rate_diff must be finite and non-negative");
  }
  if (!(c.maxPvalue > 0.0) || std::isnan(c.maxPvalue)) {
    throw std::invalid_argument("max_pvalue must be positive");
  }
  if (!finiteNonNegative(c.minBinEvents)) {
    throw std::invalid_argument("min_bin_events must be finite and non-negative");
  }
  if (problem.kind != TargetKind::Binary && c.minBinEvents > 0.0) {
    throw std::invalid_argument("min_bin_events needs a binary target");
  }
  if (problem.kind == TargetKind::Multiclass && (c.trend != Trend::None || c.minRateDiff > 0.0)) {
    throw std::invalid_argument(
        "a monotonic trend and a minimum rate difference need a binary or real target");
  }
  if (problem.kind != TargetKind::Binary && !problem.outsideBins.empty()) {
    throw std::invalid_argument("outside bins are only read for a binary target");
  }
}

/// Number of leading elements of `values` for which `test` holds (it must hold on a prefix).
/// Branch-free halving: the loop length depends only on the size, which keeps the pipeline
/// full where a branchy search mispredicts every other step.
template <typename Test>
std::size_t partitionPoint(const std::vector<double>& values, Test test) {
  std::size_t first = 0;
  std::size_t length = values.size();
  while (length > 0) {
    const std::size_t half = length / 2;
    const bool right = test(values[first + half]);
    first = right ? first + half + 1 : first;
    length = right ? length - half - 1 : half;
  }
  return first;
}

constexpr std::size_t kPrefetchAhead = 8;
inline void prefetchForWrite(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

/// Key whose unsigned order is the order of the finite double `x` (with -0 equal to +0).
inline std::uint64_t orderedBits(double x) {
  x += 0.0;  // -0 becomes +0, so that equal rates get equal keys
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : bits | kSign;
}

struct RateKey {
  std::uint64_t key;  // orderedBits of the rate
  std::uint32_t t;    // position before sorting
};

/// Stable sort by key. Some hundred keys per call, where a comparison sort mispredicts about
/// every other comparison: a radix sort on the upper four bytes (sign, exponent and the leading
/// mantissa bits), skipping the bytes every key shares, then an insertion pass on the whole key
/// for the rare keys that agree on those bytes. Both steps are stable, which keeps equal rates
/// in their incoming order.
void radixSort(std::vector<RateKey>& keys, std::vector<RateKey>& scratch) {
  const std::size_t n = keys.size();
  std::uint32_t counts[8][256] = {};
  for (const RateKey& k : keys) {
    for (int d = 4; d < 8; ++d) ++counts[d][(k.key >> (8 * d)) & 0xff];
  }
  scratch.resize(n);
  for (int d = 4; d < 8; ++d) {
    std::uint32_t* count = counts[d];
    if (count[(keys[0].key >> (8 * d)) & 0xff] == n) continue;  // one value: order unchanged
    std::uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t c = count[b];
      count[b] = sum;
      sum += c;
    }
    for (const RateKey& k : keys) scratch[count[(k.key >> (8 * d)) & 0xff]++] = k;
    keys.swap(scratch);
  }
  for (std::size_t a = 1; a < n; ++a) {
    if (!(keys[a].key < keys[a - 1].key)) continue;
    const RateKey moving = keys[a];
    std::size_t b = a;
    for (; b > 0 && moving.key < keys[b - 1].key; --b) keys[b] = keys[b - 1];
    keys[b] = moving;
  }
}

class Search {
 public:
  /// One search under `trend`; each bin costs `price` (see the ties above). With `countBins`,
  /// one layer per bin count enforces the bin limit; without, the limit is left to the caller.
  /// `checkpoint` (may be empty) is called once per start of the dynamic program and may throw
  /// to abandon the search.
  Search(const BinStatistics& stats, const Constraints& constraints, Trend trend, double price,
         bool countBins, const Checkpoint& checkpoint)
      : s_(stats),
        c_(constraints),
        trend_(trend),
        k_(stats.size()),
        price_(price),
        checkpoint_(checkpoint) {
    bounded_ = countBins && c_.maxBins > 0;
    nBinLayers_ = bounded_ ? std::min(c_.maxBins, k_) : 1;
    nPhases_ = (trend_ == Trend::Peak || trend_ == Trend::Valley) ? 2 : 1;
    usePvalue_ = c_.maxPvalue < 1.0;
    buildStates();
    buildMoves();
  }

  /// Number of states (i, j): bins that meet the single-bin limits and may be read.
  std::size_t nStates() const { return endOffsets_[k_ + 1]; }
  /// Allocates the table (on the first run) and runs the search.
  PartitionResult run();
  /// A new price per bin for the next run: the states and the table are kept.
  void setPrice(double price) { price_ = price; }

 private:
  std::size_t layer(std::size_t b, std::size_t phase) const { return b * nPhases_ + phase; }
  std::size_t nLayers() const { return nBinLayers_ * nPhases_; }
  // States are numbered by end, then start: the predecessors (k, i) of a start i, read for every
  // state of row i, lie next to each other; the writes of row i are the scattered ones.
  std::size_t state(std::size_t i, std::size_t j) const {
    return endOffsets_[j] + (i - firstStart_[j]);
  }
  bool hasState(std::size_t i, std::size_t j) const { return low_[i] <= j && j <= high_[i]; }

  bool binAllowed(std::size_t i, std::size_t j) const {
    const double w = s_.weight(i, j);
    if (!(w > 0.0) || w < c_.minBinWeight || w > c_.maxBinWeight) return false;
    if (c_.minBinEvents > 0.0 &&
        (s_.events(i, j) < c_.minBinEvents || s_.nonEvents(i, j) < c_.minBinEvents)) {
      return false;
    }
    return true;
  }

  void buildStates() {
    low_.assign(k_, k_ + 1);
    high_.assign(k_, 0);
    for (std::size_t i = 0; i < k_; ++i) {
      if (checkpoint_) checkpoint_();
      // Kept ends form one run (every limit is monotone in j), so scan for its two ends.
      std::size_t j = i + 1;
      while (j <= k_ && !binAllowed(i, j)) {
        // Past the upper weight limit nothing further can come back.
        if (s_.weight(i, j) > c_.maxBinWeight) {
          j = k_ + 1;
          break;
        }
        ++j;
      }
      if (j <= k_) {
        low_[i] = j;
        std::size_t last = j;
        while (last + 1 <= k_ && binAllowed(i, last + 1)) ++last;
        high_[i] = last;
      }
    }
    // Starts kept for one end also form one run (the limits are monotone in i as well).
    firstStart_.assign(k_ + 1, k_);
    lastStart_.assign(k_ + 1, 0);
    for (std::size_t i = 0; i < k_; ++i) {
      for (std::size_t j = low_[i]; j <= high_[i]; ++j) {
        firstStart_[j] = std::min(firstStart_[j], i);
        lastStart_[j] = std::max(lastStart_[j], i);
      }
    }
    endOffsets_.assign(k_ + 2, 0);
    for (std::size_t j = 0; j <= k_; ++j) {
      const std::size_t count = firstStart_[j] <= lastStart_[j] && firstStart_[j] < k_
                                    ? lastStart_[j] - firstStart_[j] + 1
                                    : 0;
      endOffsets_[j + 1] = endOffsets_[j] + count;
    }
    if (trend_ == Trend::Ascending || trend_ == Trend::Descending) {
      highestRateFrom_.assign(k_, -std::numeric_limits<double>::infinity());
      lowestRateFrom_.assign(k_, std::numeric_limits<double>::infinity());
      for (std::size_t i = 0; i < k_; ++i) {
        for (std::size_t j = low_[i]; j <= high_[i]; ++j) {
          const double r = s_.rate(i, j);
          highestRateFrom_[i] = std::max(highestRateFrom_[i], r);
          lowestRateFrom_[i] = std::min(lowestRateFrom_[i], r);
        }
      }
    }
  }

  /// Layers innermost: a predecessor's values for every layer share a cache line. Left
  /// uninitialised: every state that is ever read gets all its layers written (firstBins, the
  /// extend passes, or the rows without predecessors in run), and `from` is only read where a
  /// value was stored. Filling tens of megabytes up front cost more than the search's writes.
  void allocate() {
    value_.reset(new double[nStates() * nLayers()]);
    from_.reset(new std::int32_t[nStates() * nLayers()]);
  }

  // Rate constraints between a left bin of rate `left` and a right bin of rate `right`.
  bool risesEnough(double left, double right) const { return right - left >= c_.minRateDiff; }
  bool fallsEnough(double left, double right) const { return left - right >= c_.minRateDiff; }

  // Which predecessors a state of one layer may follow: a rise into it, a fall, either (no
  // trend), or, after the turn of a peak or valley, a fall (rise) from either phase.
  enum class From : std::uint8_t { Rise, Fall, Either, RiseFromBothPhases, FallFromBothPhases };
  struct Move {
    std::uint32_t target;  // layer of the new state
    std::uint32_t source;  // layer of the predecessor (phase 0 for the two-phase kinds)
    From from;
  };

  /// The moves of every layer: worked out once, so the loop over states only reads them.
  void buildMoves() {
    for (std::size_t b = bounded_ ? 1 : 0; b < nBinLayers_; ++b) {
      const std::size_t sourceBins = bounded_ ? b - 1 : 0;
      const auto s0 = static_cast<std::uint32_t>(layer(sourceBins, 0));
      const auto t0 = static_cast<std::uint32_t>(layer(b, 0));
      switch (trend_) {
        case Trend::None:
          moves_.push_back({t0, s0, From::Either});
          break;
        case Trend::Ascending:
          moves_.push_back({t0, s0, From::Rise});
          break;
        case Trend::Descending:
          moves_.push_back({t0, s0, From::Fall});
          break;
        case Trend::Peak:
          moves_.push_back({t0, s0, From::Rise});
          moves_.push_back({t0 + 1, s0, From::FallFromBothPhases});
          break;
        case Trend::Valley:
          moves_.push_back({t0, s0, From::Fall});
          moves_.push_back({t0 + 1, s0, From::RiseFromBothPhases});
          break;
        case Trend::Auto:
          break;  // resolved before the search
      }
    }
  }

  void firstBins();
  void extendSorted(std::size_t i);
  void extendScanning(std::size_t i);

  // Best predecessor of one target layer, encoded as predecessor state * phases + phase.
  struct Choice {
    double value = kNone;
    std::int32_t from = -1;
  };
  static Choice better(const Choice& a, const Choice& b) { return a.value >= b.value ? a : b; }
  void store(std::size_t targetLayer, std::size_t st, double term, const Choice& choice) {
    if (choice.value == kNone) return;
    value_[st * nLayers() + targetLayer] = term + choice.value;
    from_[st * nLayers() + targetLayer] = choice.from;
  }
  void clearState(std::size_t st) { std::fill_n(value_.get() + st * nLayers(), nLayers(), kNone); }
  /// A state (i, j) is read later only when j ends the data or starts some kept bin: the
  /// others (an end too close to the last pre-bin for the remainder to make a bin) are skipped.
  bool needed(std::size_t j) const { return j == k_ || low_[j] <= high_[j]; }
  /// Under a rising (falling) trend, a last bin of rate `r` ending at j < K is a dead end when
  /// no kept bin starting at j rises (falls) enough from it: the extreme rate there is the best
  /// chance, since the rate test is monotone in the next bin's rate. Such a state is left
  /// without values: it can be no completed partition's predecessor.
  bool deadEnd(std::size_t j, double r) const {
    if (j == k_) return false;
    switch (trend_) {
      case Trend::Ascending:
        return !risesEnough(r, highestRateFrom_[j]);
      case Trend::Descending:
        return !fallsEnough(r, lowestRateFrom_[j]);
      default:
        return false;
    }
  }

  const BinStatistics& s_;
  const Constraints& c_;
  Trend trend_;
  std::size_t k_;
  double price_;
  const Checkpoint& checkpoint_;
  bool bounded_ = false;
  bool usePvalue_ = false;
  std::size_t nBinLayers_ = 1, nPhases_ = 1;
  std::vector<std::size_t> low_, high_;              // kept ends of each start
  std::vector<std::size_t> firstStart_, lastStart_;  // kept starts of each end
  std::vector<std::size_t> endOffsets_;
  std::vector<double> highestRateFrom_, lowestRateFrom_;  // over the kept bins of each start
  std::unique_ptr<double[]> value_;                       // state * nLayers() + layer
  std::unique_ptr<std::int32_t[]> from_;

  // Predecessors (k, i) of the current start i.
  struct Predecessor {
    std::size_t k;
    std::size_t st;
    double rate;
  };
  std::vector<Predecessor> preds_;
  std::vector<Move> moves_;
  // Work buffers of one start i, kept to avoid reallocating.
  std::vector<Choice> prefix_, suffix_;
  // The predecessors' values copied in one sequential pass (k order), so that the passes in
  // rate order read them from cache rather than gathering from the big table.
  std::vector<double> predValues_;
  std::vector<RateKey> rateOrder_, rateScratch_;  // positions in k order, sorted by rate
  std::vector<std::vector<std::uint32_t>> order_;
  std::vector<double> predRates_;
};

void Search::firstBins() {
  if (low_[0] > high_[0]) return;
  for (std::size_t j = low_[0]; j <= high_[0]; ++j) {
    clearState(state(0, j));
    if (!needed(j)) continue;
    value_[state(0, j) * nLayers() + layer(0, 0)] = s_.term(0, j) - price_;
    from_[state(0, j) * nLayers() + layer(0, 0)] = -1;
  }
}

void Search::extendSorted(std::size_t i) {
  const std::size_t n = preds_.size();
  const std::size_t nL = nLayers();
  // Sorted by rate, ties in k order (preds_ is in k order, so the index breaks them).
  rateOrder_.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    rateOrder_[t] = {orderedBits(preds_[t].rate), static_cast<std::uint32_t>(t)};
  }
  radixSort(rateOrder_, rateScratch_);
  // The predecessors (k, i) are consecutive states: one sequential copy.
  predValues_.assign(value_.get() + preds_[0].st * nL, value_.get() + (preds_[0].st + n) * nL);
  // prefix(t, L): best of predecessors 0 .. t-1 in layer L; suffix(t, L): best of t .. n-1.
  // Flat, layers innermost: one pass over the predecessors fills every layer.
  const bool needPrefix = trend_ != Trend::Descending;
  const bool needSuffix = trend_ != Trend::Ascending;
  predRates_.resize(n);
  for (std::size_t t = 0; t < n; ++t) predRates_[t] = preds_[rateOrder_[t].t].rate;
  // The phase is the lowest digit of a layer, and there are one or two phases.
  const std::size_t phaseMask = nPhases_ - 1;
  // Only the empty ends need a value: every other row is written below.
  prefix_.resize(needPrefix ? (n + 1) * nL : 0);
  suffix_.resize(needSuffix ? (n + 1) * nL : 0);
  if (needPrefix) std::fill_n(prefix_.begin(), nL, Choice{});
  if (needSuffix) std::fill_n(suffix_.begin() + n * nL, nL, Choice{});
  for (std::size_t t = 0; needPrefix && t < n; ++t) {
    const std::size_t u = rateOrder_[t].t;
    const double* values = predValues_.data() + u * nL;
    const Choice* before = prefix_.data() + t * nL;
    Choice* after = prefix_.data() + (t + 1) * nL;
    const std::int32_t from = static_cast<std::int32_t>(preds_[u].st * nPhases_);
    for (std::size_t l = 0; l < nL; ++l) {
      // Strict: on a tie the first predecessor in sorted order stays.
      after[l] = values[l] > before[l].value
                     ? Choice{values[l], from + static_cast<std::int32_t>(l & phaseMask)}
                     : before[l];
    }
  }
  for (std::size_t t = n; needSuffix && t-- > 0;) {
    const std::size_t u = rateOrder_[t].t;
    const double* values = predValues_.data() + u * nL;
    const Choice* after = suffix_.data() + (t + 1) * nL;
    Choice* here = suffix_.data() + t * nL;
    const std::int32_t from = static_cast<std::int32_t>(preds_[u].st * nPhases_);
    for (std::size_t l = 0; l < nL; ++l) {
      here[l] = values[l] >= after[l].value && values[l] != kNone
                    ? Choice{values[l], from + static_cast<std::int32_t>(l & phaseMask)}
                    : after[l];
    }
  }
  for (std::size_t j = low_[i]; j <= high_[i]; ++j) {
    // The states of one start lie one end's column apart: too far for the hardware to guess.
    if (j + kPrefetchAhead <= high_[i])
      prefetchForWrite(value_.get() + state(i, j + kPrefetchAhead) * nL);
    const std::size_t st = state(i, j);
    clearState(st);
    if (!needed(j)) continue;
    const double r = s_.rate(i, j);
    if (deadEnd(j, r)) continue;
    // The rate tests are monotone in the predecessor's rate (rounding included), so each
    // admissible set is a prefix or a suffix of the sorted predecessors.
    const std::size_t rise =
        needPrefix ? partitionPoint(predRates_, [&](double left) { return risesEnough(left, r); })
                   : 0;
    const std::size_t fall =
        needSuffix ? partitionPoint(predRates_, [&](double left) { return !fallsEnough(left, r); })
                   : 0;
    // The term costs a logarithm: only worked out for a state that some predecessor reaches.
    double term = kNone;
    auto put = [&](std::size_t targetLayer, const Choice& choice) {
      if (choice.value == kNone) return;
      if (term == kNone) term = s_.term(i, j) - price_;
      store(targetLayer, st, term, choice);
    };
    const Choice* pre = needPrefix ? prefix_.data() + rise * nL : nullptr;
    const Choice* suf = needSuffix ? suffix_.data() + fall * nL : nullptr;
    for (const Move& move : moves_) {
      const std::size_t l = move.source;
      switch (move.from) {
        case From::Rise:
          put(move.target, pre[l]);
          break;
        case From::Fall:
          put(move.target, suf[l]);
          break;
        case From::Either:
          put(move.target, better(pre[l], suf[l]));
          break;
        case From::RiseFromBothPhases:
          put(move.target, better(pre[l], pre[l + 1]));
          break;
        case From::FallFromBothPhases:
          put(move.target, better(suf[l], suf[l + 1]));
          break;
      }
    }
  }
}

void Search::extendScanning(std::size_t i) {
  const std::size_t n = preds_.size();
  // Per layer, the predecessors that have a value, best first (ties: smaller k first).
  order_.resize(nLayers());
  for (std::size_t l = 0; l < nLayers(); ++l) {
    std::vector<std::uint32_t>& order = order_[l];
    order.clear();
    auto value = [&](std::uint32_t t) { return value_[preds_[t].st * nLayers() + l]; };
    for (std::size_t t = 0; t < n; ++t) {
      if (value(static_cast<std::uint32_t>(t)) != kNone) {
        order.push_back(static_cast<std::uint32_t>(t));
      }
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const double va = value(a);
      const double vb = value(b);
      return va > vb || (va == vb && preds_[a].k < preds_[b].k);
    });
  }
  std::vector<double> pvalues(n);
  // pvalues[t] holds the p-value against end computedFor[t]; stale entries are recomputed,
  // which saves clearing the whole list for every state.
  std::vector<std::size_t> computedFor(n, k_ + 1);
  enum class Step { Any, Rise, Fall };
  for (std::size_t j = low_[i]; j <= high_[i]; ++j) {
    const std::size_t st = state(i, j);
    clearState(st);
    if (!needed(j)) continue;
    const double r = s_.rate(i, j);
    if (deadEnd(j, r)) continue;
    // The term costs a logarithm: only worked out for a state that some predecessor reaches.
    double term = kNone;
    auto put = [&](std::size_t targetLayer, const Choice& choice) {
      if (choice.value == kNone) return;
      if (term == kNone) term = s_.term(i, j) - price_;
      store(targetLayer, st, term, choice);
    };
    // The p-value of a pair does not depend on the layer: computed once, on first need.
    auto allowed = [&](std::size_t t, Step step) {
      const double left = preds_[t].rate;
      switch (step) {
        case Step::Rise:
          if (!risesEnough(left, r)) return false;
          break;
        case Step::Fall:
          if (!fallsEnough(left, r)) return false;
          break;
        case Step::Any:
          if (c_.minRateDiff > 0.0 && !risesEnough(left, r) && !fallsEnough(left, r)) {
            return false;
          }
          break;
      }
      if (computedFor[t] != j) {
        pvalues[t] = s_.pvalue(preds_[t].k, i, j);
        computedFor[t] = j;
      }
      return pvalues[t] <= c_.maxPvalue;
    };
    // The first allowed predecessor in value order is the best one.
    auto scan = [&](std::size_t source, Step step) {
      const std::int32_t phase = static_cast<std::int32_t>(source % nPhases_);
      for (std::uint32_t t : order_[source]) {
        if (allowed(t, step)) {
          return Choice{value_[preds_[t].st * nLayers() + source],
                        static_cast<std::int32_t>(preds_[t].st * nPhases_) + phase};
        }
      }
      return Choice{};
    };
    for (const Move& move : moves_) {
      const std::size_t l = move.source;
      switch (move.from) {
        case From::Rise:
          put(move.target, scan(l, Step::Rise));
          break;
        case From::Fall:
          put(move.target, scan(l, Step::Fall));
          break;
        case From::Either:
          put(move.target, scan(l, Step::Any));
          break;
        case From::RiseFromBothPhases:
          put(move.target, better(scan(l, Step::Rise), scan(l + 1, Step::Rise)));
          break;
        case From::FallFromBothPhases:
          put(move.target, better(scan(l, Step::Fall), scan(l + 1, Step::Fall)));
          break;
      }
    }
  }
}

PartitionResult Search::run() {
  PartitionResult result;
  if (nStates() == 0) return result;
  if (!value_) allocate();
  firstBins();
  for (std::size_t i = 1; i < k_; ++i) {
    if (checkpoint_) checkpoint_();
    if (low_[i] > high_[i]) continue;
    preds_.clear();
    for (std::size_t k = firstStart_[i]; k <= lastStart_[i] && k < i; ++k) {
      preds_.push_back({k, state(k, i), s_.rate(k, i)});
    }
    if (preds_.empty()) {
      for (std::size_t j = low_[i]; j <= high_[i]; ++j) clearState(state(i, j));
      continue;
    }
    if (usePvalue_) {
      extendScanning(i);
    } else {
      extendSorted(i);
    }
  }
  // Fewest bins first: a later bin count must do strictly better. (Unbounded, one layer holds
  // every bin count; the price of a bin breaks its ties.)
  double best = kNone;
  std::size_t bestLayer = 0, bestState = 0;
  for (std::size_t b = 0; b < nBinLayers_; ++b) {
    for (std::size_t phase = 0; phase < nPhases_; ++phase) {
      const std::size_t l = layer(b, phase);
      for (std::size_t i = 0; i < k_; ++i) {
        if (!hasState(i, k_)) continue;
        const double v = value_[state(i, k_) * nLayers() + l];
        if (v > best) {
          best = v;
          bestLayer = l;
          bestState = state(i, k_);
        }
      }
    }
  }
  if (best == kNone) return result;
  result.feasible = true;
  std::size_t l = bestLayer;
  std::size_t st = bestState;
  while (true) {
    const std::size_t j =
        static_cast<std::size_t>(std::upper_bound(endOffsets_.begin(), endOffsets_.end(), st) -
                                 endOffsets_.begin()) -
        1;
    const std::size_t i = firstStart_[j] + (st - endOffsets_[j]);
    result.starts.push_back(i);
    const std::int32_t from = from_[st * nLayers() + l];
    if (from < 0) break;
    const std::size_t b = l / nPhases_;
    const std::size_t sourceBins = bounded_ ? b - 1 : b;
    l = layer(sourceBins, static_cast<std::size_t>(from) % nPhases_);
    st = static_cast<std::size_t>(from) / nPhases_;
  }
  std::reverse(result.starts.begin(), result.starts.end());
  return result;
}

/// The search when no constraint links adjacent bins (no trend, rate difference or p-value):
/// the best partition of the first j pre-bins into b bins extends the best of the first i
/// pre-bins into b - 1 bins, whatever that partition's last bin. States are ends j (times the
/// bin layers), so the table has (K + 1) * layers entries, and the work is one term per kept
/// bin and layer.
class EndSearch {
 public:
  /// `nBinLayers` > 0: one layer per bin count (at most that many bins); 0: no bin limit.
  EndSearch(const BinStatistics& stats, const Constraints& constraints, double price,
            std::size_t nBinLayers, const Checkpoint& checkpoint)
      : s_(stats),
        c_(constraints),
        k_(stats.size()),
        price_(price),
        layers_(std::max<std::size_t>(nBinLayers, 1)),
        bounded_(nBinLayers > 0),
        checkpoint_(checkpoint) {}

  PartitionResult run() const {
    const std::size_t width = layers_;
    std::vector<double> value((k_ + 1) * width, kNone);
    std::vector<std::int32_t> from((k_ + 1) * width, -1);
    value[0] = 0.0;  // no pre-bin, no bin
    // Bounded, layer b holds partitions of b + 1 bins; unbounded, one layer holds them all
    // (its predecessor is layer 0 itself).
    const bool bounded = bounded_;
    for (std::size_t j = 1; j <= k_; ++j) {
      if (checkpoint_) checkpoint_();
      double* out = value.data() + j * width;
      std::int32_t* back = from.data() + j * width;
      // Starts of kept bins ending at j form one run ending where the weight first suffices.
      for (std::size_t i = j; i-- > 0;) {
        const double w = s_.weight(i, j);
        if (w > c_.maxBinWeight) break;  // farther starts only add weight
        if (!binAllowed(i, j, w)) continue;
        const double* in = value.data() + i * width;
        const double term = s_.term(i, j) - price_;
        const auto start = static_cast<std::int32_t>(i);
        if (!bounded) {
          // Ties: the later start (scanned first) keeps its place; fewer, larger bins come
          // from the price, not from this order.
          if (in[0] != kNone && in[0] + term > out[0]) {
            out[0] = in[0] + term;
            back[0] = start;
          }
        } else if (i == 0) {
          out[0] = term;  // the first bin, layer 0 only
          back[0] = 0;
        } else {
          // Layer b follows layer b - 1 of end i; -inf + term stays -inf and never wins.
          // Branch-free, so that the compiler vectorises the loop over the layers.
          for (std::size_t b = 1; b < width; ++b) {
            const double candidate = in[b - 1] + term;
            const bool wins = candidate > out[b];
            out[b] = wins ? candidate : out[b];
            back[b] = wins ? start : back[b];
          }
        }
      }
    }
    PartitionResult result;
    const double* last = value.data() + k_ * width;
    std::size_t bestLayer = 0;
    for (std::size_t b = 1; b < width; ++b) {
      if (last[b] > last[bestLayer]) bestLayer = b;  // fewest bins on a tie
    }
    if (last[bestLayer] == kNone) return result;
    result.feasible = true;
    std::size_t j = k_, b = bestLayer;
    while (j > 0) {
      const auto i = static_cast<std::size_t>(from[j * width + b]);
      result.starts.push_back(i);
      j = i;
      if (bounded && b > 0) --b;
    }
    std::reverse(result.starts.begin(), result.starts.end());
    return result;
  }

 private:
  bool binAllowed(std::size_t i, std::size_t j, double w) const {
    if (!(w > 0.0) || w < c_.minBinWeight || w > c_.maxBinWeight) return false;
    return !(c_.minBinEvents > 0.0 &&
             (s_.events(i, j) < c_.minBinEvents || s_.nonEvents(i, j) < c_.minBinEvents));
  }

  const BinStatistics& s_;
  const Constraints& c_;
  std::size_t k_;
  double price_;
  std::size_t layers_;
  bool bounded_;
  const Checkpoint& checkpoint_;
};

double objectiveOf(const BinStatistics& stats, const std::vector<std::size_t>& starts) {
  const std::size_t k = stats.size();
  if (starts.empty() || starts[0] != 0) throw std::invalid_argument("starts must begin with 0");
  for (std::size_t b = 1; b < starts.size(); ++b) {
    if (starts[b] <= starts[b - 1] || starts[b] >= k) {
      throw std::invalid_argument("starts must be strictly ascending and below nPreBins");
    }
  }
  auto end = [&](std::size_t b) { return b + 1 < starts.size() ? starts[b + 1] : k; };
  double total = stats.offset();
  for (std::size_t b = 0; b < starts.size(); ++b) total += stats.term(starts[b], end(b));
  return total;
}

/// The price of one bin: 1e-12 of the objective's scale, the sum of the pre-bins' own terms
/// in absolute value (an upper bound of every partition's terms for the information value,
/// the sum of squares and the impurity decrease alike). Far above the rounding of a sum of
/// terms, far below any real gain.
double binPrice(const BinStatistics& stats) {
  double scale = std::fabs(stats.offset());
  for (std::size_t k = 0; k < stats.size(); ++k) scale += std::fabs(stats.term(k, k + 1));
  return scale > 0.0 ? kRelativeBinPrice * scale : 1.0;
}

/// Per-bin-count layers that the exact search under a bin limit may keep, given its states.
std::size_t affordableLayers(std::size_t nStates, std::size_t nPhases, std::size_t stateBytes) {
  const std::size_t perLayer = std::max<std::size_t>(nStates, 1) * nPhases * kStateLayerBytes;
  return stateBytes / perLayer;
}

struct Priced {
  PartitionResult result;
  double value = 0.0;  // objective minus the price of its bins
};

/// The best partition under one trend (not Auto): exact within the search budget (see the
/// header essay), else the best one a price per bin selects.
PartitionResult searchUnder(const BinStatistics& stats, const Constraints& c, Trend trend,
                            double price, const Checkpoint& checkpoint) {
  const std::size_t k = stats.size();
  const bool linked = trend != Trend::None || c.minRateDiff > 0.0 || c.maxPvalue < 1.0;
  const std::size_t limit = c.maxBins > 0 ? std::min(c.maxBins, k) : k;
  auto fits = [&](const PartitionResult& r) { return !r.feasible || r.starts.size() <= limit; };
  // Unbounded first: when its best partition has few enough bins, it is the answer.
  // One unbounded search, built once and run again at each price.
  std::unique_ptr<Search> oneLayer;
  auto unbounded = [&](double binPrice) {
    if (!linked) return EndSearch(stats, c, binPrice, 0, checkpoint).run();
    if (!oneLayer) {
      oneLayer = std::make_unique<Search>(stats, c, trend, binPrice, false, checkpoint);
    }
    oneLayer->setPrice(binPrice);
    return oneLayer->run();
  };
  PartitionResult free = unbounded(price);
  if (fits(free)) return free;
  // One layer per bin count, when the table and the work stay within the budget.
  if (!linked) {
    if ((k + 1) * limit * kStateLayerBytes <= kSearchBytes &&
        static_cast<double>(k) * static_cast<double>(k) * 0.5 * static_cast<double>(limit) <=
            kSearchWork) {
      return EndSearch(stats, c, price, limit, checkpoint).run();
    }
  } else {
    // The one-layer table is let go before the layered one is built.
    const std::size_t phases = (trend == Trend::Peak || trend == Trend::Valley) ? 2 : 1;
    if (limit <= affordableLayers(oneLayer->nStates(), phases, kSearchBytes)) {
      oneLayer.reset();
      return Search(stats, c, trend, price, true, checkpoint).run();
    }
  }
  // Past the budget: a price per bin, raised until the best partition has few enough bins.
  // The partition found is the best of its own bin count (it beats every partition of that
  // count at this price); the search keeps the best such partition within the limit. When
  // the best objective grows concavely with the bin count (the usual shape), the price that
  // meets the limit is at most G / (limit - 1), G being all the free partition gains over one
  // bin. The bin count falls with the price about as a power of it, so each next price
  // interpolates the bracket's two counts on log scales (kept inside the bracket).
  PartitionResult best;
  double bestObjective = kNone;
  auto consider = [&](const PartitionResult& r) {
    if (!r.feasible || r.starts.size() > limit) return false;
    const double objective = objectiveOf(stats, r.starts);
    if (objective > bestObjective) {
      bestObjective = objective;
      best = r;
    }
    return true;
  };
  const double gain = std::max(objectiveOf(stats, free.starts) - objectiveOf(stats, {0}), price);
  double low = price;
  double high = std::max(price, gain / static_cast<double>(std::max<std::size_t>(limit, 2) - 1));
  double lowCount = static_cast<double>(free.starts.size()), highCount = 0.0;
  for (int widen = 0;; ++widen) {
    const PartitionResult r = unbounded(high);
    if (consider(r)) {
      highCount = static_cast<double>(r.starts.size());
      break;
    }
    // Even at a price of 1e6 times every gain, too many bins: none with few enough.
    if (!r.feasible || widen == 7) return PartitionResult{};
    low = high;
    lowCount = static_cast<double>(r.starts.size());
    high *= 8.0;
  }
  const double target = static_cast<double>(limit);
  for (int step = 0; step < kPricedSearches && highCount < target && high > low * 1.0001; ++step) {
    const double logLow = std::log(low), logHigh = std::log(high);
    double fraction = 0.5;
    if (highCount >= 1.0 && lowCount > highCount) {
      fraction = (std::log(lowCount) - std::log(target + 0.5)) /
                 (std::log(lowCount) - std::log(highCount));
    }
    fraction = std::min(0.9, std::max(0.1, fraction));
    const double middle = std::exp(logLow + fraction * (logHigh - logLow));
    const PartitionResult r = unbounded(middle);
    if (consider(r)) {
      high = middle;
      highCount = static_cast<double>(r.starts.size());
    } else {
      if (!r.feasible) break;
      low = middle;
      lowCount = static_cast<double>(r.starts.size());
    }
  }
  return best;
}

}  // namespace

PartitionResult optimalPartition(const PartitionProblem& problem, const Checkpoint& checkpoint) {
  validate(problem);
  const BinStatistics stats(problem);
  const Constraints& constraints = problem.constraints;
  std::vector<Trend> trends{constraints.trend};
  if (constraints.trend == Trend::Auto) trends = {Trend::Ascending, Trend::Descending};
  const double price = binPrice(stats);
  PartitionResult best;
  double bestValue = kNone;
  for (Trend trend : trends) {
    PartitionResult candidate = searchUnder(stats, constraints, trend, price, checkpoint);
    if (!candidate.feasible) continue;
    // Rescored from the bins, so that equal partitions compare equal whatever search found
    // them; the price of the bins keeps the fewer on a tie.
    candidate.objective = objectiveOf(stats, candidate.starts);
    const double value = candidate.objective - price * static_cast<double>(candidate.starts.size());
    if (!best.feasible || value > bestValue) {
      best = std::move(candidate);
      bestValue = value;
    }
  }
  if (!best.feasible) {
    best.starts = {0};
    best.objective = objectiveOf(stats, best.starts);
  }
  return best;
}

std::size_t searchBytes(std::size_t nPreBins, std::size_t maxBins, bool linked, bool twoPhases) {
  const std::size_t k = nPreBins;
  if (!linked) {
    const std::size_t layers = maxBins > 0 ? std::min(maxBins, k) : 1;
    const std::size_t oneLayer = (k + 1) * kStateLayerBytes;
    return std::max(oneLayer, std::min(oneLayer * layers, kSearchBytes));
  }
  // Every bin [i, j) a state, at most; the layered table only while it fits the budget.
  const std::size_t states = k * (k + 1) / 2;
  const std::size_t oneLayer = states * (twoPhases ? 2 : 1) * kStateLayerBytes;
  return std::max(oneLayer, std::min(oneLayer * std::max<std::size_t>(maxBins, 1), kSearchBytes));
}

double partitionObjective(const PartitionProblem& problem, const std::vector<std::size_t>& starts) {
  validate(problem);
  return objectiveOf(BinStatistics(problem), starts);
}

}  // namespace optimal
