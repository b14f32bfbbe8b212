// The WebSocket relay client: one background task per symbol session that keeps a WebSocket
// connection to the relay's Level II endpoint, subscribes to the symbol, turns binary frames
// into records on the session's feed channels, answers the relay's pings, reconnects after a
// fixed pause, and ends when the session's shutdown signal is raised (or its sender is gone) or
// when the session's receivers are gone.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed_time.hpp"
#include "relay/feed.hpp"
#include "relay/ws/ws_text.hpp"
#include "relay/ws/ws_transport.hpp"
#include "runtime/watch.hpp"

namespace depthscope::ws_client {

// Pause between a failed or ended connection and the next attempt (no back-off).
inline constexpr std::chrono::milliseconds kReconnectPause{5000};

// What subscribe() hands to the session.
struct Subscription {
  l2_types::FeedReceivers receivers;
  // True while a subscription is live; written only by the task, read by the UI (atomic).
  std::shared_ptr<std::atomic<bool>> connected;
  // When the next connection attempt is due while the task pauses between two, else 0 (ns
  // since the Unix epoch); written only by the task, read by the UI.
  core::SharedTime retry_at = core::make_time();
};

// Starts the relay task on `executor` (on a strand of its own) and returns at once; no I/O
// happens here. `url` is a ws:// or wss:// URL; the API key, when given, is appended to it
// percent-encoded. The task owns the channel senders, the shutdown receiver and one reference
// to the connected flag until it ends. A connection attempt (TCP, TLS, WebSocket upgrade) that
// takes longer than `handshake_timeout` fails like a refused one. Whatever escapes one attempt
// is logged at ERROR and followed by the usual pause and reconnect. `reconnect_pause` and
// `handshake_timeout` exist for tests; the program always uses the defaults.
Subscription subscribe(
    std::string url, std::string symbol, std::optional<std::string> api_key,
    runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
    std::chrono::milliseconds reconnect_pause = kReconnectPause,
    std::chrono::milliseconds handshake_timeout = ws_transport::kHandshakeTimeout);

// The subscribe request: {"action":"subscribe","symbol":<symbol as a JSON string>}.
std::string subscribe_request(std::string_view symbol);

// The answer to an application-level ping.
inline constexpr std::string_view kPongText = R"({"action":"pong"})";

}  // namespace depthscope::ws_client
