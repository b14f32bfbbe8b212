// A direct session through a broker's day, connection side, against the in-process gateway
// simulator: a connection that drops (closed, port reset, gone silent) is made again after the
// pauses, the book is emptied in order and refilled, every feed is requested again; the
// shutdown signal ends a pause at once; refusals are known by their kind; escaped texts arrive
// as UTF-8.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// Limits short enough for a test.
tws::ConnectOptions quick_limits() {
  tws::ConnectOptions o;
  o.handshake_timeout = 200ms;
  o.heartbeat_interval = 50ms;
  o.heartbeat_timeout = 100ms;
  return o;
}

// Depth rows each stream sends before it falls silent: whole streams can be told apart.
constexpr std::uint64_t kRows = 10;

// How a live connection is lost, and what makes the gateway answer again.
struct Drop {
  std::function<void(GatewaySim&)> cause;
  std::function<void(GatewaySim&)> heal;  // after the loss has been logged; may be empty
  const char* reason;                     // as the loss's log line names it
};

class ReconnectTest : public ::testing::Test {
 protected:
  void start_sim(const std::function<void(Options&)>& change = {}, std::uint16_t port = 0) {
    sim = start_gateway([&](Options& o) {
      o.port = port;
      o.depth_rows_limit = kRows;
      if (change) change(o);
    });
  }
  void subscribe(std::vector<std::chrono::milliseconds> pauses, bool connect_first = true,
                 std::uint16_t port = 0) {
    ibkr_client::BrokerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port != 0 ? port : sim->port();
    settings.client_id = 1100;
    settings.ibkr_rows = 5;
    settings.connection = quick_limits();
    settings.reconnect_pauses = std::move(pauses);
    auto [tx, rx] = runtime::make_watch(false);
    shutdown.emplace(std::move(tx));
    feed = value_or_throw(
        run(rt, ibkr_client::subscribe("ABAT", settings, std::move(rx), status, connect_first)));
  }

  // The status line's texts, in the order they were composed.
  ibkr::SharedStatus make_status() {
    auto [tx, rx] = runtime::make_channel<std::string>(4096);
    statuses = std::move(rx);
    auto sender = std::make_shared<runtime::Sender<std::string>>(std::move(tx));
    return std::make_shared<ibkr::DirectStatus>([sender](std::string text) {
      sender->try_send(text);
    });
  }

  // Status texts up to and including the empty one that clears the line.
  std::vector<std::string> statuses_until_cleared() {
    std::vector<std::string> out;
    for (;;) {
      auto r = recv_for(rt, statuses);
      if (r.status != RecvStatus::Value) break;
      out.push_back(*r.value);
      if (r.value->empty()) break;
    }
    return out;
  }

  void expect_reconnected_after(const Drop& drop);

  void TearDown() override {
    if (shutdown) shutdown->close();
    if (feed.connected) {
      EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
    }
    rt.shutdown(kDeadline);
  }

  log::Capture capture;
  runtime::IoRuntime rt{2};
  std::unique_ptr<GatewaySim> sim;
  std::optional<runtime::WatchSender> shutdown;
  runtime::Receiver<std::string> statuses;
  ibkr::SharedStatus status = make_status();
  ibkr_client::DirectSubscription feed;
};

bool is_reset(const core::DepthUpdate& u) { return u.operation == core::DepthOperation::Reset; }

std::size_t count_named(const GatewaySim& sim, const std::string& name, std::uint64_t connection) {
  const auto all = requests_named(sim, name);
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const auto& r) { return r.connection == connection; }));
}

