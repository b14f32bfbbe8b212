// The depth heat map widget on hand-made histories: whole areas compared symbol by symbol and
// colour by colour in each colour depth.
#include "tui/view/depth_map.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "tui/view/frame.hpp"
#include "tui_view/view_inputs.hpp"

namespace depthscope::tui {
namespace {

using core::BookSide;

struct Level {
  BookSide side;
  double price;
  std::int64_t size;
};

struct Trade {
  double price;
  std::int64_t size;
};

book::L2Book book_of(std::initializer_list<Level> levels) {
  book::L2Book b("AAPL");
  std::int32_t position = 0;
  for (const auto& l : levels) {
    b.apply_update(core::DepthUpdate{position++, core::DepthOperation::Insert, l.side, l.price,
                                     l.size, "NSDQ"});
  }
  return b;
}

// A history of columns taken one after the other; the trades of a column arrive before it is
// taken, judged against its own book.
class History {
 public:
  History() : h_(std::make_unique<core::DepthHistory>()) {}
  History& column(const book::L2Book& b, std::initializer_list<Trade> trades = {}) {
    for (const auto& t : trades) h_->add_trade(t.price, t.size, b);
    h_->take_column(b, ++time_);
    return *this;
  }
  const core::DepthHistory& get() const { return *h_; }

 private:
  std::unique_ptr<core::DepthHistory> h_;
  std::int64_t time_ = 0;
};

constexpr std::string_view kFill = "~";

// Renders `history` into `area` of a width x height buffer filled with kFill.
Buffer draw(const core::DepthHistory& history, ColorDepth depth, Rect area, std::uint16_t width,
            std::uint16_t height) {
  Buffer buf(Rect{0, 0, width, height});
  for (std::uint16_t y = 0; y < height; ++y)
    for (std::uint16_t x = 0; x < width; ++x) buf.at(x, y).symbol = std::string(kFill);
  DepthMapScratch scratch;
  DepthMap{history, depth, scratch}.render(area, buf);
  return buf;
}

// Symbols of the cells of `area`, row by row.
std::vector<std::string> symbols(const Buffer& buf, Rect area) {
  std::vector<std::string> rows;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area.x; x < area.right(); ++x) row += buf.at(x, y).symbol;
    rows.push_back(row);
  }
  return rows;
}

// Text colours of the cells of `area`: G Gray, g Green, r Red, w White, b Blue, c Cyan,
// y Yellow, . none, ? anything else.
std::vector<std::string> colours(const Buffer& buf, Rect area) {
  std::vector<std::string> rows;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      switch (buf.at(x, y).fg) {
        case Color::Gray:
          row += 'G';
          break;
        case Color::Green:
          row += 'g';
          break;
        case Color::Red:
          row += 'r';
          break;
        case Color::White:
          row += 'w';
          break;
        case Color::Blue:
          row += 'b';
          break;
        case Color::Cyan:
          row += 'c';
          break;
        case Color::Yellow:
          row += 'y';
          break;
        case Color::Reset:
          row += '.';
          break;
        default:
          row += '?';
          break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// Backgrounds of the cells of `area` as steps of the colour scale: 'a' the first, 'p' the last,
// 'A' to 'P' their darker variants (under a line or a trade), '.' the default, '?' a colour that
// is not the scale's in `depth`.
std::vector<std::string> backgrounds(const Buffer& buf, Rect area, ColorDepth depth) {
  const auto& scale = heat_scale();
  std::vector<std::string> rows;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      const Bg& bg = buf.at(x, y).bg;
      char c = bg.is_default() ? '.' : '?';
      for (std::size_t k = 0; k < scale.size() && c == '?'; ++k) {
        const HeatColor& h = scale[k];
        const bool rgb = depth == ColorDepth::TrueColor;
        if (bg == (rgb ? Bg::rgb(h.r, h.g, h.b) : Bg::indexed(h.indexed))) {
          c = static_cast<char>('a' + k);
        } else if (bg ==
                   (rgb ? Bg::rgb(h.dark_r, h.dark_g, h.dark_b) : Bg::indexed(h.dark_indexed))) {
          c = static_cast<char>('A' + k);
        }
      }
      row += c;
    }
    rows.push_back(row);
  }
  return rows;
}

