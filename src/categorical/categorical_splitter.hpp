#pragma once
// The split search of the categorical tree: which indicator feature splits a node best, and
// the two children of a split.
#include <armadillo>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "categorical/categorical_split_candidate.hpp"
#include "categorical/category_membership.hpp"
#include "discretizers/types.hpp"

namespace discretizers {

/// Core of the categorical splitters. Holds non-owning references to the training data, which
/// the caller owns and keeps alive for the splitter's lifetime; keeps no statistics between
/// calls. The criterion (score, statistics, prediction of a sample list) is supplied by the
/// concrete splitters.
///
/// A sample has an indicator feature f when X(f, s) >= 0.5 in single precision (a smaller value
/// and NaN both mean absent), or, when the categories come as codes, when its code is f.
template <typename Stats, typename Labels>
class CategoricalSplitter {
 public:
  using NodeStatsT = std::vector<Stats>;
  /// Element type of the target matrix: class indices or target values.
  using LabelValue = typename Labels::value_type;

  /// The samples' categories: an indicator matrix (features by samples) or codes.
  CategoryMembership categories;
  /// One weight per sample (column of X).
  const arma::Row<float>& weights;
  /// The trained features; the discretizer copies them into the root's `candidateFeatures`.
  const std::vector<unsigned long>& featureIndices;
  /// Targets, one row per output and one column per sample.
  const arma::Mat<LabelValue>& labels;
  /// Called before each candidate feature of a node is tried; may throw to abort the search.
  Checkpoint checkpoint;

  CategoricalSplitter(const arma::Mat<float>& X_, const arma::Row<float>& weights_,
                      const std::vector<unsigned long>& featureIndices_,
                      const arma::Mat<LabelValue>& labels_)
      : categories(X_), weights(weights_), featureIndices(featureIndices_), labels(labels_) {}
  CategoricalSplitter(const CategoryCodes& codes, const arma::Row<float>& weights_,
                      const std::vector<unsigned long>& featureIndices_,
                      const arma::Mat<LabelValue>& labels_)
      : categories(codes), weights(weights_), featureIndices(featureIndices_), labels(labels_) {}

  virtual ~CategoricalSplitter() = default;

  /// One prediction per output for the listed samples.
  virtual Labels predict(const std::vector<unsigned long>& samples) const = 0;
  /// Impurity of the listed samples, summed over outputs.
  virtual double score(const std::vector<unsigned long>& samples) const = 0;
  /// Statistics of the listed samples, one entry per output.
  virtual NodeStatsT statsForSamples(const std::vector<unsigned long>& samples) const = 0;

  /// Both sides of one candidate feature of a node: what the search needs of them.
  struct SideScores {
    std::uint64_t presentCount = 0;
    std::uint64_t absentCount = 0;
    /// sumWeights of each side.
    double presentWeight = 0.0;
    double absentWeight = 0.0;
    /// score of each side.
    double presentScore = 0.0;
    double absentScore = 0.0;
  };

  /// The SideScores of every candidate feature of `node`, in `candidateFeatures` order, from one
  /// pass over the node's samples; false when the criterion has no such pass (the search then
  /// scores each side's sample list). Every sum must be the one `sumWeights` and `score` form
  /// over the side's list: the same terms added in the same (sample) order.
  /// When it returns true it has also set `parent` and `total` to `score` and `sumWeights` of the
  /// node's samples. Called only for a node with samples and candidate features.
  virtual bool scoreSides(const CategoricalSplitCandidate& /*node*/,
                          std::vector<SideScores>& /*sides*/, double& /*parent*/,
                          double& /*total*/) const {
    return false;
  }

  /// The node's samples with `feature` present and the others, each in the node's order.
  virtual void splitSamples(const CategoricalSplitCandidate& node, unsigned long feature,
                            std::vector<unsigned long>& present,
                            std::vector<unsigned long>& absent) const {
    for (unsigned long s : node.samples) {
      if (categories.has(feature, s)) {
        present.push_back(s);
      } else {
        absent.push_back(s);
      }
    }
  }

  /// Sum of the weights of the listed samples, widened to double and added in list order.
  double sumWeights(const std::vector<unsigned long>& samples) const {
    double total = 0.0;
    for (unsigned long s : samples) total += static_cast<double>(weights(s));
    return total;
  }

