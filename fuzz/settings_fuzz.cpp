// libFuzzer target for the settings file parser: any text (up to the size the loader reads) is
// either a settings record or rejected, never a crash; a record that parses is written in the
// five-line form, and that form reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using depthscope::config::SavedSettings;
  if (size > SavedSettings::kMaxFileBytes) return 0;  // the loader never parses more
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = SavedSettings::parse(text);
  if (!parsed) return 0;

  // Strings that parsed are valid UTF-8, so writing cannot fail.
  const std::string written = parsed->serialize();
  std::size_t lines = 1;
  for (const char c : written) lines += c == '\n' ? 1 : 0;
  if (lines != 5 || written.back() != '}') std::abort();

  const auto again = SavedSettings::parse(written);
  if (!again || *again != *parsed) std::abort();
  if (again->serialize() != written) std::abort();
  return 0;
}