// The letter backgrounds() shows for the darker variant of `step`: the first step with the same
// darker colour (in 256 colours several steps share one).
char dark_letter(ColorDepth depth, std::size_t step) {
  const auto& scale = heat_scale();
  for (std::size_t k = 0; k < scale.size(); ++k) {
    const bool same = depth == ColorDepth::TrueColor
                          ? scale[k].dark_r == scale[step].dark_r &&
                                scale[k].dark_g == scale[step].dark_g &&
                                scale[k].dark_b == scale[step].dark_b
                          : scale[k].dark_indexed == scale[step].dark_indexed;
    if (same) return static_cast<char>('A' + k);
  }
  return '?';
}

// `rows` with every '#' replaced by `c`.
std::vector<std::string> with(std::vector<std::string> rows, char c) {
  for (auto& row : rows)
    for (char& ch : row)
      if (ch == '#') ch = c;
  return rows;
}

// Everything outside `area` still holds the fill.
void expect_untouched_outside(const Buffer& buf, Rect area) {
  for (std::uint16_t y = 0; y < buf.area().height; ++y) {
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      const bool inside = x >= area.x && x < area.right() && y >= area.y && y < area.bottom();
      if (!inside) {
        EXPECT_EQ(buf.at(x, y).symbol, kFill) << "(" << x << ", " << y << ")";
      }
    }
  }
}

// A three-level book either side of 10.00 / 10.01 (size 100 each), with optional extra levels.
book::L2Book three_levels(std::initializer_list<Level> extra = {}, bool with_top_ask = true) {
  book::L2Book b("AAPL");
  std::int32_t position = 0;
  const auto add = [&](BookSide side, double price, std::int64_t size) {
    b.apply_update(
        core::DepthUpdate{position++, core::DepthOperation::Insert, side, price, size, "NSDQ"});
  };
  add(BookSide::Bid, 10.00, 100);
  add(BookSide::Bid, 9.99, 100);
  add(BookSide::Bid, 9.98, 100);
  add(BookSide::Ask, 10.01, 100);
  add(BookSide::Ask, 10.02, 100);
  if (with_top_ask) add(BookSide::Ask, 10.03, 100);
  for (const auto& l : extra) add(l.side, l.price, l.size);
  return b;
}

// Five columns: a wall of 9900 more at 10.03 appears in the third, stays a column and is pulled
// (the level gone) in the fifth; a buy of 500 at the ask in the second column, a sell of 100 at
// the bid in the fourth.
History wall_history() {
  History h;
  h.column(three_levels())
      .column(three_levels(), {{10.01, 500}})
      .column(three_levels({{BookSide::Ask, 10.03, 9900}}))
      .column(three_levels({{BookSide::Ask, 10.03, 9900}}), {{10.00, 100}})
      .column(three_levels({}, false));
  return h;
}

// The wall's panel: 15 x 7 inside a 17 x 9 buffer. Rows are one tick (0.01) each, the mid's
// row (10.00 / 10.01 -> band 10.00) fourth from the top; labels 5 wide (a third of the width at
// most), the axis, then nine plot columns of which the five on the right hold the history.
constexpr Rect kWallArea{1, 1, 15, 7};

