// The gateway simulator's live market, generated straight from the model: a positional list
// that stays ordered and uncrossed, a best price moved by the rows the prints empty, walls that
// come and go, an iceberg that refills, heavy-tailed prints in runs, the same rows from the same
// seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway-sim/sim_market.hpp"
#include "gateway-sim/sim_wire.hpp"

namespace {

using depthscope::gateway_sim::apply_depth;
using depthscope::gateway_sim::DepthBook;
using depthscope::gateway_sim::DepthMarket;
using depthscope::gateway_sim::DepthOp;

constexpr std::uint64_t kRows = 100000;

std::int64_t cents(double price) { return std::llround(price * 100.0); }

DepthMarket live_market(std::uint64_t seed, int levels) {
  DepthMarket::Config config;
  config.seed = seed;
  config.symbol = "ABAT";
  config.levels = levels;
  config.live = true;
  return DepthMarket(config);
}

struct Observed {
  std::uint64_t bad = 0;          // a row outside the list, out of order, crossed, bad size
  std::uint64_t touch_eaten = 0;  // prints emptied the best row's price...
  std::uint64_t touch_moved = 0;  // ...and the best price moved
  std::uint64_t walls_seen = 0;
  std::uint64_t walls_gone = 0;
  std::uint64_t refills = 0;  // a best row filled in full and shown again at its price
  double smallest_print = 0;
  double largest_print = 0;
  std::uint64_t prints = 0;
  std::uint64_t direction_changes = 0;
  std::int64_t lowest_bid = 0;
  std::int64_t highest_bid = 0;
  std::int64_t widest_spread = 0;
};

bool valid(const DepthBook& book, int levels) {
  const auto ordered = [](const auto& rows, bool descending) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (descending ? rows[i].price > rows[i - 1].price : rows[i].price < rows[i - 1].price) {
        return false;
      }
    }
    return true;
  };
  const auto sized = [](const auto& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const auto& r) {
      return r.size > 0 && std::fabs(r.price * 100.0 - static_cast<double>(cents(r.price))) < 1e-6;
    });
  };
  return ordered(book.bids, true) && ordered(book.asks, false) && sized(book.bids) &&
         sized(book.asks) && static_cast<int>(book.bids.size()) <= levels &&
         static_cast<int>(book.asks.size()) <= levels && !book.bids.empty() &&
         !book.asks.empty() && cents(book.bids.front().price) < cents(book.asks.front().price);
}

