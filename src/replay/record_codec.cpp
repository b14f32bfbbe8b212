/*
 * Turns market data records into length-prefixed MessagePack and back. Each append_record overload
 * names its kind and hands append_array a callback that writes the fields through FastWriter,
 * while the file header goes through wire::Writer. Decoding starts in decode_record_body, which
 * picks the array or the map form by the first byte; both forms fill the payload through
 * RecordFieldReader and the kFieldsOf tables. The order in which an append function writes its
 * fields and the order in that kind's table are kept in step by hand, and a mismatch would put
 * values into the wrong members.
 */
#include "replay/record_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "core/result.hpp"
#include "relay/wire/fields.hpp"
#include "relay/wire/msgpack.hpp"

namespace depthscope::replay {

namespace {

// Shifting byte by byte gives the same result on any host, and load_be32 reverses it: 300 is
// stored as 00 00 01 2C. The caller provides four writable bytes at `p`.
void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---- Encoding ----

// Writes MessagePack into memory set aside in advance, in exactly the forms wire::Writer picks
// (the smallest encoding of each value), without a capacity check per byte: records are
// encoded on the feed's consumer thread, so this is on the path of every depth update.
class FastWriter {
 public:
  // Borrows the memory and keeps no limit, so the caller must have set aside enough bytes and must
  // not resize the buffer while the writer is in use.
  explicit FastWriter(std::uint8_t* p) noexcept : p_(p) {}
  // One past the last byte written; append_array subtracts the record's start from it to learn the
  // size.
  std::uint8_t* end() const noexcept { return p_; }

  void write_uint(std::uint64_t v) noexcept { put(wire::uint_head(v), v); }
  // The cast keeps the two's complement bits, and be() then keeps only the low bytes the head asks
  // for: -200 in two bytes becomes FF 38.
  void write_int(std::int64_t v) noexcept { put(wire::int_head(v), static_cast<std::uint64_t>(v)); }
  // 0xcb is MessagePack's tag for a 64-bit float, so a double takes nine bytes whatever its value.
  void write_double(double v) noexcept { be(0xcb, std::bit_cast<std::uint64_t>(v), 8); }
  void write_str(std::string_view v) noexcept {
    const std::size_t n = v.size();
    put(wire::str_head(n), n);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(p_, v.data(), n);
    p_ += n;
  }
  void write_array_header(std::uint32_t count) noexcept { put(wire::array_head(count), count); }

  // Most bytes one field takes besides the bytes of a string value: a scalar or a string's
  // head.
  static constexpr std::size_t kMostPerField =
      std::max(wire::kMostScalarBytes, wire::kMostHeadBytes);

