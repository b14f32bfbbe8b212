// Market data records: the plain values that every feed produces and the session's forwarders
// consume. Records are moved from producer to consumer; they carry no behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthscope::core {

// Which side of the book a depth row belongs to.
enum class BookSide : std::uint8_t { Bid, Ask };

// What a depth change does to the row at its position. Reset empties the whole book (both
// sides; its position, side, price, size and participant are ignored): a broker that restarts
// its depth stream sends it so that the rows that follow rebuild the book. It travels on the
// depth channel like any row, so it can never overtake rows queued before it.
enum class DepthOperation : std::uint8_t { Insert, Update, Delete, Reset };

// One change to one row of one side of the Level II book (TWS market-depth semantics).
struct DepthUpdate {
  std::int32_t position = 0;
  DepthOperation operation = DepthOperation::Insert;
  BookSide side = BookSide::Bid;
  double price = 0.0;
  std::int64_t size = 0;
  std::string market_maker;  // may be empty; shown as "L1"

  friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};

// One trade print for the time-and-sales tape and the price chart.
struct TradeUpdate {
  std::string time;  // display-ready text
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // may be empty

  friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

// The day's cumulative volume and VWAP; a producer that knows only one sends 0.0 for the other.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;

  friend bool operator==(const RtVolumeUpdate&, const RtVolumeUpdate&) = default;
};

// The current Limit Up / Limit Down band; 0.0 when the source had no usable number.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;

  friend bool operator==(const LuldUpdate&, const LuldUpdate&) = default;
};

// Company description shown in the book view's header.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;

  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

// What travels on the company channel: absent means "nothing known" and is ignored.
using CompanyMessage = std::optional<CompanyInfo>;

// How current the session's market data is, as the broker reports it: live, frozen (the last
// values of a closed market) or delayed. Shown in the book view's header when not Live.
enum class DataDelay : std::uint8_t { Live, Frozen, Delayed };

// Producer conversions shared by every feed (relay, broker).

// Operation from an integer code: 0 Insert, 2 Delete, anything else Update.
DepthOperation operation_from_code(std::int64_t code) noexcept;

// Side from the TWS API's integer side: 1 Bid, anything else Ask.
BookSide side_from_tws(std::int64_t side) noexcept;

// Side from the relay's text: exactly "bid" is Bid, any other text Ask.
BookSide side_from_text(std::string_view side) noexcept;

// Size from a floating-point size: truncated toward zero, saturated to the i64 range, NaN -> 0.
std::int64_t size_from_double(double size) noexcept;

// Saturating i64 addition: sums of network-supplied sizes never overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
// Saturating i64 subtraction, a - b.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;

}  // namespace depthscope::core

#include "core/ring.hpp"

namespace depthscope::core {

// The time-and-sales tape (newest 200 trades) and the chart's price history (newest 300
// prices), oldest first, with their storage reserved up front.
using TradeTape = RingBuffer<TradeUpdate, kTapeLimit>;
using PriceHistory = RingBuffer<double, kPriceHistoryLimit>;

}  // namespace depthscope::core
