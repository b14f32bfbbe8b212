// Helpers for the direct feed tests: running a coroutine from the test thread and waiting on
// channels with a deadline, and an in-process gateway simulator on loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway-sim/gateway_sim.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"
#include "support/ports.hpp"
#include "support/result_helpers.hpp"
#include "support/wait_helpers.hpp"

namespace depthscope::testing {

// The ends of the client id range: id arithmetic wraps from one to the other.
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

using namespace std::chrono_literals;

// The captured lines of one log target, without the target prefix: "LEVEL message".
inline std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  const std::string marker = " " + std::string(target) + ": ";
  for (const auto& line : capture.lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos || at != 5) continue;
    out.push_back(line.substr(0, 5) + " " + line.substr(at + marker.size()));
  }
  return out;
}

// Waits until every task of a direct session for `symbol` has logged its end: the supervisor's
// release, the three streaming feeds (ended or failed) and the company lookup. A runtime
// destroyed while one of them is still parked would leak its frame.
inline bool wait_session_ended(const log::Capture& capture, const std::string& symbol) {
  const auto has = [&](const std::string& a, const std::string& b = {}) {
    return capture.count(a + symbol) > 0 || (!b.empty() && capture.count(b + symbol) > 0);
  };
  return eventually([&] {
    return has("IBKR direct connection released for ") &&
           has("Market depth stream ended for ", "Failed to subscribe to market depth for ") &&
           has("Trade tick stream ended for ", "Failed to subscribe to trades for ") &&
           has("RT Volume stream ended for ", "Failed to subscribe to RT Volume for ") &&
           (capture.count("depthscope::ibkr: " + symbol + ": ") > 0 ||
            has("No contract details found for ", "Failed to fetch contract details for "));
  });
}

// A started simulator on an ephemeral loopback port, fast-paced unless told otherwise.
inline std::unique_ptr<gateway_sim::GatewaySim> start_gateway(
    const std::function<void(gateway_sim::Options&)>& change = {}) {
  gateway_sim::Options o;
  o.tick_interval = 5ms;
  if (change) change(o);
  auto sim = std::make_unique<gateway_sim::GatewaySim>(o);
  sim->start();
  return sim;
}

// The recorded requests of one kind.
inline std::vector<gateway_sim::RecordedRequest> requests_named(const gateway_sim::GatewaySim& sim,
                                                                const std::string& name) {
  std::vector<gateway_sim::RecordedRequest> out;
  for (auto& r : sim.requests()) {
    if (r.name == name) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace depthscope::testing
