// The direct feeds against the in-process gateway simulator on loopback: client-id fallback,
// the requests as the gateway reads them, records on their channels, failed requests, and the
// end of a session (supervisor, cancels, a fresh connection with the same id).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker_test_helpers.hpp"
#include "broker/ibkr.hpp"
#include "broker/ibkr_client.hpp"
#include "runtime/watch.hpp"

namespace depthscope {
namespace {

using namespace depthscope::testing;
using gateway_sim::GatewaySim;
using gateway_sim::Options;


std::string address(const GatewaySim& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

// The settings of a direct session on loopback `port`, with the program's limits.
ibkr_client::BrokerSettings loopback(std::uint16_t port, std::int32_t rows) {
  ibkr_client::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.client_id = 1100;
  settings.ibkr_rows = rows;
  return settings;
}

// ---- Connection with client-id fallback ----

TEST(IbkrConnect, RefusedIdFallsBackToTheNextWithTheLogLinesInOrder) {
  auto sim = start_gateway([](Options& o) { o.refused_client_ids = {1100}; });
  runtime::IoRuntime rt(2);
  log::Capture capture;
  ibkr::ClientRef client = value_or_throw(run(rt, ibkr::connect("127.0.0.1", sim->port(), 1100)));
  EXPECT_EQ(client->client_id(), 1101);
  const std::string at = address(*sim);
  const std::vector<std::string> want = {
      " INFO Connecting to IBKR at " + at + " (client_id=1100)",
      " WARN Client ID 1100 in use, trying 1101",
      " INFO Connecting to IBKR at " + at + " (client_id=1101, retry 2/10)",
      " WARN Connected with alternate client_id=1101 (original 1100 was in use)",
  };
  EXPECT_EQ(lines_of(capture, log::kIbkr), want);
  client->disconnect();
  rt.shutdown(kDeadline);  // lets the client's reader finish
}

TEST(IbkrConnect, FallbackOutcomes) {
  struct Case {
    const char* label;
    std::function<void(Options&)> change;  // nullptr: no gateway at all
    std::int32_t base;
    std::optional<std::int32_t> connected_id;  // nothing: connect fails
    std::size_t attempts;
    const char* error_part;  // in the final error's text
  };
  const std::vector<Case> cases = {
      {"every id refused: ten attempts, the tenth error",
       [](Options& o) { o.refuse_all_client_ids = true; }, 1100, std::nullopt, 10, "326"},
      {"closed during the handshake: retried like a refusal",
       [](Options& o) { o.close_during_handshake = true; }, 1100, std::nullopt, 10, "early eof"},
      {"nothing listening: not retried", nullptr, 1100, std::nullopt, 1, ""},
      {"the id after 2147483647 is -2147483648",
       [](Options& o) { o.refused_client_ids = {kI32Max}; }, kI32Max, kI32Min, 2, ""},
      {"first id accepted", [](Options&) {}, 7, 7, 1, ""},
  };
  runtime::IoRuntime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<GatewaySim> sim;
    if (c.change) sim = start_gateway(c.change);
    const std::uint16_t port = sim ? sim->port() : closed_port();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    log::Capture capture;
    std::string error;
    ibkr::ClientRef client;
    auto connected = run(rt, ibkr::connect("127.0.0.1", port, c.base));
    if (connected) {
      client = std::move(*connected);
    } else {
      error = connected.error();
    }
    const auto lines = lines_of(capture, log::kIbkr);
    std::vector<std::string> connecting, in_use;
    for (const auto& l : lines) {
      if (l.starts_with(" INFO Connecting to IBKR at ")) connecting.push_back(l);
      if (l.starts_with(" WARN Client ID ")) in_use.push_back(l);
    }
    ASSERT_EQ(connecting.size(), c.attempts) << ::testing::PrintToString(lines);
    EXPECT_EQ(in_use.size(), c.attempts - 1);
    for (std::size_t k = 0; k < c.attempts; ++k) {
      const std::int32_t id = ibkr::attempt_client_id(c.base, static_cast<int>(k));
      const std::string suffix = k == 0 ? "" : ", retry " + std::to_string(k + 1) + "/10";
      EXPECT_EQ(connecting[k], " INFO Connecting to IBKR at " + at +
                                   " (client_id=" + std::to_string(id) + suffix + ")");
    }
    if (c.connected_id) {
      ASSERT_TRUE(client);
      EXPECT_EQ(client->client_id(), *c.connected_id);
      EXPECT_EQ(capture.count("Connected to IBKR at " + at), c.attempts == 1 ? 1u : 0u);
      client->disconnect();
      continue;
    }
    EXPECT_FALSE(client);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Connected") != l.npos; }),
              0);
    if (c.attempts == 10) {
      EXPECT_EQ(in_use.back(), " WARN Client ID 1108 in use, trying 1109");
      EXPECT_NE(connecting.back().find("client_id=1109, retry 10/10)"), std::string::npos);
    }
  }
  rt.shutdown(kDeadline);
}

// ---- Feeds ----

class DirectFeedTest : public ::testing::Test {
 protected:
  void start(const std::function<void(Options&)>& change = {}, std::string symbol = "ABAT",
             std::int32_t rows = 7) {
    symbol_ = symbol;
    sim = start_gateway(change);
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    ibkr_client::BrokerSettings settings = loopback(sim->port(), rows);
    feed =
        value_or_throw(run(rt, ibkr_client::subscribe(std::move(symbol), settings, std::move(rx))));
  }

