// A strict MessagePack pull reader over a byte span, and a small writer.
//
// The reader hands out one value header at a time (no object tree, no allocation): strings and
// binaries come back as views into the input. Every read either consumes exactly one value (or
// one map/array header) or fails and consumes nothing. Nested values can be skipped whole.
//
// The writer appends the smallest encoding of each value to a buffer it owns; it serves tests,
// the relay simulator and benchmarks.
#pragma once

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace depthscope::wire {

// The family of the next value in the input.
enum class Kind : std::uint8_t {
  Nil,
  Bool,
  Int,
  Float,
  Str,
  Bin,
  Array,
  Map,
  Ext,
  Invalid,  // the reserved byte 0xc1
  End,      // no bytes left
};

// "nil", "bool", "integer", "float", "string", "binary", "array", "map", "extension",
// "invalid byte", "end of input".
std::string_view kind_name(Kind kind) noexcept;

// Why a read failed.
enum class ReadError : std::uint8_t {
  None,
  Truncated,  // the value runs past the end of the input
  WrongKind,  // the next value is of another family than the one asked for
  Invalid,    // the reserved byte 0xc1
};

// A MessagePack integer as written: non-negative values as u64, negative ones as i64.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // the value when !negative
  std::int64_t value = 0;       // the value when negative

  // The value as a signed number when it fits in an i64.
  bool fits_i64() const noexcept { return negative || magnitude <= 0x7fffffffffffffffULL; }
  std::int64_t as_i64() const noexcept {
    return negative ? value : static_cast<std::int64_t>(magnitude);
  }
};

// The outcome of one read: the value, or the error and the kind actually found.
template <typename T>
struct Read {
  T value{};
  ReadError error = ReadError::None;
  Kind found = Kind::End;  // the kind of the next value (also set on success)

  explicit operator bool() const noexcept { return error == ReadError::None; }
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return input_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == input_.size(); }

  // The family of the next value, without consuming it.
  Kind peek() const noexcept;

  Read<std::uint32_t> read_map_header() noexcept;    // number of key/value pairs
  Read<std::uint32_t> read_array_header() noexcept;  // number of elements
  Read<std::string_view> read_str() noexcept;
  Read<std::span<const std::uint8_t>> read_bin() noexcept;
  Read<Integer> read_int() noexcept;  // any integer format
  // Any integer or float (32 or 64 bit), converted to f64.
  Read<double> read_number() noexcept;
  // A float (32 or 64 bit) only.
  Read<double> read_float() noexcept;
  Read<bool> read_bool() noexcept;
  Read<std::nullptr_t> read_nil() noexcept;

  // Skips one whole value, nested maps and arrays included (iteratively, so hostile nesting
  // cannot exhaust the stack).
  ReadError skip() noexcept;

 private:
  // Header of the next value: its kind, how many bytes the header takes, and the length field
  // (string/binary/ext payload bytes, array elements, map pairs) or immediate value.
  struct Header {
    Kind kind = Kind::End;
    std::size_t header_size = 0;
    std::uint64_t length = 0;  // payload bytes (str/bin/ext), elements (array), pairs (map)
    ReadError error = ReadError::None;
  };
  Header header_at(std::size_t pos) const noexcept;
  // Checks the header at pos_ against `want` (and the payload against the input's end).
  Header expect(Kind want, ReadError& error, Kind& found) const noexcept;

  // The general forms of the reads above; the inline ones handle the most common encodings
  // (fixstr, fixmap, fixint, float 64) and fall back to these.
  Read<std::uint32_t> read_map_header_any() noexcept;
  Read<std::string_view> read_str_any() noexcept;
  Read<Integer> read_int_any() noexcept;
  Read<double> read_number_any() noexcept;
  ReadError skip_any() noexcept;

  const std::uint8_t* next() const noexcept { return input_.data() + pos_; }

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

// ---- Encodings: the smallest form of each value, for Writer and for writers of their own ----

// How a value starts: its first byte, and how many bytes of the value (or of the length) follow
// it big-endian; 0 for the fix formats, whose first byte holds the value itself.
struct Head {
  std::uint8_t tag = 0;
  std::uint8_t width = 0;
};

constexpr Head uint_head(std::uint64_t v) noexcept {
  if (v <= 0x7f) return {static_cast<std::uint8_t>(v), 0};
  if (v <= 0xff) return {0xcc, 1};
  if (v <= 0xffff) return {0xcd, 2};
  if (v <= 0xffffffff) return {0xce, 4};
  return {0xcf, 8};
}
// Non-negative values take the unsigned formats. The bytes that follow are the low `width`
// bytes of the value's two's complement.
constexpr Head int_head(std::int64_t v) noexcept {
  if (v >= 0) return uint_head(static_cast<std::uint64_t>(v));
  if (v >= -32) return {static_cast<std::uint8_t>(static_cast<std::uint64_t>(v)), 0};
  if (v >= INT8_MIN) return {0xd0, 1};
  if (v >= INT16_MIN) return {0xd1, 2};
  if (v >= INT32_MIN) return {0xd2, 4};
  return {0xd3, 8};
}
constexpr Head str_head(std::size_t n) noexcept {
  if (n <= 31) return {static_cast<std::uint8_t>(0xa0 | n), 0};
  if (n <= 0xff) return {0xd9, 1};
  if (n <= 0xffff) return {0xda, 2};
  return {0xdb, 4};
}
constexpr Head bin_head(std::size_t n) noexcept {
  if (n <= 0xff) return {0xc4, 1};
  if (n <= 0xffff) return {0xc5, 2};
  return {0xc6, 4};
}
constexpr Head array_head(std::uint32_t n) noexcept {
  if (n <= 15) return {static_cast<std::uint8_t>(0x90 | n), 0};
  if (n <= 0xffff) return {0xdc, 2};
  return {0xdd, 4};
}
constexpr Head map_head(std::uint32_t n) noexcept {
  if (n <= 15) return {static_cast<std::uint8_t>(0x80 | n), 0};
  if (n <= 0xffff) return {0xde, 2};
  return {0xdf, 4};
}
// Most bytes a scalar takes (a tag and 8 bytes), and a string's or a container's head.
inline constexpr std::size_t kMostScalarBytes = 9;
inline constexpr std::size_t kMostHeadBytes = 5;

