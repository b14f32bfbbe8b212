// The UI loop over a pseudo-terminal: keys typed into it reach the loop, the loop's result and
// the shared cells reflect them, and the terminal is given back.
#include "tui/run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "support/files.hpp"
#include "support/pty.hpp"

namespace depthscope::tui {
namespace {

using namespace std::chrono_literals;
using depthscope::testing::Pty;

// The xterm sequences that switch to and from the alternate screen. Tests wait for the first
// before acting, so nothing depends on sleeps, and look for the second as the sign that the loop
// has left the screen.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";

struct Outcome {
  TuiAction action;
  std::string output;  // everything the loop wrote
};

// Runs the loop on `pty`; once the screen is taken over, types `keys` (one write each).
Outcome run_typing(const Pty& pty, TuiState state, const std::vector<std::string>& keys) {
  // Written only by the typist thread and read here only after join, so it needs no lock.
  std::string output;
  std::thread typist([&] {
    output = pty.read_until(kEnterAlt, 20s);
    for (const auto& k : keys) pty.type(k);
    // Reading goes on after the last key because a pseudo-terminal buffers a limited amount: with
    // nobody reading, the loop's own writes could block and it would never finish.
    output += pty.read_until(kLeaveAlt, 20s);
  });
  TuiAction action;
  // A std::thread destroyed while still joinable calls std::terminate, so an exception from the
  // loop has to be held until the typist is joined. Otherwise one failing test would end the whole
  // program.
  try {
    action = run(std::move(state),
                 term::TerminalOptions{pty.slave(), pty.slave(), "xterm-256color", true});
  } catch (...) {
    typist.join();
    throw;
  }
  typist.join();
  return Outcome{std::move(action), std::move(output)};
}

// A connected session with one bid, 500 at 12.34, and no ask. The depth starts at 5, which the
// depth-key test counts from.
TuiState sample_state() {
  TuiState s = TuiState::fresh("ABC", 5, 10);
  s.host = "127.0.0.1";
  s.port = 7497;
  s.connected->store(true);
  s.book->lock()->apply_update(
      core::DepthUpdate{0, core::DepthOperation::Insert, core::BookSide::Bid, 12.34, 500, "ARCA"});
  return s;
}

bool canonical(const Pty& pty) {
  // Zero-initialised so that a failed tcgetattr leaves ICANON clear: the function then returns
  // false and the check fails, not passes by accident.
  struct termios t {};
  ::tcgetattr(pty.slave(), &t);
  return (t.c_lflag & ICANON) != 0;
}

TEST(Run, QuitsOnQAndGivesTheTerminalBack) {
  Pty pty(100, 30);
  const Outcome o = run_typing(pty, sample_state(), {"q"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::Quit{}));
  EXPECT_NE(o.output.find("ABC L2 Book"), std::string::npos);
  // The price of the sample's only bid, which shows that the book itself was drawn and not just
  // the title.
  EXPECT_NE(o.output.find("12.34"), std::string::npos);
  EXPECT_NE(o.output.find(kLeaveAlt), std::string::npos);
  EXPECT_TRUE(canonical(pty));
}

TEST(Run, KeysChangeTheSharedCells) {
  Pty pty(100, 30);
  TuiState state = sample_state();
  // Copied before the move below. The copy holds pointers to the same cells, so it still sees what
  // the loop stores in them after the state itself is gone.
  TuiState handles = state;  // the driver's own references
  // The depth goes 5, 6, 7 with the two plus keys and back to 6 with the minus. The last byte,
  // 0x03, is what a terminal sends for Ctrl-C.
  const Outcome o = run_typing(pty, std::move(state), {"c", "+", "+", "l", "-", "m", "\x03"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::Quit{})) << "Ctrl-C quits";
  EXPECT_TRUE(handles.chart_enabled->load());
  EXPECT_TRUE(handles.map_enabled->load());
  EXPECT_NE(o.output.find("Depth map"), std::string::npos);
  EXPECT_TRUE(handles.luld_enabled->load());
  EXPECT_EQ(handles.depth->load(), 6u);
}

TEST(Run, MapKeyWithoutTheMapsCellsDoesNothing) {
  Pty pty(100, 30);
  TuiState state = sample_state();
  // Cleared before the copy is taken. The map_enabled cell still exists, so the test can check
  // that the key left it false.
  state.depth_map = nullptr;  // a caller that does not take map columns
  TuiState handles = state;
  const Outcome o = run_typing(pty, std::move(state), {"m", "q"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::Quit{}));
  EXPECT_FALSE(handles.map_enabled->load());
  EXPECT_EQ(o.output.find("Depth map"), std::string::npos);
}

TEST(Run, ReplayKeysReachTheReplayControl) {
  Pty pty(100, 30);
  TuiState state = sample_state();
  auto control = std::make_shared<core::ReplayControl>(1.0);
  state.replay = control;
  // The up and down keys are uneven on purpose: one net step up takes the speed from 1.0 to 2.0,
  // and one net forward jump leaves 10 to take. Equal numbers would cancel out and prove nothing.
  const Outcome o = run_typing(pty, std::move(state), {" ", ">", ">", "<", "]", "]", "[", "q"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::Quit{}));
  EXPECT_TRUE(control->paused());
  EXPECT_DOUBLE_EQ(control->speed(), 2.0);
  EXPECT_EQ(control->take_jump(), 10);
  EXPECT_NE(o.output.find("REPLAY"), std::string::npos);
}

TEST(Run, SymbolBoxEndsWithChangeSymbol) {
  Pty pty(100, 30);
  // There is no quit key here: Enter in the box is what ends the loop. The letters are typed in
  // lower case and come back in upper case.
  const Outcome o = run_typing(pty, sample_state(), {"/", "x", "y", "z", "\r"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::ChangeSymbol{"XYZ"}));
}

TEST(Run, SettingsAreSavedBeforeSettingsChanged) {
  const depthscope::testing::TempDir home;
  // Built on home's path and declared after it, so it is destroyed first, while the directory
  // object still exists.
  const depthscope::testing::ScopedHome scoped_home(home.path());

  Pty pty(100, 30);
  // Tab moves on to the port, four DEL bytes erase the four digits of 7497, and the new port is
  // typed with a leading plus, which the saved number does not keep.
  const Outcome o =
      run_typing(pty, sample_state(), {"o", "\t", "\x7f", "\x7f", "\x7f", "\x7f", "+4002", "\r"});
  const config::SavedSettings loaded = config::SavedSettings::load();

  EXPECT_EQ(o.action, TuiAction(TuiAction::SettingsChanged{}));
  EXPECT_EQ(loaded, (config::SavedSettings{"127.0.0.1", 4002, std::nullopt}));
}

// volatile sig_atomic_t is the type a signal handler may portably write while other code reads it.
volatile std::sig_atomic_t g_terms = 0;

TEST(Run, StopSignalEndsTheLoopAfterRestoringTheTerminal) {
  struct sigaction counting {
  }, old{};
  counting.sa_handler = [](int) { g_terms = g_terms + 1; };
  sigemptyset(&counting.sa_mask);
  // Installed before the loop starts, so this is the disposition the loop finds. ASSERT returns
  // from the test on failure, which is harmless here because no thread is running yet.
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &old), 0);

