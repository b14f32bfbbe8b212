#include "relay/wire/l2_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include "relay/wire/fields.hpp"
#include "relay/wire/msgpack.hpp"

namespace depthscope::l2_types {

namespace {

using wire::field;
using wire::FieldFault;
using wire::Integer;
using wire::Kind;
using wire::Read;
using wire::Reader;
using wire::ReadError;

// ---- Error texts (built only when a decode fails) ----

// Error texts live off the hot path: cold and never inlined into the readers.
#define DS_COLD [[gnu::cold, gnu::noinline]]

DS_COLD std::string integer_text(const Integer& v) {
  return v.negative ? fmt::format("{}", v.value) : fmt::format("{}", v.magnitude);
}

// "truncated input", "invalid byte 0xc1", or "expected X, found Y".
DS_COLD std::string read_problem(ReadError error, Kind found, std::string_view expected) {
  switch (error) {
    case ReadError::Truncated:
      return "truncated input";
    case ReadError::Invalid:
      return "invalid byte 0xc1";
    default:
      return fmt::format("expected {}, found {}", expected, wire::kind_name(found));
  }
}

// A typed read's failure in words: a read problem, or "300 is out of range for i32".
DS_COLD std::string fault_text(const FieldFault& fault) {
  if (fault.why == FieldFault::Why::OutOfRange) {
    return fmt::format("{} is out of range for {}", integer_text(fault.value), fault.type);
  }
  return read_problem(fault.error, fault.found, fault.expected);
}

// What is being decoded, rendered into error texts only when a decode fails: the envelope
// itself (empty), a message ("depth message") or a snapshot entry ("snapshot bids[2]").
struct Where {
  std::string_view name;  // message type, or "bids"/"asks" for an entry
  std::size_t index = 0;  // entry index
  bool entry = false;

  DS_COLD std::string prefix() const {
    if (name.empty()) return {};
    return entry ? fmt::format("snapshot {}[{}]: ", name, index)
                 : fmt::format("{} message: ", name);
  }
};

// Reads typed values for one named field (wire::FieldReader) and turns a failure into an error
// text. `where` says what is being decoded ("depth message", "snapshot bids[2]"), `field` which
// key or array element ("key \"price\"", "element 2 (price)").
class MessageFieldReader {
 public:
  MessageFieldReader(Reader& reader, std::string& error) : f_(reader), error_(error) {}

  void at(const Where& where, std::string_view field_kind, std::string_view name,
          std::size_t element = 0) {
    where_ = where;
    field_kind_ = field_kind;
    name_ = name;
    element_ = element;
  }

  template <typename T>
  bool read(T& out) {
    return f_.read(out) || fail(fault_text(f_.fault()));
  }
  // A snapshot's "bids" or "asks" (the field's name).
  bool read(std::vector<SnapshotEntry>& out);

  DS_COLD bool fail(std::string_view why) {
    std::string field = field_kind_ == "element" ? fmt::format("element {} ({})", element_, name_)
                                                 : fmt::format("{} \"{}\"", field_kind_, name_);
    error_ = fmt::format("{}{}: {}", where_.prefix(), field, why);
    return false;
  }

  // Fails with a text composed elsewhere (a nested entry's error).
  DS_COLD bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Reader& reader() { return f_.reader(); }

