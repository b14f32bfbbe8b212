// L2Book: the Level II rows of one symbol keyed by row position, with aggregation into display
// price levels. Not synchronised: the session keeps it behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/position_table.hpp"
#include "core/records.hpp"
#include "core/row_list.hpp"

namespace depthscope::book {

using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

// The value stored per position.
struct BookRow {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
};

// One side of the book, in one of two readings. Keyed (apply_update): row position -> row in a
// PositionTable, iterated in the order rows were stored, except that removing a row moves the
// last stored one into its place. List (apply_list_update): rows at positions 0..n-1 in a
// RowList, iterated in position order. Either way it allocates only while it grows, so applying
// updates to a side of steady size does not allocate (participant texts fit the small-string
// buffer). Reading it is the same for both: iteration yields pair-like entries (position, row).
class Side {
 public:
  using Table = PositionTable<BookRow>;
  using List = RowList<BookRow>;

  // One row and its position; `first` and `second` as in a map's entries.
  struct Entry {
    std::int32_t first;
    const BookRow& second;
  };

  class const_iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;

    Entry operator*() const noexcept {
      if (side_->list_mode_) {
        return {static_cast<std::int32_t>(ordinal_), side_->list_.chunk_rows(chunk_)[index_]};
      }
      const auto& e = side_->table_.begin()[ordinal_];
      return {e.first, e.second};
    }
    struct Arrow {
      Entry entry;
      const Entry* operator->() const noexcept { return &entry; }
    };
    Arrow operator->() const noexcept { return {**this}; }

    const_iterator& operator++() noexcept {
      ++ordinal_;
      if (side_->list_mode_ && ++index_ == side_->list_.chunk_size(chunk_)) {
        ++chunk_;
        index_ = 0;
      }
      return *this;
    }
    bool operator==(const const_iterator& other) const noexcept {
      return ordinal_ == other.ordinal_;
    }

   private:
    friend class Side;
    const_iterator(const Side* side, std::size_t ordinal, std::size_t chunk, std::size_t index)
        : side_(side), ordinal_(ordinal), chunk_(chunk), index_(index) {}
    const Side* side_;
    std::size_t ordinal_;  // entries before this one
    std::size_t chunk_;    // list reading: the chunk and the index in it
    std::size_t index_;
  };
  using iterator = const_iterator;

  std::size_t size() const noexcept { return list_mode_ ? list_.size() : table_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // Rows held before the next insertion allocates.
  std::size_t capacity() const noexcept {
    return list_mode_ ? list_.capacity() : table_.capacity();
  }
  // Whether the side holds the list reading.
  bool is_list() const noexcept { return list_mode_; }

  const_iterator begin() const noexcept { return {this, 0, 0, 0}; }
  const_iterator end() const noexcept { return {this, size(), 0, 0}; }

  const_iterator find(std::int32_t position) const noexcept;
  bool contains(std::int32_t position) const noexcept { return find(position) != end(); }
  // The row at `position`; throws std::out_of_range when there is none.
  const BookRow& at(std::int32_t position) const;

  // Calls f(position, row) for every row, in iteration order; cheaper than the iterators.
  template <typename F>
  void for_each(F&& f) const {
    if (list_mode_) {
      std::int32_t position = 0;
      for (std::size_t c = 0; c < list_.chunk_count(); ++c) {
        const BookRow* rows = list_.chunk_rows(c);
        for (std::size_t i = 0, n = list_.chunk_size(c); i < n; ++i) f(position++, rows[i]);
      }
    } else {
      for (const auto& [position, row] : table_) f(position, row);
    }
  }

 private:
  friend class L2Book;
  Table table_;
  List list_;
  bool list_mode_ = false;
};

// Most participants listed for one level (the largest ones). A real level has a handful; the
// bound keeps a level of thousands of rows from costing a sort and a copy of every one of them
// on every frame. The level's total still counts every row.
inline constexpr std::ptrdiff_t kMaxParticipantsPerLevel = 1024;

// One price level of one side after aggregation.
struct AggregatedLevel {
  double price = 0.0;           // price of the first row met for this level
  std::int64_t total_size = 0;  // sum of the rows' sizes, saturated to the i64 range
  // One entry per row, largest size first (at most kMaxParticipantsPerLevel).
  std::vector<std::pair<std::string, std::int64_t>> participants;
};

// price x 10000 rounded half away from zero, saturated to i64; NaN gives 0.
std::int64_t price_key(double price) noexcept;

// Most positions one side of a book holds. A real feed stays far below (a few dozen rows); the
// bound keeps a hostile feed from growing the book, and the per-frame aggregation, without end.
inline constexpr std::size_t kMaxPositionsPerSide = 65536;

// What apply_update did with an update.
enum class ApplyResult : std::uint8_t {
  Applied,    // stored, replaced or removed (or a removal that found nothing)
  Dropped,    // a new position on a full side: not stored
  FirstDrop,  // the same, and the first update this book has dropped (the caller says so once)
};

class L2Book {
 public:
  explicit L2Book(std::string symbol);

