#include "app/forwarders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "support/wait_helpers.hpp"

namespace asio = boost::asio;
using namespace depthscope;

namespace {

template <typename T>
tui::SharedCell<T> cell(T v = T{}) {
  return std::make_shared<tui::Locked<T>>(std::move(v));
}

// Runs `task` to completion on a private context.
void run_to_end(asio::awaitable<void> task) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  done.get();
}

TEST(Forwarders, TapeKeepsNewest200AndHistoryNewest300OldestFirst) {
  auto [tx, rx] = runtime::make_channel<core::TradeUpdate>(2000);
  for (int i = 0; i < 1000; ++i) {
    core::TradeUpdate t{"10:00:00", 10.0 + i / 100.0, i, "NSDQ"};
    ASSERT_TRUE(tx.try_send(t));
  }
  tx.close();
  auto history = cell<core::PriceHistory>();
  auto tape = cell<core::TradeTape>();
  run_to_end(app::forward_trades(std::move(rx), history, tape, nullptr, nullptr));

  auto h = history->get();
  ASSERT_EQ(h.size(), 300u);
  EXPECT_DOUBLE_EQ(h.front(), 10.0 + 700 / 100.0);
  EXPECT_DOUBLE_EQ(h.back(), 10.0 + 999 / 100.0);
  auto t = tape->get();
  ASSERT_EQ(t.size(), 200u);
  EXPECT_EQ(t.front().size, 800);
  EXPECT_EQ(t.back().size, 999);
}

TEST(Forwarders, AbsentCompanyLeavesTheFirstTriple) {
  auto [tx, rx] = runtime::make_channel<core::CompanyMessage>(4);
  core::CompanyMessage first =
      core::CompanyInfo{"American Battery Technology", "Industrial", "Metal Fabricate/Hardware"};
  core::CompanyMessage none;
  ASSERT_TRUE(tx.try_send(first));
  ASSERT_TRUE(tx.try_send(none));
  tx.close();
  auto company = cell<std::optional<core::CompanyInfo>>();
  run_to_end(app::forward_company(std::move(rx), company));
  ASSERT_TRUE(company->get().has_value());
  EXPECT_EQ(company->get()->long_name, "American Battery Technology");
}

TEST(Forwarders, VolumeAndBandsStoreEveryRecordZerosIncluded) {
  auto [vtx, vrx] = runtime::make_channel<core::RtVolumeUpdate>(4);
  core::RtVolumeUpdate a{1500.0, 2.5}, b{0.0, 2.75};
  ASSERT_TRUE(vtx.try_send(a));
  ASSERT_TRUE(vtx.try_send(b));
  vtx.close();
  auto volume = cell<double>(), vwap = cell<double>();
  run_to_end(app::forward_volume(std::move(vrx), volume, vwap));
  EXPECT_EQ(volume->get(), 0.0);
  EXPECT_EQ(vwap->get(), 2.75);

  auto [ltx, lrx] = runtime::make_channel<core::LuldUpdate>(4);
  core::LuldUpdate band{2.31, 1.89}, half{2.40, 0.0};
  ASSERT_TRUE(ltx.try_send(band));
  ASSERT_TRUE(ltx.try_send(half));
  ltx.close();
  auto up = cell<double>(), down = cell<double>();
  run_to_end(app::forward_luld(std::move(lrx), up, down));
  EXPECT_EQ(up->get(), 2.40);
  EXPECT_EQ(down->get(), 0.0);
}

TEST(Forwarders, DepthAndStatusApplyInOrderAndEndWhenTheChannelCloses) {
  auto [dtx, drx] = runtime::make_channel<core::DepthUpdate>(8);
  core::DepthUpdate ins{0, core::DepthOperation::Insert, core::BookSide::Bid, 10.0, 100, "NSDQ"};
  core::DepthUpdate del{0, core::DepthOperation::Delete, core::BookSide::Bid, 0.0, 0, ""};
  core::DepthUpdate ask{1, core::DepthOperation::Insert, core::BookSide::Ask, 10.05, 200, "ARCA"};
  ASSERT_TRUE(dtx.try_send(ins));
  ASSERT_TRUE(dtx.try_send(del));
  ASSERT_TRUE(dtx.try_send(ask));
  dtx.close();
  auto book = cell(book::L2Book("ABAT"));
  run_to_end(app::forward_depth(std::move(drx), book));
  auto b = book->lock();
  EXPECT_EQ(b->update_count(), 3u);
  EXPECT_TRUE(b->bids().empty());
  EXPECT_EQ(b->asks().size(), 1u);

  auto [stx, srx] = runtime::make_channel<std::string>(4);
  std::string warn = "depth unavailable", clear;
  ASSERT_TRUE(stx.try_send(warn));
  ASSERT_TRUE(stx.try_send(clear));
  stx.close();
  auto status = cell<std::string>("old");
  run_to_end(app::forward_status(std::move(srx), status));
  EXPECT_EQ(status->get(), "");
}

