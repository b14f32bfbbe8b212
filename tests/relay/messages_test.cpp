// Text frames of the two relay feeds: what the client answers, logs or delivers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/control_text.hpp"
#include "relay/luld.hpp"
#include "relay/ws/ws_client.hpp"

namespace depthscope {
namespace {

// Table checks for the pure text functions behind the two relay feeds: sorting a WebSocket text
// frame, building a subscribe request and parsing a LULD message. The tests share no state and
// open no connection, so they can run in any order. Inputs at the size and nesting limits are
// built from the control_text constants, so they move with those limits.
TEST(WsTextFrames, PingAndStatusOnlyWithTheExactTypeText) {
  using ws_client::TextFrame;
  struct Case {
    const char* text;
    TextFrame expected;
  };
  // Unknown means valid JSON without a recognised type, so a bare 42 or an array lands there.
  // NotJson means the text does not parse, as with the unquoted ping, the missing closing brace
  // and the empty text.
  const Case cases[] = {
      {R"({"type":"Ping"})", TextFrame::Ping},
      {R"({"seq":3,"type":"Ping","extra":[1,2]})", TextFrame::Ping},
      {R"({"type":"Status","message":"relay restarting"})", TextFrame::Status},
      {R"({"type":"ping"})", TextFrame::Unknown},
      {R"({"type":"PING"})", TextFrame::Unknown},
      {R"({"type":"status"})", TextFrame::Unknown},
      {R"({"type":1})", TextFrame::Unknown},
      {R"({"kind":"Ping"})", TextFrame::Unknown},
      {R"(["Ping"])", TextFrame::Unknown},
      {R"("Ping")", TextFrame::Unknown},
      {"42", TextFrame::Unknown},
      {"ping", TextFrame::NotJson},
      {R"({"type":"Ping")", TextFrame::NotJson},
      {"", TextFrame::NotJson},
      // A repeated key: the last one counts.
      {R"({"type":"Ping","type":"x"})", TextFrame::Unknown},
      {R"({"type":1,"type":"Status"})", TextFrame::Status},
      {R"({"type":"Ping","type":null})", TextFrame::Unknown},
      // Only the top level's "type" counts.
      {R"({"x":{"type":"Ping"}})", TextFrame::Unknown},
      {R"([{"type":"Ping"}])", TextFrame::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws_client::classify_text(c.text), c.expected) << c.text;
  }
}

TEST(WsTextFrames, SizeAndNestingLimits) {
  using ws_client::TextFrame;
  const std::string ping = R"({"type":"Ping","pad":")";
  // The opening part is 22 bytes and the closing quote and brace are 2, so the padding is the
  // limit minus 24 and the whole text is exactly the limit.
  const std::string at_limit =
      ping + std::string(control_text::kMaxTextBytes - ping.size() - 2, ' ') + "\"}";
  // Stops the test if the padding sum is off, since the "one byte over" row would then no longer
  // test the boundary.
  ASSERT_EQ(at_limit.size(), control_text::kMaxTextBytes);
  // Balanced brackets, for example nested(2) is [[]], so depth is the sole reason such a text can
  // be refused.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The extra byte is a trailing space, which JSON allows, so size alone refuses that row. The 15
  // MB row breaks both limits and must report the size. The unterminated row must report depth,
  // not a syntax error. In the last row the enclosing object counts as a level, making kMaxDepth +
  // 1.
  const struct {
    const char* label;
    std::string text;
    TextFrame expected;
  } cases[] = {
      {"a valid text at the size limit", at_limit, TextFrame::Ping},
      {"one byte over", at_limit + " ", TextFrame::TooLarge},
      {"15 MB of brackets", std::string(15'000'000, '['), TextFrame::TooLarge},
      {"nesting at the limit", nested(control_text::kMaxDepth), TextFrame::Unknown},
      {"one level deeper", nested(control_text::kMaxDepth + 1), TextFrame::TooDeep},
      {"deep and unterminated", std::string(60'000, '['), TextFrame::TooDeep},
      {"deep inside an object", R"({"type":"Ping","x":)" + nested(control_text::kMaxDepth) + "}",
       TextFrame::TooDeep},
  };
  for (const auto& c : cases) {
    // Prints the label because some of these texts are megabytes long.
    EXPECT_EQ(ws_client::classify_text(c.text), c.expected) << c.label;
  }
}

// Whole strings are compared, which pins the member order and the absence of spaces as well as the
// escaping.
TEST(SubscribeRequest, CompactJsonWithTheSymbolEscaped) {
  EXPECT_EQ(ws_client::subscribe_request("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(ws_client::subscribe_request(R"(A"B\C)"),
            R"({"action":"subscribe","symbol":"A\"B\\C"})");
  EXPECT_EQ(luld::subscribe_request("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
}

TEST(ControlRequests, Utf8TextComesOutAsTheJsonWriterWritesIt) {
  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at
  // "nul". DEL, the slash and the non-ASCII text are there because dump() writes them unescaped.
  const std::vector<std::string> values = {
      "ABAT",
      "",
      R"(A"B\C)",
      "new\nline\r\ttab\b\f",
      std::string("nul\0x", 5),
      "\x1b[31m\x1f",
      "del \x7f /",
      "ключ ✓ \xF0\x9D\x84\x9E",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // ordered_json writes members in the order they were assigned, so action has to be set before
    // symbol.
    nlohmann::ordered_json expected;
    expected["action"] = "subscribe";
    expected["symbol"] = v;
    EXPECT_EQ(control_text::request("subscribe", "symbol", v), expected.dump());
    EXPECT_EQ(ws_client::subscribe_request(v), expected.dump());
    EXPECT_EQ(luld::subscribe_request(v), expected.dump());
  }
}

TEST(ControlRequests, TheWebSocketRequestRefusesASymbolThatIsNotUtf8) {
  // In the first row A and B hold indexes 0 and 1, so the bad byte is at 2. In the second, 0xE2
  // opens a three-byte character but only one more byte follows.
  const struct {
    const char* symbol;
    const char* what;
  } cases[] = {
      {"AB\xff", "[json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF"},
      {"A\xE2\x82", "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)ws_client::subscribe_request(c.symbol);
      // Without this a call that returned normally would pass unnoticed. The failure is not fatal,
      // so the control line below is still checked.
      ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    // The QUIC control lines take the bytes as they are.
    EXPECT_EQ(control_text::request("subscribe", "symbol", c.symbol),
              std::string(R"({"action":"subscribe","symbol":")") + c.symbol + "\"}");
  }
}

// A Band needs the exact type "Luld" and a data member of whatever JSON type. A limit that is
// missing or not a number reads as 0.0 and does not change the kind.
TEST(LuldMessages, BandsPingsAndEverythingElse) {
  using luld::MessageKind;
  struct Case {
    const char* label;
    const char* text;
    MessageKind kind;
    double up;
    double down;
  };
  // Repeated keys replace and never merge: the second data object has no limit_down, so the result
  // is 0.0 and not the earlier 1.89. Likewise 2.31 followed by "high" gives 0.0.
  const Case cases[] = {
      {"band", R"({"type":"Luld","data":{"symbol":"ABAT","limit_up":2.31,"limit_down":1.89}})",
       MessageKind::Band, 2.31, 1.89},
      {"integers convert", R"({"type":"Luld","data":{"limit_up":3,"limit_down":2}})",
       MessageKind::Band, 3.0, 2.0},
      {"a string is not a number",
       R"({"type":"Luld","data":{"symbol":"ABAT","limit_up":2.31,"limit_down":"1.89"}})",
       MessageKind::Band, 2.31, 0.0},
      {"missing and null values", R"({"type":"Luld","data":{"limit_down":null}})",
       MessageKind::Band, 0.0, 0.0},
      {"data not an object", R"({"type":"Luld","data":[1,2]})", MessageKind::Band, 0.0, 0.0},
      {"extra keys ignored",
       R"({"type":"Luld","x":1,"data":{"limit_up":5.5,"limit_down":4.5,"y":2}})", MessageKind::Band,
       5.5, 4.5},
      {"no data", R"({"type":"Luld","limit_up":2.31,"limit_down":1.89})", MessageKind::Ignored, 0.0,
       0.0},
      {"lower-case type", R"({"type":"luld","data":{"limit_up":2.31,"limit_down":1.89}})",
       MessageKind::Ignored, 0.0, 0.0},
      {"ping", R"({"type":"Ping"})", MessageKind::Ping, 0.0, 0.0},
      {"lower-case ping", R"({"type":"ping"})", MessageKind::Ignored, 0.0, 0.0},
      {"not JSON", "Luld 2.31 1.89", MessageKind::Ignored, 0.0, 0.0},
      {"not an object", R"(["Luld"])", MessageKind::Ignored, 0.0, 0.0},
      {"data before type", R"({"data":{"limit_down":1.5,"limit_up":2},"type":"Luld"})",
       MessageKind::Band, 2.0, 1.5},
      {"a repeated data replaces the first",
       R"({"type":"Luld","data":{"limit_up":2.31,"limit_down":1.89},"data":{"limit_up":3}})",
       MessageKind::Band, 3.0, 0.0},
      {"a repeated limit: the last counts",
       R"({"type":"Luld","data":{"limit_up":2.31,"limit_up":"high","limit_down":1,"limit_down":2}})",
       MessageKind::Band, 0.0, 2.0},
      {"nested values are not limits",
       R"({"type":"Luld","data":{"limit_up":{"limit_up":5},"x":{"limit_down":4}}})",
       MessageKind::Band, 0.0, 0.0},
      {"limits outside data are not read", R"({"type":"Luld","x":{"limit_up":5},"data":{}})",
       MessageKind::Band, 0.0, 0.0},
      {"too large", nullptr, MessageKind::TooLarge, 0.0, 0.0},
      {"too deep", nullptr, MessageKind::TooDeep, 0.0, 0.0},
  };
  const std::string too_large(control_text::kMaxTextBytes + 1, '[');
  // The object adds one level to the kMaxDepth arrays. They are never closed, so the depth must be
  // reported ahead of the syntax error.
  const std::string too_deep =
      R"({"type":"Luld","data":)" + std::string(control_text::kMaxDepth, '[') + "}";
  for (const Case& c : cases) {
    // A null text marks a row whose input is built above. Any null row that is not TooLarge gets
    // the deep text.
    const std::string text = c.text != nullptr                 ? std::string(c.text)
                             : c.kind == MessageKind::TooLarge ? too_large
                                                               : too_deep;
    const luld::Message m = luld::parse_message(text);
    EXPECT_EQ(m.kind, c.kind) << c.label;
    // For the other kinds the 0.0 values in the table are only filler and are not compared.
    if (c.kind == MessageKind::Band) {
      EXPECT_DOUBLE_EQ(m.band.limit_up, c.up) << c.label;
      EXPECT_DOUBLE_EQ(m.band.limit_down, c.down) << c.label;
    }
  }
}

}  // namespace
}  // namespace depthscope