Observed run_live(std::uint64_t seed, int levels) {
  DepthMarket market = live_market(seed, levels);
  DepthBook book;  // the receiving side's copy, built from the rows alone
  for (const DepthOp& op : market.fill()) apply_depth(book, op);
  Observed seen;
  seen.lowest_bid = seen.highest_bid = cents(book.bids.front().price);
  std::optional<bool> last_buy;
  std::vector<DepthOp> ops;
  std::uint64_t rows = 0;
  while (rows < kRows) {
    const std::int64_t bid = cents(book.bids.front().price);
    const std::int64_t ask = cents(book.asks.front().price);
    const DepthBook before = book;
    ops.clear();
    market.step(ops);
    if (ops.empty()) ++seen.bad;
    const auto& prints = market.prints();
    for (const auto& p : prints) {
      const bool buy = p.cents >= ask;
      // A print is at the touch it consumed, never inside the spread or behind it by more
      // than the levels one order may sweep.
      if (!(buy ? p.cents >= ask && p.cents < ask + 4 : p.cents <= bid && p.cents > bid - 4)) {
        ++seen.bad;
      }
      if (last_buy && *last_buy != buy) ++seen.direction_changes;
      last_buy = buy;
      seen.smallest_print = seen.prints == 0 ? p.size : std::min(seen.smallest_print, p.size);
      seen.largest_print = std::max(seen.largest_print, p.size);
      ++seen.prints;
    }
    for (const DepthOp& op : ops) {
      auto& side = op.side == 1 ? book.bids : book.asks;
      const auto pos = static_cast<std::size_t>(op.position);
      const bool fits = op.operation == 0 ? pos <= side.size() : pos < side.size();
      if (op.position < 0 || !fits) {
        ++seen.bad;
        continue;
      }
      if (op.operation == 0 && op.row.size >= 10000) ++seen.walls_seen;
      if (op.operation == 2 && side[pos].size >= 10000) ++seen.walls_gone;
      if (op.operation == 1 && pos == 0 && side[0].price == op.row.price &&
          std::any_of(prints.begin(), prints.end(), [&](const auto& p) {
            return p.cents == cents(side[0].price) && p.size >= side[0].size;
          })) {
        ++seen.refills;  // filled in full, yet still there
      }
      apply_depth(book, op);
    }
    if (!valid(book, levels)) ++seen.bad;
    if (!prints.empty()) {
      // Did the prints empty the price they were made at?
      const bool buy = prints.front().cents >= ask;
      const auto& side_before = buy ? before.asks : before.bids;
      const auto& side_after = buy ? book.asks : book.bids;
      const std::int64_t touch = cents(side_before.front().price);
      const bool emptied = std::none_of(side_after.begin(), side_after.end(),
                                        [&](const auto& r) { return cents(r.price) == touch; });
      if (emptied) {
        ++seen.touch_eaten;
        if (cents(side_after.front().price) != touch) ++seen.touch_moved;
      }
    }
    market.clear_prints();
    const std::int64_t b = cents(book.bids.front().price);
    seen.lowest_bid = std::min(seen.lowest_bid, b);
    seen.highest_bid = std::max(seen.highest_bid, b);
    seen.widest_spread = std::max(seen.widest_spread, cents(book.asks.front().price) - b);
    rows += ops.size();
  }
  return seen;
}

TEST(GatewaySimLiveMarket, OrderFlowMakesThePriceOfAValidList) {
  for (const int levels : {10, 5}) {
    SCOPED_TRACE(levels);
    const Observed seen = run_live(3, levels);
    EXPECT_EQ(seen.bad, 0u);
    EXPECT_GT(seen.touch_eaten, 100u);
    EXPECT_EQ(seen.touch_moved, seen.touch_eaten);
    EXPECT_GE(seen.walls_seen, 1u);
    EXPECT_GE(seen.walls_gone, 1u);
    EXPECT_GE(seen.refills, 3u);
    EXPECT_LT(seen.smallest_print, 100.0);
    EXPECT_GE(seen.largest_print, seen.smallest_print * 100.0);
    EXPECT_GT(seen.prints, 3000u);
    EXPECT_LT(seen.direction_changes * 3, seen.prints);
    EXPECT_GE(seen.highest_bid - seen.lowest_bid, 20);
    EXPECT_GE(seen.widest_spread, 4);
  }
}

// The rows as the simulator writes them on the wire (MARKET_DEPTH_L2 fields).
std::string wire_bytes(std::uint64_t seed) {
  DepthMarket market = live_market(seed, 10);
  std::string bytes;
  std::vector<DepthOp> ops = market.fill();
  for (std::uint64_t rows = 0; rows < kRows; rows += ops.size()) {
    for (const DepthOp& op : ops) {
      namespace wire = depthscope::gateway_sim::wire;
      bytes += wire::Message()
                   .add(13)
                   .add(op.position)
                   .add(op.row.market_maker)
                   .add(op.operation)
                   .add(op.side)
                   .add_cents(cents(op.row.price))
                   .add_double(op.row.size)
                   .frame();
    }
    for (const auto& p : market.prints()) {
      bytes += depthscope::gateway_sim::wire::Message()
                   .add(99)
                   .add_cents(p.cents)
                   .add_double(p.size)
                   .add(static_cast<std::int64_t>(p.exchange))
                   .frame();
    }
    market.clear_prints();
    ops.clear();
    market.step(ops);
  }
  return bytes;
}

TEST(GatewaySimLiveMarket, SameSeedSameBytes) {
  const std::string first = wire_bytes(8);
  EXPECT_EQ(first, wire_bytes(8));
  EXPECT_NE(first, wire_bytes(9));
}

}  // namespace
