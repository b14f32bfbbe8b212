/*
 * Serves synthetic market data over WebSocket, optionally under TLS and next to a QUIC server, and
 * injects scripted faults to exercise a client. A connection passes from accept_loop() through
 * serve() and serve_http() to session(), which waits for a subscribe message and then runs a
 * reader beside one writer until either ends. Counters, scripts, the stall flag, the key and the
 * session list are shared between threads behind one mutex; counter changes go through update(),
 * which wakes wait_until(). start() builds the servers before the io threads run, and stop() joins
 * those threads before destroying them. Two parsers at the end turn text forms into faults.
 */
#include "relay_sim.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "market.hpp"
#include "quic_server.hpp"
#include "relay/relay_url.hpp"
#include "relay/wire/l2_codec.hpp"
#include "test_pki.hpp"

namespace depthscope::relay_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaited operations return their error code as the first tuple element instead of throwing, so
// the caller has to test it after the co_await.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
constexpr std::string_view kL2Path = "/api/ws/l2";
constexpr std::string_view kLuldPath = "/api/ws/luld";
// Sent as an ordinary text message, unlike Fault::Kind::WsPing, which sends a WebSocket control
// frame.
constexpr std::string_view kPingText = R"({"type":"Ping"})";
// A MessagePack array: never a valid envelope.
constexpr std::uint8_t kBadFrame[] = {0x93, 0x01, 0x02, 0x03};

// With after = 10 and every = 5 a fault is due at 10, 15 and 20 sent messages; with every = 0 it
// is due at 10 alone. after = 0 makes it due before the first message.
bool fault_due(const Fault& f, std::uint64_t sent) {
  if (sent == f.after) return true;
  return f.every > 0 && sent > f.after && (sent - f.after) % f.every == 0;
}

// Returns nullopt when the parameter is absent. A name without '=' counts as present with an empty
// value, and among duplicates the last wins: "?k=a&k=b" gives "b" for "k". The name is compared as
// it stands, before any percent-decoding.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (param.substr(0, eq) == name) {
      found = relay_url::percent_decode(eq == std::string_view::npos ? "" : param.substr(eq + 1));
    }
    // The last parameter has no '&' after it; without this exit, amp + 1 would wrap to 0 and the
    // loop would never advance.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

nlohmann::json endpoint_json(const EndpointStats& s) {
  return {{"open", s.open},       {"sessions", s.sessions},
          {"refused", s.refused}, {"close_frames", s.close_frames},
          {"symbols", s.symbols}, {"texts", s.texts},
          {"pongs", s.pongs}};
}

// A request without a key becomes null, which keeps it distinct from an empty key, shown as "".
nlohmann::json keys_json(const std::vector<std::optional<std::string>>& keys) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& key : keys) out.push_back(key ? nlohmann::json(*key) : nlohmann::json());
  return out;
}

nlohmann::json quic_json(const QuicStats& s) {
  nlohmann::json closes = nlohmann::json::array();
  for (const QuicClose& c : s.closes) {
    closes.push_back({{"type", c.application ? "application" : "transport"},
                      {"code", c.code},
                      {"reason", c.reason}});
  }
  nlohmann::json out = {{"open", s.open},
                        {"connections", s.connections},
                        {"handshakes", s.handshakes},
                        {"handshake_failures", s.handshake_failures},
                        {"refused", s.refused},
                        {"over_limit", s.over_limit},
                        {"garbage", s.garbage},
                        {"version_negotiations", s.version_negotiations},
                        {"stalled_packets", s.stalled_packets},
                        {"lost_packets", s.lost_packets},
                        {"datagrams_received", s.datagrams_received},
                        {"lines", s.lines},
                        {"symbols", s.symbols},
                        {"sent", s.sent}};
  out["keys_seen"] = keys_json(s.keys_seen);
  out["closes"] = std::move(closes);
  return out;
}

// Reads the shared counters through a reference, so the caller holds mu until the text is built.
// Without the replace handler, dump() would throw on invalid UTF-8.
std::string stats_to_json(const Stats& s) {
  nlohmann::json out = {
      {"l2", endpoint_json(s.l2)}, {"luld", endpoint_json(s.luld)}, {"stalled", s.stalled}};
  out["keys_seen"] = keys_json(s.keys_seen);
  out["quic"] = quic_json(s.quic);
  // Texts from clients need not be UTF-8; they are shown with replacement characters.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failed open leaves the stream in its failed state, so the one check after the copy reports a
// missing or unreadable file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path);
  return text.str();
}

}  // namespace

