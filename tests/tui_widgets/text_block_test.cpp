/*
 * Checks the text and box widgets by drawing them into buffers filled with markers and comparing
 * whole rows, so a stray or missing cell shows up. Lines and paragraphs come first, then the two
 * writers that draw straight into a buffer, then boxes and clearing. The line writer is held
 * against a Line of the same text, which makes the Line tests the base for its own. Colours and
 * bold are checked on single cells, because row text does not carry them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/widgets/block.hpp"
#include "tui/widgets/text.hpp"
#include "tui_widgets/marked_buffer.hpp"

namespace depthscope::tui {
namespace {

using testing::marked_buffer;
using testing::markers;

const Style kGreen = Style::fg_of(Color::Green);
const Style kRed = Style::fg_of(Color::Red);

TEST(LineRender, SpansFollowEachOtherAndAreCutAtTheAreaEdge) {
  struct Case {
    const char* label;
    Rect area;
    std::string row1;  // the whole second row of an 12x3 buffer
  };
  // The cut counts cells, not bytes: "│" is three bytes but one cell, so a width of 4 still shows
  // "ab│c".
  const std::vector<Case> cases = {
      {"fits", {1, 1, 10, 1}, "·ab│cd······"},
      {"cut inside the second span", {1, 1, 4, 1}, "·ab│c·······"},
      {"cut exactly after the first span", {1, 1, 2, 1}, "·ab·········"},
      {"starts at an offset", {8, 1, 4, 1}, "········ab│c"},
      {"zero width draws nothing", {1, 1, 0, 1}, "············"},
      {"row outside the buffer", {1, 5, 10, 1}, "············"},
  };
  Line line;
  // "│" is pushed without a style, so it sits unstyled between two coloured spans.
  line.push("ab", kGreen).push("│").push("cd", kRed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer buf = marked_buffer(12, 3);
    line.render(c.area, buf);
    // The rows above and below must keep their markers whatever the area is.
    EXPECT_EQ(buf.row_text(0), markers(12));
    EXPECT_EQ(buf.row_text(1), c.row1);
    EXPECT_EQ(buf.row_text(2), markers(12));
  }
}

TEST(LineRender, SpanStylePatchesTheCell) {
  Buffer buf = marked_buffer(6, 1);
  // Gives the third cell a look of its own before drawing, to tell what a span replaces from what
  // it leaves.
  buf.at(2, 0).fg = Color::Yellow;
  buf.at(2, 0).bold = true;
  Line line;
  line.push("a", kGreen.with_bold()).push("b").push("c", kRed);
  line.render(Rect{0, 0, 6, 1}, buf);
  EXPECT_EQ(buf.at(0, 0).fg, Color::Green);
  EXPECT_TRUE(buf.at(0, 0).bold);
  // An unstyled span keeps what the cell had.
  EXPECT_EQ(buf.at(1, 0).fg, Color::Reset);
  EXPECT_FALSE(buf.at(1, 0).bold);
  // kRed names a colour but says nothing about bold: the yellow is replaced and the earlier bold
  // stays.
  EXPECT_EQ(buf.at(2, 0).fg, Color::Red);
  EXPECT_TRUE(buf.at(2, 0).bold);  // bold is added, never removed
  EXPECT_EQ(line.width(), 3u);
}

TEST(ParagraphRender, OneLinePerRowCutAtTheAreaHeight) {
  Paragraph p;
  p.lines.emplace_back("first", Style{});
  // An empty line still uses up its row, so "third" lands on row 3 and "fourth" falls past the
  // height of 3.
  p.lines.emplace_back();
  p.lines.emplace_back("third", Style{});
  p.lines.emplace_back("fourth", Style{});
  Buffer buf = marked_buffer(8, 5);
  p.render(Rect{1, 1, 6, 3}, buf);
  const std::vector<std::string> rows = {"········", "·first··", "········", "·third··",
                                         "········"};
  for (std::uint16_t y = 0; y < 5; ++y) EXPECT_EQ(buf.row_text(y), rows[y]) << "row " << y;
}

// The writer draws what a Line of the same pieces draws, cell for cell (symbols and styles),
// wherever the row lies and however the pieces are cut.
TEST(LineWriter, DrawsWhatALineOfThePiecesDraws) {
  struct Case {
    const char* label;
    Rect area;
  };
  // The whole line is 124 cells wide, so in the first case it is drawn in full. In the last, the
  // area runs to column 180 but the buffer ends at 160, which leaves 20 cells: "ab" and 18 dashes.
  const std::vector<Case> cases = {
      {"wide area", {1, 1, 150, 1}},
      {"cut inside the repeated run", {1, 1, 20, 1}},
      {"cut on the wide character", {1, 1, 30, 1}},
      {"row outside the buffer", {1, 5, 150, 1}},
      {"zero width", {1, 1, 0, 1}},
      {"past the buffer's right edge", {140, 1, 40, 1}},
  };
  // 100 copies of a three-byte character do not fit one of the writer's chunks.
  Line line;
  std::string dashes;
  for (int i = 0; i < 100; ++i) dashes += "─";
  // Padding is written out as spaces here: "1.5" right-aligned in 5 cells gets two in front, and
  // "中" in 8 gets six, because it fills two cells itself.
  line.push("ab", kGreen).push(dashes, kRed).push("  1.5", kGreen).push("中", kRed);
  line.push("x").push("NSDQ  ", kGreen).push("      中", kRed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer expected = marked_buffer(160, 3);
    line.render(c.area, expected);
    Buffer buf = marked_buffer(160, 3);
    // The calls continue where the one before stopped, so their order is the column order. "a" and
    // "b" are put separately, though the Line has them as one span, to show that the cutting makes
    // no difference.
    LineWriter(buf, c.area)
        .put("a", kGreen)
        .put("b", kGreen)
        .repeat("─", 100, kRed)
        .put_right("1.5", 5, kGreen)
        .put("中", kRed)
        .put("x")
        .put_left("NSDQ", 6, kGreen)
        .put_right("中", 8, kRed);
    for (std::uint16_t y = 0; y < 3; ++y) {
      EXPECT_EQ(buf.row_text(y), expected.row_text(y)) << "row " << y;
      // Row text alone would miss a wrong colour or bold, so cells are compared whole.
      for (std::uint16_t x = 0; x < 160; ++x)
        ASSERT_EQ(buf.at(x, y), expected.at(x, y)) << "cell " << x << "," << y;
    }
  }
}

TEST(RowWriter, HandsOutRowsTopDownAndNothingPastTheArea) {
  Buffer buf = marked_buffer(6, 5);
  RowWriter rows(buf, Rect{1, 1, 4, 3});
  rows.line().put("one");
  // A skipped row counts as used: after it two of the three rows are gone, and the next line fills
  // the area.
  rows.skip();
  EXPECT_FALSE(rows.full());
  rows.line().put("three");
  EXPECT_TRUE(rows.full());
  rows.line().put("four");  // past the area's height: drawn nowhere
  EXPECT_EQ(buf.row_text(0), markers(6));
  EXPECT_EQ(buf.row_text(1), "·one··");
  EXPECT_EQ(buf.row_text(2), markers(6));
  EXPECT_EQ(buf.row_text(3), "·thre·");
  EXPECT_EQ(buf.row_text(4), markers(6));
}

TEST(BlockRender, BordersTitleAndInnerArea) {
  struct Case {
    const char* label;
    Rect area;
    std::string title;
    std::vector<std::string> rows;  // of a 10x5 buffer
  };
  // A width of 6 leaves 4 cells between the corners, so " Long title " is cut to " Lon". In a 1x1
  // box the corners share one cell and "┘" remains. At the buffer's edge the box is cut off, not
  // shrunk: its right corner would be at column 13.
  const std::vector<Case> cases = {
      {"titled box",
       {1, 0, 8, 4},
       " T ",
       {"·┌ T ───┐·", "·│······│·", "·│······│·", "·└──────┘·", "··········"}},
      {"title longer than the top edge is cut before the corner",
       {0, 1, 6, 3},
       " Long title ",
       {"··········", "┌ Lon┐····", "│····│····", "└────┘····", "··········"}},
      {"2x2 has no inside",
       {0, 0, 2, 2},
       " T ",
       {"┌┐········", "└┘········", "··········", "··········", "··········"}},
      {"1x1 keeps the last corner",
       {0, 0, 1, 1},
       "",
       {"┘·········", "··········", "··········", "··········", "··········"}},
      {"clipped at the buffer edge",
       {6, 2, 8, 8},
       " Title ",
       {"··········", "··········", "······┌ Ti", "······│···", "······│···"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer buf = marked_buffer(10, 5);
    Block{c.title, Style::fg_of(Color::White).with_bold(), Style::fg_of(Color::Gray)}.render(c.area,
                                                                                             buf);
    for (std::uint16_t y = 0; y < 5; ++y) EXPECT_EQ(buf.row_text(y), c.rows[y]) << "row " << y;
  }
}

TEST(BlockRender, TitleAndBorderStyles) {
  Buffer buf = marked_buffer(10, 3);
  Block{" T ", Style::fg_of(Color::White).with_bold(), Style::fg_of(Color::Gray)}.render(
      Rect{0, 0, 10, 3}, buf);
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_FALSE(buf.at(0, 0).bold);
  // The title starts at column 1 with its leading space, which puts the "T" at column 2.
  EXPECT_EQ(buf.at(2, 0).fg, Color::White);
  EXPECT_TRUE(buf.at(2, 0).bold);
  EXPECT_EQ(buf.at(9, 1).fg, Color::Gray);
  EXPECT_EQ(buf.at(4, 1).fg, Color::Reset);  // the inside is untouched
}

TEST(BlockInner, ShrinksByOneCellOnEachSide) {
  EXPECT_EQ(Block::inner(Rect{3, 4, 10, 6}), (Rect{4, 5, 8, 4}));
  // Width 2 leaves nothing between the borders. Width 1 would come to -1 and must end up empty
  // too, not wrap round to a huge width.
  EXPECT_TRUE(Block::inner(Rect{3, 4, 2, 6}).empty());
  EXPECT_TRUE(Block::inner(Rect{3, 4, 1, 1}).empty());
  EXPECT_TRUE(Block::inner(Rect{}).empty());
}

TEST(ClearRender, ResetsSymbolColourAndBoldInsideTheRectOnly) {
  Buffer buf = marked_buffer(5, 3);
  // Colours the whole buffer first, so that the reset inside and the untouched style outside can
  // both be seen.
  buf.set_style(buf.area(), Style::fg_of(Color::Red).with_bold());
  // The 10x10 area reaches past the 5x3 buffer and is clipped to it.
  Clear{}.render(Rect{1, 1, 10, 10}, buf);
  EXPECT_EQ(buf.row_text(0), "·····");
  EXPECT_EQ(buf.row_text(1), "·    ");
  EXPECT_EQ(buf.row_text(2), "·    ");
  EXPECT_EQ(buf.at(0, 1).fg, Color::Red);
  EXPECT_EQ(buf.at(1, 1), Cell{});
  EXPECT_EQ(buf.at(4, 2), Cell{});
}

}  // namespace
}  // namespace depthscope::tui
