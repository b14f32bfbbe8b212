#include "tui/widgets/buffer.hpp"

#include <algorithm>
#include <cassert>

#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

Rect Rect::intersection(const Rect& other) const {
  const int x1 = std::max<int>(x, other.x);
  const int y1 = std::max<int>(y, other.y);
  const int x2 = std::min<int>(right(), other.right());
  const int y2 = std::min<int>(bottom(), other.bottom());
  if (x2 <= x1 || y2 <= y1)
    return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1), 0, 0};
  return Rect{static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1),
              static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
  has_wide_ = false;
}

namespace {
// Level 0-5 of the cube nearest to one channel: the levels are 0, 95, 135, 175, 215 and 255,
// the boundaries their midpoints.
int cube_level(std::uint8_t v) {
  if (v < 48) return 0;
  if (v < 115) return 1;
  return std::min(5, (v - 115) / 40 + 2);
}
}  // namespace

std::uint8_t nearest_cube_color(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>(16 + 36 * cube_level(r) + 6 * cube_level(g) + cube_level(b));
}

void Buffer::reset() {
  for (auto& c : cells_) c.reset();
  has_wide_ = false;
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
  if (style.bg) cell.bg = *style.bg;
}

namespace {

// Cells the character of a symbol takes: 2 for a wide character, 1 otherwise (0 for the empty
// right half of a wide character).
int symbol_width(const std::string& symbol) {
  if (symbol.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(symbol[0]);
  if (b0 < 0xE1) return 1;  // below U+1100 nothing is wide
  std::size_t i = 0;
  return unicode::char_width(unicode::next_char(symbol, i)) == 2 ? 2 : 1;
}

}  // namespace

void Buffer::break_wide_at(std::uint16_t x, std::uint16_t y) {
  if (!has_wide_) return;
  const Cell& c = at(x, y);
  if (c.is_continuation()) {
    if (x > area_.x) at(static_cast<std::uint16_t>(x - 1), y).symbol.assign(1, ' ');
  } else if (symbol_width(c.symbol) == 2 && x + 1 < area_.right()) {
    Cell& right = at(static_cast<std::uint16_t>(x + 1), y);
    if (right.is_continuation()) right.symbol.assign(1, ' ');
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 const Style& style, std::uint16_t max_width) {
  if (y < area_.y || y >= area_.bottom()) return x;
  const int limit = std::min<int>(area_.right(), static_cast<int>(x) + max_width);
  const auto put = [&](int cx, std::string_view symbol) {
    const auto ux = static_cast<std::uint16_t>(cx);
    break_wide_at(ux, y);
    Cell& c = at(ux, y);
    if (symbol.size() == 1 && c.symbol.size() == 1) {
      c.symbol[0] = symbol[0];  // one byte over one byte, most of what is drawn
    } else {
      c.symbol.assign(symbol);
    }
    apply_style(c, style);
  };
  int cx = x;
  int base = -1;  // the cell that combining marks join, when it was written by this call
  std::size_t base_chars = 0;
  constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::string_view glyph;
    int w = 1;
    if (const auto b = static_cast<unsigned char>(text[i]); b >= 0x20 && b < 0x7F) {
      glyph = text.substr(i++, 1);  // printable ASCII, most of what is drawn
    } else {
      const char32_t ch = unicode::next_char(text, i);
      // A decoded character's bytes are its UTF-8 form; anything not to be drawn is replaced.
      glyph = text.substr(start, i - start);
      w = unicode::char_width(ch);
      if (w < 0 || (ch == unicode::kReplacement && glyph != kReplacementUtf8)) {
        glyph = kReplacementUtf8;
        w = 1;
      }
    }
    if (w == 0) {
      if (base >= 0 && base_chars < kMaxCellChars) {
        at(static_cast<std::uint16_t>(base), y).symbol.append(glyph);
        ++base_chars;
      }
      continue;
    }
    if (cx >= limit) break;
    base = -1;
    if (cx + w > limit) {
      // A wide character that would cross the edge: its visible half becomes a space.
      if (cx >= area_.x) put(cx, " ");
      cx = limit;
      break;
    }
    if (cx >= area_.x) {
      put(cx, glyph);
      if (w == 2) {
        has_wide_ = true;
        put(cx + 1, "");
      }
      base = cx;
      base_chars = 1;
    } else if (w == 2 && cx + 1 >= area_.x) {
      put(cx + 1, " ");  // the right half of a character cut by the left edge
    }
    cx += w;
  }
  return static_cast<std::uint16_t>(cx);
}

void Buffer::repair_wide_cells() {
  if (!has_wide_) return;
  for (std::uint16_t yy = area_.y; yy < area_.bottom(); ++yy) {
    bool covered = false;  // the previous cell is a wide character
    for (std::uint16_t xx = area_.x; xx < area_.right(); ++xx) {
      Cell& c = at(xx, yy);
      if (c.is_continuation()) {
        if (!covered) c.symbol.assign(1, ' ');
        covered = false;
        continue;
      }
      covered = false;
      if (symbol_width(c.symbol) != 2) continue;
      const bool room = xx + 1 < area_.right();
      if (room && at(static_cast<std::uint16_t>(xx + 1), yy).is_continuation()) {
        covered = true;
      } else {
        c.symbol.assign(1, ' ');
      }
    }
  }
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