struct RelaySim::Impl {
  // Filled before start() and not changed afterwards, so the coroutines read it without the lock.
  // Settings that may change while running are copied into the guarded fields below.
  Options opt;
  bool use_tls = false;
  std::uint16_t bound_port = 0;

  // Guards stats, the two scripts, stall, api_key and live. It is not recursive and must not be
  // held across a co_await, since a coroutine may resume on another thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Stats stats;
  Script l2_script;
  Script luld_script;
  bool stall = false;
  std::optional<std::string> api_key;

  std::unique_ptr<ssl::context> ssl_ctx;
  // Declared ahead of the acceptor, the QUIC server and the held sockets, so that it outlives them
  // when start() throws and the members are destroyed in reverse order without stop().
  std::unique_ptr<asio::io_context> ctx;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<QuicServer> quic;
  std::string quic_ca;                             // CA of the throwaway QUIC certificate
  std::vector<std::unique_ptr<tcp::socket>> held;  // stalled connections (io threads only)
  // Open sessions that drop_connections() can reach: each entry's action runs on the
  // session's strand and does nothing once the session has ended.
  struct Live {
    Endpoint endpoint;
    asio::any_io_executor executor;
    // Weak, because the session's coroutine owns the action: once the session ends the pointer
    // expires and the entry is dead.
    std::weak_ptr<std::function<void()>> drop;
  };
  std::vector<Live> live;  // guarded by mu
  std::vector<std::thread> threads;

  // Runs f with mu held, so f must not call update() or take mu itself. Waiters are notified after
  // the unlock, so that they do not wake just to block on the mutex.
  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(stats);
    }
    cv.notify_all();
  }
  // Takes the Stats to work on from the caller, so that it can be used inside an update()
  // callback, where the lock is already held.
  EndpointStats& of(Stats& s, Endpoint e) { return e == Endpoint::L2 ? s.l2 : s.luld; }

  void start();
  void start_quic();
  void stop();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  template <typename Stream>
  asio::awaitable<void> serve_http(Stream stream);
  template <typename Ws>
  asio::awaitable<void> session(Ws& ws, Endpoint endpoint);
  template <typename Ws>
  asio::awaitable<void> reader(Ws& ws, Endpoint endpoint);
  template <typename Ws>
  asio::awaitable<bool> apply_faults(Ws& ws, Endpoint endpoint, const Script& script,
                                     std::uint64_t sent, std::uint64_t& seq);
  template <typename Ws>
  asio::awaitable<void> l2_writer(Ws& ws, std::string symbol, Script script);
  template <typename Ws>
  asio::awaitable<void> flood_writer(Ws& ws, std::string symbol);
  template <typename Ws>
  asio::awaitable<void> luld_writer(Ws& ws, std::string symbol, Script script);
};

// Throws std::runtime_error when a certificate, key or address cannot be used. The threads come
// last: until they call run(), no handler can see a half-built object, and QuicServer requires
// that its constructor meets no running handlers.
void RelaySim::Impl::start() {
  ctx = std::make_unique<asio::io_context>();
  // TLS needs both files; with either one empty the WebSocket side stays plain.
  if (!opt.cert_file.empty() && !opt.key_file.empty()) {
    use_tls = true;
    ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    ssl_ctx->use_certificate_chain_file(opt.cert_file, ec);
    if (ec)
      throw std::runtime_error("cannot load certificate " + opt.cert_file + ": " + ec.message());
    ssl_ctx->use_private_key_file(opt.key_file, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load key " + opt.key_file + ": " + ec.message());
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(opt.host, ec);
  if (ec) throw std::runtime_error("invalid listen address " + opt.host + ": " + ec.message());
  acceptor = std::make_unique<tcp::acceptor>(*ctx);
  const tcp::endpoint endpoint(address, opt.port);
  acceptor->open(endpoint.protocol(), ec);
  // Has to be set before bind() to have an effect: it lets a restarted simulator take a port whose
  // old connections still linger.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + opt.host + ":" + std::to_string(opt.port) +
                             ": " + ec.message());
  }
  // With port 0 the system picks a free port, so the real number has to be read back from the
  // socket.
  bound_port = acceptor->local_endpoint().port();
  if (opt.quic_port) start_quic();
  // This queues the coroutine; it first runs when a thread below enters run().
  asio::co_spawn(*ctx, accept_loop(), asio::detached);
  const unsigned n = opt.threads == 0 ? 1 : opt.threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx->run(); });
}

