#include "relay/quic/quic_client.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "relay/control_text.hpp"
#include "relay/feed_task.hpp"
#include "relay/relay_url.hpp"
#include "relay/wire/l2_codec.hpp"
#include "runtime/task.hpp"
#include "runtime/waiters.hpp"

namespace depthscope::quic_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using feed_task::Next;
using quic_transport::Connection;
using quic_transport::Stream;
using runtime::shutdown_raised;
using runtime::wait_raised;

namespace {

// The error text of a failed attempt, made fit for the log: the API key masked wherever it
// shows (a URL's api_key parameter, or the key echoed by a relay) and cut to the log limit.
std::string loggable_error(std::string text, const std::optional<std::string>& api_key) {
  if (text.find("api_key=") != std::string::npos) text = relay_url::mask_api_key(text);
  if (api_key && !api_key->empty()) {
    for (std::size_t at = text.find(*api_key); at != std::string::npos;
         at = text.find(*api_key, at + 3)) {
      text.replace(at, api_key->size(), "***");
    }
  }
  return log::net_text(text);
}

// A wake-up flag for the one task that waits on it, used on the connection's strand only:
// notify() sets it and wakes the waiter, wait() returns once it is set (and clears it). The
// wake-up is posted to the waiter's strand from that strand, so the waiter runs next on the same
// thread without a round through the scheduler; parking allocates nothing.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void notify() {
    set_ = true;
    if (!waiter_) return;
    std::exchange(slot_, asio::cancellation_slot()).clear();
    waiter_.complete({});
  }

  asio::awaitable<void> wait() {
    while (!set_) {
      auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                                void(boost::system::error_code)>(
          [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
              slot_ = slot;
              slot.assign([this](asio::cancellation_type) {
                slot_ = asio::cancellation_slot();  // the signal clears itself
                waiter_.complete(asio::error::operation_aborted);
              });
            }
            waiter_ = runtime::detail::Parked(std::move(handler));
          },
          asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
    }
    set_ = false;
  }

 private:
  runtime::detail::Parked waiter_;
  asio::cancellation_slot slot_;  // the parked waiter's, while it is parked
  bool set_ = false;
};

// One connection's receive state. The receive loop takes datagrams and peer-opened streams
// straight from the connection's queues; when they are empty it parks on `arrived`, which the
// connection rings after a batch of packets queued something (or when it closes) and the watcher
// rings when the shutdown signal is raised. A burst of datagrams thus costs one wake-up, and no
// coroutine is started per message.
struct Feed {
  Feed(Connection& c, const std::string& sym, l2_types::FeedSenders& s, runtime::WatchReceiver& sd,
       spdlog::logger& l)
      : conn(c), symbol(sym), senders(s), shutdown(sd), log(l) {
    conn.on_arrival([this] { arrived.notify(); });
  }
  ~Feed() { conn.on_arrival(nullptr); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  Connection& conn;
  const std::string& symbol;
  l2_types::FeedSenders& senders;
  runtime::WatchReceiver& shutdown;
  spdlog::logger& log;
  std::uint64_t last_seq = 0;
  Event arrived;
  std::vector<std::uint8_t> payload;  // reused for stream payloads
  // Gap warnings of this connection: a relay that skips on every message must not flood the log.
  log::RateLimit gap_limit;
};

// Wakes the loop once the shutdown signal is raised (changes that leave it false do not).
asio::awaitable<void> watch_shutdown(Feed& r) {
  co_await wait_raised(r.shutdown);
  r.arrived.notify();
  co_await runtime::park_until_cancelled();
}

// Decodes one envelope and checks its sequence number; nothing (after the DEBUG line) when it
// does not decode. Plain function: no coroutine frame per message.
std::optional<l2_types::L2Envelope> decode(Feed& r, std::span<const std::uint8_t> bytes,
                                           bool from_stream) {
  auto decoded = l2_types::decode_envelope(bytes);
  if (!decoded) {
    if (r.log.should_log(log::Level::debug)) {
      if (from_stream) {
        static log::RateLimit limit;
        limit.log(r.log, log::Level::debug, "Failed to decode QUIC stream payload: {}",
                  log::net_text(decoded.error()));
      } else {
        static log::RateLimit limit;
        limit.log(r.log, log::Level::debug, "Failed to decode QUIC datagram: {}",
                  log::net_text(decoded.error()));
      }
    }
    return std::nullopt;
  }
  auto& envelope = *decoded;
  l2_types::track_sequence(envelope.seq, r.last_seq, l2_types::kQuicSeqGapFormat, r.log,
                           r.gap_limit);
  return std::move(envelope);
}

// Reads one length-prefixed envelope from a relay stream into r.payload. False when the stream
// is dropped instead (failed read, or a length over the limit, logged).
asio::awaitable<bool> read_stream_payload(Feed& r, Stream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (!co_await stream.read_exact(prefix)) co_return false;
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxStreamPayload) {
    static log::RateLimit limit;
    limit.log(r.log, log::Level::warn, "QUIC reliable stream payload too large: {} bytes", length);
    co_return false;
  }
  r.payload.resize(length);
  if (!co_await stream.read_exact(r.payload)) co_return false;
  co_return true;
}

