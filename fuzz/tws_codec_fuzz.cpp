// libFuzzer target for the TWS wire codec. The first byte picks the server version the messages
// are read at (one we accept), the second the size of the chunks the rest arrives in. Whatever
// the bytes, the frame reader must hand out only bodies within its limit and stop for good at a
// bad length, and every body must decode or fail with a text, at any chunking; the whole input
// read as one body must too. The whole input also goes through the \uXXXX decoder of text
// fields: valid UTF-8 stays valid, text without a backslash passes unchanged, and decoding
// never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/tws/codec.hpp"
#include "core/utf8.hpp"

namespace {

using namespace depthscope::tws;

// Past the sizes of ordinary messages (a contract details reply runs to a few KiB), small enough
// that bodies at and over the limit are reached with inputs the fuzzer grows.
constexpr std::size_t kFuzzMaxBody = 24 * 1024;

void check_decoded(std::string_view body, int server_version) {
  auto decoded = decode(body, server_version);
  if (!decoded && decoded.error().empty()) std::abort();
  auto reply = decode_version_reply(body);
  if (!reply && reply.error().empty()) std::abort();
}

void check_unescaped(std::string_view text) {
  const std::string out = decode_unicode_escapes(text);
  if (out.size() > text.size()) std::abort();
  if (text.find('\\') == std::string_view::npos && out != text) std::abort();
  if (depthscope::core::utf8::valid(text) && !depthscope::core::utf8::valid(out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int server_version =
      kMinServerVersion + data[0] % (kMaxServerVersion - kMinServerVersion + 1);
  const std::size_t chunk = std::size_t{data[1]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  check_decoded(stream, server_version);
  check_unescaped(stream);

  FrameReader reader(kFuzzMaxBody);
  std::size_t handed_out = 0;
  bool invalid = false;
  for (std::size_t pos = 0; pos < stream.size() && !invalid; pos += chunk) {
    reader.append(stream.substr(pos, chunk));
    for (;;) {
      const FrameReader::Next next = reader.next();
      if (next.status == FrameReader::Status::NeedMore) break;
      if (next.status == FrameReader::Status::Invalid) {
        if (next.declared != 0 && next.declared <= kFuzzMaxBody) std::abort();
        if (reader.buffered() != 0) std::abort();
        invalid = true;
        break;
      }
      if (next.body.empty() || next.body.size() > kFuzzMaxBody) std::abort();
      handed_out += 4 + next.body.size();
      check_decoded(next.body, server_version);
    }
  }
  // Bytes are either handed out as frames, still buffered, or dropped after a bad length.
  if (!invalid && handed_out + reader.buffered() != stream.size()) std::abort();
  return 0;
}
