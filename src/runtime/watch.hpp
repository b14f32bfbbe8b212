// Latest-value broadcast of a boolean: the session's shutdown signal. One sending side sets the
// value; any number of receivers read it and wait for changes. Dropping the sender marks the
// watch closed and wakes every waiter.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/waiters.hpp"

namespace depthscope::runtime {

namespace detail {
struct WatchState {
  explicit WatchState(bool v) : value(v) {}
  std::mutex mutex;
  bool value;
  std::uint64_t version = 0;  // bumped by every send
  bool closed = false;
  std::size_t receivers = 0;
  WaiterList waiters;
};
}  // namespace detail

class WatchReceiver;

// Sending side; move-only. Destroying it closes the watch.
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Sets the value and wakes the waiters; does nothing when no receiver exists any more.
  void send(bool value) {
    if (!state_) return;
    std::list<detail::WaiterList::Entry> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return;
      state_->value = value;
      ++state_->version;
      wake = state_->waiters.take_all();
    }
    detail::wake_all(std::move(wake));
  }

  bool has_receivers() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
  }

  // Marks the watch closed and wakes every waiter (same as destroying the sender).
  void close() {
    if (!state_) return;
    std::list<detail::WaiterList::Entry> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake = state_->waiters.take_all();
    }
    detail::wake_all(std::move(wake));
    state_.reset();
  }

 private:
  friend std::pair<WatchSender, WatchReceiver> make_watch(bool);
  explicit WatchSender(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState> state_;
};

// Receiving side; copies observe independently (each remembers the last version it saw).
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { add_ref(); }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
  }

  // The current value.
  bool borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True once the sending side is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits until a value is sent that this receiver has not seen yet (returns true and marks it
  // seen) or the sender is closed (returns false, at once if already closed). Cancellable.
  boost::asio::awaitable<bool> changed() {
    auto& s = *state_;
    for (;;) {
      std::unique_lock lock(s.mutex);
      if (s.version != seen_) {
        seen_ = s.version;
        co_return true;
      }
      if (s.closed) co_return false;
      auto [ec] = co_await s.waiters.async_wait(lock, state_,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

 private:
  friend std::pair<WatchSender, WatchReceiver> make_watch(bool);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {
    add_ref();
  }
  void add_ref() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
      seen_ = state_->version;
    }
  }
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

// Creates a watch holding `initial`.
inline std::pair<WatchSender, WatchReceiver> make_watch(bool initial) {
  auto state = std::make_shared<detail::WatchState>(initial);
  return {WatchSender(state), WatchReceiver(state)};
}

}  // namespace depthscope::runtime
