// Start-up of the real program: command line, saved settings, log file and filter, mode line and
// exit statuses. Every run points the program at loopback addresses on closed ports only, with
// HOME in a temporary directory and the log file there too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "process/process_helpers.hpp"
#include "relay-sim/relay_sim.hpp"

namespace {

namespace fs = std::filesystem;
using ds_test::RunOptions;
using ds_test::RunResult;

// Checks the start-up of the program by running the built binary and looking at what it leaves
// behind. A command line comes from loopback_args or is spelled out in the test, run adds a
// controlled environment, and the checks then read the exit status, standard output, standard
// error and the log, whose first line mode_line takes apart. GoogleTest builds a new fixture for
// each test, so settings and logs do not pass from one test to another. Runs within one test do
// share the directory, so their order and any clean-up between them matter.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : port_(ds_test::closed_port()), other_port_(ds_test::closed_port()) {}

  fs::path home() const { return tmp_.path(); }
  fs::path log_path() const { return tmp_.path() / "ds.log"; }
  // Tests that use saved settings write this file before the run; the program has to arrive at the
  // same path from HOME by itself.
  fs::path settings_path() const {
    return home() / ".config" / "brindlebay" / "depthscope-tui.json";
  }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2"; }
  std::string quic_url() const { return "quic://127.0.0.1:" + std::to_string(port_); }

  // Loopback addresses for every endpoint and the temporary log file, then `extra`; an option of
  // `extra` given with its value as the next argument replaces the loopback default.
  std::vector<std::string> loopback_args(std::vector<std::string> extra) const {
    // A vector of pairs keeps a fixed argument order and lets a value be replaced in place, so an
    // overridden option reaches the program once instead of twice.
    std::vector<std::pair<std::string, std::string>> base = {
        {"--host", "127.0.0.1"},
        {"--port", std::to_string(port_)},
        {"--remote", ws_url()},
        {"--luld-ws-url", "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/luld"},
        {"--quic-url", quic_url()},
        {"--log-file", log_path().string()},
    };
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < extra.size(); ++i) {
      auto it = std::find_if(base.begin(), base.end(),
                             [&](const auto& b) { return b.first == extra[i]; });
      // Without the bound on i + 1, an option given last with no value would read past the end of
      // `extra`. It goes to `rest` instead. The joined form, such as "--port=1", matches no name
      // here and lands in `rest` too.
      if (it != base.end() && i + 1 < extra.size()) {
        it->second = extra[++i];
      } else {
        rest.push_back(extra[i]);
      }
    }
    std::vector<std::string> args;
    for (const auto& [name, value] : base) {
      args.push_back(name);
      args.push_back(value);
    }
    // `rest` comes last so that an option lacking its value stays the final argument; followed by
    // a base option, it could take that option's name for its value.
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  // Runs the program with HOME in the temporary directory, no TERM and no filter variable
  // unless `env` says otherwise.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
    // try_emplace leaves an existing key alone, so the caller's entry wins even when it is
    // nullopt. That is how a test asks for a run without HOME. `options` is a copy, so the
    // caller's map does not change.
    options.env.try_emplace("HOME", home().string());
    options.env.try_emplace("TERM", std::nullopt);
    options.env.try_emplace("DEPTHSCOPE_LOG", std::nullopt);
    return ds_test::run_program(DS_TUI_BINARY, args, options);
  }

  // The mode line, if the log's first line is an INFO line of the entry point.
  std::optional<std::string> mode_line() const {
    // The log is read anew on each call, so the result describes the latest run. A missing mode
    // line gives nullopt, which compares unequal to any expected text and so fails the check
    // without a dereference.
    const auto lines = ds_test::read_lines(log_path());
    if (lines.empty()) return std::nullopt;
    // 2025-03-07T14:30:05.123456Z  INFO depthscope_tui: <message>
    constexpr std::string_view kStamp = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    constexpr std::string_view kHead = "  INFO depthscope_tui: ";
    const std::string& line = lines.front();
    // The stamp has 27 characters and the head 23, so the message starts at index 50. This test
    // has to come before the loop, which indexes the line unchecked. A line of exactly 50
    // characters yields an empty message, not nullopt.
    if (line.size() < kStamp.size() + kHead.size()) return std::nullopt;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
      // A 'd' in the pattern accepts any digit and every other character must match itself, such
      // as the 'T' at index 10. The shape is checked, not the ranges: month 99 would pass.
      const bool ok = kStamp[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kStamp[i];
      if (!ok) return std::nullopt;
    }
    if (line.compare(kStamp.size(), kHead.size(), kHead) != 0) return std::nullopt;
    return line.substr(kStamp.size() + kHead.size());
  }

  ds_test::TempDir tmp_;
  int port_;
  // Goes into saved settings files, while port_ goes on the command line, so the port in the mode
  // line tells which source was used.
  int other_port_;
};

