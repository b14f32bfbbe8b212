// Text from the network (company names, participant names) drawn at its display width: wide
// characters take two cells, combining marks join their base, nothing crosses the area's edge
// and no control character lands in a cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/widgets/text.hpp"
#include "tui/widgets/unicode.hpp"
#include "tui_widgets/marked_buffer.hpp"

namespace depthscope::tui {
namespace {

using testing::kMarker;
using testing::marked_buffer;

// The symbols of one row, cell by cell, with the right half of a wide character as "+".
std::vector<std::string> cells_of(const Buffer& buf, std::uint16_t y) {
  std::vector<std::string> out;
  // Starts at the area's left edge, not at 0, because a buffer may cover columns that begin
  // further right.
  for (std::uint16_t x = buf.area().left(); x < buf.area().right(); ++x) {
    const std::string& s = buf.at(x, y).symbol;
    // An empty symbol marks the cell covered by the wide character to its left; a blank cell holds
    // a space instead.
    out.push_back(s.empty() ? "+" : s);
  }
  return out;
}

TEST(WideText, DrawnAtDisplayWidthAndClippedWithoutSplitting) {
  const std::string m(kMarker);
  struct Case {
    const char* label;
    std::string text;
    Rect area;  // inside a 6x1 buffer
    std::vector<std::string> cells;
    std::uint16_t end_x;  // what set_string returns
  };
  // In "a漢字" cut at 4 cells, "漢" takes columns 1 and 2 and leaves one for "字", which needs two: a
  // space fills it and column 4 keeps its marker. C2 9B is one valid character, U+009B, and gives
  // one replacement, while the broken E6 BC gives two. The literal is split before "a" because a
  // hex escape would swallow that letter.
  const std::vector<Case> cases = {
      {"ASCII", "abc", {0, 0, 6, 1}, {"a", "b", "c", m, m, m}, 3},
      {"CJK takes two cells each", "漢字", {0, 0, 6, 1}, {"漢", "+", "字", "+", m, m}, 4},
      {"emoji is wide", "a😀b", {0, 0, 6, 1}, {"a", "😀", "+", "b", m, m}, 4},
      {"combining mark joins its base", "e\u0301x", {0, 0, 6, 1}, {"e\u0301", "x", m, m, m, m}, 2},
      {"marks on a wide base", "漢\u0301字", {0, 0, 6, 1}, {"漢\u0301", "+", "字", "+", m, m}, 4},
      {"leading mark has no base: dropped", "\u0301ab", {0, 0, 6, 1}, {"a", "b", m, m, m, m}, 2},
      {"wide character crossing the edge becomes a space",
       "a漢字",
       {0, 0, 4, 1},
       {"a", "漢", "+", " ", m, m},
       4},
      {"edge of the buffer", "abcd漢", {0, 0, 6, 1}, {"a", "b", "c", "d", "漢", "+"}, 6},
      {"wide character at the buffer's last cell",
       "abcde漢",
       {0, 0, 6, 1},
       {"a", "b", "c", "d", "e", " "},
       6},
      {"exactly fits", "漢字", {1, 0, 4, 1}, {m, "漢", "+", "字", "+", m}, 5},
      {"controls are replaced",
       "a\x1b[31m\x07\n",
       {0, 0, 6, 1},
       {"a", "\uFFFD", "[", "3", "1", "m"},
       6},
      {"C1 and DEL are replaced",
       "\xC2\x9B\x7f",
       {0, 0, 6, 1},
       {"\uFFFD", "\uFFFD", m, m, m, m},
       2},
      {"malformed UTF-8 is replaced byte by byte",
       "\xE6\xBC"
       "a\xFF",
       {0, 0, 6, 1},
       {"\uFFFD", "\uFFFD", "a", "\uFFFD", m, m},
       4},
      {"bidirectional override is replaced",
       "a\u202Eb",
       {0, 0, 6, 1},
       {"a", "\uFFFD", "b", m, m, m},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer buf = marked_buffer(6, 1);
    const std::uint16_t room = c.area.width;
    // The result is a column of the buffer, not a count of cells: "漢字" drawn from column 1 returns
    // 5.
    EXPECT_EQ(buf.set_string(c.area.x, 0, c.text, Style::plain(), room), c.end_x);
    EXPECT_EQ(cells_of(buf, 0), c.cells);
  }
}

TEST(WideText, WideCharacterCutByTheLeftEdgeLeavesASpace) {
  // A buffer covering columns 2..5 of the screen; the text starts at column 1.
  Buffer buf(Rect{2, 0, 4, 1});
  // "漢" would cover columns 1 and 2. Its right half is inside the buffer but cannot be shown
  // alone, so column 2 becomes a space; "字" follows at 3 and 4, "x" at 5.
  buf.set_string(1, 0, "漢字x", Style::plain());
  EXPECT_EQ(cells_of(buf, 0), (std::vector<std::string>{" ", "字", "+", "x"}));
}

TEST(WideText, OverwritingHalfAWideCharacterClearsTheOtherHalf) {
  struct Case {
    const char* label;
    std::uint16_t x;
    std::string text;
    std::vector<std::string> cells;
  };
  // Before the second write the row is "a", "漢", its right half, "d". Writing "字" at column 2
  // takes columns 2 and 3: it replaces "d" as well, and column 1, left with half a character, is
  // blanked.
  const std::vector<Case> cases = {
      {"over the left half", 1, "b", {"a", "b", " ", "d", " ", " "}},
      {"over the right half", 2, "b", {"a", " ", "b", "d", " ", " "}},
      {"wide over wide, shifted", 2, "字", {"a", " ", "字", "+", " ", " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer buf(Rect{0, 0, 6, 1});
    buf.set_string(0, 0, "a漢d", Style::plain());
    buf.set_string(c.x, 0, c.text, Style::plain());
    EXPECT_EQ(cells_of(buf, 0), c.cells);
  }
}

TEST(WideText, LineWidthAndAlignmentCountCells) {
  Line line;
  line.push(" ").push("漢字", Style::fg_of(Color::Yellow)).push("e\u0301");
  // 1 for the space, 4 for the two wide characters and 1 for "e" with its mark, which adds no
  // cell.
  EXPECT_EQ(line.width(), 6u);
  EXPECT_EQ(text_width("😀"), 2u);
  EXPECT_EQ(text_width("│█⣿"), 3u);
  EXPECT_EQ(text_width("◾"), 2u) << "an emoji among the geometric shapes";
  // The width has to agree with what set_string draws, or aligned text after a control character
  // would shift.
  EXPECT_EQ(text_width("\x1b"), 1u) << "drawn as one replacement cell";
  // Counts code points, so the combining mark counts on its own; the text is 6 bytes long.
  EXPECT_EQ(unicode::char_count("漢e\u0301"), 3u);
}

}  // namespace
}  // namespace depthscope::tui
