#include "app/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "app/endpoint.hpp"
#include "app/error.hpp"
#include "app/forwarders.hpp"
#include "app/session_parts.hpp"
#include "broker/ibkr_client.hpp"
#include "config/settings.hpp"
#include "core/book.hpp"
#include "core/metrics.hpp"
#include "log/log.hpp"
#include "relay/luld.hpp"
#include "relay/quic/quic_client.hpp"
#include "relay/ws/ws_client.hpp"
#include "replay/recorder.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "tui/run.hpp"

namespace depthscope::app {

namespace {

using namespace session_parts;

// One relay session; `subscribe(shutdown_rx)` starts the relay feed and returns its
// subscription (receivers and connected flag). WebSocket and QUIC sessions differ only there.
template <typename Subscribe>
tui::TuiAction run_relay_session(const std::string& symbol, const config::Args& args,
                                 runtime::IoRuntime& rt, const UiRunner& ui,
                                 std::string_view transport, std::string_view url,
                                 const RecordTap& tap, Subscribe&& subscribe) {
  auto ex = rt.executor();
  SessionCells cells(symbol, args);
  mark_session(tap, symbol, transport);
  auto [shutdown, shutdown_rx] = runtime::make_watch(false);

  // The relay feed; it ends when it sees the shutdown signal.
  auto feed = subscribe(shutdown_rx);

  boost::asio::co_spawn(
      ex, forward_depth(std::move(feed.receivers.depth), cells.book, tap, cells.last_record),
      boost::asio::detached);
  spawn_record_forwarders(ex, cells, std::move(feed.receivers.trade),
                          std::move(feed.receivers.volume), std::move(feed.receivers.company), tap);

  auto depth_status = make_cell(std::string());
  boost::asio::co_spawn(
      ex, forward_status(std::move(feed.receivers.status), depth_status, tap, cells.last_record),
      boost::asio::detached);

  spawn_luld(ex, cells, symbol, args, shutdown_rx, tap);
  spawn_depth_sampler(ex, cells, shutdown_rx);

  tui::TuiState state = make_tui_state(cells, args, args.api_key.value_or(""), feed.connected,
                                       std::move(depth_status));
  state.retry_at = feed.retry_at;
  state.endpoint = relay_endpoint_text(transport, url);
  state.recording = recording_count(tap);
  // Our own receiver must not keep the signal "listened to" once the feeds have ended.
  { auto drop = std::move(shutdown_rx); }
  return run_ui_then_stop(ui, std::move(state), shutdown);
}

}  // namespace

tui::TuiAction run_symbol_remote(const std::string& url, const std::string& symbol,
                                 const config::Args& args, runtime::IoRuntime& rt,
                                 const UiRunner& ui, RecordTap tap) {
  return run_relay_session(
      symbol, args, rt, ui, "ws", url, tap, [&](runtime::WatchReceiver shutdown) {
        return ws_client::subscribe(url, symbol, args.api_key, std::move(shutdown), rt.executor());
      });
}

tui::TuiAction run_symbol_quic(const std::string& url, const std::string& symbol,
                               const config::Args& args, runtime::IoRuntime& rt, const UiRunner& ui,
                               RecordTap tap) {
  return run_relay_session(symbol, args, rt, ui, "quic", url, tap,
                           [&](runtime::WatchReceiver shutdown) {
                             return quic_client::subscribe(url, symbol, args.api_key,
                                                           std::move(shutdown), rt.executor());
                           });
}

tui::TuiAction run_symbol_direct(const config::Args& args, const std::string& symbol,
                                 runtime::IoRuntime& rt, const UiRunner& ui, RecordTap tap,
                                 bool connect_first, const DirectTimings& timings) {
  auto ex = rt.executor();
  SessionCells cells(symbol, args);
  auto [shutdown, shutdown_rx] = runtime::make_watch(false);

  // The TCP connect (with client-id fallback) has no time limit of its own; the main thread
  // waits for it without touching signals, so Ctrl-C still ends the program at once.
  ibkr_client::BrokerSettings broker{args.host,          args.port,
                                     args.client_id,     args.ibkr_rows,
                                     timings.connection, timings.reconnect_pauses};
  // The session's records start before the status can first be written.
  mark_session(tap, symbol, "direct");
  // The broker's refusals, connection notices, data delays and the reconnection countdown,
  // shown where a relay session shows its depth status (and recorded as it is).
  auto depth_status = make_cell(std::string());
  auto status = std::make_shared<ibkr::DirectStatus>(status_writer(depth_status, tap));
  core::Result<ibkr_client::DirectSubscription> subscribed = core::fail(std::string());
  try {
    subscribed = boost::asio::co_spawn(ex,
                                       ibkr_client::subscribe(symbol, std::move(broker),
                                                              shutdown_rx, status, connect_first),
                                       boost::asio::use_future)
                     .get();
  } catch (const std::exception& e) {
    subscribed = core::fail(e.what());
  }
  // The UI never starts; main prints the broker client's text.
  if (!subscribed) throw AppError(subscribed.error());
  ibkr_client::DirectSubscription feed = std::move(*subscribed);

  // The broker's depth rows form a positional list per side.
  boost::asio::co_spawn(
      ex, forward_depth_list(std::move(feed.depth), cells.book, tap, cells.last_record),
      boost::asio::detached);
  spawn_record_forwarders(ex, cells, std::move(feed.trades), std::move(feed.volume),
                          std::move(feed.company), tap);
  spawn_luld(ex, cells, symbol, args, shutdown_rx, tap);
  spawn_depth_sampler(ex, cells, shutdown_rx);

  // The relay's API key has no use here.
  tui::TuiState state =
      make_tui_state(cells, args, std::string(), feed.connected, std::move(depth_status));
  state.status_names_stream = true;
  state.data_delay = status->delay();
  state.retry_at = feed.retry_at;
  state.endpoint = direct_endpoint_text(args.host, args.port);
  state.client_id = feed.client_id;
  state.recording = recording_count(tap);
  { auto drop = std::move(shutdown_rx); }
  // Once the UI is done the supervisor closes the connection. Waiting for that (briefly: it is a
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
                      runtime::IoRuntime& rt, const UiRunner& ui, RecordTap tap,
                      const DirectTimings& direct) {
  auto& logger = log::get(log::kApp);
  bool first_session = true;
  for (;;) {
    tui::TuiAction action;
    if (transport == "direct") {
      action = run_symbol_direct(args, symbol, rt, ui, tap, first_session, direct);
    } else if (transport == "quic") {
      action = run_symbol_quic(quic_url, symbol, args, rt, ui, tap);
    } else {
      action = run_symbol_remote(ws_url, symbol, args, rt, ui, tap);
    }
    first_session = false;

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