const std::vector<std::string> kWallLabelsAndLines = {
    "10.03│         ",  //
    "10.02│         ",  //
    "10.01│    ━●━━━",  // the ask line; the buy of 500 is the largest trade
    "10.00│    ━━━·━",  // the bid line; the sell of 100 is a small one
    " 9.99│         ",  //
    " 9.98│         ",  //
    " 9.97│         ",  //
};
const std::vector<std::string> kWallColours = {
    "GGGGGG.........",  //
    "GGGGGG.........",  //
    "GGGGGG....rgrrr",  //
    "GGGGGG....gggrg",  //
    ".GGGGG.........",  //
    ".GGGGG.........",  //
    ".GGGGG.........",  //
};
// Size 100 against the wall's 10000: log(101) / log(10001) = 0.501, step 8 of 16 ('i'); the
// wall is the top step ('p'). The pulled wall leaves its row empty. Lines and trades darken
// their cells ('#': step 8's darker variant).
const std::vector<std::string> kWallBackgrounds = {
    "..........iipp.",  //
    "..........iiiii",  //
    "..........#####",  //
    "..........#####",  //
    "..........iiiii",  //
    "..........iiiii",  //
    "...............",  //
};

TEST(DepthMap, WallAppearsAndIsPulledInTrueColorAnd256Colours) {
  const History h = wall_history();
  for (const ColorDepth depth : {ColorDepth::TrueColor, ColorDepth::Indexed256}) {
    SCOPED_TRACE(depth == ColorDepth::TrueColor ? "truecolor" : "256 colours");
    const Buffer buf = draw(h.get(), depth, kWallArea, 17, 9);
    EXPECT_EQ(symbols(buf, kWallArea), kWallLabelsAndLines);
    EXPECT_EQ(colours(buf, kWallArea), kWallColours);
    EXPECT_EQ(backgrounds(buf, kWallArea, depth), with(kWallBackgrounds, dark_letter(depth, 8)));
    expect_untouched_outside(buf, kWallArea);
  }
}

TEST(DepthMap, WallInEightColoursIsDrawnWithShades) {
  const Buffer buf = draw(wall_history().get(), ColorDepth::Eight, kWallArea, 17, 9);
  EXPECT_EQ(symbols(buf, kWallArea), (std::vector<std::string>{
                                         "10.03│    ▒▒██ ",  //
                                         "10.02│    ▒▒▒▒▒",  //
                                         "10.01│    ━●━━━",  //
                                         "10.00│    ━━━·━",  //
                                         " 9.99│    ▒▒▒▒▒",  //
                                         " 9.98│    ▒▒▒▒▒",  //
                                         " 9.97│         ",  //
                                     }));
  EXPECT_EQ(colours(buf, kWallArea), (std::vector<std::string>{
                                         "GGGGGG....ccrr.",  //
                                         "GGGGGG....ccccc",  //
                                         "GGGGGG....rgrrr",  //
                                         "GGGGGG....gggrg",  //
                                         ".GGGGG....ccccc",  //
                                         ".GGGGG....ccccc",  //
                                         ".GGGGG.........",  //
                                     }));
  for (const auto& row : backgrounds(buf, kWallArea, ColorDepth::Eight))
    EXPECT_EQ(row, std::string(15, '.')) << "no backgrounds in eight colours";
  expect_untouched_outside(buf, kWallArea);
}

