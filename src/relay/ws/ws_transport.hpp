// One client WebSocket connection to the relay (ws:// or wss://), shared by the Level II and
// LULD feeds. Boost.Beast stays inside ws_transport.cpp and the upgrade reply checks (ws_upgrade).
//
// Thread rules: a Connection is used from one task on one strand. Like Beast's stream, it allows
// one read, one text send and one close to be in flight at the same time (a watcher may close
// the connection while the reader waits for the next frame).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "relay/tls.hpp"

namespace depthscope::ws_transport {

// What one receive produced.
enum class ReceiveKind : std::uint8_t {
  Text,
  Binary,
  Closed,       // the peer sent a close frame (the reply has been sent)
  EndOfStream,  // the transport ended without a close frame
  Error,        // any other failure; see `error`
};

struct Received {
  ReceiveKind kind = ReceiveKind::Error;
  // The frame's payload (Text, Binary); valid until the next read() on the same connection.
  std::span<const std::uint8_t> data;
  boost::system::error_code error;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Waits for the next data frame. WebSocket pings are answered with a pong carrying the same
  // payload and pongs are ignored, both inside the library. Never throws except on cancellation.
  boost::asio::awaitable<Received> read();

  // The next data frame when one is already buffered, without suspending: a reader under a
  // burst takes frames here and calls read() only when this gives nothing (the socket must be
  // read, or a control frame or the end of the stream must be handled). Same validity as
  // read()'s result; not while a read() or close() is under way.
  std::optional<Received> poll();

  // Calls `hook` whenever read() has handed out every frame already received and is about to
  // wait for the socket: a reader that queues work in bursts publishes it there.
  void on_input_drained(std::function<void()> hook);

  // Sends one text frame; the error on failure.
  boost::asio::awaitable<boost::system::error_code> send_text(std::string_view text);

  // Sends a close frame without a status code and waits at most `grace` for the peer's reply,
  // then closes the transport. Never throws except on cancellation.
  boost::asio::awaitable<void> close(std::chrono::milliseconds grace);

  // Closes the transport at once; pending operations complete with an error.
  void abort() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// Longest time a connection attempt may take, from name resolution to the end of the WebSocket
// upgrade: a relay that accepts and then stays silent (or answers a byte at a time) must not
// hold a feed forever.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// Largest WebSocket message accepted (whole message, all frames). Real snapshots are far smaller;
// a larger message fails the read and with it the connection.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// Resolves the URL's host, connects TCP, performs TLS for wss:// (peer verified against the
// system store plus `trust` when given, host name checked, SNI sent) and the WebSocket
// handshake, all within `timeout`. A reply that is not HTTP is reported as a malformed HTTP
// reply, a refused upgrade with the relay's own status. Cancellable; never throws except on
// cancellation.
boost::asio::awaitable<core::Result<Connection>> connect(
    std::string url, std::chrono::milliseconds timeout = kHandshakeTimeout,
    std::shared_ptr<const tls::CaBundle> trust = nullptr);

// The extra trust of a feed task that connects to `url`: the relay CA bundle, read once for the
// task (tls::load_relay_ca, refusals logged on `log`) when the URL is wss://; null otherwise.
std::shared_ptr<const tls::CaBundle> trust_for(const std::string& url, spdlog::logger& log);

// How long close() waits for the peer's close reply before dropping the transport.
inline constexpr std::chrono::milliseconds kCloseGrace{1000};

}  // namespace depthscope::ws_transport
