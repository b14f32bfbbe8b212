// Recording and replay end to end: a live session against the in-process simulators recorded
// with --record's recorder, then replayed as fast as the channels take it, must end with the
// same screen (book, tape, metrics, header, company, volume, bands); and the replay's session
// choice and its refusals of files it cannot play; and the depth map, fed alike live and
// replayed.
#include "app/replay_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/error.hpp"
#include "app/session.hpp"
#include "config/version.hpp"
#include "core/book.hpp"
#include "core/depth_history.hpp"
#include "core/replay_control.hpp"
#include "gateway-sim/gateway_sim.hpp"
#include "log/log.hpp"
#include "relay-sim/relay_sim.hpp"
#include "replay/record_file.hpp"
#include "replay/recorder.hpp"
#include "runtime/io_runtime.hpp"
#include "support/files.hpp"
#include "support/result_helpers.hpp"
#include "support/wait_helpers.hpp"
#include "tui/draw.hpp"
#include "tui/widgets/buffer.hpp"

using namespace depthscope;
using namespace std::chrono_literals;
using depthscope::testing::eventually;
using depthscope::testing::failure_text;
using depthscope::testing::kDeadline;
using relay_sim::Endpoint;
using tui::TuiAction;

namespace {

constexpr std::uint64_t kMessages = 400;

// Damages the body of the recording's record number `index` (0 for the first after the header)
// so that it no longer decodes, its length left as it was; returns the record's offset.
std::uint64_t damage_record(const std::string& path, std::size_t index) {
  auto reader = replay::RecordReader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return 0;
  for (std::size_t i = 0; i < index; ++i) EXPECT_TRUE(reader->next());
  const std::uint64_t offset = reader->end_offset();
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset + replay::kLengthBytes));
  f.put(static_cast<char>(0xc1));  // a byte MessagePack never uses
  return offset;
}

std::string screen_text(const tui::Buffer& buf) {
  std::string out;
  for (std::uint16_t y = 0; y < buf.area().height; ++y) out += buf.row_text(y) + "\n";
  return out;
}

// The screen drawn from `s` without any replay status, and without what tells one session from
// another or one moment from the next (the endpoint, the recording, the clock and the ages it
// measures). The metrics come from a fresh tracker fed once: what it shows then depends on the
// book alone, not on how many frames were drawn.
tui::Buffer screen(tui::TuiState s) {
  s.replay.reset();
  s.clock = nullptr;
  s.endpoint.clear();
  s.recording = nullptr;
  s.metrics = std::make_shared<tui::Locked<metrics::MetricsTracker>>();
  tui::DrawCache cache;
  tui::Buffer buf(tui::Rect{0, 0, 160, 48});
  tui::draw_frame(s, tui::Mode{}, cache, buf);
  return buf;
}

