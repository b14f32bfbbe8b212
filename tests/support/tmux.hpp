// Driving our programs inside a private tmux server from the end-to-end tests: start a command in
// a window of a given size, send keys, read the screen, wait for a text.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/eventually.hpp"

namespace depthscope::testing {

struct Shell {
  int status = -1;
  std::string out;
};

inline Shell sh(const std::string& cmd) {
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

  // Starts the server with one session (always named "preview") running `command` in a
  // `cols` x `rows` window.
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
    return eventually(done, deadline, 20ms);
  }
  bool wait_for_text(const std::string& text, bool present = true) const {
    return wait_for([&] { return (capture().find(text) != std::string::npos) == present; });
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
  std::string socket_path_;
};

}  // namespace depthscope::testing
