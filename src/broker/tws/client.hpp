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
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"

namespace depthscope::tws {

// Server versions we offer ("v100..176") and parse; the layouts are those of 176.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;
// Oldest servers that can serve a SMART depth request and our tick-by-tick request (number of
// ticks and ignore-size fields).
inline constexpr int kMinVersionSmartDepth = 146;
inline constexpr int kMinVersionTickByTick = 140;
// Largest message body accepted from the server; a longer declared length closes the
// connection.
inline constexpr std::size_t kMaxMessageSize = 16u << 20;
// Items one request's stream holds before the reader waits for its consumer.
inline constexpr std::size_t kStreamCapacity = 1024;

// What kind of failure a connection attempt met, for a caller that decides whether to retry.
enum class ConnectFailure {
  Other,                  // anything else: unreachable, unreadable, unsupported version ...
  ClientIdInUse,          // the server refused the client id (error 326, or "already in use")
  ClosedDuringHandshake,  // the server closed the connection first (how some refusals look)
  HandshakeTimeout,       // connected, but the handshake did not finish within its limit
};

// The failure of a connection or a request, with a display text. A client id refused by the
// server renders with its code ("TWS error 326: ..."); a connection closed by the server during
// the handshake renders with "early eof". `failure()` tells connection failures apart.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& text, ConnectFailure failure = ConnectFailure::Other)
      : std::runtime_error(text), failure_(failure) {}
  ConnectFailure failure() const noexcept { return failure_; }

 private:
  ConnectFailure failure_;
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

// The instrument of a request (the TWS API contract block).
struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

// An error message addressed to a request.
struct TwsError {
  int code = 0;
  std::string message;
  // "TWS error <code>: <message>"
  std::string text() const;
};

// An informational message addressed to a request (warning codes 2100-2199, 10167).
struct Notice {
  int code = 0;
  std::string message;
};

// One row of Level II depth (MARKET_DEPTH_L2): with the market maker or venue.
struct MarketDepthL2 {
  std::int32_t position = 0;
  std::string market_maker;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = false;
};

// One row of plain depth (MARKET_DEPTH): no market maker.
struct MarketDepth {
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
};

using DepthItem = std::variant<MarketDepthL2, MarketDepth, Notice, TwsError>;

// One tick-by-tick trade ("Last" or "AllLast").
struct TickByTickTrade {
  std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
  std::int64_t time = 0;       // Unix seconds, UTC
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;  // bit mask: past limit, unreported
  std::string exchange;
  std::string special_conditions;
};

using TickByTickItem = std::variant<TickByTickTrade, Notice, TwsError>;

struct TickPrice {
  std::int32_t tick_type = 0;
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;
};

struct TickSize {
  std::int32_t tick_type = 0;  // 8: the day's volume
  double size = 0.0;
};

struct TickString {
  std::int32_t tick_type = 0;  // 48: RT Volume "price;size;time;totalVolume;vwap;single"
  std::string value;
};

struct TickGeneric {
  std::int32_t tick_type = 0;
  double value = 0.0;
};

// Any other market-data message for the request (market data type, tick request parameters,
// snapshot end): its message id, and for MARKET_DATA_TYPE (58) the type in force (1 real-time,
// 2 frozen, 3 delayed, 4 delayed-frozen; 0 for the other messages).
struct OtherMarketData {
  int message_id = 0;
  std::int32_t value = 0;
};

using MarketDataItem =
    std::variant<TickPrice, TickSize, TickString, TickGeneric, OtherMarketData, Notice, TwsError>;

// One entry of a contract-details answer (the fields we keep).
struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string long_name;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string stock_type;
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

// A connected client. Share it with std::shared_ptr; destroying the last reference closes the
// connection. Every member is thread-safe.
class Client {
 public:
  // Connects to `host`:`port` over TCP (no time limit of its own), turns TCP keep-alive on,
  // performs the handshake with `client_id` within options.handshake_timeout and returns once
  // the server has sent the next valid order id; from then on the heartbeat runs. Throws
  // ClientError on any failure, with its ConnectFailure: refused TCP connection, a server
  // version outside what we parse (Other), error 326 (ClientIdInUse, text holds "326"), the
  // server closing the connection first (ClosedDuringHandshake, text holds "early eof"), or no
  // answer in time (HandshakeTimeout).
  static boost::asio::awaitable<std::shared_ptr<Client>> connect(
      boost::asio::any_io_executor ex, std::string host, std::uint16_t port,
      std::int32_t client_id, ConnectOptions options = {});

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

  // reqMktDepth. Throws ClientError before sending anything when the connection is closed or,
  // with `smart_depth`, the server is older than kMinVersionSmartDepth.
  boost::asio::awaitable<Subscription<DepthItem>> market_depth(const Contract& contract,
                                                               std::int32_t rows,
                                                               bool smart_depth);
  // reqTickByTickData. Throws ClientError before sending anything when the connection is closed
  // or the server is older than kMinVersionTickByTick.
  boost::asio::awaitable<Subscription<TickByTickItem>> tick_by_tick(
      const Contract& contract, std::string tick_type, std::int32_t number_of_ticks,
      bool ignore_size);
  // reqMktData with a comma-separated generic tick list.
  boost::asio::awaitable<Subscription<MarketDataItem>> market_data(const Contract& contract,
                                                                   std::string generic_ticks,
                                                                   bool snapshot,
                                                                   bool regulatory_snapshot);
  // reqContractDetails: every entry up to the end marker. Throws ClientError on an error
  // addressed to the request or when the connection closes first.
  boost::asio::awaitable<std::vector<ContractDetails>> contract_details(const Contract& contract);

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
