#include "tui/draw.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "tui/view/frame.hpp"

namespace depthscope::tui {

void draw_frame(const TuiState& state, const Mode& mode, DrawCache& cache, Buffer& buf) {
  constexpr auto relaxed = std::memory_order_relaxed;

  const auto book = state.book->lock();
  const std::size_t depth = state.depth->load(relaxed);
  const bool connected = state.connected->load(relaxed);
  const auto trades = state.trades->lock();
  const double total_volume = state.total_volume->get();
  const double vwap = state.vwap->get();
  const auto company = state.company->lock();
  const double limit_up = state.limit_up->get();
  const double limit_down = state.limit_down->get();
  const bool luld_live = state.luld_live->load(relaxed);
  const bool luld_enabled = state.luld_enabled->load(relaxed);

  const std::vector<book::AggregatedLevel> bids =
      book::L2Book::aggregate(book->bids(), depth, true);
  const std::vector<book::AggregatedLevel> asks =
      book::L2Book::aggregate(book->asks(), depth, false);

  if (book->update_count() != cache.last_seen_updates) {
    cache.last_seen_updates = book->update_count();
    const auto tracker = state.metrics->lock();
    cache.snapshot = tracker->update(bids, asks, book->best_bid());
  }

  const bool chart_enabled = state.chart_enabled->load(relaxed);
  const auto history = state.price_history->lock();
  const std::string depth_status = state.depth_status->get();

  const FrameData frame{*book,        depth,       connected, bids,         asks,
                        total_volume, vwap,        limit_up,  limit_down,   cache.snapshot,
                        *trades,      *company,    luld_live, luld_enabled, chart_enabled,
                        *history,     depth_status};
  render(buf, frame);

  if (const auto* input = std::get_if<Mode::SymbolInput>(&mode.value)) {
    render_symbol_input(buf, input->text);
  } else if (mode.is<Mode::Help>()) {
    render_help(buf);
  } else if (const auto* s = std::get_if<Mode::Settings>(&mode.value)) {
    render_settings(buf, s->host, s->port, s->api_key, s->active_field);
  }
}

}  // namespace depthscope::tui