// Takes the first complete certificate and key pair: the QUIC options, then the files of the TLS
// listener, then a generated pair. In the first two cases quic_ca stays empty and /quic-ca.pem is
// answered with 404.
void RelaySim::Impl::start_quic() {
  QuicServerConfig config;
  config.host = opt.host;
  config.port = *opt.quic_port;
  config.seed = opt.seed;
  config.market = opt.market;
  config.rate = opt.rate;
  config.script = opt.quic_script;
  if (!opt.quic_cert_pem.empty() && !opt.quic_key_pem.empty()) {
    config.cert_pem = opt.quic_cert_pem;
    config.key_pem = opt.quic_key_pem;
  } else if (!opt.cert_file.empty() && !opt.key_file.empty()) {
    config.cert_pem = read_file(opt.cert_file);
    config.key_pem = read_file(opt.key_file);
  } else {
    // QUIC cannot run without TLS: a throwaway certificate whose CA the caller can fetch.
    const TestPki pki = make_test_pki();
    config.cert_pem = pki.cert_pem;
    config.key_pem = pki.key_pem;
    quic_ca = pki.ca_pem;
  }
  // Narrows an update of the whole Stats to its QUIC part, keeping the lock and the wake-up in one
  // place. The captured this stays valid because stop() destroys the server before the Impl goes.
  config.update = [this](const std::function<void(QuicStats&)>& f) {
    update([&](Stats& s) { f(s.quic); });
  };
  // Returns a copy taken under the lock at the time of the call, so a key set later through
  // set_api_key() is seen.
  config.api_key = [this] {
    std::lock_guard lock(mu);
    return api_key;
  };
  quic = std::make_unique<QuicServer>(*ctx, std::move(config));
}

// The order matters: the threads are joined first, so nothing below races with a handler, and the
// QUIC server, acceptor and held sockets go before the context they were created on. A second call
// finds no context and returns.
void RelaySim::Impl::stop() {
  if (!ctx) return;
  ctx->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  quic.reset();
  acceptor.reset();
  held.clear();
  {
    // The lock has to be released before ctx.reset(), because destroying suspended sessions runs
    // OpenGuard, which takes mu through update().
    std::lock_guard lock(mu);
    live.clear();  // their executors refer to the context
  }
  // Destroys the suspended sessions (their sockets close) while this object is still whole.
  ctx.reset();
}

// A single coroutine accepts for the whole server, so held needs no lock although several threads
// run the context.
asio::awaitable<void> RelaySim::Impl::accept_loop() {
  for (;;) {
    // A strand for each accepted socket keeps that session's reader, writer and drop action from
    // running at the same time when several threads serve the context.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(*ctx), kTuple);
    if (ec) {
      // A cancelled wait or a closed acceptor ends the loop; another error concerns a single
      // connection attempt, so accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    // Copied out so that mu is free again before update(), which locks it itself.
    bool hold;
    {
      std::lock_guard lock(mu);
      hold = stall;
    }
    if (hold) {
      // The TCP connection stays open but nothing is read or answered, so the client hangs in its
      // TLS or HTTP handshake. Clearing the stall flag does not revive a held socket; it stays
      // here until stop().
      held.push_back(std::make_unique<tcp::socket>(std::move(socket)));
      update([](Stats& s) { ++s.stalled; });
      continue;
    }
    beast::error_code ignored;
    // Turns off Nagle's algorithm, which could otherwise hold back small frames and blur the
    // message timing.
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

// Wraps the socket in TLS when configured, so that serve_http() and what follows are written once
// for both stream types. A failed handshake just ends the coroutine, which closes the socket.
asio::awaitable<void> RelaySim::Impl::serve(tcp::socket socket) {
  if (!use_tls) {
    co_await serve_http(std::move(socket));
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *ssl_ctx);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_http(std::move(stream));
}

// Handles one request per connection: the CA file, the counters, or an upgrade to one of the two
// WebSocket paths. A plain answer closes the connection; an accepted upgrade hands the stream to
// session().
template <typename Stream>
asio::awaitable<void> RelaySim::Impl::serve_http(Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(stream, buffer, req, kTuple);
  if (rec) co_return;

  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  // Captures the locals by reference, so it must be awaited inside this function and not used once
  // stream has been moved into the WebSocket.
  auto respond = [&](http::status status, std::string body,
                     std::string type = "text/plain") -> asio::awaitable<void> {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  };

  if (path == "/quic-ca.pem" && !quic_ca.empty()) {
    co_await respond(http::status::ok, quic_ca, "application/x-pem-file");
    co_return;
  }
  // An upgrade request for /stats skips this branch and ends as 404 below.
  if (path == "/stats" && !websocket::is_upgrade(req)) {
    // The text is built under the lock and sent after it is released, so a slow client cannot
    // block the counters.
    std::string body;
    {
      std::lock_guard lock(mu);
      body = stats_to_json(stats);
    }
    co_await respond(http::status::ok, std::move(body), "application/json");
    co_return;
  }
  Endpoint endpoint;
  if (path == kL2Path) {
    endpoint = Endpoint::L2;
  } else if (path == kLuldPath) {
    endpoint = Endpoint::Luld;
  } else {
    co_await respond(http::status::not_found, "no such endpoint\n");
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await respond(http::status::bad_request, "expected a WebSocket upgrade\n");
    co_return;
  }

  const std::optional<std::string> key = query_param(target, "api_key");
  std::optional<std::string> required;
  {
    std::lock_guard lock(mu);
    required = api_key;
  }
  // Recorded before the check, so a refused attempt shows up in keys_seen too.
  update([&](Stats& s) { s.keys_seen.push_back(key); });
  // Without a required key any request passes. With one, a missing key compares unequal just like
  // a wrong one and gets 401 in place of the upgrade.
  if (required && key != required) {
    update([&](Stats& s) { ++of(s, endpoint).refused; });
    co_await respond(http::status::unauthorized, "invalid api key\n");
    co_return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "depthscope-relay-sim"); }));
  // Takes the request read above, since its bytes are already gone from the stream.
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  co_await session(ws, endpoint);
}

