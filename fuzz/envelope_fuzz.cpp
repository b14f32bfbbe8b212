// libFuzzer target for the relay envelope decoder: any input must decode or fail with a text,
// never crash or read out of bounds; whatever decodes must survive an encode/decode round trip
// byte for byte. Bytes after the envelope's map are ignored by the decoder. (What follows the
// decoder on a connection, the sequence check and the dispatch, is feed_dispatch_fuzz.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/wire/l2_codec.hpp"
#include "relay/wire/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace depthscope;
  const std::span<const std::uint8_t> input(data, size);

  // The reader alone: skipping one value either succeeds or reports an error.
  wire::Reader reader(input);
  if (reader.skip() == wire::ReadError::None && reader.position() > size) std::abort();

  const auto decoded = l2_types::decode_envelope(input);
  if (!decoded) {
    if (decoded.error().empty()) std::abort();  // every failure names its cause
    return 0;
  }
  for (auto form : {l2_types::EntryForm::Map, l2_types::EntryForm::Array}) {
    const auto bytes = l2_types::encode_envelope(*decoded, form);
    const auto again = l2_types::decode_envelope(bytes);
    if (!again) std::abort();
    if (l2_types::encode_envelope(*again, form) != bytes) std::abort();
  }
  return 0;
}
