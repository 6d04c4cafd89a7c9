#pragma once
// The categorical discretizer core: grows the chain-shaped categorical tree, records how a
// sample travels down it, turns its leaves into bins and puts new samples into bins.
#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "categorical/categorical_split_candidate.hpp"
#include "categorical/categorical_splitter.hpp"
#include "discretizers/inner_discretizer.hpp"
#include "discretizers/types.hpp"
#include "tree/tree_builder.hpp"

namespace discretizers {

/// One record of the routing table. A leaf sends the sample to `bin`; an inner node sends a
/// sample that has `feature` to `presentBin` and every other sample on to the record
/// `absentChild`.
struct RoutingNode {
  bool isLeaf = true;
  std::uint64_t bin = 0;
  std::uint64_t feature = 0;
  std::uint64_t absentChild = 0;
  std::uint64_t presentBin = 0;
};

/// Common core of the categorical discretizers.
///
/// Bins, in order: one per chosen category in the order the categories were chosen, then the
/// samples left over at the end of the chain, and last the NaN routing bin, which receives
/// every sample that has none of the trained categories and holds no training sample.
/// `transform` and `routeToBin` give the same bin for the same feature values.
template <typename Stats, typename Labels>
class CategoricalDiscretizer : public virtual InnerDiscretizer<Stats> {
 public:
  using Splitter = CategoricalSplitter<Stats, Labels>;
  using NodeStatsT = std::vector<Stats>;

  static constexpr const char* kLengthError =
      "featureValues length must match trained featureIndices count";

  /// 0 before and while a tree is built, 1 once `buildTree` finished, 2 once `processLeaves`
  /// finished.
  std::int32_t treeState = 0;
  /// Feature rows of X given to the last accepted `Train`, in the caller's order.
  std::vector<unsigned long> featureIndices;
  /// One prediction per bin; the NaN routing bin's entry is empty.
  std::vector<Labels> binPredictions;
  /// The routing table: one record per node that is not a present leaf; record 0 is the root.
  std::vector<RoutingNode> routingNodes;
  /// Training samples of each leaf, indexed by bin.
  std::vector<std::vector<unsigned long>> leafSamples;
  /// When false, `processLeaves` releases each leaf's samples once its outputs are filled and
  /// leaves every in-sample list empty: a caller that needs only counts, weights, statistics
  /// and predictions then holds no per-bin sample lists.
  bool keepSampleLists = true;

  ~CategoricalDiscretizer() override = default;

