// The book panel: header, optional status / company / metrics / volume / LULD lines, and the
// Level II ladder with size bars and participant sub-rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tui/view/format.hpp"
#include "tui/view/frame.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/text.hpp"
#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

namespace {

const Style kGray = Style::fg_of(Color::Gray);
const Style kWhite = Style::fg_of(Color::White);
const Style kGreen = Style::fg_of(Color::Green);
const Style kRed = Style::fg_of(Color::Red);
const Style kYellow = Style::fg_of(Color::Yellow);
const Style kCyan = Style::fg_of(Color::Cyan);
const Style kMagenta = Style::fg_of(Color::Magenta);

constexpr std::size_t kBarCells = 10;
// Width of one half of a ladder line (bid half; an absent half is this many spaces).
constexpr std::size_t kHalfWidth = 29;

// Green above zero, Red below, White at zero (and for NaN).
Style sign_style(double v) {
  if (v > 0.0) return kGreen;
  if (v < 0.0) return kRed;
  return kWhite;
}

// The replay speed as the status line shows it: "max" when unlimited, "2x" or "1.5x" from 1 up,
// "1/4x" for an exact fraction of 1 below, else up to three significant digits ("0.375x").
std::string speed_text(double speed) {
  // The negated test also catches NaN, so zero, negative and non-number speeds all read as "max",
  // and the division below never sees a zero.
  if (!(speed > 0.0)) return "max";
  // Rounding to two decimals first keeps the text short: 1.256 becomes "1.26x".
  if (speed >= 1.0) return shortest(std::round(speed * 100.0) / 100.0) + "x";
  const double inverse = 1.0 / speed;
  const double whole = std::round(inverse);
  // The tolerance is relative to the inverse, so division noise does not hide a fraction. 0.25
  // gives 4 and "1/4x"; 0.375 gives 2.667, which is too far from 3, and falls through to the
  // decimal form.
  if (std::abs(inverse - whole) <= 1e-9 * inverse) return "1/" + fixed(whole, 0) + "x";
  char text[64];
  std::snprintf(text, sizeof text, "%.3gx", speed);
  return text;
}

// Draws the recorded time of day in UTC with milliseconds, "--:--:--" before the first record.
void put_replay_time(LineWriter& w, std::uint64_t position_ns, Style style) {
  // Position 0 stands for "no record yet", so it never shows as midnight.
  if (position_ns == 0) {
    w.put("--:--:--", style);
    return;
  }
  const std::uint64_t ms = position_ns / 1'000'000;
  // The modulo drops the date and keeps the second of the UTC day. A position of
  // 90,061,234,000,000 ns is 90,061 s, which leaves 3,661 and prints as "01:01:01.234 UTC".
  const std::uint64_t day_s = ms / 1000 % 86'400;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u UTC",
                              static_cast<unsigned>(day_s / 3600),
                              static_cast<unsigned>(day_s / 60 % 60),
                              static_cast<unsigned>(day_s % 60), static_cast<unsigned>(ms % 1000));
  w.put(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0), style);
}

// Builds the line from left to right: the symbol, then exactly one of three states, then the
// feed-age and replay parts, which are added whatever the state is. A lost connection wins over
// the book's content, so old levels still in the book do not bring up depth or spread.
void put_header(LineWriter& w, const FrameData& d) {
  const Style style = kWhite.with_bold();
  w.put(" ", style).put(d.book.symbol(), style).put(" L2 | ", style);
  if (!d.connected) {
    w.put("DISCONNECTED", style);
  } else if (d.book.bids().empty() && d.book.asks().empty()) {
    w.put("Waiting for data...", style);
  } else {
    w.put("Depth: ", style).put(int_text(d.depth).view(), style);
    w.put(" | Spread: ", style);
    if (const auto spread = d.book.spread()) {
      w.put("$", style).put(fit_price(*spread, kFreeNumberWidth), style);
    } else {
      w.put("--", style);
    }
    w.put(" | Updates: ", style).put(int_text(d.book.update_count()).view(), style);
    // This sits inside the branch for a filled book, so the delay mark is absent while
    // disconnected or waiting. A value that is neither Live nor Delayed reads as FROZEN.
    if (d.data_delay != core::DataDelay::Live) {
      w.put(d.data_delay == core::DataDelay::Delayed ? " | DELAYED" : " | FROZEN", kYellow);
    }
  }
  // The three ages are independent optionals, so one line can carry several of these notices at
  // once.
  const FeedAge& age = d.feed_age;
  if (age.quiet_s)
    w.put(" | no data for ", kYellow).put(duration_text(*age.quiet_s).view(), kYellow);
  if (age.stale_s) {
    w.put(" | data ", kYellow)
        .put(duration_text(*age.stale_s).view(), kYellow)
        .put(" old", kYellow);
  }
  if (age.retry_in_s) {
    w.put(" | reconnecting in ", kYellow).put(duration_text(*age.retry_in_s).view(), kYellow);
  }
  if (d.replay) {
    const ReplayStatus& r = *d.replay;
    const Style cyan = kCyan.with_bold();
    // `finished` is tested before `paused`, so a replay that has ended shows "end" even if it is
    // also paused.
    const char* mark = r.finished ? "end" : (r.paused ? "⏸" : "▶");
    w.put(" | ", style).put("REPLAY ", cyan).put(mark, cyan).put(" ", cyan);
    w.put(speed_text(r.speed), cyan).put(" ", cyan);
    put_replay_time(w, r.position_ns, cyan);
  }
}

