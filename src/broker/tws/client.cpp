#include "broker/tws/client.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "broker/tws/codec.hpp"
#include "log/log.hpp"
#include "runtime/watch.hpp"

namespace depthscope::tws {

namespace asio = boost::asio;

namespace detail {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// ERR_MSG code about the connection: connectivity restored, market data lost.
constexpr std::int32_t kDataLostCode = 1101;
constexpr const char* kNotConnected = "not connected to TWS/Gateway (the connection is closed)";
// Contract-details entries kept per request; a longer answer is cut (an instrument search never
// legitimately matches more).
constexpr std::size_t kMaxContractDetails = 1000;
// Pending contract-details events between the reader and the requester.
constexpr std::size_t kContractDetailsCapacity = 64;

// A failure of the connection's set-up: thrown between its steps, and returned from
// Client::connect as a ConnectError of the same text and kind.
class ClientError : public std::runtime_error {
 public:
  explicit ClientError(const std::string& text, ConnectFailure failure = ConnectFailure::Other)
      : std::runtime_error(text), failure_(failure) {}
  ConnectFailure failure() const noexcept { return failure_; }

 private:
  ConnectFailure failure_;
};

// A network text made safe for an error message that may end up on a terminal: control
// characters escaped, length bounded.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, log::kNetTextLimit)) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > log::kNetTextLimit) out += fmt::format(" ... ({} bytes)", text.size());
  return out;
}

// A limit in seconds as a log or error text: "20", "0.25".
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(limit.count()) / 1000.0);
}

bool is_closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

}  // namespace

enum class Kind { Depth, TickByTick, MarketData, ContractDetails };

struct ContractDetailsEnd {};
using ContractDetailsEvent = std::variant<ContractDetails, ContractDetailsEnd, TwsError>;

// One open request. Only the reader sends on its stream; the table and a reader's local copy
// share it, so removing it from the table never frees a sender the reader is using.
struct Request {
  Kind kind = Kind::Depth;
  bool smart_depth = false;
  std::size_t entries = 0;  // contract details delivered so far (reader only)
  runtime::Sender<DepthItem> depth;
  runtime::Sender<TickByTickItem> tick_by_tick;
  runtime::Sender<MarketDataItem> market_data;
  runtime::Sender<ContractDetailsEvent> contract_details;

  // Streaming requests defer their consumer's wake-ups; the reader publishes before it waits
  // for the socket, so a burst of rows wakes the consumer once.
  void publish() {
    depth.publish();
    tick_by_tick.publish();
    market_data.publish();
  }
};

template <typename Item>
runtime::Sender<Item>& sender_of(Request& r);
template <>
runtime::Sender<DepthItem>& sender_of<DepthItem>(Request& r) {
  return r.depth;
}
template <>
runtime::Sender<TickByTickItem>& sender_of<TickByTickItem>(Request& r) {
  return r.tick_by_tick;
}
template <>
runtime::Sender<MarketDataItem>& sender_of<MarketDataItem>(Request& r) {
  return r.market_data;
}

// Sends an error message for a streaming request as its Notice or TwsError item.
template <typename Item>
asio::awaitable<void> deliver(runtime::Sender<Item>& sender, bool notice, const ErrMsg& e) {
  Item item = notice ? Item{Notice{e.code, e.message}} : Item{TwsError{e.code, e.message}};
  co_await sender.send(std::move(item));
}

