// One whole UI frame at 200x60: the draw step (locks, aggregation to the display depth, metrics
// when the book changed), rendering into the next buffer, and the diff against the previous
// frame that decides what reaches the terminal. Then the real backend over a pseudo-terminal,
// counting the bytes an unchanged frame and a one-level change write.
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only for medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../tests/tui_term/pty_helpers.hpp"
#include "tui-preview/preview_state.hpp"
#include "tui/draw.hpp"
#include "tui/term/output.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace depthscope;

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
  const tui::term::testing::Pty& pty() const { return pty_; }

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
  tui::term::testing::Pty pty_;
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
