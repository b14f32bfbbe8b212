/*
 * Encodes market data records into a length-framed binary recording, decodes them again and prints
 * them as JSON lines. On the way out, append_record chooses a payload's fields and append_array
 * frames them as a big-endian length and a MessagePack array of time, kind code and fields. On the
 * way in, RecordReader buffers the file, cuts out one body by its length and hands it to
 * decode_record_body, which accepts that array or a map with named fields. Opening parses the file
 * header first, since its size gives the position of the first record. The writers, field_name and
 * read_at share one field order and must change together.
 */
#include "replay/record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "relay/wire/msgpack.hpp"

namespace depthscope::replay {

namespace {

// Merges several lambdas into one callable for std::visit: it inherits from them and joins their
// call operators into one overload set, so the payload's type picks the lambda. A payload type
// that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 14 has no deduction for aggregates yet.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The bytes are widened before the shift, since a plain byte is promoted to signed int and a top
// byte of 0x80 or more would reach the sign bit. The bytes 00 00 01 2c give 300.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::string_view side_text(core::BookSide side) noexcept {
  return side == core::BookSide::Bid ? "bid" : "ask";
}

// FieldReader::operation indexes a table in this same order, so the numbers cannot be reassigned
// without changing the meaning of existing recordings.
std::int64_t operation_code(core::DepthOperation op) noexcept {
  switch (op) {
    case core::DepthOperation::Insert:
      return 0;
    case core::DepthOperation::Update:
      return 1;
    case core::DepthOperation::Delete:
      return 2;
    case core::DepthOperation::Reset:
      return 3;
  }
  // Reached only for a value outside the four enumerators, which is then written as an update.
  return 1;
}

// The text of the current errno (std::strerror is not thread-safe).
std::string errno_text() { return std::generic_category().message(errno); }

// ---- Encoding ----

// Writes MessagePack into memory set aside in advance, in exactly the forms wire::Writer picks
// (the smallest encoding of each value), without a capacity check per byte: records are
// encoded on the feed's consumer thread, so this is on the path of every depth update.
class FastWriter {
 public:
  // The caller must have set aside enough room at p, since the writer has no end pointer to
  // compare against; append_array computes the bound.
  explicit FastWriter(std::uint8_t* p) noexcept : p_(p) {}
  std::uint8_t* end() const noexcept { return p_; }

