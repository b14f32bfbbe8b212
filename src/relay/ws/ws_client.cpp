#include "relay/ws/ws_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "relay/control_text.hpp"
#include "relay/feed_task.hpp"
#include "relay/relay_url.hpp"
#include "relay/wire/l2_codec.hpp"
#include "relay/ws/ws_subscribe.hpp"
#include "relay/ws/ws_transport.hpp"
#include "runtime/task.hpp"

namespace depthscope::ws_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using feed_task::Next;
using runtime::park_until_cancelled;
using runtime::shutdown_raised;
using ws_transport::Connection;
using ws_transport::ReceiveKind;

std::string subscribe_request(std::string_view symbol) {
  return control_text::ws_subscribe_request(symbol);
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
  std::chrono::milliseconds handshake_timeout;
  spdlog::logger& log;
  std::shared_ptr<const tls::CaBundle> trust{};  // read once, at the task's start
  core::SharedTime retry_at{};                   // the next attempt's time while pausing

  // The task's steps in the reconnect loop (feed_task::Steps).
  asio::awaitable<Next> attempt();
  Next failed(const std::exception* e);
  asio::awaitable<bool> reconnect();
};

// How a live connection ended.
enum class StreamEnd { Shutdown, ReceiverGone, Lost };

// Shared by the reader and the watcher of one connection (same strand): whoever claims the end
// first sends the close frame; the other parks until the race is decided.
struct StreamState {
  bool ending = false;
  std::uint64_t last_seq = 0;
};

// Waits for the pause; true when the shutdown signal changed first (the task then ends).
asio::awaitable<bool> pause_interrupted(Task& t) {
  return feed_task::pause_before_retry(t.retry_at, t.shutdown, t.pause);
}

// Reads frames until the connection ends or the session's receivers are gone.
asio::awaitable<StreamEnd> receive_loop(Task& t, Connection& conn, StreamState& st) {
  for (;;) {
    // Frames already buffered are taken without suspending; read() waits for the socket.
    ws_transport::Received item;
    if (auto polled = conn.poll()) {
      item = *polled;
    } else {
      item = co_await conn.read();
    }
    // Once the watcher is closing, nothing more is processed; its result decides.
    if (st.ending) co_await park_until_cancelled();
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
            if (t.log.should_log(log::Level::debug)) {
              static log::RateLimit limit;
              limit.log(t.log, log::Level::debug, "L2 WS status message: {}", log::net_text(text));
            }
            break;
          case TextFrame::Unknown:
            if (t.log.should_log(log::Level::debug)) {
              static log::RateLimit limit;
              limit.log(t.log, log::Level::debug, "L2 WS unknown text message: {}",
                        log::net_text(text));
            }
            break;
          case TextFrame::TooLarge: {
            static log::RateLimit limit;
            limit.log(t.log, log::Level::debug, "L2 WS text message of {} bytes dropped: too large",
                      text.size());
            break;
          }
          case TextFrame::TooDeep: {
            static log::RateLimit limit;
            limit.log(t.log, log::Level::debug,
                      "L2 WS text message of {} bytes dropped: nested too deeply", text.size());
            break;
          }
        }
        break;
      }
      case ReceiveKind::Binary: {
        // Decoded, checked and dispatched inline: no extra coroutine frame per message.
        auto decoded = l2_types::decode_envelope(item.data);
        if (!decoded) {
          if (t.log.should_log(log::Level::debug)) {
            static log::RateLimit limit;
            limit.log(t.log, log::Level::debug, "Failed to decode msgpack L2 message: {}",
                      log::net_text(decoded.error()));
          }
          break;
        }
        auto& envelope = *decoded;
        static log::RateLimit gap_limit;
        l2_types::track_sequence(envelope.seq, st.last_seq, l2_types::kWsSeqGapFormat, t.log,
                                 gap_limit);
        std::size_t sent = 0;
        bool gone = false;
        if (!l2_types::try_dispatch_l2_message(envelope.message, t.senders, sent, gone)) {
          gone = co_await l2_types::dispatch_l2_message_rest(std::move(envelope.message), t.senders,
                                                             sent);
        }
        if (!gone) break;
        if (st.ending) co_await park_until_cancelled();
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
    if (st.ending) co_await park_until_cancelled();
    st.ending = true;
    t.log.info("L2 WS task: shutdown signal for {}, closing", t.symbol);
    co_await conn.close(ws_transport::kCloseGrace);
    co_return StreamEnd::Shutdown;
  }
}

