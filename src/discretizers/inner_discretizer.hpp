#pragma once
// The discretizer interface: the shared per-bin output store, the two training interfaces and
// the thresholds interface of univariate discretizers.
#include <armadillo>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "discretizers/types.hpp"

namespace discretizers {

/// Root of the discretizer family.
class InnerDiscretizerBase {
 public:
  virtual ~InnerDiscretizerBase() = default;
};

/// The trained state and per-bin outputs shared by every discretizer.
///
/// Guarantees: every per-bin vector has one element per bin in bin order once trained; the
/// getters hand out the members themselves (no copy) and refuse to do so before training.
template <typename StatsT>
class InnerDiscretizer : public InnerDiscretizerBase {
 public:
  static constexpr const char* kUntrainedMessage =
      "Cannot use discretizer outputs without first training it";

  /// 0 until training has completed, 1 afterwards.
  std::int32_t trainState = 0;
  /// Per bin, the training sample indices (columns of X) that fell into it.
  std::vector<std::vector<std::uint64_t>> inSampleDiscretizations;
  /// Per bin, the number of training samples.
  std::vector<std::uint64_t> leafNodeCounts;
  /// Per bin, the total sample weight.
  std::vector<double> leafNodeWeights;
  /// Per bin, the splitter statistics of its samples, one entry per output.
  std::vector<std::vector<StatsT>> leafNodeStats;
  /// Leaf count of the fitted tree; public because Python may overwrite it. Nothing but
  /// `numLeaves()` reads it.
  std::uint64_t numLeaves_ = 0;
  /// Handed to every training of this discretizer (see `Checkpoint`); empty by default. A
  /// `Train` aborted by it changes nothing, like any other failed `Train`.
  Checkpoint checkpoint;

  ~InnerDiscretizer() override = default;

  virtual std::uint64_t numLeaves() const { return numLeaves_; }
  virtual bool isTrained() const { return trainState == 1; }
  virtual void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const = 0;
  virtual std::uint64_t routeToBin(const std::vector<float>& featureValues) const = 0;

  virtual const std::vector<std::vector<std::uint64_t>>& getInSampleDiscretizations() const {
    requireTrained();
    return inSampleDiscretizations;
  }
  virtual std::vector<std::vector<std::uint64_t>>& getInSampleDiscretizations() {
    requireTrained();
    return inSampleDiscretizations;
  }
  virtual const std::vector<std::uint64_t>& getLeafNodeCounts() const {
    requireTrained();
    return leafNodeCounts;
  }
  virtual std::vector<std::uint64_t>& getLeafNodeCounts() {
    requireTrained();
    return leafNodeCounts;
  }
  virtual const std::vector<double>& getLeafNodeWeights() const {
    requireTrained();
    return leafNodeWeights;
  }
  virtual std::vector<double>& getLeafNodeWeights() {
    requireTrained();
    return leafNodeWeights;
  }

  /// The untrained guard: throws std::runtime_error unless `trainState` is 1.
  void requireTrained() const {
    if (trainState != 1) throw std::runtime_error(kUntrainedMessage);
  }

 protected:
  /// Takes over the trained bins of `other` (the checkpoint stays this object's own); the
  /// concrete discretizers add their own fields when they adopt a training built apart.
  void adoptBins(InnerDiscretizer&& other) {
    trainState = other.trainState;
    inSampleDiscretizations = std::move(other.inSampleDiscretizations);
    leafNodeCounts = std::move(other.leafNodeCounts);
    leafNodeWeights = std::move(other.leafNodeWeights);
    leafNodeStats = std::move(other.leafNodeStats);
    numLeaves_ = other.numLeaves_;
  }
};

/// Training interface for class labels.
class ClassificationDiscretizer : public virtual InnerDiscretizer<Stats> {
 public:
  /// Per output, the label of each entry of a bin's class weights in `leafNodeStats`: training
  /// keeps weights for the classes present in its labels only (see present_classes.hpp), so
  /// entry c is the weight of label classLabels[j][c]. Predictions are labels themselves.
  std::vector<std::vector<unsigned long>> classLabels;

  ~ClassificationDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<unsigned long>& y,
                     const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
                     double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
                     const arma::Row<float>& sample_weights) = 0;
};

/// Training interface for real-valued targets.
class RegressionDiscretizer : public virtual InnerDiscretizer<Stats> {
 public:
  ~RegressionDiscretizer() override = default;
  virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                     const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
                     unsigned long maxDepth, unsigned long maxLeafNodes,
                     const arma::Row<float>& sample_weights) = 0;
};

/// A discretizer that bins by ascending thresholds on one feature.
class UnivariateThresholds {
 public:
  virtual ~UnivariateThresholds() = default;
  /// Upper edge of each leaf bin, ascending, the last one +infinity. No guard.
  virtual const std::vector<double>& getThresholds() const = 0;
};

}  // namespace discretizers
