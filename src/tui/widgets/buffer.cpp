#include "tui/widgets/buffer.hpp"

#include <algorithm>
#include <cassert>

namespace depthscope::tui {

Rect Rect::intersection(const Rect& other) const {
  const int x1 = std::max<int>(x, other.x);
  const int y1 = std::max<int>(y, other.y);
  const int x2 = std::min<int>(right(), other.right());
  const int y2 = std::min<int>(bottom(), other.bottom());
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1),
              static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
  for (auto& c : cells_) c.reset();
}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const {
  return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  assert(contains(x, y));
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  assert(contains(x, y));
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

void apply_style(Cell& cell, const Style& style) {
  if (style.fg) cell.fg = *style.fg;
  if (style.bold) cell.bold = true;
}

namespace {
// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}
}  // namespace

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
  if (y < area_.y || y >= area_.bottom()) return x;
  const int limit = std::min<int>(area_.right(), static_cast<int>(x) + max_width);
  int cx = x;
  std::size_t i = 0;
  while (i < text.size() && cx < limit) {
    const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
    if (cx >= area_.x) {
      Cell& c = at(static_cast<std::uint16_t>(cx), y);
      c.symbol.assign(text.substr(i, n));
      apply_style(c, style);
    }
    i += n;
    ++cx;
  }
  return static_cast<std::uint16_t>(cx);
}

void Buffer::set_style(const Rect& r, const Style& style) {
  const Rect clip = r.intersection(area_);
  for (std::uint16_t yy = clip.y; yy < clip.bottom(); ++yy)
    for (std::uint16_t xx = clip.x; xx < clip.right(); ++xx) apply_style(at(xx, yy), style);
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (std::uint16_t xx = area_.x; xx < area_.right(); ++xx) out += at(xx, y).symbol;
  return out;
}

}  // namespace depthscope::tui
