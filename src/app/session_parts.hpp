// What every kind of session builds alike: the shared cells, the UI state made from them, the
// record forwarders, the LULD feed and the way a session's UI ends. Used by the session driver
// (live feeds) and the replay session; not a public interface of the module.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/forwarders.hpp"
#include "app/session.hpp"
#include "config/args.hpp"
#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/metrics.hpp"
#include "relay/luld.hpp"
#include "replay/recorder.hpp"
#include "runtime/watch.hpp"
#include "tui/run.hpp"
#include "tui/state.hpp"

namespace depthscope::app::session_parts {

template <typename T>
inline tui::SharedCell<T> make_cell(T value) {
  return std::make_shared<tui::Locked<T>>(std::move(value));
}

inline tui::SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

inline tui::TuiAction run_ui(const UiRunner& ui, tui::TuiState state) {
  if (ui) return ui(std::move(state));
  return tui::run(std::move(state));
}

// Raises the session's shutdown signal (when someone still listens) and drops it, which marks
// it closed and wakes its waiters once more.
inline void stop_session(runtime::WatchSender& shutdown) {
  if (shutdown.has_receivers()) shutdown.send(true);
  shutdown.close();
}

// The cells of one session that every transport creates alike, made in the session driver's
// order: book, depth, metrics, trades, total volume, VWAP, company, limit up, limit down, the
// three LULD and chart flags, price history; then the depth map and its flag (off in every new
// session, like a chart that the options do not turn on).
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
  tui::SharedCell<core::DepthHistory> depth_map;
  tui::SharedFlag map_enabled;
  // When the forwarders last took a record from the feed (0: none yet).
  core::SharedTime last_record = core::make_time();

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
        price_history(make_cell(core::PriceHistory())),
        // Built in place: the history is megabytes and is never copied or moved.
        depth_map(std::make_shared<tui::Locked<core::DepthHistory>>()),
        map_enabled(make_flag(false)) {}
};

// Spawns the trade, volume and company forwarders (the depth forwarder differs by transport);
// the trade forwarder also feeds the depth map.
inline void spawn_record_forwarders(const boost::asio::any_io_executor& ex,
                                    const SessionCells& cells,
                                    runtime::Receiver<core::TradeUpdate> trades,
                                    runtime::Receiver<core::RtVolumeUpdate> volume,
                                    runtime::Receiver<core::CompanyMessage> company,
                                    const RecordTap& tap) {
  using boost::asio::co_spawn;
  using boost::asio::detached;
  co_spawn(ex,
           forward_trades(std::move(trades), cells.price_history, cells.trades, cells.book,
                          cells.depth_map, tap, cells.last_record),
           detached);
  co_spawn(
      ex, forward_volume(std::move(volume), cells.total_volume, cells.vwap, tap, cells.last_record),
      detached);
  co_spawn(ex, forward_company(std::move(company), cells.company, tap, cells.last_record),
           detached);
}

// Starts the depth map's sampler, which ends with the session. It runs on a strand of its own:
// it waits for the shutdown signal and its timer at once, and on a pool of threads the two could
// otherwise complete on different threads, one cancelling a timer the other has already freed.
inline void spawn_depth_sampler(const boost::asio::any_io_executor& ex, const SessionCells& cells,
                                runtime::WatchReceiver shutdown) {
  boost::asio::co_spawn(boost::asio::make_strand(ex),
                        sample_depth_map(cells.book, cells.depth_map, std::move(shutdown)),
                        boost::asio::detached);
}

// Starts the session's part of the recording: a marker naming the symbol and the transport.
inline void mark_session(const RecordTap& tap, const std::string& symbol,
                         std::string_view transport) {
  if (tap) tap->record(replay::now_ns(), replay::SessionMarker{symbol, std::string(transport)});
}

// Starts the LULD feed (over WebSocket whatever the market-data transport) and its forwarder.
// It also ends with the session, so no connection of an ended session stays open.
inline void spawn_luld(const boost::asio::any_io_executor& ex, const SessionCells& cells,
                       const std::string& symbol, const config::Args& args,
                       runtime::WatchReceiver shutdown, const RecordTap& tap) {
  auto luld_rx = luld::subscribe(args.luld_ws_url, symbol, cells.luld_live, cells.luld_enabled,
                                 args.api_key, std::move(shutdown), ex);
  boost::asio::co_spawn(ex, forward_luld(std::move(luld_rx), cells.limit_up, cells.limit_down, tap),
                        boost::asio::detached);
}

// The UI's state: the session's cells plus the three plain copies, the depth feed's connected
// flag and the depth status cell.
inline tui::TuiState make_tui_state(const SessionCells& cells, const config::Args& args,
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
  state.depth_map = cells.depth_map;
  state.map_enabled = cells.map_enabled;
  state.depth_status = std::move(depth_status);
  state.last_record = cells.last_record;
  state.clock = core::system_now_ns;
  return state;
}

// What the screen shows of a recording: the records written so far, nothing once it failed.
inline std::function<std::optional<std::uint64_t>()> recording_count(const RecordTap& tap) {
  if (!tap) return {};
  return [tap]() -> std::optional<std::uint64_t> {
    const replay::RecorderStats stats = tap->stats();
    if (stats.failed) return std::nullopt;
    return stats.records;
  };
}

// Runs the UI, then raises and drops the shutdown signal whatever the UI did, and returns its
// action or rethrows its error.
inline tui::TuiAction run_ui_then_stop(const UiRunner& ui, tui::TuiState state,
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

}  // namespace depthscope::app::session_parts
