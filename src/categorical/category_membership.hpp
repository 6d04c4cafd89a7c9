#pragma once
// Which indicator features (categories) each training sample has. A categorical tree reads its
// samples' categories either from an indicator matrix (one row per feature, one column per
// sample, a value of at least 0.5 in single precision meaning present; NaN is absent) or from
// one category code per sample, which holds the same information in memory linear in the
// samples.
#include <armadillo>
#include <cstdint>
#include <stdexcept>

namespace discretizers {

/// One category code per sample, borrowed from the caller: sample s has exactly the feature
/// codes[s], which must be below `nCategories`.
struct CategoryCodes {
  const std::int64_t* codes = nullptr;
  std::uint64_t nSamples = 0;
  std::uint64_t nCategories = 0;
};

/// A read-only view of the samples' categories. Every access is bounds-tested and fails with
/// the matrix's own index error, whichever form the categories come in.
class CategoryMembership {
 public:
  explicit CategoryMembership(const arma::Mat<float>& X)
      : matrix_(&X), nFeatures_(X.n_rows), nSamples_(X.n_cols) {}
  explicit CategoryMembership(const CategoryCodes& codes)
      : codes_(codes.codes), nFeatures_(codes.nCategories), nSamples_(codes.nSamples) {}

  std::uint64_t nFeatures() const { return nFeatures_; }
  std::uint64_t nSamples() const { return nSamples_; }
  /// The indicator matrix, or nullptr when the categories are codes.
  const arma::Mat<float>* matrix() const { return matrix_; }
  /// The codes, or nullptr when the categories are an indicator matrix.
  const std::int64_t* codes() const { return codes_; }

  void requireIndex(std::uint64_t feature, std::uint64_t sample) const {
    if (feature >= nFeatures_ || sample >= nSamples_) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
  }

  /// Whether `sample` has `feature`.
  bool has(std::uint64_t feature, std::uint64_t sample) const {
    if (matrix_ != nullptr) return (*matrix_)(feature, sample) >= 0.5f;
    requireIndex(feature, sample);
    return codes_[sample] == static_cast<std::int64_t>(feature);
  }

 private:
  const arma::Mat<float>* matrix_ = nullptr;
  const std::int64_t* codes_ = nullptr;
  std::uint64_t nFeatures_ = 0;
  std::uint64_t nSamples_ = 0;
};

}  // namespace discretizers
