#include "broker/ibkr_client.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "log/log.hpp"

namespace depthscope::ibkr_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string reconnect_countdown_text(std::chrono::seconds remaining) {
  return fmt::format("Broker connection lost; reconnecting in {} s", remaining.count());
}

namespace {

using Clock = std::chrono::steady_clock;

// Sends the session's one company message; a receiver that is gone drops it silently.
asio::awaitable<void> company_task(ibkr::ClientRef client, std::string symbol,
                                   runtime::Sender<core::CompanyMessage> tx,
                                   ibkr::SharedStatus status) {
  try {
    core::CompanyMessage info =
        co_await ibkr::fetch_company_info(client, symbol, std::move(status));
    client.reset();
    co_await tx.send(std::move(info));
  } catch (const std::exception& e) {
    log::get(log::kIbkrClient)
        .error("Company information task for {} failed: {}", symbol, log::net_text(e.what()));
  } catch (...) {
    log::get(log::kIbkrClient).error("Company information task for {} failed", symbol);
  }
}

// Returns once the shutdown value is true or its sender is gone. A change that leaves the value
// false is not a shutdown.
asio::awaitable<void> shutdown_raised(runtime::WatchReceiver& shutdown) {
  while (!shutdown.borrow() && !shutdown.closed()) {
    const bool changed = co_await shutdown.changed();
    if (!changed) break;
  }
  co_return;
}

// Everything the supervisor keeps for the whole session: the channel senders every connection's
// feeds send on (so that the channels outlive each connection), the flag and the settings.
struct Supervisor {
  asio::any_io_executor feeds_executor;
  std::string symbol;
  BrokerSettings settings;
  runtime::WatchReceiver shutdown;
  runtime::Sender<core::DepthUpdate> depth;
  runtime::Sender<core::TradeUpdate> trades;
  runtime::Sender<core::RtVolumeUpdate> volume;
  runtime::Sender<core::CompanyMessage> company;
  ibkr::SharedStatus status;  // may be null
  ibkr::SharedFlag connected;
  std::shared_ptr<std::promise<void>> released;
  core::SharedTime retry_at;  // the next attempt's time while pausing
  std::shared_ptr<std::atomic<std::int32_t>> client_id;  // of the connection in use
};

// The one place the supervisor writes the status line from: the connection-level text, shown
// before the feeds' own texts; an empty text clears it.
void report_status(Supervisor& s, std::string text) {
  if (!s.status) return;
  if (text.empty()) {
    s.status->clear_connection();
  } else {
    s.status->set_connection(std::move(text));
  }
}

enum class ConnectionEnd { Shutdown, Dropped };

// Closes (nothing is ever sent on it) once the depth task of one connection has ended.
using TaskEnded = runtime::Receiver<bool>;

// Starts every feed on `client`, in the order depth, trades, RT Volume, company information.
TaskEnded start_feeds(Supervisor& s, const ibkr::ClientRef& client) {
  s.client_id->store(client->client_id(), std::memory_order_relaxed);
  // What the connection says about itself (offline, farms) goes to the status line.
  ibkr::watch_connection(*client, s.symbol, s.status);
  auto [depth_done_tx, depth_done_rx] = runtime::make_channel<bool>(1);
  ibkr::start_depth_task(s.feeds_executor, client, s.symbol, s.settings.ibkr_rows, s.depth,
                         s.connected, s.status,
                         [done = std::move(depth_done_tx)]() mutable { done.close(); });
  ibkr::start_trade_task(s.feeds_executor, client, s.symbol, s.trades, s.status);
  ibkr::start_rtvolume_task(s.feeds_executor, client, s.symbol, s.volume, s.status);
  asio::co_spawn(s.feeds_executor, company_task(client, s.symbol, s.company, s.status),
                 asio::detached);
  return std::move(depth_done_rx);
}

// Waits for the shutdown signal or the end of the connection whose feeds run. On shutdown
// closes the connection; on a drop waits for the depth task to end and then empties the book,
// in order behind the rows that task queued.
asio::awaitable<ConnectionEnd> serve(Supervisor& s, ibkr::ClientRef client,
                                     TaskEnded depth_done) {
  auto& log = log::get(log::kIbkrClient);
  auto won = co_await (shutdown_raised(s.shutdown) || client->wait_closed());
  if (won.index() == 0) {
    s.connected->store(false);
    co_await client->disconnect_and_wait();
    co_return ConnectionEnd::Shutdown;
  }
  s.connected->store(false);
  const std::string reason = client->close_reason();
  log.warn("IBKR connection lost for {} ({}); reconnecting", s.symbol,
           log::net_text(reason.empty() ? std::string("closed") : reason));
  client.reset();
  // The depth stream ended with the connection; once its task is gone no old row can follow.
  co_await depth_done.recv();
  // The feeds' failures that the drop itself caused (a lookup cut off) are the connection's
  // matter, which the countdown now shows.
  if (s.status) s.status->clear_notes_and_streams();
  core::DepthUpdate reset;
  reset.operation = core::DepthOperation::Reset;
  co_await s.depth.send(std::move(reset));
  co_return ConnectionEnd::Dropped;
}

// Waits `pause` while the status line counts down the seconds left; true when the shutdown
// signal came first.
asio::awaitable<bool> count_down(Supervisor& s, std::chrono::milliseconds pause) {
  const Clock::time_point deadline = Clock::now() + pause;
  const core::PauseMark mark(s.retry_at, pause);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    const auto shown = std::chrono::ceil<std::chrono::seconds>(left);
    report_status(s, reconnect_countdown_text(shown));
    // Until the number shown changes.
    timer.expires_at(deadline - (shown - std::chrono::seconds(1)));
    auto won = co_await (shutdown_raised(s.shutdown) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (won.index() == 0) co_return true;
  }
}

// One connection (with the client-id fallback) or its failure. Whatever fails comes back as a
// value: `||` waits for the first branch that succeeds, so a throwing attempt would wait for
// the shutdown signal.
asio::awaitable<tws::ConnectResult> connect_attempt(Supervisor& s) {
  try {
    co_return co_await ibkr::connect(s.settings.host, s.settings.port, s.settings.client_id,
                                     s.settings.connection);
  } catch (const std::exception& e) {
    co_return tws::ConnectError(e.what());
  }
}

// Connects with the client-id fallback after the pauses of the schedule (none before the first
// attempt when `at_once`); nothing when the shutdown signal came first.
asio::awaitable<ibkr::ClientRef> reconnect(Supervisor& s, bool at_once) {
  auto& log = log::get(log::kIbkrClient);
  const auto& pauses = s.settings.reconnect_pauses;
  for (std::size_t round = 0;; ++round) {
    if (!at_once || round > 0) {
      const std::size_t step = at_once ? round - 1 : round;
      const auto pause =
          pauses.empty() ? std::chrono::milliseconds(0) : pauses[std::min(step, pauses.size() - 1)];
      if (co_await count_down(s, pause)) co_return nullptr;
      report_status(s, kReconnectingText);
    }
    auto attempt = co_await (shutdown_raised(s.shutdown) || connect_attempt(s));
    if (attempt.index() == 0) co_return nullptr;
    tws::ConnectResult& outcome = std::get<1>(attempt);
    if (outcome) {
      // The notes and failures of the connection that is gone no longer hold.
      if (s.status) s.status->clear_notes_and_streams();
      report_status(s, std::string());
      co_return std::move(*outcome);
    }
    log.warn("Reconnecting to IBKR for {} failed: {}", s.symbol, log::net_text(outcome.error()));
  }
}

// Keeps the session connected until its shutdown signal, then closes the connection, releases
// the senders (which closes the session's channels once the feeds have ended too) and logs the
// release.
// `client`, when given, is connected and its feeds are running (`depth_done` is theirs).
asio::awaitable<void> supervise(Supervisor s, ibkr::ClientRef client, TaskEnded depth_done) {
  auto& log = log::get(log::kIbkrClient);
  try {
    bool at_once = true;  // the background first connection tries before any pause
    for (;;) {
      if (!client) {
        client = co_await reconnect(s, at_once);
        if (!client) break;
        depth_done = start_feeds(s, client);
      }
      if (co_await serve(s, std::move(client), std::move(depth_done)) == ConnectionEnd::Shutdown) {
        break;
      }
      client.reset();
      at_once = false;
    }
  } catch (const std::exception& e) {
    log.error("IBKR connection supervisor for {} failed: {}", s.symbol, log::net_text(e.what()));
  } catch (...) {
    log.error("IBKR connection supervisor for {} failed", s.symbol);
  }
  s.connected->store(false);
  if (client) client->disconnect();
  client.reset();
  log.info("IBKR direct connection released for {}", s.symbol);
  s.released->set_value();
}

}  // namespace

