/*
 * Checks how relay messages become records on the feed channels and how gaps in sequence numbers
 * are logged. The Dispatch tests push a message through dispatch_l2_message and drain the
 * receivers; the returned bool tells the transport whether to stop. dispatch() runs a private
 * io_context to the end, while the two full-channel tests drive the context by hand to catch the
 * coroutine suspended. The TrackSequence tests feed numbers to track_sequence, which keeps its
 * state in the caller's `last`, and compare the captured log lines.
 */
#include "relay/feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace depthscope::l2_types {
namespace {

using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

// Runs one dispatch to completion on a private io_context.
bool dispatch(L2Message message, FeedSenders& senders) {
  boost::asio::io_context ctx;
  std::optional<bool> result;
  std::exception_ptr error;
  // The handler writes to locals by reference; that holds because run() below returns before they
  // go out of scope.
  boost::asio::co_spawn(ctx, dispatch_l2_message(std::move(message), senders),
                        [&](std::exception_ptr e, bool r) {
                          error = e;
                          result = r;
                        });
  ctx.run();
  // Rethrown on the test's own stack, so an exception inside the coroutine fails the calling test
  // rather than passing for a false result.
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(result.has_value());
  return result.value_or(false);
}

template <typename T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
  // Takes what is queued now and stops at the first empty try_recv(), so it must follow the
  // dispatch; it does not wait for late records.
  std::vector<T> out;
  while (auto v = rx.try_recv()) out.push_back(std::move(*v));
  return out;
}

DepthUpdate update(std::int32_t position, DepthOperation op, BookSide side, double price,
                   std::int64_t size, std::string mm) {
  return DepthUpdate{position, op, side, price, size, std::move(mm)};
}

// Operations 0, 1 and 2 map to Insert, Update and Delete, and the out-of-range 5 and -1 fall back
// to Update. The side is matched by exact case: "bid" gives Bid, while "BID" and "Bid" end up as
// Ask. A missing exchange becomes an empty string.
TEST(Dispatch, DepthConvertsOperationSideAndExchange) {
  const struct {
    Depth in;
    DepthUpdate want;
  } cases[] = {
      {{"X", 3, 1, "bid", 10.5, 300, std::nullopt},
       update(3, DepthOperation::Update, BookSide::Bid, 10.5, 300, "")},
      {{"X", 0, 0, "ask", 10.6, 100, "ARCA"},
       update(0, DepthOperation::Insert, BookSide::Ask, 10.6, 100, "ARCA")},
      {{"X", 1, 2, "bid", 10.4, 0, "NSDQ"},
       update(1, DepthOperation::Delete, BookSide::Bid, 10.4, 0, "NSDQ")},
      {{"X", 2, 5, "BID", 1.0, 1, {}},
       update(2, DepthOperation::Update, BookSide::Ask, 1.0, 1, "")},
      {{"X", 2, -1, "Bid", 1.0, 1, {}},
       update(2, DepthOperation::Update, BookSide::Ask, 1.0, 1, "")},
  };
  auto [tx, rx] = make_feed_channels();
  for (const auto& c : cases) {
    EXPECT_FALSE(dispatch(c.in, tx));
    // Draining in each round leaves the shared channel empty for the next case and also shows that
    // one message made exactly one update.
    EXPECT_EQ(drain(rx.depth), std::vector<DepthUpdate>{c.want});
  }
}

TEST(Dispatch, TradeVolumeCompanyAndStatusRecords) {
  auto [tx, rx] = make_feed_channels();
  EXPECT_FALSE(dispatch(Trade{"X", "14:30:05", 10.5, 25, std::nullopt}, tx));
  EXPECT_FALSE(dispatch(Trade{"X", "14:30:06", 10.6, 5, "NYSE"}, tx));
  // Both trades were left queued on purpose, so this compares their order as well as their fields.
  EXPECT_EQ(drain(rx.trade), (std::vector<core::TradeUpdate>{{"14:30:05", 10.5, 25, ""},
                                                             {"14:30:06", 10.6, 5, "NYSE"}}));

  EXPECT_FALSE(dispatch(RtVolume{"X", 1.5e6, 10.49}, tx));
  EXPECT_EQ(drain(rx.volume), (std::vector<core::RtVolumeUpdate>{{1.5e6, 10.49}}));

  EXPECT_FALSE(dispatch(ContractInfo{"X", "Name Inc", "Tech", "Software"}, tx));
  EXPECT_EQ(drain(rx.company),
            (std::vector<core::CompanyMessage>{core::CompanyInfo{"Name Inc", "Tech", "Software"}}));

  EXPECT_FALSE(dispatch(DepthStatus{"X", "depth unavailable"}, tx));
  EXPECT_FALSE(dispatch(DepthStatus{"X", ""}, tx));  // empty text clears the warning
  EXPECT_EQ(drain(rx.status), (std::vector<std::string>{"depth unavailable", ""}));
  // None of the messages above may leak into the depth channel.
  EXPECT_TRUE(drain(rx.depth).empty());
}

