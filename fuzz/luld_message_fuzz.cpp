// libFuzzer target for the LULD endpoint's message parser: any text must parse to a kind without
// crashing or allocating in proportion to a text it does not read; a band carries finite
// limits (JSON has no NaN or infinity) and 0.0 for a limit that is missing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/control_text.hpp"
#include "relay/luld.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthscope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const luld::Message m = luld::parse_message(text);
  if ((m.kind == luld::MessageKind::TooLarge) != (size > control_text::kMaxTextBytes)) {
    std::abort();
  }
  if (m.kind != luld::MessageKind::Band) {
    if (m.band.limit_up != 0.0 || m.band.limit_down != 0.0) std::abort();
    return 0;
  }
  if (!std::isfinite(m.band.limit_up) || !std::isfinite(m.band.limit_down)) std::abort();
  // A band needs a "Luld" type and a "data" member; the WebSocket classification agrees that
  // it is valid JSON of another type than Ping and Status.
  const control_text::Scan scan = control_text::scan(text);
  if (scan.type != control_text::Type::Luld || !scan.has_data) std::abort();
  return 0;
}
