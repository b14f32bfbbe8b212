// Owns every value a frame is drawn from, so that a test sets only what it is about and hands
// out a FrameData that refers to the rest's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "tui/view/frame.hpp"
#include "tui_widgets/marked_buffer.hpp"

namespace depthscope::tui::testing {

struct ViewInputs {
  book::L2Book book{"AAPL"};
  std::size_t depth = 10;
  bool connected = true;
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  double total_volume = 0.0;
  double vwap = 0.0;
  double limit_up = 0.0;
  double limit_down = 0.0;
  metrics::MetricsSnapshot metrics;
  core::TradeTape trades;
  std::optional<core::CompanyInfo> company;
  bool luld_live = false;
  bool luld_enabled = false;
  bool chart_enabled = false;
  core::PriceHistory price_history;
  std::string depth_status;
  std::optional<ReplayStatus> replay;
  core::DataDelay data_delay = core::DataDelay::Live;
  bool status_names_stream = false;

  FrameData data() const {
    FrameData d{book,      depth,        connected,     bids,          asks,         total_volume,
                vwap,      limit_up,     limit_down,    metrics,       trades,       company,
                luld_live, luld_enabled, chart_enabled, price_history, depth_status, replay};
    d.data_delay = data_delay;
    d.status_names_stream = status_names_stream;
    return d;
  }

  // Inserts a raw row at `position` of one side.
  void add(core::BookSide side, std::int32_t position, double price, std::int64_t size,
           std::string market_maker = "") {
    book.apply_update(core::DepthUpdate{position, core::DepthOperation::Insert, side, price, size,
                                        std::move(market_maker)});
  }
  // Fills the level lists from the book as the draw step does.
  void aggregate() {
    bids = book::L2Book::aggregate(book.bids(), depth, true);
    asks = book::L2Book::aggregate(book.asks(), depth, false);
  }
};

// Column of the first cell run on row `y` whose symbols spell `needle` (code point per cell),
// or -1.
inline int col_of(const Buffer& buf, std::uint16_t y, std::string_view needle) {
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < needle.size();) {
    std::size_t n = 1;
    while (i + n < needle.size() && (static_cast<unsigned char>(needle[i + n]) & 0xc0) == 0x80) ++n;
    wanted.emplace_back(needle.substr(i, n));
    i += n;
  }
  const Rect a = buf.area();
  for (int x = a.x; x + static_cast<int>(wanted.size()) <= a.right(); ++x) {
    bool match = true;
    for (std::size_t k = 0; k < wanted.size() && match; ++k)
      match = buf.at(static_cast<std::uint16_t>(x + k), y).symbol == wanted[k];
    if (match) return x;
  }
  return -1;
}

// The cell under the first character of `needle` on row `y` (which must be there).
inline const Cell& cell_of(const Buffer& buf, std::uint16_t y, std::string_view needle) {
  const int x = col_of(buf, y, needle);
  static const Cell kMissing{"<missing>", Color::Reset, false, Bg{}};
  return x < 0 ? kMissing : buf.at(static_cast<std::uint16_t>(x), y);
}

// `unit` written `n` times.
inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A row of a bordered box of `inner` cells holding `text` on an untouched (marked) background.
inline std::string boxed(std::string_view text, std::size_t inner) {
  const std::size_t w = [&] {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
  }();
  return "│" + std::string(text) + markers(inner > w ? inner - w : 0) + "│";
}

}  // namespace depthscope::tui::testing
