// A corpus of deterministic whole frames, hashed: the preview market picture drawn through the
// real draw step into a cell buffer, across screen sizes (too small included), UI modes, colour
// depths, the chart, the LULD line, the depth map in several states, display depths and status
// texts, with simulated activity between frames and a clock set by the program. Prints one hash
// per group and a hash over all frames. Two builds whose screens are byte for byte the same
// print the same figures, so a refactor of the drawing code can be checked against the commit it
// started from by running this program on both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/feed_time.hpp"
#include "core/replay_control.hpp"
#include "tui-preview/preview_state.hpp"
#include "tui/draw.hpp"

namespace {

using namespace depthscope;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;

void mix_bytes(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
}

template <class T>
void mix_value(std::uint64_t& h, T v) {
  mix_bytes(h, &v, sizeof v);
}

// Every cell of `buf`: its symbol (with its length, so that neighbours cannot blur), colour,
// bold and background.
std::uint64_t hash_buffer(const tui::Buffer& buf) {
  std::uint64_t h = kFnvOffset;
  const tui::Rect a = buf.area();
  mix_value(h, a.width);
  mix_value(h, a.height);
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const tui::Cell& c = buf.at(x, y);
      mix_value(h, static_cast<std::uint32_t>(c.symbol.size()));
      mix_bytes(h, c.symbol.data(), c.symbol.size());
      mix_value(h, static_cast<std::uint8_t>(c.fg));
      mix_value(h, static_cast<std::uint8_t>(c.bold));
      mix_value(h, static_cast<std::uint8_t>(c.bg.kind));
      mix_value(h, c.bg.r);
      mix_value(h, c.bg.g);
      mix_value(h, c.bg.b);
    }
  }
  return h;
}

// One group of frames: its hash folds in each frame's hash in order.
struct Group {
  const char* name;
  std::uint64_t hash = kFnvOffset;
  std::size_t frames = 0;
};

class Corpus {
 public:
  // Draws one frame of `state` in `mode` at `area` into the group's buffer (kept between
  // frames, as the UI loop keeps its buffers) and folds its hash into the group and the total.
  void frame(Group& g, const tui::TuiState& state, const tui::Mode& mode, tui::DrawCache& cache,
             tui::Rect area) {
    if (buf_.area() != area) buf_.resize(area);
    tui::draw_frame(state, mode, cache, buf_);
    const std::uint64_t h = hash_buffer(buf_);
    mix_value(g.hash, h);
    mix_value(total_, h);
    ++g.frames;
    ++frames_;
  }

  void print(const Group& g) const {
    std::printf("%-14s %6zu frames  %016llx\n", g.name, g.frames,
                static_cast<unsigned long long>(g.hash));
  }
  void print_total() const {
    std::printf("%-14s %6zu frames  %016llx\n", "total", frames_,
                static_cast<unsigned long long>(total_));
  }

 private:
  tui::Buffer buf_;
  std::uint64_t total_ = kFnvOffset;
  std::size_t frames_ = 0;
};

// The preview picture with the clock, data age, endpoint and recording count of a live session,
// all driven by `now` (ns since the Unix epoch), which the caller advances.
struct Scene {
  tui::TuiState state;
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kStartNs);
  std::uint64_t step = 0;

  explicit Scene(const preview::PreviewOptions& o) : state(preview::make_preview_state(o)) {
    state.clock = [now = now] { return *now; };
    state.last_record = core::make_time();
    state.last_record->store(*now);
    state.endpoint = "ws 127.0.0.1:30083";
  }

  // `n` steps of activity, a record just taken, and the clock moved on by `ns`.
  void advance(int n, std::int64_t ns) {
    for (int k = 0; k < n; ++k) preview::apply_activity(state, ++step);
    *now += ns;
    state.last_record->store(*now);
  }
};

preview::PreviewOptions base_options() {
  return {
      .depth = 15, .max_depth = 50, .levels = 60, .chart = true, .luld = true, .depth_status = ""};
}

