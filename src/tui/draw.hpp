// The per-frame draw step: gathers the shared cells under their locks, feeds the metrics
// tracker when the book changed, and renders the frame and the current mode's pop-up.
#pragma once

#include <cstdint>

#include "core/metrics.hpp"
#include "tui/state.hpp"
#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// What the draw step keeps from one frame to the next within one `run`.
struct DrawCache {
  std::uint64_t last_seen_updates = 0;  // book update count at the last metrics update
  metrics::MetricsSnapshot snapshot{};  // shown until the book changes: z absent, ratio 1.0
};

// Draws one frame of `state` and the pop-up of `mode` into `buf` (its whole area). Locks are
// taken in the fixed order book, trades, total volume, VWAP, company, limit up, limit down,
// metrics, price history, depth status; book, trades, company and price history stay held
// until the frame is drawn, the others only for their copy or update. When the book's update
// count differs from `cache.last_seen_updates`, the tracker is fed the displayed levels and the
// best bid, and its snapshot replaces the cached one. UI thread only.
void draw_frame(const TuiState& state, const Mode& mode, DrawCache& cache, Buffer& buf);

}  // namespace depthscope::tui
