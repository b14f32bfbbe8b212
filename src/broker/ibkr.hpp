// The direct broker feeds over one TWS API connection: connecting with client-id fallback, and
// the market-depth, tick-by-tick trade, RT Volume and contract-details requests of a direct
// session. Each streaming feed runs as one detached task that turns the broker's items into
// core records on its own bounded channel and ends when its stream ends (the connection closes
// or the request fails) or when its channel's receiver is gone. Log target depthscope::ibkr.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/direct_status.hpp"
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

// ERR_MSG codes the feeds act on. On the depth stream: 317 (the broker reset its depth: empty
// the book, the rows that follow rebuild it) and 316 (depth halted: request it again). About the
// connection: 1100 TWS offline from IB, 1101 back with data lost (every stream is requested
// again), 1102 back with data kept; data farm broken / OK: 2103 / 2104 (market data), 2157 / 2158
// (security definitions); 2105, 2106, 2108 other farms' states. 10167: delayed data shown.
inline constexpr int kDepthHaltedCode = 316;
inline constexpr int kDepthResetCode = 317;
inline constexpr int kOfflineCode = 1100;
inline constexpr int kDataLostCode = 1101;
inline constexpr int kDataKeptCode = 1102;
inline constexpr int kDelayedDataCode = 10167;
// A second depth halt this soon after the first ends the depth stream instead of asking again.
inline constexpr std::chrono::seconds kDepthHaltWindow{10};
// MARKET_DATA_TYPE's message id.
inline constexpr int kMarketDataTypeMessage = 58;

// TWS API tick ids used by the RT Volume feed.
inline constexpr std::int32_t kVolumeTick = 8;
inline constexpr std::int32_t kRtVolumeTick = 48;

// ---- Connection ----

// The client id of attempt `attempt` (0-based) from `base`: 32-bit addition that wraps, so
// 2147483647 is followed by -2147483648.
std::int32_t attempt_client_id(std::int32_t base, int attempt) noexcept;

// True for the connection failures that mean the client id was refused: the broker's refusal
// (error 326 or its "already in use" text) and a close during the handshake ("early eof"),
// which is how a refused id can surface. Never decided by searching the error's text.
bool is_client_id_refusal(tws::ConnectFailure failure) noexcept;

// Connects to `host`:`port` on the calling coroutine's executor, trying `client_id` and, while
// the broker refuses the id, up to nine following ids at once (no pause). Logs each attempt and
// the outcome. Fails with the last attempt's error: at once for a failure that is not a
// refusal, after the tenth attempt otherwise. The TCP connect has no time limit of its own; each
// handshake has options.handshake_timeout.
boost::asio::awaitable<tws::ConnectResult> connect(std::string host, std::uint16_t port,
                                                   std::int32_t client_id,
                                                   tws::ConnectOptions options = {});

// What the session does with a message about the broker connection (ERR_MSG id -1): logs
// the connectivity and farm codes at WARN (broken) or INFO (restored, other farms), and sets or
// clears their notes in `status` (which may be null): "Broker offline: TWS has lost its
// connection to IB (1100)" until 1101 or 1102, a broken farm's text until its "OK" code. Other
// codes are logged at DEBUG. Thread-safe.
void handle_connection_message(int code, std::string_view message, std::string_view symbol,
                               DirectStatus* status);

// Installs handle_connection_message as `client`'s handler for connection messages.
void watch_connection(tws::Client& client, std::string symbol, SharedStatus status);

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
  // True from now until the depth task ends; written by the task (and the session's supervisor),
  // read by the UI.
  SharedFlag connected;
};

// Creates the depth channel and the connected flag (true), logs the subscribing line and starts
// the market-depth task (SMART depth, `rows` passed unchanged) on the calling coroutine's
// executor. Never fails; the request's failure is the task's to log.
//
// The task follows the broker's day: on 317 it sends a Reset update (in order with the rows) and
// goes on; on 316 it sends a Reset and requests depth again (a new request id), unless the last
// 316 came less than kDepthHaltWindow ago, which ends the stream; on 1101 it sends a Reset and
// requests depth again. A failed request and an error on the stream show in `status` (when set)
// as the depth stream's text, until rows flow again; 10167 marks the data delayed.
boost::asio::awaitable<DepthFeed> subscribe_depth(ClientRef client, std::string symbol,
                                                  std::int32_t rows, SharedStatus status = {});

// Logs the subscribing line and starts the market-depth task on `ex`, sending on `tx` (a
// channel that outlives the task) and setting `connected` true once the request is live and
// false when the task ends. `done`, when given, runs once the task has ended and dropped its
// sender, so that whatever is sent after it cannot be overtaken by a late row.
void start_depth_task(const boost::asio::any_io_executor& ex, ClientRef client,
                      std::string symbol, std::int32_t rows,
                      runtime::Sender<core::DepthUpdate> tx, SharedFlag connected,
                      SharedStatus status = {}, std::function<void()> done = {});

// ---- Trades and RT Volume ----

// "HH:MM:SS" of a Unix time in UTC, whatever the local time zone; any 64-bit value is valid
// (times before 1970 count back from midnight).
std::string trade_time_text(std::int64_t unix_seconds);

// A tick-by-tick trade as a TradeUpdate (UTC time text, size truncated and saturated).
core::TradeUpdate convert_trade(tws::TickByTickTrade&& trade);

// Starts the tick-by-tick "AllLast" trade task and returns its receiver. Never fails. On 1101
// the task requests the trades again; failures and 10167 go to `status` as for depth.
boost::asio::awaitable<runtime::Receiver<core::TradeUpdate>> subscribe_trades(
    ClientRef client, std::string symbol, SharedStatus status = {});

// Starts the RT Volume task (streaming market data with generic tick "233") and returns its
// receiver. Never fails. On 1101 the task requests the market data again; failures go to
// `status`, and so do 10167 and the broker's MARKET_DATA_TYPE (2 frozen, 3 and 4 delayed, 1
// real-time again).
boost::asio::awaitable<runtime::Receiver<core::RtVolumeUpdate>> subscribe_rtvolume(
    ClientRef client, std::string symbol, SharedStatus status = {});

// Log the subscribing line and start the trade or RT Volume task on `ex`, sending on a channel
// that outlives the task; failures and delays go to `status` (when set).
void start_trade_task(const boost::asio::any_io_executor& ex, ClientRef client,
                      std::string symbol, runtime::Sender<core::TradeUpdate> tx,
                      SharedStatus status = {});
void start_rtvolume_task(const boost::asio::any_io_executor& ex, ClientRef client,
                         std::string symbol, runtime::Sender<core::RtVolumeUpdate> tx,
                         SharedStatus status = {});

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
// gives nothing (and shows in `status`, when set).
boost::asio::awaitable<std::optional<core::CompanyInfo>> fetch_company_info(
    ClientRef client, std::string symbol, SharedStatus status = {});

}  // namespace depthscope::ibkr