// Whether the session's depth map shows its settled session: the newest column is the book as
// it is now (best prices, and the ladder's levels as far as a column keeps them) and the
// columns hold every trade of the tape (their sizes add up; the tape holds them all). Waits for
// the sampler's next column.
::testing::AssertionResult map_follows_the_session(const tui::TuiState& s) {
  std::string why = "the map holds no column";
  const auto matches = [&] {
    auto book = s.book->read();
    auto map = s.depth_map->read();
    if (map->empty()) return false;
    const core::DepthColumn& col = map->column(map->size() - 1);
    const core::InsideKeys inside = core::inside_keys(*book);
    if (!inside.bid || !inside.ask) {
      why = "the book has an empty side";
      return false;
    }
    if (col.best_bid != inside.bid || col.best_ask != inside.ask) {
      why = "the newest column's best prices are not the book's";
      return false;
    }
    const auto same_levels = [](const std::vector<book::AggregatedLevel>& levels,
                                const auto& kept, std::size_t count) {
      if (levels.size() != count) return false;
      for (std::size_t i = 0; i < count; ++i) {
        if (kept[i] != core::MapLevel{book::price_key(levels[i].price), levels[i].total_size}) {
          return false;
        }
      }
      return true;
    };
    if (!same_levels(book::L2Book::aggregate(book->bids(), core::kMapLevelsPerSide, true),
                     col.bids, col.bid_count) ||
        !same_levels(book::L2Book::aggregate(book->asks(), core::kMapLevelsPerSide, false),
                     col.asks, col.ask_count)) {
      why = "the newest column's levels are not the ladder's";
      return false;
    }
    std::int64_t tape_sizes = 0;
    std::size_t tape_count = 0;
    for (const core::TradeUpdate& t : *s.trades->read()) {
      tape_sizes += t.size;
      ++tape_count;
    }
    std::int64_t map_sizes = 0;
    for (std::size_t i = 0; i < map->size(); ++i) {
      const core::DepthColumn& c = map->column(i);
      for (std::size_t t = 0; t < c.trade_count; ++t) map_sizes += c.trades[t].size;
    }
    if (tape_count == 0 || tape_count >= 200 || map_sizes != tape_sizes) {
      why = "trades: " + std::to_string(tape_count) + " on the tape of " +
            std::to_string(tape_sizes) + " shares, " + std::to_string(map_sizes) + " in the map";
      return false;
    }
    return true;
  };
  if (eventually(matches)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

// Waits until the screen has not changed for a while (the feed has gone silent and the
// forwarders have applied everything) and returns it.
tui::Buffer settled_screen(const tui::TuiState& s) {
  tui::Buffer last = screen(s);
  auto quiet_since = std::chrono::steady_clock::now();
  const auto end = quiet_since + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    tui::Buffer now = screen(s);
    if (!(now.cells() == last.cells())) {
      last = std::move(now);
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > 400ms) {
      break;
    }
  }
  return last;
}

class ReplaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.config/brindlebay");
    path_ = (dir_ / "session.dsr").string();
    args_.symbol = "ABAT";
    args_.host = "127.0.0.1";
    args_.luld_enabled = true;
    args_.chart = true;
  }
  void TearDown() override { rt_.shutdown(kDeadline); }

  // A relay simulator that goes silent after kMessages Level II messages and three LULD bands.
  std::unique_ptr<relay_sim::RelaySim> start_relay(bool quic) {
    relay_sim::Options o;
    o.rate = 0;
    o.ping_interval = 0ms;
    o.luld_interval = 10ms;
    o.luld_script.stop_after = 3;
    o.l2_script.stop_after = kMessages;
    if (quic) {
      o.quic_port = 0;
      o.quic_script.stop_after = kMessages;
      o.quic_script.stream_every = 1;  // streams are reliable: every message arrives
    }
    auto sim = std::make_unique<relay_sim::RelaySim>(o);
    args_.remote = sim->url(Endpoint::L2);
    args_.luld_ws_url = sim->url(Endpoint::Luld);
    if (quic) {
      args_.quic_url = sim->quic_url();
      std::ofstream(dir_ / "home/.config/brindlebay/relay-ca.pem") << sim->quic_ca_pem();
    }
    return sim;
  }

  // Runs one live session of `transport` with the recorder and returns its settled screen;
  // `check` (when given) then looks at the session's state.
  tui::Buffer record_live(const std::string& transport,
                          const std::function<void(const tui::TuiState&)>& check = {}) {
    auto opened = replay::Recorder::open(path_, false, config::kVersion);
    EXPECT_TRUE(opened) << failure_text(opened);
    std::shared_ptr<replay::Recorder> recorder = opened ? std::move(*opened) : nullptr;
    tui::Buffer live;
    app::run_session_loop(
        args_, "ABAT", transport, args_.remote, args_.quic_url, rt_,
        [&](tui::TuiState s) -> TuiAction {
          EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() > 0; }));
          live = settled_screen(s);
          if (check) check(s);
          return TuiAction::Quit{};
        },
        recorder);
    recorder->close();
    EXPECT_GT(recorder->stats().records, kMessages / 2);
    return live;
  }

  // Replays the recording as fast as possible and returns its settled screen; `check` (when
  // given) then looks at the session's state.
  tui::Buffer replay_screen(const std::function<void(const tui::TuiState&)>& check = {}) {
    config::Args args = args_;
    args.symbol.reset();
    args.speed = 0;
    tui::Buffer replayed;
    bool finished = false;
    app::run_replay_loop(args, path_, rt_, [&](tui::TuiState s) -> TuiAction {
      EXPECT_TRUE(s.replay != nullptr);
      EXPECT_TRUE(s.connected->load());
      finished = eventually([&] { return s.replay->finished(); });
      replayed = settled_screen(s);
      if (check) check(s);
      return TuiAction::Quit{};
    });
    EXPECT_TRUE(finished);
    return replayed;
  }

  depthscope::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  depthscope::testing::ScopedHome home_{dir_ / "home"};
  std::string path_;
  config::Args args_;
  runtime::IoRuntime rt_{2};
};