asio::awaitable<core::Result<DirectSubscription>> subscribe(std::string symbol,
                                                            BrokerSettings settings,
                                                            runtime::WatchReceiver shutdown,
                                                            ibkr::SharedStatus status,
                                                            bool connect_first) {
  auto executor = co_await asio::this_coro::executor;
  ibkr::ClientRef client;
  if (connect_first) {
    tws::ConnectResult connected = co_await ibkr::connect(settings.host, settings.port,
                                                          settings.client_id, settings.connection);
    if (!connected) co_return core::fail(connected.error());
    client = std::move(*connected);
  }

  DirectSubscription sub;
  auto [depth_tx, depth_rx] = runtime::make_channel<core::DepthUpdate>(ibkr::kDepthCapacity);
  auto [trade_tx, trade_rx] = runtime::make_channel<core::TradeUpdate>(ibkr::kTradeCapacity);
  auto [volume_tx, volume_rx] =
      runtime::make_channel<core::RtVolumeUpdate>(ibkr::kVolumeCapacity);
  auto [company_tx, company_rx] =
      runtime::make_channel<core::CompanyMessage>(ibkr::kCompanyCapacity);
  sub.depth = std::move(depth_rx);
  sub.connected = std::make_shared<std::atomic<bool>>(connect_first);
  sub.trades = std::move(trade_rx);
  sub.volume = std::move(volume_rx);
  sub.company = std::move(company_rx);
  auto released = std::make_shared<std::promise<void>>();
  sub.released = released->get_future().share();
  sub.client_id->store(settings.client_id, std::memory_order_relaxed);

  Supervisor s{executor,
               std::move(symbol),
               std::move(settings),
               std::move(shutdown),
               std::move(depth_tx),
               std::move(trade_tx),
               std::move(volume_tx),
               std::move(company_tx),
               std::move(status),
               sub.connected,
               std::move(released),
               sub.retry_at,
               sub.client_id};
  TaskEnded depth_done;
  if (client) depth_done = start_feeds(s, client);
  // On a strand: it waits for the shutdown signal and the connection (or a timer) at once.
  asio::co_spawn(asio::make_strand(executor),
                 supervise(std::move(s), std::move(client), std::move(depth_done)),
                 asio::detached);
  co_return sub;
}

}  // namespace depthscope::ibkr_client
