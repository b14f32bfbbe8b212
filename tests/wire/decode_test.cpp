/*
 * Checks how MessagePack bytes become an L2Envelope, and that encoding an envelope and decoding it
 * again gives back an equal one. Most tests start from a valid list of key/value pairs, change it
 * with small helpers that return an edited copy, encode it to bytes and pass those to
 * decode_envelope. Hand-written bytes stand in where the helpers can't express a case, such as a
 * reserved byte or a false element count. Failure tables compare whole error strings, so rewording
 * a decoder message breaks them. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "relay/wire/l2_codec.hpp"
#include "support/result_helpers.hpp"
#include "wire/wire_test_helpers.hpp"

namespace depthscope::l2_types {
namespace {

using namespace wire::testing;
using depthscope::testing::failure_text;

// The keys of a depth message in the order type, seq, then the fields (no exchange).
Fields depth_fields() {
  // Tests insert by index into this list, so its order is part of their meaning. If type moved
  // away from the front, failures that now start with "depth message:" could occur before the
  // variant is known and would read differently.
  return {{"type", str("depth")}, {"seq", u64(42)},      {"symbol", str("ABAT")},
          {"position", i64(3)},   {"operation", i64(1)}, {"side", str("bid")},
          {"price", f64(10.25)},  {"size", i64(300)}};
}

// Replaces the value where the key already stands, so the order of the pairs is kept, and appends
// the pair when the key is absent. Thus "price" stays seventh, while "exchange" becomes a ninth
// pair. The list is taken by value, so the caller's copy is untouched.
Fields with(Fields fields, const std::string& key, Value value) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = std::move(value);
      return fields;
    }
  }
  fields.emplace_back(key, std::move(value));
  return fields;
}

// An absent key leaves the list unchanged, so a misspelt key here would silently test the complete
// message.
Fields without(Fields fields, const std::string& key) {
  std::erase_if(fields, [&](const auto& f) { return f.first == key; });
  return fields;
}

// Inserts without looking for an existing key, which is how the repeated-key inputs are made:
// adding "seq" at 5 puts a second one between operation and side.
Fields plus(Fields fields, std::size_t at, std::string key, Value value) {
  // Clamping to the size lets callers pass 99 for "at the end"; without it the iterator would
  // point past the end of the list, which is undefined behaviour.
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(at, fields.size())),
                {std::move(key), std::move(value)});
  return fields;
}

// A test input: a whole value, or the fields of a map.
struct Input {
  // Neither constructor is explicit, so a table row can give a single value or a list of pairs
  // directly.
  Input(Value v) : value(std::move(v)) {}
  Input(Fields f) : value(map(std::move(f))) {}
  Value value;
};

core::Result<L2Envelope> decode(const Value& v) {
  const auto bytes = encode(v);
  return decode_envelope(bytes);
}

TEST(DecodeEnvelope, DepthWithTypeFirstAndNoExchange) {
  const auto r = decode(map(depth_fields()));
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  const L2Envelope& env = r.value();
  EXPECT_EQ(env.seq, 42u);
  // Equality on the price is exact, which works because 10.25 has an exact binary form. The
  // missing exchange key must come back as nullopt.
  const Depth want{"ABAT", 3, 1, "bid", 10.25, 300, std::nullopt};
  EXPECT_EQ(std::get<Depth>(env.message), want);
}

TEST(DecodeEnvelope, AcceptedVariationsOfADepthMessage) {
  // Nests a map in an array in a map and adds an extension value, so skipping an unknown key has
  // to consume containers at every depth. A skip that stopped short would read the leftover bytes
  // as the next key.
  const Value nested = map({{"a", array({map({{"b", array({nil(), f32(1.5f)})}}), str("x")})},
                            {"c", raw({0xc7, 0x02, 0x05, 0xaa, 0xbb})}});  // ext 8
  const struct {
    const char* label;
    Fields fields;
    // The closing {} in a row is an empty exchange.
    Depth want;
    // Kept apart from want because seq belongs to the envelope and not to the Depth inside it.
    std::uint64_t seq;
  } cases[] = {
      {"seq last",
       plus(without(depth_fields(), "seq"), 99, "seq", u64(7)),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       7},
      {"type last",
       plus(without(depth_fields(), "type"), 99, "type", str("depth")),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       42},
      {"exchange present",
       with(depth_fields(), "exchange", str("ARCA")),
       {"ABAT", 3, 1, "bid", 10.25, 300, "ARCA"},
       42},
      {"unknown keys of every type, nested ones too",
       plus(plus(plus(depth_fields(), 0, "zz", nested), 4, "flag", raw({0xc3})), 99, "nothing",
            nil()),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       42},
      {"keys of other variants are ignored whatever their type",
       plus(plus(depth_fields(), 2, "bids", str("not an array")), 5, "time", i64(5)),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       42},
      {"integer price",
       with(depth_fields(), "price", i64(3)),
       {"ABAT", 3, 1, "bid", 3.0, 300, {}},
       42},
      {"negative integer price",
       with(depth_fields(), "price", i64(-2)),
       {"ABAT", 3, 1, "bid", -2.0, 300, {}},
       42},
      {"float 32 price",
       with(depth_fields(), "price", f32(2.5f)),
       {"ABAT", 3, 1, "bid", 2.5, 300, {}},
       42},
      {"i32 limits",
       with(with(depth_fields(), "position", i64(INT32_MIN)), "operation", i64(INT32_MAX)),
       {"ABAT", INT32_MIN, INT32_MAX, "bid", 10.25, 300, {}},
       42},
      {"i64 limits",
       with(depth_fields(), "size", i64(INT64_MIN)),
       {"ABAT", 3, 1, "bid", 10.25, INT64_MIN, {}},
       42},
      {"size in a signed format with a positive value",
       with(depth_fields(), "size", raw({0xd3, 0, 0, 0, 0, 0, 0, 0x01, 0x2c})),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       42},
      {"largest seq",
       with(depth_fields(), "seq", u64(UINT64_MAX)),
       {"ABAT", 3, 1, "bid", 10.25, 300, {}},
       UINT64_MAX},
      {"seq 0", with(depth_fields(), "seq", u64(0)), {"ABAT", 3, 1, "bid", 10.25, 300, {}}, 0},
  };
  for (const auto& c : cases) {
    const auto r = decode(map(c.fields));
    // ASSERT leaves the whole test at the first rejected row, since the lines below read
    // r.value(). The label in the text tells which row it was.
    ASSERT_TRUE(r.has_value()) << c.label << ": " << failure_text(r);
    EXPECT_EQ(r.value().seq, c.seq) << c.label;
    EXPECT_EQ(std::get<Depth>(r.value().message), c.want) << c.label;
  }
}

TEST(DecodeEnvelope, MapHeadersOfEveryWidth) {
  // The same three-key status message behind a fixmap, a map 16 and a map 32 header.
  const Fields fields = {{"seq", u64(1)},
                         {"type", str("depth_status")},
                         {"symbol", str("X")},
                         {"message", str("halted")}};
  // Each header declares four pairs: 0x84 holds the count in its low four bits, 0xde in two
  // big-endian bytes and 0xdf in four.
  for (const std::vector<std::uint8_t>& header :
       {std::vector<std::uint8_t>{0x84}, {0xde, 0x00, 0x04}, {0xdf, 0x00, 0x00, 0x00, 0x04}}) {
    std::vector<std::uint8_t> bytes = header;
    const auto body = encode(map(fields));
    // Skips the first byte of the encoded map. Four pairs fit a one-byte fixmap header, so what
    // remains is exactly the pairs; with more than 15 pairs the header would be longer and this
    // offset wrong.
    bytes.insert(bytes.end(), body.begin() + 1, body.end());
    const auto r = decode_envelope(bytes);
    ASSERT_TRUE(r.has_value()) << failure_text(r);
    EXPECT_EQ(std::get<DepthStatus>(r.value().message).message, "halted");
  }
}

TEST(DecodeEnvelope, StopsAtTheEndOfTheMap) {
  auto bytes = encode(map(depth_fields()));
  // The bytes include the reserved 0xc1 and a map header with no pair after it, so reading even
  // one value past the eight declared pairs would fail.
  for (std::uint8_t stray : {0x00, 0xc1, 0xff, 0x81}) bytes.push_back(stray);
  const auto r = decode_envelope(bytes);
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  EXPECT_EQ(std::get<Depth>(r.value().message).size, 300);
}

// The prefix depends on what is known at the failure. A bad junk value at index 0 comes before
// type and yields only the key, while at index 2 it follows type and gains "depth message:".
// Errors about seq and type themselves carry no variant prefix wherever they occur.
TEST(DecodeEnvelope, FailuresNameTheKeyOrVariantAndWhy) {
  const struct {
    const char* label;
    Input input;
    std::string error;
  } cases[] = {
      {"array envelope", array({str("depth"), u64(1)}), "envelope: expected a map, found array"},
      {"string envelope", str("x"), "envelope: expected a map, found string"},
      {"empty input", raw({}), "envelope: truncated input"},
      {"repeated seq", plus(depth_fields(), 5, "seq", u64(43)), "repeated key \"seq\""},
      {"repeated type", plus(depth_fields(), 99, "type", str("depth")), "repeated key \"type\""},
      {"repeated field", plus(depth_fields(), 3, "price", f64(1.0)),
       "depth message: repeated key \"price\""},
      {"unknown type", with(depth_fields(), "type", str("quote")),
       "unknown message type \"quote\""},
      {"type not a string", with(depth_fields(), "type", i64(1)),
       "key \"type\": expected a string, found integer"},
      {"missing seq", without(depth_fields(), "seq"), "missing key \"seq\""},
      {"missing type", without(depth_fields(), "type"), "missing key \"type\""},
      {"missing required field", without(depth_fields(), "price"),
       "depth message: missing key \"price\""},
      {"float size, even whole", with(depth_fields(), "size", f64(12.0)),
       "depth message: key \"size\": expected an integer, found float"},
      {"position beyond i32", with(depth_fields(), "position", i64(3000000000)),
       "depth message: key \"position\": 3000000000 is out of range for i32"},
      {"position below i32", with(depth_fields(), "position", i64(INT64_C(-2147483649))),
       "depth message: key \"position\": -2147483649 is out of range for i32"},
      {"float position", with(depth_fields(), "position", f64(3.0)),
       "depth message: key \"position\": expected an integer, found float"},
      {"size beyond i64", with(depth_fields(), "size", u64(UINT64_MAX)),
       "depth message: key \"size\": 18446744073709551615 is out of range for i64"},
      {"negative seq", with(depth_fields(), "seq", i64(-1)),
       "key \"seq\": -1 is out of range for u64"},
      {"float seq", with(depth_fields(), "seq", f64(1.0)),
       "key \"seq\": expected an integer, found float"},
      {"nil exchange", with(depth_fields(), "exchange", nil()),
       "depth message: key \"exchange\": expected a string, found nil"},
      {"nil symbol", with(depth_fields(), "symbol", nil()),
       "depth message: key \"symbol\": expected a string, found nil"},
      {"string price", with(depth_fields(), "price", str("10.25")),
       "depth message: key \"price\": expected a number, found string"},
      {"binary side", with(depth_fields(), "side", raw({0xc4, 0x03, 'b', 'i', 'd'})),
       "depth message: key \"side\": expected a string, found binary"},
      {"integer key", Value([](wire::Writer& w) {
         // Written straight to the writer because the pair lists have string keys. It is a
         // one-pair map, 1 to 2, whose key has the wrong type.
         w.write_map_header(1);
         w.write_int(1);
         w.write_int(2);
       }),
       "map key: expected a string, found integer"},
      {"reserved byte as a value", with(depth_fields(), "price", raw({0xc1})),
       "depth message: key \"price\": invalid byte 0xc1"},
      {"reserved byte in an unknown value", plus(depth_fields(), 2, "junk", raw({0xc1})),
       "depth message: key \"junk\": invalid byte 0xc1"},
      {"reserved byte before the type", plus(depth_fields(), 0, "junk", raw({0xc1})),
       "key \"junk\": invalid byte 0xc1"},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.input.value);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
}

TEST(DecodeEnvelope, TruncatedInputFailsAtEveryCutPoint) {
  L2Envelope env{9, Snapshot{"ABAT",
                             {{0, "bid", 10.0, 100, "ARCA"}, {1, "bid", 9.99, 200, std::nullopt}},
                             {{0, "ask", 10.01, 300, "NSDQ"}}}};
  for (auto form : {EntryForm::Map, EntryForm::Array}) {
    const auto bytes = encode_envelope(env, form);
    // The uncut message must decode first; otherwise the failures below might have nothing to do
    // with the cut.
    ASSERT_TRUE(decode_envelope(bytes).has_value());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // Runs from the empty input to one byte short of the whole message. Only the reason is
      // matched, because the text before it varies with the place of the cut.
      const auto r = decode_envelope(std::span(bytes).first(cut));
      ASSERT_FALSE(r.has_value()) << "cut at " << cut;
      EXPECT_NE(r.error().find("truncated input"), std::string::npos)
          << "cut at " << cut << ": " << r.error();
    }
  }
}

// Type comes before the arrays, so entry errors can name the snapshot. Asks must stay last: the
// huge-count test cuts that pair off the end of the bytes.
Fields snapshot_fields(Value bids, Value asks) {
  return {{"seq", u64(5)},
          {"type", str("snapshot")},
          {"symbol", str("ABAT")},
          {"bids", std::move(bids)},
          {"asks", std::move(asks)}};
}

TEST(DecodeEnvelope, SnapshotEntriesAsMapsOrArrays) {
  // The keys are out of order and include an unknown "seq", which must be skipped and not taken
  // for the envelope's.
  const Value entry_map = map({{"size", i64(100)},
                               {"seq", str("ignored")},
                               {"side", str("bid")},
                               {"position", i64(0)},
                               {"price", f64(10.0)}});
  const Value entry4 = array({i64(1), str("bid"), f64(9.99), i64(200)});
  // Array entries go by place: position, side, price, size, then an optional exchange. The integer
  // price 10 must come back as 10.0.
  const Value entry5 = array({i64(0), str("ask"), i64(10), i64(300), str("NSDQ")});
  const auto r = decode(map(snapshot_fields(array({entry_map, entry4}), array({entry5}))));
  ASSERT_TRUE(r.has_value()) << failure_text(r);
  const Snapshot want{"ABAT",
                      {{0, "bid", 10.0, 100, std::nullopt}, {1, "bid", 9.99, 200, std::nullopt}},
                      {{0, "ask", 10.0, 300, "NSDQ"}}};
  EXPECT_EQ(std::get<Snapshot>(r.value().message), want);

  const auto empty = decode(map(snapshot_fields(array({}), array({}))));
  ASSERT_TRUE(empty.has_value()) << failure_text(empty);
  EXPECT_TRUE(std::get<Snapshot>(empty.value().message).bids.empty());
}

TEST(DecodeEnvelope, SnapshotEntryFailures) {
  // Placed ahead of a bad entry so that the error has to say [1], which shows that the index is
  // counted and not fixed at 0.
  const Value good = array({i64(1), str("bid"), f64(9.99), i64(200)});
  const struct {
    const char* label;
    Value bids, asks;
    std::string error;
  } cases[] = {
      {"six elements", array({}),
       array({good, array({i64(1), str("ask"), f64(1), i64(2), str("X"), str("Y")})}),
       "snapshot asks[1]: array entry has 6 elements, expected 4 or 5"},
      {"three elements", array({array({i64(1), str("bid"), f64(1)})}), array({}),
       "snapshot bids[0]: array entry has 3 elements, expected 4 or 5"},
      {"float size in an array entry", array({array({i64(1), str("bid"), f64(1), f64(2)})}),
       array({}), "snapshot bids[0]: element 3 (size): expected an integer, found float"},
      {"nil exchange in an array entry",
       array({good, array({i64(1), str("bid"), f64(1), i64(2), nil()})}), array({}),
       "snapshot bids[1]: element 4 (exchange): expected a string, found nil"},
      {"entry map without price",
       array({map({{"position", i64(0)}, {"side", str("bid")}, {"size", i64(1)}})}), array({}),
       "snapshot bids[0]: missing key \"price\""},
      {"entry map with a repeated key", array({map({{"position", i64(0)}, {"position", i64(1)}})}),
       array({}), "snapshot bids[0]: repeated key \"position\""},
      {"entry of another type", array({good}), array({good, str("row")}),
       "snapshot asks[1]: expected a map or an array, found string"},
      {"bids not an array", map({}), array({}),
       "snapshot message: key \"bids\": expected an array, found map"},
      {"entry position beyond i32",
       array({array({i64(INT64_C(2147483648)), str("bid"), f64(1), i64(2)})}), array({}),
       "snapshot bids[0]: element 0 (position): 2147483648 is out of range for i32"},
  };
  for (const auto& c : cases) {
    const auto r = decode(map(snapshot_fields(c.bids, c.asks)));
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
}

TEST(DecodeEnvelope, HugeCountsInShortInputFailWithoutReservingThem) {
  // A bids array claiming 2^32-1 entries followed by one entry, and an unknown key holding a
  // map claiming as many pairs followed by nothing.
  auto entry = encode(array({i64(1), str("bid"), f64(9.99), i64(200)}));
  entry.insert(entry.begin(), {0xdd, 0xff, 0xff, 0xff, 0xff});
  // An empty asks pair takes six bytes: one for the string header, four for the letters and one
  // for the array header. Left in place, the key would be read as bids[1] and fail as a string
  // instead of as truncated input.
  auto bids = encode(map(snapshot_fields(raw(entry), array({}))));
  // Drop the "asks" pair: the input ends after the first entry.
  bids.erase(bids.end() - 6, bids.end());
  EXPECT_EQ(failure_text(decode_envelope(bids)), "snapshot bids[1]: truncated input");
  // The seven depth pairs after junk fall inside the map it claims to hold, far too few for
  // 2^32-1, so the error names junk and not a later field.
  auto junk = encode(map(plus(depth_fields(), 1, "junk", raw({0xdf, 0xff, 0xff, 0xff, 0xff}))));
  EXPECT_EQ(failure_text(decode_envelope(junk)), "depth message: key \"junk\": truncated input");
}

TEST(EncodeEnvelope, EveryVariantRoundTrips) {
  // The values sit at the edges: seq 0 and the largest u64, both i64 limits as sizes, empty
  // strings, and a text above 65535 bytes, which needs the four-byte length.
  const L2Envelope envelopes[] = {
      {1, Depth{"ABAT", 0, 2, "ask", 10.5, 100, "ARCA"}},
      {2, Depth{"ABAT", -1, 7, "", 0.0, INT64_MIN, std::nullopt}},
      {3, Trade{"ABAT", "14:30:05", 10.51, 25, std::nullopt}},
      {4, Trade{"ABAT", "14:30:06", 10.52, INT64_MAX, "NYSE"}},
      {5, RtVolume{"ABAT", 1.5e6, 10.49}},
      {6, ContractInfo{"ABAT", "American Battery Technology Co", "Industrial", "Metals"}},
      {7, Snapshot{"ABAT", {{3, "bid", 10.0, 100, "ARCA"}}, {{4, "bid", 10.1, 5, std::nullopt}}}},
      {UINT64_MAX, DepthStatus{"ABAT", ""}},
      {0, DepthStatus{"ABAT", std::string(70000, 'x')}},  // str 32
  };
  for (const auto& env : envelopes) {
    for (auto form : {EntryForm::Map, EntryForm::Array}) {
      // The encoded bytes are a temporary that is gone before r is read, so a decoded envelope has
      // to own its strings and not point into the input.
      const auto r = decode_envelope(encode_envelope(env, form));
      ASSERT_TRUE(r.has_value()) << type_name(env.message) << ": " << failure_text(r);
      EXPECT_EQ(r.value(), env) << type_name(env.message);
    }
  }
}

}  // namespace
}  // namespace depthscope::l2_types
