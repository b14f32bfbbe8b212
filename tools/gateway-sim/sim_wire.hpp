// The gateway simulator's own TWS API wire code: message building and frame parsing for the
// server side. Independent of the program's client on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::gateway_sim::wire {

// Longest frame body accepted from a client; a longer declared length closes the connection.
inline constexpr std::size_t kMaxFrame = 1 << 20;
// Fields of one message kept in the request record; the rest are dropped from the record.
inline constexpr std::size_t kMaxRecordedFields = 256;

// Builds one message: fields, each followed by a NUL, then frame() puts the 4-byte big-endian
// length in front.
class Message {
 public:
  Message& add(std::string_view text);
  Message& add(std::int64_t value);
  Message& add(int value) { return add(static_cast<std::int64_t>(value)); }
  // A price held in cents, written with two decimals ("123.45").
  Message& add_cents(std::int64_t cents);
  // A double in its shortest round-trip form ("300", "250.7").
  Message& add_double(double value);
  std::string frame() const;

 private:
  std::string body_;
};

// The fields of a frame body: every field must end with a NUL. Nothing for an empty body or one
// whose last field lacks its NUL.
std::optional<std::vector<std::string_view>> split_fields(std::string_view body);

// A decimal integer field; empty reads as 0. Nothing for anything else (signs allowed, no
// spaces) or a value outside the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text);
// The same, within the 32-bit signed range.
std::optional<std::int32_t> parse_int32(std::string_view text);

// The client's version range "v<min>..<max>" optionally followed by a space and connect options;
// "v<n>" alone means n..n. One trailing NUL is tolerated. Nothing when malformed.
struct VersionRange {
  int min = 0;
  int max = 0;
};
std::optional<VersionRange> parse_version_range(std::string_view text);

// `text` as a server from version 153 writes a text field: every character outside ASCII as
// \uXXXX (four lower-case hex digits, UTF-16 code units, a surrogate pair above U+FFFF). Bytes
// that are not valid UTF-8 pass unchanged.
std::string ascii7(std::string_view text);

// A price held in cents as text with two decimals ("123.45", "-0.05").
std::string cents_text(std::int64_t cents);

// Big-endian length of a frame header.
std::uint32_t read_length(const unsigned char* header);

}  // namespace depthscope::gateway_sim::wire
