// WaiterList: parked coroutine completions for the channel and the watch. The owner guards the
// list with its own mutex; waking posts each completion to the waiter's own executor, so no
// handler ever runs under that mutex. Per-operation cancellation (needed when a wait loses a
// race in `a || b`) removes the waiter and completes it with operation_aborted.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace depthscope::runtime::detail {

// A parked completion handler, type-erased and move-only.
class Parked {
 public:
  Parked() = default;
  template <typename Handler>
  explicit Parked(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the completion with `ec` to the handler's executor (never runs it inline).
  void complete(boost::system::error_code ec) {
    if (auto impl = std::move(impl_)) impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(boost::system::error_code ec) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

class WaiterList {
 public:
  struct Entry {
    std::uint64_t id;
    Parked parked;
  };

  // Suspends the calling coroutine until a wake or a cancellation. `lock` holds the mutex that
  // guards this list; it is released once the waiter is parked. `keep_alive` is stored in the
  // cancellation handler so that the owner outlives a pending cancellation. Completes with
  // operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(std::unique_lock<std::mutex>& lock, std::shared_ptr<void> keep_alive,
                  Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &lock, keep_alive = std::move(keep_alive)](auto handler) mutable {
          // Once the mutex is released another thread may complete the waiter, resume the
          // coroutine and free its frame, which holds `lock` and this lambda. So nothing of
          // either is touched after the unlock: the lock gives up ownership first and a local
          // reference keeps the mutex's owner alive until the unlock has returned.
          std::mutex* mutex = lock.release();
          std::shared_ptr<void> hold = keep_alive;
          this->park(std::move(handler), *mutex, std::move(keep_alive));
          mutex->unlock();
        },
        token);
  }

  // Removes the oldest waiter (caller holds the mutex); complete it after unlocking.
  bool take_one(Parked& out) {
    if (entries_.empty()) return false;
    out = std::move(entries_.front().parked);
    entries_.pop_front();
    return true;
  }

  // Removes every waiter (caller holds the mutex); complete them after unlocking.
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

  bool empty() const { return entries_.empty(); }

 private:
  template <typename Handler>
  void park(Handler&& handler, std::mutex& mutex, std::shared_ptr<void> keep_alive) {
    const std::uint64_t id = next_id_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this, id, &mutex, keep_alive](boost::asio::cancellation_type) {
        std::unique_lock lock(mutex);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->id == id) {
            Parked p = std::move(it->parked);
            entries_.erase(it);
            lock.unlock();
            p.complete(boost::asio::error::operation_aborted);
            return;
          }
        }
      });
    }
    entries_.push_back(Entry{id, Parked(std::forward<Handler>(handler))});
  }

  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// Completes every entry with success (outside the owner's mutex).
inline void wake_all(std::list<WaiterList::Entry> entries) {
  for (auto& e : entries) e.parked.complete({});
}

}  // namespace depthscope::runtime::detail