constexpr tui::Rect kScreens[] = {
    {0, 0, 0, 0},    {0, 0, 1, 1},    {0, 0, 20, 8},   {0, 0, 63, 16},   {0, 0, 64, 15},
    {0, 0, 64, 16},  {0, 0, 80, 24},  {0, 0, 100, 30}, {0, 0, 120, 40},  {0, 0, 160, 48},
    {0, 0, 200, 60}, {0, 0, 211, 57}, {0, 0, 300, 80}, {0, 0, 400, 120},
};

void sizes(Corpus& corpus) {
  Group g{"sizes"};
  Scene scene(base_options());
  tui::DrawCache cache;
  for (int round = 0; round < 150; ++round) {
    for (const tui::Rect& area : kScreens) {
      scene.advance(1 + round % 3, 250'000'000);
      corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, area);
    }
  }
  corpus.print(g);
}

// Texts that test the cell writer: wide, combining, malformed, controls and bidi overrides.
const std::vector<std::string>& hostile_texts() {
  static const std::vector<std::string> kTexts = {
      "",
      "AAPL",
      "brk.b",
      "株式会社",
      "e\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81x",
      "\xC3\x28 bad \xE2\x82 \xF0\x9F\x98",
      "\xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80 \xF8\x88\x80\x80\x80",
      "tab\there\x1b[31m\x7f\xC2\x85",
      "\xE2\x80\xAE"
      "evil\xE2\x80\xAC \xE2\x80\xA8 \xE2\x81\xA6x",
      "\xF0\x9F\x93\x88 chart \xE2\x96\x88\xE2\x96\x91",
      std::string(300, 'W'),
      "\xEF\xBF\xBD real replacement",
  };
  return kTexts;
}

void modes(Corpus& corpus) {
  Group g{"modes"};
  Scene scene(base_options());
  tui::DrawCache cache;
  constexpr tui::Rect kAreas[] = {{0, 0, 80, 24}, {0, 0, 64, 16}, {0, 0, 200, 60}, {0, 0, 40, 10}};
  for (int round = 0; round < 16; ++round) {
    for (const tui::Rect& area : kAreas) {
      for (const std::string& text : hostile_texts()) {
        scene.advance(1, 100'000'000);
        corpus.frame(g, scene.state, tui::Mode::SymbolInput{text}, cache, area);
        corpus.frame(g, scene.state,
                     tui::Mode::Settings{text, "7497" + text, text + "key", round % 3}, cache,
                     area);
      }
      corpus.frame(g, scene.state, tui::Mode::Help{}, cache, area);
    }
  }
  corpus.print(g);
}

void chart_and_luld(Corpus& corpus) {
  Group g{"chart+luld"};
  Scene scene(base_options());
  tui::DrawCache cache;
  constexpr tui::Rect kAreas[] = {{0, 0, 80, 24}, {0, 0, 120, 40}, {0, 0, 200, 60}};
  for (int round = 0; round < 200; ++round) {
    const int flags = round % 8;
    scene.state.chart_enabled->store((flags & 1) != 0);
    scene.state.luld_enabled->store((flags & 2) != 0);
    scene.state.luld_live->store((flags & 4) != 0);
    // Bands that move through the chart's range and out of it.
    scene.state.limit_up->set(12.35 + 0.01 * (round % 20));
    scene.state.limit_down->set(round % 5 == 0 ? 0.0 : 12.30 - 0.01 * (round % 13));
    for (const tui::Rect& area : kAreas) {
      scene.advance(4, 250'000'000);
      corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, area);
    }
  }
  corpus.print(g);
}

// Books for the depth map, each on a fresh state: the map takes columns from them.
enum class MapBook { Preview, BidsOnly, AsksOnly, Crossed, Wide, Huge, Empty };

