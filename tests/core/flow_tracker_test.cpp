/*
 * Feeds scripted depth changes and trades to FlowTracker and checks the net size change it reports
 * per side and price over a sliding window, once losses explained by trades are taken out. The
 * table test writes each scenario as a list of steps, which run() plays into a new tracker before
 * one bid and one ask price are read; the other tests call the tracker directly. Time enters only
 * as the nanosecond argument of each call, and it does not go backwards for any tracker.
 */
#include "core/flow_tracker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace depthscope::core::flow_tracker_tests {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1000 * kMs;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// One input of a scenario: a depth change (is_trade false) or a trade, at a fake-clock time.
struct Step {
  bool is_trade;
  BookSide side;
  double price;
  std::int64_t size;  // the size change, or the traded size
  std::int64_t at_ns;
};

Step depth(BookSide side, double price, std::int64_t change, std::int64_t at) {
  return {false, side, price, change, at};
}
// The Bid here is a filler: run() passes on_trade no side. That is why a trade at 10.02 can
// explain a loss on the ask and one at 10.00 a loss on the bid.
Step trade(double price, std::int64_t size, std::int64_t at) {
  return {true, BookSide::Bid, price, size, at};
}

// Steps go in as listed, without sorting, so where two share a time the list decides whether the
// trade or the loss comes first.
void run(FlowTracker& flow, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.is_trade) {
      flow.on_trade(s.price, s.size, s.at_ns);
    } else {
      flow.on_depth(s.side, s.price, s.size, s.at_ns);
    }
  }
}

struct FlowCase {
  const char* label;
  std::vector<Step> steps;
  std::int64_t bid;  // net at (Bid, 10.00) afterwards
  std::int64_t ask;  // net at (Ask, 10.02) afterwards
};

TEST(FlowTracker, StackedPulledAndTradedTable) {
  using enum BookSide;
  // A trade and a loss at the same price cancel in either order when at most 500 ms lie between
  // them; 501 ms is too long. In the leftover case, the loss of 100 gives -100, the trade of 300
  // brings that back to 0 with 200 to spare, and the later loss of 200 uses those up, so the net
  // stays 0.
  const std::vector<FlowCase> cases = {
      {"a gain is stacked", {depth(Bid, 10.00, 500, 0)}, 500, 0},
      {"a loss with no trade is a pull", {depth(Bid, 10.00, -300, 0)}, -300, 0},
      {"stacked then pulled nets",
       {depth(Bid, 10.00, 500, 0), depth(Bid, 10.00, -200, kSec)},
       300,
       0},
      {"trade first, then the loss it explains",
       {trade(10.02, 300, 0), depth(Ask, 10.02, -300, 100 * kMs)},
       0,
       0},
      {"loss first, then the trade that explains it",
       {depth(Ask, 10.02, -300, 0), trade(10.02, 300, 100 * kMs)},
       0,
       0},
      {"a trade explains only its size (trade first)",
       {trade(10.00, 100, 0), depth(Bid, 10.00, -300, 0)},
       -200,
       0},
      {"a trade explains only its size (loss first)",
       {depth(Bid, 10.00, -300, 0), trade(10.00, 100, 0)},
       -200,
       0},
      {"what a trade has left explains a later loss",
       {depth(Bid, 10.00, -100, 0), trade(10.00, 300, 10 * kMs), depth(Bid, 10.00, -200, 20 * kMs)},
       0,
       0},
      {"a trade explains a loss once",
       {trade(10.00, 300, 0), depth(Bid, 10.00, -300, 0), depth(Bid, 10.00, -300, 10 * kMs)},
       -300,
       0},
      {"a trade leaves a gain stacked", {trade(10.00, 300, 0), depth(Bid, 10.00, 200, 0)}, 200, 0},
      {"a trade at another price explains nothing",
       {trade(10.01, 300, 0), depth(Bid, 10.00, -300, 0), depth(Ask, 10.02, -50, 0),
        trade(10.01, 300, 0)},
       -300,
       -50},
      {"a trade too long after the loss explains nothing",
       {depth(Bid, 10.00, -300, 0), trade(10.00, 300, 501 * kMs)},
       -300,
       0},
      {"a loss too long after the trade is a pull",
       {trade(10.00, 300, 0), depth(Bid, 10.00, -300, 501 * kMs)},
       -300,
       0},
      {"at the allowance's end still explained",
       {trade(10.00, 300, 0), depth(Bid, 10.00, -300, 500 * kMs)},
       0,
       0},
      {"the same price from another source",
       {depth(Ask, 10.0200000001, -300, 0), trade(10.02, 300, 0)},
       0,
       0},
      {"a gain after the loss does not hide it from the trade",
       {depth(Ask, 10.02, -300, 0), depth(Ask, 10.02, 100, 0), trade(10.02, 300, kMs)},
       0,
       100},
      {"no size change, no trade size: nothing",
       {depth(Bid, 10.00, 0, 0), trade(10.00, 0, 0), trade(10.00, -5, 0), depth(Bid, 10.00, -5, 0)},
       -5,
       0},
  };
  for (const auto& c : cases) {
    FlowTracker flow;
    run(flow, c.steps);
    EXPECT_EQ(flow.net(BookSide::Bid, 10.00), c.bid) << c.label;
    EXPECT_EQ(flow.net(BookSide::Ask, 10.02), c.ask) << c.label;
  }
}

