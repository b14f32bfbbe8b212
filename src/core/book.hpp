// L2Book: the Level II rows of one symbol keyed by row position, with aggregation into display
// price levels. Not synchronised: the session keeps it behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// One side of the book: row position -> row.
using Side = std::unordered_map<std::int32_t, BookRow>;

// One price level of one side after aggregation.
struct AggregatedLevel {
  double price = 0.0;           // price of the first row met for this level
  std::int64_t total_size = 0;  // saturating sum of the rows' sizes
  std::vector<std::pair<std::string, std::int64_t>> participants;  // largest size first
};

// price x 10000 rounded half away from zero, saturated to i64; NaN gives 0.
std::int64_t price_key(double price) noexcept;

class L2Book {
 public:
  explicit L2Book(std::string symbol);

  // Stores (Insert/Update with size != 0) or removes (Delete, or size 0) the row at the
  // update's position, and counts the update in every case.
  void apply_update(DepthUpdate update);

  // Lowest ask price minus highest bid price over the raw rows; absent when a side is empty.
  std::optional<double> spread() const;

  // Highest raw bid price; absent when there are no bids.
  std::optional<double> best_bid() const;

  // The display levels of one side: grouped by price_key, sorted by price (descending for
  // bids), cut to `depth` levels.
  static std::vector<AggregatedLevel> aggregate(const Side& side, std::size_t depth,
                                                bool descending);

  const std::string& symbol() const noexcept { return symbol_; }
  const Side& bids() const noexcept { return bids_; }
  const Side& asks() const noexcept { return asks_; }
  std::uint64_t update_count() const noexcept { return update_count_; }

 private:
  std::string symbol_;
  Side bids_;
  Side asks_;
  std::uint64_t update_count_ = 0;
};

}  // namespace depthscope::book