// How streaming ended.
enum class StreamEnd { Shutdown, ReceiverGone, Failed };

// The end of streaming: how, and the error text when it failed.
struct Ended {
  StreamEnd how = StreamEnd::Failed;
  std::string error;
};

// The receive loop. Each pass looks at the shutdown signal first, then the datagram queue (a
// closed connection with no datagram left is the datagram read error), then the queue of
// peer-opened streams, and waits when there is nothing. Returns how it ended cleanly, or the
// error text that ends the attempt.
asio::awaitable<Ended> receive_loop(Feed& r) {
  for (;;) {
    if (shutdown_raised(r.shutdown)) co_return Ended{StreamEnd::Shutdown, {}};
    std::optional<l2_types::L2Envelope> envelope;
    if (const auto datagram = r.conn.take_datagram()) {
      // The datagram's bytes are not needed after decoding.
      envelope = decode(r, *datagram, false);
    } else if (auto reason = r.conn.close_reason()) {
      const std::string text = log::net_text(*reason);
      r.log.error("QUIC datagram read error: {}", text);
      co_return Ended{StreamEnd::Failed, "QUIC datagram read error: " + text};
    } else if (std::optional<Stream> stream = r.conn.take_uni_stream()) {
      // The whole stream is handled now; only the shutdown signal can interrupt it (a relay that
      // stalls a stream must not keep an ended session's connection alive).
      r.senders.publish();
      auto read = co_await (wait_raised(r.shutdown) || read_stream_payload(r, *stream));
      if (read.index() == 0) co_return Ended{StreamEnd::Shutdown, {}};
      // The stream is dropped at the end of this branch: stopped if anything was left unread.
      if (!std::get<1>(read)) continue;
      envelope = decode(r, r.payload, true);
    } else {
      r.senders.publish();  // everything received so far reaches the consumers before we wait
      co_await r.arrived.wait();
      continue;
    }
    if (!envelope) continue;
    // Records that find room in their channels go inline, without a coroutine per message.
    std::size_t sent = 0;
    bool gone = false;
    if (!l2_types::try_dispatch_l2_message(envelope->message, r.senders, sent, gone)) {
      gone = co_await l2_types::dispatch_l2_message_rest(std::move(envelope->message), r.senders,
                                                         sent);
    }
    if (gone) co_return Ended{StreamEnd::ReceiverGone, {}};
  }
}

// Runs the receive loop with the shutdown watcher; the watcher ends with it.
asio::awaitable<Ended> receive(Feed& r) {
  // Records of one burst of datagrams reach the consumers together (published before every
  // wait), not one wake-up per record.
  l2_types::DeferredWakeups deferral(r.senders);
  auto ended = co_await (receive_loop(r) || watch_shutdown(r));
  if (ended.index() != 0) co_return Ended{StreamEnd::Failed, "QUIC receive ended unexpectedly"};
  co_return std::get<0>(std::move(ended));
}

// The control exchange: open the control stream (kept in `control`), auth line, response line,
// subscribe line.
asio::awaitable<core::Result<void>> authenticate(Connection& conn, std::optional<Stream>& control,
                                                 const std::string& symbol,
                                                 const std::optional<std::string>& key) {
  auto opened = co_await conn.open_bidi_stream();
  if (!opened) co_return std::move(opened).failure();
  control.emplace(*std::move(opened));
  const std::string auth = auth_line(key);
  if (auto sent = co_await control->write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(auth.data()), auth.size()));
      !sent) {
    co_return std::move(sent).failure();
  }
  auto response = co_await read_line(*control);
  if (!response) co_return std::move(response).failure();
  if (!auth_accepted(*response)) co_return core::fail("QUIC auth failed: " + *response);
  const std::string subscribe = subscribe_line(symbol);
  auto sent = co_await control->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(subscribe.data()), subscribe.size()));
  if (!sent) co_return std::move(sent).failure();
  co_return core::ok();
}

