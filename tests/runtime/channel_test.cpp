#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io_runtime.hpp"
#include "runtime/watch.hpp"
#include "support/io_context_helpers.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace depthscope::testing;  // run_until, pump
using depthscope::runtime::make_channel;
using depthscope::runtime::Receiver;
using depthscope::runtime::Sender;

namespace {

// Channel ends are plain references into the pair rather than structured bindings: clang 14
// cannot capture structured bindings in the lambdas below.
TEST(Channel, FullChannelMakesProducerWaitUntilConsumerTakes) {
  asio::io_context ctx;
  auto channel = make_channel<int>(2);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<int> sent;
  bool producer_done = false;
  asio::co_spawn(
      ctx,
      [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          EXPECT_TRUE(co_await tx.send(i));
          sent.push_back(i);
        }
        producer_done = true;
      },
      asio::detached);
  pump(ctx);
  // Two fit; the third send waits for room.
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_FALSE(producer_done);

  EXPECT_EQ(rx.try_recv(), 0);
  pump(ctx);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2}));

  std::vector<int> got{0};
  bool consumer_done = false;
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        consumer_done = true;
      },
      asio::detached);
  run_until(ctx, [&] { return consumer_done; });
  EXPECT_TRUE(producer_done);
  EXPECT_TRUE(consumer_done);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ClosedWhenLastSenderGoesButQueuedValuesDrainFirst) {
  asio::io_context ctx;
  auto channel = make_channel<std::string>(10);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send(*std::make_unique<std::string>("a")));
  std::string b = "b";
  EXPECT_TRUE(tx2.try_send(b));
  tx.close();
  EXPECT_FALSE(rx.is_closed());  // one sender left
  tx2 = Sender<std::string>();   // last sender gone
  EXPECT_FALSE(rx.is_closed());  // still two values queued

  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  run_until(ctx, [&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, WaitingReceiverWakesWhenLastSenderDrops) {
  asio::io_context ctx;
  auto channel = make_channel<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto v = co_await rx.recv();
        EXPECT_FALSE(v.has_value());
        ended = true;
      },
      asio::detached);
  pump(ctx);
  EXPECT_FALSE(ended);
  tx.close();
  run_until(ctx, [&] { return ended; });
  EXPECT_TRUE(ended);
}

TEST(Channel, SendFailsWhenReceiverGoneIncludingAWaitingSend) {
  asio::io_context ctx;
  auto channel = make_channel<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<bool> results;
  asio::co_spawn(
      ctx,
      [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.send(1));  // fits
        results.push_back(co_await tx.send(2));  // waits, then the receiver goes away
        results.push_back(co_await tx.send(3));  // fails at once
        EXPECT_TRUE(tx.receiver_gone());
      },
      asio::detached);
  pump(ctx);
  EXPECT_EQ(results, (std::vector<bool>{true}));
  rx.close();
  run_until(ctx, [&] { return results.size() == 3; });
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(Channel, ReceiveLosingARaceIsCancelledAndLeavesNoWaiterBehind) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  bool timer_won = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx, 1ms);
        auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  run_until(ctx, [&] { return timer_won; });
  ASSERT_TRUE(timer_won);
  // The cancelled receive must not swallow the next value.
  int v = 7;
  EXPECT_TRUE(tx.try_send(v));
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Channel, ManyProducersOnThreadsDeliverEverythingInPerProducerOrder) {
  depthscope::runtime::IoRuntime rt(2);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto channel = make_channel<std::pair<int, int>>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        rt.executor(),
        [p, tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) co_await tx.send({p, i});
        },
        asio::detached);
  }
  tx.close();
  std::promise<std::vector<int>> last_seen;
  asio::co_spawn(
      rt.executor(),
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::vector<int> next(kProducers, 0);
        bool in_order = true;
        while (auto v = co_await rx.recv()) {
          in_order = in_order && v->second == next[v->first];
          next[v->first] = v->second + 1;
        }
        if (!in_order) next.assign(kProducers, -1);
        last_seen.set_value(next);
      },
      asio::detached);
  auto fut = last_seen.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::vector<int>(kProducers, kPerProducer));
}