 private:
  wire::FieldReader f_;
  std::string& error_;
  Where where_;
  std::string_view field_kind_ = "key";
  std::string_view name_;
  std::size_t element_ = 0;
};

// ---- Per-message schemas: the fields in declaration order ----
// A field is required unless its member is optional.

template <typename Msg>
constexpr auto kFieldsOf = nullptr;

template <>
constexpr auto kFieldsOf<Depth> =
    std::tuple{field("symbol", &Depth::symbol),       field("position", &Depth::position),
               field("operation", &Depth::operation), field("side", &Depth::side),
               field("price", &Depth::price),         field("size", &Depth::size),
               field("exchange", &Depth::exchange)};
template <>
constexpr auto kFieldsOf<Trade> = std::tuple{
    field("symbol", &Trade::symbol), field("time", &Trade::time), field("price", &Trade::price),
    field("size", &Trade::size), field("exchange", &Trade::exchange)};
template <>
constexpr auto kFieldsOf<RtVolume> =
    std::tuple{field("symbol", &RtVolume::symbol), field("total_volume", &RtVolume::total_volume),
               field("vwap", &RtVolume::vwap)};
template <>
constexpr auto kFieldsOf<ContractInfo> = std::tuple{
    field("symbol", &ContractInfo::symbol), field("long_name", &ContractInfo::long_name),
    field("industry", &ContractInfo::industry), field("category", &ContractInfo::category)};
template <>
constexpr auto kFieldsOf<Snapshot> =
    std::tuple{field("symbol", &Snapshot::symbol), field("bids", &Snapshot::bids),
               field("asks", &Snapshot::asks)};
template <>
constexpr auto kFieldsOf<DepthStatus> =
    std::tuple{field("symbol", &DepthStatus::symbol), field("message", &DepthStatus::message)};
template <>
constexpr auto kFieldsOf<SnapshotEntry> =
    std::tuple{field("position", &SnapshotEntry::position), field("side", &SnapshotEntry::side),
               field("price", &SnapshotEntry::price), field("size", &SnapshotEntry::size),
               field("exchange", &SnapshotEntry::exchange)};
// An entry as an array holds the first 4 fields, or all 5.
constexpr std::size_t kMinEntryElements = 4;

// The "type" tags in L2Message order.
constexpr std::array<std::string_view, 6> kTypeNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status"};
static_assert(kTypeNames.size() == std::variant_size_v<L2Message>);

// Equality with a literal: the constant length lets the compiler compare inline.
template <std::size_t N>
inline bool is(std::string_view key, const char (&literal)[N]) noexcept {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

DS_COLD bool bad_key(const Read<std::string_view>& k, const Where& where, std::string& error) {
  error = fmt::format("{}map key: {}", where.prefix(), read_problem(k.error, k.found, "a string"));
  return false;
}

// Reads a map key, which must be a string.
inline bool read_key(Reader& r, const Where& where, std::string_view& key, std::string& error) {
  const auto k = r.read_str();
  if (!k) return bad_key(k, where, error);
  key = k.value;
  return true;
}

DS_COLD bool bad_skip(ReadError e, const Where& where, std::string_view key, std::string& error) {
  const std::string_view why = e == ReadError::Invalid ? "invalid byte 0xc1" : "truncated input";
  error = fmt::format("{}key \"{}\": {}", where.prefix(), key, why);
  return false;
}

inline bool skip_value(Reader& r, const Where& where, std::string_view key, std::string& error) {
  const ReadError e = r.skip();
  return e == ReadError::None || bad_skip(e, where, key, error);
}

DS_COLD std::string missing_key(const Where& where, std::string_view key) {
  return fmt::format("{}missing key \"{}\"", where.prefix(), key);
}

DS_COLD std::string repeated_key(const Where& where, std::string_view key) {
  return fmt::format("{}repeated key \"{}\"", where.prefix(), key);
}

// Reads the fields of one map (whose header has been read) into `msg`. Keys the schema does
// not know are skipped whatever their value. With `seq` set, the map is an envelope: "seq"
// is read into it and "type" (checked beforehand) is skipped, each at most once.
template <typename Msg>
bool read_map_fields(Msg& msg, std::uint32_t pairs, const Where& where, MessageFieldReader& f,
                     std::string& error, std::uint64_t* seq) {
  static constexpr const auto& kFields = kFieldsOf<Msg>;
  constexpr std::size_t kCount = wire::kFieldCount<kFields>;
  constexpr std::uint32_t kRequired = wire::required_mask<kFields>();
  constexpr std::size_t kSeqBit = 30;
  constexpr std::size_t kTypeBit = 31;
  std::uint32_t seen = 0;
  Reader& r = f.reader();
  for (std::uint32_t n = 0; n < pairs; ++n) {
    std::string_view key;
    if (!read_key(r, where, key, error)) return false;
    std::size_t index = wire::find_field<kFields>(key);
    if (index == kCount && seq != nullptr) {
      if (is(key, "seq")) index = kSeqBit;
      if (is(key, "type")) index = kTypeBit;
    }
    if (index == kCount) {
      if (!skip_value(r, where, key, error)) return false;
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) {
      // "seq" and "type" belong to the envelope, not to the message.
      error = repeated_key(index >= kSeqBit ? Where{} : where, key);
      return false;
    }
    seen |= bit;
    if (index == kTypeBit) {
      if (!skip_value(r, {}, key, error)) return false;
    } else if (index == kSeqBit) {
      f.at({}, "key", "seq");
      if (!f.read(*seq)) return false;
    } else {
      f.at(where, "key", wire::field_name<kFields>(index));
      if (!wire::read_field<kFields>(msg, index, f)) return false;
    }
  }
  if (seq != nullptr && !(seen & (std::uint32_t{1} << kSeqBit))) {
    error = missing_key({}, "seq");
    return false;
  }
  if ((seen & kRequired) != kRequired) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if ((kRequired >> i & 1U) && !(seen >> i & 1U)) {
        error = missing_key(where, wire::field_name<kFields>(i));
        return false;
      }
    }
  }
  return true;
}

// One snapshot entry: a map with the entry's keys, or an array of 4 or 5 values in field order.
bool read_entry(SnapshotEntry& entry, const Where& where, MessageFieldReader& f,
                std::string& error) {
  static constexpr const auto& kFields = kFieldsOf<SnapshotEntry>;
  constexpr std::size_t kCount = wire::kFieldCount<kFields>;
  Reader& r = f.reader();
  const Kind kind = r.peek();
  if (kind == Kind::Map) {
    const auto pairs = r.read_map_header();
    if (!pairs) {
      error = where.prefix() + "truncated input";
      return false;
    }
    return read_map_fields(entry, pairs.value, where, f, error, nullptr);
  }
  if (kind == Kind::Array) {
    const auto count = r.read_array_header();
    if (!count) {
      error = where.prefix() + "truncated input";
      return false;
    }
    if (count.value < kMinEntryElements || count.value > kCount) {
      error = fmt::format("{}array entry has {} elements, expected 4 or 5", where.prefix(),
                          count.value);
      return false;
    }
    for (std::size_t i = 0; i < count.value; ++i) {
      f.at(where, "element", wire::field_name<kFields>(i), i);
      if (!wire::read_field<kFields>(entry, i, f)) return false;
    }
    return true;
  }
  error = fmt::format("{}{}", where.prefix(),
                      read_problem(kind == Kind::End       ? ReadError::Truncated
                                   : kind == Kind::Invalid ? ReadError::Invalid
                                                           : ReadError::WrongKind,
                                   kind, "a map or an array"));
  return false;
}

// Smallest encoding of an entry: a 4-element array of a fixint, an empty fixstr and two fixints.
constexpr std::size_t kMinEntryBytes = 5;
// Most entries reserved before any has decoded.
constexpr std::size_t kEntryReserveLimit = 4096;

bool MessageFieldReader::read(std::vector<SnapshotEntry>& out) {
  Reader& r = reader();
  const auto count = r.read_array_header();
  if (!count) return fail(read_problem(count.error, count.found, "an array"));
  // The count comes from the network: reserve no more entries than the bytes left can hold,
  // and never more than kEntryReserveLimit up front (a longer list grows as its entries
  // actually decode).
  out.reserve(
      std::min<std::size_t>({count.value, r.remaining() / kMinEntryBytes, kEntryReserveLimit}));
  std::string error;
  for (std::uint32_t i = 0; i < count.value; ++i) {
    const Where where{name_, i, true};
    MessageFieldReader entry_reader(r, error);
    if (!read_entry(out.emplace_back(), where, entry_reader, error)) return fail_with(error);
  }
  return true;
}

// ---- Envelope ----

// Scans the envelope's map for its "type" and returns the variant index; keeps `r` unmoved.
bool find_type(Reader r, std::uint32_t pairs, std::size_t& index, std::string& error) {
  for (std::uint32_t n = 0; n < pairs; ++n) {
    std::string_view key;
    if (!read_key(r, {}, key, error)) return false;
    if (!is(key, "type")) {
      if (!skip_value(r, {}, key, error)) return false;
      continue;
    }
    const auto tag = r.read_str();
    if (!tag) {
      error = fmt::format("key \"type\": {}", read_problem(tag.error, tag.found, "a string"));
      return false;
    }
    index = wire::find_field<kTypeNames>(tag.value);
    if (index == kTypeNames.size()) {
      error = fmt::format("unknown message type \"{}\"", tag.value);
      return false;
    }
    return true;
  }
  error = missing_key({}, "type");
  return false;
}

template <std::size_t I>
bool decode_as(L2Envelope& env, std::uint32_t pairs, Reader& r, std::string& error) {
  using Msg = std::variant_alternative_t<I, L2Message>;
  if (env.message.index() != I) env.message.emplace<I>();
  Msg& msg = std::get<I>(env.message);
  MessageFieldReader f(r, error);
  const Where where{kTypeNames[I]};
  return read_map_fields(msg, pairs, where, f, error, &env.seq);
}

// ---- Encoding: the same schemas, written in field order ----

// An absent optional field is left out.
template <typename T>
bool present(const T&) noexcept {
  return true;
}
template <typename T>
bool present(const std::optional<T>& v) noexcept {
  return v.has_value();
}

// How many fields of `m` are written.
template <typename Msg>
std::uint32_t written_fields(const Msg& m) noexcept {
  std::uint32_t n = 0;
  wire::for_each_field<kFieldsOf<Msg>>(m,
                                       [&](std::string_view, const auto& v) { n += present(v); });
  return n;
}

void write_value(wire::Writer& w, const std::string& v, EntryForm) { w.write_str(v); }
void write_value(wire::Writer& w, const std::optional<std::string>& v, EntryForm) {
  w.write_str(*v);
}
void write_value(wire::Writer& w, double v, EntryForm) { w.write_double(v); }
void write_value(wire::Writer& w, std::int64_t v, EntryForm) { w.write_int(v); }
void write_value(wire::Writer& w, std::int32_t v, EntryForm) { w.write_int(v); }
void write_value(wire::Writer& w, const std::vector<SnapshotEntry>& list, EntryForm form);

// The present fields of `m`, as key/value pairs (after a map header) or as values alone (after
// an array header).
template <typename Msg>
void write_fields(wire::Writer& w, const Msg& m, EntryForm form, bool keys) {
  wire::for_each_field<kFieldsOf<Msg>>(m, [&](std::string_view name, const auto& v) {
    if (!present(v)) return;
    if (keys) w.write_str(name);
    write_value(w, v, form);
  });
}

void write_value(wire::Writer& w, const std::vector<SnapshotEntry>& list, EntryForm form) {
  w.write_array_header(static_cast<std::uint32_t>(list.size()));
  for (const SnapshotEntry& e : list) {
    const std::uint32_t n = written_fields(e);
    if (form == EntryForm::Array) {
      w.write_array_header(n);
    } else {
      w.write_map_header(n);
    }
    write_fields(w, e, form, form == EntryForm::Map);
  }
}

#undef DS_COLD

}  // namespace