// Parses (and resolves) the URL and performs the handshake.
asio::awaitable<core::Result<Opened>> open_connection(const std::string& url,
                                                      const quic_transport::ClientConfig& config) {
  auto parsed = co_await parse_quic_url(url);
  if (!parsed) co_return std::move(parsed).failure();
  co_return co_await connect_any(*parsed, config);
}

// Everything the task owns for its whole life.
struct Task {
  std::string url;
  std::string symbol;
  std::optional<std::string> api_key;
  runtime::WatchReceiver shutdown;
  l2_types::FeedSenders senders;
  std::shared_ptr<std::atomic<bool>> connected;
  std::chrono::milliseconds pause;
  quic_transport::ClientConfig config;
  spdlog::logger& log;
  core::SharedTime retry_at{};  // the next attempt's time while pausing

  // The task's steps in the reconnect loop (feed_task::Steps).
  asio::awaitable<Next> attempt();
  Next failed(const std::exception* e);
  asio::awaitable<bool> reconnect();
  // The end of an attempt, clean or with the failure that ended it.
  Next ended(core::Result<void> outcome);
};

asio::awaitable<Next> Task::attempt() {
  if (shutdown_raised(shutdown)) {
    log.info("L2 QUIC task: shutdown before connect for {}", symbol);
    co_return Next::End;
  }
  core::Result<void> outcome =
      co_await connect_and_run(url, symbol, api_key, senders, *connected, shutdown, config);
  co_return ended(std::move(outcome));
}

// Whatever escapes one attempt (memory exhaustion, a library exception) is that attempt's
// failure: logged, then the usual pause.
Next Task::failed(const std::exception* e) {
  return ended(core::fail(e ? std::string("unexpected failure: ") + e->what()
                            : std::string("unexpected failure")));
}

Next Task::ended(core::Result<void> outcome) {
  if (!outcome) {
    log.warn("L2 QUIC connection error for {}: {}", symbol,
             loggable_error(std::move(outcome).failure().text, api_key));
  } else {
    log.info("L2 QUIC: clean disconnect for {}", symbol);
  }
  connected->store(false);
  if (shutdown_raised(shutdown)) return Next::End;
  return Next::Reconnect;
}

asio::awaitable<bool> Task::reconnect() {
  log.info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
  return feed_task::pause_before_retry(retry_at, shutdown, pause);
}

asio::awaitable<void> run(Task t) {
  // The relay CA bundle is read once for the task, not at every attempt.
  if (!t.config.ca_bundle && !t.config.ca_file) t.config.ca_bundle = tls::load_relay_ca(t.log);
  co_await feed_task::run(t);
}

}  // namespace

std::string auth_line(const std::optional<std::string>& api_key) {
  std::string line = control_text::request("auth", "api_key", api_key ? *api_key : "");
  line.push_back('\n');
  return line;
}

std::string subscribe_line(std::string_view symbol) {
  std::string line = control_text::request("subscribe", "symbol", symbol);
  line.push_back('\n');
  return line;
}

bool auth_accepted(std::string_view response) {
  return response.find("\"ok\"") != std::string_view::npos;
}

asio::awaitable<core::Result<RelayAddress>> parse_quic_url(std::string url) {
  auto split = split_quic_url(url);
  if (!split) co_return std::move(split).failure();
  if (auto* literal = std::get_if<RelayAddress>(&*split)) co_return std::move(*literal);
  const HostPort target = std::get<HostPort>(*std::move(split));
  const std::string& host = target.host;
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      host, std::to_string(target.port), udp::resolver::numeric_service,
      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return core::fail(fmt::format("DNS resolution failed for '{}': {}", host, ec.message()));
  }
  if (results.empty()) co_return core::fail(fmt::format("No addresses found for '{}'", host));
  RelayAddress address{results.begin()->endpoint(), host, {}};
  for (const auto& entry : results) {
    const udp::endpoint e = entry.endpoint();
    if (address.alternatives.size() + 1 == kMaxRelayAddresses) break;
    if (e == address.endpoint || std::find(address.alternatives.begin(), address.alternatives.end(),
                                           e) != address.alternatives.end()) {
      continue;
    }
    address.alternatives.push_back(e);
  }
  co_return address;
}

