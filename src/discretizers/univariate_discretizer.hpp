#pragma once
// The univariate discretizer core: grows a threshold tree on one sorted feature and turns its
// leaves, from the lowest values to the highest, into bins plus one routing bin for NaN and
// infinite values.
#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "discretizers/feature_rows.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "splitters/split_candidate.hpp"
#include "splitters/splitter.hpp"
#include "tree/tree_builder.hpp"

namespace discretizers {

/// Bins one numeric feature by ascending thresholds.
///
/// Guarantees once trained with L leaves: `thresholds` and `binPredictions` have L entries,
/// the thresholds ascend and the last is +infinity; every per-bin output of the store has
/// L + 1 entries, the last being the routing bin of the non-finite values.
template <typename StatsT, typename Labels>
class UnivariateDiscretizer : public UnivariateThresholds, public virtual InnerDiscretizer<StatsT> {
 public:
  using NodeStatsT = std::vector<StatsT>;
  using CoreSplitter = Splitter<StatsT, Labels>;
  using NodeKey = std::tuple<unsigned long, unsigned long>;

  /// 0 new, 1 once a tree has been grown, 2 once it has been turned into bins.
  std::int32_t treeState = 0;
  /// Row of X the discretizer was trained on.
  std::uint64_t featureIndex = 0;
  /// One prediction per leaf bin; none for the routing bin.
  std::vector<Labels> binPredictions;
  /// Upper edge of each leaf bin, ascending; the last is +infinity.
  std::vector<double> thresholds;
  /// The current leaves keyed by their position range; key order is value order.
  std::map<NodeKey, UnivariateSplitCandidate> nodes;
  /// Statistics of the training samples whose value is not finite.
  NodeStatsT nanStats;
  /// Their number.
  std::uint64_t nanCount = 0;
  /// Their total weight.
  double nanWeight = 0.0;
  /// Their indices (columns of X), ascending.
  std::vector<std::uint64_t> nanSamples;

  ~UnivariateDiscretizer() override = default;

  const std::vector<double>& getThresholds() const override { return thresholds; }

  std::uint64_t numLeaves() const override { return this->numLeaves_; }

  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    transform(FeatureRows(X), bins);
  }

  /// The same, reading X through a view that may hold only the trained row (`featureIndex`).
  void transform(const FeatureRows& X, arma::Row<unsigned long>& bins) const {
    this->requireTrained();
    if (featureIndex >= X.n_rows) {
      throw std::invalid_argument("Trained feature must be an index < X.n_rows");
    }
    // Every element is written below, so the row is sized without being zeroed first.
    bins.set_size(X.n_cols);
    if (X.n_cols == 0) return;
    // The trained row is read where it is, strided when X is features x samples in one buffer.
    const float* value = X.row(featureIndex);
    const std::uint64_t stride = X.step();
    unsigned long* bin = bins.memptr();
    const BinSearch search(thresholds, this->leafNodeStats.size() - 1);
    for (arma::uword i = 0; i < X.n_cols; ++i) bin[i] = search.binOf(value[i * stride]);
  }

  std::uint64_t routeToBin(const std::vector<float>& featureValues) const override {
    this->requireTrained();
    if (featureValues.empty()) throw std::runtime_error("featureValues is empty");
    return BinSearch(thresholds, this->leafNodeStats.size() - 1).binOf(featureValues.front());
  }

  /// Grows the tree over the splitter's positions; afterwards `nodes` holds exactly the leaves.
  void buildTree(CoreSplitter& splitter, std::uint64_t minLeafSize, double minGainSplit,
                 std::uint64_t maxDepth, std::uint64_t maxLeafNodes) {
    nodes.clear();
    TreeBuilder<UnivariateSplitCandidate> builder(minLeafSize, minGainSplit, maxDepth,
                                                  maxLeafNodes);
    builder.checkpoint = this->checkpoint;
    UnivariateSplitCandidate root = splitter.makeRoot();
    nodes[NodeKey(root.begin, root.end)] = root;
    builder.buildTree(
        root,
        [&splitter](UnivariateSplitCandidate& candidate, unsigned long leafSize) {
          return splitter.findBestSplit(candidate, leafSize);
        },
        [&splitter](UnivariateSplitCandidate& candidate) {
          return splitter.makeChildren(candidate);
        },
        [this](UnivariateSplitCandidate& parent, std::vector<UnivariateSplitCandidate>& children) {
          nodes.erase(NodeKey(parent.begin, parent.end));
          for (const UnivariateSplitCandidate& child : children) {
            nodes[NodeKey(child.begin, child.end)] = child;
          }
        });
    // The tree is grown: what only the scans used goes before the bins are made.
    splitter.releaseScanMemory();
    treeState = 1;
    this->numLeaves_ = nodes.size();
  }

