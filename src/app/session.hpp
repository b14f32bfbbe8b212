#pragma once
// The session driver: runs one symbol session after another until the user quits.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/forwarders.hpp"
#include "broker/tws/client.hpp"
#include "config/args.hpp"
#include "tui/state.hpp"

namespace depthscope::runtime {
class IoRuntime;
}

namespace depthscope::app {

// Runs the UI of one session on the calling thread and returns the user's action. The program
// uses tui::run; tests substitute a scripted UI.
using UiRunner = std::function<tui::TuiAction(tui::TuiState)>;

// The time limits of direct sessions: each connection's (handshake, keep-alive, heartbeat) and
// the pauses before reconnecting (the last repeats). The defaults are the program's; tests
// shorten them.
struct DirectTimings {
  tws::ConnectOptions connection;
  std::vector<std::chrono::milliseconds> reconnect_pauses = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(10), std::chrono::seconds(30)};
};

// Runs symbol sessions on the calling (main) thread, spawning each session's feed tasks on `rt`,
// until the user quits. `args` is re-merged with the saved settings after each settings change;
// `transport` ("direct", "quic", or anything else for the WebSocket relay) and the two relay
// URLs are fixed for the whole run. Throws AppError when a session fails. With `tap`, each
// session starts with a marker naming its symbol and transport, and its forwarders record
// every record they take.
// Only the program's first direct session connects before its UI and ends the program when
// that fails; later ones (symbol switch, settings reload) connect in the background.
void run_session_loop(config::Args& args, std::string symbol, const std::string& transport,
                      const std::string& ws_url, const std::string& quic_url,
                      runtime::IoRuntime& rt, const UiRunner& ui = {}, RecordTap tap = {},
                      const DirectTimings& direct = {});

// One session over the WebSocket relay: fresh shared cells, the relay and LULD feeds, their
// forwarders, then the UI. Raises and drops the session's shutdown signal when the UI returns,
// whatever it returned, and returns its action (or rethrows its error).
tui::TuiAction run_symbol_remote(const std::string& url, const std::string& symbol,
                                 const config::Args& args, runtime::IoRuntime& rt,
                                 const UiRunner& ui = {}, RecordTap tap = {});

// One session over the QUIC relay: the same cells, forwarders, LULD feed (over WebSocket) and UI
// as run_symbol_remote, with the QUIC relay client as the Level II feed.
tui::TuiAction run_symbol_quic(const std::string& url, const std::string& symbol,
                               const config::Args& args, runtime::IoRuntime& rt,
                               const UiRunner& ui = {}, RecordTap tap = {});

// One session on a direct broker connection (TWS / IB Gateway at args.host:args.port, client id
// args.client_id with fallback). With `connect_first` it connects first, waiting on the calling
// thread, and a failed connection throws AppError with the broker client's text before the UI
// starts; without it the UI starts at once and the connection is made in the background. Then
// the same cells, forwarders (the depth forwarder reading the broker's rows as positional
// lists), LULD feed and UI as a relay session, with an empty API key in the UI's state and the
// connection's status (the reconnection countdown) in the depth status line. A dropped
// connection is made again after the pauses of `timings`, the book emptied and every feed
// requested again; the tape and chart are kept. Raises and drops the session's shutdown signal
// when the UI returns, which closes the broker connection.
tui::TuiAction run_symbol_direct(const config::Args& args, const std::string& symbol,
                                 runtime::IoRuntime& rt, const UiRunner& ui = {},
                                 RecordTap tap = {}, bool connect_first = true,
                                 const DirectTimings& timings = {});

}  // namespace depthscope::app