// One connection served in full, then `drop`: the empty-book record comes in order after the
// old rows, the countdown shows, and the new connection requests every feed and refills the book.
void ReconnectTest::expect_reconnected_after(const Drop& drop) {
  start_sim();
  subscribe({50ms});
  EXPECT_TRUE(feed.connected->load());
  EXPECT_EQ(take(rt, feed.depth, kRows).size(), kRows);
  EXPECT_EQ(take(rt, feed.company, 1).size(), 1u);
  drop.cause(*sim);
  const std::string lost = "IBKR connection lost for ABAT (" + std::string(drop.reason) + ")";
  ASSERT_TRUE(capture.wait_for(lost, kDeadline)) << ::testing::PrintToString(capture.lines());
  if (drop.heal) drop.heal(*sim);

  // The empty-book record comes next, then the new stream rebuilds the book from position 0.
  auto after = take(rt, feed.depth, kRows + 1);
  ASSERT_EQ(after.size(), kRows + 1);
  EXPECT_TRUE(is_reset(after.front()));
  EXPECT_EQ(std::count_if(after.begin(), after.end(), is_reset), 1);
  EXPECT_EQ(after[1].operation, core::DepthOperation::Insert);
  EXPECT_EQ(after[1].position, 0);
  EXPECT_TRUE(eventually([&] { return feed.connected->load(); }));

  // The countdown, the attempt (attempts, when the first ones fail), then the line cleared.
  const auto statuses = statuses_until_cleared();
  ASSERT_GE(statuses.size(), 3u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.front(), "Broker connection lost; reconnecting in 1 s");
  EXPECT_EQ(statuses[statuses.size() - 2], ibkr_client::kReconnectingText);
  EXPECT_EQ(statuses.back(), "");

  // Every feed requested again on the new connection, with the log lines of a first connect.
  const std::uint64_t last = sim->stats().connections_accepted;
  EXPECT_GE(last, 2u);
  for (const char* name :
       {"reqMktDepth", "reqTickByTickData", "reqMktData", "reqContractDetails"}) {
    EXPECT_TRUE(eventually([&] { return count_named(*sim, name, last) == 1; })) << name;
  }
  EXPECT_EQ(take(rt, feed.company, 1).size(), 1u);
  const std::string at = "127.0.0.1:" + std::to_string(sim->port());
  EXPECT_GE(capture.count("INFO depthscope::ibkr: Connecting to IBKR at " + at +
                          " (client_id=1100)"),
            2u);
  EXPECT_GE(capture.count("INFO depthscope::ibkr: Connected to IBKR at " + at), 2u);
  EXPECT_EQ(capture.count("IBKR direct connection released"), 0u);
}

TEST_F(ReconnectTest, AConnectionClosedByTheBrokerIsMadeAgain) {
  expect_reconnected_after({[](GatewaySim& s) { s.drop_connections(); }, {}, "closed by the broker"});
}

TEST_F(ReconnectTest, ASocketPortResetIsADroppedConnection) {
  expect_reconnected_after({[](GatewaySim& s) {
                              s.broadcast_error(-1, 1300,
                                                "TWS socket port has been reset and this "
                                                "connection is being dropped. Please reconnect "
                                                "on the new port - 7497");
                            },
                            {},
                            "the broker reset its API socket port (1300)"});
}

TEST_F(ReconnectTest, AGatewayGoneSilentIsFoundByTheHeartbeat) {
  // While it stays silent the reconnection's handshakes run into their limit.
  expect_reconnected_after(
      {[](GatewaySim& s) { s.update_options([](Options& o) { o.silent = true; }); },
       [](GatewaySim& s) { s.update_options([](Options& o) { o.silent = false; }); },
       "no answer to the heartbeat within 0.1 s"});
}

TEST_F(ReconnectTest, AGatewayThatComesBackIsReconnectedWithTheFallbackIdWhenItsIdIsHeld) {
  start_sim();
  const std::uint16_t port = sim->port();
  subscribe({100ms});
  EXPECT_EQ(take(rt, feed.depth, kRows).size(), kRows);
  // The gateway goes away; attempts fail while nothing listens.
  sim.reset();
  ASSERT_TRUE(capture.wait_for("Reconnecting to IBKR for ABAT failed: cannot connect", kDeadline));
  EXPECT_FALSE(feed.connected->load());
  // It comes back on the same port still holding the old id for a while.
  start_sim([](Options& o) { o.refused_client_ids = {1100}; }, port);
  ASSERT_TRUE(capture.wait_for(
      "WARN depthscope::ibkr: Connected with alternate client_id=1101 (original 1100 was in use)",
      kDeadline));
  EXPECT_TRUE(eventually([&] { return feed.connected->load(); }));
  // Rows of the old stream, the empty-book record, then the new stream.
  std::vector<core::DepthUpdate> rows;
  while (rows.empty() || !is_reset(rows.back())) {
    auto r = recv_for(rt, feed.depth);
    ASSERT_EQ(r.status, RecvStatus::Value);
    rows.push_back(*r.value);
  }
  EXPECT_EQ(take(rt, feed.depth, kRows).size(), kRows);
  EXPECT_EQ(count_named(*sim, "reqMktDepth", 2), 1u);
}

