// The JSON dump of a recording: one line of JSON per record (the --dump output).
#pragma once

#include <string>

#include "replay/record_codec.hpp"

namespace depthscope::replay {

// Appends one record as one line of JSON: {"t":<ns>,"time":"<UTC text>","kind":"<kind>",
// <fields>}\n with the fields named as in the file, except a trade's own "time", which becomes
// "trade_time" ("time" is the receive time). Strings are always valid JSON: control characters
// are escaped and bytes that are not UTF-8 become U+FFFD. A company record with nothing known
// has no fields; floats that are not finite are written as null.
void append_json_line(const Record& record, std::string& out);

}  // namespace depthscope::replay