TEST(DepthMap, PriceMoveScrollsTheRows) {
  // One level a side, 100 shares each: the tick is the spread, 0.01.
  const auto quote = [](double bid, double ask) {
    return book_of({{BookSide::Bid, bid, 100}, {BookSide::Ask, ask, 100}});
  };
  History h;
  h.column(quote(10.00, 10.01)).column(quote(10.02, 10.03));
  constexpr Rect area{0, 0, 15, 5};
  Buffer buf = draw(h.get(), ColorDepth::TrueColor, area, 15, 5);
  EXPECT_EQ(symbols(buf, area), (std::vector<std::string>{
                                    "10.04│         ",  //
                                    "10.03│        ━",  //
                                    "10.02│        ━",  //
                                    "10.01│       ━ ",  //
                                    "10.00│       ━ ",  //
                                }));
  EXPECT_EQ(colours(buf, area), (std::vector<std::string>{
                                    "GGGGGG.........",  //
                                    "GGGGGG........r",  //
                                    "GGGGGG........g",  //
                                    "GGGGGG.......r.",  //
                                    "GGGGGG.......g.",  //
                                }));
  EXPECT_EQ(backgrounds(buf, area, ColorDepth::TrueColor), (std::vector<std::string>{
                                                               "...............",  //
                                                               "..............P",  //
                                                               "..............P",  //
                                                               ".............P.",  //
                                                               ".............P.",  //
                                                           }));

  // Two ticks up again: the rows follow the newest mid; the first column's prices leave the
  // panel.
  h.column(quote(10.04, 10.05));
  buf = draw(h.get(), ColorDepth::TrueColor, area, 15, 5);
  EXPECT_EQ(symbols(buf, area), (std::vector<std::string>{
                                    "10.06│         ",  //
                                    "10.05│        ━",  //
                                    "10.04│        ━",  //
                                    "10.03│       ━ ",  //
                                    "10.02│       ━ ",  //
                                }));
  EXPECT_EQ(colours(buf, area), (std::vector<std::string>{
                                    "GGGGGG.........",  //
                                    "GGGGGG........r",  //
                                    "GGGGGG........g",  //
                                    "GGGGGG.......r.",  //
                                    "GGGGGG.......g.",  //
                                }));
  EXPECT_EQ(backgrounds(buf, area, ColorDepth::TrueColor)[3], ".............P.");
}

TEST(DepthMap, PanelNarrowerAndLowerThanTheHistory) {
  // Ten levels a side one tick apart; three rows can show them only at ten ticks per row.
  book::L2Book b("AAPL");
  for (int i = 0; i < 10; ++i) {
    b.apply_update(core::DepthUpdate{i, core::DepthOperation::Insert, BookSide::Bid,
                                     10.00 - 0.01 * i, 100, "NSDQ"});
    b.apply_update(core::DepthUpdate{i, core::DepthOperation::Insert, BookSide::Ask,
                                     10.01 + 0.01 * i, 100, "NSDQ"});
  }
  History h;
  // Twenty columns; the five newest fit. A buy marks the oldest of them (column 15) and the
  // one before it (column 14, which must not show).
  for (int i = 0; i < 20; ++i) {
    if (i == 14 || i == 15) {
      h.column(b, {{10.05, 100}});
    } else {
      h.column(b);
    }
  }
  const MapRows rows = map_rows(h.get(), 3);
  EXPECT_EQ(rows.step, 1000) << "0.10 a row";
  EXPECT_EQ(rows.top_band, 101) << "10.10 - 10.19 on top";

  constexpr Rect area{0, 0, 9, 3};
  const Buffer buf = draw(h.get(), ColorDepth::Eight, area, 9, 3);
  // Rows: the ask 10.10 (100); the bid 10.00 with nine asks (1000, both best prices: a White
  // line); nine bids (900). Labels are cut to a third of the width.
  EXPECT_EQ(symbols(buf, area), (std::vector<std::string>{
                                    "10.│▓▓▓▓▓",  //
                                    "10.│●━━━━",  //
                                    "9.9│█████",  //
                                }));
  EXPECT_EQ(colours(buf, area), (std::vector<std::string>{
                                    "GGGGyyyyy",  //
                                    "GGGGgwwww",  //
                                    "GGGGrrrrr",  //
                                }));
}

TEST(DepthMap, WaitsForAColumnWithABook) {
  constexpr Rect area{1, 1, 24, 3};
  const std::vector<std::string> waiting = {
      " Waiting for depth...   ",  //
      "                        ",  //
      "                        ",  //
  };
  History h;
  Buffer buf = draw(h.get(), ColorDepth::TrueColor, area, 26, 5);
  EXPECT_EQ(symbols(buf, area), waiting) << "no column yet";
  EXPECT_EQ(buf.at(2, 1).fg, Color::Gray);
  expect_untouched_outside(buf, area);

  h.column(three_levels()).column(book_of({}), {{10.0, 100}});
  buf = draw(h.get(), ColorDepth::TrueColor, area, 26, 5);
  EXPECT_EQ(symbols(buf, area), waiting) << "the newest column's book is empty";
  for (const auto& row : backgrounds(buf, area, ColorDepth::TrueColor))
    EXPECT_EQ(row, std::string(24, '.'));
}