// Runs one recv_batch to its end on `ctx`; it must not have to wait for another task.
bool take_batch(asio::io_context& ctx, Receiver<int>& rx, std::vector<int>& out, std::size_t max) {
  auto taken = asio::co_spawn(ctx, rx.recv_batch(out, max), asio::use_future);
  run_until(ctx, [&] { return taken.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(taken.wait_for(0s), std::future_status::ready);
  return taken.get();
}

// Spawns a producer that sends `value` once on its own copy of the sender.
void spawn_send(asio::io_context& ctx, Sender<int> tx, int value, std::vector<int>& sent) {
  asio::co_spawn(
      ctx,
      [&sent, value, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        if (co_await tx.send(value)) sent.push_back(value);
      },
      asio::detached);
}

// A batch takes what is queued, at most `max`, appended to what the caller already holds, and
// frees exactly that many slots: as many waiting senders get in as values were taken.
TEST(Channel, RecvBatchTakesUpToMaxAndWakesAsManySendersAsSlotsItFreed) {
  asio::io_context ctx;
  auto channel = make_channel<int>(3);
  auto& tx = channel.first;
  auto& rx = channel.second;
  for (int v : {0, 1, 2}) ASSERT_TRUE(tx.try_send(v));
  std::vector<int> sent;
  for (int v : {3, 4, 5, 6}) spawn_send(ctx, tx, v, sent);
  tx.close();
  pump(ctx);
  ASSERT_TRUE(sent.empty());  // all four wait for room

  struct Step {
    std::size_t max;
    std::vector<int> out;   // after the batch
    std::vector<int> sent;  // senders that got in after the batch
  };
  const Step steps[] = {
      {2, {-1, 0, 1}, {3, 4}},           // appended; two slots freed, two senders in
      {0, {-1, 0, 1, 2}, {3, 4, 5}},     // a max of 0 takes one
      {10, {-1, 0, 1, 2, 3, 4, 5}, {3, 4, 5, 6}},  // fewer queued than max: takes them all
      {10, {-1, 0, 1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
  };
  std::vector<int> out{-1};
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.out));
    EXPECT_TRUE(take_batch(ctx, rx, out, step.max));
    pump(ctx);
    EXPECT_EQ(out, step.out);
    EXPECT_EQ(sent, step.sent);
  }
  // Closed (every sender gone) and drained: false, and `out` is left alone.
  EXPECT_FALSE(take_batch(ctx, rx, out, 10));
  EXPECT_EQ(out.size(), 8u);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, WaitingRecvBatchWakesOnASendAndEndsWhenTheLastSenderGoes) {
  asio::io_context ctx;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<std::vector<int>> batches;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<int> out;
        while (co_await rx.recv_batch(out, 8)) {
          batches.push_back(out);
          out.clear();
        }
        ended = true;
      },
      asio::detached);
  pump(ctx);
  EXPECT_TRUE(batches.empty());
  int v = 1;
  ASSERT_TRUE(tx.try_send(v));
  pump(ctx);  // a single value is delivered at once, not held back for a fuller batch
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1}}));
  for (int w : {2, 3}) ASSERT_TRUE(tx.try_send(w));
  tx.close();
  run_until(ctx, [&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{1}, {2, 3}}));
}

// A deferring producer: a parked consumer stays parked until publish(), the kPublishEvery-th
// record, a send that must wait for room (else both would wait forever) or the sender's end.
TEST(Channel, DeferredWakeupsReachAParkedConsumerOnlyWhenPublished) {
  using depthscope::runtime::kPublishEvery;
  asio::io_context ctx;
  auto channel = make_channel<int>(kPublishEvery + 8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<std::size_t> batches;  // sizes of the batches the consumer took
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<int> out;
        while (co_await rx.recv_batch(out, 100000)) {
          batches.push_back(out.size());
          out.clear();
        }
        ended = true;
      },
      asio::detached);
  pump(ctx);
  tx.defer_wakeups(true);
  int v = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(v));
  pump(ctx);
  EXPECT_TRUE(batches.empty());  // queued, not yet published
  tx.publish();
  pump(ctx);
  EXPECT_EQ(batches, (std::vector<std::size_t>{3}));

  // The kPublishEvery-th unpublished record wakes the consumer by itself.
  for (std::size_t i = 0; i + 1 < kPublishEvery; ++i) ASSERT_TRUE(tx.try_send(v));
  pump(ctx);
  EXPECT_EQ(batches.size(), 1u);
  ASSERT_TRUE(tx.try_send(v));
  pump(ctx);
  EXPECT_EQ(batches, (std::vector<std::size_t>{3, kPublishEvery}));

  // Turning deferral off publishes, and so does the sender's end.
  ASSERT_TRUE(tx.try_send(v));
  tx.defer_wakeups(false);
  pump(ctx);
  EXPECT_EQ(batches.back(), 1u);
  tx.defer_wakeups(true);
  ASSERT_TRUE(tx.try_send(v));
  tx.close();
  run_until(ctx, [&] { return ended; });
  EXPECT_EQ(batches.back(), 1u);
  EXPECT_TRUE(ended);
}

