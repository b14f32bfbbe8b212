// The depth heat map widget.
#include "tui/view/depth_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tui/view/format.hpp"
#include "tui/widgets/text.hpp"

namespace depthscope::tui {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Levels per side that the rows must show, when the newest column has them.
constexpr std::size_t kCoveredLevels = 10;
// Columns, newest first, whose level gaps give the book's tick.
constexpr std::size_t kTickColumns = 16;
// Most price labels on the axis; more rows label every 2nd, 5th, 10th ... band.
constexpr int kMaxLabels = 12;

// Views, not C strings: a cell's symbol is set without measuring the text each time.
constexpr std::string_view kBidAskLine = "━";
constexpr std::string_view kSmallTrade = "·";
constexpr std::string_view kMediumTrade = "•";
constexpr std::string_view kLargeTrade = "●";

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return r;
}

// a / b rounded towards minus infinity; b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b) < 0 ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t m = a % b;
  return m < 0 ? m + b : m;
}

// Mean of two keys rounded down, without overflow.
std::int64_t mid_key(std::int64_t a, std::int64_t b) { return (a >> 1) + (b >> 1) + (a & b & 1); }

std::size_t bid_count(const core::DepthColumn& c) {
  return std::min<std::size_t>(c.bid_count, core::kMapLevelsPerSide);
}
std::size_t ask_count(const core::DepthColumn& c) {
  return std::min<std::size_t>(c.ask_count, core::kMapLevelsPerSide);
}
std::size_t trade_count(const core::DepthColumn& c) {
  return std::min<std::size_t>(c.trade_count, core::kMapTradesPerColumn);
}

// The smallest positive gap between neighbouring keys of `levels`, folded into `tick`.
void fold_gaps(const core::MapLevel* levels, std::size_t count, std::optional<std::int64_t>& tick) {
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(levels[i].key, levels[i + 1].key, &d)) continue;
    if (d < 0) {
      if (d == kI64Min) continue;
      d = -d;
    }
    if (d > 0 && (!tick || d < *tick)) tick = d;
  }
}

// The rows of one frame as the lowest key of each (descending), so that placing a key takes
// comparisons only: row r holds the keys from lo[r] up to lo[r - 1] - 1, row 0 up to top_hi.
struct RowIndex {
  const std::int64_t* lo;
  int height;
  std::int64_t top_hi;

  // The row of `key`, or -1 when it falls outside the rows.
  int row_of(std::int64_t key) const {
    if (key > top_hi || key < lo[height - 1]) return -1;
    int first = 0;  // the first row whose lowest key is at most `key`
    int count = height;
    while (count > 0) {
      const int half = count / 2;
      if (lo[first + half] > key) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first < height ? first : -1;
  }
};

// The key at the bottom of band `band`, as a price.
double band_price(std::int64_t band, std::int64_t step) {
  return static_cast<double>(sat_mul(band, step)) / 10000.0;
}

// Two fifths of a channel: dark enough under green and red glyphs, the hue still visible.
std::uint8_t darker(std::uint8_t v) { return static_cast<std::uint8_t>(v * 2 / 5); }

HeatColor heat(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::string_view shade,
               Color color) {
  const std::uint8_t dr = darker(r);
  const std::uint8_t dg = darker(g);
  const std::uint8_t db = darker(b);
  return HeatColor{r,     g,    b,  nearest_cube_color(r, g, b),
                   dr,    dg,   db, nearest_cube_color(dr, dg, db),
                   shade, color};
}

}  // namespace


const std::array<HeatColor, kHeatSteps>& heat_scale() {
  // Eight-colour terminals get four shades, a lighter shade in a colder colour for less size;
  // most of a book sits in the upper half of the log scale, so the shades split it finer there.
  static const std::array<HeatColor, kHeatSteps> kScale = {
      heat(10, 10, 60, "░", Color::Blue),     heat(20, 40, 120, "░", Color::Blue),
      heat(20, 60, 160, "░", Color::Blue),    heat(24, 90, 200, "░", Color::Blue),
      heat(20, 125, 220, "░", Color::Blue),   heat(16, 160, 225, "░", Color::Blue),
      heat(20, 200, 200, "▒", Color::Cyan),   heat(60, 205, 180, "▒", Color::Cyan),
      heat(110, 215, 130, "▒", Color::Cyan),  heat(170, 220, 80, "▒", Color::Cyan),
      heat(225, 220, 40, "▓", Color::Yellow), heat(245, 185, 30, "▓", Color::Yellow),
      heat(245, 140, 25, "▓", Color::Yellow), heat(235, 90, 25, "▓", Color::Yellow),
      heat(220, 40, 30, "█", Color::Red),     heat(255, 235, 225, "█", Color::Red),
  };
  return kScale;
}