  Pty pty(100, 30);
  std::string output;
  // The signal is sent only once the screen is taken over, so it meets a loop that has something
  // to restore. It goes to the whole process, not to one chosen thread.
  std::thread killer([&] {
    output = pty.read_until(kEnterAlt, 20s);
    ::kill(::getpid(), SIGTERM);
    output += pty.read_until(kLeaveAlt, 20s);
  });
  const TuiAction action =
      run(sample_state(), term::TerminalOptions{pty.slave(), pty.slave(), "xterm-256color", true});
  killer.join();
  ::sigaction(SIGTERM, &old, nullptr);

  EXPECT_EQ(action, TuiAction(TuiAction::Quit{}));
  EXPECT_EQ(g_terms, 1) << "raised again under the program's own disposition";
  EXPECT_NE(output.find(kLeaveAlt), std::string::npos);
  EXPECT_TRUE(canonical(pty));
}

TEST(Run, SetUpErrorIsThrownWithTheTerminalUntouched) {
  Pty pty(100, 30);
  // Called directly, without a typist: the alternate screen is not expected to appear, and a
  // thread waiting for it would only run into its 20 s limit.
  EXPECT_THROW(
      run(sample_state(), term::TerminalOptions{pty.slave(), pty.slave(), "no-such-term", true}),
      term::TerminalError);
  EXPECT_TRUE(canonical(pty));
}

// Typed as UTF-8 bytes through the terminal, upper-cased as the command line does it.
TEST(Run, SymbolBoxTakesNonAsciiLetters) {
  Pty pty(100, 30);
  // The two bytes C3 A9 are one character, é (U+00E9), which must be put together before it can be
  // upper-cased to É.
  const Outcome o = run_typing(pty, sample_state(), {"/", "\xC3\xA9", "bc", "\r"});
  EXPECT_EQ(o.action, TuiAction(TuiAction::ChangeSymbol{"ÉBC"}));
}

// The window closed while the hang-up signal is ignored (as under nohup): the loop ends with an
// error instead of spinning on a keyboard that reads nothing.
TEST(Run, HungUpTerminalEndsTheLoopWithAnError) {
  Pty pty(100, 30);
  // Unlike the other helper threads, this one does not wait for the leave sequence, since after
  // the hang-up there is no terminal left to read it from.
  std::thread closer([&] {
    pty.read_until(kEnterAlt, 20s);
    pty.hang_up();
  });
  try {
    run(sample_state(), term::TerminalOptions{pty.slave(), pty.slave(), "xterm-256color", true});
    // Records the failure without returning, so control still reaches the join below.
    ADD_FAILURE() << "expected an error";
  } catch (const term::TerminalError& e) {
    EXPECT_NE(std::string(e.what()).find("the terminal was closed"), std::string::npos) << e.what();
  }
  closer.join();
}

}  // namespace
}  // namespace depthscope::tui
