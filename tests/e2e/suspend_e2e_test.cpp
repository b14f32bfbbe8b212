// Ctrl-Z in the real viewer inside a private tmux server. Under a shell with job control the
// viewer gives the terminal back and stops, and `fg` brings the whole screen back; where no
// shell could continue it (the pane's own process group), the stop is dropped and the viewer
// goes on as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "relay-sim/relay_sim.hpp"
#include "support/files.hpp"
#include "support/tmux.hpp"

namespace {

using namespace depthscope::testing;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::Options;
using depthscope::relay_sim::RelaySim;

constexpr const char* kPrompt = "ds-ready:";  // the shell's prompt

class SuspendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("tmux -V").status != 0) GTEST_SKIP() << "tmux is not installed";
    Options opt;
    opt.rate = 200;
    sim_ = std::make_unique<RelaySim>(opt);
  }
  void TearDown() override { sim_.reset(); }

  std::string environment() const {
    return "env LANG=C.UTF-8 TERM=xterm-256color HOME=" + dir_.path().string() + " ";
  }
  std::string viewer() const {
    return std::string(DS_TUI_BINARY) + " abat --remote " + sim_->url(Endpoint::L2) +
           " --luld-ws-url " + sim_->url(Endpoint::Luld) + " --host 127.0.0.1 --log-file " +
           (dir_.path() / "viewer.log").string();
  }

  void keys(const std::string& k) { tmux_.run("send-keys -t preview " + k); }
  std::string pane(const std::string& flag) const { return tmux_.format("#{" + flag + "}"); }

  TempDir dir_;
  std::unique_ptr<RelaySim> sim_;
  Tmux tmux_;
};

TEST_F(SuspendE2E, CtrlZStopsTheViewerAndFgRepaintsEverything) {
  if (sh("command -v bash").status != 0) GTEST_SKIP() << "bash is not installed";
  ASSERT_EQ(
      tmux_.start(environment() + "PS1=" + kPrompt + " bash --norc --noprofile -i", 120, 40).status,
      0);
  ASSERT_TRUE(tmux_.wait_for_text(kPrompt)) << tmux_.capture();
  keys("-l '" + viewer() + "'");
  keys("Enter");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2")) << tmux_.capture();
  EXPECT_EQ(pane("alternate_on"), "1");

  keys("C-z");
  ASSERT_TRUE(tmux_.wait_for_text("Stopped")) << "the shell saw the job stop: " << tmux_.capture();
  EXPECT_EQ(pane("alternate_on"), "0") << "the shell's screen is back";
  EXPECT_EQ(pane("cursor_flag"), "1") << "with its cursor";
  EXPECT_EQ(tmux_.capture().find("ABAT L2"), std::string::npos) << tmux_.capture();

  keys("fg Enter");
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("T&S")) << "the tape too: " << tmux_.capture();
  EXPECT_EQ(pane("alternate_on"), "1");
  EXPECT_EQ(pane("cursor_flag"), "0");

  // The key itself reached nothing else: the viewer still quits normally, and the shell
  // prompts again once it has ended.
  const auto prompting = [this] {
    std::string screen = tmux_.capture();
    while (!screen.empty() && (screen.back() == '\n' || screen.back() == ' ')) screen.pop_back();
    return screen.ends_with(std::string("\n") + kPrompt);
  };
  keys("q");
  ASSERT_TRUE(tmux_.wait_for(prompting)) << tmux_.capture();
  keys("-l 'echo viewer-exit=$?'");
  keys("Enter");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
}

TEST_F(SuspendE2E, CtrlZWithoutAShellToContinueGoesOn) {
  ASSERT_EQ(
      tmux_.start(environment() + viewer() + "; echo viewer-exit=$?; exec sleep 3600", 120, 40)
          .status,
      0);
  ASSERT_TRUE(tmux_.wait_for_text("ABAT L2")) << tmux_.capture();
  keys("C-z");
  keys("?");
  ASSERT_TRUE(tmux_.wait_for_text("Keybindings")) << "keys still work: " << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("ABAT L2"), std::string::npos) << tmux_.capture();
  EXPECT_EQ(pane("alternate_on"), "1");
  keys("x");  // closes the help
  ASSERT_TRUE(tmux_.wait_for_text("Keybindings", false)) << tmux_.capture();
  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
}

}  // namespace