TEST(DepthMap, HostileKeysAndSizesStayInsideThePanel) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  History h;
  // Keys saturated at both i64 limits, sizes at the limit (their sums saturate).
  h.column(book_of({{BookSide::Bid, 1e300, kMax},
                    {BookSide::Bid, 1.0, kMax},
                    {BookSide::Bid, 1.0, kMax},
                    {BookSide::Ask, -1e300, kMax},
                    {BookSide::Ask, 2.0, kMax}}),
           {{1e300, kMax}, {-1e300, kMax}, {1.5, kMax}});
  h.column(book_of({{BookSide::Bid, -1e300, 1}, {BookSide::Ask, 1e300, 1}}));
  for (const ColorDepth depth :
       {ColorDepth::Eight, ColorDepth::Indexed256, ColorDepth::TrueColor}) {
    for (const Rect area : {Rect{1, 1, 30, 10}, Rect{1, 1, 1, 1}, Rect{1, 1, 3, 40}}) {
      const Buffer buf = draw(h.get(), depth, area, 40, 50);
      expect_untouched_outside(buf, area);
    }
  }
  const MapRows rows = map_rows(h.get(), 10);
  EXPECT_GE(rows.step, 1);
}

TEST(HeatScale, LogarithmicStepsAndDistinctColours) {
  struct Case {
    std::int64_t size;
    std::int64_t max;
    std::size_t step;
  };
  const Case cases[] = {
      {1, 1, 15},
      {1, 10000, 1},
      {10, 10000, 4},
      {100, 10000, 8},
      {1000, 10000, 12},
      {9999, 10000, 15},
      {10000, 10000, 15},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heat_step(c.size, c.max), c.step) << c.size << " of " << c.max;

  std::set<std::uint8_t> indexed;
  for (const HeatColor& h : heat_scale()) {
    EXPECT_GE(h.indexed, 16);
    EXPECT_LE(h.indexed, 231);
    EXPECT_EQ(h.indexed, nearest_cube_color(h.r, h.g, h.b));
    indexed.insert(h.indexed);
  }
  EXPECT_EQ(indexed.size(), kHeatSteps) << "every step stays distinct in 256 colours";
  EXPECT_EQ(nearest_cube_color(0, 0, 0), 16);
  EXPECT_EQ(nearest_cube_color(255, 255, 255), 231);
  EXPECT_EQ(nearest_cube_color(95, 135, 175), 16 + 36 * 1 + 6 * 2 + 3);
  EXPECT_EQ(nearest_cube_color(47, 48, 114), 16 + 0 + 6 * 1 + 1);
}

TEST(FrameLayout, DepthMapTakesTheChartsPlace) {
  History h;
  h.column(three_levels());
  for (const bool chart : {false, true}) {
    testing::ViewInputs in;
    in.chart_enabled = chart;
    FrameData d = in.data();
    d.depth_map = &h.get();
    d.color_depth = ColorDepth::TrueColor;
    Buffer buf = testing::marked_buffer(100, 31);
    render(buf, d);
    std::string top;
    for (std::uint16_t x = 65; x < 100; ++x) top += buf.at(x, 0).symbol;
    std::string want = "┌ Depth map ";
    for (int i = 0; i < 35 - 2 - 11; ++i) want += "─";
    EXPECT_EQ(top, want + "┐") << chart;
    EXPECT_EQ(testing::cell_of(buf, 0, "Depth map").fg, Color::White);
    EXPECT_TRUE(testing::cell_of(buf, 0, "Depth map").bold);
    EXPECT_EQ(buf.at(65, 0).fg, Color::Gray);
    EXPECT_EQ(testing::col_of(buf, 16, "┌ T&S "), 65) << "the tape below, as with the chart";
    EXPECT_EQ(testing::col_of(buf, 0, "Price"), -1);
  }
}

}  // namespace
}  // namespace depthscope::tui
