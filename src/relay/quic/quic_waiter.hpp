// Where one task waits for the connection's driver, and the wait itself. Private to the QUIC
// transport.
//
// Thread rules: used on the connection's strand only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

namespace depthscope::quic_transport {

// A place where one task waits for the connection's driver: the task parks on a timer that
// never expires and the driver wakes it by cancelling that timer.
struct Waiter {
  boost::asio::steady_timer* timer = nullptr;
  void wake() {
    if (timer != nullptr) timer->cancel();
  }
};

// Parks the calling task at `w` until the driver wakes it. Throws operation_aborted when the
// task itself is cancelled: then nothing may be taken from the queues.
inline boost::asio::awaitable<void> wait_on(const boost::asio::any_io_executor& ex, Waiter& w) {
  namespace asio = boost::asio;
  // Clears the Waiter's slot when the wait ends, however it ends.
  struct WaitSlot {
    Waiter& w;
    asio::steady_timer* t;
    ~WaitSlot() {
      if (w.timer == t) w.timer = nullptr;
    }
  };
  asio::steady_timer t(ex, std::chrono::steady_clock::time_point::max());
  w.timer = &t;
  WaitSlot slot{w, &t};
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // A wake-up by the driver and a cancellation of the waiting task both end the wait with
  // operation_aborted; only the latter is the caller's cancellation.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace depthscope::quic_transport
