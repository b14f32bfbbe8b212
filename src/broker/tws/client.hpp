// Our TWS API client: one TCP connection to TWS or IB Gateway, the API handshake, and requests
// whose answers arrive on one bounded stream per request. Asynchronous on the caller's Asio
// executor; a strand serialises the socket, so requests may be made from several tasks (and
// threads) at once. Beast-free and small: the session needs depth, tick-by-tick trades,
// streaming market data and contract details, nothing else.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "broker/tws/messages.hpp"
#include "core/result.hpp"
#include "runtime/channel.hpp"

namespace depthscope::tws {

// Items one request's stream holds before the reader waits for its consumer.
inline constexpr std::size_t kStreamCapacity = 1024;

// What kind of failure a connection attempt met, for a caller that decides whether to retry.
enum class ConnectFailure {
  Other,                  // anything else: unreachable, unreadable, unsupported version ...
  ClientIdInUse,          // the server refused the client id (error 326, or "already in use")
  ClosedDuringHandshake,  // the server closed the connection first (how some refusals look)
  HandshakeTimeout,       // connected, but the handshake did not finish within its limit
};

// The failure of a connection attempt: its display text and its kind. A client id refused by
// the server renders with its code ("TWS error 326: ..."); a connection closed by the server
// during the handshake renders with "early eof". `kind` tells connection failures apart.
struct ConnectError : core::Failure {
  explicit ConnectError(std::string text, ConnectFailure failure = ConnectFailure::Other)
      : core::Failure{std::move(text)}, kind(failure) {}
  ConnectFailure kind = ConnectFailure::Other;
};

// Time limits and liveness checks of one connection; the defaults are the program's, tests
// shorten them.
struct ConnectOptions {
  // From the end of the TCP connect to the next valid id (the TCP connect itself has no limit).
  std::chrono::milliseconds handshake_timeout{20000};
  // TCP keep-alive on the socket: probes after this long idle, then every interval, and the
  // connection fails after this many unanswered probes.
  std::chrono::seconds keepalive_idle{15};
  std::chrono::seconds keepalive_interval{5};
  int keepalive_probes = 6;
  // A reqCurrentTime every heartbeat_interval; no CURRENT_TIME within heartbeat_timeout closes
  // the connection as dead. A zero interval turns the heartbeat off.
  std::chrono::milliseconds heartbeat_interval{30000};
  std::chrono::milliseconds heartbeat_timeout{15000};
};

// The TCP keep-alive settings of a connected socket, as the kernel reports them.
struct KeepAlive {
  bool enabled = false;
  int idle_s = 0;
  int interval_s = 0;
  int probes = 0;
};

namespace detail {
class Core;
}

// The answers to one streaming request. `next` yields them in arrival order and nullopt once the
// stream has ended (the connection closed or the subscription was released). Releasing it
// (destroying or `release`) sends the request's cancel while the connection is up, and drops
// whatever else arrives for it. Move-only; one consumer.
template <typename Item>
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      release();
      rx_ = std::move(o.rx_);
      core_ = std::move(o.core_);
      request_id_ = o.request_id_;
    }
    return *this;
  }
  ~Subscription() { release(); }

  boost::asio::awaitable<std::optional<Item>> next() { return rx_.recv(); }
  // Appends every queued item (at least one, at most `max`) to `out`, waiting while none is
  // queued; false once the stream has ended and is drained.
  boost::asio::awaitable<bool> next_batch(std::vector<Item>& out, std::size_t max) {
    return rx_.recv_batch(out, max);
  }
  std::int32_t request_id() const { return request_id_; }
  void release();

 private:
  friend class detail::Core;
  Subscription(runtime::Receiver<Item> rx, std::weak_ptr<detail::Core> core, std::int32_t id)
      : rx_(std::move(rx)), core_(std::move(core)), request_id_(id) {}
  runtime::Receiver<Item> rx_;
  std::weak_ptr<detail::Core> core_;
  std::int32_t request_id_ = 0;
};

class Client;
// A connected client or why the connection failed.
using ConnectResult = core::Result<std::shared_ptr<Client>, ConnectError>;

