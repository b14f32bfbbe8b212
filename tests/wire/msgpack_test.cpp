/*
 * Checks the MessagePack Reader and Writer against fixed byte sequences and against each other.
 * The reader tests cover integer formats, views into the input, whole-value skipping and failures
 * that must leave the position where it was. The writer test pins exact bytes at the boundaries
 * between encodings and reads the integers back. A Reader looks into the bytes it was given, so
 * each test keeps its Writer or byte vector alive while reading.
 */
#include "relay/wire/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace depthscope::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MsgpackReader, IntegersInEveryFormat) {
  const struct {
    Bytes bytes;
    bool negative;
    // Just one of the next two fields is compared per case: magnitude when negative is false,
    // value when it is true. The other one is left at 0.
    std::uint64_t magnitude;
    std::int64_t value;
  } cases[] = {
      {{0x00}, false, 0, 0},
      {{0x7f}, false, 127, 0},
      {{0xe0}, true, 0, -32},
      {{0xff}, true, 0, -1},
      {{0xcc, 0xff}, false, 255, 0},
      {{0xcd, 0x12, 0x34}, false, 0x1234, 0},
      {{0xce, 0xff, 0xff, 0xff, 0xff}, false, 0xffffffff, 0},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, UINT64_MAX, 0},
      {{0xd0, 0x80}, true, 0, -128},
      {{0xd0, 0x05}, false, 5, 0},  // signed format, positive value
      {{0xd1, 0x80, 0x00}, true, 0, -32768},
      {{0xd2, 0x80, 0x00, 0x00, 0x00}, true, 0, INT32_MIN},
      {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, 0, INT64_MIN},
      {{0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    // Peeking first also shows that it consumes nothing, since read_int() then has to decode the
    // same value from its tag.
    EXPECT_EQ(r.peek(), Kind::Int);
    const auto v = r.read_int();
    ASSERT_TRUE(v) << int(c.bytes[0]);
    EXPECT_EQ(v.value.negative, c.negative) << int(c.bytes[0]);
    if (c.negative) {
      EXPECT_EQ(v.value.value, c.value);
    } else {
      EXPECT_EQ(v.value.magnitude, c.magnitude);
    }
    EXPECT_TRUE(r.at_end());
  }
}

TEST(MsgpackReader, NumbersFloatsAndScalars) {
  Writer w;
  w.write_float(1.5f);
  w.write_double(-2.25);
  w.write_int(-7);
  w.write_uint(UINT64_MAX);
  w.write_nil();
  w.write_bool(true);
  w.write_bool(false);
  Reader r(w.view());
  EXPECT_EQ(r.read_number().value, 1.5);
  EXPECT_EQ(r.read_float().value, -2.25);
  EXPECT_EQ(r.read_number().value, -7.0);
  // UINT64_MAX has no exact double; it rounds up to 2^64, which is 18446744073709551616 and also
  // what this literal becomes.
  EXPECT_EQ(r.read_number().value, 18446744073709551615.0);
  EXPECT_TRUE(r.read_nil());
  EXPECT_EQ(r.read_bool().value, true);
  EXPECT_EQ(r.read_bool().value, false);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.peek(), Kind::End);
}

TEST(MsgpackReader, StringsAndBinariesOfEveryWidthAreViews) {
  // The lengths sit on both sides of each header change for strings: one byte up to 31, then 8, 16
  // and 32 bit lengths from 32, 256 and 65536. Binaries have no one-byte form and start with the 8
  // bit length.
  for (std::size_t n : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
    const std::string text(n, 'k');
    Writer w;
    w.write_str(text);
    w.write_bin(Bytes(n, 0xab));
    Reader r(w.view());
    const auto s = r.read_str();
    ASSERT_TRUE(s) << n;
    EXPECT_EQ(s.value, text);
    // The text must point into the writer's buffer instead of a copy, so its address may not lie
    // before the start of that buffer.
    EXPECT_GE(reinterpret_cast<const std::uint8_t*>(s.value.data()), w.bytes().data());
    const auto b = r.read_bin();
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(b.value.size(), n);
    EXPECT_TRUE(r.at_end()) << n;
  }
}