  // Picks the form by range: 5 is the single byte 05, 200 becomes cc c8 and 300 becomes cd 01 2c.
  void write_uint(std::uint64_t v) noexcept {
    if (v <= 0x7f) {
      *p_++ = static_cast<std::uint8_t>(v);
    } else if (v <= 0xff) {
      be(0xcc, v, 1);
    } else if (v <= 0xffff) {
      be(0xcd, v, 2);
    } else if (v <= 0xffffffff) {
      be(0xce, v, 4);
    } else {
      be(0xcf, v, 8);
    }
  }
  // Non-negative values take the unsigned forms. Negatives down to -32 are one byte, the low eight
  // bits of the two's complement: -1 is ff and -32 is e0. Below that a tag is needed, so -200,
  // whose low 16 bits are ff38, becomes d1 ff 38.
  void write_int(std::int64_t v) noexcept {
    if (v >= 0) {
      write_uint(static_cast<std::uint64_t>(v));
      return;
    }
    const auto bits = static_cast<std::uint64_t>(v);
    if (v >= -32) {
      *p_++ = static_cast<std::uint8_t>(bits);
    } else if (v >= INT8_MIN) {
      be(0xd0, bits & 0xff, 1);
    } else if (v >= INT16_MIN) {
      be(0xd1, bits & 0xffff, 2);
    } else if (v >= INT32_MIN) {
      be(0xd2, bits & 0xffffffff, 4);
    } else {
      be(0xd3, bits, 8);
    }
  }
  // Takes nine bytes even for whole numbers; the bit pattern is copied, so negative zero and NaN
  // survive.
  void write_double(double v) noexcept { be(0xcb, std::bit_cast<std::uint64_t>(v), 8); }
  // The header counts bytes, not characters. Up to 31 the count sits in its low five bits, so a
  // three-byte string starts with a3.
  void write_str(std::string_view v) noexcept {
    const std::size_t n = v.size();
    if (n <= 31) {
      *p_++ = static_cast<std::uint8_t>(0xa0 | n);
    } else if (n <= 0xff) {
      be(0xd9, n, 1);
    } else if (n <= 0xffff) {
      be(0xda, n, 2);
    } else {
      be(0xdb, n, 4);
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(p_, v.data(), n);
    p_ += n;
  }
  // Up to 15 elements the count sits in the header byte: a depth record has 2 + 6 elements and
  // starts with 98. decode_record_body recognises an array by these three header forms.
  void write_array_header(std::uint32_t count) noexcept {
    if (count <= 15) {
      *p_++ = static_cast<std::uint8_t>(0x90 | count);
    } else if (count <= 0xffff) {
      be(0xdc, count, 2);
    } else {
      be(0xdd, count, 4);
    }
  }

  // Most bytes one field takes besides the bytes of a string value: a scalar (at most 9) or a
  // string's header (at most 5).
  static constexpr std::size_t kMostPerField = 9;

 private:
  // The tag, then the low `width` bytes of `value` big-endian (one store each, not a loop).
  void be(std::uint8_t tag, std::uint64_t value, int width) noexcept {
    *p_++ = tag;
    // memcpy is used because p_ has no particular alignment, and a direct multi-byte store would
    // need one.
    switch (width) {
      case 1:
        *p_ = static_cast<std::uint8_t>(value);
        break;
      case 2: {
        const auto v = __builtin_bswap16(static_cast<std::uint16_t>(value));
        std::memcpy(p_, &v, 2);
        break;
      }
      case 4: {
        const auto v = __builtin_bswap32(static_cast<std::uint32_t>(value));
        std::memcpy(p_, &v, 4);
        break;
      }
      default: {
        const auto v = __builtin_bswap64(value);
        std::memcpy(p_, &v, 8);
        break;
      }
    }
    p_ += width;
  }

  std::uint8_t* p_;
};

// Appends the length field and the array [t, kind, fields...] that `write_fields` completes
// (`fields` values whose strings hold `string_bytes` bytes in all), then fills in the length.
// The bytes are set aside first and written without a check per byte; if setting them aside
// fails (memory), `out` is left as it was.
template <typename Bytes, typename WriteFields>
void append_array(std::uint64_t time_ns, RecordKind kind, std::uint32_t fields,
                  std::size_t string_bytes, Bytes& out, WriteFields write_fields) {
  const std::size_t start = out.size();
  // An upper bound: 5 bytes for the largest array header, 9 for each of time, kind and the fields,
  // plus the string contents. Two doubles give 5 + 4 * 9 = 41 bytes after the length field. If
  // string_bytes were less than what write_fields really writes, the writer could run past the
  // end.
  const std::size_t most =
      kLengthBytes + 5 + (2 + fields) * FastWriter::kMostPerField + string_bytes;
  out.resize(start + most);
  // Taken after the resize, which may move the storage. It starts behind the length field, which
  // can be filled in only once the array's size is known.
  FastWriter w(out.data() + start + kLengthBytes);
  w.write_array_header(2 + fields);
  w.write_uint(time_ns);
  w.write_uint(static_cast<std::uint8_t>(kind));
  write_fields(w);
  const auto used = static_cast<std::size_t>(w.end() - (out.data() + start));
  if (used - kLengthBytes > kMaxRecordBytes) {
    // A reader would take it for corruption and stop there: better to leave this one out.
    out.resize(start);
    throw std::length_error("record of " + std::to_string(used - kLengthBytes) +
                            " bytes is over the limit of a recording");
  }
  store_be32(out.data() + start, static_cast<std::uint32_t>(used - kLengthBytes));
  // Gives back the unused part of the bound; shrinking a vector keeps its capacity, which the next
  // record can use.
  out.resize(start + used);
}

// ---- Decoding ----

// The payload a kind text starts, or nothing for an unknown kind.
std::optional<RecordPayload> payload_for(std::string_view kind) {
  // The words are those of kind_text. The payload starts with default members, so a field absent
  // from the record keeps its default.
  if (kind == "depth") return RecordPayload{std::in_place_type<core::DepthUpdate>};
  if (kind == "trade") return RecordPayload{std::in_place_type<core::TradeUpdate>};
  if (kind == "volume") return RecordPayload{std::in_place_type<core::RtVolumeUpdate>};
  if (kind == "status") return RecordPayload{std::in_place_type<DepthStatusText>};
  if (kind == "luld") return RecordPayload{std::in_place_type<core::LuldUpdate>};
  if (kind == "company") return RecordPayload{std::in_place_type<core::CompanyMessage>};
  if (kind == "session") return RecordPayload{std::in_place_type<SessionMarker>};
  return std::nullopt;
}

std::string read_fault(std::string_view key, std::string_view expected, wire::ReadError error,
                       wire::Kind found) {
  std::string text = "field \"";
  text += key;
  text += "\": ";
  if (error == wire::ReadError::Truncated) {
    text += "cut off";
  } else {
    text += "expected ";
    text += expected;
    text += ", found ";
    text += wire::kind_name(found);
  }
  return text;
}

// Reads the value of one field into the members of a payload. Each returns an empty text on
// success and the fault otherwise.
class FieldReader {
 public:
  // Made afresh for each field. It refers to the caller's reader, so reading through it moves the
  // caller's position, and it only views the key, which must outlive it.
  FieldReader(wire::Reader& r, std::string_view key) : r_(r), key_(key) {}

  std::string str(std::string& out) {
    auto v = r_.read_str();
    if (!v) return read_fault(key_, "a string", v.error, v.found);
    out.assign(v.value);
    return {};
  }
  std::string number(double& out) {
    auto v = r_.read_number();
    if (!v) return read_fault(key_, "a number", v.error, v.found);
    out = v.value;
    return {};
  }
  // The wire integer keeps sign and magnitude apart and can exceed a signed 64-bit value; 2^63,
  // for one, is refused here instead of wrapping.
  std::string i64(std::int64_t& out) {
    auto v = r_.read_int();
    if (!v) return read_fault(key_, "an integer", v.error, v.found);
    if (!v.value.fits_i64()) return out_of_range();
    out = v.value.as_i64();
    return {};
  }
  std::string i32(std::int32_t& out) {
    std::int64_t v = 0;
    if (auto e = i64(v); !e.empty()) return e;
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return out_of_range();
    }
    out = static_cast<std::int32_t>(v);
    return {};
  }
  // Accepts 0 to 3, the codes operation_code writes; the check also keeps the table index in
  // bounds.
  std::string operation(core::DepthOperation& out) {
    std::int64_t v = 0;
    if (auto e = i64(v); !e.empty()) return e;
    if (v < 0 || v > 3) return out_of_range();
    static constexpr core::DepthOperation kOperations[] = {
        core::DepthOperation::Insert, core::DepthOperation::Update, core::DepthOperation::Delete,
        core::DepthOperation::Reset};
    out = kOperations[v];
    return {};
  }
  // The side as a word, for the map form. The comparison is exact, so "Bid" is refused.
  std::string side(core::BookSide& out) {
    auto v = r_.read_str();
    if (!v) return read_fault(key_, "a string", v.error, v.found);
    if (v.value == "bid") {
      out = core::BookSide::Bid;
    } else if (v.value == "ask") {
      out = core::BookSide::Ask;
    } else {
      return "field \"side\": neither \"bid\" nor \"ask\"";
    }
    return {};
  }
  // The side as a number, for the array form: 0 is bid and 1 is ask, as append_depth_record writes
  // it. Another number is a fault instead of counting as ask.
  std::string side_code(core::BookSide& out) {
    std::int64_t v = 0;
    if (auto e = i64(v); !e.empty()) return e;
    if (v < 0 || v > 1) return out_of_range();
    out = v == 0 ? core::BookSide::Bid : core::BookSide::Ask;
    return {};
  }
  // Moves past a value without storing it, because the reader must be behind it before the next
  // key or element can be read.
  std::string skip() {
    const auto e = r_.skip();
    if (e == wire::ReadError::None) return {};
    return read_fault(key_, "a value", e, r_.peek());
  }

