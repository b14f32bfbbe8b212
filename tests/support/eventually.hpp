// Polling shared state from a test thread until a condition holds, with a deadline. Standard
// library only, so that tests of any module can use it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace depthscope::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly before it reports a failure.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

// Polls `condition` every `poll` until it holds or `timeout` passes; false when it never held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kDeadline,
                       std::chrono::milliseconds poll = 2ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace depthscope::testing
