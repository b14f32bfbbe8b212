// The direct session's feed set-up, the counterpart of the relay clients' subscribe: one broker
// connection at a time per session, the depth, trade, RT Volume and company-information feeds
// over it, and a supervisor task that keeps the session connected: when the connection drops
// it empties the book, shows the countdown in the status line, reconnects (with the same
// client-id fallback) after pauses of 1, 2, 5, 10 and then every 30 s, and requests every feed
// again; when the session's shutdown signal is raised it closes the connection.
// Log target depthscope::ibkr_client.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "broker/ibkr.hpp"
#include "core/feed_time.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace depthscope::ibkr_client {

// The connection settings of a direct session (from the command line and saved settings).
struct BrokerSettings {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::int32_t ibkr_rows = 0;  // market-depth rows requested, passed to the broker unchanged
  // Time limits and liveness checks of each connection.
  tws::ConnectOptions connection;
  // Pauses before the reconnection attempts after a drop; the last one repeats without limit.
  std::vector<std::chrono::milliseconds> reconnect_pauses = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(10), std::chrono::seconds(30)};
};

// "Broker connection lost; reconnecting in N s": the status line while a reconnection waits.
std::string reconnect_countdown_text(std::chrono::seconds remaining);
// The status line while a reconnection attempt runs.
inline constexpr const char* kReconnectingText = "Broker connection lost; reconnecting...";

// What subscribe hands to the session: the receivers and the depth feed's connected flag. The
// channels stay open across reconnections and close once the session has shut down. The flag is
// false while the connection is down or the depth feed has ended, true while a depth request
// is live (and from the start when subscribe connected first).
struct DirectSubscription {
  runtime::Receiver<core::DepthUpdate> depth;
  ibkr::SharedFlag connected;
  runtime::Receiver<core::TradeUpdate> trades;
  runtime::Receiver<core::RtVolumeUpdate> volume;
  runtime::Receiver<core::CompanyMessage> company;
  // Ready once the supervisor has closed the broker connection at the end of the session, so
  // that the next session can reuse the client id.
  std::shared_future<void> released;
  // When the next connection attempt is due while the supervisor pauses before it, else 0 (ns
  // since the Unix epoch).
  core::SharedTime retry_at = core::make_time();
  // The client id of the connection in use (the last one made); the configured id until then.
  std::shared_ptr<std::atomic<std::int32_t>> client_id =
      std::make_shared<std::atomic<std::int32_t>>(0);
};

// With `connect_first`, connects (ibkr::connect, with client-id fallback) and fails with the
// connection's error, and then nothing has been started; without it, returns at once and the
// first connection is made in the background like a reconnection (the pauses follow a failed
// attempt). Then starts the depth, trade and RT Volume feeds, the company-information task and
// the supervisor, all detached on the calling coroutine's executor. The supervisor waits for
// `shutdown` to turn true (or its sender to go), then clears the connected flag and closes the
// connection, which ends every feed; a dropped connection it reconnects. `status` (may be null)
// receives the reconnection's countdown as its connection-level text, each connection's notices
// and the feeds' failures and data delays.
boost::asio::awaitable<core::Result<DirectSubscription>> subscribe(std::string symbol,
                                                                   BrokerSettings settings,
                                                                   runtime::WatchReceiver shutdown,
                                                                   ibkr::SharedStatus status = {},
                                                                   bool connect_first = true);

}  // namespace depthscope::ibkr_client
