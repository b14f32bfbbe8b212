/*
 * Checks two coroutines that wait on a boolean watch signal: a sleep that a change cuts short, and
 * a wait that ends only on true or on a closed sender. Each case spawns the coroutine, pumps the
 * context until it is parked, acts on the sender, then runs until the result is recorded.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "support/io_context_helpers.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using depthscope::runtime::make_watch;
using depthscope::runtime::WatchSender;
using depthscope::testing::pump;
using depthscope::testing::run_until;

namespace {

TEST(SleepOrChanged, SaysWhetherTheSignalChangedBeforeTheTimeWasUp) {
  const struct {
    const char* label;
    // The cases that expect true sleep for 1h, so only the signal can end them in time. If a wake
    // were missed, run_until() would give up after 2 s without a ready handler and leave `out`
    // empty, which equals neither true nor false.
    std::chrono::milliseconds duration;
    std::function<void(WatchSender&)> act;  // what happens while it sleeps
    bool expected;
  } cases[] = {
      {"nothing happens", 1ms, [](WatchSender&) {}, false},
      {"raised", 1h, [](WatchSender& tx) { tx.send(true); }, true},
      {"a change that leaves it false", 1h, [](WatchSender& tx) { tx.send(false); }, true},
      {"the sender is gone", 1h, [](WatchSender& tx) { tx.close(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ctx;
    auto watch = make_watch(false);
    auto& rx = watch.second;
    std::optional<bool> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          out = co_await depthscope::runtime::sleep_or_changed(rx, c.duration);
        },
        asio::detached);
    pump(ctx);
    c.act(watch.first);
    run_until(ctx, [&] { return out.has_value(); });
    EXPECT_EQ(out, c.expected);
  }
}

TEST(WaitRaised, LetsChangesThatLeaveTheSignalFalsePass) {
  for (const bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "sender gone" : "raised");
    asio::io_context ctx;
    auto watch = make_watch(false);
    auto& tx = watch.first;
    auto& rx = watch.second;
    bool returned = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await depthscope::runtime::wait_raised(rx);
          returned = true;
        },
        asio::detached);
    pump(ctx);
    tx.send(false);
    tx.send(false);
    // Handlers run only while the context is driven, so this is where the woken coroutine sees the
    // value is still false and has to wait again.
    pump(ctx);
    EXPECT_FALSE(returned);
    if (close_instead) {
      tx.close();
    } else {
      tx.send(true);
    }
    run_until(ctx, [&] { return returned; });
    EXPECT_TRUE(returned);
    // Holds for both endings: a closed sender counts as raised although the last value sent was
    // false.
    EXPECT_TRUE(depthscope::runtime::shutdown_raised(rx));
  }
}

}  // namespace
