/*
 * Draws the frame, its panels and its popups into an in-memory Buffer and compares the resulting
 * rows, symbols and colours. Whole-frame tests fill a ViewInputs, call aggregate() once the book
 * rows are added, pass data() to render() and read the buffer back; others call one panel or popup
 * function directly. Buffers from marked_buffer() start filled with a marker, so a cell left alone
 * can be told from one that was cleared. Coordinates count from 0 and include the borders, and
 * small helpers build the expected rows.
 */
#include "tui/view/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tui/widgets/layout.hpp"
#include "tui/widgets/unicode.hpp"
#include "tui_view/view_inputs.hpp"

namespace depthscope::tui {
namespace {

using core::BookSide;
using testing::cell_of;
using testing::marked_buffer;
using testing::markers;
using testing::repeat;
using testing::ViewInputs;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Top border of a box `width` cells wide with a title.
std::string top(std::string_view title, std::size_t width) {
  // Bytes equal cells only for ASCII. The title must also leave room for both corners, since width
  // - 2 - title_cells is unsigned and would wrap to a huge count.
  const std::size_t title_cells = title.size();  // ASCII titles
  return "┌" + std::string(title) + repeat("─", width - 2 - title_cells) + "┐";
}
std::string bottom(std::size_t width) { return "└" + repeat("─", width - 2) + "┘"; }
// A box row whose inside was cleared: text then blanks.
std::string cleared_row(const std::string& text, std::size_t width, std::size_t text_cells) {
  // The caller passes the width of the text in cells, because its byte length would be too large
  // for non-ASCII text. It must not exceed width - 2, or the unsigned subtraction wraps.
  return "│" + text + spaces(width - 2 - text_cells) + "│";
}

// Symbols of cells [from, to) of row `y`.
std::string cells(const Buffer& buf, std::uint16_t y, std::uint16_t from, std::uint16_t to) {
  // One cell can hold a symbol of several bytes, such as a border, so the result may be longer in
  // bytes than to - from. Compare it as a whole instead of indexing it by column.
  std::string out;
  for (std::uint16_t x = from; x < to; ++x) out += buf.at(x, y).symbol;
  return out;
}

core::TradeUpdate trade(std::string time, double price, std::int64_t size, std::string exch) {
  return core::TradeUpdate{std::move(time), price, size, std::move(exch)};
}

// 100 columns split into 65 for the book and 35 for the tape, each with its own border. The first
// trade is on row 3, after the top border, the column header and the separator.
TEST(FrameLayout, BookLeftTapeRightWithoutChart) {
  ViewInputs in;
  in.trades = {trade("09:30:00", 10.0, 100, "NSDQ")};
  Buffer buf = marked_buffer(100, 30);
  render(buf, in.data());
  EXPECT_EQ(buf.row_text(0), top(" AAPL L2 Book ", 65) + top(" T&S ", 35));
  EXPECT_EQ(buf.row_text(29), bottom(65) + bottom(35));
  EXPECT_EQ(cells(buf, 3, 65, 100), "│ 09:30:00    10.00     100  NSDQ" + spaces(1) + "│");
  EXPECT_EQ(cells(buf, 1, 0, 65), "│ AAPL L2 | Waiting for data..." + spaces(33) + "│");
  // The frame starts from a blank buffer: nothing of the marker is left.
  for (std::uint16_t y = 0; y < 30; ++y)
    EXPECT_EQ(buf.row_text(y).find(std::string(testing::kMarker)), std::string::npos) << y;
}

// The right-hand panels start at column 65. That column is the border and 66 a blank, so the
// waiting text starts at 67. Border and title are checked apart because they have different
// colours.
TEST(FrameLayout, ChartAboveTapeWhenEnabled) {
  ViewInputs in;
  in.chart_enabled = true;
  Buffer buf = marked_buffer(100, 31);
  render(buf, in.data());
  const auto right = [&](std::uint16_t y) { return cells(buf, y, 65, 100); };
  EXPECT_EQ(right(0), top(" Price ", 35));
  EXPECT_EQ(right(1), "│ Waiting for trades..." + spaces(11) + "│");
  EXPECT_EQ(buf.at(67, 1).fg, Color::Gray);  // "W" of the waiting text
  EXPECT_EQ(right(15), bottom(35));          // 31 rows: 16 for the chart, 15 for the tape
  EXPECT_EQ(right(16), top(" T&S ", 35));
  EXPECT_EQ(right(30), bottom(35));
  EXPECT_EQ(cell_of(buf, 0, "Price").fg, Color::White);
  EXPECT_TRUE(cell_of(buf, 0, "Price").bold);
  EXPECT_EQ(buf.at(65, 0).fg, Color::Gray);
}

// The y axis is padded by 5% of the price range at each end, so 10.00 to 10.20 becomes 9.99 to
// 10.21; flat prices have no range and get 0.01 instead. The labels show the real lowest and
// highest price, not the padded bounds. The x axis ends at the last index but at no less than 1,
// so a single trade still has an axis with length.
TEST(PriceChart, BoundsAndLabels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    core::PriceHistory prices;
    double x_max, y_min, y_max;
    std::string lo, hi;
  };
  const std::vector<Case> cases = {
      {"one trade", {10.0}, 1.0, 9.99, 10.01, "10.00", "10.00"},
      {"10.00 and 10.20", {10.0, 10.2}, 1.0, 9.99, 10.21, "10.00", "10.20"},
      {"flat prices", {10.0, 10.0, 10.0}, 2.0, 9.99, 10.01, "10.00", "10.00"},
      {"below 1.0", {0.5, 0.6, 0.55}, 2.0, 0.495, 0.605, "0.5000", "0.6000"},
      {"NaN skipped", {12.0, nan, 10.0}, 2.0, 9.9, 12.1, "10.00", "12.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Chart chart = price_chart(c.prices);
    EXPECT_EQ(chart.x_axis.min, 0.0);
    EXPECT_EQ(chart.x_axis.max, c.x_max);
    EXPECT_NEAR(chart.y_axis.min, c.y_min, 1e-9);
    EXPECT_NEAR(chart.y_axis.max, c.y_max, 1e-9);
    ASSERT_EQ(chart.y_axis.labels.size(), 2u);
    EXPECT_EQ(chart.y_axis.labels[0].content, c.lo);
    EXPECT_EQ(chart.y_axis.labels[1].content, c.hi);
    EXPECT_EQ(chart.y_axis.labels[0].style, Style::fg_of(Color::Gray));
    EXPECT_TRUE(chart.x_axis.labels.empty());
    EXPECT_EQ(chart.x_axis.style, Style::fg_of(Color::Gray));
    EXPECT_EQ(chart.y_axis.style, Style::fg_of(Color::Gray));
    EXPECT_EQ(chart.line_style, Style::fg_of(Color::Cyan));
    // A NaN price keeps its point and its index, so the trades after it do not shift left. It only
    // stays out of the bounds and labels.
    ASSERT_EQ(chart.points.size(), c.prices.size());
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      EXPECT_EQ(chart.points[i].first, static_cast<double>(i));
      // NaN never compares equal to itself, so EXPECT_EQ on such a point would fail even when the
      // chart is right.
      if (!std::isnan(c.prices[i])) {
        EXPECT_EQ(chart.points[i].second, c.prices[i]);
      }
    }
  }
}

// Of the 18 cells inside the border, the labels take five (columns 1 to 5), the axis one (column
// 6) and the plot the other twelve (7 to 18). The line is made of braille symbols, each holding
// several dots, which is why it can climb within a row.
TEST(PriceChart, RisingLineFromBottomLeftToTopRight) {
  Buffer buf = marked_buffer(20, 6);
  render_chart(buf, buf.area(), {10.0, 10.2});
  const std::vector<std::string> rows = {
      top(" Price ", 20),     "│10.20│·········⡠⠔⠊│", "│·····│·····⢀⡠⠒⠉···│",
      "│·····│··⢀⠤⠒⠁······│", "│10.00│⠔⠊⠁·········│", bottom(20),
  };
  for (std::uint16_t y = 0; y < rows.size(); ++y) EXPECT_EQ(buf.row_text(y), rows[y]) << y;
  EXPECT_EQ(buf.at(1, 1).fg, Color::Gray);   // label
  EXPECT_EQ(buf.at(6, 1).fg, Color::Gray);   // y axis
  EXPECT_EQ(buf.at(7, 4).fg, Color::Cyan);   // first dots of the line
  EXPECT_EQ(buf.at(18, 1).fg, Color::Cyan);  // last dots of the line
}

// The number of rows shown is the smaller of the trade count and height - 5: two borders, the
// header, the separator and one inner row that stays unused. At height 10 that leaves 5, and at
// height 5 none.
TEST(Tape, RowsNewestFirstLimitedByHeight) {
  struct Case {
    const char* label;
    std::uint16_t height;
    std::size_t trades;
    std::size_t rows_shown;
  };
  const std::vector<Case> cases = {
      {"5 rows high: header and separator only", 5, 7, 0},
      {"6 rows high: one trade", 6, 7, 1},
      {"10 rows high: at most 5 trades", 10, 7, 5},
      {"fewer trades than room", 10, 3, 3},
      {"no trades", 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::TradeTape trades;
    // The tape is filled oldest first. The index becomes the last digit of the time, so this works
    // for at most ten trades.
    for (std::size_t i = 0; i < c.trades; ++i)
      trades.push_back(trade(
          std::string("09:30:0").append(std::to_string(i)), 10.0 + 0.01 * static_cast<double>(i),
          static_cast<std::int64_t>(100 * (i + 1)), std::string("X").append(std::to_string(i))));
    Buffer buf = marked_buffer(40, c.height);
    render_trades(buf, buf.area(), trades);
    std::vector<std::string> rows = {top(" T&S ", 40),
                                     "│ Time     Price     Size    Exch" + markers(6) + "│",
                                     "│ " + repeat("─", 33) + markers(4) + "│"};
    // Row k shows the trade k places from the end: with 7 trades and 5 rows the indexes run 6, 5,
    // 4, 3, 2, and the two oldest are left out.
    for (std::size_t k = 0; k < c.rows_shown; ++k) {
      const std::size_t i = c.trades - 1 - k;
      char line[64];
      // Price is right-aligned in 8 cells and size in 7. A line comes to 30 cells here, so the
      // last 8 of the 38 inside the border keep the marker: the tape does not clear what it does
      // not write.
      std::snprintf(line, sizeof line, " 09:30:0%zu %8.2f %7zu  X%zu", i,
                    10.0 + 0.01 * static_cast<double>(i), 100 * (i + 1), i);
      rows.push_back("│" + std::string(line) + markers(38 - std::string(line).size()) + "│");
    }
    while (rows.size() + 1 < c.height) rows.push_back("│" + markers(38) + "│");
    rows.push_back(bottom(40));
    for (std::uint16_t y = 0; y < c.height; ++y) EXPECT_EQ(buf.row_text(y), rows[y]) << y;
  }
}

// In the first case the newest price, 10.00, is below the 10.01 before it and is red; the next
// equals its predecessor and is white; the one after rose from 10.00 and is green. The oldest
// trade has nothing to compare with and is white.
TEST(Tape, ColoursAgainstTheNextOlderTrade) {
  struct Case {
    const char* label;
    core::PriceHistory prices;   // oldest first
    std::vector<Color> colours;  // of the shown rows, newest first
  };
  const std::vector<Case> cases = {
      {"up, flat, down",
       {10.00, 10.01, 10.01, 10.00},
       {Color::Red, Color::White, Color::Green, Color::White}},
      {"moves within 0.00001 are flat",
       {10.0, 10.000005, 9.999995},
       {Color::White, Color::White, Color::White}},
      {"bottom row against a trade not shown",
       {10.05, 10.0, 10.0, 10.0, 10.0, 10.0},
       {Color::White, Color::White, Color::White, Color::White, Color::Red}},
      {"single trade", {10.0}, {Color::White}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::TradeTape trades;
    // The last multi-trade case has six trades for five rows. The bottom row must still be
    // compared with the hidden 10.05, so the renderer has to look one trade past what it draws.
    for (const double p : c.prices) trades.push_back(trade("09:30:00", p, 100, "NSDQ"));
    Buffer buf = marked_buffer(40, 10);
    render_trades(buf, buf.area(), trades);
    for (std::size_t k = 0; k < c.colours.size(); ++k) {
      const auto y = static_cast<std::uint16_t>(3 + k);
      SCOPED_TRACE(buf.row_text(y));
      // Column 2 is the first digit of the time and column 14 the first digit of a price such as
      // 10.00. Column 23 is a blank in front of the right-aligned 100, so the colour must cover
      // the padding of the size too. The exchange stays gray whatever the price did.
      EXPECT_EQ(buf.at(2, y).fg, c.colours[k]) << "time, row " << k;    // time
      EXPECT_EQ(buf.at(14, y).fg, c.colours[k]) << "price, row " << k;  // price
      EXPECT_EQ(buf.at(23, y).fg, c.colours[k]) << "size, row " << k;   // size
      EXPECT_EQ(cell_of(buf, y, "NSDQ").fg, Color::Gray);
    }
  }
}

// A size of 2500000 fills its seven cells exactly and is not shortened to 2.5M. With no exchange
// name the two blanks before it are still written, so ten marker cells remain, not twelve.
TEST(Tape, PriceBelowOneHasFourDecimals) {
  Buffer buf = marked_buffer(40, 6);
  render_trades(buf, buf.area(), {trade("12:00:00", 0.5123, 2500000, "")});
  EXPECT_EQ(buf.row_text(3), "│ 12:00:00   0.5123 2500000  " + markers(10) + "│");
  EXPECT_EQ(buf.at(1, 1).fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 0, "T&S").fg, Color::White);
  EXPECT_TRUE(cell_of(buf, 0, "T&S").bold);
}

// The box is 36 by 17 and centred in 80 by 24: (80 - 36) / 2 = 22 columns on each side and,
// rounded down, (24 - 17) / 2 = 3 rows above. Its inside is cleared even where it has no text,
// while rows 2 and 20, just outside, keep the marker.
TEST(HelpPopup, CentredClearedAndColoured) {
  Buffer buf = marked_buffer(80, 24);
  render_help(buf);
  const std::string out = markers(22);
  std::vector<std::string> inner = {"",
                                    "  /  s    Change symbol",
                                    "  +  =    Increase depth",
                                    "  -       Decrease depth",
                                    "  l       Toggle LULD bands",
                                    "  c       Toggle price chart",
                                    "  m       Toggle depth map",
                                    "  o       Settings",
                                    "  ?  h    This help",
                                    "  q       Quit",
                                    "",
                                    "    Press any key to close",
                                    ""};
  std::vector<std::string> rows = {out + top(" Keybindings ", 36) + out};
  // The inner texts are ASCII, so their byte length can serve as the cell count.
  for (const auto& t : inner) rows.push_back(out + cleared_row(t, 36, t.size()) + out);
  while (rows.size() < 16) rows.push_back(out + cleared_row("", 36, 0) + out);
  rows.push_back(out + bottom(36) + out);
  EXPECT_EQ(buf.row_text(2), markers(80));
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(buf.row_text(static_cast<std::uint16_t>(3 + i)), rows[i]) << "row " << 3 + i;
  EXPECT_EQ(buf.row_text(20), markers(80));

  EXPECT_EQ(buf.at(22, 3).fg, Color::Cyan);
  EXPECT_FALSE(buf.at(22, 3).bold);
  EXPECT_EQ(cell_of(buf, 3, "Keybindings").fg, Color::Cyan);
  EXPECT_TRUE(cell_of(buf, 3, "Keybindings").bold);
  EXPECT_EQ(cell_of(buf, 5, "/  s").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 5, "Change").fg, Color::White);
  EXPECT_EQ(cell_of(buf, 15, "Press").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 10, "m ").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 10, "Toggle depth").fg, Color::White);
}