  // Ends the session and lets every task of it finish before the runtime goes. The receivers
  // go first: the gateway streams faster than a test reads, and a feed waiting for room in a
  // full channel would never see the disconnect.
  void TearDown() override {
    feed.depth.close();
    feed.trades.close();
    feed.volume.close();
    feed.company.close();
    if (shutdown) shutdown->close();
    if (feed.connected) {
      EXPECT_TRUE(wait_session_ended(capture, symbol_));
    }
    rt.shutdown(kDeadline);
  }

  std::string symbol_;

  log::Capture capture;
  runtime::IoRuntime rt{2};
  std::unique_ptr<GatewaySim> sim;
  std::optional<runtime::WatchSender> shutdown;
  ibkr_client::DirectSubscription feed;
};

// The fields after the message id of the only request named `name`, once it has arrived.
std::vector<std::string> request_fields(const GatewaySim& sim, const std::string& name) {
  EXPECT_TRUE(sim.wait_for(
      [&](const std::vector<gateway_sim::RecordedRequest>& all) {
        return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.name == name; });
      },
      kDeadline));
  auto matching = requests_named(sim, name);
  EXPECT_EQ(matching.size(), 1u) << name;
  return matching.empty() ? std::vector<std::string>{} : matching.front().fields;
}

// The contract block at `at`: conId 0, the symbol, STK, SMART, USD, and nothing else set.
void expect_stock_contract(const std::vector<std::string>& f, std::size_t at,
                           const std::string& symbol) {
  ASSERT_GE(f.size(), at + 12);
  EXPECT_EQ(f[at + 0], "0");
  EXPECT_EQ(f[at + 1], symbol);
  EXPECT_EQ(f[at + 2], "STK");
  EXPECT_EQ(f[at + 3], "");
  EXPECT_EQ(f[at + 5], "");
  EXPECT_EQ(f[at + 6], "");
  EXPECT_EQ(f[at + 7], "SMART");
  EXPECT_EQ(f[at + 8], "");
  EXPECT_EQ(f[at + 9], "USD");
  EXPECT_EQ(f[at + 10], "");
  EXPECT_EQ(f[at + 11], "");
}