TEST(Channel, DeferringProducerThatFillsTheChannelWakesTheConsumerInsteadOfWaitingForever) {
  asio::io_context ctx;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<int> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<int> out;
        while (co_await rx.recv_batch(out, 100)) {
          got.insert(got.end(), out.begin(), out.end());
          out.clear();
        }
      },
      asio::detached);
  bool sent_all = false;
  asio::co_spawn(
      ctx,
      [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        tx.defer_wakeups(true);
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(i));
        sent_all = true;
        tx.publish();
      },
      asio::detached);
  run_until(ctx, [&] { return sent_all && got.size() == 50; });
  ASSERT_TRUE(sent_all);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, RecvBatchLosingARaceIsCancelledAndTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto channel = make_channel<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<int> out;
  bool timer_won = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx, 1ms);
        auto r = co_await (rx.recv_batch(out, 8) || t.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  run_until(ctx, [&] { return timer_won; });
  ASSERT_TRUE(timer_won);
  EXPECT_TRUE(out.empty());
  // The cancelled wait left no waiter behind to swallow the next value.
  int v = 7;
  EXPECT_TRUE(tx.try_send(v));
  EXPECT_TRUE(take_batch(ctx, rx, out, 8));
  EXPECT_EQ(out, std::vector<int>{7});
}

// Producers each on a thread (and context) of their own race into a small channel; one batch
// consumer on a two-thread runtime must see every value exactly once, each producer's in order.
TEST(Channel, ProducersOnSeveralThreadsAndOneBatchConsumerLoseAndReorderNothing) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20000;
  auto channel = make_channel<std::pair<int, int>>(16);
  auto& tx = channel.first;
  auto& rx = channel.second;
  depthscope::runtime::IoRuntime rt(2);
  std::promise<std::pair<std::vector<int>, bool>> seen;
  asio::co_spawn(
      rt.executor(),
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::vector<int> next(kProducers, 0);
        bool exact = true;
        std::vector<std::pair<int, int>> batch;
        while (co_await rx.recv_batch(batch, 7)) {
          exact = exact && !batch.empty() && batch.size() <= 7;
          for (const auto& v : batch) {
            exact = exact && v.second == next[v.first];
            next[v.first] = v.second + 1;
          }
          batch.clear();
        }
        seen.set_value({next, exact});
      },
      asio::detached);
  // The consumer wakes a waiting producer through that producer's context after unlocking the
  // channel, so a producer can finish and return from run() while the consumer is still inside
  // the wake-up: the contexts live until the consumer is done, not as long as their threads.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int p = 0; p < kProducers; ++p) contexts.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx, &ctx = *contexts[p]]() mutable {
      asio::co_spawn(
          ctx,
          [p, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) {
              if (!co_await tx.send({p, i})) co_return;
            }
          },
          asio::detached);
      ctx.run();
    });
  }
  tx.close();
  auto fut = seen.get_future();
  const bool ready = fut.wait_for(60s) == std::future_status::ready;
  for (auto& t : producers) {
    if (ready) {
      t.join();
    } else {
      t.detach();  // a producer may be stuck on the channel; the failure below says why
    }
  }
  if (!ready) {
    for (auto& c : contexts) (void)c.release();  // still used by the detached threads
  }
  ASSERT_TRUE(ready);
  const auto [next, exact] = fut.get();
  EXPECT_TRUE(exact);
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
}

}  // namespace

namespace {

TEST(IoRuntime, GracefulShutdownLetsTasksEndThroughTheirInputs) {
  auto channel = make_channel<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto [wtx, wrx] = depthscope::runtime::make_watch(false);
  std::promise<void> parked;
  std::atomic<int> ended{0};
  depthscope::runtime::IoRuntime rt(2);
  asio::co_spawn(
      rt.executor(),
      [rx = std::move(rx), &ended]() mutable -> asio::awaitable<void> {
        while (co_await rx.recv()) {
        }
        ++ended;
      },
      asio::detached);
  asio::co_spawn(
      rt.executor(),
      [wrx = wrx, &ended]() mutable -> asio::awaitable<void> {
        while (co_await wrx.changed()) {
        }
        ++ended;
      },
      asio::detached);
  // A task stuck on a timer is dropped by the stop after the grace period.
  asio::co_spawn(
      rt.executor(),
      [&rt]() -> asio::awaitable<void> {
        asio::steady_timer t(rt.context(), std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  tx.close();
  { auto gone = std::move(wtx); }
  rt.shutdown(std::chrono::milliseconds(200));
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