// The box keeps its 17 rows: the three replay keys take the place of blank rows, and the closing
// hint moves down from row 15 to row 18, directly above the border.
TEST(HelpPopup, ReplayKeysFillTheSpareRowsDuringAReplay) {
  Buffer buf = marked_buffer(80, 24);
  render_help(buf, true);
  const std::string out = markers(22);
  const std::vector<std::string> inner = {"",
                                          "  /  s    Change symbol",
                                          "  +  =    Increase depth",
                                          "  -       Decrease depth",
                                          "  l       Toggle LULD bands",
                                          "  c       Toggle price chart",
                                          "  m       Toggle depth map",
                                          "  o       Settings",
                                          "  ?  h    This help",
                                          "  q       Quit",
                                          "  space   Pause / resume",
                                          "  <  >    Slower / faster",
                                          "  [  ]    Back / forward 10 s",
                                          "",
                                          "    Press any key to close"};
  std::vector<std::string> rows = {out + top(" Keybindings ", 36) + out};
  for (const auto& t : inner) rows.push_back(out + cleared_row(t, 36, t.size()) + out);
  rows.push_back(out + bottom(36) + out);
  ASSERT_EQ(rows.size(), 17u) << "the replay keys fit the box's height";
  EXPECT_EQ(buf.row_text(2), markers(80));
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(buf.row_text(static_cast<std::uint16_t>(3 + i)), rows[i]) << "row " << 3 + i;
  EXPECT_EQ(buf.row_text(20), markers(80));
  EXPECT_EQ(cell_of(buf, 14, "space").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 14, "Pause").fg, Color::White);
}

