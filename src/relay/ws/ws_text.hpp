// What the WebSocket relay client makes of a text frame from the relay. No I/O: pure functions,
// thread-safe.
#pragma once

#include <string_view>

namespace depthscope::ws_client {

// How the client treats a text frame from the relay.
enum class TextFrame {
  NotJson,   // dropped without a log line
  Ping,      // {"type":"Ping"}: answered with kPongText
  Status,    // {"type":"Status", ...}: logged at DEBUG
  Unknown,   // any other JSON value: logged at DEBUG as unknown
  TooLarge,  // longer than control_text::kMaxTextBytes: dropped unread, logged at DEBUG
  TooDeep,   // nested deeper than control_text::kMaxDepth: dropped, logged at DEBUG
};

// Classifies one text frame; "type" must be exactly "Ping" or "Status" (case-sensitive). Builds
// no document: the cost is bounded by the size limit, whatever the text.
TextFrame classify_text(std::string_view text);

}  // namespace depthscope::ws_client
