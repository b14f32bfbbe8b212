#include "broker/ibkr_client.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "log/log.hpp"

namespace depthscope::ibkr_client {

namespace asio = boost::asio;

namespace {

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

// Holds the session's own client reference until the shutdown signal turns true or its sender
// goes, then clears the depth flag and closes the connection for every task that shares it.
asio::awaitable<void> keeper_task(runtime::WatchReceiver shutdown, ibkr::ClientRef client,
                                  std::string symbol, ibkr::SharedFlag connected,
                                  std::shared_ptr<std::promise<void>> released) {
  auto& log = log::get(log::kIbkrClient);
  try {
    // A change that leaves the value false is not a shutdown; a closed watch is.
    for (;;) {
      const bool changed = co_await shutdown.changed();
      if (!changed || shutdown.borrow()) break;
    }
  } catch (const std::exception& e) {
    log.error("IBKR connection keeper for {} failed: {}", symbol, log::net_text(e.what()));
  } catch (...) {
    log.error("IBKR connection keeper for {} failed", symbol);
  }
  connected->store(false);
  try {
    co_await client->disconnect_and_wait();
  } catch (const std::exception& e) {
    client->disconnect();
    log.error("IBKR connection keeper for {} failed: {}", symbol, log::net_text(e.what()));
  }
  client.reset();
  log.info("IBKR direct connection released for {}", symbol);
  released->set_value();
}

}  // namespace

asio::awaitable<DirectSubscription> subscribe(std::string symbol, BrokerSettings settings,
                                              runtime::WatchReceiver shutdown,
                                              ibkr::SharedStatus status) {
  auto executor = co_await asio::this_coro::executor;
  ibkr::ClientRef client =
      co_await ibkr::connect(std::move(settings.host), settings.port, settings.client_id);

  ibkr::watch_connection(*client, symbol, status);
  DirectSubscription sub;
  ibkr::DepthFeed depth =
      co_await ibkr::subscribe_depth(client, symbol, settings.ibkr_rows, status);
  sub.depth = std::move(depth.receiver);
  sub.connected = depth.connected;
  sub.trades = co_await ibkr::subscribe_trades(client, symbol, status);
  sub.volume = co_await ibkr::subscribe_rtvolume(client, symbol, status);

  auto [company_tx, company_rx] =
      runtime::make_channel<core::CompanyMessage>(ibkr::kCompanyCapacity);
  sub.company = std::move(company_rx);
  asio::co_spawn(executor, company_task(client, symbol, std::move(company_tx), status),
                 asio::detached);
  auto released = std::make_shared<std::promise<void>>();
  sub.released = released->get_future().share();
  asio::co_spawn(executor,
                 keeper_task(std::move(shutdown), std::move(client), symbol,
                             std::move(depth.connected), std::move(released)),
                 asio::detached);
  co_return sub;
}

}  // namespace depthscope::ibkr_client