// The side comes from the entry, not from the list it sits in: position 1 of the asks says "bid"
// and is expected as Bid. The "ASK" entry still gives Ask, since anything but an exact "bid" does.
TEST(Dispatch, SnapshotSendsInsertsBidsFirstWithEachEntrysOwnSide) {
  auto [tx, rx] = make_feed_channels();
  const Snapshot snap{"X",
                      {{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, std::nullopt}},
                      {{0, "ask", 10.01, 300, "NSDQ"},
                       {1, "bid", 10.02, 400, std::nullopt},
                       {2, "ASK", 10.03, 500, "EDGX"}}};
  EXPECT_FALSE(dispatch(snap, tx));
  EXPECT_EQ(drain(rx.depth),
            (std::vector<DepthUpdate>{
                update(0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, "ARCA"),
                update(1, DepthOperation::Insert, BookSide::Bid, 9.99, 200, ""),
                update(0, DepthOperation::Insert, BookSide::Ask, 10.01, 300, "NSDQ"),
                update(1, DepthOperation::Insert, BookSide::Bid, 10.02, 400, ""),
                update(2, DepthOperation::Insert, BookSide::Ask, 10.03, 500, "EDGX"),
            }));
}

// Company and status records are side information, and a snapshot also returns false, so losing
// their receivers does not end the connection. A later depth, trade or volume message is what
// reports the loss.
TEST(Dispatch, AGoneReceiverStopsTheTransportOnlyForDepthTradeAndVolume) {
  const struct {
    const char* label;
    L2Message message;
    bool stops;
  } cases[] = {
      {"depth", Depth{"X", 0, 0, "bid", 1.0, 1, {}}, true},
      {"trade", Trade{"X", "t", 1.0, 1, {}}, true},
      {"rt_volume", RtVolume{"X", 1.0, 1.0}, true},
      {"contract_info", ContractInfo{"X", "a", "b", "c"}, false},
      {"depth_status", DepthStatus{"X", "m"}, false},
      {"snapshot", Snapshot{"X", {{0, "bid", 1.0, 1, {}}}, {{0, "ask", 2.0, 1, {}}}}, false},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_feed_channels();
    rx = FeedReceivers{};  // every receiver gone
    EXPECT_EQ(dispatch(c.message, tx), c.stops) << c.label;
  }
}

TEST(Dispatch, OnlyTheGoneReceiverOfTheMessagesOwnChannelStopsTheTransport) {
  // One receiver gone at a time; every message still reaches its own live channel.
  enum Channel { kDepth, kTrade, kVolume, kCompany, kStatus };
  const struct {
    const char* label;
    L2Message message;
    Channel channel;
    bool stops_when_gone;
  } messages[] = {
      {"depth", Depth{"X", 0, 0, "bid", 1.0, 1, {}}, kDepth, true},
      {"trade", Trade{"X", "t", 1.0, 1, {}}, kTrade, true},
      {"rt_volume", RtVolume{"X", 1.0, 1.0}, kVolume, true},
      {"contract_info", ContractInfo{"X", "a", "b", "c"}, kCompany, false},
      {"depth_status", DepthStatus{"X", "m"}, kStatus, false},
      {"snapshot", Snapshot{"X", {{0, "bid", 1.0, 1, {}}}, {{0, "ask", 2.0, 1, {}}}}, kDepth,
       false},
  };
  // Pairs 5 closed receivers with 6 messages, 30 combinations in all, to show that a closed
  // channel has no effect on messages bound for another.
  for (const Channel gone : {kDepth, kTrade, kVolume, kCompany, kStatus}) {
    for (const auto& m : messages) {
      // Closing a receiver is not undone, so each combination gets its own set of channels.
      auto [tx, rx] = make_feed_channels();
      switch (gone) {
        case kDepth:
          rx.depth.close();
          break;
        case kTrade:
          rx.trade.close();
          break;
        case kVolume:
          rx.volume.close();
          break;
        case kCompany:
          rx.company.close();
          break;
        case kStatus:
          rx.status.close();
          break;
      }
      const bool own_gone = m.channel == gone;
      SCOPED_TRACE(std::string(m.label) + " with receiver " + std::to_string(gone) + " gone");
      // For example, a trade with the trade receiver closed returns true, a trade with the depth
      // receiver closed returns false, and a snapshot returns false even when depth is closed.
      EXPECT_EQ(dispatch(m.message, tx), own_gone && m.stops_when_gone);
      const std::size_t delivered = m.channel == kDepth     ? drain(rx.depth).size()
                                    : m.channel == kTrade   ? drain(rx.trade).size()
                                    : m.channel == kVolume  ? drain(rx.volume).size()
                                    : m.channel == kCompany ? drain(rx.company).size()
                                                            : drain(rx.status).size();
      // The snapshot in the table holds one bid and one ask, and each entry is sent as its own
      // depth update.
      const std::size_t sent = std::holds_alternative<Snapshot>(m.message) ? 2 : 1;
      EXPECT_EQ(delivered, own_gone ? 0 : sent);
    }
  }
}

