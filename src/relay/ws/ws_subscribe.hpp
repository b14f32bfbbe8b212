// Opening a feed's WebSocket, the step the Level II and LULD clients share: connect while
// watching the session's shutdown signal, then send the subscribe request. What each outcome
// means for the feed (its log line, its pause) stays the client's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/tls.hpp"
#include "relay/ws/ws_transport.hpp"
#include "runtime/watch.hpp"

namespace depthscope::ws_subscribe {

// How opening went.
enum class Opening {
  Subscribed,     // connected and the subscribe request sent: `conn` is live
  Interrupted,    // the shutdown signal changed during the connect (a connection that came
                  // anyway, or one that came while the signal is raised, has been dropped)
  ConnectFailed,  // no connection; `error` says why
  SendFailed,     // the request could not be sent; `error` says why, `conn` is still to be dropped
};

struct Opened {
  Opening outcome = Opening::ConnectFailed;
  std::optional<ws_transport::Connection> conn;
  std::string error;
};

// Connects to `url` (ws_transport::connect with `timeout` and `trust`) racing a change of
// `shutdown`, the signal winning when both are ready, then sends the subscribe request for
// `symbol` (built once connected; a symbol that is not UTF-8 throws, see
// control_text::ws_subscribe_request). Runs on the feed task's strand.
boost::asio::awaitable<Opened> open(const std::string& url, std::chrono::milliseconds timeout,
                                    const std::shared_ptr<const tls::CaBundle>& trust,
                                    runtime::WatchReceiver& shutdown, std::string_view symbol);

}  // namespace depthscope::ws_subscribe
