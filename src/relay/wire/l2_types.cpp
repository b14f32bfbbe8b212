#include "relay/wire/l2_types.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "log/log.hpp"
#include "relay/wire/msgpack.hpp"

namespace depthscope::l2_types {

namespace {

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

// Reads typed values for one named field and turns a failure into an error text.
// `where` says what is being decoded ("depth message", "snapshot bids[2]"), `field` which key
// or array element ("key \"price\"", "element 2 (price)").
class FieldReader {
 public:
  FieldReader(Reader& reader, std::string& error) : r_(reader), error_(error) {}

  void at(const Where& where, std::string_view field_kind, std::string_view name,
          std::size_t element = 0) {
    where_ = where;
    field_kind_ = field_kind;
    name_ = name;
    element_ = element;
  }

  bool str(std::string& out) {
    const auto v = r_.read_str();
    if (!v) return fail(read_problem(v.error, v.found, "a string"));
    out.assign(v.value);
    return true;
  }

  bool opt_str(std::optional<std::string>& out) {
    const auto v = r_.read_str();
    if (!v) return fail(read_problem(v.error, v.found, "a string"));
    out.emplace(v.value);
    return true;
  }

  bool f64(double& out) {
    const auto v = r_.read_number();
    if (!v) return fail(read_problem(v.error, v.found, "a number"));
    out = v.value;
    return true;
  }

  bool i64(std::int64_t& out) {
    const auto v = r_.read_int();
    if (!v) return fail(read_problem(v.error, v.found, "an integer"));
    if (!v.value.fits_i64()) return out_of_range(v.value, "i64");
    out = v.value.as_i64();
    return true;
  }

  bool i32(std::int32_t& out) {
    const auto v = r_.read_int();
    if (!v) return fail(read_problem(v.error, v.found, "an integer"));
    const std::int64_t s = v.value.as_i64();
    if (!v.value.fits_i64() || s < std::numeric_limits<std::int32_t>::min() ||
        s > std::numeric_limits<std::int32_t>::max()) {
      return out_of_range(v.value, "i32");
    }
    out = static_cast<std::int32_t>(s);
    return true;
  }

  bool u64(std::uint64_t& out) {
    const auto v = r_.read_int();
    if (!v) return fail(read_problem(v.error, v.found, "an integer"));
    if (v.value.negative) return out_of_range(v.value, "u64");
    out = v.value.magnitude;
    return true;
  }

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

  Reader& reader() { return r_; }

 private:
  DS_COLD bool out_of_range(const Integer& v, std::string_view type) {
    return fail(fmt::format("{} is out of range for {}", integer_text(v), type));
  }

  Reader& r_;
  std::string& error_;
  Where where_;
  std::string_view field_kind_ = "key";
  std::string_view name_;
  std::size_t element_ = 0;
};

// ---- Per-message schemas: key names in declaration order, required keys, field readers ----

template <typename Msg>
struct Schema;

template <>
struct Schema<Depth> {
  static constexpr std::string_view kType = "depth";
  static constexpr std::array<std::string_view, 7> kKeys = {
      "symbol", "position", "operation", "side", "price", "size", "exchange"};
  static constexpr std::uint32_t kRequired = 0b0111111;
  static bool read(Depth& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      case 1:
        return f.i32(m.position);
      case 2:
        return f.i32(m.operation);
      case 3:
        return f.str(m.side);
      case 4:
        return f.f64(m.price);
      case 5:
        return f.i64(m.size);
      default:
        return f.opt_str(m.exchange);
    }
  }
};

template <>
struct Schema<Trade> {
  static constexpr std::string_view kType = "trade";
  static constexpr std::array<std::string_view, 5> kKeys = {"symbol", "time", "price", "size",
                                                            "exchange"};
  static constexpr std::uint32_t kRequired = 0b01111;
  static bool read(Trade& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      case 1:
        return f.str(m.time);
      case 2:
        return f.f64(m.price);
      case 3:
        return f.i64(m.size);
      default:
        return f.opt_str(m.exchange);
    }
  }
};

template <>
struct Schema<RtVolume> {
  static constexpr std::string_view kType = "rt_volume";
  static constexpr std::array<std::string_view, 3> kKeys = {"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t kRequired = 0b111;
  static bool read(RtVolume& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      case 1:
        return f.f64(m.total_volume);
      default:
        return f.f64(m.vwap);
    }
  }
};

