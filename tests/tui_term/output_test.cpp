#include "tui/term/output.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthscope::tui::term {
namespace {

// Commits the next frame and returns the positions sent.
std::vector<std::pair<int, int>> commit(DoubleBuffer& db) {
  std::vector<std::pair<int, int>> sent;
  db.commit([&](std::uint16_t x, std::uint16_t y, const Cell&) { sent.emplace_back(x, y); });
  return sent;
}

void draw_sample(Buffer& b) {
  b.set_string(0, 0, "AAPL L2 │ ▲12.50", Style::fg_of(Color::White).with_bold());
  b.set_string(2, 3, "███", Style::fg_of(Color::Green));
}

TEST(DoubleBuffer, SendsOnlyChangedCells) {
  const Rect area{0, 0, 20, 5};
  DoubleBuffer db;

  draw_sample(db.begin(area));
  EXPECT_EQ(commit(db).size(), area.area()) << "the first frame paints every cell";

  draw_sample(db.begin(area));
  EXPECT_TRUE(commit(db).empty()) << "an identical frame sends nothing";

  // One character, one colour and one bold change: three cells.
  Buffer& b = db.begin(area);
  draw_sample(b);
  b.at(5, 0).symbol = "X";
  b.at(3, 3).fg = Color::Red;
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

  draw_sample(db.begin(Rect{0, 0, 22, 6}));
  EXPECT_EQ(commit(db).size(), 22u * 6u);

  draw_sample(db.begin(Rect{0, 0, 22, 6}));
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
    TermStyle expected;
  };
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

TEST(CellChar, DecodesOneCodePointAndRefusesControls) {
  struct Case {
    const char* label;
    std::string symbol;
    char32_t expected;
  };
  const Case cases[] = {
      {"ASCII", "a", U'a'},
      {"empty is a space", "", U' '},
      {"box drawing", "│", 0x2502},
      {"full block", "█", 0x2588},
      {"braille", "\xE2\xA3\xBF", 0x28FF},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600},
      {"ESC", "\x1b", 0xFFFD},
      {"BEL", "\x07", 0xFFFD},
      {"DEL", "\x7f", 0xFFFD},
      {"C1 CSI", "\xC2\x9B", 0xFFFD},
      {"truncated sequence", "\xE2\x94", 0xFFFD},
      {"stray continuation byte", "\x80", 0xFFFD},
      {"overlong encoding", "\xC0\xAF", 0xFFFD},
      {"surrogate", "\xED\xA0\x80", 0xFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_char(c.symbol), c.expected) << c.label;
}

}  // namespace
}  // namespace depthscope::tui::term
