#pragma once
// Ordering of samples by value with the missing (non-finite) values set aside.
#include <armadillo>
#include <cstdint>

namespace discretizers {

/// Sample indices ordered by value: the `finiteCount` finite values first in ascending order,
/// then the indices of NaN and infinite values in ascending index order.
struct SortedIndex {
  arma::Col<unsigned long long> order;
  std::uint64_t finiteCount = 0;
};

namespace missing_values {

/// Sorts the finite values ascending (an unstable sort: the order among equal values, -0 and
/// +0 included, is unspecified) and appends the non-finite ones in index order.
SortedIndex sort_index_finite_first(const arma::Row<float>& values);

}  // namespace missing_values
}  // namespace discretizers
