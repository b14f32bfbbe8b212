#include "relay/wire/msgpack.hpp"

#include <bit>
#include <cstdint>

namespace depthscope::wire {

namespace {

std::uint64_t load_be(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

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

Reader::Header Reader::header_at(std::size_t pos) const noexcept {
  Header h;
  if (pos >= input_.size()) return h;  // Kind::End
  const std::uint8_t* p = input_.data() + pos;
  const std::size_t avail = input_.size() - pos;
  const std::uint8_t tag = p[0];

  // Fixed-width header: `size` bytes in all; `len_width` bytes of length after the tag.
  auto with_length = [&](Kind kind, std::size_t len_width, std::size_t extra) {
    h.kind = kind;
    h.header_size = 1 + len_width + extra;
    if (avail < h.header_size) {
      h.error = ReadError::Truncated;
    } else {
      h.length = load_be(p + 1, len_width);
    }
    return h;
  };
  auto scalar = [&](Kind kind, std::size_t size) {
    h.kind = kind;
    h.header_size = size;
    if (avail < size) h.error = ReadError::Truncated;
    return h;
  };

  if (tag <= 0x7f || tag >= 0xe0) return scalar(Kind::Int, 1);
  if (tag <= 0x8f) {
    h.kind = Kind::Map;
    h.header_size = 1;
    h.length = tag & 0x0f;
    return h;
  }
  if (tag <= 0x9f) {
    h.kind = Kind::Array;
    h.header_size = 1;
    h.length = tag & 0x0f;
    return h;
  }
  if (tag <= 0xbf) {
    h.kind = Kind::Str;
    h.header_size = 1;
    h.length = tag & 0x1f;
    return h;
  }
  switch (tag) {
    case 0xc0:
      return scalar(Kind::Nil, 1);
    case 0xc1:
      h.kind = Kind::Invalid;
      h.header_size = 1;
      h.error = ReadError::Invalid;
      return h;
    case 0xc2:
    case 0xc3:
      return scalar(Kind::Bool, 1);
    case 0xc4:
      return with_length(Kind::Bin, 1, 0);
    case 0xc5:
      return with_length(Kind::Bin, 2, 0);
    case 0xc6:
      return with_length(Kind::Bin, 4, 0);
    case 0xc7:
      return with_length(Kind::Ext, 1, 1);
    case 0xc8:
      return with_length(Kind::Ext, 2, 1);
    case 0xc9:
      return with_length(Kind::Ext, 4, 1);
    case 0xca:
      return scalar(Kind::Float, 5);
    case 0xcb:
      return scalar(Kind::Float, 9);
    case 0xcc:
    case 0xd0:
      return scalar(Kind::Int, 2);
    case 0xcd:
    case 0xd1:
      return scalar(Kind::Int, 3);
    case 0xce:
    case 0xd2:
      return scalar(Kind::Int, 5);
    case 0xcf:
    case 0xd3:
      return scalar(Kind::Int, 9);
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // fixext 1/2/4/8/16: tag, type byte, 2^(tag-0xd4) bytes of data.
      h.kind = Kind::Ext;
      h.header_size = 2;
      h.length = std::uint64_t{1} << (tag - 0xd4);
      if (avail < 2) h.error = ReadError::Truncated;
      return h;
    case 0xd9:
      return with_length(Kind::Str, 1, 0);
    case 0xda:
      return with_length(Kind::Str, 2, 0);
    case 0xdb:
      return with_length(Kind::Str, 4, 0);
    case 0xdc:
      return with_length(Kind::Array, 2, 0);
    case 0xdd:
      return with_length(Kind::Array, 4, 0);
    case 0xde:
      return with_length(Kind::Map, 2, 0);
    default:  // 0xdf
      return with_length(Kind::Map, 4, 0);
  }
}

Kind Reader::peek() const noexcept { return header_at(pos_).kind; }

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
    error = ReadError::Truncated;
  } else {
    error = ReadError::None;
  }
  return h;
}

Read<std::uint32_t> Reader::read_map_header() noexcept {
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

Read<std::string_view> Reader::read_str() noexcept {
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

Read<Integer> Reader::read_int() noexcept {
  Read<Integer> r;
  const Header h = expect(Kind::Int, r.error, r.found);
  if (!r) return r;
  const std::uint8_t* p = input_.data() + pos_;
  const std::uint8_t tag = p[0];
  Integer& v = r.value;
  auto set_signed = [&v](std::int64_t s) {
    if (s < 0) {
      v.negative = true;
      v.value = s;
    } else {
      v.magnitude = static_cast<std::uint64_t>(s);
    }
  };
  if (tag <= 0x7f) {
    v.magnitude = tag;
  } else if (tag >= 0xe0) {
    set_signed(static_cast<std::int8_t>(tag));
  } else if (tag >= 0xcc && tag <= 0xcf) {
    v.magnitude = load_be(p + 1, h.header_size - 1);
  } else {
    const std::uint64_t raw = load_be(p + 1, h.header_size - 1);
    switch (tag) {
      case 0xd0:
        set_signed(static_cast<std::int8_t>(raw));
        break;
      case 0xd1:
        set_signed(static_cast<std::int16_t>(raw));
        break;
      case 0xd2:
        set_signed(static_cast<std::int32_t>(raw));
        break;
      default:
        set_signed(static_cast<std::int64_t>(raw));
        break;
    }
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
    r.value = std::bit_cast<float>(static_cast<std::uint32_t>(load_be(p + 1, 4)));
  } else {
    r.value = std::bit_cast<double>(load_be(p + 1, 8));
  }
  pos_ += h.header_size;
  return r;
}

Read<double> Reader::read_number() noexcept {
  if (peek() == Kind::Int) {
    const auto i = read_int();
    Read<double> r;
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

ReadError Reader::skip() noexcept {
  std::size_t p = pos_;
  std::uint64_t pending = 1;  // values still to skip
  while (pending > 0) {
    const Header h = header_at(p);
    if (h.kind == Kind::End) return ReadError::Truncated;
    if (h.error != ReadError::None) return h.error;
    const std::size_t avail = input_.size() - p - h.header_size;
    --pending;
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin:
      case Kind::Ext:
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
  for (std::size_t i = width; i > 0; --i) {
    buf_.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
  }
}

void Writer::write_nil() { buf_.push_back(0xc0); }

void Writer::write_bool(bool value) { buf_.push_back(value ? 0xc3 : 0xc2); }

void Writer::write_uint(std::uint64_t value) {
  if (value <= 0x7f) {
    buf_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    put_be(0xcc, value, 1);
  } else if (value <= 0xffff) {
    put_be(0xcd, value, 2);
  } else if (value <= 0xffffffff) {
    put_be(0xce, value, 4);
  } else {
    put_be(0xcf, value, 8);
  }
}

void Writer::write_int(std::int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<std::uint64_t>(value));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    buf_.push_back(static_cast<std::uint8_t>(bits));
  } else if (value >= INT8_MIN) {
    put_be(0xd0, bits & 0xff, 1);
  } else if (value >= INT16_MIN) {
    put_be(0xd1, bits & 0xffff, 2);
  } else if (value >= INT32_MIN) {
    put_be(0xd2, bits & 0xffffffff, 4);
  } else {
    put_be(0xd3, bits, 8);
  }
}

void Writer::write_float(float value) { put_be(0xca, std::bit_cast<std::uint32_t>(value), 4); }

void Writer::write_double(double value) { put_be(0xcb, std::bit_cast<std::uint64_t>(value), 8); }

void Writer::write_str(std::string_view value) {
  const std::size_t n = value.size();
  if (n <= 31) {
    buf_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put_be(0xd9, n, 1);
  } else if (n <= 0xffff) {
    put_be(0xda, n, 2);
  } else {
    put_be(0xdb, n, 4);
  }
  buf_.insert(buf_.end(), value.begin(), value.end());
}

void Writer::write_bin(std::span<const std::uint8_t> value) {
  const std::size_t n = value.size();
  if (n <= 0xff) {
    put_be(0xc4, n, 1);
  } else if (n <= 0xffff) {
    put_be(0xc5, n, 2);
  } else {
    put_be(0xc6, n, 4);
  }
  buf_.insert(buf_.end(), value.begin(), value.end());
}

void Writer::write_array_header(std::uint32_t count) {
  if (count <= 15) {
    buf_.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    put_be(0xdc, count, 2);
  } else {
    put_be(0xdd, count, 4);
  }
}

void Writer::write_map_header(std::uint32_t pairs) {
  if (pairs <= 15) {
    buf_.push_back(static_cast<std::uint8_t>(0x80 | pairs));
  } else if (pairs <= 0xffff) {
    put_be(0xde, pairs, 2);
  } else {
    put_be(0xdf, pairs, 4);
  }
}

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
  buf_.push_back(type_byte);
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void Writer::write_raw(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Writer::write_raw(std::initializer_list<std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

}  // namespace depthscope::wire
