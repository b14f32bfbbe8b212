// The order-flow pieces per update, in steady state: the aggressor of a trade, the volume at
// its price, and the pulled/stacked accounting of depth changes and trades. Each benchmark runs
// a feed-like stream once as a warm-up (the tables and the window's ring reach their working
// size), then over and over, reporting the time and the heap allocations per update. The
// volume-at-price table is also measured full, where every trade at a new price drops one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "core/aggressor.hpp"
#include "core/flow_tracker.hpp"
#include "core/volume_at_price.hpp"

namespace {

using namespace depthscope;
using core::Aggressor;
using core::BookSide;

// One feed event: a depth change at a price and side, or (is_trade) a trade with the best bid
// and ask of the moment.
struct FeedEvent {
  bool is_trade = false;
  BookSide side = BookSide::Bid;
  double price = 0.0;
  std::int64_t size = 0;
  double best_bid = 0.0;
  double best_ask = 0.0;
};

// 20 cent-wide levels per side around a mid that wanders; about one event in eight a trade,
// often at the touch, followed by the decrease it caused.
std::vector<FeedEvent> make_stream(std::size_t n) {
  std::mt19937 rng(27);
  std::uniform_int_distribution<int> level(0, 19);
  std::uniform_int_distribution<int> change(-30, 30);
  std::uniform_int_distribution<int> pick(0, 7);
  std::uniform_int_distribution<int> drift(-1, 1);
  std::vector<FeedEvent> out;
  out.reserve(n);
  int mid_cents = 100000;  // 1000.00
  while (out.size() < n) {
    if (pick(rng) == 0) mid_cents += drift(rng);
    const double bid = (mid_cents - 1) / 100.0;
    const double ask = (mid_cents + 1) / 100.0;
    if (pick(rng) == 0) {
      const int inside = pick(rng);  // 0..7: at bid, at ask, inside
      const double price = inside < 3 ? bid : inside < 6 ? ask : mid_cents / 100.0;
      const std::int64_t size = 100 * (1 + pick(rng));
      out.push_back({true, BookSide::Bid, price, size, bid, ask});
      out.push_back({false, price <= bid ? BookSide::Bid : BookSide::Ask, price, -size, bid, ask});
      continue;
    }
    const BookSide side = pick(rng) < 4 ? BookSide::Bid : BookSide::Ask;
    const int offset = 1 + level(rng);
    const double price = (side == BookSide::Bid ? mid_cents - offset : mid_cents + offset) / 100.0;
    out.push_back({false, side, price, 100 * change(rng), bid, ask});
  }
  return out;
}

// Updates arrive every 50 us (20,000 per second): a 10 s window holds 200,000 of them. The
// 600 s window is the longest the option allows.
constexpr std::int64_t kStepNs = 50'000;
constexpr std::size_t kStream = 400'000;

struct FlowPipeline {
  core::AggressorClassifier classifier;
  core::VolumeAtPrice volume;
  core::FlowTracker flow;

  void apply(const FeedEvent& e, std::int64_t now) {
    if (e.is_trade) {
      const Aggressor a = classifier.classify(e.price, e.best_bid, e.best_ask);
      volume.add(e.price, e.size, a);
      flow.on_trade(e.price, e.size, now);
    } else {
      flow.on_depth(e.side, e.price, e.size, now);
    }
  }
};

// Warms up over one window and a second of feed time, then measures.
template <typename F>
void run_stream(benchmark::State& state, const std::vector<FeedEvent>& stream,
                std::int64_t window_ns, F&& apply) {
  std::int64_t now = 0;
  std::size_t i = 0;
  while (now < window_ns + 1'000'000'000) {
    apply(stream[i], now += kStepNs);
    if (++i == stream.size()) i = 0;
  }
  const std::size_t before = bench::allocations();
  for (auto _ : state) {
    apply(stream[i], now += kStepNs);
    if (++i == stream.size()) i = 0;
  }
  state.counters["allocs_per_update"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_FlowPipeline(benchmark::State& state) {
  const auto stream = make_stream(kStream);
  FlowPipeline p;
  run_stream(state, stream, p.flow.window_ns(),
             [&](const FeedEvent& e, std::int64_t now) { p.apply(e, now); });
  state.counters["vap_prices"] = static_cast<double>(p.volume.size());
  state.counters["flow_expired_early"] = static_cast<double>(p.flow.expired_early());
}
BENCHMARK(BM_FlowPipeline);

void BM_ClassifyAggressor(benchmark::State& state) {
  const auto stream = make_stream(kStream);
  core::AggressorClassifier classifier;
  std::size_t i = 0;
  for (auto _ : state) {
    const FeedEvent& e = stream[i];
    benchmark::DoNotOptimize(classifier.classify(e.price, e.best_bid, e.best_ask));
    if (++i == stream.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyAggressor);

void BM_FlowTrackerDepth(benchmark::State& state) {
  const auto stream = make_stream(kStream);
  core::FlowTracker flow(core::FlowOptions{.window_ns = state.range(0) * 1'000'000'000});
  run_stream(state, stream, flow.window_ns(), [&](const FeedEvent& e, std::int64_t now) {
    if (e.is_trade) {
      flow.on_trade(e.price, e.size, now);
    } else {
      flow.on_depth(e.side, e.price, e.size, now);
    }
  });
  state.counters["expired_early"] = static_cast<double>(flow.expired_early());
}
BENCHMARK(BM_FlowTrackerDepth)->Arg(10)->Arg(600);

// A full table (65,536 prices) where every trade is at a price it does not hold: each drops
// the least traded price.
void BM_VolumeAtPriceFull(benchmark::State& state) {
  core::VolumeAtPrice volume;
  std::mt19937 rng(27);
  std::uniform_int_distribution<std::int64_t> size(1, 1000);
  std::int64_t key = 0;
  for (std::size_t i = 0; i < 4 * core::VolumeAtPrice::kDefaultMaxPrices; ++i) {
    volume.add_key(key++, size(rng), Aggressor::Buy);
  }
  const std::size_t before = bench::allocations();
  for (auto _ : state) volume.add_key(key++, size(rng), Aggressor::Sell);
  state.counters["allocs_per_update"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(volume.dropped());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VolumeAtPriceFull);

}  // namespace

BENCHMARK_MAIN();