// Runs from the accepted upgrade to the end of the connection. ws belongs to serve_http(), which
// awaits this coroutine, so references to it stay valid here.
template <typename Ws>
asio::awaitable<void> RelaySim::Impl::session(Ws& ws, Endpoint endpoint) {
  update([&](Stats& s) {
    ++of(s, endpoint).open;
    ++of(s, endpoint).sessions;
  });
  // Lowers the open count on every way out, including when stop() destroys the coroutine while it
  // is suspended.
  struct OpenGuard {
    Impl* self;
    Endpoint endpoint;
    ~OpenGuard() {
      self->update([this](Stats& s) { --self->of(s, endpoint).open; });
    }
  } guard{this, endpoint};

  // Closes the TCP socket without a close frame, which makes pending reads and writes fail and the
  // session end. This local is the sole lasting owner, so the weak pointer in live expires with
  // the session.
  auto drop = std::make_shared<std::function<void()>>([&ws] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
  {
    std::lock_guard lock(mu);
    // Entries are not removed when a session ends; clearing dead ones at each new session keeps
    // the list from growing without bound.
    std::erase_if(live, [](const Live& l) { return l.drop.expired(); });
    live.push_back(Live{endpoint, ws.get_executor(), drop});
  }

  // Beast calls this from inside a read, so pongs and close frames are noticed only while
  // async_read is running.
  ws.control_callback([this, endpoint](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      update([&](Stats& s) { of(s, endpoint).pongs.emplace_back(payload); });
    } else if (kind == websocket::frame_type::close) {
      update([&](Stats& s) { ++of(s, endpoint).close_frames; });
    }
  });

  // Nothing is sent before the client has subscribed.
  std::string symbol;
  beast::flat_buffer buffer;
  // Text messages that are not a valid subscription are recorded and passed over; binary ones are
  // dropped unrecorded.
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so the old message has to be removed before the next read.
    buffer.consume(buffer.size());
    if (!ws.got_text()) continue;
    update([&](Stats& s) { of(s, endpoint).texts.push_back(text); });
    // With exceptions turned off, malformed text yields a discarded value, which fails is_object()
    // below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.value("action", "") == "subscribe" && json.contains("symbol") &&
        json["symbol"].is_string()) {
      symbol = json["symbol"].template get<std::string>();
      break;
    }
  }
  // The script is fixed before the subscription shows in the counters, so that a test which
  // waits for the symbol may change the script for the next connection.
  Script script;
  {
    std::lock_guard lock(mu);
    script = endpoint == Endpoint::L2 ? l2_script : luld_script;
  }
  update([&](Stats& s) { of(s, endpoint).symbols.push_back(symbol); });
  if (endpoint == Endpoint::Luld) {
    // The || operator ends when one side finishes and cancels the other: a closed connection ends
    // the reader and stops the writer, and a fault that closes the connection ends the writer and
    // stops the reader.
    co_await (reader(ws, endpoint) || luld_writer(ws, std::move(symbol), std::move(script)));
  } else if (opt.flood > 0) {
    co_await (reader(ws, endpoint) || flood_writer(ws, std::move(symbol)));
  } else {
    co_await (reader(ws, endpoint) || l2_writer(ws, std::move(symbol), std::move(script)));
  }
}

