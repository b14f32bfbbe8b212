// The session's two feeders of the depth map: the trade forwarder, which adds every trade judged
// against the book of its moment, and the sampler, which takes a column of the book at a steady
// pace until the session's shutdown signal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "app/forwarders.hpp"
#include "core/depth_history.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "support/wait_helpers.hpp"

namespace asio = boost::asio;
using namespace depthscope;
using namespace std::chrono_literals;
using depthscope::testing::eventually;
using depthscope::testing::kDeadline;

namespace {

template <typename T>
tui::SharedCell<T> shared_cell(T v) {
  return std::make_shared<tui::Locked<T>>(std::move(v));
}

tui::SharedCell<core::DepthHistory> map_cell() {
  return std::make_shared<tui::Locked<core::DepthHistory>>();
}

core::DepthUpdate row(core::BookSide side, std::int32_t position, double price) {
  return core::DepthUpdate{position, core::DepthOperation::Insert, side, price, 100, "NSDQ"};
}

TEST(DepthMapFeed, TradesAreJudgedAgainstTheBookWhenTheyArrive) {
  asio::io_context ctx;
  auto channel = runtime::make_channel<core::TradeUpdate>(8);
  auto tx = std::move(channel.first);
  auto book = shared_cell(book::L2Book("ABAT"));
  book->lock()->apply_update(row(core::BookSide::Bid, 0, 10.00));
  book->lock()->apply_update(row(core::BookSide::Ask, 0, 10.02));
  auto history = shared_cell(core::PriceHistory());
  auto tape = shared_cell(core::TradeTape());
  auto map = map_cell();
  asio::co_spawn(ctx,
                 app::forward_trades(std::move(channel.second), history, tape, book, map),
                 asio::detached);

  core::TradeUpdate at_ask{"10:00:00", 10.02, 100, "NSDQ"};
  ASSERT_TRUE(tx.try_send(at_ask));
  ctx.poll();
  // The book moves up: the same price is now below the bid. A forwarder that kept the best
  // prices of the earlier book would judge it a buy again.
  {
    auto b = book->lock();
    b->apply_update(row(core::BookSide::Bid, 0, 10.03));
    b->apply_update(row(core::BookSide::Ask, 0, 10.05));
  }
  core::TradeUpdate now_below_bid{"10:00:01", 10.02, 200, "ARCA"};
  ASSERT_TRUE(tx.try_send(now_below_bid));
  core::TradeUpdate no_price{"10:00:02", std::numeric_limits<double>::quiet_NaN(), 300, "ARCA"};
  ASSERT_TRUE(tx.try_send(no_price));
  tx.close();
  ctx.run();

  // The tape and the chart still take every trade; the map skips the one without a price.
  EXPECT_EQ(tape->lock()->size(), 3u);
  EXPECT_EQ(history->lock()->size(), 3u);
  auto m = map->lock();
  m->take_column(*book->read(), 1);
  const core::DepthColumn& col = m->column(0);
  ASSERT_EQ(col.trade_count, 2);
  EXPECT_EQ(col.trades[0], (core::MapTrade{100200, 100, true}));
  EXPECT_EQ(col.trades[1], (core::MapTrade{100200, 200, false}));
}

TEST(DepthMapFeed, SamplerTakesColumnsOfTheBookUntilTheSessionEnds) {
  const struct {
    const char* label;
    std::function<void(runtime::WatchSender&)> end;
  } cases[] = {
      {"signal raised", [](runtime::WatchSender& s) { s.send(true); }},
      {"signal dropped", [](runtime::WatchSender& s) { s.close(); }},
  };
  runtime::IoRuntime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto book = shared_cell(book::L2Book("ABAT"));
    book->lock()->apply_update(row(core::BookSide::Bid, 0, 10.00));
    book->lock()->apply_update(row(core::BookSide::Ask, 0, 10.02));
    auto map = map_cell();
    auto watch = runtime::make_watch(false);
    std::future<void> done =
        asio::co_spawn(asio::make_strand(rt.executor()),
                       app::sample_depth_map(book, map, watch.second, 1ms), asio::use_future);
    { auto drop = std::move(watch.second); }

    ASSERT_TRUE(eventually([&] { return map->read()->size() >= 3; }));
    book->lock()->apply_update(row(core::BookSide::Ask, 0, 10.01));
    // A later column shows the changed book.
    ASSERT_TRUE(eventually([&] {
      auto m = map->read();
      return m->column(m->size() - 1).best_ask == 100100;
    }));
    {
      auto m = map->read();
      const core::DepthColumn& newest = m->column(m->size() - 1);
      EXPECT_EQ(newest.best_bid, 100000);
      EXPECT_EQ(newest.bids[0], (core::MapLevel{100000, 100}));
      for (std::size_t i = 1; i < m->size(); ++i) {
        EXPECT_LE(m->column(i - 1).time_ns, m->column(i).time_ns);
      }
      EXPECT_GT(newest.time_ns, 0);
    }

    c.end(watch.first);
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_NO_THROW(done.get());
  }
}

}  // namespace
