#pragma once
// Command-line options of depthscope-tui and their parser.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace depthscope::config {

// Default host of the broker gateway and of the relay service (one LAN machine serves both).
inline constexpr std::string_view kDefaultHost = "192.168.1.50";
inline constexpr std::uint16_t kDefaultPort = 30401;
inline constexpr std::int32_t kDefaultClientId = 1100;
inline constexpr std::int32_t kDefaultIbkrRows = 10;
inline constexpr std::size_t kDefaultDepth = 15;
inline constexpr std::string_view kDefaultProtocol = "ws";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultLogFile = "/tmp/depthscope-tui.log";
// Name used in usage lines when the program's own name is unknown.
inline constexpr std::string_view kProgramName = "depthscope-tui";

// The command-line options, one field per option. Owned by the entry point; sessions borrow it,
// and the saved settings overwrite `host`, `port` and `api_key` in place. Not thread-safe.
struct Args {
  std::optional<std::string> symbol;
  std::string host{kDefaultHost};
  std::uint16_t port = kDefaultPort;
  std::int32_t client_id = kDefaultClientId;
  std::int32_t ibkr_rows = kDefaultIbkrRows;
  std::size_t depth = kDefaultDepth;
  std::string luld_ws_url = "ws://" + std::string(kDefaultHost) + ":30083/api/ws/luld";
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = "ws://" + std::string(kDefaultHost) + ":30083/api/ws/l2";
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = "quic://" + std::string(kDefaultHost) + ":4433";
  std::string protocol{kDefaultProtocol};
  std::string log_level{kDefaultLogLevel};
  std::string log_file{kDefaultLogFile};
  // Recording and replay (all off unless given).
  std::optional<std::string> record;  // append every record the session's feeds deliver here
  bool record_overwrite = false;      // --record may replace an existing file
  std::optional<std::string> replay;  // play a recording instead of connecting to a feed
  double speed = 1.0;                 // replay speed: 1 real time, 0 as fast as possible
  bool dump = false;                  // with --replay: print the records as JSON lines and exit

  bool operator==(const Args&) const = default;
};

// Outcome of parsing: the options, or a text to print and the status to exit with
// (help and version: standard output, 0; usage error: standard error, 2).
struct ParseResult {
  std::optional<Args> args;
  int exit_status = 0;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
};

// Parses a plain decimal integer of type T: an optional '+' (or '-' for signed types) and
// digits, nothing else. No hexadecimal or octal forms, no surrounding spaces. Nothing when the
// value does not fit T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool negative = std::is_signed_v<T> && !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  // One sign at most, then digits only ("+-5" is not a number).
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  const std::string_view number = negative ? text : digits;
  T value{};
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A replay speed: a plain decimal number from 0 up to 1e9 ("2", "0.5", "0"), at most 32
// characters, no sign or exponent.
std::optional<double> parse_speed(std::string_view text);

// Parses the process arguments (argv[0] included; its file name names the program in usage and
// error lines). Never throws for bad input and never prints: the caller prints `out`/`err`.
ParseResult parse_args(std::span<const std::string> argv);
ParseResult parse_args(int argc, const char* const* argv);

// Upper-cases a symbol with Unicode case mapping ("abat" -> "ABAT", "é" -> "É", "ß" -> "SS");
// digits, dots and other characters, and bytes that are not valid UTF-8, stay as they are.
std::string to_upper_symbol(std::string_view symbol);

// The help screen as `--help` prints it.
std::string help_text(std::string_view program = kProgramName);

}  // namespace depthscope::config
