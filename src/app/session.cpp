#include "app/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "app/error.hpp"
#include "app/forwarders.hpp"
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

// One relay session; `subscribe(shutdown_rx)` starts the relay feed and returns its
// subscription (receivers and connected flag). WebSocket and QUIC sessions differ only there.
template <typename Subscribe>
tui::TuiAction run_relay_session(const std::string& symbol, const config::Args& args,
                                 runtime::IoRuntime& rt, const UiRunner& ui,
                                 Subscribe&& subscribe) {
  auto ex = rt.executor();

  // Shared state, in the order the cells are created.
  auto book = make_cell(book::L2Book(symbol));
  auto depth = std::make_shared<std::atomic<std::size_t>>(args.depth);
  auto metrics = make_cell(metrics::MetricsTracker());
  auto trades = make_cell(core::TradeTape());
  auto total_volume = make_cell(0.0);
  auto vwap = make_cell(0.0);
  auto company = make_cell(std::optional<core::CompanyInfo>());
  auto limit_up = make_cell(0.0);
  auto limit_down = make_cell(0.0);
  auto luld_live = make_flag(false);
  auto luld_enabled = make_flag(args.luld_enabled);
  auto chart_enabled = make_flag(args.chart);
  auto price_history = make_cell(core::PriceHistory());

  auto [shutdown, shutdown_rx] = runtime::make_watch(false);

  // The relay feed; it ends when it sees the shutdown signal.
  auto feed = subscribe(shutdown_rx);

  using boost::asio::co_spawn;
  using boost::asio::detached;
  co_spawn(ex, forward_depth(std::move(feed.receivers.depth), book), detached);
  co_spawn(ex, forward_trades(std::move(feed.receivers.trade), price_history, trades), detached);
  co_spawn(ex, forward_volume(std::move(feed.receivers.volume), total_volume, vwap), detached);
  co_spawn(ex, forward_company(std::move(feed.receivers.company), company), detached);

  auto depth_status = make_cell(std::string());
  co_spawn(ex, forward_status(std::move(feed.receivers.status), depth_status), detached);

  // The LULD feed (over WebSocket whatever the relay transport) also ends with the session, so
  // no connection of an ended session stays open.
  auto luld_rx = luld::subscribe(args.luld_ws_url, symbol, luld_live, luld_enabled, args.api_key,
                                 shutdown_rx, ex);
  co_spawn(ex, forward_luld(std::move(luld_rx), limit_up, limit_down), detached);

  tui::TuiState state;
  state.host = args.host;
  state.port = args.port;
  state.api_key = args.api_key.value_or("");
  state.book = book;
  state.metrics = metrics;
  state.depth = depth;
  // A negative row count widens to a huge limit, as a sign-extended size would.
  state.max_depth = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(args.ibkr_rows));
  state.connected = feed.connected;
  state.trades = trades;
  state.price_history = price_history;
  state.total_volume = total_volume;
  state.vwap = vwap;
  state.company = company;
  state.limit_up = limit_up;
  state.limit_down = limit_down;
  state.luld_live = luld_live;
  state.luld_enabled = luld_enabled;
  state.chart_enabled = chart_enabled;
  state.depth_status = depth_status;

  // Our own receiver must not keep the signal "listened to" once the feeds have ended.
  { auto drop = std::move(shutdown_rx); }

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

tui::TuiAction run_symbol_direct(const config::Args&, const std::string&, runtime::IoRuntime&,
                                 const UiRunner&) {
  throw AppError(
      "The direct IBKR transport is not available in this build; use the WebSocket relay");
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