  /// Clears every result of an earlier training (the discretizer is untrained from here on:
  /// `Train` therefore calls it on a fresh discretizer), grows the tree over every column of the
  /// splitter's X and fills `routingNodes` and `leafSamples`. Leaves are numbered in the order they
  /// are created: each split's present leaf at once, the end of the chain last.
  void buildTree(const arma::Mat<float>& /* X: the splitter's own reference is used */,
                 Splitter& splitter, unsigned long minLeafSize, double minGainSplit,
                 unsigned long maxDepth, unsigned long maxLeafNodes) {
    this->trainState = 0;
    this->inSampleDiscretizations.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    this->leafNodeStats.clear();
    this->numLeaves_ = 0;
    routingNodes.clear();
    leafSamples.clear();
    routingNodes.push_back(RoutingNode{});
    treeState = 0;

    const std::uint64_t n = splitter.categories.nSamples();
    CategoricalSplitCandidate root;
    root.samples.resize(n);
    for (std::uint64_t s = 0; s < n; ++s) root.samples[s] = s;
    root.candidateFeatures = splitter.featureIndices;
    root.count = n;
    root.weight = splitter.sumWeights(root.samples);
    root.impurity = splitter.score(root.samples);

    const double eps = kEpsilon;
    // Candidates handed to the frontier and not yet split, by nodeId. Only rest children are
    // ever pushed, so it holds at most one entry.
    std::unordered_map<unsigned long, CategoricalSplitCandidate> nodeMap;

    if (root.impurity <= eps || !splitter.findBestSplit(root, minLeafSize)) {
      finalizeNodeAsLeaf(0, std::move(root.samples));
    } else {
      // The node map holds the root's sample lists; the builder's copy of the root needs only
      // the search's results.
      std::vector<unsigned long> samples = std::move(root.samples);
      std::vector<unsigned long> present = std::move(root.presentSamples);
      std::vector<unsigned long> absent = std::move(root.absentSamples);
      root.samples.clear();
      root.presentSamples.clear();
      root.absentSamples.clear();
      CategoricalSplitCandidate& waiting = nodeMap[0];
      waiting = root;
      waiting.samples = std::move(samples);
      waiting.presentSamples = std::move(present);
      waiting.absentSamples = std::move(absent);
      TreeBuilder<CategoricalSplitCandidate> builder(minLeafSize, minGainSplit, maxDepth,
                                                     maxLeafNodes);
      builder.epsilon = eps;
      builder.checkpoint = this->checkpoint;

      // Every node the builder asks about has been searched already: the root above, each rest
      // child in onChildren below (under the same tests the builder applies). The search is
      // not run twice: a node still waiting in `nodeMap` hands its split over, and any other
      // was searched without success. The split's sample lists stay in the map until the node
      // is split (the frontier copies the candidates it is given).
      auto shouldSplit = [&nodeMap](CategoricalSplitCandidate& c, unsigned long) {
        if (c.terminal) return false;
        auto searched = nodeMap.find(c.nodeId);
        if (searched == nodeMap.end()) {
          c.gain = 0.0;
          return false;
        }
        const CategoricalSplitCandidate& found = searched->second;
        c.gain = found.gain;
        c.splitFeature = found.splitFeature;
        c.sidesScored = found.sidesScored;
        c.presentWeight = found.presentWeight;
        c.absentWeight = found.absentWeight;
        c.presentImpurity = found.presentImpurity;
        c.absentImpurity = found.absentImpurity;
        return true;
      };
      // The builder discards the node once it is split (`onChildren` reads only its id and
      // feature), so the split's sample lists move from the map into the children.
      auto makeChildrenFn = [&splitter, &nodeMap](CategoricalSplitCandidate& c) {
        auto searched = nodeMap.find(c.nodeId);
        if (searched != nodeMap.end()) {
          c.presentSamples = std::move(searched->second.presentSamples);
          c.absentSamples = std::move(searched->second.absentSamples);
        }
        return splitter.makeChildren(std::move(c));
      };
      auto onChildren = [&](CategoricalSplitCandidate& parent,
                            std::vector<CategoricalSplitCandidate>& children) {
        nodeMap.erase(parent.nodeId);
        // The present child is a leaf at once, so its bin comes before any bin of the rest
        // of the chain.
        // The present child is terminal: the builder reads none of its samples from here on.
        const std::uint64_t presentBin = appendLeaf(std::move(children.at(1).samples));
        RoutingNode& record = routingNodes.at(parent.nodeId);
        record.isLeaf = false;
        record.feature = parent.splitFeature;
        record.presentBin = presentBin;

        const std::uint64_t id = routingNodes.size();
        children.at(0).nodeId = id;
        routingNodes.push_back(RoutingNode{});  // invalidates `record`
        routingNodes.at(parent.nodeId).absentChild = id;

        // The tree builder applies these same tests to children[0] before pushing it, so
        // the node map and the frontier hold the same candidate. Only the node map needs the
        // sample list (to search the node, and to end the chain with it); the builder's copy
        // needs the search's results, which `shouldSplit` hands over, so the list moves.
        std::vector<unsigned long> restSamples = std::move(children.at(0).samples);
        children.at(0).samples.clear();
        CategoricalSplitCandidate rest = children.at(0);
        rest.samples = std::move(restSamples);
        if (rest.impurity > eps && (maxDepth == 0 || rest.depth < maxDepth) &&
            splitter.findBestSplit(rest, minLeafSize)) {
          routingNodes.at(id).isLeaf = false;
          nodeMap[id] = std::move(rest);
        } else {
          finalizeNodeAsLeaf(id, std::move(rest.samples));
        }
      };

      builder.buildTree(root, shouldSplit, makeChildrenFn, onChildren);

      // A node still waiting (stopped by minGainSplit or maxLeafNodes) ends the chain.
      for (auto& entry : nodeMap) {
        finalizeNodeAsLeaf(entry.second.nodeId, std::move(entry.second.samples));
      }
    }

    treeState = 1;
    this->numLeaves_ = leafSamples.size();
  }

  /// Appends a leaf holding `samples` and returns its bin.
  std::uint64_t appendLeaf(std::vector<unsigned long> samples) {
    leafSamples.push_back(std::move(samples));
    return leafSamples.size() - 1;
  }

  /// Makes the routing record `nodeId` a leaf holding `samples`.
  void finalizeNodeAsLeaf(unsigned long nodeId, std::vector<unsigned long> samples) {
    const std::uint64_t bin = appendLeaf(std::move(samples));
    RoutingNode leaf;
    leaf.bin = bin;
    routingNodes.at(nodeId) = leaf;
  }

  /// Turns the leaves of the tree just built into bins (samples, prediction, statistics,
  /// count, weight), appends the NaN routing bin and marks the discretizer trained. Throws
  /// std::runtime_error unless `buildTree` has just finished.
  void processLeaves(Splitter& splitter) {
    if (treeState != 1) throw std::runtime_error("tree must be fit before leaves are processed");
    this->inSampleDiscretizations.clear();
    binPredictions.clear();
    this->leafNodeStats.clear();
    this->leafNodeCounts.clear();
    this->leafNodeWeights.clear();
    for (std::vector<unsigned long>& samples : leafSamples) {
      if (keepSampleLists) {
        this->inSampleDiscretizations.emplace_back(samples.begin(), samples.end());
      } else {
        this->inSampleDiscretizations.emplace_back();
      }
      binPredictions.push_back(splitter.predict(samples));
      this->leafNodeStats.push_back(splitter.statsForSamples(samples));
      this->leafNodeCounts.push_back(samples.size());
      this->leafNodeWeights.push_back(splitter.sumWeights(samples));
      if (!keepSampleLists) std::vector<unsigned long>().swap(samples);
    }
    treeState = 2;
    appendNanRoutingBin();
    this->trainState = 1;
  }