TEST_F(DirectFeedTest, RequestsReachTheGatewayWithTheirFields) {
  start({}, "ABAT", 7);
  // reqMktDepth: version 5, reqId, contract, numRows, isSmartDepth, options.
  auto depth = request_fields(*sim, "reqMktDepth");
  ASSERT_EQ(depth.size(), 17u) << ::testing::PrintToString(depth);
  EXPECT_EQ(depth[0], "5");
  expect_stock_contract(depth, 2, "ABAT");
  EXPECT_EQ(depth[14], "7");
  EXPECT_EQ(depth[15], "1");
  EXPECT_EQ(depth[16], "");
  // reqTickByTickData: reqId, contract, "AllLast", numberOfTicks 0, ignoreSize off.
  auto ticks = request_fields(*sim, "reqTickByTickData");
  ASSERT_EQ(ticks.size(), 16u) << ::testing::PrintToString(ticks);
  expect_stock_contract(ticks, 1, "ABAT");
  EXPECT_EQ(ticks[13], "AllLast");
  EXPECT_EQ(ticks[14], "0");
  EXPECT_EQ(ticks[15], "0");
  // reqMktData: version 11, reqId, contract, delta-neutral off, "233", snapshot and regulatory
  // snapshot off, options.
  auto market = request_fields(*sim, "reqMktData");
  ASSERT_EQ(market.size(), 19u) << ::testing::PrintToString(market);
  EXPECT_EQ(market[0], "11");
  expect_stock_contract(market, 2, "ABAT");
  EXPECT_EQ(market[14], "0");
  EXPECT_EQ(market[15], "233");
  EXPECT_EQ(market[16], "0");
  EXPECT_EQ(market[17], "0");
  EXPECT_EQ(market[18], "");
  // reqContractDetails: version 8, reqId, contract, includeExpired off, three empty ids.
  auto details = request_fields(*sim, "reqContractDetails");
  ASSERT_EQ(details.size(), 18u) << ::testing::PrintToString(details);
  EXPECT_EQ(details[0], "8");
  expect_stock_contract(details, 2, "ABAT");
  EXPECT_EQ(details[14], "0");

  const std::vector<std::string> want_setup = {
      " INFO Subscribing to market depth for ABAT (7 rows, smart_depth=true)",
      " INFO Subscribing to tick-by-tick trades for ABAT",
      " INFO Subscribing to RT Volume for ABAT",
  };
  // The set-up lines in the order of the set-up (the started tasks log in between).
  std::vector<std::string> setup;
  for (const auto& l : lines_of(capture, log::kIbkr)) {
    if (l.starts_with(" INFO Subscribing")) setup.push_back(l);
  }
  EXPECT_EQ(setup, want_setup);
  EXPECT_TRUE(capture.wait_for("Market depth subscription active for ABAT", kDeadline));
  EXPECT_TRUE(capture.wait_for("Trade tick subscription active for ABAT", kDeadline));
  EXPECT_TRUE(capture.wait_for("RT Volume subscription active for ABAT", kDeadline));
}

TEST_F(DirectFeedTest, RowCountIsPassedUnchangedWhateverItsValue) {
  start({}, "ABAT", -3);
  auto depth = request_fields(*sim, "reqMktDepth");
  ASSERT_EQ(depth.size(), 17u);
  EXPECT_EQ(depth[14], "-3");
  EXPECT_TRUE(capture.contains("Subscribing to market depth for ABAT (-3 rows, smart_depth=true)"));
}

