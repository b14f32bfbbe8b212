// Reading a core::Result in a test: its failure's text whatever it holds, so that an assertion on
// the text of an expected failure reports a value that arrived instead (rather than reading a
// failure that is not there).
#pragma once

#include <string>

#include "core/result.hpp"

namespace depthscope::testing {

// The failure's text, or "<no failure>" when `r` holds a value.
template <typename T>
std::string failure_text(const core::Result<T>& r) {
  return r ? std::string("<no failure>") : r.error();
}

}  // namespace depthscope::testing
