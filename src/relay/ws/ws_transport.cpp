#include "relay/ws/ws_transport.hpp"

#include <malloc.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay/relay_url.hpp"
#include "relay/tls.hpp"
#include "relay/ws/ws_frame.hpp"
#include "relay/ws/ws_upgrade.hpp"

namespace depthscope::ws_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The socket is read in slabs of this size and every whole frame in a slab is taken before the
// next read: under a burst one wake-up serves thousands of messages.
constexpr std::size_t kSlabBytes = 256 * 1024;

// Outgoing frames kept between writes; a larger queue (a long text) is released after use.
constexpr std::size_t kKeptWriteBytes = 64 * 1024;

using TlsStream = ssl::stream<tcp::socket>;

// Why a connection failed after the upgrade, as error codes of our own so that log lines name
// the broken rule.
class ProtocolCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "depthscope.websocket"; }
  std::string message(int code) const override {
    switch (code) {
      case ws_frame::kCloseProtocolError:
        return "WebSocket protocol error from the relay (closed with 1002)";
      case ws_frame::kCloseInvalidPayload:
        return "invalid UTF-8 in a WebSocket text message (closed with 1007)";
      case ws_frame::kCloseMessageTooBig:
        return "WebSocket message over the size limit (closed with 1009)";
      default:
        return "WebSocket error " + std::to_string(code);
    }
  }
};

const ProtocolCategory& protocol_category() {
  static const ProtocolCategory category;
  return category;
}

// A fresh masking key or handshake nonce from OpenSSL's generator (sends are rare; this is not
// the per-message path).
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    throw std::runtime_error("no random bytes for the WebSocket handshake or masking");
  }
  return bytes;
}

// "10 s" or "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Wakes every coroutine waiting on it; waiting never re-arms the timer, so waiters do not
// cancel one another.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(kTuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

struct Connection::Impl {
  Impl(const asio::any_io_executor& ex) : write_done(ex), close_seen(ex) {}

  std::unique_ptr<ssl::context> ssl_ctx;  // outlives the stream that refers to it
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<TlsStream> tls;

  // Reading: the slab, the bytes of it not yet given to the parser, and the parser.
  std::unique_ptr<std::uint8_t[]> slab = std::make_unique<std::uint8_t[]>(kSlabBytes);
  std::size_t pending = 0;  // bytes at the start of the slab still to feed (after the upgrade)
  ws_frame::Parser parser{kMaxMessageBytes};
  bool reader_active = false;              // read() is running (for its caller or for close())
  std::optional<ws_frame::Event> stashed;  // an event poll() took but left to read()
  std::function<void()> drained;           // called before each wait for the socket

  // Writing: frames are appended to `queued`; one writer at a time sends them in order.
  ws_frame::Encoder encoder{[] { return random_bytes<4>(); }};
  std::vector<std::uint8_t> queued;
  std::vector<std::uint8_t> in_flight;
  std::uint64_t frames_queued = 0;
  std::uint64_t frames_written = 0;
  bool writing = false;
  beast::error_code write_error;
  Signal write_done;

  // Closing.
  bool close_sent = false;
  bool closing = false;  // close() has begun; read() swallows data until the close reply
  bool ended = false;    // a Close, an error or the end of the stream has been read
  Signal close_seen;

  template <typename F>
  auto with_stream(F&& f) {
    if (plain) return f(*plain);
    return f(*tls);
  }

  tcp::socket& socket() { return plain ? *plain : tls->next_layer(); }

