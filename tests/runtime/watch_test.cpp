/*
 * Exercises a watch channel, one sender whose latest value can be read and awaited by several
 * receivers, on a single-threaded context. changed() yields true for a send and false once the
 * sender is gone. Waiters are spawned as coroutines and start only when the context is driven, so
 * most tests pump once to park them before touching the sender, then run until the recorded result
 * appears.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "support/io_context_helpers.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace depthscope::testing;  // run_until, pump
using depthscope::runtime::make_watch;
using depthscope::runtime::WatchReceiver;

namespace {

// Spawns a waiter that records what changed() returned.
void spawn_waiter(asio::io_context& ctx, WatchReceiver rx, std::optional<bool>& out) {
  // The receiver moves into the closure, which co_spawn keeps alive while the coroutine runs.
  // `out` is only referenced, so it has to outlive the wait.
  asio::co_spawn(
      ctx,
      [&out, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        out = co_await rx.changed();
      },
      asio::detached);
}

// Watch ends are plain references into the pair rather than structured bindings: clang 14
// cannot capture structured bindings in lambdas.
TEST(Watch, EveryReceiverWakesOnChangeAndSeesTheLatestValue) {
  asio::io_context ctx;
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  EXPECT_FALSE(rx.borrow());
  std::optional<bool> a, b;
  // Each waiter gets its own copy, which leaves `rx` free for the checks below.
  spawn_waiter(ctx, rx, a);
  spawn_waiter(ctx, rx, b);
  pump(ctx);
  // This tests whether either optional holds a result at all, not the bool inside; the same goes
  // for `a && b` below.
  EXPECT_FALSE(a || b);
  tx.send(true);
  run_until(ctx, [&] { return a && b; });
  EXPECT_EQ(a, true);
  EXPECT_EQ(b, true);
  EXPECT_TRUE(rx.borrow());
  EXPECT_FALSE(rx.closed());
}

TEST(Watch, SendingTheSameValueStillCountsAsAChange) {
  asio::io_context ctx;
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  std::optional<bool> r;
  spawn_waiter(ctx, rx, r);
  pump(ctx);
  tx.send(false);
  run_until(ctx, [&] { return r.has_value(); });
  EXPECT_EQ(r, true);
  // The value never differed from the initial false, so it was the send itself that woke the
  // waiter.
  EXPECT_FALSE(rx.borrow());
}

TEST(Watch, ChangeBeforeTheWaitIsNotLost) {
  asio::io_context ctx;
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  tx.send(true);
  std::optional<bool> r;
  spawn_waiter(ctx, rx, r);  // the copy has seen nothing newer than its creation
  pump(ctx);
  EXPECT_FALSE(r.has_value());
  // The original receiver has not observed the send yet.
  std::optional<bool> r2;
  // Moving, unlike the copy above, keeps what the receiver has yet to observe, so this wait ends
  // without another send.
  spawn_waiter(ctx, std::move(rx), r2);
  run_until(ctx, [&] { return r2.has_value(); });
  EXPECT_EQ(r2, true);
}

TEST(Watch, DroppingTheSenderWakesWaitersAndMarksClosed) {
  asio::io_context ctx;
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  std::optional<bool> r;
  spawn_waiter(ctx, rx, r);
  // Parks the waiter first, so that the sender's destruction at the end of the next block has to
  // wake it.
  pump(ctx);
  { auto gone = std::move(tx); }
  run_until(ctx, [&] { return r.has_value(); });
  EXPECT_EQ(r, false);
  EXPECT_TRUE(rx.closed());
  // A wait after closing returns at once.
  std::optional<bool> late;
  spawn_waiter(ctx, rx, late);
  run_until(ctx, [&] { return late.has_value(); });
  EXPECT_EQ(late, false);
}

TEST(Watch, SendWithoutReceiversIsIgnored) {
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  EXPECT_TRUE(tx.has_receivers());
  { auto gone = std::move(rx); }
  // The moved-from `rx` still exists here but no longer counts as a receiver.
  EXPECT_FALSE(tx.has_receivers());
  tx.send(true);  // nothing to do, must not fail
}

TEST(Watch, WaitLosingARaceIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto watch = make_watch(false);
  auto& tx = watch.first;
  auto& rx = watch.second;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx, 1ms);
        // The || operator cancels the loser and resumes only after both sides have finished, so
        // `winner` is set only if changed() reacts to cancellation. Index 0 would be the change, 1
        // is the timer.
        auto r = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
        winner = r.index();
      },
      asio::detached);
  run_until(ctx, [&] { return winner.has_value(); });
  EXPECT_EQ(winner, 1u);
  // The next change still wakes a new wait.
  std::optional<bool> r;
  spawn_waiter(ctx, rx, r);
  pump(ctx);
  tx.send(true);
  run_until(ctx, [&] { return r.has_value(); });
  EXPECT_EQ(r, true);
}

}  // namespace
