#include "tui/widgets/layout.hpp"

#include <algorithm>

namespace depthscope::tui {

std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<std::uint16_t> percents) {
  const std::uint32_t length = dir == Direction::Horizontal ? area.width : area.height;
  std::vector<Rect> out;
  out.reserve(percents.size());
  std::uint32_t cumulative = 0;  // percent
  std::uint32_t start = 0;       // cells
  for (const std::uint16_t p : percents) {
    cumulative += p;
    const std::uint32_t end =
        std::min<std::uint32_t>(length, (length * cumulative * 2 + 100) / 200);
    const auto offset = static_cast<std::uint16_t>(start);
    const auto size = static_cast<std::uint16_t>(end > start ? end - start : 0);
    if (dir == Direction::Horizontal) {
      out.push_back(Rect{static_cast<std::uint16_t>(area.x + offset), area.y, size, area.height});
    } else {
      out.push_back(Rect{area.x, static_cast<std::uint16_t>(area.y + offset), area.width, size});
    }
    start = std::max(start, end);
  }
  return out;
}

}  // namespace depthscope::tui
