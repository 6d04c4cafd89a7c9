#include "discretizers/missing_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "discretizers/radix_sort.hpp"

namespace discretizers::missing_values {

SortedIndex sort_index_finite_first(const arma::Row<float>& values) {
  const std::uint64_t n = values.n_elem;
  if (n <= radix_sort::kMaxSamples) {
    // The radix sort is stable: equal values come in index order, which is one of the orders
    // the comparison sort below may produce.
    const RadixSortedColumn sorted = radix_sort::sortColumn(values.memptr(), 1, n);
    SortedIndex result;
    result.order.set_size(n);
    unsigned long long* order = result.order.memptr();
    for (std::uint64_t p = 0; p < sorted.finiteCount; ++p) order[p] = sorted.keyed[p] & 0xFFFFFFFFu;
    std::uint64_t p = sorted.finiteCount;
    for (std::uint64_t index : sorted.nonFinite) order[p++] = index;
    result.finiteCount = sorted.finiteCount;
    return result;
  }
  std::vector<unsigned long long> finite;
  std::vector<unsigned long long> nonFinite;
  finite.reserve(n);
  nonFinite.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double magnitude = std::fabs(static_cast<double>(values(i)));
    // NaN fails this test as well as both infinities.
    if (magnitude <= std::numeric_limits<double>::max()) {
      finite.push_back(i);
    } else {
      nonFinite.push_back(i);
    }
  }
  // Only finite values take part, so `<` in single precision is a strict weak order. Indices
  // come from the walk above and are below n: unchecked reads are safe here.
  const float* data = values.memptr();
  std::sort(finite.begin(), finite.end(),
            [data](unsigned long long a, unsigned long long b) { return data[a] < data[b]; });

  SortedIndex result;
  result.order.set_size(n);
  std::uint64_t p = 0;
  for (unsigned long long index : finite) result.order(p++) = index;
  for (unsigned long long index : nonFinite) result.order(p++) = index;
  result.finiteCount = finite.size();
  return result;
}

}  // namespace discretizers::missing_values
