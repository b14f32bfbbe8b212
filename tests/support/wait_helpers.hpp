// Waiting from a test thread, with a deadline, on what feed tasks produce: channel and stream
// values, a channel's close, coroutines' results (and, through eventually.hpp, conditions polled
// on shared state). Shared by the relay, broker, TWS client and app tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/io_runtime.hpp"
#include "support/eventually.hpp"

namespace depthscope::testing {

// Starts `op` on a strand of the runtime; its result comes through the future. The strand
// matters to operations that wait for two things at once (a || b): on the runtime's pool both
// could complete on different threads at the same time.
template <typename T>
std::future<T> spawn_on_strand(runtime::IoRuntime& rt, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(op),
                               boost::asio::use_future);
}

// Runs `op` on a strand of the runtime and waits for its result on the calling thread
// (rethrowing).
template <typename T>
T run(runtime::IoRuntime& rt, boost::asio::awaitable<T> op) {
  return spawn_on_strand(rt, std::move(op)).get();
}

// `run`, but waiting at most `limit` for the result: past it, throws "timed out" (the operation
// is left running).
template <typename T>
T run_within(runtime::IoRuntime& rt, boost::asio::awaitable<T> op,
             std::chrono::milliseconds limit) {
  auto future = spawn_on_strand(rt, std::move(op));
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

enum class RecvStatus { Value, Closed, Timeout };

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> value;
};

// Awaits `next()` (an awaitable of an optional value: a channel's recv, a stream's next) on a
// strand of the runtime, at most `timeout`: a value, the end (nullopt), or a timeout.
template <typename Next>
auto next_within(runtime::IoRuntime& rt, Next next, std::chrono::milliseconds timeout)
    -> RecvResult<typename decltype(next())::value_type::value_type> {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Result = RecvResult<typename decltype(next())::value_type::value_type>;
  auto op = [next = std::move(next), timeout]() -> asio::awaitable<Result> {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto won = co_await (next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    Result r;
    if (won.index() == 1) co_return r;
    r.value = std::move(std::get<0>(won));
    r.status = r.value ? RecvStatus::Value : RecvStatus::Closed;
    co_return r;
  };
  return run(rt, op());
}

// Takes the next value of `rx`, waiting at most `timeout`.
template <typename T>
RecvResult<T> recv_for(runtime::IoRuntime& rt, runtime::Receiver<T>& rx,
                       std::chrono::milliseconds timeout = kDeadline) {
  return next_within(
      rt, [&rx] { return rx.recv(); }, timeout);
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

}  // namespace depthscope::testing
