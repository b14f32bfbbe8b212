/*
 * Moves feed records from their channels into the shared cells. Each forwarder packs its cells
 * into a lambda and hands it to forward_each, or to forward_batches for depth; those loops own the
 * receiving and the error handling. Within a step the record goes to the tap first and is stored
 * afterwards, because storing may move it away. The depth map's sampler is driven by a timer
 * instead and reads the book that the depth forwarder fills.
 */
#include "app/forwarders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <type_traits>
#include <utility>

#include "log/log.hpp"
#include "replay/recorder.hpp"

namespace depthscope::app {

namespace {

// One line for a record a forwarder could not apply; shared by all forwarders so that a flood
// of failing records cannot flood the log.
void log_record_error(std::string_view forwarder, std::string_view what) {
  // A function-local static is a single object for all threads, initialised once even when two
  // forwarders fail at the same moment.
  static log::RateLimit limit;
  limit.log(log::get(log::kApp), log::Level::err, "{} forwarder: record dropped: {}", forwarder,
            log::net_text(what));
}

// Hands one record to the recorder; a failure there (out of memory) costs the recording that
// record, never the view.
template <typename T>
void tap_record(const RecordTap& tap, std::uint64_t time_ns, const T& record) noexcept {
  // (A span of depth updates is recorded as one batch, under one lock of the recorder.)
  if (!tap) return;
  // The function is noexcept, so an exception that got past this block would end the process
  // instead of costing one record.
  try {
    // Status texts have their own recorder call. The choice is made at compile time, so the branch
    // not taken need not compile for T.
    if constexpr (std::is_same_v<T, std::string>) {
      tap->record_status(time_ns, record);
    } else {
      tap->record(time_ns, record);
    }
  } catch (...) {
    log_forwarder_record_error("Recording", std::current_exception());
  }
}

}  // namespace

// Rethrows the stored exception because that is the way to reach its message. `error` must hold an
// exception: rethrowing a null pointer is undefined, which is why the loops test theirs before
// calling.
void log_forwarder_end(std::string_view forwarder, std::exception_ptr error) {
  // Stays the logged text when the thrown object does not derive from std::exception.
  std::string what = "unknown error";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::get(log::kApp).error("{} forwarder ended by an error: {}", forwarder, log::net_text(what));
}

// Goes through the shared rate limit, unlike log_forwarder_end: a record can fail again and again,
// while a task ends only once.
void log_forwarder_record_error(std::string_view forwarder, std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    log_record_error(forwarder, e.what());
  } catch (...) {
    log_record_error(forwarder, "unknown error");
  }
}

namespace {

// The depth forwarder for either reading of a depth update (keyed rows or a broker's list).
boost::asio::awaitable<void> forward_depth_with(
    runtime::Receiver<core::DepthUpdate> rx, tui::SharedCell<book::L2Book> book,
    book::ApplyResult (book::L2Book::*apply)(core::DepthUpdate), RecordTap tap,
    core::SharedTime seen) {
  // This is a plain function that returns the loop's awaitable. The lambdas are passed by value
  // and so live in that coroutine's frame, captures included, for as long as the task runs.
  return forward_batches(
      "Depth", std::move(rx), kDepthBatchMax,
      // Threads already blocked on the book (the UI's frame) get it before this forwarder
      // takes it again: a flood of updates cannot keep the screen and its keys waiting.
      [book = std::move(book)] { return lock_after_waiters(*book); },
      [apply](tui::Locked<book::L2Book>::Guard& guard,
              core::DepthUpdate& u) -> std::optional<core::BookSide> {
        // Read before the move below, which leaves `u` unspecified.
        const core::BookSide side = u.side;
        // Only FirstDrop produces a note; other results pass in silence. The optional is tested
        // for presence, so a side whose enum value is 0 would still be reported.
        if (((*guard).*apply)(std::move(u)) == book::ApplyResult::FirstDrop) return side;
        return std::nullopt;
      },
      [](std::optional<core::BookSide> side) {
        // Said once per book: a hostile feed may send millions of such updates.
        log::get(log::kApp).warn(
            "Order book {} side full ({} positions): updates for new positions are dropped",
            side == core::BookSide::Bid ? "bid" : "ask", book::kMaxPositionsPerSide);
      },
      [tap = std::move(tap), seen = std::move(seen)](const std::vector<core::DepthUpdate>& batch) {
        // Runs before the records are applied, since applying moves them out. The whole batch
        // shares one time: 256 queued updates are recorded with a single stamp.
        core::stamp_now(seen);
        tap_record(tap, replay::now_ns(), std::span<const core::DepthUpdate>(batch));
      });
}

}  // namespace