 private:
  void put(wire::Head head, std::uint64_t value) noexcept {
    // Width 0 means the tag byte already carries the whole value or count, so nothing follows it.
    if (head.width == 0) {
      *p_++ = head.tag;
    } else {
      be(head.tag, value, head.width);
    }
  }
  // The tag, then the low `width` bytes of `value` big-endian (one store each, not a loop).
  void be(std::uint8_t tag, std::uint64_t value, int width) noexcept {
    *p_++ = tag;
    // `width` must be 1, 2, 4 or 8: the default branch stores eight bytes, while the pointer moves
    // on by `width`.
    switch (width) {
      case 1:
        *p_ = static_cast<std::uint8_t>(value);
        break;
      case 2: {
        // The swap gives big-endian order on a little-endian host. The copy goes through memcpy
        // because `p_` can be at any alignment.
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
    // Moves past the value only; the tag was stepped over when it was stored.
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
  // An upper bound on the record: the length field, the largest array head (a tag and a four-byte
  // count), the most that time, kind and each field can take, and the string contents. FastWriter
  // checks nothing, so an estimate that is too low would let it write past the end of the buffer.
  const std::size_t most =
      kLengthBytes + 5 + (2 + fields) * FastWriter::kMostPerField + string_bytes;
  out.resize(start + most);
  // Taken after the resize, which may have moved the buffer. Writing begins beyond the length
  // field, whose value is not known until the array is complete.
  FastWriter w(out.data() + start + kLengthBytes);
  // The count covers time and kind as well, so a depth record with its 6 fields announces 8
  // elements.
  w.write_array_header(2 + fields);
  w.write_uint(time_ns);
  w.write_uint(static_cast<std::uint8_t>(kind));
  // The callback must write exactly `fields` values, because the header has already promised that
  // many and a reader relies on the count.
  write_fields(w);
  const auto used = static_cast<std::size_t>(w.end() - (out.data() + start));
  // `used` includes the four length bytes but the limit applies to the body alone, so a body of
  // exactly kMaxRecordBytes still passes. On the failing path `out` gets its old size back before
  // the throw, leaving earlier records intact.
  if (used - kLengthBytes > kMaxRecordBytes) {
    // A reader would take it for corruption and stop there: better to leave this one out.
    out.resize(start);
    throw std::length_error("record of " + std::to_string(used - kLengthBytes) +
                            " bytes is over the limit of a recording");
  }
  store_be32(out.data() + start, static_cast<std::uint32_t>(used - kLengthBytes));
  // Drops the unused part of the estimate. Shrinking keeps the vector's capacity, so later appends
  // can reuse it.
  out.resize(start + used);
}

// ---- Decoding ----

using wire::field;

// The kind texts ("k" in version 1) in RecordPayload order.
constexpr std::array<std::string_view, 7> kKindTexts = {"session", "depth",  "trade", "volume",
                                                        "company", "status", "luld"};
// Checks only the count. The order must be kept by hand, since kind_text indexes the table with
// the variant's index.
static_assert(kKindTexts.size() == std::variant_size_v<RecordPayload>);

// The payload a kind text starts, or nothing for an unknown kind.
std::optional<RecordPayload> payload_for(std::string_view kind) {
  // The payload is built with its default values, which is what fields absent from the record end
  // up holding.
  if (kind == "depth") return RecordPayload{std::in_place_type<core::DepthUpdate>};
  if (kind == "trade") return RecordPayload{std::in_place_type<core::TradeUpdate>};
  if (kind == "volume") return RecordPayload{std::in_place_type<core::RtVolumeUpdate>};
  if (kind == "status") return RecordPayload{std::in_place_type<DepthStatusText>};
  if (kind == "luld") return RecordPayload{std::in_place_type<core::LuldUpdate>};
  if (kind == "company") return RecordPayload{std::in_place_type<core::CompanyMessage>};
  if (kind == "session") return RecordPayload{std::in_place_type<SessionMarker>};
  return std::nullopt;
}

// The payload a kind code starts, or nothing for an unknown code.
std::optional<RecordPayload> payload_for_code(std::uint64_t code) {
  // Compares the full 64-bit code without narrowing it first; cut to a byte, an unknown code 256
  // would pass for 0, a session.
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

// How a depth record writes its side: the text "bid"/"ask" (version 1's maps) or the code 0/1.
enum class SideForm : std::uint8_t { Text, Code };

// Reads the value of one field of a record (wire::FieldReader, plus the depth operation and
// side), and says why it did not in the format's own words.
class RecordFieldReader {
 public:
  // Keeps `key` as a view for use in failure(), so its text must outlive this object.
  RecordFieldReader(wire::Reader& r, std::string_view key, SideForm side = SideForm::Code)
      : f_(r), key_(key), side_(side) {}

  // Handles the ordinary member types. For a depth operation or a side, overload resolution
  // prefers the non-template functions below.
  template <typename T>
  bool read(T& out) {
    return f_.read(out);
  }
  // The table is the inverse of operation_code, so the two must change together. The range given
  // to read_code also keeps the index inside the table. On failure `out` is left untouched.
  bool read(core::DepthOperation& out) {
    static constexpr core::DepthOperation kOperations[] = {
        core::DepthOperation::Insert, core::DepthOperation::Update, core::DepthOperation::Delete,
        core::DepthOperation::Reset};
    std::int64_t v = 0;
    if (!f_.read_code(0, 3, v)) return false;
    out = kOperations[v];
    return true;
  }
  bool read(core::BookSide& out) {
    if (side_ == SideForm::Code) {
      std::int64_t v = 0;
      if (!f_.read_code(0, 1, v)) return false;
      // Only 0 and 1 get this far, so anything other than 0 is the ask side.
      out = v == 0 ? core::BookSide::Bid : core::BookSide::Ask;
      return true;
    }
    std::string_view text;
    if (!f_.read(text)) return false;
    if (text == "bid") {
      out = core::BookSide::Bid;
    } else if (text == "ask") {
      out = core::BookSide::Ask;
    } else {
      // failure() prints this text as it stands after the field name: field "side": neither "bid"
      // nor "ask".
      return f_.reject("neither \"bid\" nor \"ask\"");
    }
    return true;
  }
  bool skip() { return f_.skip(); }

  // Why the last read failed: "field \"price\": expected a number, found string", "field
  // \"size\": cut off", "field \"side\": out of range".
  core::Failure failure() const {
    // Meaningful only after a read or skip has returned false. The range and rejection cases are
    // tested first because they concern a value's content; what remains is a value that was cut
    // off or had the wrong MessagePack type.
    const wire::FieldFault& fault = f_.fault();
    std::string text = "field \"";
    text += key_;
    text += "\": ";
    if (fault.why == wire::FieldFault::Why::OutOfRange) {
      text += "out of range";
    } else if (fault.why == wire::FieldFault::Why::Rejected) {
      text += fault.expected;
    } else if (fault.error == wire::ReadError::Truncated) {
      text += "cut off";
    } else {
      text += "expected ";
      text += fault.expected;
      text += ", found ";
      text += wire::kind_name(fault.found);
    }
    return core::fail(std::move(text));
  }

 private:
  wire::FieldReader f_;
  std::string_view key_;
  SideForm side_;
};

// The fields of each kind in their array order, named like the members they fill.
template <typename Payload>
constexpr auto kFieldsOf = nullptr;

template <>
constexpr auto kFieldsOf<SessionMarker> = std::tuple{field("symbol", &SessionMarker::symbol),
                                                     field("transport", &SessionMarker::transport)};
// Must list the members in the order append_depth_record writes them. Array records are matched by
// position alone; the names serve version 1 maps and error messages. A new field belongs at the
// end, so that older recordings keep their meaning.
template <>
constexpr auto kFieldsOf<core::DepthUpdate> =
    std::tuple{field("position", &core::DepthUpdate::position),
               field("operation", &core::DepthUpdate::operation),
               field("side", &core::DepthUpdate::side),
               field("price", &core::DepthUpdate::price),
               field("size", &core::DepthUpdate::size),
               field("market_maker", &core::DepthUpdate::market_maker)};
template <>
constexpr auto kFieldsOf<core::TradeUpdate> = std::tuple{
    field("time", &core::TradeUpdate::time), field("price", &core::TradeUpdate::price),
    field("size", &core::TradeUpdate::size), field("exchange", &core::TradeUpdate::exchange)};
template <>
constexpr auto kFieldsOf<core::RtVolumeUpdate> =
    std::tuple{field("total_volume", &core::RtVolumeUpdate::total_volume),
               field("vwap", &core::RtVolumeUpdate::vwap)};
// These pointers are to members of CompanyInfo, not of the optional-like message around it;
// fields_object bridges the two.
template <>
constexpr auto kFieldsOf<core::CompanyMessage> =
    std::tuple{field("long_name", &core::CompanyInfo::long_name),
               field("industry", &core::CompanyInfo::industry),
               field("category", &core::CompanyInfo::category)};
template <>
constexpr auto kFieldsOf<DepthStatusText> = std::tuple{field("text", &DepthStatusText::text)};
template <>
constexpr auto kFieldsOf<core::LuldUpdate> =
    std::tuple{field("limit_up", &core::LuldUpdate::limit_up),
               field("limit_down", &core::LuldUpdate::limit_down)};

// What the member pointers of a kind's fields apply to: the payload itself, or for a company
// the description, which a record with any company field at all makes present.
template <typename Payload>
Payload& fields_object(Payload& p) noexcept {
  return p;
}
// Chosen over the template for company messages. Callers reach it only when a known field is about
// to be read, so a record without such fields leaves the message absent.
core::CompanyInfo& fields_object(core::CompanyMessage& p) {
  if (!p) p.emplace();
  return *p;
}

// Reads the `fields` array elements after a record's time and kind into `p`; elements past the
// known fields are skipped.
template <typename Payload>
core::Result<void> read_array_fields(Payload& p, std::uint32_t fields, wire::Reader& r) {
  static constexpr const auto& kFields = kFieldsOf<Payload>;
  constexpr std::size_t kCount = wire::kFieldCount<kFields>;
  // Short arrays simply end the loop early: with 4 depth fields, size and market_maker keep their
  // defaults. With 7, elements 0 to 5 are read and element 6 is skipped.
  for (std::uint32_t i = 0; i < fields; ++i) {
    if (i >= kCount) {
      RecordFieldReader f(r, "(extra)");
      // Even an unwanted element has to be stepped over, or the next read and the caller's end
      // check would start in the wrong place.
      if (!f.skip()) return f.failure();
      continue;
    }
    RecordFieldReader f(r, wire::field_name<kFields>(i));
    if (!wire::read_field<kFields>(fields_object(p), i, f)) return f.failure();
  }
  return core::ok();
}

// Reads the value of the map key `key` into `p` (version 1); keys of no field are skipped.
template <typename Payload>
core::Result<void> read_named_field(Payload& p, std::string_view key, wire::Reader& r) {
  static constexpr const auto& kFields = kFieldsOf<Payload>;
  RecordFieldReader f(r, key, SideForm::Text);
  // find_field answers with the field count when no name matches, which selects the skip below.
  const std::size_t i = wire::find_field<kFields>(key);
  const bool ok = i == wire::kFieldCount<kFields>
                      ? f.skip()
                      : wire::read_field<kFields>(fields_object(p), i, f);
  if (!ok) return f.failure();
  return core::ok();
}

DecodeError decode_error(std::string text) { return DecodeError{std::move(text)}; }

// Meant for errors other than a wrong type, which the caller reports separately.
std::string_view fault_name(wire::ReadError e) {
  return e == wire::ReadError::Truncated ? "cut off" : "not MessagePack";
}

}  // namespace

std::string_view kind_text(const RecordPayload& payload) noexcept {
  return kKindTexts[payload.index()];
}

// These numbers are stored in files and serve as indexes into kOperations when read back, so
// existing ones must not be reassigned.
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
  // Reached only by a value outside the four enumerators; it is written as an update, a code that
  // readers accept.
  return 1;
}

std::uint64_t now_ns() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would become a huge number if converted
  // to unsigned directly.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Splits the time with integer arithmetic. For 90'061'234'567'890 ns, `secs` is 90061 and `ms`
// 234; that is day 1 and second 3661 of it, giving 1970-01-02T01:01:01.234Z.
std::string utc_text(std::uint64_t time_ns) {
  using namespace std::chrono;
  const std::uint64_t secs = time_ns / 1'000'000'000u;
  const auto ms = static_cast<unsigned>((time_ns / 1'000'000u) % 1000u);
  const auto day_count = static_cast<std::int64_t>(secs / 86400u);
  const auto in_day = static_cast<unsigned>(secs % 86400u);
  const year_month_day ymd{sys_days{days{day_count}}};
  // A 64-bit nanosecond count ends in the year 2554, so the year has four digits and the text is
  // 24 characters plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), in_day / 3600, in_day / 60 % 60,
                in_day % 60, ms);
  return text;
}

// ---- Writing ----

std::vector<std::uint8_t> encode_file_header(std::string_view program_version,
                                             std::uint64_t start_ns) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(static_cast<std::uint8_t>(kFormatVersion >> 8));
  out.push_back(static_cast<std::uint8_t>(kFormatVersion));
  // An offset rather than a pointer, because the vector is moved into the writer and may be
  // reallocated before the length is filled in.
  const std::size_t length_at = out.size();
  wire::Writer w(std::move(out));
  // Holds the place of the length field until the map's size is known.
  w.write_raw({0, 0, 0, 0});
  w.write_map_header(3);
  // The version text is capped at 32,768 bytes, half the header limit, which leaves ample room for
  // the keys and the start time.
  w.write_str("program");
  // A program version longer than the header allows is cut rather than making the file
  // unreadable (it never is in practice).
  w.write_str(program_version.substr(0, kMaxHeaderBytes / 2));
  w.write_str("start");
  w.write_str(utc_text(start_ns));
  w.write_str("start_ns");
  w.write_uint(start_ns);
  out = w.take();
  // The length counts the map alone, so the 14 bytes of magic, version and length field are
  // subtracted.
  store_be32(out.data() + length_at, static_cast<std::uint32_t>(out.size() - kHeaderPrefixBytes));
  return out;
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const SessionMarker& marker, Bytes& out) {
  // The string total must cover every string the callback writes, since it is part of the space
  // append_array sets aside. The same holds for the other overloads.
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

// `market_maker` must not point into `out`, because growing `out` can move its bytes before they
// are copied. The callback's captures by reference are fine, as append_array calls it before
// returning.
template <class Bytes>
void append_depth_record(std::uint64_t time_ns, std::int32_t position,
                         core::DepthOperation operation, core::BookSide side, double price,
                         std::int64_t size, std::string_view market_maker, Bytes& out) {
  append_array(time_ns, RecordKind::Depth, 6, market_maker.size(), out, [&](FastWriter& w) {
    w.write_int(position);
    w.write_int(operation_code(operation));
    // Matches SideForm::Code on the reading side: 0 is bid and 1 is ask.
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

// A record of two floats (volume, luld).
template <class Bytes>
void append_two_floats(std::uint64_t time_ns, RecordKind kind, double first, double second,
                       Bytes& out) {
  // With no strings to account for, the space per field already covers everything written.
  append_array(time_ns, kind, 2, 0, out, [&](FastWriter& w) {
    w.write_double(first);
    w.write_double(second);
  });
}

template <class Bytes>
void append_record(std::uint64_t time_ns, const core::RtVolumeUpdate& volume, Bytes& out) {
  append_two_floats(time_ns, RecordKind::Volume, volume.total_volume, volume.vwap, out);
}

// An absent company becomes an array of just time and kind, which decodes as absent again. A
// present company with three empty strings still writes 3 fields and so comes back present.
template <class Bytes>
void append_record(std::uint64_t time_ns, const core::CompanyMessage& company, Bytes& out) {
  const std::size_t strings =
      company ? company->long_name.size() + company->industry.size() + company->category.size() : 0;
  append_array(time_ns, RecordKind::Company, company ? 3 : 0, strings, out, [&](FastWriter& w) {
    // The callback runs for an absent company too and must then write nothing, to agree with the
    // count of 0.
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
  append_two_floats(time_ns, RecordKind::Luld, luld.limit_up, luld.limit_down, out);
}

// The payload's type selects the matching overload above, so a new alternative in RecordPayload
// needs an overload of its own.
template <class Bytes>
void append_record(const Record& record, Bytes& out) {
  std::visit([&](const auto& payload) { append_record(record.time_ns, payload, out); },
             record.payload);
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// buffer types instantiated here. A new append function or overload must be added to this list.
#define DS_INSTANTIATE_APPEND(Bytes)                                                        \
  template void append_record(const Record&, Bytes&);                                       \
  template void append_record(std::uint64_t, const SessionMarker&, Bytes&);                 \
  template void append_record(std::uint64_t, const core::DepthUpdate&, Bytes&);             \
  template void append_record(std::uint64_t, const core::TradeUpdate&, Bytes&);             \
  template void append_record(std::uint64_t, const core::RtVolumeUpdate&, Bytes&);          \
  template void append_record(std::uint64_t, const core::CompanyMessage&, Bytes&);          \
  template void append_record(std::uint64_t, const DepthStatusText&, Bytes&);               \
  template void append_record(std::uint64_t, const core::LuldUpdate&, Bytes&);              \
  template void append_status_record(std::uint64_t, std::string_view, Bytes&);              \
  template void append_depth_record(std::uint64_t, std::int32_t, core::DepthOperation,      \
                                    core::BookSide, double, std::int64_t, std::string_view, \
                                    Bytes&);
DS_INSTANTIATE_APPEND(std::vector<std::uint8_t>)
DS_INSTANTIATE_APPEND(RecordBytes)
#undef DS_INSTANTIATE_APPEND

// ---- Reading ----

std::variant<FileHeader, HeaderError> parse_file_header(std::span<const std::uint8_t> input) {
  auto fail = [](HeaderFault fault, std::string message) {
    return HeaderError{fault, std::move(message)};
  };
  if (input.empty()) return fail(HeaderFault::CutOff, "the file is empty");
  // Compares only as many bytes as exist. A file holding just 89 44 53 matches so far and is
  // reported below as cut off, while one with other bytes is reported as no recording at all.
  const std::size_t magic_bytes = std::min(input.size(), kMagic.size());
  if (std::memcmp(input.data(), kMagic.data(), magic_bytes) != 0)
    return fail(HeaderFault::NotARecording, "not a depthscope recording");
  // From here on the version bytes at 8 and 9 and the length at 10 to 13 are known to be present.
  if (input.size() < kHeaderPrefixBytes) return fail(HeaderFault::CutOff, "cut off in the header");
  FileHeader header;
  header.version = static_cast<std::uint16_t>((input[8] << 8) | input[9]);
  if (header.version == 0 || header.version > kFormatVersion) {
    return fail(HeaderFault::NewerVersion,
                "recorded with format version " + std::to_string(header.version) +
                    "; this build reads versions 1 to " + std::to_string(kFormatVersion));
  }
  const std::uint32_t length = load_be32(input.data() + 10);
  // Tested before the input's size, so that an absurd length is reported as corruption rather than
  // as a file cut short.
  if (length > kMaxHeaderBytes) {
    return fail(HeaderFault::Corrupt, "header of " + std::to_string(length) +
                                          " bytes, more than the limit of " +
                                          std::to_string(kMaxHeaderBytes));
  }
  // The subtraction cannot wrap, because input shorter than the prefix has already been turned
  // away.
  if (input.size() - kHeaderPrefixBytes < length)
    return fail(HeaderFault::CutOff, "cut off in the header");

  // Confines the reader to the map, so a damaged map cannot run on into the records after it.
  wire::Reader r(input.subspan(kHeaderPrefixBytes, length));
  auto bad = [&](std::string what) {
    return fail(HeaderFault::Corrupt, "corrupt header: " + what);
  };
  const auto pairs = r.read_map_header();
  if (!pairs) return bad("not a map");
  // No key is required: one that is absent leaves its member at the default, and unknown keys are
  // skipped.
  for (std::uint32_t i = 0; i < pairs.value; ++i) {
    const auto key = r.read_str();
    if (!key)
      return bad(key.error == wire::ReadError::WrongKind ? "a key is not a string" : "cut off");
    RecordFieldReader f(r, key.value);
    bool ok = true;
    if (key.value == "program") {
      ok = f.read(header.program);
    } else if (key.value == "start") {
      ok = f.read(header.start);
    } else if (key.value == "start_ns") {
      if (!f.read(header.start_ns)) return bad("field \"start_ns\": not an unsigned integer");
    } else {
      ok = f.skip();
    }
    if (!ok) return bad(f.failure().text);
  }
  // The length field must cover exactly one map; leftover bytes mean that the two disagree.
  if (!r.at_end()) return bad("bytes after the map");
  header.size = kHeaderPrefixBytes + length;
  return header;
}

namespace {

// A record as an array: [t, kind code, field...].
std::variant<Record, UnknownKind, DecodeError> decode_record_array(
    std::span<const std::uint8_t> body) {
  wire::Reader r(body);
  const auto count = r.read_array_header();
  // The caller has already recognised an array's first byte, so a failure here means the count
  // after it is incomplete.
  if (!count) return decode_error("the record is cut off");
  if (count.value < 2) return decode_error("the record array has fewer than 2 elements");
  const auto time = r.read_int();
  if (!time || time.value.negative) return decode_error("field \"t\": not an unsigned integer");
  const auto code = r.read_int();
  if (!code || code.value.negative) return decode_error("field \"k\": not a kind code");
  // Cannot wrap, as arrays of fewer than 2 elements were refused above.
  const std::uint32_t fields = count.value - 2;
  auto payload = payload_for_code(code.value.magnitude);
  if (!payload) {
    // An unknown kind is still walked to its end, so a damaged record is reported as an error and
    // not counted as merely unknown.
    for (std::uint32_t i = 0; i < fields; ++i) {
      RecordFieldReader f(r, "(unknown kind)");
      if (!f.skip()) return decode_error(f.failure().text);
    }
    if (!r.at_end()) {
      return decode_error(std::to_string(r.remaining()) + " bytes after the record's array");
    }
    return UnknownKind{};
  }
  Record record;
  record.time_ns = time.value.magnitude;
  record.payload = std::move(*payload);
  // The payload already holds the right alternative, so the visit fills it in place with the table
  // for that type.
  auto read = std::visit([&](auto& p) { return read_array_fields(p, fields, r); }, record.payload);
  if (!read) return decode_error(std::move(read).failure().text);
  if (!r.at_end()) {
    return decode_error(std::to_string(r.remaining()) + " bytes after the record's array");
  }
  return record;
}

}  // namespace

std::variant<Record, UnknownKind, DecodeError> decode_record_body(
    std::span<const std::uint8_t> body) {
  // MessagePack arrays start with 0x90 to 0x9f for up to 15 elements, or with 0xdc or 0xdd for
  // longer ones; a depth record's 8 elements give 0x98. An empty body takes the map path and is
  // reported there as cut off.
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
  // Optional so that a missing "t" can be told apart from a recorded time of 0.
  std::optional<std::uint64_t> time;
  bool have_kind = false;
  bool unknown_kind = false;
  bool deferred = false;  // fields came before "k" and need a second pass
  Record record;

  // Reads the pairs from the reader's position; the first pass takes "t" and "k" too.
  auto read_pairs = [&](wire::Reader& in, bool first_pass) -> core::Result<void> {
    for (std::uint32_t i = 0; i < pairs.value; ++i) {
      const auto key = in.read_str();
      if (!key) {
        if (key.error == wire::ReadError::WrongKind) return core::fail("a key is not a string");
        return core::fail(std::string("the record is ") + std::string(fault_name(key.error)));
      }
      RecordFieldReader f(in, key.value);
      // The second pass must step over these keys: reading "k" again would fail as a duplicate.
      const bool envelope_key = key.value == "t" || key.value == "k";
      if (envelope_key && !first_pass) {
        if (!f.skip()) return f.failure();
      } else if (key.value == "t") {
        auto v = in.read_int();
        if (!v || v.value.negative) return core::fail("field \"t\": not an unsigned integer");
        time = v.value.magnitude;
      } else if (key.value == "k") {
        std::string_view kind;
        if (!f.read(kind)) return f.failure();
        // A second "k" would replace the payload and lose the fields already read into it, so it
        // is refused.
        if (have_kind) return core::fail("field \"k\" appears twice");
        have_kind = true;
        if (auto payload = payload_for(kind))
          record.payload = std::move(*payload);
        else
          unknown_kind = true;
      } else if (have_kind && !unknown_kind) {
        auto read =
            std::visit([&](auto& p) { return read_named_field(p, key.value, in); }, record.payload);
        if (!read) return read;
      } else {
        // Until the kind is known there is no member to read into. For keys in the order price, t,
        // k, size, the first pass skips price and reads size; the second then reads both.
        if (!have_kind) deferred = true;
        if (!f.skip()) return f.failure();
      }
    }
    return core::ok();
  };

  if (auto read = read_pairs(r, true); !read) return decode_error(std::move(read).failure().text);
  if (!r.at_end()) {
    return decode_error(std::to_string(r.remaining()) + " bytes after the record's map");
  }
  // These checks come before the unknown-kind result, so a record of unknown kind must still carry
  // its time.
  if (!have_kind) return decode_error("field \"k\" is missing");
  if (!time) return decode_error("field \"t\" is missing");
  if (unknown_kind) return UnknownKind{};
  if (deferred) {
    // Starts again from the first byte. The header's result needs no check, since the first pass
    // read the same bytes successfully. Fields that came after "k" are read twice, with the same
    // outcome.
    wire::Reader again(body);
    again.read_map_header();
    if (auto read = read_pairs(again, false); !read) {
      return decode_error(std::move(read).failure().text);
    }
  }
  record.time_ns = *time;
  return record;
}

}  // namespace depthscope::replay