// Records client texts while the writer runs. Its pending read also lets Beast process control
// frames, so that client pings are answered and the control callback fires.
template <typename Ws>
asio::awaitable<void> RelaySim::Impl::reader(Ws& ws, Endpoint endpoint) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    if (ws.got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      update([&](Stats& s) { of(s, endpoint).texts.push_back(std::move(text)); });
    }
    buffer.consume(buffer.size());
  }
}

namespace {

// Keeps the connection open but silent: the timer never expires by itself, and the wait ends when
// the reader finishes and || cancels it.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

}  // namespace

// Applies the faults due after `sent` data messages; false when the connection has ended.
template <typename Ws>
asio::awaitable<bool> RelaySim::Impl::apply_faults(Ws& ws, Endpoint endpoint, const Script& script,
                                                   std::uint64_t sent, std::uint64_t& seq) {
  // Due faults run in script order, so several can fire at one count; a Close or Drop skips those
  // behind it. What a fault sends is not added to the writer's sent count.
  for (const Fault& f : script.faults) {
    if (!fault_due(f, sent)) continue;
    switch (f.kind) {
      case Fault::Kind::BadFrame: {
        // The text or binary mode sticks to the stream, so each writer sets it again before its
        // own messages.
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(kBadFrame), kTuple);
        if (ec) co_return false;
        break;
      }
      case Fault::Kind::SkipSeq:
        // After 5 messages seq is 6; an amount of 2 makes the next envelope carry 8, so the client
        // sees 6 and 7 missing.
        seq += f.amount;
        break;
      case Fault::Kind::Text: {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(f.payload), kTuple);
        if (ec) co_return false;
        break;
      }
      case Fault::Kind::WsPing: {
        // WebSocket limits a control frame's payload to 125 bytes, so a longer one is cut.
        const websocket::ping_data payload(f.payload.substr(0, 125).c_str());
        auto [ec] = co_await ws.async_ping(payload, kTuple);
        if (ec) co_return false;
        break;
      }
      case Fault::Kind::Close: {
        const websocket::close_reason reason(websocket::close_code::normal);
        auto [ec] = co_await ws.async_close(reason, kTuple);
        // The close completes once the client's close frame has arrived.
        if (!ec) update([&](Stats& s) { ++of(s, endpoint).close_frames; });
        co_return false;
      }
      case Fault::Kind::Drop: {
        // Ends the connection at TCP level, with no close frame, as a lost peer would look to the
        // client.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        co_return false;
      }
    }
  }
  co_return true;
}

// Sends numbered envelopes at the configured rate. seq is the number on the wire and sent is the
// count of data messages; they start one apart and drift further with each SkipSeq fault.
template <typename Ws>
asio::awaitable<void> RelaySim::Impl::l2_writer(Ws& ws, std::string symbol, Script script) {
  SyntheticMarket market(symbol, opt.seed, opt.market);
  std::vector<std::uint8_t> frame;
  std::uint64_t seq = 1;
  std::uint64_t sent = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto next_ping = start + opt.ping_interval;
  for (;;) {
    // Comes before the stop check, so a fault due exactly at stop_after still happens: with
    // stop_after = 10, a close at 10 ends the connection instead of leaving it parked.
    if (!co_await apply_faults(ws, Endpoint::L2, script, sent, seq)) co_return;
    if (script.stop_after && sent >= *script.stop_after) {
      co_await park();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked between data messages, so a ping can be late but not early. The next one counts from
    // now, so a delay does not lead to a burst; an interval of 0 turns pings off.
    if (opt.ping_interval.count() > 0 && now >= next_ping) {
      next_ping = now + opt.ping_interval;
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(kPingText), kTuple);
      if (ec) co_return;
    }
    frame.clear();
    l2_types::encode_envelope(l2_types::L2Envelope{seq, market.next()}, frame);
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kTuple);
    if (ec) co_return;
    ++seq;
    ++sent;
    if (opt.rate > 0) {
      // Deadlines count from the start, so write time does not add up: at 50 per second, message
      // 100 is followed by a wait until 2 s. A writer that fell behind meets past deadlines and
      // catches up without waiting.
      timer.expires_at(start +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(sent) / opt.rate)));
      co_await timer.async_wait(kTuple);
    }
  }
}