 private:
  std::string out_of_range() const {
    std::string text = "field \"";
    text += key_;
    text += "\": out of range";
    return text;
  }
  wire::Reader& r_;
  std::string_view key_;
};

// The read_field overloads serve the map form and match fields by name, so an unknown name is
// passed over without a fault.
std::string read_field(SessionMarker& p, std::string_view key, FieldReader& f) {
  if (key == "symbol") return f.str(p.symbol);
  if (key == "transport") return f.str(p.transport);
  return f.skip();
}
std::string read_field(core::DepthUpdate& p, std::string_view key, FieldReader& f) {
  if (key == "position") return f.i32(p.position);
  if (key == "operation") return f.operation(p.operation);
  if (key == "side") return f.side(p.side);
  if (key == "price") return f.number(p.price);
  if (key == "size") return f.i64(p.size);
  if (key == "market_maker") return f.str(p.market_maker);
  return f.skip();
}
std::string read_field(core::TradeUpdate& p, std::string_view key, FieldReader& f) {
  if (key == "time") return f.str(p.time);
  if (key == "price") return f.number(p.price);
  if (key == "size") return f.i64(p.size);
  if (key == "exchange") return f.str(p.exchange);
  return f.skip();
}
std::string read_field(core::RtVolumeUpdate& p, std::string_view key, FieldReader& f) {
  if (key == "total_volume") return f.number(p.total_volume);
  if (key == "vwap") return f.number(p.vwap);
  return f.skip();
}
// One of the three names is enough to make the company present, even with an empty text as its
// value; members not named keep their defaults. A record with none of them leaves the payload
// without a company.
std::string read_field(core::CompanyMessage& p, std::string_view key, FieldReader& f) {
  std::string* member = nullptr;
  if (key == "long_name" || key == "industry" || key == "category") {
    if (!p) p.emplace();
    member = key == "long_name" ? &p->long_name : (key == "industry" ? &p->industry : &p->category);
  }
  return member ? f.str(*member) : f.skip();
}
std::string read_field(DepthStatusText& p, std::string_view key, FieldReader& f) {
  if (key == "text") return f.str(p.text);
  return f.skip();
}
std::string read_field(core::LuldUpdate& p, std::string_view key, FieldReader& f) {
  if (key == "limit_up") return f.number(p.limit_up);
  if (key == "limit_down") return f.number(p.limit_down);
  return f.skip();
}

// The fields of each kind in their array order: the name (for error texts) and how to read it.
// An index past the known fields is skipped.
std::string_view field_name(const RecordPayload& payload, std::size_t i) noexcept {
  // Static, so the captureless lambdas and the returned view can refer to them. A new field
  // belongs at the end, since an array record holds positions and no names, and inserting one
  // would shift the fields of existing recordings.
  static constexpr std::string_view kSession[] = {"symbol", "transport"};
  static constexpr std::string_view kDepth[] = {"position", "operation", "side",
                                                "price",    "size",      "market_maker"};
  static constexpr std::string_view kTrade[] = {"time", "price", "size", "exchange"};
  static constexpr std::string_view kVolume[] = {"total_volume", "vwap"};
  static constexpr std::string_view kCompany[] = {"long_name", "industry", "category"};
  static constexpr std::string_view kStatus[] = {"text"};
  static constexpr std::string_view kLuld[] = {"limit_up", "limit_down"};
  const std::span<const std::string_view> names = std::visit(
      Overloaded{
          [](const SessionMarker&) { return std::span<const std::string_view>(kSession); },
          [](const core::DepthUpdate&) { return std::span<const std::string_view>(kDepth); },
          [](const core::TradeUpdate&) { return std::span<const std::string_view>(kTrade); },
          [](const core::RtVolumeUpdate&) { return std::span<const std::string_view>(kVolume); },
          [](const core::CompanyMessage&) { return std::span<const std::string_view>(kCompany); },
          [](const DepthStatusText&) { return std::span<const std::string_view>(kStatus); },
          [](const core::LuldUpdate&) { return std::span<const std::string_view>(kLuld); },
      },
      payload);
  return i < names.size() ? names[i] : std::string_view("(extra)");
}

// The read_at overloads serve the array form and match fields by position. Positions past the
// known ones are skipped, so a record with additional fields still decodes.
std::string read_at(SessionMarker& p, std::size_t i, FieldReader& f) {
  if (i == 0) return f.str(p.symbol);
  if (i == 1) return f.str(p.transport);
  return f.skip();
}
std::string read_at(core::DepthUpdate& p, std::size_t i, FieldReader& f) {
  switch (i) {
    case 0:
      return f.i32(p.position);
    case 1:
      return f.operation(p.operation);
    case 2:
      return f.side_code(p.side);
    case 3:
      return f.number(p.price);
    case 4:
      return f.i64(p.size);
    case 5:
      return f.str(p.market_maker);
    default:
      return f.skip();
  }
}
std::string read_at(core::TradeUpdate& p, std::size_t i, FieldReader& f) {
  switch (i) {
    case 0:
      return f.str(p.time);
    case 1:
      return f.number(p.price);
    case 2:
      return f.i64(p.size);
    case 3:
      return f.str(p.exchange);
    default:
      return f.skip();
  }
}
std::string read_at(core::RtVolumeUpdate& p, std::size_t i, FieldReader& f) {
  if (i == 0) return f.number(p.total_volume);
  if (i == 1) return f.number(p.vwap);
  return f.skip();
}
std::string read_at(core::CompanyMessage& p, std::size_t i, FieldReader& f) {
  // The array holds fields at all only for a known company (the caller made it present).
  if (i == 0) return f.str(p->long_name);
  if (i == 1) return f.str(p->industry);
  if (i == 2) return f.str(p->category);
  return f.skip();
}
std::string read_at(DepthStatusText& p, std::size_t i, FieldReader& f) {
  if (i == 0) return f.str(p.text);
  return f.skip();
}
std::string read_at(core::LuldUpdate& p, std::size_t i, FieldReader& f) {
  if (i == 0) return f.number(p.limit_up);
  if (i == 1) return f.number(p.limit_down);
  return f.skip();
}

// The payload a kind code starts, or nothing for an unknown code.
std::optional<RecordPayload> payload_for_code(std::uint64_t code) {
  // The full 64-bit code is compared, so a large code such as 2^32 + 1 is unknown rather than cut
  // down to a known one.
  switch (code) {
    case static_cast<std::uint8_t>(RecordKind::Session):
      return RecordPayload{std::in_place_type<SessionMarker>};
    case static_cast<std::uint8_t>(RecordKind::Depth):
      return RecordPayload{std::in_place_type<core::DepthUpdate>};
    case static_cast<std::uint8_t>(RecordKind::Trade):
      return RecordPayload{std::in_place_type<core::TradeUpdate>};
    case static_cast<std::uint8_t>(RecordKind::Volume):
      return RecordPayload{std::in_place_type<core::RtVolumeUpdate>};
    case static_cast<std::uint8_t>(RecordKind::Company):
      return RecordPayload{std::in_place_type<core::CompanyMessage>};
    case static_cast<std::uint8_t>(RecordKind::Status):
      return RecordPayload{std::in_place_type<DepthStatusText>};
    case static_cast<std::uint8_t>(RecordKind::Luld):
      return RecordPayload{std::in_place_type<core::LuldUpdate>};
    default:
      return std::nullopt;
  }
}

DecodeError decode_error(std::string text) { return DecodeError{std::move(text)}; }

std::string_view fault_name(wire::ReadError e) {
  return e == wire::ReadError::Truncated ? "cut off" : "not MessagePack";
}

}  // namespace

