// Bounded multi-producer single-consumer channel for C++20 coroutines.
//
// A full channel makes `send` wait, so a slow consumer slows its producers down instead of
// records being dropped. The channel closes for the receiver when the last Sender is gone (or
// closed): `recv` then drains what is queued and returns nullopt. When the Receiver is gone,
// every `send` returns false at once. Both waits are cancellable (usable in `a || b`).
// A consumer that can handle values in bulk takes them with `recv_batch`: one lock and at most
// one wake-up for a whole batch. Neither moving values through the channel nor parking a
// waiter allocates in steady state.
// A producer that handles input in bursts may defer wake-ups (`defer_wakeups`): its records are
// queued at once but a parked consumer is woken only by `publish` (called before the producer
// waits for more input), every kPublishEvery records, or when the producer must wait for room;
// under a flood the consumer then wakes once per burst instead of once per record.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waiters.hpp"

namespace depthscope::runtime {

namespace detail {

// Fixed ring of queued values, allocated once at its full capacity so that moving values
// through the channel never allocates.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : slots_(capacity) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == slots_.size(); }
  void push_back(T&& v) {
    std::size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(v));
    ++size_;
  }
  // Removes and returns the oldest value (the ring must not be empty).
  T take_front() {
    std::optional<T>& slot = slots_[head_];
    T out(std::move(*slot));
    slot.reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
    return out;
  }
  std::optional<T> pop_front() {
    std::optional<T> out(std::move(slots_[head_]));
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
    return out;
  }
  void clear() {
    while (!empty()) take_front();
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : queue(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  Ring<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaiterList recv_waiters;  // at most one: single consumer
  WaiterList send_waiters;
  // The senders one recv_batch takes to wake after unlocking: used by the single consumer only,
  // kept to reuse its capacity; empty between calls.
  std::vector<Parked> woken;

  void drop_sender() {
    std::list<WaiterList::Entry> wake;
    {
      std::lock_guard lock(mutex);
      if (senders == 0) return;
      if (--senders == 0) wake = recv_waiters.take_all();
    }
    wake_all(std::move(wake));
  }

  void drop_receiver() {
    std::list<WaiterList::Entry> wake;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      queue.clear();
      wake = send_waiters.take_all();
    }
    wake_all(std::move(wake));
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// Deferred records after which a deferring sender wakes the consumer anyway.
inline constexpr std::size_t kPublishEvery = 1024;

// Sending end; copies count as separate senders. Not safe to use one Sender object from two
// threads at once; give each producer its own copy.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { add_ref(); }
  Sender(Sender&& o) noexcept
      : state_(std::move(o.state_)),
        deferring_(std::exchange(o.deferring_, false)),
        unpublished_(std::exchange(o.unpublished_, 0)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    std::swap(deferring_, o.deferring_);
    std::swap(unpublished_, o.unpublished_);
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`, waiting while the channel is full. Returns false (value dropped) when the
  // receiver is gone or this sender was closed.
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    auto& s = *state_;
    for (;;) {
      std::unique_lock lock(s.mutex);
      if (!s.receiver_alive) co_return false;
      if (!s.queue.full()) {
        s.queue.push_back(std::move(value));
        wake_receiver(lock);
        co_return true;
      }
      if (unpublished_ > 0) {
        // The consumer may be parked on records it was never told about: wake it before
        // waiting for the room it will make.
        publish_locked(lock);
        continue;
      }
      auto [ec] = co_await s.send_waiters.async_wait(
          lock, state_, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

  // Queues `value` when there is room and the receiver exists; never waits.
  bool try_send(T& value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive || state_->queue.full()) {
      if (unpublished_ > 0) publish_locked(lock);
      return false;
    }
    state_->queue.push_back(std::move(value));
    wake_receiver(lock);
    return true;
  }

  // While on, sends leave a parked consumer parked until publish() (see the header comment).
  // Turning it off publishes.
  void defer_wakeups(bool on) {
    if (!on) publish();
    deferring_ = on;
  }

  // Wakes the consumer if it is parked and records were queued without waking it.
  void publish() {
    if (!state_ || unpublished_ == 0) return;
    std::unique_lock lock(state_->mutex);
    publish_locked(lock);
  }

  // True when the receiving end has been dropped.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Gives up this sender early (same as destroying it); deferred records are published.
  void close() {
    if (state_) {
      publish();
      state_->drop_sender();
      state_.reset();
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add_ref(); }
  void add_ref() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  // After a record was queued (caller holds the mutex): wakes a parked consumer, unless wake-ups
  // are deferred and fewer than kPublishEvery records wait for publication. Unlocks.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    if (deferring_ && ++unpublished_ < kPublishEvery) {
      lock.unlock();
      return;
    }
    publish_locked(lock);
  }

  // Wakes a parked consumer (caller holds the mutex); unlocks.
  void publish_locked(std::unique_lock<std::mutex>& lock) {
    unpublished_ = 0;
    detail::Parked waiter;
    const bool wake = state_->recv_waiters.take_one(waiter);
    lock.unlock();
    if (wake) waiter.complete({});
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  bool deferring_ = false;
  std::size_t unpublished_ = 0;
};

// Receiving end; move-only, one consumer.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Next value, waiting while the channel is empty; nullopt once every sender is gone and the
  // queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    auto& s = *state_;
    for (;;) {
      std::unique_lock lock(s.mutex);
      if (!s.queue.empty()) {
        std::optional<T> v = s.queue.pop_front();
        detail::Parked waiter;
        const bool wake = s.send_waiters.take_one(waiter);
        lock.unlock();
        if (wake) waiter.complete({});
        co_return v;
      }
      if (s.senders == 0) co_return std::nullopt;
      auto [ec] = co_await s.recv_waiters.async_wait(
          lock, state_, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

  // Waits until at least one value is queued, then moves up to `max` of them (oldest first; a
  // `max` of 0 counts as 1) onto the end of `out` under one lock, and wakes as many waiting
  // senders as it freed slots. Returns false, `out` untouched, once every sender is gone and
  // the queue is drained. Same thread rules and cancellation as `recv`; a cancelled wait takes
  // nothing. Reusing `out` (cleared, capacity kept) keeps the consumer free of allocations.
  boost::asio::awaitable<bool> recv_batch(std::vector<T>& out, std::size_t max) {
    if (!state_) co_return false;
    auto& s = *state_;
    max = std::max<std::size_t>(max, 1);
    for (;;) {
      std::unique_lock lock(s.mutex);
      if (!s.queue.empty()) {
        const std::size_t n = std::min(max, s.queue.size());
        if (out.capacity() - out.size() < n) {
          // May throw, so before anything leaves the queue; grows geometrically for a caller
          // that keeps appending.
          out.reserve(std::max(out.size() + n, 2 * out.capacity()));
        }
        for (std::size_t i = 0; i < n; ++i) out.push_back(s.queue.take_front());
        s.send_waiters.take_up_to(n, s.woken);
        lock.unlock();
        for (auto& waiter : s.woken) waiter.complete({});
        s.woken.clear();
        co_return true;
      }
      if (s.senders == 0) co_return false;
      auto [ec] = co_await s.recv_waiters.async_wait(
          lock, state_, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

  // Next value if one is queued; never waits.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v = state_->queue.pop_front();
    detail::Parked waiter;
    const bool wake = state_->send_waiters.take_one(waiter);
    lock.unlock();
    if (wake) waiter.complete({});
    return v;
  }

  // True once every sender is gone and nothing is queued.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  // Number of queued values.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Drops the receiving end: queued values are discarded and every send fails from now on.
  void close() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace depthscope::runtime
