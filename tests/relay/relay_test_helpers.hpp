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

namespace depthscope::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly before it reports a failure.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

enum class RecvStatus { Value, Closed, Timeout };

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> value;
};

// Takes the next value of `rx`, waiting at most `timeout`.
template <typename T>
RecvResult<T> recv_for(runtime::IoRuntime& rt, runtime::Receiver<T>& rx,
                       std::chrono::milliseconds timeout = kDeadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto op = [&rx, timeout]() -> asio::awaitable<RecvResult<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto won = co_await (rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    RecvResult<T> r;
    if (won.index() == 1) co_return r;
    r.value = std::move(std::get<0>(won));
    r.status = r.value ? RecvStatus::Value : RecvStatus::Closed;
    co_return r;
  };
  return asio::co_spawn(rt.executor(), op(), asio::use_future).get();
}

// Takes `n` values of `rx` (fewer when it closes or the deadline passes).
template <typename T>
std::vector<T> take(runtime::IoRuntime& rt, runtime::Receiver<T>& rx, std::size_t n) {
  std::vector<T> out;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto r = recv_for(rt, rx, left);
    if (r.status != RecvStatus::Value) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

// Drains `rx` until every sender is gone; false when that does not happen before the deadline.
template <typename T>
bool wait_closed(runtime::IoRuntime& rt, runtime::Receiver<T>& rx) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto r = recv_for(rt, rx, left);
    if (r.status == RecvStatus::Closed) return true;
    if (r.status == RecvStatus::Timeout) return false;
  }
}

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

// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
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