template <>
struct Schema<ContractInfo> {
  static constexpr std::string_view kType = "contract_info";
  static constexpr std::array<std::string_view, 4> kKeys = {"symbol", "long_name", "industry",
                                                            "category"};
  static constexpr std::uint32_t kRequired = 0b1111;
  static bool read(ContractInfo& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      case 1:
        return f.str(m.long_name);
      case 2:
        return f.str(m.industry);
      default:
        return f.str(m.category);
    }
  }
};

bool read_entries(std::vector<SnapshotEntry>& out, std::string_view list, FieldReader& f);

template <>
struct Schema<Snapshot> {
  static constexpr std::string_view kType = "snapshot";
  static constexpr std::array<std::string_view, 3> kKeys = {"symbol", "bids", "asks"};
  static constexpr std::uint32_t kRequired = 0b111;
  static bool read(Snapshot& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      case 1:
        return read_entries(m.bids, "bids", f);
      default:
        return read_entries(m.asks, "asks", f);
    }
  }
};

template <>
struct Schema<DepthStatus> {
  static constexpr std::string_view kType = "depth_status";
  static constexpr std::array<std::string_view, 2> kKeys = {"symbol", "message"};
  static constexpr std::uint32_t kRequired = 0b11;
  static bool read(DepthStatus& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.str(m.symbol);
      default:
        return f.str(m.message);
    }
  }
};

template <>
struct Schema<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> kKeys = {"position", "side", "price", "size",
                                                            "exchange"};
  static constexpr std::uint32_t kRequired = 0b01111;
  static constexpr std::size_t kMinElements = 4;
  static bool read(SnapshotEntry& m, std::size_t i, FieldReader& f) {
    switch (i) {
      case 0:
        return f.i32(m.position);
      case 1:
        return f.str(m.side);
      case 2:
        return f.f64(m.price);
      case 3:
        return f.i64(m.size);
      default:
        return f.opt_str(m.exchange);
    }
  }
};

// Index of `key` in `Keys`, or Keys.size(). Unrolled at compile time so that every comparison
// has a constant length and compiles to a few inline loads instead of a memcmp call.
template <const auto& Keys, std::size_t... I>
std::size_t find_key_in(std::string_view key, std::index_sequence<I...>) noexcept {
  std::size_t found = sizeof...(I);
  (void)((key.size() == Keys[I].size() &&
                  std::memcmp(key.data(), Keys[I].data(), Keys[I].size()) == 0
              ? (found = I, true)
              : false) ||
         ...);
  return found;
}

template <const auto& Keys>
std::size_t find_key(std::string_view key) noexcept {
  return find_key_in<Keys>(key, std::make_index_sequence<Keys.size()>{});
}