  /// Appends the NaN routing bin to every per-bin output: no samples, count 0, weight 0.0,
  /// all-zero statistics shaped like bin 0's (none when there is no bin yet) and an empty
  /// prediction.
  void appendNanRoutingBin() {
    this->inSampleDiscretizations.emplace_back();
    NodeStatsT zeros;
    if (!this->leafNodeStats.empty()) {
      for (const Stats& output : this->leafNodeStats.front())
        zeros.emplace_back(output.size(), 0.0);
    }
    this->leafNodeStats.push_back(std::move(zeros));
    this->leafNodeCounts.push_back(0);
    this->leafNodeWeights.push_back(0.0);
    binPredictions.emplace_back();
  }

  /// Replaces the whole state of this discretizer by that of `other` (criterion and checkpoint
  /// excepted). Training builds the new state in a separate object and adopts it only once
  /// everything has succeeded.
  void adoptState(CategoricalDiscretizer&& other) {
    this->adoptBins(static_cast<InnerDiscretizer<Stats>&&>(other));
    treeState = other.treeState;
    featureIndices = std::move(other.featureIndices);
    binPredictions = std::move(other.binPredictions);
    routingNodes = std::move(other.routingNodes);
    leafSamples = std::move(other.leafSamples);
  }

  /// The bin of one sample; position i holds its value of feature featureIndices[i]. The
  /// length is tested before the trained state. A sample lands in the present leaf of the
  /// first split, in chain order, whose category it has, in the last leaf if it has only
  /// categories never split on, and in the NaN routing bin if it has none (every value below
  /// 0.5 or NaN).
  std::uint64_t routeToBin(const std::vector<float>& featureValues) const override {
    if (featureValues.size() != featureIndices.size()) throw std::invalid_argument(kLengthError);
    this->requireTrained();
    bool anyPresent = false;
    for (float v : featureValues) {
      if (v >= 0.5f) {
        anyPresent = true;
        break;
      }
    }
    // The routing bin's number comes from the outputs, not from the settable leaf count.
    if (!anyPresent) return this->leafNodeStats.size() - 1;

    const RoutingNode* node = &routingNodes.at(0);
    while (!node->isLeaf) {
      std::size_t i = 0;
      while (i < featureIndices.size() && featureIndices[i] != node->feature) ++i;
      if (i == featureIndices.size()) {
        throw std::runtime_error("routing split feature not in featureIndices");
      }
      // i < featureIndices.size() == featureValues.size(), proven above.
      if (featureValues[i] >= 0.5f) return node->presentBin;
      node = &routingNodes.at(node->absentChild);
    }
    return node->bin;
  }

  /// The bin of every column of X, whose rows are read through `featureIndices` and the split
  /// features (rows are tested as they are read). Agrees with `routeToBin`.
  void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
    requireBinnable(X);
    bins.zeros(X.n_cols);
    for (arma::uword i = 0; i < X.n_cols; ++i) {
      bins[i] = binOfColumn(X, i);  // i < X.n_cols == bins.n_elem, proven by the loop
    }
  }

  /// Raises what `transform` would raise for X, without binning it: the untrained state, or
  /// the index error of a row that X lacks. A caller that allocates the output itself checks
  /// X with it first.
  void requireBinnable(const arma::Mat<float>& X) const {
    this->requireTrained();
    // A row that X lacks fails when it is read, which may be at any column, even the first of
    // a matrix that holds no value at all. When X lacks a row that binning may read, a dry run
    // over the columns finds such a failure before the output is allocated.
    if (!hasEveryReadableRow(X)) {
      for (arma::uword i = 0; i < X.n_cols; ++i) binOfColumn(X, i);
    }
  }

 private:
  /// Whether X has every row of `featureIndices` and of the split features.
  bool hasEveryReadableRow(const arma::Mat<float>& X) const {
    for (unsigned long f : featureIndices) {
      if (f >= X.n_rows) return false;
    }
    for (const RoutingNode& node : routingNodes) {
      if (!node.isLeaf && node.feature >= X.n_rows) return false;
    }
    return true;
  }

  /// The bin of column i of X (rows bounds-tested as they are read).
  std::uint64_t binOfColumn(const arma::Mat<float>& X, arma::uword i) const {
    bool anyPresent = false;
    for (unsigned long f : featureIndices) {
      if (X(f, i) >= 0.5f) {
        anyPresent = true;
        break;
      }
    }
    if (!anyPresent) return this->leafNodeStats.size() - 1;
    const RoutingNode* node = &routingNodes.at(0);
    while (!node->isLeaf && !(X(node->feature, i) >= 0.5f)) {
      node = &routingNodes.at(node->absentChild);
    }
    return node->isLeaf ? node->bin : node->presentBin;
  }
};

}  // namespace discretizers
