// The relay's Level II data messages: the envelope and the message structs it carries, as the
// relay codec (l2_codec.hpp) decodes and encodes them and the feed (relay/feed.hpp) turns them
// into records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace depthscope::l2_types
