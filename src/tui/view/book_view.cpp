// The book panel: header, optional status / company / metrics / volume / LULD lines, and the
// Level II ladder with size bars and participant sub-rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tui/view/format.hpp"
#include "tui/view/frame.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/text.hpp"

namespace depthscope::tui {

namespace {

const Style kGray = Style::fg_of(Color::Gray);
const Style kWhite = Style::fg_of(Color::White);
const Style kGreen = Style::fg_of(Color::Green);
const Style kRed = Style::fg_of(Color::Red);
const Style kYellow = Style::fg_of(Color::Yellow);
const Style kCyan = Style::fg_of(Color::Cyan);
const Style kMagenta = Style::fg_of(Color::Magenta);

constexpr int kBarCells = 10;
// Width of one half of a ladder line (bid half; an absent half is this many spaces).
constexpr std::size_t kHalfWidth = 29;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Green above zero, Red below, White at zero (and for NaN).
Style sign_style(double v) {
  if (v > 0.0) return kGreen;
  if (v < 0.0) return kRed;
  return kWhite;
}

// The replay speed as the status line shows it: "max" when unlimited, "2x" or "1.5x" from 1 up,
// "1/4x" for an exact fraction of 1 below, else up to three significant digits ("0.375x").
std::string speed_text(double speed) {
  if (!(speed > 0.0)) return "max";
  if (speed >= 1.0) return shortest(std::round(speed * 100.0) / 100.0) + "x";
  const double inverse = 1.0 / speed;
  const double whole = std::round(inverse);
  if (std::abs(inverse - whole) <= 1e-9 * inverse) return "1/" + fixed(whole, 0) + "x";
  char text[64];
  std::snprintf(text, sizeof text, "%.3gx", speed);
  return text;
}

// The recorded time of day in UTC with milliseconds, "--:--:--" before the first record.
std::string replay_time_text(std::uint64_t position_ns) {
  if (position_ns == 0) return "--:--:--";
  const std::uint64_t ms = position_ns / 1'000'000;
  const std::uint64_t day_s = ms / 1000 % 86'400;
  char text[64];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u UTC", static_cast<unsigned>(day_s / 3600),
                static_cast<unsigned>(day_s / 60 % 60), static_cast<unsigned>(day_s % 60),
                static_cast<unsigned>(ms % 1000));
  return text;
}

std::string replay_text(const ReplayStatus& r) {
  const char* mark = r.finished ? "end" : (r.paused ? "⏸" : "▶");
  return concat({"REPLAY ", mark, " ", speed_text(r.speed), " ", replay_time_text(r.position_ns)});
}

Line header_line(const FrameData& d) {
  const std::string& sym = d.book.symbol();
  std::string text;
  if (!d.connected) {
    text = " " + sym + " L2 | DISCONNECTED";
  } else if (d.book.bids().empty() && d.book.asks().empty()) {
    text = " " + sym + " L2 | Waiting for data...";
  } else {
    const auto spread = d.book.spread();
    const std::string spread_text =
        spread ? "Spread: $" + price_text(*spread) : std::string("Spread: --");
    text = " " + sym + " L2 | Depth: " + std::to_string(d.depth) + " | " + spread_text +
           " | Updates: " + std::to_string(d.book.update_count());
  }
  Line line(std::move(text), kWhite.with_bold());
  if (d.replay)
    line.push(" | ", kWhite.with_bold()).push(replay_text(*d.replay), kCyan.with_bold());
  return line;
}

Line metrics_line(const metrics::MetricsSnapshot& m) {
  Line line;
  line.spans.reserve(14);
  const double r = m.ratio;
  line.push(" Pressure: ", kGray).push(fixed(r, 2), r > 1.0 ? kGreen : (r < 1.0 ? kRed : kWhite));
  line.push("  Z: ", kGray);
  if (m.z) {
    const double z = *m.z;
    line.push(signed_fixed(z, 2), z > 0.5 ? kGreen : (z < -0.5 ? kRed : kWhite));
  } else {
    line.push("--", kWhite);
  }
  line.push("  Cum100/20/5: ", kGray)
      .push(signed_fixed(m.cum100, 1), sign_style(m.cum100))
      .push("/", kGray)
      .push(signed_fixed(m.cum20, 1), sign_style(m.cum20))
      .push("/", kGray)
      .push(signed_fixed(m.cum5, 1), sign_style(m.cum5));
  line.push("  Ticks: ", kGray)
      .push(std::to_string(m.upticks), kGreen)
      .push("/", kGray)
      .push(std::to_string(m.downticks), kRed);
  return line;
}

// Number of bar cells for a level of `size` against the largest shown size `scale` (>= 1):
// ceil(size / scale * 10), 0 for negative or non-number results, never above 10.
int bar_cells(std::int64_t size, std::int64_t scale) {
  const double b = std::ceil(static_cast<double>(size) / static_cast<double>(scale) * kBarCells);
  if (!(b > 0.0)) return 0;
  return b >= kBarCells ? kBarCells : static_cast<int>(b);
}

void push_bid_half(Line& line, const book::AggregatedLevel* level, std::int64_t scale) {
  if (level == nullptr) {
    line.push(std::string(kHalfWidth, ' '));
    return;
  }
  const int b = bar_cells(level->total_size, scale);
  line.push(concat({" ", align_right(std::to_string(level->total_size), 8)}), kGreen)
      .push(concat({" ", std::string(static_cast<std::size_t>(kBarCells - b), ' '),
                    repeat("█", static_cast<std::size_t>(b))}),
            kGreen)
      .push(concat({" ", align_right(price_text(level->price), 8)}), kWhite);
}

void push_ask_half(Line& line, const book::AggregatedLevel* level, std::int64_t scale) {
  if (level == nullptr) {
    line.push(std::string(kHalfWidth, ' '));
    return;
  }
  const int b = bar_cells(level->total_size, scale);
  line.push(align_left(price_text(level->price), 8) + " ", kWhite)
      .push(repeat("█", static_cast<std::size_t>(b)) +
                std::string(static_cast<std::size_t>(kBarCells - b), ' ') + " ",
            kRed)
      .push(align_left(std::to_string(level->total_size), 8), kRed);
}

// Participants shown under a level: only levels made of at least two of them.
std::size_t shown_participants(const std::vector<book::AggregatedLevel>& levels, std::size_t i) {
  if (i >= levels.size()) return 0;
  const std::size_t n = levels[i].participants.size();
  return n >= 2 ? n : 0;
}

const std::string& participant_name(const std::string& name) {
  static const std::string kL1 = "L1";
  return name.empty() ? kL1 : name;
}

// Appends the ladder lines; stops once the paragraph holds `max_lines`, since lines past the
// panel's height would be cut off anyway.
void push_ladder(Paragraph& p, const std::vector<book::AggregatedLevel>& bids,
                 const std::vector<book::AggregatedLevel>& asks, std::size_t max_lines) {
  std::int64_t scale = 0;
  for (const auto& l : bids) scale = std::max(scale, l.total_size);
  for (const auto& l : asks) scale = std::max(scale, l.total_size);
  if (scale < 2) scale = 1;

  const std::size_t rows = std::max(bids.size(), asks.size());
  for (std::size_t i = 0; i < rows && p.lines.size() < max_lines; ++i) {
    Line line;
    line.spans.reserve(7);
    push_bid_half(line, i < bids.size() ? &bids[i] : nullptr, scale);
    line.push(" │ ", kGray);
    push_ask_half(line, i < asks.size() ? &asks[i] : nullptr, scale);
    p.lines.push_back(std::move(line));

    const std::size_t pb = shown_participants(bids, i);
    const std::size_t pa = shown_participants(asks, i);
    for (std::size_t j = 0; j < std::max(pb, pa) && p.lines.size() < max_lines; ++j) {
      Line sub;
      if (j < pb) {
        const auto& [name, size] = bids[i].participants[j];
        sub.push(align_right(std::to_string(size), 9) + " [" +
                     align_left(participant_name(name), 4) + "]" + std::string(13, ' '),
                 kGray);
      } else {
        sub.push(std::string(kHalfWidth, ' '), kGray);
      }
      sub.push(" │ ", kGray);
      if (j < pa) {
        const auto& [name, size] = asks[i].participants[j];
        sub.push(std::string(14, ' ') + "[" + align_left(participant_name(name), 4) + "] " +
                     std::to_string(size),
                 kGray);
      } else {
        sub.push(std::string(), kGray);
      }
      p.lines.push_back(std::move(sub));
    }
  }
}

}  // namespace

