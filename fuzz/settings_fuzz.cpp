// libFuzzer target for the settings file: any file content is read by the loader as the record
// it holds or as the defaults (a file over the size limit, not UTF-8, or not in the accepted
// form), never a crash; any text (up to the size the loader reads) is either a settings record
// or rejected; a record that parses is written in the five-line form, and that form reads back
// as the same record.
//
// The loader reads the input from a settings file under a private HOME made at start-up.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "config/settings.hpp"
#include "core/utf8.hpp"

namespace {

using depthscope::config::SavedSettings;

char g_home[] = "/tmp/settings_fuzz.XXXXXX";

// The settings file's path under a HOME of our own, made once and removed at exit.
const std::filesystem::path& settings_path() {
  static const std::filesystem::path path = [] {
    if (::mkdtemp(g_home) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_home, ignored);
    });
    ::setenv("HOME", g_home, 1);
    const auto p = SavedSettings::config_path();
    if (!p) std::abort();
    std::filesystem::create_directories(p->parent_path());
    return *p;
  }();
  return path;
}

void check_loader(std::string_view text) {
  {
    std::ofstream out(settings_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  const SavedSettings loaded = SavedSettings::load();
  SavedSettings want;
  if (text.size() <= SavedSettings::kMaxFileBytes && depthscope::core::utf8::valid(text)) {
    want = SavedSettings::parse(text).value_or(SavedSettings{});
  }
  if (loaded != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_loader(text);
  if (size > SavedSettings::kMaxFileBytes) return 0;  // the loader never parses more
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
