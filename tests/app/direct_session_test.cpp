// Direct broker sessions end to end against the in-process gateway simulator on loopback, with a
// scripted UI in place of the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "app/error.hpp"
#include "app/session.hpp"
#include "broker/broker_test_helpers.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "log/log.hpp"
#include "runtime/io_runtime.hpp"
#include "tui/draw.hpp"
#include "tui/widgets/buffer.hpp"

using namespace depthscope;
using namespace std::chrono_literals;
using depthscope::testing::closed_port;
using depthscope::testing::eventually;
using depthscope::testing::kDeadline;
using depthscope::testing::wait_session_ended;
using tui::TuiAction;

namespace {

// True when the book's side holds exactly the gateway's list, position by position.
bool side_matches(const book::Side& side, const std::vector<gateway_sim::DepthRow>& list) {
  // Equal sizes make the loop enough: once every position from 0 to n-1 is found, no room is left
  // for a row at any other position.
  if (side.size() != list.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto row = side.find(static_cast<std::int32_t>(i));
    if (row == side.end()) return false;
    if (row->second.price != list[i].price ||
        row->second.size != core::size_from_double(list[i].size) ||
        row->second.market_maker != list[i].market_maker) {
      return false;
    }
  }
  return true;
}

// Limits short enough for a test.
app::DirectTimings quick_timings() {
  // The 500 ms handshake limit is the "within 0.5 s" that
  // FailedConnectionEndsWithItsErrorBeforeTheUi looks for in the error text, so the two change
  // together. The heartbeat timeout spans three intervals of 100 ms.
  app::DirectTimings t;
  t.connection.handshake_timeout = 500ms;
  t.connection.heartbeat_interval = 100ms;
  t.connection.heartbeat_timeout = 300ms;
  t.reconnect_pauses = {200ms};
  return t;
}

// Runs sessions against a simulator that a test can drop and start again while a session is up.
// Tests start the gateway themselves, through start_gateway, because SetUp leaves args.port alone.
class DirectSessionTest : public ::testing::Test {
 protected:
  // `change` runs after the defaults set here, so a test can override them, and before the
  // simulator is built from the options. args.port then follows the started simulator, so sessions
  // run afterwards find it.
  void start_gateway(const std::function<void(gateway_sim::Options&)>& change = {}) {
    gateway_sim::Options o;
    o.tick_interval = 5ms;
    if (change) change(o);
    sim = std::make_unique<gateway_sim::GatewaySim>(o);
    sim->start();
    args.port = sim->port();
  }
  void SetUp() override {
    args.symbol = "ABAT";
    args.host = "127.0.0.1";
    args.client_id = 1100;
    args.api_key = "relay-secret";  // not shown in direct mode
    args.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";
  }

  // Lets every task of the ended sessions finish before the runtime goes.
  void TearDown() override { rt.shutdown(kDeadline); }