  /// Turns the leaves into bins (in key order, i.e. by ascending value), appends the routing
  /// bin and marks the discretizer trained. `order` maps positions to sample indices.
  void processLeaves(const arma::Col<unsigned long long>& order, CoreSplitter& splitter) {
    processLeavesWith(
        order.n_elem, [&order](std::uint64_t p) { return order[p]; }, splitter);
  }

  /// processLeaves with the order given as a function of the position, over `length` positions
  /// (training keeps its order as 32-bit sample indices and reads it from there).
  template <typename OrderAt>
  void processLeavesWith(std::uint64_t length, OrderAt orderAt, CoreSplitter& splitter) {
    if (treeState != 1) throw std::runtime_error("tree must be fit before leaves are processed");
    this->inSampleDiscretizations.clear();
    binPredictions.clear();
    thresholds.clear();
    this->leafNodeStats.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    for (const auto& entry : nodes) {
      const UnivariateSplitCandidate& leaf = entry.second;
      if (leaf.end < leaf.begin || leaf.end >= length) {
        throw std::out_of_range("Col::subvec(): indices out of bounds or incorrectly used");
      }
      std::vector<std::uint64_t> samples(leaf.end - leaf.begin + 1);
      for (std::uint64_t p = leaf.begin; p <= leaf.end; ++p) samples[p - leaf.begin] = orderAt(p);
      this->inSampleDiscretizations.push_back(std::move(samples));
      binPredictions.push_back(splitter.predict(leaf));
      this->leafNodeStats.push_back(splitter.leafStats(leaf));
      this->leafNodeCounts.push_back(leaf.count);
      this->leafNodeWeights.push_back(leaf.weight);
      thresholds.push_back(leaf.upperBound);
    }
    treeState = 2;
    appendNanRoutingBin();
    this->trainState = 1;
  }

  /// Appends the routing bin of the non-finite values; it has no threshold and no prediction.
  void appendNanRoutingBin() {
    this->inSampleDiscretizations.push_back(nanSamples);
    this->leafNodeStats.push_back(nanStats);
    this->leafNodeCounts.push_back(nanCount);
    this->leafNodeWeights.push_back(nanWeight);
  }

 protected:
  /// Replaces the whole state of this discretizer by that of `other`. Training builds the new
  /// state in a separate object and adopts it only once everything has succeeded.
  void adoptState(UnivariateDiscretizer&& other) {
    this->adoptBins(static_cast<InnerDiscretizer<StatsT>&&>(other));
    treeState = other.treeState;
    featureIndex = other.featureIndex;
    binPredictions = std::move(other.binPredictions);
    thresholds = std::move(other.thresholds);
    nodes = std::move(other.nodes);
    nanStats = std::move(other.nanStats);
    nanCount = other.nanCount;
    nanWeight = other.nanWeight;
    nanSamples = std::move(other.nanSamples);
  }

 private:
  /// Bin of one value: the routing bin when it is not finite, otherwise the first bin whose
  /// threshold is >= the value, so a value equal to a threshold stays in the bin it closes.
  ///
  /// The thresholds are padded with +infinity to a power of two, and the search halves that
  /// length a fixed number of times with a conditional add instead of a branch: values in
  /// random order make the branches of an ordinary binary search unpredictable.
  class BinSearch {
   public:
    BinSearch(const std::vector<double>& thresholds, std::uint64_t routingBin_)
        : routingBin(routingBin_) {
      std::uint64_t size = 1;
      while (size < thresholds.size()) size *= 2;
      padded.assign(size, std::numeric_limits<double>::infinity());
      std::copy(thresholds.begin(), thresholds.end(), padded.begin());
    }

    std::uint64_t binOf(float value) const {
      const double x = static_cast<double>(value);
      if (!(std::fabs(x) <= std::numeric_limits<double>::max())) return routingBin;
      // Invariant: every threshold before `base` is < x. The count of thresholds < x is the
      // lower bound, and the padding (+infinity) is never below a finite x.
      const double* t = padded.data();
      std::uint64_t base = 0;
      for (std::uint64_t half = padded.size() / 2; half > 0; half /= 2) {
        base += (t[base + half - 1] < x) ? half : 0;
      }
      return base + ((t[base] < x) ? 1 : 0);
    }

   private:
    std::vector<double> padded;
    std::uint64_t routingBin;
  };
};

}  // namespace discretizers
