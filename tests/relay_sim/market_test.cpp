// The relay simulator's live market, generated straight from the model: a book that is never
// crossed, a best price moved by the levels that empty, walls that come and go, an iceberg that
// refills, a heavy-tailed tape that runs in one direction, and the same bytes from the same seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "relay-sim/market.hpp"
#include "relay/wire/l2_codec.hpp"
#include "support/observed_new.hpp"

namespace {

using namespace depthscope;
using relay_sim::MarketKind;
using relay_sim::SyntheticMarket;

constexpr std::uint64_t kMessages = 100000;

std::int64_t cents(double price) { return std::llround(price * 100.0); }

// The receiving side's view: rows keyed by position, as the viewer's book keeps them.
struct Book {
  struct Row {
    std::int64_t price = 0;  // cents
    std::int64_t size = 0;
  };
  std::map<std::int32_t, Row> sides[2];  // 0 bid, 1 ask

  std::optional<std::int64_t> best(int side) const {
    std::optional<std::int64_t> b;
    for (const auto& [pos, row] : sides[side]) {
      if (!b || (side == 0 ? row.price > *b : row.price < *b)) b = row.price;
    }
    return b;
  }
  bool has_price(int side, std::int64_t price) const {
    return std::any_of(sides[side].begin(), sides[side].end(),
                       [&](const auto& r) { return r.second.price == price; });
  }
};

// What a run of the live market showed.
struct Observed {
  std::uint64_t crossed = 0;        // messages after which best bid >= best ask
  std::uint64_t bad_rows = 0;       // non-positive size, off-cent or out-of-range price, venue
  std::uint64_t touch_eaten = 0;    // trades emptied the best level...
  std::uint64_t touch_moved = 0;    // ...and the best price moved with it
  std::uint64_t walls_seen = 0;     // rows of 10,000 or more inserted
  std::uint64_t walls_gone = 0;     // such rows deleted again
  std::uint64_t most_refills = 0;   // refills of one row at one price right after its trades
  std::int64_t smallest_trade = 0;
  std::int64_t largest_trade = 0;
  std::uint64_t trades = 0;
  std::uint64_t direction_changes = 0;  // consecutive trades of opposite aggressors
  std::int64_t lowest_mid2 = 0;
  std::int64_t highest_mid2 = 0;
  std::int64_t widest_spread = 0;
  std::uint64_t one_tick_spreads = 0;  // messages after which the spread is one cent
  std::uint64_t two_sided = 0;
};

Observed run_live(const std::string& symbol, std::uint64_t seed) {
  SyntheticMarket market(symbol, seed, MarketKind::Live);
  const auto range = relay_sim::price_range(symbol);
  const std::set<std::string> venues(relay_sim::kVenues.begin(), relay_sim::kVenues.end());
  Book book;
  Observed seen;
  std::map<std::pair<int, std::int32_t>, std::uint64_t> refills;  // (side, position)
  std::set<std::pair<int, std::int32_t>> walls;
  std::int64_t last_trade = -1;  // the chain of messages since a trade at this price (cents)
  std::int64_t prev_trade_size = 0;         // the previous message was a trade of this size
  std::optional<bool> last_buy;
  bool first_mid = true;

  auto check_row = [&](double price, std::int64_t size, const std::optional<std::string>& venue) {
    const bool on_cent = std::fabs(price * 100.0 - static_cast<double>(cents(price))) < 1e-6;
    if (size <= 0 || !on_cent || !range.contains(price) || !venue || !venues.contains(*venue)) {
      ++seen.bad_rows;
    }
  };

  for (std::uint64_t i = 0; i < kMessages; ++i) {
    const auto message = market.next();
    std::optional<std::int64_t> trade_price;
    if (const auto* snap = std::get_if<l2_types::Snapshot>(&message)) {
      for (int side = 0; side < 2; ++side) {
        for (const auto& e : side == 0 ? snap->bids : snap->asks) {
          check_row(e.price, e.size, e.exchange);
          book.sides[side][e.position] = {cents(e.price), e.size};
        }
      }
    } else if (const auto* d = std::get_if<l2_types::Depth>(&message)) {
      const int side = d->side == "bid" ? 0 : 1;
      auto& rows = book.sides[side];
      const auto key = std::pair{side, d->position};
      const auto before = book.best(side);
      if (d->operation == 2) {
        const auto it = rows.find(d->position);
        if (it == rows.end()) {
          ++seen.bad_rows;  // a delete of a row that is not there
        } else {
          const std::int64_t price = it->second.price;
          rows.erase(it);
          if (walls.erase(key) > 0) ++seen.walls_gone;
          if (last_trade == price && before == price && !book.has_price(side, price)) {
            ++seen.touch_eaten;
            if (book.best(side) != before) ++seen.touch_moved;
          }
        }
        refills.erase(key);
      } else {
        check_row(d->price, d->size, d->exchange);
        const auto old = rows.find(d->position);
        if (d->operation == 1 && old != rows.end() && old->second.price == cents(d->price) &&
            last_trade == cents(d->price) && prev_trade_size >= old->second.size) {
          seen.most_refills = std::max(seen.most_refills, ++refills[key]);
        }
        if (d->operation == 0) {
          refills.erase(key);
          if (d->size >= 10000) {
            ++seen.walls_seen;
            walls.insert(key);
          }
        }
        rows[d->position] = {cents(d->price), d->size};
      }
    } else if (const auto* t = std::get_if<l2_types::Trade>(&message)) {
      check_row(t->price, t->size, t->exchange);
      trade_price = cents(t->price);
      const auto ask = book.best(1);
      const bool buy = ask && *trade_price >= *ask;
      if (last_buy && *last_buy != buy) ++seen.direction_changes;
      last_buy = buy;
      seen.smallest_trade = seen.trades == 0 ? t->size : std::min(seen.smallest_trade, t->size);
      seen.largest_trade = std::max(seen.largest_trade, t->size);
      ++seen.trades;
    }
    // A run of prints continues the chain of trades, so that a fill that empties the touch
    // after several prints still counts as eaten by them.
    prev_trade_size = 0;
    if (trade_price) {
      last_trade = *trade_price;
      prev_trade_size = std::get<l2_types::Trade>(message).size;
    } else if (!std::holds_alternative<l2_types::Depth>(message)) {
      last_trade = -1;
    }

    const auto bid = book.best(0);
    const auto ask = book.best(1);
    if (bid && ask) {
      ++seen.two_sided;
      if (*bid >= *ask) ++seen.crossed;
      const std::int64_t mid2 = *bid + *ask;
      seen.lowest_mid2 = first_mid ? mid2 : std::min(seen.lowest_mid2, mid2);
      seen.highest_mid2 = first_mid ? mid2 : std::max(seen.highest_mid2, mid2);
      first_mid = false;
      seen.widest_spread = std::max(seen.widest_spread, *ask - *bid);
      if (*ask - *bid == 1) ++seen.one_tick_spreads;
    }
  }
  return seen;
}

TEST(LiveMarket, OrderFlowMakesThePriceOfAValidBook) {
  for (const auto& [symbol, seed] : {std::pair{"ABAT", 1ULL}, std::pair{"XYZ", 77ULL}}) {
    SCOPED_TRACE(symbol);
    const Observed seen = run_live(symbol, seed);
    EXPECT_EQ(seen.bad_rows, 0u);
    EXPECT_EQ(seen.crossed, 0u);
    EXPECT_GT(seen.two_sided, kMessages - 10);
    // Trades empty the touch and the best price moves to the next level.
    EXPECT_GT(seen.touch_eaten, 100u);
    EXPECT_EQ(seen.touch_moved, seen.touch_eaten);
    // Walls appear and are pulled or eaten.
    EXPECT_GE(seen.walls_seen, 1u);
    EXPECT_GE(seen.walls_gone, 1u);
    // An iceberg shows again at its price after its prints, several times over.
    EXPECT_GE(seen.most_refills, 3u);
    // Heavy-tailed prints, from odd lots to blocks.
    EXPECT_LT(seen.smallest_trade, 100);
    EXPECT_GE(seen.largest_trade, seen.smallest_trade * 100);
    // Runs of buys and of sells: far fewer direction changes than a coin would make.
    EXPECT_GT(seen.trades, 5000u);
    EXPECT_GT(seen.direction_changes, 0u);
    EXPECT_LT(seen.direction_changes * 3, seen.trades);
    // The mid wanders (in half cents), and the spread is mostly tight but widens at times.
    EXPECT_GE(seen.highest_mid2 - seen.lowest_mid2, 40);
    EXPECT_GE(seen.widest_spread, 4);
    EXPECT_GT(seen.one_tick_spreads * 3, seen.two_sided);
  }
}

std::vector<std::uint8_t> encoded(const std::string& symbol, std::uint64_t seed,
                                  MarketKind kind) {
  SyntheticMarket market(symbol, seed, kind);
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t seq = 1; seq <= kMessages; ++seq) {
    l2_types::encode_envelope(l2_types::L2Envelope{seq, market.next()}, bytes);
  }
  return bytes;
}