std::string_view type_name(const L2Message& message) noexcept {
  return kTypeNames[message.index()];
}

core::Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> bytes) {
  // Decoded in place into the result (returned by name: no copy or move of the envelope).
  core::Result<L2Envelope> result{L2Envelope{}};
  L2Envelope& env = *result;
  std::string error;
  Reader r(bytes);
  const auto pairs = r.read_map_header();
  std::size_t index = 0;
  bool ok = true;
  if (!pairs) {
    error = fmt::format("envelope: {}", read_problem(pairs.error, pairs.found, "a map"));
    ok = false;
  }
  ok = ok && find_type(r, pairs.value, index, error);
  if (ok) {
    switch (index) {
      case 0:
        ok = decode_as<0>(env, pairs.value, r, error);
        break;
      case 1:
        ok = decode_as<1>(env, pairs.value, r, error);
        break;
      case 2:
        ok = decode_as<2>(env, pairs.value, r, error);
        break;
      case 3:
        ok = decode_as<3>(env, pairs.value, r, error);
        break;
      case 4:
        ok = decode_as<4>(env, pairs.value, r, error);
        break;
      default:
        ok = decode_as<5>(env, pairs.value, r, error);
        break;
    }
  }
  if (!ok) result = core::fail(std::move(error));
  return result;
}

void encode_envelope(const L2Envelope& envelope, std::vector<std::uint8_t>& out,
                     EntryForm entries) {
  wire::Writer w(std::move(out));
  std::visit(
      [&](const auto& m) {
        w.write_map_header(2 + written_fields(m));
        w.write_str("seq");
        w.write_uint(envelope.seq);
        w.write_str("type");
        w.write_str(type_name(envelope.message));
        write_fields(w, m, entries, true);
      },
      envelope.message);
  out = w.take();
}

std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope, EntryForm entries) {
  std::vector<std::uint8_t> out;
  encode_envelope(envelope, out, entries);
  return out;
}

}  // namespace depthscope::l2_types