TEST(Dispatch, AFullChannelMakesTheDispatchWaitInsteadOfDropping) {
  auto [tx, rx] = make_feed_channels();
  // Fills the channel to its exact capacity; the ASSERT stops the test if the channel holds less
  // than kDepthCapacity, as the wait below would then prove nothing.
  for (std::size_t i = 0; i < kDepthCapacity; ++i) {
    DepthUpdate filler =
        update(static_cast<std::int32_t>(i), DepthOperation::Insert, BookSide::Ask, 1.0, 1, "");
    ASSERT_TRUE(tx.depth.try_send(filler));
  }
  boost::asio::io_context ctx;
  std::optional<bool> result;
  boost::asio::co_spawn(ctx, dispatch_l2_message(Depth{"X", 7777, 1, "bid", 2.0, 2, "LAST"}, tx),
                        [&](std::exception_ptr, bool r) { result = r; });
  // poll() runs what is ready and returns, whereas run() could block here on the suspended send.
  ctx.poll();
  EXPECT_FALSE(result) << "dispatch finished although the channel was full";
  ASSERT_TRUE(rx.depth.try_recv());  // make room for one
  // An io_context that has run out of ready work may be marked stopped, and run() would then
  // return at once without resuming the dispatch.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  const auto queued = drain(rx.depth);
  // One filler was taken out and one update went in, so the count is back at capacity and the new
  // update stands last.
  ASSERT_EQ(queued.size(), kDepthCapacity);
  EXPECT_EQ(queued.back(), update(7777, DepthOperation::Update, BookSide::Bid, 2.0, 2, "LAST"));
}

TEST(Dispatch, ASnapshotThatFillsTheChannelResumesWhereItStopped) {
  auto [tx, rx] = make_feed_channels();
  // Leaves two free slots for a snapshot of five entries, so the dispatch has to suspend part way,
  // at the third bid. Position -1 marks the fillers so that they can be told apart later.
  for (std::size_t i = 0; i < kDepthCapacity - 2; ++i) {
    DepthUpdate filler = update(-1, DepthOperation::Insert, BookSide::Ask, 1.0, 1, "");
    ASSERT_TRUE(tx.depth.try_send(filler));
  }
  Snapshot snap{"X", {}, {}};
  for (int p = 0; p < 3; ++p) snap.bids.push_back({p, "bid", 10.0 - p, 100, "B"});
  for (int p = 0; p < 2; ++p) snap.asks.push_back({p, "ask", 11.0 + p, 200, "A"});

  boost::asio::io_context ctx;
  std::optional<bool> result;
  boost::asio::co_spawn(ctx, dispatch_l2_message(snap, tx),
                        [&](std::exception_ptr, bool r) { result = r; });
  std::vector<DepthUpdate> received;
  // Receiving comes after polling, so the round in which the dispatch finishes also collects its
  // last updates. The limit of 100 rounds turns a dispatch that never resumes into a failure
  // instead of an endless loop.
  for (int round = 0; !result && round < 100; ++round) {
    ctx.restart();
    ctx.poll();
    while (auto u = rx.depth.try_recv()) received.push_back(std::move(*u));
  }
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // With the fillers gone, the five entries must appear once each, bids before asks: nothing
  // repeated or skipped at the point of suspension.
  std::erase_if(received, [](const DepthUpdate& u) { return u.position < 0; });
  EXPECT_EQ(received, (std::vector<DepthUpdate>{
                          update(0, DepthOperation::Insert, BookSide::Bid, 10.0, 100, "B"),
                          update(1, DepthOperation::Insert, BookSide::Bid, 9.0, 100, "B"),
                          update(2, DepthOperation::Insert, BookSide::Bid, 8.0, 100, "B"),
                          update(0, DepthOperation::Insert, BookSide::Ask, 11.0, 200, "A"),
                          update(1, DepthOperation::Insert, BookSide::Ask, 12.0, 200, "A"),
                      }));
}