// The connection: socket, handshake, reader, writer and the table of open requests. The socket
// is used on the strand only (the handshake runs before anything else can touch it).
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor ex, std::int32_t client_id, const ConnectOptions& options)
      : strand_(asio::make_strand(ex)),
        socket_(strand_),
        heartbeat_timer_(strand_),
        client_id_(client_id),
        options_(options),
        closed_(runtime::make_watch(false)),
        log_(log::get(log::kTws)) {}

  // The TCP connect, keep-alive and the handshake within its limit; on the strand.
  asio::awaitable<void> establish(std::string host, std::uint16_t port);
  void start_reader();
  // Closes the connection; `reason` (when the connection was open) is kept for close_reason().
  void close(std::string reason = {});

  runtime::WatchReceiver closed_receiver() const { return closed_.second; }
  std::string close_reason() {
    std::lock_guard lock(mutex_);
    return close_reason_;
  }
  KeepAlive keep_alive();

  // Registers a streaming request and queues its bytes (made by `encode` from the request id);
  // fails when the connection is closed.
  template <typename Item, typename Encode>
  core::Result<Subscription<Item>> open(Kind kind, bool smart_depth, Encode&& encode) {
    auto channel = runtime::make_channel<Item>(kStreamCapacity);
    auto request = std::make_shared<Request>();
    request->kind = kind;
    request->smart_depth = smart_depth;
    sender_of<Item>(*request) = std::move(channel.first);
    sender_of<Item>(*request).defer_wakeups(true);
    const std::int32_t id = allocate_id();
    if (!add(id, std::move(request))) return core::fail(kNotConnected);
    enqueue(encode(id));
    return Subscription<Item>(std::move(channel.second), weak_from_this(), id);
  }

  asio::awaitable<core::Result<std::vector<ContractDetails>>> contract_details(Contract contract);
  void cancel(std::int32_t id);
  // What the reader calls for each error message about the connection (Client::
  // on_connection_message).
  using ConnectionHandler = std::function<void(int, const std::string&)>;
  void set_connection_handler(ConnectionHandler handler);

  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  const Strand& strand() const { return strand_; }
  std::int32_t client_id() const { return client_id_; }
  bool connected() const { return connected_.load(); }

 private:
  std::int32_t allocate_id();
  // Enters a request in the table; false when the connection is closed.
  bool add(std::int32_t id, std::shared_ptr<Request> request);
  std::shared_ptr<Request> find(std::int32_t id);
  void forget(std::int32_t id, const Request* only = nullptr);
  void enqueue(std::string bytes);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> connect_tcp(const std::string& host, std::uint16_t port,
                                    const std::string& address);
  void enable_keep_alive();
  asio::awaitable<void> handshake(const std::string& address);
  asio::awaitable<std::optional<std::string>> handshake_body();
  asio::awaitable<void> read_loop();
  // Sends reqCurrentTime every heartbeat interval and closes the connection when its answer
  // does not come within the heartbeat timeout.
  asio::awaitable<void> heartbeat_loop();
  // Remembers a streaming request the reader sent on since its last wait (reader only).
  void note_unpublished(const std::shared_ptr<Request>& request) {
    if (unpublished_.empty() || unpublished_.back() != request) unpublished_.push_back(request);
  }
  // Publishes what the reader queued since its last wait and lets go of the requests.
  void publish_pending() {
    for (auto& request : unpublished_) request->publish();
    unpublished_.clear();
  }
  // Delivers a depth row or a trade tick without waiting; false (with `message` untouched) when
  // it must go through route(): another kind of message, or a full stream.
  bool route_now(ServerMessage& message);
  asio::awaitable<void> route(ServerMessage& message);
  asio::awaitable<void> route_error(const ErrMsg& e);
  // An error message about the connection (id -1): to the handler, and 1101 to every stream.
  asio::awaitable<void> route_connection_message(const ErrMsg& e);
  // Runs a coroutine of this connection on the strand; an escaping exception is logged and
  // closes the connection.
  void spawn(asio::awaitable<void> (Core::*body)(), const char* what);

  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer heartbeat_timer_;
  int server_version_ = 0;
  std::string connection_time_;
  std::int32_t client_id_;
  ConnectOptions options_;
  std::atomic<bool> connected_{false};
  // CURRENT_TIME answers read so far (reader), checked by the heartbeat.
  std::atomic<std::uint64_t> current_time_answers_{0};
  // Turns true when the connection closes; wait_closed() waits on copies of the receiver.
  std::pair<runtime::WatchSender, runtime::WatchReceiver> closed_;
  // Request ids are ticker ids, a namespace of their own beside order ids (we place no orders),
  // so they simply count from 1; they wrap back to 1 before leaving the positive range.
  std::atomic<std::uint32_t> next_request_id_{1};

  std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<Request>> requests_;
  ConnectionHandler connection_handler_;  // under mutex_
  std::deque<std::string> out_queue_;
  bool writing_ = false;
  std::string close_reason_;

  FrameReader frames_;
  std::array<char, 64 * 1024> read_buf_{};
  std::vector<std::shared_ptr<Request>> unpublished_;  // reader only
  spdlog::logger& log_;
};

