#include "app/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "app/error.hpp"
#include "app/forwarders.hpp"
#include "broker/ibkr_client.hpp"
#include "config/settings.hpp"
#include "core/book.hpp"
#include "core/metrics.hpp"
#include "log/log.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "tui/run.hpp"

namespace depthscope::app {

namespace {

template <typename T>
tui::SharedCell<T> make_cell(T value) {
  return std::make_shared<tui::Locked<T>>(std::move(value));
}

tui::SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

tui::TuiAction run_ui(const UiRunner& ui, tui::TuiState state) {
  if (ui) return ui(std::move(state));
  return tui::run(std::move(state));
}

// Raises the session's shutdown signal (when someone still listens) and drops it, which marks
// it closed and wakes its waiters once more.
void stop_session(runtime::WatchSender& shutdown) {
  if (shutdown.has_receivers()) shutdown.send(true);
  shutdown.close();
}

// The cells of one session that every transport creates alike, made in the session driver's
// order: book, depth, metrics, trades, total volume, VWAP, company, limit up, limit down, the
// three LULD and chart flags, price history.
struct SessionCells {
  tui::SharedCell<book::L2Book> book;
  tui::SharedCount depth;
  tui::SharedCell<metrics::MetricsTracker> metrics;
  tui::SharedCell<core::TradeTape> trades;
  tui::SharedCell<double> total_volume;
  tui::SharedCell<double> vwap;
  tui::SharedCell<std::optional<core::CompanyInfo>> company;
  tui::SharedCell<double> limit_up;
  tui::SharedCell<double> limit_down;
  tui::SharedFlag luld_live;
  tui::SharedFlag luld_enabled;
  tui::SharedFlag chart_enabled;
  tui::SharedCell<core::PriceHistory> price_history;

  SessionCells(const std::string& symbol, const config::Args& args)
      : book(make_cell(book::L2Book(symbol))),
        depth(std::make_shared<std::atomic<std::size_t>>(args.depth)),
        metrics(make_cell(metrics::MetricsTracker())),
        trades(make_cell(core::TradeTape())),
        total_volume(make_cell(0.0)),
        vwap(make_cell(0.0)),
        company(make_cell(std::optional<core::CompanyInfo>())),
        limit_up(make_cell(0.0)),
        limit_down(make_cell(0.0)),
        luld_live(make_flag(false)),
        luld_enabled(make_flag(args.luld_enabled)),
        chart_enabled(make_flag(args.chart)),
        price_history(make_cell(core::PriceHistory())) {}
};

// Spawns the trade, volume and company forwarders (the depth forwarder differs by transport).
void spawn_record_forwarders(const boost::asio::any_io_executor& ex, const SessionCells& cells,
                             runtime::Receiver<core::TradeUpdate> trades,
                             runtime::Receiver<core::RtVolumeUpdate> volume,
                             runtime::Receiver<core::CompanyMessage> company) {
  using boost::asio::co_spawn;
  using boost::asio::detached;
  co_spawn(ex, forward_trades(std::move(trades), cells.price_history, cells.trades), detached);
  co_spawn(ex, forward_volume(std::move(volume), cells.total_volume, cells.vwap), detached);
  co_spawn(ex, forward_company(std::move(company), cells.company), detached);
}

// Starts the LULD feed (over WebSocket whatever the market-data transport) and its forwarder.
// It also ends with the session, so no connection of an ended session stays open.
void spawn_luld(const boost::asio::any_io_executor& ex, const SessionCells& cells,
                const std::string& symbol, const config::Args& args,
                runtime::WatchReceiver shutdown) {
  auto luld_rx = luld::subscribe(args.luld_ws_url, symbol, cells.luld_live, cells.luld_enabled,
                                 args.api_key, std::move(shutdown), ex);
  boost::asio::co_spawn(ex, forward_luld(std::move(luld_rx), cells.limit_up, cells.limit_down),
                        boost::asio::detached);
}

// The UI's state: the session's cells plus the three plain copies, the depth feed's connected
// flag and the depth status cell.
tui::TuiState make_tui_state(const SessionCells& cells, const config::Args& args,
                             std::string api_key, tui::SharedFlag connected,
                             tui::SharedCell<std::string> depth_status) {
  tui::TuiState state;
  state.host = args.host;
  state.port = args.port;
  state.api_key = std::move(api_key);
  state.book = cells.book;
  state.metrics = cells.metrics;
  state.depth = cells.depth;
  // A negative row count widens to a huge limit, as a sign-extended size would.
  state.max_depth = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(args.ibkr_rows));
  state.connected = std::move(connected);
  state.trades = cells.trades;
  state.price_history = cells.price_history;
  state.total_volume = cells.total_volume;
  state.vwap = cells.vwap;
  state.company = cells.company;
  state.limit_up = cells.limit_up;
  state.limit_down = cells.limit_down;
  state.luld_live = cells.luld_live;
  state.luld_enabled = cells.luld_enabled;
  state.chart_enabled = cells.chart_enabled;
  state.depth_status = std::move(depth_status);
  return state;
}

// Runs the UI, then raises and drops the shutdown signal whatever the UI did, and returns its
// action or rethrows its error.
tui::TuiAction run_ui_then_stop(const UiRunner& ui, tui::TuiState state,
                                runtime::WatchSender& shutdown) {
  std::optional<tui::TuiAction> action;
  std::exception_ptr error;
  try {
    action = run_ui(ui, std::move(state));
  } catch (...) {
    error = std::current_exception();
  }
  stop_session(shutdown);
  if (error) std::rethrow_exception(error);
  return std::move(*action);
}

// One relay session; `subscribe(shutdown_rx)` starts the relay feed and returns its
// subscription (receivers and connected flag). WebSocket and QUIC sessions differ only there.
template <typename Subscribe>
tui::TuiAction run_relay_session(const std::string& symbol, const config::Args& args,
                                 runtime::IoRuntime& rt, const UiRunner& ui,
                                 Subscribe&& subscribe) {
  auto ex = rt.executor();
  SessionCells cells(symbol, args);
  auto [shutdown, shutdown_rx] = runtime::make_watch(false);

  // The relay feed; it ends when it sees the shutdown signal.
  auto feed = subscribe(shutdown_rx);

  boost::asio::co_spawn(ex, forward_depth(std::move(feed.receivers.depth), cells.book),
                        boost::asio::detached);
  spawn_record_forwarders(ex, cells, std::move(feed.receivers.trade),
                          std::move(feed.receivers.volume), std::move(feed.receivers.company));

  auto depth_status = make_cell(std::string());
  boost::asio::co_spawn(ex, forward_status(std::move(feed.receivers.status), depth_status),
                        boost::asio::detached);

  spawn_luld(ex, cells, symbol, args, shutdown_rx);

  tui::TuiState state = make_tui_state(cells, args, args.api_key.value_or(""), feed.connected,
                                       std::move(depth_status));
  // Our own receiver must not keep the signal "listened to" once the feeds have ended.
  { auto drop = std::move(shutdown_rx); }
  return run_ui_then_stop(ui, std::move(state), shutdown);
}

}  // namespace

