// The real program's manners on the terminal it is given: a locale that is not UTF-8 gets a
// screen of plain ASCII, NO_COLOR gets no colour, and standard output that is not a terminal
// gets one error and not a single byte.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process/process_helpers.hpp"
#include "relay-sim/relay_sim.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotATerminal =
    "Error: standard output is not a terminal; depthscope-tui draws a full-screen view\n";

// The program with a pseudo-terminal as its controlling terminal and keyboard, and as its
// screen unless `stdout_to_pipe`; standard error (and then standard output) to pipes. The test
// reads the screen itself, so that it can wait for what it needs to see.
class Viewer {
 public:
  Viewer(const std::vector<std::string>& args, const ds_test::RunOptions& options,
         bool stdout_to_pipe = false) {
    ds_test::ExecVectors exec(DS_TUI_BINARY, args, options);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    ::ioctl(master_, TIOCSWINSZ, &ws);
    int err_pipe[2];
    int out_pipe[2];
    if (slave < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot set up the child's descriptors");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(stdout_to_pipe ? out_pipe[1] : slave, 1);
      ::dup2(err_pipe[1], 2);
      ::execve(DS_TUI_BINARY, exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(slave);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    err_fd_ = err_pipe[0];
    out_fd_ = out_pipe[0];
  }
  ~Viewer() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, err_fd_, out_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Reads the screen until `seen` holds for everything written so far or `limit` passed.
  bool read_until(const std::function<bool(const std::string&)>& seen,
                  std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen(screen_)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      read_some(50);
    }
    return true;
  }

  // Changes the window size: the program repaints every cell.
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }

  // Waits up to `limit` for the program to end, reading what it still writes; its status, or
  // -1 when it did not end (it is killed then).
  int finish(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      read_some(20);
      ended_ = ::waitpid(pid_, &wstatus, WNOHANG) == pid_;
    }
    if (!ended_) return -1;
    while (read_some(0)) {
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  const std::string& screen() const { return screen_; }
  const std::string& err() const { return err_; }
  const std::string& out() const { return out_; }

 private:
  // Reads what the screen and the pipes have within `ms` (the pipes must never fill up);
  // false when nothing came.
  bool read_some(int ms) {
    pollfd p[] = {{master_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    std::string* sinks[] = {&screen_, &err_, &out_};
    if (::poll(p, 3, ms) <= 0) return false;
    bool got = false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (p[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  int master_ = -1;
  int err_fd_ = -1;
  int out_fd_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string screen_;
  std::string err_;
  std::string out_;
};

bool has_high_byte(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

// The first SGR sequence (ESC [ params m) that sets a colour: text or background, base,
// bright, 256-colour, RGB or the default colours (30-49, 90-97, 100-107); empty when none.
std::string colour_sequence(std::string_view bytes) {
  for (std::size_t i = bytes.find("\x1b["); i != std::string_view::npos;
       i = bytes.find("\x1b[", i + 2)) {
    std::size_t end = i + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';'))
      ++end;
    if (end >= bytes.size() || bytes[end] != 'm') continue;
    const std::string_view params = bytes.substr(i + 2, end - i - 2);
    for (std::size_t p = 0; p <= params.size();) {
      const std::size_t q = std::min(params.find(';', p), params.size());
      int v = 0;
      for (std::size_t k = p; k < q; ++k) v = v * 10 + (params[k] - '0');
      if (q > p && ((v >= 30 && v <= 49) || (v >= 90 && v <= 97) || (v >= 100 && v <= 107)))
        return std::string(bytes.substr(i, end + 1 - i));
      p = q + 1;
    }
  }
  return {};
}

// The characters of `bytes` without its escape sequences (CSI sequences and character-set
// choices), so that texts drawn in several colours read as one.
std::string without_escapes(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\x1b' || i + 1 >= bytes.size()) {
      text += bytes[i];
      continue;
    }
    if (bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) ++i;
    } else {
      i += 2;  // ESC ( B and the like
    }
  }
  return text;
}

// Changes the window's width until a repaint of the whole screen (from a cleared screen, row by
// row, so that each text comes out whole; the tape is drawn below the bands) shows `bands`; the
// position of that repaint in the screen's bytes, npos when none did within a minute.
std::size_t repaint_until_full(Viewer& viewer, std::string_view bands) {
  constexpr std::string_view kClear = "\x1b[2J";
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (int cols = 121; std::chrono::steady_clock::now() < end; cols = cols == 121 ? 120 : 121) {
    const std::size_t resized = viewer.screen().size();
    viewer.resize(cols, 40);
    if (!viewer.read_until(
            [&](const std::string& s) {
              const std::size_t clear = s.find(kClear, resized);
              return clear != std::string::npos && s.find("T&S", clear) != std::string::npos;
            },
            10s)) {
      continue;
    }
    const std::size_t clear = viewer.screen().find(kClear, resized);
    if (without_escapes(viewer.screen().substr(clear)).find(bands) != std::string::npos) {
      return clear;
    }
  }
  return std::string::npos;
}

class TerminalHabitsTest : public ::testing::Test {
 protected:
  ds_test::RunOptions options() const {
    ds_test::RunOptions o;
    o.env["HOME"] = tmp_.path().string();
    o.env["TERM"] = "xterm-256color";
    o.env["DEPTHSCOPE_LOG"] = std::nullopt;
    o.env["COLORTERM"] = std::nullopt;
    o.env["LANG"] = "C.UTF-8";
    o.env["LC_ALL"] = std::nullopt;
    o.env["LC_CTYPE"] = std::nullopt;
    o.env["NO_COLOR"] = std::nullopt;
    return o;
  }

  // The bundled sample, played as fast as the screen takes it, with the chart and the LULD
  // line: every kind of glyph the screen has.
  std::vector<std::string> replay_args() const {
    return {"--replay",   std::string(DS_SOURCE_DIR) + "/samples/abat-relay-sim.dsr",
            "--speed",    "0",
            "--chart",    "--luld-enabled",
            "--log-file", (tmp_.path() / "ds.log").string()};
  }

  ds_test::TempDir tmp_;
};

// One replay per environment; what reaches the terminal is checked byte by byte.
TEST_F(TerminalHabitsTest, LocaleAndNoColorDecideWhatReachesTheTerminal) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    bool utf8;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"UTF-8 locale", {}, true, true},
      {"LANG=C", {{"LANG", "C"}}, false, true},
      {"LC_ALL=C over a UTF-8 LANG", {{"LC_ALL", "C"}}, false, true},
      {"a UTF-8 locale that is not installed", {{"LANG", "xx_YY.UTF-8"}}, true, true},
      {"NO_COLOR=1", {{"NO_COLOR", "1"}}, true, false},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, true},
      {"LANG=C and NO_COLOR", {{"LANG", "C"}, {"NO_COLOR", "yes"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ds_test::RunOptions o = options();
    for (const auto& [name, value] : c.env) o.env[name] = value;
    Viewer viewer(replay_args(), o);
    // Repainted until the whole screen shows the bands, whatever the load of the machine.
    const std::size_t repaint = repaint_until_full(viewer, c.utf8 ? "LULD: ▲" : "LULD: ^");
    ASSERT_NE(repaint, std::string::npos) << without_escapes(viewer.screen()).substr(0, 4000);
    viewer.type("q");
    ASSERT_EQ(viewer.finish(), 0) << viewer.err();
    const std::string& screen = viewer.screen();
    EXPECT_NE(screen.find("T&S"), std::string::npos);
    EXPECT_EQ(has_high_byte(screen), c.utf8);
    if (!c.utf8) {
      EXPECT_NE(without_escapes(screen.substr(repaint)).find("-+"), std::string::npos)
          << "box lines and corners in ASCII";
    }
    const std::string colour = colour_sequence(screen);
    if (c.colour) {
      EXPECT_NE(colour, "");
    } else {
      EXPECT_EQ(colour, "") << "a colour was sent";
      EXPECT_NE(screen.find("\x1b[1m"), std::string::npos) << "bold stays";
    }
  }
}

// Standard output redirected: the one error, before any byte reaches the terminal or a relay
// is connected (this one would hold the program forever); output that is meant for a file
// still goes there.
TEST_F(TerminalHabitsTest, StandardOutputThatIsNoTerminalIsTheErrorBeforeAnythingElse) {
  depthscope::relay_sim::Options sim_options;
  sim_options.stall = true;
  depthscope::relay_sim::RelaySim sim(sim_options);
  using depthscope::relay_sim::Endpoint;
  const std::vector<std::string> live = {"ABAT",
                                         "--remote",
                                         sim.url(Endpoint::L2),
                                         "--luld-ws-url",
                                         sim.url(Endpoint::Luld),
                                         "--log-file",
                                         (tmp_.path() / "ds.log").string()};
  const std::string recording = (tmp_.path() / "abat.dsr").string();
  std::vector<std::string> recorded = live;
  recorded.insert(recorded.end(), {"--record", recording});
  for (const auto& args : {live, recorded, replay_args()}) {
    SCOPED_TRACE(args.front() + " " + args[args.size() - 2]);
    Viewer viewer(args, options(), true);
    EXPECT_EQ(viewer.finish(), 1) << viewer.err();
    EXPECT_EQ(viewer.err(), kNotATerminal);
    EXPECT_EQ(viewer.out(), "");
    EXPECT_EQ(viewer.screen(), "") << "nothing may reach the terminal";
  }
  EXPECT_EQ(sim.stats().stalled, 0u) << "no relay was connected";
  EXPECT_FALSE(std::filesystem::exists(recording)) << "no recording is left behind";

  std::vector<std::string> dump = replay_args();
  dump.push_back("--dump");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, dump}) {
    SCOPED_TRACE(args.back());
    Viewer viewer(args, options(), true);
    EXPECT_EQ(viewer.finish(), 0) << viewer.err();
    EXPECT_NE(viewer.out(), "");
    EXPECT_EQ(viewer.screen(), "");
  }
}

}  // namespace