std::int32_t Core::allocate_id() {
  for (;;) {
    const std::uint32_t id = next_request_id_.fetch_add(1);
    if (id >= 1 && id <= 0x7fffffffu) return static_cast<std::int32_t>(id);
    std::uint32_t expected = id + 1;
    next_request_id_.compare_exchange_strong(expected, 1);
  }
}

bool Core::add(std::int32_t id, std::shared_ptr<Request> request) {
  std::lock_guard lock(mutex_);
  if (!connected_.load()) return false;
  requests_[id] = std::move(request);
  return true;
}

std::shared_ptr<Request> Core::find(std::int32_t id) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

void Core::forget(std::int32_t id, const Request* only) {
  std::shared_ptr<Request> gone;  // destroyed outside the lock: it may wake a receiver
  std::lock_guard lock(mutex_);
  auto it = requests_.find(id);
  if (it == requests_.end() || (only && it->second.get() != only)) return;
  gone = std::move(it->second);
  requests_.erase(it);
}

void Core::cancel(std::int32_t id) {
  std::shared_ptr<Request> request;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    request = std::move(it->second);
    requests_.erase(it);
  }
  if (!connected_.load()) return;
  switch (request->kind) {
    case Kind::Depth:
      enqueue(encode_cancel_mkt_depth(server_version_, id, request->smart_depth));
      break;
    case Kind::TickByTick:
      enqueue(encode_cancel_tick_by_tick(id));
      break;
    case Kind::MarketData:
      enqueue(encode_cancel_mkt_data(id));
      break;
    case Kind::ContractDetails:
      break;  // one-shot: nothing to cancel
  }
}

void Core::spawn(asio::awaitable<void> (Core::*body)(), const char* what) {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self, body]() -> asio::awaitable<void> { co_await ((*self).*body)(); },
      [self, what](std::exception_ptr error) {
        if (!error) return;
        std::string text = "unknown exception";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        } catch (...) {
        }
        self->log_.error("TWS {} failed: {}; closing the connection", what, log::net_text(text));
        self->close();
      });
}

void Core::enqueue(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!connected_.load()) return;
    out_queue_.push_back(std::move(bytes));
    if (writing_) return;
    writing_ = true;
  }
  spawn(&Core::write_loop, "writer");
}

asio::awaitable<void> Core::write_loop() {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      if (out_queue_.empty() || !connected_.load()) {
        out_queue_.clear();
        writing_ = false;
        co_return;
      }
      bytes = std::move(out_queue_.front());
      out_queue_.pop_front();
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      {
        std::lock_guard lock(mutex_);
        out_queue_.clear();
        writing_ = false;
      }
      if (connected_.load()) {
        log_.error("TWS connection write error: {}", ec.message());
        close();
      }
      co_return;
    }
  }
}

void Core::close(std::string reason) {
  const bool was_connected = connected_.exchange(false);
  std::unordered_map<std::int32_t, std::shared_ptr<Request>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(requests_);
    out_queue_.clear();
    if (was_connected) close_reason_ = std::move(reason);
  }
  // Dropping the table's senders ends every stream once the reader lets go of its copy, and
  // fails every pending contract-details request.
  gone.clear();
  if (!was_connected) return;
  closed_.first.send(true);
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->heartbeat_timer_.cancel();
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

KeepAlive Core::keep_alive() {
  KeepAlive k;
  if (!connected_.load()) return k;
  const int fd = socket_.native_handle();
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0) return k;
  k.enabled = on != 0;
  len = sizeof k.idle_s;
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_s, &len);
  len = sizeof k.interval_s;
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_s, &len);
  len = sizeof k.probes;
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, &len);
  return k;
}

// ---- Handshake ----

asio::awaitable<std::optional<std::string>> Core::handshake_body() {
  for (;;) {
    const FrameReader::Next next = frames_.next();
    if (next.status == FrameReader::Status::Body) co_return std::string(next.body);
    if (next.status == FrameReader::Status::Invalid) {
      throw ClientError(fmt::format(
          "TWS/Gateway sent a message of invalid length {} during the handshake (limit {})",
          next.declared, kMaxMessageSize));
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buf_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (is_closed_by_peer(ec)) co_return std::nullopt;
      throw ClientError(fmt::format("TWS/Gateway handshake read failed: {}", ec.message()));
    }
    frames_.append(std::string_view(read_buf_.data(), n));
  }
}

