/*
 * Maps the result of one control_text scan onto the client's frame kinds.
 */
#include "relay/ws/ws_text.hpp"

#include "relay/control_text.hpp"

namespace depthscope::ws_client {

TextFrame classify_text(std::string_view text) {
  const control_text::Scan scan = control_text::scan(text);
  switch (scan.outcome) {
    case control_text::Outcome::NotJson:
      return TextFrame::NotJson;
    case control_text::Outcome::TooLarge:
      return TextFrame::TooLarge;
    case control_text::Outcome::TooDeep:
      return TextFrame::TooDeep;
    case control_text::Outcome::Json:
      // Only Json leaves the switch, so the type decides just for text that scanned as JSON;
      // neither Ping nor Status gives Unknown.
      break;
  }
  if (scan.type == control_text::Type::Ping) return TextFrame::Ping;
  if (scan.type == control_text::Type::Status) return TextFrame::Status;
  return TextFrame::Unknown;
}

}  // namespace depthscope::ws_client
