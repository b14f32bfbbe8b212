// The TWS wire codec: framing over arbitrary chunking, typed field reads on hostile text, the
// request encodings byte for byte, and the decoding of every server message we read.
#include "broker/tws/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "tws/tws_test_helpers.hpp"

namespace depthscope::tws {
namespace {

using testing::body;
using testing::concat;
using testing::Fields;
using testing::stock;
using testing::stock_block;

// ---- Framing ----

std::vector<std::string> drain(FrameReader& r) {
  // Collects the bodies that are ready now as owned strings, made before the next call to next(),
  // so the result does not depend on the reader's buffer. NeedMore and Invalid both end the loop,
  // so a test that must tell them apart has to look at status itself.
  std::vector<std::string> out;
  for (;;) {
    auto n = r.next();
    if (n.status != FrameReader::Status::Body) break;
    out.emplace_back(n.body);
  }
  return out;
}

// The middle body is a single NUL, which is one empty field; the explicit length keeps it from
// becoming an empty string. Each frame adds a four-byte length, so the stream is 11 + 5 + 25 = 41
// bytes, and the loops try 42 * 43 / 2 = 903 splits.
TEST(FrameReader, YieldsTheSameBodiesWhateverTheChunking) {
  const std::vector<std::string> bodies = {body({"9", "1", "42"}), std::string("\0", 1),
                                           body({"4", "2", "-1", "2104", "farm OK", ""})};
  std::string stream;
  for (const auto& b : bodies) stream += frame(b);

  // Every split into three chunks (the empty chunk included), then byte by byte.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    // Starting j at i gives the chunks [0,i), [i,j) and [j,size) without overlap or gap. With i =
    // 2 the first chunk ends in the middle of a length header, so the reader has to carry half a
    // length over to the next append.
    for (std::size_t j = i; j <= stream.size(); ++j) {
      FrameReader r;
      std::vector<std::string> got;
      for (auto [from, to] : {std::pair{std::size_t{0}, i}, {i, j}, {j, stream.size()}}) {
        // Draining after each append, rather than once at the end, also checks that a partial
        // frame left in the reader survives calls to next() that find nothing complete.
        r.append(std::string_view(stream).substr(from, to - from));
        for (auto& b : drain(r)) got.push_back(std::move(b));
      }
      ASSERT_EQ(got, bodies) << "split at " << i << ", " << j;
      // Bytes left over here would mean that a frame was consumed short, even though the bodies
      // came out right.
      EXPECT_EQ(r.buffered(), 0u);
    }
  }
  FrameReader r;
  std::vector<std::string> got;
  for (char c : stream) {
    // The view points at the loop variable, which is gone after this iteration, so the reader has
    // to keep the byte itself and not the view.
    r.append(std::string_view(&c, 1));
    for (auto& b : drain(r)) got.push_back(std::move(b));
  }
  EXPECT_EQ(got, bodies);
}

TEST(FrameReader, RefusesZeroAndOverLongLengthsForGood) {
  struct Case {
    const char* label;
    std::string header;
  };
  // Lengths are big-endian: 01 00 00 01 is 16,777,217, one more than kMaxMessageSize. The explicit
  // size of 4 is needed because the literals contain NULs, which would otherwise end the string
  // early.
  const Case cases[] = {
      {"zero", std::string("\0\0\0\0", 4)},
      {"one over the limit", std::string("\x01\x00\x00\x01", 4)},
      {"largest", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    FrameReader r;
    // A good frame goes in front of the bad header in the same append, so the reader must still
    // hand out the body before it reports the bad length.
    r.append(frame(body({"9", "1", "1"})) + c.header + "more bytes");
    EXPECT_EQ(r.next().status, FrameReader::Status::Body) << c.label;
    const auto bad = r.next();
    EXPECT_EQ(bad.status, FrameReader::Status::Invalid) << c.label;
    // Nothing later is taken: the stream is out of step.
    r.append(frame(body({"9", "1", "2"})));
    EXPECT_EQ(r.next().status, FrameReader::Status::Invalid) << c.label;
    // Bytes appended after the failure are dropped, not stored, so a connection that keeps sending
    // cannot make a failed reader grow.
    EXPECT_EQ(r.buffered(), 0u) << c.label;
  }
  // Exactly the limit is a length we wait for.
  FrameReader r;
  r.append(std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(r.next().status, FrameReader::Status::NeedMore);
  // Pins the limit that the header literals above are built around; if it changes, the "one over
  // the limit" bytes and the exact-limit bytes must change with it.
  EXPECT_EQ(kMaxMessageSize, 0x01000000u);
}

// ---- Fields ----

TEST(Fields, ParseNumbersStrictlyAndInRange) {
  // The expected values are optionals: nullopt means the text is refused, which differs from a
  // legal 0. Each text goes through both widths, so 2147483648 is accepted as 64-bit and refused
  // as 32-bit.
  struct IntCase {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::int32_t> i32;
  };
  // An empty field is a legal zero. Otherwise the whole text must be digits with at most a leading
  // minus: a space, a plus sign, a decimal point or trailing letters refuse it, and so does a
  // value too large for the type, which is not clamped.
  const IntCase ints[] = {
      {"", 0, 0},
      {"0", 0, 0},
      {"-1", -1, -1},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648, std::nullopt},
      {"-2147483649", -2147483649, std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(parse_int64(c.text), c.i64) << '"' << c.text << '"';
    EXPECT_EQ(parse_int32(c.text), c.i32) << '"' << c.text << '"';
  }

  struct DoubleCase {
    const char* text;
    std::optional<double> value;
  };
  // Infinity is accepted when spelled out, but 1e999, which overflows a double, is refused instead
  // of turning into infinity. The decimal separator is a point, so "1,5" fails rather than reading
  // as 1.
  const DoubleCase doubles[] = {
      {"", 0.0},
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"300", 300.0},
      {"250.7", 250.7},
      {"1e3", 1000.0},
      {"1.7976931348623157E308", std::numeric_limits<double>::max()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"1e999", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"+1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(parse_double(c.text), c.value) << '"' << c.text << '"';
  }
  // NaN stays out of the table because it compares unequal to itself, so EXPECT_EQ would fail even
  // on a correct parse.
  const auto nan = parse_double("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  // Empty counts as false, matching the numeric parsers. Other numbers and words are refused
  // rather than taken as true, so a shifted field shows up as an error.
  EXPECT_EQ(parse_bool(""), false);
  EXPECT_EQ(parse_bool("0"), false);
  EXPECT_EQ(parse_bool("1"), true);
  EXPECT_EQ(parse_bool("2"), std::nullopt);
  EXPECT_EQ(parse_bool("true"), std::nullopt);
}

TEST(Fields, FirstFailureSticksAndNamesTheField) {
  // The explicit length of 4 keeps both NUL terminators, giving the fields "7" and "x"; the
  // appended 5 has no NUL after it and so is not a complete field.
  const std::string fields = std::string("7\0x\0", 4) + "5";  // the last one unterminated
  FieldReader r(fields);
  EXPECT_EQ(r.int32("a"), 7);
  // A failed read returns zero and does not throw, so a decoder can read a whole row and check
  // ok() once at the end. The value alone cannot tell a failure from a real 0.
  EXPECT_EQ(r.int32("b"), 0);
  EXPECT_FALSE(r.ok());
  // Field numbers count from zero, so the second field is reported as field 1.
  EXPECT_EQ(r.error(), "field 1 (b): not an integer \"x\"");
  EXPECT_EQ(r.int32("c"), 0);  // would be missing; the first cause stays
  EXPECT_EQ(r.error(), "field 1 (b): not an integer \"x\"");

  FieldReader unterminated(std::string_view("5"));
  // A field counts as present only once its NUL has been seen, so the text "5" on its own is
  // withheld and reported as missing.
  EXPECT_EQ(unterminated.view("only"), "");
  EXPECT_EQ(unterminated.error(), "field 0 (only): missing");
}

// ---- Requests ----

// The bytes of a framed message made of `fields`.
std::string framed(const Fields& fields) { return frame(body(fields)); }

TEST(Requests, HandshakeAndStartApiAreByteExact) {
  // The four bytes "API\0" stand in front of the length, which counts just the version range:
  // "v100..176" is 9 characters. That makes 4 + 4 + 9 = 17 bytes, and the explicit size keeps the
  // NULs among them.
  EXPECT_EQ(encode_handshake(), std::string("API\0\0\0\0\x09v100..176", 17));
  EXPECT_EQ(encode_start_api(1100), framed({"71", "2", "1100", ""}));
  // The smallest 32-bit value has no positive counterpart in 32 bits, so code that negates before
  // printing would go wrong here.
  EXPECT_EQ(encode_start_api(-2147483648), framed({"71", "2", "-2147483648", ""}));
}

TEST(Requests, EncodingsFollowTheServerVersion) {
  const Contract aapl = stock("AAPL");
  struct Case {
    const char* label;
    std::string got;
    Fields want;
  };
  // Servers read fields by position, so sending one that a version does not know, or leaving one
  // out, shifts what follows. The pairs sit on different sides of each layout change: depth at 146
  // has the SMART flag but no primary exchange, and at 140 it has neither. The market data case at
  // 110 passes true for both flags, yet a single "1" is written.
  const Case cases[] = {
      {"SMART depth at 176", encode_req_mkt_depth(176, 7, aapl, 10, true),
       concat(concat({"10", "5", "7"}, stock_block("AAPL")), {"10", "1", ""})},
      {"plain depth at 176", encode_req_mkt_depth(176, 7, aapl, 10, false),
       concat(concat({"10", "5", "7"}, stock_block("AAPL")), {"10", "0", ""})},
      {"depth at 146: no primaryExch yet", encode_req_mkt_depth(146, 7, aapl, 5, true),
       concat(concat({"10", "5", "7"}, stock_block("AAPL", false)), {"5", "1", ""})},
      {"depth at 140: no isSmartDepth", encode_req_mkt_depth(140, 7, aapl, 0, false),
       concat(concat({"10", "5", "7"}, stock_block("AAPL", false)), {"0", ""})},
      {"cancel depth at 176", encode_cancel_mkt_depth(176, 7, true), {"11", "1", "7", "1"}},
      {"cancel depth at 140", encode_cancel_mkt_depth(140, 7, false), {"11", "1", "7"}},
      {"tick by tick", encode_req_tick_by_tick(8, aapl, "AllLast", 0, false),
       concat(concat({"97", "8"}, stock_block("AAPL")), {"AllLast", "0", "0"})},
      {"cancel tick by tick", encode_cancel_tick_by_tick(8), {"98", "8"}},
      {"market data at 176", encode_req_mkt_data(176, 9, aapl, "233", false, false),
       concat(concat({"1", "11", "9"}, stock_block("AAPL")), {"0", "233", "0", "0", ""})},
      {"market data at 110: no regulatory snapshot",
       encode_req_mkt_data(110, 9, aapl, "233", true, true),
       concat(concat({"1", "11", "9"}, stock_block("AAPL")), {"0", "233", "1", ""})},
      {"cancel market data", encode_cancel_mkt_data(9), {"2", "1", "9"}},
      {"contract details at 176", encode_req_contract_details(176, 10, aapl),
       concat(concat({"9", "8", "10"}, stock_block("AAPL")), {"0", "", "", ""})},
      {"contract details at 175: no issuerId", encode_req_contract_details(175, 10, aapl),
       concat(concat({"9", "8", "10"}, stock_block("AAPL")), {"0", "", ""})},
  };
  // The expected fields go through the same framing, so a wrong length prefix fails as well as a
  // wrong field.
  for (const auto& c : cases) EXPECT_EQ(c.got, framed(c.want)) << c.label;
}

TEST(Requests, ContractTextsAndNumbersAreWrittenAsTheApiReadsThem) {
  // The explicit length of 4 puts a real NUL between B and C. The encoder drops it and writes
  // "ABC"; written through, it would end the symbol field early.
  Contract c = stock(std::string("AB\0C", 4));  // a NUL would shift every later field
  c.con_id = 265598;
  c.strike = 152.5;
  c.primary_exchange = "NASDAQ";
  EXPECT_EQ(encode_req_contract_details(176, 1, c),
            framed(concat({"9", "8", "1"}, {"265598", "ABC", "STK", "", "152.5", "", "", "SMART",
                                            "NASDAQ", "USD", "", "", "0", "", "", ""})));
  // Whole numbers keep a ".0", fractions print in short form (0.1, not 0.1000000000000000055), and
  // exponent form gets no ".0" added.
  EXPECT_EQ(format_double(0.0), "0.0");
  EXPECT_EQ(format_double(-3.0), "-3.0");
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(1e300), "1e+300");
}

// ---- Messages ----

template <typename T>
T decoded_as(const Fields& fields, int server_version) {
  // Decodes one message and insists on the alternative T. It returns a value, so it cannot use the
  // ASSERT macros, which return void; it records a failure and hands back a default T instead, and
  // the expectations that follow then run on default values.
  auto d = decode(body(fields), server_version);
  if (!d) {
    ADD_FAILURE() << "decode error: " << d.error();
    return T{};
  }
  auto& m = *d;
  if (auto* t = std::get_if<T>(&m)) return *t;
  ADD_FAILURE() << "decoded as alternative " << m.index();
  return T{};
}

TEST(Messages, ErrorsNoticesAndHandshakeMessages) {
  // An id of -1 belongs to no request, so the id must be read as signed. The last field holds JSON
  // with quotes, which passes through untouched because only NUL separates fields.
  auto e = decoded_as<ErrMsg>({"4", "2", "-1", "2104", "farm OK", "{\"x\":1}"}, 176);
  EXPECT_EQ(e.id, -1);
  EXPECT_EQ(e.code, 2104);
  EXPECT_EQ(e.message, "farm OK");
  EXPECT_EQ(e.advanced_order_reject_json, "{\"x\":1}");
  // Before 166 there is no JSON field to read.
  e = decoded_as<ErrMsg>({"4", "2", "12", "200", "No security definition"}, 165);
  EXPECT_EQ(e.id, 12);
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(e.advanced_order_reject_json, "");

  EXPECT_EQ(decoded_as<ManagedAccounts>({"15", "1", "DU1,DU2"}, 176).accounts, "DU1,DU2");
  EXPECT_EQ(decoded_as<NextValidId>({"9", "1", "4711"}, 176).order_id, 4711);
  EXPECT_EQ(decoded_as<ContractDataEnd>({"52", "1", "10"}, 176).request_id, 10);
  // An id the codec does not handle is not an error: it decodes to UnknownMessage with the id, and
  // the rest of the fields are not checked. Callers can skip such a message and keep the
  // connection.
  EXPECT_EQ(decoded_as<UnknownMessage>({"3", "whatever", "x"}, 176).message_id, 3);
  // Fields a newer server appends are ignored.
  EXPECT_EQ(decoded_as<NextValidId>({"9", "1", "5", "extra", "more"}, 176).order_id, 5);

  // The version reply carries no message id; its first field is the server version. It therefore
  // has its own decoder and must not be passed to decode(), which would take 176 for a message id.
  auto reply = decode_version_reply(body({"176", "20231114 22:13:20 UTC"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->server_version, 176);
  EXPECT_EQ(reply->connection_time, "20231114 22:13:20 UTC");
  EXPECT_FALSE(decode_version_reply(body({"v176", "t"})));
  // The digits are fine here, but there is no terminator and no connection time.
  EXPECT_FALSE(decode_version_reply("176"));

  EXPECT_TRUE(is_notice_code(2104));
  EXPECT_TRUE(is_notice_code(10167));
  // A leading 2 is not enough to make a code a notice: 2104 is one, 2200 is not.
  EXPECT_FALSE(is_notice_code(2200));
  EXPECT_FALSE(is_notice_code(326));
}

TEST(Messages, DepthRowsAtNewAndOldServers) {
  // The fractional size 250.7 shows that sizes are read as doubles, not integers. Comparing
  // doubles exactly is sound in these tests, as the text and the literal both round to the same
  // nearest double.
  auto l2 = decoded_as<DepthL2Message>(
      {"13", "1", "7", "3", "NSDQ", "1", "0", "187.25", "250.7", "1"}, 176);
  EXPECT_EQ(l2.request_id, 7);
  EXPECT_EQ(l2.row.position, 3);
  EXPECT_EQ(l2.row.market_maker, "NSDQ");
  EXPECT_EQ(l2.row.operation, 1);
  EXPECT_EQ(l2.row.side, 0);
  EXPECT_EQ(l2.row.price, 187.25);
  EXPECT_EQ(l2.row.size, 250.7);
  EXPECT_TRUE(l2.row.smart_depth);
  // Before 146 the row ends at the size (and sizes were whole numbers).
  l2 = decoded_as<DepthL2Message>({"13", "1", "7", "0", "ARCA", "0", "1", "10.5", "300"}, 145);
  EXPECT_EQ(l2.row.size, 300.0);
  // The flag is absent from this layout, so it has to come out as false rather than as a
  // missing-field error.
  EXPECT_FALSE(l2.row.smart_depth);

  // This row has neither a market maker nor a smart depth flag, so the operation follows the
  // position directly.
  auto d = decoded_as<DepthMessage>({"12", "1", "8", "2", "2", "1", "9.99", "0"}, 176);
  EXPECT_EQ(d.request_id, 8);
  EXPECT_EQ(d.row.position, 2);
  EXPECT_EQ(d.row.operation, 2);
  EXPECT_EQ(d.row.side, 1);
  EXPECT_EQ(d.row.price, 9.99);
  EXPECT_EQ(d.row.size, 0.0);
}

TEST(Messages, TradesAndMarketDataTicks) {
  // Unlike the depth messages, this one has no version field: the request id comes straight after
  // the message id, and the tick type decides how the rest is read.
  auto t = decoded_as<TickByTickMessage>(
      {"99", "5", "2", "1700000000", "187.5", "100", "2", "ARCA", "@ T"}, 176);
  EXPECT_EQ(t.request_id, 5);
  ASSERT_TRUE(t.trade);
  EXPECT_EQ(t.trade->tick_type, 2);
  EXPECT_EQ(t.trade->time, 1700000000);
  EXPECT_EQ(t.trade->price, 187.5);
  EXPECT_EQ(t.trade->size, 100.0);
  EXPECT_EQ(t.trade->attributes, 2);
  EXPECT_EQ(t.trade->exchange, "ARCA");
  EXPECT_EQ(t.trade->special_conditions, "@ T");
  // A bid/ask tick carries no trade.
  t = decoded_as<TickByTickMessage>({"99", "5", "3", "1700000000", "1", "2", "3", "4", "0"}, 176);
  EXPECT_FALSE(t.trade);

  auto md = decoded_as<MarketDataMessage>({"2", "6", "9", "8", "123456"}, 176);
  EXPECT_EQ(md.request_id, 9);
  // Asserted, not expected, because std::get throws on the wrong alternative and would hide the
  // more useful message.
  ASSERT_TRUE(std::holds_alternative<TickSize>(md.item));
  EXPECT_EQ(std::get<TickSize>(md.item).tick_type, 8);
  EXPECT_EQ(std::get<TickSize>(md.item).size, 123456.0);

  // The semicolon-separated value comes through as one string; splitting it is left to whoever
  // uses the tick.
  md = decoded_as<MarketDataMessage>({"46", "6", "9", "48", "187.5;100;1700000000;5000;187.2;true"},
                                     176);
  ASSERT_TRUE(std::holds_alternative<TickString>(md.item));
  EXPECT_EQ(std::get<TickString>(md.item).tick_type, 48);
  EXPECT_EQ(std::get<TickString>(md.item).value, "187.5;100;1700000000;5000;187.2;true");

  md = decoded_as<MarketDataMessage>({"1", "6", "9", "4", "187.5", "300", "1"}, 176);
  ASSERT_TRUE(std::holds_alternative<TickPrice>(md.item));
  EXPECT_EQ(std::get<TickPrice>(md.item).price, 187.5);
  EXPECT_EQ(std::get<TickPrice>(md.item).size, 300.0);
  EXPECT_EQ(std::get<TickPrice>(md.item).attributes, 1);

  md = decoded_as<MarketDataMessage>({"45", "6", "9", "49", "0"}, 176);
  ASSERT_TRUE(std::holds_alternative<TickGeneric>(md.item));
  EXPECT_EQ(std::get<TickGeneric>(md.item).tick_type, 49);

  // MARKET_DATA_TYPE keeps the type in force (3: delayed); the others only their id.
  const std::tuple<Fields, int, std::int32_t> others[] = {
      {{"58", "1", "9", "3"}, 58, 3},
      {{"81", "9", "0.01", "9c0001", "3"}, 81, 0},
      {{"57", "1", "9"}, 57, 0},
  };
  // The request id is in a different place in these messages: second field in 81, which has no
  // version field, but third in 58 and 57. The trailing 3 of message 81 must not be mistaken for a
  // market data type, hence the expected 0.
  for (const auto& [fields, id, value] : others) {
    md = decoded_as<MarketDataMessage>(fields, 176);
    EXPECT_EQ(md.request_id, 9);
    ASSERT_TRUE(std::holds_alternative<OtherMarketData>(md.item)) << id;
    EXPECT_EQ(std::get<OtherMarketData>(md.item).message_id, id);
    EXPECT_EQ(std::get<OtherMarketData>(md.item).value, value) << id;
  }
}

// CONTRACT_DATA for AAPL as a server of each layout sends it.
Fields contract_data(int sv) {
  // Appends the fields in wire order, so the order of these statements is the layout itself. Tests
  // also rely on positions in the result, so an inserted field shifts the index used for the long
  // name in the Unicode test.
  Fields f{"10"};
  if (sv < 164) f.emplace_back("8");
  for (const char* s :
       {"10", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598", "0.01"}) {
    f.emplace_back(s);
  }
  if (sv >= 110 && sv < 164) f.emplace_back("1");  // mdSizeMultiplier
  for (const char* s : {"", "ACTIVETIM,AD,ALERT", "SMART,AMEX,NYSE", "1", "0", "APPLE INC",
                        "NASDAQ", "", "Technology", "Computers", "Computers", "US/Eastern",
                        "20231114:0400-20231114:2000", "20231114:0930-20231114:1600", "", ""}) {
    f.emplace_back(s);
  }
  // A count followed by that many tag and value pairs: here one pair, so three fields. The count
  // is what tells the decoder where the list ends.
  for (const char* s : {"1", "ISIN", "US0378331005"}) f.emplace_back(s);
  if (sv >= 121) f.emplace_back("1");
  if (sv >= 122) f.insert(f.end(), {"", ""});
  if (sv >= 126) f.emplace_back("26,26");
  if (sv >= 134) f.emplace_back("");
  if (sv >= 152) f.emplace_back("COMMON");
  // The test is for equality because 163 alone has this single field; from 164 on, three size
  // fields take its place.
  if (sv == 163) f.emplace_back("0.0001");
  if (sv >= 164) f.insert(f.end(), {"1", "1", "100"});
  return f;
}

TEST(Messages, ContractDataInEveryLayoutWeAccept) {
  // The versions straddle the layout changes, such as 163 and 164, so a condition that is off by
  // one shows up as shifted fields. 100 is the oldest layout, without mdSizeMultiplier.
  for (int sv : {176, 164, 163, 152, 134, 126, 122, 121, 110, 100}) {
    SCOPED_TRACE(sv);
    const auto m = decoded_as<ContractDataMessage>(contract_data(sv), sv);
    EXPECT_EQ(m.request_id, 10);
    const ContractDetails& d = m.details;
    EXPECT_EQ(d.contract.symbol, "AAPL");
    EXPECT_EQ(d.contract.con_id, 265598);
    EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
    EXPECT_EQ(d.market_name, "NMS");
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.industry, "Technology");
    EXPECT_EQ(d.category, "Computers");
    EXPECT_EQ(d.subcategory, "Computers");
    EXPECT_EQ(d.time_zone_id, "US/Eastern");
    EXPECT_EQ(d.stock_type, sv >= 152 ? "COMMON" : "");
    // Read with the layout of another version, the same bytes no longer fit.
    if (sv != 176 && sv != 164) {
      // 164 and 176 are left out because they give identical bytes. At 163 the extra version field
      // moves everything by one: field 12, which holds the contract id 265598 in the 176 layout,
      // is now "NMS" and fails as an integer.
      EXPECT_FALSE(decode(body(contract_data(sv)), 176));
    }
  }
}

TEST(UnicodeEscapes, DecodeToUtf8AndLeaveMalformedEscapesAsTheyAre) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no escape", "Societe Generale", "Societe Generale"},
      {"two-byte characters", "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale",
       "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale"},
      {"upper-case hex, three bytes", "\\u20AC 5", "\xe2\x82\xac 5"},
      {"ASCII written as an escape", "\\u0041B", "AB"},
      {"surrogate pair joined", "\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},
      {"high surrogate alone", "\\ud83dx", "\\ud83dx"},
      {"high surrogate before a non-surrogate escape", "\\ud83d\\u00e9",
       "\\ud83d\xc3\xa9"},
      {"low surrogate alone", "\\ude00", "\\ude00"},
      {"cut short", "abc\\u00e", "abc\\u00e"},
      {"non-hex digit", "\\u00g9", "\\u00g9"},
      {"backslash without u", "C:\\path\\x41", "C:\\path\\x41"},
      {"trailing backslash", "end\\", "end\\"},
      {"UTF-8 already there passes", "Caf\xc3\xa9 \\u00e9", "Caf\xc3\xa9 \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode_unicode_escapes(c.in), c.out);
  }
}

TEST(UnicodeEscapes, ErrorTextsAndContractNamesAreDecodedFromVersion153) {
  // Five fields are complete for both versions used here, since the JSON field is not read before
  // 166; the two results differ in the decoding of the text alone.
  const Fields error{"4", "2", "7", "200", "Aucune d\\u00e9finition"};
  // The literal is split because f is a hex digit: written together, \xa9f would be read as one
  // escape. The "dit" further down is split off for the same reason.
  EXPECT_EQ(decoded_as<ErrMsg>(error, 153).message, "Aucune d\xc3\xa9" "finition");
  EXPECT_EQ(decoded_as<ErrMsg>(error, 152).message, "Aucune d\\u00e9finition");

  for (int sv : {176, 153, 152}) {
    SCOPED_TRACE(sv);
    Fields f = contract_data(sv);
    // The version field and mdSizeMultiplier come before it below 164.
    const std::size_t long_name = sv < 164 ? 21 : 19;
    // Guards the hard-coded index: if contract_data changes, the test stops here instead of
    // overwriting some other field.
    ASSERT_EQ(f[long_name], "APPLE INC");
    f[long_name] = "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale";
    f[long_name + 3] = "Banques \\u0026 cr\\u00e9dit";  // industry
    const auto m = decoded_as<ContractDataMessage>(f, sv);
    if (sv >= 153) {
      EXPECT_EQ(m.details.long_name, "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale");
      EXPECT_EQ(m.details.industry, "Banques & cr\xc3\xa9" "dit");
    } else {
      EXPECT_EQ(m.details.long_name, "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale");
    }
  }
}

TEST(Messages, CurrentTimeIsTheHeartbeatAnswer) {
  EXPECT_EQ(decoded_as<CurrentTime>({"49", "1", "1700000000"}, 176).time, 1700000000);
  EXPECT_FALSE(decode(body({"49", "1", "soon"}), 176));
  // Request and answer share message id 49; the answer has the time as an extra field.
  EXPECT_EQ(encode_req_current_time(), frame(body({"49", "1"})));
}

TEST(Messages, MalformedMessagesAreErrorsNotCrashes) {
  // Every good message cut after any of its fields (its final field included) is refused.
  const std::pair<Fields, int> good[] = {
      {{"4", "2", "-1", "2104", "farm OK", ""}, 176},
      {{"13", "1", "7", "3", "NSDQ", "1", "0", "187.25", "250", "1"}, 176},
      {{"12", "1", "8", "2", "2", "1", "9.99", "0"}, 176},
      {{"99", "5", "2", "1700000000", "187.5", "100", "2", "ARCA", ""}, 176},
      {{"1", "6", "9", "4", "187.5", "300", "1"}, 176},
      {{"46", "6", "9", "48", "x"}, 176},
      {{"52", "1", "10"}, 176},
      {{"9", "1", "1"}, 176},
      {contract_data(176), 176},
      {contract_data(150), 150},
  };
  for (const auto& [fields, sv] : good) {
    // The complete message must decode first; otherwise the cuts below would be refused for some
    // other reason and prove nothing.
    ASSERT_TRUE(decode(body(fields), sv)) << fields[0];
    // For {"9", "1", "1"} this tries one field, then two. It works only if an entry ends with the
    // last field its decoder reads: with an ignored extra field at the end, the longest cut would
    // still decode.
    for (std::size_t keep = 1; keep < fields.size(); ++keep) {
      const Fields cut(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_FALSE(decode(body(cut), sv))
          << "message " << fields[0] << " cut to " << keep << " fields";
    }
    // A last field without its terminator is missing too.
    std::string unterminated = body(fields);
    // When the last field is empty, its terminator is all there is of it, so removing that byte
    // removes the field.
    unterminated.pop_back();
    EXPECT_FALSE(decode(unterminated, sv)) << fields[0];
  }

  struct Case {
    const char* label;
    std::string body;
    const char* error;
  };
  // Field numbers in the errors count the message id as field 0, so "seven" is field 2. An empty
  // message id is refused although empty numeric fields elsewhere read as 0. 4294967296 is 2^32: a
  // proper integer, and so reported as out of range rather than as not an integer.
  const Case bad[] = {
      {"empty message id", body({"", "1"}), "message id is not an integer: \"\""},
      {"text message id", body({"ERR", "1"}), "message id is not an integer: \"ERR\""},
      {"text request id", body({"13", "1", "seven", "0", "M", "0", "0", "1", "1", "0"}),
       "message 13: field 2 (request id): not an integer \"seven\""},
      {"position out of range", body({"13", "1", "7", "4294967296", "M", "0", "0", "1", "1", "0"}),
       "message 13: field 3 (position): out of range \"4294967296\""},
      {"price not a number", body({"12", "1", "8", "2", "2", "1", "9,99", "0"}),
       "message 12: field 6 (price): not a number \"9,99\""},
      {"smart depth flag not a boolean",
       body({"13", "1", "7", "3", "M", "1", "0", "1", "1", "yes"}),
       "message 13: field 9 (smart depth): not a boolean \"yes\""},
  };
  for (const auto& c : bad) {
    auto d = decode(c.body, 176);
    ASSERT_FALSE(d) << c.label;
    EXPECT_EQ(d.error(), c.error) << c.label;
  }

  // A security-id list claiming a million pairs is refused before anything is read for it.
  Fields huge = contract_data(176);
  // Finds the count as the field just before the first tag, so no index has to be kept in step
  // with contract_data. One pair still follows it, far fewer than the number claimed.
  const auto count = std::find(huge.begin(), huge.end(), "ISIN") - 1;
  *count = "1000000";
  auto d = decode(body(huge), 176);
  ASSERT_FALSE(d);
  // Matches part of the text only, so the rest of the wording may change without breaking the
  // test.
  EXPECT_NE(d.error().find("secIdList count"), std::string::npos);
}

}  // namespace
}  // namespace depthscope::tws
