#include "tui/widgets/text.hpp"

#include <algorithm>

#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

std::size_t text_width(std::string_view text) { return unicode::text_width(text); }

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += text_width(s.content);
  return w;
}

void Line::render(Rect area, Buffer& buf) const {
  const Rect clip = area.intersection(buf.area());
  if (clip.empty() || clip.y != area.y) return;
  // Cells left of the buffer are skipped by advancing from the line's true start.
  int x = area.x;
  for (const auto& span : spans) {
    if (x >= area.right()) break;
    const auto room = static_cast<std::uint16_t>(area.right() - x);
    x = buf.set_string(static_cast<std::uint16_t>(x), area.y, span.content, span.style, room);
  }
}

void Paragraph::render(Rect area, Buffer& buf) const {
  const std::size_t rows = std::min<std::size_t>(lines.size(), area.height);
  for (std::size_t i = 0; i < rows; ++i) {
    Rect row = area;
    row.y = static_cast<std::uint16_t>(area.y + i);
    row.height = 1;
    lines[i].render(row, buf);
  }
}

}  // namespace depthscope::tui
