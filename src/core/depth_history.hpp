// The depth map's history: every 250 ms the session takes a column of the book (the resting size
// at each price key on both sides, the best prices) with the trades of that interval. A fixed ring
// of columns allocated once, so the memory stays the same whatever the feed does. Not
// synchronised: the session keeps it behind one mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace depthscope::book {
class L2Book;
}

namespace depthscope::core {

// One price level of a column: the price key (price x 10000, as the book's price_key) and the
// aggregated resting size there (saturating sum of the rows' sizes).
struct MapLevel {
  std::int64_t key = 0;
  std::int64_t size = 0;
  friend bool operator==(const MapLevel&, const MapLevel&) = default;
};

// One trade of a column's interval. `lifted_ask` is true when the trade was judged a buy (it
// lifted the ask) and false when it hit the bid, against the best prices when it arrived.
struct MapTrade {
  std::int64_t key = 0;  // price key of the trade price
  std::int64_t size = 0;
  bool lifted_ask = false;
  friend bool operator==(const MapTrade&, const MapTrade&) = default;
};

// Levels kept per side and column: the ones nearest the inside. Prices further out than this
// could not be shown in any panel (one row per price step, the widest terminal far fewer rows).
inline constexpr std::size_t kMapLevelsPerSide = 128;
// Trades kept per column; more in one interval are merged into the kept one of the same price
// and side, or, when that is not there either, counted into the last one.
inline constexpr std::size_t kMapTradesPerColumn = 32;
// Columns in the ring: more than the widest terminal shows.
inline constexpr std::size_t kMapColumns = 512;
// The interval between two columns.
inline constexpr std::int64_t kMapIntervalNs = 250'000'000;

// One column of the map: the book at one moment and the trades since the previous column.
struct DepthColumn {
  std::int64_t time_ns = 0;  // when it was taken: system clock, nanoseconds since the epoch
  std::optional<std::int64_t> best_bid;  // price keys; absent for an empty side
  std::optional<std::int64_t> best_ask;
  // Bids from the best (highest) price down, then asks from the best (lowest) price up.
  std::array<MapLevel, kMapLevelsPerSide> bids{};
  std::array<MapLevel, kMapLevelsPerSide> asks{};
  std::uint16_t bid_count = 0;
  std::uint16_t ask_count = 0;
  std::array<MapTrade, kMapTradesPerColumn> trades{};
  std::uint16_t trade_count = 0;
};

// The best bid and best ask of a book as price keys, over the rows a column keeps (size > 0,
// finite price); absent for a side without such rows.
struct InsideKeys {
  std::optional<std::int64_t> bid;
  std::optional<std::int64_t> ask;
  friend bool operator==(const InsideKeys&, const InsideKeys&) = default;
};

// Scans both sides of `book` (every row, no allocation).
InsideKeys inside_keys(const book::L2Book& book) noexcept;

class DepthHistory {
 public:
  // Allocates the whole ring and the aggregation's scratch space once.
  DepthHistory();
  // Never copied (megabytes); a moved-from history may only be destroyed or assigned to.
  DepthHistory(const DepthHistory&) = delete;
  DepthHistory& operator=(const DepthHistory&) = delete;
  DepthHistory(DepthHistory&&) noexcept = default;
  DepthHistory& operator=(DepthHistory&&) noexcept = default;
  ~DepthHistory() = default;

  // Adds a trade to the interval now open, judged against the best prices `inside` of this
  // moment: price key at or above the best ask, it lifted the ask; at or below the best bid, it
  // hit the bid; strictly between them, the nearer side, the ask on a tie. When that does not
  // decide it (no book, or one side missing and the price not at or through the other): against
  // the previous trade, a buy when not lower (the first one a buy). Prices that are not finite
  // and sizes <= 0 are skipped. Once the interval holds kMapTradesPerColumn trades, a further
  // one is merged into a kept trade of the same price key and side, or else its size is added
  // to the last kept trade (sizes saturate). Never allocates.
  void add_trade(double price, std::int64_t size, const InsideKeys& inside) noexcept;
  // The same, against the best prices of `book` now (inside_keys).
  void add_trade(double price, std::int64_t size, const book::L2Book& book) noexcept;

  // Closes the open interval: a new column from the book as it is now (rows grouped by price key,
  // sizes summed saturating, the kMapLevelsPerSide levels nearest the inside per side; rows of
  // size <= 0 or with a price that is not finite are skipped) with the trades added since the
  // last column. When the ring is full the oldest column goes. Never allocates; costs one pass
  // over the book's rows.
  void take_column(const book::L2Book& book, std::int64_t time_ns) noexcept;

  // Columns held, at most kMapColumns.
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Column i, 0 the oldest and size() - 1 the newest.
  const DepthColumn& column(std::size_t i) const noexcept {
    return columns_[(head_ + i) % kMapColumns];
  }
  // Forgets every column and the open interval (a new session).
  void clear() noexcept;

 private:
  // A price key and its summed size while a side is aggregated (left uninitialised: only the
  // entries a pass writes are read).
  struct KeySum {
    std::int64_t key;
    std::int64_t size;
  };

  // Aggregates one side into `out` (nearest the inside first); returns the levels written.
  template <typename Side, typename Nearer>
  std::uint16_t aggregate_side(const Side& side, Nearer nearer, MapLevel* out) noexcept;

  std::vector<DepthColumn> columns_;  // kMapColumns entries, a ring starting at head_
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::array<MapTrade, kMapTradesPerColumn> pending_{};  // trades of the open interval
  std::uint16_t pending_count_ = 0;
  std::optional<std::int64_t> last_trade_key_;
  // Scratch for aggregating one side of the largest book the book admits
  // (book::kMaxPositionsPerSide rows): an open-addressing index of level numbers + 1 (0 empty)
  // at twice that size, and the levels found.
  std::unique_ptr<std::uint32_t[]> slots_;
  std::unique_ptr<KeySum[]> sums_;
};

}  // namespace depthscope::core
