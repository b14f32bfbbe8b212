// Building blocks for hand-made MessagePack inputs in the wire tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "relay/wire/msgpack.hpp"

namespace depthscope::wire::testing {

// Writes one value.
using Value = std::function<void(Writer&)>;

// The closure owns its text, so a Value can be stored, copied into a map or array and run after
// the caller's string is gone.
inline Value str(std::string v) {
  return [v = std::move(v)](Writer& w) { w.write_str(v); };
}
inline Value i64(std::int64_t v) {
  return [v](Writer& w) { w.write_int(v); };
}
// Needed for numbers above INT64_MAX, which i64() cannot take.
inline Value u64(std::uint64_t v) {
  return [v](Writer& w) { w.write_uint(v); };
}
inline Value f64(double v) {
  return [v](Writer& w) { w.write_double(v); };
}
inline Value f32(float v) {
  return [v](Writer& w) { w.write_float(v); };
}
inline Value nil() {
  return [](Writer& w) { w.write_nil(); };
}
// Inserts the bytes as they are, with no header, so a test can place a malformed or cut-off value
// anywhere in a message.
inline Value raw(std::vector<std::uint8_t> bytes) {
  return [b = std::move(bytes)](Writer& w) { w.write_raw(b); };
}
// The header counts the items, so a raw() item must encode exactly one value for the array to be
// well formed.
inline Value array(std::vector<Value> items) {
  return [items = std::move(items)](Writer& w) {
    w.write_array_header(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items) item(w);
  };
}

// A map as an ordered list of (key, value) pairs; keys may repeat.
using Fields = std::vector<std::pair<std::string, Value>>;

// The header counts pairs, not keys plus values: two fields give a count of 2 and four values.
inline Value map(Fields fields) {
  return [fields = std::move(fields)](Writer& w) {
    w.write_map_header(static_cast<std::uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) {
      w.write_str(key);
      value(w);
    }
  };
}

inline std::vector<std::uint8_t> encode(const Value& value) {
  Writer w;
  value(w);
  return w.take();
}

}  // namespace depthscope::wire::testing
