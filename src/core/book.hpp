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

// One side of the book: row position -> row. It allocates only while it grows, so applying
// updates to a book of steady size does not allocate (participant texts fit the small-string
// buffer). It iterates in a deterministic order: the order in which rows were stored, except
// that removing a row moves the last stored one into its place.
using Side = PositionTable<BookRow>;

// Most participants listed for one level (the largest ones). A real level has a handful; the
// bound keeps a level of thousands of rows from costing a sort and a copy of every one of them
// on every frame. The level's total still counts every row.
inline constexpr std::ptrdiff_t kMaxParticipantsPerLevel = 1024;

// One price level of one side after aggregation.
struct AggregatedLevel {
  double price = 0.0;           // price of the first row met for this level
  std::int64_t total_size = 0;  // saturating sum of the rows' sizes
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
  // kMaxPositionsPerSide rows is dropped. Do not mix with apply_update on one book.
  ApplyResult apply_list_update(DepthUpdate update);
  // (Both readings apply a Reset update by emptying both sides; it is counted like any update.)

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
};

}  // namespace depthscope::book