// A box larger than the screen shrinks to it, and its borders stay visible. That leaves 18 by 8
// cells inside, so long lines are cut on the right and the entries after Settings, with the
// closing hint, drop off the bottom.
TEST(HelpPopup, ClippedToASmallTerminal) {
  Buffer buf = marked_buffer(20, 10);
  render_help(buf);
  EXPECT_EQ(buf.row_text(0), "┌ Keybindings ─────┐");
  EXPECT_EQ(buf.row_text(1), "│                  │");
  EXPECT_EQ(buf.row_text(2), "│  /  s    Change s│");
  EXPECT_EQ(buf.row_text(7), "│  m       Toggle d│");
  EXPECT_EQ(buf.row_text(8), "│  o       Settings│");
  EXPECT_EQ(buf.row_text(9), "└──────────────────┘");
}

// The box is 52 by 11, centred at column 14 and row 6 (13 spare rows halved and rounded down).
// Running all three active indexes shows that the cursor and the yellow move together and that the
// other two fields stay white.
TEST(SettingsPopup, ActiveFieldHasTheCursorAndYellow) {
  for (int active = 0; active < 3; ++active) {
    SCOPED_TRACE(active);
    Buffer buf = marked_buffer(80, 24);
    render_settings(buf, "127.0.0.1", "7497", "secret", active);
    const std::string out = markers(14);
    // Builds the expected row of one field. The underscore follows the value only in the active
    // field and takes up a cell of its own, so it is part of the measured text.
    const auto field = [&](const std::string& label, const std::string& value, int index) {
      const std::string text = label + value + (index == active ? "_" : "");
      return out + cleared_row(text, 52, text.size()) + out;
    };
    const std::vector<std::string> rows = {
        out + top(" Settings ", 52) + out,
        out + cleared_row("", 52, 0) + out,
        field("  IBKR Host  ", "127.0.0.1", 0),
        out + cleared_row("", 52, 0) + out,
        field("  IBKR Port  ", "7497", 1),
        out + cleared_row("", 52, 0) + out,
        field("  API Key    ", "******", 2),
        out + cleared_row("", 52, 0) + out,
        out + cleared_row("  Tab: next field   Enter: save   Esc: cancel", 52, 45) + out,
        out + cleared_row("", 52, 0) + out,
        out + bottom(52) + out,
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(buf.row_text(static_cast<std::uint16_t>(6 + i)), rows[i]) << "row " << 6 + i;
    const std::uint16_t value_rows[] = {8, 10, 12};
    for (int f = 0; f < 3; ++f) {
      const std::uint16_t y = value_rows[f];
      // The text starts at column 15, after the border. Each label is padded to 13 cells, so
      // column 16 is still label and the value starts at column 28 in all three fields.
      EXPECT_EQ(buf.at(16, y).fg, Color::Gray) << "label of field " << f;
      EXPECT_EQ(buf.at(28, y).fg, f == active ? Color::Yellow : Color::White) << "field " << f;
    }
    EXPECT_EQ(cell_of(buf, 14, "Tab").fg, Color::DarkGray);
    EXPECT_EQ(buf.at(14, 6).fg, Color::Yellow);
    EXPECT_EQ(cell_of(buf, 6, "Settings").fg, Color::Yellow);
    EXPECT_TRUE(cell_of(buf, 6, "Settings").bold);
  }
}

// The mask has one star per character, not per byte: the last key is four bytes long but shows
// three stars. Field 0 is active here, so no cursor is added to the row of the key.
TEST(SettingsPopup, ApiKeyIsMaskedPerCharacter) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const std::vector<Case> cases = {{"abc123", "******"}, {"", ""}, {"kéy", "***"}};
  for (const auto& c : cases) {
    Buffer buf = marked_buffer(80, 24);
    render_settings(buf, "", "", c.key, 0);
    const std::string row = buf.row_text(12);
    EXPECT_NE(row.find("│  API Key    " + c.shown + spaces(52 - 2 - 13 - c.shown.size()) + "│"),
              std::string::npos)
        << row;
    // Searching for an empty string always succeeds at position 0, so the check that the key is
    // not on screen makes sense only for a key with text.
    if (!c.key.empty()) {
      EXPECT_EQ(row.find(c.key), std::string::npos);
    }
  }
}