  config::Args args;
  std::unique_ptr<gateway_sim::GatewaySim> sim;
  runtime::IoRuntime rt{2};
};

// Caps the gateway at 300 depth rows, waits until the book has counted them all, and only then
// compares both sides with the gateway's own last list. Comparing earlier would race with rows
// still on their way.
TEST_F(DirectSessionTest, CellsFillFromTheBrokerAndTheBookFollowsItsLists) {
  constexpr std::uint64_t kRows = 300;
  start_gateway([](gateway_sim::Options& o) {
    o.depth_rows_limit = kRows;  // then silent, so the settled book can be compared
    o.flood_depth_rows = kRows;
    o.stable_positions = false;  // inserts and deletes anywhere: rows below shift
    o.fractional_sizes = true;
    o.trade_time = 1700000000;
    o.trades_limit = 50;  // fewer than the tape holds, so the first trade stays in it
    // The strip names the id that was taken instead.
    o.refused_client_ids = {1100};
  });
  log::Capture capture;
  // Shows that the callback ran at all; without it, the checks inside could be skipped and the
  // test still pass.
  bool ran = false;
  const TuiAction action =
      app::run_symbol_direct(args, "ABAT", rt, [&](tui::TuiState s) -> TuiAction {
        ran = true;
        EXPECT_EQ(s.api_key, "");
        EXPECT_EQ(s.host, "127.0.0.1");
        EXPECT_EQ(s.port, sim->port());
        EXPECT_EQ(s.max_depth, 10u);
        EXPECT_TRUE(s.connected->load());
        EXPECT_EQ(s.depth_status->get(), "");
        EXPECT_EQ(s.book->lock()->symbol(), "ABAT");
        // One update counted per broker row.
        EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() == kRows; }))
            << s.book->lock()->update_count();
        const auto list = sim->last_depth_book();
        EXPECT_TRUE(list.has_value());
        // gtest's ASSERT macros return without a value, so they cannot be used in a lambda that
        // returns a TuiAction; the check above is an EXPECT, and this guards the dereference.
        if (list) {
          EXPECT_EQ(list->rows_sent, kRows);
          auto book = s.book->lock();
          EXPECT_TRUE(side_matches(book->bids(), list->bids));
          EXPECT_TRUE(side_matches(book->asks(), list->asks));
        }
        EXPECT_TRUE(eventually([&] { return s.trades->lock()->size() == 50; }));
        // 1700000000 s after the epoch leaves 80000 s in its UTC day: 22 h (79200 s), 13 min (780
        // s) and 20 s.
        EXPECT_EQ(s.trades->lock()->front().time, "22:13:20");
        EXPECT_FALSE(s.price_history->lock()->empty());
        EXPECT_TRUE(
            eventually([&] { return s.vwap->get() > 0.0 && s.total_volume->get() > 0.0; }));
        EXPECT_TRUE(eventually([&] { return s.company->get().has_value(); }));
        EXPECT_FALSE(s.company->get()->long_name.empty());
        EXPECT_TRUE(s.connected->load());
        // The status strip's endpoint, the connection's id and the data age's inputs.
        EXPECT_EQ(s.endpoint, "direct 127.0.0.1:" + std::to_string(sim->port()));
        // SetUp asks for 1100, which this gateway refuses, so the session has to move on to 1101.
        EXPECT_TRUE(s.client_id && s.client_id->load() == 1101);
        EXPECT_TRUE(s.clock && s.last_record && s.last_record->load() > 0);
        EXPECT_FALSE(s.recording) << "nothing is recorded";
        return TuiAction::Quit{};
      });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(action.is<TuiAction::Quit>());
  // Ending the session closes the broker connection.
  EXPECT_TRUE(capture.wait_for(
      " INFO depthscope::ibkr_client: IBKR direct connection released for ABAT", kDeadline));
  EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
  EXPECT_TRUE(sim->wait_for_stats(
      [](const gateway_sim::Stats& st) { return st.connections_open == 0; }, kDeadline));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("relay-secret"), std::string::npos);
}

// The gateway answers the depth request with an error and marks its market data as delayed. Both
// must reach the UI state, and the error must also appear in a drawn frame.
TEST_F(DirectSessionTest, BrokerRefusalsAndDelayedDataShowOnTheScreen) {
  start_gateway([](gateway_sim::Options& o) {
    o.request_errors["reqMktDepth"] = {10092, gateway_sim::kNoDeepDataText};
    o.market_data_type = 3;
  });
  const std::string refused =
      "Depth: TWS error 10092: Deep market data is not supported for this combination of "
      "security/exchange";
  log::Capture capture;
  app::run_symbol_direct(args, "ABAT", rt, [&](tui::TuiState s) -> TuiAction {
    EXPECT_TRUE(eventually([&] { return s.depth_status->get() == refused; }))
        << s.depth_status->get();
    EXPECT_TRUE(eventually([&] { return s.data_delay->load() == core::DataDelay::Delayed; }));
    // The waiting header is not left without its reason, and the line names the stream once.
    tui::DrawCache cache;
    tui::Buffer buf(tui::Rect{0, 0, 200, 40});
    tui::draw_frame(s, tui::Mode{}, cache, buf);
    std::string screen;
    for (std::uint16_t y = 0; y < buf.area().height; ++y) screen += buf.row_text(y) + "\n";
    EXPECT_NE(screen.find("ABAT L2 | Waiting for data..."), std::string::npos) << screen;
    EXPECT_NE(screen.find(" ⚠ Depth: TWS error 10092: Deep market data is not supported"),
              std::string::npos)
        << screen;
    // The status text already starts with "Depth:", so a label added while drawing would show it
    // twice.
    EXPECT_EQ(screen.find("Depth: Depth:"), std::string::npos) << screen;
    return TuiAction::Quit{};
  });
  EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
}

