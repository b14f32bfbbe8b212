// The real viewer inside a private tmux server against the in-process relay simulator on
// loopback: the ladder fills, the symbol pop-up switches symbols, the settings pop-up saves a
// new API key that the next connection uses, and q quits with status 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "relay-sim/relay_sim.hpp"
#include "support/viewer_e2e.hpp"

namespace {

using namespace depthscope::testing;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::Options;
using depthscope::relay_sim::RelaySim;
using depthscope::relay_sim::Stats;

class ViewerE2E : public ViewerE2ETest {
 protected:
  void SetUp() override { sim_ = std::make_unique<RelaySim>(viewer_relay_options()); }

  // Starts the viewer on `symbol` against the simulator; every address is loopback.
  void start(const std::string& symbol, const std::string& extra = "") {
    start_viewer(symbol + " --remote " + sim_->url(Endpoint::L2) + " --luld-ws-url " +
                 sim_->url(Endpoint::Luld) + " --host 127.0.0.1 --quic-url quic://127.0.0.1:4433 " +
                 extra);
  }

  std::unique_ptr<RelaySim> sim_;
};

TEST_F(ViewerE2E, LadderFillsAndPlainQuitLeavesOnlyTheModeLine) {
  start("abat", "--luld-enabled --chart");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();
  // Each part fills as its first record arrives.
  for (const char* text : {"Pressure: ", "VWAP: ", "LULD: ▲", "┌ Price ", "T&S", "Holdings"}) {
    EXPECT_TRUE(tmux_.wait_for_text(text)) << text << "\n" << tmux_.capture();
  }
  EXPECT_TRUE(tmux_.wait_for_text("Waiting for trades...", false)) << tmux_.capture();

  ASSERT_TRUE(quit_with_status_zero()) << tmux_.capture();
  EXPECT_EQ(tmux_.format("#{alternate_on}#{cursor_flag}"), "01");
  const std::string text = log();
  EXPECT_NE(text.find(" INFO depthscope_tui: WebSocket relay mode: ws://127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Switching symbol"), std::string::npos) << text;
  // The feeds close their connections as the program ends.
  EXPECT_TRUE(sim_->wait_until(
      [](const Stats& s) { return s.l2.open == 0 && s.luld.open == 0; }, std::chrono::seconds(10)));
}

TEST_F(ViewerE2E, SymbolPopupSwitchesToTheNewSymbol) {
  start("ABAT");
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();
  keys("/");
  ASSERT_TRUE(tmux_.wait_for_text("Change Symbol")) << tmux_.capture();
  keys("xyz Enter");
  ASSERT_TRUE(tmux_.wait_for_text("XYZ L2 Book")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("XYZ L2 | Depth: 15 | Spread: $")) << tmux_.capture();
  EXPECT_TRUE(sim_->wait_until(
      [](const Stats& s) { return !s.l2.symbols.empty() && s.l2.symbols.back() == "XYZ"; },
      std::chrono::seconds(10)));
  ASSERT_TRUE(quit_with_status_zero()) << tmux_.capture();
  EXPECT_NE(log().find(" INFO depthscope_tui: Switching symbol: ABAT -> XYZ"), std::string::npos)
      << log();
}

TEST_F(ViewerE2E, SettingsPopupSavesANewKeyThatTheNextConnectionUses) {
  start("ABAT", "--api-key first");
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();
  keys("o");
  ASSERT_TRUE(tmux_.wait_for_text("Settings")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("*****"), std::string::npos) << "key shown masked";
  // Tab to the API key field, clear the old key, type the new one, save.
  keys("Tab Tab BSpace BSpace BSpace BSpace BSpace");
  keys("s e c o n d Enter");
  ASSERT_TRUE(sim_->wait_until(
      [](const Stats& s) { return !s.keys_seen.empty() && s.keys_seen.back() == "second"; },
      std::chrono::seconds(20)))
      << sim_->stats_json();
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2 Book")) << tmux_.capture();
  ASSERT_TRUE(quit_with_status_zero()) << tmux_.capture();

  const std::string text = log();
  EXPECT_NE(text.find(" INFO depthscope_tui: Settings reloaded"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << "the key never reaches the log";
  EXPECT_EQ(text.find("first"), std::string::npos) << "the key never reaches the log";
  const auto settings = home() / ".config/brindlebay/depthscope-tui.json";
  EXPECT_NE(read_file(settings).find("\"api_key\": \"second\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// What a trader needs to tell live data from stale: the strip names the relay and the recording,
// a relay that goes away turns the header to its age and the next attempt, and a terminal too
// small for the ladder says so and recovers when it grows.
TEST_F(ViewerE2E, AStoppedRelayShowsTheDataAgeAndATinyTerminalSaysSo) {
  start("ABAT", "--record " + (home() / "session.dsrec").string());
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("q quit")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("ws 127.0.0.1:")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text(" ● REC")) << tmux_.capture();

  sim_.reset();  // the relay goes away; the rows stay on screen
  EXPECT_TRUE(tmux_.wait_for([&] {
    const std::string screen = tmux_.capture();
    return screen.find("ABAT L2 | DISCONNECTED | data ") != std::string::npos &&
           screen.find(" s old | reconnecting in ") != std::string::npos;
  })) << tmux_.capture();

  ASSERT_EQ(tmux_.run("resize-window -t preview -x 40 -y 10").status, 0);
  EXPECT_TRUE(tmux_.wait_for_text("Terminal too small: 40x10 (needs 64x16)")) << tmux_.capture();
  ASSERT_EQ(tmux_.run("resize-window -t preview -x 200 -y 60").status, 0);
  EXPECT_TRUE(tmux_.wait_for_text("ABAT L2 Book")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("Terminal too small", false)) << tmux_.capture();
  ASSERT_TRUE(quit_with_status_zero()) << tmux_.capture();
}

TEST_F(ViewerE2E, ARelayThatFallsSilentWithoutClosingShowsHowLongItHasBeenQuiet) {
  // The relay sends a few updates and then nothing more, its connection left open.
  Options opt = viewer_relay_options();
  opt.l2_script.stop_after = 40;
  sim_ = std::make_unique<RelaySim>(opt);
  start("ABAT");
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("ABAT L2 | Depth: ")) << tmux_.capture();
  // Still connected, so the header keeps the live text and adds the silence after 5 s.
  EXPECT_TRUE(tmux_.wait_for_text(" | no data for ")) << tmux_.capture();
  EXPECT_EQ(tmux_.capture().find("DISCONNECTED"), std::string::npos) << tmux_.capture();
  ASSERT_TRUE(quit_with_status_zero()) << tmux_.capture();
}

}  // namespace
