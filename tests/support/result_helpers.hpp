// Taking apart a core::Result in a test: the value where the test expects one, the failure's
// text where it expects a failure.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace depthscope::testing {

// The value of `r`; a failure ends the test as an exception with its text, as a call that
// threw would have.
template <typename T, typename E>
T value_or_throw(core::Result<T, E>&& r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

// The failure's text of `r`; "" when it holds a value.
template <typename T, typename E>
std::string error_of(const core::Result<T, E>& r) {
  return r ? std::string() : r.error();
}

// The failure's text, or "<no failure>" when `r` holds a value: for an assertion on the text of
// an expected failure, so that a value that arrived instead shows as such.
template <typename T, typename E>
std::string failure_text(const core::Result<T, E>& r) {
  return r ? std::string("<no failure>") : r.error();
}

}  // namespace depthscope::testing
