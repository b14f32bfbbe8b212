/*
 * Drives the braille chart code from the smallest part to the largest: the bit of one dot, the
 * character of one cell, lines on a dot grid, then whole charts with axes and labels. The render
 * tests start from a buffer filled with markers, so comparing a row shows both what was drawn and
 * what was left alone. two_point_chart supplies the common axes, and the render tests add their
 * own points, labels or area to it before drawing.
 */
#include "tui/widgets/chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tui_widgets/marked_buffer.hpp"

namespace depthscope::tui {
namespace {

using testing::marked_buffer;
using testing::markers;

TEST(Braille, DotBitsFollowTheBrailleCellLayout) {
  struct Case {
    std::size_t dx, dy;
    std::uint8_t bit;
  };
  // Bits 0 to 2 run down the left column and 3 to 5 down the right, but the bottom row takes bits
  // 6 and 7. A plain dx * 3 + dy would therefore be wrong: (0, 3) would give bit 3, which belongs
  // to (1, 0).
  const std::vector<Case> cases = {{0, 0, 0x01}, {0, 1, 0x02}, {0, 2, 0x04}, {1, 0, 0x08},
                                   {1, 1, 0x10}, {1, 2, 0x20}, {0, 3, 0x40}, {1, 3, 0x80}};
  for (const auto& c : cases) {
    EXPECT_EQ(braille_bit(c.dx, c.dy), c.bit) << c.dx << "," << c.dy;
    // Dots of neighbouring cells repeat the pattern.
    EXPECT_EQ(braille_bit(c.dx + 2, c.dy + 4), c.bit);
  }
}

TEST(Braille, SymbolIsU2800PlusBits) {
  struct Case {
    std::uint8_t bits;
    const char* symbol;
  };
  // From 0x40 on the second UTF-8 byte changes too: U+283F is E2 A0 BF and U+2840 is E2 A1 80, so
  // adding the bits to the last byte alone would fail.
  const std::vector<Case> cases = {
      {0x00, "⠀"}, {0x01, "⠁"}, {0x08, "⠈"}, {0x3f, "⠿"}, {0x40, "⡀"},
      {0x47, "⡇"}, {0x80, "⢀"}, {0xb8, "⢸"}, {0xff, "⣿"},
  };
  for (const auto& c : cases) EXPECT_EQ(braille_symbol(c.bits), c.symbol) << int{c.bits};
}

TEST(BrailleGrid, LinesSetTheDotsBetweenBothEnds) {
  struct Case {
    const char* label;
    std::size_t x1, y1, x2, y2;
    std::vector<std::uint8_t> cells;  // bits of the cells of a 2x2-cell grid, row by row
  };
  // The grid is 4 x 8 dots. "diagonal down" sets (0,0) and (1,1) in the first cell, 0x01 + 0x10 =
  // 0x11, then (2,2) and (3,3) in the second, 0x04 + 0x80 = 0x84.
  const std::vector<Case> cases = {
      {"single dot", 1, 3, 1, 3, {0x80, 0, 0, 0}},
      {"horizontal", 0, 0, 3, 0, {0x09, 0x09, 0, 0}},
      {"vertical left column", 0, 0, 0, 7, {0x47, 0, 0x47, 0}},
      {"diagonal down", 0, 0, 3, 3, {0x11, 0x84, 0, 0}},
      {"diagonal read backwards", 3, 7, 0, 4, {0, 0, 0x11, 0x84}},
      {"off-grid end clipped", 2, 0, 9, 0, {0, 0x09, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BrailleGrid grid(2, 2);
    grid.line(c.x1, c.y1, c.x2, c.y2);
    // cell_bits takes the column before the row, so this order matches the row-by-row `cells`.
    const std::vector<std::uint8_t> got = {grid.cell_bits(0, 0), grid.cell_bits(1, 0),
                                           grid.cell_bits(0, 1), grid.cell_bits(1, 1)};
    EXPECT_EQ(got, c.cells);
  }
}

Chart two_point_chart(double lo, double hi) {
  Chart chart;
  chart.x_axis = Axis{0.0, 1.0, Style::fg_of(Color::Gray), {}};
  // Labels are listed from the lower bound up: the first lands on the bottom row, the last on the
  // top row.
  chart.y_axis =
      Axis{lo,
           hi,
           Style::fg_of(Color::Gray),
           {Span{"lo", Style::fg_of(Color::Gray)}, Span{"hi", Style::fg_of(Color::Gray)}}};
  chart.line_style = Style::fg_of(Color::Cyan);
  return chart;
}

TEST(ChartRender, LabelsAxisAndLineFromBottomLeftToTopRight) {
  Chart chart = two_point_chart(0.0, 1.0);
  chart.points = {{0.0, 0.0}, {1.0, 1.0}};
  Buffer buf = marked_buffer(8, 4);
  chart.render(Rect{0, 0, 8, 2}, buf);
  // Labels take 2 columns, the axis 1, the plot the other 5 cells = 10 x 8 dots. The line goes
  // from dot (0, 7) to dot (9, 0).
  EXPECT_EQ(buf.row_text(0), "hi│··⢀⠤⠊");
  // The line changes rows inside the third plot cell: dot x = 4 lies at y = 4 in this row and x =
  // 5 at y = 3 in the row above, so both rows draw in that column.
  EXPECT_EQ(buf.row_text(1), "lo│⡠⠒⠁··");
  EXPECT_EQ(buf.row_text(2), markers(8));
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_EQ(buf.at(2, 0).fg, Color::Gray);
  EXPECT_EQ(buf.at(3, 1).fg, Color::Cyan);
  EXPECT_EQ(buf.at(7, 0).fg, Color::Cyan);
  EXPECT_EQ(buf.at(4, 0).fg, Color::Reset);  // cells without dots are left alone
}

// A label cut to the third of the width would read as another number ("200" for "200.00"):
// labels wider than that are left out, and the plot takes their columns.
TEST(ChartRender, LabelsWiderThanAThirdOfTheWidthAreLeftOut) {
  Chart chart = two_point_chart(0.0, 1.0);
  chart.y_axis.labels = {Span{"100.00", {}}, Span{"200.00", {}}};
  // 17 / 3 gives 5 columns, too few for the 6 of "200.00": the axis moves to column 0 and the plot
  // gets 16 cells.
  Buffer narrow = marked_buffer(17, 3);
  chart.render(Rect{0, 0, 17, 3}, narrow);
  EXPECT_EQ(narrow.row_text(0), "│················");
  EXPECT_EQ(narrow.row_text(2), "│················");

  // One column more gives 18 / 3 = 6, so the labels just fit: 6 for them, 1 for the axis, 11 for
  // the plot.
  Buffer wide = marked_buffer(18, 3);
  chart.render(Rect{0, 0, 18, 3}, wide);
  EXPECT_EQ(wide.row_text(0), "200.00│···········");
  EXPECT_EQ(wide.row_text(2), "100.00│···········");
}

TEST(ChartRender, PointsThatCannotBeMappedAreSkipped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    double lo, hi;
    std::vector<std::pair<double, double>> points;
    std::string row0, row1;
  };
  // With the NaN in the middle, both valid ends remain as lone dots, (0, 7) and (9, 0), and no
  // line bridges the gap. Points outside the bounds are not clamped to the edge either. Infinite
  // or equal bounds give no usable scale, yet labels and axis are still drawn.
  const std::vector<Case> cases = {
      {"NaN point breaks the line",
       0.0,
       1.0,
       {{0.0, 0.0}, {0.5, nan}, {1.0, 1.0}},
       "hi│····⠈",
       "lo│⡀····"},
      {"point outside the bounds", 0.0, 1.0, {{0.0, 2.0}, {1.0, -1.0}}, "hi│·····", "lo│·····"},
      {"infinite bounds", -inf, inf, {{0.0, 0.0}, {1.0, 1.0}}, "hi│·····", "lo│·····"},
      {"empty bounds", 1.0, 1.0, {{0.0, 1.0}, {1.0, 1.0}}, "hi│·····", "lo│·····"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Chart chart = two_point_chart(c.lo, c.hi);
    chart.points = c.points;
    Buffer buf = marked_buffer(8, 2);
    chart.render(buf.area(), buf);
    EXPECT_EQ(buf.row_text(0), c.row0);
    EXPECT_EQ(buf.row_text(1), c.row1);
  }
}

TEST(ChartRender, TinyAreasDoNotDrawOutside) {
  Chart chart = two_point_chart(0.0, 1.0);
  chart.points = {{0.0, 0.0}, {1.0, 1.0}};
  for (std::uint16_t w = 0; w <= 4; ++w) {
    for (std::uint16_t h = 0; h <= 2; ++h) {
      Buffer buf = marked_buffer(6, 4);
      chart.render(Rect{1, 1, w, h}, buf);
      EXPECT_EQ(buf.row_text(0), markers(6));
      EXPECT_EQ(buf.row_text(3), markers(6));
      for (std::uint16_t y = 1; y <= 2; ++y) {
        EXPECT_EQ(buf.at(0, y).symbol, testing::kMarker);
        EXPECT_EQ(buf.at(5, y).symbol, testing::kMarker);
        for (std::uint16_t x = 1; x <= 4; ++x) {
          // The area starts at (1, 1), so column x is inside while x <= w and row y while y <= h.
          if (x > w || y > h) {
            EXPECT_EQ(buf.at(x, y).symbol, testing::kMarker) << w << "x" << h;
          }
        }
      }
    }
  }
}

TEST(ChartRender, XLabelsAddTheXAxisLine) {
  Chart chart = two_point_chart(0.0, 1.0);
  // X labels cost two rows, one for the axis line and one for the text, which leaves two of the
  // four for the plot. The first label starts under the plot's left end and the last ends at its
  // right.
  chart.x_axis.labels = {Span{"0", {}}, Span{"9", {}}};
  Buffer buf = marked_buffer(8, 4);
  chart.render(buf.area(), buf);
  EXPECT_EQ(buf.row_text(0), "hi│·····");
  EXPECT_EQ(buf.row_text(1), "lo│·····");
  EXPECT_EQ(buf.row_text(2), "··└─────");
  EXPECT_EQ(buf.row_text(3), "···0···9");
}

}  // namespace
}  // namespace depthscope::tui
