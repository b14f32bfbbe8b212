#pragma once
// The connection settings saved across runs (broker host and port, relay API key), stored as
// JSON in ~/.config/brindlebay/depthscope-tui.json.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/args.hpp"

namespace depthscope::config {

// The saved settings; an absent field leaves the matching option as it is. Plain value type.
struct SavedSettings {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> api_key;

  bool operator==(const SavedSettings&) const = default;

  // Largest settings file load() reads; a larger one is unusable. The written form of even a
  // long key is far below it.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;

  // $HOME/.config/brindlebay/depthscope-tui.json; nothing when HOME is unset or not valid UTF-8.
  // An empty HOME gives the relative path .config/brindlebay/depthscope-tui.json.
  static std::optional<std::filesystem::path> config_path();

  // The record stored in the settings file; the default record (all absent) when there is no
  // path or the file is missing, unreadable, not a regular file (after following links), larger
  // than kMaxFileBytes or not in the accepted form. Never blocks on a FIFO; never throws.
  static SavedSettings load();

  // Writes the record to the settings file, creating its directory. The file is readable by its
  // owner only and is replaced atomically (a crash leaves the old or the new content). When the
  // path is a symbolic link, the file it leads to is replaced and the link kept. With no path
  // this does nothing and succeeds. Returns the system error on failure.
  std::error_code save() const;

  // Overwrites `args.host`, `args.port` and `args.api_key` with the fields that are present.
  void apply_to(Args& args) const;

  // The accepted file form: an object with any of "host" (string or null), "port" (integer
  // 0..65535 or null) and "api_key" (string or null), other members ignored, no member twice;
  // or an array of exactly those three values in that order. Nothing for anything else.
  static std::optional<SavedSettings> parse(std::string_view text);

  // The written form: five lines, every key present, absent values as null, no final line feed.
  // Throws std::system_error (illegal_byte_sequence) when a text is not valid UTF-8.
  std::string serialize() const;
};

}  // namespace depthscope::config
