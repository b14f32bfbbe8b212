// libFuzzer target for the classification of the Level II endpoint's text frames: any text must
// classify without crashing, without allocating in proportion to a text it does not read, and
// consistently with the size limit (a text over the limit is never parsed, one within it is).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/control_text.hpp"
#include "relay/ws/ws_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthscope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ws_client::TextFrame kind = ws_client::classify_text(text);
  const bool too_large = size > control_text::kMaxTextBytes;
  if ((kind == ws_client::TextFrame::TooLarge) != too_large) std::abort();

  const control_text::Scan scan = control_text::scan(text);
  // Only a valid object has members.
  if (scan.outcome != control_text::Outcome::Json || !scan.object) {
    if (scan.type != control_text::Type::None || scan.has_data || scan.limit_up ||
        scan.limit_down) {
      std::abort();
    }
  }
  // Limits are read only from a "data" member.
  if ((scan.limit_up || scan.limit_down) && !scan.has_data) std::abort();
  return 0;
}
