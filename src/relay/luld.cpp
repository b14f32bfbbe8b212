/*
 * Keeps one LULD subscription running as a coroutine that feed_task::run drives pass by pass. A
 * pass idles while the enabled flag is off; otherwise it connects, subscribes and races a reader
 * against a watcher over the same connection. The reader classifies text frames with parse_message
 * and sends bands into the channel, while the watcher looks for shutdown and switch-off. Whichever
 * claims the shared end flag first decides how the stream ended, and that result becomes the
 * loop's next step.
 */
#include "relay/luld.hpp"

#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "relay/control_text.hpp"
#include "relay/feed_task.hpp"
#include "relay/relay_url.hpp"
#include "relay/ws/ws_subscribe.hpp"
#include "relay/ws/ws_transport.hpp"
#include "runtime/task.hpp"

namespace depthscope::luld {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using feed_task::Next;
using runtime::park_until_cancelled;
using runtime::shutdown_raised;
using ws_transport::Connection;
using ws_transport::ReceiveKind;

Message parse_message(std::string_view text) {
  const control_text::Scan scan = control_text::scan(text);
  Message m;
  switch (scan.outcome) {
    case control_text::Outcome::NotJson:
      // The kind is still Ignored here, so text that is not JSON is dropped without a log line.
      return m;
    case control_text::Outcome::TooLarge:
      m.kind = MessageKind::TooLarge;
      return m;
    case control_text::Outcome::TooDeep:
      m.kind = MessageKind::TooDeep;
      return m;
    case control_text::Outcome::Json:
      break;
  }
  if (scan.type == control_text::Type::Ping) {
    m.kind = MessageKind::Ping;
  } else if (scan.type == control_text::Type::Luld && scan.has_data) {
    m.kind = MessageKind::Band;
    // A limit that is absent or not a number becomes 0.0: data {"limit_up":10.5} gives 10.5 and
    // 0.0, and a data member that is no object still yields a band, with both limits 0.0.
    m.band.limit_up = scan.limit_up.value_or(0.0);
    m.band.limit_down = scan.limit_down.value_or(0.0);
  }
  return m;
}

std::string subscribe_request(std::string_view symbol) {
  return control_text::ws_subscribe_request(symbol);
}

namespace {

// An aggregate that subscribe() fills by position, so the field order must match the initializer
// there; trust comes last because run() sets it later.
struct Task {
  std::string symbol;
  std::string url;
  std::string masked_url;
  std::shared_ptr<std::atomic<bool>> live;
  std::shared_ptr<std::atomic<bool>> enabled;
  runtime::WatchReceiver shutdown;
  runtime::Sender<core::LuldUpdate> tx;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds poll;
  std::chrono::milliseconds handshake_timeout;
  spdlog::logger& log;
  std::shared_ptr<const tls::CaBundle> trust{};  // read once, at the task's start

  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  bool is_enabled() const { return enabled->load(std::memory_order_relaxed); }
  void set_live(bool value) { live->store(value, std::memory_order_relaxed); }

