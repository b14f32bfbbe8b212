// The TWS API wire format as plain functions: length-prefixed framing, NUL-terminated fields
// with typed reads, the encoders of the requests we send and the decoder of the server messages
// we understand. No I/O here: the client feeds it bytes, the tests and the fuzz target too.
//
// Everything decoded is hostile input: lengths are bounded before anything is buffered, numeric
// fields are range-checked, and a malformed message yields an error value, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "broker/tws/messages.hpp"
#include "core/result.hpp"

namespace depthscope::tws {

// Message ids, client to server.
namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
}  // namespace out

// Message ids, server to client.
namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kErrMsg = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickSnapshotEnd = 57;
inline constexpr int kMarketDataType = 58;
inline constexpr int kTickReqParams = 81;
inline constexpr int kTickByTick = 99;
}  // namespace in

// Server versions at which the layouts we read or write change.
namespace version {
inline constexpr int kMdSizeMultiplier = 110;      // CONTRACT_DATA: mdSizeMultiplier (until 163)
inline constexpr int kRegulatorySnapshot = 114;    // reqMktData: regulatorySnapshot
inline constexpr int kAggGroup = 121;              // CONTRACT_DATA: aggGroup
inline constexpr int kUnderlyingInfo = 122;        // CONTRACT_DATA: underSymbol, underSecType
inline constexpr int kMarketRules = 126;           // CONTRACT_DATA: marketRuleIds
inline constexpr int kRealExpirationDate = 134;    // CONTRACT_DATA: realExpirationDate
inline constexpr int kSmartDepth = 146;            // isSmartDepth in depth requests and rows
inline constexpr int kMktDepthPrimExchange = 149;  // reqMktDepth: primaryExch in the contract
inline constexpr int kStockType = 152;             // CONTRACT_DATA: stockType
inline constexpr int kEncodeAscii7 = 153;          // text fields escape non-ASCII as \uXXXX
inline constexpr int kFractionalSize = 163;        // CONTRACT_DATA: sizeMinTick (only at 163)
inline constexpr int kSizeRules = 164;             // CONTRACT_DATA: no version field, size rules
inline constexpr int kAdvancedOrderReject = 166;   // ERR_MSG: advancedOrderRejectJson
inline constexpr int kBondIssuerId = 176;          // reqContractDetails: issuerId
}  // namespace version

// ---- Framing ----

// Splits a byte stream into message bodies. Bytes go in as they arrive, in chunks of any size;
// whole bodies come out. The buffer never holds more than one declared body (at most
// kMaxMessageSize) plus the last chunk.
class FrameReader {
 public:
  enum class Status {
    Body,      // `body` is the next whole message body
    NeedMore,  // no whole message buffered yet
    Invalid,   // the declared length is 0 or above the limit (`declared`); the stream is unusable
  };
  struct Next {
    Status status = Status::NeedMore;
    std::string_view body;  // valid until the next call to append or next
    std::uint32_t declared = 0;
  };

  explicit FrameReader(std::size_t max_body = kMaxMessageSize) : max_body_(max_body) {}

  void append(std::string_view bytes);
  Next next();
  // Bytes buffered and not yet returned.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t max_body_;
  bool invalid_ = false;
};

// `body` with its 4-byte big-endian length in front.
std::string frame(std::string_view body);

// ---- Fields ----

// Parses one field's text. An empty text reads as 0 (false for booleans); anything else must be
// the whole number: no spaces, no sign "+", no trailing text. nullopt on failure.
std::optional<std::int64_t> parse_int64(std::string_view text);
std::optional<std::int32_t> parse_int32(std::string_view text);
// Decimal or exponent notation, also "Infinity" and "NaN" in any letter case (the API sends
// Double.MAX_VALUE as 1.7976931348623157E308 for "unset", which is finite and parses as such).
// A value beyond the range of a double ("1e999") is refused rather than guessed at.
std::optional<double> parse_double(std::string_view text);
// "1", "0" or empty.
std::optional<bool> parse_bool(std::string_view text);

// A cursor over the NUL-terminated fields of one body. The first failure (missing field, bad
// number) sticks: later reads return defaults and `error` keeps the first cause.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body) : rest_(body) {}

  std::string_view view(const char* name);
  std::string string(const char* name) { return std::string(view(name)); }
  std::int32_t int32(const char* name);
  std::int64_t int64(const char* name);
  double decimal(const char* name);  // doubles and decimal sizes
  bool boolean(const char* name);
  void skip(int count, const char* name);
  // Marks the message bad for a reason found above the field level (a count out of bounds).
  void reject(const char* name, std::string_view why, std::string_view text);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Number of fields read so far.
  int index() const { return index_; }
  bool at_end() const { return rest_.empty(); }

 private:
  void fail(const char* name, std::string_view why, std::string_view text);

  std::string_view rest_;
  int index_ = 0;
  int current_ = 0;  // index of the field being read (named in the error)
  std::string error_;
};

// ---- Requests (client to server), each a whole framed message ----

// "API\0" and the framed version offer "v100..176".
std::string encode_handshake();
// START_API: 71, 2, clientId, optional capabilities (empty).
std::string encode_start_api(std::int32_t client_id);
std::string encode_req_mkt_depth(int server_version, std::int32_t request_id,
                                 const Contract& contract, std::int32_t rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int server_version, std::int32_t request_id, bool smart_depth);
std::string encode_req_tick_by_tick(std::int32_t request_id, const Contract& contract,
                                    std::string_view tick_type, std::int32_t number_of_ticks,
                                    bool ignore_size);
std::string encode_cancel_tick_by_tick(std::int32_t request_id);
std::string encode_req_mkt_data(int server_version, std::int32_t request_id,
                                const Contract& contract, std::string_view generic_ticks,
                                bool snapshot, bool regulatory_snapshot);
std::string encode_cancel_mkt_data(std::int32_t request_id);
std::string encode_req_contract_details(int server_version, std::int32_t request_id,
                                        const Contract& contract);
// reqCurrentTime: 49, 1. Answered by CURRENT_TIME; the client uses it as a heartbeat.
std::string encode_req_current_time();

// A double as the API writes it: shortest round-trip text, "0.0" style for whole numbers.
std::string format_double(double value);

// ---- Messages (server to client) ----

// The server's answer to the version offer, or why the body does not read as one.
core::Result<VersionReply> decode_version_reply(std::string_view body);

// Decodes one message body as a server of `server_version` sends it. Trailing fields beyond
// those we read are ignored (newer servers append fields). From kEncodeAscii7 the texts a
// server escapes (error messages, contract-detail names) are unescaped. A body that does not
// read fails with the field and the cause.
core::Result<ServerMessage> decode(std::string_view body, int server_version);

// A text with its \uXXXX escapes (four hex digits, either case, UTF-16 code units) written as
// UTF-8: a high surrogate escape followed by a low one makes one character; an escape that is
// cut short, has a non-hex digit, or is a surrogate without its partner stays as it is, and
// every other byte passes unchanged. Valid UTF-8 in gives valid UTF-8 out.
std::string decode_unicode_escapes(std::string_view text);

// True for ERR_MSG codes that are informational: warnings 2100-2199 and 10167 (delayed data).
bool is_notice_code(std::int32_t code);

}  // namespace depthscope::tws
