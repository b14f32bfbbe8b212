/*
 * Turns log calls into escaped one-line UTC records and sends them to one process-wide file
 * descriptor and to in-memory captures. A logger and its sink are created on a target's first use
 * and kept in a shared registry; the filter is turned into a level on each of them, so a disabled
 * event normally stops at the logger. Installing, uninstalling, starting or ending a capture
 * changes the registry first and then recomputes those levels. Where locks nest, the registry
 * mutex is taken before the write or capture mutex, and the logging path itself takes only those
 * inner two, one after the other.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/utf8.hpp"

namespace depthscope::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True for a code point a terminal or a line-oriented reader would act on: C0 controls, DEL,
// the C1 controls U+0080..U+009F (U+009B is a CSI on many terminals), and the bidirectional
// controls, which reorder what a viewer shows (U+202E makes the rest of a line read backwards).
bool is_control(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e ||
         cp == 0x200f || cp == 0x061c;
}

// Appends `text` with every control character written as an escape ("\n", "\r", "\t",
// "\x1b", "\u{9b}", "\u{202e}") and every byte that is not part of valid UTF-8 replaced with
// U+FFFD, so that one event stays one line of valid text and cannot drive a terminal.
template <typename Out>
void append_escaped(Out& dest, std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // `start` is the first byte not yet copied, so clean runs are copied in one go. For "a\nb" the
  // loop passes 'a', stops at the line feed with `at` = 1, copies "a", writes the two-character
  // escape and sets `start` to 2; the final append copies "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {  // printable ASCII, the common case
      ++i;
      continue;
    }
    const std::size_t at = i;
    const std::optional<char32_t> cp = core::utf8::decode(text, i);
    // The decoder has already moved `i` past a valid character, so the loop goes on without
    // copying; the character stays in the pending run.
    if (cp && !is_control(*cp)) continue;
    dest.append(text.data() + start, text.data() + at);
    if (!cp) {
      dest.append(kReplacement.data(), kReplacement.data() + kReplacement.size());
      i = at + 1;  // one replacement per stray byte, then resynchronise
    } else {
      char esc[16];
      int n = 0;
      if (*cp == '\n') {
        n = std::snprintf(esc, sizeof esc, "\\n");
      } else if (*cp == '\r') {
        n = std::snprintf(esc, sizeof esc, "\\r");
      } else if (*cp == '\t') {
        n = std::snprintf(esc, sizeof esc, "\\t");
      } else if (*cp < 0x80) {
        n = std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(*cp));
      } else {
        n = std::snprintf(esc, sizeof esc, "\\u{%02x}", static_cast<unsigned>(*cp));
      }
      dest.append(esc, esc + n);
    }
    start = i;
  }
  dest.append(text.data() + start, text.data() + text.size());
}

void append_line(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point time,
                 Level level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Integer division truncates toward zero, so one microsecond before the epoch gives secs 0 and
  // frac -1. The correction below makes that secs -1 and frac 999999, which prints as
  // 23:59:59.999999 on the last day of 1969.
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  if (frac < 0) {  // before 1970: keep the fraction positive
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 frac, level_label(level));
  append_escaped(dest, target);
  constexpr std::string_view sep = ": ";
  dest.append(sep.data(), sep.data() + sep.size());
  append_escaped(dest, message);
  dest.push_back('\n');
}

// spdlog formatter producing the log file's line format.
class LineFormatter final : public spdlog::formatter {
 public:
  // The logger's name is the target, because entry_locked() names each logger after it.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, msg.time, msg.level,
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Writes a whole buffer, retrying after signals and short writes. Errors are dropped: logging
// never fails the caller.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A signal that arrives before anything is written gives EINTR and the same bytes are tried
    // again. After a short write, say 30 of 100 bytes, the pointer moves on by 30 and the loop
    // writes the remaining 70.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

class TargetSink;

// State shared by all loggers. Methods ending in `_locked` expect the caller to hold `mutex`. The
// two other mutexes are separate so that an event being logged never waits for a logger lookup or
// a filter change that holds only `mutex`.
struct Registry {
  std::mutex mutex;  // loggers, filter, captures list changes
  // The transparent comparator lets a string_view be looked up without building a string. Entries
  // are added but never erased, which is what keeps the references returned by get() valid.
  std::map<std::string, std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<TargetSink>>,
           std::less<>>
      loggers;
  // Empty until install() and again after uninstall(); without a filter each target's file level
  // is off.
  std::optional<Filter> filter;

  std::mutex write_mutex;  // the file descriptor and writes to it
  int fd = -1;

  std::mutex capture_mutex;
  std::vector<Capture*> captures;
  // Mirrors whether `captures` is non-empty. It is atomic so that log() can skip building a
  // capture line without taking a lock.
  std::atomic<bool> capturing{false};

  void refresh_levels_locked();
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<TargetSink>>& entry_locked(
      std::string_view target);
};

Registry& registry();

// One sink per target: writes events that pass the filter to the log file and hands every event
// to the active captures.
class TargetSink final : public spdlog::sinks::sink {
 public:
  explicit TargetSink(std::string target) : target_(std::move(target)) {}

  // Least severe level written to the file (the sink's own level stays at trace: spdlog skips a
  // sink below its level, and captures must see everything).
  void set_file_level(Level level) { file_level_.store(level, std::memory_order_relaxed); }

  void log(const spdlog::details::log_msg& msg) override {
    Registry& reg = registry();
    const Level file_level = file_level_.load(std::memory_order_relaxed);
    // The level is checked again here because an active capture opens the logger to trace: with a
    // file level of warn, an info event still arrives and must reach the captures but not the
    // file. Off needs its own test, since it is the highest value of the enum and an event logged
    // at that level would pass the comparison.
    if (file_level != Level::off && msg.level >= file_level) {
      spdlog::memory_buf_t buf;
      formatter_.format(msg, buf);
      // Formatting is done before the lock, so the lock covers just the descriptor check and the
      // write. Holding it for the whole write keeps lines of different threads from mixing, and
      // keeps install() or uninstall() from closing the descriptor midway.
      std::lock_guard lock(reg.write_mutex);
      if (reg.fd >= 0) write_all(reg.fd, buf.data(), buf.size());
    }
    if (reg.capturing.load(std::memory_order_acquire)) {
      std::string line;
      // The 8 extra bytes are the five-column label, one space and ": "; escapes can still make
      // the line grow beyond this.
      line.reserve(msg.payload.size() + target_.size() + 8);
      line.append(level_label(msg.level));
      line.push_back(' ');
      append_escaped(line, target_);
      line.append(": ");
      append_escaped(line, std::string_view(msg.payload.data(), msg.payload.size()));
      // The lock is held across the record() calls because a Capture must take it to leave the
      // list, so none can be destroyed while it is being used here.
      std::lock_guard lock(reg.capture_mutex);
      for (Capture* c : reg.captures) c->record(line);
    }
  }
  // Nothing is buffered between events: log() hands each line straight to write().
  void flush() override {}
  // The line format is fixed; patterns and other formatters are ignored.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string target_;
  // Atomic because refresh_levels_locked() may change it while other threads are logging.
  std::atomic<Level> file_level_{Level::off};
  LineFormatter formatter_;
};

// Sets two levels per target: the sink's decides what goes to the file, the logger's decides what
// reaches the sink at all. With no capture they are equal, so unwanted events are dropped early;
// with one active, the logger goes to trace and the sink does the file filtering.
void Registry::refresh_levels_locked() {
  const bool capturing_now = capturing.load();
  for (auto& [target, entry] : loggers) {
    const Level file_level = filter ? filter->level_for(target) : Level::off;
    entry.second->set_file_level(file_level);
    entry.first->set_level(capturing_now ? Level::trace : file_level);
  }
}

std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<TargetSink>>& Registry::entry_locked(
    std::string_view target) {
  auto it = loggers.find(target);
  if (it != loggers.end()) return it->second;
  auto sink = std::make_shared<TargetSink>(std::string(target));
  auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
  // spdlog's default handler prints errors to standard error; an empty one keeps them off the
  // terminal.
  logger->set_error_handler([](const std::string&) {});
  // A target first used after install() gets its levels here, from the current filter and capture
  // state, since no later refresh is certain to come.
  const Level file_level = filter ? filter->level_for(target) : Level::off;
  sink->set_file_level(file_level);
  logger->set_level(capturing.load() ? Level::trace : file_level);
  return loggers.emplace(std::string(target), std::pair{std::move(logger), std::move(sink)})
      .first->second;
}

Registry& registry() {
  // Never destroyed, so loggers stay usable from threads still running during process exit.
  static Registry* reg = [] {
    // The initialiser works on `r` directly: calling registry() again before the static is
    // initialised would be undefined behaviour. Other threads making their first call wait until
    // it has finished.
    auto* r = new Registry;
    // spdlog's own default logger writes to standard output, which would scribble over the UI:
    // route it through our filter instead.
    std::lock_guard lock(r->mutex);
    spdlog::set_default_logger(r->entry_locked(kDefaultTarget).first);
    return r;
  }();
  return *reg;
}

}  // namespace

// Each call locks the registry and searches the map; the first call for a target also creates its
// logger.
spdlog::logger& get(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return *reg.entry_locked(target).first;
}

// ---- Capture ----

struct Capture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

Capture::Capture() : state_(new State) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  {
    std::lock_guard clock(reg.capture_mutex);
    reg.captures.push_back(this);
    // The flag must be set before the refresh below, which reads it to decide whether to open the
    // loggers to trace.
    reg.capturing.store(true, std::memory_order_release);
  }
  reg.refresh_levels_locked();
}

Capture::~Capture() {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    {
      std::lock_guard clock(reg.capture_mutex);
      std::erase(reg.captures, this);
      // With two captures alive, destroying one leaves the flag true and the loggers at trace;
      // only the last one to go lets the refresh bring the levels back to the filter's.
      reg.capturing.store(!reg.captures.empty(), std::memory_order_release);
    }
    reg.refresh_levels_locked();
  }
  // By now the capture is off the list, and any log() call that was walking the list has released
  // capture_mutex, so the logging path can no longer reach this state.
  delete state_;
}

void Capture::record(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(std::move(line));
  }
  // Notifying after the lock is released lets a woken wait_for() take the mutex at once.
  state_->cv.notify_all();
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

// Counts lines, not occurrences: a line holding the needle twice counts once, and an empty needle
// matches every line.
std::size_t Capture::count(std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->lines.begin(), state_->lines.end(),
                    [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

bool Capture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before the first wait, so a line recorded earlier returns true at
  // once. On timeout the result is one last test of the condition.
  return state_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
}

// ---- Network texts and flood control ----

std::string net_text(std::string_view text) {
  if (text.size() <= kNetTextLimit) return std::string(text);
  // Step back over UTF-8 continuation bytes so the cut never splits a character.
  std::size_t cut = kNetTextLimit;
  // A UTF-8 character has at most three continuation bytes, so three steps back are enough. If a
  // three-byte character starts at byte 1022, bytes 1024 and 1023 are continuations and the cut
  // moves to 1022, leaving the character out whole. The bound also stops the search in text made
  // up of stray continuation bytes.
  for (int back = 0;
       back < 3 && cut > 0 && core::utf8::is_continuation(static_cast<unsigned char>(text[cut]));
       ++back)
    --cut;
  return fmt::format("{} ... ({} bytes)", text.substr(0, cut), text.size());
}

// A window starts at the first call that comes a second or more after the previous window's start.
// With 250 calls in one window, 100 pass and 150 are counted; the first call of a later window
// reports the 150. If no further call comes, the count stays unreported.
bool RateLimit::admit(spdlog::logger& logger, Level level,
                      std::chrono::steady_clock::time_point now) {
  std::uint64_t report = 0;
  {
    std::lock_guard lock(mutex_);
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      in_window_ = 0;
      report = suppressed_;
      suppressed_ = 0;
    }
    if (in_window_ >= kRateLimitPerSecond) {
      ++suppressed_;
      return false;
    }
    ++in_window_;
  }
  // Written after `mutex_` is released, so other threads at this call site don't wait for the
  // sink. This line does not count towards the window's limit.
  if (report > 0) logger.log(level, "{} similar lines suppressed", report);
  return true;
}

// ---- Levels and directives ----

std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::err:
    case Level::critical:
      return "ERROR";
    default:
      return "  OFF";
  }
}

std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"off", Level::off},   {"error", Level::err},   {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
  };
  // The digit is an index into the table, so the order of the entries matters: "0" is off and "3"
  // is info. It cannot be cast to Level, because spdlog numbers from trace upwards.
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '5') return kWords[word[0] - '0'].second;
  for (const auto& [name, level] : kWords) {
    if (iequals(word, name)) return level;
  }
  return std::nullopt;
}

Directive Directive::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) throw DirectiveError("empty directive");
  std::string_view target;
  std::string_view level_text = text;
  // Splits at the first '='. "a = warn" gives target "a" and level "warn"; "a=b=info" leaves
  // "b=info" as the level and is rejected. Without '=' the target stays empty and the whole text
  // is the level.
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    target = trim(text.substr(0, eq));
    level_text = trim(text.substr(eq + 1));
    if (target.empty()) throw DirectiveError("missing target before `=`");
  }
  auto level = parse_level(level_text);
  if (!level) {
    throw DirectiveError(fmt::format(
        "invalid level `{}` (expected trace, debug, info, warn, error, off or 0-5)", level_text));
  }
  return Directive{std::string(target), *level};
}

// Keeping one directive per target means level_for() never has to choose between two of equal
// length.
void Filter::add(Directive directive) {
  for (auto& d : directives_) {
    if (d.target == directive.target) {
      d.level = directive.level;
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

void Filter::add_list(std::string_view list,
                      const std::function<void(std::string_view, std::string_view)>& on_error) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Without a comma, substr(0, npos) above has taken the whole rest, and the empty list ends the
    // loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (trim(item).empty()) continue;
    try {
      add(Directive::parse(item));
    } catch (const DirectiveError& e) {
      if (on_error) on_error(item, e.what());
    }
  }
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The prefix is compared as plain text, not by "::" parts: a directive for "depthscope::ibkr"
    // also covers "depthscope::ibkr_client", and wins there over one for "depthscope". A bare
    // level has an empty target, which matches everything but loses to any longer match.
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : Level::off;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Level min = level_for(target);
  return min != Level::off && level >= min && level != Level::off;
}

Filter filter_from_env() {
  Filter filter;
  if (const char* value = std::getenv(kFilterEnvVar)) {
    filter.add_list(value, [](std::string_view directive, std::string_view reason) {
      std::cerr << fmt::format("ignoring `{}`: {}\n", directive, reason);
    });
  }
  return filter;
}

// ---- Log file and installation ----

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile open_log_file(const std::string& path) {
  // The mode applies only when the file is created; an existing file keeps its own. O_CLOEXEC
  // keeps the descriptor out of programs started by exec, and O_NOCTTY keeps a terminal device
  // given as the path from becoming the controlling terminal.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    // Saved first because lstat() may overwrite errno. ELOOP can also come from a chain of links
    // in the directory part, so the message about a symbolic link is used only when lstat()
    // confirms that the path itself is one.
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw std::system_error(err, std::generic_category(),
                              "log file " + path + " is a symbolic link, which is not followed");
    throw std::system_error(err, std::generic_category());
  }
  return LogFile(fd);
}

void install(LogFile file, Filter filter) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  {
    std::lock_guard wlock(reg.write_mutex);
    if (reg.fd >= 0) ::close(reg.fd);
    // release() passes ownership to the registry; otherwise the parameter's destructor would close
    // the descriptor on return.
    reg.fd = file.release();
  }
  reg.filter = std::move(filter);
  // Must follow the filter change, because the levels are computed from it.
  reg.refresh_levels_locked();
}

void uninstall() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  {
    std::lock_guard wlock(reg.write_mutex);
    if (reg.fd >= 0) ::close(reg.fd);
    // Marks the descriptor as gone, so log() skips the write and a second uninstall() does not
    // close it again.
    reg.fd = -1;
  }
  reg.filter.reset();
  reg.refresh_levels_locked();
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  spdlog::memory_buf_t buf;
  // Uses the same writer as LineFormatter, so the result matches what the log file would hold.
  append_line(buf, time, level, target, message);
  return std::string(buf.data(), buf.size());
}

}  // namespace depthscope::log
