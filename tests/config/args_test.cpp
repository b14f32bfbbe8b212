/*
 * Feeds argument lists to the command-line parser and checks the result that comes back: filled
 * Args on success, or no Args together with an exit status and text in out or err. Apart from the
 * upper-casing test, which calls to_upper_symbol directly, the tests go through the parse helper,
 * which puts a program name in front, so the lists hold only what follows that name. Larger groups
 * of inputs sit in tables walked by a loop, with SCOPED_TRACE naming the row that failed. The
 * tests share no mutable state and can run in any order.
 */
#include "config/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/version.hpp"

namespace depthscope::config {
namespace {

// Takes rest by value so that the program name can be inserted at index 0: parse({"--port", "0"})
// passes on {"depthscope-tui", "--port", "0"}. The span views this local vector, which is gone
// once the helper returns, so the ParseResult must own its strings and not point into the
// arguments.
ParseResult parse(std::vector<std::string> rest, std::string program = "depthscope-tui") {
  rest.insert(rest.begin(), std::move(program));
  return parse_args(std::span<const std::string>(rest));
}

// Pins the default of each connection, display and logging option. The recording and replay
// defaults are checked in RecordingAndReplayOptions.
TEST(ArgsTest, NoArgumentsGiveEveryDefault) {
  const auto r = parse({});
  // ASSERT rather than EXPECT, because the next line dereferences args and must not run when it is
  // empty.
  ASSERT_TRUE(r.args);
  const Args& a = *r.args;
  // A missing symbol is no parse error; the field just stays empty.
  EXPECT_FALSE(a.symbol);
  EXPECT_EQ(a.host, kDefaultHost);
  EXPECT_EQ(a.port, 30401);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 15u);
  // The three default URLs are built from kDefaultHost here, so a change of that constant must
  // reach them as well as the host field.
  EXPECT_EQ(a.luld_ws_url, "ws://" + std::string(kDefaultHost) + ":30083/api/ws/luld");
  EXPECT_EQ(a.remote, "ws://" + std::string(kDefaultHost) + ":30083/api/ws/l2");
  EXPECT_EQ(a.quic_url, "quic://" + std::string(kDefaultHost) + ":4433");
  EXPECT_FALSE(a.luld_enabled);
  EXPECT_FALSE(a.chart);
  EXPECT_FALSE(a.direct);
  // No key is distinct from an empty key: "--api-key=" gives a present, empty string in
  // AcceptedEdgeCases.
  EXPECT_FALSE(a.api_key);
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/depthscope-tui.log");
  // A successful parse leaves status 0 and nothing to print, so a caller can tell it from help or
  // version, which also have status 0, only by args being set.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(ArgsTest, EveryOptionIsParsedIntoItsField) {
  // Mixes the two ways of giving a value, "--port=7497" in one argument and "--client-id 7" in
  // two. The numbers differ from their defaults (7497 against 30401, 20 against 10), so an option
  // that was read but not stored would show.
  const auto r = parse({"abat",
                        "--host",
                        "127.0.0.1",
                        "--port=7497",
                        "--client-id",
                        "7",
                        "--ibkr-rows",
                        "20",
                        "--depth",
                        "5",
                        "--luld-ws-url",
                        "ws://127.0.0.1:1/l",
                        "--luld-enabled",
                        "--chart",
                        "--remote",
                        "ws://127.0.0.1:2/r",
                        "--api-key",
                        "k",
                        "--direct",
                        "--quic-url",
                        "quic://127.0.0.1:3",
                        "--protocol",
                        "quic",
                        "--log-level",
                        "debug",
                        "--log-file",
                        "/x/y.log"});
  ASSERT_TRUE(r.args) << r.err;
  // Starts from a default Args and sets the expected fields, then compares whole structs. This
  // also catches a value that lands in the wrong field or an option that disturbs another one,
  // which separate field checks could miss.
  Args want;
  want.symbol = "abat";
  want.host = "127.0.0.1";
  want.port = 7497;
  want.client_id = 7;
  want.ibkr_rows = 20;
  want.depth = 5;
  want.luld_ws_url = "ws://127.0.0.1:1/l";
  want.luld_enabled = true;
  want.chart = true;
  want.remote = "ws://127.0.0.1:2/r";
  want.api_key = "k";
  want.direct = true;
  want.quic_url = "quic://127.0.0.1:3";
  want.protocol = "quic";
  want.log_level = "debug";
  want.log_file = "/x/y.log";
  EXPECT_EQ(*r.args, want);
}

// One accepted command line. The check function looks only at the fields its row is about, so a
// row need not restate the other defaults.
struct Accepted {
  const char* label;
  std::vector<std::string> argv;
  std::function<void(const Args&)> check;
};

TEST(ArgsTest, AcceptedEdgeCases) {
  // The numeric rows sit on the edges of what is accepted: 0 and 65535 for the port, and
  // -2147483648 for the client id. Negative ids are written with an equals sign because the
  // separate form "--client-id -5" is rejected in the next table. "010" must give 10, not the 8
  // that octal reading would give.
  const std::vector<Accepted> cases = {
      {"port 0", {"--port", "0"}, [](const Args& a) { EXPECT_EQ(a.port, 0); }},
      {"port 65535", {"--port", "65535"}, [](const Args& a) { EXPECT_EQ(a.port, 65535); }},
      {"negative client id attached",
       {"--client-id=-5"},
       [](const Args& a) { EXPECT_EQ(a.client_id, -5); }},
      {"smallest client id",
       {"--client-id=-2147483648"},
       [](const Args& a) { EXPECT_EQ(a.client_id, INT32_MIN); }},
      {"depth 0", {"--depth", "0"}, [](const Args& a) { EXPECT_EQ(a.depth, 0u); }},
      {"leading zero is decimal",
       {"--depth", "010"},
       [](const Args& a) { EXPECT_EQ(a.depth, 10u); }},
      {"protocol kept as typed",
       {"--protocol", "QUIC"},
       [](const Args& a) { EXPECT_EQ(a.protocol, "QUIC"); }},
      {"direct does not change protocol",
       {"--direct", "--protocol", "quic"},
       [](const Args& a) {
         // The two options are stored independently. Parsing does not settle which of them takes
         // effect, so code that uses Args has to look at both.
         EXPECT_TRUE(a.direct);
         EXPECT_EQ(a.protocol, "quic");
       }},
      {"word after a flag is the symbol",
       {"--luld-enabled", "false"},
       [](const Args& a) {
         // The flag takes no value, so "false" does not switch it off but falls through to the
         // positional symbol.
         EXPECT_TRUE(a.luld_enabled);
         EXPECT_EQ(a.symbol, "false");
       }},
      {"lower-case symbol kept", {"abat"}, [](const Args& a) { EXPECT_EQ(a.symbol, "abat"); }},
      {"empty value after equals",
       {"--api-key=", "--host="},
       [](const Args& a) {
         // An equals sign with nothing after it still counts as a value. For the key this means
         // present and empty, and for the host it replaces the default with an empty string.
         EXPECT_EQ(a.api_key, "");
         EXPECT_EQ(a.host, "");
       }},
      {"unknown level word is text here",
       {"--log-level", "verbose"},
       [](const Args& a) { EXPECT_EQ(a.log_level, "verbose"); }},
      {"hyphen value after --", {"--", "-5"}, [](const Args& a) { EXPECT_EQ(a.symbol, "-5"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = parse(c.argv);
    // A failure here leaves the whole test, so later rows are not run; the streamed err text shows
    // why the parser refused the row.
    ASSERT_TRUE(r.args) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    c.check(*r.args);
  }
}

// One refused command line. Each entry of err_mentions must occur somewhere in err, usually the
// option and the bad value, so the exact wording of a message can change without breaking the row.
struct Rejected {
  const char* label;
  std::vector<std::string> argv;
  std::vector<std::string> err_mentions;
};

TEST(ArgsTest, UsageErrorsExitWithStatusTwoAndTheUsageLine) {
  // Number rows lie just outside the accepted ranges, such as 65536 for the port and 2147483648
  // for the client id, or use forms that are not plain decimal, such as "0x10" and "+-5". The
  // symbol may appear once, so in "ABAT --luld-enabled false" the word after the flag is a second
  // positional and is refused, while the same word without ABAT is accepted as the symbol.
  const std::vector<Rejected> cases = {
      {"port too large", {"--port", "65536"}, {"--port", "65536"}},
      {"negative port attached", {"--port=-1"}, {"--port", "-1"}},
      {"negative port as next argument", {"--port", "-1"}, {"--port", "-1"}},
      {"negative client id as next argument", {"--client-id", "-5"}, {"--client-id", "-5"}},
      {"client id past 32 bits", {"--client-id=2147483648"}, {"--client-id", "2147483648"}},
      {"rows not a number", {"--ibkr-rows", "ten"}, {"--ibkr-rows", "ten"}},
      {"negative depth", {"--depth=-1"}, {"--depth", "-1"}},
      {"hexadecimal port", {"--port", "0x10"}, {"--port", "0x10"}},
      {"two signs", {"--client-id=+-5"}, {"--client-id", "+-5"}},
      {"port with spaces", {"--port", " 1"}, {"--port"}},
      {"unknown option", {"--verbose"}, {"--verbose"}},
      {"second positional", {"ABAT", "TSLA"}, {"TSLA"}},
      {"flag then word with a symbol", {"ABAT", "--luld-enabled", "false"}, {"false"}},
      {"value given to a flag", {"--chart=false"}, {"--chart", "false"}},
      {"missing value", {"--port"}, {"--port"}},
      {"option where a value belongs", {"--host", "--chart"}, {"--host"}},
      {"short option other than -h", {"-p", "1"}, {"-p"}},
      // A hyphen then a digit is still an option name, never the symbol.
      {"bare negative number after a flag", {"--direct", "-5"}, {"-5"}},
      {"bare negative number as the symbol", {"-5"}, {"-5"}},
      {"bare negative number after the symbol", {"ABAT", "-1.5"}, {"-1.5"}},
      // Recording and replay options that only mean something together, and bad speeds.
      {"overwrite without a recording", {"ABAT", "--record-overwrite"}, {"--record"}},
      {"dump without a replay", {"--dump"}, {"--dump needs --replay"}},
      {"speed without a replay", {"ABAT", "--speed", "2"}, {"--speed needs --replay"}},
      {"record and replay at once", {"--record", "a", "--replay", "b"}, {"--record cannot"}},
      {"empty recording name", {"ABAT", "--record="}, {"--record needs a file name"}},
      {"negative speed", {"--replay", "f", "--speed=-1"}, {"--speed", "-1"}},
      {"speed with an exponent", {"--replay", "f", "--speed", "1e3"}, {"--speed", "1e3"}},
      {"speed not a number", {"--replay", "f", "--speed", "fast"}, {"--speed", "fast"}},
      {"infinite speed", {"--replay", "f", "--speed", "inf"}, {"--speed", "inf"}},
      {"value given to --dump", {"--replay", "f", "--dump=yes"}, {"--dump"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = parse(c.argv);
    // A usage error yields no Args at all, even when other options on the line were valid, so no
    // half-filled settings can be used by mistake.
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(r.out.empty());
    // The usage line goes to err while out stays empty, which keeps error text out of piped
    // output. The name in it comes from the program argument that parse supplies by default.
    EXPECT_NE(r.err.find("Usage: depthscope-tui [OPTIONS] [SYMBOL]"), std::string::npos) << r.err;
    for (const auto& m : c.err_mentions) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  }
}

TEST(ArgsTest, RecordingAndReplayOptions) {
  // Defaults: nothing recorded or replayed.
  const auto plain = parse({"ABAT"});
  ASSERT_TRUE(plain.args);
  EXPECT_FALSE(plain.args->record);
  EXPECT_FALSE(plain.args->replay);
  EXPECT_EQ(plain.args->speed, 1.0);
  EXPECT_FALSE(plain.args->dump || plain.args->record_overwrite);

  // The overwrite flag is accepted here because --record is also given; on its own it is a usage
  // error in the table above.
  const auto rec = parse({"ABAT", "--record", "/tmp/x.dsr", "--record-overwrite"});
  ASSERT_TRUE(rec.args) << rec.err;
  EXPECT_EQ(rec.args->record, "/tmp/x.dsr");
  EXPECT_TRUE(rec.args->record_overwrite);

  // A replay needs no symbol; the speed is a plain decimal from 0 up.
  const std::vector<std::pair<std::string, double>> speeds = {
      {"0", 0.0}, {"1", 1.0}, {"2.5", 2.5}, {"0.25", 0.25}, {"100", 100.0}};
  // Exact comparison of doubles works because 0, 1, 2.5, 0.25 and 100 all have exact binary forms.
  // Speed 0 is valid, whereas "-1", "1e3" and "inf" are refused above.
  for (const auto& [text, value] : speeds) {
    SCOPED_TRACE(text);
    const auto r = parse({"--replay", "f.dsr", "--speed", text, "--dump"});
    ASSERT_TRUE(r.args) << r.err;
    EXPECT_EQ(r.args->replay, "f.dsr");
    EXPECT_EQ(r.args->speed, value);
    EXPECT_TRUE(r.args->dump);
    EXPECT_FALSE(r.args->symbol);
  }
}

TEST(ArgsTest, SymbolThatIsNotUtf8IsAUsageError) {
  // Each row breaks UTF-8 in a different way. The last three have plausible bit patterns and need
  // real range checks: the overlong pair would decode to U+002F, the surrogate to U+D800 and the
  // final one to U+110000, one past the largest code point.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stray continuation byte", "AB\x80"}, {"invalid lead byte", "A\xff"},
      {"truncated sequence", "CAF\xc3"},     {"overlong slash", "\xc0\xaf"},
      {"surrogate half", "\xed\xa0\x80"},    {"past U+10FFFF", "\xf4\x90\x80\x80"},
  };
  for (const auto& [label, symbol] : cases) {
    SCOPED_TRACE(label);
    // Tries the bad symbol alone and then between options, so the check cannot depend on its
    // position or on it being the last argument.
    for (const auto& argv : {std::vector<std::string>{symbol},
                             std::vector<std::string>{"--chart", symbol, "--depth", "5"}}) {
      const auto r = parse(argv);
      EXPECT_FALSE(r.args);
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_NE(r.err.find("SYMBOL"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Usage: depthscope-tui [OPTIONS] [SYMBOL]"), std::string::npos);
      // The offending bytes are shown escaped, never written raw to the terminal.
      for (const char c : r.err) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << r.err;
    }
  }
  // The counterpart to the bad cases: well-formed sequences of two and four bytes are accepted and
  // come back unchanged.
  const auto ok = parse({"caf\u00e9\U0001F600"});
  ASSERT_TRUE(ok.args) << ok.err;
  EXPECT_EQ(ok.args->symbol, "caf\u00e9\U0001F600");
}

TEST(ArgsTest, ProgramIsNamedByTheFileNameItWasStartedUnder) {
  // The bad port is only a way to provoke the usage line. Of "/opt/bin/ds-viewer" just the last
  // path component may appear after "Usage: ".
  const auto r = parse({"--port", "x"}, "/opt/bin/ds-viewer");
  EXPECT_NE(r.err.find("Usage: ds-viewer [OPTIONS] [SYMBOL]"), std::string::npos) << r.err;
  const auto h = parse({"--help"}, "/opt/bin/ds-viewer");
  EXPECT_NE(h.out.find("Usage: ds-viewer "), std::string::npos) << h.out;
}

TEST(ArgsTest, HelpListsEveryOptionInOrderWithValueNameHelpAndDefault) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // Help is honoured after a symbol too, and it returns no Args, so the caller must print out
    // and stop instead of starting the viewer.
    const auto r = parse({"ABAT", flag});
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.err.empty());
    // Both spellings must print exactly help_text(), which lets the rest of this test examine that
    // one string.
    EXPECT_EQ(r.out, help_text());
  }
  const std::string help = help_text();
  const std::string host(kDefaultHost);
  // Each entry: text that must appear on the option's line, in the order the help lists them.
  const std::vector<std::vector<std::string>> lines = {
      {"SYMBOL", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
      {"--host HOST", "IBKR host", "[default: " + host + "]"},
      {"--port PORT", "IBKR port", "[default: 30401]"},
      {"--client-id CLIENT_ID", "IBKR client ID", "[default: 1100]"},
      {"--ibkr-rows IBKR_ROWS", "Number of depth rows to request from IBKR", "[default: 10]"},
      {"--depth DEPTH", "Initial display depth (runtime-adjustable with +/- keys)",
       "[default: 15]"},
      {"--luld-ws-url LULD_WS_URL",
       "Brindlebay API LULD WebSocket URL (ws://host:port/api/ws/luld)",
       "[default: ws://" + host + ":30083/api/ws/luld]"},
      {"--luld-enabled", "Enable LULD price band display on startup"},
      {"--chart", "Enable price chart on startup"},
      {"--remote REMOTE", "Remote WebSocket URL for L2 relay",
       "[default: ws://" + host + ":30083/api/ws/l2]"},
      {"--api-key API_KEY",
       "API key for brindlebay-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
       "URL as ?api_key=<key>"},
      {"--direct",
       "Connect directly to IBKR TWS/Gateway instead of via the brindlebay-api relay. Use this "
       "when the relay is unavailable"},
      {"--quic-url QUIC_URL", "QUIC URL for L2 relay (quic://host:port)",
       "[default: quic://" + host + ":4433]"},
      {"--protocol PROTOCOL", R"(Transport protocol: "ws" (WebSocket), "quic", or "direct" (IBKR))",
       "[default: ws]"},
      {"--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "[default: info]"},
      {"--log-file LOG_FILE", "Log file path", "[default: /tmp/depthscope-tui.log]"},
      {"--record FILE", "Record every market data record of the session to FILE"},
      {"--record-overwrite", "Let --record replace an existing file"},
      {"--replay FILE", "Replay a recording instead of connecting to a feed"},
      {"--speed X", "Replay speed", "[default: 1]"},
      {"--dump", "With --replay: print the records as JSON lines and exit"},
      {"--version", "Print version and exit"},
      {"-h, --help", "Print help"},
  };
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(help.rfind("Level II market depth viewer\n", 0), 0u) << help;
  EXPECT_NE(help.find("Usage: depthscope-tui [OPTIONS] [SYMBOL]"), std::string::npos);
  std::size_t pos = 0;
  for (const auto& parts : lines) {
    SCOPED_TRACE(parts.front());
    // The search begins where the previous option's line ended, so an option listed too early is
    // not found and the test fails. The two leading spaces tie the match to the indentation of an
    // entry. A new option has to be added to the table at its place in the order.
    const auto start = help.find("  " + parts.front(), pos);
    ASSERT_NE(start, std::string::npos) << help;
    const auto end = help.find('\n', start);
    const std::string line = help.substr(start, end - start);
    // Name, description and default must all be on the same line, so wrapping a long description
    // would fail here.
    for (const auto& p : parts) EXPECT_NE(line.find(p), std::string::npos) << line;
    pos = end;
  }
  EXPECT_EQ(help.find("API_KEY [default"), std::string::npos);  // no default key
}

TEST(ArgsTest, VersionPrintsTheProgramAndVersionAndExitsZero) {
  // With or without a symbol; a usage error elsewhere on the line still wins.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"ABAT", "--version"}}) {
    // Like help, version is a successful exit without Args: status 0, text in out and nothing in
    // err.
    const auto r = parse(argv);
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.err.empty());
    EXPECT_EQ(r.out, std::string("depthscope-tui ") + kVersion + "\n");
  }
  // The flag takes no value, so an attached one is a usage error.
  EXPECT_EQ(parse({"--version=1"}).exit_status, 2);
  // The bad port comes after --version and still decides the result, so the parser must not print
  // the version and stop as soon as it meets the flag.
  EXPECT_EQ(parse({"--version", "--port", "x"}).exit_status, 2);
}

TEST(ArgsTest, SymbolUpperCasing) {
  // The parser keeps a symbol as typed, so upper-casing is a separate step. It follows Unicode and
  // not just ASCII, and the result can have more letters than the input, as sharp s becomes "SS".
  // A byte that is not UTF-8 passes through unchanged while its neighbours are still converted.
  // That literal is split in two because a "b" directly after "\xff" would be read as another hex
  // digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abat", "ABAT"},
      {"brk.b", "BRK.B"},
      {"ABAT", "ABAT"},
      {"9988.hk", "9988.HK"},
      {"caf\u00e9", "CAF\u00c9"},
      {"stra\u00dfe", "STRASSE"},
      {"\u0436", "\u0416"},
      {"", ""},
      {"a\xff"
       "b",
       "A\xff"
       "B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_upper_symbol(in), want) << in;
}

}  // namespace
}  // namespace depthscope::config