// The session loop calls the UI once per session: ChangeSymbol from the first call leads to a
// second call with a state for XYZ, and Quit ends the loop.
TEST_F(DirectSessionTest, SymbolSwitchOpensANewConnectionAndTheOldOneCloses) {
  start_gateway();
  log::Capture capture;
  int session = 0;
  app::run_session_loop(
      args, "ABAT", "direct", args.remote, args.quic_url, rt, [&](tui::TuiState s) -> TuiAction {
        ++session;
        EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() > 20; }));
        if (session == 1) {
          EXPECT_EQ(s.book->lock()->symbol(), "ABAT");
          return TuiAction::ChangeSymbol{"XYZ"};
        }
        EXPECT_EQ(s.book->lock()->symbol(), "XYZ");
        EXPECT_TRUE(s.connected->load());
        return TuiAction::Quit{};
      });
  EXPECT_EQ(session, 2);
  EXPECT_EQ(capture.count("Switching symbol: ABAT -> XYZ"), 1u);
  EXPECT_TRUE(wait_session_ended(capture, "XYZ"));
  EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
  EXPECT_EQ(capture.count("IBKR direct connection released for ABAT"), 1u);
  EXPECT_TRUE(sim->wait_for_stats(
      [](const gateway_sim::Stats& st) { return st.connections_open == 0; }, kDeadline));
  // Two sessions, two handshakes: the second symbol did not reuse the first connection, and
  // nothing reconnected in between.
  EXPECT_EQ(sim->stats().handshakes_completed, 2u);
}

