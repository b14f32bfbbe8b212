// Drives depthscope-tui-preview inside a private tmux server: the screen shows the ladder and the
// tape, ? opens the help, c toggles the chart, q quits with status 0 and the terminal comes back
// (alternate screen left, cursor visible).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/tmux.hpp"

namespace {

using namespace depthscope::testing;

TEST(TuiPreview, LadderTapeHelpChartQuitAndRestore) {
  const TempDir home;

  Tmux t;
  // The shell reports the exit status and then keeps the pane alive, so that the terminal state
  // the program left behind can be read (tmux hides the cursor of a dead pane).
  const std::string cmd = std::string("env LANG=C.UTF-8 HOME=") + home.path().string() + " " +
                          DS_TUI_PREVIEW_BINARY + "; echo preview-exit=$?; exec sleep 3600";
  const Shell started = t.start(cmd, 200, 60);
  ASSERT_EQ(started.status, 0) << started.out;

  // Ladder (a bid price and its participant sub-rows) and tape are on screen.
  ASSERT_TRUE(t.wait_for_text("ABAT L2 Book")) << t.capture();
  const std::string screen = t.capture();
  EXPECT_NE(screen.find("12.34 │ 12.35"), std::string::npos) << screen;
  EXPECT_NE(screen.find("T&S"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Time     Price     Size    Exch"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("┌ Price "), std::string::npos) << "chart starts hidden";
  EXPECT_EQ(t.format("#{alternate_on}#{cursor_flag}"), "10") << "alternate screen, cursor hidden";

  // ? opens the help; any key closes it.
  t.run("send-keys -t preview '?'");
  EXPECT_TRUE(t.wait_for_text("Keybindings")) << t.capture();
  EXPECT_NE(t.capture().find("Press any key to close"), std::string::npos);
  t.run("send-keys -t preview x");
  EXPECT_TRUE(t.wait_for_text("Keybindings", false)) << t.capture();

  // c toggles the chart on and off again.
  t.run("send-keys -t preview c");
  EXPECT_TRUE(t.wait_for_text("┌ Price ")) << t.capture();
  t.run("send-keys -t preview c");
  EXPECT_TRUE(t.wait_for_text("┌ Price ", false)) << t.capture();

  // q quits with status 0 and leaves the terminal as it found it.
  t.run("send-keys -t preview q");
  ASSERT_TRUE(t.wait_for_text("preview-exit=")) << t.capture();
  EXPECT_NE(t.capture().find("preview-exit=0"), std::string::npos) << t.capture();
  EXPECT_EQ(t.format("#{alternate_on}"), "0") << "alternate screen left";
  EXPECT_EQ(t.format("#{cursor_flag}"), "1") << "cursor visible";
}

}  // namespace
