/*
 * Parses the WebSocket frames a server sends, from input that may be cut at any byte, and builds
 * the masked frames a client sends back. Parser::next() alternates between a header stage and a
 * payload stage, keeping partial headers, control payloads and fragmented messages in members
 * between calls. Payloads that lie whole in the current chunk are returned in place; the others
 * are views of the parser's own buffers. A protocol error or a close frame moves the parser to its
 * finished stage, after which it yields only empty events. Encoder appends complete frames to the
 * caller's buffer.
 */
#include "relay/ws/ws_frame.hpp"

#include <algorithm>
#include <cstring>

namespace depthscope::ws_frame {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLenBits = 0x7F;
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

bool is_control(Opcode op) noexcept { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Rejects the reserved ranges 0x3-0x7 and 0xB-0xF.
bool known_opcode(std::uint8_t op) noexcept { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Header size implied by the two fixed bytes (a masking key counts, though a server frame
// carrying one is rejected before it matters).
std::size_t header_size(std::uint8_t b1) noexcept {
  const std::uint8_t len7 = b1 & kLenBits;
  // A 7-bit length of 126 announces two more length bytes and 127 announces eight, so an unmasked
  // header takes 2, 4 or 10 bytes.
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & kMaskBit) ? 4 : 0);
}

std::uint16_t load_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Applied to received and outgoing codes alike. 1005 and 1006 fall in the gap because they are
// only reported locally and must not appear in a frame.
bool valid_close_code(std::uint16_t code) noexcept {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// need_, lo_ and hi_ survive between calls, so a code point may be split over chunks: E2 82
// returns true with need_ at 1, and AC in the next call finishes it. True therefore means "no
// error so far"; callers also check complete() at the end of the text.
bool Utf8Validator::feed(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    if (need_ == 0) {
      // ASCII runs, eight bytes at a time.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // One set top bit means a non-ASCII byte somewhere in the word; p stays put and the bytes
        // are then taken singly.
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
      const std::uint8_t b = *p++;
      if (b < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      // C0 and C1 are left out because they could only start overlong forms; they end in the final
      // branch with stray continuation bytes and F5-FF.
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // overlong
        if (b == 0xED) hi_ = 0x9F;  // surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;  // overlong
        if (b == 0xF4) hi_ = 0x8F;  // past U+10FFFF
      } else {
        return false;
      }
    } else {
      const std::uint8_t b = *p++;
      if (b < lo_ || b > hi_) return false;
      --need_;
      // Only the first continuation byte has a narrowed range: E0 needs A0-BF next, but the third
      // byte may again be 80-BF.
      lo_ = 0x80;
      hi_ = 0xBF;
    }
  }
  return true;
}

void Parser::drop_message() noexcept {
  if (message_.capacity() > kKeptMessageBytes) {
    // clear() would keep the capacity, so a large buffer is swapped with an empty temporary to
    // give its memory back.
    std::vector<std::uint8_t>().swap(message_);
    large_released_ = true;
  } else {
    message_.clear();
  }
}

// Ends parsing for good and discards the partial message. The event keeps only a view of `why`, so
// the text must outlive it; the callers here pass string literals.
Event Parser::fail(std::uint16_t code, std::string_view why) noexcept {
  stage_ = Stage::Finished;
  in_message_ = false;
  release_message_ = false;
  drop_message();
  Event e;
  e.kind = EventKind::Error;
  e.code = code;
  e.text = why;
  return e;
}

// Needs just the two fixed bytes and changes the parser only on failure, so next() can run it on
// an incomplete header and decode_header() can repeat it.
bool Parser::check_prefix(std::uint8_t b0, std::uint8_t b1, Event& error) noexcept {
  if (b0 & kRsv) {
    error = fail(kCloseProtocolError, "reserved bits set");
    return false;
  }
  const std::uint8_t op = b0 & kOpcodeBits;
  if (!known_opcode(op)) {
    error = fail(kCloseProtocolError, "unknown opcode");
    return false;
  }
  if (b1 & kMaskBit) {
    error = fail(kCloseProtocolError, "masked frame from the server");
    return false;
  }
  if (is_control(static_cast<Opcode>(op))) {
    if (!(b0 & kFin)) {
      error = fail(kCloseProtocolError, "fragmented control frame");
      return false;
    }
    // The values 126 and 127 are over the limit too, so a control frame cannot use an extended
    // length.
    if ((b1 & kLenBits) > kMaxControlPayload) {
      error = fail(kCloseProtocolError, "control frame too long");
      return false;
    }
  } else if (op == 0 && !in_message_) {
    error = fail(kCloseProtocolError, "continuation frame without a message");
    return false;
  } else if (op != 0 && in_message_) {
    error = fail(kCloseProtocolError, "new message inside a fragmented message");
    return false;
  }
  return true;
}

// `h` must point to a complete header, extended length included, since the length bytes are read
// without a bounds check.
bool Parser::decode_header(const std::uint8_t* h, Event& error) noexcept {
  if (!check_prefix(h[0], h[1], error)) return false;
  const std::uint8_t len7 = h[1] & kLenBits;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = load_be16(h + 2);
    // For example, 126 followed by 00 7D encodes 125, which fits the 7-bit field and is refused.
    if (len < 126) {
      error = fail(kCloseProtocolError, "length not in its shortest form");
      return false;
    }
  } else if (len7 == 127) {
    len = load_be64(h + 2);
    if (len >> 63) {
      error = fail(kCloseProtocolError, "length with the top bit set");
      return false;
    }
    if (len <= 0xFFFF) {
      error = fail(kCloseProtocolError, "length not in its shortest form");
      return false;
    }
  }
  op_ = static_cast<Opcode>(h[0] & kOpcodeBits);
  fin_ = (h[0] & kFin) != 0;
  frame_len_ = len;
  remaining_ = len;
  if (is_control(op_)) {
    control_have_ = 0;
    return true;
  }
  // message_ holds the fragments so far (empty for a new message), never more than the limit.
  if (len > max_message_ - message_.size()) {
    // Decided from the announced length, before any of this frame's payload is stored: with a
    // limit of 10 and 6 bytes gathered, a frame of 5 fails because only 4 are left.
    error = fail(kCloseMessageTooBig, "message too big");
    return false;
  }
  // A continuation keeps the type and UTF-8 state of the first fragment, since a code point may
  // straddle two fragments.
  if (op_ != Opcode::Continuation) {
    in_message_ = true;
    message_op_ = op_;
    utf8_.reset();
  }
  return true;
}

Event Parser::control_event(std::span<const std::uint8_t> payload) noexcept {
  Event e;
  e.payload = payload;
  switch (op_) {
    case Opcode::Ping:
      e.kind = EventKind::Ping;
      return e;
    case Opcode::Pong:
      e.kind = EventKind::Pong;
      return e;
    default:
      break;
  }
  // Close: an optional code and a UTF-8 reason.
  e.payload = {};
  if (payload.size() == 1) return fail(kCloseProtocolError, "one-byte close payload");
  e.kind = EventKind::Close;
  // Stands when the payload is empty; otherwise the code is read from the first two bytes, so 03
  // E8 gives 1000.
  e.code = kCloseNoStatus;
  if (payload.size() >= 2) {
    e.code = load_be16(payload.data());
    if (!valid_close_code(e.code)) return fail(kCloseProtocolError, "invalid close code");
    const auto reason = payload.subspan(2);
    Utf8Validator v;
    if (!v.feed(reason) || !v.complete()) {
      return fail(kCloseInvalidPayload, "invalid UTF-8 in the close reason");
    }
    // A view into the payload, so the reason lives no longer than the chunk or control_ buffer
    // behind it.
    e.text = {reinterpret_cast<const char*>(reason.data()), reason.size()};
  }
  stage_ = Stage::Finished;
  return e;
}

// Returns at most one event per call. An empty event means that the chunk is used up or the parser
// has finished; a frame cut short resumes at the same stage on a later call.
Event Parser::next() {
  // The previous event's payload was a view of message_, so the buffer could not be dropped until
  // the caller came back.
  if (release_message_) {
    drop_message();
    release_message_ = false;
  }
  for (;;) {
    if (stage_ == Stage::Finished) return {};
    if (stage_ == Stage::Header) {
      const std::uint8_t* h = nullptr;
      Event error;
      // The test for two bytes must come before in_[1] is read.
      if (header_have_ == 0 && in_left_ >= 2 && in_left_ >= header_size(in_[1])) {
        h = in_;
        consume(header_size(in_[1]));
      } else {
        // A header split over chunks: collect it, checking the fixed bytes as soon as they are
        // here so that an error does not wait for the rest of the header.
        while (header_have_ < 2 && in_left_ > 0) {
          header_[header_have_++] = *in_;
          consume(1);
        }
        if (header_have_ < 2) return {};
        // Also rules out the mask bit before the size is computed, so at most 10 header bytes are
        // ever collected.
        if (!check_prefix(header_[0], header_[1], error)) return error;
        const std::size_t need = header_size(header_[1]);
        // header_have_ is below `need` here, so the subtraction cannot wrap: with 3 of 4 bytes
        // held, one more is taken.
        const std::size_t take = std::min(need - header_have_, in_left_);
        if (take > 0) std::memcpy(header_.data() + header_have_, in_, take);
        header_have_ += take;
        consume(take);
        if (header_have_ < need) return {};
        h = header_.data();
        header_have_ = 0;
      }
      if (!decode_header(h, error)) return error;
      stage_ = Stage::Payload;
    }

    // Payload.
    if (is_control(op_)) {
      std::span<const std::uint8_t> payload;
      if (control_have_ == 0 && in_left_ >= remaining_) {
        payload = {in_, static_cast<std::size_t>(remaining_)};
        consume(static_cast<std::size_t>(remaining_));
      } else {
        const std::size_t take = std::min(static_cast<std::size_t>(remaining_), in_left_);
        if (take > 0) std::memcpy(control_.data() + control_have_, in_, take);
        control_have_ += take;
        remaining_ -= take;
        consume(take);
        if (remaining_ > 0) return {};
        payload = {control_.data(), control_have_};
      }
      remaining_ = 0;
      // Set before control_event(), which overrides it with Finished for a close or an error.
      // in_message_ and message_ are untouched, so a ping between two fragments does not disturb
      // the message.
      stage_ = Stage::Header;
      return control_event(payload);
    }

    // Taken from the message, not the frame, because a continuation's own opcode does not tell
    // text from binary.
    const bool text = message_op_ == Opcode::Text;
    // remaining_ equal to frame_len_ means that no payload byte has been buffered yet; otherwise
    // the chunk would hold only the tail of the message.
    if (op_ != Opcode::Continuation && fin_ && remaining_ == frame_len_ && in_left_ >= remaining_) {
      // A whole unfragmented message in the chunk: hand it out in place.
      const std::span<const std::uint8_t> payload{in_, static_cast<std::size_t>(remaining_)};
      consume(payload.size());
      remaining_ = 0;
      stage_ = Stage::Header;
      in_message_ = false;
      if (text) {
        Utf8Validator v;
        if (!v.feed(payload) || !v.complete()) {
          return fail(kCloseInvalidPayload, "invalid UTF-8 in a text message");
        }
      }
      Event e;
      e.kind = text ? EventKind::Text : EventKind::Binary;
      e.payload = payload;
      return e;
    }

    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in_left_));
    const std::span<const std::uint8_t> part{in_, take};
    // Checked part by part, so bad text fails without waiting for the rest of the message.
    if (text && !utf8_.feed(part)) {
      return fail(kCloseInvalidPayload, "invalid UTF-8 in a text message");
    }
    message_.insert(message_.end(), part.begin(), part.end());
    consume(take);
    remaining_ -= take;
    if (remaining_ > 0) return {};
    stage_ = Stage::Header;
    // More fragments follow: message_ keeps what it has and the loop looks for the next header in
    // the same chunk.
    if (!fin_) continue;
    if (text && !utf8_.complete()) {
      return fail(kCloseInvalidPayload, "invalid UTF-8 in a text message");
    }
    in_message_ = false;
    release_message_ = true;
    Event e;
    e.kind = text ? EventKind::Text : EventKind::Binary;
    e.payload = message_;
    return e;
  }
}

