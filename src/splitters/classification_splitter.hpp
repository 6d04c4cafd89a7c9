#pragma once
// Classification splitters: per-output class weights, scored by Gini or entropy.
#include <armadillo>
#include <cstdint>
#include <vector>

#include "splitters/criterion.hpp"
#include "splitters/splitter.hpp"

namespace discretizers {

/// Node statistics are, per output, the total weight of each class. Labels are used as indices
/// into those vectors without a range test: training refuses labels >= the class count first.
class ClassificationSplitter : public Splitter<Stats, std::vector<unsigned long>> {
 public:
  using Base = Splitter<Stats, std::vector<unsigned long>>;

  ClassificationSplitter(const arma::Row<float>& values_, const arma::Row<float>& weights_,
                         const arma::Mat<unsigned long>& labels_,
                         const std::vector<unsigned long>& nClassesPerOutput_)
      : Base(values_, weights_, nClassesPerOutput_.size()),
        labels(labels_),
        nClassesPerOutput(nClassesPerOutput_),
        numOutputs(nClassesPerOutput_.size()) {}

  NodeStats makeEmptyStats() override {
    NodeStats stats(numOutputs);
    for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j].assign(nClassesPerOutput[j], 0.0);
    return stats;
  }

  void moveSample(NodeStats& from, NodeStats& to, std::uint64_t sample) override {
    const double w = static_cast<double>(weights(sample));
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const unsigned long k = labels(j, sample);
      from[j][k] -= w;
      to[j][k] += w;
    }
  }

  UnivariateSplitCandidate makeRoot() override {
    NodeStats stats = makeEmptyStats();
    const std::uint64_t n = labels.n_cols;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double w = static_cast<double>(weights(i));
      for (std::uint64_t j = 0; j < numOutputs; ++j) stats[j][labels(j, i)] += w;
    }
    UnivariateSplitCandidate root = rootRecord(n);
    NodeStats& stored = nodeStats[0][n - 1];
    stored = std::move(stats);
    root.impurity = score(stored, 0, n - 1);
    return root;
  }

  /// The criterion of the candidate's statistics over its range.
  double score(const UnivariateSplitCandidate& candidate) override {
    return score(getStats(candidate), candidate.begin, candidate.end);
  }
  using Base::score;

  /// Per output the first class of largest weight; 0 for an output of fewer than two classes.
  std::vector<unsigned long> predict(const UnivariateSplitCandidate& candidate) override {
    const NodeStats& stats = getStats(candidate);
    std::vector<unsigned long> result(numOutputs, 0);
    for (std::uint64_t j = 0; j < numOutputs; ++j) {
      const Stats& classWeights = stats[j];
      if (classWeights.size() < 2) continue;
      unsigned long best = 0;
      // A later class wins only with a strictly greater weight: ties keep the first.
      for (unsigned long k = 1; k < classWeights.size(); ++k) {
        if (classWeights[k] > classWeights[best]) best = k;
      }
      result[j] = best;
    }
    return result;
  }

  /// Labels in sorted order, one row per output.
  const arma::Mat<unsigned long>& labels;
  /// Number of classes of each output (own copy).
  std::vector<unsigned long> nClassesPerOutput;
  /// Number of outputs; every loop over outputs runs to it.
  std::uint64_t numOutputs;
};

/// Scores nodes by the Gini impurity summed over outputs.
class GiniSplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::gini(stats);
  }
};

/// Scores nodes by the base-2 entropy summed over outputs.
class EntropySplitter final : public ClassificationSplitter {
 public:
  using ClassificationSplitter::ClassificationSplitter;
  using ClassificationSplitter::score;
  double score(const NodeStats& stats, std::uint64_t, std::uint64_t) override {
    return Criterion::entropy(stats);
  }
};

}  // namespace discretizers
