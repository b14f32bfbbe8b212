/*
 * Turns running percentage totals into cell boundaries, so each segment starts where the previous
 * one ended and keeps the area's full other dimension.
 */
#include "tui/widgets/layout.hpp"

#include <algorithm>

namespace depthscope::tui {

void split_into(Rect area, Direction dir, std::span<const std::uint16_t> percents,
                std::span<Rect> out) {
  const std::uint32_t length = dir == Direction::Horizontal ? area.width : area.height;
  std::size_t k = 0;
  std::uint32_t cumulative = 0;  // percent
  std::uint32_t start = 0;       // cells
  for (const std::uint16_t p : percents) {
    if (k >= out.size()) return;
    cumulative += p;
    // Doubling before dividing by 200 rounds half up in integers: 7 cells at 50 percent give (700
    // + 100) / 200 = 4. Segments starting past 100 percent come out empty.
    const std::uint32_t end =
        std::min<std::uint32_t>(length, (length * cumulative * 2 + 100) / 200);
    const auto offset = static_cast<std::uint16_t>(start);
    const auto size = static_cast<std::uint16_t>(end > start ? end - start : 0);
    if (dir == Direction::Horizontal) {
      out[k++] = Rect{static_cast<std::uint16_t>(area.x + offset), area.y, size, area.height};
    } else {
      out[k++] = Rect{area.x, static_cast<std::uint16_t>(area.y + offset), area.width, size};
    }
    start = std::max(start, end);
  }
}

}  // namespace depthscope::tui