asio::awaitable<void> Core::establish(std::string host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  const std::string address = fmt::format("{}:{}", host, port);
  co_await connect_tcp(host, port, address);
  enable_keep_alive();
  // The handshake races its limit; the loser is cancelled (a cancelled read ends the
  // handshake's coroutine, whose own failure is then not reported). Its failure comes back as a
  // value: `||` waits for the first branch that succeeds, so a throwing handshake would wait for
  // the limit.
  auto outcome = [this](const std::string& address) -> asio::awaitable<std::exception_ptr> {
    try {
      co_await handshake(address);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  asio::steady_timer limit(strand_, options_.handshake_timeout);
  auto won = co_await (outcome(address) || limit.async_wait(asio::use_awaitable));
  if (won.index() == 0) {
    if (std::exception_ptr failed = std::get<0>(won)) std::rethrow_exception(failed);
  } else {
    throw ClientError(
        fmt::format("TWS/Gateway at {} accepted the connection but did not answer the API "
                    "handshake within {} s (is an 'Accept incoming connection' dialog open in "
                    "TWS?)",
                    address, seconds_text(options_.handshake_timeout)),
        ConnectFailure::HandshakeTimeout);
  }
}

// Keep-alive finds a peer host that vanished without a close even while nothing is sent. A
// kernel that refuses an option leaves its default; the heartbeat covers that case too.
void Core::enable_keep_alive() {
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket_.native_handle();
  const int idle = static_cast<int>(options_.keepalive_idle.count());
  const int interval = static_cast<int>(options_.keepalive_interval.count());
  const int probes = options_.keepalive_probes;
  if (ec || ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    log_.debug("TCP keep-alive could not be fully set on the TWS connection");
  }
}

asio::awaitable<void> Core::connect_tcp(const std::string& host, std::uint16_t port,
                                        const std::string& address) {
  tcp::resolver resolver(strand_);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) throw ClientError(fmt::format("cannot resolve {}: {}", host, rec.message()));
  auto [cec, endpoint] =
      co_await asio::async_connect(socket_, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) {
    throw ClientError(
        fmt::format("cannot connect to TWS/Gateway at {}: {}", address, cec.message()));
  }
}

asio::awaitable<void> Core::handshake(const std::string& address) {

  const std::string early_eof = "connection closed by the broker during the handshake (early eof)";
  const auto closed_early = [&](const std::string& text) {
    return ClientError(text, ConnectFailure::ClosedDuringHandshake);
  };
  auto send = [this](std::string bytes) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && !is_closed_by_peer(ec)) {
      throw ClientError(fmt::format("TWS/Gateway handshake write failed: {}", ec.message()));
    }
    co_return !ec;
  };

  if (!co_await send(encode_handshake())) throw closed_early(early_eof);
  std::optional<std::string> body = co_await handshake_body();
  if (!body) throw closed_early(early_eof);
  auto reply = decode_version_reply(*body);
  if (!reply) {
    throw ClientError("TWS/Gateway sent an unreadable handshake reply: " + printable(reply.error()));
  }
  VersionReply& version = *reply;
  if (version.server_version < kMinServerVersion || version.server_version > kMaxServerVersion) {
    throw ClientError(
        fmt::format("TWS/Gateway server version {} is not supported (this client speaks {}..{})",
                    version.server_version, kMinServerVersion, kMaxServerVersion));
  }
  server_version_ = version.server_version;
  connection_time_ = std::move(version.connection_time);

  if (!co_await send(encode_start_api(client_id_))) throw closed_early(early_eof);
  // Error 326 (client id in use) comes just before the server closes; it must win over the
  // end of file. Another error seen before a close is added to the early-eof text.
  std::optional<std::string> refusal;
  std::optional<std::string> last_error;
  for (;;) {
    body = co_await handshake_body();
    if (!body) {
      if (refusal) throw ClientError(*refusal, ConnectFailure::ClientIdInUse);
      if (last_error) throw closed_early(early_eof + " after " + *last_error);
      throw closed_early(early_eof);
    }
    auto decoded = decode(*body, server_version_);
    if (!decoded) {
      throw ClientError("TWS/Gateway sent an unreadable message during the handshake: " +
                        printable(decoded.error()));
    }
    ServerMessage& message = *decoded;
    if (std::holds_alternative<NextValidId>(message)) break;
    if (auto* e = std::get_if<ErrMsg>(&message)) {
      log_.debug("TWS message {} during the handshake (id {}): {}", e->code, e->id,
                 log::net_text(e->message));
      const std::string text = TwsError{e->code, printable(e->message)}.text();
      // The refusal is known by its code; a server that words it without the code is
      // recognised by its text.
      if (e->code == 326 || e->message.find("already in use") != std::string::npos) {
        refusal = text;
      } else if (!is_notice_code(e->code) && !(e->code >= 1100 && e->code <= 1102)) {
        last_error = text;
      }
    }
    // MANAGED_ACCTS and anything else before the next valid id: nothing we need.
  }
  log_.debug("TWS handshake done with {}: server version {}, connection time {}, client id {}",
             address, server_version_, log::net_text(connection_time_), client_id_);
  connected_.store(true);
}

