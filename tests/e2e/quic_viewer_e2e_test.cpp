// The real viewer with --protocol quic inside a private tmux server against the in-process relay
// simulator's QUIC endpoint on loopback, trusting the simulator's CA through relay-ca.pem: the
// screen fills as over WebSocket, a symbol switch leaves one QUIC connection, q quits with 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/tmux_helpers.hpp"
#include "relay-sim/relay_sim.hpp"

namespace {

using namespace depthscope::e2e;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::Options;
using depthscope::relay_sim::QuicClose;
using depthscope::relay_sim::RelaySim;
using depthscope::relay_sim::Stats;

constexpr auto kSimDeadline = std::chrono::seconds(20);

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QuicViewerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("ds-quic-viewer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / ".config/brindlebay");
    Options opt;
    opt.rate = 200;
    opt.luld_interval = std::chrono::milliseconds(100);
    opt.quic_port = 0;
    sim_ = std::make_unique<RelaySim>(opt);
    std::ofstream(dir_ / ".config/brindlebay/relay-ca.pem") << sim_->quic_ca_pem();
  }
  void TearDown() override {
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the viewer on `symbol` over QUIC; the WebSocket URL points at a closed port, so only
  // the LULD feed uses the simulator's WebSocket side.
  void start(const std::string& symbol) {
    const std::string cmd = "env LANG=C.UTF-8 TERM=xterm-256color HOME=" + dir_.string() + " " +
                            DS_TUI_BINARY + " " + symbol + " --protocol quic --quic-url " +
                            sim_->quic_url() + " --luld-ws-url " + sim_->url(Endpoint::Luld) +
                            " --remote ws://127.0.0.1:9/api/ws/l2 --host 127.0.0.1" +
                            " --luld-enabled --log-file " + log_path().string() +
                            "; echo viewer-exit=$?; exec sleep 3600";
    const Shell started = tmux_.start(cmd, 200, 60);
    ASSERT_EQ(started.status, 0) << started.out;
  }

  void keys(const std::string& k) { tmux_.run("send-keys -t preview " + k); }
  std::filesystem::path log_path() const { return dir_ / "viewer.log"; }
  std::string log() const { return read_file(log_path()); }

  std::filesystem::path dir_;
  std::unique_ptr<RelaySim> sim_;
  Tmux tmux_;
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
      kSimDeadline))
      << sim_->stats_json();
  EXPECT_EQ(sim_->stats().quic.closes[0], (QuicClose{true, 0, "shutdown"}));

  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
  EXPECT_TRUE(sim_->wait_until([](const Stats& s) { return s.quic.open == 0; }, kSimDeadline))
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
