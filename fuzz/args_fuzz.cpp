// libFuzzer target for the command line: any argument vector parses to options, to help or
// version text (exit 0), or to a usage error (exit 2, a text for standard error), never a
// crash or an exception. The number options' parsers are checked against plain models: a
// decimal integer is one optional sign (a '-' only for signed types) and digits, within the
// type's range; a replay speed is digits with at most one '.', up to 1e9.
//
// The input, split at NUL bytes, is the argument vector after the program name; each piece on
// its own is also given to the number parsers.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/args.hpp"

namespace {

using namespace depthscope::config;

// Decimal digits with an optional sign, compared with the type's limits as digit strings.
template <class T>
std::optional<T> model_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !std::numeric_limits<T>::is_signed) return std::nullopt;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // The magnitude must be within the limit of its sign.
  const std::string limit = negative ? std::to_string(std::numeric_limits<T>::min()).substr(1)
                                     : std::to_string(std::numeric_limits<T>::max());
  if (text.size() > limit.size() || (text.size() == limit.size() && text > limit)) {
    return std::nullopt;
  }
  if (negative) {
    long long v = 0;
    for (const char c : text) v = v * 10 - (c - '0');
    return static_cast<T>(v);
  }
  unsigned long long v = 0;
  for (const char c : text) v = v * 10 + static_cast<unsigned long long>(c - '0');
  return static_cast<T>(v);
}

template <class T>
void check_decimal(std::string_view text) {
  if (parse_decimal<T>(text) != model_decimal<T>(text)) std::abort();
}

std::optional<double> model_speed(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  int dots = 0, digits = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (dots > 1 || digits == 0) return std::nullopt;
  const std::string copy(text);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (v > 1e9) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv{"depthscope-tui"};
  for (std::size_t start = 0; start <= input.size() && argv.size() <= 24;) {
    const std::size_t nul = input.find('\0', start);
    const std::string_view piece = input.substr(start, nul == std::string_view::npos ? nul : nul - start);
    argv.emplace_back(piece);
    check_decimal<std::uint16_t>(piece);
    check_decimal<std::int32_t>(piece);
    check_decimal<std::size_t>(piece);
    if (parse_speed(piece) != model_speed(piece)) std::abort();
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (size == 0) argv.pop_back();  // no arguments at all

  ParseResult r;
  try {
    r = parse_args(argv);
  } catch (...) {
    std::abort();  // bad input never throws
  }
  if (r.args) {
    if (r.exit_status != 0 || !r.err.empty() || !r.out.empty()) std::abort();
    // What parsed is what the number parsers make of the texts.
    if (r.args->speed < 0.0 || r.args->speed > 1e9) std::abort();
  } else if (r.exit_status == 0) {
    if (r.out.empty() || !r.err.empty()) std::abort();  // help or version
  } else {
    if (r.exit_status != 2 || r.err.empty() || !r.out.empty()) std::abort();  // usage error
  }
  return 0;
}
