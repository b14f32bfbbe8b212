// The QUIC receive buffers on their own: credit given as bytes arrive, streams refused past the
// per-stream and total limits, stopped and discarded streams, and the datagram queue's bounds
// and pause mark.
#include "relay/quic/quic_buffers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace depthscope::quic_buffers {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 'x') {
  return std::vector<std::uint8_t>(n, fill);
}

std::string read_all(StreamReceive& rx, Budget& budget) {
  std::vector<std::uint8_t> out(rx.available());
  out.resize(rx.read(budget, out));
  return std::string(out.begin(), out.end());
}

TEST(QuicStreamReceive, CreditsEachByteOnceAndRefusesWhatTheLimitsCannotHold) {
  // Limits: 100 bytes per stream, 150 for all streams.
  struct Event {
    int stream;
    std::uint64_t offset;
    std::size_t size;
    bool fin;
    Credit credit;  // expected
  };
  struct Case {
    const char* label;
    std::vector<Event> events;
    std::vector<std::size_t> held;  // bytes each of the two streams holds afterwards
    std::vector<bool> refused;
  };
  const std::vector<Case> cases = {
      {"bytes within the limits are kept and credited at once",
       {{0, 0, 60, false, {60, 60, false}}, {0, 60, 40, false, {40, 40, false}}},
       {100, 0},
       {false, false}},
      {"bytes that end with FIN earn no more stream credit",
       {{0, 0, 30, true, {30, 0, false}}},
       {30, 0},
       {false, false}},
      {"a stream past its own limit is refused, its bytes dropped, the connection credited",
       {{0, 0, 90, false, {90, 90, false}},
        {0, 90, 11, false, {11, 0, true}},
        {0, 101, 50, false, {50, 0, false}}},
       {0, 0},
       {true, false}},
      {"the stream that would push all past the total is refused, the other kept",
       {{0, 0, 90, false, {90, 90, false}}, {1, 0, 61, false, {61, 0, true}}},
       {90, 0},
       {false, true}},
      {"a refusal that comes with FIN asks nothing of the peer",
       {{1, 0, 101, true, {101, 0, false}}},
       {0, 0},
       {false, true}},
      {"bytes at the wrong offset or after FIN refuse the stream",
       {{0, 5, 10, false, {10, 0, true}},
        {1, 0, 10, true, {10, 0, false}},
        {1, 10, 1, false, {1, 0, false}}},
       {0, 0},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Budget budget(Limits{100, 150});
    StreamReceive rx[2];
    for (const Event& e : c.events) {
      const Credit got = rx[e.stream].on_data(budget, e.offset, bytes(e.size), e.fin);
      EXPECT_EQ(got.connection, e.credit.connection);
      EXPECT_EQ(got.stream, e.credit.stream);
      EXPECT_EQ(got.stop_sending, e.credit.stop_sending);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rx[i].available(), c.held[i]) << "stream " << i;
      EXPECT_EQ(rx[i].refused(), c.refused[i]) << "stream " << i;
    }
    EXPECT_EQ(budget.used(), c.held[0] + c.held[1]);
  }
}

TEST(QuicStreamReceive, ReadsInOrderAndFreesTheBudgetForOtherStreams) {
  Budget budget(Limits{100, 100});
  StreamReceive a;
  StreamReceive b;
  const std::string first = "hello ";
  const std::string second = "world";
  a.on_data(budget, 0, {reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}, false);
  a.on_data(budget, first.size(),
            {reinterpret_cast<const std::uint8_t*>(second.data()), second.size()}, true);
  EXPECT_EQ(b.on_data(budget, 0, bytes(95), false).stop_sending, true);  // 11 + 95 > 100
  EXPECT_EQ(read_all(a, budget), "hello world");
  EXPECT_TRUE(a.fin());
  EXPECT_EQ(budget.used(), 0u);
  StreamReceive c;
  EXPECT_FALSE(c.on_data(budget, 0, bytes(100), false).stop_sending);  // room again
}