TEST_F(DirectFeedTest, RecordsArriveOnTheirChannels) {
  start([](Options& o) {
    o.trade_time = 1700000000;  // 22:13:20 UTC, one second more per trade
    o.trades_limit = 5;
    o.fractional_sizes = true;
  });
  EXPECT_TRUE(feed.connected->load());

  // Depth: the initial fill inserts rows with their venues.
  auto depth = take(rt, feed.depth, 10);
  ASSERT_EQ(depth.size(), 10u);
  for (const auto& d : depth) EXPECT_FALSE(d.market_maker.empty());
  EXPECT_EQ(depth.front().operation, core::DepthOperation::Insert);

  // Trades: exactly what the gateway sent, converted.
  auto trades = take(rt, feed.trades, 5);
  ASSERT_EQ(trades.size(), 5u);
  const auto streams = sim->streams();
  auto stream = std::find_if(streams.begin(), streams.end(),
                             [](const auto& s) { return s.name == "reqTickByTickData"; });
  ASSERT_NE(stream, streams.end());
  const auto sent = sim->trades(stream->connection, stream->req_id);
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trades[i].time, ibkr::trade_time_text(sent[i].time));
    EXPECT_EQ(trades[i].price, sent[i].price);
    EXPECT_EQ(trades[i].size, core::size_from_double(sent[i].size));
    EXPECT_EQ(trades[i].exchange, sent[i].exchange);
  }
  EXPECT_EQ(trades[0].time, "22:13:20");
  EXPECT_EQ(trades[4].time, "22:13:24");

  // Volume: the day volume (tick 8) and the VWAP (tick 48) arrive on separate ticks; each record
  // carries the new figure and the last known other one, so once both are known neither falls
  // back to 0.
  bool both_known = false;
  int records_with_both = 0;
  for (int i = 0; i < 40 && records_with_both < 6; ++i) {
    auto r = recv_for(rt, feed.volume);
    ASSERT_EQ(r.status, RecvStatus::Value);
    if (both_known) {
      EXPECT_GT(r.value->total_volume, 0.0) << i;
      EXPECT_GT(r.value->vwap, 0.0) << i;
    }
    both_known = both_known || (r.value->total_volume > 0.0 && r.value->vwap > 0.0);
    if (both_known) ++records_with_both;
  }
  EXPECT_EQ(records_with_both, 6);

  // Company: one present triple; the channel stays open for the session (a reconnection sends
  // the company again) and closes with it.
  auto company = recv_for(rt, feed.company);
  ASSERT_EQ(company.status, RecvStatus::Value);
  ASSERT_TRUE(company.value->has_value());
  const core::CompanyInfo info = **company.value;
  EXPECT_FALSE(info.long_name.empty());
  EXPECT_TRUE(capture.contains("depthscope::ibkr: ABAT: " + info.long_name + " | " + info.industry +
                               " / " + info.category));
  shutdown->close();
  EXPECT_TRUE(wait_closed(rt, feed.company));
}

TEST_F(DirectFeedTest, PlainDepthRowsCarryNoMarketMaker) {
  start([](Options& o) { o.plain_depth = true; });
  auto depth = take(rt, feed.depth, 10);
  ASSERT_EQ(depth.size(), 10u);
  for (const auto& d : depth) EXPECT_EQ(d.market_maker, "");
}

TEST_F(DirectFeedTest, ServerTooOldForSmartDepthFailsOnlyTheDepthFeed) {
  start([](Options& o) { o.server_version = 145; });
  EXPECT_TRUE(capture.wait_for("Failed to subscribe to market depth for ABAT", kDeadline));
  EXPECT_TRUE(eventually([&] { return !feed.connected->load(); }));
  const auto lines = lines_of(capture, log::kIbkr);
  const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR Failed to subscribe to market depth for ABAT: ");
  });
  EXPECT_EQ(failed, 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(capture.count("Market depth subscription active"), 0u);
  // Nothing was sent for the depth request; trades still flow.
  auto trades = take(rt, feed.trades, 3);
  EXPECT_EQ(trades.size(), 3u);
  EXPECT_TRUE(requests_named(*sim, "reqMktDepth").empty());
}