TEST(LiveMarket, SameSeedSameBytes) {
  const auto first = encoded("ABAT", 5, MarketKind::Live);
  EXPECT_EQ(first, encoded("ABAT", 5, MarketKind::Live));
  EXPECT_NE(first, encoded("ABAT", 6, MarketKind::Live));
  EXPECT_NE(first, encoded("ABAT", 5, MarketKind::Steady));
}

TEST(LiveMarket, StartsWithCompanyThenBookAndAllocatesNothingOnceWarm) {
  SyntheticMarket market("ABAT", 3, MarketKind::Live);
  EXPECT_TRUE(std::holds_alternative<l2_types::ContractInfo>(market.next()));
  const auto snap = market.next();
  ASSERT_TRUE(std::holds_alternative<l2_types::Snapshot>(snap));
  EXPECT_FALSE(std::get<l2_types::Snapshot>(snap).bids.empty());
  EXPECT_FALSE(std::get<l2_types::Snapshot>(snap).asks.empty());
  for (int i = 0; i < 1000; ++i) market.next();
  // Only the rare depth warning's text is long enough to need the heap.
  depthscope::testing::observe_new();
  for (int i = 0; i < 50000; ++i) market.next();
  depthscope::testing::stop_observing_new();
  EXPECT_LE(depthscope::testing::g_new_calls.load(), 20u);
}