// One pass of the loop: check the signal, connect, subscribe and stream until the connection
// ends.
asio::awaitable<Next> connect_and_stream(Task& t) {
  if (shutdown_raised(t.shutdown)) {
    t.log.info("L2 WS task: shutdown before connect for {}", t.symbol);
    co_return Next::End;
  }

  ws_subscribe::Opened opened =
      co_await ws_subscribe::open(t.url, t.handshake_timeout, t.trust, t.shutdown, t.symbol);
  switch (opened.outcome) {
    case ws_subscribe::Opening::Interrupted:
      t.log.info("L2 WS task: shutdown during connect for {}", t.symbol);
      co_return Next::End;
    case ws_subscribe::Opening::ConnectFailed:
      t.log.warn("L2 WS connect failed ({}): {}", t.masked_url, opened.error);
      co_return Next::Reconnect;
    case ws_subscribe::Opening::SendFailed:
      t.log.warn("L2 WS subscribe send failed: {}", opened.error);
      opened.conn->abort();
      if (co_await pause_interrupted(t)) co_return Next::End;
      co_return Next::StartOver;
    case ws_subscribe::Opening::Subscribed:
      break;
  }
  Connection& conn = *opened.conn;
  t.connected->store(true);
  t.log.info("L2 WS connected, subscribed to {}", t.symbol);

  StreamState st;  // last_seq starts at 0 on every connection
  // Records of one burst of input reach the consumers together: they are woken when the
  // connection has nothing more buffered, not once per record.
  std::optional<l2_types::DeferredWakeups> deferral(std::in_place, t.senders);
  conn.on_input_drained([&t] { t.senders.publish(); });
  auto ended = co_await (receive_loop(t, conn, st) || watch_shutdown(t, conn, st));
  deferral.reset();
  const StreamEnd end = std::visit([](StreamEnd e) { return e; }, ended);
  conn.abort();
  if (end == StreamEnd::ReceiverGone) co_return Next::End;  // nobody reads the flag any more
  t.connected->store(false);
  if (end == StreamEnd::Shutdown) co_return Next::End;
  co_return Next::Reconnect;
}

asio::awaitable<Next> Task::attempt() { return connect_and_stream(*this); }

// Whatever escapes one attempt (a subscribe text that cannot be built, memory exhaustion) is
// logged and handled like a lost connection.
Next Task::failed(const std::exception* e) {
  log.error("L2 WS task failed: {}", log::net_text(e ? e->what() : "unknown exception"));
  connected->store(false);
  return Next::Reconnect;
}

asio::awaitable<bool> Task::reconnect() {
  log.info("L2 WS disconnected for {}, reconnecting in 5s...", symbol);
  return pause_interrupted(*this);
}

asio::awaitable<void> run(Task t) {
  t.trust = ws_transport::trust_for(t.url, t.log);
  co_await feed_task::run(t);
}

}  // namespace

Subscription subscribe(std::string url, std::string symbol, std::optional<std::string> api_key,
                       runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
                       std::chrono::milliseconds reconnect_pause,
                       std::chrono::milliseconds handshake_timeout) {
  auto channels = l2_types::make_feed_channels();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  std::string effective = relay_url::effective_url(url, api_key);
  std::string masked = relay_url::mask_api_key(effective);
  Task task{std::move(symbol),   std::move(effective),        std::move(masked),
            std::move(shutdown), std::move(channels.senders), connected,
            reconnect_pause,     handshake_timeout,           log::get(log::kWsClient)};
  Subscription sub{std::move(channels.receivers), std::move(connected)};
  task.retry_at = sub.retry_at;
  asio::co_spawn(runtime::task_strand(executor), run(std::move(task)), asio::detached);
  return sub;
}

}  // namespace depthscope::ws_client
