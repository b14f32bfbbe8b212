// Waiting from a test thread, with a deadline, on what feed tasks produce: channel values,
// a channel's close and conditions polled on shared state. Shared by the relay and broker feed
// tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"

namespace depthscope::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly before it reports a failure.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

// Runs `op` on a strand of the runtime and waits for its result on the calling thread
// (rethrowing). The strand matters to operations that wait for two things at once (a || b): on
// the runtime's pool both could complete on different threads at the same time.
template <typename T>
T run(runtime::IoRuntime& rt, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(op),
                               boost::asio::use_future)
      .get();
}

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
  return run(rt, op());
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

// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);  // poll interval
  }
  return true;
}

}  // namespace depthscope::testing
