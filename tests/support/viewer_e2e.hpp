// The end-to-end fixture: the real viewer inside a private tmux server, with a HOME and a log
// file of its own, against a simulator the test starts on loopback; and the relay simulator's
// pace those tests use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "relay-sim/relay_sim.hpp"
#include "support/files.hpp"
#include "support/tmux.hpp"

namespace depthscope::testing {

// A relay simulator paced for a screen: 200 messages a second, LULD bands every 100 ms.
inline relay_sim::Options viewer_relay_options() {
  relay_sim::Options opt;
  opt.rate = 200;
  opt.luld_interval = std::chrono::milliseconds(100);
  return opt;
}

class ViewerE2ETest : public ::testing::Test {
 protected:
  // Starts the viewer with `args` (the symbol first) in a 200 x 60 window, with `env` and HOME
  // set to home() in its environment, logging to log_path(). When the viewer ends, the shell
  // prints "viewer-exit=<status>" and keeps the pane, so that the screen it left can be read.
  void start_viewer(const std::string& args,
                    const std::string& env = "LANG=C.UTF-8 TERM=xterm-256color") {
    const std::string cmd = "env " + env + " HOME=" + home().string() + " " + DS_TUI_BINARY + " " +
                            args + " --log-file " + log_path().string() +
                            "; echo viewer-exit=$?; exec sleep 3600";
    const Shell started = tmux_.start(cmd, 200, 60);
    ASSERT_EQ(started.status, 0) << started.out;
  }

  void keys(const std::string& k) { tmux_.run("send-keys -t preview " + k); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_path() const { return home() / "viewer.log"; }
  std::string log() const { return read_file(log_path()); }

  // Quits with q; true when the viewer has ended with status 0.
  bool quit_with_status_zero() {
    keys("q");
    return tmux_.wait_for_text("viewer-exit=") &&
           tmux_.capture().find("viewer-exit=0") != std::string::npos;
  }

  TempDir home_;
  Tmux tmux_;
};

}  // namespace depthscope::testing