  // Queues one frame (built by `append`) and returns once it is written, or with the error that
  // stopped the writer. Frames go out in the order they were queued.
  template <typename Append>
  asio::awaitable<beast::error_code> send_frame(Append&& append) {
    if (write_error) co_return write_error;
    append(queued);
    const std::uint64_t ticket = ++frames_queued;
    if (!writing) {
      writing = true;
      // A writer cancelled halfway leaves the stream with part of a frame: nothing more can be
      // sent on it.
      struct Release {
        Impl& self;
        bool finished = false;
        ~Release() {
          if (!finished && !self.write_error) self.write_error = asio::error::operation_aborted;
          self.writing = false;
          self.write_done.notify();
        }
      } release{*this};
      while (!queued.empty() && !write_error) {
        std::swap(queued, in_flight);
        const std::uint64_t upto = frames_queued;
        auto [ec, n] = co_await with_stream(
            [this](auto& s) { return asio::async_write(s, asio::buffer(in_flight), kTuple); });
        in_flight.clear();
        if (in_flight.capacity() > kKeptWriteBytes) in_flight.shrink_to_fit();
        if (ec) {
          write_error = ec;
        } else {
          frames_written = upto;
        }
        write_done.notify();
      }
      release.finished = true;
    }
    while (frames_written < ticket && !write_error) co_await write_done.wait();
    co_return frames_written >= ticket ? beast::error_code{} : write_error;
  }

  void mark_ended() {
    ended = true;
    close_seen.notify();
  }

