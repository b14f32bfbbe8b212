// L2Book::apply_update, and one frame's book work: aggregate both sides to the display depth
// plus one metrics update, over 200 rows per side.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "core/book.hpp"
#include "core/metrics.hpp"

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

}  // namespace

BENCHMARK_MAIN();
