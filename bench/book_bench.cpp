// L2Book::apply_update, and one frame's book work: aggregate both sides to the display depth
// plus one metrics update, over 200 rows per side. The depth map's column (taken every 250 ms
// under the book's lock) over the same book and over a hostile book whose sides are full. Inserts
// and deletes at the top of a long broker's list, and aggregating such a list. The stream
// benchmarks apply a long feed-like
// stream over about 20 positions per side, keyed and as the broker's positional list, and
// report updates per second and heap allocations per update after a warm-up pass.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "app/forwarders.hpp"
#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/metrics.hpp"
#include "runtime/channel.hpp"
#include "tui/state.hpp"

namespace {

using namespace depthscope;
using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

constexpr int kRowsPerSide = 200;
const char* const kVenues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", ""};

DepthUpdate make_row(std::mt19937& rng, BookSide side, int position, DepthOperation op) {
  // About 4 rows per price level: 200 rows spread over ~50 cent-wide levels.
  std::uniform_int_distribution<int> level(0, kRowsPerSide / 4 - 1);
  std::uniform_int_distribution<int> size(1, 50);
  std::uniform_int_distribution<int> venue(0, 7);
  const double mid = 10.00;
  const double offset = 0.01 * (level(rng) + 1);
  return DepthUpdate{position,
                     op,
                     side,
                     side == BookSide::Bid ? mid - offset : mid + offset,
                     size(rng) * 100,
                     kVenues[venue(rng)]};
}

book::L2Book full_book(std::mt19937& rng) {
  book::L2Book b("ABAT");
  for (int p = 0; p < kRowsPerSide; ++p) {
    b.apply_update(make_row(rng, BookSide::Bid, p, DepthOperation::Insert));
    b.apply_update(make_row(rng, BookSide::Ask, p, DepthOperation::Insert));
  }
  return b;
}

void BM_ApplyUpdate(benchmark::State& state) {
  std::mt19937 rng(7);
  book::L2Book b = full_book(rng);
  // A stream of updates at existing positions with a delete and re-insert now and then.
  std::vector<DepthUpdate> stream;
  std::uniform_int_distribution<int> pos(0, kRowsPerSide - 1);
  std::uniform_int_distribution<int> pct(0, 99);
  for (int i = 0; i < 4096; ++i) {
    const BookSide side = i % 2 ? BookSide::Bid : BookSide::Ask;
    const int p = pos(rng);
    const int r = pct(rng);
    const auto op = r < 5    ? DepthOperation::Delete
                    : r < 10 ? DepthOperation::Insert
                             : DepthOperation::Update;
    stream.push_back(make_row(rng, side, p, op));
  }
  std::size_t i = 0;
  const std::size_t before = bench::allocations();
  for (auto _ : state) {
    b.apply_update(stream[i]);
    i = (i + 1) & 4095;
  }
  state.counters["allocs_per_update"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyUpdate);

// About 20 positions per side, as a real feed quotes them.
constexpr int kStreamPositions = 20;
constexpr std::size_t kStreamLength = 65536;

DepthUpdate stream_row(std::mt19937& rng, BookSide side, int position, DepthOperation op) {
  std::uniform_int_distribution<int> size(1, 30);
  std::uniform_int_distribution<int> venue(0, 6);  // real venue names, no empty one
  const double offset = 0.01 * (position / 3 + 1);  // three rows per price level
  return DepthUpdate{position,
                     op,
                     side,
                     side == BookSide::Bid ? 10.00 - offset : 10.00 + offset,
                     size(rng) * 100,
                     kVenues[venue(rng)]};
}

// The keyed reading: mostly size changes at present rows, a row removed now and then (Delete
// with size 0, as the relay sends it) and put back later by an Insert, a participant replaced by
// an Insert at a present row, and now and then a price move that updates every present row.
std::vector<DepthUpdate> keyed_stream(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::array<std::array<bool, kStreamPositions>, 2> present{};
  std::vector<DepthUpdate> out;
  out.reserve(kStreamLength + 2 * kStreamPositions);
  for (int s = 0; s < 2; ++s) {
    for (int p = 0; p < kStreamPositions; ++p) {
      present[s][p] = true;
      out.push_back(stream_row(rng, s == 0 ? BookSide::Bid : BookSide::Ask, p,
                               DepthOperation::Insert));
    }
  }
  std::uniform_int_distribution<int> pos(0, kStreamPositions - 1);
  std::uniform_int_distribution<int> roll(0, 999);
  while (out.size() < kStreamLength) {
    const int s = static_cast<int>(rng() % 2);
    const BookSide side = s == 0 ? BookSide::Bid : BookSide::Ask;
    const int r = roll(rng);
    if (r < 7) {
      for (int p = 0; p < kStreamPositions && out.size() < kStreamLength; ++p) {
        if (present[s][p]) out.push_back(stream_row(rng, side, p, DepthOperation::Update));
      }
      continue;
    }
    const int p = pos(rng);
    if (present[s][p] && r < 80) {
      present[s][p] = false;
      DepthUpdate d = stream_row(rng, side, p, DepthOperation::Delete);
      d.size = 0;
      out.push_back(d);
    } else if (!present[s][p] || r < 200) {
      present[s][p] = true;
      out.push_back(stream_row(rng, side, p, DepthOperation::Insert));
    } else {
      out.push_back(stream_row(rng, side, p, DepthOperation::Update));
    }
  }
  out.resize(kStreamLength);
  return out;
}

// The broker's list reading: inserts and deletes anywhere in lists of 12 to 28 rows (which move
// the rows below), and updates in place for the rest. The stream ends by deleting every row, so
// that it can be replayed from an empty book.
std::vector<DepthUpdate> list_stream(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::array<int, 2> rows{};
  std::vector<DepthUpdate> out;
  out.reserve(kStreamLength);
  std::uniform_int_distribution<int> roll(0, 99);
  while (out.size() + static_cast<std::size_t>(rows[0] + rows[1]) < kStreamLength) {
    const int s = static_cast<int>(rng() % 2);
    const BookSide side = s == 0 ? BookSide::Bid : BookSide::Ask;
    const int n = rows[s];
    const int r = roll(rng);
    const bool grow = n < 12 || (n < 28 && r < 15);
    const bool shrink = !grow && (n > 28 || r >= 85);
    if (grow) {
      const int p = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
      out.push_back(stream_row(rng, side, p, DepthOperation::Insert));
      ++rows[s];
    } else if (shrink) {
      const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
      out.push_back(stream_row(rng, side, p, DepthOperation::Delete));
      --rows[s];
    } else {
      const int p = static_cast<int>(rng() % static_cast<unsigned>(n));
      out.push_back(stream_row(rng, side, p, DepthOperation::Update));
    }
  }
  for (int s = 0; s < 2; ++s) {
    for (; rows[s] > 0; --rows[s]) {
      const int p = static_cast<int>(rng() % static_cast<unsigned>(rows[s]));
      out.push_back(stream_row(rng, s == 0 ? BookSide::Bid : BookSide::Ask, p,
                               DepthOperation::Delete));
    }
  }
  return out;
}

// Applies the stream once as a warm-up (the book reaches its working size), then over and over
// while measuring. Each update is copied from the stream, as a consumer copies a record out of
// its queue; venue names fit the small-string buffer, so the copy itself does not allocate.
void run_stream(benchmark::State& state, const std::vector<DepthUpdate>& stream,
                book::ApplyResult (book::L2Book::*apply)(DepthUpdate)) {
  book::L2Book b("ABAT");
  for (const DepthUpdate& u : stream) (b.*apply)(u);
  std::size_t i = 0;
  const std::size_t before = bench::allocations();
  for (auto _ : state) {
    (b.*apply)(stream[i]);
    if (++i == stream.size()) i = 0;
  }
  state.counters["allocs_per_update"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(b.bids().size() + b.asks().size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_KeyedStream(benchmark::State& state) {
  static const std::vector<DepthUpdate> stream = keyed_stream(21);
  run_stream(state, stream, &book::L2Book::apply_update);
}
BENCHMARK(BM_KeyedStream);

void BM_ListStream(benchmark::State& state) {
  static const std::vector<DepthUpdate> stream = list_stream(22);
  run_stream(state, stream, &book::L2Book::apply_list_update);
}
BENCHMARK(BM_ListStream);

// A broker's list of range(0) rows per side; each iteration inserts a row at position 0 and
// (range(1) == 1) deletes the row at 0 again, or (range(1) == 0) deletes the row at 0 and
// appends one at the end, so the list keeps its length: the cost of one insert-at-0 or one
// delete-at-0 against a list of that length. A gateway sending inserts at the top of its list
// pays this for every row.
void BM_ListTopOfALongList(benchmark::State& state) {
  const auto rows = static_cast<std::int32_t>(state.range(0));
  const bool insert_at_top = state.range(1) == 1;
  book::L2Book b("ABAT");
  for (std::int32_t p = 0; p < rows; ++p) {
    b.apply_list_update(
        DepthUpdate{p, DepthOperation::Insert, BookSide::Bid, 10.00 - 0.0001 * p, 100, "NSDQ"});
  }
  const DepthUpdate top{0, DepthOperation::Insert, BookSide::Bid, 10.01, 200, "ARCA"};
  const DepthUpdate end{rows, DepthOperation::Insert, BookSide::Bid, 9.00, 200, "ARCA"};
  const DepthUpdate del{0, DepthOperation::Delete, BookSide::Bid, 0.0, 0, ""};
  const std::size_t before = bench::allocations();
  for (auto _ : state) {
    if (insert_at_top) {
      b.apply_list_update(top);
      b.apply_list_update(del);
    } else {
      b.apply_list_update(del);
      b.apply_list_update(end);
    }
  }
  state.counters["allocs_per_pair"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(b.bids().size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ListTopOfALongList)
    ->ArgNames({"rows", "insert_at_0"})
    ->ArgsProduct({{1000, 10000, 65000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

// One frame's aggregation of a list-reading side of range(0) rows (one level per 10 rows).
void BM_AggregateLongList(benchmark::State& state) {
  book::L2Book b("ABAT");
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(state.range(0)); ++p) {
    b.apply_list_update(DepthUpdate{p, DepthOperation::Insert, BookSide::Bid,
                                    10.00 - 0.0001 * (p / 10), 100, "NSDQ"});
  }
  std::vector<book::AggregatedLevel> levels;
  book::L2Book::aggregate_into(b.bids(), 50, true, levels);
  for (auto _ : state) {
    book::L2Book::aggregate_into(b.bids(), 50, true, levels);
    benchmark::DoNotOptimize(levels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AggregateLongList)->Arg(1000)->Arg(65000)->Unit(benchmark::kMicrosecond);

// What a key waits for under a gateway's flood: the session's list-reading depth forwarder runs
// on its own thread, fed about 100,000 rows a second (an insert at position 0 and a delete at
// the end, so the list keeps range(0) rows), while this thread takes the book's lock as the
// UI's draw step does, aggregates both sides and lets go, every millisecond. Each iteration's
// time is one wait for the lock (manual time): its median and its worst case ("max_wait_us")
// are what a key press sees before its frame can be drawn.
void BM_LockWaitUnderListFlood(benchmark::State& state) {
  namespace asio = boost::asio;
  const auto rows = static_cast<std::int32_t>(state.range(0));
  auto book = std::make_shared<tui::Locked<book::L2Book>>(book::L2Book("ABAT"));
  {
    auto b = book->lock();
    for (std::int32_t p = 0; p < rows; ++p) {
      b->apply_list_update(
          DepthUpdate{p, DepthOperation::Insert, BookSide::Bid, 10.00 - 0.0001 * p, 100, "NSDQ"});
    }
  }
  auto [tx, rx] = runtime::make_channel<DepthUpdate>(1000);
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, app::forward_depth_list(std::move(rx), book), asio::use_future);
  std::thread forwarder([&ctx] { ctx.run(); });
  std::atomic<bool> stop{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    // 100 rows every millisecond, sent as fast as the channel takes them.
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (i % 100 == 0) {
        next += std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < next && !stop.load()) std::this_thread::yield();
      }
      DepthUpdate u =
          i % 2 == 0 ? DepthUpdate{0, DepthOperation::Insert, BookSide::Bid, 10.01, 200, "ARCA"}
                     : DepthUpdate{rows, DepthOperation::Delete, BookSide::Bid, 0.0, 0, ""};
      while (!tx.try_send(u) && !stop.load()) std::this_thread::yield();
    }
  });
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  double max_wait = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto guard = book->lock();
    const double wait =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    book::L2Book::aggregate_into(guard->bids(), 10, true, bids);
    book::L2Book::aggregate_into(guard->asks(), 10, false, asks);
    state.SetIterationTime(wait);
    max_wait = std::max(max_wait, wait);
    { auto release = std::move(guard); }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  producer.join();  // drops the sender: the forwarder drains and ends
  forwarder.join();
  done.get();
  state.counters["max_wait_us"] = max_wait * 1e6;
  state.counters["updates"] = static_cast<double>(book->lock()->update_count());
}
BENCHMARK(BM_LockWaitUnderListFlood)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(65000)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

void BM_AggregateBothSidesAndMetrics(benchmark::State& state) {
  std::mt19937 rng(11);
  const book::L2Book b = full_book(rng);
  const auto depth = static_cast<std::size_t>(state.range(0));
  metrics::MetricsTracker tracker;
  for (auto _ : state) {
    auto bids = book::L2Book::aggregate(b.bids(), depth, true);
    auto asks = book::L2Book::aggregate(b.asks(), depth, false);
    auto snap = tracker.update(bids, asks, b.best_bid());
    benchmark::DoNotOptimize(snap);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AggregateBothSidesAndMetrics)->Arg(15)->Arg(50)->Unit(benchmark::kMicrosecond);

// Arg 0: the 200-row book above; arg 1: both sides full (book::kMaxPositionsPerSide rows, each
// its own level, far more than a column keeps).
void BM_TakeColumn(benchmark::State& state) {
  std::mt19937 rng(11);
  book::L2Book b = state.range(0) == 0 ? full_book(rng) : book::L2Book("ABAT");
  if (state.range(0) == 1) {
    for (std::size_t i = 0; i < book::kMaxPositionsPerSide; ++i) {
      const auto p = static_cast<std::int32_t>(i);
      const double offset = 0.0001 * static_cast<double>(i);
      b.apply_update(DepthUpdate{p, DepthOperation::Insert, BookSide::Bid, 10.00 - offset, 100,
                                 "NSDQ"});
      b.apply_update(DepthUpdate{p, DepthOperation::Insert, BookSide::Ask, 10.01 + offset, 100,
                                 "NSDQ"});
    }
  }
  auto history = std::make_unique<core::DepthHistory>();
  std::int64_t t = 0;
  history->take_column(b, t++);  // the scratch pages are touched once
  const std::size_t before = bench::allocations();
  for (auto _ : state) {
    history->take_column(b, t++);
    benchmark::DoNotOptimize(history->size());
  }
  state.counters["allocs_per_column"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(b.bids().size() + b.asks().size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TakeColumn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