// The direct session's depth forwarder reads rows as the broker's list: an insert at the top
// moves the rows below instead of replacing the row there.
TEST(Forwarders, DirectDepthAppliesTheBrokersListReading) {
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(8);
  core::DepthUpdate a{0, core::DepthOperation::Insert, core::BookSide::Bid, 10.0, 100, "NSDQ"};
  core::DepthUpdate b{0, core::DepthOperation::Insert, core::BookSide::Bid, 10.01, 200, "ARCA"};
  ASSERT_TRUE(tx.try_send(a));
  ASSERT_TRUE(tx.try_send(b));
  tx.close();
  auto book = cell(book::L2Book("ABAT"));
  run_to_end(app::forward_depth_list(std::move(rx), book));
  auto bk = book->lock();
  EXPECT_EQ(bk->update_count(), 2u);
  ASSERT_EQ(bk->bids().size(), 2u);
  EXPECT_EQ(bk->bids().at(0).market_maker, "ARCA");
  EXPECT_EQ(bk->bids().at(1).market_maker, "NSDQ");
}

// A hostile feed can send positions without end; the book keeps a bounded side, and the
// forwarder says so once per book however many updates are dropped.
TEST(Forwarders, AFullBookSideIsReportedOnceAndStillAppliesKnownPositions) {
  log::Capture capture;
  const std::size_t extra = 50;
  const std::size_t total = book::kMaxPositionsPerSide + extra + 1;
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(total);
  for (std::size_t i = 0; i < book::kMaxPositionsPerSide + extra; ++i) {
    core::DepthUpdate u{static_cast<std::int32_t>(i),
                        core::DepthOperation::Insert,
                        core::BookSide::Bid,
                        10.0,
                        100,
                        "NSDQ"};
    ASSERT_TRUE(tx.try_send(u));
  }
  // An update for a position the book already holds still applies.
  core::DepthUpdate known{0, core::DepthOperation::Update, core::BookSide::Bid, 10.0, 700, "ARCA"};
  ASSERT_TRUE(tx.try_send(known));
  tx.close();
  auto book = cell(book::L2Book("ABAT"));
  run_to_end(app::forward_depth(std::move(rx), book));

  EXPECT_EQ(capture.count(" WARN depthscope_tui: Order book bid side full (65536 positions)"), 1u);
  auto b = book->lock();
  EXPECT_EQ(b->update_count(), total);
  EXPECT_EQ(b->bids().size(), book::kMaxPositionsPerSide);
  EXPECT_EQ(b->bids().at(0).size, 700);
}

// A forwarder must never end unseen: a record it cannot apply is logged and skipped, and an error
// that ends its loop is logged too, both at ERROR on the entry point's target.
TEST(Forwarders, ErrorsAreLoggedAndNeverEndAForwarderSilently) {
  log::Capture capture;
  auto [tx, rx] = runtime::make_channel<int>(8);
  for (int v : {1, 2, 3}) ASSERT_TRUE(tx.try_send(v));
  tx.close();
  std::vector<int> applied;
  run_to_end(app::forward_each("Depth", std::move(rx), [&](int& v) {
    if (v == 2) throw std::length_error("row beyond the bound");
    applied.push_back(v);
  }));
  EXPECT_EQ(applied, (std::vector<int>{1, 3}));
  EXPECT_EQ(capture.count("ERROR depthscope_tui: Depth forwarder: record dropped: row beyond the "
                          "bound"),
            1u);

  // An error out of the channel itself (here: the wait cancelled) ends the loop, logged.
  asio::io_context ctx;
  auto [tx2, rx2] = runtime::make_channel<int>(8);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(ctx, app::forward_each("Trade", std::move(rx2), [](int&) {}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   EXPECT_FALSE(e) << "nothing escapes the forwarder";
                 }));
  ctx.poll();  // the forwarder now waits for a record
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(capture.count("ERROR depthscope_tui: Trade forwarder ended by an error: "), 1u)
      << ::testing::PrintToString(capture.lines());
}

