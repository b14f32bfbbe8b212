// The capacities of a session's channels, as fixed numbers: a full channel makes its producer
// wait, so these bound how far a feed may run ahead of the UI.
#include <gtest/gtest.h>

#include <string>

#include "relay/luld.hpp"
#include "relay/wire/l2_types.hpp"

using namespace depthscope;

namespace {

// Values a sender queues before the channel is full (nothing is received meanwhile).
template <typename T>
std::size_t fill(runtime::Sender<T>& tx, const T& value) {
  std::size_t n = 0;
  for (T v = value; tx.try_send(v); v = value) {
    if (++n > 100'000) break;  // no channel of a session is that large
  }
  return n;
}

TEST(ChannelCapacity, RelayFeedChannelsHoldTheirFixedNumberOfRecords) {
  auto channels = l2_types::make_feed_channels();
  auto& tx = channels.senders;
  EXPECT_EQ(fill(tx.depth, core::DepthUpdate{}), 1000u);
  EXPECT_EQ(fill(tx.trade, core::TradeUpdate{}), 1000u);
  EXPECT_EQ(fill(tx.volume, core::RtVolumeUpdate{}), 200u);
  EXPECT_EQ(fill(tx.company, core::CompanyMessage{}), 4u);
  EXPECT_EQ(fill(tx.status, std::string("status")), 16u);
  // The LULD feed makes its channel from this constant.
  EXPECT_EQ(luld::kChannelCapacity, 50u);
}

}  // namespace