asio::awaitable<core::Result<Opened>> connect_any(const RelayAddress& address,
                                                  const quic_transport::ClientConfig& config) {
  std::vector<udp::endpoint> endpoints{address.endpoint};
  for (const auto& e : address.alternatives) {
    if (endpoints.size() == kMaxRelayAddresses) break;
    endpoints.push_back(e);
  }
  // Each address has its share of the limit, so that the attempt as a whole keeps to it.
  quic_transport::ClientConfig share = config;
  const auto count = static_cast<std::chrono::milliseconds::rep>(endpoints.size());
  share.handshake_timeout =
      std::max(config.handshake_timeout / count, std::chrono::milliseconds(1));
  auto& log = log::get(log::kQuicClient);
  std::string errors;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    std::string peer = endpoint_text(endpoints[i]);
    auto connected = co_await quic_transport::connect(endpoints[i], address.server_name, share);
    if (connected) co_return Opened{*std::move(connected), std::move(peer)};
    const std::string& error = connected.error();
    if (endpoints.size() == 1) co_return std::move(connected).failure();
    if (!errors.empty()) errors += "; ";
    errors += peer + ": " + error;
    if (i + 1 < endpoints.size()) {
      log.warn("L2 QUIC: no handshake with {}: {}; trying {}", peer, log::net_text(error),
               endpoint_text(endpoints[i + 1]));
    }
  }
  co_return core::fail(std::move(errors));
}

asio::awaitable<core::Result<void>> connect_and_run(
    const std::string& url, const std::string& symbol, const std::optional<std::string>& api_key,
    l2_types::FeedSenders& senders, std::atomic<bool>& connected, runtime::WatchReceiver& shutdown,
    const quic_transport::ClientConfig& config) {
  auto& log = log::get(log::kQuicClient);

  // Connecting: any change of the shutdown signal ends the attempt cleanly, whatever its value.
  auto attempt = co_await (shutdown.changed() || open_connection(url, config));
  if (attempt.index() == 0) co_return core::ok();
  core::Result<Opened> opened = std::get<1>(std::move(attempt));
  if (!opened) co_return std::move(opened).failure();
  Connection& conn = opened->conn;
  log.info("L2 QUIC: connected to {}", opened->peer);

  auto close_for_shutdown = [&] {
    log.info("L2 QUIC: shutdown signal for {}", symbol);
    conn.close(kShutdownCode, kShutdownReason);
  };

  // Authenticating, within a time limit and watching the shutdown signal. The control stream
  // stays open for the whole connection.
  std::optional<Stream> control;
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, kControlTimeout);
    auto exchange =
        co_await (wait_raised(shutdown) || authenticate(conn, control, symbol, api_key) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (exchange.index() == 0 || shutdown_raised(shutdown)) {
      close_for_shutdown();
      co_return core::ok();
    }
    if (exchange.index() == 2) {
      conn.close(kFailureCode, "control timeout");
      co_return core::fail(fmt::format("QUIC control exchange took longer than {} s",
                                       kControlTimeout.count() / 1000));
    }
    if (auto& authenticated = std::get<1>(exchange); !authenticated) {
      conn.close(kFailureCode, authenticated.error().starts_with("QUIC auth failed")
                                   ? "auth failed"
                                   : "control stream failed");
      co_return std::move(authenticated).failure();
    }
  }
  // Nothing more is read from the control stream; whatever the relay still writes on it is
  // dropped as it comes, so that it cannot hold the connection's window.
  control->discard_input();

  // Streaming.
  connected.store(true);
  log.info("L2 QUIC: authenticated and subscribed to {}", symbol);
  Feed feed(conn, symbol, senders, shutdown, log);
  Ended ended = co_await receive(feed);
  switch (ended.how) {
    case StreamEnd::Failed:
      conn.close(kFailureCode, "receive failed");  // nothing to send when the relay is gone
      co_return core::fail(std::move(ended.error));
    case StreamEnd::Shutdown:
      close_for_shutdown();
      break;
    case StreamEnd::ReceiverGone:
      conn.close(kShutdownCode, kReceiverGoneReason);
      break;
  }
  co_return core::ok();
}

Subscription subscribe(std::string url, std::string symbol, std::optional<std::string> api_key,
                       runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds reconnect_pause,
                       quic_transport::ClientConfig config) {
  auto channels = l2_types::make_feed_channels();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  Task task{std::move(url),      std::move(symbol),           std::move(api_key),
            std::move(shutdown), std::move(channels.senders), connected,
            reconnect_pause,     std::move(config),           log::get(log::kQuicClient)};
  Subscription sub{std::move(channels.receivers), std::move(connected)};
  task.retry_at = sub.retry_at;
  asio::co_spawn(runtime::task_strand(executor), run(std::move(task)), asio::detached);
  return sub;
}

}  // namespace depthscope::quic_client
