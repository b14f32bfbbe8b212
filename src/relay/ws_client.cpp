#include "relay/ws_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "relay/relay_url.hpp"
#include "relay/ws_transport.hpp"

namespace depthscope::ws_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ws_transport::Connection;
using ws_transport::ReceiveKind;

TextFrame classify_text(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return TextFrame::NotJson;
  if (json.is_object()) {
    const auto type = json.find("type");
    if (type != json.end() && type->is_string()) {
      const auto& name = type->get_ref<const std::string&>();
      if (name == "Ping") return TextFrame::Ping;
      if (name == "Status") return TextFrame::Status;
    }
  }
  return TextFrame::Unknown;
}

std::string subscribe_request(std::string_view symbol) {
  nlohmann::ordered_json request;
  request["action"] = "subscribe";
  request["symbol"] = std::string(symbol);
  return request.dump();
}

namespace {

// Everything the task owns for its whole life.
struct Task {
  std::string symbol;
  std::string url;         // effective URL, key included
  std::string masked_url;  // the same with the key masked, for log lines
  runtime::WatchReceiver shutdown;
  l2_types::FeedSenders senders;
  std::shared_ptr<std::atomic<bool>> connected;
  std::chrono::milliseconds pause;
  spdlog::logger& log;
};

// How a live connection ended.
enum class StreamEnd { Shutdown, ReceiverGone, Lost };

// Shared by the reader and the watcher of one connection (same strand): whoever claims the end
// first sends the close frame; the other parks until the race is decided.
struct StreamState {
  bool ending = false;
  std::uint64_t last_seq = 0;
};

bool shutdown_raised(const runtime::WatchReceiver& shutdown) {
  return shutdown.borrow() || shutdown.closed();
}

// Waits for the pause; true when the shutdown signal changed first (the task then ends).
asio::awaitable<bool> pause_interrupted(Task& t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t.pause);
  auto won = co_await (t.shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return won.index() == 0;
}

// Reads frames until the connection ends or the session's receivers are gone.
asio::awaitable<StreamEnd> receive_loop(Task& t, Connection& conn, StreamState& st) {
  for (;;) {
    const ws_transport::Received item = co_await conn.read();
    // Once the watcher is closing, nothing more is processed; its result decides.
    if (st.ending) co_await ws_transport::park_until_cancelled();
    switch (item.kind) {
      case ReceiveKind::Closed:
      case ReceiveKind::EndOfStream:
        st.ending = true;
        co_return StreamEnd::Lost;
      case ReceiveKind::Error:
        st.ending = true;
        t.log.error("L2 WS error: {}", item.error.message());
        co_return StreamEnd::Lost;
      case ReceiveKind::Text: {
        const std::string_view text = item.text();
        switch (classify_text(text)) {
          case TextFrame::NotJson:
            break;
          case TextFrame::Ping:
            co_await conn.send_text(kPongText);  // a failed send is ignored
            break;
          case TextFrame::Status:
            t.log.debug("L2 WS status message: {}", text);
            break;
          case TextFrame::Unknown:
            t.log.debug("L2 WS unknown text message: {}", text);
            break;
        }
        break;
      }
      case ReceiveKind::Binary: {
        // Decoded, checked and dispatched inline: no extra coroutine frame per message.
        auto decoded = l2_types::decode_envelope(item.data);
        if (auto* error = std::get_if<std::string>(&decoded)) {
          t.log.debug("Failed to decode msgpack L2 message: {}", *error);
          break;
        }
        auto& envelope = std::get<l2_types::L2Envelope>(decoded);
        l2_types::track_sequence(envelope.seq, st.last_seq, l2_types::kWsSeqGapFormat, t.log);
        const bool gone =
            co_await l2_types::dispatch_l2_message(std::move(envelope.message), t.senders);
        if (!gone) break;
        if (st.ending) co_await ws_transport::park_until_cancelled();
        st.ending = true;
        t.log.debug("Receiver dropped, closing WS");
        co_await conn.close(ws_transport::kCloseGrace);
        co_return StreamEnd::ReceiverGone;
      }
    }
  }
}

// Waits for the shutdown signal; a change that leaves it false does not disturb the connection.
asio::awaitable<StreamEnd> watch_shutdown(Task& t, Connection& conn, StreamState& st) {
  for (;;) {
    const bool changed = co_await t.shutdown.changed();
    if (changed && !t.shutdown.borrow()) continue;
    if (st.ending) co_await ws_transport::park_until_cancelled();
    st.ending = true;
    t.log.info("L2 WS task: shutdown signal for {}, closing", t.symbol);
    co_await conn.close(ws_transport::kCloseGrace);
    co_return StreamEnd::Shutdown;
  }
}

asio::awaitable<void> run(Task t) {
  for (;;) {
    if (shutdown_raised(t.shutdown)) {
      t.log.info("L2 WS task: shutdown before connect for {}", t.symbol);
      co_return;
    }

    auto attempt = co_await (t.shutdown.changed() || ws_transport::connect(t.url));
    // The shutdown signal wins when both are ready.
    if (attempt.index() == 0 || shutdown_raised(t.shutdown)) {
      if (attempt.index() == 1) {
        auto& result = std::get<1>(attempt);
        if (result.connection) result.connection->abort();
      }
      t.log.info("L2 WS task: shutdown during connect for {}", t.symbol);
      co_return;
    }
    ws_transport::ConnectResult result = std::get<1>(std::move(attempt));

    if (!result.connection) {
      t.log.warn("L2 WS connect failed ({}): {}", t.masked_url, result.error);
    } else {
      Connection conn = std::move(*result.connection);
      const std::string request = subscribe_request(t.symbol);
      const auto ec = co_await conn.send_text(request);
      if (ec) {
        t.log.warn("L2 WS subscribe send failed: {}", ec.message());
        conn.abort();
        if (co_await pause_interrupted(t)) co_return;
        continue;
      }
      t.connected->store(true);
      t.log.info("L2 WS connected, subscribed to {}", t.symbol);

      StreamState st;  // last_seq starts at 0 on every connection
      auto ended = co_await (receive_loop(t, conn, st) || watch_shutdown(t, conn, st));
      const StreamEnd end = std::visit([](StreamEnd e) { return e; }, ended);
      conn.abort();
      if (end == StreamEnd::ReceiverGone) co_return;  // nobody reads the flag any more
      t.connected->store(false);
      if (end == StreamEnd::Shutdown) co_return;
    }

    t.log.info("L2 WS disconnected for {}, reconnecting in 5s...", t.symbol);
    if (co_await pause_interrupted(t)) co_return;
  }
}

}  // namespace

Subscription subscribe(std::string url, std::string symbol, std::optional<std::string> api_key,
                       runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds reconnect_pause) {
  auto channels = l2_types::make_feed_channels();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  std::string effective = relay_url::effective_url(url, api_key);
  std::string masked = relay_url::mask_api_key(effective);
  Task task{std::move(symbol),        std::move(effective), std::move(masked),
            std::move(shutdown),      std::move(channels.senders), connected,
            reconnect_pause,          log::get(log::kWsClient)};
  asio::co_spawn(ws_transport::task_strand(executor), run(std::move(task)), asio::detached);
  return Subscription{std::move(channels.receivers), std::move(connected)};
}

}  // namespace depthscope::ws_client