  void shutdown_transport() {
    beast::error_code ignored;
    socket().close(ignored);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Received> Connection::poll() {
  Impl& c = *impl_;
  if (c.closing || c.ended || c.stashed || c.reader_active) return std::nullopt;
  const ws_frame::Event ev = c.parser.next();
  if (ev.kind == ws_frame::EventKind::Text || ev.kind == ws_frame::EventKind::Binary) {
    Received r;
    r.kind = ev.kind == ws_frame::EventKind::Text ? ReceiveKind::Text : ReceiveKind::Binary;
    r.data = ev.payload;
    return r;
  }
  if (ev.kind != ws_frame::EventKind::NeedMore) c.stashed = ev;
  return std::nullopt;
}

// The next data frame, reading the socket when the slab is used up. Pings are answered and a
// close frame replied to here; Text, Binary, Close, Error and the end of the stream return.
// One coroutine frame per call (no nested helper): this is the per-wake-up path.
asio::awaitable<Received> Connection::read() {
  Impl& c = *impl_;
  c.reader_active = true;
  struct Done {
    Impl& self;
    ~Done() {
      self.reader_active = false;
      self.close_seen.notify();
    }
  } done{c};
  Received r;
  for (;;) {
    if (c.ended) {
      r.kind = ReceiveKind::EndOfStream;
      r.error = asio::error::eof;
      co_return r;
    }
    const ws_frame::Event ev =
        c.stashed ? *std::exchange(c.stashed, std::nullopt) : c.parser.next();
    switch (ev.kind) {
      case ws_frame::EventKind::NeedMore: {
        if (c.pending > 0) {
          c.parser.feed({c.slab.get(), c.pending});
          c.pending = 0;
          continue;
        }
        if (c.drained) c.drained();
        // A message over the kept size has gone (the parser dropped its buffer): hand the
        // memory back to the system, which the allocator would otherwise keep for later.
        if (c.parser.take_large_release()) malloc_trim(0);
        auto [ec, n] = co_await c.with_stream([&c](auto& s) {
          return s.async_read_some(asio::buffer(c.slab.get(), kSlabBytes), kTuple);
        });
        if (ec) {
          c.mark_ended();
          r.error = ec;
          r.kind = (ec == asio::error::eof || ec == ssl::error::stream_truncated)
                       ? ReceiveKind::EndOfStream
                       : ReceiveKind::Error;
          co_return r;
        }
        c.parser.feed({c.slab.get(), n});
        continue;
      }
      case ws_frame::EventKind::Text:
      case ws_frame::EventKind::Binary:
        // While closing, data is no longer delivered: the reader waits for the close reply.
        if (c.closing) continue;
        r.kind = ev.kind == ws_frame::EventKind::Text ? ReceiveKind::Text : ReceiveKind::Binary;
        r.data = ev.payload;
        co_return r;
      case ws_frame::EventKind::Ping: {
        const auto payload = ev.payload;
        // A failed write shows on the next read.
        co_await c.send_frame([&](auto& out) { c.encoder.pong(out, payload); });
        continue;
      }
      case ws_frame::EventKind::Pong:
        continue;
      case ws_frame::EventKind::Close:
      case ws_frame::EventKind::Error: {
        const std::uint16_t code = ev.code;
        const bool peer_closed = ev.kind == ws_frame::EventKind::Close;
        c.mark_ended();
        if (c.parser.take_large_release()) malloc_trim(0);
        if (!c.close_sent) {
          c.close_sent = true;
          // The peer's close is echoed with its code (none when it sent none); a protocol
          // fault is closed with the fault's code.
          co_await c.send_frame([&](auto& out) { c.encoder.close(out, code, {}); });
        }
        r.kind = peer_closed ? ReceiveKind::Closed : ReceiveKind::Error;
        r.error = peer_closed ? beast::error_code(websocket::error::closed)
                              : beast::error_code(code, protocol_category());
        co_return r;
      }
    }
  }
}

void Connection::on_input_drained(std::function<void()> hook) { impl_->drained = std::move(hook); }

asio::awaitable<boost::system::error_code> Connection::send_text(std::string_view text) {
  Impl& c = *impl_;
  co_return co_await c.send_frame([&](auto& out) { c.encoder.text(out, text); });
}

asio::awaitable<void> Connection::close(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  Impl& c = *impl_;
  c.closing = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto wait_reply = [this, &c]() -> asio::awaitable<void> {
    if (!c.close_sent) {
      c.close_sent = true;
      // A close frame without a status code.
      const auto ec = co_await c.send_frame(
          [&](auto& out) { c.encoder.close(out, ws_frame::kCloseNoStatus, {}); });
      if (ec) co_return;
    }
    while (!c.ended) {
      if (c.reader_active) {
        // A read() is under way; it sees the reply (swallowing data meanwhile) and wakes us.
        co_await c.close_seen.wait();
      } else {
        (void)co_await read();
      }
    }
  };
  co_await (wait_reply() || timer.async_wait(kTuple));
  c.shutdown_transport();
}

void Connection::abort() noexcept { impl_->shutdown_transport(); }

namespace {

// What the time limit of connect() acts on. The deadline's handler and the steps run on the
// same strand, so they never touch it at the same time.
struct Deadline {
  bool expired = false;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;

  // Stops whatever step is under way. Closing the socket ends a pending read or write at once;
  // a cancellation request alone can fall between two reads of a composed operation (the reply
  // is read piece by piece) and be lost.
  void expire() {
    expired = true;
    if (resolver != nullptr) resolver->cancel();
    beast::error_code ignored;
    if (socket != nullptr) socket->close(ignored);
  }
};

// The HTTP upgrade on an open stream: the request, then the reply's header. Bytes that arrive
// after the header (frames the relay sends at once) are kept for the frame parser.
template <typename Stream>
asio::awaitable<core::Result<void>> upgrade(Stream& stream, Connection::Impl& impl,
                                            const relay_url::WsUrl& u) {
  const auto nonce = random_bytes<16>();
  const std::string key = base64(nonce.data(), nonce.size());
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, "depthscope-tui");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return core::fail("WebSocket handshake failed: " + wec.message());

  // The buffer may hold at most one slab, so that what follows the header fits in the slab.
  beast::flat_buffer buffer(kSlabBytes);
  http::response_parser<http::empty_body> parser;
  prepare_reply_parser(parser);
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (rec) co_return core::fail(read_error(rec));
  if (auto checked = check_reply(parser, key); !checked) co_return checked;
  const auto rest = buffer.cdata();
  std::memcpy(impl.slab.get(), rest.data(), rest.size());
  impl.pending = rest.size();
  co_return core::ok();
}

// The steps of connect(); `deadline` is told about the resolver and the socket as they come.
asio::awaitable<core::Result<Connection>> connect_steps(std::string url, Deadline& deadline,
                                                        const tls::CaBundle* trust) {
  auto parsed = relay_url::parse_ws_url(url);
  if (!parsed) co_return std::move(parsed).failure();
  const relay_url::WsUrl u = *std::move(parsed);

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  deadline.resolver = &resolver;
  const std::string port = std::to_string(u.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, port, kTuple);
  deadline.resolver = nullptr;
  if (deadline.expired) co_return core::fail("expired");
  if (rec) co_return core::fail("cannot resolve " + u.host + ": " + rec.message());

  auto impl = std::make_unique<Connection::Impl>(ex);
  if (!u.tls) {
    impl->plain = std::make_unique<tcp::socket>(ex);
    tcp::socket& socket = *impl->plain;
    deadline.socket = &socket;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (deadline.expired) co_return core::fail("expired");
    if (cec) co_return core::fail(cec.message());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (auto upgraded = co_await upgrade(socket, *impl, u); !upgraded) {
      co_return std::move(upgraded).failure();
    }
  } else {
    impl->ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = impl->ssl_ctx->native_handle();
    if (auto configured = tls::configure_client_context(ctx, trust); !configured) {
      co_return std::move(configured).failure();
    }
    // Asio asks OpenSSL to free its record buffers whenever they empty, which costs allocations
    // on every record under a stream; keep them.
    SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    impl->tls = std::make_unique<TlsStream>(ex, *impl->ssl_ctx);
    TlsStream& stream = *impl->tls;
    SSL* ssl_handle = stream.native_handle();
    SSL_clear_mode(ssl_handle, SSL_MODE_RELEASE_BUFFERS);
    if (auto configured = tls::configure_client_connection(ssl_handle, u.host); !configured) {
      co_return std::move(configured).failure();
    }
    deadline.socket = &stream.next_layer();
    auto [cec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints, kTuple);
    if (deadline.expired) co_return core::fail("expired");
    if (cec) co_return core::fail(cec.message());
    beast::error_code ignored;
    stream.next_layer().set_option(tcp::no_delay(true), ignored);
    auto [sec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (sec) {
      const long verify = SSL_get_verify_result(ssl_handle);
      std::string text = "TLS handshake failed: " + sec.message();
      if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
      }
      co_return core::fail(std::move(text));
    }
    if (auto upgraded = co_await upgrade(stream, *impl, u); !upgraded) {
      co_return std::move(upgraded).failure();
    }
  }
  deadline.socket = nullptr;
  if (deadline.expired) co_return core::fail("expired");
  co_return Connection(std::move(impl));
}

}  // namespace

std::shared_ptr<const tls::CaBundle> trust_for(const std::string& url, spdlog::logger& log) {
  const auto parsed = relay_url::parse_ws_url(url);
  if (!parsed || !parsed->tls) return nullptr;
  return tls::load_relay_ca(log);
}

asio::awaitable<core::Result<Connection>> connect(std::string url,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<const tls::CaBundle> trust) {
  // The timer's handler closes the socket on expiry rather than racing the steps with `||`:
  // see Deadline::expire.
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) deadline->expire();
  });
  std::optional<core::Result<Connection>> result;
  try {
    result.emplace(co_await connect_steps(std::move(url), *deadline, trust.get()));
  } catch (...) {
    deadline->resolver = nullptr;  // the steps' frame, and with it these, is gone
    deadline->socket = nullptr;
    throw;
  }
  deadline->resolver = nullptr;
  deadline->socket = nullptr;
  timer.cancel();
  if (!deadline->expired) co_return std::move(*result);
  co_return core::fail("no WebSocket connection within " + duration_text(timeout) +
                       " (TCP connect, TLS and WebSocket handshake)");
}

}  // namespace depthscope::ws_transport