std::size_t heat_step(std::int64_t size, std::int64_t max) {
  if (size <= 0 || max <= 1) return max == 1 && size == 1 ? kHeatSteps - 1 : 0;
  const double t = std::log1p(static_cast<double>(size)) / std::log1p(static_cast<double>(max));
  const double scaled = t * static_cast<double>(kHeatSteps);
  if (!(scaled >= 0.0)) return 0;
  return std::min(kHeatSteps - 1, static_cast<std::size_t>(scaled));
}

MapRows map_rows(const core::DepthHistory& history, std::uint16_t rows) {
  MapRows out;
  if (history.empty() || rows == 0) return out;
  const core::DepthColumn& newest = history.column(history.size() - 1);

  std::optional<std::int64_t> tick;
  const std::size_t from = history.size() > kTickColumns ? history.size() - kTickColumns : 0;
  for (std::size_t i = from; i < history.size(); ++i) {
    const core::DepthColumn& c = history.column(i);
    fold_gaps(c.bids.data(), bid_count(c), tick);
    fold_gaps(c.asks.data(), ask_count(c), tick);
  }
  if (!tick && newest.best_bid && newest.best_ask) {
    std::int64_t spread = 0;
    if (!__builtin_sub_overflow(*newest.best_ask, *newest.best_bid, &spread) && spread > 0) {
      tick = spread;
    }
  }

  // The mid, and the keys the rows must cover around it.
  std::int64_t mid = 0;
  if (newest.best_bid && newest.best_ask) {
    mid = mid_key(*newest.best_bid, *newest.best_ask);
  } else if (newest.best_bid) {
    mid = *newest.best_bid;
  } else if (newest.best_ask) {
    mid = *newest.best_ask;
  } else if (bid_count(newest) > 0) {
    mid = newest.bids[0].key;
  } else if (ask_count(newest) > 0) {
    mid = newest.asks[0].key;
  }
  std::int64_t lo = mid;
  std::int64_t hi = mid;
  const auto cover = [&lo, &hi](std::int64_t key) {
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  };
  for (std::size_t i = 0; i < std::min(kCoveredLevels, bid_count(newest)); ++i)
    cover(newest.bids[i].key);
  for (std::size_t i = 0; i < std::min(kCoveredLevels, ask_count(newest)); ++i)
    cover(newest.asks[i].key);
  if (newest.best_bid) cover(*newest.best_bid);
  if (newest.best_ask) cover(*newest.best_ask);

  const std::int64_t above = rows / 2;
  const std::int64_t below = rows - 1 - above;
  const std::int64_t base_tick = tick.value_or(1);
  const auto fits = [&](std::int64_t step) {
    const std::int64_t mid_band = floor_div(mid, step);
    std::int64_t up = 0;
    std::int64_t down = 0;
    if (__builtin_sub_overflow(floor_div(hi, step), mid_band, &up)) return false;
    if (__builtin_sub_overflow(mid_band, floor_div(lo, step), &down)) return false;
    return up <= above && down <= below;
  };
  // 1, 2, 5, 10, 20, 50, ... times the tick, until the levels fit or the step cannot grow.
  std::int64_t step = base_tick;
  std::int64_t decade = 1;
  for (bool found = false; !found;) {
    for (const std::int64_t f : {1, 2, 5}) {
      step = sat_mul(base_tick, sat_mul(decade, f));
      if (fits(step) || step == kI64Max) {
        found = true;
        break;
      }
    }
    decade = sat_mul(decade, 10);
  }
  out.step = step;
  out.top_band = sat_add(floor_div(mid, step), above);
  return out;
}

namespace {

// Where one frame of the map goes, worked out before anything is painted: the price rows, the
// labelled rows and the labels' width, and which history columns fall on which plot columns.
struct MapLayout {
  Rect area;                     // the whole widget, clipped to the buffer
  int height = 0;                // rows, one price band each
  MapRows rows;                  // the band of each row
  std::int64_t label_every = 1;  // bands that are a multiple of this are labelled
  int label_width = 0;           // cells of the widest label, at most a third of the width
  bool axis = false;             // labels and axis line drawn (they leave room for the plot)
  int plot_x = 0;                // first plot column
  int plot_width = 0;            // plot columns; nothing is plotted when not positive
  std::size_t first = 0;         // the oldest history column shown
  std::size_t shown = 0;         // history columns shown, the newest at the right edge
  int first_x = 0;               // the screen column of `first`

