/*
 * Draws the order-book panel into an in-memory buffer and compares the text and colours of its
 * cells with expected rows. A test fills a ViewInputs and hands its data() to render_book, mostly
 * through draw_panel, on a buffer pre-filled with a marker that tells untouched cells from drawn
 * blanks. Small helpers then strip the borders and find the lines above the ladder or the ladder
 * itself. The ladder is drawn from the aggregated levels, so a test either calls aggregate() after
 * its last add() or assigns the levels directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tui/view/frame.hpp"
#include "tui_view/view_inputs.hpp"

namespace depthscope::tui {
namespace {

using core::BookSide;
using testing::boxed;
using testing::cell_of;
using testing::col_of;
using testing::marked_buffer;
using testing::markers;
using testing::repeat;
using testing::ViewInputs;

// The literal rows below are laid out for this width, which leaves 74 columns between the two
// borders.
constexpr std::uint16_t kWidth = 76;
constexpr std::size_t kInner = kWidth - 2;

// Lines are compared whole, so the blanks in these constants count. This one also marks where
// top_lines() stops.
const std::string kColumns = "     Size  Bar          Price │ Price          Bar  Size";
const std::string kFooter =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";
// What a fresh snapshot shows: a ratio of 1, no z yet, and zeros for the rest.
const std::string kDefaultMetrics =
    " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0";

// One blank and 29 dashes put the cross at index 30, under the bar of the column header: a bid
// half is 29 columns wide and a space follows it.
const std::string kSeparator = " " + repeat("─", 29) + "┼" + repeat("─", 30);

// Gives render_book the whole buffer as its area. The default height leaves room for all the
// optional lines, a short ladder and the footer.
Buffer draw_panel(const ViewInputs& in, std::uint16_t height = 24) {
  Buffer buf = marked_buffer(kWidth, height);
  render_book(buf, buf.area(), in.data());
  return buf;
}

// Text inside the borders of row `y`, without the untouched cells at its end.
std::string content(const Buffer& buf, std::uint16_t y) {
  // Joins the symbols of the cells from column 1 to the one before the right border.
  std::string row;
  for (std::uint16_t x = 1; x + 1 < buf.area().width; ++x) row += buf.at(x, y).symbol;
  // Removes whole markers, which may be several bytes long, from the end. Blanks that the view
  // drew stay, so expected rows have to spell out their padding. The size test comes first because
  // the subtraction would wrap on a shorter row.
  while (row.size() >= testing::kMarker.size() &&
         row.compare(row.size() - testing::kMarker.size(), std::string::npos, testing::kMarker) ==
             0)
    row.erase(row.size() - testing::kMarker.size());
  return row;
}

// Every line inside the box, top to bottom.
std::vector<std::string> contents(const Buffer& buf) {
  // Empty lines between others are kept, as they are part of the layout; those at the end are
  // dropped, so the panel's height does not matter to the caller.
  std::vector<std::string> out;
  for (std::uint16_t y = 1; y + 1 < buf.area().height; ++y) out.push_back(content(buf, y));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The lines above the ladder's column header (without the empty line before it).
std::vector<std::string> top_lines(const Buffer& buf) {
  // Takes lines until the first one that equals the column header, then checks and removes the
  // empty line before it.
  std::vector<std::string> all = contents(buf);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size() && all[i] != kColumns; ++i) out.push_back(all[i]);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "") << "an empty line precedes the column header";
  // Drops the empty line just checked, so that callers list just the lines with text.
  out.pop_back();
  return out;
}

// Row of the first ladder line (right under the separator).
std::uint16_t ladder_row(const Buffer& buf) {
  // Found by content because the optional lines above push the ladder down by a varying number of
  // rows.
  for (std::uint16_t y = 0; y < buf.area().height; ++y)
    if (content(buf, y) == kSeparator) return static_cast<std::uint16_t>(y + 1);
  // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the caller goes on with row 0.
  ADD_FAILURE() << "no separator";
  return 0;
}

// Builds a level without going through aggregate(). With no `parts` given, one participant holds
// the whole size; a level with a single participant gets no sub-row, so the ladder stays at one
// line per level.
book::AggregatedLevel level(double price, std::int64_t size,
                            std::vector<std::pair<std::string, std::int64_t>> parts = {}) {
  if (parts.empty()) parts = {{"MM", size}};
  return book::AggregatedLevel{price, size, std::move(parts)};
}

// The usual small book: the two rows give "Updates: 2" and a spread of 0.05. aggregate() comes
// last because it builds the levels from the rows added so far.
void one_level_each_side(ViewInputs& in) {
  in.add(BookSide::Bid, 0, 10.00, 1000, "NSDQ");
  in.add(BookSide::Ask, 0, 10.05, 250, "ARCA");
  in.aggregate();
}

TEST(BookView, WholePanelWithOneLevelPerSide) {
  ViewInputs in;
  one_level_each_side(in);
  // Ten rows are just enough for both borders, the header and metrics, an empty line, the column
  // header, the separator, one ladder line, another empty line and the footer.
  const Buffer buf = draw_panel(in, 10);
  // The title with its blanks takes 14 columns, and dashes fill the rest of the 74. The ask bar is
  // 250 / 1000 of 10 blocks, 2.5, rounded up to 3.
  const std::vector<std::string> rows = {
      "┌ AAPL L2 Book " + repeat("─", kInner - 14) + "┐",
      boxed(" AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2", kInner),
      boxed(kDefaultMetrics, kInner),
      boxed("", kInner),
      boxed(kColumns, kInner),
      boxed(kSeparator, kInner),
      boxed("     1000 ██████████    10.00 │ 10.05    ███        250     ", kInner),
      boxed("", kInner),
      boxed(kFooter, kInner),
      "└" + repeat("─", kInner) + "┘",
  };
  for (std::uint16_t y = 0; y < rows.size(); ++y)
    EXPECT_EQ(buf.row_text(y), rows[y]) << "row " << y;

  // Frame and title.
  EXPECT_EQ(buf.at(0, 0).fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 0, "AAPL").fg, Color::White);
  EXPECT_TRUE(cell_of(buf, 0, "AAPL").bold);
  // Header.
  EXPECT_EQ(cell_of(buf, 1, "Spread").fg, Color::White);
  EXPECT_TRUE(cell_of(buf, 1, "Spread").bold);
  // Column header, separator, footer.
  EXPECT_EQ(cell_of(buf, 4, "Size").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 5, "┼").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 8, "quit").fg, Color::Gray);
  // Ladder: bid size and bar Green, prices White, separator Gray, ask bar and size Red.
  EXPECT_EQ(cell_of(buf, 6, "1000").fg, Color::Green);
  EXPECT_EQ(cell_of(buf, 6, "█").fg, Color::Green);
  EXPECT_EQ(cell_of(buf, 6, "10.00").fg, Color::White);
  EXPECT_EQ(cell_of(buf, 6, "│").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 6, "10.05").fg, Color::White);
  // The longer text is needed to reach the ask bar, as the first block in this row belongs to the
  // bid side.
  EXPECT_EQ(cell_of(buf, 6, "███        250").fg, Color::Red);
  EXPECT_EQ(cell_of(buf, 6, "250").fg, Color::Red);
  EXPECT_FALSE(cell_of(buf, 6, "250").bold);
}

// Each case sets up the inputs and lists every line expected above the ladder, so a line that
// should not be there fails the comparison as well.
TEST(BookView, HeaderAndOptionalLines) {
  struct Case {
    const char* label;
    std::function<void(ViewInputs&)> setup;
    std::vector<std::string> top;
  };
  // In this table the metrics line goes with the rows: it shows whenever a row was added, even
  // when disconnected, and is absent from the cases that set just a status, a company, a volume or
  // a band.
  const std::vector<Case> cases = {
      {"disconnected with rows",
       [](ViewInputs& in) {
         one_level_each_side(in);
         in.connected = false;
       },
       {" AAPL L2 | DISCONNECTED", kDefaultMetrics}},
      {"disconnected and empty",
       [](ViewInputs& in) { in.connected = false; },
       {" AAPL L2 | DISCONNECTED"}},
      {"connected and empty", [](ViewInputs&) {}, {" AAPL L2 | Waiting for data..."}},
      {"spread below 1.0 has 4 decimals",
       [](ViewInputs& in) {
         // Below 1.0 the spread has four decimals, from 1.0 on two; the next cases try 1.5 and
         // exactly 1.0.
         in.add(BookSide::Bid, 0, 10.0, 100);
         in.add(BookSide::Ask, 0, 10.0123, 100);
       },
       {" AAPL L2 | Depth: 10 | Spread: $0.0123 | Updates: 2", kDefaultMetrics}},
      {"spread of 1.5",
       [](ViewInputs& in) {
         in.add(BookSide::Bid, 0, 10.0, 100);
         in.add(BookSide::Ask, 0, 11.5, 100);
       },
       {" AAPL L2 | Depth: 10 | Spread: $1.50 | Updates: 2", kDefaultMetrics}},
      {"spread of exactly 1.0 has 2 decimals",
       [](ViewInputs& in) {
         // "Depth" shows the setting and not the number of rows: here 5 with two bids and one ask.
         // The update count has grown with each add().
         in.depth = 5;
         in.add(BookSide::Bid, 0, 10.0, 100);
         in.add(BookSide::Bid, 1, 9.0, 100);
         in.add(BookSide::Ask, 0, 11.0, 100);
       },
       {" AAPL L2 | Depth: 5 | Spread: $1.00 | Updates: 3", kDefaultMetrics}},
      {"no asks",
       [](ViewInputs& in) { in.add(BookSide::Bid, 0, 10.0, 100); },
       {" AAPL L2 | Depth: 10 | Spread: -- | Updates: 1", kDefaultMetrics}},
      {"no bids",
       [](ViewInputs& in) { in.add(BookSide::Ask, 0, 10.0, 100); },
       {" AAPL L2 | Depth: 10 | Spread: -- | Updates: 1", kDefaultMetrics}},
      {"depth status",
       [](ViewInputs& in) { in.depth_status = "no market depth permissions"; },
       {" AAPL L2 | Waiting for data...", " ⚠ Depth: no market depth permissions"}},
      {"a status that names its stream drops the depth label",
       [](ViewInputs& in) {
         // With this flag the text already says which stream it is about, so the "Depth: " in
         // front is left out and the warning sign stays.
         in.status_names_stream = true;
         in.depth_status = "Trades: TWS error 200: No security definition has been found";
       },
       {" AAPL L2 | Waiting for data...",
        " ⚠ Trades: TWS error 200: No security definition has been found"}},
      {"delayed data after the update count",
       [](ViewInputs& in) {
         one_level_each_side(in);
         in.data_delay = core::DataDelay::Delayed;
       },
       {" AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2 | DELAYED", kDefaultMetrics}},
      {"frozen data",
       [](ViewInputs& in) {
         one_level_each_side(in);
         in.data_delay = core::DataDelay::Frozen;
       },
       {" AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2 | FROZEN", kDefaultMetrics}},
      {"company with industry and category",
       [](ViewInputs& in) {
         in.company = core::CompanyInfo{"Apple Inc", "Technology", "Computers"};
       },
       {" AAPL L2 | Waiting for data...", " Apple Inc | Technology / Computers"}},
      {"company with category only",
       [](ViewInputs& in) {
         // An empty industry keeps its place and its slash, hence the two blanks after the bar.
         // With both fields empty, as in the next case, the bar goes too.
         in.company = core::CompanyInfo{"Apple Inc", "", "Computers"};
       },
       {" AAPL L2 | Waiting for data...", " Apple Inc |  / Computers"}},
      {"company name only",
       [](ViewInputs& in) {
         in.company = core::CompanyInfo{"Apple Inc", "", ""};
       },
       {" AAPL L2 | Waiting for data...", " Apple Inc"}},
      {"volume without VWAP",
       [](ViewInputs& in) { in.total_volume = 2'500'000; },
       {" AAPL L2 | Waiting for data...", " Vol: 2.5M  VWAP: 0.0000"}},
      {"VWAP without volume",
       [](ViewInputs& in) { in.vwap = 187.456; },
       {" AAPL L2 | Waiting for data...", " Vol: 0  VWAP: 187.46"}},
      {"VWAP below 1.0",
       [](ViewInputs& in) {
         // Volumes are shortened, 1500 to 1.5K, and a VWAP below 1.0 has four decimals: 0.51236
         // becomes 0.5124.
         in.total_volume = 1500;
         in.vwap = 0.51236;
       },
       {" AAPL L2 | Waiting for data...", " Vol: 1.5K  VWAP: 0.5124"}},
      {"negative volume and VWAP hide the line",
       [](ViewInputs& in) {
         // Either value above zero brings the line up, as the cases before this show; negative
         // ones count as absent.
         in.total_volume = -5;
         in.vwap = -1;
       },
       {" AAPL L2 | Waiting for data..."}},
      {"LULD band",
       [](ViewInputs& in) {
         // The band needs the feature enabled, the feed live and both limits above zero. If it is
         // enabled and one of the others is missing, "connecting..." stands in its place.
         in.luld_enabled = true;
         in.luld_live = true;
         in.limit_up = 10.5;
         in.limit_down = 9.5;
       },
       {" AAPL L2 | Waiting for data...", " LULD: ▲10.50 / ▼9.50"}},
      {"LULD band below 1.0",
       [](ViewInputs& in) {
         in.luld_enabled = true;
         in.luld_live = true;
         in.limit_up = 0.55;
         in.limit_down = 0.45;
       },
       {" AAPL L2 | Waiting for data...", " LULD: ▲0.5500 / ▼0.4500"}},
      {"LULD limit up 0",
       [](ViewInputs& in) {
         in.luld_enabled = true;
         in.luld_live = true;
         in.limit_down = 9.5;
       },
       {" AAPL L2 | Waiting for data...", " LULD: connecting..."}},
      {"LULD limit down 0",
       [](ViewInputs& in) {
         in.luld_enabled = true;
         in.luld_live = true;
         in.limit_up = 10.5;
       },
       {" AAPL L2 | Waiting for data...", " LULD: connecting..."}},
      {"LULD not live",
       [](ViewInputs& in) {
         // Both limits are there, but without a live feed they are not shown.
         in.luld_enabled = true;
         in.limit_up = 10.5;
         in.limit_down = 9.5;
       },
       {" AAPL L2 | Waiting for data...", " LULD: connecting..."}},
      {"LULD disabled",
       [](ViewInputs& in) {
         // Disabled hides the line altogether, even with a complete band at hand.
         in.luld_live = true;
         in.limit_up = 10.5;
         in.limit_down = 9.5;
       },
       {" AAPL L2 | Waiting for data..."}},
      {"every line in order",
       [](ViewInputs& in) {
         // Turns on each optional line to fix their order: status, company, metrics, volume, band.
         // The band is enabled but not live, so it shows its waiting text.
         one_level_each_side(in);
         in.depth_status = "stale";
         in.company = core::CompanyInfo{"Apple Inc", "Technology", "Computers"};
         in.total_volume = 999;
         in.vwap = 10.0;
         in.luld_enabled = true;
       },
       {" AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2", " ⚠ Depth: stale",
        " Apple Inc | Technology / Computers", kDefaultMetrics, " Vol: 999  VWAP: 10.00",
        " LULD: connecting..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh inputs for each case, so nothing set by one carries over to the next.
    ViewInputs in;
    c.setup(in);
    EXPECT_EQ(top_lines(draw_panel(in)), c.top);
  }
}

// 2024-03-05 14:32:10.123456789 UTC.
constexpr std::uint64_t kReplayAt = 1'709'649'130ull * 1'000'000'000 + 123'456'789;

TEST(BookView, ReplayStatusEndsTheHeader) {
  // The last nanosecond of the same day, 23:59:59.999999999 UTC. Rounded to milliseconds it would
  // read as midnight.
  constexpr std::uint64_t kEndOfDay = 1'709'683'199ull * 1'000'000'000 + 999'999'999;
  struct Case {
    const char* label;
    ReplayStatus replay;
    std::string shown;
  };
  // The values are, in order: paused, speed, time of the record in nanoseconds, finished. A speed
  // of 0 shows as "max", 1/4 and 1/64 as fractions, other values such as 0.75 as decimals.
  // Finished wins over paused, and a time of 0 means that no record has come yet.
  const Case cases[] = {
      {"playing at 1x", {false, 1.0, kReplayAt, false}, "REPLAY ▶ 1x 14:32:10.123 UTC"},
      {"2x", {false, 2.0, kReplayAt, false}, "REPLAY ▶ 2x 14:32:10.123 UTC"},
      {"1/4x", {false, 0.25, kReplayAt, false}, "REPLAY ▶ 1/4x 14:32:10.123 UTC"},
      {"slowest step", {false, 1.0 / 64.0, kReplayAt, false}, "REPLAY ▶ 1/64x 14:32:10.123 UTC"},
      {"fastest finite step", {false, 1024.0, kReplayAt, false}, "REPLAY ▶ 1024x 14:32:10.123 UTC"},
      {"halved from 1.5", {false, 0.75, kReplayAt, false}, "REPLAY ▶ 0.75x 14:32:10.123 UTC"},
      {"odd speed above 1", {false, 1.5, kReplayAt, false}, "REPLAY ▶ 1.5x 14:32:10.123 UTC"},
      {"unlimited", {false, 0.0, kReplayAt, false}, "REPLAY ▶ max 14:32:10.123 UTC"},
      {"paused", {true, 2.0, kReplayAt, false}, "REPLAY ⏸ 2x 14:32:10.123 UTC"},
      {"finished", {false, 2.0, kReplayAt, true}, "REPLAY end 2x 14:32:10.123 UTC"},
      {"finished while paused", {true, 1.0, kReplayAt, true}, "REPLAY end 1x 14:32:10.123 UTC"},
      {"no record yet", {false, 1.0, 0, false}, "REPLAY ▶ 1x --:--:--"},
      {"milliseconds are cut, not rounded up into the next day",
       {false, 1.0, kEndOfDay, false},
       "REPLAY ▶ 1x 23:59:59.999 UTC"},
      {"1 ns after the epoch is a record", {false, 1.0, 1, false}, "REPLAY ▶ 1x 00:00:00.000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ViewInputs in;
    one_level_each_side(in);
    in.replay = c.replay;
    // Wider than draw_panel's buffer, where the end of the time would be cut off.
    Buffer buf = marked_buffer(120, 24);
    render_book(buf, buf.area(), in.data());
    EXPECT_EQ(content(buf, 1), " AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2 | " + c.shown);
    EXPECT_EQ(cell_of(buf, 1, "AAPL").fg, Color::White);
    // The status has its own colour within the header line, while the text before it stays White.
    EXPECT_EQ(cell_of(buf, 1, "REPLAY").fg, Color::Cyan);
    EXPECT_TRUE(cell_of(buf, 1, "REPLAY").bold);
  }
}

TEST(BookView, ReplayStatusFollowsEveryHeaderAndIsClipped) {
  const ReplayStatus playing{false, 1.0, kReplayAt, false};
  struct Case {
    const char* label;
    std::function<void(ViewInputs&)> setup;
    std::vector<std::string> top;
  };
  // In the narrow case the header takes 54 columns up to "REPLAY", which leaves 20 of the 74 for
  // the status: it ends after the seconds.
  const std::vector<Case> cases = {
      {"disconnected",
       [](ViewInputs& in) { in.connected = false; },
       {" AAPL L2 | DISCONNECTED | REPLAY ▶ 1x 14:32:10.123 UTC"}},
      {"waiting for data",
       [](ViewInputs&) {},
       {" AAPL L2 | Waiting for data... | REPLAY ▶ 1x 14:32:10.123 UTC"}},
      {"a narrow panel cuts the end",
       [](ViewInputs& in) { one_level_each_side(in); },
       {" AAPL L2 | Depth: 10 | Spread: $0.0500 | Updates: 2 | REPLAY ▶ 1x 14:32:10",
        kDefaultMetrics}},
      {"the lines under the header stay as they are",
       [](ViewInputs& in) {
         // No rows were added, so no metrics line stands between the status and the volume.
         in.depth_status = "stale";
         in.total_volume = 999;
         in.vwap = 10.0;
       },
       {" AAPL L2 | Waiting for data... | REPLAY ▶ 1x 14:32:10.123 UTC", " ⚠ Depth: stale",
        " Vol: 999  VWAP: 10.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ViewInputs in;
    c.setup(in);
    in.replay = playing;
    EXPECT_EQ(top_lines(draw_panel(in)), c.top);
  }
}

// Without levels the footer comes one empty line after the separator, and the ladder takes no
// room.
TEST(BookView, EmptyBookKeepsColumnHeaderSeparatorAndFooter) {
  ViewInputs in;
  const Buffer buf = draw_panel(in);
  EXPECT_EQ(contents(buf), (std::vector<std::string>{" AAPL L2 | Waiting for data...", "", kColumns,
                                                     kSeparator, "", kFooter}));
}

// Losing the connection changes the header but leaves the last known levels on the screen.
TEST(BookView, DisconnectedStillDrawsTheLadder) {
  ViewInputs in;
  one_level_each_side(in);
  in.connected = false;
  const Buffer buf = draw_panel(in);
  EXPECT_EQ(content(buf, ladder_row(buf)),
            "     1000 ██████████    10.00 │ 10.05    ███        250     ");
}

// Fills the optional lines without adding a row. With no metrics line they take fixed rows: status
// 2, company 3, volume 4, band 5.
TEST(BookView, OptionalLineColours) {
  ViewInputs in;
  in.depth_status = "stale";
  in.company = core::CompanyInfo{"Apple Inc", "Technology", "Computers"};
  in.total_volume = 999;
  in.vwap = 10.0;
  in.luld_enabled = true;
  in.luld_live = true;
  in.limit_up = 10.5;
  in.limit_down = 9.5;
  const Buffer buf = draw_panel(in);
  EXPECT_EQ(cell_of(buf, 1, "Waiting").fg, Color::White);
  EXPECT_TRUE(cell_of(buf, 1, "Waiting").bold);
  EXPECT_EQ(cell_of(buf, 2, "⚠").fg, Color::Yellow);
  EXPECT_EQ(cell_of(buf, 2, "stale").fg, Color::Yellow);
  EXPECT_EQ(cell_of(buf, 3, "Apple").fg, Color::Yellow);
  // The text starts at the bar to show where the colour changes: the name is Yellow, and
  // everything from the bar on is Gray.
  EXPECT_EQ(cell_of(buf, 3, "| Tech").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 3, "Computers").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 4, "Vol").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 4, "999").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 4, "VWAP").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 4, "10.00").fg, Color::Cyan);
  EXPECT_EQ(cell_of(buf, 5, "LULD").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 5, "▲10.50").fg, Color::Magenta);
  EXPECT_EQ(cell_of(buf, 5, " / ").fg, Color::Gray);
  EXPECT_EQ(cell_of(buf, 5, "▼9.50").fg, Color::Magenta);
  // Column 3 lies inside the text of each of these lines; unlike the header, none of them is bold.
  for (std::uint16_t y = 2; y <= 5; ++y) EXPECT_FALSE(buf.at(3, y).bold) << "row " << y;
}

TEST(BookView, DelayedMarkIsYellow) {
  ViewInputs in;
  one_level_each_side(in);
  // The mark is the one part of the header line that turns Yellow; the words before it keep White.
  in.data_delay = core::DataDelay::Delayed;
  const Buffer buf = draw_panel(in);
  EXPECT_EQ(cell_of(buf, 1, "Updates").fg, Color::White);
  EXPECT_EQ(cell_of(buf, 1, "DELAYED").fg, Color::Yellow);
}

TEST(BookView, MetricsLineTextAndColours) {
  // One figure of the line: its text as shown and the colour of that text.
  struct Value {
    std::string text;
    Color colour;
  };
  struct Case {
    const char* label;
    metrics::MetricsSnapshot m;
    Value ratio, z, cum100, cum20, cum5;
  };
  // The snapshot's values start with z and then the ratio, while the expected ones start with the
  // ratio, as on the screen. The ratio changes colour around 1, the sums around 0, and z just
  // beyond 0.5 either way. A z that was never set shows as "--", a z of 0 as "+0.00".
  const std::vector<Case> cases = {
      {"initial snapshot",
       {},
       {"1.00", Color::White},
       {"--", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White}},
      {"buying pressure",
       {0.75, 1.25, 12.0, 2.0, 0.5, 3, 1},
       {"1.25", Color::Green},
       {"+0.75", Color::Green},
       {"+12.0", Color::Green},
       {"+2.0", Color::Green},
       {"+0.5", Color::Green}},
      {"selling pressure",
       {-1.5, 0.8, -3.5, -0.3, -7.0, 0, 4},
       {"0.80", Color::Red},
       {"-1.50", Color::Red},
       {"-3.5", Color::Red},
       {"-0.3", Color::Red},
       {"-7.0", Color::Red}},
      {"z at the thresholds stays White",
       {0.5, 1.0, 0.0, 0.0, 0.0, 0, 0},
       {"1.00", Color::White},
       {"+0.50", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White}},
      {"z of -0.5 stays White",
       {-0.5, 1.0, 0.0, 0.0, 0.0, 0, 0},
       {"1.00", Color::White},
       {"-0.50", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White}},
      {"z of zero gets a plus sign",
       {0.0, 1.0, 0.0, 0.0, 0.0, 0, 0},
       {"1.00", Color::White},
       {"+0.00", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White},
       {"+0.0", Color::White}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ViewInputs in;
    // One row is enough to make the metrics line appear; its price and size play no part here.
    in.add(BookSide::Bid, 0, 10.0, 100);
    in.metrics = c.m;
    const Buffer buf = draw_panel(in);
    const std::string ticks = std::to_string(c.m.upticks) + "/" + std::to_string(c.m.downticks);
    const std::string expected = " Pressure: " + c.ratio.text + "  Z: " + c.z.text +
                                 "  Cum100/20/5: " + c.cum100.text + "/" + c.cum20.text + "/" +
                                 c.cum5.text + "  Ticks: " + ticks;
    // Fatal, because the walk below finds its columns by counting through this text.
    ASSERT_EQ(content(buf, 2), expected);
    // Walk the spans in order: label, value, label, value, ...
    int x = 1;
    // `x` is shared between the calls and moves on by one per character, so the calls have to
    // follow the order on the screen. These texts are ASCII, so one byte is one column.
    const auto expect_span = [&](const std::string& text, Color colour) {
      for (std::size_t i = 0; i < text.size(); ++i, ++x)
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(x), 2).fg, colour) << text << " at " << x;
    };
    expect_span(" Pressure: ", Color::Gray);
    expect_span(c.ratio.text, c.ratio.colour);
    expect_span("  Z: ", Color::Gray);
    expect_span(c.z.text, c.z.colour);
    expect_span("  Cum100/20/5: ", Color::Gray);
    expect_span(c.cum100.text, c.cum100.colour);
    expect_span("/", Color::Gray);
    expect_span(c.cum20.text, c.cum20.colour);
    expect_span("/", Color::Gray);
    expect_span(c.cum5.text, c.cum5.colour);
    expect_span("  Ticks: ", Color::Gray);
    // Upticks are Green and downticks Red whatever their counts, zero included.
    expect_span(std::to_string(c.m.upticks), Color::Green);
    expect_span("/", Color::Gray);
    expect_span(std::to_string(c.m.downticks), Color::Red);
  }
}

// A bar is size / largest * 10 blocks, rounded up, with one largest size for both sides: 1 against
// 3 gives 3.33 and so 4 blocks. Zero and negative sizes get none.
TEST(BookView, BarLengthsAgainstTheLargestShownLevel) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::int64_t bid, ask;
    int bid_bar, ask_bar;
  };
  // The last case has limits of its own: a size of 1 against the largest 64-bit value still shows
  // one block, and ten times that value would not fit in 64 bits.
  const std::vector<Case> cases = {
      {"1000 and 250 give 10 and ceil(2.5)", 1000, 250, 10, 3},
      {"largest size 1", 1, 1, 10, 10},
      {"ceil of 3.33", 3, 1, 10, 4},
      {"size 0 against 1", 1, 0, 10, 0},
      {"negative size", -5, 10, 0, 10},
      {"all negative", -5, -7, 0, 0},
      {"tiny against the largest i64", 1, kMax, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ViewInputs in;
    in.add(BookSide::Bid, 0, 10.0, 1);  // the header needs rows; the ladder uses the levels
    // Assigned directly, so sizes can be tried that have nothing to do with the row above.
    in.bids = {level(10.0, c.bid)};
    in.asks = {level(10.05, c.ask)};
    const Buffer buf = draw_panel(in);
    const std::string row = content(buf, ladder_row(buf));
    const std::string bid_half = std::to_string(c.bid);
    // Rebuilds the 29 columns of a bid half: a blank, the size right-aligned in 8, a blank, the
    // bar growing leftwards in 10, and the price in 9. The std::min keeps the unsigned subtraction
    // from wrapping for longer sizes.
    const std::string expected_bid =
        " " + std::string(8 - std::min<std::size_t>(8, bid_half.size()), ' ') + bid_half + " " +
        std::string(10 - c.bid_bar, ' ') + repeat("█", c.bid_bar) + "    10.00";
    // (A size wider than its column is shown in scientific form.)
    const std::string ask_size = c.ask == kMax ? "9.22e+18" : std::to_string(c.ask);
    // The mirror image: price first, the bar growing rightwards, and the size left-aligned in 8.
    const std::string expected_ask =
        "10.05    " + repeat("█", c.ask_bar) + std::string(10 - c.ask_bar, ' ') + " " + ask_size +
        std::string(8 - std::min<std::size_t>(8, ask_size.size()), ' ');
    EXPECT_EQ(row, expected_bid + " │ " + expected_ask);
  }
}

// The two sides can differ in length; the shorter one is filled with blanks so that the bar in the
// middle stays in its column.
TEST(BookView, MissingHalvesAreBlank) {
  const std::string blank(29, ' ');
  struct Case {
    const char* label;
    std::vector<book::AggregatedLevel> bids, asks;
    std::vector<std::string> rows;
  };
  // In the third case 100 against 200 gives 5 blocks. In the last, 1234567890 becomes 1.23e+09 and
  // 123456789 becomes 1.23e+08, both 8 characters wide.
  const std::vector<Case> cases = {
      {"bids only", {level(10.0, 1000)}, {}, {"     1000 ██████████    10.00 │ " + blank}},
      {"asks only", {}, {level(0.5, 500)}, {blank + " │ 0.5000   ██████████ 500     "}},
      {"more bids than asks",
       {level(10.0, 200), level(9.99, 100)},
       {level(10.01, 200)},
       {"      200 ██████████    10.00 │ 10.01    ██████████ 200     ",
        "      100      █████     9.99 │ " + blank}},
      {"prices and sizes wider than their columns keep to them",
       {level(123456789.0, 1234567890)},
       {},
       {" 1.23e+09 ██████████ 1.23e+08 │ " + blank}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ViewInputs in;
    // This row is there for the header; the ladder comes from the levels assigned next.
    in.add(BookSide::Bid, 0, 10.0, 1);
    in.bids = c.bids;
    in.asks = c.asks;
    const Buffer buf = draw_panel(in);
    const std::uint16_t first = ladder_row(buf);
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(content(buf, static_cast<std::uint16_t>(first + i)), c.rows[i]) << i;
    // The line after the expected rows has to be empty, which shows that the ladder has no row too
    // many.
    EXPECT_EQ(content(buf, static_cast<std::uint16_t>(first + c.rows.size())), "");
    // A missing half is unstyled.
    if (c.bids.empty()) {
      // Column 1 is the first cell of the bid half.
      EXPECT_EQ(buf.at(1, first).fg, Color::Reset);
    }
  }
}

// Rows at one price are added up, and a level with more than one participant lists them
// underneath, largest first: the 500 comes before the 300 although it was added later.
TEST(BookView, ParticipantSubRows) {
  ViewInputs in;
  in.add(BookSide::Bid, 0, 10.00, 300, "");
  in.add(BookSide::Bid, 1, 10.00, 500, "NSDQ");
  in.add(BookSide::Bid, 2, 9.99, 100, "ARCA");
  in.add(BookSide::Ask, 0, 10.05, 200, "ARCA");
  // These three make 300 + 150 + 50 = 500 at 10.06. Against the largest level, 300 + 500 = 800 on
  // the bid side, that is 6.25 and so 7 blocks.
  in.add(BookSide::Ask, 1, 10.06, 300, "EDGX");
  in.add(BookSide::Ask, 2, 10.06, 150, "BATSX");
  in.add(BookSide::Ask, 3, 10.06, 50, "");
  in.aggregate();
  const Buffer buf = draw_panel(in);
  const std::uint16_t first = ladder_row(buf);
  const std::string blank(29, ' ');
  // Levels are paired by rank, and the sub-rows of a pair come before the next pair. An empty name
  // shows as L1, names are padded to four columns, and the longer BATSX is not cut.
  const std::vector<std::string> rows = {
      "      800 ██████████    10.00 │ 10.05    ███        200     ",
      "      500 [NSDQ]" + std::string(13, ' ') + " │ ",
      "      300 [L1  ]" + std::string(13, ' ') + " │ ",
      "      100         ██     9.99 │ 10.06    ███████    500     ",
      blank + " │ " + std::string(14, ' ') + "[EDGX] 300",
      blank + " │ " + std::string(14, ' ') + "[BATSX] 150",
      blank + " │ " + std::string(14, ' ') + "[L1  ] 50",
      "",
      kFooter,
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(content(buf, static_cast<std::uint16_t>(first + i)), rows[i]) << i;
  for (std::uint16_t y = first + 1; y < first + 3; ++y) {
    EXPECT_EQ(cell_of(buf, y, "[").fg, Color::Gray);
    EXPECT_EQ(cell_of(buf, y, "│").fg, Color::Gray);
    // Column 8 falls on a digit of the sub-row's size, which is Gray here and not Green as on the
    // level's own line.
    EXPECT_EQ(buf.at(8, y).fg, Color::Gray);
  }
  EXPECT_EQ(cell_of(buf, static_cast<std::uint16_t>(first + 4), "[EDGX] 300").fg, Color::Gray);
}

TEST(BookView, LadderTallerThanThePanelIsCutAtTheBottom) {
  ViewInputs in;
  in.depth = 30;
  // Two participants per bid price give three lines for each of the 30 levels, far more than the
  // panel can hold.
  for (int i = 0; i < 30; ++i) {
    in.add(BookSide::Bid, 2 * i, 10.0 - 0.01 * i, 200, "NSDQ");
    in.add(BookSide::Bid, 2 * i + 1, 10.0 - 0.01 * i, 100, "ARCA");
    in.add(BookSide::Ask, i, 10.01 + 0.01 * i, 100, "EDGX");
  }
  in.aggregate();
  // Twelve rows leave five for the ladder, rows 6 to 10, so the cut falls inside the second level.
  // The ask bars are 100 / 300 of 10 blocks, 3.33, rounded up to 4.
  const Buffer buf = draw_panel(in, 12);
  // Rows: header, metrics, empty, columns, separator, then the ladder from row 6.
  EXPECT_EQ(content(buf, 6), "      300 ██████████    10.00 │ 10.01    ████       100     ");
  EXPECT_EQ(content(buf, 7), "      200 [NSDQ]" + std::string(13, ' ') + " │ ");
  EXPECT_EQ(content(buf, 8), "      100 [ARCA]" + std::string(13, ' ') + " │ ");
  EXPECT_EQ(content(buf, 9), "      300 ██████████     9.99 │ 10.02    ████       100     ");
  EXPECT_EQ(content(buf, 10), "      200 [NSDQ]" + std::string(13, ' ') + " │ ");
  // The border keeps its row; what gives way is the rest of the ladder with the empty line and
  // footer after it.
  EXPECT_EQ(buf.row_text(11), "└" + repeat("─", kInner) + "┘");
}

// An area smaller than the buffer and away from its corner: the markers around it have to survive.
TEST(BookView, DrawsOnlyInsideItsArea) {
  ViewInputs in;
  one_level_each_side(in);
  Buffer buf = marked_buffer(40, 12);
  // Covers columns 2 to 31 and rows 1 to 8, which leaves two markers on the left and eight on the
  // right. Lines are cut at the 28 inner columns.
  render_book(buf, Rect{2, 1, 30, 8}, in.data());
  EXPECT_EQ(buf.row_text(0), markers(40));
  EXPECT_EQ(buf.row_text(1), "··┌ AAPL L2 Book ──────────────┐········");
  EXPECT_EQ(buf.row_text(2), "··│ AAPL L2 | Depth: 10 | Sprea│········");
  EXPECT_EQ(buf.row_text(7), "··│     1000 ██████████    10.0│········");
  EXPECT_EQ(buf.row_text(8), "··└────────────────────────────┘········");
  for (std::uint16_t y = 9; y < 12; ++y) EXPECT_EQ(buf.row_text(y), markers(40));
}

// Names from the network in any script: drawn at their display width, cut at the border without
// splitting a wide character, and never carrying a control character onto the screen.
TEST(BookView, WideAndCombiningNamesKeepTheLayout) {
  ViewInputs in;
  // The last literal is split in two because the C and the a of "Cat" are hex digits and would
  // otherwise be read as part of the \x07 escape.
  in.company = core::CompanyInfo{"株式会社ソニーグループ本社東京", "Tech\x1b[2J",
                                 "\x07"
                                 "Cat"};
  // Two participants at one price on each side, so that their names appear in sub-rows.
  in.add(BookSide::Bid, 0, 10.00, 500, "漢字");
  in.add(BookSide::Bid, 1, 10.00, 300, "e\u0301");
  in.add(BookSide::Ask, 0, 10.05, 200, "😀");
  in.add(BookSide::Ask, 1, 10.05, 100, "ARCA");
  in.aggregate();
  Buffer buf = marked_buffer(30, 24);
  render_book(buf, buf.area(), in.data());

  // 13 wide characters fill columns 2-27; the 14th would cross the border, so column 28 is a
  // space and the border stays whole.
  EXPECT_EQ(content(buf, 2), " 株式会社ソニーグループ本社 ");
  EXPECT_EQ(buf.at(28, 2).symbol, " ");
  EXPECT_EQ(buf.at(29, 2).symbol, "│");

  const Buffer wide = draw_panel(in);
  const std::uint16_t first = ladder_row(wide);
  // Names are padded to four columns by display width and not by bytes: the two ideographs need no
  // blanks, the emoji two, and the accented e three.
  EXPECT_EQ(content(wide, static_cast<std::uint16_t>(first + 1)),
            "      500 [漢字]" + std::string(13, ' ') + " │ " + std::string(14, ' ') + "[😀  ] 200");
  EXPECT_EQ(content(wide, static_cast<std::uint16_t>(first + 2)),
            "      300 [e\u0301   ]" + std::string(13, ' ') + " │ " + std::string(14, ' ') +
                "[ARCA] 100");
  // With widths counted wrongly, the bar would move in the sub-rows; it has to stay in the column
  // it has on the level's line.
  const int separator = col_of(wide, first, "│");
  for (std::uint16_t y = first; y < first + 3; ++y) EXPECT_EQ(col_of(wide, y, "│"), separator);

  // Checks both the narrow and the wide panel. The cast gives the list one element type, as `buf`
  // is not const and `wide` is.
  for (const Buffer* b : {static_cast<const Buffer*>(&buf), &wide}) {
    for (const Cell& c : b->cells()) {
      for (const char ch : c.symbol) {
        // The cast makes the comparison work where char is signed. Looking at single bytes is
        // enough, since the bytes of a multi-byte UTF-8 character are all 0x80 or above.
        const auto u = static_cast<unsigned char>(ch);
        EXPECT_FALSE(u < 0x20 || u == 0x7f) << "control byte " << int{u} << " in a cell";
      }
    }
  }
}

}  // namespace
}  // namespace depthscope::tui