TEST_F(DirectFeedTest, StreamErrorsAndNoticesAreLoggedAndDataGoesOn) {
  start([](Options& o) {
    o.stream_errors["reqTickByTickData"] = {322, "Error processing request"};
    o.stream_errors["reqMktDepth"] = {2152, "Exchanges - Depth: ARCA; Top: BYX"};
    o.stream_errors["reqMktData"] = {354, "Requested market data is not subscribed"};
  });
  EXPECT_TRUE(capture.wait_for(
      " WARN depthscope::ibkr: Trade tick error for ABAT: TWS error 322: Error processing request",
      kDeadline));
  EXPECT_TRUE(capture.wait_for(
      " WARN depthscope::ibkr: Depth notice for ABAT: Exchanges - Depth: ARCA; Top: BYX",
      kDeadline));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: RT Volume tick error for ABAT: TWS "
                       "error 354: Requested market data is not subscribed",
                       kDeadline));
  // The streams go on after their error.
  EXPECT_EQ(take(rt, feed.trades, 5).size(), 5u);
  EXPECT_EQ(take(rt, feed.depth, 30).size(), 30u);
  EXPECT_TRUE(feed.connected->load());
}

TEST_F(DirectFeedTest, DroppedReceiverEndsThatFeedAndCancelsItsRequest) {
  start();
  ASSERT_EQ(take(rt, feed.depth, 3).size(), 3u);
  feed.depth.close();
  EXPECT_TRUE(
      capture.wait_for("DEBUG depthscope::ibkr: Depth receiver dropped for ABAT", kDeadline));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: Market depth stream ended for ABAT", kDeadline));
  EXPECT_TRUE(eventually([&] { return !feed.connected->load(); }));
  EXPECT_TRUE(sim->wait_for(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const auto& r) { return r.name == "cancelMktDepth"; });
      },
      kDeadline));
  // The other feeds share the connection and keep going.
  EXPECT_EQ(take(rt, feed.trades, 3).size(), 3u);

  feed.trades.close();
  EXPECT_TRUE(
      capture.wait_for("DEBUG depthscope::ibkr: Trade receiver dropped for ABAT", kDeadline));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: Trade tick stream ended for ABAT", kDeadline));
  feed.volume.close();
  EXPECT_TRUE(capture.wait_for("depthscope::ibkr: RT Volume stream ended for ABAT", kDeadline));
  EXPECT_TRUE(capture.contains("DEBUG depthscope::ibkr: Volume receiver dropped for ABAT") ||
              capture.contains("DEBUG depthscope::ibkr: RtVolume receiver dropped for ABAT"));
}

TEST_F(DirectFeedTest, ShutdownClosesTheConnectionAndTheIdIsFreeAgain) {
  start();
  ASSERT_EQ(take(rt, feed.depth, 5).size(), 5u);
  // A change that leaves the signal false is not a shutdown.
  shutdown->send(false);
  ASSERT_EQ(take(rt, feed.depth, 20).size(), 20u);
  EXPECT_TRUE(feed.connected->load());

  shutdown->send(true);
  EXPECT_TRUE(capture.wait_for(
      " INFO depthscope::ibkr_client: IBKR direct connection released for ABAT", kDeadline));
  EXPECT_FALSE(feed.connected->load());
  // Every stream ends through its end-of-stream step and every channel closes.
  EXPECT_TRUE(wait_closed(rt, feed.depth));
  EXPECT_TRUE(wait_closed(rt, feed.trades));
  EXPECT_TRUE(wait_closed(rt, feed.volume));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: Market depth stream ended for ABAT", kDeadline));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: Trade tick stream ended for ABAT", kDeadline));
  EXPECT_TRUE(
      capture.wait_for(" WARN depthscope::ibkr: RT Volume stream ended for ABAT", kDeadline));
  EXPECT_EQ(capture.count("IBKR direct connection released"), 1u);
  EXPECT_TRUE(sim->wait_for_stats(
      [](const gateway_sim::Stats& s) { return s.connections_open == 0; }, kDeadline));

  // The next session connects with the same id at the first attempt.
  log::Capture second;
  auto [tx, rx] = runtime::make_watch(false);
  auto next = value_or_throw(run(rt, ibkr_client::subscribe("XYZ", loopback(sim->port(), 5), rx)));
  EXPECT_EQ(second.count("Connected to IBKR at " + address(*sim)), 1u);
  EXPECT_EQ(second.count("in use"), 0u);
  EXPECT_EQ(take(rt, next.depth, 3).size(), 3u);
  tx.close();  // a dropped sender ends the supervisor as well
  EXPECT_TRUE(wait_session_ended(second, "XYZ"));
  EXPECT_TRUE(wait_closed(rt, next.depth));
}