std::string_view kind_text(const RecordPayload& payload) noexcept {
  // payload_for maps these same words back to payloads, so a word changed here has to change there
  // too.
  return std::visit(Overloaded{
                        [](const SessionMarker&) { return std::string_view("session"); },
                        [](const core::DepthUpdate&) { return std::string_view("depth"); },
                        [](const core::TradeUpdate&) { return std::string_view("trade"); },
                        [](const core::RtVolumeUpdate&) { return std::string_view("volume"); },
                        [](const core::CompanyMessage&) { return std::string_view("company"); },
                        [](const DepthStatusText&) { return std::string_view("status"); },
                        [](const core::LuldUpdate&) { return std::string_view("luld"); },
                    },
                    payload);
}

std::uint64_t now_ns() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time; 0 is
  // returned instead.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::string utc_text(std::uint64_t time_ns) {
  using namespace std::chrono;
  // Integer division drops what is below a millisecond. For 90'061'250'000'000 ns this gives 90061
  // seconds and 250 ms, then day 1 and 3661 seconds into it, which prints as
  // 1970-01-02T01:01:01.250Z.
  const std::uint64_t secs = time_ns / 1'000'000'000u;
  const auto ms = static_cast<unsigned>((time_ns / 1'000'000u) % 1000u);
  const auto day_count = static_cast<std::int64_t>(secs / 86400u);
  const auto in_day = static_cast<unsigned>(secs % 86400u);
  const year_month_day ymd{sys_days{days{day_count}}};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), in_day / 3600, in_day / 60 % 60,
                in_day % 60, ms);
  return text;
}

// ---- Writing ----

std::vector<std::uint8_t> encode_file_header(std::string_view program_version,
                                             std::uint64_t start_ns) {
  // Layout: magic, version in two bytes with the high byte first, map length in four bytes, then
  // the map. parse_file_header reads the version at bytes 8 and 9 and the length at byte 10, so
  // these parts must keep their places.
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<std::uint8_t>(kFormatVersion >> 8));
  out.push_back(static_cast<std::uint8_t>(kFormatVersion));
  const std::size_t length_at = out.size();
  wire::Writer w(std::move(out));
  // Holds the place of the length, which is known only after the map is written.
  w.write_raw({0, 0, 0, 0});
  w.write_map_header(3);
  w.write_str("program");
  // A program version longer than the header allows is cut rather than making the file
  // unreadable (it never is in practice).
  w.write_str(program_version.substr(0, kMaxHeaderBytes / 2));
  w.write_str("start");
  w.write_str(utc_text(start_ns));
  w.write_str("start_ns");
  w.write_uint(start_ns);
  // The buffer was moved into the writer, so it has to be taken back before the length can be
  // patched. That length counts the map alone, without the prefix.
  out = w.take();
  store_be32(out.data() + length_at, static_cast<std::uint32_t>(out.size() - kHeaderPrefixBytes));
  return out;
}

// The overloads pass append_array, directly or through a helper, a field count, the total size of
// their strings and a lambda that writes the fields. The three have to agree: a wrong count makes
// the decoder lose its place.
template <class Bytes>
void append_record(std::uint64_t time_ns, const SessionMarker& marker, Bytes& out) {
  append_array(time_ns, RecordKind::Session, 2, marker.symbol.size() + marker.transport.size(), out,
               [&](FastWriter& w) {
                 w.write_str(marker.symbol);
                 w.write_str(marker.transport);
               });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const core::DepthUpdate& update, Bytes& out) {
  append_depth_record(time_ns, update.position, update.operation, update.side, update.price,
                      update.size, update.market_maker, out);
}