TEST(QuicStreamReceive, StoppedResetAndDiscardedStreamsDropWhatArrives) {
  Budget budget(Limits{100, 1000});
  StreamReceive stopped;
  stopped.on_data(budget, 0, bytes(40), false);
  EXPECT_TRUE(stopped.stop(budget).stop_sending);
  EXPECT_FALSE(stopped.stop(budget).stop_sending);  // once
  EXPECT_EQ(stopped.on_data(budget, 40, bytes(500), false).connection, 500u);
  EXPECT_EQ(stopped.available(), 0u);

  StreamReceive finished;
  finished.on_data(budget, 0, bytes(10), true);
  EXPECT_FALSE(finished.stop(budget).stop_sending);  // the peer has nothing more to send

  StreamReceive reset;
  reset.on_data(budget, 0, bytes(40), false);
  reset.on_reset(budget, 7);
  EXPECT_TRUE(reset.was_reset());
  EXPECT_EQ(reset.reset_code(), 7u);
  EXPECT_FALSE(reset.stop(budget).stop_sending);

  // A discarded stream keeps the peer writing: past its limit it is credited, never refused.
  StreamReceive control;
  control.on_data(budget, 0, bytes(40), false);
  control.discard(budget);
  const Credit c = control.on_data(budget, 40, bytes(600), false);
  EXPECT_EQ(c.connection, 600u);
  EXPECT_EQ(c.stream, 600u);
  EXPECT_FALSE(c.stop_sending);
  EXPECT_FALSE(control.refused());
  EXPECT_EQ(budget.used(), 0u);
}

TEST(QuicDatagramQueue, KeepsToItsBoundsDroppingTheOldestAndPausesAtHalf) {
  DatagramQueue q(4, 100);
  for (std::uint8_t i = 0; i < 6; ++i) q.push(bytes(10, i));
  EXPECT_EQ(q.count(), 4u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_TRUE(q.above_pause_mark());
  for (std::uint8_t want = 2; want < 4; ++want) {
    const auto d = q.take();
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], want);
  }
  EXPECT_TRUE(q.above_pause_mark());  // 2 of 4
  (void)q.take();
  EXPECT_FALSE(q.above_pause_mark());

  q.push(bytes(95, 9));  // with the one left (10 bytes) over the byte bound: that one goes
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(q.dropped(), 3u);
  q.push(bytes(101, 1));  // larger than the bound: dropped at once, the queue untouched
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(q.dropped(), 4u);
  const auto d = q.take();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 95u);
  EXPECT_FALSE(q.take());
}

// A datagram whose bytes say which it is: its number in every byte after a size byte.
std::vector<std::uint8_t> numbered(std::uint8_t number, std::size_t size) {
  std::vector<std::uint8_t> d(size, number);
  if (size > 0) d[0] = static_cast<std::uint8_t>(size);
  return d;
}

TEST(QuicDatagramQueue, WrapsAroundTheRingKeepingOrderAndContents) {
  // Three slots: the head passes the end of the ring many times, with datagrams of changing
  // sizes (the slots grow and are reused).
  DatagramQueue q(3, 1000);
  std::uint8_t next_in = 0;
  std::uint8_t next_out = 0;
  for (int round = 0; round < 20; ++round) {
    const std::size_t n = 1 + round % 3;  // 1, 2 or 3 queued before taking
    for (std::size_t i = 0; i < n; ++i, ++next_in) q.push(numbered(next_in, 10 + next_in % 7));
    EXPECT_EQ(q.count(), n);
    for (std::size_t i = 0; i < n; ++i, ++next_out) {
      const auto d = q.take();
      ASSERT_TRUE(d) << "round " << round;
      EXPECT_EQ(std::vector<std::uint8_t>(d->begin(), d->end()),
                numbered(next_out, 10 + next_out % 7))
          << "round " << round;
    }
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.bytes(), 0u);
  }
  EXPECT_EQ(q.dropped(), 0u);
  EXPECT_FALSE(q.take());
}

TEST(QuicDatagramQueue, TakenBytesStayValidWhileLaterDatagramsFillTheRing) {
  // The taken bytes must not live in a slot that later pushes overwrite.
  DatagramQueue q(2, 1000);
  q.push(numbered(1, 40));
  const auto taken = q.take();
  ASSERT_TRUE(taken);
  for (std::uint8_t i = 2; i < 8; ++i) q.push(numbered(i, 40));  // wraps, drops the oldest
  EXPECT_EQ(std::vector<std::uint8_t>(taken->begin(), taken->end()), numbered(1, 40));
  EXPECT_EQ(q.count(), 2u);
  EXPECT_EQ(q.dropped(), 4u);
}

