#include "discretizers/radix_sort.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace discretizers::radix_sort {
namespace {

// Three passes of 11 bits cover the 32-bit key. 2^11 buckets of write cursors stay in the
// second-level cache while the scatter runs, which is what makes the wider digit pay off over
// four passes of 8 bits.
constexpr unsigned kDigitBits = 11;
constexpr unsigned kBuckets = 1u << kDigitBits;
constexpr unsigned kPasses = 3;

inline unsigned digitOf(std::uint64_t entry, unsigned pass) {
  return static_cast<unsigned>(entry >> (32 + pass * kDigitBits)) & (kBuckets - 1);
}

}  // namespace

RadixSortedColumn sortColumn(const float* column, std::uint64_t stride, std::uint64_t n) {
  RadixSortedColumn result;
  // Uninitialised buffers: zero-filling them would cost a pass of its own.
  std::unique_ptr<std::uint64_t[]> keyed(new std::uint64_t[n == 0 ? 1 : n]);
  std::array<std::array<std::uint64_t, kBuckets>, kPasses> counts{};

  // One pass sets the non-finite values apart and counts the digits of all three passes.
  std::uint64_t finite = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float value = column[j * stride];
    if (!(std::fabs(static_cast<double>(value)) <= std::numeric_limits<double>::max())) {
      result.nonFinite.push_back(j);
      continue;
    }
    const std::uint64_t entry = (static_cast<std::uint64_t>(keyOf(value)) << 32) | j;
    keyed[finite++] = entry;
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass][digitOf(entry, pass)];
  }
  result.finiteCount = finite;
  if (finite < 2) {
    result.keyed = std::move(keyed);
    return result;
  }

  std::unique_ptr<std::uint64_t[]> scratch(new std::uint64_t[finite]);
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    std::array<std::uint64_t, kBuckets>& bucket = counts[pass];
    // A pass in which every key has the same digit would only copy.
    bool trivial = false;
    for (unsigned d = 0; d < kBuckets; ++d) {
      if (bucket[d] == 0) continue;
      trivial = bucket[d] == finite;
      break;
    }
    if (trivial) continue;
    std::uint64_t offset = 0;
    for (unsigned d = 0; d < kBuckets; ++d) {
      const std::uint64_t count = bucket[d];
      bucket[d] = offset;
      offset += count;
    }
    // Stable scatter: entries of one digit keep the order of the previous pass.
    const std::uint64_t* from = keyed.get();
    std::uint64_t* to = scratch.get();
    for (std::uint64_t j = 0; j < finite; ++j) {
      const std::uint64_t entry = from[j];
      to[bucket[digitOf(entry, pass)]++] = entry;
    }
    keyed.swap(scratch);
  }
  result.keyed = std::move(keyed);
  return result;
}

}  // namespace discretizers::radix_sort
