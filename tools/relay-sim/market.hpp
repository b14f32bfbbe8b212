// A deterministic synthetic market for the relay simulator: per symbol and seed, the same
// stream of Level II messages (company information, a full-book snapshot, then depth changes,
// trades, volume and the occasional depth status) and the same LULD bands. Symbols live in
// separate price ranges so that a test can tell whose data it sees.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "relay/wire/l2_messages.hpp"

namespace depthscope::relay_sim {

// The venues quoted as participants and trade exchanges.
inline constexpr std::array<std::string_view, 6> kVenues = {"NSDQ", "ARCA", "EDGX",
                                                            "BATS", "IEX",  "MEMX"};

// Every price a symbol's market ever shows (book rows, trades, VWAP, bands) lies inside
// [low, high]. Ranges of symbols with different base prices never overlap.
struct PriceRange {
  double low = 0.0;
  double high = 0.0;
  bool contains(double price) const { return price >= low && price <= high; }
};

// The symbol's base price: a multiple of 10.00 between 10.00 and 5000.00 chosen by a hash of the
// symbol, so different symbols almost always sit far apart (ABAT and XYZ do).
double base_price(std::string_view symbol);
PriceRange price_range(std::string_view symbol);

// The LULD band number `n` (0-based) the simulator sends for a symbol: about 5% around a
// reference price near the base price, rounded to cents.
core::LuldUpdate luld_band(std::string_view symbol, std::uint64_t seed, std::uint64_t n);

class SyntheticMarket {
 public:
  static constexpr int kLevels = 10;    // price levels per side
  static constexpr int kPerLevel = 3;   // participants quoting each level
  static constexpr int kRows = kLevels * kPerLevel;

  SyntheticMarket(std::string symbol, std::uint64_t seed);

  // The next data message: first a contract_info, then a snapshot of kRows rows per side,
  // then the stream.
  l2_types::L2Message next();

  // The next depth change only (size and participant updates at existing rows), for floods.
  l2_types::Depth next_depth();

  const std::string& symbol() const { return symbol_; }

 private:
  struct Row {
    std::int64_t price_ticks = 0;  // cents
    std::int64_t size = 0;
    int venue = 0;
    bool present = true;
  };

  std::uint64_t rand();
  std::uint64_t below(std::uint64_t n) { return rand() % n; }
  std::int64_t level_price(bool bid, int level) const;
  double to_price(std::int64_t ticks) const { return static_cast<double>(ticks) / 100.0; }
  l2_types::Depth depth_at(bool bid, int position, std::int32_t operation);
  l2_types::L2Message stream_message();
  std::string clock_text();

  std::string symbol_;
  std::uint64_t state_;
  std::int64_t base_ticks_;
  std::int64_t mid_ticks_;
  std::array<Row, kRows> bids_{};
  std::array<Row, kRows> asks_{};
  std::deque<l2_types::L2Message> pending_;
  std::uint64_t produced_ = 0;
  std::uint64_t clock_ms_ = 0;
  double volume_ = 0.0;
  double notional_ = 0.0;
};

}  // namespace depthscope::relay_sim