TEST_F(ReconnectTest, TheShutdownSignalEndsAPauseAtOnce) {
  start_sim();
  subscribe({std::chrono::hours(1)});
  sim->drop_connections();
  // A feed cut off by the drop may say so first; the countdown then replaces it.
  auto first = recv_for(rt, statuses);
  while (first.status == RecvStatus::Value && first.value->rfind("Broker connection", 0) != 0) {
    first = recv_for(rt, statuses);
  }
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_EQ(*first.value, "Broker connection lost; reconnecting in 3600 s");
  shutdown->send(true);
  // The hour-long pause would outlast the deadline.
  EXPECT_EQ(feed.released.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(capture.contains("IBKR direct connection released for ABAT"));
  EXPECT_TRUE(wait_closed(rt, feed.depth));
}

TEST_F(ReconnectTest, TheShutdownSignalEndsAHandshakeInProgress) {
  start_sim([](Options& o) { o.stall_before_handshake = std::chrono::hours(1); });
  ibkr_client::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = sim->port();
  settings.client_id = 1100;
  settings.connection.handshake_timeout = std::chrono::hours(1);
  auto [tx, rx] = runtime::make_watch(false);
  shutdown.emplace(std::move(tx));
  feed = value_or_throw(
      run(rt, ibkr_client::subscribe("ABAT", settings, std::move(rx), status, false)));
  ASSERT_TRUE(sim->wait_for_stats(
      [](const gateway_sim::Stats& st) { return st.connections_accepted >= 1; }, kDeadline));
  shutdown->send(true);
  // The hour-long handshake limit would outlast the deadline.
  EXPECT_EQ(feed.released.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(capture.count("Market depth subscription active"), 0u);
  feed.connected.reset();  // no feed ever started: nothing else to wait for
}

TEST_F(ReconnectTest, ABackgroundFirstConnectionRetriesUntilTheGatewayIsThere) {
  const std::uint16_t port = closed_port();
  subscribe({50ms}, /*connect_first=*/false, port);
  EXPECT_FALSE(feed.connected->load());
  ASSERT_TRUE(capture.wait_for("Reconnecting to IBKR for ABAT failed: cannot connect", kDeadline));
  start_sim({}, port);
  EXPECT_EQ(take(rt, feed.depth, kRows).size(), kRows);
  EXPECT_TRUE(feed.connected->load());
}

// ---- Connection attempts ----

TEST(IbkrConnect, ARefusedConnectionToPort3260IsOneAttempt) {
  // The port number holds "326": only the broker's decoded refusal may cause a retry.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(3260);
  const bool free_port = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!free_port) GTEST_SKIP() << "port 3260 is in use on this machine";
  runtime::IoRuntime rt(2);
  log::Capture capture;
  const std::string error = error_of(run(rt, ibkr::connect("127.0.0.1", 3260, 1100)));
  EXPECT_NE(error.find("127.0.0.1:3260"), std::string::npos) << error;
  EXPECT_EQ(capture.count("Connecting to IBKR at 127.0.0.1:3260"), 1u);
  EXPECT_EQ(capture.count("in use"), 0u);
  rt.shutdown(kDeadline);
}

TEST(IbkrConnect, AGatewayThatNeverAnswersIsOneAttemptWithTheHandshakeLimitText) {
  auto sim = start_gateway([](Options& o) { o.stall_before_handshake = std::chrono::hours(1); });
  runtime::IoRuntime rt(2);
  log::Capture capture;
  std::string error;
  auto connected = run(rt, ibkr::connect("127.0.0.1", sim->port(), 1100, quick_limits()));
  if (!connected) {
    error = connected.error();
    EXPECT_EQ(connected.failure().kind, tws::ConnectFailure::HandshakeTimeout);
  }
  EXPECT_EQ(error, "TWS/Gateway at 127.0.0.1:" + std::to_string(sim->port()) +
                       " accepted the connection but did not answer the API handshake within "
                       "0.2 s (is an 'Accept incoming connection' dialog open in TWS?)");
  EXPECT_EQ(capture.count("Connecting to IBKR at "), 1u);
  sim->stop();
  rt.shutdown(kDeadline);
}

// ---- Escaped texts ----

TEST(IbkrCompany, EscapedLongNamesAndErrorTextsArriveAsUtf8) {
  const std::string name = "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale";
  const std::string refusal = "Aucune d\xc3\xa9" "finition trouv\xc3\xa9" "e";
  auto sim = start_gateway([&](Options& o) {
    o.long_name = name;
    o.request_errors["reqMktData"] = {200, refusal};
  });
  runtime::IoRuntime rt(2);
  log::Capture capture;
  ibkr::ClientRef client = value_or_throw(run(rt, ibkr::connect("127.0.0.1", sim->port(), 1100)));
  const auto info = run(rt, ibkr::fetch_company_info(client, "ABAT"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->long_name, name);
  auto stream = value_or_throw(
      run(rt, client->market_data(ibkr::stock_contract("ABAT"), "233", false, false)));
  auto item = run(rt, stream.next());
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<tws::TwsError>(*item));
  EXPECT_EQ(std::get<tws::TwsError>(*item).text(), "TWS error 200: " + refusal);
  stream.release();
  client->disconnect();
  rt.shutdown(kDeadline);
}

}  // namespace
}  // namespace depthscope
