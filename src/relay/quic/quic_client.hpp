// The QUIC relay client: one background task per symbol session that connects to the relay's
// QUIC endpoint, authenticates and subscribes on a control stream, receives envelopes both as
// datagrams and on unidirectional streams the relay opens, turns them into records on the
// session's feed channels, reconnects after a fixed pause, and ends when the session's shutdown
// signal is raised (or its sender is gone).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/feed_time.hpp"
#include "core/utf8.hpp"
#include "relay/feed.hpp"
#include "relay/quic/quic_transport.hpp"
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

// Most resolved addresses one attempt tries.
inline constexpr std::size_t kMaxRelayAddresses = 8;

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

// Where a QUIC URL points: the relay's UDP address and the name its certificate must carry.
struct RelayAddress {
  boost::asio::ip::udp::endpoint endpoint;
  std::string server_name;  // an IP literal (IPv6 without brackets) or the URL's host text
  // The further addresses the name resolved to, in the resolver's order (at most
  // kMaxRelayAddresses - 1), tried in turn when `endpoint` does not answer.
  std::vector<boost::asio::ip::udp::endpoint> alternatives;
};

// Splits quic://host:port. A socket address literal (a.b.c.d:port, [v6]:port) is used as it is;
// any other host is resolved through the system resolver together with the port: the first
// address returned is `endpoint`, the others (duplicates left out) `alternatives`. Fails with the
// text naming the problem: no quic:// scheme, no port, a port that is not a plain decimal number
// up to 65535, a resolver error, no address. Cancellable.
boost::asio::awaitable<std::variant<RelayAddress, std::string>> parse_quic_url(std::string url);

// The part of parse_quic_url that needs no resolver.
struct HostPort {
  std::string host;  // the text before the last ':', to be resolved
  std::uint16_t port = 0;
};
std::variant<RelayAddress, HostPort, std::string> split_quic_url(std::string_view url);

// The port of a QUIC URL: a decimal number up to 65535 with one optional leading '+'. The error
// texts are those of an unsigned integer parser.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text);

// A socket address literal: a.b.c.d:port or [v6]:port, the port plain digits (no sign, at most
// five of them).
std::optional<boost::asio::ip::udp::endpoint> socket_literal(std::string_view rest);

// "127.0.0.1:4433" or "[::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// A connection that is up, or why there is none.
struct Opened {
  std::optional<quic_transport::Connection> conn;
  std::string peer;   // the address that answered, as endpoint_text writes it
  std::string error;  // set when `conn` is empty
};

// Performs the handshake with each address of `address` in turn (endpoint, then the
// alternatives) until one completes, each within its share of config.handshake_timeout; a
// failed address is logged (WARN) before the next is tried. With one address the error is the
// handshake's own text; with several it names each address and its error. Cancellable.
boost::asio::awaitable<Opened> connect_any(const RelayAddress& address,
                                           const quic_transport::ClientConfig& config);

// The control stream's lines, LF included: {"action":"auth","api_key":<key>} (an empty key
// without one) and {"action":"subscribe","symbol":<symbol>}. Key and symbol are written as JSON
// strings: '"', '\' and control characters are escaped, every other byte goes out unchanged.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);

// The relay's answer accepts the auth exactly when it contains "ok" with its quotes.
bool auth_accepted(std::string_view response);

// One response line, or why none could be read.
struct LineResult {
  std::optional<std::string> line;  // without its LF; a CR before the LF stays
  std::string error;                // set when `line` is empty
};

// A stream read_line can read from: the QUIC control stream, or a scripted one in tests.
template <typename S>
concept ExactReader = requires(S& s, std::span<std::uint8_t> out) {
  { s.read_exact(out) } -> std::same_as<boost::asio::awaitable<core::Result<void>>>;
};

// Reads one line byte by byte up to the first LF (nothing after it is consumed). Fails with
// "Response too large" at the 4097th byte before an LF, with "read_line failed: " and the
// stream's error text when the stream fails or ends first, and for a line that is not UTF-8.
template <ExactReader S>
boost::asio::awaitable<LineResult> read_line(S& stream) {
  LineResult result;
  std::string line;
  std::uint8_t byte = 0;
  for (;;) {
    if (auto read = co_await stream.read_exact(std::span<std::uint8_t>(&byte, 1)); !read) {
      result.error = "read_line failed: " + read.error();
      co_return result;
    }
    if (byte == '\n') break;
    if (line.size() == kMaxLineBytes) {
      result.error = "Response too large";
      co_return result;
    }
    line.push_back(static_cast<char>(byte));
  }
  if (!core::utf8::valid(line)) {
    result.error = "read_line failed: response is not valid UTF-8";
    co_return result;
  }
  result.line = std::move(line);
  co_return result;
}

// Runs one connection from start to end: parse the URL, handshake, auth and subscribe, then
// receive until the shutdown signal is raised, the relay goes or a receiver is gone. Returns
// nothing for a clean end, else the error text that ended the attempt. Sets `connected` to true
// once subscribed (the caller clears it). A change of the shutdown signal during the handshake
// ends the attempt cleanly at once; during the control exchange and while streaming, a raised
// signal closes the connection with code 0 and the reason "shutdown", a gone receiver with code 0
// and "receiver gone", and a failure (refused auth, control timeout, control stream error) with
// kFailureCode and a short reason, so that the relay can let the connection go at once.
boost::asio::awaitable<std::optional<std::string>> connect_and_run(
    const std::string& url, const std::string& symbol, const std::optional<std::string>& api_key,
    l2_types::FeedSenders& senders, std::atomic<bool>& connected, runtime::WatchReceiver& shutdown,
    const quic_transport::ClientConfig& config = {});

}  // namespace depthscope::quic_client