// Reads a map key, which must be a string.
// Equality with a literal: the constant length lets the compiler compare inline.
template <std::size_t N>
inline bool is(std::string_view key, const char (&literal)[N]) noexcept {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

DS_COLD bool bad_key(const Read<std::string_view>& k, const Where& where, std::string& error) {
  error = fmt::format("{}map key: {}", where.prefix(), read_problem(k.error, k.found, "a string"));
  return false;
}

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
bool read_map_fields(Msg& msg, std::uint32_t pairs, const Where& where, FieldReader& f,
                     std::string& error, std::uint64_t* seq) {
  using S = Schema<Msg>;
  constexpr std::size_t kSeqBit = 30;
  constexpr std::size_t kTypeBit = 31;
  std::uint32_t seen = 0;
  Reader& r = f.reader();
  for (std::uint32_t n = 0; n < pairs; ++n) {
    std::string_view key;
    if (!read_key(r, where, key, error)) return false;
    std::size_t index = find_key<S::kKeys>(key);
    if (index == S::kKeys.size() && seq != nullptr) {
      if (is(key, "seq")) index = kSeqBit;
      if (is(key, "type")) index = kTypeBit;
    }
    if (index == S::kKeys.size()) {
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
      if (!f.u64(*seq)) return false;
    } else {
      f.at(where, "key", S::kKeys[index]);
      if (!S::read(msg, index, f)) return false;
    }
  }
  if (seq != nullptr && !(seen & (std::uint32_t{1} << kSeqBit))) {
    error = missing_key({}, "seq");
    return false;
  }
  if ((seen & S::kRequired) != S::kRequired) {
    for (std::size_t i = 0; i < S::kKeys.size(); ++i) {
      if ((S::kRequired >> i & 1U) && !(seen >> i & 1U)) {
        error = missing_key(where, S::kKeys[i]);
        return false;
      }
    }
  }
  return true;
}

// One snapshot entry: a map with the entry's keys, or an array of 4 or 5 values in field order.
bool read_entry(SnapshotEntry& entry, const Where& where, FieldReader& f, std::string& error) {
  using S = Schema<SnapshotEntry>;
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
    if (count.value < S::kMinElements || count.value > S::kKeys.size()) {
      error = fmt::format("{}array entry has {} elements, expected 4 or 5", where.prefix(),
                          count.value);
      return false;
    }
    for (std::size_t i = 0; i < count.value; ++i) {
      f.at(where, "element", S::kKeys[i], i);
      if (!S::read(entry, i, f)) return false;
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

bool read_entries(std::vector<SnapshotEntry>& out, std::string_view list, FieldReader& f) {
  Reader& r = f.reader();
  const auto count = r.read_array_header();
  if (!count) return f.fail(read_problem(count.error, count.found, "an array"));
  // The count comes from the network: reserve no more entries than the bytes left can hold,
  // and never more than kEntryReserveLimit up front (a longer list grows as its entries
  // actually decode).
  out.reserve(
      std::min<std::size_t>({count.value, r.remaining() / kMinEntryBytes, kEntryReserveLimit}));
  std::string error;
  for (std::uint32_t i = 0; i < count.value; ++i) {
    const Where where{list, i, true};
    FieldReader entry_reader(r, error);
    if (!read_entry(out.emplace_back(), where, entry_reader, error)) return f.fail_with(error);
  }
  return true;
}

// ---- Envelope ----

// Variant tags in L2Message order.
constexpr std::array<std::string_view, 6> kTypeNames = {
    Schema<Depth>::kType,        Schema<Trade>::kType,    Schema<RtVolume>::kType,
    Schema<ContractInfo>::kType, Schema<Snapshot>::kType, Schema<DepthStatus>::kType};
static_assert(kTypeNames.size() == std::variant_size_v<L2Message>);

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
    index = find_key<kTypeNames>(tag.value);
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
  FieldReader f(r, error);
  const Where where{Schema<Msg>::kType};
  return read_map_fields(msg, pairs, where, f, error, &env.seq);
}

// ---- Encoding ----

void write_opt(wire::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) {
    w.write_str(key);
    w.write_str(*v);
  }
}

void write_entry(wire::Writer& w, const SnapshotEntry& e, EntryForm form) {
  if (form == EntryForm::Array) {
    w.write_array_header(e.exchange ? 5 : 4);
    w.write_int(e.position);
    w.write_str(e.side);
    w.write_double(e.price);
    w.write_int(e.size);
    if (e.exchange) w.write_str(*e.exchange);
    return;
  }
  w.write_map_header(e.exchange ? 5 : 4);
  w.write_str("position");
  w.write_int(e.position);
  w.write_str("side");
  w.write_str(e.side);
  w.write_str("price");
  w.write_double(e.price);
  w.write_str("size");
  w.write_int(e.size);
  write_opt(w, "exchange", e.exchange);
}

// Writes the message's own fields (after "seq" and "type"); returns nothing.
struct FieldWriter {
  wire::Writer& w;
  EntryForm form;

  static std::uint32_t count(const Depth& m) { return 6 + (m.exchange ? 1 : 0); }
  static std::uint32_t count(const Trade& m) { return 4 + (m.exchange ? 1 : 0); }
  static std::uint32_t count(const RtVolume&) { return 3; }
  static std::uint32_t count(const ContractInfo&) { return 4; }
  static std::uint32_t count(const Snapshot&) { return 3; }
  static std::uint32_t count(const DepthStatus&) { return 2; }

  void str(std::string_view key, std::string_view v) {
    w.write_str(key);
    w.write_str(v);
  }
  void num(std::string_view key, double v) {
    w.write_str(key);
    w.write_double(v);
  }
  void integer(std::string_view key, std::int64_t v) {
    w.write_str(key);
    w.write_int(v);
  }

  void operator()(const Depth& m) {
    str("symbol", m.symbol);
    integer("position", m.position);
    integer("operation", m.operation);
    str("side", m.side);
    num("price", m.price);
    integer("size", m.size);
    write_opt(w, "exchange", m.exchange);
  }
  void operator()(const Trade& m) {
    str("symbol", m.symbol);
    str("time", m.time);
    num("price", m.price);
    integer("size", m.size);
    write_opt(w, "exchange", m.exchange);
  }
  void operator()(const RtVolume& m) {
    str("symbol", m.symbol);
    num("total_volume", m.total_volume);
    num("vwap", m.vwap);
  }
  void operator()(const ContractInfo& m) {
    str("symbol", m.symbol);
    str("long_name", m.long_name);
    str("industry", m.industry);
    str("category", m.category);
  }
  void operator()(const Snapshot& m) {
    str("symbol", m.symbol);
    for (const auto* list : {&m.bids, &m.asks}) {
      w.write_str(list == &m.bids ? "bids" : "asks");
      w.write_array_header(static_cast<std::uint32_t>(list->size()));
      for (const auto& e : *list) write_entry(w, e, form);
    }
  }
  void operator()(const DepthStatus& m) {
    str("symbol", m.symbol);
    str("message", m.message);
  }
};

#undef DS_COLD

}  // namespace