TEST(FlowTracker, ValuesLeaveTheWindowOnTime) {
  FlowTracker flow;  // a 10 s window
  flow.on_depth(BookSide::Bid, 10.00, 500, 0);
  flow.on_depth(BookSide::Bid, 10.00, -200, 4 * kSec);
  flow.on_depth(BookSide::Ask, 10.02, 70, 6 * kSec);
  flow.advance(10 * kSec - 1);
  EXPECT_EQ(flow.net(BookSide::Bid, 10.00), 300);
  flow.advance(10 * kSec);  // the gain at 0 s leaves exactly one window later
  EXPECT_EQ(flow.net(BookSide::Bid, 10.00), -200);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.02), 70);
  flow.advance(14 * kSec);
  EXPECT_EQ(flow.net(BookSide::Bid, 10.00), 0);
  EXPECT_EQ(flow.levels(BookSide::Bid), 0u);  // nothing left there: forgotten
  EXPECT_EQ(flow.levels(BookSide::Ask), 1u);
  // An update moves the window too.
  flow.on_depth(BookSide::Bid, 9.99, 1, 16 * kSec);
  // The ask change made at 6 s is exactly ten seconds old at 16 s, so an update on the bid side
  // was enough to expire it.
  EXPECT_EQ(flow.net(BookSide::Ask, 10.02), 0);

  std::vector<std::int64_t> seen;
  // Adding key and net lets one number check both: 9.99 has key 99900 and a net of 1. The single
  // element also shows that expired prices are not visited.
  flow.for_each([&](BookSide, std::int64_t key, std::int64_t net) { seen.push_back(key + net); });
  EXPECT_EQ(seen, std::vector<std::int64_t>{99900 + 1});
}

TEST(FlowTracker, WindowIsClampedToItsRange) {
  struct Case {
    std::int64_t asked;
    std::int64_t used;
  };
  // Requests are held between 1 s and 600 s: zero and negative values become 1 s, while 601 s and
  // the largest integer become 600 s.
  for (const Case c : {Case{0, kSec}, Case{-5, kSec}, Case{3 * kSec, 3 * kSec},
                       Case{601 * kSec, 600 * kSec}, Case{kMax, 600 * kSec}}) {
    FlowTracker flow(FlowOptions{.window_ns = c.asked});
    EXPECT_EQ(flow.window_ns(), c.used) << c.asked;
  }
  // A one-second window expires what it holds after one second.
  FlowTracker flow(FlowOptions{.window_ns = kSec});
  flow.on_depth(BookSide::Ask, 1.0, 10, 0);
  flow.advance(kSec);
  EXPECT_EQ(flow.net(BookSide::Ask, 1.0), 0);
}