// ---- Reading ----

void Core::start_reader() {
  spawn(&Core::read_loop, "reader");
  // Every server version we accept (100 and up) answers reqCurrentTime.
  if (options_.heartbeat_interval.count() > 0) spawn(&Core::heartbeat_loop, "heartbeat");
}

asio::awaitable<void> Core::heartbeat_loop() {
  for (;;) {
    // close() cancels the timer on the strand; checking first means a wait started after that
    // cancel is never left waiting.
    if (!connected_.load()) co_return;
    heartbeat_timer_.expires_after(options_.heartbeat_interval);
    co_await heartbeat_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!connected_.load()) co_return;
    const std::uint64_t answers = current_time_answers_.load();
    enqueue(encode_req_current_time());
    heartbeat_timer_.expires_after(options_.heartbeat_timeout);
    co_await heartbeat_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!connected_.load()) co_return;
    if (current_time_answers_.load() == answers) {
      const std::string limit = seconds_text(options_.heartbeat_timeout);
      log_.warn("TWS/Gateway did not answer the heartbeat within {} s; closing the connection",
                limit);
      close("no answer to the heartbeat within " + limit + " s");
      co_return;
    }
  }
}

asio::awaitable<void> Core::read_loop() {
  // However the reader ends, what it queued is published and its hold on requests released.
  struct Publish {
    Core& core;
    ~Publish() { core.publish_pending(); }
  } publish_at_end{*this};
  for (;;) {
    for (;;) {
      if (!connected_.load()) co_return;
      const FrameReader::Next next = frames_.next();
      if (next.status == FrameReader::Status::NeedMore) break;
      if (next.status == FrameReader::Status::Invalid) {
        log_.error("TWS message of invalid length {} (limit {}); closing the connection",
                   next.declared, kMaxMessageSize);
        close("a message of invalid length");
        co_return;
      }
      auto decoded = decode(next.body, server_version_);
      if (!decoded) {
        log_.error("Undecodable TWS message ({}); closing the connection",
                   log::net_text(decoded.error()));
        close("an undecodable message");
        co_return;
      }
      // The common rows go out without a coroutine of their own; the rest, and a full stream,
      // take the waiting path.
      ServerMessage& message = *decoded;
      if (!route_now(message)) co_await route(message);
    }
    publish_pending();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buf_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!connected_.load()) co_return;  // closed by us
      if (ec == asio::error::eof) {
        log_.warn("TWS connection closed by the broker");
        close("closed by the broker");
      } else {
        log_.error("TWS connection read error: {}", ec.message());
        close("read error: " + ec.message());
      }
      co_return;
    }
    frames_.append(std::string_view(read_buf_.data(), n));
  }
}

void Core::set_connection_handler(ConnectionHandler handler) {
  std::lock_guard lock(mutex_);
  connection_handler_ = std::move(handler);
}

asio::awaitable<void> Core::route_connection_message(const ErrMsg& e) {
  ConnectionHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = connection_handler_;
  }
  if (handler) {
    try {
      handler(e.code, e.message);
    } catch (const std::exception& ex) {
      log_.error("TWS connection message handler failed: {}", log::net_text(ex.what()));
    }
  } else {
    static log::RateLimit limit;
    limit.log(log_, log::Level::debug, "TWS message {} (id {}): {}", e.code, e.id,
              log::net_text(e.message));
  }
  if (e.code != kDataLostCode) co_return;
  // Connectivity restored with data lost: every stream's consumer is told, in order with what
  // was queued before, so that it asks again.
  std::vector<std::shared_ptr<Request>> streams;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, request] : requests_) {
      if (request->kind != Kind::ContractDetails) streams.push_back(request);
    }
  }
  for (auto& request : streams) {
    switch (request->kind) {
      case Kind::Depth:
        co_await deliver(request->depth, false, e);
        break;
      case Kind::TickByTick:
        co_await deliver(request->tick_by_tick, false, e);
        break;
      case Kind::MarketData:
        co_await deliver(request->market_data, false, e);
        break;
      case Kind::ContractDetails:
        break;
    }
    note_unpublished(request);
  }
}

