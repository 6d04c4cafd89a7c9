#pragma once
// Values keyed by a node's position range, in one open-addressing table.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace discretizers {

/// Values of type T keyed by the (begin, end) range of a tree node.
///
/// Every entry lives in one array (linear probing), so a tree of 10^5 nodes frees its table in
/// one block plus what the values themselves own, instead of one map node and one inner table
/// per node. An erased entry's value is reset at once (its memory goes back) and the slot is
/// reused. References to values stay valid until the next insertion.
template <typename T>
class NodeTable {
 public:
  /// The value of (begin, end), or nullptr when there is none.
  T* find(std::uint64_t begin, std::uint64_t end) {
    Slot* slot = findSlot(begin, end);
    return slot == nullptr ? nullptr : &slot->value;
  }

  /// The value of (begin, end), value-initialised when there was none.
  T& operator()(std::uint64_t begin, std::uint64_t end) {
    if (T* found = find(begin, end)) return *found;
    // Full and erased slots together stay under 3/4 of the table, so probes stay short and
    // always meet an empty slot.
    if (4 * (used + 1) > 3 * slots.size()) grow();
    std::size_t s = home(begin, end);
    while (slots[s].state == kFull) s = (s + 1) & mask();
    Slot& slot = slots[s];
    if (slot.state == kEmpty) ++used;
    slot.state = kFull;
    slot.begin = begin;
    slot.end = end;
    slot.value = T();
    ++count;
    return slot.value;
  }

  /// Removes (begin, end) and frees what its value owned; false when it was absent.
  bool erase(std::uint64_t begin, std::uint64_t end) {
    Slot* slot = findSlot(begin, end);
    if (slot == nullptr) return false;
    slot->value = T();
    slot->state = kErased;
    --count;
    return true;
  }

  bool contains(std::uint64_t begin, std::uint64_t end) const {
    return const_cast<NodeTable*>(this)->find(begin, end) != nullptr;
  }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  void clear() {
    slots.clear();
    slots.shrink_to_fit();
    count = 0;
    used = 0;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kFull = 1, kErased = 2;
  struct Slot {
    T value{};
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint8_t state = kEmpty;
  };

  Slot* findSlot(std::uint64_t begin, std::uint64_t end) {
    if (slots.empty()) return nullptr;
    for (std::size_t s = home(begin, end);; s = (s + 1) & mask()) {
      Slot& slot = slots[s];
      if (slot.state == kEmpty) return nullptr;
      if (slot.state == kFull && slot.begin == begin && slot.end == end) return &slot;
    }
  }
  std::size_t mask() const { return slots.size() - 1; }
  std::size_t home(std::uint64_t begin, std::uint64_t end) const {
    // splitmix64's finaliser over both ends: neighbouring ranges land far apart.
    std::uint64_t h = begin * 0x9E3779B97F4A7C15ull ^ end;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 31)) & mask();
  }
  /// Rehashes the full slots into a table at least twice their number (a power of two).
  void grow() {
    std::size_t capacity = 16;
    while (capacity < 4 * (count + 1)) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(slots);
    used = count;
    for (Slot& slot : old) {
      if (slot.state != kFull) continue;
      std::size_t s = home(slot.begin, slot.end);
      while (slots[s].state != kEmpty) s = (s + 1) & mask();
      slots[s] = std::move(slot);
    }
  }

  std::vector<Slot> slots;
  std::size_t count = 0;  // full slots
  std::size_t used = 0;   // full and erased slots
};

}  // namespace discretizers