void put_metrics(LineWriter& w, const metrics::MetricsSnapshot& m) {
  const double r = m.ratio;
  // The colour comes from the unrounded ratio: 1.004 is green although two decimals show 1.00.
  // Exactly 1, or NaN, is white.
  w.put(" Pressure: ", kGray).put(fixed(r, 2), r > 1.0 ? kGreen : (r < 1.0 ? kRed : kWhite));
  w.put("  Z: ", kGray);
  if (m.z) {
    const double z = *m.z;
    // Between -0.5 and 0.5, both ends included, the value counts as neutral and stays white.
    w.put(signed_fixed(z, 2), z > 0.5 ? kGreen : (z < -0.5 ? kRed : kWhite));
  } else {
    w.put("--", kWhite);
  }
  w.put("  Cum100/20/5: ", kGray)
      .put(signed_fixed(m.cum100, 1), sign_style(m.cum100))
      .put("/", kGray)
      .put(signed_fixed(m.cum20, 1), sign_style(m.cum20))
      .put("/", kGray)
      .put(signed_fixed(m.cum5, 1), sign_style(m.cum5));
  w.put("  Ticks: ", kGray)
      .put(int_text(m.upticks).view(), kGreen)
      .put("/", kGray)
      .put(int_text(m.downticks).view(), kRed);
}

// Number of bar cells for a level of `size` against the largest shown size `scale` (>= 1):
// ceil(size / scale * 10), 0 for negative or non-number results, never above 10.
int bar_cells(std::int64_t size, std::int64_t scale) {
  constexpr double kCells = static_cast<double>(kBarCells);
  // Rounding up gives any positive size at least one cell: 250 of 1000 is 2.5 and draws 3, and 1
  // of 5000 still draws 1.
  const double b = std::ceil(static_cast<double>(size) / static_cast<double>(scale) * kCells);
  if (!(b > 0.0)) return 0;
  // The limit is compared as a double before the cast, because converting a double too large for
  // int is undefined behaviour.
  return b >= kCells ? static_cast<int>(kBarCells) : static_cast<int>(b);
}

// The fields add up to kHalfWidth: 1 + 8 + 1 + 10 + 1 + 8 = 29. A null level means this side has
// fewer levels than the other; the blank half then keeps the divider in its column. Change a width
// here together with kHalfWidth and the column titles in render_book.
void put_bid_half(LineWriter& w, const book::AggregatedLevel* level, std::int64_t scale) {
  if (level == nullptr) {
    w.spaces(kHalfWidth);
    return;
  }
  const auto b = static_cast<std::size_t>(bar_cells(level->total_size, scale));
  w.put(" ", kGreen).put_right(fit_size(level->total_size, 8), 8, kGreen);
  // bar_cells returns 0 to kBarCells, so this unsigned subtraction cannot wrap. The padding comes
  // before the bar, which makes it grow leftwards from the price.
  w.put(" ", kGreen).spaces(kBarCells - b, kGreen).repeat("█", b, kGreen);
  w.put(" ", kWhite).put_right(fit_price(level->price, 8), 8, kWhite);
}

// Mirrors the bid half: price first, then a bar growing rightwards, then the size, so both prices
// sit next to the divider.
void put_ask_half(LineWriter& w, const book::AggregatedLevel* level, std::int64_t scale) {
  if (level == nullptr) {
    w.spaces(kHalfWidth);
    return;
  }
  const auto b = static_cast<std::size_t>(bar_cells(level->total_size, scale));
  w.put_left(fit_price(level->price, 8), 8, kWhite).put(" ", kWhite);
  w.repeat("█", b, kRed).spaces(kBarCells - b, kRed).put(" ", kRed);
  w.put_left(fit_size(level->total_size, 8), 8, kRed);
}

