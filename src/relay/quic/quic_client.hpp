// The QUIC relay client: one background task per symbol session that connects to the relay's
// QUIC endpoint, authenticates and subscribes on a control stream, receives envelopes both as
// datagrams and on unidirectional streams the relay opens, turns them into records on the
// session's feed channels, reconnects after a fixed pause, and ends when the session's shutdown
// signal is raised (or its sender is gone).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/feed_time.hpp"
#include "core/utf8.hpp"
#include "relay/feed.hpp"
#include "relay/quic/quic_transport.hpp"
#include "relay/quic/quic_url.hpp"
#include "runtime/watch.hpp"

namespace depthscope::quic_client {

// Pause between a failed or ended connection and the next attempt (no back-off).
inline constexpr std::chrono::milliseconds kReconnectPause{3000};

// Longest time the control exchange (auth line, response line, subscribe line) may take: a
// relay that completes the QUIC handshake and then never answers must not hold the feed.
inline constexpr std::chrono::milliseconds kControlTimeout{10000};

// Longest response line, LF not counted.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Largest payload length a unidirectional stream may declare; a larger one drops the stream
// unread.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;

// The application close of a client that ends its session.
inline constexpr std::uint64_t kShutdownCode = 0;
inline constexpr std::string_view kShutdownReason = "shutdown";
// The application close of a connection given up after a failure (the reason names it), and of
// one whose records nobody receives any more.
inline constexpr std::uint64_t kFailureCode = 1;
inline constexpr std::string_view kReceiverGoneReason = "receiver gone";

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
// happens here. `url` is quic://host:port; the API key, when given, goes in the auth line. The
// task owns the channel senders, the shutdown receiver and one reference to the connected flag
// until it ends. Whatever escapes one attempt is logged as that attempt's failure and followed
// by the usual pause and reconnect. `reconnect_pause` and `config` exist for tests and
// benchmarks; the program always uses the defaults.
Subscription subscribe(std::string url, std::string symbol, std::optional<std::string> api_key,
                       runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds reconnect_pause = kReconnectPause,
                       quic_transport::ClientConfig config = {});

// Splits quic://host:port. A socket address literal (a.b.c.d:port, [v6]:port) is used as it is;
// any other host is resolved through the system resolver together with the port: the first
// address returned is `endpoint`, the others (duplicates left out) `alternatives`. Fails with the
// text naming the problem: no quic:// scheme, no port, a port that is not a plain decimal number
// up to 65535, a resolver error, no address. Cancellable.
boost::asio::awaitable<core::Result<RelayAddress>> parse_quic_url(std::string url);

// A connection that is up.
struct Opened {
  quic_transport::Connection conn;
  std::string peer;  // the address that answered, as endpoint_text writes it
};

// Performs the handshake with each address of `address` in turn (endpoint, then the
// alternatives) until one completes, each within its share of config.handshake_timeout; a
// failed address is logged (WARN) before the next is tried. With one address the error is the
// handshake's own text; with several it names each address and its error. Cancellable.
boost::asio::awaitable<core::Result<Opened>> connect_any(
    const RelayAddress& address, const quic_transport::ClientConfig& config);

// The control stream's lines, LF included: {"action":"auth","api_key":<key>} (an empty key
// without one) and {"action":"subscribe","symbol":<symbol>}. Key and symbol are written as JSON
// strings: '"', '\' and control characters are escaped, every other byte goes out unchanged.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);

// The relay's answer accepts the auth exactly when it contains "ok" with its quotes.
bool auth_accepted(std::string_view response);

// A stream read_line can read from: the QUIC control stream, or a scripted one in tests.
template <typename S>
concept ExactReader = requires(S& s, std::span<std::uint8_t> out) {
  { s.read_exact(out) } -> std::same_as<boost::asio::awaitable<core::Result<void>>>;
};

// Reads one line byte by byte up to the first LF (nothing after it is consumed) and returns it
// without its LF (a CR before the LF stays). Fails with "Response too large" at the 4097th byte
// before an LF, with "read_line failed: " and the stream's error text when the stream fails or
// ends first, and for a line that is not UTF-8.
template <ExactReader S>
boost::asio::awaitable<core::Result<std::string>> read_line(S& stream) {
  std::string line;
  std::uint8_t byte = 0;
  for (;;) {
    if (auto read = co_await stream.read_exact(std::span<std::uint8_t>(&byte, 1)); !read) {
      co_return core::fail("read_line failed: " + read.error());
    }
    if (byte == '\n') break;
    if (line.size() == kMaxLineBytes) co_return core::fail("Response too large");
    line.push_back(static_cast<char>(byte));
  }
  if (!core::utf8::valid(line)) {
    co_return core::fail("read_line failed: response is not valid UTF-8");
  }
  co_return line;
}

// Runs one connection from start to end: parse the URL, handshake, auth and subscribe, then
// receive until the shutdown signal is raised, the relay goes or a receiver is gone. Succeeds
// for a clean end, else fails with the text that ended the attempt. Sets `connected` to true
// once subscribed (the caller clears it). A change of the shutdown signal during the handshake
// ends the attempt cleanly at once; during the control exchange and while streaming, a raised
// signal closes the connection with code 0 and the reason "shutdown", a gone receiver with code 0
// and "receiver gone", and a failure (refused auth, control timeout, control stream error) with
// kFailureCode and a short reason, so that the relay can let the connection go at once.
boost::asio::awaitable<core::Result<void>> connect_and_run(
    const std::string& url, const std::string& symbol, const std::optional<std::string>& api_key,
    l2_types::FeedSenders& senders, std::atomic<bool>& connected, runtime::WatchReceiver& shutdown,
    const quic_transport::ClientConfig& config = {});

}  // namespace depthscope::quic_client