  // Stores (Insert/Update with size != 0) or removes (Delete, or size 0) the row at the
  // update's position, and counts the update in every case. A row for a position the side
  // does not hold yet is dropped when the side already holds kMaxPositionsPerSide rows;
  // replacing and removing rows always work.
  ApplyResult apply_update(DepthUpdate update);

  // The broker's positional-list reading of the same update, for books fed by a TWS / IB
  // Gateway depth stream: each side is a list of rows at positions 0..n-1. Insert at p puts the
  // row at p and moves the rows at p and below one down; Delete at p removes that row and moves
  // the rows below it one up; Update replaces the row at p. A position past the end appends for
  // Insert and Update and does nothing for Delete; a negative position does nothing. A row of
  // size 0 keeps its place in the list but holds no liquidity (no level, no best price). The
  // update is counted in every case. An insert or append into a side already holding
  // kMaxPositionsPerSide rows is dropped. Inserting and deleting move at most a chunk of rows
  // (RowList), wherever the position.
  ApplyResult apply_list_update(DepthUpdate update);
  // (Both readings apply a Reset update by emptying both sides; it is counted like any update.
  // A book holds one reading at a time: an update of the other reading first empties it.)

  // Empties both sides; the update and drop counts go on from where they were.
  void clear() noexcept;

  // Lowest ask price minus highest bid price over the raw rows; absent when a side is empty.
  std::optional<double> spread() const;

  // Highest raw bid price; absent when there are no bids. Here and in spread() rows of size 0
  // are skipped.
  std::optional<double> best_bid() const;

  // The display levels of one side: grouped by price_key, sorted by price (descending for
  // bids), cut to `depth` levels. Rows of size 0 (kept only by list-mode books) are skipped.
  static std::vector<AggregatedLevel> aggregate(const Side& side, std::size_t depth,
                                                bool descending);
  // The same into `out`, replacing what it held; the levels and participant lists it already
  // holds are reused, so that redoing this on every frame allocates nothing once they have
  // grown.
  static void aggregate_into(const Side& side, std::size_t depth, bool descending,
                             std::vector<AggregatedLevel>& out);

  const std::string& symbol() const noexcept { return symbol_; }
  const Side& bids() const noexcept { return bids_; }
  const Side& asks() const noexcept { return asks_; }
  std::uint64_t update_count() const noexcept { return update_count_; }
  // Updates dropped because their side was full.
  std::uint64_t dropped_count() const noexcept { return dropped_count_; }

 private:
  std::string symbol_;
  Side bids_;
  Side asks_;
  std::uint64_t update_count_ = 0;
  std::uint64_t dropped_count_ = 0;

  // Switches both sides to the given reading, emptying them if they held the other one.
  void use_reading(bool list) noexcept;
};

}  // namespace depthscope::book