// A connected client. Share it with std::shared_ptr; destroying the last reference closes the
// connection. Every member is thread-safe.
class Client {
 public:
  // Connects to `host`:`port` over TCP (no time limit of its own), turns TCP keep-alive on,
  // performs the handshake with `client_id` within options.handshake_timeout and returns once
  // the server has sent the next valid order id; from then on the heartbeat runs. Any failure
  // comes back as a ConnectError with its kind: refused TCP connection, a server version
  // outside what we parse (Other), error 326 (ClientIdInUse, text holds "326"), the server
  // closing the connection first (ClosedDuringHandshake, text holds "early eof"), or no answer
  // in time (HandshakeTimeout).
  static boost::asio::awaitable<ConnectResult> connect(boost::asio::any_io_executor ex,
                                                       std::string host, std::uint16_t port,
                                                       std::int32_t client_id,
                                                       ConnectOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  // The server's connection time text, as sent ("20231114 22:13:20 UTC").
  std::string connection_time() const;
  std::int32_t client_id() const;
  // False once the connection has closed (either side).
  bool is_connected() const;
  // Returns once the connection has closed, whichever side closed it (at once if it has).
  // Cancellable; any number of waiters.
  boost::asio::awaitable<void> wait_closed();
  // Why the connection closed ("closed by the broker", "no answer to the heartbeat within 15 s",
  // ...); empty while it is open or when we closed it.
  std::string close_reason() const;
  // The socket's keep-alive settings (all zero once closed). A diagnostic: it reads the socket
  // options from the calling thread, so call it while the connection is up.
  KeepAlive keep_alive() const;

  // reqMktDepth. Fails before sending anything when the connection is closed or, with
  // `smart_depth`, the server is older than kMinVersionSmartDepth.
  boost::asio::awaitable<core::Result<Subscription<DepthItem>>> market_depth(
      const Contract& contract, std::int32_t rows, bool smart_depth);
  // reqTickByTickData. Fails before sending anything when the connection is closed or the
  // server is older than kMinVersionTickByTick.
  boost::asio::awaitable<core::Result<Subscription<TickByTickItem>>> tick_by_tick(
      const Contract& contract, std::string tick_type, std::int32_t number_of_ticks,
      bool ignore_size);
  // reqMktData with a comma-separated generic tick list. Fails when the connection is closed.
  boost::asio::awaitable<core::Result<Subscription<MarketDataItem>>> market_data(
      const Contract& contract, std::string generic_ticks, bool snapshot, bool regulatory_snapshot);
  // reqContractDetails: every entry up to the end marker. Fails on an error addressed to the
  // request, when the connection is closed, or when it closes first.
  boost::asio::awaitable<core::Result<std::vector<ContractDetails>>> contract_details(
      const Contract& contract);

  // Called by the connection's reader for every error message about the connection itself (id
  // -1: connectivity codes 1100-1102 and 1300, farm notices 2103-2158, ...) with its code and
  // text, from then on; replaces any earlier handler. It must not block. On 1101 (connectivity
  // restored, data lost) every open stream also receives the error as a TwsError item, in order
  // with its data, so that its consumer can request it again.
  void on_connection_message(std::function<void(int code, const std::string& message)> handler);

  // Closes the connection; every open stream ends. Idempotent.
  void disconnect();

  // disconnect, then waits until the socket itself has been closed (so the server sees the
  // connection end, and the client id is free again, as soon as it reads).
  boost::asio::awaitable<void> disconnect_and_wait();

 private:
  explicit Client(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

namespace detail {
// Forgets request `request_id` of the connection behind `core` and sends its cancel while the
// connection is up. Nothing when the connection object is gone. Thread-safe.
void release_request(const std::weak_ptr<Core>& core, std::int32_t request_id);
}  // namespace detail

template <typename Item>
void Subscription<Item>::release() {
  // Closing our end first also frees the connection's reader if it waits for room in this
  // stream.
  rx_.close();
  if (!core_.expired()) detail::release_request(core_, request_id_);
  core_.reset();
}

}  // namespace depthscope::tws