  /// Chooses the indicator feature that splits `node` best. On success fills `gain`,
  /// `splitFeature`, `presentSamples` and `absentSamples` and returns true; otherwise sets
  /// `gain` to 0 and returns false. A terminal node is left untouched and returns false.
  ///
  /// Guarantees: features are tried in `candidateFeatures` order and only a strictly greater
  /// gain replaces the best, so of equal gains the first listed wins and a NaN gain never
  /// wins; `minLeafSize` counts samples on each side, never weight. The gain is the plain
  /// weighted impurity decrease of the node and may be zero or negative; `minGainSplit` is
  /// the tree builder's business.
  bool findBestSplit(CategoricalSplitCandidate& node, unsigned long minLeafSize) const {
    if (node.terminal) return false;
    // One pass may score the node and every feature together; otherwise the node is scored
    // here and each feature below from its sides' sample lists.
    std::vector<SideScores> sides;
    double parent = 0.0;
    double total = 0.0;
    const bool onePass = !node.samples.empty() && !node.candidateFeatures.empty() &&
                         scoreSides(node, sides, parent, total);
    if (!onePass) {
      parent = score(node.samples);
      total = sumWeights(node.samples);
    }
    // Written as !(total > 0) would also reject NaN; a NaN total must go on.
    if (node.samples.empty() || total <= 0.0) {
      node.gain = 0.0;
      node.sidesScored = false;
      return false;
    }
    if (node.candidateFeatures.empty()) {
      node.gain = 0.0;
      node.sidesScored = false;
      return false;
    }

    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    unsigned long bestFeature = 0;
    std::vector<unsigned long> bestPresent;
    std::vector<unsigned long> bestAbsent;
    SideScores bestSides;
    if (onePass) {
      // One pass has scored every feature; only the best one's sample lists are made.
      for (std::size_t t = 0; t < node.candidateFeatures.size(); ++t) {
        if (checkpoint) checkpoint();
        const SideScores& side = sides[t];
        if (side.presentCount < minLeafSize || side.absentCount < minLeafSize) continue;
        const double g =
            parent -
            (side.presentScore * side.presentWeight + side.absentScore * side.absentWeight) / total;
        if (g > best) {
          best = g;
          bestFeature = node.candidateFeatures[t];
          bestSides = side;
          found = true;
        }
      }
      if (found) splitSamples(node, bestFeature, bestPresent, bestAbsent);
    } else {
      std::vector<unsigned long> present;
      std::vector<unsigned long> absent;
      for (unsigned long f : node.candidateFeatures) {
        if (checkpoint) checkpoint();
        present.clear();
        absent.clear();
        for (unsigned long s : node.samples) {
          // Single-precision test; NaN compares false and joins the absent side.
          if (categories.has(f, s)) {
            present.push_back(s);
          } else {
            absent.push_back(s);
          }
        }
        if (present.size() < minLeafSize || absent.size() < minLeafSize) continue;
        const double wP = sumWeights(present);
        const double wA = sumWeights(absent);
        const double sA = score(absent);
        const double sP = score(present);
        const double g = parent - (sP * wP + sA * wA) / total;
        if (g > best) {
          best = g;
          bestFeature = f;
          bestPresent = present;
          bestAbsent = absent;
          bestSides = SideScores{present.size(), absent.size(), wP, wA, sP, sA};
          found = true;
        }
      }
    }
    if (!found) {
      node.gain = 0.0;
      node.sidesScored = false;
      return false;
    }
    node.splitFeature = bestFeature;
    node.presentSamples = std::move(bestPresent);
    node.absentSamples = std::move(bestAbsent);
    node.gain = best;
    node.sidesScored = true;
    node.presentWeight = bestSides.presentWeight;
    node.absentWeight = bestSides.absentWeight;
    node.presentImpurity = bestSides.presentScore;
    node.absentImpurity = bestSides.absentScore;
    return true;
  }

  /// The two children of a node whose last `findBestSplit` returned true: the rest child
  /// (absent samples, every feature but the split one, splittable) first, then the present
  /// child (present samples, no features, terminal). Does not check that a split was found.
  std::vector<CategoricalSplitCandidate> makeChildren(const CategoricalSplitCandidate& node) const {
    CategoricalSplitCandidate copy;
    copy.presentSamples = node.presentSamples;
    copy.absentSamples = node.absentSamples;
    return makeChildrenTaking(node, copy);
  }

  /// makeChildren that moves the node's sample lists into the children instead of copying them
  /// (the tree builder discards the node once it is split).
  std::vector<CategoricalSplitCandidate> makeChildren(CategoricalSplitCandidate&& node) const {
    return makeChildrenTaking(node, node);
  }

 private:
  /// The children of `node`, their sample lists moved out of `lists` (the node itself, or a
  /// copy of its lists).
  std::vector<CategoricalSplitCandidate> makeChildrenTaking(
      const CategoricalSplitCandidate& node, CategoricalSplitCandidate& lists) const {
    CategoricalSplitCandidate rest;
    rest.depth = node.depth + 1;
    rest.samples = std::move(lists.absentSamples);
    // A feature listed more than once is dropped with all its copies.
    for (unsigned long f : node.candidateFeatures) {
      if (f != node.splitFeature) rest.candidateFeatures.push_back(f);
    }
    rest.count = rest.samples.size();
    // The search scored both sides of its split already: the same sums over the same lists.
    const bool scored = node.sidesScored;
    rest.weight = scored ? node.absentWeight : sumWeights(rest.samples);
    rest.impurity = scored ? node.absentImpurity : score(rest.samples);

    CategoricalSplitCandidate presentChild;
    presentChild.depth = node.depth + 1;
    presentChild.samples = std::move(lists.presentSamples);
    presentChild.count = presentChild.samples.size();
    presentChild.weight = scored ? node.presentWeight : sumWeights(presentChild.samples);
    presentChild.impurity = scored ? node.presentImpurity : score(presentChild.samples);
    presentChild.terminal = true;

    std::vector<CategoricalSplitCandidate> children;
    children.reserve(2);
    children.push_back(std::move(rest));
    children.push_back(std::move(presentChild));
    return children;
  }
};

}  // namespace discretizers
