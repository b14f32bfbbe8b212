// Buffers pre-filled with a marker, so that any cell a widget draws (or fails to draw) shows up
// when whole rows are compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui::testing {

inline constexpr std::string_view kMarker = "·";

inline Buffer marked_buffer(std::uint16_t width, std::uint16_t height) {
  Buffer buf(Rect{0, 0, width, height});
  for (std::uint16_t y = 0; y < height; ++y)
    for (std::uint16_t x = 0; x < width; ++x) buf.at(x, y).symbol = std::string(kMarker);
  return buf;
}

inline std::string markers(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kMarker;
  return s;
}

}  // namespace depthscope::tui::testing