// Participants shown under a level: only levels made of at least two of them.
std::size_t shown_participants(const std::vector<book::AggregatedLevel>& levels, std::size_t i) {
  // put_ladder runs to the length of the longer side, so `i` can lie past the end of the shorter
  // one.
  if (i >= levels.size()) return 0;
  const std::size_t n = levels[i].participants.size();
  return n >= 2 ? n : 0;
}

// The result may point into `name`, so that string must outlive the view.
std::string_view participant_name(const std::string& name) {
  return name.empty() ? std::string_view("L1") : std::string_view(name);
}

// Draws the ladder lines until the rows run out: lines past the panel's height would be cut
// off anyway.
void put_ladder(RowWriter& rows, const std::vector<book::AggregatedLevel>& bids,
                const std::vector<book::AggregatedLevel>& asks) {
  // Both sides share one scale, so bid and ask bars can be compared directly. Starting from 0
  // means negative sizes cannot pull it below zero.
  std::int64_t scale = 0;
  for (const auto& l : bids) scale = std::max(scale, l.total_size);
  for (const auto& l : asks) scale = std::max(scale, l.total_size);
  // With no levels, or only sizes of zero or less, the scale would be 0; raising it to 1 meets
  // bar_cells' requirement for the divisor.
  if (scale < 2) scale = 1;

  const std::size_t levels = std::max(bids.size(), asks.size());
  for (std::size_t i = 0; i < levels && !rows.full(); ++i) {
    LineWriter line = rows.line();
    put_bid_half(line, i < bids.size() ? &bids[i] : nullptr, scale);
    line.put(" │ ", kGray);
    put_ask_half(line, i < asks.size() ? &asks[i] : nullptr, scale);

    const std::size_t pb = shown_participants(bids, i);
    const std::size_t pa = shown_participants(asks, i);
    // Participants of both sides are paired by index on shared lines. Three on the bid and two on
    // the ask take three lines, the last with an empty ask part.
    for (std::size_t j = 0; j < std::max(pb, pa) && !rows.full(); ++j) {
      LineWriter sub = rows.line();
      if (j < pb) {
        const auto& [name, size] = bids[i].participants[j];
        sub.put_right(fit_size(size, 9), 9, kGray).put(" [", kGray);
        // 9 + 2 + 4 + 1 + 13 = 29 cells, the same as a full bid half, so the divider lines up with
        // the level above.
        sub.put_left(participant_name(name), 4, kGray).put("]", kGray).spaces(13, kGray);
      } else {
        sub.spaces(kHalfWidth, kGray);
      }
      sub.put(" │ ", kGray);
      if (j < pa) {
        const auto& [name, size] = asks[i].participants[j];
        sub.spaces(14, kGray).put("[", kGray).put_left(participant_name(name), 4, kGray);
        sub.put("] ", kGray).put(fit_size(size, 9), kGray);
      }
    }
  }
}

constexpr std::string_view kKeyLine =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";
// Cells, not bytes: each "│" takes one cell but three bytes in UTF-8, so kKeyLine.size() would
// give 83. Update this number whenever the key text changes.
constexpr std::size_t kKeyLineCells = 71;
// Columns kept free between the keys and the status strip, and after the strip.
constexpr std::size_t kStripGap = 2;
constexpr std::size_t kStripEnd = 1;

// The status strip after the key line (drawn right after it by `w`), right-aligned in a line of
// `width` cells: endpoint, recording, time; the leftmost parts are dropped until it fits.
void put_status_strip(LineWriter& w, const FrameData& d, std::size_t width) {
  ShortText rec_count;
  if (d.recorded) rec_count = compact_count(*d.recorded);
  ShortText time;
  if (d.local_time_s) time = time_of_day_text(*d.local_time_s);
  IntText id;
  if (d.client_id) id = int_text(*d.client_id);
  const std::size_t id_cells = d.client_id ? 4 + id.size : 0;  // " id " and the number
  // The client id is counted and drawn only as part of the endpoint, so without an endpoint it
  // does not appear.
  const std::size_t endpoint_cells =
      d.endpoint.empty() ? 0 : unicode::text_width(d.endpoint) + id_cells;
  // " ● REC" is six cells; then a space and the count.
  const std::size_t rec_cells = 6 + (rec_count.size ? 1 + rec_count.size : 0);
  bool show_endpoint = endpoint_cells > 0;
  bool show_rec = d.recorded.has_value();
  bool show_time = d.local_time_s.has_value();
  const auto strip_cells = [&] {
    std::size_t n = 0;
    if (show_endpoint) n += endpoint_cells;
    if (show_rec) n += rec_cells;
    // The gap is needed only when something stands before the time; the drawing code below must
    // apply the same condition or the strip loses its alignment.
    if (show_time) n += (show_endpoint || show_rec ? kStripGap : 0) + time.size;
    return n;
  };
  const auto fits = [&] { return kKeyLineCells + kStripGap + strip_cells() + kStripEnd <= width; };
  // The lambdas capture by reference, so each check measures what the previous one left. With a
  // 10-cell recording part and an 8-cell time, the strip is 20 cells and needs 71 + 2 + 20 + 1 =
  // 94 columns; below that the recording goes, and the time alone needs 82.
  if (!fits()) show_endpoint = false;
  if (!fits()) show_rec = false;
  if (!fits()) show_time = false;
  // Must come before the padding: when nothing fitted, `width` may be smaller than the key line
  // and the unsigned subtraction would wrap.
  if (!show_endpoint && !show_rec && !show_time) return;
  w.spaces(width - kKeyLineCells - strip_cells() - kStripEnd);
  if (show_endpoint) {
    w.put(d.endpoint, kGray);
    if (d.client_id) w.put(" id ", kGray).put(id.view(), kGray);
  }
  if (show_rec) {
    w.put(" ● REC", kRed);
    if (rec_count.size) w.put(" ", kRed).put(rec_count.view(), kRed);
  }
  if (show_time) {
    if (show_endpoint || show_rec) w.spaces(kStripGap);
    w.put(time.view(), kGray);
  }
}

}  // namespace