// The number missed is seq - last - 1, so 15 after 11 gives 3. A `last` of 0 means there is
// nothing to compare with, which is why 1000 as the first number is silent and why 50 after 0 is
// too. The top case stays within 64 bits: UINT64_MAX - 1 - 1 = 18446744073709551613.
TEST(TrackSequence, WarnsOnlyOnForwardGaps) {
  const struct {
    const char* label;
    std::vector<std::uint64_t> seqs;
    std::uint64_t start;
    std::vector<std::string> warnings;
  } cases[] = {
      {"gap of 3", {10, 11, 15}, 0, {"L2 seq gap: 3 messages missed (last=11, got=15)"}},
      {"backwards and repeated", {10, 5, 6, 6}, 0, {}},
      {"first message after a reconnect", {1000}, 0, {}},
      {"seq 0 suspends the next check", {10, 0, 50}, 0, {}},
      {"continues from a stored value",
       {9, 12},
       7,
       {"L2 seq gap: 1 messages missed (last=7, got=9)",
        "L2 seq gap: 2 messages missed (last=9, got=12)"}},
      {"top of the range",
       {UINT64_MAX, UINT64_MAX},
       1,
       {"L2 seq gap: 18446744073709551613 messages missed (last=1, got=18446744073709551615)"}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    std::uint64_t last = c.start;
    for (auto seq : c.seqs) {
      track_sequence(seq, last, kWsSeqGapFormat, log::get(log::kWsClient));
      // `last` follows the number even when it goes backwards: after 10, 5 the next expected
      // number is 6, so 6 raises no warning.
      EXPECT_EQ(last, seq) << c.label;
    }
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(" WARN depthscope::ws_client: " + w);
    EXPECT_EQ(capture.lines(), want) << c.label;
  }
}

TEST(TrackSequence, AGapOnEveryMessageIsRateLimited) {
  log::Capture capture;
  // A limiter owned by this test starts with nothing counted, so the lower bound below does not
  // depend on other tests.
  log::RateLimit limit;
  std::uint64_t last = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seq = 1; seq <= 10'000; ++seq) {
    // Sends 2, 4, 6 and so on. The first has no predecessor to compare with, and the other 9,999
    // each miss one number.
    track_sequence(seq * 2, last, kWsSeqGapFormat, log::get(log::kWsClient), limit);
    EXPECT_EQ(last, seq * 2);
  }
  // Lines pass at kRateLimitPerSecond per one-second window; this loop may straddle windows.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::size_t gaps = capture.count("L2 seq gap: 1 messages missed");
  EXPECT_GE(gaps, log::kRateLimitPerSecond);
  // `seconds` is rounded down, and a run can touch a partial window at both ends: a loop of 0.5 s
  // gives 0 + 2, as it may cross one window boundary.
  EXPECT_LE(gaps, log::kRateLimitPerSecond * static_cast<std::size_t>(seconds + 2));
  EXPECT_EQ(capture.lines().front(),
            " WARN depthscope::ws_client: L2 seq gap: 1 messages missed (last=2, got=4)");
}

TEST(TrackSequence, UsesTheTransportsTextAndTarget) {
  log::Capture capture;
  std::uint64_t last = 0;
  // 1 to 2 is gapless and 4 skips one number, so exactly one line is expected, with the QUIC
  // wording and the QUIC log target.
  for (std::uint64_t seq : {1, 2, 4}) {
    track_sequence(seq, last, kQuicSeqGapFormat, log::get(log::kQuicClient));
  }
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{
          " WARN depthscope::quic_client: L2 QUIC seq gap: 1 messages missed (last=2, got=4)"});
}

}  // namespace
}  // namespace depthscope::l2_types