// Only the width is clipped: the box fills the 30 columns but keeps its 11 rows, 6 to 16. The
// values still fit in the 28 inner cells, and the hint line is cut at the border.
TEST(SettingsPopup, ThirtyColumnTerminal) {
  Buffer buf = marked_buffer(30, 24);
  render_settings(buf, "127.0.0.1", "7497", "key", 1);
  EXPECT_EQ(buf.row_text(5), markers(30));
  EXPECT_EQ(buf.row_text(6), top(" Settings ", 30));
  EXPECT_EQ(buf.row_text(8), cleared_row("  IBKR Host  127.0.0.1", 30, 22));
  EXPECT_EQ(buf.row_text(10), cleared_row("  IBKR Port  7497_", 30, 18));
  EXPECT_EQ(buf.row_text(12), cleared_row("  API Key    ***", 30, 16));
  EXPECT_EQ(buf.row_text(14), cleared_row("  Tab: next field   Enter: s", 30, 28));
  EXPECT_EQ(buf.row_text(16), bottom(30));
  EXPECT_EQ(buf.row_text(17), markers(30));
}

// The box is 34 by 3, so it starts at column (80 - 34) / 2 = 23 and row 10 and has a single inner
// row. The cursor follows the typed text directly and shares its white colour.
TEST(SymbolPopup, TypedTextWithCursor) {
  Buffer buf = marked_buffer(80, 24);
  render_symbol_input(buf, "MSF");
  const std::string out = markers(23);
  EXPECT_EQ(buf.row_text(9), markers(80));
  EXPECT_EQ(buf.row_text(10), out + top(" Change Symbol ", 34) + out);
  EXPECT_EQ(buf.row_text(11), out + cleared_row(" Symbol: MSF_ ", 34, 14) + out);
  EXPECT_EQ(buf.row_text(12), out + bottom(34) + out);
  EXPECT_EQ(buf.row_text(13), markers(80));
  EXPECT_EQ(cell_of(buf, 11, "Symbol").fg, Color::White);
  EXPECT_EQ(cell_of(buf, 11, "_").fg, Color::White);
  EXPECT_EQ(buf.at(23, 11).fg, Color::Yellow);
  EXPECT_EQ(cell_of(buf, 10, "Change").fg, Color::Yellow);
  EXPECT_TRUE(cell_of(buf, 10, "Change").bold);
}

