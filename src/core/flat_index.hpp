// FlatIndex: an open-addressing index from a (price key, tag) pair to a dense entry id, for the
// order-flow tables. It stores no values: the tables keep their entries in their own arrays and
// use the index only to find an entry's id. The slot array doubles while the index grows, up to
// what its bound of entries needs, and never shrinks, so a table that has reached its bound
// stops allocating. Removal uses backward-shift deletion (no tombstones).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace depthscope::core {

struct FlatKey {
  std::int64_t price = 0;  // the book's 4-decimal price key
  std::uint8_t tag = 0;    // which table row kind (a side, for example)

  friend bool operator==(const FlatKey&, const FlatKey&) = default;
};

class FlatIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The id stored for `key`, or kNone.
  std::uint32_t find(FlatKey key) const noexcept {
    if (size_ == 0) return kNone;
    return slots_[probe(key)].id;
  }

  // Stores `id` for `key`, which must be absent. Grows the slot array (keeping it at most half
  // full) when needed; this is the only place the index allocates.
  void insert(FlatKey key, std::uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    slots_[probe(key)] = Slot{key, id};
    ++size_;
  }

  // Removes `key` if present.
  void erase(FlatKey key) noexcept {
    if (size_ == 0) return;
    std::size_t hole = probe(key);
    if (slots_[hole].id == kNone) return;
    for (std::size_t next = (hole + 1) & mask(); slots_[next].id != kNone;
         next = (next + 1) & mask()) {
      // An entry may move into the hole unless its home lies after the hole, up to its slot.
      const std::size_t from_home = (next - home(slots_[next].key)) & mask();
      const std::size_t from_hole = (next - hole) & mask();
      if (from_home >= from_hole) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole].id = kNone;
    --size_;
  }

  // Forgets every key and keeps the slot array.
  void clear() noexcept {
    for (Slot& slot : slots_) slot.id = kNone;
    size_ = 0;
  }

  // Sizes the slot array for `entries` keys at once, so that inserting up to that many does
  // not allocate.
  void reserve(std::size_t entries) {
    while (slots_.size() < entries * 2) grow();
  }

  std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    FlatKey key;
    std::uint32_t id = kNone;
  };

  std::size_t mask() const noexcept { return slots_.size() - 1; }

  // Fibonacci hashing of the key mixed with its tag: neighbouring prices land apart.
  std::size_t home(FlatKey key) const noexcept {
    const std::uint64_t mixed =
        (static_cast<std::uint64_t>(key.price) ^ (static_cast<std::uint64_t>(key.tag) << 59)) *
        0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> shift_);
  }

  std::size_t probe(FlatKey key) const noexcept {
    std::size_t s = home(key);
    while (slots_[s].id != kNone && !(slots_[s].key == key)) s = (s + 1) & mask();
    return s;
  }

  void grow() {
    const std::size_t capacity = slots_.empty() ? 32 : slots_.size() * 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (const Slot& slot : old) {
      if (slot.id != kNone) slots_[probe(slot.key)] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace depthscope::core
