/*
 * Builds strands for tasks and suspends coroutines on timers and the shutdown watch, so waiting
 * holds no worker thread.
 */
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace depthscope::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  // target() gives null when the wrapper holds another executor type, which leaves the generic
  // strand below.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

asio::awaitable<void> park_until_cancelled() {
  // This expiry is never reached, so only cancellation ends the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_raised(WatchReceiver& shutdown) {
  for (;;) {
    const bool changed = co_await shutdown.changed();
    // A send of false loops back to wait again; a closed sender ends it whatever the value.
    if (!changed || shutdown.borrow()) co_return;
  }
}

asio::awaitable<bool> sleep_or_changed(WatchReceiver& shutdown,
                                       std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Index 0 is changed(), so a closed sender yields true here although changed() itself returned
  // false.
  auto won = co_await (shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return won.index() == 0;
}

}  // namespace depthscope::runtime
