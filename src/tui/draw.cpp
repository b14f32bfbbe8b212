#include "tui/draw.hpp"

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "tui/view/frame.hpp"

namespace depthscope::tui {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// What the header shows of the feed's timing. A replay measures in recorded time (the time its
// playback has reached against the last record fed) and has no reconnections; a live session
// reads its clock, the forwarders' last record time and the feed's pause.
FeedAge feed_age(const TuiState& state, bool connected, bool has_rows) {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::int64_t now = 0;
  std::int64_t last = 0;
  std::int64_t retry_at = 0;
  if (state.replay) {
    now = static_cast<std::int64_t>(state.replay->clock());
    last = static_cast<std::int64_t>(state.replay->position());
  } else if (state.clock) {
    now = state.clock();
    if (state.last_record) last = state.last_record->load(relaxed);
    if (state.retry_at) retry_at = state.retry_at->load(relaxed);
  }
  FeedAge age;
  if (last > 0 && now >= last) {
    const std::int64_t since = now - last;
    if (connected && since > kQuietShownAfterNs) age.quiet_s = since / kNsPerSecond;
    if (!connected && has_rows) age.stale_s = since / kNsPerSecond;
  }
  if (!connected && now >= 0 && retry_at > now) {
    const std::int64_t left = retry_at - now;
    age.retry_in_s = left / kNsPerSecond + (left % kNsPerSecond != 0 ? 1 : 0);  // rounded up
  }
  return age;
}

// Seconds since local midnight of `now_ns` (ns since the Unix epoch).
std::int64_t local_seconds_of_day(std::int64_t now_ns) {
  const auto t = static_cast<std::time_t>(now_ns / kNsPerSecond);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return static_cast<std::int64_t>(t % 86'400);
  return std::int64_t{local.tm_hour} * 3600 + local.tm_min * 60 + local.tm_sec;
}

}  // namespace

bool draw_frame_if_changed(const TuiState& state, const Mode& mode, DrawCache& cache, Rect area,
                           bool force, const std::function<Buffer&()>& begin) {
  constexpr auto relaxed = std::memory_order_relaxed;
  FrameKey key;

  const auto book = state.book->read();
  key.book = book.version();
  const std::size_t depth = state.depth->load(relaxed);
  const bool connected = state.connected->load(relaxed);
  const auto trades = state.trades->read();
  key.trades = trades.version();
  const auto [total_volume, total_volume_version] = state.total_volume->get_versioned();
  const auto [vwap, vwap_version] = state.vwap->get_versioned();
  key.total_volume = total_volume_version;
  key.vwap = vwap_version;
  const auto company = state.company->read();
  key.company = company.version();
  const auto [limit_up, limit_up_version] = state.limit_up->get_versioned();
  const auto [limit_down, limit_down_version] = state.limit_down->get_versioned();
  key.limit_up = limit_up_version;
  key.limit_down = limit_down_version;
  const bool luld_live = state.luld_live->load(relaxed);
  const bool luld_enabled = state.luld_enabled->load(relaxed);
  key.depth = depth;
  key.connected = connected;
  key.luld_live = luld_live;
  key.luld_enabled = luld_enabled;
  const core::DataDelay data_delay =
      state.data_delay ? state.data_delay->load(relaxed) : core::DataDelay::Live;
  key.data_delay = data_delay;

  // The levels and the metrics depend only on the book and the depth, both in the key: an
  // unchanged key means they would come out as last time. The metrics lock comes after the
  // limits, so the remaining cells are read before the comparison.
  const bool chart_enabled = state.chart_enabled->load(relaxed);
  key.chart_enabled = chart_enabled;
  const bool book_changed = book->update_count() != cache.last_seen_updates;
  // The displayed levels are redone only when the book or the depth changed since they were
  // last made; they are made into the cache's vectors, which keep their memory between frames.
  const auto refresh_levels = [&] {
    if (cache.levels_book == book.version() && cache.levels_depth == depth) return;
    book::L2Book::aggregate_into(book->bids(), depth, true, cache.bids);
    book::L2Book::aggregate_into(book->asks(), depth, false, cache.asks);
    cache.levels_book = book.version();
    cache.levels_depth = depth;
  };
  if (book_changed) {
    refresh_levels();
    cache.last_seen_updates = book->update_count();
    const auto tracker = state.metrics->lock();
    cache.snapshot = tracker->update(cache.bids, cache.asks, book->best_bid());
  }
  const auto history = state.price_history->read();
  key.price_history = history.version();
  // The map is shown only when the session gave the UI both of its cells.
  const bool map_enabled = state.map_enabled && state.depth_map && state.map_enabled->load(relaxed);
  key.map_enabled = map_enabled;
  std::optional<Locked<core::DepthHistory>::ReadGuard> depth_map;
  if (map_enabled) {
    depth_map.emplace(state.depth_map->read());
    key.depth_map = depth_map->version();
  }
  {
    // Copied only when it changed, into a string the cache keeps: no allocation per frame.
    const auto status = state.depth_status->read();
    key.depth_status = status.version();
    if (cache.depth_status_version != status.version()) {
      cache.depth_status.assign(*status);
      cache.depth_status_version = status.version();
    }
  }
  const std::string& depth_status = cache.depth_status;
  std::optional<ReplayStatus> replay;
  if (state.replay) {
    const core::ReplayControl& control = *state.replay;
    replay =
        ReplayStatus{control.paused(), control.speed(), control.position(), control.finished()};
  }
  key.replay = replay;
  key.feed_age = feed_age(state, connected, !book->bids().empty() || !book->asks().empty());
  // The strip's clock and recording count; a replay shows no wall-clock time.
  if (!state.replay && state.clock) {
    const std::int64_t now = state.clock();
    key.local_time_s = local_seconds_of_day(now);
    if (state.recording) {
      const std::int64_t second = now / kNsPerSecond;
      if (cache.recorded_second != second) {
        cache.recorded = state.recording();
        cache.recorded_second = second;
      }
      key.recorded = cache.recorded;
    }
  }
  if (state.client_id) key.client_id = state.client_id->load(relaxed);
  key.area = area;
  key.mode = mode;

  if (!force && cache.drawn && *cache.drawn == key) return false;
  cache.drawn = std::move(key);

  refresh_levels();

  Buffer& buf = begin();
  FrameData frame{*book,        depth,        connected, cache.bids,   cache.asks,
                  total_volume, vwap,         limit_up,  limit_down,   cache.snapshot,
                  *trades,      *company,     luld_live, luld_enabled, chart_enabled,
                  *history,     depth_status, replay};
  if (depth_map) frame.depth_map = &**depth_map;
  frame.color_depth = cache.color_depth;
  frame.data_delay = data_delay;
  frame.status_names_stream = state.status_names_stream;
  frame.map_scratch = &cache.map_scratch;
  frame.feed_age = cache.drawn->feed_age;
  frame.endpoint = state.endpoint;
  frame.recorded = cache.drawn->recorded;
  frame.local_time_s = cache.drawn->local_time_s;
  frame.client_id = cache.drawn->client_id;
  render(buf, frame);
  if (too_small(buf.area())) return true;  // nothing but the notice, pop-ups included

  if (const auto* input = std::get_if<Mode::SymbolInput>(&mode.value)) {
    render_symbol_input(buf, input->text);
  } else if (mode.is<Mode::Help>()) {
    render_help(buf, state.replay != nullptr);
  } else if (const auto* s = std::get_if<Mode::Settings>(&mode.value)) {
    render_settings(buf, s->host, s->port, s->api_key, s->active_field);
  }
  return true;
}

void draw_frame(const TuiState& state, const Mode& mode, DrawCache& cache, Buffer& buf) {
  draw_frame_if_changed(state, mode, cache, buf.area(), true, [&buf]() -> Buffer& { return buf; });
}

}  // namespace depthscope::tui
