#pragma once
// Small UTF-8 helpers: decoding one sequence with every malformed form refused, and encoding
// one code point (symbol case mapping, settings file checks, the log line writer, the broker's
// text escapes, the cell buffer's characters and the UI's text cuts).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace depthscope::core::utf8 {

// True for a continuation byte (10xxxxxx), which never starts a character: stepping over these
// keeps a cut of a text on a character boundary.
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// True for a Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Decodes the UTF-8 sequence at `i` and advances `i` past it. Nothing (and `i` unchanged) when
// the bytes there are not valid UTF-8 (bad lead or continuation byte, truncation, overlong
// form, surrogate, or a value past U+10FFFF).
inline std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(cc)) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || !is_scalar(cp)) return std::nullopt;
  i += len;
  return cp;
}

inline bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!decode(s, i)) return false;
  }
  return true;
}

// Writes the UTF-8 form of `cp` (at most U+10FFFF; the caller has checked it) to the start of
// `out` and returns its length, 1 to 4.
constexpr std::size_t encode(char32_t cp, char (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF; the caller has checked it).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char bytes[4];
  out.append(bytes, encode(cp, bytes));
}

}  // namespace depthscope::core::utf8
