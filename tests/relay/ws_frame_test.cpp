// WebSocket framing: the parser of server frames over tables of good and bad frames and every
// chunking of one stream, and the masked client frames of the encoder.
#include "relay/ws/ws_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::ws_frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One unmasked server frame with the shortest length encoding.
Bytes frame(std::uint8_t b0, std::string_view payload) {
  // The caller supplies the whole first byte: 0x81 is a complete text, 0x01 a text with more to
  // come, 0x80 the last continuation, 0x89 a ping. Nothing is checked, so the same helper also
  // builds the forbidden frames.
  Bytes out{b0};
  const std::size_t n = payload.size();
  if (n <= 125) {
    // The top bit of the second byte would announce a mask. Lengths up to 125 leave it clear.
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    // High byte first: 300 is 0x012C and goes out as 01 2C. The cast drops the bits above each
    // byte.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Eight bytes, highest first: 65536 gives 00 00 00 00 00 01 00 00. Widening to 64 bits keeps
      // the shift by 56 defined where size_t is narrower.
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason = "") {
  // The code comes first, high byte first: 1000 is 0x03E8, so the payload starts 03 E8. The braces
  // make a string of exactly two characters, so zero bytes, as in code 0, are kept.
  std::string s{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  s += reason;
  return s;
}

// An event with its payload copied, so it outlives the parser's buffers.
struct Seen {
  EventKind kind;
  std::string payload;
  std::uint16_t code = 0;
  // The reason for a Close and the explanation for an Error. It stays empty for the other kinds.
  std::string text;
  // Memberwise comparison lets a test compare whole event lists at once.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  // Prints the payload's size and not its bytes, since some payloads in the table are 64 KiB long.
  return os << "{kind " << static_cast<int>(s.kind) << ", " << s.payload.size()
            << " payload bytes, code " << s.code << ", '" << s.text << "'}";
}

Seen copy(const Event& e) {
  // Has to be called before the next call to the parser: the event's payload may point into the
  // fed bytes or the parser's own buffer.
  return {e.kind, std::string(e.payload_text()), e.code, std::string(e.text)};
}

// Feeds `stream` in chunks of `chunk` bytes (0: all at once), each from a buffer that is
// overwritten once the parser has used it up, and collects the events.
std::vector<Seen> parse(const Bytes& stream, std::size_t chunk,
                        std::size_t limit = kDefaultMaxMessageBytes) {
  Parser parser(limit);
  std::vector<Seen> seen;
  // Zero becomes the whole stream in one step. The lower bound of 1 keeps the step from being zero
  // for an empty stream.
  if (chunk == 0) chunk = std::max<std::size_t>(stream.size(), 1);
  Bytes buffer;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // The last chunk may be shorter: ten bytes in chunks of three arrive as 3, 3, 3 and 1.
    const std::size_t n = std::min(chunk, stream.size() - at);
    buffer.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    parser.feed(buffer);
    // The buffer may be reused only after NeedMore, so each chunk is drained first. The loop also
    // relies on NeedMore following a Close or an Error, for later chunks as well; otherwise it
    // would record extra events or never end.
    for (Event e = parser.next(); e.kind != EventKind::NeedMore; e = parser.next()) {
      seen.push_back(copy(e));
    }
    // If the parser still referred to used-up input instead of keeping its own copy, these bytes
    // would turn up in a later payload and fail the comparison.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
  }
  return seen;
}

// These helpers build expected events. For data, ping and pong the code is 0 and the text empty,
// so a stray value in either field fails the comparison.
Seen text(std::string s) { return {EventKind::Text, std::move(s), 0, ""}; }
Seen binary(std::string s) { return {EventKind::Binary, std::move(s), 0, ""}; }
Seen ping(std::string s) { return {EventKind::Ping, std::move(s), 0, ""}; }
Seen pong(std::string s) { return {EventKind::Pong, std::move(s), 0, ""}; }
// The code and reason are expected in their own fields, and the payload must be empty.
Seen closed(std::uint16_t code, std::string reason = "") {
  return {EventKind::Close, "", code, std::move(reason)};
}
// The code is the close code that belongs to the failure: 1002, 1007 or 1009 in the table.
Seen error(std::uint16_t code, std::string why) {
  return {EventKind::Error, "", code, std::move(why)};
}

// One row of the table. The expected list is the complete sequence of events, so an extra event
// fails the row just as a missing one does. Only rows about message size set their own limit.
struct Case {
  std::string label;
  Bytes stream;
  std::vector<Seen> expected;
  std::size_t limit = kDefaultMaxMessageBytes;
};

std::vector<Case> frame_cases() {
  // The sizes sit on the borders of the length encoding: 125 is the last that fits in seven bits,
  // 126 to 65535 take 16 bits, and 65536 is the first to need 64.
  const std::string s126(126, 'a');
  const std::string s64k(65535, 'b');
  const std::string s64k1(65536, 'c');
  const std::string s125(125, 'p');
  // How to read the first bytes: 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits, and the
  // low four bits are the opcode. So 0xC1 is a text with RSV1, 0xA2 a binary with RSV2, 0x99 a
  // ping with RSV3, and 0x09 a ping without FIN. Rows that frame() can't produce, such as a masked
  // frame or a length in too long a form, are written out byte by byte.
  std::vector<Case> cases = {
      // Good frames of every kind and length class.
      {"text, 7-bit length", frame(0x81, "hello"), {text("hello")}},
      {"empty text", frame(0x81, ""), {text("")}},
      {"empty binary", frame(0x82, ""), {binary("")}},
      {"binary, 16-bit length at its minimum", frame(0x82, s126), {binary(s126)}},
      {"binary, 16-bit length at its maximum", frame(0x82, s64k), {binary(s64k)}},
      {"binary, 64-bit length", frame(0x82, s64k1), {binary(s64k1)}},
      {"text with 2-, 3- and 4-byte code points",
       frame(0x81, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       {text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}},
      {"ping and pong of 125 bytes",
       cat({frame(0x89, s125), frame(0x8A, s125)}),
       {ping(s125), pong(s125)}},
      {"empty ping", frame(0x89, ""), {ping("")}},
      {"close with code and reason",
       frame(0x88, close_payload(1000, "bye")),
       {closed(1000, "bye")}},
      {"close without a payload", frame(0x88, ""), {closed(kCloseNoStatus)}},
      {"close with an application code", frame(0x88, close_payload(4999)), {closed(4999)}},
      {"close with a registered code", frame(0x88, close_payload(1014)), {closed(1014)}},
      {"nothing is read after a close",
       cat({frame(0x88, close_payload(1001)), frame(0x81, "x")}),
       {closed(1001)}},
      {"fragmented binary with an empty middle fragment",
       cat({frame(0x02, "ab"), frame(0x00, ""), frame(0x80, "cd")}),
       {binary("abcd")}},
      {"control frames between fragments",
       cat({frame(0x01, "he"), frame(0x89, "p"), frame(0x8A, "q"), frame(0x80, "llo")}),
       {ping("p"), pong("q"), text("hello")}},
      {"code point split over fragments",
       cat({frame(0x01, "\xE2"), frame(0x00, "\x82"), frame(0x80, "\xAC")}),
       {text("\xE2\x82\xAC")}},
      {"message exactly at the limit",
       cat({frame(0x02, "12345"), frame(0x80, "67890")}),
       {binary("1234567890")},
       10},

      // Protocol errors: 1002.
      {"RSV1 set", frame(0xC1, "x"), {error(1002, "reserved bits set")}},
      {"RSV2 set", frame(0xA2, "x"), {error(1002, "reserved bits set")}},
      {"RSV3 set on a ping", frame(0x99, "x"), {error(1002, "reserved bits set")}},
      {"masked server frame",
       Bytes{0x81, 0x81, 1, 2, 3, 4, 'x'},
       {error(1002, "masked frame from the server")}},
      {"opcode 3", frame(0x83, ""), {error(1002, "unknown opcode")}},
      {"opcode 7", frame(0x87, ""), {error(1002, "unknown opcode")}},
      {"opcode 0xB", frame(0x8B, ""), {error(1002, "unknown opcode")}},
      {"opcode 0xF", frame(0x8F, ""), {error(1002, "unknown opcode")}},
      {"ping without FIN", frame(0x09, "x"), {error(1002, "fragmented control frame")}},
      {"close without FIN", frame(0x08, ""), {error(1002, "fragmented control frame")}},
      {"ping of 126 bytes", frame(0x89, s126), {error(1002, "control frame too long")}},
      {"16-bit length below 126",
       Bytes{0x82, 126, 0, 125},
       {error(1002, "length not in its shortest form")}},
      {"64-bit length below 65536",
       Bytes{0x82, 127, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
       {error(1002, "length not in its shortest form")}},
      {"64-bit length with the top bit set",
       Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 1, 0, 0},
       {error(1002, "length with the top bit set")}},
      {"continuation without a message",
       frame(0x80, "x"),
       {error(1002, "continuation frame without a message")}},
      {"text inside a fragmented message",
       cat({frame(0x01, "a"), frame(0x81, "b")}),
       {error(1002, "new message inside a fragmented message")}},
      {"binary inside a fragmented message",
       cat({frame(0x02, "a"), frame(0x02, "b")}),
       {error(1002, "new message inside a fragmented message")}},
      {"one-byte close payload", frame(0x88, "\x03"), {error(1002, "one-byte close payload")}},
      {"events before an error stay, nothing after it",
       cat({frame(0x82, "ok"), frame(0xC2, "x"), frame(0x81, "late")}),
       {binary("ok"), error(1002, "reserved bits set")}},

      // Over the size limit: 1009, decided from the header alone.
      {"single frame over the limit",
       frame(0x82, "12345678901"),
       {error(1009, "message too big")},
       10},
      {"fragments over the limit together",
       cat({frame(0x02, "123456"), frame(0x80, "78901")}),
       {error(1009, "message too big")},
       10},
      {"2^40-byte frame announced, none of it sent",
       Bytes{0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0},
       {error(1009, "message too big")}},

      // Invalid UTF-8: 1007.
      {"byte 0xFF", frame(0x81, "a\xFF"), {error(1007, "invalid UTF-8 in a text message")}},
      {"overlong slash", frame(0x81, "\xC0\xAF"), {error(1007, "invalid UTF-8 in a text message")}},
      {"overlong 3-byte form",
       frame(0x81, "\xE0\x80\xAF"),
       {error(1007, "invalid UTF-8 in a text message")}},
      {"surrogate", frame(0x81, "\xED\xA0\x80"), {error(1007, "invalid UTF-8 in a text message")}},
      {"past U+10FFFF",
       frame(0x81, "\xF4\x90\x80\x80"),
       {error(1007, "invalid UTF-8 in a text message")}},
      {"code point cut at the end of the message",
       frame(0x81, "x\xE2\x82"),
       {error(1007, "invalid UTF-8 in a text message")}},
      {"code point cut at the end of the last fragment",
       cat({frame(0x01, "\xE2"), frame(0x80, "\x82")}),
       {error(1007, "invalid UTF-8 in a text message")}},
      {"bad first fragment fails before the message ends",
       frame(0x01, "ok\xFF"),
       {error(1007, "invalid UTF-8 in a text message")}},
      {"binary is not checked", frame(0x82, "\xFF\xC0"), {binary("\xFF\xC0")}},
      {"close reason not UTF-8",
       frame(0x88, close_payload(1000, "\xFF")),
       {error(1007, "invalid UTF-8 in the close reason")}},
  };
  // Close codes a server may not send: 1002.
  for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    // The frame itself is well formed with a two-byte payload, so the code alone must cause the
    // error. Several values lie right beside accepted ones: 1015 follows 1014 and 5000 follows
    // 4999, both of which pass above.
    cases.push_back({"close code " + std::to_string(code),
                     frame(0x88, close_payload(code)),
                     {error(1002, "invalid close code")}});
  }
  return cases;
}

TEST(WsFrameParser, TableOfFramesInSeveralChunkings) {
  for (const Case& c : frame_cases()) {
    // Chunk 0 delivers each stream whole. Chunk 1 cuts inside every header, length field and
    // multi-byte character, and the other sizes move the cuts to different places.
    for (const std::size_t chunk : {0, 1, 2, 3, 7, 13}) {
      SCOPED_TRACE(c.label + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(parse(c.stream, chunk, c.limit), c.expected);
    }
  }
}

// Several frames, among them a fragmented text with a ping between its fragments and a code
// point split between two fragments, give the same events in every chunking.
TEST(WsFrameParser, EveryChunkingYieldsTheSameEvents) {
  const std::string s300(300, 'z');
  // The text arrives in three fragments and two of its characters are cut: C3 | A9 and F0 9F | 98
  // 80. The second fragment thus ends one character and begins another. The later binary message
  // starts with an empty fragment.
  const Bytes stream = cat({
      frame(0x82, "first"),
      frame(0x01, "caf\xC3"),
      frame(0x89, "are you there"),
      frame(0x00, "\xA9 \xF0\x9F"),
      frame(0x8A, ""),
      frame(0x80, "\x98\x80!"),
      frame(0x81, s300),
      frame(0x02, ""),
      frame(0x80, "tail"),
      frame(0x88, close_payload(1001, "going away")),
  });
  // The ping and the pong come before the text although its first fragment was sent earlier,
  // because a message is reported only with its last fragment.
  const std::vector<Seen> expected = {
      binary("first"),
      ping("are you there"),
      pong(""),
      text("caf\xC3\xA9 \xF0\x9F\x98\x80!"),
      text(s300),
      binary("tail"),
      closed(1001, "going away"),
  };
  // Runs from single bytes up to the whole stream in one piece. The assertion stops at the first
  // failing size, so one fault does not print hundreds of mismatches.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ASSERT_EQ(parse(stream, chunk), expected);
  }
}

// An unfragmented message that arrives whole is not copied; one split over two chunks is
// assembled and handed out from the parser's buffer.
TEST(WsFrameParser, WholeFramesAreReturnedInPlace) {
  const Bytes stream = cat({frame(0x82, "abc"), frame(0x81, "defg")});
  Parser parser;
  // The stream is 5 + 6 = 11 bytes. The first nine hold all of "abc" but only "de" of the second
  // payload.
  parser.feed(std::span(stream).first(stream.size() - 2));
  const Event first = parser.next();
  ASSERT_EQ(first.kind, EventKind::Binary);
  // Two bytes into the stream is just past the first header. Equal pointers prove that the payload
  // was not copied, which also means it is valid only as long as the fed bytes are.
  EXPECT_EQ(first.payload.data(), stream.data() + 2);
  EXPECT_EQ(parser.next().kind, EventKind::NeedMore);
  parser.feed(std::span(stream).last(2));
  const Event second = parser.next();
  ASSERT_EQ(second.kind, EventKind::Text);
  EXPECT_EQ(second.payload_text(), "defg");
  // Four bytes before the end is where "defg" lies in the stream. The payload must be somewhere
  // else, in the parser's buffer.
  EXPECT_NE(second.payload.data(), stream.data() + stream.size() - 4);
}

// Feeds `stream` in 64 KiB chunks and returns the kinds of the events it produced.
std::vector<EventKind> feed_in_chunks(Parser& parser, const Bytes& stream) {
  // Only the kinds are kept: the payloads run to megabytes and would not stay valid after the next
  // call anyway.
  std::vector<EventKind> kinds;
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    parser.feed(std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
    for (Event e = parser.next(); e.kind != EventKind::NeedMore; e = parser.next()) {
      kinds.push_back(e.kind);
    }
  }
  return kinds;
}

// A fragmented binary message of `fragments` frames of `each` bytes; `fin` on the last one.
Bytes fragmented(std::size_t fragments, std::size_t each, bool fin) {
  const std::string part(each, 'x');
  Bytes out;
  for (std::size_t i = 0; i < fragments; ++i) {
    // The first fragment names the type, 0x02 for binary, and the later ones are continuations
    // with opcode 0.
    const std::uint8_t op = i == 0 ? 0x02 : 0x00;
    const bool last = fin && i + 1 == fragments;
    // FIN goes on the last fragment, and only if asked for, so a single final fragment is 0x82.
    // With fin false the message stays open for good.
    const Bytes f = frame(static_cast<std::uint8_t>(op | (last ? 0x80 : 0)), part);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(WsFrameParser, AHugeMessageDoesNotKeepItsBufferSmallOnesReuseIt) {
  struct Case {
    const char* label;
    Bytes stream;
    EventKind last;    // the final event of the stream
    bool buffer_kept;  // the assembly buffer survives for the next message
  };
  constexpr std::size_t kFragment = 60'000;
  // The first message totals 3,000 bytes and the second 35 * 60,000 = 2,100,000. For the endless
  // one, 16,777,216 / 60,000 gives 279, so 281 fragments are sent. 279 of them make 16,740,000
  // bytes and still fit; the 280th would bring the total to 16,800,000 and must fail.
  const Case cases[] = {
      {"small fragmented message", fragmented(3, 1000, true), EventKind::Binary, true},
      {"2 MB fragmented message", fragmented(35, kFragment, true), EventKind::Binary, false},
      // Never finished: fails when the total would pass the 16 MiB limit.
      {"endless fragmented message", fragmented(16 * 1024 * 1024 / kFragment + 2, kFragment, false),
       EventKind::Error, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parser parser;
    const auto kinds = feed_in_chunks(parser, c.stream);
    // Protects the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), c.last);
    if (c.last == EventKind::Binary) {
      EXPECT_EQ(parser.next().kind, EventKind::NeedMore);  // the message is released here
    }
    if (c.buffer_kept) {
      // A small buffer has to keep its memory, so that the next fragmented message needs no new
      // allocation.
      EXPECT_GT(parser.assembly_capacity(), 0u);
      EXPECT_FALSE(parser.take_large_release());
    } else {
      // Capacity and not size is checked: the memory itself must be given back, not just emptied.
      EXPECT_EQ(parser.assembly_capacity(), 0u);
      // Asking also clears the report, so a caller that acts on it does so once per release.
      EXPECT_TRUE(parser.take_large_release());
      EXPECT_FALSE(parser.take_large_release());  // reported once
    }
  }
}

// Reads one masked client frame: opcode, FIN, the length field's size, key and unmasked payload.
struct ClientFrame {
  std::uint8_t b0 = 0;
  // Where the payload starts, so it includes the four key bytes: 6, 8 or 14 depending on the
  // length class.
  std::size_t header = 0;
  MaskKey key{};
  std::string payload;
};

ClientFrame read_client_frame(const Bytes& bytes) {
  ClientFrame f;
  // at() throws on a frame that is too short, which fails the test instead of reading past the
  // end.
  f.b0 = bytes.at(0);
  EXPECT_TRUE(bytes.at(1) & 0x80) << "client frames are masked";
  // The top bit is the mask flag. What is left is the length itself, or 126 or 127 as a marker for
  // a longer field.
  std::uint64_t len = bytes.at(1) & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = (bytes.at(2) << 8) | bytes.at(3);
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | bytes.at(i);
    at = 10;
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, f.key.begin());
  at += 4;
  f.header = at;
  // The buffer must hold exactly one frame. Callers that reuse it therefore clear it first, since
  // the encoder appends.
  EXPECT_EQ(bytes.size(), at + len);
  Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  // Masking is an XOR with the key, so applying the same key again restores the payload.
  apply_mask(payload, f.key);
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

// A key source that counts: 01 02 03 04, then 02 03 04 05, ...
MaskKeySource counting_keys() {
  // The counter lives inside the returned function and moves on with each call. Every source made
  // here starts again at 1, so a test can predict the first key byte of each frame.
  return [n = std::uint8_t{0}]() mutable {
    ++n;
    return MaskKey{n, static_cast<std::uint8_t>(n + 1), static_cast<std::uint8_t>(n + 2),
                   static_cast<std::uint8_t>(n + 3)};
  };
}

TEST(WsFrameEncoder, MasksHelloLikeTheRfcExample) {
  Encoder encoder([] { return MaskKey{0x37, 0xFA, 0x21, 0x3D}; });
  Bytes out;
  encoder.text(out, "Hello");
  // 0x85 is the mask bit plus length 5. The key repeats every four bytes: 'H' is 0x48 ^ 0x37 =
  // 0x7F, and the fifth letter, 'o', meets the first key byte again: 0x6F ^ 0x37 = 0x58.
  EXPECT_EQ(out, (Bytes{0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}));
}

TEST(WsFrameEncoder, TextRoundTripsInEveryLengthClass) {
  Encoder encoder(counting_keys());
  std::uint8_t expected_key = 1;
  // 125, 126, 65535 and 65536 are the borders of the length classes. 7, 8 and 9 lie around eight
  // bytes, where masking by whole words would hand over to single bytes.
  for (const std::size_t n : {0, 1, 7, 8, 9, 125, 126, 65535, 65536, 70001}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // A repeating alphabet, unlike a run of one letter, shows a payload that has been shifted or
    // masked out of step.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    Bytes out;
    encoder.text(out, payload);
    // The size function must agree with what is written, key included: 0 bytes of text make 6, 126
    // make 134 and 65536 make 65550.
    EXPECT_EQ(out.size(), encoded_size(n));
    const ClientFrame f = read_client_frame(out);
    EXPECT_EQ(f.b0, 0x81);
    // Two bytes plus the key, with two more for a 16-bit length or eight more for a 64-bit one.
    EXPECT_EQ(f.header, n <= 125 ? 6u : n <= 0xFFFF ? 8u : 14u);
    EXPECT_EQ(f.key[0], expected_key++) << "a fresh key for every frame";
    EXPECT_EQ(f.payload, payload);
  }
}

TEST(WsFrameEncoder, PongEchoesThePingAndCloseCarriesCodeAndReason) {
  Encoder encoder(counting_keys());
  const std::string ping_payload = "are you there";
  Bytes out;
  encoder.pong(out, std::span(reinterpret_cast<const std::uint8_t*>(ping_payload.data()),
                              ping_payload.size()));
  ClientFrame f = read_client_frame(out);
  EXPECT_EQ(f.b0, 0x8A);
  EXPECT_EQ(f.payload, ping_payload);

  // The encoder appends to out, so the last frame has to go before the next one is read back.
  out.clear();
  encoder.close(out, 1000, "bye");
  f = read_client_frame(out);
  EXPECT_EQ(f.b0, 0x88);
  EXPECT_EQ(f.payload, close_payload(1000, "bye"));

  // A reason past 123 bytes is cut before the code point that would not fit.
  out.clear();
  // A control payload holds 125 bytes and the code takes two, which leaves 123 for the reason.
  // This one has 122 + 3 = 125. A plain cut at 123 would leave the lone byte E2, which is not
  // valid UTF-8, so the whole character must go.
  encoder.close(out, 1002, std::string(122, 'r') + "\xE2\x82\xAC");
  EXPECT_EQ(read_client_frame(out).payload, close_payload(1002, std::string(122, 'r')));

  // "No status" goes out as a close frame without a payload.
  out.clear();
  // This mirrors the parser, which reports a close without a payload as kCloseNoStatus. The reason
  // is dropped too, because it can't be sent without a code in front of it.
  encoder.close(out, kCloseNoStatus, "ignored");
  EXPECT_EQ(read_client_frame(out).payload, "");
}

TEST(WsFrameEncoder, AppendsWithoutReallocatingWhenTheBufferHasRoom) {
  Encoder encoder(counting_keys());
  Bytes out;
  out.reserve(256);
  // Taken after the reserve, so a change of this pointer can only come from the encoder.
  const std::uint8_t* before = out.data();
  encoder.text(out, "one");
  encoder.text(out, std::string(126, 'x'));
  encoder.close(out, 1000, "");
  EXPECT_EQ(out.data(), before);
  // 9 + 134 + 8 = 151 bytes, well inside the 256 reserved. The close counts as two bytes of
  // payload because its reason is empty and only the code is sent.
  EXPECT_EQ(out.size(), encoded_size(3) + encoded_size(126) + encoded_size(2));
}

TEST(WsFrameEncoder, MaskingFromAnOffsetMatchesMaskingTheWhole) {
  const MaskKey key{0xA1, 0xB2, 0xC3, 0xD4};
  // 37 is not a multiple of four, so the last key cycle is cut short as well.
  Bytes whole(37);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7);
  // Copied before the masking below, so that both buffers start from the same plain bytes.
  Bytes parts = whole;
  apply_mask(whole, key);
  apply_mask(std::span(parts).first(11), key);
  // Eleven bytes end in the middle of a key cycle: 11 % 4 is 3, so the second part must go on with
  // 0xD4. Without the offset it would start over at 0xA1, and everything after the cut would
  // differ.
  apply_mask(std::span(parts).subspan(11), key, 11);
  EXPECT_EQ(parts, whole);
}

}  // namespace
}  // namespace depthscope::ws_frame