// XOR is its own inverse, so a second call with the same key and offset restores the bytes. With
// offset 5, byte 0 takes key[1].
void apply_mask(std::span<std::uint8_t> bytes, MaskKey key, std::size_t offset) noexcept {
  // Rotate the key so that byte 0 of `bytes` takes key[offset % 4], then mask eight bytes at a
  // time with the key repeated twice.
  std::array<std::uint8_t, 8> k8{};
  for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(offset + i) % 4];
  std::uint64_t k;
  std::memcpy(&k, k8.data(), 8);
  std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= k;
    std::memcpy(p, &w, 8);
    p += 8;
    n -= 8;
  }
  // Whole words advance by 8, a multiple of the key length, so the tail starts again at k8[0].
  for (std::size_t i = 0; i < n; ++i) p[i] ^= k8[i];
}

// Appends one final, masked frame. `payload` must not point into `out`, because the resize may
// move its storage. A 300-byte text starts 81 FE 01 2C, followed by the key and the masked bytes.
void append_frame(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload,
                  MaskKey key) {
  const std::size_t start = out.size();
  const std::size_t n = payload.size();
  out.resize(start + encoded_size(n));
  std::uint8_t* p = out.data() + start;
  *p++ = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(op));
  if (n <= 125) {
    *p++ = static_cast<std::uint8_t>(kMaskBit | n);
  } else if (n <= 0xFFFF) {
    *p++ = kMaskBit | 126;
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  } else {
    *p++ = kMaskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      *p++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift);
    }
  }
  std::memcpy(p, key.data(), 4);
  p += 4;
  if (n > 0) std::memcpy(p, payload.data(), n);
  // Masks the copy in `out`, leaving the caller's payload unchanged.
  apply_mask({p, n}, key);
}

void Encoder::text(std::vector<std::uint8_t>& out, std::string_view text) {
  append_frame(out, Opcode::Text, as_bytes(text), keys_());
}

// A longer payload is cut to the control frame limit.
void Encoder::pong(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> ping_payload) {
  append_frame(out, Opcode::Pong,
               ping_payload.first(std::min(ping_payload.size(), kMaxControlPayload)), keys_());
}

// A code that may not be sent yields a close frame with an empty payload, and the reason is
// dropped with it.
void Encoder::close(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view reason) {
  if (!valid_close_code(code)) {
    append_frame(out, Opcode::Close, {}, keys_());
    return;
  }
  if (reason.size() > kMaxCloseReason) {
    // Cut before a continuation byte would split a code point.
    std::size_t cut = kMaxCloseReason;
    while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::array<std::uint8_t, kMaxControlPayload> payload{};
  payload[0] = static_cast<std::uint8_t>(code >> 8);
  payload[1] = static_cast<std::uint8_t>(code);
  if (!reason.empty()) std::memcpy(payload.data() + 2, reason.data(), reason.size());
  append_frame(out, Opcode::Close, std::span<const std::uint8_t>(payload.data(), 2 + reason.size()),
               keys_());
}

}  // namespace depthscope::ws_frame
