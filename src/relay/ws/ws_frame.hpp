// RFC 6455 framing for the client side of a WebSocket connection, as plain code: a parser of
// server-to-client frames fed in arbitrary chunks, and an encoder of masked client-to-server
// frames. No I/O here, so a transport can read the socket in large slabs and take every whole
// frame already in its buffer per wake-up.
//
// Thread rules: a Parser or an Encoder is used from one thread at a time; the free functions are
// reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace depthscope::ws_frame {

// Frame opcodes (RFC 6455 section 5.2); every other value is a protocol error.
enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes this module produces or treats specially.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // a close frame without a code
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// Largest message the parser assembles unless told otherwise (the transport's own limit).
inline constexpr std::size_t kDefaultMaxMessageBytes = 16 * 1024 * 1024;
// Largest assembly buffer the parser keeps between messages (see Parser::assembly_capacity).
inline constexpr std::size_t kKeptMessageBytes = 1024 * 1024;
// Largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;
// Longest frame header: 2 bytes, a 64-bit length, a masking key.
inline constexpr std::size_t kMaxHeaderBytes = 14;

// True for a close code a peer may send: 1000-1003, 1007-1014 and 3000-4999.
bool valid_close_code(std::uint16_t code) noexcept;

// Incremental UTF-8 check (no overlong forms, surrogates or values past U+10FFFF) over input
// that may split a code point anywhere.
class Utf8Validator {
 public:
  // Checks the next bytes; false as soon as they cannot be part of well-formed UTF-8.
  bool feed(std::span<const std::uint8_t> bytes) noexcept;
  // True when the bytes so far end on a code point boundary.
  bool complete() const noexcept { return need_ == 0; }
  void reset() noexcept { need_ = 0; }

 private:
  std::uint8_t need_ = 0;   // continuation bytes still expected
  std::uint8_t lo_ = 0x80;  // allowed range of the next continuation byte
  std::uint8_t hi_ = 0xBF;
};

enum class EventKind : std::uint8_t {
  NeedMore,  // every byte fed so far is used up; feed the next chunk
  Text,      // a complete text message (valid UTF-8)
  Binary,    // a complete binary message
  Ping,
  Pong,
  Close,  // the server's close frame; the parser reads nothing after it
  Error,  // the stream broke the protocol or a limit; the parser reads nothing after it
};

// One thing the parser found. `payload` and `text` point into the caller's chunk or into the
// parser's own buffers and stay valid until the next call to Parser::next() or Parser::feed().
struct Event {
  EventKind kind = EventKind::NeedMore;
  std::span<const std::uint8_t> payload;  // Text, Binary, Ping, Pong
  std::uint16_t code = 0;                 // Close: the server's code (kCloseNoStatus without one);
                                          // Error: the code to close the connection with
  std::string_view text;                  // Close: the reason; Error: what went wrong (a constant)

  std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// Parser of server-to-client frames. Feed a chunk, then call next() until it returns NeedMore;
// after that the chunk is no longer referenced (a partial header is copied, a partial payload is
// assembled inside) and the caller may reuse its memory. A message that arrives whole in one
// unfragmented frame is returned as a span into the chunk, without copying; fragmented messages
// and frames split over chunks are assembled in a buffer that is reused from one message to the
// next, so steady state does not allocate.
//
// Errors (1002 protocol, 1007 invalid UTF-8 in text or close reason, 1009 message over the limit,
// detected from the frame header before anything is buffered) end the stream: the parser then
// returns NeedMore forever, as it does after a Close.
class Parser {
 public:
  explicit Parser(std::size_t max_message_bytes = kDefaultMaxMessageBytes) noexcept
      : max_message_(max_message_bytes) {}

  // Hands the parser the next chunk. The previous chunk must be used up (next() returned
  // NeedMore); `bytes` must stay valid until next() returns NeedMore again.
  void feed(std::span<const std::uint8_t> bytes) noexcept {
    in_ = bytes.data();
    in_left_ = bytes.size();
  }

