#include "tui/widgets/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/utf8.hpp"

namespace depthscope::tui {

namespace {
constexpr std::uint8_t kDots[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

struct Dot {
  std::size_t x;
  std::size_t y;
};

// Grid position of a data point; absent when it lies outside the bounds or cannot be mapped
// (degenerate or non-finite bounds, NaN coordinates).
std::optional<Dot> to_dot(const Axis& xa, const Axis& ya, const BrailleGrid& grid, double x,
                          double y) {
  if (!(x >= xa.min && x <= xa.max && y >= ya.min && y <= ya.max)) return std::nullopt;
  const double w = xa.max - xa.min;
  const double h = ya.max - ya.min;
  if (!(w > 0.0) || !(h > 0.0) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  const double gx = (x - xa.min) * static_cast<double>(grid.dots_wide() - 1) / w;
  const double gy = (ya.max - y) * static_cast<double>(grid.dots_high() - 1) / h;
  if (!(gx >= 0.0) || !(gy >= 0.0) || !std::isfinite(gx) || !std::isfinite(gy)) return std::nullopt;
  return Dot{static_cast<std::size_t>(gx), static_cast<std::size_t>(gy)};
}

std::uint16_t u16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xffff)); }
}  // namespace

std::uint8_t braille_bit(std::size_t dx, std::size_t dy) { return kDots[dy % 4][dx % 2]; }

std::string braille_symbol(std::uint8_t bits) {
  char bytes[4];
  return std::string(bytes, core::utf8::encode(char32_t{0x2800} + bits, bytes));
}

BrailleGrid::BrailleGrid(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), bits_(std::size_t{width} * height, 0) {}

void BrailleGrid::paint(std::size_t x, std::size_t y) {
  if (x >= dots_wide() || y >= dots_high()) return;
  bits_[(y / 4) * width_ + x / 2] |= braille_bit(x, y);
}

void BrailleGrid::line(std::size_t x1, std::size_t y1, std::size_t x2, std::size_t y2) {
  // Integer Bresenham over signed coordinates; grids are at most 2 x 65535 dots wide.
  long x = static_cast<long>(x1);
  long y = static_cast<long>(y1);
  const long tx = static_cast<long>(x2);
  const long ty = static_cast<long>(y2);
  const long dx = std::labs(tx - x);
  const long dy = -std::labs(ty - y);
  const long sx = x < tx ? 1 : -1;
  const long sy = y < ty ? 1 : -1;
  long err = dx + dy;
  while (true) {
    paint(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
    if (x == tx && y == ty) break;
    const long e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

std::uint8_t BrailleGrid::cell_bits(std::uint16_t col, std::uint16_t row) const {
  if (col >= width_ || row >= height_) return 0;
  return bits_[std::size_t{row} * width_ + col];
}

void BrailleGrid::render(Rect area, Buffer& buf, const Style& style) const {
  const std::uint16_t w = std::min(width_, area.width);
  const std::uint16_t h = std::min(height_, area.height);
  for (std::uint16_t row = 0; row < h; ++row) {
    for (std::uint16_t col = 0; col < w; ++col) {
      const std::uint8_t bits = cell_bits(col, row);
      if (bits == 0) continue;
      const auto x = static_cast<std::uint16_t>(area.x + col);
      const auto y = static_cast<std::uint16_t>(area.y + row);
      if (!buf.contains(x, y)) continue;
      Cell& c = buf.at(x, y);
      c.symbol = braille_symbol(bits);
      apply_style(c, style);
    }
  }
}

void Chart::render(Rect area, Buffer& buf) const {
  if (area.empty()) return;
  const bool has_x_labels = !x_axis.labels.empty();
  const bool has_y_labels = !y_axis.labels.empty();

  // Carve the plot out of the area: x labels and the x axis line take rows at the bottom,
  // y labels (at most a third of the width, else none) and the y axis line take columns at the
  // left.
  int x = area.x;
  int y = area.bottom() - 1;  // last row of the plot
  std::optional<int> x_label_row;
  if (has_x_labels && y > area.y) x_label_row = y--;
  int label_width = 0;
  if (has_y_labels) {
    for (const auto& l : y_axis.labels)
      label_width = std::max(label_width, static_cast<int>(text_width(l.content)));
    // A label cut short would read as another number ("1780" of "1780.25"): when the widest
    // does not fit a third of the width, the labels are left out.
    if (label_width > area.width / 3) label_width = 0;
  }
  const int y_label_col = x;
  x += label_width;
  std::optional<int> x_axis_row;
  if (has_x_labels && y > area.y) x_axis_row = y--;
  std::optional<int> y_axis_col;
  if (has_y_labels && x + 1 < area.right()) y_axis_col = x++;
  if (x >= area.right() || y < area.y) return;
  const Rect plot{u16(x), area.y, u16(area.right() - x), u16(y - area.y + 1)};

  if (x_axis_row) {
    for (int cx = plot.x; cx < plot.right(); ++cx)
      buf.set_string(u16(cx), u16(*x_axis_row), "─", x_axis.style);
  }
  if (y_axis_col) {
    for (int cy = plot.y; cy < plot.bottom(); ++cy)
      buf.set_string(u16(*y_axis_col), u16(cy), "│", y_axis.style);
    if (x_axis_row) buf.set_string(u16(*y_axis_col), u16(*x_axis_row), "└", x_axis.style);
  }

  if (has_y_labels && label_width > 0) {
    const int n = static_cast<int>(y_axis.labels.size());
    for (int i = 0; i < n; ++i) {
      const int dy = n == 1 ? 0 : i * (plot.height - 1) / (n - 1);
      const Rect row{u16(y_label_col), u16(plot.bottom() - 1 - dy), u16(label_width), 1};
      Line(y_axis.labels[static_cast<std::size_t>(i)].content,
           y_axis.labels[static_cast<std::size_t>(i)].style)
          .render(row, buf);
    }
  }
  if (x_label_row) {
    // First label starts at the plot's left edge, the last ends at its right edge, the ones
    // between are centred on evenly spaced columns.
    const int n = static_cast<int>(x_axis.labels.size());
    for (int i = 0; i < n; ++i) {
      const auto& label = x_axis.labels[static_cast<std::size_t>(i)];
      const int w = static_cast<int>(text_width(label.content));
      const int anchor = plot.x + (n == 1 ? 0 : i * (plot.width - 1) / (n - 1));
      int start = anchor;
      if (n > 1 && i == n - 1)
        start = anchor - w + 1;
      else if (i > 0)
        start = anchor - w / 2;
      start = std::max<int>(start, area.x);
      Line(label.content, label.style)
          .render(Rect{u16(start), u16(*x_label_row), u16(area.right() - start), 1}, buf);
    }
  }

  BrailleGrid grid(plot.width, plot.height);
  std::optional<Dot> prev;
  for (const auto& [px, py] : points) {
    const auto dot = to_dot(x_axis, y_axis, grid, px, py);
    if (dot) {
      if (prev)
        grid.line(prev->x, prev->y, dot->x, dot->y);
      else
        grid.paint(dot->x, dot->y);
    }
    prev = dot;
  }
  grid.render(plot, buf, line_style);
}

}  // namespace depthscope::tui
