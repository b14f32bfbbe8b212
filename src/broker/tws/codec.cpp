/*
 * Encodes outgoing TWS API requests and decodes what the server sends back. Received bytes enter a
 * FrameReader, which cuts them into length-prefixed bodies; each body is then split into
 * NUL-terminated fields by a FieldReader and turned into a typed value by decode, or by
 * decode_version_reply for the handshake answer. In the other direction the encode functions
 * collect fields in a FieldWriter, which adds the length prefix at the end. Fields carry no names
 * on the wire, so their order and the server version alone decide what each one means. A
 * FieldReader keeps its first error and yields empty or zero values from then on, which lets the
 * message readers run straight through and leaves one check to the end.
 */
#include "broker/tws/codec.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/utf8.hpp"

namespace depthscope::tws {

// ---- Framing ----

void FrameReader::append(std::string_view bytes) {
  // Bytes after a bad length are dropped, so a dead stream cannot grow the buffer again.
  if (invalid_) return;
  // Drop what has been handed out before growing the buffer.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    // Waiting until half the buffer is consumed means an erase never moves more bytes than it
    // frees: with 100 bytes buffered, pos_ 40 leaves them in place and pos_ 50 moves the other 50
    // to the front. Any body view handed out earlier is invalid from here on.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // May reallocate, so a body from `next` must be used up or copied before more bytes are
  // appended.
  buf_.append(bytes.data(), bytes.size());
}

// Hands out one body per call; the caller repeats it until the status is no longer Body, since one
// append can complete several frames. With too few bytes it returns the default status and
// consumes nothing, so the same header is read again after the next append. Invalid is final.
FrameReader::Next FrameReader::next() {
  Next out;
  if (invalid_) {
    out.status = Status::Invalid;
    return out;
  }
  const std::size_t avail = buf_.size() - pos_;
  // The header itself may arrive in pieces. Returning here also keeps `avail - 4` below from
  // wrapping around.
  if (avail < 4) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  // Big-endian length of the body, without the header's own 4 bytes: 00 00 01 02 is 258. Reading
  // through unsigned char keeps bytes of 0x80 and above from being sign-extended.
  const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  // Set before the check, so that a caller can report the length that was refused.
  out.declared = len;
  // Must come before the wait for the body: an oversized length would otherwise make the reader
  // reserve that much and wait for it. A zero length is refused too, as a body needs at least its
  // first field.
  if (len == 0 || len > max_body_) {
    // Nothing after a bad length can be trusted: the stream is done.
    invalid_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    out.status = Status::Invalid;
    return out;
  }
  if (avail - 4 < len) {
    // Reserve once for the whole declared body (bounded above) instead of growing per chunk.
    if (buf_.capacity() < pos_ + 4 + len) buf_.reserve(pos_ + 4 + len);
    return out;
  }
  out.status = Status::Body;
  // A view into the buffer, not a copy. The following `next` can invalidate it as well, because it
  // may reserve or clear the buffer.
  out.body = std::string_view(buf_.data() + pos_ + 4, len);
  // Header and body are consumed together: a length of 5 advances pos_ by 9. The bytes stay in the
  // buffer until a later append drops them.
  pos_ += 4 + len;
  return out;
}

// Puts the 4-byte big-endian length that FrameReader expects in front of `body`: 3 bytes of body
// give 00 00 00 03 and then the body. The size must fit in 32 bits, and an empty body would yield
// the zero length that FrameReader refuses.
std::string frame(std::string_view body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<char>((len >> 24) & 0xff));
  out.push_back(static_cast<char>((len >> 16) & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>(len & 0xff));
  out.append(body);
  return out;
}

// ---- Fields ----

std::optional<std::int64_t> parse_int64(std::string_view text) {
  // An empty field counts as 0, not as an error. A caller for whom the two differ has to test for
  // empty itself, as `decode` does with the message id.
  if (text.empty()) return 0;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x".
  // A leading '+' or space and a value beyond 64 bits fail as well.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Parses in 64 bits first and then checks the range, so 3000000000 gives nothing instead of a
// wrapped value.
std::optional<std::int32_t> parse_int32(std::string_view text) {
  const auto v = parse_int64(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<double> parse_double(std::string_view text) {
  // As with integers, an empty field is zero.
  if (text.empty()) return 0.0;
  double v = 0.0;
  const char* end = text.data() + text.size();
  // from_chars takes "inf", "infinity" and "nan" in any case, never a leading '+' or spaces,
  // and does not depend on the locale.
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Strict on purpose of the wire format: only empty, "0" and "1" are accepted, so "2" or "true" is
// an error and shows up a field read at the wrong position.
std::optional<bool> parse_bool(std::string_view text) {
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

// Lets a message reader refuse a value that parsed but makes no sense. The error names the field
// read last, so call it before reading another one.
void FieldReader::reject(const char* name, std::string_view why, std::string_view text) {
  fail(name, why, text);
}

void FieldReader::fail(const char* name, std::string_view why, std::string_view text) {
  // The first error wins; later ones would only be consequences of it.
  if (!error_.empty()) return;
  // Builds text such as: field N (code): not an integer "abc". A missing field has no text to
  // quote, so the quotes are left out for it.
  error_ = "field ";
  error_ += std::to_string(current_);
  error_ += " (";
  error_ += name;
  error_ += "): ";
  error_ += why;
  if (!text.empty() || why != "missing") {
    // Enough of the text to recognise it; the log line escapes control characters.
    constexpr std::size_t kShown = 40;
    error_ += " \"";
    error_.append(text.substr(0, kShown));
    if (text.size() > kShown) error_ += "...";
    error_ += "\"";
  }
}

// Returns the next field without its NUL, as a view into the body, which must outlive it. Every
// field needs its terminator, the last one too: "5", NUL, "abc" yields "5" and then a "missing"
// error. An empty field is valid, so only ok() tells it from a failed read.
std::string_view FieldReader::view(const char* name) {
  if (!error_.empty()) return {};
  // Remembered separately because index_ has already moved on when a caller finds that the text
  // does not parse.
  current_ = index_;
  const std::size_t nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    fail(name, "missing", {});
    rest_ = {};
    return {};
  }
  const std::string_view field = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  ++index_;
  return field;
}

std::int32_t FieldReader::int32(const char* name) {
  const std::string_view text = view(name);
  if (!error_.empty()) return 0;
  const auto v = parse_int32(text);
  if (!v) {
    // Parsing again in 64 bits tells the two causes apart: 3000000000 is "out of range", "abc" is
    // "not an integer". A number too large even for 64 bits is reported as the latter.
    fail(name, parse_int64(text) ? "out of range" : "not an integer", text);
    return 0;
  }
  return *v;
}

std::int64_t FieldReader::int64(const char* name) {
  const std::string_view text = view(name);
  if (!error_.empty()) return 0;
  const auto v = parse_int64(text);
  if (!v) {
    fail(name, "not an integer", text);
    return 0;
  }
  return *v;
}

double FieldReader::decimal(const char* name) {
  const std::string_view text = view(name);
  if (!error_.empty()) return 0.0;
  const auto v = parse_double(text);
  if (!v) {
    fail(name, "not a number", text);
    return 0.0;
  }
  return *v;
}

bool FieldReader::boolean(const char* name) {
  const std::string_view text = view(name);
  if (!error_.empty()) return false;
  const auto v = parse_bool(text);
  if (!v) {
    fail(name, "not a boolean", text);
    return false;
  }
  return *v;
}

// Passes over `count` fields but still requires them to be present. `name` may describe the whole
// group; the field number in the error shows which one was missing. A count of zero or less reads
// nothing.
void FieldReader::skip(int count, const char* name) {
  for (int i = 0; i < count && error_.empty(); ++i) view(name);
}

// ---- Requests ----

namespace {

// Builds one message body field by field.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view s) {
    // A field cannot carry a NUL (it would end the field early and shift every later one).
    for (char c : s) {
      if (c != '\0') body_.push_back(c);
    }
    body_.push_back('\0');
    return *this;
  }
  FieldWriter& num(std::int64_t v) {
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 24 bytes always hold an int64
    return str(std::string_view(buf, static_cast<std::size_t>(ptr - buf)));
  }
  FieldWriter& dbl(double v) { return str(format_double(v)); }
  FieldWriter& flag(bool v) { return str(v ? "1" : "0"); }
  // The length is known only when all fields are in, so the prefix is added here. The builder
  // itself is left unchanged.
  std::string framed() const { return frame(body_); }

 private:
  std::string body_;
};

// The 12-field contract block; the depth request of a server before 149 has no primaryExch.
void write_contract(FieldWriter& w, const Contract& c, bool with_primary_exchange = true) {
  // The order of these calls is the wire layout; moving one would make the server read values
  // under the wrong meaning.
  w.num(c.con_id)
      .str(c.symbol)
      .str(c.sec_type)
      .str(c.last_trade_date)
      .dbl(c.strike)
      .str(c.right)
      .str(c.multiplier)
      .str(c.exchange);
  if (with_primary_exchange) w.str(c.primary_exchange);
  w.str(c.currency).str(c.local_symbol).str(c.trading_class);
}

}  // namespace

// Shortest text that reads back as the same double, always recognisable as a decimal: 5 becomes
// "5.0", 0.5 stays "0.5". 100000 comes out as "1e+05" and is left alone, since ".0" after an
// exponent would not be a number. Infinity and NaN keep their to_chars spelling.
std::string format_double(double value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0.0";
  std::string out(buf, ptr);
  if (std::isfinite(value) && out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string encode_handshake() {
  // Appended piece by piece: GCC 12's -Wrestrict misfires on `"v" + std::to_string(...)`.
  std::string versions = "v";
  versions += std::to_string(kMinServerVersion);
  versions += "..";
  versions += std::to_string(kMaxServerVersion);
  // The explicit length 4 keeps the NUL, at which a plain string literal would end. This prefix
  // stands outside the frame, and the version range inside it is bare text without a field
  // terminator.
  std::string out("API\0", 4);
  out += frame(versions);
  return out;
}

std::string encode_start_api(std::int32_t client_id) {
  FieldWriter w;
  w.num(out::kStartApi).num(2).num(client_id).str("");
  return w.framed();
}

std::string encode_req_mkt_depth(int server_version, std::int32_t request_id,
                                 const Contract& contract, std::int32_t rows, bool smart_depth) {
  FieldWriter w;
  w.num(out::kReqMktDepth).num(5).num(request_id);
  // A server that predates a field would take it for the next one, so both version checks here
  // must match what that server reads.
  write_contract(w, contract, server_version >= version::kMktDepthPrimExchange);
  w.num(rows);
  // On an older server the flag is left out without an error; Client::market_depth is documented
  // to refuse a smart-depth request there before sending.
  if (server_version >= version::kSmartDepth) w.flag(smart_depth);
  w.str("");  // mktDepthOptions
  return w.framed();
}

std::string encode_cancel_mkt_depth(int server_version, std::int32_t request_id, bool smart_depth) {
  FieldWriter w;
  w.num(out::kCancelMktDepth).num(1).num(request_id);
  // Same condition as in the request, so both agree on whether the server knows the field.
  if (server_version >= version::kSmartDepth) w.flag(smart_depth);
  return w.framed();
}

std::string encode_req_tick_by_tick(std::int32_t request_id, const Contract& contract,
                                    std::string_view tick_type, std::int32_t number_of_ticks,
                                    bool ignore_size) {
  FieldWriter w;
  // Unlike the depth and market data requests, this one has nothing between message id and request
  // id. It needs no server version either: its layout has no optional fields.
  w.num(out::kReqTickByTickData).num(request_id);
  write_contract(w, contract);
  w.str(tick_type).num(number_of_ticks).flag(ignore_size);
  return w.framed();
}

std::string encode_cancel_tick_by_tick(std::int32_t request_id) {
  FieldWriter w;
  w.num(out::kCancelTickByTickData).num(request_id);
  return w.framed();
}

std::string encode_req_mkt_data(int server_version, std::int32_t request_id,
                                const Contract& contract, std::string_view generic_ticks,
                                bool snapshot, bool regulatory_snapshot) {
  FieldWriter w;
  w.num(out::kReqMktData).num(11).num(request_id);
  write_contract(w, contract);
  w.flag(false);  // no delta-neutral block
  w.str(generic_ticks).flag(snapshot);
  // Left out for older servers, which then never learn that a regulatory snapshot was asked for.
  if (server_version >= version::kRegulatorySnapshot) w.flag(regulatory_snapshot);
  w.str("");  // mktDataOptions
  return w.framed();
}

std::string encode_cancel_mkt_data(std::int32_t request_id) {
  FieldWriter w;
  w.num(out::kCancelMktData).num(1).num(request_id);
  return w.framed();
}

std::string encode_req_contract_details(int server_version, std::int32_t request_id,
                                        const Contract& contract) {
  FieldWriter w;
  w.num(out::kReqContractData).num(8).num(request_id);
  write_contract(w, contract);
  w.flag(false).str("").str("");                            // includeExpired, secIdType, secId
  if (server_version >= version::kBondIssuerId) w.str("");  // issuerId
  return w.framed();
}

std::string encode_req_current_time() {
  FieldWriter w;
  w.num(out::kReqCurrentTime).num(1);
  return w.framed();
}

// ---- Messages ----

namespace {

// The value of four hex digits at `at`, or nothing.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  // Also covers a position beyond the end, which a lookahead for a second escape can produce.
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    // Makes room for the next digit, most significant first: "00e9" builds up to 0xE9.
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The UTF-16 code unit of a "\uXXXX" escape at `at`, or nothing.
std::optional<std::uint32_t> escape_at(std::string_view s, std::size_t at) {
  // The length test comes first because `at` may lie past the end of the text.
  if (at + 1 >= s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  return hex4(s, at + 2);
}

// The two halves of a UTF-16 pair have disjoint ranges, so a single unit shows which half it is.
bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string decode_unicode_escapes(std::string_view text) {
  constexpr std::size_t kEscape = 6;  // "\uXXXX"
  std::size_t at = text.find("\\u");
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  // Enough for the result: an escape of 6 characters shrinks to at most 3 bytes, a pair of 12 to
  // 4.
  out.reserve(text.size());
  out.append(text.substr(0, at));
  while (at < text.size()) {
    const std::optional<std::uint32_t> unit = escape_at(text, at);
    if (!unit) {
      // An ordinary character or a broken escape. Moving on by one byte, not six, still finds a
      // valid escape that begins inside the broken one's span.
      out.push_back(text[at++]);
      continue;
    }
    if (is_high_surrogate(*unit)) {
      // Looks at the escape directly after this one. If it is not a low half, it is not consumed,
      // and the next round treats it on its own.
      const std::optional<std::uint32_t> low = escape_at(text, at + kEscape);
      if (low && is_low_surrogate(*low)) {
        core::utf8::append(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        at += 2 * kEscape;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      // Half a pair is no character: the escape stays as text.
      out.append(text.substr(at, kEscape));
    } else {
      core::utf8::append(out, *unit);
    }
    at += kEscape;
  }
  return out;
}

// Both ends of the range are included. The connectivity codes 1100 to 1102 fall outside it and do
// not count as notices.
bool is_notice_code(std::int32_t code) { return (code >= 2100 && code <= 2199) || code == 10167; }

// The handshake answer has no message id in front, so it cannot go through `decode`. The version
// is returned as sent, and an empty one reads as 0; whether it is supported is for the caller to
// check.
core::Result<VersionReply> decode_version_reply(std::string_view body) {
  FieldReader r(body);
  VersionReply reply;
  reply.server_version = r.int32("server version");
  reply.connection_time = r.string("connection time");
  if (!r.ok()) return core::fail("version reply: " + r.error());
  return reply;
}

namespace {

// Bound on the tag/value pairs of a contract's security-id list; the API sends a handful.
constexpr std::int32_t kMaxSecIds = 1000;

ErrMsg read_err_msg(FieldReader& r, int sv) {
  ErrMsg m;
  r.skip(1, "version");
  m.id = r.int32("id");
  m.code = r.int32("code");
  m.message = r.string("message");
  if (sv >= version::kEncodeAscii7) m.message = decode_unicode_escapes(m.message);
  if (sv >= version::kAdvancedOrderReject) m.advanced_order_reject_json = r.string("advanced");
  return m;
}

// Differs from `read_depth` by the market maker between position and operation, and by the
// trailing smart-depth flag, which keeps its default when the server is too old to send it.
DepthL2Message read_depth_l2(FieldReader& r, int sv) {
  DepthL2Message m;
  r.skip(1, "version");
  m.request_id = r.int32("request id");
  m.row.position = r.int32("position");
  m.row.market_maker = r.string("market maker");
  m.row.operation = r.int32("operation");
  m.row.side = r.int32("side");
  m.row.price = r.decimal("price");
  m.row.size = r.decimal("size");
  if (sv >= version::kSmartDepth) m.row.smart_depth = r.boolean("smart depth");
  return m;
}

// The row's market maker and smart-depth flag are not part of this message and keep their
// defaults.
DepthMessage read_depth(FieldReader& r) {
  DepthMessage m;
  r.skip(1, "version");
  m.request_id = r.int32("request id");
  m.row.position = r.int32("position");
  m.row.operation = r.int32("operation");
  m.row.side = r.int32("side");
  m.row.price = r.decimal("price");
  m.row.size = r.decimal("size");
  return m;
}

// This message has no version field; skipping one here would shift everything after it.
TickByTickMessage read_tick_by_tick(FieldReader& r) {
  TickByTickMessage m;
  m.request_id = r.int32("request id");
  m.tick_type = r.int32("tick type");
  const std::int64_t time = r.int64("time");
  // Only these two types have the trade layout read below. For others `trade` keeps its default
  // and the remaining fields stay unread, which is no error, as the reader complains only about
  // missing fields.
  if (m.tick_type == 1 || m.tick_type == 2) {
    TickByTickTrade t;
    t.tick_type = m.tick_type;
    t.time = time;
    t.price = r.decimal("price");
    t.size = r.decimal("size");
    t.attributes = r.int32("attributes");
    t.exchange = r.string("exchange");
    t.special_conditions = r.string("special conditions");
    m.trade = std::move(t);
  }
  return m;
}

MarketDataMessage read_market_data(FieldReader& r, int message_id) {
  MarketDataMessage m;
  switch (message_id) {
    case in::kTickPrice: {
      const std::int32_t msg_version = r.int32("version");
      m.request_id = r.int32("request id");
      TickPrice t;
      t.tick_type = r.int32("tick type");
      t.price = r.decimal("price");
      // Here the message's own version, not the server's, decides which fields follow. With
      // version 1 both size and attributes keep their defaults.
      if (msg_version >= 2) t.size = r.decimal("size");
      if (msg_version >= 3) t.attributes = r.int32("attributes");
      m.item = t;
      break;
    }
    case in::kTickSize: {
      r.skip(1, "version");
      m.request_id = r.int32("request id");
      TickSize t;
      t.tick_type = r.int32("tick type");
      t.size = r.decimal("size");
      m.item = t;
      break;
    }
    case in::kTickString: {
      r.skip(1, "version");
      m.request_id = r.int32("request id");
      TickString t;
      t.tick_type = r.int32("tick type");
      t.value = r.string("value");
      m.item = std::move(t);
      break;
    }
    case in::kTickGeneric: {
      r.skip(1, "version");
      m.request_id = r.int32("request id");
      TickGeneric t;
      t.tick_type = r.int32("tick type");
      t.value = r.decimal("value");
      m.item = t;
      break;
    }
    case in::kTickReqParams:  // no version field
      m.request_id = r.int32("request id");
      m.item = OtherMarketData{message_id};
      break;
    case in::kMarketDataType: {
      r.skip(1, "version");
      m.request_id = r.int32("request id");
      const std::int32_t type = r.int32("market data type");
      m.item = OtherMarketData{message_id, type};
      break;
    }
    // `decode` sends only the snapshot end here. A new message id routed to this function needs
    // its own case unless it has this same layout.
    default:  // TICK_SNAPSHOT_END: version, reqId
      r.skip(1, "version");
      m.request_id = r.int32("request id");
      m.item = OtherMarketData{message_id};
      break;
  }
  return m;
}

// CONTRACT_DATA. From 164 the layout has no version field; before, the message version decides
// which blocks are present (servers from 100 send version 8) and a few fields come and go with
// the server version.
ContractDataMessage read_contract_data(FieldReader& r, int sv) {
  ContractDataMessage m;
  // Stands in where the version field is no longer sent, and switches on all the version-dependent
  // blocks below.
  int msg_version = 8;
  if (sv < version::kSizeRules) msg_version = r.int32("version");
  // Messages before version 3 do not say which request they answer; -1 marks that.
  m.request_id = msg_version >= 3 ? r.int32("request id") : -1;
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  c.symbol = r.string("symbol");
  c.sec_type = r.string("secType");
  c.last_trade_date = r.string("lastTradeDateOrContractMonth");
  c.strike = r.decimal("strike");
  c.right = r.string("right");
  c.exchange = r.string("exchange");
  c.currency = r.string("currency");
  c.local_symbol = r.string("localSymbol");
  d.market_name = r.string("marketName");
  c.trading_class = r.string("tradingClass");
  c.con_id = r.int64("conId");
  d.min_tick = r.decimal("minTick");
  // Present only between these two versions: the layout without a version field dropped it again.
  if (sv >= version::kMdSizeMultiplier && sv < version::kSizeRules) r.skip(1, "mdSizeMultiplier");
  c.multiplier = r.string("multiplier");
  r.skip(3, "orderTypes, validExchanges, priceMagnifier");
  if (msg_version >= 4) r.skip(1, "underConId");
  if (msg_version >= 5) {
    d.long_name = r.string("longName");
    c.primary_exchange = r.string("primaryExch");
  }
  if (msg_version >= 6) {
    r.skip(1, "contractMonth");
    d.industry = r.string("industry");
    d.category = r.string("category");
    d.subcategory = r.string("subcategory");
    d.time_zone_id = r.string("timeZoneId");
    r.skip(2, "tradingHours, liquidHours");
  }
  // Version 8's fields come before version 7's list on the wire, so these two checks must not be
  // put in numeric order.
  if (msg_version >= 8) r.skip(2, "evRule, evMultiplier");
  if (msg_version >= 7) {
    const std::int32_t count = r.int32("secIdList count");
    // Refuses an absurd count before looping on it. Nothing has been read since, so the error
    // still points at the count field.
    if (count > kMaxSecIds) {
      r.reject("secIdList count", "too large", std::to_string(count));
      return m;
    }
    // Each entry is a tag and a value, so a count of 2 passes over 4 fields. The ok() test stops
    // at the first missing field, and a zero or negative count skips the loop.
    for (std::int32_t i = 0; i < count && r.ok(); ++i) r.skip(2, "secIdList tag/value");
  }
  if (sv >= version::kAggGroup) r.skip(1, "aggGroup");
  if (sv >= version::kUnderlyingInfo) r.skip(2, "underSymbol, underSecType");
  if (sv >= version::kMarketRules) r.skip(1, "marketRuleIds");
  if (sv >= version::kRealExpirationDate) r.skip(1, "realExpirationDate");
  if (sv >= version::kStockType) d.stock_type = r.string("stockType");
  // The size fields that follow (one at 163, three from 164) are not kept; they are read so
  // that a truncated message is noticed.
  if (sv == version::kFractionalSize) r.skip(1, "sizeMinTick");
  if (sv >= version::kSizeRules) r.skip(3, "minSize, sizeIncrement, suggestedSizeIncrement");
  // Done once all fields are read, and only for the descriptive texts; the contract's own symbols
  // and codes stay as sent.
  if (sv >= version::kEncodeAscii7) {
    for (std::string* text : {&d.market_name, &d.long_name, &d.industry, &d.category,
                              &d.subcategory, &d.time_zone_id, &d.stock_type}) {
      *text = decode_unicode_escapes(*text);
    }
  }
  return m;
}

}  // namespace

// Decodes one frame body, without its length prefix, by the layout that `server_version` uses. An
// unfamiliar message id is a success holding UnknownMessage, so new kinds of message do not break
// the connection; a known message with a missing or malformed field is a failure.
core::Result<ServerMessage> decode(std::string_view body, int server_version) {
  FieldReader r(body);
  const std::string_view id_text = r.view("message id");
  if (!r.ok()) return core::fail(r.error());
  const auto id64 = parse_int64(id_text);
  // The empty test is needed because parse_int64 turns empty text into 0.
  if (!id64 || id_text.empty()) {
    std::string shown(id_text.substr(0, 40));
    return core::fail("message id is not an integer: \"" + shown + "\"");
  }
  // A number too large for int is still a well-formed id, so it counts as unknown; 0 is used
  // because the real value does not fit.
  if (*id64 < std::numeric_limits<int>::min() || *id64 > std::numeric_limits<int>::max()) {
    return ServerMessage{UnknownMessage{0}};
  }
  const int id = static_cast<int>(*id64);
  const int sv = server_version;

  // Stays in place when no case matches; the rest of such a body is not looked at.
  ServerMessage msg{UnknownMessage{id}};
  switch (id) {
    case in::kErrMsg:
      msg = read_err_msg(r, sv);
      break;
    case in::kManagedAccts: {
      r.skip(1, "version");
      msg = ManagedAccounts{r.string("accounts")};
      break;
    }
    case in::kNextValidId: {
      r.skip(1, "version");
      msg = NextValidId{r.int32("order id")};
      break;
    }
    case in::kMarketDepthL2:
      msg = read_depth_l2(r, sv);
      break;
    case in::kMarketDepth:
      msg = read_depth(r);
      break;
    case in::kTickByTick:
      msg = read_tick_by_tick(r);
      break;
    case in::kTickPrice:
    case in::kTickSize:
    case in::kTickString:
    case in::kTickGeneric:
    case in::kTickSnapshotEnd:
    case in::kMarketDataType:
    case in::kTickReqParams:
      msg = read_market_data(r, id);
      break;
    case in::kContractData:
      msg = read_contract_data(r, sv);
      break;
    case in::kContractDataEnd: {
      r.skip(1, "version");
      msg = ContractDataEnd{r.int32("request id")};
      break;
    }
    case in::kCurrentTime: {
      r.skip(1, "version");
      msg = CurrentTime{r.int64("time")};
      break;
    }
    default:
      break;
  }
  // The one check for all the readers above. On failure `msg` holds zeros and empty texts from the
  // bad field on, so it is discarded here. Extra fields at the end of a message pass unnoticed.
  if (!r.ok()) {
    return core::fail("message " + std::to_string(id) + ": " + r.error());
  }
  return msg;
}

}  // namespace depthscope::tws
