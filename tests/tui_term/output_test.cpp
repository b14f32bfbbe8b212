/*
 * Checks the way from drawn cells to what a terminal is sent. For each frame, begin hands out a
 * blank buffer, the caller draws into it, and commit compares it with the previous frame and
 * passes the cells to send to a callback. The other tests cover the steps that fit a cell to the
 * terminal: colours and backgrounds reduced to what it can show, symbols decoded into printable
 * glyphs, and ASCII put in their place.
 */
#include "tui/term/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depthscope::tui::term {
namespace {

// Commits the next frame and returns the positions sent.
std::vector<std::pair<int, int>> commit(DoubleBuffer& db) {
  std::vector<std::pair<int, int>> sent;
  // Positions are kept in the order sent, so comparisons with a list also check that cells go out
  // row by row, left to right.
  db.commit([&](std::uint16_t x, std::uint16_t y, const Cell&) { sent.emplace_back(x, y); });
  return sent;
}

void draw_sample(Buffer& b) {
  b.set_string(0, 0, "AAPL L2 │ ▲12.50", Style::fg_of(Color::White).with_bold());
  // Fills columns 2 to 4 of row 3, so the cell at (3, 3) that a later test recolours is a block,
  // not a blank.
  b.set_string(2, 3, "███", Style::fg_of(Color::Green));
}

TEST(DoubleBuffer, SendsOnlyChangedCells) {
  const Rect area{0, 0, 20, 5};
  DoubleBuffer db;

  draw_sample(db.begin(area));
  // With no earlier frame to compare with, the blanks are sent too: 20 × 5 = 100 cells.
  EXPECT_EQ(commit(db).size(), area.area()) << "the first frame paints every cell";

  draw_sample(db.begin(area));
  EXPECT_TRUE(commit(db).empty()) << "an identical frame sends nothing";

  // One character, one colour and one bold change: three cells.
  Buffer& b = db.begin(area);
  // The buffer from begin starts blank, so the whole sample is drawn again before the edits;
  // otherwise the missing text would count as changes.
  draw_sample(b);
  b.at(5, 0).symbol.assign(1, 'X');
  b.at(3, 3).fg = Color::Red;
  // This cell is blank, yet a change of bold alone still has to be sent.
  b.at(19, 4).bold = true;
  EXPECT_EQ(commit(db), (std::vector<std::pair<int, int>>{{5, 0}, {3, 3}, {19, 4}}));

  // Back to the sample: the same three cells again.
  draw_sample(db.begin(area));
  EXPECT_EQ(commit(db).size(), 3u);
}

TEST(DoubleBuffer, RepaintsEverythingAfterResizeOrInvalidate) {
  DoubleBuffer db;
  draw_sample(db.begin(Rect{0, 0, 20, 5}));
  commit(db);

  // A new size makes the old frame useless for comparison, so all 22 × 6 = 132 cells go out, even
  // those whose content is the same.
  draw_sample(db.begin(Rect{0, 0, 22, 6}));
  EXPECT_EQ(commit(db).size(), 22u * 6u);

  draw_sample(db.begin(Rect{0, 0, 22, 6}));
  // Called after drawing, it still affects the next commit. It lasts for that one commit only: the
  // frame after it sends nothing.
  db.invalidate();
  EXPECT_EQ(commit(db).size(), 22u * 6u);
  draw_sample(db.begin(Rect{0, 0, 22, 6}));
  EXPECT_TRUE(commit(db).empty());
}

TEST(MapStyle, BrightColoursBecomeBoldBaseColoursOnSmallPalettes) {
  struct Case {
    Color fg;
    bool bold;
    int colors;
    // A colour number, where -1 is the terminal's default, and whether to use bold.
    TermStyle expected;
  };
  // With 16 colours or more the numbers pass unchanged. With eight, a bright colour loses 8 and
  // gains bold: White, 15, becomes 7 in bold, and DarkGray, 8, becomes 0 in bold. Bold Red and
  // LightRed therefore end up the same. With no colours at all, White gets no bold either.
  const Case cases[] = {
      {Color::Green, false, 16, {2, false}},   {Color::White, false, 16, {15, false}},
      {Color::DarkGray, true, 256, {8, true}}, {Color::White, false, 8, {7, true}},
      {Color::DarkGray, false, 8, {0, true}},  {Color::LightRed, false, 8, {1, true}},
      {Color::Red, true, 8, {1, true}},        {Color::Gray, false, 8, {7, false}},
      {Color::Reset, true, 16, {-1, true}},    {Color::Cyan, false, 0, {-1, false}},
      {Color::White, false, 0, {-1, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_style(c.fg, c.bold, c.colors), c.expected)
        << "colour " << static_cast<int>(c.fg) << " on " << c.colors << " colours";
  }
}

TEST(ColorDepth, DetectedFromColortermThenTheColourCount) {
  struct Case {
    const char* colorterm;
    int colors;
    ColorDepth expected;
  };
  // The variable must match a whole word, ignoring case: a trailing space or a missing letter
  // makes it count for nothing. The colour count then decides, with 256 as the lowest value for
  // Indexed256. A huge count does not give TrueColor by itself.
  const Case cases[] = {
      {"truecolor", 8, ColorDepth::TrueColor},
      {"24bit", 256, ColorDepth::TrueColor},
      {"TrueColor", 0, ColorDepth::TrueColor},
      {"24BIT", 16, ColorDepth::TrueColor},
      {nullptr, 256, ColorDepth::Indexed256},
      {"", 256, ColorDepth::Indexed256},
      {"yes", 16777216, ColorDepth::Indexed256},
      {nullptr, 255, ColorDepth::Eight},
      {nullptr, 8, ColorDepth::Eight},
      {nullptr, 0, ColorDepth::Eight},
      {"truecolour", 8, ColorDepth::Eight},
      {"truecolor ", 8, ColorDepth::Eight},
      {"24bi", 8, ColorDepth::Eight},
      {"24bits", 8, ColorDepth::Eight},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_color_depth(c.colorterm, c.colors), c.expected)
        << (c.colorterm ? c.colorterm : "(unset)") << " with " << c.colors << " colours";
  }
}

TEST(MapBg, WhatEachTerminalCanShow) {
  using D = ColorDepth;
  struct Case {
    const char* label;
    Bg bg;
    int colors;
    // Passed beside the colour count because the two can disagree: a terminal may report 8 colours
    // and still announce true colour.
    D depth;
    Bg expected;
  };
  // An index is kept if it is below the colour count or the depth is at least Indexed256. In the 6
  // × 6 × 6 cube, which starts at 16, red 255 is level 5, green 0 is level 0 and blue 95 is level
  // 1, so the result is 16 + 180 + 0 + 1 = 197.
  const Case cases[] = {
      {"default stays", Bg{}, 256, D::TrueColor, Bg{}},
      {"rgb in truecolor", Bg::rgb(1, 2, 3), 8, D::TrueColor, Bg::rgb(1, 2, 3)},
      {"rgb in 256 colours: nearest cube colour", Bg::rgb(255, 0, 95), 256, D::Indexed256,
       Bg::indexed(16 + 36 * 5 + 0 + 1)},
      {"rgb in eight colours: none", Bg::rgb(255, 0, 0), 8, D::Eight, Bg{}},
      {"indexed below the colour count", Bg::indexed(4), 8, D::Eight, Bg::indexed(4)},
      {"indexed above it in eight colours: none", Bg::indexed(100), 8, D::Eight, Bg{}},
      {"indexed above it in 256 colours", Bg::indexed(100), 8, D::Indexed256, Bg::indexed(100)},
      {"indexed above it in truecolor", Bg::indexed(231), 16, D::TrueColor, Bg::indexed(231)},
      {"no colour support", Bg::indexed(1), 0, D::Eight, Bg{}},
      {"stray fields of an indexed colour are dropped", Bg{Bg::Kind::Indexed, 5, 9, 9}, 8, D::Eight,
       Bg::indexed(5)},
  };
  for (const auto& c : cases) EXPECT_EQ(map_bg(c.bg, c.colors, c.depth), c.expected) << c.label;
}

TEST(DoubleBuffer, ABackgroundChangeIsAChange) {
  const Rect area{0, 0, 4, 1};
  DoubleBuffer db;
  // An empty first frame uses up the full repaint, so the later commits show differences only.
  db.begin(area);
  commit(db);
  Buffer& b = db.begin(area);
  b.at(1, 0).bg = Bg::indexed(17);
  b.at(2, 0).bg = Bg::rgb(1, 2, 3);
  EXPECT_EQ(commit(db), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
  Buffer& again = db.begin(area);
  again.at(1, 0).bg = Bg::indexed(17);
  // Only the blue part moves, from 3 to 4, which is enough to send the cell. Its neighbour keeps
  // index 17 and stays quiet.
  again.at(2, 0).bg = Bg::rgb(1, 2, 4);
  EXPECT_EQ(commit(db), (std::vector<std::pair<int, int>>{{2, 0}}));
  db.begin(area);
  EXPECT_EQ(commit(db).size(), 2u) << "back to the default background";
}

TEST(CellGlyph, DecodesTheCharacterWithItsMarksAndRefusesControls) {
  struct Case {
    const char* label;
    std::string symbol;
    std::u32string expected;  // the characters sent
    // Columns taken on screen: 2 for a wide character, 0 for the cell that its right half covers.
    int width;
  };
  // A symbol that is malformed or begins with something unprintable becomes U+FFFD with width 1,
  // so the cell still fills its column. After a good base, unwanted characters are just left out.
  // A glyph holds five characters: of the six accents in the last case, four fit behind the e.
  const Case cases[] = {
      {"ASCII", "a", U"a", 1},
      {"right half of a wide character", "", U"", 0},
      {"box drawing", "│", U"\u2502", 1},
      {"full block", "█", U"\u2588", 1},
      {"braille", "\xE2\xA3\xBF", U"\u28FF", 1},
      {"CJK is wide", "漢", U"漢", 2},
      {"emoji is wide", "\xF0\x9F\x98\x80", U"\U0001F600", 2},
      {"combining mark joins its base", "e\xCC\x81", U"e\u0301", 1},
      {"a second base is dropped", "ab", U"a", 1},
      {"a control among the marks is dropped", "e\x1b\xCC\x81", U"e\u0301", 1},
      {"lone combining mark", "\xCC\x81", U"\uFFFD", 1},
      {"ESC", "\x1b", U"\uFFFD", 1},
      {"BEL", "\x07", U"\uFFFD", 1},
      {"DEL", "\x7f", U"\uFFFD", 1},
      {"C1 CSI", "\xC2\x9B", U"\uFFFD", 1},
      {"right-to-left override", "\xE2\x80\xAE", U"\uFFFD", 1},
      {"truncated sequence", "\xE2\x94", U"\uFFFD", 1},
      {"stray continuation byte", "\x80", U"\uFFFD", 1},
      {"overlong encoding", "\xC0\xAF", U"\uFFFD", 1},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD", 1},
      {"marks past the cell's room", "e\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81",
       U"e\u0301\u0301\u0301\u0301", 1},
  };
  for (const auto& c : cases) {
    const Glyph g = cell_glyph(c.symbol);
    // Built from the count, so the check does not rely on a terminator after the last character.
    EXPECT_EQ(std::u32string(g.chars, g.count), c.expected) << c.label;
    EXPECT_EQ(g.width, c.width) << c.label;
  }
}

// A wide character's right half is never sent on its own, and a wide character whose right half
// was overwritten cell by cell (a pop-up border over a company name) is sent as a space.
TEST(DoubleBuffer, WideCharactersAreSentWholeOrNotAtAll) {
  const Rect area{0, 0, 6, 1};
  DoubleBuffer db;
  // Commits the frame and writes each cell sent as column=symbol with a space after it, so a blank
  // cell shows as two spaces. The parameter only shows at the call which frame is meant.
  auto sent = [&](Buffer& b) {
    std::string out;
    db.commit([&](std::uint16_t x, std::uint16_t, const Cell& c) {
      out += std::to_string(x) + "=" + (c.symbol.empty() ? "<empty>" : c.symbol) + " ";
    });
    (void)b;
    return out;
  };

  Buffer& first = db.begin(area);
  first.set_string(0, 0, "a漢字", Style::plain());
  // The wide characters cover columns 1 to 2 and 3 to 4. Their right halves, 2 and 4, are missing
  // from the list even though this is a full repaint.
  EXPECT_EQ(sent(first), "0=a 1=漢 3=字 5=  ");

  Buffer& same = db.begin(area);
  same.set_string(0, 0, "a漢字", Style::plain());
  EXPECT_EQ(sent(same), "");

  // Shifted one cell right: every changed lead cell goes out, no right half does.
  Buffer& shifted = db.begin(area);
  shifted.set_string(0, 0, "ab漢字", Style::plain());
  // Column 0 is unchanged. Columns 3 and 5 did change, but they are now right halves, which the
  // terminal fills when it draws 漢 and 字.
  EXPECT_EQ(sent(shifted), "1=b 2=漢 4=字 ");

  // A border written straight into the right half of 字 breaks it: 字 becomes a space.
  Buffer& broken = db.begin(area);
  broken.set_string(0, 0, "ab漢字", Style::plain());
  broken.at(5, 0).symbol = "│";
  EXPECT_EQ(sent(broken), "4=  5=│ ");
  // The stored frame holds the space that was sent, not the broken character, so the next
  // comparison starts from what is on the screen.
  EXPECT_EQ(db.previous().row_text(0), "ab漢 │");
}

// What a terminal without UTF-8 gets instead of each glyph the views draw.
TEST(AsciiStandIn, EveryGlyphOfTheViewsHasALookAlike) {
  struct Case {
    char32_t c;
    // A NUL means that there is no look-alike and the caller has to choose something else.
    char expected;
  };
  // Braille is chosen by the number of dots: none gives a space, one a full stop, two or three a
  // colon, and four or more an asterisk.
  const Case cases[] = {
      {U'a', 'a'},      {U'~', '~'},      {U'─', '-'},      {U'━', '-'},      {U'│', '|'},
      {U'┃', '|'},      {U'┌', '+'},      {U'┘', '+'},      {U'┼', '+'},      {U'├', '+'},
      {U'═', '='},      {U'║', '|'},      {U'╭', '+'},      {U'█', '#'},      {U'▓', '%'},
      {U'▒', '+'},      {U'░', '.'},      {U'▄', '#'},      {U'\u2800', ' '}, {U'\u2801', '.'},
      {U'\u2803', ':'}, {U'\u2807', ':'}, {U'\u280F', '*'}, {U'⣿', '*'},      {U'▲', '^'},
      {U'▼', 'v'},      {U'▶', '>'},      {U'◀', '<'},      {U'·', '.'},      {U'•', '*'},
      {U'●', '*'},      {U'…', '.'},      {U'—', '-'},      {U'⚠', '!'},      {U'⏸', '='},
      {U'é', 'e'},      {U'É', 'E'},      {U'ß', 's'},      {U'ÿ', 'y'},      {U'漢', '\0'},
      {U'€', '\0'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_stand_in(c.c), c.expected) << "U+" << std::hex << std::uint32_t(c.c);
  }
  // Box drawing, blocks and braille have a printable stand-in throughout.
  for (char32_t c = 0x2500; c <= 0x28FF; c = (c == 0x259F ? 0x2800 : c + 1)) {
    const char a = ascii_stand_in(c);
    EXPECT_TRUE(a >= 0x20 && a < 0x7F) << "U+" << std::hex << std::uint32_t(c);
  }
}

TEST(AsciiStandIn, TakesAsManyColumnsAsTheGlyph) {
  struct Case {
    const char* symbol;
    std::string expected;
  };
  // The width decides how many characters are written: 漢 takes two columns, so it becomes two
  // question marks and the text after it stays aligned.
  const Case cases[] = {
      {"│", "|"},   {"e\u0301", "e"},  // the combining accent is left out
      {"漢", "??"},                    // wide, no stand-in
      {"€", "?"},   {"\x01", "?"},     // a control is drawn as U+FFFD, which has none
      {"", ""},                        // the right half of a wide character: nothing
  };
  for (const Case& c : cases) {
    std::string out;
    append_ascii(out, cell_glyph(c.symbol));
    EXPECT_EQ(out, c.expected) << c.symbol;
  }
}

}  // namespace
}  // namespace depthscope::tui::term
