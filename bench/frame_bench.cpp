// Cost of one whole frame as the draw step produces it: aggregation of both sides of a full book
// to the display depth, then rendering the book panel, chart and tape into a 200x60 buffer.
// (The terminal diff is measured separately.) Run with --benchmark_repetitions for medians.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "tui/view/frame.hpp"
#include "tui/widgets/buffer.hpp"

namespace {

using namespace depthscope;

constexpr int kRowsPerSide = 200;
constexpr int kTrades = 200;
constexpr int kPrices = 300;

const char* const kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "", "MEMX", "NYSE"};

// 200 rows per side over 100 price levels (two participants per level).
book::L2Book full_book() {
  book::L2Book b("AAPL");
  for (int i = 0; i < kRowsPerSide; ++i) {
    const double offset = 0.01 * (i / 2);
    const std::int64_t size = 100 + (i * 37) % 900;
    const std::string mm = kMakers[i % 8];
    b.apply_update(
        {i, core::DepthOperation::Insert, core::BookSide::Bid, 187.50 - offset, size, mm});
    b.apply_update(
        {i, core::DepthOperation::Insert, core::BookSide::Ask, 187.51 + offset, size, mm});
  }
  return b;
}

void BM_Frame(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const book::L2Book b = full_book();
  core::TradeTape trades;
  for (int i = 0; i < kTrades; ++i)
    trades.push_back(
        {"09:31:" + std::to_string(10 + i % 50), 187.50 + 0.01 * (i % 7), 100 + i, kMakers[i % 8]});
  core::PriceHistory prices;
  for (int i = 0; i < kPrices; ++i) prices.push_back(187.40 + 0.01 * (i % 23));
  const std::optional<core::CompanyInfo> company =
      core::CompanyInfo{"Apple Inc", "Technology", "Computers"};
  const metrics::MetricsSnapshot snapshot{0.8, 1.12, 14.5, 3.25, -1.5, 12, 9};
  const std::string status;
  tui::Buffer buf(tui::Rect{0, 0, 200, 60});

  for (auto _ : state) {
    const auto bids = book::L2Book::aggregate(b.bids(), depth, true);
    const auto asks = book::L2Book::aggregate(b.asks(), depth, false);
    const tui::FrameData d{b,        depth, true,  bids,     asks,   12'345'678.0,
                           187.4321, 196.0, 178.0, snapshot, trades, company,
                           true,     true,  true,  prices,   status};
    tui::render(buf, d);
    benchmark::DoNotOptimize(buf.at(0, 0));
  }
}
BENCHMARK(BM_Frame)->Arg(15)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