  // The task's steps in the reconnect loop (feed_task::Steps).
  asio::awaitable<Next> attempt();
  Next failed(const std::exception* e);
  asio::awaitable<bool> reconnect();
};

// How a live connection ended.
enum class StreamEnd { Shutdown, Disabled, ReceiverGone, Lost };

// Shared by the reader and the watcher of one connection (same strand): whoever claims the end
// first closes the connection; the other parks until the race is decided.
struct StreamState {
  // A plain bool works because both coroutines share a strand and no co_await lies between testing
  // it and setting it.
  bool ending = false;
};

// Waits for `duration`; true when the shutdown signal was raised or closed first. A change that
// leaves it false only cuts the wait short.
asio::awaitable<bool> sleep_interrupted(Task& t, std::chrono::milliseconds duration) {
  const bool changed = co_await runtime::sleep_or_changed(t.shutdown, duration);
  const bool raised = changed && shutdown_raised(t.shutdown);
  co_return raised;
}

// The flag is tested only between reads, so on a silent connection it is watch() that notices a
// switch-off.
asio::awaitable<StreamEnd> receive_loop(Task& t, Connection& conn, StreamState& st) {
  for (;;) {
    if (!t.is_enabled()) {
      // The line was switched off: close and go idle.
      if (st.ending) co_await park_until_cancelled();
      // Claimed before the close, which suspends: the watcher may run meanwhile and must find the
      // end already taken.
      st.ending = true;
      co_await conn.close(ws_transport::kCloseGrace);
      co_return StreamEnd::Disabled;
    }
    const ws_transport::Received item = co_await conn.read();
    // The read may have finished because the watcher is closing the connection. Returning Lost
    // then could win the race and turn a shutdown into a reconnect.
    if (st.ending) co_await park_until_cancelled();
    switch (item.kind) {
      case ReceiveKind::Closed:
      case ReceiveKind::EndOfStream:
        st.ending = true;
        co_return StreamEnd::Lost;
      case ReceiveKind::Error:
        st.ending = true;
        t.log.error("LULD WS error: {}", item.error.message());
        co_return StreamEnd::Lost;
      case ReceiveKind::Binary:
        break;
      case ReceiveKind::Text: {
        const Message m = parse_message(item.text());
        if (m.kind == MessageKind::Band) {
          // A full channel suspends the reader here, so no further frames are read until the
          // consumer makes room; the watcher keeps running.
          const bool sent = co_await t.tx.send(m.band);
          if (!sent) {
            // The send suspended, so the watcher may have claimed the end since the check after
            // the read.
            if (st.ending) co_await park_until_cancelled();
            st.ending = true;
            t.log.debug("LULD receiver dropped");
            co_return StreamEnd::ReceiverGone;
          }
        } else if (m.kind == MessageKind::Ping) {
          co_await conn.send_text(kPongText);  // a failed send is ignored
        } else if (m.kind == MessageKind::TooLarge) {
          static log::RateLimit limit;
          limit.log(t.log, log::Level::debug, "LULD WS text message of {} bytes dropped: too large",
                    item.data.size());
        } else if (m.kind == MessageKind::TooDeep) {
          static log::RateLimit limit;
          limit.log(t.log, log::Level::debug,
                    "LULD WS text message of {} bytes dropped: nested too deeply",
                    item.data.size());
        }
        break;
      }
    }
  }
}

// Looks at the shutdown signal as it changes and at `luld_enabled` once per poll interval.
asio::awaitable<StreamEnd> watch(Task& t, Connection& conn, StreamState& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(t.poll);
    // The first to complete cancels the other. Index 0 is a signal change, index 1 the timer,
    // whose error code arrives as a value instead of an exception.
    auto won =
        co_await (t.shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    StreamEnd end;
    if (won.index() == 0) {
      // A change that leaves the signal false starts a fresh poll interval.
      if (!shutdown_raised(t.shutdown)) continue;
      end = StreamEnd::Shutdown;
    } else {
      if (t.is_enabled()) continue;
      end = StreamEnd::Disabled;
    }
    if (st.ending) co_await park_until_cancelled();
    st.ending = true;
    co_await conn.close(ws_transport::kCloseGrace);
    co_return end;
  }
}

// One pass of the loop: idle while the line is off, else connect, subscribe and stream until
// the connection ends.
asio::awaitable<Next> connect_and_stream(Task& t) {
  if (shutdown_raised(t.shutdown)) co_return Next::End;
  if (!t.is_enabled()) {
    // Idle: no connection while the line is off.
    t.set_live(false);
    // StartOver bypasses reconnect(), so idling adds no second pause and no "disconnected" line.
    if (co_await sleep_interrupted(t, t.poll)) co_return Next::End;
    co_return Next::StartOver;
  }

  ws_subscribe::Opened opened =
      co_await ws_subscribe::open(t.url, t.handshake_timeout, t.trust, t.shutdown, t.symbol);
  switch (opened.outcome) {
    case ws_subscribe::Opening::Interrupted:
      if (shutdown_raised(t.shutdown)) co_return Next::End;
      co_return Next::StartOver;  // a change that left the signal false
    case ws_subscribe::Opening::ConnectFailed:
      t.log.warn("LULD WS connect failed ({}): {}", t.masked_url, opened.error);
      co_return Next::Reconnect;
    case ws_subscribe::Opening::SendFailed:
      t.log.warn("LULD WS subscribe send failed: {}", opened.error);
      // This case takes its pause here, hence StartOver; Reconnect would pause a second time.
      opened.conn->abort();
      if (co_await sleep_interrupted(t, t.pause)) co_return Next::End;
      co_return Next::StartOver;
    case ws_subscribe::Opening::Subscribed:
      break;
  }
  // Refers into `opened`, which must outlive the race below.
  Connection& conn = *opened.conn;
  t.set_live(true);
  t.log.info("LULD WS connected, subscribed to {}", t.symbol);

  StreamState st;
  // The operator returns only after the cancelled loser has finished too, so neither coroutine can
  // still touch conn or st afterwards. This cancellation is also what releases a parked one.
  auto ended = co_await (receive_loop(t, conn, st) || watch(t, conn, st));
  const StreamEnd end = std::visit([](StreamEnd e) { return e; }, ended);
  conn.abort();
  t.set_live(false);
  // Disabled goes through Reconnect as well; reconnect() sees the flag off and returns at once,
  // and the next pass idles.
  if (end == StreamEnd::Shutdown || end == StreamEnd::ReceiverGone) co_return Next::End;
  co_return Next::Reconnect;
}

asio::awaitable<Next> Task::attempt() { return connect_and_stream(*this); }

// Whatever escapes one pass (a subscribe text that cannot be built, memory exhaustion) is
// logged and handled like a lost connection.
Next Task::failed(const std::exception* e) {
  log.error("LULD WS task failed: {}", log::net_text(e ? e->what() : "unknown exception"));
  // An exception skips the reset at the end of the pass, so the live flag is lowered here.
  set_live(false);
  return Next::Reconnect;
}

asio::awaitable<bool> Task::reconnect() {
  if (!is_enabled()) co_return false;  // switched off: idle without a log line
  log.info("LULD WS disconnected, reconnecting in 5s...");
  co_return co_await sleep_interrupted(*this, pause);
}

// The task is taken by value: the coroutine frame owns it for as long as the loop and its steps
// refer to it.
asio::awaitable<void> run(Task t) {
  t.trust = ws_transport::trust_for(t.url, t.log);
  co_await feed_task::run(t);
}

}  // namespace

runtime::Receiver<core::LuldUpdate> subscribe(
    std::string url, std::string symbol, std::shared_ptr<std::atomic<bool>> luld_live,
    std::shared_ptr<std::atomic<bool>> luld_enabled, std::optional<std::string> api_key,
    runtime::WatchReceiver shutdown, boost::asio::any_io_executor executor,
    std::chrono::milliseconds reconnect_pause, std::chrono::milliseconds poll_interval,
    std::chrono::milliseconds handshake_timeout) {
  auto [tx, rx] = runtime::make_channel<core::LuldUpdate>(kChannelCapacity);
  std::string effective = relay_url::effective_url(url, api_key);
  // Log lines show this masked form, since the effective url can carry the API key.
  std::string masked = relay_url::mask_api_key(effective);
  Task task{std::move(symbol),    std::move(effective),    std::move(masked),
            std::move(luld_live), std::move(luld_enabled), std::move(shutdown),
            std::move(tx),        reconnect_pause,         poll_interval,
            handshake_timeout,    log::get(log::kLuld)};
  // The strand serializes the reader and the watcher, which StreamState relies on.
  asio::co_spawn(runtime::task_strand(executor), run(std::move(task)), asio::detached);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

}  // namespace depthscope::luld