asio::awaitable<void> Core::route_error(const ErrMsg& e) {
  if (e.id == -1 && e.code == 1300) {
    // The API port was reset: this connection is over and a new one must be made.
    log_.warn("TWS/Gateway dropped the connection (1300): {}", log::net_text(e.message));
    close("the broker reset its API socket port (1300)");
    co_return;
  }
  if (e.id == -1) {
    co_await route_connection_message(e);
    co_return;
  }
  std::shared_ptr<Request> request = find(e.id);
  if (!request) {
    static log::RateLimit limit;
    limit.log(log_, log::Level::debug, "TWS message {} (id {}): {}", e.code, e.id,
              log::net_text(e.message));
    co_return;
  }
  const bool notice = is_notice_code(e.code);
  // Items are built in locals before being awaited on: temporaries inside a co_await operand
  // are not handled reliably by every compiler we build with.
  switch (request->kind) {
    case Kind::Depth:
      co_await deliver(request->depth, notice, e);
      note_unpublished(request);
      break;
    case Kind::TickByTick:
      co_await deliver(request->tick_by_tick, notice, e);
      note_unpublished(request);
      break;
    case Kind::MarketData:
      co_await deliver(request->market_data, notice, e);
      note_unpublished(request);
      break;
    case Kind::ContractDetails: {
      if (notice) break;
      // The request has failed: the requester throws, nothing more is expected for it.
      ContractDetailsEvent event{TwsError{e.code, e.message}};
      co_await request->contract_details.send(std::move(event));
      forget(e.id, request.get());
      break;
    }
  }
}

bool Core::route_now(ServerMessage& message) {
  // Items are copies, so that a full stream leaves the message whole for route().
  auto deliver_now = [this](std::int32_t id, Kind kind, auto sender_of_request, auto item) {
    auto request = find(id);
    if (!request || request->kind != kind) return true;  // nobody asked (any more): dropped
    if (!(request.get()->*sender_of_request).try_send(item)) return false;
    note_unpublished(request);
    return true;
  };
  if (auto* l2 = std::get_if<DepthL2Message>(&message)) {
    return deliver_now(l2->request_id, Kind::Depth, &Request::depth, DepthItem{l2->row});
  }
  if (auto* d = std::get_if<DepthMessage>(&message)) {
    return deliver_now(d->request_id, Kind::Depth, &Request::depth, DepthItem{d->row});
  }
  if (auto* t = std::get_if<TickByTickMessage>(&message)) {
    if (!t->trade) return true;  // bid/ask and midpoint ticks: not requested by us
    return deliver_now(t->request_id, Kind::TickByTick, &Request::tick_by_tick,
                       TickByTickItem{*t->trade});
  }
  return false;
}

asio::awaitable<void> Core::route(ServerMessage& message) {
  if (auto* e = std::get_if<ErrMsg>(&message)) {
    co_await route_error(*e);
  } else if (auto* l2 = std::get_if<DepthL2Message>(&message)) {
    auto request = find(l2->request_id);
    if (request && request->kind == Kind::Depth) {
      DepthItem item{std::move(l2->row)};
      co_await request->depth.send(std::move(item));
      note_unpublished(request);
    }
  } else if (auto* d = std::get_if<DepthMessage>(&message)) {
    auto request = find(d->request_id);
    if (request && request->kind == Kind::Depth) {
      DepthItem item{d->row};
      co_await request->depth.send(std::move(item));
      note_unpublished(request);
    }
  } else if (auto* t = std::get_if<TickByTickMessage>(&message)) {
    if (!t->trade) co_return;  // bid/ask and midpoint ticks: not requested by us
    auto request = find(t->request_id);
    if (request && request->kind == Kind::TickByTick) {
      TickByTickItem item{std::move(*t->trade)};
      co_await request->tick_by_tick.send(std::move(item));
      note_unpublished(request);
    }
  } else if (auto* m = std::get_if<MarketDataMessage>(&message)) {
    auto request = find(m->request_id);
    if (request && request->kind == Kind::MarketData) {
      MarketDataItem item{std::move(m->item)};
      co_await request->market_data.send(std::move(item));
      note_unpublished(request);
    }
  } else if (auto* c = std::get_if<ContractDataMessage>(&message)) {
    auto request = find(c->request_id);
    if (request && request->kind == Kind::ContractDetails &&
        request->entries < kMaxContractDetails) {
      ++request->entries;
      ContractDetailsEvent event{std::move(c->details)};
      co_await request->contract_details.send(std::move(event));
    }
  } else if (std::holds_alternative<CurrentTime>(message)) {
    current_time_answers_.fetch_add(1);
  } else if (auto* end = std::get_if<ContractDataEnd>(&message)) {
    auto request = find(end->request_id);
    if (request && request->kind == Kind::ContractDetails) {
      ContractDetailsEvent event{ContractDetailsEnd{}};
      co_await request->contract_details.send(std::move(event));
      forget(end->request_id, request.get());
    }
  }
  // NEXT_VALID_ID, MANAGED_ACCTS and unknown messages after the handshake: nothing to do.
}