TEST(FlowTracker, HoldsAtMostItsBoundOfPricesPerSide) {
  FlowTracker flow(FlowOptions{.max_levels_per_side = 2});
  flow.on_depth(BookSide::Bid, 10.00, 1, 0);
  flow.on_depth(BookSide::Bid, 9.99, 2, 0);
  flow.on_depth(BookSide::Bid, 9.98, 3, 0);   // a third bid price: ignored
  flow.on_depth(BookSide::Bid, 10.00, 5, 0);  // a price held still takes changes
  flow.on_depth(BookSide::Ask, 10.01, 4, 0);  // the other side has its own bound
  EXPECT_EQ(flow.net(BookSide::Bid, 9.98), 0);
  EXPECT_EQ(flow.net(BookSide::Bid, 10.00), 6);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.01), 4);
  EXPECT_EQ(flow.levels(BookSide::Bid), 2u);
  EXPECT_EQ(flow.dropped(), 1u);
  // Once the window has let the held prices go, new ones fit again.
  flow.on_depth(BookSide::Bid, 9.98, 3, 10 * kSec);
  // The update at 10 s has to expire the two old prices before the bound is tested, or 9.98 would
  // be refused again.
  EXPECT_EQ(flow.net(BookSide::Bid, 9.98), 3);
  EXPECT_EQ(flow.dropped(), 1u);
}

TEST(FlowTracker, AFullRingLetsItsOldestChangeLeaveEarly) {
  FlowTracker flow(FlowOptions{.max_events = 3});  // rounded up to 4
  // The six changes are 250 ms apart at different prices, so all lie well inside the 10 s window
  // and none merge. With room for four, the first two (sizes 10 and 11) are pushed out and 12 to
  // 15 stay.
  for (int i = 0; i < 6; ++i) flow.on_depth(BookSide::Ask, 10.0 + 0.01 * i, 10 + i, i * kSec / 4);
  EXPECT_EQ(flow.expired_early(), 2u);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.00), 0);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.01), 0);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.02), 12);
  EXPECT_EQ(flow.net(BookSide::Ask, 10.05), 15);
}

TEST(FlowTracker, ChangesCloseInTimeMergeAndLeaveTogether) {
  FlowTracker flow;
  for (int i = 0; i < 1000; ++i) flow.on_depth(BookSide::Bid, 5.00, i % 2 == 0 ? 7 : -3, i);
  EXPECT_EQ(flow.net(BookSide::Bid, 5.00), 500 * 7 - 500 * 3);
  // The last change came at 999 ns and by its own time would stay that much longer. It leaves now
  // because merged changes expire by the time of the first one, at 0.
  flow.advance(10 * kSec);
  EXPECT_EQ(flow.net(BookSide::Bid, 5.00), 0);
  EXPECT_EQ(flow.levels(BookSide::Bid), 0u);
}

TEST(FlowTracker, HugeSizesSaturateTheFigureButLeaveExactly) {
  FlowTracker flow;
  flow.on_depth(BookSide::Bid, 1.00, kMax, 0);
  flow.on_depth(BookSide::Bid, 1.00, kMax, kSec);
  EXPECT_EQ(flow.net(BookSide::Bid, 1.00), kMax);
  flow.advance(10 * kSec);  // one of the two left: the other is still there in full
  EXPECT_EQ(flow.net(BookSide::Bid, 1.00), kMax);

  // Two huge pulls, the second taken back by a trade: once the first leaves, nothing is left.
  flow.on_depth(BookSide::Ask, 1.00, kMin, 20 * kSec);
  flow.on_depth(BookSide::Ask, 1.00, kMin, 21 * kSec);
  EXPECT_EQ(flow.net(BookSide::Ask, 1.00), kMin);
  // The first loss is over a second old here, past the 500 ms allowance, so the trade takes back
  // the second. The figures fit each loss being held as -kMax: twice that shows as kMin, and
  // giving back kMax leaves exactly -kMax.
  flow.on_trade(1.00, kMax, 21 * kSec + kMs);
  EXPECT_EQ(flow.net(BookSide::Ask, 1.00), -kMax);
  flow.advance(30 * kSec);
  EXPECT_EQ(flow.net(BookSide::Ask, 1.00), 0);
  flow.advance(31 * kSec);
  EXPECT_EQ(flow.levels(BookSide::Ask), 0u);
}

TEST(FlowTracker, ClearForgetsEverything) {
  FlowTracker flow;
  flow.on_trade(10.00, 300, 0);
  flow.on_depth(BookSide::Bid, 9.99, 100, 0);
  flow.clear();
  EXPECT_EQ(flow.net(BookSide::Bid, 9.99), 0);
  flow.on_depth(BookSide::Bid, 10.00, -300, kMs);  // the credit went with the clear
  // The loss comes 1 ms after the trade, so a credit that survived clear() would have made this 0.
  EXPECT_EQ(flow.net(BookSide::Bid, 10.00), -300);
}

}  // namespace
}  // namespace depthscope::core::flow_tracker_tests
