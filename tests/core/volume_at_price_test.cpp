#include "core/volume_at_price.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

namespace depthscope::core::volume_at_price_tests {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(VolumeAtPrice, SumsEachPriceBySideAndIgnoresWhatIsNoTrade) {
  VolumeAtPrice vap;
  vap.add(1780.01, 100, Aggressor::Buy);
  vap.add(1780.0100000001, 50, Aggressor::Buy);  // the same price from another source
  vap.add(1780.01, 30, Aggressor::Sell);
  vap.add(1780.01, 7, Aggressor::Unknown);
  vap.add(1780.02, 5, Aggressor::Sell);
  // Not trades: no size, a negative size, no price.
  vap.add(1780.01, 0, Aggressor::Buy);
  vap.add(1780.01, -40, Aggressor::Sell);
  vap.add(std::numeric_limits<double>::quiet_NaN(), 10, Aggressor::Buy);

  EXPECT_EQ(vap.at(1780.01), (PriceVolume{150, 30, 7}));
  EXPECT_EQ(vap.at(1780.01).total(), 187);
  EXPECT_EQ(vap.at(1780.02), (PriceVolume{0, 5, 0}));
  EXPECT_EQ(vap.at(1780.03), PriceVolume{});
  EXPECT_EQ(vap.find(17800300), nullptr);
  EXPECT_EQ(vap.size(), 2u);
  EXPECT_EQ(vap.session(), (PriceVolume{150, 35, 7}));

  std::map<std::int64_t, PriceVolume> seen;
  vap.for_each([&](std::int64_t key, const PriceVolume& v) { seen[key] = v; });
  EXPECT_EQ(seen,
            (std::map<std::int64_t, PriceVolume>{{17800100, {150, 30, 7}}, {17800200, {0, 5, 0}}}));

  vap.clear();
  EXPECT_EQ(vap.size(), 0u);
  EXPECT_EQ(vap.session(), PriceVolume{});
  EXPECT_EQ(vap.at(1780.01), PriceVolume{});
}

TEST(VolumeAtPrice, SaturatesInsteadOfOverflowing) {
  VolumeAtPrice vap;
  vap.add_key(1, kMax, Aggressor::Buy);
  vap.add_key(1, kMax, Aggressor::Buy);
  vap.add_key(1, kMax, Aggressor::Sell);
  EXPECT_EQ(vap.find(1)->buy, kMax);
  EXPECT_EQ(vap.find(1)->sell, kMax);
  EXPECT_EQ(vap.find(1)->total(), kMax);
  EXPECT_EQ(vap.session().buy, kMax);
}

TEST(VolumeAtPrice, DropsTheLeastTradedPriceWhenFull) {
  VolumeAtPrice vap(3);
  vap.add_key(10, 5, Aggressor::Buy);
  vap.add_key(20, 1, Aggressor::Sell);
  vap.add_key(30, 3, Aggressor::Unknown);
  // Price 20 was the least traded when it came, but has grown past the others since.
  vap.add_key(20, 9, Aggressor::Sell);
  vap.add_key(40, 1, Aggressor::Buy);  // drops 30 (3), the least traded now
  EXPECT_EQ(vap.find(30), nullptr);
  EXPECT_EQ(vap.dropped(), 1u);
  vap.add_key(50, 2, Aggressor::Buy);  // drops 40 (1); the incoming price stays
  EXPECT_EQ(vap.find(40), nullptr);
  ASSERT_NE(vap.find(50), nullptr);
  EXPECT_EQ(vap.find(20)->total(), 10);
  EXPECT_EQ(vap.find(10)->total(), 5);
  EXPECT_EQ(vap.size(), 3u);
  EXPECT_EQ(vap.dropped(), 2u);
  // The session totals still count the dropped prices' trades.
  EXPECT_EQ(vap.session().total(), 5 + 10 + 3 + 1 + 2);
}

// Random trades over more prices than the bound: after every trade the table holds what a plain
// map holds, and a dropped price was one of the least traded at the time.
TEST(VolumeAtPrice, MatchesAModelUnderRandomTrades) {
  constexpr std::size_t kBound = 64;
  VolumeAtPrice vap(kBound);
  std::map<std::int64_t, PriceVolume> model;
  std::mt19937 rng(27);
  std::uniform_int_distribution<int> price(0, 150);
  std::uniform_int_distribution<int> size(1, 40);
  std::uniform_int_distribution<int> side(0, 2);
  std::uint64_t drops = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t key = price(rng) * 100;
    const std::int64_t traded = size(rng);
    const auto aggressor = static_cast<Aggressor>(side(rng));
    if (!model.contains(key) && model.size() == kBound) {
      vap.add_key(key, traded, aggressor);
      const auto gone = std::find_if(model.begin(), model.end(), [&](const auto& entry) {
        return vap.find(entry.first) == nullptr;
      });
      ASSERT_NE(gone, model.end()) << "trade " << i;
      for (const auto& [k, v] : model) {
        ASSERT_LE(gone->second.total(), v.total()) << "trade " << i << " dropped " << gone->first;
      }
      model.erase(gone);
      ++drops;
      model[key].add(traded, aggressor);
    } else {
      vap.add_key(key, traded, aggressor);
      model[key].add(traded, aggressor);
    }
    ASSERT_EQ(vap.size(), model.size());
  }
  for (const auto& [key, volume] : model) {
    ASSERT_NE(vap.find(key), nullptr);
    EXPECT_EQ(*vap.find(key), volume) << key;
  }
  EXPECT_EQ(vap.dropped(), drops);
  EXPECT_GT(drops, 0u);
}

}  // namespace
}  // namespace depthscope::core::volume_at_price_tests
