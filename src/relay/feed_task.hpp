// The loop every relay feed task runs (Level II over WebSocket or QUIC, LULD): one pass connects,
// subscribes and streams until the connection ends; what escapes a pass is the task's own
// failure, logged by it; between two passes the task pauses, and the shutdown signal ends it.
// The loop is written once here; each client brings its own steps and texts. It runs once per
// connection, never per message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <exception>

#include "core/feed_time.hpp"
#include "runtime/watch.hpp"

namespace depthscope::feed_task {

// What follows one pass of the loop.
enum class Next {
  End,        // the task ends
  Reconnect,  // the task's reconnect step (its "disconnected" line and pause), then a new pass
  StartOver,  // a new pass at once (the pause, if any, has been taken)
};

// A feed task's own steps:
// - attempt(): one pass (connect, subscribe, stream until the connection ends);
// - failed(e): what escaped attempt(), `e` null when it is not a std::exception; logs it and
//   says what follows;
// - reconnect(): after Reconnect, the step before the next pass; true when the task ends.
template <typename S>
concept Steps = requires(S& s, const std::exception* e) {
  { s.attempt() } -> std::same_as<boost::asio::awaitable<Next>>;
  { s.failed(e) } -> std::same_as<Next>;
  { s.reconnect() } -> std::same_as<boost::asio::awaitable<bool>>;
};

// Runs passes until a step says the task ends. Whatever escapes a pass (memory exhaustion, a
// library exception) goes to failed(): the task never ends in silence.
template <Steps S>
boost::asio::awaitable<void> run(S& steps) {
  for (;;) {
    Next next = Next::Reconnect;
    try {
      next = co_await steps.attempt();
    } catch (const std::exception& e) {
      next = steps.failed(&e);
    } catch (...) {
      next = steps.failed(nullptr);
    }
    if (next == Next::End) co_return;
    if (next == Next::StartOver) continue;
    if (co_await steps.reconnect()) co_return;
  }
}

// The reconnect pause of the Level II feeds: waits `pause` or for a change of the shutdown
// signal, whichever comes first; true on the change (the task then ends). While it waits,
// `retry_at` holds the time the next attempt is due, for the screen.
boost::asio::awaitable<bool> pause_before_retry(core::SharedTime retry_at,
                                                runtime::WatchReceiver& shutdown,
                                                std::chrono::milliseconds pause);

}  // namespace depthscope::feed_task