  std::int64_t band_of_row(int r) const { return sat_add(rows.top_band, -r); }
  bool labelled(int r) const { return floor_mod(band_of_row(r), label_every) == 0; }
  std::string label(int r) const {
    return fit_price(band_price(band_of_row(r), rows.step), kFreeNumberWidth);
  }
};

// The layout of `history` (its newest column not empty) in `area`.
MapLayout map_layout(const core::DepthHistory& history, Rect area) {
  MapLayout l;
  l.area = area;
  l.height = area.height;
  l.rows = map_rows(history, area.height);

  // Price labels on every band that is a multiple of 1, 2, 5, 10, ... so that at most
  // kMaxLabels rows are labelled.
  for (std::int64_t decade = 1; (l.height + l.label_every - 1) / l.label_every > kMaxLabels;) {
    if (l.label_every == decade) {
      l.label_every = 2 * decade;
    } else if (l.label_every == 2 * decade) {
      l.label_every = 5 * decade;
    } else {
      decade *= 10;
      l.label_every = decade;
    }
  }
  for (int r = 0; r < l.height; ++r) {
    if (!l.labelled(r)) continue;
    l.label_width = std::max(l.label_width, static_cast<int>(text_width(l.label(r))));
  }
  l.label_width = std::min(l.label_width, area.width / 3);
  l.axis = l.label_width > 0 && l.label_width + 1 < area.width;
  l.plot_x = l.axis ? area.x + l.label_width + 1 : area.x;
  l.plot_width = area.right() - l.plot_x;
  if (l.plot_width <= 0) return l;

  const std::size_t n = history.size();
  l.shown = std::min<std::size_t>(n, static_cast<std::size_t>(l.plot_width));
  l.first = n - l.shown;
  l.first_x = l.plot_x + l.plot_width - static_cast<int>(l.shown);
  return l;
}

// Pass: every cell of the area blank; the ones left blank by the passes below stay so.
void clear_area(Rect area, Buffer& buf) {
  for (int y = area.y; y < area.bottom(); ++y) {
    Cell* line = &buf.at(area.x, static_cast<std::uint16_t>(y));
    for (int k = 0; k < area.width; ++k) line[k].reset();
  }
}

// Pass: the axis line and the price labels, right-aligned against it (Gray).
void paint_axis(const MapLayout& l, Buffer& buf) {
  if (!l.axis) return;
  const Style gray = Style::fg_of(Color::Gray);
  const auto axis_x = static_cast<std::uint16_t>(l.area.x + l.label_width);
  for (int r = 0; r < l.height; ++r) {
    const auto y = static_cast<std::uint16_t>(l.area.y + r);
    buf.set_string(axis_x, y, "│", gray);
    if (!l.labelled(r)) continue;
    const std::string text = l.label(r);
    const int w = static_cast<int>(text_width(text));
    const auto x = static_cast<std::uint16_t>(l.area.x + std::max(0, l.label_width - w));
    buf.set_string(x, y, text, gray, static_cast<std::uint16_t>(l.label_width));
  }
}

// The lowest price key of each row, into the scratch, and the index that places keys on them.
RowIndex index_rows(const MapLayout& l, DepthMapScratch& scratch) {
  scratch.row_lo.resize(static_cast<std::size_t>(l.height));
  for (int r = 0; r < l.height; ++r) {
    scratch.row_lo[static_cast<std::size_t>(r)] = sat_mul(l.band_of_row(r), l.rows.step);
  }
  return RowIndex{scratch.row_lo.data(), l.height, sat_add(scratch.row_lo[0], l.rows.step - 1)};
}

// Resting size per plot cell of the shown columns into `scratch.sizes` (column by column);
// returns the largest.
std::int64_t bin_sizes(const MapLayout& l, const core::DepthHistory& history, const RowIndex& index,
                       DepthMapScratch& scratch) {
  const int height = l.height;
  const std::int64_t* row_lo = index.lo;
  scratch.sizes.assign(l.shown * static_cast<std::size_t>(height), 0);
  for (std::size_t j = 0; j < l.shown; ++j) {
    const core::DepthColumn& c = history.column(l.first + j);
    std::int64_t* col = scratch.sizes.data() + j * static_cast<std::size_t>(height);
    // Bids run down from the best price and asks up: each side walks the rows once, in step
    // with its levels, and stops at the far edge.
    int r = 0;
    for (std::size_t i = 0; i < bid_count(c); ++i) {
      const core::MapLevel& level = c.bids[i];
      if (level.key > index.top_hi) continue;
      while (r < height && level.key < row_lo[r]) ++r;
      if (r >= height) break;
      if (level.size > 0) col[r] = sat_add(col[r], level.size);
    }
    r = height - 1;
    for (std::size_t i = 0; i < ask_count(c); ++i) {
      const core::MapLevel& level = c.asks[i];
      if (level.key < row_lo[height - 1]) continue;
      while (r > 0 && level.key >= row_lo[r - 1]) --r;
      if (r == 0 && level.key > index.top_hi) break;
      if (level.size > 0) col[r] = sat_add(col[r], level.size);
    }
  }
  std::int64_t max_size = 0;
  for (const std::int64_t s : scratch.sizes) max_size = std::max(max_size, s);
  return max_size;
}

// The smallest size of each step of the scale (a cell's step is the count of those it
// reaches), found again only when the largest size changed.
void update_scale(std::int64_t max_size, DepthMapScratch& scratch) {
  if (scratch.scale_max == max_size) return;
  scratch.scale_max = max_size;
  for (std::size_t k = 1; k < kHeatSteps; ++k) {
    std::int64_t lo = 1;
    std::int64_t hi = std::max<std::int64_t>(max_size, 1);
    while (lo < hi) {
      const std::int64_t m = lo + (hi - lo) / 2;
      if (heat_step(m, max_size) >= k) {
        hi = m;
      } else {
        lo = m + 1;
      }
    }
    scratch.scale_thresholds[k - 1] = lo;
  }
}

// The step of the colour scale in `scratch` that a resting size reaches.
std::size_t step_of(std::int64_t size, const DepthMapScratch& scratch) {
  const auto& thresholds = scratch.scale_thresholds;
  return static_cast<std::size_t>(std::upper_bound(thresholds.begin(), thresholds.end(), size) -
                                  thresholds.begin());
}

// Pass: each plot cell with resting size in its colour (a shade character in Eight).
void paint_cells(const MapLayout& l, const DepthMapScratch& scratch, ColorDepth depth,
                 Buffer& buf) {
  const auto& scale = heat_scale();
  for (int r = 0; r < l.height && l.shown > 0; ++r) {
    Cell* line =
        &buf.at(static_cast<std::uint16_t>(l.first_x), static_cast<std::uint16_t>(l.area.y + r));
    const std::int64_t* size = scratch.sizes.data() + r;
    // A level's size mostly stays from one column to the next: its step is looked up once.
    std::int64_t last_size = 0;
    std::size_t last_step = 0;
    for (std::size_t j = 0; j < l.shown; ++j, size += l.height) {
      const std::int64_t s = *size;
      if (s <= 0) continue;
      if (s != last_size) {
        last_size = s;
        last_step = step_of(s, scratch);
      }
      const HeatColor& h = scale[last_step];
      Cell& cell = line[j];
      switch (depth) {
        case ColorDepth::TrueColor:
          cell.bg = Bg::rgb(h.r, h.g, h.b);
          break;
        case ColorDepth::Indexed256:
          cell.bg = Bg::indexed(h.indexed);
          break;
        case ColorDepth::Eight:
          cell.symbol.assign(h.shade);
          cell.fg = h.shade_color;
          break;
      }
    }
  }
}

// The cell (column j, row r) darkened under a glyph drawn over its colour.
void darken_under(const MapLayout& l, const DepthMapScratch& scratch, ColorDepth depth,
                  std::size_t j, int r, Cell& cell) {
  if (depth == ColorDepth::Eight) return;
  const std::int64_t s =
      scratch.sizes[j * static_cast<std::size_t>(l.height) + static_cast<std::size_t>(r)];
  if (s <= 0) return;
  const HeatColor& h = heat_scale()[step_of(s, scratch)];
  cell.bg = depth == ColorDepth::TrueColor ? Bg::rgb(h.dark_r, h.dark_g, h.dark_b)
                                           : Bg::indexed(h.dark_indexed);
}

// Pass: the best bid and ask as lines through the columns.
void paint_inside(const MapLayout& l, const core::DepthHistory& history, const RowIndex& index,
                  const DepthMapScratch& scratch, ColorDepth depth, Buffer& buf) {
  for (std::size_t j = 0; j < l.shown; ++j) {
    const core::DepthColumn& c = history.column(l.first + j);
    const auto x = static_cast<std::uint16_t>(l.first_x + static_cast<int>(j));
    const int bid_row = c.best_bid ? index.row_of(*c.best_bid) : -1;
    const int ask_row = c.best_ask ? index.row_of(*c.best_ask) : -1;
    const auto line = [&](int r, Color color) {
      Cell& cell = buf.at(x, static_cast<std::uint16_t>(l.area.y + r));
      cell.symbol.assign(kBidAskLine);
      cell.fg = color;
      darken_under(l, scratch, depth, j, r, cell);
    };
    if (bid_row >= 0) line(bid_row, bid_row == ask_row ? Color::White : Color::Green);
    if (ask_row >= 0 && ask_row != bid_row) line(ask_row, Color::Red);
  }
}

// The size bought and sold per plot cell holding trades, into `scratch.trades`.
void collect_trades(const MapLayout& l, const core::DepthHistory& history, const RowIndex& index,
                    DepthMapScratch& scratch) {
  scratch.row_slot.assign(static_cast<std::size_t>(l.height), -1);
  scratch.trades.clear();
  scratch.trades.reserve(l.shown * core::kMapTradesPerColumn);
  for (std::size_t j = 0; j < l.shown; ++j) {
    const core::DepthColumn& c = history.column(l.first + j);
    const std::size_t column_start = scratch.trades.size();
    for (std::size_t i = 0; i < trade_count(c); ++i) {
      const core::MapTrade& t = c.trades[i];
      if (t.size <= 0) continue;
      const int r = index.row_of(t.key);
      if (r < 0) continue;
      std::int32_t& slot = scratch.row_slot[static_cast<std::size_t>(r)];
      if (slot < 0) {
        slot = static_cast<std::int32_t>(scratch.trades.size());
        scratch.trades.push_back(
            DepthMapScratch::TradeCell{static_cast<std::uint16_t>(l.first_x + static_cast<int>(j)),
                                       static_cast<std::uint16_t>(r), 0, 0});
      }
      auto& cell = scratch.trades[static_cast<std::size_t>(slot)];
      if (t.lifted_ask) {
        cell.bought = sat_add(cell.bought, t.size);
      } else {
        cell.sold = sat_add(cell.sold, t.size);
      }
    }
    for (std::size_t k = column_start; k < scratch.trades.size(); ++k)
      scratch.row_slot[scratch.trades[k].row] = -1;
  }
}

// Pass: one dot per cell holding trades, its glyph by the cell's traded size against the
// largest.
void paint_trades(const MapLayout& l, const DepthMapScratch& scratch, ColorDepth depth,
                  Buffer& buf) {
  std::int64_t max_trade = 0;
  for (const auto& t : scratch.trades) max_trade = std::max(max_trade, sat_add(t.bought, t.sold));
  for (const auto& t : scratch.trades) {
    const auto total = static_cast<double>(sat_add(t.bought, t.sold));
    const auto max = static_cast<double>(max_trade);
    std::string_view glyph = kSmallTrade;
    if (3.0 * total > 2.0 * max) {
      glyph = kLargeTrade;
    } else if (3.0 * total > max) {
      glyph = kMediumTrade;
    }
    Cell& cell = buf.at(t.x, static_cast<std::uint16_t>(l.area.y + t.row));
    cell.symbol.assign(glyph);
    cell.fg = t.bought >= t.sold ? Color::Green : Color::Red;
    darken_under(l, scratch, depth, static_cast<std::size_t>(t.x - l.first_x), t.row, cell);
  }
}

}  // namespace

void DepthMap::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  clear_area(area, buf);

  const std::size_t n = history.size();
  const core::DepthColumn* newest = n > 0 ? &history.column(n - 1) : nullptr;
  if (newest == nullptr || (bid_count(*newest) == 0 && ask_count(*newest) == 0)) {
    Line(" Waiting for depth...", Style::fg_of(Color::Gray)).render(area, buf);
    return;
  }

  const MapLayout layout = map_layout(history, area);
  paint_axis(layout, buf);
  if (layout.plot_width <= 0) return;
  const RowIndex index = index_rows(layout, scratch);
  update_scale(bin_sizes(layout, history, index, scratch), scratch);
  paint_cells(layout, scratch, depth, buf);
  paint_inside(layout, history, index, scratch, depth, buf);
  collect_trades(layout, history, index, scratch);
  paint_trades(layout, scratch, depth, buf);
}

}  // namespace depthscope::tui
