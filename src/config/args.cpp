/*
 * Turns the command line into an Args value, a text to print, or a usage error with exit status 2.
 * The arguments are first checked and rewritten, then go to CLI11, which stores option values as
 * raw text, and that text is converted into Args only after the whole parse has succeeded. One
 * object holds the parser together with the variables it writes to, so parsing, conversion and the
 * help text all work from the same option list. Rules that span several options are checked last,
 * on the converted values.
 */
#include "config/args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "config/version.hpp"
#include "core/utf8.hpp"

namespace depthscope::config {

// The character check leaves only digits and dots, so signs, exponents, "inf" and "nan" are
// refused before the conversion runs. "2.5" gives 2.5, "1e3" fails on the 'e', "1.2.3" fails
// because the conversion stops at the second dot, and "2000000000" fails the 1e9 limit.
std::optional<double> parse_speed(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  for (const char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Comparing `end` with the end of the text makes the whole text count, not just a leading
  // number. Writing the test as !(value >= 0.0) also refuses a NaN, which value < 0.0 would let
  // through.
  if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0.0) || value > 1e9) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Validator accepting decimal integers that fit T; its message names the accepted range.
template <class T>
CLI::Validator decimal(std::string_view kind) {
  // For a 16-bit unsigned port and the kind "an integer" this reads "an integer from 0 to 65535".
  const std::string description = std::string(kind) + " from " +
                                  std::to_string(std::numeric_limits<T>::min()) + " to " +
                                  std::to_string(std::numeric_limits<T>::max());
  // CLI11 takes an empty returned string as acceptance and any other text as the error. The empty
  // description keeps the validator out of the option's type name, so the help shows just "PORT".
  return CLI::Validator(
      [description](std::string& value) -> std::string {
        if (parse_decimal<T>(value)) return {};
        return "invalid value '" + value + "': expected " + description;
      },
      "", "decimal");
}

// Help layout: "--port PORT    IBKR port [default: 30401]".
class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, is_positional);
    // CLI11 joins the names as "-h,--help"; this makes it "-h, --help".
    if (auto comma = name.find(','); comma != std::string::npos) name.insert(comma + 1, " ");
    return name;
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Positionals and flags (type size 0) get no value placeholder.
    if (opt->get_positional() || opt->get_type_size() == 0) return {};
    return " " + opt->get_type_name();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // The default is shown here because make_option_opts replaces the library's version, which
    // would otherwise print it beside the type name.
    if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
    return desc;
  }
};

// Raw texts of every value option, converted into Args after a successful parse.
struct RawValues {
  // Kept as text so that an option not given can be told from one given, and so that each number
  // is converted by the same function that validated it.
  std::string symbol, host, port, client_id, ibkr_rows, depth, luld_ws_url, remote, api_key,
      quic_url, protocol, log_level, log_file, record, replay, speed;
};

// CLI11 keeps references to `raw`, `flags` and `version`, and `values` holds addresses inside
// `raw`, so a Command has to stay where it was constructed.
struct Command {
  CLI::App app;
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  RawValues raw;
  Args flags;  // only the three flags are bound here
  bool version = false;
  CLI::Option* symbol = nullptr;
  std::vector<std::pair<CLI::Option*, std::string*>> values;

