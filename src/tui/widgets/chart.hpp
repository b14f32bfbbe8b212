// Line chart drawn with braille dots: every cell holds a 2 x 4 grid of dots, so a line is
// painted at twice the horizontal and four times the vertical resolution of the cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/text.hpp"

namespace depthscope::tui {

// The character for one cell's dots: U+2800 plus the dot bits, UTF-8 encoded. Bits by dot
// (column, row): (0,0) 0x01, (0,1) 0x02, (0,2) 0x04, (1,0) 0x08, (1,1) 0x10, (1,2) 0x20,
// (0,3) 0x40, (1,3) 0x80.
std::string braille_symbol(std::uint8_t bits);

// The dot bit of dot column `dx` (0..1) and dot row `dy` (0..3) inside one cell.
std::uint8_t braille_bit(std::size_t dx, std::size_t dy);

// A canvas of width*2 x height*4 dots over a rectangle of cells; dot (0, 0) is top-left.
class BrailleGrid {
 public:
  BrailleGrid(std::uint16_t width, std::uint16_t height);

  std::size_t dots_wide() const { return std::size_t{width_} * 2; }
  std::size_t dots_high() const { return std::size_t{height_} * 4; }
  // Sets one dot; dots outside the grid are ignored.
  void paint(std::size_t x, std::size_t y);
  // Sets the dots of a straight line between two dots, both ends included (Bresenham).
  void line(std::size_t x1, std::size_t y1, std::size_t x2, std::size_t y2);
  // Bits of the cell at (col, row).
  std::uint8_t cell_bits(std::uint16_t col, std::uint16_t row) const;
  // Draws every cell that has at least one dot into `area` (same size as the grid) with
  // `style`; cells without dots are left as they are.
  void render(Rect area, Buffer& buf, const Style& style) const;

 private:
  std::uint16_t width_;
  std::uint16_t height_;
  std::vector<std::uint8_t> bits_;
};

// One axis: the data range drawn across the plot and the style of its axis line and labels.
struct Axis {
  double min = 0.0;
  double max = 0.0;
  Style style;
  // Labels spread evenly along the axis, first at the low end. Y labels are drawn left of the
  // y axis line, lowest at the bottom row; x labels on the row below the x axis line.
  std::vector<Span> labels;
};

// A single unnamed data series drawn as a connected line of braille dots.
struct Chart {
  Axis x_axis;
  Axis y_axis;
  std::vector<std::pair<double, double>> points;  // (x, y) in data order
  Style line_style;

  void render(Rect area, Buffer& buf) const;
};

}  // namespace depthscope::tui
