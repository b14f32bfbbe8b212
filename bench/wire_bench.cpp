// Decode + sequence check + dispatch of one typical relay depth message, as the relay clients
// run it per frame, with heap allocations counted per message.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alloc_counter.hpp"
#include "log/log.hpp"
#include "relay/feed.hpp"
#include "relay/wire/l2_codec.hpp"
#include "relay/ws/ws_frame.hpp"

namespace {

using namespace depthscope;

std::vector<std::uint8_t> typical_depth() {
  return l2_types::encode_envelope(
      {1234567, l2_types::Depth{"ABAT", 4, 1, "bid", 10.27, 1300, "NSDQ"}});
}

void BM_DecodeEnvelope(benchmark::State& state) {
  const auto bytes = typical_depth();
  std::size_t before = 0;
  for (auto _ : state) {
    if (before == 0) before = bench::allocations();
    auto r = l2_types::decode_envelope(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_msg"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeEnvelope);

// One relay frame: decode, track_sequence, dispatch (awaiting the depth send), and the consumer
// taking the record off the channel so that it never fills.
void BM_DecodeDispatchDepth(benchmark::State& state) {
  const auto bytes = typical_depth();
  auto channels = l2_types::make_feed_channels();
  auto& logger = log::get(log::kWsClient);
  boost::asio::io_context ctx;
  std::size_t before = 0;
  std::int64_t failures = 0;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        std::uint64_t last_seq = 0;
        // Warm up the per-thread coroutine frame cache before counting.
        for (int i = 0; i < 64; ++i) {
          auto r = l2_types::decode_envelope(bytes);
          auto& env = *r;
          co_await l2_types::dispatch_l2_message(std::move(env.message), channels.senders);
          channels.receivers.depth.try_recv();
        }
        before = bench::allocations();
        for (auto _ : state) {
          auto r = l2_types::decode_envelope(bytes);
          if (!r) {
            ++failures;
            continue;
          }
          auto& env = *r;
          l2_types::track_sequence(env.seq, last_seq, l2_types::kWsSeqGapFormat, logger);
          const bool stop =
              co_await l2_types::dispatch_l2_message(std::move(env.message), channels.senders);
          auto update = channels.receivers.depth.try_recv();
          benchmark::DoNotOptimize(stop);
          benchmark::DoNotOptimize(update);
        }
      },
      boost::asio::detached);
  ctx.run();
  if (failures) state.SkipWithError("decode failed");
  state.counters["allocs_per_msg"] =
      static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeDispatchDepth);

// The WebSocket frame parser over a slab of many small unfragmented binary frames (the size of
// a typical depth message), as a slab-reading transport takes them per wake-up: every frame is
// handed out in place. Frames per second and heap allocations per frame.
void BM_ParseSmallBinaryFrames(benchmark::State& state) {
  const auto message = typical_depth();
  constexpr std::size_t kFrames = 4096;
  if (message.size() > 125) {
    state.SkipWithError("message needs a 7-bit length");
    return;
  }
  std::vector<std::uint8_t> slab;
  for (std::size_t i = 0; i < kFrames; ++i) {
    slab.push_back(0x82);
    slab.push_back(static_cast<std::uint8_t>(message.size()));
    slab.insert(slab.end(), message.begin(), message.end());
  }
  std::size_t before = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (before == 0) before = bench::allocations();
    ws_frame::Parser parser;
    parser.feed(slab);
    std::size_t frames = 0;
    for (auto e = parser.next(); e.kind != ws_frame::EventKind::NeedMore; e = parser.next()) {
      bytes += e.payload.size();
      ++frames;
    }
    if (frames != kFrames) state.SkipWithError("wrong frame count");
  }
  benchmark::DoNotOptimize(bytes);
  const auto frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["allocs_per_frame"] = static_cast<double>(bench::allocations() - before) / frames;
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_ParseSmallBinaryFrames);

}  // namespace

BENCHMARK_MAIN();