  // The next event from the bytes fed so far. May throw std::bad_alloc while assembling.
  Event next();

  // True after a Close or an Error event.
  bool finished() const noexcept { return stage_ == Stage::Finished; }

  // Bytes held by the buffer that assembles fragmented messages. Up to kKeptMessageBytes it is
  // kept from one message to the next; a larger buffer is given back once its message has been
  // handed out or has failed, so one huge message does not stay resident for the connection.
  std::size_t assembly_capacity() const noexcept { return message_.capacity(); }

  // True once after the parser gave a buffer larger than kKeptMessageBytes back to the
  // allocator (the transport then asks the allocator to return the memory to the system).
  bool take_large_release() noexcept { return std::exchange(large_released_, false); }

 private:
  enum class Stage : std::uint8_t { Header, Payload, Finished };

  Event fail(std::uint16_t code, std::string_view why) noexcept;
  // Empties the assembly buffer, giving its memory back when it grew past kKeptMessageBytes.
  void drop_message() noexcept;
  // Checks the two fixed header bytes; an Error event when they break the protocol.
  bool check_prefix(std::uint8_t b0, std::uint8_t b1, Event& error) noexcept;
  // Decodes a complete header (its size known from the prefix).
  bool decode_header(const std::uint8_t* h, Event& error) noexcept;
  Event control_event(std::span<const std::uint8_t> payload) noexcept;
  void consume(std::size_t n) noexcept {
    in_ += n;
    in_left_ -= n;
  }

  std::size_t max_message_;
  const std::uint8_t* in_ = nullptr;
  std::size_t in_left_ = 0;
  Stage stage_ = Stage::Header;

  // A header split over chunks.
  std::array<std::uint8_t, kMaxHeaderBytes> header_{};
  std::size_t header_have_ = 0;

  // The frame being read.
  Opcode op_ = Opcode::Continuation;
  bool fin_ = false;
  std::uint64_t frame_len_ = 0;
  std::uint64_t remaining_ = 0;

  // A control frame's payload split over chunks.
  std::array<std::uint8_t, kMaxControlPayload> control_{};
  std::size_t control_have_ = 0;

  // The data message being assembled.
  bool in_message_ = false;
  Opcode message_op_ = Opcode::Binary;
  Utf8Validator utf8_;
  std::vector<std::uint8_t> message_;
  bool release_message_ = false;  // message_ was handed out; clear it on the next call
  bool large_released_ = false;   // see take_large_release()
};

// A 4-byte masking key.
using MaskKey = std::array<std::uint8_t, 4>;
// Where an Encoder takes a fresh key for every frame (a random source in production, a fixed
// sequence in tests).
using MaskKeySource = std::function<MaskKey()>;

// Size of one client frame carrying `payload_len` bytes.
constexpr std::size_t encoded_size(std::size_t payload_len) noexcept {
  return payload_len + 6 + (payload_len > 125 ? 2 : 0) + (payload_len > 0xFFFF ? 6 : 0);
}

// XORs `bytes` with the key, starting at key byte `offset % 4` (masking and unmasking are the
// same operation).
void apply_mask(std::span<std::uint8_t> bytes, MaskKey key, std::size_t offset = 0) noexcept;

// Appends one masked frame with FIN set to `out`; allocates only when `out` lacks the capacity.
void append_frame(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload,
                  MaskKey key);

// Client frames for what the transport sends, each masked with the next key of the source.
class Encoder {
 public:
  explicit Encoder(MaskKeySource keys) : keys_(std::move(keys)) {}

  void text(std::vector<std::uint8_t>& out, std::string_view text);
  // Echoes a ping's payload (cut to 125 bytes, the most a control frame carries).
  void pong(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> ping_payload);
  // A close frame with `code` and `reason` (cut to 123 bytes on a UTF-8 boundary); for
  // kCloseNoStatus or any other code that may not be sent, a close frame without a payload.
  void close(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view reason);

 private:
  MaskKeySource keys_;
};

}  // namespace depthscope::ws_frame
