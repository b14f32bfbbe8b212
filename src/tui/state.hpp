// The UI's view of one symbol session: the shared cells it draws from (filled by the feed
// forwarders on other threads), the UI modes and the result of the UI loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/feed_time.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/replay_control.hpp"

namespace depthscope::tui {

// A value behind its own mutex. Every access goes through a lock; hold a Guard no longer than
// one record's work, except in the UI's draw step (see draw.hpp for its lock order). The cell
// counts its write accesses (lock() and set()), so that a reader can tell that nothing can have
// changed since it last looked. It also counts the threads blocked waiting for it, so that a
// writer working through a long batch can step aside for them (let_waiters_in).
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Exclusive access while it lives; counts as a change of the value.
  class Guard {
   public:
    explicit Guard(Locked& cell) : lock_(cell.acquire()), value_(&cell.value_) { ++cell.version_; }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Read-only access while it lives, with the write count the value is at.
  class ReadGuard {
   public:
    explicit ReadGuard(const Locked& cell)
        : lock_(cell.acquire()), value_(&cell.value_), version_(cell.version_) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    std::uint64_t version() const { return version_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const T* value_;
    std::uint64_t version_;
  };

  Guard lock() { return Guard(*this); }
  ReadGuard read() const { return ReadGuard(*this); }

  // Threads blocked in lock() or read() at this moment.
  std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

  // Called without holding the lock: waits, yielding the processor, until every thread that
  // was blocked for the lock has taken it, or `limit` has passed. A mutex lets the thread that
  // just unlocked take it again at once, ahead of a sleeping waiter; stepping aside like this
  // between two slices of work hands the lock over instead.
  void let_waiters_in(std::chrono::nanoseconds limit) const {
    if (waiting() == 0) return;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waiting() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  // A copy of the value, locked only for the copy.
  T get() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return value_;
  }
  // A copy of the value and the write count it is at, locked only for the copy.
  std::pair<T, std::uint64_t> get_versioned() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return {value_, version_};
  }
  // Replaces the value under the lock.
  void set(T value) {
    std::lock_guard<std::mutex> lk(mutex_);
    value_ = std::move(value);
    ++version_;
  }

 private:
  std::unique_lock<std::mutex> acquire() const {
    std::unique_lock<std::mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) {
      waiting_.fetch_add(1, std::memory_order_acq_rel);
      lk.lock();
      waiting_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return lk;
  }

  mutable std::mutex mutex_;
  mutable std::atomic<std::size_t> waiting_{0};
  T value_{};
  std::uint64_t version_ = 0;  // write accesses so far; under mutex_
};

// A reference-counted locked cell, shared by the session driver, the forwarders and the UI.
template <class T>
using SharedCell = std::shared_ptr<Locked<T>>;
// Shared flags and counters: read and written with relaxed ordering, no lock.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCount = std::shared_ptr<std::atomic<std::size_t>>;

// Everything `run` draws from and changes, handed to it by value. The three plain copies
// pre-fill the settings pop-up; every other field is a handle to a cell the session shares.
// Lock order: whoever holds two of these cells at once takes them in the order draw_frame does
// (draw.hpp): book, trades, total volume, VWAP, company, limit up, limit down, metrics, price
// history, depth map, depth status. The depth map's sampler holds the book while it takes a
// column, so the book always comes before the depth map.
struct TuiState {
  std::string host;        // broker host in effect
  std::uint16_t port = 0;  // broker port in effect
  std::string api_key;     // relay API key in effect, empty when none