TEST(QuicDatagramQueue, PauseMarkFollowsEitherBoundAndLiftsBelowBoth) {
  struct Case {
    const char* label;
    std::size_t max_count;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;  // datagrams pushed, none taken
    bool paused;
  };
  const Case cases[] = {
      {"empty", 8, 1000, {}, false},
      {"one below half the count", 8, 1000, {1, 1, 1}, false},
      {"half the count", 8, 1000, {1, 1, 1, 1}, true},
      {"odd count bound: half rounds down", 5, 1000, {1, 1}, true},
      {"one byte below half the bytes", 8, 1000, {499}, false},
      {"half the bytes in one datagram", 8, 1000, {500}, true},
      {"half the bytes over several", 8, 1000, {200, 200, 100}, true},
      {"a full ring", 4, 1000, {1, 1, 1, 1, 1, 1}, true},
      // A ring of one slot: its half is no datagram at all, yet an empty queue must never stop
      // the reader (nothing could then wake it).
      {"one slot, empty", 1, 1000, {}, false},
      {"one slot, holding one", 1, 1000, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DatagramQueue q(c.max_count, c.max_bytes);
    for (const std::size_t size : c.sizes) q.push(bytes(size));
    EXPECT_EQ(q.above_pause_mark(), c.paused);
    // Taking lifts the mark once the queue is below half of both bounds, and an empty queue is
    // never paused.
    while (q.take()) {
      EXPECT_EQ(q.above_pause_mark(), q.count() > 0 && (q.count() >= q.max_count() / 2 ||
                                                        q.bytes() >= q.max_bytes() / 2));
    }
    EXPECT_FALSE(q.above_pause_mark());
  }
}

// Pushes, takes and clears in a fixed pseudo-random order, against a plain model of the
// queue: the oldest dropped beyond either bound, a datagram larger than the byte bound dropped
// at once, every drop counted.
TEST(QuicDatagramQueue, MatchesAPlainModelThroughMixedPushesTakesAndClears) {
  struct Bounds {
    std::size_t count;
    std::size_t bytes;
  };
  for (const Bounds b : {Bounds{1, 64}, Bounds{3, 100}, Bounds{7, 5000}, Bounds{16, 300}}) {
    SCOPED_TRACE("bounds " + std::to_string(b.count) + " / " + std::to_string(b.bytes));
    DatagramQueue q(b.count, b.bytes);
    std::deque<std::vector<std::uint8_t>> model;
    std::size_t model_bytes = 0;
    std::uint64_t model_dropped = 0;
    std::uint32_t state = 12345;
    auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    std::uint8_t number = 0;
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = next() % 16;
      if (op < 9) {
        const std::size_t size = next() % (b.bytes + b.bytes / 4 + 1);  // now and then too large
        const auto d = numbered(++number, size);
        q.push(d);
        if (size > b.bytes) {
          ++model_dropped;
        } else {
          while (!model.empty() && (model.size() >= b.count || model_bytes + size > b.bytes)) {
            model_bytes -= model.front().size();
            model.pop_front();
            ++model_dropped;
          }
          model.push_back(d);
          model_bytes += size;
        }
      } else if (op < 15) {
        const auto d = q.take();
        ASSERT_EQ(d.has_value(), !model.empty()) << "step " << step;
        if (d) {
          ASSERT_EQ(std::vector<std::uint8_t>(d->begin(), d->end()), model.front())
              << "step " << step;
          model_bytes -= model.front().size();
          model.pop_front();
        }
      } else {
        q.clear();
        model.clear();
        model_bytes = 0;
      }
      ASSERT_EQ(q.count(), model.size()) << "step " << step;
      ASSERT_EQ(q.bytes(), model_bytes) << "step " << step;
      ASSERT_EQ(q.dropped(), model_dropped) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace depthscope::quic_buffers