boost::asio::awaitable<void> forward_depth(runtime::Receiver<core::DepthUpdate> rx,
                                           tui::SharedCell<book::L2Book> book, RecordTap tap,
                                           core::SharedTime seen) {
  return forward_depth_with(std::move(rx), std::move(book), &book::L2Book::apply_update,
                            std::move(tap), std::move(seen));
}

// Differs from forward_depth only in the book method it passes. A replay picks this one for
// sessions recorded with the "direct" transport, so that the updates are read as they were live.
boost::asio::awaitable<void> forward_depth_list(runtime::Receiver<core::DepthUpdate> rx,
                                                tui::SharedCell<book::L2Book> book, RecordTap tap,
                                                core::SharedTime seen) {
  return forward_depth_with(std::move(rx), std::move(book), &book::L2Book::apply_list_update,
                            std::move(tap), std::move(seen));
}

// `price_history` and `trades` must be set, as they are used without a test; only `book` and
// `depth_map` may be null.
boost::asio::awaitable<void> forward_trades(runtime::Receiver<core::TradeUpdate> rx,
                                            tui::SharedCell<core::PriceHistory> price_history,
                                            tui::SharedCell<core::TradeTape> trades,
                                            tui::SharedCell<book::L2Book> book,
                                            tui::SharedCell<core::DepthHistory> depth_map,
                                            RecordTap tap, core::SharedTime seen) {
  // The best prices cost a pass over the book's rows; they are looked up again only when the
  // book was written since the last trade (its write count moved), so a burst of trades against
  // a large, still book pays once.
  struct Inside {
    // Empty at first, which compares unequal to every version, so the first trade always looks the
    // prices up.
    std::optional<std::uint64_t> version;
    core::InsideKeys keys;
  };
  return forward_each(
      "Trade", std::move(rx),
      [price_history = std::move(price_history), trades = std::move(trades), book = std::move(book),
       depth_map = std::move(depth_map), tap = std::move(tap), seen = std::move(seen),
       inside = Inside{}](core::TradeUpdate& trade) mutable {
        core::stamp_now(seen);
        tap_record(tap, replay::now_ns(), trade);
        // Copied out now because the trade is moved into the tape before the depth map needs its
        // price and size.
        const double price = trade.price;
        const std::int64_t size = trade.size;
        {
          auto history = price_history->lock();
          history->push_back(price);  // a full history drops its oldest
        }
        {
          auto tape = trades->lock();
          tape->push_back(std::move(trade));  // a full tape drops its oldest
        }
        if (!book || !depth_map) return;
        {
          auto guard = book->read();
          // With version 7 remembered, ten trades against an unwritten book reuse the keys; a
          // write that makes it 8 costs one new lookup. Version and keys are taken under the same
          // guard, so they describe the same state of the book.
          if (inside.version != guard.version()) {
            inside.version = guard.version();
            inside.keys = core::inside_keys(*guard);
          }
        }
        // The temporary guard lives until the end of the full expression, so the map stays locked
        // throughout add_trade.
        depth_map->lock()->add_trade(price, size, inside.keys);
      });
}

boost::asio::awaitable<void> forward_volume(runtime::Receiver<core::RtVolumeUpdate> rx,
                                            tui::SharedCell<double> total_volume,
                                            tui::SharedCell<double> vwap, RecordTap tap,
                                            core::SharedTime seen) {
  return forward_each("Volume", std::move(rx),
                      [total_volume = std::move(total_volume), vwap = std::move(vwap),
                       tap = std::move(tap), seen = std::move(seen)](core::RtVolumeUpdate& update) {
                        core::stamp_now(seen);
                        tap_record(tap, replay::now_ns(), update);
                        // The two cells are set separately, so a reader may briefly see the new
                        // volume beside the old VWAP; do not rely on them as a matched pair.
                        total_volume->set(update.total_volume);
                        vwap->set(update.vwap);
                      });
}