// ---- Contract details ----

asio::awaitable<core::Result<std::vector<ContractDetails>>> Core::contract_details(
    Contract contract) {
  auto channel = runtime::make_channel<ContractDetailsEvent>(kContractDetailsCapacity);
  auto request = std::make_shared<Request>();
  request->kind = Kind::ContractDetails;
  request->contract_details = std::move(channel.first);
  const std::int32_t id = allocate_id();
  if (!add(id, std::move(request))) co_return core::fail(kNotConnected);
  // Whatever way this request ends (answer, error, the caller giving up), it leaves the table.
  struct Forget {
    std::shared_ptr<Core> core;
    std::int32_t id;
    ~Forget() { core->forget(id); }
  } guard{shared_from_this(), id};
  enqueue(encode_req_contract_details(server_version_, id, contract));

  std::vector<ContractDetails> out;
  runtime::Receiver<ContractDetailsEvent>& rx = channel.second;
  for (;;) {
    std::optional<ContractDetailsEvent> event = co_await rx.recv();
    if (!event) {
      co_return core::fail(
          "the connection to TWS/Gateway closed before the contract details arrived");
    }
    if (auto* details = std::get_if<ContractDetails>(&*event)) {
      out.push_back(std::move(*details));
    } else if (auto* error = std::get_if<TwsError>(&*event)) {
      co_return core::fail(error->text());
    } else {
      break;
    }
  }
  co_return out;
}

void release_request(const std::weak_ptr<Core>& core, std::int32_t request_id) {
  if (auto c = core.lock()) c->cancel(request_id);
}

}  // namespace detail

// ---- Client ----

boost::asio::awaitable<ConnectResult> Client::connect(boost::asio::any_io_executor ex,
                                                      std::string host, std::uint16_t port,
                                                      std::int32_t client_id,
                                                      ConnectOptions options) {
  auto core = std::make_shared<detail::Core>(std::move(ex), client_id, options);
  // The set-up's steps throw; what they throw comes back as a value.
  std::optional<ConnectError> failure;
  try {
    // On the connection's strand: the handshake and its time limit both touch the socket.
    // `core` outlives the wait: this frame holds it.
    co_await asio::co_spawn(core->strand(), core->establish(host, port), asio::use_awaitable);
  } catch (const detail::ClientError& e) {
    failure.emplace(e.what(), e.failure());
  } catch (const boost::system::system_error& e) {
    failure.emplace(
        fmt::format("TWS/Gateway connection to {}:{} failed: {}", host, port, e.code().message()));
  } catch (const std::exception& e) {
    failure.emplace(e.what());
  }
  if (failure) co_return std::move(*failure);
  core->start_reader();
  co_return std::shared_ptr<Client>(new Client(std::move(core)));
}

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Client::~Client() { core_->close(); }

int Client::server_version() const { return core_->server_version(); }
std::string Client::connection_time() const { return core_->connection_time(); }
std::int32_t Client::client_id() const { return core_->client_id(); }
bool Client::is_connected() const { return core_->connected(); }
std::string Client::close_reason() const { return core_->close_reason(); }
KeepAlive Client::keep_alive() const { return core_->keep_alive(); }

