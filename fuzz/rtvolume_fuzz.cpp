// libFuzzer target for the VWAP of an RT Volume text, the one number the direct feed parses out
// of a string the broker sends. The number grammar is checked against an independent regular
// expression; a VWAP is given exactly when the fifth field matches it and the C library reads
// it as a finite value without a range error, and then it is the value the C library reads. A
// number whose digits are not all zero never reads as 0.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "broker/ibkr.hpp"

namespace {

using namespace depthscope;

// Optional sign, digits with an optional fraction or a fraction alone, optional exponent.
bool model_number(std::string_view s) {
  static const std::regex grammar(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)",
                                  std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(s.begin(), s.end(), grammar);
}

// True when a mantissa digit is not 0 (before any exponent).
bool has_nonzero_digit(std::string_view s) {
  for (const char c : s) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

void check_number(std::string_view s) {
  // std::regex recurses per character; its length is kept well within the stack.
  if (s.size() > 256) return;
  if (ibkr::is_decimal_number(s) != model_number(s)) std::abort();
}

void check_vwap(std::string_view text) {
  const auto vwap = ibkr::parse_rtvolume_vwap(text);
  // The fifth field (empty fields count).
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t semicolon = text.find(';', start);
    if (semicolon == std::string_view::npos) {
      if (vwap) std::abort();
      return;
    }
    start = semicolon + 1;
  }
  const std::size_t end = text.find(';', start);
  const std::string_view field =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (field.size() > 256) return;
  if (!model_number(field)) {
    if (vwap) std::abort();
    return;
  }
  const std::string copy(field);
  errno = 0;
  char* stop = nullptr;
  const double want = std::strtod(copy.c_str(), &stop);
  const bool range_error = errno == ERANGE;
  if (stop != copy.c_str() + copy.size()) std::abort();  // the grammar is a subset of strtod's
  if (!range_error) {
    if (!vwap || *vwap != want) std::abort();
  } else if (vwap) {
    // A value near the end of the range may still be held; then it is the same value.
    if (*vwap != want || !std::isfinite(*vwap)) std::abort();
  }
  if (vwap) {
    if (!std::isfinite(*vwap)) std::abort();
    if (*vwap == 0.0 && has_nonzero_digit(field)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_number(input);
  check_vwap(input);
  // The same input as the VWAP field of an otherwise ordinary tick.
  if (input.find(';') == std::string_view::npos) {
    check_vwap("10.05;100;1700000000000;123456;" + std::string(input) + ";false");
  }
  return 0;
}