// Builds the WebSocket frames itself and writes them in large batches, so that encoding and
// per-message writes do not limit the speed. Sends opt.flood messages numbered from 1, then stays
// connected.
template <typename Ws>
asio::awaitable<void> RelaySim::Impl::flood_writer(Ws& ws, std::string symbol) {
  // Pre-encoded depth envelopes whose sequence number is patched in place: encoded with a seq
  // that needs the 9-byte form, it sits right after the map header and the "seq" key.
  constexpr std::size_t kPool = 256;
  constexpr std::size_t kSeqOffset = 6;  // fixmap, 0xa3 's' 'e' 'q', 0xcf, then 8 bytes
  SyntheticMarket market(symbol, opt.seed);
  std::vector<std::vector<std::uint8_t>> pool;
  for (std::size_t i = 0; i < kPool; ++i) {
    auto bytes = l2_types::encode_envelope(l2_types::L2Envelope{1ULL << 40, market.next_depth()});
    // Patching at a fixed offset is valid only for this exact layout: 0xcf marks an 8-byte
    // unsigned integer, and the frame must reach at least to byte 14.
    if (bytes.size() < kSeqOffset + 8 || bytes[1] != 0xa3 || bytes[2] != 's' || bytes[5] != 0xcf) {
      co_return;  // the encoder's layout changed; nothing sensible to send
    }
    pool.push_back(std::move(bytes));
  }
  std::vector<std::uint8_t> batch;
  // Filling stops once 64 KiB is reached, and the spare room takes the frame that crosses that
  // mark. The buffer is reused for later batches.
  batch.reserve(1 << 17);
  std::uint64_t seq = 1;
  const std::uint64_t total = opt.flood;
  while (seq <= total) {
    batch.clear();
    while (seq <= total && batch.size() < (1 << 16)) {
      // Bodies repeat after 256 messages and differ only in the number: seq 1 uses entry 1, seq
      // 256 entry 0 and seq 257 entry 1 again.
      const auto& payload = pool[seq % kPool];
      // Server frames are unmasked: FIN + binary opcode, then the length.
      batch.push_back(0x82);
      // Lengths below 126 fit the single length byte. From there on the value 126 announces a
      // 16-bit big-endian length: 300 bytes become 126, 0x01, 0x2c. That form reaches 65535 bytes.
      if (payload.size() < 126) {
        batch.push_back(static_cast<std::uint8_t>(payload.size()));
      } else {
        batch.push_back(126);
        batch.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        batch.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
      }
      const std::size_t at = batch.size();
      batch.insert(batch.end(), payload.begin(), payload.end());
      // MessagePack integers are big-endian, so the first byte takes the top bits (shift 56) and
      // the last the low ones (shift 0): seq 258 ends in 0x01, 0x02. The pool entry itself stays
      // untouched.
      for (int b = 0; b < 8; ++b) {
        batch[at + kSeqOffset + b] = static_cast<std::uint8_t>(seq >> (56 - 8 * b));
      }
      ++seq;
    }
    // Goes to the layer below the WebSocket, which would otherwise frame the batch a second time.
    // With TLS that layer is the SSL stream, so the bytes are still encrypted.
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(batch), kTuple);
    if (ec) co_return;
  }
  // Returning here would end the session and close the socket, perhaps before the client has read
  // the last batch.
  co_await park();
}

// Sends price bands at a fixed interval in the same loop shape as l2_writer(): faults, stop check,
// ping, then data. The message count passed to the band source keeps the bands in step with the
// Level II feed.
template <typename Ws>
asio::awaitable<void> RelaySim::Impl::luld_writer(Ws& ws, std::string symbol, Script script) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seq = 0;  // unused by bands; faults that skip numbers do nothing here
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next_ping = start + opt.ping_interval;
  LuldSource bands(symbol, opt.seed, opt.market, opt.luld_reference);
  for (;;) {
    if (!co_await apply_faults(ws, Endpoint::Luld, script, sent, seq)) co_return;
    if (script.stop_after && sent >= *script.stop_after) {
      co_await park();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (opt.ping_interval.count() > 0 && now >= next_ping) {
      next_ping = now + opt.ping_interval;
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(kPingText), kTuple);
      if (ec) co_return;
    }
    // The Level II messages a connection opened at the same moment has sent by now.
    const std::chrono::duration<double> elapsed = now - start;
    // After 2 s at 50 per second this is 100. The cap keeps the conversion from double within the
    // integer's range. With rate 0 time says nothing about progress, so 1000 messages are assumed
    // per band: 1000, 2000, 3000.
    const std::uint64_t messages =
        opt.rate > 0 ? static_cast<std::uint64_t>(std::min(elapsed.count() * opt.rate, 1e15))
                     : (sent + 1) * 1000;
    const core::LuldUpdate band = bands.band(sent, messages);
    const std::string text =
        nlohmann::json{
            {"type", "Luld"},
            {"data",
             {{"symbol", symbol}, {"limit_up", band.limit_up}, {"limit_down", band.limit_down}}}}
            .dump();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    if (ec) co_return;
    ++sent;
    // Counts from the end of the write, unlike the fixed deadlines in l2_writer(), so a slow write
    // shifts later bands instead of causing a burst.
    timer.expires_after(opt.luld_interval);
    co_await timer.async_wait(kTuple);
  }
}

