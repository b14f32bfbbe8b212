// The relay's Level II data messages: the envelope model, its MessagePack decoding and encoding,
// the sequence-gap check and the dispatch of a decoded message onto the feed channels. Both
// relay transports (WebSocket and QUIC) share these; each passes its own gap-warning text and
// log target.
#pragma once

#include <spdlog/fwd.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.hpp"
#include "log/log.hpp"
#include "runtime/channel.hpp"

namespace depthscope::l2_types {

// One change to one depth row ("type" = "depth").
struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete; other values mean update
  std::string side;            // exactly "bid" is the bid side, any other text the ask side
  double price = 0.0;
  std::int64_t size = 0;
  std::optional<std::string> exchange;  // the participant; absent reads as empty

  friend bool operator==(const Depth&, const Depth&) = default;
};

// One trade print ("type" = "trade").
struct Trade {
  std::string symbol;
  std::string time;  // display-ready
  double price = 0.0;
  std::int64_t size = 0;
  std::optional<std::string> exchange;

  friend bool operator==(const Trade&, const Trade&) = default;
};

// The day's volume and VWAP ("type" = "rt_volume").
struct RtVolume {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolume&, const RtVolume&) = default;
};

// Company description ("type" = "contract_info").
struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};

// One row of a full-book snapshot; on the wire a map or a 4-5 element array in field order.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::optional<std::string> exchange;

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// A full-book snapshot ("type" = "snapshot"), applied as inserts.
struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A status text about the depth feed ("type" = "depth_status"); empty clears the warning.
struct DepthStatus {
  std::string symbol;
  std::string message;

  friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
};

// The payload of an envelope, tagged on the wire by its "type" key.
using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus>;

// One data message: "seq" and the message's own keys share one map.
struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;

  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

// The "type" tag of a message ("depth", "trade", ...).
std::string_view type_name(const L2Message& message) noexcept;

// Decodes one envelope from the start of `bytes`; bytes after the envelope's map are ignored.
// On failure returns a text naming the key or variant at fault and why. Pure; allocates only
// for strings longer than the small-string buffer, snapshot rows and error texts.
std::variant<L2Envelope, std::string> decode_envelope(std::span<const std::uint8_t> bytes);

// How the encoder writes snapshot entries.
enum class EntryForm : std::uint8_t { Map, Array };

// Encodes an envelope as one map: "seq", "type", then the message's fields in declaration
// order (an absent exchange is left out). For tests, the relay simulator and benchmarks.
std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope,
                                          EntryForm entries = EntryForm::Map);
// Same, appending to `out` (reuses its capacity).
void encode_envelope(const L2Envelope& envelope, std::vector<std::uint8_t>& out,
                     EntryForm entries = EntryForm::Map);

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
