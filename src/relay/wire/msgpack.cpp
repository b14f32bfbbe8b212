/*
 * Decodes MessagePack values from a byte span and encodes them into a growing buffer. On the
 * reading side one table maps a leading byte to its kind and header layout; header_at looks a
 * position up in it, expect turns the result into an error or a go-ahead, and the typed reads then
 * fetch the payload and advance pos_. The inline reads in the header fall back to the `_any` forms
 * here for wider encodings and for errors. On the writing side the `*_head` functions choose a tag
 * and width, and put_be emits them.
 */
#include "relay/wire/msgpack.hpp"

#include <array>
#include <bit>
#include <cstdint>

namespace depthscope::wire {

// The views point at string literals, so they stay valid for the life of the program. The last
// return is reached only by a value outside the enum.
std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "string";
    case Kind::Bin:
      return "binary";
    case Kind::Array:
      return "array";
    case Kind::Map:
      return "map";
    case Kind::Ext:
      return "extension";
    case Kind::Invalid:
      return "invalid byte";
    case Kind::End:
      return "end of input";
  }
  return "unknown";
}

// ---- Reader ----

namespace {

// What one leading byte says: the value's kind, the bytes of its header (for scalars the
// whole value), how many of those bytes after the tag hold a big-endian length, and the length
// carried in the tag itself (fixstr, fixmap, fixarray, fixext).
struct TagInfo {
  Kind kind = Kind::Invalid;
  // Counts the tag itself, so a 16-bit integer has 3 here. For Ext it also counts the type byte,
  // which leaves the length to cover the data alone.
  std::uint8_t size = 1;
  std::uint8_t length_width = 0;
  std::uint8_t immediate = 0;
};

// The assignments cover all 256 byte values between them. Both sides of the reader rely on `size`:
// it bounds the reads of the header and is the distance to the payload.
constexpr std::array<TagInfo, 256> make_tag_table() {
  std::array<TagInfo, 256> t{};
  for (int b = 0x00; b <= 0x7f; ++b) t[b] = {Kind::Int, 1, 0, 0};
  for (int b = 0x80; b <= 0x8f; ++b) t[b] = {Kind::Map, 1, 0, std::uint8_t(b & 0x0f)};
  for (int b = 0x90; b <= 0x9f; ++b) t[b] = {Kind::Array, 1, 0, std::uint8_t(b & 0x0f)};
  for (int b = 0xa0; b <= 0xbf; ++b) t[b] = {Kind::Str, 1, 0, std::uint8_t(b & 0x1f)};
  for (int b = 0xe0; b <= 0xff; ++b) t[b] = {Kind::Int, 1, 0, 0};
  t[0xc0] = {Kind::Nil, 1, 0, 0};
  t[0xc1] = {Kind::Invalid, 1, 0, 0};
  t[0xc2] = t[0xc3] = {Kind::Bool, 1, 0, 0};
  t[0xc4] = {Kind::Bin, 2, 1, 0};
  t[0xc5] = {Kind::Bin, 3, 2, 0};
  t[0xc6] = {Kind::Bin, 5, 4, 0};
  t[0xc7] = {Kind::Ext, 3, 1, 0};  // length, then the type byte
  t[0xc8] = {Kind::Ext, 4, 2, 0};
  t[0xc9] = {Kind::Ext, 6, 4, 0};
  t[0xca] = {Kind::Float, 5, 0, 0};
  t[0xcb] = {Kind::Float, 9, 0, 0};
  t[0xcc] = t[0xd0] = {Kind::Int, 2, 0, 0};
  t[0xcd] = t[0xd1] = {Kind::Int, 3, 0, 0};
  t[0xce] = t[0xd2] = {Kind::Int, 5, 0, 0};
  t[0xcf] = t[0xd3] = {Kind::Int, 9, 0, 0};
  // The five tags stand for 1, 2, 4, 8 and 16 data bytes: 0xd6 gives 1 << 2 = 4. The size of 2 is
  // the tag plus the type byte.
  for (int b = 0xd4; b <= 0xd8; ++b) t[b] = {Kind::Ext, 2, 0, std::uint8_t(1 << (b - 0xd4))};
  t[0xd9] = {Kind::Str, 2, 1, 0};
  t[0xda] = {Kind::Str, 3, 2, 0};
  t[0xdb] = {Kind::Str, 5, 4, 0};
  t[0xdc] = {Kind::Array, 3, 2, 0};
  t[0xdd] = {Kind::Array, 5, 4, 0};
  t[0xde] = {Kind::Map, 3, 2, 0};
  t[0xdf] = {Kind::Map, 5, 4, 0};
  return t;
}

constexpr std::array<TagInfo, 256> kTags = make_tag_table();

// The caller must already know that `width` bytes are readable at `p`. Bytes 01 02 with width 2
// give 258.
std::uint64_t load_be(const std::uint8_t* p, std::size_t width) noexcept {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return std::uint64_t{p[0]} << 8 | p[1];
    case 4:
      return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 |
             p[3];
    default: {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

}  // namespace

// Looks only at the header: a payload that runs past the input is left for expect and skip_any to
// detect. At the end of the input it returns Kind::End with no error set, so callers test for that
// kind separately.
Reader::Header Reader::header_at(std::size_t pos) const noexcept {
  Header h;
  if (pos >= input_.size()) return h;  // Kind::End
  const std::uint8_t* p = input_.data() + pos;
  const TagInfo& t = kTags[p[0]];
  h.kind = t.kind;
  h.header_size = t.size;
  h.length = t.immediate;
  if (t.kind == Kind::Invalid) {
    h.error = ReadError::Invalid;
  } else if (input_.size() - pos < t.size) {
    // This test has to come before load_be, which would otherwise read length bytes beyond the
    // input.
    h.error = ReadError::Truncated;
  } else if (t.length_width != 0) {
    h.length = load_be(p + 1, t.length_width);
  }
  return h;
}

// Judges by the tag alone, so a value that is cut short still reports its kind.
Kind Reader::peek() const noexcept {
  return pos_ < input_.size() ? kTags[input_[pos_]].kind : Kind::End;
}

// The order of the tests decides which error wins: a cut-off string header asked for as a map is
// WrongKind, not Truncated. `found` is set in every case, and pos_ is left for the caller to move.
Reader::Header Reader::expect(Kind want, ReadError& error, Kind& found) const noexcept {
  Header h = header_at(pos_);
  found = h.kind;
  if (h.kind == Kind::End) {
    error = ReadError::Truncated;
  } else if (h.kind == Kind::Invalid) {
    error = ReadError::Invalid;
  } else if (h.kind != want) {
    error = ReadError::WrongKind;
  } else if (h.error != ReadError::None) {
    error = h.error;
  } else if ((want == Kind::Str || want == Kind::Bin) &&
             h.length > input_.size() - pos_ - h.header_size) {
    // The header is known to fit by now, so the subtraction in the test cannot wrap, and comparing
    // against what is left avoids adding to a length from the input. For d9 05 61 the header takes
    // 2 bytes and 1 is left, less than the 5 announced.
    error = ReadError::Truncated;
  } else {
    error = ReadError::None;
  }
  return h;
}

// The count is what the header announces; it is not compared with the bytes that remain. The cast
// loses nothing because a length field has at most 4 bytes.
Read<std::uint32_t> Reader::read_map_header_any() noexcept {
  Read<std::uint32_t> r;
  const Header h = expect(Kind::Map, r.error, r.found);
  if (r) {
    r.value = static_cast<std::uint32_t>(h.length);
    pos_ += h.header_size;
  }
  return r;
}

Read<std::uint32_t> Reader::read_array_header() noexcept {
  Read<std::uint32_t> r;
  const Header h = expect(Kind::Array, r.error, r.found);
  if (r) {
    r.value = static_cast<std::uint32_t>(h.length);
    pos_ += h.header_size;
  }
  return r;
}

// The bytes are handed out as they stand, without a UTF-8 check.
Read<std::string_view> Reader::read_str_any() noexcept {
  Read<std::string_view> r;
  const Header h = expect(Kind::Str, r.error, r.found);
  if (r) {
    const auto* data = reinterpret_cast<const char*>(input_.data() + pos_ + h.header_size);
    r.value = std::string_view(data, static_cast<std::size_t>(h.length));
    pos_ += h.header_size + static_cast<std::size_t>(h.length);
  }
  return r;
}

Read<std::span<const std::uint8_t>> Reader::read_bin() noexcept {
  Read<std::span<const std::uint8_t>> r;
  const Header h = expect(Kind::Bin, r.error, r.found);
  if (r) {
    r.value = input_.subspan(pos_ + h.header_size, static_cast<std::size_t>(h.length));
    pos_ += h.header_size + static_cast<std::size_t>(h.length);
  }
  return r;
}

Read<Integer> Reader::read_int_any() noexcept {
  Read<Integer> r;
  const Header h = expect(Kind::Int, r.error, r.found);
  if (!r) return r;
  const std::uint8_t* p = input_.data() + pos_;
  const std::uint8_t tag = p[0];
  Integer& v = r.value;
  std::int64_t s = 0;
  if (tag <= 0x7f) {
    v.magnitude = tag;
    pos_ += 1;
    return r;
  }
  if (tag >= 0xcc && tag <= 0xcf) {
    // The header size of a scalar spans the whole value, so dropping the tag leaves the width:
    // 0xcd has size 3 and loads 2 bytes.
    v.magnitude = load_be(p + 1, h.header_size - 1);
    pos_ += h.header_size;
    return r;
  }
  switch (tag) {
    case 0xd0:
      // Narrowing to the signed type of the same width first makes the widening extend the sign:
      // d0 ff becomes -1, where a direct widening would give 255.
      s = static_cast<std::int8_t>(p[1]);
      break;
    case 0xd1:
      s = static_cast<std::int16_t>(load_be(p + 1, 2));
      break;
    case 0xd2:
      s = static_cast<std::int32_t>(load_be(p + 1, 4));
      break;
    case 0xd3:
      s = static_cast<std::int64_t>(load_be(p + 1, 8));
      break;
    // expect has admitted only integer tags and the others are handled above, leaving 0xe0 to
    // 0xff, which read as -32 to -1.
    default:  // negative fixint
      s = static_cast<std::int8_t>(tag);
      break;
  }
  // A signed format may carry a non-negative number. Moving it to `magnitude` keeps the rule of
  // Integer, so d0 05 and the single byte 05 give equal results.
  if (s < 0) {
    v.negative = true;
    v.value = s;
  } else {
    v.magnitude = static_cast<std::uint64_t>(s);
  }
  pos_ += h.header_size;
  return r;
}

Read<double> Reader::read_float() noexcept {
  Read<double> r;
  const Header h = expect(Kind::Float, r.error, r.found);
  if (!r) return r;
  const std::uint8_t* p = input_.data() + pos_;
  if (p[0] == 0xca) {
    // Widening to double is exact but shows the 32-bit rounding: 0.1 written as float 32 comes
    // back as about 0.100000001.
    r.value = std::bit_cast<float>(static_cast<std::uint32_t>(load_be(p + 1, 4)));
  } else {
    r.value = std::bit_cast<double>(load_be(p + 1, 8));
  }
  pos_ += h.header_size;
  return r;
}

// Integers beyond 2^53 may be rounded by the conversion. Anything that is not an integer goes to
// read_float, which also supplies the WrongKind error and the kind found.
Read<double> Reader::read_number_any() noexcept {
  if (peek() == Kind::Int) {
    const auto i = read_int();
    Read<double> r;
    r.error = i.error;
    r.found = i.found;
    r.value = i.value.negative ? static_cast<double>(i.value.value)
                               : static_cast<double>(i.value.magnitude);
    return r;
  }
  return read_float();
}

Read<bool> Reader::read_bool() noexcept {
  Read<bool> r;
  const Header h = expect(Kind::Bool, r.error, r.found);
  if (r) {
    // expect has narrowed the tag to 0xc2 or 0xc3, so one comparison is enough.
    r.value = input_[pos_] == 0xc3;
    pos_ += h.header_size;
  }
  return r;
}

Read<std::nullptr_t> Reader::read_nil() noexcept {
  Read<std::nullptr_t> r;
  const Header h = expect(Kind::Nil, r.error, r.found);
  if (r) pos_ += h.header_size;
  return r;
}

// Walks with a local position and a count instead of recursion, and stores pos_ only once the
// whole value has been passed, so a failure consumes nothing. For 81 a1 61 05 the count goes 1, 2
// (key and value), 1, 0 and the position ends at 4.
ReadError Reader::skip_any() noexcept {
  std::size_t p = pos_;
  std::uint64_t pending = 1;  // values still to skip
  while (pending > 0) {
    const Header h = header_at(p);
    if (h.kind == Kind::End) return ReadError::Truncated;
    if (h.error != ReadError::None) return h.error;
    // Cannot wrap, because header_at has confirmed that the header fits.
    const std::size_t avail = input_.size() - p - h.header_size;
    --pending;
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin:
      case Kind::Ext:
        // Tested before `p` moves, which keeps `p` within the input for the subtraction at the end
        // of the loop.
        if (h.length > avail) return ReadError::Truncated;
        p += h.header_size + static_cast<std::size_t>(h.length);
        break;
      case Kind::Array:
        pending += h.length;
        p += h.header_size;
        break;
      case Kind::Map:
        pending += 2 * h.length;
        p += h.header_size;
        break;
      default:
        // For scalars the header is the whole value.
        p += h.header_size;
        break;
    }
    // Every pending value takes at least one byte: more pending values than bytes left means
    // the input is truncated (this also bounds `pending`).
    if (pending > input_.size() - p) return ReadError::Truncated;
  }
  pos_ = p;
  return ReadError::None;
}

// ---- Writer ----

void Writer::put_be(std::uint8_t tag, std::uint64_t value, std::size_t width) {
  buf_.push_back(tag);
  // Sends the highest of the low `width` bytes first: 258 with width 2 gives 01 02. With width 0
  // only the tag goes out, as the fix formats need.
  for (std::size_t i = width; i > 0; --i) {
    buf_.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
  }
}

void Writer::write_nil() { buf_.push_back(0xc0); }

void Writer::write_bool(bool value) { buf_.push_back(value ? 0xc3 : 0xc2); }

void Writer::write_uint(std::uint64_t value) { put(uint_head(value), value); }

void Writer::write_int(std::int64_t value) {
  // The cast keeps the two's complement bits: -200 gets tag 0xd1 and the bytes ff 38.
  put(int_head(value), static_cast<std::uint64_t>(value));
}

void Writer::write_float(float value) { put_be(0xca, std::bit_cast<std::uint32_t>(value), 4); }

void Writer::write_double(double value) { put_be(0xcb, std::bit_cast<std::uint64_t>(value), 8); }

void Writer::write_str(std::string_view value) {
  put(str_head(value.size()), value.size());
  buf_.insert(buf_.end(), value.begin(), value.end());
}

void Writer::write_bin(std::span<const std::uint8_t> value) {
  put(bin_head(value.size()), value.size());
  buf_.insert(buf_.end(), value.begin(), value.end());
}

// Writes the header only; the caller must follow it with exactly `count` values.
void Writer::write_array_header(std::uint32_t count) { put(array_head(count), count); }

// Twice `pairs` values must follow, each key directly before its value.
void Writer::write_map_header(std::uint32_t pairs) { put(map_head(pairs), pairs); }

// Only the sizes 1, 2, 4, 8 and 16 have a tag that implies the length. Other sizes, zero included,
// carry a length field: 3 bytes of data start with c7 03.
void Writer::write_ext(std::int8_t type, std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  const auto type_byte = static_cast<std::uint8_t>(type);
  switch (n) {
    case 1:
      buf_.push_back(0xd4);
      break;
    case 2:
      buf_.push_back(0xd5);
      break;
    case 4:
      buf_.push_back(0xd6);
      break;
    case 8:
      buf_.push_back(0xd7);
      break;
    case 16:
      buf_.push_back(0xd8);
      break;
    default:
      if (n <= 0xff) {
        put_be(0xc7, n, 1);
      } else if (n <= 0xffff) {
        put_be(0xc8, n, 2);
      } else {
        put_be(0xc9, n, 4);
      }
      break;
  }
  // The type byte comes after any length field and is not counted in it, matching the header sizes
  // in the reader's table.
  buf_.push_back(type_byte);
  buf_.insert(buf_.end(), data.begin(), data.end());
}

// Nothing is checked, so keeping the output well formed is up to the caller.
void Writer::write_raw(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Writer::write_raw(std::initializer_list<std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

}  // namespace depthscope::wire
