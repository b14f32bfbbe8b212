#include "runtime/waiters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using depthscope::runtime::detail::Parked;
using depthscope::runtime::detail::WaiterList;

namespace {

// A completion that records its name and how it ended, run on `ctx`; `Pad` makes it as large
// as needed.
template <std::size_t Pad>
struct Recorder {
  using executor_type = asio::io_context::executor_type;
  asio::io_context* ctx;
  std::vector<std::string>* log;
  const char* name;
  std::array<char, Pad> pad{};
  executor_type get_executor() const noexcept { return ctx->get_executor(); }
  void operator()(boost::system::error_code ec) {
    log->push_back(std::string(name) +
                   (ec == asio::error::operation_aborted ? ":aborted" : ":woken"));
  }
};
using Small = Recorder<1>;
using Large = Recorder<512>;
static_assert(Parked::stored_inline<Small>);
static_assert(!Parked::stored_inline<Large>);

// Waiters of both storage kinds go through the same list: woken oldest first, a cancelled one
// removed and completed with operation_aborted, every completion posted rather than run by the
// waker. Three rounds, so that later rounds park in the nodes the earlier ones left.
TEST(WaiterList, WakesOldestFirstAndCancelsOneWaiterWhateverItsHandlersSize) {
  asio::io_context ctx;
  auto mutex = std::make_shared<std::mutex>();
  WaiterList list;
  std::vector<std::string> log;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    asio::cancellation_signal cancel;
    {
      std::unique_lock lock(*mutex);
      list.async_wait(lock, mutex, Small{&ctx, &log, "a"});
    }
    {
      std::unique_lock lock(*mutex);
      list.async_wait(lock, mutex,
                      asio::bind_cancellation_slot(cancel.slot(),
                                                   Large{&ctx, &log, "b"}));
    }
    {
      std::unique_lock lock(*mutex);
      list.async_wait(lock, mutex, Large{&ctx, &log, "c"});
    }
    {
      std::unique_lock lock(*mutex);
      list.async_wait(lock, mutex, Small{&ctx, &log, "d"});
    }
    cancel.emit(asio::cancellation_type::terminal);
    Parked first;
    std::vector<Parked> next;
    std::list<WaiterList::Entry> rest;
    {
      std::lock_guard lock(*mutex);
      ASSERT_TRUE(list.take_one(first));
      EXPECT_EQ(list.take_up_to(1, next), 1u);
      rest = list.take_all();
      EXPECT_TRUE(list.empty());
    }
    first.complete({});
    for (auto& p : next) p.complete({});
    depthscope::runtime::detail::wake_all(std::move(rest));
    EXPECT_TRUE(log.empty()) << "nothing runs inside the waker";
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"b:aborted", "a:woken", "c:woken", "d:woken"}));
    // A cancellation that arrives after the wake finds nothing to do.
    cancel.emit(asio::cancellation_type::terminal);
    ctx.restart();
    EXPECT_EQ(ctx.poll(), 0u);
  }
}

// A parked handler that is never completed is destroyed with its holder, whichever storage it
// uses, and a moved-from holder is empty.
TEST(Parked, MovesAndDestroysHandlersOfBothStorageKinds) {
  auto alive = std::make_shared<int>(0);
  {
    Parked small(asio::bind_executor(asio::system_executor(), [alive](boost::system::error_code) {}));
    Parked large(asio::bind_executor(asio::system_executor(),
                                     [alive, pad = std::array<char, 512>{}](boost::system::error_code) {
                                       (void)pad;
                                     }));
    EXPECT_EQ(alive.use_count(), 3);
    Parked moved(std::move(small));
    Parked assigned;
    assigned = std::move(large);
    EXPECT_FALSE(small);
    EXPECT_FALSE(large);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(assigned);
    EXPECT_EQ(alive.use_count(), 3);
    assigned = std::move(moved);  // the large handler is destroyed here
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
