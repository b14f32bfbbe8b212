// libFuzzer target for the parser of server WebSocket frames. The input's first bytes choose the
// message size limit and the sizes of the chunks the rest is fed in. The events must not depend
// on the chunking (the same stream fed at once must give the same events), nothing may follow a
// Close or an Error, messages stay within the limit, control payloads within 125 bytes, text
// and close reasons are valid UTF-8, and Error carries one of the three close codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "relay/ws/ws_frame.hpp"

namespace {

using namespace depthscope;
using ws_frame::EventKind;

struct Seen {
  EventKind kind;
  std::string payload;
  std::uint16_t code;
  std::string text;
  bool operator==(const Seen&) const = default;
};

void check(const ws_frame::Event& e, std::size_t limit) {
  switch (e.kind) {
    case EventKind::Text:
      if (!core::utf8::valid(e.payload_text())) std::abort();
      [[fallthrough]];
    case EventKind::Binary:
      if (e.payload.size() > limit) std::abort();
      break;
    case EventKind::Ping:
    case EventKind::Pong:
      if (e.payload.size() > ws_frame::kMaxControlPayload) std::abort();
      break;
    case EventKind::Close:
      if (!core::utf8::valid(e.text)) std::abort();
      if (e.code != ws_frame::kCloseNoStatus && !ws_frame::valid_close_code(e.code)) std::abort();
      break;
    case EventKind::Error:
      if (e.code != 1002 && e.code != 1007 && e.code != 1009) std::abort();
      break;
    case EventKind::NeedMore:
      break;
  }
}

// Feeds `stream` in chunks of the given sizes (cycled), each from its own copy that is wiped once
// used up, so an event that pointed into an old chunk would show.
std::vector<Seen> run(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> sizes,
                      std::size_t limit) {
  ws_frame::Parser parser(limit);
  std::vector<Seen> seen;
  std::vector<std::uint8_t> chunk;
  bool ended = false;
  std::size_t k = 0;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = stream.size() - at;
    if (!sizes.empty()) n = std::min<std::size_t>(n, sizes[k++ % sizes.size()] + 1u);
    chunk.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                 stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    parser.feed(chunk);
    for (ws_frame::Event e = parser.next(); e.kind != EventKind::NeedMore; e = parser.next()) {
      if (ended) std::abort();
      check(e, limit);
      ended = e.kind == EventKind::Close || e.kind == EventKind::Error;
      if (ended != parser.finished()) std::abort();
      seen.push_back({e.kind, std::string(e.payload_text()), e.code, std::string(e.text)});
    }
    std::fill(chunk.begin(), chunk.end(), 0xEE);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: the limit (64 bytes to 8 KiB, or the default); byte 1: how many chunk sizes follow.
  const std::size_t limit =
      (data[0] & 0x8) ? ws_frame::kDefaultMaxMessageBytes : std::size_t{64} << (data[0] & 0x7);
  const std::size_t n_sizes = std::min<std::size_t>(data[1] & 0x0F, size - 2);
  const std::span<const std::uint8_t> sizes(data + 2, n_sizes);
  const std::span<const std::uint8_t> stream(data + 2 + n_sizes, size - 2 - n_sizes);

  const auto chunked = run(stream, sizes, limit);
  const auto whole = run(stream, {}, limit);
  if (chunked != whole) std::abort();
  return 0;
}