// Takes loose values, so a caller can record an update without building a DepthUpdate first. The
// market maker's text is copied into out before the return.
template <class Bytes>
void append_depth_record(std::uint64_t time_ns, std::int32_t position,
                         core::DepthOperation operation, core::BookSide side, double price,
                         std::int64_t size, std::string_view market_maker, Bytes& out) {
  append_array(time_ns, RecordKind::Depth, 6, market_maker.size(), out, [&](FastWriter& w) {
    w.write_int(position);
    w.write_int(operation_code(operation));
    w.write_uint(side == core::BookSide::Bid ? 0 : 1);
    w.write_double(price);
    w.write_int(size);
    w.write_str(market_maker);
  });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const core::TradeUpdate& trade, Bytes& out) {
  append_array(time_ns, RecordKind::Trade, 4, trade.time.size() + trade.exchange.size(), out,
               [&](FastWriter& w) {
                 w.write_str(trade.time);
                 w.write_double(trade.price);
                 w.write_int(trade.size);
                 w.write_str(trade.exchange);
               });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume, Bytes& out) {
  append_array(time_ns, RecordKind::Volume, 2, 0, out, [&](FastWriter& w) {
    w.write_double(volume.total_volume);
    w.write_double(volume.vwap);
  });
}

// An unknown company is written without fields, as an array of two elements, and decodes to an
// empty payload again. A known company with three empty texts still writes three fields, so the
// two cases stay apart.
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::CompanyMessage& company, Bytes& out) {
  const std::size_t strings =
      company ? company->long_name.size() + company->industry.size() + company->category.size() : 0;
  append_array(time_ns, RecordKind::Company, company ? 3 : 0, strings, out, [&](FastWriter& w) {
    // The array header promised no fields in this case, and there is no company to dereference.
    if (!company) return;
    w.write_str(company->long_name);
    w.write_str(company->industry);
    w.write_str(company->category);
  });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const DepthStatusText& status, Bytes& out) {
  append_status_record(time_ns, status.text, out);
}

template <class Bytes>
void append_status_record(std::uint64_t time_ns, std::string_view text, Bytes& out) {
  append_array(time_ns, RecordKind::Status, 1, text.size(), out,
               [&](FastWriter& w) { w.write_str(text); });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const core::LuldUpdate& luld, Bytes& out) {
  append_array(time_ns, RecordKind::Luld, 2, 0, out, [&](FastWriter& w) {
    w.write_double(luld.limit_up);
    w.write_double(luld.limit_down);
  });
}

// The visit yields the payload's concrete type, and overload resolution then picks the writer for
// it.
template <class Bytes>
void append_record(const Record& record, Bytes& out) {
  std::visit([&](const auto& payload) { append_record(record.time_ns, payload, out); },
             record.payload);
}

// The template bodies are in this source file, so other files can link only against the buffer
// types instantiated here. A new overload or buffer type needs its own line.
#define DS_INSTANTIATE_APPEND(Bytes)                                               \
  template void append_record(const Record&, Bytes&);                              \
  template void append_record(std::uint64_t, const SessionMarker&, Bytes&);        \
  template void append_record(std::uint64_t, const core::DepthUpdate&, Bytes&);    \
  template void append_record(std::uint64_t, const core::TradeUpdate&, Bytes&);    \
  template void append_record(std::uint64_t, const core::RtVolumeUpdate&, Bytes&); \
  template void append_record(std::uint64_t, const core::CompanyMessage&, Bytes&); \
  template void append_record(std::uint64_t, const DepthStatusText&, Bytes&);      \
  template void append_record(std::uint64_t, const core::LuldUpdate&, Bytes&);     \
  template void append_status_record(std::uint64_t, std::string_view, Bytes&);      \
  template void append_depth_record(std::uint64_t, std::int32_t, core::DepthOperation, \
                                    core::BookSide, double, std::int64_t, std::string_view, Bytes&);
DS_INSTANTIATE_APPEND(std::vector<std::uint8_t>)
DS_INSTANTIATE_APPEND(RecordBytes)
#undef DS_INSTANTIATE_APPEND

// ---- Reading ----

std::variant<FileHeader, HeaderError> parse_file_header(std::span<const std::uint8_t> input) {
  auto fail = [](HeaderFault fault, std::string message) {
    return HeaderError{fault, std::move(message)};
  };
  if (input.empty()) return fail(HeaderFault::CutOff, "the file is empty");
  // Compares as many magic bytes as the input has: a file that ends inside a matching magic is
  // reported as cut off below, while a wrong byte means it is no recording.
  const std::size_t magic_bytes = std::min(input.size(), kMagic.size());
  if (std::memcmp(input.data(), kMagic.data(), magic_bytes) != 0)
    return fail(HeaderFault::NotARecording, "not a depthscope recording");
  if (input.size() < kHeaderPrefixBytes) return fail(HeaderFault::CutOff, "cut off in the header");
  FileHeader header;
  header.version = static_cast<std::uint16_t>((input[8] << 8) | input[9]);
  // The version has its high byte first, so 00 02 is version 2. Version 0 takes this branch as
  // well, and the message names the range that can be read.
  if (header.version == 0 || header.version > kFormatVersion) {
    return fail(HeaderFault::NewerVersion,
                "recorded with format version " + std::to_string(header.version) +
                    "; this build reads versions 1 to " + std::to_string(kFormatVersion));
  }
  const std::uint32_t length = load_be32(input.data() + 10);
  // Limits the length before it is used; open relies on this check when it goes on to read a
  // header of the stated length.
  if (length > kMaxHeaderBytes) {
    return fail(HeaderFault::Corrupt, "header of " + std::to_string(length) +
                                          " bytes, more than the limit of " +
                                          std::to_string(kMaxHeaderBytes));
  }
  // The subtraction cannot wrap, since the whole prefix is known to be there. open answers this
  // fault by reading more and parsing again.
  if (input.size() - kHeaderPrefixBytes < length)
    return fail(HeaderFault::CutOff, "cut off in the header");

  // Limited to the map's own bytes, so a damaged map cannot run on into the records.
  wire::Reader r(input.subspan(kHeaderPrefixBytes, length));
  auto bad = [&](std::string what) {
    return fail(HeaderFault::Corrupt, "corrupt header: " + what);
  };
  const auto pairs = r.read_map_header();
  if (!pairs) return bad("not a map");
  for (std::uint32_t i = 0; i < pairs.value; ++i) {
    const auto key = r.read_str();
    if (!key)
      return bad(key.error == wire::ReadError::WrongKind ? "a key is not a string" : "cut off");
    FieldReader f(r, key.value);
    std::string e;
    if (key.value == "program") {
      e = f.str(header.program);
    } else if (key.value == "start") {
      e = f.str(header.start);
    } else if (key.value == "start_ns") {
      // Read directly, because FieldReader::i64 would refuse a value above 2^63 - 1, while this
      // one may use the full unsigned range.
      auto v = r.read_int();
      if (!v || v.value.negative)
        e = "field \"start_ns\": not an unsigned integer";
      else
        header.start_ns = v.value.magnitude;
    } else {
      e = f.skip();
    }
    if (!e.empty()) return bad(std::move(e));
  }
  if (!r.at_end()) return bad("bytes after the map");
  // Where the first record starts, counted from the beginning of the file.
  header.size = kHeaderPrefixBytes + length;
  return header;
}

