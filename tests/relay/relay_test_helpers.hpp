// Helpers for the relay feed tests: scripted simulator events, log lines by target, and the
// fixture part every feed test against the in-process relay simulator shares.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "relay-sim/relay_sim.hpp"
#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "support/files.hpp"
#include "support/wait_helpers.hpp"

namespace depthscope::testing {

using namespace std::chrono_literals;

// The reconnect pause the feed tests give the clients instead of the production 5 s.
inline constexpr std::chrono::milliseconds kShortPause = 50ms;

// Scripted simulator events.
inline relay_sim::Fault fault_at(relay_sim::Fault::Kind kind, std::uint64_t after,
                                 std::string payload = {}) {
  relay_sim::Fault f;
  f.kind = kind;
  f.after = after;
  f.payload = std::move(payload);
  return f;
}
inline relay_sim::Fault text_at(std::uint64_t after, std::string text) {
  return fault_at(relay_sim::Fault::Kind::Text, after, std::move(text));
}
inline relay_sim::Fault skip_at(std::uint64_t after, std::uint64_t amount) {
  relay_sim::Fault f = fault_at(relay_sim::Fault::Kind::SkipSeq, after);
  f.amount = amount;
  return f;
}

// The log lines of one target, in order.
inline std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  const std::string tag = std::string(" ").append(target).append(": ");
  for (auto& line : capture.lines()) {
    if (line.find(tag) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The shared part of a feed test against the in-process simulator: the simulator, a runtime, a
// log capture and the shutdown signal of the feed task under test (its watch receiver goes to the
// task). At the end of a test that started a feed, the signal is raised and the task must end.
template <class Base = ::testing::Test>
class SimFeedTest : public Base {
 protected:
  // True once the feed task under test has ended (its channels closed).
  virtual bool feed_ended() = 0;

  // Raises the shutdown signal; true once the task has ended (its channels closed).
  bool stop_feed() {
    shutdown->send(true);
    shutdown->close();
    return feed_ended();
  }

  void TearDown() override {
    if (shutdown) {
      EXPECT_TRUE(stop_feed());
    }
  }

  bool sim_until(const std::function<bool(const relay_sim::Stats&)>& predicate) {
    return sim->wait_until(predicate, kDeadline);
  }

  log::Capture capture;
  runtime::IoRuntime rt{2};
  std::unique_ptr<relay_sim::RelaySim> sim;
  std::optional<runtime::WatchSender> shutdown;
};

}  // namespace depthscope::testing