tui::TuiAction run_symbol_remote(const std::string& url, const std::string& symbol,
                                 const config::Args& args, runtime::IoRuntime& rt,
                                 const UiRunner& ui) {
  return run_relay_session(symbol, args, rt, ui, [&](runtime::WatchReceiver shutdown) {
    return ws_client::subscribe(url, symbol, args.api_key, std::move(shutdown), rt.executor());
  });
}

tui::TuiAction run_symbol_quic(const std::string& url, const std::string& symbol,
                               const config::Args& args, runtime::IoRuntime& rt,
                               const UiRunner& ui) {
  return run_relay_session(symbol, args, rt, ui, [&](runtime::WatchReceiver shutdown) {
    return quic_client::subscribe(url, symbol, args.api_key, std::move(shutdown), rt.executor());
  });
}

tui::TuiAction run_symbol_direct(const config::Args& args, const std::string& symbol,
                                 runtime::IoRuntime& rt, const UiRunner& ui) {
  auto ex = rt.executor();
  SessionCells cells(symbol, args);
  auto [shutdown, shutdown_rx] = runtime::make_watch(false);

  // Connecting (with client-id fallback) has no time limit of its own; the main thread waits
  // for it without touching signals, so Ctrl-C still ends the program at once.
  ibkr_client::BrokerSettings broker{args.host, args.port, args.client_id, args.ibkr_rows};
  ibkr_client::DirectSubscription feed;
  try {
    feed = boost::asio::co_spawn(ex, ibkr_client::subscribe(symbol, std::move(broker), shutdown_rx),
                                 boost::asio::use_future)
               .get();
  } catch (const std::exception& e) {
    // The UI never starts; main prints the broker client's text.
    throw AppError(e.what());
  }

  // The broker's depth rows form a positional list per side.
  boost::asio::co_spawn(ex, forward_depth_list(std::move(feed.depth), cells.book),
                        boost::asio::detached);
  spawn_record_forwarders(ex, cells, std::move(feed.trades), std::move(feed.volume),
                          std::move(feed.company));
  spawn_luld(ex, cells, symbol, args, shutdown_rx);

  // Nothing reports a depth status in direct mode, and the relay's API key has no use here.
  auto depth_status = make_cell(std::string());
  tui::TuiState state =
      make_tui_state(cells, args, std::string(), feed.connected, std::move(depth_status));
  { auto drop = std::move(shutdown_rx); }
  // Once the UI is done the keeper closes the connection. Waiting for that (briefly: it is a
  // local close) means the gateway sees this client id free before the next session asks for
  // it, instead of a needless fallback to the next id.
  struct AwaitRelease {
    std::shared_future<void> released;
    ~AwaitRelease() {
      if (released.valid()) released.wait_for(std::chrono::seconds(2));
    }
  } await_release{feed.released};
  return run_ui_then_stop(ui, std::move(state), shutdown);
}

void run_session_loop(config::Args& args, std::string symbol, const std::string& transport,
                      const std::string& ws_url, const std::string& quic_url,
                      runtime::IoRuntime& rt, const UiRunner& ui) {
  auto& logger = log::get(log::kApp);
  for (;;) {
    tui::TuiAction action;
    if (transport == "direct") {
      action = run_symbol_direct(args, symbol, rt, ui);
    } else if (transport == "quic") {
      action = run_symbol_quic(quic_url, symbol, args, rt, ui);
    } else {
      action = run_symbol_remote(ws_url, symbol, args, rt, ui);
    }

    if (action.is<tui::TuiAction::Quit>()) return;
    if (const auto* change = std::get_if<tui::TuiAction::ChangeSymbol>(&action.value)) {
      logger.info("Switching symbol: {} -> {}", symbol, change->symbol);
      symbol = change->symbol;
      continue;
    }
    // Settings were saved: merge the file again and restart the same symbol.
    config::SavedSettings::load().apply_to(args);
    logger.info("Settings reloaded");
  }
}

}  // namespace depthscope::app