TEST_F(StartupTest, HelpShowsTheAboutTextAndEveryOptionWithItsDefault) {
  const auto r = run(loopback_args({"--help"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match at the very start and nowhere else, which makes it a "starts
  // with" test; the other tests use the same form.
  EXPECT_EQ(r.out.rfind("Level II market depth viewer\n", 0), 0u) << r.out;
  // Where a default contains a host, the expected text leaves the host out: "IBKR host [default: "
  // stops before it and ":30083/api/ws/l2]" begins after it. A different default host therefore
  // does not break the test, but a different port or path does.
  for (const char* text : {"Usage: depthscope-tui [OPTIONS] [SYMBOL]",
                           "SYMBOL",
                           "Stock symbol (e.g. ABAT)",
                           "--host HOST",
                           "IBKR host [default: ",
                           "--port PORT",
                           "IBKR port [default: 30401]",
                           "--client-id CLIENT_ID",
                           "IBKR client ID [default: 1100]",
                           "--ibkr-rows IBKR_ROWS",
                           "[default: 10]",
                           "--depth DEPTH",
                           "[default: 15]",
                           "--luld-ws-url LULD_WS_URL",
                           ":30083/api/ws/luld]",
                           "--luld-enabled",
                           "--chart",
                           "--remote REMOTE",
                           ":30083/api/ws/l2]",
                           "--api-key API_KEY",
                           "--direct",
                           "--quic-url QUIC_URL",
                           ":4433]",
                           "--protocol PROTOCOL",
                           R"("direct" (IBKR) [default: ws])",
                           "--log-level LOG_LEVEL",
                           "[default: info]",
                           "--log-file LOG_FILE",
                           "[default: /tmp/depthscope-tui.log]",
                           "-h, --help"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  // The command line did name a log file, so its absence shows that help is answered before the
  // log is opened.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(StartupTest, UsageErrorsExitWithStatusTwoBeforeAnythingElse) {
  // Each entry breaks a different rule. "--luld-enabled" takes no value, so "false" becomes a
  // second positional argument, just as "TSLA" does. "--client-id -5" is refused as two arguments,
  // although ModeLineNamesTheTransport expects "--client-id=-5" to work. "AB\xff" is not valid
  // UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"ABAT", "--port", "65536"},
      {"ABAT", "--port", "-1"},
      {"ABAT", "--client-id", "-5"},
      {"ABAT", "--depth", "lots"},
      {"ABAT", "--no-such-option"},
      {"ABAT", "TSLA"},
      {"ABAT", "--luld-enabled", "false"},
      {"ABAT", "--log-level"},
      {"--direct", "-5"},
      {"AB\xff", "--chart"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    const auto r = run(loopback_args(extra));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: depthscope-tui [OPTIONS] [SYMBOL]"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(log_path()));
  }
}

TEST_F(StartupTest, MissingSymbolIsAnErrorWithStatusOne) {
  // The endpoints are all given and just the symbol is absent. This counts as a run-time error
  // with status 1, unlike the parse errors above with status 2, and it too comes before the log
  // file is created.
  const auto r = run(loopback_args({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Symbol is required. Usage: depthscope-tui ABAT\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(StartupTest, DumpPrintsTheBundledSampleAndRefusesWhatIsNoRecording) {
  // The samples (the one the demo plays and the version 1 one) stay readable by this build;
  // --dump needs no symbol, no terminal and no log file.
  for (const char* sample : {"abat-live.dsr", "abat-relay-sim.dsr"}) {
    SCOPED_TRACE(sample);
    const auto r = run({"--replay", std::string(DS_SOURCE_DIR) + "/samples/" + sample, "--dump",
                        "--log-file", log_path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("{\"t\":", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("\"kind\":\"session\",\"symbol\":\"ABAT\""), std::string::npos);
    // A dump that stopped after the session line would pass the checks above, so the number of
    // lines is tested as well.
    EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 1000);
    EXPECT_FALSE(fs::exists(log_path()));
  }

  // This is a regular file, so it gets past the file type check, which has its own message, and is
  // refused for its content.
  ds_test::write_file(home() / "notes.txt", "not a recording\n");
  for (const bool dump : {true, false}) {
    std::vector<std::string> args = {"--replay", (home() / "notes.txt").string(), "--log-file",
                                     log_path().string()};
    if (dump) args.push_back("--dump");
    const auto bad = run(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Error: "), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("not a depthscope recording"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

TEST_F(StartupTest, ReplayOfWhatIsNotARegularFileEndsBeforeTheUi) {
  const fs::path fifo = home() / "feed.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fifo_with_writer = home() / "written.fifo";
  ASSERT_EQ(::mkfifo(fifo_with_writer.c_str(), 0600), 0);
  // O_RDWR on a FIFO neither waits nor needs a reader: the FIFO has a writer from here on.
  const int writer = ::open(fifo_with_writer.c_str(), O_RDWR | O_CLOEXEC);
  // The descriptor stays open until both loops are done; closing it earlier would leave the second
  // FIFO without a writer and make it the same case as the first.
  ASSERT_GE(writer, 0);
  const fs::path zeros = home() / "zeros.dsr";
  fs::create_symlink("/dev/zero", zeros);
  // Each path would cause different trouble if it were simply opened and read: the FIFO without a
  // writer blocks in open, the one with a writer blocks in read, /dev/zero supplies data without
  // end, and a directory cannot be read as a file.
  for (const fs::path& path : {fifo, fifo_with_writer, zeros, home()}) {
    for (const bool dump : {true, false}) {
      SCOPED_TRACE(path.string() + (dump ? " --dump" : ""));
      std::vector<std::string> args = {"--replay", path.string(), "--log-file",
                                       log_path().string()};
      if (dump) args.push_back("--dump");
      const auto r = run(args);
      EXPECT_EQ(r.status, 1);
      // The message has to show the path as it was given, so for zeros.dsr it names the link and
      // not /dev/zero.
      EXPECT_EQ(r.err, "Error: " + path.string() + " is not a regular file\n");
      EXPECT_EQ(r.out, "");
    }
  }
  ::close(writer);
}

TEST_F(StartupTest, LogFileInAMissingDirectoryEndsWithTheSystemError) {
  // The directory "no" is not created, so opening the log fails with ENOENT. The pair given here
  // replaces the default log path in loopback_args.
  const auto r = run(loopback_args({"ABAT", "--log-file", (home() / "no" / "dir.log").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: ") + std::strerror(ENOENT) + "\n");
}

TEST_F(StartupTest, UnknownLevelFailsAfterTheLogFileWasTruncated) {
  // Old content is needed to tell truncation from a file left alone: a size of 0 afterwards shows
  // that the log was opened and emptied before the level was rejected.
  ds_test::write_file(log_path(), "a previous run\n");
  const auto r = run(loopback_args({"ABAT", "--log-level", "verbose"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("verbose"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(log_path()));
  EXPECT_EQ(fs::file_size(log_path()), 0u);
}

TEST_F(StartupTest, ModeLineNamesTheTransport) {
  const std::string direct = "Direct IBKR mode: 127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  };
  // Protocol names are case-sensitive, and an unknown one falls back to WebSocket, so "QUIC" and
  // "carrier-pigeon" give the same line as "ws". "--direct" wins over "--protocol quic". Level
  // names, in contrast, are accepted in upper case.
  const std::vector<Case> cases = {
      {{"abat"}, "WebSocket relay mode: " + ws_url()},
      {{"abat", "--protocol", "ws"}, "WebSocket relay mode: " + ws_url()},
      {{"abat", "--protocol", "quic"}, "QUIC relay mode: " + quic_url()},
      {{"abat", "--protocol", "QUIC"}, "WebSocket relay mode: " + ws_url()},
      {{"abat", "--protocol", "carrier-pigeon"}, "WebSocket relay mode: " + ws_url()},
      {{"abat", "--log-level", "DEBUG"}, "WebSocket relay mode: " + ws_url()},
      {{"abat", "--direct", "--protocol", "quic"}, direct + " (client_id=1100)"},
      {{"abat", "--protocol", "direct", "--client-id=-5"}, direct + " (client_id=-5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The session may end either way; only the log matters here.
    const auto r = run(loopback_args(c.extra));
    EXPECT_EQ(mode_line(), c.line) << "status " << r.status << ", stderr: " << r.err;
  }
}

TEST_F(StartupTest, LevelAndFilterVariableDecideWhatIsLogged) {
  struct Case {
    const char* label;
    std::vector<std::string> extra;
    std::optional<std::string> filter;
    bool mode_line_logged;
  };
  // The level option applies to the target `depthscope`, which also covers `depthscope_tui` as a
  // prefix. A variable entry for exactly `depthscope` is therefore replaced by the default level
  // info and the mode line appears, while the longer `depthscope_tui=off` is more specific and
  // hides it.
  const std::vector<Case> cases = {
      {"level warn hides INFO", {"--log-level", "warn"}, std::nullopt, false},
      {"digit level", {"--log-level", "3"}, std::nullopt, true},
      {"longer target prefix wins", {}, "depthscope_tui=off", false},
      {"level option replaces the same target", {}, "depthscope=error", true},
      {"bad directive skipped", {}, "bogus=loud", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto extra = c.extra;
    extra.insert(extra.begin(), "ABAT");
    RunOptions options;
    options.env["DEPTHSCOPE_LOG"] = c.filter;
    const auto r = run(loopback_args(extra), options);
    ASSERT_TRUE(fs::exists(log_path()));
    EXPECT_EQ(mode_line().has_value(), c.mode_line_logged);
    if (c.mode_line_logged) {
      EXPECT_EQ(mode_line(), "WebSocket relay mode: " + ws_url());
    } else {
      // mode_line looks at the first line alone, so the whole log is searched to be sure the
      // message does not turn up further down.
      for (const auto& l : ds_test::read_lines(log_path()))
        EXPECT_EQ(l.find("relay mode"), std::string::npos) << l;
    }
    // A bad directive is reported on standard error and the run goes on with the remaining filter,
    // which is why this case still expects a mode line.
    if (c.filter == std::optional<std::string>("bogus=loud")) {
      EXPECT_NE(r.err.find("ignoring `bogus=loud`: "), std::string::npos) << r.err;
    }
  }
}

TEST_F(StartupTest, EachRunStartsAnEmptyLog) {
  run(loopback_args({"ABAT", "--protocol", "quic"}));
  // This has to hold before the second run, since finding no QUIC line later proves nothing unless
  // the first run wrote one.
  ASSERT_EQ(mode_line(), "QUIC relay mode: " + quic_url());
  run(loopback_args({"ABAT"}));
  EXPECT_EQ(mode_line(), "WebSocket relay mode: " + ws_url());
  for (const auto& l : ds_test::read_lines(log_path()))
    EXPECT_EQ(l.find("QUIC relay mode"), std::string::npos) << l;
}

TEST_F(StartupTest, SavedSettingsOverrideTheCommandLine) {
  const std::string p = std::to_string(port_), q = std::to_string(other_port_);
  struct Case {
    const char* label;
    std::string file;
    std::string host_port;  // as the direct mode line shows them
  };
  const std::vector<Case> cases = {
      {"port from the file", R"({"port": )" + q + "}", "127.0.0.2:" + q},
      {"host from the file", R"({"host": "127.0.0.1", "port": null, "api_key": null})",
       "127.0.0.1:" + p},
      {"null members change nothing", R"({"host": null, "port": null, "api_key": null})",
       "127.0.0.2:" + p},
      {"other members ignored", R"({"theme": "dark", "port": )" + q + "}", "127.0.0.2:" + q},
      {"port as text ignores the whole file", R"({"host": "127.0.0.1", "port": ")" + q + "\"}",
       "127.0.0.2:" + p},
      {"array form", R"(["127.0.0.1", )" + q + ", null]", "127.0.0.1:" + q},
      {"member twice ignores the whole file", R"({"host": "127.0.0.1", "port": 1, "port": 2})",
       "127.0.0.2:" + p},
      {"malformed", R"({"port": )" + q, "127.0.0.2:" + p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each pass overwrites the file of the pass before, and the run below starts a new log, so the
    // cases do not affect each other.
    ds_test::write_file(settings_path(), c.file);
    run(loopback_args({"ABAT", "--direct", "--host", "127.0.0.2"}));
    EXPECT_EQ(mode_line(), "Direct IBKR mode: " + c.host_port + " (client_id=1100)");
  }
}

TEST_F(StartupTest, EmptyHomeReadsSettingsRelativeToTheWorkingDirectory) {
  const std::string q = std::to_string(other_port_);
  ds_test::write_file(home() / ".config" / "brindlebay" / "depthscope-tui.json",
                      R"({"host": "127.0.0.1", "port": )" + q + "}");
  RunOptions options;
  options.env["HOME"] = "";
  // With HOME empty, the settings path becomes the relative
  // .config/brindlebay/depthscope-tui.json, which exists under this working directory.
  options.cwd = home().string();
  run(loopback_args({"ABAT", "--direct", "--host", "127.0.0.2"}), options);
  EXPECT_EQ(mode_line(), "Direct IBKR mode: 127.0.0.1:" + q + " (client_id=1100)");

  // Without HOME nothing is read.
  RunOptions no_home;
  no_home.env["HOME"] = std::nullopt;
  no_home.cwd = home().string();
  run(loopback_args({"ABAT", "--direct", "--host", "127.0.0.2"}), no_home);
  EXPECT_EQ(mode_line(),
            "Direct IBKR mode: 127.0.0.2:" + std::to_string(port_) + " (client_id=1100)");
}

TEST_F(StartupTest, LogFileAtASymbolicLinkIsRefusedAndTheTargetKept) {
  struct Case {
    const char* label;
    bool target_exists;
  };
  for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.label);
    const fs::path target = home() / "precious.txt";
    // Both removals are needed for the second pass: without the target the new link dangles, and
    // create_symlink fails if the old link is still there. fs::remove on a link deletes the link
    // itself, and a path that does not exist is not an error.
    fs::remove(target);
    fs::remove(log_path());
    if (c.target_exists) ds_test::write_file(target, "precious\n");
    fs::create_symlink(target, log_path());
    const auto r = run(loopback_args({"ABAT", "--protocol", "quic"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // ELOOP is what open reports when it is told not to follow links and the path is one. The
    // dangling link must give the same error; following it would create the target, which is
    // checked below.
    EXPECT_NE(r.err.find(std::strerror(ELOOP)), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(log_path()));
    if (c.target_exists) {
      EXPECT_EQ(ds_test::read_lines(target), std::vector<std::string>{"precious"});
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(StartupTest, NewLogFileIsReadableByItsOwnerOnly) {
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  // The child inherits the umask, and 0 masks nothing, so the mode found below is the one the
  // program asked for. The old value is restored before the first ASSERT, which could leave the
  // test early.
  const auto r = run(loopback_args({"ABAT", "--protocol", "quic"}));
  ::umask(old_umask);
  ASSERT_TRUE(mode_line()) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits besides the permissions,
  // so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The key may be given in the relay URLs (the help text suggests it) and with --api-key; no log
// line may show it, in clear or percent-encoded.
constexpr std::string_view kKey = "Zq7s3cr/t+k";
// The same key as kKey with '/' written as %2F and '+' as %2B.
constexpr std::string_view kKeyInUrl = "Zq7s3cr%2Ft%2Bk";

// Looks for two pieces of the key that percent-encoding leaves unchanged, so one search covers
// both spellings as well as a partly shown key. An empty log fails, because it would otherwise
// pass without anything being checked. That ASSERT returns from this helper, not from the calling
// test.
void expect_no_key(const std::vector<std::string>& lines) {
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Zq7"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
  }
}

TEST_F(StartupTest, ModeLineMasksTheKeyInTheUrl) {
  const std::string key = "?api_key=" + std::string(kKeyInUrl);
  struct Case {
    std::vector<std::string> extra;
    std::string line;
  };
  // Just the value of api_key is masked, up to the next '&' or the end: in the last case x=1 and
  // y=2 stay readable on either side of the stars.
  const std::vector<Case> cases = {
      {{"--remote", ws_url() + key}, "WebSocket relay mode: " + ws_url() + "?api_key=***"},
      {{"--quic-url", quic_url() + key, "--protocol", "quic"},
       "QUIC relay mode: " + quic_url() + "?api_key=***"},
      {{"--remote", ws_url() + "?x=1&api_key=" + std::string(kKeyInUrl) + "&y=2"},
       "WebSocket relay mode: " + ws_url() + "?x=1&api_key=***&y=2"},
  };
  std::optional<std::string> ws_error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto extra = c.extra;
    extra.insert(extra.end(), {"ABAT", "--api-key", std::string(kKey), "--log-level", "trace"});
    const auto r = run(loopback_args(extra));
    EXPECT_EQ(mode_line(), c.line) << r.err;
    expect_no_key(ds_test::read_lines(log_path()));
    // The standard error of the first case becomes the reference for the QUIC case, so a WebSocket
    // case has to stay first in the list; otherwise the QUIC output would be compared with itself.
    if (!ws_error) ws_error = r.err;
    if (c.line.starts_with("QUIC")) {
      // A QUIC session starts like a WebSocket one and, without a terminal, ends the same way.
      EXPECT_EQ(r.err, *ws_error);
      EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
    }
  }
}

TEST_F(StartupTest, KeyNeverReachesTheLogOfAWholeSession) {
  using depthscope::relay_sim::Endpoint;
  using depthscope::relay_sim::Stats;
  depthscope::relay_sim::Options sim_options;
  sim_options.rate = 200;
  sim_options.luld_interval = std::chrono::milliseconds(100);
  // The relay first refuses the key, so that the failed connection attempts, which name their
  // URL, are logged too; then it takes it.
  sim_options.api_key = "another key";
  depthscope::relay_sim::RelaySim sim(sim_options);
  const std::string key = "?api_key=" + std::string(kKeyInUrl);

  RunOptions options;
  // TerminalRun is used directly here, without run and its default variables, so the environment
  // the session needs is set in full.
  options.env["HOME"] = home().string();
  options.env["TERM"] = "xterm-256color";
  options.env["LANG"] = "C.UTF-8";
  options.env["DEPTHSCOPE_LOG"] = "trace";  // every target, libraries included
  const std::vector<std::string> args = {"ABAT",
                                         "--remote",
                                         sim.url(Endpoint::L2) + key,
                                         "--luld-ws-url",
                                         sim.url(Endpoint::Luld) + key,
                                         "--quic-url",
                                         quic_url() + key,
                                         "--api-key",
                                         std::string(kKey),
                                         "--luld-enabled",
                                         "--chart",
                                         "--host",
                                         "127.0.0.1",
                                         "--log-level",
                                         "trace",
                                         "--log-file",
                                         log_path().string()};
  ds_test::TerminalRun program(DS_TUI_BINARY, args, options);
  constexpr auto kDeadline = std::chrono::seconds(30);
  // Both feeds must have been refused before the key is changed. Switching earlier could let a
  // feed connect at its first attempt, and the log would then lack the refused URLs that the end
  // of the test looks for.
  ASSERT_TRUE(sim.wait_until([](const Stats& s) { return s.l2.refused > 0 && s.luld.refused > 0; },
                             kDeadline))
      << sim.stats_json();
  sim.set_api_key(std::string(kKey));
  // After the reconnect pause both feeds subscribe and stream for a while.
  ASSERT_TRUE(sim.wait_until(
      [](const Stats& s) { return !s.l2.symbols.empty() && !s.luld.symbols.empty(); }, kDeadline))
      << sim.stats_json();
  program.type("q");
  // The log is read after the program has ended, so that it covers the whole session, including
  // its shutdown.
  const auto r = program.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ABAT"), std::string::npos) << "the UI ran";

  const auto lines = ds_test::read_lines(log_path());
  EXPECT_EQ(mode_line(), "WebSocket relay mode: " + sim.url(Endpoint::L2) + "?api_key=***");
  expect_no_key(lines);
  // The refused attempts named their (masked) URLs, on both feeds.
  for (const char* target : {"depthscope::ws_client: ", "depthscope::luld: "}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(target) != std::string::npos && l.find("api_key=***") != std::string::npos;
    })) << target;
  }
}

}  // namespace