TEST_F(ReplaySessionTest, ReplayEndsWithTheLiveScreenOverWebSocketAndQuic) {
  for (const std::string transport : {"ws", "quic"}) {
    SCOPED_TRACE(transport);
    auto sim = start_relay(transport == "quic");
    const tui::Buffer live = record_live(transport);
    sim.reset();
    const tui::Buffer replayed = replay_screen();
    EXPECT_EQ(screen_text(replayed), screen_text(live));
    EXPECT_TRUE(replayed.cells() == live.cells()) << "same text, different styles";
    // The recording names its session.
    const auto sessions = app::index_recording(path_);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].symbol, "ABAT");
    EXPECT_EQ(sessions[0].transport, transport);
    std::filesystem::remove(path_);
  }
}

TEST_F(ReplaySessionTest, ReplayEndsWithTheLiveScreenInDirectMode) {
  // The broker's rows are positional lists: the replay must read them the same way, and a
  // depth reset of the broker's halfway (the book emptied mid-stream, then filled anew) must
  // replay in its place among the rows.
  gateway_sim::Options o;
  o.tick_interval = 2ms;
  o.depth_rows_limit = kMessages;
  o.flood_depth_rows = kMessages;
  o.stable_positions = false;  // inserts and deletes anywhere: a keyed reading would differ
  o.trades_limit = 40;
  o.depth_reset_after_rows = kMessages / 2;
  gateway_sim::GatewaySim gateway(o);
  gateway.start();
  args_.port = gateway.port();
  auto relay = start_relay(false);  // the LULD bands
  const tui::Buffer live = record_live("direct");
  const tui::Buffer replayed = replay_screen();
  EXPECT_EQ(screen_text(replayed), screen_text(live));
  EXPECT_EQ(app::index_recording(path_).at(0).transport, "direct");

  auto reader = replay::RecordReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->header().version, replay::kFormatVersion);
  std::size_t resets = 0;
  while (auto record = reader->next()) {
    const auto* u = std::get_if<core::DepthUpdate>(&record->payload);
    if (u && u->operation == core::DepthOperation::Reset) ++resets;
  }
  EXPECT_EQ(resets, 1u);
}

// Every source feeds the depth map alike: the relay over WebSocket and QUIC, the broker, and the
// replay of each.
TEST_F(ReplaySessionTest, DepthMapFollowsTheBookAndTradesOfEverySource) {
  const auto check = [](const tui::TuiState& s) { EXPECT_TRUE(map_follows_the_session(s)); };
  for (const std::string transport : {"ws", "quic", "direct"}) {
    SCOPED_TRACE(transport);
    std::unique_ptr<gateway_sim::GatewaySim> gateway;
    if (transport == "direct") {
      gateway_sim::Options o;
      o.tick_interval = 2ms;
      o.depth_rows_limit = kMessages;
      o.flood_depth_rows = kMessages;
      o.trades_limit = 40;
      gateway = std::make_unique<gateway_sim::GatewaySim>(o);
      gateway->start();
      args_.port = gateway->port();
    }
    auto relay = start_relay(transport == "quic");
    {
      SCOPED_TRACE("live");
      record_live(transport, check);
    }
    relay.reset();
    {
      SCOPED_TRACE("replayed");
      replay_screen(check);
    }
    std::filesystem::remove(path_);
  }
}

