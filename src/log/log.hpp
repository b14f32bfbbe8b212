#pragma once
// Process-wide logging: one logger per target, a filter of `target=level` directives, and one
// plain-text line per event in the log file.
//
//   log::get(log::kWsClient).info("L2 WS connected, subscribed to {}", sym);
//
// Every function here is thread-safe. Logging never throws into the caller.

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::log {

// Logger of one target ("depthscope_tui", "depthscope::ws_client", "depthscope::luld", ...).
// Thread-safe, cached per target (the reference stays valid for the whole process); usable before
// the file logger is installed (events then go nowhere unless a Capture is active). In hot paths
// keep the reference instead of looking it up per event.
spdlog::logger& get(std::string_view target);

inline constexpr std::string_view kApp = "depthscope_tui";
inline constexpr std::string_view kWsClient = "depthscope::ws_client";
inline constexpr std::string_view kQuicClient = "depthscope::quic_client";
inline constexpr std::string_view kLuld = "depthscope::luld";
inline constexpr std::string_view kIbkr = "depthscope::ibkr";
inline constexpr std::string_view kIbkrClient = "depthscope::ibkr_client";
// Our TWS API wire client (connection notices, protocol faults).
inline constexpr std::string_view kTws = "depthscope::tws";
inline constexpr std::string_view kTui = "depthscope::tui";
// Target of events sent through spdlog's default logger (spdlog::info(...)) by library code.
inline constexpr std::string_view kDefaultTarget = "spdlog";

// Environment variable holding extra comma-separated filter directives.
inline constexpr const char* kFilterEnvVar = "DEPTHSCOPE_LOG";

// For tests: while alive, every event of every target at every level is also recorded as
// "LEVEL target: message" (LEVEL as in the file, e.g. " WARN", "DEBUG").
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  // Polls until a line containing `needle` appears or `timeout` passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;
  std::size_t count(std::string_view needle) const;

  // Called by the logging machinery for every event while this capture is registered.
  void record(std::string line);

 private:
  struct State;
  State* state_;
};

// ---- Text from the network, and flood control ----

// Longest piece of a network-supplied text that goes into a log line, in bytes.
inline constexpr std::size_t kNetTextLimit = 1024;

// A text received from the network made fit for a log line: cut after kNetTextLimit bytes (never
// inside a UTF-8 sequence) with " ... (N bytes)" appended. Control characters need no care here:
// the line writer escapes them in every message (see format_line).
std::string net_text(std::string_view text);

// Lines one call site may write per second before RateLimit suppresses the rest.
inline constexpr std::uint32_t kRateLimitPerSecond = 100;

// Flood control for one log call site (keep it `static` at the site):
//
//   static log::RateLimit gap_limit;
//   gap_limit.log(t.log, log::Level::warn, "Sequence gap: expected {}, got {}", a, b);
//
// At most kRateLimitPerSecond lines pass in each one-second window; the rest are counted, and the
// first line of a later window is preceded by one "N similar lines suppressed" line at the same
// level. Thread-safe.
class RateLimit {
 public:
  // True when a line may be written at `now` (writing the suppressed-count line first when due).
  bool admit(spdlog::logger& logger, spdlog::level::level_enum level,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  template <typename... A>
  void log(spdlog::logger& logger, spdlog::level::level_enum level, fmt::format_string<A...> format,
           A&&... args) {
    if (logger.should_log(level) && admit(logger, level))
      logger.log(level, format, std::forward<A>(args)...);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t in_window_ = 0;
  std::uint64_t suppressed_ = 0;
};

// ---- Levels and filter directives ----

using Level = spdlog::level::level_enum;

// The level as written in the log line, right-aligned in five columns: "TRACE", "DEBUG",
// " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// "trace", "debug", "info", "warn", "error", "off" in any letter case, or a digit 0 (off) to
// 5 (trace). Nothing for any other text.
std::optional<Level> parse_level(std::string_view word);

// A directive that does not parse; what() is the reason.
class DirectiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One filter directive: events whose target begins with `target` are enabled at `level` or more
// severe. An empty target (a bare level directive) covers every target.
struct Directive {
  std::string target;
  Level level = Level::info;

  // Parses "target=level" or a bare "level" (surrounding whitespace ignored). Throws
  // DirectiveError naming the problem.
  static Directive parse(std::string_view text);
};

// A set of directives. For an event, the directive with the longest target that is a prefix of
// the event's target decides; an event no directive covers is not logged.
class Filter {
 public:
  // Adds a directive; one with the same target replaces the earlier one.
  void add(Directive directive);
  // Adds every directive of a comma-separated list (empty items are skipped). A directive that
  // does not parse is skipped and reported through `on_error(directive, reason)`.
  void add_list(std::string_view list,
                const std::function<void(std::string_view, std::string_view)>& on_error);
  // The least severe level enabled for `target`, or Level::off when nothing covers it.
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The directives of the environment variable kFilterEnvVar (unset or empty: none); each one that
// does not parse is reported on standard error as "ignoring `<directive>`: <reason>".
Filter filter_from_env();

// ---- Log file and installation ----

// An open log file, owned (move-only). Closed on destruction unless handed to install().
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(other.release()) {}
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` for writing: created if missing (mode 0600: the log may name hosts and symbols of
// the user), truncated if present, not in append mode. A symbolic link at the final component is
// refused (ELOOP) rather than followed, so a link planted in a shared directory such as /tmp
// cannot make the program truncate another file. Throws std::system_error carrying the system's
// error.
LogFile open_log_file(const std::string& path);

// Installs the file logger process-wide: every event that passes `filter` is written to `file`
// as one line, at once. Events through spdlog's default logger go through the same filter under
// kDefaultTarget. Installing again replaces the file and the filter (tests do this).
void install(LogFile file, Filter filter);
// Removes the file logger; events then go nowhere again (except to captures). For tests.
void uninstall();

// One log line, line feed included:
// "2025-03-07T14:30:05.123456Z  INFO depthscope_tui: message\n" (UTC, microseconds).
// Control characters in the message are escaped ("\n", "\x1b", ...) so that one event is always
// exactly one line and nothing in it can drive a terminal that shows the file.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

}  // namespace depthscope::log