// Hostile numbers (a bit-flipped 1.1e81 price, NaN, infinities, the i64 extremes) keep to the
// places of the numbers they stand for at every width: the ladder's halves stay 29 cells and
// its separator in place, "Updates:" stays on the header, the tape's columns stay put.
TEST(FrameLayout, HostileNumbersKeepTheLayoutAtEveryWidth) {
  constexpr double kHuge = 1.1e81;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ViewInputs in;
  in.add(BookSide::Bid, 0, 10.0, 100, "NSDQ");
  in.add(BookSide::Bid, 1, kNaN, 200, "ARCA");
  in.add(BookSide::Ask, 0, kHuge, kMax, "EDGX");
  in.add(BookSide::Ask, 1, kHuge, -5, "BATS");
  in.add(BookSide::Ask, 2, kInf, 300);
  // Must come after the last add() and before render(): the ladder shows price levels built from
  // the rows, not the rows themselves.
  in.aggregate();
  in.total_volume = 1e300;
  in.vwap = kHuge;
  in.luld_enabled = in.luld_live = true;
  in.limit_up = kHuge;
  in.limit_down = kInf;
  in.chart_enabled = true;
  in.price_history = {10.0, kHuge, kNaN};
  in.trades = {trade("09:30:00", kHuge, kMax, "NSDQ"), trade("09:30:01", kNaN, 100, "ARCA"),
               trade("09:30:02", -kInf, -kMax, "EDGX")};
  for (const std::uint16_t width : {std::uint16_t{100}, std::uint16_t{120}, std::uint16_t{200}}) {
    SCOPED_TRACE(width);
    Buffer buf = marked_buffer(width, 30);
    render(buf, in.data());
    // Integer division rounds down as the layout does for these widths: 100, 120 and 200 columns
    // give a book of 65, 78 and 130.
    const auto book_width = static_cast<std::uint16_t>(width * 65 / 100);
    const std::string header = cells(buf, 1, 0, book_width);
    // With a start position of 0, rfind can match only at the beginning, so this is a test for a
    // prefix that does not scan the rest of the header.
    EXPECT_EQ(header.rfind("│ AAPL L2 | Depth: 10 | Spread: $1.1e+81 | Updates: 5", 0), 0u)
        << header;
    EXPECT_EQ(cells(buf, 3, 1, 28), " Vol: 1e+300  VWAP: 1.1e+81");
    EXPECT_EQ(cells(buf, 4, 1, 21), " LULD: ▲1.1e+81 / ▼—");
    // Ladder: best bid 10.00 over the NaN level (key 0); one ask level, where the 1.1e81 rows
    // and the infinite one share the saturated key, its total saturated too.
    EXPECT_EQ(cells(buf, 8, 1, 61), "      100          █    10.00 │ 1.1e+81  ██████████ 9.22e+18");
    EXPECT_EQ(cells(buf, 9, 1, 63), std::string(30, ' ') + "│               [EDGX] 9.223e+18");
    EXPECT_EQ(cells(buf, 12, 1, 33), "      200          █        — │ ");
    // The chart's price labels.
    const int chart_x = book_width + 1;
    // The labels share one width, seven cells for 1.1e+81, so the shorter 10.00 is padded with two
    // blanks and the axis keeps to one column. The chart is 15 rows high, which puts the lower
    // label on row 13.
    EXPECT_EQ(
        cells(buf, 1, static_cast<std::uint16_t>(chart_x), static_cast<std::uint16_t>(chart_x + 8)),
        "1.1e+81│");
    EXPECT_EQ(cells(buf, 13, static_cast<std::uint16_t>(chart_x),
                    static_cast<std::uint16_t>(chart_x + 8)),
              "10.00  │");
    const int tape_x = book_width + 1;
    // Column 31 holds the separator at all three widths: extra room goes to the right of the
    // ladder instead of shifting it.
    for (std::uint16_t y = 6; y < 13; ++y) {
      EXPECT_TRUE(buf.at(31, y).symbol == "│" || buf.at(31, y).symbol == "┼")
          << "ladder separator, row " << y;
    }
    // The tape, newest first: each number in its column, the exchange where it always is.
    const auto tape = [&](std::uint16_t y) {
      return cells(buf, y, static_cast<std::uint16_t>(tape_x),
                   static_cast<std::uint16_t>(tape_x + 32));
    };
    const std::uint16_t tape_top = 15 + 3;  // under the chart; header and separator first
    // The size column has seven cells, so the negative extreme keeps a single digit (-9e+18) where
    // the positive one keeps two (9.2e+18).
    EXPECT_EQ(tape(tape_top), " 09:30:02        —  -9e+18  EDGX");
    EXPECT_EQ(tape(tape_top + 1), " 09:30:01        —     100  ARCA");
    EXPECT_EQ(tape(tape_top + 2), " 09:30:00  1.1e+81 9.2e+18  NSDQ");
  }
}