// Appends MessagePack values to an owned buffer, always in the smallest encoding.
class Writer {
 public:
  Writer() = default;
  // Appends to `buffer` (its contents and capacity are kept).
  explicit Writer(std::vector<std::uint8_t> buffer) noexcept : buf_(std::move(buffer)) {}

  void write_nil();
  void write_bool(bool value);
  void write_uint(std::uint64_t value);
  void write_int(std::int64_t value);  // non-negative values use the unsigned formats
  void write_float(float value);       // float 32
  void write_double(double value);     // float 64
  void write_str(std::string_view value);
  void write_bin(std::span<const std::uint8_t> value);
  void write_array_header(std::uint32_t count);
  void write_map_header(std::uint32_t pairs);
  void write_ext(std::int8_t type, std::span<const std::uint8_t> data);
  // Raw bytes, for hand-made encodings in tests.
  void write_raw(std::span<const std::uint8_t> bytes);
  void write_raw(std::initializer_list<std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const noexcept { return buf_; }
  std::span<const std::uint8_t> view() const noexcept { return buf_; }
  // Moves the buffer out and leaves the writer empty.
  std::vector<std::uint8_t> take() noexcept { return std::move(buf_); }
  // Empties the buffer but keeps its capacity.
  void clear() noexcept { buf_.clear(); }

 private:
  void put_be(std::uint8_t tag, std::uint64_t value, std::size_t width);
  // The head's tag, then the low `head.width` bytes of `value` big-endian.
  void put(Head head, std::uint64_t value) { put_be(head.tag, value, head.width); }
  std::vector<std::uint8_t> buf_;
};

// ---- Reader fast paths, inline: the decoder calls these once or twice per key and value ----

inline Read<std::uint32_t> Reader::read_map_header() noexcept {
  if (pos_ < input_.size() && (*next() & 0xf0) == 0x80) {
    Read<std::uint32_t> r{static_cast<std::uint32_t>(*next() & 0x0f), ReadError::None, Kind::Map};
    ++pos_;
    return r;
  }
  return read_map_header_any();
}

inline Read<std::string_view> Reader::read_str() noexcept {
  if (pos_ < input_.size() && (*next() & 0xe0) == 0xa0) {
    const std::size_t n = *next() & 0x1f;
    if (n < input_.size() - pos_) {
      Read<std::string_view> r{std::string_view(reinterpret_cast<const char*>(next()) + 1, n),
                               ReadError::None, Kind::Str};
      pos_ += 1 + n;
      return r;
    }
  }
  return read_str_any();
}

inline Read<Integer> Reader::read_int() noexcept {
  if (pos_ < input_.size()) {
    const std::uint8_t tag = *next();
    Read<Integer> r;
    r.found = Kind::Int;
    if (tag <= 0x7f) {
      r.value.magnitude = tag;
      ++pos_;
      return r;
    }
    if (tag >= 0xcc && tag <= 0xcf) {  // uint 8/16/32/64
      const std::size_t width = std::size_t{1} << (tag - 0xcc);
      if (input_.size() - pos_ > width) {
        std::uint64_t v = 0;
        for (std::size_t i = 1; i <= width; ++i) v = (v << 8) | next()[i];
        r.value.magnitude = v;
        pos_ += 1 + width;
        return r;
      }
    }
  }
  return read_int_any();
}

inline Read<double> Reader::read_number() noexcept {
  if (input_.size() - pos_ >= 9 && *next() == 0xcb) {
    std::uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = (bits << 8) | next()[i];
    Read<double> r{std::bit_cast<double>(bits), ReadError::None, Kind::Float};
    pos_ += 9;
    return r;
  }
  return read_number_any();
}

inline ReadError Reader::skip() noexcept {
  // Scalars and short strings directly; everything else (and every error) the general way.
  if (pos_ < input_.size()) {
    const std::uint8_t tag = *next();
    std::size_t size = 0;
    if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
      size = 1;
    } else if ((tag & 0xe0) == 0xa0) {
      size = 1 + (tag & 0x1f);
    } else if (tag >= 0xcc && tag <= 0xd3) {  // uint and int 8/16/32/64
      size = 1 + (std::size_t{1} << ((tag - 0xcc) & 3));
    } else if (tag == 0xcb) {
      size = 9;
    }
    if (size != 0 && size <= input_.size() - pos_) {
      pos_ += size;
      return ReadError::None;
    }
  }
  return skip_any();
}

}  // namespace depthscope::wire
