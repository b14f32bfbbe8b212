#include "core/depth_history.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/book.hpp"
#include "core/records.hpp"

namespace depthscope::core {

namespace {

// Rows aggregated per side at most: all a side can hold.
constexpr std::size_t kMaxRows = book::kMaxPositionsPerSide;
// Index slots for that many distinct keys, kept at most half full so probes stay short.
constexpr std::size_t kMaxSlots = std::bit_ceil(kMaxRows * 2);

// Whether a row holds liquidity the map can place: a positive size at a finite price.
bool placeable(const book::BookRow& row) noexcept {
  return row.size > 0 && std::isfinite(row.price);
}

// Nearer the inside: the higher bid, the lower ask.
struct BidNearer {
  template <typename T>
  bool operator()(const T& a, const T& b) const noexcept {
    return a.key > b.key;
  }
};
struct AskNearer {
  template <typename T>
  bool operator()(const T& a, const T& b) const noexcept {
    return a.key < b.key;
  }
};

}  // namespace

InsideKeys inside_keys(const book::L2Book& book) noexcept {
  InsideKeys inside;
  for (const auto& [position, row] : book.bids()) {
    if (!placeable(row)) continue;
    const std::int64_t key = book::price_key(row.price);
    if (!inside.bid || key > *inside.bid) inside.bid = key;
  }
  for (const auto& [position, row] : book.asks()) {
    if (!placeable(row)) continue;
    const std::int64_t key = book::price_key(row.price);
    if (!inside.ask || key < *inside.ask) inside.ask = key;
  }
  return inside;
}

DepthHistory::DepthHistory()
    : columns_(kMapColumns),
      // Default-initialised on purpose: the pages are touched only as far as books reach.
      slots_(new std::uint32_t[kMaxSlots]),
      sums_(new KeySum[kMaxRows]) {}

void DepthHistory::add_trade(double price, std::int64_t size, const InsideKeys& inside) noexcept {
  if (!std::isfinite(price) || size <= 0) return;
  const std::int64_t key = book::price_key(price);
  std::optional<bool> lifted;
  if (inside.ask && key >= *inside.ask) {
    lifted = true;
  } else if (inside.bid && key <= *inside.bid) {
    lifted = false;
  } else if (inside.bid && inside.ask) {
    // Strictly inside the spread (bid < key < ask): both distances are positive and, taken as
    // unsigned, cannot overflow even for keys near the i64 limits.
    const auto to_ask = static_cast<std::uint64_t>(*inside.ask) - static_cast<std::uint64_t>(key);
    const auto to_bid = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(*inside.bid);
    lifted = to_ask <= to_bid;
  }
  if (!lifted) lifted = !last_trade_key_ || key >= *last_trade_key_;
  last_trade_key_ = key;

  const MapTrade trade{key, size, *lifted};
  if (pending_count_ < kMapTradesPerColumn) {
    pending_[pending_count_++] = trade;
    return;
  }
  // A burst beyond what a column keeps: its volume still counts, at the same price and side
  // when such a trade is kept.
  for (MapTrade& kept : pending_) {
    if (kept.key == trade.key && kept.lifted_ask == trade.lifted_ask) {
      kept.size = saturating_add(kept.size, trade.size);
      return;
    }
  }
  pending_.back().size = saturating_add(pending_.back().size, trade.size);
}

void DepthHistory::add_trade(double price, std::int64_t size, const book::L2Book& book) noexcept {
  add_trade(price, size, inside_keys(book));
}

template <typename Side, typename Nearer>
std::uint16_t DepthHistory::aggregate_side(const Side& side, Nearer nearer,
                                           MapLevel* out) noexcept {
  const std::size_t rows = std::min(side.size(), kMaxRows);
  if (rows == 0) return 0;
  // Group rows by key in a table sized to this side (the prefix of the scratch index), as the
  // ladder's aggregation does; Fibonacci hashing spreads neighbouring keys apart.
  const std::size_t capacity = std::bit_ceil(rows * 2);
  const std::size_t mask = capacity - 1;
  const int shift = 64 - std::countr_zero(capacity);
  std::uint32_t* const slots = slots_.get();
  KeySum* const sums = sums_.get();
  std::fill(slots, slots + capacity, 0u);
  std::uint32_t levels = 0;
  std::size_t visited = 0;
  for (const auto& [position, row] : side) {
    if (visited++ == rows) break;  // a side never holds more; the scratch could not either
    if (!placeable(row)) continue;
    const std::int64_t key = book::price_key(row.price);
    std::size_t h = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slots[h] != 0 && sums[slots[h] - 1].key != key) h = (h + 1) & mask;
    if (slots[h] == 0) {
      sums[levels] = KeySum{key, row.size};
      slots[h] = ++levels;
    } else {
      KeySum& sum = sums[slots[h] - 1];
      sum.size = saturating_add(sum.size, row.size);
    }
  }
  // Only the levels nearest the inside are kept, and only those are sorted.
  const std::size_t take = std::min<std::size_t>(levels, kMapLevelsPerSide);
  if (levels > take) std::nth_element(sums, sums + take, sums + levels, nearer);
  std::sort(sums, sums + take, nearer);
  for (std::size_t i = 0; i < take; ++i) out[i] = MapLevel{sums[i].key, sums[i].size};
  return static_cast<std::uint16_t>(take);
}

void DepthHistory::take_column(const book::L2Book& book, std::int64_t time_ns) noexcept {
  std::size_t slot = 0;
  if (size_ < kMapColumns) {
    slot = (head_ + size_) % kMapColumns;
    ++size_;
  } else {
    slot = head_;  // the oldest column makes room
    head_ = (head_ + 1) % kMapColumns;
  }
  DepthColumn& column = columns_[slot];
  column.time_ns = time_ns;
  column.bid_count = aggregate_side(book.bids(), BidNearer{}, column.bids.data());
  column.ask_count = aggregate_side(book.asks(), AskNearer{}, column.asks.data());
  // A reused column keeps nothing of the one it replaces.
  std::fill(column.bids.begin() + column.bid_count, column.bids.end(), MapLevel{});
  std::fill(column.asks.begin() + column.ask_count, column.asks.end(), MapLevel{});
  column.best_bid = column.bid_count > 0 ? std::optional(column.bids[0].key) : std::nullopt;
  column.best_ask = column.ask_count > 0 ? std::optional(column.asks[0].key) : std::nullopt;
  std::copy_n(pending_.begin(), pending_count_, column.trades.begin());
  std::fill(column.trades.begin() + pending_count_, column.trades.end(), MapTrade{});
  column.trade_count = pending_count_;
  pending_count_ = 0;
}

void DepthHistory::clear() noexcept {
  head_ = 0;
  size_ = 0;
  pending_count_ = 0;
  last_trade_key_.reset();
}

}  // namespace depthscope::core
