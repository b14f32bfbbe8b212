// Percentage layout: splits a rectangle into side-by-side or stacked segments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// Horizontal: segments side by side (splits the width); Vertical: stacked (splits the height).
enum class Direction : std::uint8_t { Horizontal, Vertical };

// Splits `area` into one segment per percentage, in order. Segment k ends at
// round-half-up(length * (p0 + ... + pk) / 100), capped at the length, so every cell belongs to
// exactly one segment when the percentages sum to 100 and the rounding remainders never add up:
// width 81 at 65/35 gives 53 and 28, width 7 at 50/50 gives 4 and 3.
// Fills `out` (one segment per percentage) and allocates nothing.
void split_into(Rect area, Direction dir, std::span<const std::uint16_t> percents,
                std::span<Rect> out);

template <std::size_t N>
std::array<Rect, N> split(Rect area, Direction dir, const std::uint16_t (&percents)[N]) {
  std::array<Rect, N> out{};
  split_into(area, dir, percents, out);
  return out;
}

}  // namespace depthscope::tui