TEST(MsgpackReader, FailedReadsConsumeNothing) {
  const Bytes bytes = {0xa3, 'a', 'b'};  // fixstr of 3 with 2 bytes
  Reader r(bytes);
  const auto s = r.read_str();
  EXPECT_EQ(s.error, ReadError::Truncated);
  EXPECT_EQ(r.position(), 0u);
  // The failed string read left the tag in place, so another read meets the same string and
  // reports its kind.
  const auto i = r.read_int();
  EXPECT_EQ(i.error, ReadError::WrongKind);
  EXPECT_EQ(i.found, Kind::Str);
  EXPECT_EQ(r.position(), 0u);

  // 0xc1 is the one tag that MessagePack leaves unused, so neither a typed read nor skip() can
  // give it a length.
  const Bytes reserved = {0xc1};
  Reader bad(reserved);
  EXPECT_EQ(bad.peek(), Kind::Invalid);
  EXPECT_EQ(bad.read_nil().error, ReadError::Invalid);
  EXPECT_EQ(bad.skip(), ReadError::Invalid);
  EXPECT_EQ(bad.position(), 0u);
}

TEST(MsgpackReader, TruncatedHeadersOfEveryFormat) {
  // Each tag that carries further header or value bytes, with none of them present.
  for (std::uint8_t tag :
       {0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0,
        0xd1, 0xd2, 0xd3, 0xd4, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf}) {
    const Bytes bytes = {tag};
    Reader r(bytes);
    EXPECT_EQ(r.skip(), ReadError::Truncated) << std::hex << int(tag);
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(MsgpackReader, SkipsNestedValuesWhole) {
  Writer w;
  w.write_map_header(3);
  w.write_str("a");
  w.write_array_header(2);
  w.write_map_header(1);
  w.write_str("deep");
  w.write_array_header(0);
  w.write_ext(5, Bytes{1, 2, 3});
  w.write_str("b");
  // Sixteen bytes of payload have a tag of their own and carry no length byte, unlike the
  // three-byte extension above.
  w.write_ext(-1, Bytes(16, 9));  // fixext 16
  w.write_str("c");
  w.write_bin(Bytes(300, 1));
  w.write_int(42);  // the next value
  Reader r(w.view());
  EXPECT_EQ(r.skip(), ReadError::None);
  EXPECT_EQ(r.read_int().value.magnitude, 42u);
  EXPECT_TRUE(r.at_end());

  // Deep nesting does not recurse: 100000 nested arrays.
  Bytes deep(100000, 0x91);
  // 0x91 opens an array of one element, so this single nil completes all 100000 arrays. Once it is
  // removed again, the innermost array lacks its element and the whole skip must fail.
  deep.push_back(0xc0);
  Reader d(deep);
  EXPECT_EQ(d.skip(), ReadError::None);
  EXPECT_TRUE(d.at_end());
  deep.pop_back();
  Reader cut(deep);
  EXPECT_EQ(cut.skip(), ReadError::Truncated);
}

TEST(MsgpackWriter, UsesTheSmallestEncoding) {
  // The values sit at the edges of the formats: -32 still fits in the tag byte, while -33 needs
  // 0xd0 and one more byte.
  const struct {
    std::int64_t value;
    Bytes bytes;
  } ints[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-129, {0xd1, 0xff, 0x7f}},
      {INT32_MIN, {0xd2, 0x80, 0x00, 0x00, 0x00}},
      {INT64_MIN, {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : ints) {
    Writer w;
    w.write_int(c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << c.value;
    Reader r(w.view());
    EXPECT_EQ(r.read_int().value.as_i64(), c.value);
  }
  Writer w;
  w.write_map_header(15);
  w.write_map_header(16);
  w.write_array_header(65536);
  w.write_str(std::string(32, 'x'));
  // Eleven bytes cover the four headers: 1 for the map of 15, 3 for the map of 16, 5 for the array
  // of 65536 and 2 for the string of 32. No elements follow the container headers, as only the
  // headers are compared.
  const Bytes head(w.bytes().begin(), w.bytes().begin() + 11);
  EXPECT_EQ(head, (Bytes{0x8f, 0xde, 0x00, 0x10, 0xdd, 0x00, 0x01, 0x00, 0x00, 0xd9, 0x20}));
}

}  // namespace
}  // namespace depthscope::wire
