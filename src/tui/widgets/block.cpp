/*
 * Draws single-line boxes into a cell buffer and blanks rectangles of it. Block::render lays the
 * sides, then the corners, then the title, each step overwriting cells of the one before.
 * Block::inner and Block::title_area need only the outer rectangle, so callers can place content
 * without drawing the box.
 */
#include "tui/widgets/block.hpp"

#include <string_view>

#include "tui/widgets/text.hpp"

namespace depthscope::tui {

namespace {
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kTopLeft = "┌";
constexpr std::string_view kTopRight = "┐";
constexpr std::string_view kBottomLeft = "└";
constexpr std::string_view kBottomRight = "┘";

// Takes int coordinates and checks them before narrowing, since 65536 would otherwise wrap to 0
// and draw at the wrong edge. Cells outside the buffer are skipped.
void put(Buffer& buf, int x, int y, std::string_view symbol, const Style& style) {
  if (x < 0 || y < 0 || x > 0xffff || y > 0xffff) return;
  const auto cx = static_cast<std::uint16_t>(x);
  const auto cy = static_cast<std::uint16_t>(y);
  if (!buf.contains(cx, cy)) return;
  Cell& c = buf.at(cx, cy);
  // Written directly rather than through set_string(), so a wide character cut here is mended only
  // by Buffer::repair_wide_cells().
  c.symbol.assign(symbol);
  apply_style(c, style);
}
}  // namespace

Rect Block::inner(Rect area) {
  // Below two cells the subtraction further down would wrap to a huge size, so the result is
  // empty.
  if (area.width < 2 || area.height < 2) {
    return Rect{static_cast<std::uint16_t>(area.x + (area.width > 0 ? 1 : 0)),
                static_cast<std::uint16_t>(area.y + (area.height > 0 ? 1 : 0)), 0, 0};
  }
  return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
              static_cast<std::uint16_t>(area.width - 2),
              static_cast<std::uint16_t>(area.height - 2)};
}

void Block::render(Rect area, Buffer& buf) const {
  if (area.empty()) return;
  const int left = area.x;
  const int top = area.y;
  const int right = area.right() - 1;
  const int bottom = area.bottom() - 1;
  for (int y = top; y <= bottom; ++y) {
    put(buf, left, y, kVertical, border_style);
    put(buf, right, y, kVertical, border_style);
  }
  for (int x = left; x <= right; ++x) {
    put(buf, x, top, kHorizontal, border_style);
    put(buf, x, bottom, kHorizontal, border_style);
  }
  // Corners come last because both passes above have written these cells.
  put(buf, left, top, kTopLeft, border_style);
  put(buf, right, top, kTopRight, border_style);
  put(buf, left, bottom, kBottomLeft, border_style);
  put(buf, right, bottom, kBottomRight, border_style);

  if (!title.empty()) LineWriter(buf, title_area(area)).put(title, title_style);
}

Rect Block::title_area(Rect area) {
  // At width 2 the corners take the whole top border.
  if (area.empty() || area.width <= 2) return Rect{area.x, area.y, 0, 0};
  return Rect{static_cast<std::uint16_t>(area.x + 1), area.y,
              static_cast<std::uint16_t>(area.width - 2), 1};
}

void Clear::render(Rect area, Buffer& buf) const {
  // Clipping first keeps at() within its precondition.
  const Rect clip = area.intersection(buf.area());
  for (std::uint16_t y = clip.y; y < clip.bottom(); ++y)
    for (std::uint16_t x = clip.x; x < clip.right(); ++x) buf.at(x, y).reset();
}

}  // namespace depthscope::tui
