#pragma once
// The feature matrix as univariate training and binning read it: its shape, for the index
// checks, and the values of the one row that is read.
#include <armadillo>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace discretizers {

/// A features x samples matrix seen through the rows that can be read. Either every row of an
/// Armadillo matrix, read in place (a row of a column-major matrix is strided), or one row held
/// elsewhere (a caller that converts only the row that is read), or none at all when the shape
/// alone decides the call. The view owns nothing: what it refers to must outlive it.
class FeatureRows {
 public:
  /// Every row of X.
  explicit FeatureRows(const arma::Mat<float>& X)
      : n_rows(X.n_rows), n_cols(X.n_cols), base(X.memptr()), stride(X.n_rows), everyRow(true) {}

  /// A rows x cols matrix of which only row `row` can be read: its value of sample i is
  /// values[i * stride].
  FeatureRows(std::uint64_t rows, std::uint64_t cols, std::uint64_t row, const float* values,
              std::uint64_t stride_)
      : n_rows(rows), n_cols(cols), base(values), stride(stride_), onlyRow(row) {}

  /// A rows x cols matrix of which no row can be read.
  FeatureRows(std::uint64_t rows, std::uint64_t cols) : n_rows(rows), n_cols(cols) {}

  const std::uint64_t n_rows;
  const std::uint64_t n_cols;

  /// The value of row f, sample i, is row(f)[i * step()]. Asking for a row that the view was
  /// not given is a fault of the caller, never of the data.
  const float* row(std::uint64_t f) const {
    // A matrix without samples may have no buffer at all: nothing is read from it.
    if (everyRow && f < n_rows) return n_cols == 0 ? nullptr : base + f;
    if (f == onlyRow && f < n_rows) return base;
    throw std::logic_error("feature row " + std::to_string(f) + " is not readable in this view");
  }
  std::uint64_t step() const { return stride; }

 private:
  const float* base = nullptr;
  std::uint64_t stride = 1;
  bool everyRow = false;
  std::uint64_t onlyRow = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace discretizers