asio::awaitable<void> Client::wait_closed() {
  runtime::WatchReceiver closed = core_->closed_receiver();
  while (!closed.borrow()) {
    const bool changed = co_await closed.changed();
    if (!changed) break;
  }
  co_return;
}

void Client::on_connection_message(
    std::function<void(int code, const std::string& message)> handler) {
  core_->set_connection_handler(std::move(handler));
}

void Client::disconnect() {
  if (core_->connected()) {
    log::get(log::kTws).info("Disconnecting from TWS/Gateway (client id {})", core_->client_id());
  }
  core_->close();
}

asio::awaitable<void> Client::disconnect_and_wait() {
  disconnect();
  // The socket is closed by a handler posted to the strand; one posted after it runs later.
  co_await asio::post(core_->strand(), asio::use_awaitable);
}

// The requests run as coroutines of their own that take their arguments by value: a caller's
// temporary contract may be gone by the time the returned awaitable first runs.
namespace {

asio::awaitable<core::Result<Subscription<DepthItem>>> request_depth(
    std::shared_ptr<detail::Core> core, Contract contract, std::int32_t rows, bool smart_depth) {
  if (!core->connected()) co_return core::fail(detail::kNotConnected);
  const int sv = core->server_version();
  if (smart_depth && sv < kMinVersionSmartDepth) {
    co_return core::fail(
        fmt::format("the TWS/Gateway server version {} is too old for SMART depth (needs {})", sv,
                    kMinVersionSmartDepth));
  }
  co_return core->open<DepthItem>(detail::Kind::Depth, smart_depth, [&](std::int32_t id) {
    return encode_req_mkt_depth(sv, id, contract, rows, smart_depth);
  });
}

asio::awaitable<core::Result<Subscription<TickByTickItem>>> request_tick_by_tick(
    std::shared_ptr<detail::Core> core, Contract contract, std::string tick_type,
    std::int32_t number_of_ticks, bool ignore_size) {
  if (!core->connected()) co_return core::fail(detail::kNotConnected);
  const int sv = core->server_version();
  if (sv < kMinVersionTickByTick) {
    co_return core::fail(
        fmt::format("the TWS/Gateway server version {} is too old for tick-by-tick data (needs {})",
                    sv, kMinVersionTickByTick));
  }
  co_return core->open<TickByTickItem>(detail::Kind::TickByTick, false, [&](std::int32_t id) {
    return encode_req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size);
  });
}

asio::awaitable<core::Result<Subscription<MarketDataItem>>> request_market_data(
    std::shared_ptr<detail::Core> core, Contract contract, std::string generic_ticks, bool snapshot,
    bool regulatory_snapshot) {
  if (!core->connected()) co_return core::fail(detail::kNotConnected);
  const int sv = core->server_version();
  co_return core->open<MarketDataItem>(detail::Kind::MarketData, false, [&](std::int32_t id) {
    return encode_req_mkt_data(sv, id, contract, generic_ticks, snapshot, regulatory_snapshot);
  });
}

asio::awaitable<core::Result<std::vector<ContractDetails>>> request_contract_details(
    std::shared_ptr<detail::Core> core, Contract contract) {
  if (!core->connected()) co_return core::fail(detail::kNotConnected);
  co_return co_await core->contract_details(std::move(contract));
}

}  // namespace

boost::asio::awaitable<core::Result<Subscription<DepthItem>>> Client::market_depth(
    const Contract& contract, std::int32_t rows, bool smart_depth) {
  return request_depth(core_, contract, rows, smart_depth);
}

boost::asio::awaitable<core::Result<Subscription<TickByTickItem>>> Client::tick_by_tick(
    const Contract& contract, std::string tick_type, std::int32_t number_of_ticks,
    bool ignore_size) {
  return request_tick_by_tick(core_, contract, std::move(tick_type), number_of_ticks, ignore_size);
}

boost::asio::awaitable<core::Result<Subscription<MarketDataItem>>> Client::market_data(
    const Contract& contract, std::string generic_ticks, bool snapshot, bool regulatory_snapshot) {
  return request_market_data(core_, contract, std::move(generic_ticks), snapshot,
                             regulatory_snapshot);
}

boost::asio::awaitable<core::Result<std::vector<ContractDetails>>> Client::contract_details(
    const Contract& contract) {
  return request_contract_details(core_, contract);
}

}  // namespace depthscope::tws