namespace {

// A record as an array: [t, kind code, field...].
std::variant<Record, UnknownKind, DecodeError> decode_record_array(
    std::span<const std::uint8_t> body) {
  wire::Reader r(body);
  const auto count = r.read_array_header();
  if (!count) return decode_error("the record is cut off");
  if (count.value < 2) return decode_error("the record array has fewer than 2 elements");
  const auto time = r.read_int();
  if (!time || time.value.negative) return decode_error("field \"t\": not an unsigned integer");
  const auto code = r.read_int();
  if (!code || code.value.negative) return decode_error("field \"k\": not a kind code");
  const std::uint32_t fields = count.value - 2;
  auto payload = payload_for_code(code.value.magnitude);
  // An unknown kind is still walked to its end, so a damaged record is reported as a fault and
  // only a well-formed one counts as unknown.
  if (!payload) {
    for (std::uint32_t i = 0; i < fields; ++i) {
      FieldReader f(r, "(unknown kind)");
      if (auto e = f.skip(); !e.empty()) return decode_error(std::move(e));
    }
    if (!r.at_end()) {
      return decode_error(std::to_string(r.remaining()) + " bytes after the record's array");
    }
    return UnknownKind{};
  }
  Record record;
  record.time_ns = time.value.magnitude;
  record.payload = std::move(*payload);
  // Whether there is a company follows from the field count, as the writer encodes it, and must be
  // settled before read_at dereferences the payload.
  if (auto* company = std::get_if<core::CompanyMessage>(&record.payload); company && fields > 0) {
    company->emplace();
  }
  // A record with fewer fields than its kind has leaves the rest at their defaults. A depth record
  // with a count of 8 runs through positions 0 to 5.
  for (std::uint32_t i = 0; i < fields; ++i) {
    FieldReader f(r, field_name(record.payload, i));
    std::string e = std::visit([&](auto& p) { return read_at(p, i, f); }, record.payload);
    if (!e.empty()) return decode_error(std::move(e));
  }
  // Leftover bytes mean that count and content disagree, so the record is refused rather than
  // returned.
  if (!r.at_end()) {
    return decode_error(std::to_string(r.remaining()) + " bytes after the record's array");
  }
  return record;
}

}  // namespace

std::variant<Record, UnknownKind, DecodeError> decode_record_body(
    std::span<const std::uint8_t> body) {
  // The first byte tells the two forms apart: for 98, a depth record's header, 98 & f0 is 90 and
  // the body goes to the array decoder. An empty body falls through to the map reader, which
  // reports the fault.
  if (!body.empty() && (body[0] == 0xdc || body[0] == 0xdd || (body[0] & 0xf0) == 0x90)) {
    return decode_record_array(body);
  }
  wire::Reader r(body);
  const auto pairs = r.read_map_header();
  if (!pairs) {
    return decode_error(pairs.error == wire::ReadError::Truncated
                            ? "the record is cut off"
                            : "the record is neither an array nor a map");
  }
  // Empty until "t" is read; 0 is a valid time and could not mark a missing one.
  std::optional<std::uint64_t> time;
  bool have_kind = false;
  bool unknown_kind = false;
  bool deferred = false;  // fields came before "k" and need a second pass
  Record record;

  // Reads the pairs from the reader's position; the first pass takes "t" and "k" too.
  auto read_pairs = [&](wire::Reader& in, bool first_pass) -> std::string {
    for (std::uint32_t i = 0; i < pairs.value; ++i) {
      const auto key = in.read_str();
      if (!key) {
        if (key.error == wire::ReadError::WrongKind) return "a key is not a string";
        return std::string("the record is ") + std::string(fault_name(key.error));
      }
      FieldReader f(in, key.value);
      if (key.value == "t") {
        // The first pass has taken "t" and "k" already, but their values still have to be stepped
        // over to reach the next key.
        if (!first_pass) {
          if (auto e = f.skip(); !e.empty()) return e;
          continue;
        }
        auto v = in.read_int();
        if (!v || v.value.negative) return "field \"t\": not an unsigned integer";
        time = v.value.magnitude;
      } else if (key.value == "k") {
        if (!first_pass) {
          if (auto e = f.skip(); !e.empty()) return e;
          continue;
        }
        auto v = in.read_str();
        if (!v) return read_fault("k", "a string", v.error, v.found);
        // A second kind would replace the payload and lose the fields read so far. A repeated "t"
        // is no fault; the last one counts.
        if (have_kind) return "field \"k\" appears twice";
        have_kind = true;
        if (auto payload = payload_for(v.value))
          record.payload = std::move(*payload);
        else
          unknown_kind = true;
      } else if (have_kind && !unknown_kind) {
        std::string e =
            std::visit([&](auto& p) { return read_field(p, key.value, f); }, record.payload);
        if (!e.empty()) return e;
      } else {
        // Without a kind there is no payload to read into, so the value is passed over now and
        // read on the second pass. Fields of an unknown kind are passed over for good.
        if (!have_kind) deferred = true;
        if (auto e = f.skip(); !e.empty()) return e;
      }
    }
    return {};
  };

  if (auto e = read_pairs(r, true); !e.empty()) return decode_error(std::move(e));
  if (!r.at_end()) {
    return decode_error(std::to_string(r.remaining()) + " bytes after the record's map");
  }
  if (!have_kind) return decode_error("field \"k\" is missing");
  if (!time) return decode_error("field \"t\" is missing");
  // Tested after the checks for missing fields, so a record of unknown kind without "t" is a fault
  // and not merely unknown.
  if (unknown_kind) return UnknownKind{};
  if (deferred) {
    // Starts over from the body, because the first reader is at its end. With the keys in the
    // order price, k, size, the first pass stores only the size; this one stores the price and
    // reads the size again to the same value.
    wire::Reader again(body);
    again.read_map_header();
    if (auto e = read_pairs(again, false); !e.empty()) return decode_error(std::move(e));
  }
  record.time_ns = *time;
  return record;
}