boost::asio::awaitable<void> forward_company(
    runtime::Receiver<core::CompanyMessage> rx,
    tui::SharedCell<std::optional<core::CompanyInfo>> company, RecordTap tap,
    core::SharedTime seen) {
  return forward_each("Company", std::move(rx),
                      [company = std::move(company), tap = std::move(tap),
                       seen = std::move(seen)](core::CompanyMessage& message) {
                        core::stamp_now(seen);
                        tap_record(tap, replay::now_ns(), message);
                        // An absent message has still been stamped and recorded by now; only the
                        // store is skipped.
                        if (message) company->set(std::move(message));
                      });
}

boost::asio::awaitable<void> forward_status(runtime::Receiver<std::string> rx,
                                            tui::SharedCell<std::string> depth_status,
                                            RecordTap tap, core::SharedTime seen) {
  return forward_each("Status", std::move(rx),
                      [write = status_writer(std::move(depth_status), std::move(tap)),
                       seen = std::move(seen)](std::string& text) {
                        core::stamp_now(seen);
                        write(std::move(text));
                      });
}

// The returned function keeps its own cell and tap handles and may outlive this call. It does not
// stamp the data age; forward_status does that itself.
std::function<void(std::string)> status_writer(tui::SharedCell<std::string> depth_status,
                                               RecordTap tap) {
  return [depth_status = std::move(depth_status), tap = std::move(tap)](std::string text) {
    tap_record(tap, replay::now_ns(), text);
    depth_status->set(std::move(text));
  };
}

// Takes no `seen`: a band update does not count towards the screen's data age.
boost::asio::awaitable<void> forward_luld(runtime::Receiver<core::LuldUpdate> rx,
                                          tui::SharedCell<double> limit_up,
                                          tui::SharedCell<double> limit_down, RecordTap tap) {
  return forward_each("LULD", std::move(rx),
                      [limit_up = std::move(limit_up), limit_down = std::move(limit_down),
                       tap = std::move(tap)](core::LuldUpdate& band) {
                        tap_record(tap, replay::now_ns(), band);
                        limit_up->set(band.limit_up);
                        limit_down->set(band.limit_down);
                      });
}

boost::asio::awaitable<void> sample_depth_map(tui::SharedCell<book::L2Book> book,
                                              tui::SharedCell<core::DepthHistory> depth_map,
                                              runtime::WatchReceiver shutdown,
                                              std::chrono::nanoseconds interval) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // A closed signal counts as raised, so the sampler also stops when the sending side is gone.
  const auto stopping = [&shutdown] { return shutdown.borrow() || shutdown.closed(); };
  std::exception_ptr ended;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first column is due one full interval after the start, not at once.
    auto next = Clock::now() + interval;
    while (!stopping()) {
      // An absolute deadline keeps the pace steady: the time spent waiting for locks and taking a
      // column is not added to the interval.
      timer.expires_at(next);
      // Whichever finishes first cancels the other. as_tuple turns the timer's cancellation into a
      // returned error code rather than an exception. Index 0 is the signal, index 1 the timer.
      auto won =
          co_await (shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // `next` is left alone, so a signal change neither loses nor delays the pending tick.
      if (won.index() == 0) continue;  // the signal changed: the loop looks at it
      // Taken before the locks, so a wait for the book does not shift the column's stamp.
      const auto time_ns = static_cast<std::int64_t>(replay::now_ns());
      {
        // The book must stay locked while take_column reads it. Taking the map first could
        // deadlock with a thread that holds the book and wants the map. The block closes before
        // the next co_await, so no lock is held across a suspension.
        auto guard = book->read();
        depth_map->lock()->take_column(*guard, time_ns);
      }
      next += interval;
      // With a 100 ms interval and a tick due at 1000, the next is due at 1100. If the clock
      // already reads 1350, it moves to 1450 instead of firing at once for 1100, 1200 and 1300.
      if (const auto now = Clock::now(); next <= now) next = now + interval;
    }
  } catch (...) {
    // Kept for the log line after the handler; the coroutine then returns normally, so whoever
    // spawned it sees no exception from the loop.
    ended = std::current_exception();
  }
  if (ended) log_forwarder_end("Depth map", std::move(ended));
}

}  // namespace depthscope::app