void fill_book(tui::TuiState& s, MapBook kind) {
  if (kind == MapBook::Preview) return;
  auto book = s.book->lock();
  const auto put = [&](std::int32_t pos, core::BookSide side, double price, std::int64_t size) {
    book->apply_update(
        core::DepthUpdate{pos, core::DepthOperation::Insert, side, price, size, "ARCA"});
  };
  std::int32_t bid_pos = 0;
  std::int32_t ask_pos = 0;
  for (int i = 0; i < 30; ++i) {
    const auto size = std::int64_t{100} * (1 + (i * 37) % 23);
    switch (kind) {
      case MapBook::BidsOnly:
        put(bid_pos++, core::BookSide::Bid, 20.00 - 0.01 * i, size);
        break;
      case MapBook::AsksOnly:
        put(ask_pos++, core::BookSide::Ask, 20.00 + 0.01 * i, size);
        break;
      case MapBook::Crossed:
        put(bid_pos++, core::BookSide::Bid, 20.10 - 0.01 * i, size);
        put(ask_pos++, core::BookSide::Ask, 20.00 + 0.01 * i, size);
        break;
      case MapBook::Wide:
        put(bid_pos++, core::BookSide::Bid, 500.0 - 7.5 * i, size);
        put(ask_pos++, core::BookSide::Ask, 501.0 + 11.25 * i, size);
        break;
      case MapBook::Huge:
        put(bid_pos++, core::BookSide::Bid, 3.00 - 0.0001 * i,
            std::numeric_limits<std::int64_t>::max() / 4);
        put(ask_pos++, core::BookSide::Ask, 3.0001 + 0.0001 * i, size);
        break;
      default:
        break;
    }
  }
}

// Columns of the map from the book as it changes, with trades on both sides between them.
void take_columns(Scene& scene, std::size_t columns) {
  for (std::size_t c = 0; c < columns; ++c) {
    scene.advance(3, 250'000'000);
    const auto book = scene.state.book->read();
    auto map = scene.state.depth_map->lock();
    const double bid = book->best_bid().value_or(12.0);
    const double ask = bid + book->spread().value_or(0.01);
    map->add_trade(bid, 100 * static_cast<std::int64_t>(1 + c % 7), *book);
    if (c % 3 == 0) map->add_trade(ask, 300, *book);
    if (c % 11 == 0) map->add_trade(ask + 0.05, 5000, *book);
    map->take_column(*book, kStartNs + static_cast<std::int64_t>(c) * core::kMapIntervalNs);
  }
}

void depth_map(Corpus& corpus) {
  Group g{"depth map"};
  constexpr MapBook kBooks[] = {MapBook::Preview, MapBook::BidsOnly, MapBook::AsksOnly,
                                MapBook::Crossed, MapBook::Wide,     MapBook::Huge,
                                MapBook::Empty};
  constexpr std::size_t kColumns[] = {0, 1, 37, core::kMapColumns + 20};
  constexpr tui::ColorDepth kDepths[] = {tui::ColorDepth::Eight, tui::ColorDepth::Indexed256,
                                         tui::ColorDepth::TrueColor};
  constexpr tui::Rect kAreas[] = {{0, 0, 64, 16},  {0, 0, 80, 24},   {0, 0, 137, 41},
                                  {0, 0, 200, 60}, {0, 0, 400, 120}, {0, 0, 30, 10}};
  for (const MapBook book : kBooks) {
    for (const std::size_t columns : kColumns) {
      preview::PreviewOptions o = base_options();
      if (book != MapBook::Preview) o.levels = 0;
      Scene scene(o);
      fill_book(scene.state, book);
      scene.state.map_enabled->store(true);
      take_columns(scene, columns);
      for (const tui::ColorDepth depth : kDepths) {
        tui::DrawCache cache;
        cache.color_depth = depth;
        for (const tui::Rect& area : kAreas) {
          for (int k = 0; k < 6; ++k) {
            corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, area);
            // A new column between frames: the scale and the rows move with it.
            take_columns(scene, 1);
          }
        }
      }
    }
  }
  // The map toggled on and off over one session, with the chart on or off under it.
  Scene scene(base_options());
  scene.state.map_enabled->store(true);
  take_columns(scene, 100);
  tui::DrawCache cache;
  cache.color_depth = tui::ColorDepth::TrueColor;
  for (int round = 0; round < 120; ++round) {
    scene.state.map_enabled->store(round % 3 != 0);
    scene.state.chart_enabled->store(round % 2 == 0);
    take_columns(scene, 1);
    corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, tui::Rect{0, 0, 160, 48});
  }
  corpus.print(g);
}