// ---- JSON ----

void append_json_line(const Record& record, std::string& out) {
  using Json = nlohmann::ordered_json;
  // The ordered variant keeps the keys in the order they are added below.
  Json j;
  j["t"] = record.time_ns;
  j["time"] = utc_text(record.time_ns);
  j["kind"] = kind_text(record.payload);
  std::visit(Overloaded{
                 [&](const SessionMarker& p) {
                   j["symbol"] = p.symbol;
                   j["transport"] = p.transport;
                 },
                 [&](const core::DepthUpdate& p) {
                   j["position"] = p.position;
                   j["operation"] = operation_code(p.operation);
                   j["side"] = side_text(p.side);
                   j["price"] = p.price;
                   j["size"] = p.size;
                   j["market_maker"] = p.market_maker;
                 },
                 [&](const core::TradeUpdate& p) {
                   // "time" already holds the record's own time, so the trade's text goes under
                   // another key.
                   j["trade_time"] = p.time;
                   j["price"] = p.price;
                   j["size"] = p.size;
                   j["exchange"] = p.exchange;
                 },
                 [&](const core::RtVolumeUpdate& p) {
                   j["total_volume"] = p.total_volume;
                   j["vwap"] = p.vwap;
                 },
                 [&](const core::CompanyMessage& p) {
                   if (!p) return;
                   j["long_name"] = p->long_name;
                   j["industry"] = p->industry;
                   j["category"] = p->category;
                 },
                 [&](const DepthStatusText& p) { j["text"] = p.text; },
                 [&](const core::LuldUpdate& p) {
                   j["limit_up"] = p.limit_up;
                   j["limit_down"] = p.limit_down;
                 },
             },
             record.payload);
  // An indent of -1 gives a single line, and line breaks inside strings are escaped, so one record
  // stays one line. Text that is not valid UTF-8 gets replacement characters, where the default
  // handler would throw. Non-finite numbers come out as null.
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

// ---- RecordReader ----

namespace {
// Bytes asked for per read() while the records are small.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
}  // namespace

// Owns the descriptor and closes it on destruction. Readers made by share() hold it through a
// shared_ptr, so the file stays open until the last of them is gone. Copying is deleted, since two
// owners would close the same descriptor twice.
struct RecordReader::File {
  explicit File(int f) : fd(f) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd;
};

std::optional<RecordReader> RecordReader::open(const std::string& path, std::string& error) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever. Only a
  // regular file is read, so the flag changes nothing for the reads that follow.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + errno_text();
    return std::nullopt;
  }
  RecordReader reader;
  // Ownership passes here, ahead of the checks below, so their early returns close the descriptor.
  reader.file_ = std::make_shared<const File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + path + ": " + errno_text();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return std::nullopt;
  }
  // A small file gets a buffer of its size; anything else one read chunk, grown only for a
  // record that needs more.
  std::size_t initial = kReadChunk;
  if (st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) < kReadChunk) {
    // At least the size of the prefix, so the first fill does not have to grow the buffer for a
    // very short or empty file.
    initial = std::max(static_cast<std::size_t>(st.st_size), kHeaderPrefixBytes);
  }
  reader.buffer_.resize(initial);

  auto view = [&] { return std::span<const std::uint8_t>(reader.buffer_.data(), reader.size_); };
  // The result is not tested here: missing bytes show up as a fault of the parse, and a failed
  // read in end_.
  reader.fill(kHeaderPrefixBytes);
  auto parsed = parse_file_header(view());
  if (auto* e = std::get_if<HeaderError>(&parsed);
      e && e->fault == HeaderFault::CutOff && reader.size_ >= kHeaderPrefixBytes) {
    // The prefix is there and its length is within the limit: read the whole map.
    const std::size_t length = load_be32(reader.buffer_.data() + 10);
    reader.fill(kHeaderPrefixBytes + length);
    parsed = parse_file_header(view());
  }
  // Looked at before the parse result, because a failed read also leaves the header short and
  // would otherwise be reported as a cut-off file.
  if (reader.end_ == End::ReadError) {
    error = "cannot read " + path + ": " + reader.end_error_;
    return std::nullopt;
  }
  if (auto* e = std::get_if<HeaderError>(&parsed)) {
    error = path + ": " + e->message;
    return std::nullopt;
  }
  reader.header_ = std::move(std::get<FileHeader>(parsed));
  // Bytes read beyond the header stay in the buffer as the start of the records. pos_ counts
  // within the buffer and offset_ within the file; they are equal here because the buffer still
  // begins at the file's first byte.
  reader.pos_ = reader.header_.size;
  reader.offset_ = reader.header_.size;
  return reader;
}