  explicit Command(std::string program) : app("Level II market depth viewer", std::move(program)) {
    // The defaults printed in the help are read from a fresh Args, which is also what to_args
    // starts from, so the two agree.
    const Args defaults;
    formatter->column_width(34);
    app.formatter(formatter);
    app.set_help_flag();  // re-added at the end so that it is listed last

    // A name without dashes makes a positional argument, and without a call to required() it may
    // be left out.
    symbol = app.add_option("SYMBOL", raw.symbol,
                            "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted");
    // Registers an option that needs a value and records it in `values`. takes_value, given_speed
    // and to_args search that list, so an option added to the parser directly would not have its
    // next argument checked in parse_args.
    auto value = [&](const std::string& name, std::string& target, const std::string& value_name,
                     const std::string& help, std::optional<std::string> default_text) {
      CLI::Option* opt = app.add_option(name, target, help)->type_name(value_name);
      // This sets only the text for the help. The target string stays empty when the option is
      // absent, and the default in effect comes from Args.
      if (default_text) opt->default_str(*default_text);
      values.emplace_back(opt, &target);
      return opt;
    };
    value("--host", raw.host, "HOST", "IBKR host", defaults.host);
    value("--port", raw.port, "PORT", "IBKR port", std::to_string(defaults.port))
        ->check(decimal<std::uint16_t>("an integer"));
    value("--client-id", raw.client_id, "CLIENT_ID", "IBKR client ID",
          std::to_string(defaults.client_id))
        ->check(decimal<std::int32_t>("an integer"));
    value("--ibkr-rows", raw.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR",
          std::to_string(defaults.ibkr_rows))
        ->check(decimal<std::int32_t>("an integer"));
    value("--depth", raw.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)",
          std::to_string(defaults.depth))
        ->check(decimal<std::size_t>("an integer"));
    value("--luld-ws-url", raw.luld_ws_url, "LULD_WS_URL",
          "Brindlebay API LULD WebSocket URL (ws://host:port/api/ws/luld)", defaults.luld_ws_url);
    flag("--luld-enabled", flags.luld_enabled, "Enable LULD price band display on startup");
    flag("--chart", flags.chart, "Enable price chart on startup");
    value("--remote", raw.remote, "REMOTE", "Remote WebSocket URL for L2 relay", defaults.remote);
    value("--api-key", raw.api_key, "API_KEY",
          "API key for brindlebay-api WebSocket endpoints (LULD and remote L2) Can also embed in "
          "the URL as ?api_key=<key>",
          std::nullopt);
    flag("--direct", flags.direct,
         "Connect directly to IBKR TWS/Gateway instead of via the brindlebay-api relay. Use this "
         "when the relay is unavailable");
    value("--quic-url", raw.quic_url, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)",
          defaults.quic_url);
    value("--protocol", raw.protocol, "PROTOCOL",
          R"(Transport protocol: "ws" (WebSocket), "quic", or "direct" (IBKR))", defaults.protocol);
    value("--log-level", raw.log_level, "LOG_LEVEL", "Log level (trace, debug, info, warn, error)",
          defaults.log_level);
    value("--log-file", raw.log_file, "LOG_FILE", "Log file path", defaults.log_file);
    value("--record", raw.record, "FILE",
          "Record every market data record of the session to FILE (created with mode 0600)",
          std::nullopt);
    flag("--record-overwrite", flags.record_overwrite, "Let --record replace an existing file");
    value("--replay", raw.replay, "FILE", "Replay a recording instead of connecting to a feed",
          std::nullopt);
    value("--speed", raw.speed, "X",
          "Replay speed: 1 real time, 2 twice as fast, 0 as fast as possible", "1")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              if (parse_speed(value)) return {};
              return "invalid value '" + value + "': expected a number from 0 up";
            },
            "", "speed"));
    flag("--dump", flags.dump, "With --replay: print the records as JSON lines and exit");
    flag("--version", version, "Print version and exit");
    app.set_help_flag("-h,--help", "Print help");
  }

  void flag(const std::string& name, bool& target, const std::string& help) {
    // A flag takes no value: "--chart=false" is rejected instead of clearing the flag.
    app.add_flag(name, target, help)->disable_flag_override();
  }

  // Options that take their value from the next argument.
  bool takes_value(std::string_view arg) const {
    if (!arg.starts_with("--")) return false;
    // check_lname compares names without their leading dashes.
    const std::string name(arg.substr(2));
    for (const auto& entry : values) {
      if (entry.first->check_lname(name)) return true;
    }
    return false;
  }

  // Args alone can't answer this, because its speed has a value either way. An explicit "--speed
  // 1" counts as given although it equals the default.
  bool given_speed() const {
    for (const auto& [opt, t] : values) {
      if (t == &raw.speed) return opt->count() > 0;
    }
    return false;
  }

  // CLI11 accepts "--chart=true" even with overrides disabled, because that is the flag's own
  // value, so parse_args needs this list to refuse it. A new flag has to be added here as well as
  // in the constructor.
  bool is_flag(std::string_view arg) const {
    return arg == "--luld-enabled" || arg == "--chart" || arg == "--direct" || arg == "--help" ||
           arg == "--version" || arg == "--record-overwrite" || arg == "--dump";
  }

  // Call this only after a successful parse. Options that were not given keep the defaults of
  // Args, while one given as empty ("--host=") replaces its default with an empty string.
  Args to_args() const {
    Args args;
    args.luld_enabled = flags.luld_enabled;
    args.chart = flags.chart;
    args.direct = flags.direct;
    args.record_overwrite = flags.record_overwrite;
    args.dump = flags.dump;
    if (symbol->count() > 0) args.symbol = raw.symbol;
    // Finds the option by the address of its raw string, so `target` must be a member of `raw`,
    // not a copy.
    auto given = [&](const std::string& target) {
      for (const auto& [opt, t] : values) {
        if (t == &target) return opt->count() > 0;
      }
      return false;
    };
    if (given(raw.host)) args.host = raw.host;
    // The option's validator has already accepted this text with the same parse_decimal type, so
    // the optional holds a value. Changing the type here means changing it in the constructor's
    // check too.
    if (given(raw.port)) args.port = *parse_decimal<std::uint16_t>(raw.port);
    if (given(raw.client_id)) args.client_id = *parse_decimal<std::int32_t>(raw.client_id);
    if (given(raw.ibkr_rows)) args.ibkr_rows = *parse_decimal<std::int32_t>(raw.ibkr_rows);
    if (given(raw.depth)) args.depth = *parse_decimal<std::size_t>(raw.depth);
    if (given(raw.luld_ws_url)) args.luld_ws_url = raw.luld_ws_url;
    if (given(raw.remote)) args.remote = raw.remote;
    if (given(raw.api_key)) args.api_key = raw.api_key;
    if (given(raw.quic_url)) args.quic_url = raw.quic_url;
    if (given(raw.protocol)) args.protocol = raw.protocol;
    if (given(raw.log_level)) args.log_level = raw.log_level;
    if (given(raw.log_file)) args.log_file = raw.log_file;
    if (given(raw.record)) args.record = raw.record;
    if (given(raw.replay)) args.replay = raw.replay;
    if (given(raw.speed)) args.speed = *parse_speed(raw.speed);
    return args;
  }
};

