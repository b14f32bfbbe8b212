// WaiterList: parked coroutine completions for the channel and the watch. The owner guards the
// list with its own mutex; waking posts each completion to the waiter's own executor, so no
// handler ever runs under that mutex. Per-operation cancellation (needed when a wait loses a
// race in `a || b`) removes the waiter and completes it with operation_aborted.
//
// Parking does not allocate in steady state: a handler that fits a small buffer (a coroutine's
// completion handler does) is stored in place, and the list keeps the nodes of woken waiters
// for the next ones to park.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace depthscope::runtime::detail {

// A parked completion handler, type-erased and move-only. A handler of at most kInlineSize
// bytes that moves without throwing lives in the object itself; a larger one on the heap.
class Parked {
 public:
  static constexpr std::size_t kInlineSize = 64;

  template <typename Handler>
  static constexpr bool stored_inline = sizeof(Handler) <= kInlineSize &&
                                        alignof(Handler) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<Handler>;

  Parked() noexcept = default;
  template <typename Handler,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Parked>>>
  explicit Parked(Handler&& h) {
    using H = std::decay_t<Handler>;
    if constexpr (stored_inline<H>) {
      ::new (static_cast<void*>(buffer_)) H(std::forward<Handler>(h));
      ops_ = &kInlineOps<H>;
    } else {
      ::new (static_cast<void*>(buffer_)) H*(new H(std::forward<Handler>(h)));
      ops_ = &kHeapOps<H>;
    }
  }
  Parked(Parked&& o) noexcept { take(o); }
  Parked& operator=(Parked&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Posts the completion with `ec` to the handler's executor (never runs it inline). Leaves
  // this object empty.
  void complete(boost::system::error_code ec) {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->post(buffer_, ec);
  }

 private:
  struct Ops {
    void (*relocate)(void* to, void* from) noexcept;  // move-constructs at `to`, ends `from`
    void (*destroy)(void* at) noexcept;
    void (*post)(void* at, boost::system::error_code ec);  // ends the stored handler
  };

  template <typename H>
  static void post_handler(H handler, boost::system::error_code ec) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
  }

  template <typename H>
  static constexpr Ops kInlineOps{
      [](void* to, void* from) noexcept {
        H* h = static_cast<H*>(from);
        ::new (to) H(std::move(*h));
        h->~H();
      },
      [](void* at) noexcept { static_cast<H*>(at)->~H(); },
      [](void* at, boost::system::error_code ec) {
        H* h = static_cast<H*>(at);
        H handler(std::move(*h));
        h->~H();
        post_handler(std::move(handler), ec);
      }};

  template <typename H>
  static constexpr Ops kHeapOps{
      [](void* to, void* from) noexcept { ::new (to) H*(*static_cast<H**>(from)); },
      [](void* at) noexcept { delete *static_cast<H**>(at); },
      [](void* at, boost::system::error_code ec) {
        std::unique_ptr<H> owned(*static_cast<H**>(at));
        H handler(std::move(*owned));
        owned.reset();
        post_handler(std::move(handler), ec);
      }};

  void take(Parked& o) noexcept {
    if (o.ops_) {
      o.ops_->relocate(buffer_, o.buffer_);
      ops_ = std::exchange(o.ops_, nullptr);
    }
  }
  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(buffer_);
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char buffer_[kInlineSize];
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
    spare_.splice(spare_.end(), entries_, entries_.begin());
    return true;
  }

  // Moves up to `n` of the oldest waiters onto the end of `out`, oldest first (caller holds the
  // mutex); complete them after unlocking. Returns how many it took.
  std::size_t take_up_to(std::size_t n, std::vector<Parked>& out) {
    std::size_t taken = 0;
    while (taken < n && !entries_.empty()) {
      out.push_back(std::move(entries_.front().parked));
      spare_.splice(spare_.end(), entries_, entries_.begin());
      ++taken;
    }
    return taken;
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
      // Looked up by id: a cancellation that arrives after the waiter was woken finds nothing.
      slot.assign([this, id, &mutex, keep_alive](boost::asio::cancellation_type) {
        std::unique_lock lock(mutex);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->id == id) {
            Parked p = std::move(it->parked);
            spare_.splice(spare_.end(), entries_, it);
            lock.unlock();
            p.complete(boost::asio::error::operation_aborted);
            return;
          }
        }
      });
    }
    // A node left by an earlier waiter is reused; a new one is made only when more waiters are
    // parked at once than ever before.
    if (spare_.empty()) {
      entries_.push_back(Entry{id, Parked(std::forward<Handler>(handler))});
    } else {
      Entry& e = spare_.front();
      e.id = id;
      e.parked = Parked(std::forward<Handler>(handler));
      entries_.splice(entries_.end(), spare_, spare_.begin());
    }
  }

  std::list<Entry> entries_;  // parked, oldest first
  std::list<Entry> spare_;    // empty nodes kept for the next waiters
  std::uint64_t next_id_ = 0;
};

// Completes every entry with success (outside the owner's mutex).
inline void wake_all(std::list<WaiterList::Entry> entries) {
  for (auto& e : entries) e.parked.complete({});
}

}  // namespace depthscope::runtime::detail