// Draws the frame first, then the title over it, then the rows from top to bottom. Optional lines
// take a row only when their data is present, so everything beneath them moves up or down.
void render_book(Buffer& buf, Rect area, const FrameData& d) {
  const Style title_style = kWhite.with_bold();
  Block{"", title_style, kGray}.render(area, buf);
  LineWriter(buf, Block::title_area(area))
      .put(" ", title_style)
      .put(d.book.symbol(), title_style)
      .put(" L2 Book ", title_style);

  RowWriter rows(buf, Block::inner(area));
  {
    LineWriter line = rows.line();
    put_header(line, d);
  }

  if (!d.depth_status.empty()) {
    rows.line()
        .put(d.status_names_stream ? " ⚠ " : " ⚠ Depth: ", kYellow)
        .put(d.depth_status, kYellow);
  }

  if (d.company) {
    LineWriter line = rows.line();
    line.put(" ", kYellow).put(d.company->long_name, kYellow);
    // One filled field is enough to draw both, with the slash between them.
    if (!d.company->industry.empty() || !d.company->category.empty()) {
      line.put(" | ", kGray).put(d.company->industry, kGray).put(" / ", kGray);
      line.put(d.company->category, kGray);
    }
  }

  if (!d.book.bids().empty() || !d.book.asks().empty()) {
    LineWriter line = rows.line();
    put_metrics(line, d.metrics);
  }

  if (d.total_volume > 0.0 || d.vwap > 0.0) {
    rows.line()
        .put(" Vol: ", kGray)
        .put(fit_volume(d.total_volume, kFreeNumberWidth), kCyan)
        .put("  VWAP: ", kGray)
        .put(fit_price(d.vwap, kFreeNumberWidth), kCyan);
  }

  if (d.luld_enabled) {
    // Both bands must be positive and the feed live; otherwise the connecting text replaces them,
    // even if earlier bands are still stored.
    if (d.limit_down > 0.0 && d.limit_up > 0.0 && d.luld_live) {
      rows.line()
          .put(" LULD: ", kGray)
          .put("▲", kMagenta)
          .put(fit_price(d.limit_up, kFreeNumberWidth), kMagenta)
          .put(" / ", kGray)
          .put("▼", kMagenta)
          .put(fit_price(d.limit_down, kFreeNumberWidth), kMagenta);
    } else {
      rows.line().put(" LULD: connecting...", kGray);
    }
  }

  rows.skip();
  // The titles match the widths of the ladder halves: the left text is 29 cells, with "Size" and
  // "Price" ending where their right-aligned columns end.
  rows.line()
      .put("     Size  Bar          Price", kGray)
      .put(" │ ", kGray)
      .put("Price          Bar  Size", kGray);
  // One space and 29 dashes put the "┼" at offset 30, exactly under the "│" of the 29-cell half
  // plus " │ ".
  rows.line().put(" ", kGray).repeat("─", 29, kGray).put("┼", kGray).repeat("─", 30, kGray);

  put_ladder(rows, d.bids, d.asks);

  rows.skip();
  LineWriter footer = rows.line();
  footer.put(kKeyLine, kGray);
  // Takes the inner width, without the border, because the footer row starts inside the block. The
  // key line must already be written, since the strip's padding is counted from its end.
  put_status_strip(footer, d, Block::inner(area).width);
}

}  // namespace depthscope::tui
