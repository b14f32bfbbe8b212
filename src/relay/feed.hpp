// The transports' side of the relay's Level II messages: the sequence-gap check and the dispatch
// of a decoded message (relay/wire/l2_messages.hpp) onto the feed channels of one
// subscription. Both relay transports (WebSocket and QUIC) share these; each passes its own
// gap-warning text and log target.
#pragma once

#include <spdlog/fwd.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "log/log.hpp"
#include "relay/wire/l2_messages.hpp"
#include "runtime/channel.hpp"

namespace depthscope::l2_types {

// Gap warning texts of the two transports (arguments: gap, last, got).
inline constexpr std::string_view kWsSeqGapFormat =
    "L2 seq gap: {} messages missed (last={}, got={})";
inline constexpr std::string_view kQuicSeqGapFormat =
    "L2 QUIC seq gap: {} messages missed (last={}, got={})";

// Checks `seq` against the connection's `last_seq`: when last_seq is not 0 and seq skips ahead,
// logs `gap_format` (with gap, last_seq, seq) at WARN on `logger`, at the pace `limit` allows
// (a relay that skips on every message must not flood the log). Always sets last_seq = seq.
// Called from one feed task; `limit` is thread-safe.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger, log::RateLimit& limit);
// Same, with one limit shared by every caller of this form.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger);

// Channel capacities of one relay subscription.
inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kCompanyCapacity = 4;
inline constexpr std::size_t kStatusCapacity = 16;

// The sending ends of one relay subscription's feed channels.
struct FeedSenders {
  runtime::Sender<core::DepthUpdate> depth;
  runtime::Sender<core::TradeUpdate> trade;
  runtime::Sender<core::RtVolumeUpdate> volume;
  runtime::Sender<core::CompanyMessage> company;
  runtime::Sender<std::string> status;

  // A transport that reads in bursts defers the consumers' wake-ups and publishes before it
  // waits for more input (see runtime::Sender::defer_wakeups).
  void defer_wakeups(bool on) {
    depth.defer_wakeups(on);
    trade.defer_wakeups(on);
    volume.defer_wakeups(on);
    company.defer_wakeups(on);
    status.defer_wakeups(on);
  }
  void publish() {
    depth.publish();
    trade.publish();
    volume.publish();
    company.publish();
    status.publish();
  }
};

// Defers the wake-ups of `senders` while it lives; its end publishes what is left (on every way
// out of the scope that holds it).
class DeferredWakeups {
 public:
  explicit DeferredWakeups(FeedSenders& senders) : senders_(senders) {
    senders_.defer_wakeups(true);
  }
  ~DeferredWakeups() { senders_.defer_wakeups(false); }
  DeferredWakeups(const DeferredWakeups&) = delete;
  DeferredWakeups& operator=(const DeferredWakeups&) = delete;

 private:
  FeedSenders& senders_;
};

// The receiving ends, handed to the session's forwarders.
struct FeedReceivers {
  runtime::Receiver<core::DepthUpdate> depth;
  runtime::Receiver<core::TradeUpdate> trade;
  runtime::Receiver<core::RtVolumeUpdate> volume;
  runtime::Receiver<core::CompanyMessage> company;
  runtime::Receiver<std::string> status;
};

struct FeedChannels {
  FeedSenders senders;
  FeedReceivers receivers;
};

// Creates the five feed channels with the capacities above.
FeedChannels make_feed_channels();

// Turns one message into records and sends them, awaiting room in full channels (never drops).
// Returns true when a depth, trade or volume send failed because its receiver is gone (the
// transport then stops reading); a failed company or status send is ignored, and a failed
// snapshot row stops the snapshot but returns false.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders);

// dispatch_l2_message in two steps, for a reader that wants no coroutine per message: first the
// records that find room at once; true when that handled the whole message, with the result in
// `gone`. Otherwise dispatch_l2_message_rest finishes it (awaiting room), skipping the `sent`
// snapshot rows (bids, then asks) that already went out, and returns the result.
bool try_dispatch_l2_message(const L2Message& message, FeedSenders& senders, std::size_t& sent,
                             bool& gone);
boost::asio::awaitable<bool> dispatch_l2_message_rest(L2Message message, FeedSenders& senders,
                                                      std::size_t sent);

}  // namespace depthscope::l2_types
