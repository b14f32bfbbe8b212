// The direct session's feed set-up, the counterpart of the relay clients' subscribe: one broker
// connection per session, the depth, trade, RT Volume and company-information feeds over it,
// and a keeper task that closes the connection when the session's shutdown signal is raised.
// Log target depthscope::ibkr_client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <future>
#include <string>

#include "broker/ibkr.hpp"
#include "core/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace depthscope::ibkr_client {

// The connection settings of a direct session (from the command line and saved settings).
struct BrokerSettings {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  std::int32_t ibkr_rows = 0;  // market-depth rows requested, passed to the broker unchanged
};

// What subscribe hands to the session: the four receivers and the depth feed's connected flag
// (true until the depth feed ends or the session shuts down).
struct DirectSubscription {
  runtime::Receiver<core::DepthUpdate> depth;
  ibkr::SharedFlag connected;
  runtime::Receiver<core::TradeUpdate> trades;
  runtime::Receiver<core::RtVolumeUpdate> volume;
  runtime::Receiver<core::CompanyMessage> company;
  // Ready once the keeper has closed the broker connection at the end of the session, so that
  // the next session can reuse the client id.
  std::shared_future<void> released;
};

// Connects (ibkr::connect, with client-id fallback), then starts the depth, trade and RT Volume
// feeds, the company-information task and the connection keeper, all detached on the calling
// coroutine's executor. Throws the connection's error, and then nothing has been started. The
// keeper waits for `shutdown` to turn true (or its sender to go), then clears the connected
// flag and closes the connection, which ends every feed. `status` (may be null) receives the
// connection's notices and the feeds' failures and data delays.
boost::asio::awaitable<DirectSubscription> subscribe(std::string symbol, BrokerSettings settings,
                                                     runtime::WatchReceiver shutdown,
                                                     ibkr::SharedStatus status = {});

}  // namespace depthscope::ibkr_client