  SharedCell<book::L2Book> book;
  SharedCell<metrics::MetricsTracker> metrics;
  SharedCount depth;                             // display depth (levels per side); +/- change it
  std::size_t max_depth = 0;                     // upper limit for +
  SharedFlag connected;                          // depth feed connected
  SharedCell<core::TradeTape> trades;            // oldest first, newest 200
  SharedCell<core::PriceHistory> price_history;  // oldest first, newest 300
  SharedCell<double> total_volume;
  SharedCell<double> vwap;
  SharedCell<std::optional<core::CompanyInfo>> company;
  SharedCell<double> limit_up;
  SharedCell<double> limit_down;
  SharedFlag luld_live;                  // the LULD feed is delivering
  SharedFlag luld_enabled;               // show the LULD line; l toggles it
  SharedFlag chart_enabled;              // show the price chart; c toggles it
  SharedCell<std::string> depth_status;  // empty when there is nothing to report
  // True when the status text names its own stream ("Depth: ...", "Trades: ...", a broker
  // connection note), as a direct session's does: the line then drops the "Depth: " label.
  bool status_names_stream = false;
  // Whether the broker reports the data as delayed or frozen (the header says so); may be null
  // (live).
  std::shared_ptr<std::atomic<core::DataDelay>> data_delay;
  // The depth map's columns, taken by the session every 250 ms whether the map is shown or not.
  SharedCell<core::DepthHistory> depth_map;
  SharedFlag map_enabled;  // show the depth map in the chart's place; m toggles it; starts off
  // The replay being shown, steered by the replay keys and shown in the header; null when the
  // session is fed live.
  std::shared_ptr<core::ReplayControl> replay;
  // When the forwarders last took a record from the feed (0: none yet); null: the header shows
  // no data age.
  core::SharedTime last_record;
  // When a feed paused between two connection attempts tries again (0: not pausing); may be
  // null.
  core::SharedTime retry_at;
  // The wall clock the data age, the countdown and the status strip's time are read from, in ns
  // since the Unix epoch; empty: none of them is shown. Tests give a clock of their own.
  std::function<std::int64_t()> clock;
  // The transport and endpoint the book panel's key line names ("ws 127.0.0.1:30083"); empty:
  // none. Never holds the API key.
  std::string endpoint;
  // The broker connection's client id, shown after the endpoint as " id N"; null: none.
  std::shared_ptr<const std::atomic<std::int32_t>> client_id;
  // While the session's records are written to a file: the records written so far, or nothing
  // once the recording has failed. Empty when nothing is recorded.
  std::function<std::optional<std::uint64_t>()> recording;

  // A state whose cells are all new: an empty book for `symbol`, a new metrics tracker, empty
  // tape, history, company and status, zero volume, VWAP and bands, every flag false, the given
  // display depth and limit. The plain copies are left empty and the replay control null.
  static TuiState fresh(std::string symbol, std::size_t depth, std::size_t max_depth);
};

// The UI mode, local to one `run`; starts as Normal.
struct Mode {
  // The plain view.
  struct Normal {
    friend bool operator==(const Normal&, const Normal&) = default;
  };
  // The symbol pop-up with the text typed so far.
  struct SymbolInput {
    std::string text;
    friend bool operator==(const SymbolInput&, const SymbolInput&) = default;
  };
  // The key help pop-up.
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  // The settings pop-up with its three texts and the field being edited (0 host, 1 port,
  // 2 API key).
  struct Settings {
    std::string host;
    std::string port;
    std::string api_key;
    int active_field = 0;
    friend bool operator==(const Settings&, const Settings&) = default;
  };

  std::variant<Normal, SymbolInput, Help, Settings> value;

  Mode() = default;
  template <class M>
  requires std::is_constructible_v<decltype(value), M&&> Mode(M&& m)
      : value(std::forward<M>(m)) {}  // NOLINT: implicit on purpose

  template <class M>
  bool is() const {
    return std::holds_alternative<M>(value);
  }
  friend bool operator==(const Mode&, const Mode&) = default;
};

// What ends `run`.
struct TuiAction {
  // Leave the program.
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // End this session and start one for `symbol` (non-empty, upper case).
  struct ChangeSymbol {
    std::string symbol;
    friend bool operator==(const ChangeSymbol&, const ChangeSymbol&) = default;
  };
  // New connection settings were saved; start the session again with them.
  struct SettingsChanged {
    friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
  };

  std::variant<Quit, ChangeSymbol, SettingsChanged> value;

  TuiAction() = default;
  template <class A>
  requires std::is_constructible_v<decltype(value), A&&> TuiAction(A&& a)
      : value(std::forward<A>(a)) {}  // NOLINT: implicit on purpose

  template <class A>
  bool is() const {
    return std::holds_alternative<A>(value);
  }
  friend bool operator==(const TuiAction&, const TuiAction&) = default;
};

}  // namespace depthscope::tui
