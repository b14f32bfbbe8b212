// One whole UI frame at 200x60: the draw step (locks, aggregation to the display depth, metrics
// when the book changed), rendering into the next buffer, and the diff against the previous
// frame that decides what reaches the terminal. Then the real backend over a pseudo-terminal,
// counting the bytes an unchanged frame and a one-level change write. The same whole frame with
// the depth map in the chart's place, at 200x60 and 400x120, in each colour depth, counting heap
// allocations per frame after the first.
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only for medians; the frame
// benchmarks also report the fastest repetition ("_min"), which on a shared machine is the
// figure least disturbed by other work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/pty.hpp"
#include "alloc_counter.hpp"
#include "core/feed_time.hpp"
#include "tui-preview/preview_state.hpp"
#include "tui/draw.hpp"
#include "tui/term/output.hpp"
#include "tui/term/terminal.hpp"
#include "tui/view/depth_map.hpp"

namespace {

using namespace depthscope;

double fastest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

constexpr tui::Rect kScreen{0, 0, 200, 60};

preview::PreviewOptions options(std::size_t depth) {
  preview::PreviewOptions o;
  o.depth = depth;
  o.max_depth = 100;
  o.levels = 100;
  o.trades = 200;
  o.prices = 300;
  o.chart = true;
  o.luld = true;
  return o;
}

// Changes the size of one bid row, as a depth forwarder would.
void touch_book(const tui::TuiState& s, std::uint64_t i) {
  auto book = s.book->lock();
  const auto it = book->bids().find(0);
  if (it == book->bids().end()) return;
  book->apply_update(core::DepthUpdate{0, core::DepthOperation::Update, core::BookSide::Bid,
                                       it->second.price, (i % 2 != 0) ? 700 : 900,
                                       it->second.market_maker});
}

// Draw step + render + diff; range(0) = depth, range(1) = 1 when the book changes every frame.
void BM_WholeFrame(benchmark::State& state) {
  const tui::TuiState s = preview::make_preview_state(options(state.range(0)));
  const bool changing = state.range(1) != 0;
  tui::DrawCache cache;
  tui::term::DoubleBuffer frames;
  std::size_t changed = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (changing) touch_book(s, ++i);
    tui::draw_frame(s, tui::Mode::Normal{}, cache, frames.begin(kScreen));
    changed = frames.commit([](std::uint16_t, std::uint16_t, const tui::Cell&) {});
    benchmark::DoNotOptimize(changed);
  }
  state.counters["changed_cells"] = static_cast<double>(changed);
}
BENCHMARK(BM_WholeFrame)
    ->ArgsProduct({{15, 50}, {0, 1}})
    ->ArgNames({"depth", "book_changes"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

// Fills the depth map's whole ring as the session would: book changes and trades between
// columns, one column every 250 ms.
void fill_depth_map(const tui::TuiState& s) {
  std::uint64_t step = 0;
  for (std::size_t c = 0; c < core::kMapColumns; ++c) {
    for (int k = 0; k < 8; ++k) preview::apply_activity(s, ++step);
    const auto book = s.book->read();
    auto map = s.depth_map->lock();
    const double bid = book->best_bid().value_or(12.0);
    map->add_trade(bid, 100 * static_cast<std::int64_t>(1 + c % 7), *book);
    map->add_trade(bid + 0.02, 300, *book);
    map->take_column(*book, static_cast<std::int64_t>(c) * core::kMapIntervalNs);
  }
}

// Draw step + render + diff with the depth map shown; range(0) x range(1) is the screen,
// range(2) the colour depth (0 eight colours, 1 256 colours, 2 truecolor), range(3) = 1 when a
// new column arrives every frame (the frame can never be skipped).
void BM_DepthMapFrame(benchmark::State& state) {
  preview::PreviewOptions o = options(15);
  o.levels = 100;
  const tui::TuiState s = preview::make_preview_state(o);
  s.map_enabled->store(true);
  fill_depth_map(s);
  const tui::Rect screen{0, 0, static_cast<std::uint16_t>(state.range(0)),
                         static_cast<std::uint16_t>(state.range(1))};
  const bool columns = state.range(3) != 0;
  tui::DrawCache cache;
  cache.color_depth = static_cast<tui::ColorDepth>(state.range(2));
  tui::term::DoubleBuffer frames;
  std::uint64_t i = 0;
  std::size_t changed = 0;
  const auto frame = [&] {
    if (columns) {
      for (int k = 0; k < 8; ++k) preview::apply_activity(s, ++i);
      const auto book = s.book->read();
      s.depth_map->lock()->take_column(*book, static_cast<std::int64_t>(i));
    }
    // As the UI loop does: rendering resets every cell itself.
    tui::draw_frame(s, tui::Mode::Normal{}, cache, frames.begin(screen, false));
    changed = frames.commit([](std::uint16_t, std::uint16_t, const tui::Cell&) {});
  };
  frame();  // the first frame sizes the buffers and the map's working memory
  frame();
  const std::size_t before = bench::allocations();
  std::size_t frames_drawn = 0;
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(changed);
    ++frames_drawn;
  }
  const std::size_t allocs = bench::allocations() - before;
  state.counters["changed_cells"] = static_cast<double>(changed);
  state.counters["allocs_per_frame"] =
      frames_drawn ? static_cast<double>(allocs) / static_cast<double>(frames_drawn) : 0.0;
}
BENCHMARK(BM_DepthMapFrame)
    ->ArgsProduct({{200}, {60}, {0, 1, 2}, {0, 1}})
    ->ArgsProduct({{400}, {120}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"w", "h", "depth", "new_columns"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

// The same frame with the price chart instead of the map, for comparison; range(2) = 1 when
// the book changes every frame.
void BM_ChartFrame(benchmark::State& state) {
  tui::TuiState s = preview::make_preview_state(options(15));
  // The header's data age, the strip's endpoint, recording and clock, each second a new one.
  std::int64_t now = 1'700'000'000'000'000'000;
  s.clock = [&now] { return now += 100'000'000; };
  s.last_record = core::make_time();
  s.last_record->store(now);
  s.endpoint = "ws 127.0.0.1:30083";
  s.recording = []() -> std::optional<std::uint64_t> { return 1'234'567; };
  const tui::Rect screen{0, 0, static_cast<std::uint16_t>(state.range(0)),
                         static_cast<std::uint16_t>(state.range(1))};
  const bool changing = state.range(2) != 0;
  tui::DrawCache cache;
  tui::term::DoubleBuffer frames;
  std::uint64_t i = 0;
  const auto frame = [&] {
    if (changing) preview::apply_activity(s, ++i);
    // As the UI loop does: rendering resets every cell itself.
    tui::draw_frame(s, tui::Mode::Normal{}, cache, frames.begin(screen, false));
    return frames.commit([](std::uint16_t, std::uint16_t, const tui::Cell&) {});
  };
  frame();
  frame();
  const std::size_t before = bench::allocations();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame());
    ++n;
  }
  state.counters["allocs_per_frame"] =
      n ? static_cast<double>(bench::allocations() - before) / static_cast<double>(n) : 0.0;
}
BENCHMARK(BM_ChartFrame)
    ->Args({200, 60, 0})
    ->Args({200, 60, 1})
    ->Args({400, 120, 0})
    ->Args({400, 120, 1})
    ->ArgNames({"w", "h", "book_changes"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

// The map widget alone (no book panel, no tape), for what it adds to a frame.
void BM_DepthMapWidget(benchmark::State& state) {
  preview::PreviewOptions o = options(15);
  o.levels = 100;
  const tui::TuiState s = preview::make_preview_state(o);
  fill_depth_map(s);
  const auto w = static_cast<std::uint16_t>(state.range(0));
  const auto h = static_cast<std::uint16_t>(state.range(1));
  tui::Buffer buf(tui::Rect{0, 0, w, h});
  tui::DepthMapScratch scratch;
  const auto history = s.depth_map->read();
  const tui::DepthMap map{*history, tui::ColorDepth::TrueColor, scratch};
  map.render(buf.area(), buf);
  const std::size_t before = bench::allocations();
  std::size_t n = 0;
  for (auto _ : state) {
    map.render(buf.area(), buf);
    benchmark::DoNotOptimize(buf.at(0, 0));
    ++n;
  }
  state.counters["allocs_per_frame"] =
      n ? static_cast<double>(bench::allocations() - before) / static_cast<double>(n) : 0.0;
}
BENCHMARK(BM_DepthMapWidget)
    ->Args({68, 28})
    ->Args({138, 58})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMicrosecond);

// Reads everything the terminal side writes, counting bytes; sync() waits until all that was
// written so far has been read.
class CountingPty {
 public:
  CountingPty() : pty_(200, 60) {
    reader_ = std::thread([this] {
      std::string window;
      while (true) {
        const std::string chunk = pty_.read_until(kMarker, std::chrono::milliseconds(100));
        if (stop_.load()) return;
        window += chunk;
        const auto pos = window.find(kMarker);
        std::lock_guard<std::mutex> lk(m_);
        if (pos != std::string::npos) {
          bytes_ += pos;
          window.erase(0, pos + kMarker.size());
          ++markers_;
          cv_.notify_all();
        }
        // Keep a tail in case the marker is split across reads.
        if (window.size() > kMarker.size()) {
          bytes_ += window.size() - kMarker.size();
          window.erase(0, window.size() - kMarker.size());
        }
      }
    });
  }
  ~CountingPty() {
    stop_.store(true);
    reader_.join();
  }
  const depthscope::testing::Pty& pty() const { return pty_; }

  // Bytes written since the previous sync().
  std::size_t sync() {
    std::unique_lock<std::mutex> lk(m_);
    const std::size_t want = markers_ + 1;
    lk.unlock();
    pty_.emit(kMarker);
    lk.lock();
    cv_.wait(lk, [&] { return markers_ >= want; });
    const std::size_t n = bytes_ - last_;
    last_ = bytes_;
    return n;
  }

 private:
  static constexpr std::string_view kMarker = "<<bench-sync-7c1e>>";
  depthscope::testing::Pty pty_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t last_ = 0;
  std::size_t markers_ = 0;
};

// The real backend: draw step + render + diff + curses output; range(1) = 1 when the book
// changes every frame. Reports bytes written per frame.
void BM_TerminalFrame(benchmark::State& state) {
  const tui::TuiState s = preview::make_preview_state(options(state.range(0)));
  const bool changing = state.range(1) != 0;
  CountingPty out;
  tui::term::Terminal terminal(
      tui::term::TerminalOptions{out.pty().slave(), out.pty().slave(), "xterm-256color", false});
  tui::DrawCache cache;
  tui::draw_frame(s, tui::Mode::Normal{}, cache, terminal.begin_frame());
  terminal.flush();
  const std::size_t first = out.sync();

  std::uint64_t i = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    if (changing) touch_book(s, ++i);
    tui::draw_frame(s, tui::Mode::Normal{}, cache, terminal.begin_frame());
    benchmark::DoNotOptimize(terminal.flush());
    ++frames;
  }
  const std::size_t bytes = out.sync();
  terminal.restore();
  state.counters["first_frame_bytes"] = static_cast<double>(first);
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(bytes) / frames : 0.0;
}
BENCHMARK(BM_TerminalFrame)
    ->ArgsProduct({{15, 50}, {0, 1}})
    ->ArgNames({"depth", "book_changes"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
