/*
 * Builds outgoing messages as NUL-terminated text fields and takes incoming ones apart again. The
 * add overloads all end in the text one, so the body grows and gets its terminators in one place,
 * and frame() copies that body behind its length without changing the message. In the other
 * direction read_length gives the body size, split_fields cuts the body into views, and the parse
 * functions turn a view into a number. Malformed input comes back as nullopt, not as an exception.
 */
#include "sim_wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace depthscope::gateway_sim::wire {

// The text must not contain a NUL, because the reader would see two fields. Adding "a" and then ""
// leaves the bytes a, NUL, NUL.
Message& Message::add(std::string_view text) {
  body_.append(text);
  body_.push_back('\0');
  return *this;
}

std::string ascii7(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](std::uint32_t unit) {
    constexpr const char* kHex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence length: 0xC3 means 2, while a stray continuation byte
    // such as 0x80 gives 0 and counts as invalid.
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                         : (c & 0xF8) == 0xF0   ? 4
                                                                : 0;
    // The length check comes first so that the loop below never reads past the end of a cut-off
    // sequence.
    bool valid = len > 0 && i + len <= text.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only one byte is consumed here, even after a bad lead byte, so a valid character right
    // behind it is still found.
    if (!valid || len == 1) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // U+1F600 minus 0x10000 is 0xF600; its upper bits give d83d and its low ten bits de00.
    if (cp >= 0x10000) {
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escape(cp);
    }
    i += len;
  }
  return out;
}

Message& Message::add(std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

Message& Message::add_cents(std::int64_t cents) { return add(cents_text(cents)); }

Message& Message::add_double(double value) {
  // Infinity and NaN become an empty field; to_chars would write them as words.
  if (!std::isfinite(value)) return add(std::string_view{});
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return add(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string Message::frame() const {
  // The length counts the body without these four bytes: a 300-byte body starts with 00 00 01 2c.
  const auto n = static_cast<std::uint32_t>(body_.size());
  std::string out;
  out.reserve(4 + body_.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(body_);
  return out;
}

// The views point into body, so the caller must keep that buffer alive and unchanged while using
// them.
std::optional<std::vector<std::string_view>> split_fields(std::string_view body) {
  if (body.empty() || body.back() != '\0') return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\0', start);  // found: the body ends with a NUL
    fields.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  if (text.empty()) return 0;
  // from_chars accepts a minus sign but no plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first foreign character, so "12x" is caught only by comparing
  // the end pointer.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  const auto v = parse_int(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

namespace {

// Digits only, at most 9 of them (versions are small).
std::optional<int> parse_version(std::string_view text) {
  // Nine digits reach at most 999999999, which fits an int, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<VersionRange> parse_version_range(std::string_view text) {
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.size() < 2 || text.front() != 'v') return std::nullopt;
  text.remove_prefix(1);
  text = text.substr(0, text.find(' '));  // connect options follow a space
  const std::size_t dots = text.find("..");
  // Without ".." dots is npos and substr takes the whole text, so "v100" and "v100..187" both read
  // their minimum here.
  const auto min = parse_version(text.substr(0, dots));
  if (!min) return std::nullopt;
  if (dots == std::string_view::npos) return VersionRange{*min, *min};
  const auto max = parse_version(text.substr(dots + 2));
  if (!max || *max < *min) return std::nullopt;
  return VersionRange{*min, *max};
}

std::string cents_text(std::int64_t cents) {
  const bool negative = cents < 0;
  // Magnitude as unsigned so that the lowest value cannot overflow.
  const std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // The sign is written separately because -5 cents has 0 whole units, which would lose it; the
  // result is "-0.05".
  std::string text = negative ? "-" : "";
  text += std::to_string(mag / 100);
  const std::uint64_t frac = mag % 100;
  text.push_back('.');
  text.push_back(static_cast<char>('0' + frac / 10));
  text.push_back(static_cast<char>('0' + frac % 10));
  return text;
}

std::uint32_t read_length(const unsigned char* header) {
  // Each byte is widened before the shift, since a plain unsigned char would promote to signed int
  // and 0x80 shifted by 24 would reach its sign bit. The header must hold four readable bytes.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

}  // namespace depthscope::gateway_sim::wire
