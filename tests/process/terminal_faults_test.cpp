// The real program on terminals it cannot use: keyboard input that is not a terminal, a terminal
// type that cannot address the cursor, and a window closed while the hang-up signal is ignored
// (as under nohup). Each must end with status 1 and an "Error: " line on standard error instead
// of drawing on a terminal it cannot drive or spinning on a keyboard that reads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "process/process_helpers.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEnterAlt = "\x1b[?1049h";

struct Outcome {
  int status = -1;
  std::string screen;  // everything written to the terminal
  std::string err;
};

struct Launch {
  bool stdin_null = false;  // standard input from /dev/null instead of the terminal
  const char* term = "";    // TERM
  bool hang_up = false;     // close the window once the screen was taken over
};

class TerminalFaultsTest : public ::testing::Test {
 protected:
  std::vector<std::string> args() const {
    const std::string port = std::to_string(port_);
    return {"ABAT",
            "--host",
            "127.0.0.1",
            "--port",
            port,
            "--remote",
            "ws://127.0.0.1:" + port + "/api/ws/l2",
            "--luld-ws-url",
            "ws://127.0.0.1:" + port + "/api/ws/luld",
            "--log-file",
            (tmp_.path() / "ds.log").string()};
  }

  // Runs the program with a pseudo-terminal as its controlling terminal and standard output,
  // SIGHUP ignored, and waits (up to a generous deadline) for it to end.
  Outcome launch(const Launch& how) const {
    ds_test::RunOptions options;
    options.env["HOME"] = tmp_.path().string();
    options.env["TERM"] = std::string(how.term);
    options.env["DEPTHSCOPE_LOG"] = std::nullopt;
    ds_test::ExecVectors exec(DS_TUI_BINARY, args(), options);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "cannot open a pseudo-terminal";
      return {};
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ::ioctl(master, TIOCSWINSZ, &ws);
    int err_pipe[2];
    if (slave < 0 || devnull < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot set up the child's descriptors";
      return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::signal(SIGHUP, SIG_IGN);  // kept across exec, as nohup does
      ::dup2(how.stdin_null ? devnull : slave, 0);
      ::dup2(slave, 1);
      ::dup2(err_pipe[1], 2);
      ::execve(DS_TUI_BINARY, exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(slave);
    ::close(devnull);
    ::close(err_pipe[1]);

    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    int wstatus = 0;
    char buf[4096];
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (master >= 0) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          const ssize_t n = ::read(master, buf, sizeof buf);
          if (n > 0) o.screen.append(buf, static_cast<std::size_t>(n));
        }
        if (how.hang_up && o.screen.find(kEnterAlt) != std::string::npos) {
          ::close(master);  // the window is closed
          master = -1;
        }
      } else {
        ::poll(nullptr, 0, 20);
      }
      ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
    }
    if (!ended) {
      ADD_FAILURE() << "the program did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    }
    if (master >= 0) {
      // Whatever was still on its way to the terminal.
      for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        o.screen.append(buf, static_cast<std::size_t>(n));
      }
      ::close(master);
    }
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
      o.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err_pipe[0]);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return o;
  }

  ds_test::TempDir tmp_;
  int port_ = ds_test::closed_port();
};

TEST_F(TerminalFaultsTest, UnusableTerminalEndsWithAnErrorBeforeDrawing) {
  struct Case {
    const char* label;
    Launch how;
    const char* message;
  };
  const Case cases[] = {
      {"keyboard input from /dev/null", {true, "xterm-256color", false}, "not a terminal"},
      {"TERM=dumb", {false, "dumb", false}, "cannot move the cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = launch(c.how);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.screen, "") << "nothing may reach the terminal";
  }
}

TEST_F(TerminalFaultsTest, ClosedWindowUnderNohupEndsWithAnError) {
  const Outcome o = launch({false, "xterm-256color", true});
  EXPECT_NE(o.screen.find(kEnterAlt), std::string::npos) << "the UI was running";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("the terminal was closed"), std::string::npos) << o.err;
}

}  // namespace
