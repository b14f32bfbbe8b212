#include "relay/ws_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <utility>
#include <variant>

#include "relay/relay_url.hpp"
#include "relay/tls.hpp"

namespace depthscope::ws_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Read buffer capacity kept between messages; a larger buffer is released after its message.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

template <typename Ws>
void prepare(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "depthscope-tui");
  }));
  ws.text(true);
  ws.read_message_max(kMaxMessageBytes);
}

// Why the WebSocket upgrade failed. Only a reply that parsed as HTTP has a status: a refused
// upgrade names it (for example 401 for a refused key); a reply that is not HTTP at all (or whose
// header is too large) is named a malformed reply, whatever the parser left in `res`.
std::string handshake_error(const beast::error_code& ec, const websocket::response_type& res) {
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
    if (ec == beast::http::error::end_of_stream) {
      return "WebSocket handshake failed: connection closed before a reply";
    }
    return "WebSocket handshake failed: malformed HTTP reply (" + ec.message() + ")";
  }
  const unsigned status = res.result_int();
  const bool parsed =
      ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
  if (parsed && status != 101) {
    std::string text = "WebSocket handshake declined: HTTP " + std::to_string(status);
    const auto reason = res.reason();
    if (!reason.empty()) text += " " + std::string(reason);
    return text;
  }
  return "WebSocket handshake failed: " + ec.message();
}

// "10 s" or "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

Received received(const beast::error_code& ec, bool text, const beast::flat_buffer& buffer) {
  Received r;
  if (!ec) {
    r.kind = text ? ReceiveKind::Text : ReceiveKind::Binary;
    r.data = {static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.size()};
    return r;
  }
  r.error = ec;
  if (ec == websocket::error::closed) {
    r.kind = ReceiveKind::Closed;
  } else if (ec == asio::error::eof) {
    r.kind = ReceiveKind::EndOfStream;
  } else {
    r.kind = ReceiveKind::Error;
  }
  return r;
}

template <typename Ws>
asio::awaitable<beast::error_code> send_on(Ws& ws, std::string_view text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
  co_return ec;
}

template <typename Ws>
asio::awaitable<void> close_on(Ws& ws, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  const websocket::close_reason no_status;  // a close frame without a status code
  co_await (ws.async_close(no_status, kTuple) || timer.async_wait(kTuple));
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

ConnectResult failure(std::string text) { return ConnectResult{std::nullopt, std::move(text)}; }

}  // namespace

struct Connection::Impl {
  std::unique_ptr<ssl::context> ssl_ctx;  // outlives the stream that refers to it
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer buffer;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// One coroutine frame per frame read (no nested helper): this is the per-message path.
asio::awaitable<Received> Connection::read() {
  beast::flat_buffer& buffer = impl_->buffer;
  buffer.consume(buffer.size());
  // A rare large message must not pin its buffer for the life of the connection.
  if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  if (impl_->plain) {
    auto [ec, n] = co_await impl_->plain->async_read(buffer, kTuple);
    co_return received(ec, impl_->plain->got_text(), buffer);
  }
  auto [ec, n] = co_await impl_->tls->async_read(buffer, kTuple);
  co_return received(ec, impl_->tls->got_text(), buffer);
}

asio::awaitable<boost::system::error_code> Connection::send_text(std::string_view text) {
  if (impl_->plain) co_return co_await send_on(*impl_->plain, text);
  co_return co_await send_on(*impl_->tls, text);
}

asio::awaitable<void> Connection::close(std::chrono::milliseconds grace) {
  if (impl_->plain) {
    co_await close_on(*impl_->plain, grace);
  } else {
    co_await close_on(*impl_->tls, grace);
  }
}

void Connection::abort() noexcept {
  beast::error_code ignored;
  if (impl_->plain) beast::get_lowest_layer(*impl_->plain).close(ignored);
  if (impl_->tls) beast::get_lowest_layer(*impl_->tls).close(ignored);
}

asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

asio::awaitable<void> park_until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

namespace {

// What the time limit of connect() acts on. The deadline's handler and the steps run on the
// same strand, so they never touch it at the same time.
struct Deadline {
  bool expired = false;
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;