TEST_F(DirectFeedTest, ShutdownRaisedWhileConnectingStillEndsTheSupervisor) {
  sim = start_gateway([](Options& o) { o.stall_before_handshake = 300ms; });
  symbol_ = "ABAT";
  auto [tx, rx] = runtime::make_watch(false);
  shutdown.emplace(std::move(tx));
  auto pending = boost::asio::co_spawn(
      rt.executor(), ibkr_client::subscribe("ABAT", loopback(sim->port(), 5), rx),
      boost::asio::use_future);
  ASSERT_TRUE(sim->wait_for_stats(
      [](const gateway_sim::Stats& s) { return s.connections_accepted >= 1; }, kDeadline));
  // Raised (not closed) before the supervisor exists: its first wait sees the change.
  shutdown->send(true);
  feed = value_or_throw(pending.get());
  EXPECT_TRUE(capture.wait_for("IBKR direct connection released for ABAT", kDeadline));
  EXPECT_TRUE(wait_closed(rt, feed.depth));
  EXPECT_FALSE(feed.connected->load());
}

TEST_F(DirectFeedTest, UnknownSymbolSendsOneAbsentCompanyValue) {
  start([](Options& o) { o.unknown_symbols = {"ZZZZ"}; }, "ZZZZ");
  auto company = recv_for(rt, feed.company);
  ASSERT_EQ(company.status, RecvStatus::Value);
  EXPECT_FALSE(company.value->has_value());
  EXPECT_EQ(capture.count("depthscope::ibkr: Failed to fetch contract details for ZZZZ: ") +
                capture.count("depthscope::ibkr: No contract details found for ZZZZ"),
            1u);
}

TEST(IbkrCompany, UnknownSymbolGivesOneWarningAndNothing) {
  auto sim = start_gateway([](Options& o) { o.unknown_symbols = {"ZZZZ"}; });
  runtime::IoRuntime rt(2);
  ibkr::ClientRef client = value_or_throw(run(rt, ibkr::connect("127.0.0.1", sim->port(), 1100)));
  log::Capture capture;
  const auto info = run(rt, ibkr::fetch_company_info(client, "ZZZZ"));
  EXPECT_FALSE(info.has_value());
  const auto lines = lines_of(capture, log::kIbkr);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(" WARN Failed to fetch contract details for ZZZZ: ") ||
              lines[0] == " WARN No contract details found for ZZZZ")
      << lines[0];
  // A known symbol on the same connection still gets its details.
  EXPECT_TRUE(run(rt, ibkr::fetch_company_info(client, "ABAT")).has_value());
  client->disconnect();
  rt.shutdown(kDeadline);
}

TEST(IbkrCompany, ConnectionGoneGivesOneWarningAndNothing) {
  auto sim = start_gateway();
  runtime::IoRuntime rt(2);
  ibkr::ClientRef client = value_or_throw(run(rt, ibkr::connect("127.0.0.1", sim->port(), 1100)));
  client->disconnect();
  log::Capture capture;
  EXPECT_FALSE(run(rt, ibkr::fetch_company_info(client, "ABAT")).has_value());
  EXPECT_EQ(capture.count(" WARN depthscope::ibkr: Failed to fetch contract details for ABAT: "),
            1u);
  rt.shutdown(kDeadline);
}

}  // namespace
}  // namespace depthscope
