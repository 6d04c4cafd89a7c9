// The optimal-partition search against a brute force over every partition of small problems:
// same feasibility, same objective, and the chosen bins meet every constraint.
#include "optimal/optimal_partition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimal/information_value.hpp"
#include "optimal/significance.hpp"
#include "splitters/criterion.hpp"

namespace optimal {
namespace {

using Starts = std::vector<std::size_t>;

// ---- Independent scoring and checking of one partition, from direct sums over pre-bins ----

/// Per-bin sums of the pre-bins' columns.
std::vector<std::vector<double>> binSums(const PartitionProblem& problem, const Starts& starts) {
  std::vector<std::vector<double>> bins;
  for (std::size_t b = 0; b < starts.size(); ++b) {
    // A bin runs up to the next bin's start, and the last one up to nPreBins. With 5 pre-bins and
    // starts {0, 3}, the bins cover 0..2 and 3..4.
    const std::size_t end = b + 1 < starts.size() ? starts[b + 1] : problem.nPreBins;
    std::vector<double> sums(problem.nColumns, 0.0);
    for (std::size_t k = starts[b]; k < end; ++k) {
      for (std::size_t c = 0; c < problem.nColumns; ++c) {
        // The columns lie row by row, one row of nColumns sums per pre-bin, so column c of pre-bin
        // k sits at k * nColumns + c.
        sums[c] += problem.columns[k * problem.nColumns + c];
      }
    }
    bins.push_back(sums);
  }
  return bins;
}

// A real target keeps its weight in column 0, beside the sums of y and y^2, which must not be
// added to it. For the other kinds the columns are class weights, and their sum is the bin's
// weight.
double binWeight(const PartitionProblem& problem, const std::vector<double>& sums) {
  if (problem.kind == TargetKind::Real) return sums[0];
  double w = 0.0;
  for (double v : sums) w += v;
  return w;
}

// The mean of y for a real target, the events' share of the weight for a binary one. Both divide
// by the bin's weight, so meetsConstraints rejects weightless bins before it calls this.
double binRate(const PartitionProblem& problem, const std::vector<double>& sums) {
  return problem.kind == TargetKind::Real ? sums[1] / sums[0] : sums[1] / (sums[0] + sums[1]);
}

/// Information value of every bin (regular and outside), each bin's term by the package's one
/// smoothing rule (information_value.hpp) over the totals of all the bins.
double informationValue(std::vector<std::vector<double>> bins, const std::vector<double>& outside) {
  // The outside bins come as a flat list of (non-events, events) pairs. They are appended to the
  // by-value copy, so the caller's bins keep only the regular ones.
  for (std::size_t b = 0; b < outside.size(); b += 2) bins.push_back({outside[b], outside[b + 1]});
  // Every term depends on the totals over all the bins, outside ones included, so this sum has to
  // finish before the first term is taken.
  ClassTotals totals;
  for (const auto& bin : bins) {
    totals.nonEvents += bin[0];
    totals.events += bin[1];
  }
  double iv = 0.0;
  for (const auto& bin : bins) iv += informationValueTerm(bin[0], bin[1], totals);
  return iv;
}

// Scores one partition without checking any constraint, so it also serves for the single-bin
// fallback of infeasible problems.
double objective(const PartitionProblem& problem, const Starts& starts) {
  const auto bins = binSums(problem, starts);
  switch (problem.kind) {
    case TargetKind::Binary:
      return informationValue(bins, problem.outsideBins);
    // Between-bin sum of squares: two bins of weight 1 with means 0 and 2 have the overall mean 1
    // and score 1 + 1 = 2.
    case TargetKind::Real: {
      double w = 0.0, s = 0.0;
      for (const auto& bin : bins) {
        w += bin[0];
        s += bin[1];
      }
      const double mean = s / w;
      double between = 0.0;
      for (const auto& bin : bins) {
        // A weightless bin would contribute 0/0. If the whole problem weighs nothing, the mean
        // itself is NaN, but every bin is skipped here and the objective stays 0.
        if (bin[0] > 0.0) between += bin[0] * std::pow(bin[1] / bin[0] - mean, 2);
      }
      return between;
    }
    case TargetKind::Multiclass:
      break;
  }
  // The tree's own criterion: W * impurity(all) - sum of W_b * impurity(b).
  auto impurity = [&](const std::vector<double>& classes) {
    return problem.impurity == Impurity::Gini ? discretizers::Criterion::gini({classes})
                                              : discretizers::Criterion::entropy({classes});
  };
  // The whole's class weights are gathered in the same pass that subtracts the bins' terms, so the
  // whole's own term can only be added after the loop. With Gini, bins {2, 0, 0} and {0, 2, 0}
  // have impurity 0 and the whole {2, 2, 0} has 1/2, which gives 4 * 1/2 = 2.
  std::vector<double> all(problem.nColumns, 0.0);
  double decrease = 0.0;
  for (const auto& bin : bins) {
    for (std::size_t c = 0; c < bin.size(); ++c) all[c] += bin[c];
    decrease -= binWeight(problem, bin) * impurity(bin);
  }
  return decrease + binWeight(problem, all) * impurity(all);
}

// With d = 0 two equal rates both rise and fall, so a trend allows plateaus. A NaN rate satisfies
// neither comparison.
bool rises(double left, double right, double d) { return right - left >= d; }
bool falls(double left, double right, double d) { return left - right >= d; }

// Checks the bins one by one first, then adjacent pairs, then the trend over the whole sequence.
// The order matters: the later steps divide by bin weights that the first loop has shown to be
// positive.
bool meetsConstraints(const PartitionProblem& problem, const Starts& starts) {
  const Constraints& c = problem.constraints;
  const auto bins = binSums(problem, starts);
  // A maxBins of 0 means no limit.
  if (c.maxBins > 0 && bins.size() > c.maxBins) return false;
  std::vector<double> rates;
  for (const auto& bin : bins) {
    const double w = binWeight(problem, bin);
    // A bin must have positive weight even when no constraint is set. Writing the test as !(w >
    // 0.0) makes a NaN weight fail as well.
    if (!(w > 0.0) || w < c.minBinWeight || w > c.maxBinWeight) return false;
    // The minimum applies to both columns, non-events as well as events, which is why it makes
    // sense for binary targets only.
    if (c.minBinEvents > 0.0 && (bin[0] < c.minBinEvents || bin[1] < c.minBinEvents)) return false;
    // For several classes the rates stay empty. The rate difference below indexes them, so
    // multiclass problems must come with minRateDiff at 0; the rateBased flag of the constraint
    // cases keeps it so.
    if (problem.kind != TargetKind::Multiclass) rates.push_back(binRate(problem, bin));
  }
  const double d = c.minRateDiff;
  for (std::size_t b = 1; b < bins.size(); ++b) {
    // Each pair may move in either direction as long as the step is at least d; a common direction
    // is the trend's business.
    if (d > 0.0 && !rises(rates[b - 1], rates[b], d) && !falls(rates[b - 1], rates[b], d)) {
      return false;
    }
    // A limit of 1 or more switches the significance test off, since no p-value exceeds 1.
    if (c.maxPvalue < 1.0) {
      const auto& l = bins[b - 1];
      const auto& r = bins[b];
      double p = 1.0;
      if (problem.kind == TargetKind::Binary) {
        p = significance::twoProportionPvalue(l[0], l[1], r[0], r[1]);
      } else if (problem.kind == TargetKind::Real) {
        // The third argument for each bin is the sum of squared deviations, recovered as sum(y^2)
        // - sum(y)^2 / w. Values 1 and 3 of weight 1 give the sums 2, 4, 10, hence mean 2 and 10 -
        // 16 / 2 = 2.
        p = significance::welchPvalue(l[0], l[1] / l[0], l[2] - l[1] * l[1] / l[0], r[0],
                                      r[1] / r[0], r[2] - r[1] * r[1] / r[0]);
      } else {
        p = significance::chiSquarePvalue(l.data(), r.data(), problem.nColumns);
      }
      // The negated comparison also rejects a NaN p-value.
      if (!(p <= c.maxPvalue)) return false;
    }
  }
  // Looks at the bins from..to-1, and each step must be at least d in the asked direction. A range
  // of one bin has no step and passes.
  auto monotone = [&](std::size_t from, std::size_t to, bool up) {
    for (std::size_t b = from + 1; b < to; ++b) {
      if (up ? !rises(rates[b - 1], rates[b], d) : !falls(rates[b - 1], rates[b], d)) return false;
    }
    return true;
  };
  const std::size_t n = rates.size();
  auto unimodal = [&](bool peak) {
    // The turning bin belongs to both sides. Rates 0.1, 0.5, 0.3 form a peak with turn = 1: up
    // over bins 0..1, down over 1..2. A turn at either end leaves one side without steps, so a
    // purely rising or falling sequence counts as a peak and as a valley too.
    for (std::size_t turn = 0; turn < n; ++turn) {
      if (monotone(0, turn + 1, peak) && monotone(turn, n, !peak)) return true;
    }
    return false;
  };
  switch (c.trend) {
    case Trend::None:
      return true;
    case Trend::Ascending:
      return monotone(0, n, true);
    case Trend::Descending:
      return monotone(0, n, false);
    case Trend::Peak:
      return unimodal(true);
    case Trend::Valley:
      return unimodal(false);
    case Trend::Auto:
      // One direction has to hold for the entire sequence; changing direction midway is not
      // enough.
      return monotone(0, n, true) || monotone(0, n, false);
  }
  return false;
}

struct BruteForce {
  bool feasible = false;
  // Starts below every finite objective, so the first feasible partition replaces it.
  double best = -INFINITY;
};

// Tries each subset of the nPreBins - 1 inner boundaries, one bit per boundary. The work doubles
// with every pre-bin (2048 partitions for 12), and there must be at least one pre-bin, because the
// unsigned subtraction would wrap at 0.
BruteForce bruteForce(const PartitionProblem& problem) {
  BruteForce result;
  const std::size_t cuts = problem.nPreBins - 1;
  for (std::size_t mask = 0; mask < (std::size_t{1} << cuts); ++mask) {
    Starts starts{0};
    for (std::size_t k = 0; k < cuts; ++k) {
      // Bit k set means a cut before pre-bin k + 1. For 3 pre-bins, mask 2 has only bit 1 set and
      // gives the starts {0, 2}. The shift binds tighter than the &.
      if (mask >> k & 1) starts.push_back(k + 1);
    }
    if (!meetsConstraints(problem, starts)) continue;
    result.feasible = true;
    result.best = std::max(result.best, objective(problem, starts));
  }
  return result;
}

// ---- Random problems ----

PartitionProblem randomProblem(TargetKind kind, std::mt19937& rng, std::size_t nPreBins) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PartitionProblem problem;
  problem.kind = kind;
  problem.nPreBins = nPreBins;
  problem.nColumns = kind == TargetKind::Binary ? 2 : (kind == TargetKind::Real ? 3 : 3);
  for (std::size_t k = 0; k < nPreBins; ++k) {
    // One draw selects the special cases: below 0.08 the pre-bin is empty, and near the top of the
    // range the binary and multiclass branches drop a class. Adding or removing a draw changes
    // every later problem of the same generator.
    const double u = unit(rng);
    // Some pre-bins are empty, some hold one class only: the traps of rates and smoothing.
    const double weight = u < 0.08 ? 0.0 : 0.5 + 9.5 * unit(rng);
    switch (kind) {
      case TargetKind::Binary: {
        double rate = unit(rng);
        if (u > 0.85) rate = unit(rng) < 0.5 ? 0.0 : 1.0;
        problem.columns.push_back(weight * (1.0 - rate));
        problem.columns.push_back(weight * rate);
        break;
      }
      case TargetKind::Real: {
        // The base cycles through 0, 2, 4 with the position, so the means go up and down along the
        // pre-bins and a trend constraint has something to merge.
        const double mean = 3.0 * unit(rng) + 2.0 * static_cast<double>(k % 3);
        const double variance = unit(rng) * unit(rng) * 4.0;
        problem.columns.push_back(weight);
        problem.columns.push_back(weight * mean);
        // The mean of y^2 is the variance plus the squared mean, so the three columns describe a
        // real sample whose squared deviations are weight * variance, never negative beyond
        // rounding.
        problem.columns.push_back(weight * (variance + mean * mean));
        break;
      }
      case TargetKind::Multiclass: {
        // The third class is drawn even when it is then zeroed, so the number of draws does not
        // depend on u.
        const double a = unit(rng), b = unit(rng), c = unit(rng) * (u > 0.8 ? 0.0 : 1.0);
        const double s = a + b + c;
        // Dividing by s makes the three class weights add up to the pre-bin's weight.
        for (double v : {a, b, c}) problem.columns.push_back(weight * v / s);
        break;
      }
    }
  }
  return problem;
}

// The starts {0} merge all pre-bins into one bin, whose weight is the total. Outside bins are not
// part of it.
double totalWeight(const PartitionProblem& problem) {
  return binWeight(problem, binSums(problem, {0})[0]);
}

struct ConstraintCase {
  const char* name;
  // Sets constraints given the problem's total weight.
  std::function<void(Constraints&, double)> set;
  bool rateBased = false;   // trend or rate difference: binary and real only
  bool binaryOnly = false;  // minimum events
};

const std::vector<ConstraintCase>& constraintCases() {
  static const std::vector<ConstraintCase> cases = {
      {"none", [](Constraints&, double) {}},
      {"max bins", [](Constraints& c, double) { c.maxBins = 3; }},
      {"min weight", [](Constraints& c, double w) { c.minBinWeight = 0.15 * w; }},
      {"max weight", [](Constraints& c, double w) { c.maxBinWeight = 0.4 * w; }},
      {"ascending", [](Constraints& c, double) { c.trend = Trend::Ascending; }, true},
      {"descending", [](Constraints& c, double) { c.trend = Trend::Descending; }, true},
      {"peak", [](Constraints& c, double) { c.trend = Trend::Peak; }, true},
      {"valley", [](Constraints& c, double) { c.trend = Trend::Valley; }, true},
      {"auto", [](Constraints& c, double) { c.trend = Trend::Auto; }, true},
      {"rate difference", [](Constraints& c, double) { c.minRateDiff = 0.1; }, true},
      {"p-value", [](Constraints& c, double) { c.maxPvalue = 0.3; }},
      {"min events", [](Constraints& c, double) { c.minBinEvents = 2.0; }, false, true},
      {"bins, weights and p-value",
       [](Constraints& c, double w) {
         c.maxBins = 4;
         c.minBinWeight = 0.1 * w;
         // A cap below the total weight rules out the single bin, so a feasible answer here needs
         // at least two bins, while the p-value limit pushes towards merging.
         c.maxBinWeight = 0.6 * w;
         c.maxPvalue = 0.5;
       }},
      {"scorecard: bins, share, ascending, rate difference",
       [](Constraints& c, double w) {
         c.maxBins = 4;
         c.minBinWeight = 0.1 * w;
         c.trend = Trend::Ascending;
         c.minRateDiff = 0.05;
       },
       true},
      {"peak with everything",
       [](Constraints& c, double w) {
         c.maxBins = 5;
         c.minBinWeight = 0.05 * w;
         c.maxBinWeight = 0.7 * w;
         c.trend = Trend::Peak;
         c.minRateDiff = 0.02;
         c.maxPvalue = 0.6;
       },
       true},
      {"valley, events and p-value, unbounded",
       [](Constraints& c, double) {
         c.trend = Trend::Valley;
         c.minBinEvents = 1.0;
         c.maxPvalue = 0.5;
       },
       true, true},
      {"nothing fits", [](Constraints& c, double w) { c.maxBinWeight = 0.05 * w; }},
  };
  return cases;
}

struct KindCase {
  // Also becomes the suffix of the generated test name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  TargetKind kind;
  Impurity impurity;
  bool outsideBins;
};

class AgainstBruteForce : public testing::TestWithParam<KindCase> {};

TEST_P(AgainstBruteForce, SameOptimumAndFeasibility) {
  const KindCase& kindCase = GetParam();
  // The fixed seed makes failures repeatable. The generator runs on through all the constraint
  // cases, so inserting a case in the middle changes the problems of those after it.
  std::mt19937 rng(12345);
  int feasibleSeen = 0, infeasibleSeen = 0;
  for (const ConstraintCase& constraintCase : constraintCases()) {
    if (constraintCase.rateBased && kindCase.kind == TargetKind::Multiclass) continue;
    if (constraintCase.binaryOnly && kindCase.kind != TargetKind::Binary) continue;
    for (int round = 0; round < 25; ++round) {
      // Sizes cycle through 1..12, which keeps the brute force small and includes the single
      // pre-bin that has no boundary to cut. It also makes the "nothing fits" case certain: the
      // heaviest of at most 12 bins holds at least 1/12 of the weight, above the cap of 0.05.
      const std::size_t nPreBins = 1 + round % 12;
      PartitionProblem problem = randomProblem(kindCase.kind, rng, nPreBins);
      problem.impurity = kindCase.impurity;
      // Three (non-events, events) pairs: a mixed bin, one with events only and an empty one. They
      // enter the totals behind every information value term.
      if (kindCase.outsideBins) problem.outsideBins = {3.0, 1.0, 0.0, 2.0, 0.0, 0.0};
      // The limits are shares of the total weight, so they can only be set once the columns are
      // filled.
      constraintCase.set(problem.constraints, totalWeight(problem));
      SCOPED_TRACE(std::string(constraintCase.name) + ", round " + std::to_string(round));

      const PartitionResult result = optimalPartition(problem);
      const BruteForce expected = bruteForce(problem);
      ASSERT_EQ(result.feasible, expected.feasible);
      if (!expected.feasible) {
        ++infeasibleSeen;
        // An infeasible problem must still return a usable answer: everything in one bin, with the
        // objective of that bin.
        EXPECT_EQ(result.starts, Starts{0});
        EXPECT_NEAR(result.objective, objective(problem, {0}), 1e-9);
        continue;
      }
      ++feasibleSeen;
      EXPECT_TRUE(meetsConstraints(problem, result.starts));
      const double tolerance = 1e-9 * (1.0 + std::fabs(expected.best));
      // Partitions are compared by objective, not by their starts, because different partitions
      // can tie. The search's choice is rescored here, and the two checks below compare the value
      // it reports and the library's own partitionObjective.
      EXPECT_NEAR(objective(problem, result.starts), expected.best, tolerance);
      EXPECT_NEAR(result.objective, expected.best, tolerance);
      EXPECT_NEAR(partitionObjective(problem, result.starts), expected.best, tolerance);
    }
  }
  // The random cases must exercise both outcomes, or the comparison proves little.
  EXPECT_GT(feasibleSeen, 100);
  // The "nothing fits" case alone supplies 25 infeasible rounds per target kind.
  EXPECT_GT(infeasibleSeen, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AgainstBruteForce,
    testing::Values(KindCase{"binary", TargetKind::Binary, Impurity::Gini, false},
                    KindCase{"binary_with_outside_bins", TargetKind::Binary, Impurity::Gini, true},
                    KindCase{"real", TargetKind::Real, Impurity::Gini, false},
                    KindCase{"gini", TargetKind::Multiclass, Impurity::Gini, false},
                    KindCase{"entropy", TargetKind::Multiclass, Impurity::Entropy, false}),
    [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// Turns weights, means and variances into the three columns: weight 2, mean 3, variance 1 become
// 2, 6, 2 * (1 + 9) = 20. The offset moves every mean and leaves the variances alone.
PartitionProblem realProblem(std::vector<double> weights, std::vector<double> means,
                             std::vector<double> variances, double offset = 0.0) {
  PartitionProblem problem;
  problem.kind = TargetKind::Real;
  problem.nPreBins = weights.size();
  problem.nColumns = 3;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    const double mean = means[k] + offset;
    problem.columns.push_back(weights[k]);
    problem.columns.push_back(weights[k] * mean);
    problem.columns.push_back(weights[k] * (variances[k] + mean * mean));
  }
  return problem;
}

// Adjacent bins of equal rate follow a trend (it is not strict), and between equal objectives
// the fewest bins win.
TEST(OptimalPartition, EqualRatesAndTies) {
  PartitionProblem forcedApart = realProblem({1.0, 1.0}, {2.0, 2.0}, {1.0, 1.0});
  // Merging would weigh 2, so two bins are the only partition left, and it is feasible only if
  // equal means count as ascending.
  forcedApart.constraints.maxBinWeight = 1.0;
  forcedApart.constraints.trend = Trend::Ascending;
  const PartitionResult apart = optimalPartition(forcedApart);
  EXPECT_TRUE(apart.feasible);
  EXPECT_EQ(apart.starts, (Starts{0, 1}));

  PartitionProblem flat;
  flat.nPreBins = 5;
  flat.nColumns = 2;
  flat.columns = {3.0, 1.0, 6.0, 2.0, 1.5, 0.5, 3.0, 1.0, 9.0, 3.0};  // every rate 1/4
  // The limit is one below the number of pre-bins, yet the answer must go down to a single bin,
  // since no split gains anything.
  flat.constraints.maxBins = 4;
  const PartitionResult merged = optimalPartition(flat);
  EXPECT_TRUE(merged.feasible);
  EXPECT_EQ(merged.starts, Starts{0});
  EXPECT_NEAR(merged.objective, 0.0, 1e-15);
}

// Runs of one event rate, pure (no events, events only) or not, are never split: splitting
// them leaves the information value unchanged, and the fewer bins win. The answer does not
// depend on the scale of the weights, and under a trend the WoE follows the rates.
TEST(OptimalPartition, RunsOfOneRateStayWhole) {
  const std::vector<double> columns = {7.0, 0.0, 3.0, 0.0, 11.0, 0.0,  // no events
                                       6.0, 2.0, 3.0, 1.0,             // rate 1/4
                                       2.0, 2.0, 1.0, 1.0, 4.0,  4.0,  // rate 1/2
                                       0.0, 5.0, 0.0, 1.0};            // events only
  // The first pre-bin of each run: three without events, two at 1/4, three at 1/2 and two with
  // events only.
  const Starts expected{0, 3, 5, 8};
  for (double scale : {1e-6, 1.0, 1e6}) {
    for (Trend trend : {Trend::None, Trend::Ascending, Trend::Auto}) {
      // No limit, then a limit of 6 that the four expected bins do not reach; both must give the
      // same partition.
      for (std::size_t maxBins : {std::size_t{0}, std::size_t{6}}) {
        PartitionProblem problem;
        problem.nPreBins = 10;
        problem.nColumns = 2;
        for (double v : columns) problem.columns.push_back(v * scale);
        // Scaled like the columns, so that the class shares, and with them the information value,
        // stay the same at every scale.
        problem.outsideBins = {2.0 * scale, 0.0};  // a pure special bin
        problem.constraints.trend = trend;
        problem.constraints.maxBins = maxBins;
        SCOPED_TRACE("scale " + std::to_string(scale) + ", bins " + std::to_string(maxBins));
        const PartitionResult result = optimalPartition(problem);
        ASSERT_TRUE(result.feasible);
        EXPECT_EQ(result.starts, expected);
        const auto bins = binSums(problem, result.starts);
        // Starts from the special bin's weights, because the weight of evidence is measured
        // against the totals of all bins, not just the regular ones.
        ClassTotals totals{2.0 * scale, 0.0};
        for (const auto& bin : bins) {
          totals.nonEvents += bin[0];
          totals.events += bin[1];
        }
        for (std::size_t b = 1; b < bins.size(); ++b) {
          // The weight of evidence must fall strictly from bin to bin while the event rate rises.
          EXPECT_LT(weightOfEvidence(bins[b][0], bins[b][1], totals),
                    weightOfEvidence(bins[b - 1][0], bins[b - 1][1], totals));
        }
      }
    }
  }
}

// Past the exact search's memory budget (a trend over thousands of pre-bins under a bin limit
// that the unbounded optimum exceeds), a price per bin meets the limit: every constraint holds
// and the bins keep at least the information of an equal-weight partition.
TEST(OptimalPartition, PricedBinsPastTheBudget) {
  const std::size_t k = 2000;
  PartitionProblem problem;
  problem.nPreBins = k;
  problem.nColumns = 2;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(0.0, 0.02);
  for (std::size_t b = 0; b < k; ++b) {
    // The noise of up to 0.02 is far larger than the step of 0.9 / 2000 = 0.00045, so neighbours
    // are often out of order and must be merged to ascend. The rate stays between 0.02 and 0.94,
    // so both columns are positive.
    const double rate = 0.02 + 0.9 * static_cast<double>(b) / k + noise(rng);
    problem.columns.push_back(10.0 * (1.0 - rate));
    problem.columns.push_back(10.0 * rate);
  }
  problem.constraints.trend = Trend::Ascending;
  problem.constraints.maxBins = 40;
  const PartitionResult result = optimalPartition(problem);
  ASSERT_TRUE(result.feasible);
  EXPECT_LE(result.starts.size(), 40u);
  // A lower bound as well, so that an answer that meets the limit by merging far too much fails.
  EXPECT_GE(result.starts.size(), 30u);
  EXPECT_TRUE(meetsConstraints(problem, result.starts));
  Starts equalWeight;
  // Each pre-bin weighs about 10, so every 50th start gives 40 bins of equal weight.
  for (std::size_t b = 0; b < 40; ++b) equalWeight.push_back(b * k / 40);
  EXPECT_GT(objective(problem, result.starts), objective(problem, equalWeight));
  EXPECT_NEAR(result.objective, objective(problem, result.starts), 1e-9);
}

// Targets with a large common part: the sums of y and of y^2 are huge and nearly equal across
// pre-bins, yet the search must see the same partition and objective as on the centred data.
TEST(OptimalPartition, RealTargetWithLargeOffset) {
  const std::vector<double> weights{3, 1, 4, 1, 5, 9, 2, 6};
  const std::vector<double> means{0.1, 0.4, 0.2, 0.9, 1.3, 1.1, 2.0, 1.8};
  const std::vector<double> variances{0.01, 0.02, 0.01, 0.03, 0.02, 0.01, 0.05, 0.02};
  PartitionProblem centred = realProblem(weights, means, variances);
  PartitionProblem shifted = realProblem(weights, means, variances, 1e5);
  // Both problems get identical constraints, so the offset of 1e5 is the only difference between
  // them.
  for (PartitionProblem* problem : {&centred, &shifted}) {
    problem->constraints.maxBins = 3;
    problem->constraints.trend = Trend::Ascending;
    problem->constraints.maxPvalue = 0.05;
  }
  const PartitionResult expected = optimalPartition(centred);
  const PartitionResult result = optimalPartition(shifted);
  ASSERT_TRUE(expected.feasible);
  EXPECT_EQ(result.starts, expected.starts);
  // The tolerance is relative to the objective, and looser than elsewhere because squares near
  // 1e10 leave fewer digits for variances near 0.01.
  EXPECT_NEAR(result.objective, expected.objective, 1e-6 * expected.objective);
}

struct RefusedCase {
  const char* name;
  // Edits a valid problem so that one thing is wrong with it.
  std::function<void(PartitionProblem&)> spoil;
};

TEST(OptimalPartition, RefusesBadInput) {
  const std::vector<RefusedCase> cases = {
      {"no pre-bins",
       [](PartitionProblem& p) {
         // The columns are cleared too, so their count still matches and the missing pre-bins are
         // the only reason to refuse.
         p.nPreBins = 0;
         p.columns.clear();
       }},
      {"wrong column count", [](PartitionProblem& p) { p.columns.pop_back(); }},
      {"negative weight", [](PartitionProblem& p) { p.columns[0] = -1.0; }},
      {"NaN weight", [](PartitionProblem& p) { p.columns[1] = NAN; }},
      {"NaN p-value", [](PartitionProblem& p) { p.constraints.maxPvalue = NAN; }},
      {"negative rate difference", [](PartitionProblem& p) { p.constraints.minRateDiff = -1; }},
      {"odd outside bins", [](PartitionProblem& p) { p.outsideBins = {1.0}; }},
      {"trend for several classes",
       [](PartitionProblem& p) {
         p.kind = TargetKind::Multiclass;
         p.constraints.trend = Trend::Ascending;
       }},
      {"events for a real target",
       [](PartitionProblem& p) {
         p.kind = TargetKind::Real;
         p.nColumns = 3;
         // Two well-formed rows of weight, sum and sum of squares, which leaves the minimum of
         // events as the only thing to object to.
         p.columns = {1, 1, 1, 1, 1, 1};
         p.constraints.minBinEvents = 1;
       }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's edit cannot make the next one throw.
    PartitionProblem problem;
    problem.nPreBins = 2;
    problem.nColumns = 2;
    problem.columns = {1.0, 2.0, 3.0, 4.0};
    c.spoil(problem);
    EXPECT_THROW(optimalPartition(problem), std::invalid_argument);
  }
}

}  // namespace
}  // namespace optimal
