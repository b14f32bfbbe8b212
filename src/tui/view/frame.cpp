// Frame layout, price chart, trade tape and the pop-ups of the UI modes.
#include "tui/view/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "tui/view/format.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/chart.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/text.hpp"
#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

namespace {

// These set only the foreground. Patching a cell with one leaves its bold and background as they
// were.
const Style kGray = Style::fg_of(Color::Gray);
const Style kDarkGray = Style::fg_of(Color::DarkGray);
const Style kWhite = Style::fg_of(Color::White);
const Style kGreen = Style::fg_of(Color::Green);
const Style kRed = Style::fg_of(Color::Red);
const Style kYellow = Style::fg_of(Color::Yellow);
const Style kCyan = Style::fg_of(Color::Cyan);

// Smallest price move that colours a tape row.
constexpr double kTickEpsilon = 0.00001;

// The rectangle of a popup of `width` x `height` centred in `screen`, clipped to it.
Rect popup_area(const Rect& screen, std::uint16_t width, std::uint16_t height) {
  // The test keeps a popup larger than the screen at offset 0; without it, 30 - 36 would go
  // negative and the cast would turn it into a huge offset. On a screen 80 wide, a popup of 36
  // starts 22 cells in. An odd spare cell falls on the right.
  const auto left =
      static_cast<std::uint16_t>(screen.width > width ? (screen.width - width) / 2 : 0);
  const auto top =
      static_cast<std::uint16_t>(screen.height > height ? (screen.height - height) / 2 : 0);
  return Rect{static_cast<std::uint16_t>(screen.x + left),
              static_cast<std::uint16_t>(screen.y + top), std::min(screen.width, width),
              std::min(screen.height, height)};
}

// Clears the popup's rectangle, draws its box and returns the area inside the borders.
Rect open_popup(Buffer& buf, std::uint16_t width, std::uint16_t height, std::string title,
                Color color) {
  const Rect area = popup_area(buf.area(), width, height);
  // Must come before the box is drawn: Block::render leaves the inside alone, and styles only
  // patch a cell, so text and bold from the frame below would otherwise survive.
  Clear{}.render(area, buf);
  const Block block{std::move(title), Style::fg_of(color).with_bold(), Style::fg_of(color)};
  block.render(area, buf);
  return Block::inner(area);
}

// Colours a trade by its move from the one before it: 10.01 after 10.00 is green, the reverse red.
// Moves within kTickEpsilon count as unchanged, which absorbs rounding noise in the doubles. A NaN
// price fails both comparisons and stays white.
Style trade_style(double price, double older) {
  if (price - older > kTickEpsilon) return kGreen;
  if (older - price > kTickEpsilon) return kRed;
  return kWhite;
}

// The too-small notice, centred (cut at the right edge when even it does not fit).
void render_too_small(Buffer& buf) {
  const Rect area = buf.area();
  char text[96];
  // Even with two five-digit dimensions the text is 45 characters, so it fits the array and n is
  // its true length.
  const int n = std::snprintf(text, sizeof text, "Terminal too small: %ux%u (needs %ux%u)",
                              unsigned{area.width}, unsigned{area.height},
                              unsigned{kMinScreenWidth}, unsigned{kMinScreenHeight});
  const std::string_view notice(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t width = unicode::text_width(notice);
  // For a 50x10 screen the notice is 39 cells wide and starts at column 5. When it is wider than
  // the screen it starts at the left edge, so only its end is lost.
  const auto left = static_cast<std::uint16_t>(width < area.width ? (area.width - width) / 2 : 0);
  const Rect row{static_cast<std::uint16_t>(area.x + left),
                 static_cast<std::uint16_t>(area.y + area.height / 2),
                 static_cast<std::uint16_t>(area.width - left),
                 static_cast<std::uint16_t>(area.height > 0 ? 1 : 0)};
  LineWriter(buf, row).put(notice, kYellow);
}

}  // namespace

bool too_small(const Rect& area) {
  return area.width < kMinScreenWidth || area.height < kMinScreenHeight;
}

void render(Buffer& buf, const FrameData& d) {
  // The reset comes first because the panels write only the cells they need and styles add to what
  // a cell already holds.
  buf.reset();
  if (too_small(buf.area())) {
    render_too_small(buf);
    return;
  }
  // The left column goes to the book and the right one to the tape, which shares it with at most
  // one other panel. The depth map is tested before the chart, so it wins when both are on.
  const auto columns = split(buf.area(), Direction::Horizontal, {65, 35});
  render_book(buf, columns[0], d);
  if (d.depth_map != nullptr) {
    const auto rows = split(columns[1], Direction::Vertical, {50, 50});
    if (d.map_scratch != nullptr) {
      render_depth_map(buf, rows[0], *d.depth_map, d.color_depth, *d.map_scratch);
    } else {
      // Lives for this call only, so nothing computed in it carries over to the next frame.
      DepthMapScratch scratch;
      render_depth_map(buf, rows[0], *d.depth_map, d.color_depth, scratch);
    }
    render_trades(buf, rows[1], d.trades);
  } else if (d.chart_enabled) {
    const auto rows = split(columns[1], Direction::Vertical, {50, 50});
    render_chart(buf, rows[0], d.price_history);
    render_trades(buf, rows[1], d.trades);
  } else {
    render_trades(buf, columns[1], d.trades);
  }
}

// Collects the points and the price range in one pass. With no usable price lo and hi stay
// infinite; render_chart handles an empty history itself and does not call this.
Chart price_chart(const core::PriceHistory& prices) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  Chart chart;
  chart.points.reserve(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i) {
    const double p = prices[i];
    // A NaN price still gets its point, so that x remains the index in the history; it is only
    // kept out of the range below.
    chart.points.emplace_back(static_cast<double>(i), p);
    if (std::isnan(p)) continue;
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // Prices from 10 to 12 give a pad of 0.1 and an axis from 9.9 to 12.1. A flat 10 gives 9.99 to
  // 10.01, so the axis never has zero height.
  const double pad = hi - lo < 1e-9 ? 0.01 : 0.05 * (hi - lo);
  const double last_x = prices.empty() ? 0.0 : static_cast<double>(prices.size() - 1);
  // A single price would make an axis from 0 to 0, hence the minimum end of 1.
  chart.x_axis = Axis{0.0, std::max(last_x, 1.0), kGray, {}};
  // The labels carry the real extremes, not the padded ends of the axis.
  chart.y_axis = Axis{
      lo - pad,
      hi + pad,
      kGray,
      {Span{fit_price(lo, kFreeNumberWidth), kGray}, Span{fit_price(hi, kFreeNumberWidth), kGray}}};
  chart.line_style = kCyan;
  return chart;
}

void render_chart(Buffer& buf, Rect area, const core::PriceHistory& prices) {
  const Block block{" Price ", kWhite.with_bold(), kGray};
  block.render(area, buf);
  const Rect inner = Block::inner(area);
  if (prices.empty()) {
    Line(" Waiting for trades...", kGray).render(inner, buf);
    return;
  }
  price_chart(prices).render(inner, buf);
}

void render_depth_map(Buffer& buf, Rect area, const core::DepthHistory& history, ColorDepth depth,
                      DepthMapScratch& scratch) {
  const Block block{" Depth map ", kWhite.with_bold(), kGray};
  block.render(area, buf);
  DepthMap{history, depth, scratch}.render(Block::inner(area), buf);
}

void render_trades(Buffer& buf, Rect area, const core::TradeTape& trades) {
  const Block block{" T&S ", kWhite.with_bold(), kGray};
  block.render(area, buf);

  RowWriter rows(buf, Block::inner(area));
  rows.line().put(" Time     Price     Size    Exch", kGray);
  rows.line().put(" ", kGray).repeat("─", 33, kGray);

  // The guard keeps the unsigned subtraction from wrapping on a low box. Five rows are set aside:
  // two borders, the two heading lines and one left blank, so a box 20 high shows up to 15 trades.
  if (area.height >= 6) {
    const std::size_t shown = std::min<std::size_t>(trades.size(), area.height - 5u);
    for (std::size_t k = 0; k < shown && !rows.full(); ++k) {
      const std::size_t i = trades.size() - 1 - k;  // newest first
      const auto& t = trades[i];
      // Compares with the next older trade even when that one is below the last visible row. The
      // oldest trade has nothing to compare with and is white.
      const Style style = i == 0 ? kWhite : trade_style(t.price, trades[i - 1].price);
      rows.line()
          .put(" ", style)
          .put(t.time, style)
          .put(" ", style)
          .put_right(fit_price(t.price, 8), 8, style)
          .put(" ", style)
          .put_right(fit_size(t.size, 7), 7, style)
          .put("  ", kGray)
          .put(t.exchange, kGray);
    }
  }
}

void render_help(Buffer& buf, bool replay) {
  // A box of 36 x 17 leaves 15 rows inside, and the lines added below have to fit them.
  const Rect inner = open_popup(buf, 36, 17, " Keybindings ", Color::Cyan);
  using KeyLine = std::pair<const char*, const char*>;
  static constexpr KeyLine kKeys[] = {
      {"  /  s", "    Change symbol"},
      {"  +  =", "    Increase depth"},
      {"  -   ", "    Decrease depth"},
      {"  l   ", "    Toggle LULD bands"},
      {"  c   ", "    Toggle price chart"},
      {"  m   ", "    Toggle depth map"},
      {"  o   ", "    Settings"},
      {"  ?  h", "    This help"},
      {"  q   ", "    Quit"},
  };
  // The box's spare rows hold the replay keys (the closing blank line then falls on the
  // border and is left out).
  static constexpr KeyLine kReplayKeys[] = {
      {"  space", "   Pause / resume"},
      {"  <  >", "    Slower / faster"},
      {"  [  ]", "    Back / forward 10 s"},
  };
  Paragraph p;
  p.lines.emplace_back();
  // The generic parameter binds to the arrays by reference, so one lambda serves both tables
  // despite their different lengths.
  const auto push_keys = [&p](const auto& keys) {
    for (const auto& [key, what] : keys) {
      Line line(key, kCyan);
      line.push(what, kWhite);
      p.lines.push_back(std::move(line));
    }
  };
  push_keys(kKeys);
  if (replay) push_keys(kReplayKeys);
  p.lines.emplace_back();
  p.lines.emplace_back("    Press any key to close", kGray);
  // Without the replay keys there are 13 lines with this blank one. With them the 15 rows are
  // already full.
  if (!replay) p.lines.emplace_back();
  p.render(inner, buf);
}

void render_settings(Buffer& buf, std::string_view host, std::string_view port,
                     std::string_view api_key, int active_field) {
  // The nine lines below fill the nine inner rows exactly, so another field needs a taller box.
  const Rect inner = open_popup(buf, 52, 11, " Settings ", Color::Yellow);
  // Builds one label and value line. The field whose index equals active_field turns yellow and
  // gets a trailing underscore as its cursor; an index outside 0 to 2 highlights none.
  const auto field = [&](const char* label, std::string text, int index) {
    Line line(label, kGray);
    if (index == active_field) {
      line.push(std::move(text) + "_", kYellow);
    } else {
      line.push(std::move(text), kWhite);
    }
    return line;
  };
  Paragraph p;
  p.lines.emplace_back();
  p.lines.push_back(field("  IBKR Host  ", std::string(host), 0));
  p.lines.emplace_back();
  p.lines.push_back(field("  IBKR Port  ", std::string(port), 1));
  p.lines.emplace_back();
  // One asterisk per character, never the key itself.
  p.lines.push_back(field("  API Key    ", std::string(unicode::char_count(api_key), '*'), 2));
  p.lines.emplace_back();
  p.lines.emplace_back("  Tab: next field   Enter: save   Esc: cancel", kDarkGray);
  p.lines.emplace_back();
  p.render(inner, buf);
}

void render_symbol_input(Buffer& buf, std::string_view text) {
  // Three rows leave a single inner line of 32 cells. The label takes nine, so the cursor stays
  // visible behind up to 22 single-width characters.
  const Rect inner = open_popup(buf, 34, 3, " Change Symbol ", Color::Yellow);
  Line(" Symbol: " + std::string(text) + "_ ", kWhite).render(inner, buf);
}

}  // namespace depthscope::tui
