// Helpers for the relay feed tests: waiting on channels and flags from the test thread with a
// deadline, and running a feed against the in-process relay simulator.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "relay-sim/relay_sim.hpp"
#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "support/wait_helpers.hpp"

namespace depthscope::testing {

using namespace std::chrono_literals;

// The reconnect pause the feed tests give the clients instead of the production 5 s.
inline constexpr std::chrono::milliseconds kShortPause = 50ms;

// Scripted simulator events.
inline relay_sim::Fault fault_at(relay_sim::Fault::Kind kind, std::uint64_t after,
                                 std::string payload = {}) {
  relay_sim::Fault f;
  f.kind = kind;
  f.after = after;
  f.payload = std::move(payload);
  return f;
}
inline relay_sim::Fault text_at(std::uint64_t after, std::string text) {
  return fault_at(relay_sim::Fault::Kind::Text, after, std::move(text));
}
inline relay_sim::Fault skip_at(std::uint64_t after, std::uint64_t amount) {
  relay_sim::Fault f = fault_at(relay_sim::Fault::Kind::SkipSeq, after);
  f.amount = amount;
  return f;
}

// The log lines of one target, in order.
inline std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  const std::string tag = std::string(" ").append(target).append(": ");
  for (auto& line : capture.lines()) {
    if (line.find(tag) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Points HOME at another directory for the life of the object.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "depthscope-relay-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace depthscope::testing
