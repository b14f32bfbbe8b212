// The per-frame draw step: gathers the shared cells under their locks, feeds the metrics
// tracker when the book changed, and renders the frame and the current mode's pop-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/metrics.hpp"
#include "tui/state.hpp"
#include "tui/view/frame.hpp"
#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// Everything a frame is drawn from, as far as it can change: the write counts of the shared
// cells, the flags and the depth, the replay values, the mode and the screen's size. Two frames
// with equal keys are identical.
struct FrameKey {
  std::uint64_t book = 0;
  std::uint64_t trades = 0;
  std::uint64_t total_volume = 0;
  std::uint64_t vwap = 0;
  std::uint64_t company = 0;
  std::uint64_t limit_up = 0;
  std::uint64_t limit_down = 0;
  std::uint64_t price_history = 0;
  std::uint64_t depth_status = 0;
  std::uint64_t depth_map = 0;  // 0 while the map is not shown
  std::size_t depth = 0;
  bool connected = false;
  bool luld_live = false;
  bool luld_enabled = false;
  bool chart_enabled = false;
  bool map_enabled = false;
  core::DataDelay data_delay = core::DataDelay::Live;
  std::optional<ReplayStatus> replay;
  FeedAge feed_age;
  std::optional<std::uint64_t> recorded;
  std::optional<std::int64_t> local_time_s;
  std::optional<std::int32_t> client_id;
  Mode mode;
  Rect area;
  friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

// What the draw step keeps from one frame to the next within one `run`.
struct DrawCache {
  std::uint64_t last_seen_updates = 0;  // book update count at the last metrics update
  metrics::MetricsSnapshot snapshot{};  // shown until the book changes: z absent, ratio 1.0
  std::optional<FrameKey> drawn;        // the key of the last frame drawn
  // What the depth map's colours are drawn with; the UI loop sets it from the terminal.
  ColorDepth color_depth = ColorDepth::Eight;
  DepthMapScratch map_scratch;  // the depth map's working memory
  // The displayed levels of the book version and depth below (none made yet: no version).
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  std::optional<std::uint64_t> levels_book;
  std::size_t levels_depth = 0;
  // The depth status text at the status cell's write count below (none copied yet: no count).
  std::string depth_status;
  std::optional<std::uint64_t> depth_status_version;
  // The recording's count, asked for once per second of the clock (the second it was asked at).
  std::optional<std::uint64_t> recorded;
  std::optional<std::int64_t> recorded_second;
};

// Draws one frame of `state` and the pop-up of `mode` into `buf` (its whole area). Locks are
// taken in the fixed order book, trades, total volume, VWAP, company, limit up, limit down,
// metrics, price history, depth map, depth status; book, trades, company, price history and
// depth map stay held until the frame is drawn, the others only for their copy or update. The
// depth map is locked only while it is shown (`map_enabled` set and the cell present); whoever
// else nests its lock takes it after the others of this list. The replay control, when
// there is one, is read once per frame without a lock. When the book's update
// count differs from `cache.last_seen_updates`, the tracker is fed the displayed levels and the
// best bid, and its snapshot replaces the cached one. UI thread only.
void draw_frame(const TuiState& state, const Mode& mode, DrawCache& cache, Buffer& buf);

// The same draw step for a screen of `area`, skipped when the frame would be identical to the
// last one drawn with `cache` (nothing it shows was written since, same mode and size) and
// `force` is false: then nothing is drawn, the metrics are not fed, and false is returned.
// Otherwise draws into the buffer `begin()` returns (called under the locks) and returns true.
bool draw_frame_if_changed(const TuiState& state, const Mode& mode, DrawCache& cache, Rect area,
                           bool force, const std::function<Buffer&()>& begin);

}  // namespace depthscope::tui