std::string_view type_name(const L2Message& message) noexcept {
  return kTypeNames[message.index()];
}

std::variant<L2Envelope, std::string> decode_envelope(std::span<const std::uint8_t> bytes) {
  std::variant<L2Envelope, std::string> result;
  L2Envelope& env = std::get<0>(result);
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
  if (!ok) result = std::move(error);
  return result;
}

void encode_envelope(const L2Envelope& envelope, std::vector<std::uint8_t>& out,
                     EntryForm entries) {
  wire::Writer w(std::move(out));
  const std::uint32_t fields =
      std::visit([](const auto& m) { return FieldWriter::count(m); }, envelope.message);
  w.write_map_header(2 + fields);
  w.write_str("seq");
  w.write_uint(envelope.seq);
  w.write_str("type");
  w.write_str(type_name(envelope.message));
  std::visit(FieldWriter{w, entries}, envelope.message);
  out = w.take();
}

std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope, EntryForm entries) {
  std::vector<std::uint8_t> out;
  encode_envelope(envelope, out, entries);
  return out;
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger, log::RateLimit& limit) {
  // Written without `last_seq + 1`, which would wrap at the top of the u64 range.
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    const std::uint64_t gap = seq - last_seq - 1;
    if (logger.should_log(log::Level::warn) && limit.admit(logger, log::Level::warn)) {
      logger.warn(fmt::runtime(gap_format), gap, last_seq, seq);
    }
  }
  last_seq = seq;
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger) {
  static log::RateLimit limit;
  track_sequence(seq, last_seq, gap_format, logger, limit);
}

FeedChannels make_feed_channels() {
  auto [depth_tx, depth_rx] = runtime::make_channel<core::DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = runtime::make_channel<core::TradeUpdate>(kTradeCapacity);
  auto [volume_tx, volume_rx] = runtime::make_channel<core::RtVolumeUpdate>(kVolumeCapacity);
  auto [company_tx, company_rx] = runtime::make_channel<core::CompanyMessage>(kCompanyCapacity);
  auto [status_tx, status_rx] = runtime::make_channel<std::string>(kStatusCapacity);
  return FeedChannels{FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                                  std::move(company_tx), std::move(status_tx)},
                      FeedReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                                    std::move(company_rx), std::move(status_rx)}};
}

namespace {

// Records built from a message. Strings are copied, not moved, so that the message stays whole
// for the waiting path when a non-waiting send finds no room (participant codes and trade
// times fit the small-string buffer, so the copy does not allocate).
core::DepthUpdate depth_record(const Depth& d) {
  return core::DepthUpdate{d.position,
                           core::operation_from_code(d.operation),
                           core::side_from_text(d.side),
                           d.price,
                           d.size,
                           d.exchange.value_or("")};
}

core::DepthUpdate entry_record(const SnapshotEntry& e) {
  return core::DepthUpdate{
      e.position, core::DepthOperation::Insert, core::side_from_text(e.side), e.price,
      e.size,     e.exchange.value_or("")};
}

core::TradeUpdate trade_record(const Trade& t) {
  return core::TradeUpdate{t.time, t.price, t.size, t.exchange.value_or("")};
}

}  // namespace

