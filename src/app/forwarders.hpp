// The session's forwarding tasks: each drains one feed channel into the shared cells the UI
// draws from under that cell's lock, and ends when its channel is closed and empty. The depth
// forwarders apply records in batches, one lock per batch; the others one record at a time. No
// forwarder ever holds two locks at once. A forwarder never ends in silence: a record that
// cannot be applied is logged at ERROR and skipped, and an error that ends the loop is logged
// at ERROR, both on the entry point's target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/feed_time.hpp"
#include "core/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "tui/state.hpp"

namespace depthscope::replay {
class Recorder;
}

namespace depthscope::app {

// Where the forwarders copy every record they take, with the time they took it (--record);
// null when nothing is recorded. The recorder queues without a system call, outside any cell
// lock.
using RecordTap = std::shared_ptr<replay::Recorder>;

// Logs "<forwarder> forwarder ended by an error: <what>" at ERROR. Thread-safe.
void log_forwarder_end(std::string_view forwarder, std::exception_ptr error);
// Logs "<forwarder> forwarder: record dropped: <what>" at ERROR, rate-limited. Thread-safe.
void log_forwarder_record_error(std::string_view forwarder, std::exception_ptr error);

// The loop every forwarder runs: `apply(record)` for each record until the channel is closed and
// empty. An exception from `apply` drops that record (logged) and the loop goes on; one from
// the channel ends the loop (logged). Nothing escapes, so a detached forwarder cannot end
// unseen. `forwarder` names it in log lines and must outlive the task (a literal).
template <typename T, typename Apply>
boost::asio::awaitable<void> forward_each(std::string_view forwarder, runtime::Receiver<T> rx,
                                          Apply apply) {
  std::exception_ptr ended;
  try {
    while (auto record = co_await rx.recv()) {
      try {
        apply(*record);
      } catch (...) {
        log_forwarder_record_error(forwarder, std::current_exception());
      }
    }
  } catch (...) {
    ended = std::current_exception();
  }
  if (ended) log_forwarder_end(forwarder, std::move(ended));
}

// The most depth updates applied under one book lock. The UI takes the same lock once per
// frame, so this bounds how long a flood can keep a frame waiting.
inline constexpr std::size_t kDepthBatchMax = 256;

// The longest stretch of work a batch does under one lock: past it the lock is given up (and
// taken again) before the next record, whatever the records cost, so that a frame, and the key
// it answers, never waits on a whole batch of slow updates.
inline constexpr std::chrono::nanoseconds kLockSliceMax = std::chrono::milliseconds(2);
// How long the depth forwarder waits, between two slices, for the threads that were blocked on
// the book to take it.
inline constexpr std::chrono::nanoseconds kLockHandOverMax = std::chrono::milliseconds(5);

// The batch loop: takes up to `max_batch` queued records at a time (waiting while none is
// queued), takes `lock()` once per batch and calls `apply(guard, record)` for each record of the
// batch in order. An exception from `apply` drops that record and the rest of the batch is still
// applied; a truthy value it returns is handed to `report` in order. Both the dropped records'
// log lines and `report` run after the guard is gone, so no other lock is ever taken under it.
// Otherwise like forward_each: an error from the channel ends the loop (logged), nothing
// escapes. The batch buffers are reused, so a batch allocates nothing once they have grown.
// `observe(batch)` sees each whole batch before the lock is taken (an exception from it is
// logged and the batch is still applied). A batch that has worked `slice` under one lock
// releases it and calls `lock()` again before its next record (the clock is read every
// kSliceCheckEvery records, so a slice of 0 releases it that often).
inline constexpr std::size_t kSliceCheckEvery = 16;
template <typename T, typename Lock, typename Apply, typename Report, typename Observe>
boost::asio::awaitable<void> forward_batches(std::string_view forwarder, runtime::Receiver<T> rx,
                                             std::size_t max_batch, Lock lock, Apply apply,
                                             Report report, Observe observe,
                                             std::chrono::nanoseconds slice = kLockSliceMax) {
  using Guard = decltype(lock());
  // Holds a guard taken from `lock()` (no move of the guard needed).
  struct Held {
    explicit Held(Lock& lock) : guard(lock()) {}
    Guard guard;
  };
  using Note = std::decay_t<std::invoke_result_t<Apply&, Guard&, T&>>;
  struct Event {
    Note note;
    std::exception_ptr error;
  };
  std::vector<T> batch;
  std::vector<Event> events;  // in record order; empty unless something is to be said
  std::exception_ptr ended;
  try {
    while (co_await rx.recv_batch(batch, max_batch)) {
      try {
        observe(static_cast<const std::vector<T>&>(batch));
      } catch (...) {
        log_forwarder_record_error(forwarder, std::current_exception());
      }
      {
        std::optional<Held> held(std::in_place, lock);
        auto slice_end = std::chrono::steady_clock::now() + slice;
        std::size_t since_check = 0;
        for (T& record : batch) {
          if (++since_check == kSliceCheckEvery) {
            since_check = 0;
            if (std::chrono::steady_clock::now() >= slice_end) {
              held.reset();
              held.emplace(lock);
              slice_end = std::chrono::steady_clock::now() + slice;
            }
          }
          try {
            if (Note note = apply(held->guard, record)) {
              events.push_back(Event{std::move(note), {}});
            }
          } catch (...) {
            events.push_back(Event{Note{}, std::current_exception()});
          }
        }
      }
      batch.clear();
      for (Event& event : events) {
        if (event.error) {
          log_forwarder_record_error(forwarder, std::move(event.error));
          continue;
        }
        try {
          report(event.note);
        } catch (...) {
          log_forwarder_record_error(forwarder, std::current_exception());
        }
      }
      events.clear();
    }
  } catch (...) {
    ended = std::current_exception();
  }
  if (ended) log_forwarder_end(forwarder, std::move(ended));
}

// The cell's lock, taken after the threads already blocked on it have had it (waiting at most
// kLockHandOverMax): the depth forwarder's way to lock the book between two slices.
template <class T>
typename tui::Locked<T>::Guard lock_after_waiters(tui::Locked<T>& cell) {
  cell.let_waiters_in(kLockHandOverMax);
  return cell.lock();
}

// The batch loop without an observer.
template <typename T, typename Lock, typename Apply, typename Report>
boost::asio::awaitable<void> forward_batches(std::string_view forwarder, runtime::Receiver<T> rx,
                                             std::size_t max_batch, Lock lock, Apply apply,
                                             Report report) {
  return forward_batches(forwarder, std::move(rx), max_batch, std::move(lock), std::move(apply),
                         std::move(report), [](const std::vector<T>&) {});
}

// Every forwarder below also hands each record to `tap` (when set) before applying it, and
// stores the time it took the record in `seen` (when set): what the screen's data age reads.

// Applies every depth update to the book, in batches of at most kDepthBatchMax.
boost::asio::awaitable<void> forward_depth(runtime::Receiver<core::DepthUpdate> rx,
                                           tui::SharedCell<book::L2Book> book, RecordTap tap = {},
                                           core::SharedTime seen = {});

// Applies every depth update to the book as a broker's positional list (L2Book::
// apply_list_update), batched as forward_depth: the direct session's depth forwarder.
boost::asio::awaitable<void> forward_depth_list(runtime::Receiver<core::DepthUpdate> rx,
                                                tui::SharedCell<book::L2Book> book,
                                                RecordTap tap = {}, core::SharedTime seen = {});

// Appends each trade's price to the price history (newest 300 kept), then the trade itself to
// the tape (newest 200 kept), then adds it to the depth map's open interval, judged against the
// book's best prices of that moment (read under the book's lock, which is released before the
// map's is taken). The cells are locked one after the other, never two at once. With `book` or
// `depth_map` null the map is not fed.
boost::asio::awaitable<void> forward_trades(runtime::Receiver<core::TradeUpdate> rx,
                                            tui::SharedCell<core::PriceHistory> price_history,
                                            tui::SharedCell<core::TradeTape> trades,
                                            tui::SharedCell<book::L2Book> book,
                                            tui::SharedCell<core::DepthHistory> depth_map,
                                            RecordTap tap = {}, core::SharedTime seen = {});

// Stores volume and VWAP from every record, zeros included.
boost::asio::awaitable<void> forward_volume(runtime::Receiver<core::RtVolumeUpdate> rx,
                                            tui::SharedCell<double> total_volume,
                                            tui::SharedCell<double> vwap, RecordTap tap = {},
                                            core::SharedTime seen = {});

// A present company triple replaces the stored one; an absent one is ignored.
boost::asio::awaitable<void> forward_company(
    runtime::Receiver<core::CompanyMessage> rx,
    tui::SharedCell<std::optional<core::CompanyInfo>> company, RecordTap tap = {},
    core::SharedTime seen = {});

// The depth status text replaces the stored one (empty clears it).
boost::asio::awaitable<void> forward_status(runtime::Receiver<std::string> rx,
                                            tui::SharedCell<std::string> depth_status,
                                            RecordTap tap = {}, core::SharedTime seen = {});

// What forward_status does with one text, for a producer that writes the status cell itself
// (the direct session's status): records the text, then stores it. Thread-safe.
std::function<void(std::string)> status_writer(tui::SharedCell<std::string> depth_status,
                                               RecordTap tap = {});

// Stores both band values from every record, zeros included.
boost::asio::awaitable<void> forward_luld(runtime::Receiver<core::LuldUpdate> rx,
                                          tui::SharedCell<double> limit_up,
                                          tui::SharedCell<double> limit_down, RecordTap tap = {});

// The depth map's sampler: every `interval` (a steady pace; ticks missed while the process was
// held up are skipped, not made up) it locks the book, then the map (the same order as the UI's
// draw step: book first) and closes the map's interval with a column of the book, stamped with
// the system clock. Runs whether the map is shown or not; ends when `shutdown` is raised or
// closed. An error ends it logged at ERROR, like a forwarder's.
boost::asio::awaitable<void> sample_depth_map(
    tui::SharedCell<book::L2Book> book, tui::SharedCell<core::DepthHistory> depth_map,
    runtime::WatchReceiver shutdown,
    std::chrono::nanoseconds interval = std::chrono::nanoseconds(core::kMapIntervalNs));

}  // namespace depthscope::app