TEST_F(ReplaySessionTest, SymbolChoiceAndFilesThatCannotBePlayed) {
  // Two recorded sessions made by hand: ABAT, then TSLA.
  {
    auto opened = replay::Recorder::open(path_, false, config::kVersion);
    ASSERT_TRUE(opened) << opened.error();
    auto recorder = std::move(*opened);
    recorder->record(1'000'000'000, replay::SessionMarker{"ABAT", "ws"});
    recorder->record(1'000'000'001, core::DepthUpdate{0, core::DepthOperation::Insert,
                                                      core::BookSide::Bid, 10.0, 100, "NSDQ"});
    recorder->record(2'000'000'000, replay::SessionMarker{"TSLA", "quic"});
    recorder->record(2'000'000'001, core::DepthUpdate{0, core::DepthOperation::Insert,
                                                      core::BookSide::Ask, 20.0, 200, "ARCA"});
    recorder->close();
  }
  log::Capture capture;
  std::vector<std::string> shown;
  config::Args args = args_;
  args.symbol = "tsla";  // upper-cased like a live symbol
  args.speed = 0;
  int step = 0;
  app::run_replay_loop(args, path_, rt_, [&](tui::TuiState s) -> TuiAction {
    EXPECT_TRUE(eventually([&] { return s.replay->finished(); }));
    EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() == 1; }));
    shown.push_back(s.book->lock()->symbol() + "|" + s.depth_status->get());
    switch (step++) {
      case 0:
        s.replay->slower();  // from unlimited to the fastest finite speed
        return TuiAction::ChangeSymbol{"ABAT"};
      case 1:
        EXPECT_EQ(s.replay->speed(), core::ReplayControl::kMaxSpeed);  // carried over
        return TuiAction::ChangeSymbol{"XYZ"};  // none: the same session again, with a notice
      case 2:
        return TuiAction::ChangeSymbol{"ABAT"};  // the only one: itself again
      default:
        return TuiAction::Quit{};
    }
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"TSLA|", "ABAT|", "ABAT|no recorded session of XYZ",
                                             "ABAT|"}));
  EXPECT_EQ(capture.count("Replay: no recorded session of XYZ"), 1u);

  // Cut inside its last record: everything before it plays, with one warning.
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 2);
  args.symbol = "ABAT";
  app::run_replay_loop(args, path_, rt_, [&](tui::TuiState s) -> TuiAction {
    EXPECT_TRUE(eventually([&] { return s.replay->finished(); }));
    EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() == 1; }));
    return TuiAction::Quit{};
  });
  EXPECT_EQ(capture.count(" WARN "), 1u);
  EXPECT_EQ(capture.count("cut off inside the record at offset"), 1u);

  // A damaged record is skipped with one warning naming its offset; the records after it play.
  const std::string damaged_path = (dir_ / "damaged.dsr").string();
  {
    auto opened = replay::Recorder::open(damaged_path, false, config::kVersion);
    ASSERT_TRUE(opened) << opened.error();
    auto recorder = std::move(*opened);
    recorder->record(1'000'000'000, replay::SessionMarker{"ABAT", "ws"});
    for (int i = 0; i < 3; ++i) {
      recorder->record(1'000'000'001 + static_cast<std::uint64_t>(i),
                       core::DepthUpdate{i, core::DepthOperation::Insert, core::BookSide::Bid,
                                         10.0 - i, 100, "NSDQ"});
    }
    recorder->close();
  }
  const std::uint64_t damaged = damage_record(damaged_path, 2);  // the second depth update
  {
    log::Capture skips;
    app::run_replay_loop(args, damaged_path, rt_, [&](tui::TuiState s) -> TuiAction {
      EXPECT_TRUE(eventually([&] { return s.replay->finished(); }));
      EXPECT_TRUE(eventually([&] { return s.book->lock()->update_count() == 2; }));
      return TuiAction::Quit{};
    });
    EXPECT_EQ(skips.count(" WARN "), 1u);
    EXPECT_EQ(skips.count("skipped the corrupt record at offset " + std::to_string(damaged) +
                          ": the record is neither an array nor a map"),
              1u);
  }

  // What cannot be played is refused before any UI starts, with the reason.
  struct Bad {
    const char* label;
    std::string content;
    std::optional<std::string> symbol;
    const char* expected;
  };
  std::string header;
  {
    std::ifstream in(path_, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::vector<Bad> bad = {
      {"not a recording", "hello, world\n", std::nullopt, "not a depthscope recording"},
      {"no such symbol", header, "MSFT", "no session of MSFT"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    const std::string file = (dir_ / "bad.dsr").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << b.content;
    config::Args a = args_;
    a.symbol = b.symbol;
    bool ui_ran = false;
    try {
      app::run_replay_loop(a, file, rt_, [&](tui::TuiState) -> TuiAction {
        ui_ran = true;
        return TuiAction::Quit{};
      });
      ADD_FAILURE() << "no error";
    } catch (const app::AppError& e) {
      EXPECT_NE(std::string(e.what()).find(b.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ui_ran);
  }
}

TEST_F(ReplaySessionTest, PauseSpeedAndJumpsMoveThroughTheRecordedTime) {
  // One depth row a second for 30 s, each at a position of its own: the update count is the
  // number of records fed, and the book holds exactly the rows fed so far.
  constexpr std::uint64_t kStart = 1'700'000'000'000'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  {
    auto opened = replay::Recorder::open(path_, false, config::kVersion);
    ASSERT_TRUE(opened) << opened.error();
    auto recorder = std::move(*opened);
    recorder->record(kStart, replay::SessionMarker{"ABAT", "ws"});
    for (int i = 0; i < 30; ++i) {
      recorder->record(kStart + static_cast<std::uint64_t>(i) * kSecond,
                       core::DepthUpdate{i, core::DepthOperation::Insert, core::BookSide::Bid,
                                         100.0 - i, 100, "NSDQ"});
    }
    recorder->close();
  }
  auto recording = replay::RecordReader::open(path_);
  ASSERT_TRUE(recording) << recording.error();
  const auto sessions = app::index_recording(*recording, path_);
  ASSERT_EQ(sessions.size(), 1u);
  config::Args args = args_;
  args.speed = 1;  // real time: without a jump, 30 s
  const tui::TuiAction action =
      app::run_symbol_replay(*recording, sessions[0], args, rt_, [&](tui::TuiState s) -> TuiAction {
        core::ReplayControl& control = *s.replay;
        const auto count = [&] { return s.book->lock()->update_count(); };
        const auto seconds = [&] {
          return static_cast<double>(control.position() - kStart) / static_cast<double>(kSecond);
        };
        EXPECT_TRUE(eventually([&] { return count() == 1; }));  // the first row at once

        // Forward 20 s: the rows up to there are fed without waiting.
        control.request_jump(20);
        EXPECT_TRUE(eventually([&] { return count() >= 21; })) << count();
        EXPECT_GE(seconds(), 20.0);
        EXPECT_LT(seconds(), 25.0);

        // Back 15 s: the book is rebuilt from the session's start up to there.
        const double before = seconds();
        control.request_jump(-15);
        EXPECT_TRUE(eventually([&] { return seconds() < before - 10; })) << seconds();
        EXPECT_TRUE(eventually([&] {
          auto book = s.book->lock();
          return book->update_count() >= 6 && book->bids().size() == book->update_count();
        }));
        EXPECT_LT(count(), 12u);

        // Paused, nothing moves; unlimited speed then plays the rest at once.
        control.toggle_pause();
        std::this_thread::sleep_for(100ms);
        const auto paused_at = count();
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(count(), paused_at);
        EXPECT_FALSE(control.finished());
        while (control.speed() != 0.0) control.faster();
        control.toggle_pause();
        EXPECT_TRUE(eventually([&] { return control.finished(); }));
        EXPECT_TRUE(eventually([&] { return count() == 30; })) << count();
        EXPECT_EQ(s.book->lock()->bids().size(), 30u);
        EXPECT_DOUBLE_EQ(seconds(), 29.0);

        // A jump back from the end, taken while paused, clears the book and waits at the
        // session's start; resumed, it plays to the end again.
        control.toggle_pause();
        control.request_jump(-100);
        EXPECT_TRUE(eventually([&] { return !control.finished(); }));
        EXPECT_TRUE(eventually([&] { return count() == 0; })) << count();
        EXPECT_EQ(control.position(), kStart);
        control.toggle_pause();
        EXPECT_TRUE(eventually([&] { return control.finished() && count() == 30; }));
        return TuiAction::Quit{};
      });
  EXPECT_TRUE(action.is<TuiAction::Quit>());
}

TEST_F(ReplaySessionTest, DumpWritesOneJsonLinePerRecordAndWarnsOfACutOffEndAndSkippedRecords) {
  {
    auto opened = replay::Recorder::open(path_, false, config::kVersion);
    ASSERT_TRUE(opened) << opened.error();
    auto recorder = std::move(*opened);
    recorder->record(1'000'000'000, replay::SessionMarker{"ABAT", "ws"});
    recorder->record(1'500'000'000, core::TradeUpdate{"09:30:00", 10.5, 300, "IEX"});
    recorder->close();
  }
  const auto run_dump = [&](std::string& out, std::string& err) {
    const std::string out_file = (dir_ / "out.txt").string();
    const std::string err_file = (dir_ / "err.txt").string();
    std::FILE* o = std::fopen(out_file.c_str(), "w");
    std::FILE* e = std::fopen(err_file.c_str(), "w");
    const int status = app::dump_recording(path_, o, e);
    std::fclose(o);
    std::fclose(e);
    std::ifstream oi(out_file), ei(err_file);
    out.assign(std::istreambuf_iterator<char>(oi), {});
    err.assign(std::istreambuf_iterator<char>(ei), {});
    return status;
  };
  std::string out, err;
  EXPECT_EQ(run_dump(out, err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_NE(out.find("\"kind\":\"trade\""), std::string::npos) << out;

  // Cut inside the last record: the first is still written, with one warning.
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 3);
  EXPECT_EQ(run_dump(out, err), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(err.find("Warning:"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // A damaged record in the middle: the others are written, the skip counted at the end.
  {
    auto opened = replay::Recorder::open(path_, true, config::kVersion);
    ASSERT_TRUE(opened) << opened.error();
    auto recorder = std::move(*opened);
    recorder->record(1'000'000'000, replay::SessionMarker{"ABAT", "ws"});
    recorder->record(1'200'000'000, core::TradeUpdate{"09:30:00", 10.4, 100, "IEX"});
    recorder->record(1'500'000'000, core::TradeUpdate{"09:30:00", 10.5, 300, "IEX"});
    recorder->close();
  }
  const std::uint64_t damaged = damage_record(path_, 1);
  EXPECT_EQ(run_dump(out, err), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_NE(out.find("\"price\":10.5"), std::string::npos) << out;
  EXPECT_EQ(err, "Warning: " + path_ + ": skipped 1 corrupt record(s), the first at offset " +
                     std::to_string(damaged) + "\n");
}

}  // namespace