// The depth forwarders apply a flood in bounded batches, one lock each, in the order the
// records came, however the batches fall.
TEST(Forwarders, DepthAppliesAFloodInOrderAcrossBatches) {
  const std::size_t n = 2 * app::kDepthBatchMax + 88;
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(n);
  core::DepthUpdate ins{0, core::DepthOperation::Insert, core::BookSide::Ask, 10.0, 1, "NSDQ"};
  ASSERT_TRUE(tx.try_send(ins));
  for (std::size_t i = 2; i <= n; ++i) {
    core::DepthUpdate u{0, core::DepthOperation::Update, core::BookSide::Ask, 10.0,
                        static_cast<std::int64_t>(i), "NSDQ"};
    ASSERT_TRUE(tx.try_send(u));
  }
  tx.close();
  auto book = cell(book::L2Book("ABAT"));
  run_to_end(app::forward_depth(std::move(rx), book));
  auto b = book->lock();
  EXPECT_EQ(b->update_count(), n);
  ASSERT_EQ(b->asks().size(), 1u);
  EXPECT_EQ(b->asks().at(0).size, static_cast<std::int64_t>(n));
}

// The batch loop's contract, seen through a stand-in for the book: batches of at most the bound,
// one lock per batch, a record that throws skipped (logged) while the rest of its batch still
// applies, and what a record asks to have said said after the lock is released, in order.
TEST(Forwarders, BatchLoopLocksOncePerBoundedBatchAndSkipsAThrowingRecord) {
  struct Target {
    std::vector<int> applied;
    std::vector<std::size_t> batch_sizes;
    bool locked = false;
  };
  struct Guard {
    explicit Guard(Target& t) : target(t) {
      target.locked = true;
      target.batch_sizes.push_back(0);
    }
    ~Guard() { target.locked = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Target& target;
  };
  log::Capture capture;
  auto [tx, rx] = runtime::make_channel<int>(16);
  for (int v = 1; v <= 10; ++v) ASSERT_TRUE(tx.try_send(v));
  tx.close();
  Target target;
  std::vector<std::pair<int, bool>> reported;  // note, whether the lock was held
  run_to_end(app::forward_batches(
      "Depth", std::move(rx), 4, [&target] { return Guard(target); },
      [](Guard& g, int& v) -> std::optional<int> {
        ++g.target.batch_sizes.back();
        if (v == 6) throw std::length_error("bad row");
        g.target.applied.push_back(v);
        return v % 3 == 0 ? std::optional<int>(v) : std::nullopt;
      },
      [&](std::optional<int> note) { reported.emplace_back(*note, target.locked); }));

  EXPECT_EQ(target.batch_sizes, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(target.applied, (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 9, 10}));
  EXPECT_EQ(reported, (std::vector<std::pair<int, bool>>{{3, false}, {9, false}}));
  EXPECT_EQ(capture.count("ERROR depthscope_tui: Depth forwarder: record dropped: bad row"), 1u);
}

// However cheap or dear its records, a batch gives up the lock once it has worked a slice under
// it: with a slice of 0 the lock is taken again every kSliceCheckEvery records, in order and
// with nothing lost; with the normal slice a batch of cheap records keeps one lock.
TEST(Forwarders, BatchLoopGivesUpTheLockAfterEachSlice) {
  struct Lock {
    int* taken;
    int operator()() const {
      ++*taken;
      return 0;
    }
  };
  for (const bool zero_slice : {true, false}) {
    SCOPED_TRACE(zero_slice ? "slice 0" : "normal slice");
    constexpr int kRecords = 200;
    auto [tx, rx] = runtime::make_channel<int>(kRecords);
    for (int v = 0; v < kRecords; ++v) ASSERT_TRUE(tx.try_send(v));
    tx.close();
    int taken = 0;
    int batches = 0;
    std::vector<std::pair<int, int>> applied;  // record, locks taken when it was applied
    run_to_end(app::forward_batches(
        "Depth", std::move(rx), kRecords, Lock{&taken},
        [&](int&, int& v) -> std::optional<int> {
          applied.emplace_back(v, taken);
          return std::nullopt;
        },
        [](std::optional<int>) {}, [&](const std::vector<int>&) { ++batches; },
        zero_slice ? std::chrono::nanoseconds(0) : app::kLockSliceMax));
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(applied[i].first, i);
    if (!zero_slice) {
      EXPECT_EQ(taken, batches);
      continue;
    }
    // No lock covers more than kSliceCheckEvery records.
    EXPECT_GE(taken, kRecords / static_cast<int>(app::kSliceCheckEvery));
    std::size_t run = 0;
    for (int i = 0; i < kRecords; ++i) {
      run = i > 0 && applied[i].second == applied[i - 1].second ? run + 1 : 1;
      EXPECT_LE(run, app::kSliceCheckEvery) << "record " << i;
    }
  }
}

// A thread that blocks on the cell while a batch of slow records holds it (the UI's frame while
// a gateway floods the book) gets the lock before the batch is through: between two slices the
// forwarder hands it over instead of taking it straight back.
TEST(Forwarders, AWaiterGetsTheLockInTheMiddleOfASlowBatch) {
  constexpr int kRecords = 256;
  tui::Locked<int> book_cell(0);
  auto [tx, rx] = runtime::make_channel<int>(kRecords);
  for (int v = 0; v < kRecords; ++v) ASSERT_TRUE(tx.try_send(v));
  tx.close();
  std::atomic<int> applied{0};
  std::atomic<bool> waiter_in{false};
  std::atomic<int> applied_when_in{-1};
  std::thread waiter([&] {
    // Blocks on the cell once the batch is under way.
    const auto deadline = std::chrono::steady_clock::now() + depthscope::testing::kDeadline;
    while (applied.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    auto guard = book_cell.lock();
    applied_when_in = applied.load();
    waiter_in = true;
  });
  run_to_end(app::forward_batches(
      "Depth", std::move(rx), kRecords, [&] { return app::lock_after_waiters(book_cell); },
      [&](tui::Locked<int>::Guard& guard, int&) -> std::optional<int> {
        ++*guard;
        ++applied;
        // A dear record: about 200 us of work while the waiter has not got in.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (!waiter_in.load() && std::chrono::steady_clock::now() < until) {
        }
        return std::nullopt;
      },
      [](std::optional<int>) {}));
  waiter.join();
  EXPECT_EQ(book_cell.get(), kRecords);
  EXPECT_GT(applied_when_in.load(), 0);
  EXPECT_LT(applied_when_in.load(), kRecords) << "the waiter only got in after the whole batch";
}

// A depth forwarder waiting for its next batch ends, logged, when that wait is cancelled.
TEST(Forwarders, DepthForwarderEndedByItsChannelIsLogged) {
  log::Capture capture;
  asio::io_context ctx;
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(8);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(ctx, app::forward_depth(std::move(rx), cell(book::L2Book("ABAT"))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   EXPECT_FALSE(e) << "nothing escapes the forwarder";
                 }));
  ctx.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(capture.count("ERROR depthscope_tui: Depth forwarder ended by an error: "), 1u);
}

}  // namespace

namespace {

TEST(RingBuffer, KeepsTheNewestEntriesOldestFirst) {
  core::RingBuffer<int, 3> r{1, 2};
  EXPECT_EQ(r.size(), 2u);
  for (int v : {3, 4, 5}) r.push_back(v);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(std::vector<int>(r.begin(), r.end()), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(std::vector<int>(r.rbegin(), r.rend()), (std::vector<int>{5, 4, 3}));
  EXPECT_EQ(r.front(), 3);
  EXPECT_EQ(r.back(), 5);
  r.pop_front();
  EXPECT_EQ(r[0], 4);
  r.push_back(6);
  r.push_back(7);
  EXPECT_EQ(std::vector<int>(r.begin(), r.end()), (std::vector<int>{5, 6, 7}));
}

}  // namespace
