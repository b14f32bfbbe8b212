// What a relay feed should deliver: the records of the relay simulator's scripted market, made by
// dispatching the same messages into channels of our own, and a check that a feed's channels have
// all closed. Shared by the WebSocket and QUIC client tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "relay-sim/market.hpp"
#include "relay-sim/relay_sim.hpp"
#include "relay/feed.hpp"
#include "runtime/io_runtime.hpp"
#include "support/wait_helpers.hpp"

namespace depthscope::testing {

// Records taken from a feed's channels, one list per channel.
struct ExpectedRecords {
  std::vector<core::DepthUpdate> depth;
  std::vector<core::TradeUpdate> trades;
  std::vector<core::RtVolumeUpdate> volumes;
  std::vector<core::CompanyMessage> company;
};

// Moves whatever the channels hold into `e`.
inline void drain(l2_types::FeedReceivers& r, ExpectedRecords& e) {
  while (auto v = r.depth.try_recv()) e.depth.push_back(std::move(*v));
  while (auto v = r.trade.try_recv()) e.trades.push_back(std::move(*v));
  while (auto v = r.volume.try_recv()) e.volumes.push_back(*v);
  while (auto v = r.company.try_recv()) e.company.push_back(std::move(*v));
}

// The records a client should produce for the first `n` messages of `symbol`'s market as the
// simulator plays it with `seed`.
inline ExpectedRecords expected_records(runtime::IoRuntime& rt, const std::string& symbol,
                                        std::size_t n,
                                        std::uint64_t seed = relay_sim::Options{}.seed) {
  auto channels = l2_types::make_feed_channels();
  relay_sim::SyntheticMarket market(symbol, seed);
  ExpectedRecords e;
  auto produce = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < n; ++i) {
      co_await l2_types::dispatch_l2_message(market.next(), channels.senders);
      drain(channels.receivers, e);  // so that long runs never fill the bounded channels
    }
  };
  run(rt, produce());
  return e;
}

// True once every channel of a feed has closed (the task that fed them has ended), within the
// deadline each.
inline bool feed_closed(runtime::IoRuntime& rt, l2_types::FeedReceivers& r) {
  return wait_closed(rt, r.depth) && wait_closed(rt, r.trade) && wait_closed(rt, r.volume) &&
         wait_closed(rt, r.company) && wait_closed(rt, r.status);
}

}  // namespace depthscope::testing