void depth_settings(Corpus& corpus) {
  Group g{"depth settings"};
  preview::PreviewOptions o = base_options();
  o.levels = 40;
  Scene scene(o);
  tui::DrawCache cache;
  constexpr tui::Rect kAreas[] = {{0, 0, 80, 24}, {0, 0, 200, 60}, {0, 0, 120, 90}};
  for (int round = 0; round < 20; ++round) {
    for (std::size_t depth = 1; depth <= o.max_depth + 2; ++depth) {
      scene.state.depth->store(depth);
      scene.advance(1, 50'000'000);
      corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, kAreas[(depth + round) % 3]);
    }
  }
  corpus.print(g);
}

void status_texts(Corpus& corpus) {
  Group g{"status"};
  const std::vector<std::string> kStatus = {
      "",
      "Depth: market depth not subscribed",
      "Trades: no permission (error 10089)",
      "relay said: rate limited; retrying",
      std::string(500, 'x'),
  };
  constexpr tui::Rect kAreas[] = {{0, 0, 64, 16}, {0, 0, 100, 30}, {0, 0, 200, 60}};
  constexpr core::DataDelay kDelays[] = {core::DataDelay::Live, core::DataDelay::Delayed,
                                         core::DataDelay::Frozen};
  Scene scene(base_options());
  auto client_id = std::make_shared<std::atomic<std::int32_t>>(7);
  std::optional<std::uint64_t> recorded = 1'234'567;
  scene.state.recording = [&recorded] { return recorded; };
  scene.state.retry_at = core::make_time();
  tui::DrawCache cache;
  std::size_t n = 0;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t t = 0; t < kStatus.size() + hostile_texts().size(); ++t) {
      const std::string& text =
          t < kStatus.size() ? kStatus[t] : hostile_texts()[t - kStatus.size()];
      for (const core::DataDelay delay : kDelays) {
        for (int variant = 0; variant < 8; ++variant, ++n) {
          scene.state.depth_status->set(text);
          scene.state.status_names_stream = (variant & 1) != 0;
          scene.state.data_delay->store(delay);
          const bool connected = (variant & 2) == 0;
          scene.state.connected->store(connected);
          scene.state.client_id = (variant & 4) != 0 ? client_id : nullptr;
          scene.state.endpoint = (variant & 4) != 0 ? "direct [::1]:4002" : text;
          recorded = n % 5 == 0 ? std::nullopt : std::optional<std::uint64_t>(n * 977);
          scene.advance(1, 0);
          // Quiet for a while, or paused before the next connection attempt.
          *scene.now += static_cast<std::int64_t>(n % 9) * 1'700'000'000;
          scene.state.retry_at->store(connected ? 0 : *scene.now + 3'500'000'000);
          corpus.frame(g, scene.state, tui::Mode::Normal{}, cache, kAreas[n % 3]);
        }
      }
    }
  }
  // A replay: paused, at several speeds, finished, the position moving on.
  Scene replay(base_options());
  replay.state.replay = std::make_shared<core::ReplayControl>(1.0);
  core::ReplayControl& control = *replay.state.replay;
  tui::DrawCache replay_cache;
  for (std::uint64_t k = 0; k < 300; ++k) {
    if (k % 7 == 0) control.toggle_pause();
    if (k % 5 == 0) control.faster();
    if (k % 11 == 0) control.slower();
    control.set_position(static_cast<std::uint64_t>(kStartNs) + k * 400'000'000);
    control.set_clock(control.position() + (k % 13) * 1'000'000'000);
    control.set_finished(k > 280);
    replay.state.connected->store(k % 17 != 0);
    replay.advance(2, 0);
    corpus.frame(g, replay.state, tui::Mode::Normal{}, replay_cache, kAreas[k % 3]);
  }
  corpus.print(g);
}

}  // namespace

int main() {
  // The status strip shows the local time of day: fix the zone so that the hashes do not
  // depend on the machine's.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Corpus corpus;
  sizes(corpus);
  modes(corpus);
  chart_and_luld(corpus);
  depth_map(corpus);
  depth_settings(corpus);
  status_texts(corpus);
  corpus.print_total();
  return 0;
}
