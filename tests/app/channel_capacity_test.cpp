// The capacities of a session's channels, as fixed numbers: a full channel makes its producer
// wait, so these bound how far a feed may run ahead of the UI.
#include <gtest/gtest.h>

#include <string>

#include "relay/feed.hpp"
#include "relay/luld.hpp"

using namespace depthscope;

namespace {

// Values a sender queues before the channel is full (nothing is received meanwhile). Each value
// is made fresh by `make` (copying one value over and over trips a false GCC 12 warning on
// optional strings in sanitizer builds).
template <typename T, typename Make>
std::size_t fill(runtime::Sender<T>& tx, Make make) {
  std::size_t n = 0;
  for (T v = make(); tx.try_send(v); v = make()) {
    if (++n > 100'000) break;  // no channel of a session is that large
  }
  return n;
}

TEST(ChannelCapacity, RelayFeedChannelsHoldTheirFixedNumberOfRecords) {
  auto channels = l2_types::make_feed_channels();
  auto& tx = channels.senders;
  EXPECT_EQ(fill(tx.depth, [] { return core::DepthUpdate{}; }), 1000u);
  EXPECT_EQ(fill(tx.trade, [] { return core::TradeUpdate{}; }), 1000u);
  EXPECT_EQ(fill(tx.volume, [] { return core::RtVolumeUpdate{}; }), 200u);
  EXPECT_EQ(fill(tx.company, [] { return core::CompanyMessage{}; }), 4u);
  EXPECT_EQ(fill(tx.status, [] { return std::string("status"); }), 16u);
  // The LULD feed makes its channel from this constant.
  EXPECT_EQ(luld::kChannelCapacity, 50u);
}

}  // namespace
