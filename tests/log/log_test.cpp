/*
 * Exercises the logging code from its pure functions up to a file logger installed for the whole
 * process. The first tests pass fixed times and texts to the formatter, the text shortener, the
 * rate limiter and the level and filter parsers, so their results do not depend on the clock. The
 * LogFileTest cases then install a logger on a temporary file, send events through get() and read
 * the file back, cutting off the time stamp before they compare. Capture is the second way to
 * observe events: it keeps them in memory, with or without an installed file.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "support/files.hpp"

namespace depthscope::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds the time from a calendar date counted in UTC days, so the expected strings are the same
// whatever time zone the machine uses. `us` is the microsecond part of the second.
system_clock::time_point at(int y, int mo, int d, int h, int mi, int s, long us) {
  const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  return date + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// True when `line` begins with a time stamp of the form 2025-03-07T14:30:05.123456Z and a space.
bool has_time_stamp(std::string_view line) {
  // A 'd' stands for one digit and any other character must match itself. The shape is 28
  // characters long with its closing space, which is why the file tests below use substr(28) to
  // reach the level.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // A shorter line is refused first, because the loop indexes `line` by positions of the shape.
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // Only the form is checked, not the ranges: a month of 99 would pass.
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(LogFormatTest, LineIsUtcWithMicrosecondsAndRightAlignedLevel) {
  const auto t = at(2025, 3, 7, 14, 30, 5, 123456);
  EXPECT_EQ(format_line(t, Level::info, kApp, "WebSocket relay mode: ws://x"),
            "2025-03-07T14:30:05.123456Z  INFO depthscope_tui: WebSocket relay mode: ws://x\n");
  // Labels are padded on the left to five characters so that targets line up. The level critical
  // has no label of its own and is written as ERROR.
  const std::vector<std::pair<Level, std::string>> labels = {
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"},
      {Level::warn, " WARN"},  {Level::err, "ERROR"},   {Level::critical, "ERROR"},
  };
  for (const auto& [level, label] : labels) {
    // The 42 microseconds must come out as .000042; without zero padding they would read as a much
    // larger fraction.
    EXPECT_EQ(format_line(at(1999, 12, 31, 23, 59, 59, 42), level, "t", "m"),
              "1999-12-31T23:59:59.000042Z " + label + " t: m\n");
  }
  // An empty message still leaves the colon and its space in place, so the line keeps its
  // structure.
  EXPECT_EQ(format_line(at(2024, 2, 29, 0, 0, 0, 0), Level::warn, "t", ""),
            "2024-02-29T00:00:00.000000Z  WARN t: \n");
}

TEST(LogFormatTest, ControlCharactersAndInvalidUtf8InMessageAndTargetAreMadeSafe) {
  const auto t = at(2025, 3, 7, 14, 30, 5, 0);
  const std::string prefix = "2025-03-07T14:30:05.000000Z  INFO ";
  // Control and bidi characters become visible escapes, while each byte that is not part of valid
  // UTF-8 becomes one U+FFFD: the overlong pair c0 af gives two and the surrogate ed a0 80 gives
  // three. Some literals are split because a hex escape would otherwise swallow a following letter
  // such as b. The NUL case passes its length, 8, since a plain literal would end at the NUL.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // label, message, message as written
      {"plain text and UTF-8 stay", "caf\xc3\xa9 \xe6\x97\xa5 \\n", "caf\xc3\xa9 \xe6\x97\xa5 \\n"},
      {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"escape, bell, NUL, DEL", std::string("\x1b[31m\a\0\x7f", 8), "\\x1b[31m\\x07\\x00\\x7f"},
      {"C1 controls in UTF-8 (CSI)",
       "\xc2\x9b"
       "2J \xc2\x85",
       "\\u{9b}2J \\u{85}"},
      {"a lone lead byte at the end", "x\xc2", "x\xef\xbf\xbd"},
      {"stray continuation, bad lead, overlong, surrogate",
       "a\x80"
       "b\xff"
       "c\xc0\xaf"
       "d\xed\xa0\x80",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd"
       "d\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"bidi overrides, embeddings and isolates",
       "\xe2\x80\xaa\xe2\x80\xaegpj.exe\xe2\x81\xa6\xe2\x81\xa9",
       "\\u{202a}\\u{202e}gpj.exe\\u{2066}\\u{2069}"},
      {"bidi marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"neighbours of the bidi controls stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},
  };
  for (const auto& [label, message, written] : cases) {
    EXPECT_EQ(format_line(t, Level::info, "t", message), prefix + "t: " + written + "\n") << label;
  }
  // The target goes through the same escaping, so a line break in a logger name cannot split the
  // line either.
  EXPECT_EQ(format_line(t, Level::info, "t\nx", "m"), prefix + "t\\nx: m\n");
}

TEST(LogNetTextTest, CutsLongTextsAtACharacterBoundaryAndNamesTheSize) {
  EXPECT_EQ(net_text("short"), "short");
  const std::string exact(kNetTextLimit, 'a');
  // A text of exactly the limit is still returned unchanged; the cut begins one byte later.
  EXPECT_EQ(net_text(exact), exact);
  const std::string big(1'000'000, 'b');
  // The size in brackets is that of the whole original text, not of the part that was kept.
  EXPECT_EQ(net_text(big), std::string(kNetTextLimit, 'b') + " ... (1000000 bytes)");
  // A three-byte character straddling the limit is left out whole.
  std::string straddle(kNetTextLimit - 1, 'c');
  // The three-byte character starts on the last byte that would fit and ends two bytes past the
  // limit, so the kept part is one byte shorter than the limit.
  straddle += "\xe6\x97\xa5tail";
  EXPECT_EQ(net_text(straddle), std::string(kNetTextLimit - 1, 'c') + " ... (" +
                                    std::to_string(straddle.size()) + " bytes)");
}

TEST(LogRateLimitTest, AtMostTheLimitPerSecondThenOneSuppressedCountLine) {
  Capture capture;
  auto& logger = get("depthscope::ratelimit_test");
  RateLimit limit;
  // Each call to admit() is given its time, so the test moves through the windows without
  // sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  int admitted = 0;
  // All 250 attempts carry the same time and so fall into one window; those past the limit are
  // refused without any line being logged.
  for (int i = 0; i < 250; ++i) admitted += limit.admit(logger, Level::warn, t0) ? 1 : 0;
  EXPECT_EQ(admitted, static_cast<int>(kRateLimitPerSecond));
  EXPECT_EQ(capture.count("suppressed"), 0u);

  // Still inside the same second: nothing passes and nothing is reported yet.
  EXPECT_FALSE(limit.admit(logger, Level::warn, t0 + std::chrono::milliseconds(999)));
  // The next window opens with one line naming how many were held back.
  EXPECT_TRUE(limit.admit(logger, Level::warn, t0 + std::chrono::milliseconds(1000)));
  // The limit is 100 here: 250 attempts leave 150 held back, and the refused one at 999 ms makes
  // 151.
  EXPECT_EQ(capture.count(" WARN depthscope::ratelimit_test: 151 similar lines suppressed"), 1u);
  EXPECT_TRUE(limit.admit(logger, Level::warn, t0 + std::chrono::milliseconds(1001)));
  // The count was reported when the window opened and starts again from there, so a second event
  // in the same window adds no further report.
  EXPECT_EQ(capture.count("suppressed"), 1u);

  // The logging form formats only what passes.
  RateLimit site;
  // A new RateLimit has its own count, untouched by the one above. The expected total holds as
  // long as the 150 calls stay within one window.
  for (int i = 0; i < 150; ++i) site.log(logger, Level::info, "gap {}", i);
  EXPECT_EQ(capture.count("INFO depthscope::ratelimit_test: gap "), kRateLimitPerSecond);
}

TEST(LogLevelTest, WordsInAnyCaseAndDigits) {
  // Digits run from 0 for off to 5 for trace, a higher digit letting more through. The whole word
  // must match: a trailing space, a leading zero or the longer word "warning" gives no level.
  const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
      {"trace", Level::trace}, {"DEBUG", Level::debug},   {"Info", Level::info},
      {"wArN", Level::warn},   {"error", Level::err},     {"OFF", Level::off},
      {"0", Level::off},       {"1", Level::err},         {"2", Level::warn},
      {"3", Level::info},      {"4", Level::debug},       {"5", Level::trace},
      {"6", std::nullopt},     {"verbose", std::nullopt}, {"warning", std::nullopt},
      {"", std::nullopt},      {"info ", std::nullopt},   {"05", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(parse_level(word), want) << word;
}

TEST(LogDirectiveTest, ParsesTargetLevelAndBareLevel) {
  // Spaces at both ends and around the equals sign are dropped by the directive parser;
  // parse_level itself accepts none.
  const auto d = Directive::parse(" depthscope::ws_client = DEBUG ");
  EXPECT_EQ(d.target, "depthscope::ws_client");
  EXPECT_EQ(d.level, Level::debug);
  // A lone level has an empty target, which is a prefix of every target and so acts as the
  // default.
  const auto bare = Directive::parse("warn");
  EXPECT_EQ(bare.target, "");
  EXPECT_EQ(bare.level, Level::warn);
  // A lone word must be a level. A target without a level is an error rather than a request for
  // everything from that target.
  for (const char* bad : {"", "  ", "=info", "depthscope=verbose", "verbose",
                          "depthscope=", "depthscope::ws_client"}) {
    EXPECT_THROW(Directive::parse(bad), DirectiveError) << bad;
  }
  try {
    // The loop above has shown that this text throws; here the message must also quote the word
    // that was not understood.
    Directive::parse("depthscope=verbose");
  } catch (const DirectiveError& e) {
    EXPECT_NE(std::string(e.what()).find("verbose"), std::string::npos) << e.what();
  }
}

TEST(LogFilterTest, LongestMatchingTargetPrefixDecides) {
  Filter f;
  f.add(Directive::parse("error"));
  f.add(Directive::parse("depthscope=info"));
  // This prefix ends in the middle of a name, so it covers ws_other and ws_client alike, and the
  // longer directive below overrides it for ws_client.
  f.add(Directive::parse("depthscope::ws=trace"));
  f.add(Directive::parse("depthscope::ws_client=warn"));
  struct Case {
    std::string target;
    Level want;
  };
  const std::vector<Case> cases = {
      {"depthscope_tui", Level::info},  // a plain text prefix, not a path segment
      {"depthscope::luld", Level::info},
      {"depthscope::ws_client", Level::warn},
      {"depthscope::ws_other", Level::trace},
      {"hyper::client", Level::err},  // only the bare level covers it
      {"", Level::err},
  };
  // For depthscope::ws_client all four directives match, and the longest one gives warn. The order
  // in which they were added plays no part.
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.want) << c.target;
  EXPECT_TRUE(f.enabled("depthscope_tui", Level::warn));
  EXPECT_FALSE(f.enabled("depthscope_tui", Level::debug));
  EXPECT_TRUE(f.enabled("depthscope::ws_other", Level::trace));

  Filter none;
  none.add(Directive::parse("depthscope=debug"));
  // Without a bare level there is no default, so a target that no prefix covers is off, even for
  // errors.
  EXPECT_EQ(none.level_for("other"), Level::off);
  EXPECT_FALSE(none.enabled("other", Level::err));
  // A longer prefix can also silence part of what a shorter one enables.
  none.add(Directive::parse("depthscope::luld=off"));
  EXPECT_FALSE(none.enabled("depthscope::luld", Level::err));
}

TEST(LogFilterTest, SameTargetAddedLaterReplacesTheEarlierDirective) {
  Filter f;
  f.add_list("depthscope=trace", nullptr);
  f.add(Directive::parse("depthscope=warn"));
  EXPECT_EQ(f.level_for("depthscope_tui"), Level::warn);
  // The earlier entry is replaced, not shadowed: one directive remains for the target.
  EXPECT_EQ(f.directives().size(), 1u);
}

TEST(LogFilterTest, ListSkipsAndReportsDirectivesThatDoNotParse) {
  Filter f;
  std::vector<std::string> errors;
  // Of the six entries, the empty and the blank one are passed over silently, two parse and two
  // are reported. A bad entry does not stop the ones after it, as b=2 shows.
  f.add_list(" a=debug,,bogus=loud, ,b=2,=x", [&](std::string_view d, std::string_view reason) {
    errors.push_back(std::string(d) + " | " + std::string(reason));
  });
  EXPECT_EQ(f.level_for("a"), Level::debug);
  EXPECT_EQ(f.level_for("b"), Level::warn);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 tests for a prefix, so the wording of the reason stays free.
  EXPECT_EQ(errors[0].rfind("bogus=loud | ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("=x | ", 0), 0u) << errors[1];
}

TEST(LogFilterTest, EnvironmentDirectivesWithErrorsOnStandardError) {
  ::setenv(kFilterEnvVar, "depthscope::luld=trace,nonsense=xyz", 1);
  ::testing::internal::CaptureStderr();
  // The filter is built while standard error is captured, because the complaints are written
  // during this call.
  const Filter f = filter_from_env();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(kFilterEnvVar);
  EXPECT_EQ(f.level_for("depthscope::luld"), Level::trace);
  EXPECT_EQ(err.rfind("ignoring `nonsense=xyz`: ", 0), 0u) << err;
  // One bad directive gives exactly one line, and the valid one beside it gives none.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  EXPECT_TRUE(filter_from_env().directives().empty());  // unset
  ::setenv(kFilterEnvVar, "", 1);
  EXPECT_TRUE(filter_from_env().directives().empty());
  ::unsetenv(kFilterEnvVar);
}

// Installs the file logger on a temporary file for one test.
class LogFileTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the logger has let go of the file before tmp_ ends,
  // and the next test starts without an installed logger.
  void TearDown() override { uninstall(); }

  // Opens path_ anew on each call, which empties it. Parse errors have no receiver here, so pass
  // only directives that parse.
  void install_with(const std::string& directives) {
    Filter f;
    f.add_list(directives, nullptr);
    install(open_log_file(path_.string()), std::move(f));
  }

  std::vector<std::string> file_lines() const { return depthscope::testing::read_lines(path_); }

  depthscope::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration, and both paths are
  // derived from it.
  const fs::path dir_ = tmp_.path(), path_ = dir_ / "test.log";
};

TEST_F(LogFileTest, EventsThatPassTheFilterAreWrittenAtOnceInTheLineFormat) {
  install_with("depthscope=info,mylib=debug");
  get(kApp).info("WebSocket relay mode: {}", "ws://127.0.0.1:1/api/ws/l2");
  get(kWsClient).debug("dropped: below info");
  get(kWsClient).warn("reconnecting in {}s", 5);
  get("mylib::pool").debug("library event");
  get("otherlib").error("no directive covers this");
  get(kLuld).error("read failed");

  // No flush or uninstall: every line is in the file as soon as the call returns.
  const auto lines = file_lines();
  // Six events are sent and four arrive: the debug event is below info, and otherlib is covered by
  // no directive.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_TRUE(has_time_stamp(l)) << l;
  EXPECT_EQ(lines[0].substr(28),
            " INFO depthscope_tui: WebSocket relay mode: ws://127.0.0.1:1/api/ws/l2");
  EXPECT_EQ(lines[1].substr(28), " WARN depthscope::ws_client: reconnecting in 5s");
  EXPECT_EQ(lines[2].substr(28), "DEBUG mylib::pool: library event");
  EXPECT_EQ(lines[3].substr(28), "ERROR depthscope::luld: read failed");

  // The time stamp is the current UTC time.
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r gives the broken-down time in UTC, with tm_year counted from 1900. Only the year is
  // compared.
  gmtime_r(&t, &tm);
  EXPECT_EQ(lines[0].substr(0, 4), std::to_string(tm.tm_year + 1900));
}

TEST_F(LogFileTest, OpeningTruncatesAndReportsTheSystemError) {
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the log file is opened.
  std::ofstream(path_) << "old content\n";
  install_with("info");
  // Checked before any event is logged: opening alone empties the file and writes no header.
  EXPECT_TRUE(file_lines().empty());
  get(kApp).info("new");
  EXPECT_EQ(file_lines().size(), 1u);

  try {
    open_log_file((dir_ / "missing" / "x.log").string());
    FAIL() << "opened a file in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // The message is the bare system text, without a path or a prefix.
    EXPECT_STREQ(e.what(), std::strerror(ENOENT));
  }
}

TEST_F(LogFileTest, NewFileIsPrivateAndASymlinkIsRefusedWithItsTargetUntouched) {
  ::unlink(path_.c_str());
  // With a mask of 0 the system removes no permission bits, so the mode seen below is the one
  // asked for at creation. The mask belongs to the whole process and is put back right after.
  const mode_t old_mask = ::umask(0);  // the mode must not depend on a permissive umask
  { LogFile f = open_log_file(path_.string()); }
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A link planted at the path (the default path is in the shared /tmp) must not make the
  // program truncate the file it points to, nor create a file where a dangling one points.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  const fs::path link = dir_ / "link.log";
  fs::create_symlink(victim, link);
  const fs::path dangling = dir_ / "dangling.log";
  fs::create_symlink(dir_ / "nowhere", dangling);
  // Both kinds of link are tried because they fail differently if followed: the first would empty
  // an existing file, the second would create a new one.
  for (const auto& p : {link, dangling}) {
    try {
      open_log_file(p.string());
      FAIL() << "followed the symbolic link " << p;
    } catch (const std::system_error& e) {
      // ELOOP tells a refused link apart from other failures, such as a missing file for the
      // dangling link.
      EXPECT_EQ(e.code().value(), ELOOP);
      EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(LogFileTest, ControlCharactersAreEscapedSoOneEventIsOneLine) {
  install_with("info");
  // A relay text that tries to forge a second log line and drive the terminal that shows the log.
  get(kWsClient).info("status: {}", "ok\n2025-01-01T00:00:00.000000Z ERROR forged\x1b[2J\a");
  const auto lines = file_lines();
  // Had the line break been written raw, the forged text would stand as a second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(28),
            " INFO depthscope::ws_client: status: ok\\n2025-01-01T00:00:00.000000Z ERROR "
            "forged\\x1b[2J\\x07");
}

TEST_F(LogFileTest, SpdlogDefaultLoggerIsRoutedThroughTheFilter) {
  // Events sent through spdlog's own functions carry kDefaultTarget as their target, so a
  // directive can address them like any other.
  install_with(std::string(kDefaultTarget) + "=info");
  ::testing::internal::CaptureStdout();
  spdlog::info("from a library {}", 1);
  // spdlog's stock default logger prints to standard output, which would disturb a terminal UI;
  // nothing may arrive there once the file logger is installed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(28), " INFO spdlog: from a library 1");
}

TEST_F(LogFileTest, ConcurrentEventsAreWholeLines) {
  install_with("depthscope=trace");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Odd threads share one logger and even threads the other, so calls meet both within a
      // logger and between two loggers on one file.
      auto& lg = get(t % 2 ? kWsClient : kQuicClient);
      for (int i = 0; i < kEach; ++i) lg.info("thread {} event {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<std::string> want, got;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      want.push_back(fmt::format(" INFO depthscope::{}_client: thread {} event {} {}",
                                 t % 2 ? "ws" : "quic", t, i, std::string(200, 'x')));
    }
  }
  for (const auto& l : lines) {
    ASSERT_TRUE(has_time_stamp(l)) << l;
    got.push_back(l.substr(28));
  }
  // The order between threads is not fixed, so both lists are sorted and compared as a whole. A
  // lost, doubled or mixed line would make them differ.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(LogFileTest, CaptureSeesEveryEventWhateverTheFilter) {
  install_with("depthscope=warn");
  {
    // Lives in its own block because its end is part of the test: the levels checked further down
    // depend on it being gone.
    Capture cap;
    get(kIbkr).trace("t {}", 1);
    get(kTui).debug("d");
    get("anything").info("i");
    // Captured lines have the level label with its padding and the target, but no time stamp, so
    // they can be compared exactly.
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"TRACE depthscope::ibkr: t 1", "DEBUG depthscope::tui: d",
                                        " INFO anything: i"}));
    EXPECT_TRUE(cap.contains("tui: d"));
    EXPECT_EQ(cap.count("depthscope::"), 2u);
  }
  EXPECT_TRUE(file_lines().empty());  // the filter still applies to the file
  // After the capture ends, loggers return to the filter's levels.
  get(kIbkr).info("quiet");
  get(kIbkr).warn("loud");
  // Only the warning is there: info is again below the level for this target.
  ASSERT_EQ(file_lines().size(), 1u);
}

TEST(LogCaptureTest, WorksWithoutAFileAndWaitsForEventsFromOtherThreads) {
  Capture cap;
  std::thread th([] { get(kLuld).info("LULD connected"); });
  // Called before the join, so the event may still be to come. The 30 seconds are only an upper
  // limit; the wait ends when the text appears.
  EXPECT_TRUE(cap.wait_for("LULD connected", std::chrono::seconds(30)));
  th.join();
  // A text that does not appear gives false once the time is up, not an error.
  EXPECT_FALSE(cap.wait_for("never logged", std::chrono::milliseconds(1)));
  EXPECT_EQ(cap.count(" INFO depthscope::luld: LULD connected"), 1u);
}

}  // namespace
}  // namespace depthscope::log
