// Drives depthscope-tui-preview inside a private tmux server: the screen shows the ladder and the
// tape, ? opens the help, c toggles the chart, q quits with status 0 and the terminal comes back
// (alternate screen left, cursor visible).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Shell {
  int status = -1;
  std::string out;
};

Shell sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A tmux server of our own (private socket), killed at the end whatever happens.
class Tmux {
 public:
  Tmux() : socket_("ds-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
  ~Tmux() {
    sh(tmux("kill-server"));
    if (!socket_path_.empty()) std::filesystem::remove(socket_path_);
  }

  // Starts the server with one session named "preview" running `command` in a `cols` x `rows`
  // window.
  Shell start(const std::string& command, int cols, int rows) {
    Shell r = run("new-session -d -s preview -x " + std::to_string(cols) + " -y " +
                  std::to_string(rows) + " '" + command + "'");
    if (r.status == 0) socket_path_ = format("#{socket_path}");
    return r;
  }

  std::string tmux(const std::string& args) const {
    return "tmux -u -L " + socket_ + " -f /dev/null " + args;
  }
  Shell run(const std::string& args) const { return sh(tmux(args)); }
  std::string capture() const { return run("capture-pane -p -t preview").out; }
  std::string format(const std::string& fmt) const {
    std::string out = run("display-message -p -t preview '" + fmt + "'").out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Polls `done` until it holds or the deadline passes; true when it held.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);  // poll interval, not a wait for a condition
    }
    return done();
  }
  bool wait_for_text(const std::string& text, bool present = true) const {
    return wait_for([&] { return (capture().find(text) != std::string::npos) == present; });
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
  std::string socket_path_;
};

TEST(TuiPreview, LadderTapeHelpChartQuitAndRestore) {
  const std::filesystem::path home =
      std::filesystem::path(::testing::TempDir()) / ("ds-e2e-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);

  Tmux t;
  // The shell reports the exit status and then keeps the pane alive, so that the terminal state
  // the program left behind can be read (tmux hides the cursor of a dead pane).
  const std::string cmd = std::string("env LANG=C.UTF-8 HOME=") + home.string() + " " +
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

  std::filesystem::remove_all(home);
}

}  // namespace