// Copies the settings that can change at run time out of opt into the fields guarded by mu. An
// exception from start() leaves the constructor, and then the destructor and its stop() do not
// run.
RelaySim::RelaySim(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(options);
  impl_->l2_script = impl_->opt.l2_script;
  impl_->luld_script = impl_->opt.luld_script;
  impl_->stall = impl_->opt.stall;
  impl_->api_key = impl_->opt.api_key;
  impl_->start();
}

RelaySim::~RelaySim() { impl_->stop(); }

std::uint16_t RelaySim::port() const { return impl_->bound_port; }
bool RelaySim::tls() const { return impl_->use_tls; }

std::string RelaySim::url(Endpoint endpoint) const {
  const std::string& host = impl_->opt.host;
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(impl_->use_tls ? "wss://" : "ws://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->bound_port) +
         std::string(endpoint == Endpoint::L2 ? kL2Path : kLuldPath);
}

// A session copies its script when the client subscribes, so the change reaches sessions that
// subscribe later and leaves running ones alone.
void RelaySim::set_script(Endpoint endpoint, Script script) {
  std::lock_guard lock(impl_->mu);
  (endpoint == Endpoint::L2 ? impl_->l2_script : impl_->luld_script) = std::move(script);
}

// Returns 0 when no QUIC server was configured.
std::uint16_t RelaySim::quic_port() const { return impl_->quic ? impl_->quic->port() : 0; }

std::string RelaySim::quic_url() const {
  const std::string& host = impl_->opt.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "quic://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(quic_port());
}

// Empty unless start_quic() had to generate a certificate. Written before the threads start, so it
// is read without the lock.
std::string RelaySim::quic_ca_pem() const { return impl_->quic_ca; }

// Does nothing without a QUIC server, as does close_quic_connections().
void RelaySim::set_quic_script(QuicScript script) {
  if (impl_->quic) impl_->quic->set_script(std::move(script));
}

void RelaySim::close_quic_connections(std::uint64_t code, std::string reason) {
  if (impl_->quic) impl_->quic->close_all(code, std::move(reason));
}

// Applies to connections accepted from now on; sessions already running go on, and sockets already
// held stay held.
void RelaySim::set_stall(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

// Checked during the WebSocket upgrade, so sessions already open keep running under a changed key.
void RelaySim::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(impl_->mu);
  impl_->api_key = std::move(key);
}

// Reaches sessions past the WebSocket upgrade on the given endpoint. It returns before the sockets
// are closed; wait_until() on the open count can be used to see the effect.
void RelaySim::drop_connections(Endpoint endpoint) {
  std::lock_guard lock(impl_->mu);
  for (const auto& l : impl_->live) {
    if (l.endpoint != endpoint) continue;
    // Closing the socket from the calling thread would race with the session, so the action is
    // posted to its strand. If the session has ended by then, lock() returns null and nothing
    // happens.
    asio::post(l.executor, [drop = l.drop] {
      if (auto f = drop.lock()) (*f)();
    });
  }
}

Stats RelaySim::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

// The predicate runs with mu held, so it must not call stats() or another method that locks. It is
// tested before waiting and after each wake-up; false means it still did not hold when the timeout
// ran out.
bool RelaySim::wait_until(const std::function<bool(const Stats&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return predicate(impl_->stats); });
}

std::string RelaySim::stats_json() const {
  std::lock_guard lock(impl_->mu);
  return stats_to_json(impl_->stats);
}

