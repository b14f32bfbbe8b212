// Text frames of the two relay feeds: what the client answers, logs or delivers.
#include <gtest/gtest.h>

#include <string>

#include "relay/luld.hpp"
#include "relay/ws_client.hpp"

namespace depthscope {
namespace {

TEST(WsTextFrames, PingAndStatusOnlyWithTheExactTypeText) {
  using ws_client::TextFrame;
  struct Case {
    const char* text;
    TextFrame expected;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws_client::classify_text(c.text), c.expected) << c.text;
  }
}

TEST(SubscribeRequest, CompactJsonWithTheSymbolEscaped) {
  EXPECT_EQ(ws_client::subscribe_request("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
  EXPECT_EQ(ws_client::subscribe_request(R"(A"B\C)"),
            R"({"action":"subscribe","symbol":"A\"B\\C"})");
  EXPECT_EQ(luld::subscribe_request("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
}

TEST(LuldMessages, BandsPingsAndEverythingElse) {
  using luld::MessageKind;
  struct Case {
    const char* label;
    const char* text;
    MessageKind kind;
    double up;
    double down;
  };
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
      {"extra keys ignored", R"({"type":"Luld","x":1,"data":{"limit_up":5.5,"limit_down":4.5,"y":2}})",
       MessageKind::Band, 5.5, 4.5},
      {"no data", R"({"type":"Luld","limit_up":2.31,"limit_down":1.89})", MessageKind::Ignored,
       0.0, 0.0},
      {"lower-case type", R"({"type":"luld","data":{"limit_up":2.31,"limit_down":1.89}})",
       MessageKind::Ignored, 0.0, 0.0},
      {"ping", R"({"type":"Ping"})", MessageKind::Ping, 0.0, 0.0},
      {"lower-case ping", R"({"type":"ping"})", MessageKind::Ignored, 0.0, 0.0},
      {"not JSON", "Luld 2.31 1.89", MessageKind::Ignored, 0.0, 0.0},
      {"not an object", R"(["Luld"])", MessageKind::Ignored, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const luld::Message m = luld::parse_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.label;
    if (c.kind == MessageKind::Band) {
      EXPECT_DOUBLE_EQ(m.band.limit_up, c.up) << c.label;
      EXPECT_DOUBLE_EQ(m.band.limit_down, c.down) << c.label;
    }
  }
}

}  // namespace
}  // namespace depthscope
