// The relay's JSON control texts (the text frames of the Level II and LULD WebSocket endpoints,
// the lines of the QUIC control stream). Reading: one streaming pass without a document that
// keeps only the few members the clients look at; a text longer than kMaxTextBytes is not
// parsed at all and one nested deeper than kMaxDepth is abandoned, so a hostile text costs
// neither memory nor much time. Writing: the clients' requests (auth, subscribe), one writer for
// every transport. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthscope::control_text {

// Longest text that is parsed; control texts are a few dozen bytes.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
// Deepest nesting of arrays and objects that is parsed.
inline constexpr std::size_t kMaxDepth = 32;

// What the scan made of a text.
enum class Outcome : std::uint8_t {
  Json,      // one valid JSON value (and nothing else)
  NotJson,   // not valid JSON
  TooLarge,  // longer than kMaxTextBytes; not looked at
  TooDeep,   // nested deeper than kMaxDepth; abandoned
};

// The top-level "type" member, as far as the clients care (the last one wins when repeated).
enum class Type : std::uint8_t {
  None,  // absent, not a text, or the value is not an object
  Ping,
  Status,
  Luld,
  Other,  // any other text
};

// The members of one control text that the clients read.
struct Scan {
  Outcome outcome = Outcome::NotJson;
  bool object = false;  // the value is a JSON object
  Type type = Type::None;
  bool has_data = false;  // the object has a "data" member (of any type)
  // data["limit_up"] and data["limit_down"] when "data" is an object and they are numbers.
  std::optional<double> limit_up;
  std::optional<double> limit_down;
};

// Scans one text. Members other than the ones above are skipped; when the outcome is not Json
// the other fields mean nothing.
Scan scan(std::string_view text);

// ---- Writing ----

// {"action":<action>,<key>:<value>}, compact, the keys in that order, each text written as a
// JSON string: '"', '\' and control characters escaped (\n, \u001b...), every other byte
// unchanged. For UTF-8 texts these are the bytes a JSON writer produces; other bytes pass as
// they are (the caller decides whether its channel takes them).
std::string request(std::string_view action, std::string_view key, std::string_view value);

// The subscribe request of the WebSocket endpoints: request("subscribe", "symbol", symbol). A
// text frame must be UTF-8, so a symbol that is not is refused with the JSON writer's own
// exception (nlohmann::json::type_error 316, its text naming the first bad byte).
std::string ws_subscribe_request(std::string_view symbol);

}  // namespace depthscope::control_text
