// The direct broker feeds over one TWS API connection: connecting with client-id fallback, and
// the market-depth, tick-by-tick trade, RT Volume and contract-details requests of a direct
// session. Each streaming feed runs as one detached task that turns the broker's items into
// core records on its own bounded channel and ends when its stream ends (the connection closes
// or the request fails) or when its channel's receiver is gone. Log target depthscope::ibkr.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/tws/client.hpp"
#include "core/records.hpp"
#include "runtime/channel.hpp"

namespace depthscope::ibkr {

// A connected client shared by the session's tasks; the connection closes with the last
// reference (or earlier through disconnect()).
using ClientRef = std::shared_ptr<tws::Client>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Client ids tried by connect: the configured one and the nine following it.
inline constexpr int kConnectAttempts = 10;

// Channel capacities of the direct feeds.
inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradeCapacity = 1000;
inline constexpr std::size_t kVolumeCapacity = 200;
inline constexpr std::size_t kCompanyCapacity = 4;

// TWS API tick ids used by the RT Volume feed.
inline constexpr std::int32_t kVolumeTick = 8;
inline constexpr std::int32_t kRtVolumeTick = 48;

// ---- Connection ----

// The client id of attempt `attempt` (0-based) from `base`: 32-bit addition that wraps, so
// 2147483647 is followed by -2147483648.
std::int32_t attempt_client_id(std::int32_t base, int attempt) noexcept;

// True when a failed connection's text says the client id was refused ("326",
// "already in use") or the broker closed the connection during the handshake ("early eof"),
// which is how a refused id can surface. Case-sensitive substring tests.
bool is_client_id_refusal(std::string_view error_text) noexcept;

// Connects to `host`:`port` on the calling coroutine's executor, trying `client_id` and, while
// the broker refuses the id, up to nine following ids at once (no pause). Logs each attempt and
// the outcome. Throws the last attempt's error (tws::ClientError for every connection failure):
// at once for a failure that is not a refusal, after the tenth attempt otherwise. No time limit
// of its own.
boost::asio::awaitable<ClientRef> connect(std::string host, std::uint16_t port,
                                          std::int32_t client_id);

// The stock contract every direct request is made for: conId 0, STK, SMART, USD.
tws::Contract stock_contract(const std::string& symbol);

// ---- Market depth ----

// A Level II row as a DepthUpdate: side 1 is Bid and anything else Ask, operation 0 Insert,
// 2 Delete and anything else Update, the size truncated and saturated (NaN 0), the rest as is.
core::DepthUpdate convert_depth_l2(const tws::MarketDepthL2& row);
// A plain depth row, converted the same way with an empty market maker.
core::DepthUpdate convert_depth(const tws::MarketDepth& row);

// What subscribe_depth hands back.
struct DepthFeed {
  runtime::Receiver<core::DepthUpdate> receiver;
  // True from now until the depth task ends; written by the task (and the session's keeper),
  // read by the UI.
  SharedFlag connected;
};

// Creates the depth channel and the connected flag (true), logs the subscribing line and starts
// the market-depth task (SMART depth, `rows` passed unchanged) on the calling coroutine's
// executor. Never fails; the request's failure is the task's to log.
boost::asio::awaitable<DepthFeed> subscribe_depth(ClientRef client, std::string symbol,
                                                  std::int32_t rows);

// ---- Trades and RT Volume ----

// "HH:MM:SS" of a Unix time in UTC, whatever the local time zone; any 64-bit value is valid
// (times before 1970 count back from midnight).
std::string trade_time_text(std::int64_t unix_seconds);

// A tick-by-tick trade as a TradeUpdate (UTC time text, size truncated and saturated).
core::TradeUpdate convert_trade(tws::TickByTickTrade&& trade);

// Starts the tick-by-tick "AllLast" trade task and returns its receiver. Never fails.
boost::asio::awaitable<runtime::Receiver<core::TradeUpdate>> subscribe_trades(ClientRef client,
                                                                              std::string symbol);

// Starts the RT Volume task (streaming market data with generic tick "233") and returns its
// receiver. Never fails.
boost::asio::awaitable<runtime::Receiver<core::RtVolumeUpdate>> subscribe_rtvolume(
    ClientRef client, std::string symbol);

// What the RT Volume feed sends for one market-data item. The broker reports the two figures
// on separate ticks: the day volume on a Volume size tick (tick 8; any size, zero and negative
// included) and the VWAP inside an RT Volume string tick (tick 48) whose text parses. Each such
// tick updates its figure in `latest` (the feed's running state, both 0.0 at the start), and the
// record sent is `latest` as a whole, so that the session's volume and VWAP cells, which store
// both fields of every record, keep the last known value of the figure the tick did not carry.
// Nothing for every other item.
std::optional<core::RtVolumeUpdate> volume_update(const tws::MarketDataItem& item,
                                                  core::RtVolumeUpdate& latest);

// The VWAP of an RT Volume text "price;size;time;totalVolume;vwap;single": the fifth
// semicolon-separated field (empty fields count), when it is wholly a decimal number: optional
// sign, digits with an optional fraction ("5.", ".5" and "5.25" all count), optional exponent.
// Nothing for fewer than five fields, an empty field, spaces, "inf", "nan", hexadecimal, or a
// value a double cannot hold (beyond its range, or so small that it would read as 0).
std::optional<double> parse_rtvolume_vwap(std::string_view text);

// Optional sign, digits with an optional fraction (at least one digit in all), optional
// exponent with at least one digit; nothing else (the VWAP field's grammar, checked before
// from_chars, which would also take "inf" and "nan").
bool is_decimal_number(std::string_view s);

// ---- Company information ----

// Requests the contract details of the stock contract and returns the first entry's long name,
// industry and category. Never fails: a failed request or an empty answer is logged at WARN and
// gives nothing.
boost::asio::awaitable<std::optional<core::CompanyInfo>> fetch_company_info(ClientRef client,
                                                                            std::string symbol);

}  // namespace depthscope::ibkr