TEST(LiveMarket, LuldBandsFollowTheTradedPrice) {
  // The band source follows a copy of the market to the point a Level II connection reached.
  SyntheticMarket market("ABAT", 9, MarketKind::Live);
  relay_sim::LuldSource bands("ABAT", 9, MarketKind::Live, std::nullopt);
  std::optional<double> last_trade;
  for (std::uint64_t sent = 1; sent <= 60000; ++sent) {
    const auto message = market.next();
    if (const auto* t = std::get_if<l2_types::Trade>(&message)) last_trade = t->price;
    if (sent % 5000 != 0 || !last_trade) continue;
    const auto band = bands.band(sent / 5000, sent);
    EXPECT_NEAR(band.limit_up, *last_trade * 1.05, *last_trade * 0.005) << sent;
    EXPECT_NEAR(band.limit_down, *last_trade * 0.95, *last_trade * 0.005) << sent;
  }

  struct Case {
    const char* name;
    MarketKind kind;
    std::optional<double> reference;
    core::LuldUpdate want;
  };
  const Case cases[] = {
      // A reference from the market served elsewhere wins over the local market.
      {"reference", MarketKind::Live, 76.78, {80.62, 72.94}},
      {"reference, steady", MarketKind::Steady, 76.78, {80.62, 72.94}},
      {"steady", MarketKind::Steady, std::nullopt, relay_sim::luld_band("ABAT", 9, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_sim::LuldSource source("ABAT", 9, c.kind, c.reference);
    const auto band = source.band(4, 12345);
    EXPECT_DOUBLE_EQ(band.limit_up, c.want.limit_up);
    EXPECT_DOUBLE_EQ(band.limit_down, c.want.limit_down);
  }
}

}  // namespace
