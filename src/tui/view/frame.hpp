// The panels of one frame: the book panel, the price chart, the trade tape and the pop-ups of the
// UI modes. Every function draws into a Buffer, clips to its area and never fails; none of them
// touches the terminal or changes its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "tui/view/depth_map.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/chart.hpp"

namespace depthscope::tui {

// The replay values a frame shows, copied once per frame from the replay control.
struct ReplayStatus {
  bool paused = false;
  double speed = 1.0;             // recorded timing scale; 0 is unlimited
  std::uint64_t position_ns = 0;  // recorded receive time of the last record fed; 0 before any
  bool finished = false;          // the recording has been fed to its end
  friend bool operator==(const ReplayStatus&, const ReplayStatus&) = default;
};

// What the header says about the feed's timing; each part absent when it is not shown.
struct FeedAge {
  std::optional<std::int64_t> quiet_s;     // connected, yet no record for this many seconds
  std::optional<std::int64_t> stale_s;     // disconnected: age of the rows still shown, seconds
  std::optional<std::int64_t> retry_in_s;  // disconnected: seconds to the next attempt
  friend bool operator==(const FeedAge&, const FeedAge&) = default;
};

// A connected feed's silence is shown once it is longer than this.
inline constexpr std::int64_t kQuietShownAfterNs = 5'000'000'000;

// Everything one frame shows, gathered by the draw step while it holds the shared cells' locks.
// Holds references (besides the replay values, a copy): it must not outlive the values (and
// locks) it was filled from.
struct FrameData {
  const book::L2Book& book;
  std::size_t depth;                               // display depth (levels per side)
  bool connected;                                  // depth feed connected
  const std::vector<book::AggregatedLevel>& bids;  // descending, cut to `depth`
  const std::vector<book::AggregatedLevel>& asks;  // ascending, cut to `depth`
  double total_volume;
  double vwap;
  double limit_up;
  double limit_down;
  const metrics::MetricsSnapshot& metrics;
  const core::TradeTape& trades;  // oldest first
  const std::optional<core::CompanyInfo>& company;
  bool luld_live;
  bool luld_enabled;
  bool chart_enabled;
  const core::PriceHistory& price_history;  // oldest first
  const std::string& depth_status;          // empty when there is nothing to report
  std::optional<ReplayStatus> replay = {};  // absent outside a replay
  // The depth map's history when the map is shown (in the chart's place, whatever
  // `chart_enabled` says); null when it is off.
  const core::DepthHistory* depth_map = nullptr;
  ColorDepth color_depth = ColorDepth::Eight;  // what the map's colours are drawn with
  // The map's working memory, kept by the caller between frames; null: a temporary one.
  DepthMapScratch* map_scratch = nullptr;
  // Live, or what the broker says of the data (" | DELAYED" / " | FROZEN" in the header).
  core::DataDelay data_delay = core::DataDelay::Live;
  // The status text names its stream itself: the line is " ⚠ " and the text, without the
  // "Depth: " label.
  bool status_names_stream = false;
  // The feed's timing, shown after the header's state (before the replay part).
  FeedAge feed_age = {};
  // The key line's status strip, right-aligned after the keys where the width allows, each part
  // dropped from the left when it does not fit: the transport and endpoint (empty: none), " ● REC"
  // and the records written while recording, and the local time of day (seconds since
  // midnight).
  std::string_view endpoint = {};
  std::optional<std::int32_t> client_id = {};  // shown after the endpoint as " id N"
  std::optional<std::uint64_t> recorded = {};
  std::optional<std::int64_t> local_time_s = {};
};

// The smallest screen the view is drawn on: the ladder's bid half, its centre line and the ask
// prices (40 columns inside the book panel, which has 65 % of the width: 42 columns from 64 on) and
// the panel's lines with three ladder rows left.
inline constexpr std::uint16_t kMinScreenWidth = 64;
inline constexpr std::uint16_t kMinScreenHeight = 16;
// True when `area` is below that size: the frame then only says so.
bool too_small(const Rect& area);

// Draws the whole frame into `buf`: resets every cell, then draws the book panel on the left and
// the depth map (when given) or else the price chart (when enabled) above the trade tape on the
// right, over the buffer's whole area. On a screen too small for it, draws only the centred
// "Terminal too small: 40x10 (needs 64x16)" in Yellow.
void render(Buffer& buf, const FrameData& d);

// Draws the book panel (header, company, metrics, volume, LULD, ladder, footer) into `area`.
// During a replay the header's status line ends with "| REPLAY", a play, pause or end mark, the
// speed ("2x", "1/4x", "max") and the recorded time of day in UTC ("--:--:--" before the first
// record).
void render_book(Buffer& buf, Rect area, const FrameData& d);

// The line chart of `prices` (oldest first): point i is (i, price i); x from 0 to
// max(n - 1, 1); y from the lowest to the highest price (NaN skipped) padded by 5 % of the range,
// or by 0.01 when the range is flat; labels the lowest and highest price.
Chart price_chart(const core::PriceHistory& prices);

// Draws the price chart box of `prices` (oldest first) into `area`.
void render_chart(Buffer& buf, Rect area, const core::PriceHistory& prices);

// Draws the depth map box (" Depth map ") of `history` into `area`.
void render_depth_map(Buffer& buf, Rect area, const core::DepthHistory& history, ColorDepth depth,
                      DepthMapScratch& scratch);

// Draws the time-and-sales box into `area` from `trades` (oldest first), newest on top.
void render_trades(Buffer& buf, Rect area, const core::TradeTape& trades);

// Pop-ups of the UI modes, drawn over the frame, centred in the buffer's whole area (clipped to
// it) after clearing their rectangle. The help lists the replay keys when `replay` is true.
void render_help(Buffer& buf, bool replay = false);
// `active_field`: 0 host, 1 port, 2 API key. The API key is drawn masked.
void render_settings(Buffer& buf, std::string_view host, std::string_view port,
                     std::string_view api_key, int active_field);
void render_symbol_input(Buffer& buf, std::string_view text);

}  // namespace depthscope::tui
