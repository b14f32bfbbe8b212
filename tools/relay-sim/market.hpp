// A deterministic synthetic market for the relay simulator: per symbol and seed, the same
// stream of Level II messages (company information, a full-book snapshot, then depth changes,
// trades, volume and the occasional depth status) and the same LULD bands. Symbols live in
// separate price ranges so that a test can tell whose data it sees.
//
// Two kinds: the steady market (fixed rows re-priced around a mid that rarely moves, trades at
// the touch that never consume it) and the live market, where the price is made by order flow:
// aggressive orders eat the touch and a level that empties moves the best price, makers refill
// behind a fair value that walks with bursts of volatility and quiet spells, the spread widens
// in bursts, walls appear and are pulled or eaten, an iceberg refills at one price, trade sizes
// have a heavy tail and the tape runs in one direction for a while.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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

// A band of 5% either side of `reference`, rounded to cents.
core::LuldUpdate luld_band_around(double reference);

enum class MarketKind { Steady, Live };

// "steady" or "live"; nullopt for anything else.
std::optional<MarketKind> parse_market_kind(std::string_view text);

class LiveMarket;

class SyntheticMarket {
 public:
  static constexpr int kLevels = 10;    // price levels per side
  static constexpr int kPerLevel = 3;   // participants quoting each level
  static constexpr int kRows = kLevels * kPerLevel;

  SyntheticMarket(std::string symbol, std::uint64_t seed, MarketKind kind = MarketKind::Steady);
  ~SyntheticMarket();
  SyntheticMarket(SyntheticMarket&&) noexcept;
  SyntheticMarket& operator=(SyntheticMarket&&) noexcept;

  // The next data message: first a contract_info, then a snapshot of the book (kRows rows per
  // side in the steady market), then the stream.
  l2_types::L2Message next();

  // The next depth change only (size and participant updates at existing rows of the steady
  // book, whatever the kind), for floods.
  l2_types::Depth next_depth();

  // The price LULD bands are computed from: the base price in the steady market, a slow
  // average of the trade prices so far in the live one.
  double reference_price() const;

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
  std::unique_ptr<LiveMarket> live_;
};

// The LULD bands of one connection: 5% either side of a fixed reference when one is given; for
// the live market, around its reference price at the point a Level II connection opened at the
// same moment has reached; for the steady market, luld_band.
class LuldSource {
 public:
  LuldSource(std::string symbol, std::uint64_t seed, MarketKind kind,
             std::optional<double> reference);
  // Band number `n` (0-based), due when a Level II connection has sent `messages` messages.
  // Advances the followed market by at most kMostPerBand messages per call.
  core::LuldUpdate band(std::uint64_t n, std::uint64_t messages);

  static constexpr std::uint64_t kMostPerBand = 100000;

 private:
  std::string symbol_;
  std::uint64_t seed_;
  std::optional<double> reference_;
  std::optional<SyntheticMarket> follow_;
  std::uint64_t followed_ = 0;
};

}  // namespace depthscope::relay_sim
