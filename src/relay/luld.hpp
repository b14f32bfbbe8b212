// The LULD band feed: one background task per symbol session that keeps a WebSocket connection
// to the relay's LULD endpoint while the LULD line is switched on, subscribes to the symbol and
// delivers each band as a LuldUpdate. It drops the connection when the line is switched off,
// reconnects after a fixed pause, and ends when the session's shutdown signal is raised (or its
// sender is gone) or when the receiving end of its channel is gone.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "relay/ws/ws_transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace depthscope::luld {

// Capacity of the LULD channel.
inline constexpr std::size_t kChannelCapacity = 50;
// Pause after a failed or ended connection while the line is on (no back-off).
inline constexpr std::chrono::milliseconds kReconnectPause{5000};
// How often the task looks at `luld_enabled` while idle or connected.
inline constexpr std::chrono::milliseconds kPollInterval{1000};

// Starts the LULD task on `executor` (on a strand of its own) and returns the receiving end of
// its channel at once; no I/O happens here. `luld_live` is written only by the task (true
// while a subscription is live); `luld_enabled` is only read. The API key, when given, is
// appended to the url percent-encoded. A connection attempt (TCP, TLS, WebSocket upgrade) that
// takes longer than `handshake_timeout` fails like a refused one. Whatever escapes one pass of
// the task's loop is logged at ERROR and followed by the usual pause and reconnect. The three
// durations exist for tests; the program always uses the defaults.
runtime::Receiver<core::LuldUpdate> subscribe(
    std::string url, std::string symbol, std::shared_ptr<std::atomic<bool>> luld_live,
    std::shared_ptr<std::atomic<bool>> luld_enabled, std::optional<std::string> api_key,
    runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
    std::chrono::milliseconds reconnect_pause = kReconnectPause,
    std::chrono::milliseconds poll_interval = kPollInterval,
    std::chrono::milliseconds handshake_timeout = ws_transport::kHandshakeTimeout);

// What a text frame from the LULD endpoint means.
enum class MessageKind {
  Band,      // {"type":"Luld","data":{...}}
  Ping,      // {"type":"Ping"}: answered with kPongText
  Ignored,   // anything else, text that is not JSON included
  TooLarge,  // longer than control_text::kMaxTextBytes: dropped unread, logged at DEBUG
  TooDeep,   // nested deeper than control_text::kMaxDepth: dropped, logged at DEBUG
};

struct Message {
  MessageKind kind = MessageKind::Ignored;
  // For Band: data["limit_up"] and data["limit_down"] when they are JSON numbers, else 0.0.
  core::LuldUpdate band;
};

// Reads one text frame without building a document. A "Luld" message without a "data" key is
// ignored.
Message parse_message(std::string_view text);

// The subscribe request: {"action":"subscribe","symbol":<symbol as a JSON string>}.
std::string subscribe_request(std::string_view symbol);

// The answer to an application-level ping.
inline constexpr std::string_view kPongText = R"({"action":"pong"})";

}  // namespace depthscope::luld
