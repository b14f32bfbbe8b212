// The TWS API's message types: the requests' contract, the items a request's stream carries and
// the server messages the codec decodes. Plain values, shared by the codec and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace depthscope::tws {

// Server versions we offer ("v100..176") and parse; the layouts are those of 176.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;
// Oldest servers that can serve a SMART depth request and our tick-by-tick request (number of
// ticks and ignore-size fields).
inline constexpr int kMinVersionSmartDepth = 146;
inline constexpr int kMinVersionTickByTick = 140;
// Largest message body accepted from the server; a longer declared length closes the
// connection.
inline constexpr std::size_t kMaxMessageSize = 16u << 20;

// The instrument of a request (the TWS API contract block).
struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
};

// An error message addressed to a request.
struct TwsError {
  int code = 0;
  std::string message;
  // "TWS error <code>: <message>"
  std::string text() const { return "TWS error " + std::to_string(code) + ": " + message; }
};

// An informational message addressed to a request (warning codes 2100-2199, 10167).
struct Notice {
  int code = 0;
  std::string message;
};

// One row of Level II depth (MARKET_DEPTH_L2): with the market maker or venue.
struct MarketDepthL2 {
  std::int32_t position = 0;
  std::string market_maker;
  std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
  std::int32_t side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  double size = 0.0;
  bool smart_depth = false;
};

// One row of plain depth (MARKET_DEPTH): no market maker.
struct MarketDepth {
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::int32_t side = 0;
  double price = 0.0;
  double size = 0.0;
};

using DepthItem = std::variant<MarketDepthL2, MarketDepth, Notice, TwsError>;

// One tick-by-tick trade ("Last" or "AllLast").
struct TickByTickTrade {
  std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
  std::int64_t time = 0;       // Unix seconds, UTC
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;  // bit mask: past limit, unreported
  std::string exchange;
  std::string special_conditions;
};

using TickByTickItem = std::variant<TickByTickTrade, Notice, TwsError>;

struct TickPrice {
  std::int32_t tick_type = 0;
  double price = 0.0;
  double size = 0.0;
  std::int32_t attributes = 0;
};

struct TickSize {
  std::int32_t tick_type = 0;  // 8: the day's volume
  double size = 0.0;
};

struct TickString {
  std::int32_t tick_type = 0;  // 48: RT Volume "price;size;time;totalVolume;vwap;single"
  std::string value;
};

struct TickGeneric {
  std::int32_t tick_type = 0;
  double value = 0.0;
};

// Any other market-data message for the request (market data type, tick request parameters,
// snapshot end): its message id, and for MARKET_DATA_TYPE (58) the type in force (1 real-time,
// 2 frozen, 3 delayed, 4 delayed-frozen; 0 for the other messages).
struct OtherMarketData {
  int message_id = 0;
  std::int32_t value = 0;
};

using MarketDataItem =
    std::variant<TickPrice, TickSize, TickString, TickGeneric, OtherMarketData, Notice, TwsError>;

// One entry of a contract-details answer (the fields we keep).
struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string long_name;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string stock_type;
};

// ---- Server messages, as the codec decodes them ----

// The server's answer to the version offer.
struct VersionReply {
  int server_version = 0;
  std::string connection_time;
};

struct ErrMsg {
  std::int32_t id = 0;  // -1: about the connection; else the request it concerns
  std::int32_t code = 0;
  std::string message;
  std::string advanced_order_reject_json;
};
struct ManagedAccounts {
  std::string accounts;
};
struct NextValidId {
  std::int32_t order_id = 0;
};
struct DepthL2Message {
  std::int32_t request_id = 0;
  MarketDepthL2 row;
};
struct DepthMessage {
  std::int32_t request_id = 0;
  MarketDepth row;
};
struct TickByTickMessage {
  std::int32_t request_id = 0;
  std::int32_t tick_type = 0;
  // Set for trade ticks (types 1 and 2); bid/ask and midpoint ticks carry nothing we use.
  std::optional<TickByTickTrade> trade;
};
// TICK_PRICE, TICK_SIZE, TICK_STRING, TICK_GENERIC, TICK_SNAPSHOT_END, MARKET_DATA_TYPE and
// TICK_REQ_PARAMS, as the market-data stream item they become.
struct MarketDataMessage {
  std::int32_t request_id = 0;
  MarketDataItem item;
};
struct ContractDataMessage {
  std::int32_t request_id = 0;
  ContractDetails details;
};
struct ContractDataEnd {
  std::int32_t request_id = 0;
};
// CURRENT_TIME: the server's clock, the answer to reqCurrentTime.
struct CurrentTime {
  std::int64_t time = 0;  // Unix seconds
};
// A message id we do not read; its fields are skipped.
struct UnknownMessage {
  int message_id = 0;
};

using ServerMessage =
    std::variant<ErrMsg, ManagedAccounts, NextValidId, DepthL2Message, DepthMessage,
                 TickByTickMessage, MarketDataMessage, ContractDataMessage, ContractDataEnd,
                 CurrentTime, UnknownMessage>;

}  // namespace depthscope::tws