void render_book(Buffer& buf, Rect area, const FrameData& d) {
  const Block block{" " + d.book.symbol() + " L2 Book ", kWhite.with_bold(), kGray};
  block.render(area, buf);

  const Rect inner = Block::inner(area);
  Paragraph p;
  p.lines.reserve(inner.height);
  p.lines.push_back(header_line(d));

  if (!d.depth_status.empty()) p.lines.emplace_back(" ⚠ Depth: " + d.depth_status, kYellow);

  if (d.company) {
    Line line(" " + d.company->long_name, kYellow);
    if (!d.company->industry.empty() || !d.company->category.empty())
      line.push(" | " + d.company->industry + " / " + d.company->category, kGray);
    p.lines.push_back(std::move(line));
  }

  if (!d.book.bids().empty() || !d.book.asks().empty()) p.lines.push_back(metrics_line(d.metrics));

  if (d.total_volume > 0.0 || d.vwap > 0.0) {
    Line line;
    line.push(" Vol: ", kGray)
        .push(volume_text(d.total_volume), kCyan)
        .push("  VWAP: ", kGray)
        .push(price_text(d.vwap), kCyan);
    p.lines.push_back(std::move(line));
  }

  if (d.luld_enabled) {
    if (d.limit_down > 0.0 && d.limit_up > 0.0 && d.luld_live) {
      Line line;
      line.push(" LULD: ", kGray)
          .push("▲" + price_text(d.limit_up), kMagenta)
          .push(" / ", kGray)
          .push("▼" + price_text(d.limit_down), kMagenta);
      p.lines.push_back(std::move(line));
    } else {
      p.lines.emplace_back(" LULD: connecting...", kGray);
    }
  }

  p.lines.emplace_back();
  {
    Line line;
    line.push("     Size  Bar          Price", kGray)
        .push(" │ ", kGray)
        .push("Price          Bar  Size", kGray);
    p.lines.push_back(std::move(line));
  }
  p.lines.emplace_back(concat({" ", repeat("─", 29), "┼", repeat("─", 30)}), kGray);

  push_ladder(p, d.bids, d.asks, inner.height);

  p.lines.emplace_back();
  p.lines.emplace_back(" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit",
                       kGray);

  p.render(inner, buf);
}

}  // namespace depthscope::tui
