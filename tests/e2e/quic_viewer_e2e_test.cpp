// The real viewer with --protocol quic inside a private tmux server against the in-process relay
// simulator's QUIC endpoint on loopback, trusting the simulator's CA through relay-ca.pem: the
// screen fills as over WebSocket, a symbol switch leaves one QUIC connection, q quits with 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "relay-sim/relay_sim.hpp"
#include "support/viewer_e2e.hpp"

namespace {

using namespace depthscope::testing;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::QuicClose;
using depthscope::relay_sim::RelaySim;
using depthscope::relay_sim::Stats;

class QuicViewerE2E : public ViewerE2ETest {
 protected:
  void SetUp() override {
    auto opt = viewer_relay_options();
    opt.quic_port = 0;
    sim_ = std::make_unique<RelaySim>(opt);
    write_file(home() / ".config/brindlebay/relay-ca.pem", sim_->quic_ca_pem());
  }

  // Starts the viewer on `symbol` over QUIC; the WebSocket URL points at a closed port, so only
  // the LULD feed uses the simulator's WebSocket side.
  void start(const std::string& symbol) {
    start_viewer(symbol + " --protocol quic --quic-url " + sim_->quic_url() + " --luld-ws-url " +
                 sim_->url(Endpoint::Luld) +
                 " --remote ws://127.0.0.1:9/api/ws/l2 --host 127.0.0.1 --luld-enabled");
  }

  std::unique_ptr<RelaySim> sim_;
};

TEST_F(QuicViewerE2E, ScreenFillsSymbolSwitchLeavesOneConnectionAndQuitEndsIt) {
  start("abat");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  // Ladder, metrics, header (company), LULD line and tape all fill as over WebSocket.
  for (const char* text : {"Updates: ", "Pressure: ", "VWAP: ", "Holdings", "LULD: ▲", "T&S"}) {
    EXPECT_TRUE(tmux_.wait_for_text(text)) << text << "\n" << tmux_.capture();
  }
  EXPECT_TRUE(tmux_.wait_for_text("Waiting for trades...", false)) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("DISCONNECTED", false)) << tmux_.capture();

  keys("/");
  ASSERT_TRUE(tmux_.wait_for_text("Change Symbol")) << tmux_.capture();
  keys("xyz Enter");
  ASSERT_TRUE(tmux_.wait_for_text("XYZ L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  // The old session's connection closed itself; exactly the new one is left.
  ASSERT_TRUE(sim_->wait_until(
      [](const Stats& s) {
        return s.quic.symbols == std::vector<std::string>{"ABAT", "XYZ"} && s.quic.open == 1 &&
               s.quic.closes.size() == 1;
      },
      kDeadline))
      << sim_->stats_json();
  EXPECT_EQ(sim_->stats().quic.closes[0], (QuicClose{true, 0, "shutdown"}));

  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
  EXPECT_TRUE(sim_->wait_until([](const Stats& s) { return s.quic.open == 0; }, kDeadline))
      << sim_->stats_json();

  const std::string text = log();
  EXPECT_NE(text.find(" INFO depthscope_tui: QUIC relay mode: " + sim_->quic_url()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO depthscope_tui: Switching symbol: ABAT -> XYZ"), std::string::npos);
  EXPECT_NE(
      text.find(" INFO depthscope::quic_client: L2 QUIC: authenticated and subscribed to XYZ"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("connection error"), std::string::npos) << text;
}

}  // namespace
