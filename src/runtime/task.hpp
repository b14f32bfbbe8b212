// Helpers of the long-lived feed tasks: the strand a task runs on, parking a coroutine that has
// handed a race to its partner, and the shutdown signal as a task looks at it (raised, waited
// for, or racing a sleep).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "runtime/watch.hpp"

namespace depthscope::runtime {

// A strand for one feed task on `executor`. When `executor` is an io_context's own executor
// the strand is built over that concrete type: such a strand fits inside any_io_executor's
// small-object storage, where a strand over any_io_executor would be heap-allocated on every
// copy of the executor (several per I/O operation).
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor);

// Waits until the calling coroutine is cancelled (then throws operation_aborted). A reader or
// watcher that has handed the connection's end to its partner in an `a || b` race parks here
// so that the partner's result decides the race.
boost::asio::awaitable<void> park_until_cancelled();

// True when the shutdown signal is raised or its sender is gone.
inline bool shutdown_raised(const WatchReceiver& shutdown) {
  return shutdown.borrow() || shutdown.closed();
}

// Returns once the shutdown signal is raised or its sender is gone; changes that leave it false
// are let pass. Being raised is a lasting state, so a caller that loses this wait in a race
// still sees it through shutdown_raised().
boost::asio::awaitable<void> wait_raised(WatchReceiver& shutdown);

// Waits `duration` or for the next change of the shutdown signal (its sender gone included),
// whichever comes first; true when the signal changed first, whatever its new value.
boost::asio::awaitable<bool> sleep_or_changed(WatchReceiver& shutdown,
                                              std::chrono::milliseconds duration);

}  // namespace depthscope::runtime
