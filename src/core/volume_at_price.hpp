// VolumeAtPrice: the session's traded size per price (the book's 4-decimal price key), split by
// the trade's aggressor into buy, sell and unknown.
//
// The table holds at most `max_prices` prices (65,536 by default); a trade at a new price when
// it is full first drops the least traded price held (smallest total; the incoming price is
// kept, since it is where the market trades now) and counts it in dropped(). The prices sit in a
// lazy min-heap: each keeps the total it had when last placed in the heap, which is never more
// than its current total. A trade at a price held only adds to its figures (O(1)); a new price
// is placed in O(log n); dropping one pops the root, re-placing roots whose total grew since
// (each trade causes at most one such re-placing), so eviction is O(log n) amortised. The arrays
// grow by doubling up to the bound and then stay: a full table allocates nothing more.
//
// Sizes are network numbers: sums saturate at the i64 maximum instead of overflowing, and a
// size of zero or less, or a price that is not finite, adds nothing. Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/aggressor.hpp"
#include "core/flat_index.hpp"

namespace depthscope::core {

// Traded size at one price, by aggressor; each figure saturated to the i64 range.
struct PriceVolume {
  std::int64_t buy = 0;
  std::int64_t sell = 0;
  std::int64_t unknown = 0;

  // buy + sell + unknown, saturated.
  std::int64_t total() const noexcept;
  // Adds `size` (> 0) to the figure of `aggressor`, saturated.
  void add(std::int64_t size, Aggressor aggressor) noexcept;

  friend bool operator==(const PriceVolume&, const PriceVolume&) = default;
};

class VolumeAtPrice {
 public:
  static constexpr std::size_t kDefaultMaxPrices = 65536;

  // `max_prices` of 0 is taken as 1.
  explicit VolumeAtPrice(std::size_t max_prices = kDefaultMaxPrices);

  // Adds one trade.
  void add(double price, std::int64_t size, Aggressor aggressor);
  void add_key(std::int64_t price_key, std::int64_t size, Aggressor aggressor);

  // The volume at a price key; null when the table holds none for it.
  const PriceVolume* find(std::int64_t price_key) const noexcept;
  // The volume at a price; zeros when none.
  PriceVolume at(double price) const noexcept;

  // Calls f(price_key, const PriceVolume&) for every price held, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) f(e.key, e.volume);
  }

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t max_prices() const noexcept { return max_prices_; }
  // Prices dropped to make room since the last clear().
  std::uint64_t dropped() const noexcept { return dropped_; }
  // The session's totals over every trade added, dropped prices included.
  const PriceVolume& session() const noexcept { return session_; }

  // Empties the table (a new session or symbol) and keeps its arrays.
  void clear() noexcept;

 private:
  struct Entry {
    std::int64_t key = 0;
    PriceVolume volume;
    std::int64_t total = 0;       // volume.total()
    std::int64_t heap_total = 0;  // the total the heap orders it by (<= total)
    std::uint32_t heap_pos = 0;
  };

  void sift_up(std::size_t pos) noexcept;
  void sift_down(std::size_t pos) noexcept;
  void place(std::size_t pos, std::uint32_t id) noexcept;

  std::size_t max_prices_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> heap_;  // entry ids, least total at the root
  FlatIndex index_;
  PriceVolume session_;
  std::uint64_t dropped_ = 0;
};

}  // namespace depthscope::core