// Reads kind[@after][/every][:argument], with the parts in that order: "skip@10/5:2" gives after
// 10, every 5 and amount 2. Returns nullopt for an unknown kind, a missing number or trailing
// text.
std::optional<Fault> parse_fault(std::string_view form) {
  Fault f;
  const std::size_t kind_end = form.find_first_of("@/:");
  const std::string_view kind = form.substr(0, kind_end);
  if (kind == "bad") {
    f.kind = Fault::Kind::BadFrame;
  } else if (kind == "skip") {
    f.kind = Fault::Kind::SkipSeq;
  } else if (kind == "text") {
    f.kind = Fault::Kind::Text;
  } else if (kind == "close") {
    f.kind = Fault::Kind::Close;
  } else if (kind == "drop") {
    f.kind = Fault::Kind::Drop;
  } else if (kind == "ping") {
    f.kind = Fault::Kind::WsPing;
  } else {
    return std::nullopt;
  }
  std::string_view rest = kind_end == std::string_view::npos ? "" : form.substr(kind_end);
  // Takes the leading digits off rest and leaves what follows for the next step; false when there
  // is no digit.
  auto number = [&](std::uint64_t& out) {
    std::size_t len = 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    if (len == 0) return false;
    std::from_chars(rest.data(), rest.data() + len, out);
    rest.remove_prefix(len);
    return true;
  };
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    if (!number(f.after)) return std::nullopt;
  }
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    if (!number(f.every)) return std::nullopt;
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (f.kind == Fault::Kind::SkipSeq) {
      if (!number(f.amount) || !rest.empty()) return std::nullopt;
    } else {
      // Taken verbatim, so a payload may itself contain '@', '/' or ':': "text:a@b" gives "a@b",
      // because the kind ends at the first separator.
      f.payload = std::string(rest);
    }
  }
  return f;
}

// Uses the same form as parse_fault(), but is stricter about arguments: kinds that take none
// reject a ':' outright, and out-of-range numbers are refused.
std::optional<QuicFault> parse_quic_fault(std::string_view form) {
  using Kind = QuicFault::Kind;
  static constexpr std::pair<std::string_view, Kind> kKinds[] = {
      {"bad-datagram", Kind::BadDatagram},
      {"bad-stream", Kind::BadStream},
      {"big-stream", Kind::OversizedStream},
      {"truncated-stream", Kind::TruncatedStream},
      {"skip", Kind::SkipSeq},
      {"close", Kind::Close},
      {"auth", Kind::AuthRefused},
      {"stall", Kind::Stall},
      {"loss", Kind::Loss},
      {"control-flood", Kind::ControlFlood},
      {"concurrent-streams", Kind::ConcurrentStreams},
      {"held-tail", Kind::HeldStreamTail},
  };
  QuicFault f;
  const std::size_t kind_end = form.find_first_of("@/:");
  const std::string_view kind = form.substr(0, kind_end);
  const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](const auto& k) { return k.first == kind; });
  if (found == std::end(kKinds)) return std::nullopt;
  f.kind = found->second;
  // A plain "skip" thus skips one number; an argument overwrites this below.
  if (f.kind == Kind::SkipSeq) f.amount = 1;
  std::string_view rest = kind_end == std::string_view::npos ? "" : form.substr(kind_end);
  auto number = [&](std::uint64_t& out) {
    std::size_t len = 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    if (len == 0) return false;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + len, out);
    // Digits that do not fit in 64 bits are refused here, leaving rest unchanged.
    if (ec != std::errc()) return false;
    rest.remove_prefix(len);
    return true;
  };
  if (!rest.empty() && rest.front() == '@') {
    rest.remove_prefix(1);
    if (!number(f.after)) return std::nullopt;
  }
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    if (!number(f.every)) return std::nullopt;
  }
  // Tells an explicit ":0" from no argument at all, which the amount alone cannot show.
  bool has_arg = false;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    has_arg = true;
    if (f.kind == Kind::AuthRefused) {
      f.payload = std::string(rest);
    } else if (f.kind == Kind::SkipSeq || f.kind == Kind::OversizedStream ||
               f.kind == Kind::Close || f.kind == Kind::Loss || f.kind == Kind::ControlFlood ||
               f.kind == Kind::ConcurrentStreams || f.kind == Kind::HeldStreamTail) {
      // The number has to use up the rest, so "close:5x" is refused.
      if (!number(f.amount) || !rest.empty()) return std::nullopt;
    } else {
      return std::nullopt;  // the other kinds take no argument
    }
  }
  // A loss has no usable default: "loss" alone is refused, while "loss:0" up to "loss:100" pass.
  if (f.kind == Kind::Loss && (!has_arg || f.amount > 100)) return std::nullopt;
  // An explicit size has to fit in 32 bits; without an argument the default amount stands
  // unchecked.
  if (f.kind == Kind::OversizedStream && has_arg && f.amount > UINT32_MAX) return std::nullopt;
  return f;
}

}  // namespace depthscope::relay_sim