TEST(Popups, DrawOverTheFrameWithoutShowingItThrough) {
  ViewInputs in;
  in.add(BookSide::Bid, 0, 10.0, 100);
  in.aggregate();
  Buffer buf(Rect{0, 0, 60, 20});
  render(buf, in.data());
  // A copy taken before the popup is drawn, so that every cell outside its rectangle can be
  // compared in full, symbol and style, not just as text.
  const Buffer frame = buf;
  render_symbol_input(buf, "");
  const Rect popup{13, 8, 34, 3};  // centred: (60 - 34) / 2, (20 - 3) / 2
  for (std::uint16_t y = 0; y < 20; ++y) {
    for (std::uint16_t x = 0; x < 60; ++x) {
      const bool inside = x >= popup.x && x < popup.right() && y >= popup.y && y < popup.bottom();
      if (!inside) {
        EXPECT_EQ(buf.at(x, y), frame.at(x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(cells(buf, 9, 13, 47), cleared_row(" Symbol: _ ", 34, 11));
  EXPECT_EQ(buf.at(30, 9), Cell{});  // cleared, not the frame's cell
}

}  // namespace
}  // namespace depthscope::tui

namespace depthscope::tui {
namespace {

// The limit is 64 columns by 16 rows, and missing either is enough: 63x40 is too narrow and 200x15
// too low. The book and chart data are there to show that none of it is drawn; apart from the
// centred notice the screen is blank.
TEST(FrameLayout, ATooSmallScreenShowsOnlyWhatItNeeds) {
  ViewInputs in;
  in.add(BookSide::Bid, 0, 10.00, 100);
  in.add(BookSide::Ask, 0, 10.05, 200);
  in.aggregate();
  in.chart_enabled = true;
  in.price_history = {10.0, 10.05};
  struct Case {
    std::uint16_t width, height;
    std::string notice;
  };
  const Case cases[] = {
      {40, 10, "Terminal too small: 40x10 (needs 64x16)"},
      {63, 40, "Terminal too small: 63x40 (needs 64x16)"},
      {200, 15, "Terminal too small: 200x15 (needs 64x16)"},
      {20, 1, "Terminal too small: 20x1 (needs 64x16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    Buffer buf = testing::marked_buffer(c.width, c.height);
    render(buf, in.data());
    // The notice is centred while it is narrower than the screen, otherwise it starts at column 0
    // and is cut. At 63 columns its 39 characters start at 12; at 20 columns only the first 20 are
    // left. The test on the size also keeps the unsigned subtraction from wrapping.
    const std::size_t left = c.notice.size() < c.width ? (c.width - c.notice.size()) / 2 : 0;
    const std::string shown = c.notice.substr(0, c.width - left);
    for (std::uint16_t y = 0; y < c.height; ++y) {
      const std::string expected =
          y == c.height / 2 ? spaces(left) + shown + spaces(c.width - left - shown.size())
                            : spaces(c.width);
      EXPECT_EQ(buf.row_text(y), expected) << y;
    }
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(left), c.height / 2).fg, Color::Yellow);
  }

  // From the smallest size on, the ladder is drawn with both prices whole.
  Buffer buf = testing::marked_buffer(64, 16);
  render(buf, in.data());
  EXPECT_EQ(buf.row_text(0).rfind("┌ AAPL L2 Book ", 0), 0u);
  // The book is 42 columns wide here, border to border. The bid of 100 is half the ask of 200, so
  // its bar is five blocks out of ten.
  EXPECT_EQ(cells(buf, 6, 0, 42), "│      100      █████    10.00 │ 10.05   │");
  // One column less and the ask price would be cut.
  EXPECT_LT(split(Rect{0, 0, 63, 1}, Direction::Horizontal, {65, 35})[0].width, 42);
}

}  // namespace
}  // namespace depthscope::tui

namespace depthscope::tui {
namespace {

// The row of the book panel's key line (the one that starts with the first key).
std::uint16_t key_row(const Buffer& buf) {
  // Starts below the top border, so a result of 0 can only mean that no key line was found.
  // Callers check for that where they rely on the row.
  for (std::uint16_t y = 1; y < buf.area().height; ++y) {
    if (cells(buf, y, 1, 5) == " +/-") return y;
  }
  return 0;
}
// The key line, inside the panel's borders.
std::string key_line(const Buffer& buf) {
  // Takes the width of the book from the same split the layout uses, then leaves out the first and
  // last column, which are the borders.
  const auto book_width = split(buf.area(), Direction::Horizontal, {65, 35})[0].width;
  return cells(buf, key_row(buf), 1, static_cast<std::uint16_t>(book_width - 1));
}

// 71 cells wide but longer in bytes, because each divider is one cell and three bytes. That is why
// the tests below use the number 71 or text_width() and not size().
constexpr std::string_view kKeys =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";

// The full strip takes 40 cells and fits beside the 71 of the keys when 128 are free. At 102 the
// endpoint goes, at 89 the recording count too. At 81 the clock would leave a single blank after
// the keys, so nothing is shown.
TEST(StatusStrip, RightAlignedAfterTheKeysAndDroppedFromTheLeft) {
  ViewInputs in;
  const std::string endpoint = "ws 127.0.0.1:30083";
  FrameData d = in.data();
  d.endpoint = endpoint;
  d.recorded = 1'234'567;
  // Seconds since midnight: 52327 here, shown as 14:32:07.
  d.local_time_s = 14 * 3600 + 32 * 60 + 7;
  const std::string all = "ws 127.0.0.1:30083 ● REC 1.2M  14:32:07 ";
  struct Case {
    std::uint16_t width;
    std::string strip;  // right-aligned after the keys
  };
  // Inside widths: 200 -> 128, 160 -> 102, 140 -> 89, 128 -> 81.
  const Case cases[] = {
      {200, all},
      {160, " ● REC 1.2M  14:32:07 "},
      {140, "14:32:07 "},
      {128, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    Buffer buf = testing::marked_buffer(c.width, 30);
    render(buf, d);
    const std::string line = key_line(buf);
    const std::size_t inner = split(buf.area(), Direction::Horizontal, {65, 35})[0].width - 2u;
    const std::size_t strip_cells = unicode::text_width(c.strip);
    // Guards the subtraction in the next check: these are unsigned, so a strip that is too long
    // would wrap instead of failing clearly.
    ASSERT_GE(inner, 71 + strip_cells);
    EXPECT_EQ(line, std::string(kKeys) + spaces(inner - 71 - strip_cells) + c.strip);
  }
  // Recording is Red, the rest Gray.
  Buffer buf = testing::marked_buffer(200, 30);
  render(buf, d);
  // One border column plus 128 inner cells, less the 40 of the strip, is where the strip starts;
  // the recording dot comes 19 cells later, at column 108. The clock with its trailing blank is
  // the last nine cells, hence the 9 further down.
  const auto rec_x = static_cast<std::uint16_t>(1 + 128 - unicode::text_width(all) + 19);
  const std::uint16_t row = key_row(buf);
  ASSERT_GT(row, 0);
  EXPECT_EQ(buf.at(rec_x, row).symbol, "●");
  EXPECT_EQ(buf.at(rec_x, row).fg, Color::Red);
  EXPECT_EQ(buf.at(static_cast<std::uint16_t>(1 + 128 - 9), row).fg, Color::Gray);
}

// Goes through each width from 40 to 220, so the points where a part is cut or dropped are crossed
// one column at a time. A lost feed is used because its header is long: connection state, age of
// the data and the countdown to the next try.
TEST(StatusStrip, EveryWidthKeepsTheTextsInPlaceAndWithinTheScreen) {
  ViewInputs in;
  in.add(BookSide::Bid, 0, 10.00, 100);
  in.add(BookSide::Ask, 0, 10.05, 200);
  in.aggregate();
  in.connected = false;
  FrameData d = in.data();
  const std::string endpoint = "direct 127.0.0.1:7497";
  d.endpoint = endpoint;
  d.client_id = 1101;
  d.recorded = 999;
  d.local_time_s = 0;
  d.feed_age.stale_s = 9;
  d.feed_age.retry_in_s = 3;
  for (std::uint16_t width = 40; width <= 220; ++width) {
    SCOPED_TRACE(width);
    Buffer buf = testing::marked_buffer(width, 30);
    render(buf, d);
    for (std::uint16_t y = 0; y < 30; ++y) {
      // Measured in cells, so a symbol that took up more or less room than its place in the buffer
      // would show here. It holds for the too-small notice as well, and so comes before the skip
      // below.
      EXPECT_EQ(unicode::text_width(buf.row_text(y)), width) << y;
    }
    // Below 64 columns only the notice is drawn, so there is no header or key line to look for.
    if (too_small(buf.area())) continue;
    const std::string head = " AAPL L2 | DISCONNECTED | data 9 s old | reconnecting in 3 s";
    const auto book_width = split(buf.area(), Direction::Horizontal, {65, 35})[0].width;
    const std::string header = cells(buf, 1, 1, static_cast<std::uint16_t>(book_width - 1));
    EXPECT_EQ(header.rfind(unicode::text_width(head) <= header.size() ? head : header, 0), 0u)
        << header;
    ASSERT_GT(key_row(buf), 0);
    const std::string keys = key_line(buf);
    // The keys come first, cut by the panel only, never displaced by the strip.
    const std::size_t inner = book_width - 2u;
    if (width == 220) {
      // At 220 columns everything fits. The client id follows the endpoint, a count of 999 is not
      // shortened, and second 0 of the day reads 00:00:00.
      const std::string strip = "direct 127.0.0.1:7497 id 1101 ● REC 999  00:00:00 ";
      EXPECT_EQ(keys.substr(keys.size() - strip.size()), strip) << keys;
    }
    if (inner >= 71) {
      EXPECT_EQ(keys.rfind(std::string(kKeys), 0), 0u) << keys;
    } else {
      // Both checks are needed: the width shows that the keys fill the panel to its border, and
      // the prefix test shows that what is there is the start of the key line and not part of the
      // strip.
      EXPECT_EQ(unicode::text_width(keys), inner);
      EXPECT_EQ(std::string(kKeys).rfind(keys, 0), 0u) << "the key line cut, nothing else";
    }
  }
}

}  // namespace
}  // namespace depthscope::tui
