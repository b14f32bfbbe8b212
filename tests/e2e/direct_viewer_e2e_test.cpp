// The real viewer in direct mode inside tmux, against the gateway simulator on loopback: the
// ladder (participants from the market makers), tape, volume and VWAP and the company line fill;
// a symbol switch opens one new broker connection with the same client id and closes the old
// one; `q` ends the program with status 0 and no connection left. A gateway that goes away and
// comes back: the screen says DISCONNECTED with the countdown and fills again by itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gateway-sim/gateway_sim.hpp"
#include "support/viewer_e2e.hpp"

namespace {

using namespace depthscope::testing;
using depthscope::gateway_sim::GatewaySim;
using depthscope::gateway_sim::RecordedRequest;
using depthscope::gateway_sim::Stats;

class DirectViewerE2E : public ViewerE2ETest {
 protected:
  void SetUp() override { start_gateway(); }

  // Starts the gateway simulator on `port` (0: any free one), ticking every 50 ms.
  void start_gateway(std::uint16_t port = 0) {
    depthscope::gateway_sim::Options opt;
    opt.port = port;
    opt.tick_interval = std::chrono::milliseconds(50);
    sim_ = std::make_unique<GatewaySim>(opt);
    sim_->start();
  }

  // The viewer on `symbol` in direct mode; the LULD feed points at a closed port.
  void start(const std::string& symbol) {
    start_viewer(symbol + " --direct --host 127.0.0.1 --port " + std::to_string(sim_->port()) +
                 " --luld-ws-url ws://127.0.0.1:9/api/ws/luld");
  }

  std::unique_ptr<GatewaySim> sim_;
};

TEST_F(DirectViewerE2E, ScreenFillsSymbolSwitchReconnectsOnceAndQuitEndsIt) {
  start("abat");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  for (const char* text : {"Updates: ", "Pressure: ", "Vol: ", "VWAP: ", "ABAT HOLDINGS INC",
                           "[NSDQ]", "T&S"}) {
    EXPECT_TRUE(tmux_.wait_for_text(text)) << text << "\n" << tmux_.capture();
  }
  EXPECT_TRUE(tmux_.wait_for_text("Waiting for trades...", false)) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("DISCONNECTED", false)) << tmux_.capture();

  keys("/");
  ASSERT_TRUE(tmux_.wait_for_text("Change Symbol")) << tmux_.capture();
  keys("xyz Enter");
  ASSERT_TRUE(tmux_.wait_for_text("XYZ L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("XYZ HOLDINGS INC")) << tmux_.capture();
  // One new connection, with the configured client id again; the old one is gone.
  ASSERT_TRUE(sim_->wait_for_stats(
      [](const Stats& s) { return s.handshakes_completed == 2 && s.connections_open == 1; },
      kDeadline));
  EXPECT_EQ(sim_->stats().connections_accepted, 2u);
  EXPECT_EQ(sim_->stats().client_ids_refused, 0u);
  for (const RecordedRequest& r : sim_->requests()) {
    EXPECT_EQ(r.client_id, 1100) << r.name;
  }

  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
  EXPECT_TRUE(
      sim_->wait_for_stats([](const Stats& s) { return s.connections_open == 0; }, kDeadline));

  const std::string text = log();
  const std::string address = "127.0.0.1:" + std::to_string(sim_->port());
  EXPECT_NE(text.find(" INFO depthscope_tui: Direct IBKR mode: " + address + " (client_id=1100)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO depthscope::ibkr: Connected to IBKR at " + address),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO depthscope_tui: Switching symbol: ABAT -> XYZ"), std::string::npos);
  EXPECT_NE(text.find(" INFO depthscope::ibkr_client: IBKR direct connection released for ABAT"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Failed to"), std::string::npos) << text;
}

TEST_F(DirectViewerE2E, AGatewayRestartShowsTheCountdownAndTheLadderComesBackByItself) {
  start("abat");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("[NSDQ]")) << tmux_.capture();
  const std::uint16_t port = sim_->port();
  sim_.reset();  // the gateway goes away
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | DISCONNECTED")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("⚠ Broker connection lost; reconnecting in "))
      << tmux_.capture();
  // It comes back on the same port; no key is pressed.
  start_gateway(port);
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("[NSDQ]")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("Broker connection lost", false)) << tmux_.capture();

  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
  const std::string text = log();
  EXPECT_NE(text.find("IBKR connection lost for ABAT"), std::string::npos) << text;
  EXPECT_NE(text.find("Market depth subscription active for ABAT"), text.rfind("Market depth subscription active for ABAT"))
      << text;
}

}  // namespace