  // Stops whatever step is under way. Closing the socket ends a pending read or write at once;
  // a cancellation request alone can fall between two reads of a composed operation (Beast's
  // handshake reads the reply piece by piece) and be lost.
  void expire() {
    expired = true;
    if (resolver != nullptr) resolver->cancel();
    beast::error_code ignored;
    if (socket != nullptr) socket->close(ignored);
  }
};

// The steps of connect(); `deadline` is told about the resolver and the socket as they come.
asio::awaitable<ConnectResult> connect_steps(std::string url, Deadline& deadline) {
  auto parsed = relay_url::parse_ws_url(url);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return failure(*error);
  const relay_url::WsUrl u = std::get<relay_url::WsUrl>(std::move(parsed));

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  deadline.resolver = &resolver;
  const std::string port = std::to_string(u.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, port, kTuple);
  deadline.resolver = nullptr;
  if (deadline.expired) co_return failure("expired");
  if (rec) co_return failure("cannot resolve " + u.host + ": " + rec.message());

  auto impl = std::make_unique<Connection::Impl>();
  websocket::response_type res;
  if (!u.tls) {
    impl->plain = std::make_unique<PlainWs>(ex);
    PlainWs& ws = *impl->plain;
    deadline.socket = &ws.next_layer();
    auto [cec, ep] = co_await asio::async_connect(ws.next_layer(), endpoints, kTuple);
    if (deadline.expired) co_return failure("expired");
    if (cec) co_return failure(cec.message());
    beast::error_code ignored;
    ws.next_layer().set_option(tcp::no_delay(true), ignored);
    prepare(ws);
    auto [hec] = co_await ws.async_handshake(res, u.host_header, u.target, kTuple);
    if (hec) co_return failure(handshake_error(hec, res));
  } else {
    impl->ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (auto error = tls::configure_client_context(impl->ssl_ctx->native_handle())) {
      co_return failure(*error);
    }
    impl->tls = std::make_unique<TlsWs>(ex, *impl->ssl_ctx);
    TlsWs& ws = *impl->tls;
    SSL* ssl_handle = ws.next_layer().native_handle();
    if (auto error = tls::configure_client_connection(ssl_handle, u.host)) {
      co_return failure(*error);
    }
    deadline.socket = &beast::get_lowest_layer(ws);
    auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, kTuple);
    if (deadline.expired) co_return failure("expired");
    if (cec) co_return failure(cec.message());
    beast::error_code ignored;
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
    auto [sec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (sec) {
      const long verify = SSL_get_verify_result(ssl_handle);
      std::string text = "TLS handshake failed: " + sec.message();
      if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
      }
      co_return failure(std::move(text));
    }
    prepare(ws);
    auto [hec] = co_await ws.async_handshake(res, u.host_header, u.target, kTuple);
    if (hec) co_return failure(handshake_error(hec, res));
  }
  deadline.socket = nullptr;
  if (deadline.expired) co_return failure("expired");
  co_return ConnectResult{Connection(std::move(impl)), {}};
}

}  // namespace

asio::awaitable<ConnectResult> connect(std::string url, std::chrono::milliseconds timeout) {
  // The timer's handler closes the socket on expiry rather than racing the steps with `||`:
  // see Deadline::expire.
  auto deadline = std::make_shared<Deadline>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (!ec) deadline->expire();
  });
  ConnectResult result;
  try {
    result = co_await connect_steps(std::move(url), *deadline);
  } catch (...) {
    deadline->resolver = nullptr;  // the steps' frame, and with it these, is gone
    deadline->socket = nullptr;
    throw;
  }
  deadline->resolver = nullptr;
  deadline->socket = nullptr;
  timer.cancel();
  if (!deadline->expired) co_return result;
  co_return failure("no WebSocket connection within " + duration_text(timeout) +
                    " (TCP connect, TLS and WebSocket handshake)");
}

}  // namespace depthscope::ws_transport
