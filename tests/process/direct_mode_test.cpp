// Direct broker mode of the real program before its UI starts: an unreachable broker ends the
// run with one attempt and the client's error, and Ctrl-C or SIGTERM while the broker has not
// answered yet ends it at once, with nothing left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gateway-sim/gateway_sim.hpp"
#include "process/process_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using ds_test::RunOptions;
using namespace std::chrono_literals;

class DirectModeTest : public ::testing::Test {
 protected:
  fs::path log_path() const { return tmp_.path() / "ds.log"; }

  RunOptions options() const {
    RunOptions o;
    o.env["HOME"] = tmp_.path().string();
    o.env["TERM"] = "xterm-256color";
    o.env["LANG"] = "C.UTF-8";
    return o;
  }

  // The direct-mode command line for a broker on 127.0.0.1:`port`; the LULD feed points at a
  // closed port.
  std::vector<std::string> args(int port) const {
    const std::string closed = std::to_string(ds_test::closed_port());
    return {"ABAT",          "--direct",
            "--host",        "127.0.0.1",
            "--port",        std::to_string(port),
            "--luld-ws-url", "ws://127.0.0.1:" + closed + "/api/ws/luld",
            "--log-file",    log_path().string()};
  }

  std::size_t log_count(const std::string& text) const {
    const auto lines = ds_test::read_lines(log_path());
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  ds_test::TempDir tmp_;
};

TEST_F(DirectModeTest, UnreachableBrokerIsOneAttemptAndAnErrorBeforeTheUi) {
  const int port = ds_test::closed_port();
  ds_test::TerminalRun program(DS_TUI_BINARY, args(port), options());
  const auto r = program.wait_for(60s);
  ASSERT_TRUE(r) << "still running";
  EXPECT_EQ(r->status, 1) << r->err;
  EXPECT_TRUE(r->err.starts_with("Error: ")) << r->err;
  EXPECT_EQ(log_count("Connecting to IBKR at 127.0.0.1:" + std::to_string(port)), 1u);
  EXPECT_EQ(log_count("in use, trying"), 0u);
  EXPECT_EQ(r->out.find("L2 Book"), std::string::npos) << "the UI must not start";
}

// The program sets no time limit on connecting, so a broker that accepts the connection and
// never answers keeps it waiting; the stop signals must still end it at once.
TEST_F(DirectModeTest, StopSignalsEndAWaitForTheBrokerAtOnce) {
  struct Case {
    int sig;
    int status;  // the shell's status of a process ended by that signal
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.sig);
    depthscope::gateway_sim::Options o;
    o.stall_before_handshake = 10min;
    depthscope::gateway_sim::GatewaySim gateway(o);
    gateway.start();
    ds_test::TerminalRun program(DS_TUI_BINARY, args(gateway.port()), options());
    ASSERT_TRUE(gateway.wait_for_stats(
        [](const auto& s) { return s.connections_accepted == 1; }, 30s));
    ASSERT_FALSE(program.wait_for(200ms)) << "ended before the signal";
    program.signal(c.sig);
    const auto r = program.wait_for(20s);
    ASSERT_TRUE(r) << "the signal did not end the program";
    EXPECT_TRUE(r->status == c.status || r->status == 1) << r->status << " " << r->err;
  }
}

}  // namespace