// `text` for an error message: bytes that are not printable ASCII shown as \xNN.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and give a bad index into kHex.
    // As unsigned, 0xe9 splits into 14 and 9 and prints as \xe9.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Keeps the last path component, so "/usr/bin/x" gives "x". A path that ends in a slash has no
// file name and falls back to kProgramName, as an empty argv does.
std::string program_name(std::span<const std::string> argv) {
  if (argv.empty() || argv.front().empty()) return std::string(kProgramName);
  std::string name = std::filesystem::path(argv.front()).filename().string();
  return name.empty() ? std::string(kProgramName) : name;
}

}  // namespace

// Help and version requests fill `out` and return before `args` is set; failures go through
// usage_error; otherwise `args` holds the converted options.
ParseResult parse_args(std::span<const std::string> argv) {
  const std::string program = program_name(argv);
  Command cmd(program);
  ParseResult result;
  auto usage_error = [&](const std::string& message) {
    result.exit_status = 2;
    result.err = "error: " + message + "\n\n" + cmd.formatter->make_usage(&cmd.app, program) +
                 "\nFor more information, try '--help'.\n";
    return result;
  };

  // Checks the parser leaves to us, and one form it does not understand:
  // - a value option never takes a following argument that looks like an option
  //   ("--client-id -5"); values that begin with '-' are attached with '=' (--client-id=-5);
  // - a flag takes no value ("--chart=true" is rejected like "--chart=false");
  // - "--host=" gives an empty value, as "--host ''" does;
  // - an argument that begins with one '-' is an option name, also when a digit follows
  //   ("-5"), which the parser would otherwise take as the symbol; only -h exists.
  std::vector<std::string> args;
  args.reserve(argv.size() + 1);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--" && i > 0) {  // everything after it is positional
      // The "--" itself is copied too, since CLI11 needs it to treat the rest as positional. This
      // is how a symbol such as "-5" gets past the check below.
      args.insert(args.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    // A lone "-" has size 1 and passes as a positional.
    if (i > 0 && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg != "-h") {
      return usage_error("The following argument was not expected: " + printable(arg));
    }
    // The first element is the program name, which CLI11 expects in front and skips.
    if (i == 0 || !arg.starts_with("--")) {
      args.push_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    // Without a '=' `eq` is npos, and substr then returns the whole argument.
    const std::string name = arg.substr(0, eq);
    if (!cmd.takes_value(name)) {
      if (eq != std::string::npos && cmd.is_flag(name)) {
        return usage_error(name + ": takes no value, found '" + arg.substr(eq + 1) + "'");
      }
      // Unknown options also end up here and are left for CLI11 to report.
      args.push_back(arg);
      continue;
    }
    if (eq != std::string::npos) {
      if (eq + 1 == arg.size()) {
        // CLI11 treats "--host=" as having no attached value and would take the next argument
        // instead, so the empty value is passed as an argument of its own.
        args.push_back(name);
        args.emplace_back();
      } else {
        args.push_back(arg);
      }
      continue;
    }
    args.push_back(arg);
    // A value option at the very end is passed on alone, and CLI11 reports the missing value.
    if (i + 1 < argv.size()) {
      const std::string& next = argv[i + 1];
      if (next.size() > 1 && next.front() == '-') {
        return usage_error(arg + ": a value is required, found '" + next +
                           "' (attach values that begin with '-' with '=': " + arg + "=" + next +
                           ")");
      }
      args.push_back(next);
      // Skips the value just copied, so the loop does not look at it again as an argument.
      ++i;
    }
  }

  std::vector<const char*> raw;
  raw.reserve(args.size());
  // The pointers refer to the strings in `args`, which must not change until the parse is done.
  for (const auto& a : args) raw.push_back(a.c_str());
  try {
    cmd.app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    result.out = cmd.app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Comes after the parse, so an unknown option beside "--version" is still an error, but before
  // the checks below, so "--version --dump" prints the version.
  if (cmd.version) {
    result.out = std::string(kProgramName) + " " + kVersion + "\n";
    return result;
  }
  // The symbol goes into requests as JSON text and is upper-cased as Unicode: it must be UTF-8.
  if (cmd.symbol->count() > 0 && !core::utf8::valid(cmd.raw.symbol)) {
    return usage_error("invalid value for SYMBOL: '" + printable(cmd.raw.symbol) +
                       "' is not valid UTF-8");
  }
  result.args = cmd.to_args();
  // Options that only mean something together.
  const Args& a = *result.args;
  // Each test overwrites the one before, so the last that matches is reported: "--dump --record="
  // complains about the missing file name, not about --replay.
  const char* conflict = nullptr;
  if (a.record_overwrite && !a.record) conflict = "--record-overwrite needs --record FILE";
  if (a.dump && !a.replay) conflict = "--dump needs --replay FILE";
  if (cmd.given_speed() && !a.replay) conflict = "--speed needs --replay FILE";
  if (a.record && a.replay) conflict = "--record cannot be used with --replay";
  if (a.record && a.record->empty()) conflict = "--record needs a file name";
  if (a.replay && a.replay->empty()) conflict = "--replay needs a file name";
  if (conflict != nullptr) {
    // usage_error returns a copy of `result`, so the options are dropped first to keep them out of
    // a failed result. `a` dangles from here on; `conflict` points to a literal and stays valid.
    result.args.reset();
    return usage_error(conflict);
  }
  return result;
}

ParseResult parse_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  // A null entry becomes an empty argument, since a std::string can't be built from a null
  // pointer. An argc of 0 or less gives an empty list.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse_args(std::span<const std::string>(args));
}

// Builds a Command just for its help, so the text matches what "--help" prints under the same
// program name.
std::string help_text(std::string_view program) {
  Command cmd{std::string(program)};
  return cmd.app.help();
}

}  // namespace depthscope::config