// When the loop's first connection cannot be made, it throws an AppError instead of calling the
// UI. Each case breaks the connection at another stage: no listener, no client id accepted, no
// answer to the handshake.
TEST_F(DirectSessionTest, FailedConnectionEndsWithItsErrorBeforeTheUi) {
  struct Case {
    const char* label;
    std::function<void(gateway_sim::Options&)> gateway;  // nullptr: nothing listens on the port
    const char* part;
  };
  const std::vector<Case> cases = {
      {"nothing listening", nullptr, ""},
      {"every client id refused", [](gateway_sim::Options& o) { o.refuse_all_client_ids = true; },
       "326"},
      {"the handshake never answered",
       [](gateway_sim::Options& o) { o.stall_before_handshake = std::chrono::hours(1); },
       "accepted the connection but did not answer the API handshake within 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim.reset();
    if (c.gateway) {
      start_gateway(c.gateway);
    } else {
      args.port = closed_port();
    }
    bool ui_ran = false;
    try {
      app::run_session_loop(
          args, "ABAT", "direct", args.remote, args.quic_url, rt,
          [&](tui::TuiState) -> TuiAction {
            ui_ran = true;
            return TuiAction::Quit{};
          },
          {}, quick_timings());
      // Reached only when the loop returns normally; the checks on the error sit in the catch
      // block, so a missing error would otherwise pass unseen.
      ADD_FAILURE() << "the session did not fail";
    } catch (const app::AppError& e) {
      const std::string text = e.what();
      EXPECT_FALSE(text.empty());
      EXPECT_NE(text.find(c.part), std::string::npos) << text;
      // rfind with position 0 can match only at the start, so this tests that the report begins
      // with the error line.
      EXPECT_EQ(e.report().rfind("Error: " + text + "\n", 0), 0u) << e.report();
    }
    EXPECT_FALSE(ui_ran);
  }
}

// Drops the gateway under a settled session, waits for the lost state and one failed retry, then
// starts another gateway on the same port. The book must end up matching the new gateway's list,
// while the trades of both add up.
TEST_F(DirectSessionTest, AGatewayThatGoesAwayAndComesBackRefillsTheBookAndKeepsTheTape) {
  constexpr std::uint64_t kRows = 40;
  // Applied to both gateways, so that each sends 40 depth rows and 20 trades and the totals below
  // can be exact.
  const auto market = [](gateway_sim::Options& o) {
    o.depth_rows_limit = kRows;  // then silent, so the settled book can be compared
    o.trades_limit = 20;
  };
  start_gateway(market);
  const std::uint16_t port = sim->port();
  log::Capture capture;
  const TuiAction action = app::run_symbol_direct(
      args, "ABAT", rt,
      [&](tui::TuiState s) -> TuiAction {
        // Both streams must be complete before the gateway goes; trades lost in the drop would
        // leave the final tape short of 20 + 20 = 40.
        EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() == kRows; }));
        EXPECT_TRUE(eventually([&] { return s.trades->lock()->size() == 20; }));
        // The gateway goes away: the screen says so and counts down.
        sim.reset();
        EXPECT_TRUE(eventually([&] { return !s.connected->load(); }));
        EXPECT_TRUE(eventually([&] {
          return s.depth_status->get().starts_with("Broker connection lost; reconnecting");
        }));
        EXPECT_TRUE(eventually([&] {
          auto book = s.book->lock();
          return book->bids().empty() && book->asks().empty();
        }));
        // It comes back on the same port after an attempt has failed.
        EXPECT_TRUE(capture.wait_for("Reconnecting to IBKR for ABAT failed: ", kDeadline));
        start_gateway([&](gateway_sim::Options& o) {
          market(o);
          o.port = port;
        });
        EXPECT_TRUE(eventually([&] { return s.connected->load(); }));
        EXPECT_TRUE(eventually([&] { return s.depth_status->get().empty(); }));
        const auto refilled = [&] {
          const auto list = sim->last_depth_book();
          // Until the new gateway has sent all 40 rows its list is still changing, so an earlier
          // match would prove nothing; the list is fetched again on each try.
          if (!list || list->rows_sent != kRows) return false;
          auto book = s.book->lock();
          return side_matches(book->bids(), list->bids) && side_matches(book->asks(), list->asks);
        };
        EXPECT_TRUE(eventually(refilled));
        // The tape of the first connection is kept; the second one adds to it.
        EXPECT_TRUE(eventually([&] { return s.trades->lock()->size() == 40; }));
        EXPECT_TRUE(eventually([&] { return s.company->get().has_value(); }));
        return TuiAction::Quit{};
      },
      {}, true, quick_timings());
  EXPECT_TRUE(action.is<TuiAction::Quit>());
  EXPECT_TRUE(wait_session_ended(capture, "ABAT"));
  EXPECT_EQ(capture.count("IBKR connection lost for ABAT (closed by the broker); reconnecting"),
            1u);
}

// A first connection that fails ends the loop with an error; one that fails after a symbol change
// starts the UI disconnected instead, and the session goes on retrying behind it.
TEST_F(DirectSessionTest, ALaterSessionWhoseGatewayIsGoneStillStartsItsUi) {
  start_gateway();
  const std::uint16_t port = sim->port();
  log::Capture capture;
  int session = 0;
  app::run_session_loop(
      args, "ABAT", "direct", args.remote, args.quic_url, rt,
      [&](tui::TuiState s) -> TuiAction {
        ++session;
        if (session == 1) {
          EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() > 0; }));
          sim.reset();  // gone before the next session connects
          return TuiAction::ChangeSymbol{"XYZ"};
        }
        // Nothing has listened on the port since the first session's callback dropped the gateway,
        // so the new session must start disconnected.
        EXPECT_FALSE(s.connected->load());
        EXPECT_TRUE(eventually([&] {
          return s.depth_status->get().starts_with("Broker connection lost; reconnecting in");
        }));
        start_gateway([&](gateway_sim::Options& o) { o.port = port; });
        EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() > 0; }));
        EXPECT_TRUE(s.connected->load());
        return TuiAction::Quit{};
      },
      {}, quick_timings());
  EXPECT_EQ(session, 2);
  EXPECT_TRUE(wait_session_ended(capture, "XYZ"));
}

}  // namespace