RecordReader::RecordReader(RecordReader&& other) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&& other) noexcept = default;
RecordReader::~RecordReader() = default;

// Gives a second reader over the same descriptor, placed at the first record whatever the position
// of this one. It has its own buffer and position; the counters and the corruption callback are
// not carried over.
RecordReader RecordReader::share() const {
  RecordReader reader;
  reader.file_ = file_;
  reader.header_ = header_;
  // Capped, so a buffer grown for one large record is not repeated; fill grows it again when
  // needed.
  reader.buffer_.resize(std::min(buffer_.size(), kReadChunk));
  reader.offset_ = header_.size;
  // read_at_ is the next file offset to read and runs ahead of offset_ by the unread bytes, size_
  // - pos_. With an empty buffer the two must be equal.
  reader.read_at_ = header_.size;
  return reader;
}

// Makes at least `want` unread bytes available from pos_ and may read more. On false, end_ tells
// the causes apart: a failed read sets it to ReadError, while the end of the file leaves it alone
// for the caller to judge. The buffer may move, so pointers into it do not survive a call.
bool RecordReader::fill(std::size_t want) {
  if (size_ - pos_ >= want) return true;
  // Asks whether the record fits behind pos_. With a buffer of 100 bytes, pos_ at 90 and 20
  // wanted, only 10 are left, so the unread bytes have to go to the front.
  if (want > buffer_.size() - pos_) {
    // Move the unread bytes to the front, and grow when one record needs more room than the
    // buffer has (`want` is checked against the record limit by the caller).
    std::memmove(buffer_.data(), buffer_.data() + pos_, size_ - pos_);
    size_ -= pos_;
    pos_ = 0;
    if (want > buffer_.size())
      buffer_.resize(std::max(want, std::min(2 * buffer_.size(), kReadChunk)));
  }
  // A read may return less than asked, so it repeats until there is enough. The step above left
  // room behind size_, so the count asked for is above zero and a result of 0 really means the end
  // of the file.
  while (size_ - pos_ < want && !eof_) {
    // Positioned reads: the readers that share the file each keep their own position.
    const ssize_t n = ::pread(file_->fd, buffer_.data() + size_, buffer_.size() - size_,
                              static_cast<off_t>(read_at_));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read can be tried
      // again.
      if (errno == EINTR) continue;
      finish(End::ReadError, errno_text());
      return false;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    size_ += static_cast<std::size_t>(n);
    read_at_ += static_cast<std::uint64_t>(n);
  }
  return size_ - pos_ >= want;
}

// Once end_ is set, next returns nothing more until seek clears it.
void RecordReader::finish(End end, std::string error) {
  end_ = end;
  end_error_ = std::move(error);
}

// Damaged and unknown records are counted and passed over inside the loop, so an empty result
// means that reading has ended, with the reason in end_.
std::optional<Record> RecordReader::next() {
  while (end_ == End::None) {
    if (!fill(kLengthBytes)) {
      if (end_ != End::None) break;
      // No bytes left means the file ends between two records; a part of a length field means it
      // was cut off.
      if (size_ == pos_) {
        finish(End::Clean, {});
      } else {
        finish(End::CutOff, "cut off inside the record at offset " + std::to_string(offset_));
      }
      break;
    }
    const std::uint32_t length = load_be32(buffer_.data() + pos_);
    if (length > kMaxRecordBytes) {
      // Without a believable length the next record cannot be found: the records end here.
      finish(End::Corrupt, "the record at offset " + std::to_string(offset_) + " claims " +
                               std::to_string(length) + " bytes, more than the limit of " +
                               std::to_string(kMaxRecordBytes));
      break;
    }
    // pos_ and offset_ have not moved yet, so a cut-off message still names the start of this
    // record.
    if (!fill(kLengthBytes + length)) {
      if (end_ == End::None)
        finish(End::CutOff, "cut off inside the record at offset " + std::to_string(offset_));
      break;
    }
    // The pointer is formed after fill, which may have moved or reallocated the buffer.
    auto decoded = decode_record_body(
        std::span<const std::uint8_t>(buffer_.data() + pos_ + kLengthBytes, length));
    const std::uint64_t at = offset_;
    // Steps over the record before looking at the result, so damaged and unknown ones are left
    // behind too. Both positions move by the same amount, which keeps them in step with read_at_.
    pos_ += kLengthBytes + length;
    offset_ += kLengthBytes + length;
    if (auto* record = std::get_if<Record>(&decoded)) {
      ++records_;
      return std::move(*record);
    }
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
      // The length frames it: one damaged record costs only itself.
      ++corrupt_;
      if (on_corrupt_) on_corrupt_(at, e->message);
      continue;
    }
    // Only an unknown kind gets this far; it is counted apart from the damaged records and does
    // not reach the callback.
    ++skipped_;
  }
  return std::nullopt;
}

// Drops the buffer and goes on at a file offset, which must be the start of a record: the bytes
// found there are taken as a length without further check. The record counters run on.
bool RecordReader::seek(std::uint64_t offset) {
  pos_ = 0;
  size_ = 0;
  // Cleared along with end_, so reading can go on after an end, for instance when the file has
  // grown.
  eof_ = false;
  end_error_.clear();
  end_ = End::None;
  // pread takes a signed off_t, which a larger offset would not fit. The reader is then left in
  // the error state until a seek with a valid offset.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    finish(End::ReadError, "offset out of range");
    return false;
  }
  offset_ = offset;
  read_at_ = offset;
  return true;
}

}  // namespace depthscope::replay