// Company and status texts always take the waiting path: they are rare and their strings are
// moved there.
bool try_dispatch_l2_message(const L2Message& message, FeedSenders& senders, std::size_t& sent,
                             bool& stop) {
  stop = false;
  if (const auto* d = std::get_if<Depth>(&message)) {
    core::DepthUpdate u = depth_record(*d);
    return senders.depth.try_send(u);
  }
  if (const auto* t = std::get_if<Trade>(&message)) {
    core::TradeUpdate u = trade_record(*t);
    return senders.trade.try_send(u);
  }
  if (const auto* v = std::get_if<RtVolume>(&message)) {
    core::RtVolumeUpdate u{v->total_volume, v->vwap};
    return senders.volume.try_send(u);
  }
  if (const auto* snap = std::get_if<Snapshot>(&message)) {
    for (const auto* list : {&snap->bids, &snap->asks}) {
      for (const auto& e : *list) {
        core::DepthUpdate u = entry_record(e);
        if (!senders.depth.try_send(u)) return false;
        ++sent;
      }
    }
    return true;
  }
  return false;
}

// The full dispatch, awaiting room in each channel. Records are built into named locals
// before each co_await: GCC 12 mishandles temporaries created inside a co_await expression.
// GCC 12 (at -O1 with sanitizers) inlines Asio's frame allocation into the coroutine but not
// the matching release, and then wrongly reports a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> dispatch_l2_message_rest(L2Message message, FeedSenders& senders,
                                                      std::size_t skip_entries) {
  if (auto* d = std::get_if<Depth>(&message)) {
    core::DepthUpdate u = depth_record(*d);
    const bool sent = co_await senders.depth.send(std::move(u));
    co_return !sent;
  }
  if (auto* t = std::get_if<Trade>(&message)) {
    core::TradeUpdate u = trade_record(*t);
    const bool sent = co_await senders.trade.send(std::move(u));
    co_return !sent;
  }
  if (auto* v = std::get_if<RtVolume>(&message)) {
    core::RtVolumeUpdate u{v->total_volume, v->vwap};
    const bool sent = co_await senders.volume.send(u);
    co_return !sent;
  }
  if (auto* c = std::get_if<ContractInfo>(&message)) {
    core::CompanyMessage info =
        core::CompanyInfo{std::move(c->long_name), std::move(c->industry), std::move(c->category)};
    co_await senders.company.send(std::move(info));  // a gone receiver is ignored
    co_return false;
  }
  if (auto* s = std::get_if<Snapshot>(&message)) {
    // Bids first, then asks; each entry's own side text decides its side.
    std::size_t index = 0;
    for (std::vector<SnapshotEntry>* list : {&s->bids, &s->asks}) {
      for (SnapshotEntry& e : *list) {
        if (index++ < skip_entries) continue;
        core::DepthUpdate u = entry_record(e);
        const bool sent = co_await senders.depth.send(std::move(u));
        if (!sent) co_return false;  // the remaining rows are dropped
      }
    }
    co_return false;
  }
  if (auto* st = std::get_if<DepthStatus>(&message)) {
    std::string text = std::move(st->message);
    co_await senders.status.send(std::move(text));  // a gone receiver is ignored
  }
  co_return false;
}
#pragma GCC diagnostic pop

// Kept small on purpose: Asio recycles coroutine frames of up to about 1 KB per thread, so the
// common case (every record finds room) allocates nothing; the larger waiting coroutine runs
// only when a channel is full, a receiver is gone, or for company and status messages.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders) {
  std::size_t sent = 0;
  bool stop = false;
  if (try_dispatch_l2_message(message, senders, sent, stop)) co_return stop;
  const bool result = co_await dispatch_l2_message_rest(std::move(message), senders, sent);
  co_return result;
}

}  // namespace depthscope::l2_types
