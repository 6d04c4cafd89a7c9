#pragma once
// Ordering of one feature column by a stable LSD radix sort of (float key, 32-bit index) pairs.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace discretizers {

/// A feature column ordered by value, the non-finite values set apart.
struct RadixSortedColumn {
  /// One entry per finite value, ascending: the order-preserving key of the value in the high
  /// 32 bits, the sample index in the low 32 bits. Equal values keep ascending index order.
  /// Left uninitialised by the allocation: every entry below `finiteCount` is written.
  std::unique_ptr<std::uint64_t[]> keyed;
  /// Number of finite values, the entries of `keyed`.
  std::uint64_t finiteCount = 0;
  /// Indices of the NaN and infinite values, ascending.
  std::vector<std::uint64_t> nonFinite;
};

namespace radix_sort {

/// Largest number of samples the 32-bit indices can name.
inline constexpr std::uint64_t kMaxSamples = 0xFFFFFFFFull;

/// Maps a finite float to an unsigned key whose order is the order of the values: positive
/// values get the sign bit set, negative ones have every bit flipped. -0.0 is taken as +0.0
/// first, so the two zeros get one key and stay equal values (in index order).
inline std::uint32_t keyOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits << 1) == 0) bits = 0;
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

/// The value of a key made by `keyOf` (a zero comes back as +0.0).
inline float valueOf(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

/// Sorts element j * stride of `column` for j = 0 ... n - 1 (n <= kMaxSamples). A value is
/// finite when its magnitude is at most the largest finite double (NaN and both infinities
/// are not).
RadixSortedColumn sortColumn(const float* column, std::uint64_t stride, std::uint64_t n);

}  // namespace radix_sort
}  // namespace discretizers
