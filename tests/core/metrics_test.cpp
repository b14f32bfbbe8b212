/*
 * Checks the figures MetricsTracker derives from successive order book updates: the bid to ask
 * size ratio, its z-score, rolling sums of the imbalance and counts of best-bid moves. Each
 * update() returns a snapshot built from that call and the history kept from earlier ones, so the
 * order of calls matters and every scenario starts with its own tracker. The best bid is a
 * separate argument, not read from the levels, which lets the tick tests pass empty sides.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <vector>

namespace depthscope::metrics {
namespace {

using book::AggregatedLevel;
using Levels = std::vector<AggregatedLevel>;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Prices fall by a cent from 9.99 whichever side the result is used for, so an ask side built here
// is not in ask order. The tests rely on the sizes alone.
Levels levels(std::initializer_list<std::int64_t> sizes) {
  Levels out;
  double price = 10.0;
  for (auto s : sizes) out.push_back(AggregatedLevel{price -= 0.01, s, {}});
  return out;
}

// Bid and ask totals whose imbalance (b - a) / (b + a) is `imbalance`, out of 1000 shares.
std::pair<Levels, Levels> with_imbalance(double imbalance) {
  // Rounding matters because the product can land just under a whole number. For 0.37 this gives
  // 685 bid and 315 ask shares, and (685 - 315) / 1000 is 0.37 again.
  const auto bid = static_cast<std::int64_t>(std::lround(500.0 * (1.0 + imbalance)));
  return {levels({bid}), levels({1000 - bid})};
}

TEST(MetricsTracker, FirstUpdateGivesRatioAndImbalanceWithoutZ) {
  MetricsTracker t;
  const auto s = t.update(levels({500, 300}), levels({400}), 10.0);
  // Totals are 800 against 400: the ratio is 2 and the imbalance 400 / 1200. With one value in the
  // history, all three sums equal it.
  EXPECT_DOUBLE_EQ(s.ratio, 2.0);
  EXPECT_NEAR(s.cum5, 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.cum20, 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.cum100, 1.0 / 3.0, 1e-12);
  EXPECT_FALSE(s.z);
  EXPECT_EQ(s.upticks, 0u);
  EXPECT_EQ(s.downticks, 0u);
}

TEST(MetricsTracker, EmptySides) {
  MetricsTracker t;
  auto s = t.update(levels({100}), {}, 10.0);
  EXPECT_DOUBLE_EQ(s.ratio, 1.0) << "no asks";
  EXPECT_DOUBLE_EQ(s.cum5, 1.0);
  s = t.update({}, {}, std::nullopt);
  EXPECT_DOUBLE_EQ(s.ratio, 1.0) << "both empty";
  EXPECT_DOUBLE_EQ(s.cum5, 1.0) << "no imbalance appended";
  EXPECT_DOUBLE_EQ(s.cum100, 1.0);
  s = t.update({}, levels({100}), std::nullopt);
  EXPECT_DOUBLE_EQ(s.ratio, 0.0) << "no bids";
  // An empty bid side against 100 shares is an imbalance of -1, which cancels the +1 kept from the
  // first update.
  EXPECT_DOUBLE_EQ(s.cum5, 0.0);
}

TEST(MetricsTracker, ZScoreAppearsAtTheFifthRatio) {
  MetricsTracker t;
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(t.update(levels({200}), levels({100}), {}).z) << i;
  const auto s = t.update(levels({200}), levels({100}), {});
  ASSERT_TRUE(s.z);
  EXPECT_EQ(*s.z, 0.0) << "flat history: deviation below 1e-9";
}

TEST(MetricsTracker, ZScoreUsesThePopulationDeviationOfTheLastTwentyRatios) {
  MetricsTracker t;
  MetricsSnapshot s;
  for (int r = 1; r <= 5; ++r) s = t.update(levels({r}), levels({1}), {});
  ASSERT_TRUE(s.z);
  // The newest ratio, 5, is part of the history it is scored against. The squared deviations add
  // up to 10, and dividing by 5 rather than 4 gives the variance of 2.
  EXPECT_NEAR(*s.z, 2.0 / std::sqrt(2.0), 1e-12);  // ratios 1..5: mean 3, deviation sqrt(2)

  for (int r = 6; r <= 25; ++r) s = t.update(levels({r}), levels({1}), {});
  // History now holds ratios 6..25: mean 15.5, deviation sqrt((20^2 - 1) / 12).
  ASSERT_TRUE(s.z);
  EXPECT_NEAR(*s.z, 9.5 / std::sqrt(399.0 / 12.0), 1e-12);
}

TEST(MetricsTracker, ImbalanceWindows) {
  MetricsTracker t;
  MetricsSnapshot s;
  for (double i : {1.0, 1.0, 1.0, 1.0, 1.0, -1.0}) {
    auto [b, a] = with_imbalance(i);
    s = t.update(b, a, {});
  }
  // The last five values are four times 1 and one -1, which makes 3; the wider windows still hold
  // all six and give 4.
  EXPECT_DOUBLE_EQ(s.cum5, 3.0);
  EXPECT_DOUBLE_EQ(s.cum20, 4.0);
  EXPECT_DOUBLE_EQ(s.cum100, 4.0);

  // 150 distinct imbalances: each sum covers exactly its window's newest values.
  MetricsTracker w;
  std::vector<double> seen;
  for (int n = 0; n < 150; ++n) {
    // 37 and 201 share no factor, so the remainders do not repeat within 150 steps, and the values
    // stay between -1.00 and 1.00 in hundredths.
    const double i = ((n * 37) % 201 - 100) / 100.0;
    auto [b, a] = with_imbalance(i);
    seen.push_back(i);
    s = w.update(b, a, {});
    auto tail = [&](std::size_t k) {
      const std::size_t from = seen.size() > k ? seen.size() - k : 0;
      return std::accumulate(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(), 0.0);
    };
    ASSERT_NEAR(s.cum5, tail(5), 1e-9) << n;
    ASSERT_NEAR(s.cum20, tail(20), 1e-9) << n;
    ASSERT_NEAR(s.cum100, tail(100), 1e-9) << n;
  }
}

TEST(MetricsTracker, BestBidTicks) {
  MetricsTracker t;
  const struct {
    std::optional<double> best_bid;
    std::uint32_t up, down;
  } steps[] = {
      {10.00, 0, 0},      // first value: stored, no tick
      {10.000005, 0, 0},  // below the 1e-5 threshold, becomes the new reference
      {std::nullopt, 0, 0}, {10.01, 1, 0}, {10.00, 1, 1}, {10.00, 1, 1},
  };
  // One tracker runs through all steps, so the counts accumulate. The step without a bid leaves
  // the reference in place, and 10.01 is then compared with 10.000005.
  for (const auto& step : steps) {
    const auto s = t.update(levels({100}), levels({100}), step.best_bid);
    EXPECT_EQ(s.upticks, step.up);
    EXPECT_EQ(s.downticks, step.down);
  }
}

// A best-bid move counts only when it is strictly more than 0.00001 away from the stored bid;
// exactly that much (computed as the tracker does) is no move.
TEST(MetricsTracker, TickThresholdIsStrict) {
  constexpr double kStep = 1e-5;
  const struct {
    const char* label;
    double from, to;
    std::uint32_t up, down;
  } cases[] = {
      {"down by 0.9 of the threshold", 10.0, 10.0 - 0.9 * kStep, 0, 0},
      {"down by exactly the threshold", 10.0, 10.0 - kStep, 0, 0},
      {"down by 1.1 of the threshold", 10.0, 10.0 - 1.1 * kStep, 0, 1},
      {"up by 0.9 of the threshold", 10.0, 10.0 + 0.9 * kStep, 0, 0},
      {"up by exactly the threshold", 10.0, 10.0 + kStep, 0, 0},
      {"up by 1.1 of the threshold", 10.0, 10.0 + 1.1 * kStep, 1, 0},
      {"sub-penny price down by 1.1 of the threshold", 0.0005, 0.0005 - 1.1 * kStep, 0, 1},
      {"sub-penny price down by 0.9 of the threshold", 0.0005, 0.0005 - 0.9 * kStep, 0, 0},
      {"large price down by 1.1 of the threshold", 5000.0, 5000.0 - 1.1 * kStep, 0, 1},
  };
  for (const auto& c : cases) {
    MetricsTracker t;
    // The first price only sets the reference; a tick can come from the second update alone.
    t.update({}, {}, c.from);
    const auto s = t.update({}, {}, c.to);
    EXPECT_EQ(s.upticks, c.up) << c.label;
    EXPECT_EQ(s.downticks, c.down) << c.label;
  }
}

TEST(MetricsTracker, TickHistoryKeepsTwentyMoves) {
  MetricsTracker t;
  MetricsSnapshot s;
  double p = 10.0;
  for (int i = 0; i <= 25; ++i) s = t.update({}, {}, p += 0.01);
  // The first of the 26 updates only stores a price, so 25 upticks follow and the oldest five have
  // dropped out. The five downticks below then push out five more.
  EXPECT_EQ(s.upticks, 20u);
  EXPECT_EQ(s.downticks, 0u);
  for (int i = 0; i < 5; ++i) s = t.update({}, {}, p -= 0.01);
  EXPECT_EQ(s.upticks, 15u);
  EXPECT_EQ(s.downticks, 5u);
}

TEST(MetricsTracker, TotalsNearTheI64LimitsStayFinite) {
  const struct {
    const char* label;
    Levels bids, asks;
    double ratio;
    double cum5;
  } cases[] = {
      {"bids saturate", levels({kMax, kMax, 5}), levels({kMax}), 1.0, 0.0},
      {"asks at max, bids 0", levels({0}), levels({kMax, 1}), 0.0, -1.0},
      {"sum of exactly zero", levels({kMax}), levels({kMin + 1}), 1.0, 0.0},
      {"negative totals", levels({kMin, -1}), levels({kMin}), 1.0, 0.0},
  };
  for (const auto& c : cases) {
    MetricsTracker t;
    const auto s = t.update(c.bids, c.asks, {});
    EXPECT_DOUBLE_EQ(s.ratio, c.ratio) << c.label;
    EXPECT_DOUBLE_EQ(s.cum5, c.cum5) << c.label;
    EXPECT_TRUE(std::isfinite(s.cum100)) << c.label;
  }
  // A sum of 1 over huge opposite totals: the imbalance is large but finite.
  MetricsTracker t;
  // The exact sum is 1, but as doubles both totals round to 2^63 and would add up to 0. The sum
  // therefore has to be formed in integers, while the difference, about 1.8e19, is too large for
  // 64 signed bits.
  const auto s = t.update(levels({kMax}), levels({-(kMax - 1)}), {});
  EXPECT_TRUE(std::isfinite(s.cum5));
  EXPECT_GT(s.cum5, 1e18);
}

}  // namespace
}  // namespace depthscope::metrics
