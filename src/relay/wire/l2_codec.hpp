// MessagePack decoding and encoding of the relay's Level II envelopes (l2_messages.hpp). Pure
// functions over bytes: no I/O, no logging; both relay transports, the relay simulator, the
// fuzz targets and the benchmarks share them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "relay/wire/l2_messages.hpp"

namespace depthscope::l2_types {

// Decodes one envelope from the start of `bytes`; bytes after the envelope's map are ignored.
// On failure the text names the key or variant at fault and why. Pure; allocates only for
// strings longer than the small-string buffer, snapshot rows and error texts.
core::Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> bytes);

// How the encoder writes snapshot entries.
enum class EntryForm : std::uint8_t { Map, Array };

// Encodes an envelope as one map: "seq", "type", then the message's fields in declaration
// order (an absent exchange is left out). For tests, the relay simulator and benchmarks.
std::vector<std::uint8_t> encode_envelope(const L2Envelope& envelope,
                                          EntryForm entries = EntryForm::Map);
// Same, appending to `out` (reuses its capacity).
void encode_envelope(const L2Envelope& envelope, std::vector<std::uint8_t>& out,
                     EntryForm entries = EntryForm::Map);

}  // namespace depthscope::l2_types
