#include "core/depth_history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "support/observed_new.hpp"

namespace depthscope::core {
namespace {

using book::L2Book;

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DepthUpdate row(BookSide side, std::int32_t position, double price, std::int64_t size) {
  DepthUpdate u;
  u.position = position;
  u.operation = DepthOperation::Insert;
  u.side = side;
  u.price = price;
  u.size = size;
  u.market_maker = "NSDQ";
  return u;
}

// The history lives on the heap, as in the session (it is megabytes).
std::unique_ptr<DepthHistory> history() { return std::make_unique<DepthHistory>(); }

const DepthColumn& newest(const DepthHistory& h) { return h.column(h.size() - 1); }

std::vector<MapLevel> bids_of(const DepthColumn& c) {
  return {c.bids.begin(), c.bids.begin() + c.bid_count};
}
std::vector<MapLevel> asks_of(const DepthColumn& c) {
  return {c.asks.begin(), c.asks.begin() + c.ask_count};
}
std::vector<MapTrade> trades_of(const DepthColumn& c) {
  return {c.trades.begin(), c.trades.begin() + c.trade_count};
}

TEST(DepthHistory, TradesAreJudgedAgainstTheInsideOfTheirMoment) {
  const struct {
    const char* label;
    std::optional<double> bid;        // one bid row at this price, if any
    std::optional<double> ask;        // one ask row at this price, if any
    std::optional<double> previous;   // a trade before, judged the same way
    double price;
    bool lifted;
  } cases[] = {
      {"at the ask", 10.00, 10.02, std::nullopt, 10.02, true},
      {"above the ask", 10.00, 10.02, std::nullopt, 10.05, true},
      {"at the bid", 10.00, 10.02, std::nullopt, 10.00, false},
      {"below the bid", 10.00, 10.02, std::nullopt, 9.90, false},
      {"inside, nearer the ask", 10.00, 10.04, std::nullopt, 10.03, true},
      {"inside, nearer the bid", 10.00, 10.04, std::nullopt, 10.01, false},
      {"inside, at the middle", 10.00, 10.04, std::nullopt, 10.02, true},
      {"inside, nearer the bid, after a lower trade", 10.00, 10.04, 9.00, 10.01, false},
      {"no book, first trade", std::nullopt, std::nullopt, std::nullopt, 10.00, true},
      {"no book, lower than before", std::nullopt, std::nullopt, 10.01, 10.00, false},
      {"no book, same as before", std::nullopt, std::nullopt, 10.00, 10.00, true},
      {"no book, higher than before", std::nullopt, std::nullopt, 9.99, 10.00, true},
      {"asks only, at the ask", std::nullopt, 10.02, 10.10, 10.02, true},
      {"asks only, below the ask, lower than before", std::nullopt, 10.02, 10.01, 10.00, false},
      {"asks only, below the ask, higher than before", std::nullopt, 10.02, 9.90, 10.00, true},
      {"bids only, at the bid", 10.00, std::nullopt, 9.00, 10.00, false},
      {"bids only, above the bid, lower than before", 10.00, std::nullopt, 10.05, 10.01, false},
      {"bids only, above the bid, not lower", 10.00, std::nullopt, std::nullopt, 10.01, true},
      {"crossed book, between", 10.02, 10.01, std::nullopt, 10.015, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    L2Book b("ABAT");
    if (c.bid) b.apply_update(row(BookSide::Bid, 0, *c.bid, 100));
    if (c.ask) b.apply_update(row(BookSide::Ask, 0, *c.ask, 100));
    auto h = history();
    if (c.previous) h->add_trade(*c.previous, 1, L2Book("ABAT"));
    h->add_trade(c.price, 300, b);
    h->take_column(b, 1);
    const DepthColumn& col = newest(*h);
    ASSERT_EQ(col.trade_count, c.previous ? 2 : 1);
    EXPECT_EQ(col.trades[col.trade_count - 1],
              (MapTrade{book::price_key(c.price), 300, c.lifted}));
  }
}

TEST(DepthHistory, RowsWithoutLiquidityNeitherFormLevelsNorSetTheInside) {
  // The best ask row has no price and the best bid row a negative size; a list-mode book keeps
  // a row of size 0 in place. None of them may be the inside or a level.
  L2Book b("ABAT");
  b.apply_list_update(row(BookSide::Bid, 0, 10.00, 200));
  b.apply_list_update(row(BookSide::Bid, 1, 10.05, 0));
  b.apply_list_update(row(BookSide::Bid, 2, 10.04, -50));
  b.apply_list_update(row(BookSide::Ask, 0, kNaN, 100));
  b.apply_list_update(row(BookSide::Ask, 1, -kInf, 100));
  b.apply_list_update(row(BookSide::Ask, 2, 10.02, 300));
  EXPECT_EQ(inside_keys(b), (InsideKeys{100000, 100200}));

  auto h = history();
  h->add_trade(10.005, 100, b);  // nearer the bid of the rows that count
  h->add_trade(kNaN, 100, b);
  h->add_trade(kInf, 100, b);
  h->add_trade(10.02, 0, b);
  h->add_trade(10.02, -5, b);
  h->take_column(b, 1);
  const DepthColumn& col = newest(*h);
  EXPECT_EQ(bids_of(col), (std::vector<MapLevel>{{100000, 200}}));
  EXPECT_EQ(asks_of(col), (std::vector<MapLevel>{{100200, 300}}));
  EXPECT_EQ(col.best_bid, 100000);
  EXPECT_EQ(col.best_ask, 100200);
  EXPECT_EQ(trades_of(col), (std::vector<MapTrade>{{100050, 100, false}}));
}

TEST(DepthHistory, ColumnAggregatesRowsByPriceKeyFromTheInsideOut) {
  L2Book b("ABAT");
  // 10.00001 and 10.00004 share key 100000; 10.00006 does not.
  b.apply_update(row(BookSide::Bid, 0, 10.00001, 300));
  b.apply_update(row(BookSide::Bid, 1, 9.99, 100));
  b.apply_update(row(BookSide::Bid, 2, 10.00004, 500));
  b.apply_update(row(BookSide::Bid, 3, 10.00006, 7));
  b.apply_update(row(BookSide::Ask, 0, 10.03, 10));
  b.apply_update(row(BookSide::Ask, 1, 10.01, 20));
  b.apply_update(row(BookSide::Ask, 2, 10.02, 30));
  b.apply_update(row(BookSide::Ask, 3, 10.01, kI64Max - 5));  // saturates with the 20 above

  auto h = history();
  h->take_column(b, 42);
  ASSERT_EQ(h->size(), 1u);
  const DepthColumn& col = newest(*h);
  EXPECT_EQ(col.time_ns, 42);
  EXPECT_EQ(bids_of(col), (std::vector<MapLevel>{{100001, 7}, {100000, 800}, {99900, 100}}));
  EXPECT_EQ(asks_of(col), (std::vector<MapLevel>{{100100, kI64Max}, {100200, 30}, {100300, 10}}));
  EXPECT_EQ(col.best_bid, 100001);
  EXPECT_EQ(col.best_ask, 100100);
  EXPECT_EQ(col.trade_count, 0);

  // An empty side has no levels and no best price.
  L2Book asks_only("ABAT");
  asks_only.apply_update(row(BookSide::Ask, 0, 10.01, 20));
  h->take_column(asks_only, 43);
  EXPECT_EQ(newest(*h).bid_count, 0);
  EXPECT_FALSE(newest(*h).best_bid);
  EXPECT_EQ(newest(*h).best_ask, 100100);
}

TEST(DepthHistory, ManyLevelsKeepTheNearestToTheInside) {
  // 300 levels a cent apart per side, stored in shuffled order, two rows per level.
  std::vector<int> order(600);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  L2Book b("ABAT");
  for (const int i : order) {
    const int level = i / 2;
    b.apply_update(row(BookSide::Bid, i, 10.00 - 0.01 * level, 10));
    b.apply_update(row(BookSide::Ask, i, 10.01 + 0.01 * level, 10));
  }
  auto h = history();
  h->take_column(b, 1);
  const DepthColumn& col = newest(*h);
  ASSERT_EQ(col.bid_count, kMapLevelsPerSide);
  ASSERT_EQ(col.ask_count, kMapLevelsPerSide);
  for (std::size_t l = 0; l < kMapLevelsPerSide; ++l) {
    SCOPED_TRACE(l);
    const auto step = static_cast<std::int64_t>(100 * l);
    EXPECT_EQ(col.bids[l], (MapLevel{100000 - step, 20}));
    EXPECT_EQ(col.asks[l], (MapLevel{100100 + step, 20}));
  }
}

TEST(DepthHistory, FullHostileSideIsSampledWithoutAllocating) {
  // As many rows as a side can hold, every one its own level, far more than a column keeps;
  // and a burst of trades beyond what a column keeps.
  L2Book b("ABAT");
  for (std::size_t i = 0; i < book::kMaxPositionsPerSide; ++i) {
    const auto p = static_cast<std::int32_t>(i);
    b.apply_update(row(BookSide::Bid, p, 1.0 + 0.0001 * static_cast<double>(i), 1));
    b.apply_update(row(BookSide::Ask, p, 100.0 - 0.0001 * static_cast<double>(i), 1));
  }
  ASSERT_EQ(b.bids().size(), book::kMaxPositionsPerSide);
  auto h = history();
  const InsideKeys inside = inside_keys(b);

  testing::observe_new();
  for (int i = 0; i < 100; ++i) h->add_trade(50.0 + 0.01 * i, 1, inside);
  h->take_column(b, 1);
  h->take_column(b, 2);
  testing::stop_observing_new();
  EXPECT_EQ(testing::g_new_calls.load(), 0u);

  const DepthColumn& col = newest(*h);
  ASSERT_EQ(col.bid_count, kMapLevelsPerSide);
  ASSERT_EQ(col.ask_count, kMapLevelsPerSide);
  const auto top_bid = book::price_key(1.0 + 0.0001 * (book::kMaxPositionsPerSide - 1));
  const auto top_ask = book::price_key(100.0 - 0.0001 * (book::kMaxPositionsPerSide - 1));
  EXPECT_EQ(col.best_bid, top_bid);
  EXPECT_EQ(col.best_ask, top_ask);
  EXPECT_EQ(col.bids[kMapLevelsPerSide - 1].key, top_bid - 127);
  EXPECT_EQ(col.asks[kMapLevelsPerSide - 1].key, top_ask + 127);
  EXPECT_EQ(h->column(0).trade_count, kMapTradesPerColumn);
}

TEST(DepthHistory, RingDropsTheOldestColumnsAndKeepsTheOrder) {
  auto h = history();
  EXPECT_TRUE(h->empty());
  L2Book wide("ABAT");
  for (int p = 0; p < 5; ++p) wide.apply_update(row(BookSide::Bid, p, 10.0 - 0.01 * p, 1));
  L2Book narrow("ABAT");
  narrow.apply_update(row(BookSide::Bid, 0, 9.0, 1));

  const std::size_t taken = kMapColumns + 7;
  for (std::size_t i = 0; i < taken; ++i) {
    // The columns that replace old ones are narrower: nothing of the old levels may remain.
    h->take_column(i < kMapColumns ? wide : narrow, static_cast<std::int64_t>(i));
  }
  ASSERT_EQ(h->size(), kMapColumns);
  for (std::size_t i = 0; i < h->size(); ++i) {
    ASSERT_EQ(h->column(i).time_ns, static_cast<std::int64_t>(i + 7)) << i;
  }
  const DepthColumn& last = newest(*h);
  EXPECT_EQ(last.bid_count, 1);
  EXPECT_EQ(last.bids[1], MapLevel{});
  EXPECT_EQ(h->column(kMapColumns - 8).bid_count, 5);
}

TEST(DepthHistory, TradesBeyondAColumnMergeIntoKeptOnes) {
  auto h = history();
  const InsideKeys inside{100000, 100100};
  // 32 kept: 16 buys at 10.01 + i cents, 16 sells at 10.00 - i cents.
  for (int i = 0; i < 16; ++i) {
    h->add_trade(10.01 + 0.01 * i, 100, inside);
    h->add_trade(10.00 - 0.01 * i, 100, inside);
  }
  h->add_trade(10.03, 5, inside);            // a kept buy at 10.03
  h->add_trade(9.99, 6, inside);             // a kept sell at 9.99
  h->add_trade(10.00 - 0.01 * 20, 7, inside);  // no such sell kept: the last trade takes it
  h->add_trade(10.01, kI64Max, inside);         // a kept buy, saturating
  h->take_column(L2Book("ABAT"), 1);

  const std::vector<MapTrade> trades = trades_of(newest(*h));
  ASSERT_EQ(trades.size(), kMapTradesPerColumn);
  EXPECT_EQ(trades[0], (MapTrade{100100, kI64Max, true}));
  EXPECT_EQ(trades[4], (MapTrade{100300, 105, true}));
  EXPECT_EQ(trades[3], (MapTrade{99900, 106, false}));
  EXPECT_EQ(trades[31], (MapTrade{100000 - 1500, 107, false}));
  std::int64_t others = 0;
  for (std::size_t i = 0; i < trades.size(); ++i) {
    if (i != 0 && i != 3 && i != 4 && i != 31) others += trades[i].size;
  }
  EXPECT_EQ(others, 28 * 100);

  // The next interval starts empty.
  h->take_column(L2Book("ABAT"), 2);
  EXPECT_EQ(newest(*h).trade_count, 0);
}

TEST(DepthHistory, ClearForgetsColumnsTradesAndThePreviousTrade) {
  auto h = history();
  L2Book b("ABAT");
  b.apply_update(row(BookSide::Bid, 0, 10.0, 1));
  h->take_column(b, 1);
  h->add_trade(20.0, 1, L2Book("ABAT"));  // open interval, and the previous trade for the next
  h->clear();
  EXPECT_TRUE(h->empty());
  EXPECT_EQ(h->size(), 0u);

  // Judged as a first trade (a buy), not against the forgotten 20.00.
  h->add_trade(10.5, 3, L2Book("ABAT"));
  h->take_column(b, 2);
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ(newest(*h).time_ns, 2);
  EXPECT_EQ(trades_of(newest(*h)), (std::vector<MapTrade>{{105000, 3, true}}));
}

}  // namespace
}  // namespace depthscope::core
