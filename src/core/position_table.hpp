// PositionTable: a map from a row position (i32) to a value, for the sides of the Level II book.
// The entries live in one contiguous array, found through an open-addressing index keyed by
// position. Memory is allocated only when the table grows past its capacity; removals keep the
// capacity, so a book whose size stays bounded stops allocating once it reaches its working size.
//
// Iteration runs over the entry array: in insertion order, except that a removal moves the last
// entry into the freed place. The order is therefore a deterministic function of the operations
// applied. Inserting or removing invalidates iterators and references; replacing a value in
// place does not.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace depthscope::book {

template <typename T>
class PositionTable {
 public:
  using key_type = std::int32_t;
  using mapped_type = T;
  using value_type = std::pair<const std::int32_t, T>;
  using size_type = std::size_t;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  // Entries reserved by the first insertion; the capacity doubles from there.
  static constexpr std::size_t kInitialCapacity = 16;

  // Moving the last entry into a freed place and growing must not fail half way.
  static_assert(std::is_nothrow_move_constructible_v<T>);

  PositionTable() noexcept = default;

  PositionTable(const PositionTable& other) : slots_(other.slots_), shift_(other.shift_) {
    if (other.capacity_ == 0) return;
    rows_ = Alloc().allocate(other.capacity_);
    try {
      std::uninitialized_copy(other.rows_, other.rows_ + other.size_, rows_);
    } catch (...) {
      Alloc().deallocate(rows_, other.capacity_);
      throw;
    }
    size_ = other.size_;
    capacity_ = other.capacity_;
  }

  PositionTable(PositionTable&& other) noexcept { swap(other); }

  PositionTable& operator=(const PositionTable& other) {
    if (this != &other) {
      PositionTable copy(other);
      swap(copy);
    }
    return *this;
  }

  PositionTable& operator=(PositionTable&& other) noexcept {
    if (this != &other) {
      PositionTable taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  ~PositionTable() { release(); }

  void swap(PositionTable& other) noexcept {
    std::swap(rows_, other.rows_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    slots_.swap(other.slots_);
    std::swap(shift_, other.shift_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Entries held before the next insertion allocates.
  std::size_t capacity() const noexcept { return capacity_; }

  iterator begin() noexcept { return rows_; }
  iterator end() noexcept { return rows_ + size_; }
  const_iterator begin() const noexcept { return rows_; }
  const_iterator end() const noexcept { return rows_ + size_; }
  const_iterator cbegin() const noexcept { return rows_; }
  const_iterator cend() const noexcept { return rows_ + size_; }

  iterator find(std::int32_t key) noexcept {
    if (size_ == 0) return end();
    const Slot& slot = slots_[probe(key)];
    return slot.row == 0 ? end() : rows_ + (slot.row - 1);
  }
  const_iterator find(std::int32_t key) const noexcept {
    return const_cast<PositionTable*>(this)->find(key);
  }

  bool contains(std::int32_t key) const noexcept { return find(key) != end(); }

  T& at(std::int32_t key) {
    const iterator it = find(key);
    if (it == end()) throw std::out_of_range("PositionTable::at: no such position");
    return it->second;
  }
  const T& at(std::int32_t key) const { return const_cast<PositionTable*>(this)->at(key); }

  // Inserts (key, T(args...)) when the key is absent; returns the key's entry and whether it
  // was inserted. An existing entry is left untouched.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::int32_t key, Args&&... args) {
    if (size_ != 0) {
      const Slot& slot = slots_[probe(key)];
      if (slot.row != 0) return {rows_ + (slot.row - 1), false};
    }
    if (size_ == capacity_) grow();
    const std::size_t s = probe(key);
    value_type* row = rows_ + size_;
    std::construct_at(row, std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[s] = Slot{key, static_cast<std::uint32_t>(size_ + 1)};
    ++size_;
    return {row, true};
  }

  T& operator[](std::int32_t key) { return try_emplace(key).first->second; }

  // Removes the key's entry, if any; returns how many entries were removed (0 or 1). The last
  // entry moves into the freed place.
  std::size_t erase(std::int32_t key) noexcept {
    if (size_ == 0) return 0;
    const std::size_t s = probe(key);
    if (slots_[s].row == 0) return 0;
    const std::uint32_t row = slots_[s].row - 1;
    remove_slot(s);
    const std::size_t last = size_ - 1;
    if (row != last) {
      value_type* hole = rows_ + row;
      std::destroy_at(hole);
      std::construct_at(hole, std::move(rows_[last]));
      slots_[probe(hole->first)].row = row + 1;
    }
    std::destroy_at(rows_ + last);
    --size_;
    return 1;
  }

  // Removes every entry and keeps the capacity.
  void clear() noexcept {
    std::destroy(rows_, rows_ + size_);
    size_ = 0;
    for (Slot& slot : slots_) slot.row = 0;
  }

 private:
  using Alloc = std::allocator<value_type>;

  // One index slot: the position and its entry's index + 1 (0 marks an empty slot).
  struct Slot {
    std::int32_t key = 0;
    std::uint32_t row = 0;
  };

  // Fibonacci hashing: the top bits of key x 2^64/phi, so that neighbouring positions land
  // apart.
  std::size_t home(std::int32_t key) const noexcept {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ULL) >>
        shift_);
  }

  std::size_t mask() const noexcept { return slots_.size() - 1; }

  // The slot holding `key`, or the empty slot where it would go. The index is at most half
  // full, so the probe ends. Requires a non-empty index.
  std::size_t probe(std::int32_t key) const noexcept {
    std::size_t s = home(key);
    while (slots_[s].row != 0 && slots_[s].key != key) s = (s + 1) & mask();
    return s;
  }

  // Empties slot `s` and moves back the slots after it whose probe passed through it
  // (backward-shift deletion: no tombstones, so lookups stay short however many removals).
  void remove_slot(std::size_t s) noexcept {
    std::size_t hole = s;
    for (std::size_t next = (hole + 1) & mask(); slots_[next].row != 0;
         next = (next + 1) & mask()) {
      // An entry may fill the hole unless its home lies after the hole (cyclically), up to
      // its own slot.
      const std::size_t from_home = (next - home(slots_[next].key)) & mask();
      const std::size_t from_hole = (next - hole) & mask();
      if (from_home >= from_hole) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole].row = 0;
  }

  // Doubles the capacity (or reserves the initial one) and rebuilds the index at twice the
  // capacity. Both allocations happen before anything changes, so a failure leaves the table
  // as it was.
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
    std::vector<Slot> slots(capacity * 2);
    const int shift = 64 - std::countr_zero(slots.size());
    value_type* rows = Alloc().allocate(capacity);
    std::uninitialized_move(rows_, rows_ + size_, rows);
    release_rows();
    rows_ = rows;
    capacity_ = capacity;
    slots_.swap(slots);
    shift_ = shift;
    for (std::size_t r = 0; r < size_; ++r) {
      slots_[probe(rows_[r].first)] = Slot{rows_[r].first, static_cast<std::uint32_t>(r + 1)};
    }
  }

  void release_rows() noexcept {
    if (rows_ == nullptr) return;
    std::destroy(rows_, rows_ + size_);
    Alloc().deallocate(rows_, capacity_);
  }

  void release() noexcept {
    release_rows();
    rows_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    slots_.clear();
  }

  value_type* rows_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Slot> slots_;  // a power of two, twice the capacity
  int shift_ = 64;           // 64 - log2(slots_.size())
};

}  // namespace depthscope::book
