// libFuzzer target for the log line writer: whatever bytes a message holds (text from the
// network reaches log lines), the line is exactly one line of valid UTF-8 that holds no control
// character (C0, DEL, C1) and no bidirectional control, and plain printable ASCII is kept as is.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "log/log.hpp"

namespace {

bool forbidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthscope;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string line = log::format_line(std::chrono::system_clock::time_point{},
                                            log::Level::warn, "depthscope::fuzz", message);
  if (line.empty() || line.back() != '\n') std::abort();
  const std::string_view body(line.data(), line.size() - 1);
  for (std::size_t i = 0; i < body.size();) {
    const auto cp = core::utf8::decode(body, i);
    if (!cp || forbidden(*cp)) std::abort();
  }
  // A message of printable ASCII only is written unchanged after the prefix.
  bool printable = true;
  for (const char c : message) printable = printable && c >= 0x20 && c < 0x7f;
  if (printable && !body.ends_with(message)) std::abort();
  return 0;
}
