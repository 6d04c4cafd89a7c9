#pragma once
// What the optimal-partition search reads: the ordered pre-bins with their target sums, the
// objective and the constraints, and what it returns.
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace optimal {

/// Called now and then by a long search; throws to abandon it.
using Checkpoint = std::function<void()>;

enum class TargetKind {
  /// Per pre-bin columns: (non-event weight, event weight). Objective: information value.
  Binary,
  /// Per pre-bin columns: (weight, sum of w * (y - c), sum of w * (y - c)^2) for any offset c
  /// the caller chooses (a typical target value keeps the squares small). Objective: weighted
  /// between-bin sum of squares, which does not depend on c.
  Real,
  /// Per pre-bin columns: the weight of each class. Objective: weighted impurity decrease.
  Multiclass,
};

enum class Impurity { Gini, Entropy };

/// Order that the event rates (binary) or means (real) of adjacent bins must follow.
/// `Auto` keeps the better of `Ascending` and `Descending` (`Ascending` on a tie).
enum class Trend { None, Ascending, Descending, Peak, Valley, Auto };

/// Every constraint is off at its default value.
struct Constraints {
  /// Most bins in the partition; 0 for no limit.
  std::size_t maxBins = 0;
  /// Each bin's weight lies in [minBinWeight, maxBinWeight]. Every bin also needs a positive
  /// weight, whatever these say: a bin without weight has no rate and no WoE.
  double minBinWeight = 0.0;
  double maxBinWeight = std::numeric_limits<double>::infinity();
  Trend trend = Trend::None;
  /// Adjacent bins' rates (binary) or means (real) differ by at least this.
  double minRateDiff = 0.0;
  /// Adjacent bins differ at this significance level or better; 1 (or more) for no test.
  double maxPvalue = 1.0;
  /// Binary only: each bin holds at least this weight of events and of non-events.
  double minBinEvents = 0.0;
};

struct PartitionProblem {
  TargetKind kind = TargetKind::Binary;
  Impurity impurity = Impurity::Gini;
  std::size_t nPreBins = 0;
  /// Number of columns per pre-bin: 2 (binary), 3 (real), the class count (multiclass).
  std::size_t nColumns = 0;
  /// nPreBins x nColumns, row-major, in the pre-bins' order.
  std::vector<double> columns;
  /// Binary only: (non-event, event) weights of the bins that stay outside the search (special
  /// and missing bins), row-major pairs. Their counts enter the totals of the information value,
  /// and their own terms are added to it, so the objective is the IV of the whole table.
  std::vector<double> outsideBins;
  Constraints constraints;
};

struct PartitionResult {
  /// False when no partition meets every constraint; `starts` is then the fallback below.
  bool feasible = false;
  /// Ascending index of the first pre-bin of each bin; starts[0] == 0. When infeasible: {0},
  /// one bin holding every pre-bin. That bin meets the bin count, the trend, the rate difference
  /// and the p-value limit (it has no neighbour); it may break the weight limits and the
  /// minimum event weight, which are the only constraints that can make a problem infeasible.
  std::vector<std::size_t> starts;
  /// Objective of `starts` (information value, between-bin sum of squares or impurity
  /// decrease); for the fallback, the objective of the single bin.
  double objective = 0.0;
};

}  // namespace optimal
