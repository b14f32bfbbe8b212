// Memory soak of the real viewer (the program as shipped) against the relay simulator embedded
// in this process, on 127.0.0.1 with a temporary HOME: the viewer runs over QUIC in a
// pseudo-terminal of its own, and each cycle switches the symbol (a new session, a new QUIC
// connection) and then has the relay close every QUIC connection, so that the session's feed
// reconnects after its pause. A cycle is therefore one switch and two QUIC connections; the
// default of 100 cycles gives 100 switches and 200 connections (about six minutes: the viewer's
// QUIC reconnect pause is 3 s).
//
// Prints the viewer's peak resident set (VmHWM) and resident set (VmRSS) from /proc/PID/status
// after the first minute and every 20 cycles, and the growth of VmHWM since the first minute.
// Exits 0 whatever the figures are; 1 only when the harness itself could not run.
//
//   build/bench/soak [--cycles N] [--viewer PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "process/process_helpers.hpp"
#include "relay-sim/relay_sim.hpp"

namespace {

using namespace std::chrono_literals;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::RelaySim;
using depthscope::relay_sim::Stats;

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void print_row(const char* when, int cycle, double seconds, pid_t pid) {
  std::printf("%-16s cycle %4d  %7.1f s  VmHWM %7.1f MB  VmRSS %7.1f MB\n", when, cycle, seconds,
              static_cast<double>(status_kb(pid, "VmHWM")) / 1024.0,
              static_cast<double>(status_kb(pid, "VmRSS")) / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 100;
  std::string viewer = DS_TUI_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cycles") {
      cycles = std::atoi(argv[i + 1]);
    } else if (flag == "--viewer") {
      viewer = argv[i + 1];
    } else {
      std::cerr << "usage: soak [--cycles N] [--viewer PATH]\n";
      return 1;
    }
  }

  ds_test::TempDir home;
  depthscope::relay_sim::Options o;
  o.rate = 200;
  o.luld_interval = 100ms;
  o.quic_port = 0;
  RelaySim sim(o);
  ds_test::write_file(home.path() / ".config/brindlebay/relay-ca.pem", sim.quic_ca_pem());

  ds_test::RunOptions run;
  run.env["HOME"] = home.path().string();
  run.env["TERM"] = "xterm-256color";
  run.env["LANG"] = "C.UTF-8";
  run.env["DEPTHSCOPE_LOG"] = std::nullopt;
  run.env["MALLOC_ARENA_MAX"] = std::nullopt;  // the program sets its own
  const std::vector<std::string> args = {"ABAT",
                                         "--protocol",
                                         "quic",
                                         "--quic-url",
                                         sim.quic_url(),
                                         "--luld-ws-url",
                                         sim.url(Endpoint::Luld),
                                         "--luld-enabled",
                                         "--log-file",
                                         (home.path() / "soak.log").string()};
  ds_test::TerminalRun program(viewer, args, run);

  const auto subscribed = [&](std::size_t n) {
    return sim.wait_until([n](const Stats& s) { return s.quic.symbols.size() >= n; }, 20s);
  };
  if (!subscribed(1)) {
    std::cerr << "the viewer did not subscribe over QUIC\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const char* symbols[] = {"TSLA", "ABAT", "MSFT", "NVDA"};
  long first_minute_hwm = -1;
  int reconnects = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    std::size_t want = sim.stats().quic.symbols.size() + 1;
    program.type(std::string("/") + symbols[cycle % 4] + "\r");
    if (!subscribed(want)) {
      std::cerr << "no new session after the switch of cycle " << cycle << "\n";
      return 1;
    }
    ++reconnects;
    sim.close_quic_connections();
    if (!subscribed(want + 1)) {
      std::cerr << "no reconnection in cycle " << cycle << "\n";
      return 1;
    }
    ++reconnects;
    if (first_minute_hwm < 0 && seconds() >= 60.0) {
      first_minute_hwm = status_kb(program.pid(), "VmHWM");
      print_row("after 1 minute", cycle, seconds(), program.pid());
    }
    if (cycle % 20 == 0) print_row("", cycle, seconds(), program.pid());
  }
  const long end_hwm = status_kb(program.pid(), "VmHWM");
  print_row("end", cycles, seconds(), program.pid());
  std::printf(
      "%d switches, %d QUIC connections after the first; VmHWM growth since the first "
      "minute: %.1f MB\n",
      cycles, reconnects,
      first_minute_hwm < 0 ? 0.0 : static_cast<double>(end_hwm - first_minute_hwm) / 1024.0);
  program.type("q");
  const auto r = program.wait_for(30s);
  if (!r) {
    std::cerr << "the viewer did not quit\n";
    return 1;
  }
  std::printf("viewer exit status %d\n", r->status);
  return 0;
}
