/*
 * The tests here change the shared cells of a TuiState, draw a frame into a memory buffer and
 * search its text. DrawFixture holds the three things a frame needs: the state, the DrawCache that
 * carries knowledge from one frame to the next, and the buffer. draw_frame draws unconditionally,
 * while draw_frame_if_changed first compares the state with what the cache saw last and asks for
 * the buffer only when it will draw. Because the cache outlives each frame, the number and order
 * of draws inside a test are part of what it checks. FeedAgeFixture adds a clock that the test
 * moves by hand, for the texts that depend on time.
 */
#include "tui/draw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/observed_new.hpp"

namespace depthscope::tui {
namespace {

using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

// Each call counts as one book update, so the number of calls is what the tests later expect in
// last_seen_updates and in the header's "Updates:".
void add(TuiState& s, BookSide side, std::int32_t pos, double price, std::int64_t size) {
  s.book->lock()->apply_update(DepthUpdate{pos, DepthOperation::Insert, side, price, size, "NSDQ"});
}

// Rows are joined with a newline, so a searched text is found only when it lies within a single
// row.
std::string screen(const Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) out += b.row_text(y) + "\n";
  return out;
}

// An empty needle is found in any string; the tables below rely on this for changes that have no
// text to look for.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// A connected session with one bid and one ask, on a screen large enough for the panels. The cache
// starts empty in each test and is shared by the draws inside it.
struct DrawFixture : ::testing::Test {
  TuiState state = TuiState::fresh("ABC", 5, 10);
  DrawCache cache;
  Buffer buf{Rect{0, 0, 140, 40}};

  // The numbers behind the later expectations: 300 bid against 100 asked gives a ratio of 3.0,
  // 10.05 - 10.00 gives the spread of 0.05, and the two inserts give an update count of 2. Without
  // the connected flag the header would read DISCONNECTED.
  void SetUp() override {
    state.connected->store(true);
    add(state, BookSide::Bid, 0, 10.00, 300);
    add(state, BookSide::Ask, 0, 10.05, 100);
  }
  // Draws whether or not something changed, and still records the frame in the cache, so a
  // following draw_frame_if_changed compares against it.
  std::string draw(const Mode& mode = Mode::Normal{}) {
    draw_frame(state, mode, cache, buf);
    return screen(buf);
  }
  // A depth map column of the book, locked in the program's order: the book, then the map.
  void take_column(std::int64_t t) {
    // The book stays held until the function returns, so the column is taken from one consistent
    // state of it.
    const auto book = state.book->read();
    state.depth_map->lock()->take_column(*book, t);
  }
};

// cum5 adds up one imbalance sample per book change, so feeding the tracker on each frame would
// make the value depend on the frame rate. The cache prevents this by remembering the update count
// it last fed.
TEST_F(DrawFixture, FeedsTheTrackerOncePerBookChange) {
  draw();
  EXPECT_EQ(cache.last_seen_updates, 2u);
  EXPECT_DOUBLE_EQ(cache.snapshot.ratio, 3.0);
  EXPECT_DOUBLE_EQ(cache.snapshot.cum5, 0.5);  // (300 - 100) / 400 once

  // Unchanged book: the tracker is not fed again (a second sample would make cum5 1.0).
  draw();
  draw();
  EXPECT_DOUBLE_EQ(cache.snapshot.cum5, 0.5);

  add(state, BookSide::Ask, 1, 10.06, 200);  // asks now 300: imbalance 0
  draw();
  EXPECT_EQ(cache.last_seen_updates, 3u);
  EXPECT_DOUBLE_EQ(cache.snapshot.ratio, 1.0);
  // The third update did feed a sample, but it is (300 - 300) / 600 = 0, so the sum stays at 0.5.
  // The new count and the ratio of 1.0 are what show that the tracker was fed.
  EXPECT_DOUBLE_EQ(cache.snapshot.cum5, 0.5);
  EXPECT_EQ(cache.snapshot.z, std::nullopt);
}

// Uses a state and a cache of its own, because the fixture's book already has two updates. With a
// count of 0 there is nothing to feed, and the snapshot must still hold drawable values: a neutral
// ratio of 1.0 and no z.
TEST_F(DrawFixture, ShowsTheInitialSnapshotBeforeTheBookChanges) {
  TuiState empty = TuiState::fresh("XYZ", 5, 10);
  DrawCache fresh_cache;
  draw_frame(empty, Mode::Normal{}, fresh_cache, buf);
  EXPECT_EQ(fresh_cache.last_seen_updates, 0u);
  EXPECT_DOUBLE_EQ(fresh_cache.snapshot.ratio, 1.0);
  EXPECT_EQ(fresh_cache.snapshot.z, std::nullopt);
  EXPECT_TRUE(contains(screen(buf), "DISCONNECTED"));
}

TEST_F(DrawFixture, UsesTheSharedDepth) {
  add(state, BookSide::Bid, 1, 9.99, 100);
  add(state, BookSide::Bid, 2, 9.98, 100);
  // The book keeps its three bids; only the number of levels shown shrinks. Depth 2 leaves 10.00
  // and 9.99 on the screen and cuts 9.98.
  state.depth->store(2);
  const std::string two = draw();
  EXPECT_TRUE(contains(two, "Depth: 2"));
  EXPECT_TRUE(contains(two, "9.99"));
  EXPECT_FALSE(contains(two, "9.98"));
}

TEST_F(DrawFixture, DrawsThePopUpOfTheMode) {
  struct Case {
    const char* label;
    Mode mode;
    const char* shown;
  };
  // The underscore is the text cursor. In the settings it follows 4002 because the last value, 1,
  // makes the port the active field.
  const Case cases[] = {
      {"help", Mode::Help{}, "Keybindings"},
      {"symbol box", Mode::SymbolInput{"AB"}, "Symbol: AB_"},
      {"settings", Mode::Settings{"gw", "4002", "secret", 1}, "4002_"},
  };
  // The plain frame is checked against the same texts, so that a match later can only come from
  // the pop-up.
  const std::string plain = draw();
  for (const auto& c : cases) {
    EXPECT_FALSE(contains(plain, c.shown)) << c.label;
    const std::string s = draw(c.mode);
    EXPECT_TRUE(contains(s, c.shown)) << c.label;
    EXPECT_FALSE(contains(s, "secret")) << c.label << ": the API key is masked";
  }
}

TEST_F(DrawFixture, ChartFollowsTheSharedFlag) {
  // With a price already in the history, the missing chart in the first frame is due to the flag
  // and not to a lack of data.
  state.price_history->lock()->push_back(10.0);
  EXPECT_FALSE(contains(draw(), "┌ Price "));
  state.chart_enabled->store(true);
  EXPECT_TRUE(contains(draw(), "┌ Price "));
}

// The map flag wins over the chart flag: the two panels share one place, and the chart returns
// only when the map is off and its own flag is set.
TEST_F(DrawFixture, DepthMapTakesTheChartsPlaceWhileItsFlagIsSet) {
  state.chart_enabled->store(true);
  EXPECT_TRUE(contains(draw(), "┌ Price "));
  state.map_enabled->store(true);
  std::string s = draw();
  EXPECT_FALSE(contains(s, "┌ Price "));
  EXPECT_TRUE(contains(s, "┌ Depth map "));
  EXPECT_TRUE(contains(s, "Waiting for depth...")) << "no column taken yet";

  // One column is enough to replace the waiting text with labelled price rows.
  take_column(1);
  s = draw();
  EXPECT_FALSE(contains(s, "Waiting for depth..."));
  EXPECT_TRUE(contains(s, "10.00│")) << "the rows are labelled:\n" << s;

  state.chart_enabled->store(false);
  EXPECT_TRUE(contains(draw(), "┌ Depth map ")) << "whatever the chart flag says";
  // Both flags are off now, so neither panel has a claim to the place.
  state.map_enabled->store(false);
  EXPECT_FALSE(contains(draw(), "┌ Depth map "));
}

// Either pointer may be null, and the frame then falls back to the chart instead of dereferencing
// it. The two halves remove one pointer each, so both checks are exercised.
TEST_F(DrawFixture, MissingMapCellsMeanNoMap) {
  state.chart_enabled->store(true);
  // The copy has its own pointers to the same cells: clearing depth_map here leaves the fixture's
  // pointer alone, while the store two lines below goes to the shared flag. The second half starts
  // from a fresh copy, which has its map again.
  TuiState no_history = state;
  no_history.depth_map = nullptr;
  no_history.map_enabled->store(true);
  draw_frame(no_history, Mode::Normal{}, cache, buf);
  EXPECT_TRUE(contains(screen(buf), "┌ Price "));
  TuiState no_flag = state;
  no_flag.map_enabled = nullptr;
  draw_frame(no_flag, Mode::Normal{}, cache, buf);
  EXPECT_TRUE(contains(screen(buf), "┌ Price "));
}

// Map columns arrive even while the map is hidden, and redrawing for them would waste frames. A
// new column therefore counts as a change only when the flag is set, while switching the flag
// itself counts both ways.
TEST_F(DrawFixture, MapColumnsRedrawOnlyWhileTheMapIsShown) {
  // Returns whether a frame was drawn. Size, mode and force stay the same, so only the state can
  // cause a redraw.
  const auto drawn = [&] {
    return draw_frame_if_changed(state, Mode::Normal{}, cache, buf.area(), false,
                                 [&]() -> Buffer& { return buf; });
  };
  ASSERT_TRUE(drawn());
  take_column(1);
  EXPECT_FALSE(drawn()) << "a hidden map does not redraw the screen";
  state.map_enabled->store(true);
  EXPECT_TRUE(drawn()) << "shown";
  EXPECT_FALSE(drawn());
  take_column(2);
  EXPECT_TRUE(drawn()) << "a new column";
  EXPECT_FALSE(drawn());
  state.map_enabled->store(false);
  EXPECT_TRUE(drawn()) << "hidden again";
}

// Whether the frame was drawn, and the screen when it was.
struct Drawn {
  bool drawn;
  std::string text;
};

// Checks both directions for each input of a frame: a change must cause one redraw, and the call
// right after it must cause none. The changes pile up in one state, so a case runs with the
// effects of those before it.
TEST_F(DrawFixture, AFrameIsSkippedOnlyWhenNothingItShowsCanHaveChanged) {
  const auto draw_if_changed = [&](Rect area = Rect{0, 0, 140, 40},
                                   const Mode& mode = Mode::Normal{}, bool force = false) {
    int begun = 0;
    // The buffer is resized only inside the callback, as a skipped frame must leave it untouched.
    // The counter catches a callback that runs for a skipped frame or twice for a drawn one.
    const bool drawn = draw_frame_if_changed(state, mode, cache, area, force, [&]() -> Buffer& {
      ++begun;
      buf.resize(area);
      return buf;
    });
    EXPECT_EQ(begun, drawn ? 1 : 0) << "the buffer is asked for exactly when a frame is drawn";
    return Drawn{drawn, drawn ? screen(buf) : std::string()};
  };
  ASSERT_TRUE(draw_if_changed().drawn) << "the first frame";
  EXPECT_FALSE(draw_if_changed().drawn) << "nothing changed";
  EXPECT_TRUE(draw_if_changed(Rect{0, 0, 140, 40}, Mode::Normal{}, true).drawn) << "forced";

  struct Case {
    const char* label;
    std::function<void()> change;
    const char* shown;  // a text the new frame must show ("" when none)
  };
  // Some changes have no text of their own to look for and only need to cause a redraw. The last
  // case shows how changes are noticed: taking the write lock counts as a change even when nothing
  // is written, so an unneeded lock costs a frame.
  const Case cases[] = {
      {"book", [&] { add(state, BookSide::Bid, 1, 9.97, 100); }, "9.97"},
      {"trade",
       [&] {
         state.trades->lock()->push_back(core::TradeUpdate{"12:00:01", 10.02, 700, "IEX"});
       },
       "12:00:01"},
      {"price history", [&] { state.price_history->lock()->push_back(10.5); }, ""},
      {"volume", [&] { state.total_volume->set(125000.0); }, "Vol: 125K"},
      {"VWAP", [&] { state.vwap->set(10.01); }, "VWAP: 10.01"},
      {"company",
       [&] {
         state.company->set(core::CompanyInfo{"Acme Corp", "Tools", "Hammers"});
       },
       "Acme Corp"},
      {"limit up", [&] { state.limit_up->set(11.0); }, ""},
      {"limit down", [&] { state.limit_down->set(9.0); }, ""},
      {"status", [&] { state.depth_status->set("Depth feed lagging"); }, "Depth feed lagging"},
      {"depth", [&] { state.depth->store(3); }, "Depth: 3"},
      {"connected", [&] { state.connected->store(false); }, "DISCONNECTED"},
      {"LULD live", [&] { state.luld_live->store(true); }, ""},
      {"LULD shown", [&] { state.luld_enabled->store(true); }, ""},
      {"chart shown", [&] { state.chart_enabled->store(true); }, "┌ Price "},
      {"a write that changed nothing", [&] { (void)state.book->lock(); }, ""},
  };
  for (const auto& c : cases) {
    c.change();
    const Drawn d = draw_if_changed();
    EXPECT_TRUE(d.drawn) << c.label;
    EXPECT_TRUE(contains(d.text, c.shown)) << c.label << ":\n" << d.text;
    // Drawing must also record what it saw; otherwise one change would redraw the screen on each
    // later call.
    EXPECT_FALSE(draw_if_changed().drawn) << c.label << ": drawn twice";
  }

  EXPECT_TRUE(draw_if_changed(Rect{0, 0, 120, 30}).drawn) << "new size";
  EXPECT_FALSE(draw_if_changed(Rect{0, 0, 120, 30}).drawn);
  const Drawn help = draw_if_changed(Rect{0, 0, 120, 30}, Mode::Help{});
  EXPECT_TRUE(help.drawn && contains(help.text, "Keybindings")) << "new mode";
  EXPECT_TRUE(draw_if_changed(Rect{0, 0, 120, 30}, Mode::SymbolInput{"A"}).drawn);
  EXPECT_TRUE(draw_if_changed(Rect{0, 0, 120, 30}, Mode::SymbolInput{"AB"}).drawn) << "typed";
  // Modes are compared by content: a newly built SymbolInput with the same text "AB" is no change.
  EXPECT_FALSE(draw_if_changed(Rect{0, 0, 120, 30}, Mode::SymbolInput{"AB"}).drawn);
}

// The replay control is an optional part of the state, so its appearance and its removal have to
// redraw as well as changes of the values inside it.
TEST_F(DrawFixture, ReplayValuesAreShownAndEachChangeRedraws) {
  const auto draw_if_changed = [&](const Mode& mode = Mode::Normal{}) {
    const bool drawn = draw_frame_if_changed(state, mode, cache, buf.area(), false,
                                             [&]() -> Buffer& { return buf; });
    return Drawn{drawn, drawn ? screen(buf) : std::string()};
  };
  const Drawn live = draw_if_changed();
  ASSERT_TRUE(live.drawn);
  EXPECT_FALSE(contains(live.text, "REPLAY"));

  auto control = std::make_shared<core::ReplayControl>(1.0);
  state.replay = control;
  const Drawn started = draw_if_changed();
  EXPECT_TRUE(started.drawn) << "a replay control appearing";
  // Before a position is set, dashes stand in place of the time.
  EXPECT_TRUE(contains(started.text, "| REPLAY ▶ 1x --:--:--")) << started.text;
  EXPECT_FALSE(draw_if_changed().drawn);

  // 2024-03-05 14:32:10.123 UTC and 1 ms later.
  constexpr std::uint64_t kAt = 1'709'649'130'123'000'000ull;
  struct Case {
    const char* label;
    std::function<void()> change;
    const char* shown;
  };
  // The cases build on each other: the speed stays 2x after the third position, and the finished
  // state then replaces the pause sign. Positions are in nanoseconds and compared exactly, so kAt
  // + 1'000'001 redraws although the text still ends in .124.
  const Case cases[] = {
      {"position", [&] { control->set_position(kAt); }, "REPLAY ▶ 1x 14:32:10.123 UTC"},
      {"position by 1 ms", [&] { control->set_position(kAt + 1'000'000); },
       "REPLAY ▶ 1x 14:32:10.124 UTC"},
      {"position within the same millisecond redraws too",
       [&] { control->set_position(kAt + 1'000'001); }, "REPLAY ▶ 1x 14:32:10.124 UTC"},
      {"speed", [&] { control->faster(); }, "REPLAY ▶ 2x"},
      {"pause", [&] { control->toggle_pause(); }, "REPLAY ⏸ 2x"},
      {"finished", [&] { control->set_finished(true); }, "REPLAY end 2x"},
  };
  for (const auto& c : cases) {
    c.change();
    const Drawn d = draw_if_changed();
    EXPECT_TRUE(d.drawn) << c.label;
    EXPECT_TRUE(contains(d.text, c.shown)) << c.label << ":\n" << d.text;
    EXPECT_FALSE(draw_if_changed().drawn) << c.label << ": drawn twice";
  }
  // A jump request shows nothing until the feed moves.
  control->request_jump(10);
  EXPECT_FALSE(draw_if_changed().drawn);

  EXPECT_TRUE(contains(draw_if_changed(Mode::Help{}).text, "Pause / resume"));
  // The mode is still Help, so only the missing control can cause this redraw; the replay keys
  // must leave the help together with it.
  state.replay = nullptr;
  const Drawn help = draw_if_changed(Mode::Help{});
  EXPECT_TRUE(help.drawn) << "the replay control going away";
  EXPECT_TRUE(contains(help.text, "Keybindings"));
  EXPECT_FALSE(contains(help.text, "Pause / resume"));
  EXPECT_FALSE(contains(help.text, "REPLAY"));
}

// A second sample from the same book would raise cum5 from 0.5 to 1.0, so an equal value shows
// that the skipped call left the tracker alone.
TEST_F(DrawFixture, ASkippedFrameDoesNotFeedTheTracker) {
  ASSERT_TRUE(draw_frame_if_changed(state, Mode::Normal{}, cache, buf.area(), false,
                                    [&]() -> Buffer& { return buf; }));
  const double cum5 = cache.snapshot.cum5;
  EXPECT_FALSE(draw_frame_if_changed(state, Mode::Normal{}, cache, buf.area(), false,
                                     [&]() -> Buffer& { return buf; }));
  EXPECT_DOUBLE_EQ(cache.snapshot.cum5, cum5);
  EXPECT_EQ(cache.last_seen_updates, 2u);
}

// A full screen (ladder with participant rows, metrics, volume, LULD, company, depth status, tape,
// with or without the depth map) is drawn many times a second: once its buffers and working
// memory have grown, a frame must not touch the heap, also when the book changed since the last
// one.
TEST_F(DrawFixture, AWarmFrameAllocatesNothing) {
  // Three participants share each price: i = 3, 4 and 5 all get a step of 0.01, so the bids at
  // 9.98 come from NSDQ, ARCA and EDGX with sizes 103 to 105.
  for (std::int32_t i = 0; i < 12; ++i) {
    const double step = 0.01 * (i / 3);
    const char* mm = i % 3 == 0 ? "NSDQ" : (i % 3 == 1 ? "ARCA" : "EDGX");
    state.book->lock()->apply_update(
        DepthUpdate{i, DepthOperation::Insert, BookSide::Bid, 9.99 - step, 100 + i, mm});
    state.book->lock()->apply_update(
        DepthUpdate{i, DepthOperation::Insert, BookSide::Ask, 10.06 + step, 200 + i, mm});
  }
  for (int i = 0; i < 40; ++i) {
    state.trades->lock()->push_back(
        core::TradeUpdate{"09:30:01", 10.0 + 0.01 * (i % 3), 100 * (i + 1), "NASDAQ"});
    state.price_history->lock()->push_back(10.0 + 0.01 * (i % 5));
  }
  *state.total_volume->lock() = 123456.0;
  *state.vwap->lock() = 10.02;
  *state.limit_up->lock() = 11.0;
  *state.limit_down->lock() = 9.0;
  state.luld_live->store(true);
  state.luld_enabled->store(true);
  *state.company->lock() =
      core::CompanyInfo{"A Company With A Rather Long Name Inc.", "Industrials", "Machinery"};
  *state.depth_status->lock() = "Depth data is delayed by the exchange";
  // The header tells the feed's silence, a new number every second.
  std::int64_t now = 1'000'000'000'000'000'000;
  // Each reading moves the clock by one second, so the silence is a different number whenever a
  // frame asks for it and its text cannot simply be reused.
  state.clock = [&now] { return now += 1'000'000'000; };
  state.last_record = core::make_time();
  state.last_record->store(now);
  // 200 columns are more than the buffer is wide, so the map has a full history to draw from.
  for (std::int64_t t = 1; t <= 200; ++t) {
    take_column(t);
  }

  // Each book change gets a size not used before, so finding it on the screen proves that the
  // latest update was drawn and not a leftover.
  std::int64_t size = 5000;
  const auto change_book = [&] {
    state.book->lock()->apply_update(
        DepthUpdate{0, DepthOperation::Update, BookSide::Bid, 10.00, ++size, "NSDQ"});
  };
  // Each layout is warmed up separately, since switching the flag brings other panels, and other
  // buffers, into use.
  for (const bool map : {true, false}) {
    SCOPED_TRACE(map ? "depth map" : "book and tape only");
    state.map_enabled->store(map);
    draw();
    change_book();
    draw();
    // Counting starts before the book change, so the update is held to the same limit as the
    // frames.
    testing::observe_new();
    change_book();
    // draw() would not do here: it builds the screen's text in a string, which allocates. The
    // first of these frames sees a changed book and the second an unchanged one.
    draw_frame(state, Mode::Normal{}, cache, buf);
    draw_frame(state, Mode::Normal{}, cache, buf);
    // The count has to stop before the checks, because their strings use the heap.
    testing::stop_observing_new();
    EXPECT_EQ(testing::g_new_calls.load(), 0u);
    // The frame still follows the book.
    EXPECT_TRUE(contains(screen(buf), std::to_string(size))) << screen(buf);
  }
}

}  // namespace
}  // namespace depthscope::tui

namespace depthscope::tui {
namespace {

// Clock, record and retry times are all in nanoseconds, so the tests write their durations as
// multiples of this.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-05 14:32:10 UTC.
constexpr std::int64_t kNow = 1'709'649'130 * kSecond;

// A session with a clock the test moves, a record time and a reconnection time.
struct FeedAgeFixture : DrawFixture {
  std::int64_t now = kNow;

  // The base set-up comes first, as the expected headers need its connected flag and two book
  // rows. The clock reads `now` at each call, so a test moves time just by assigning to it.
  void SetUp() override {
    DrawFixture::SetUp();
    state.clock = [this] { return now; };
    state.last_record = core::make_time();
    state.retry_at = core::make_time();
  }
  // The book panel's header line, without its border and padding.
  std::string header() {
    draw();
    // Row 0 is the panel's top border, so the header is in row 1.
    std::string row = buf.row_text(1);
    const std::string border = "│";
    // The border character takes three bytes in UTF-8, so it is cut by its size and not by one.
    // The next border found then ends the panel, whatever is drawn to its right.
    row = row.substr(border.size());
    row = row.substr(0, row.find(border));
    return row.substr(0, row.find_last_not_of(' ') + 1);
  }
  // The age is fixed against the clock as it stands at the call; moving `now` afterwards makes the
  // record older.
  void last_record_ago(std::int64_t ns) { state.last_record->store(now - ns); }
};

// The limit is exclusive and the number is rounded down: exactly 5 s shows nothing, and one
// nanosecond more shows "5 s". Minutes are cut the same way, so 200 s is 3 min and 3599 s is still
// 59 min. From one hour on, minutes take two digits, and hours are not turned into days.
TEST_F(FeedAgeFixture, AConnectedFeedsSilenceIsShownAfterFiveSeconds) {
  const std::string live = " ABC L2 | Depth: 5 | Spread: $0.0500 | Updates: 2";
  struct Case {
    std::int64_t quiet_ns;
    std::string shown;  // after the live header
  };
  const Case cases[] = {
      {0, ""},
      {4 * kSecond, ""},
      {5 * kSecond, ""},
      {5 * kSecond + 1, " | no data for 5 s"},
      {6 * kSecond, " | no data for 6 s"},
      {59 * kSecond, " | no data for 59 s"},
      {200 * kSecond, " | no data for 3 min"},
      {3599 * kSecond, " | no data for 59 min"},
      {3840 * kSecond, " | no data for 1 h 04 min"},
      {50 * 3600 * kSecond, " | no data for 50 h 00 min"},
  };
  for (const auto& c : cases) {
    last_record_ago(c.quiet_ns);
    EXPECT_EQ(header(), live + c.shown) << c.quiet_ns;
  }
  // A yellow warning after the white header.
  last_record_ago(6 * kSecond);
  draw();
  // The column is 1 for the border, the length of the live header, and 3 for " | ", which lands on
  // the first letter of the warning. The header is plain ASCII, so its bytes equal its columns.
  EXPECT_EQ(buf.at(static_cast<std::uint16_t>(1 + live.size() + 3), 1).fg, Color::Yellow);
}

TEST_F(FeedAgeFixture, NothingIsShownWithoutARecordOrAClock) {
  EXPECT_EQ(header(), " ABC L2 | Depth: 5 | Spread: $0.0500 | Updates: 2");  // no record yet
  state.connected->store(false);
  state.retry_at->store(now + 3 * kSecond);
  last_record_ago(9 * kSecond);
  // Both a record and a retry time are set by now, so the clock is the only thing missing. Without
  // it neither the age nor the countdown can be worked out, and both are left out.
  state.clock = nullptr;
  EXPECT_EQ(header(), " ABC L2 | DISCONNECTED");
}

// Age and countdown round in opposite directions: half a second later the age is 9.5 s and shows
// 9, while the pause is 2.5 s and shows 3. The countdown thus disappears when the pause ends
// instead of showing 0.
TEST_F(FeedAgeFixture, ADisconnectedFeedShowsTheAgeOfItsRowsAndTheCountdown) {
  state.connected->store(false);
  last_record_ago(9 * kSecond);
  state.retry_at->store(now + 3 * kSecond);
  const auto draw_if_changed = [&] {
    return draw_frame_if_changed(state, Mode::Normal{}, cache, buf.area(), false,
                                 [&]() -> Buffer& { return buf; });
  };
  // header() draws and fills the cache, which is why the conditional draw after it finds nothing
  // new.
  EXPECT_EQ(header(), " ABC L2 | DISCONNECTED | data 9 s old | reconnecting in 3 s");
  EXPECT_FALSE(draw_if_changed()) << "same second: same frame";

  // The clock alone moves both numbers, and each new second draws a new frame.
  const std::pair<std::int64_t, const char*> steps[] = {
      {kSecond / 2, " ABC L2 | DISCONNECTED | data 9 s old | reconnecting in 3 s"},
      {kSecond / 2, " ABC L2 | DISCONNECTED | data 10 s old | reconnecting in 2 s"},
      {kSecond, " ABC L2 | DISCONNECTED | data 11 s old | reconnecting in 1 s"},
      {kSecond, " ABC L2 | DISCONNECTED | data 12 s old"},  // the pause is over
  };
  for (const auto& [step, shown] : steps) {
    now += step;
    draw_if_changed();
    EXPECT_EQ(header(), shown);
  }
  // The countdown is gone, so the age of the rows alone has to cause this frame.
  now += kSecond;
  EXPECT_TRUE(draw_if_changed());

  // The feed clears the pause when it tries again; an empty book has no age to tell.
  state.retry_at->store(0);
  state.book->lock()->apply_update(DepthUpdate{0, DepthOperation::Reset, BookSide::Bid, 0, 0, ""});
  ASSERT_TRUE(state.book->read()->bids().empty());
  EXPECT_EQ(header(), " ABC L2 | DISCONNECTED");
  // The countdown does not depend on rows: it shows with an empty book, where the age stays hidden
  // although last_record is still set.
  state.retry_at->store(now + 5 * kSecond);
  EXPECT_EQ(header(), " ABC L2 | DISCONNECTED | reconnecting in 5 s");
}

// In a replay the silence is the replay clock minus the position of the last record. The live
// cells are set to values that would show up if they were used.
TEST_F(FeedAgeFixture, AReplayMeasuresTheAgeInRecordedTime) {
  auto control = std::make_shared<core::ReplayControl>(1.0);
  state.replay = control;
  // The wall clock and the live cells say nothing in a replay.
  last_record_ago(3600 * kSecond);
  state.retry_at->store(now + 3 * kSecond);
  const std::int64_t recorded = 1'700'000'000 * kSecond;
  control->set_position(static_cast<std::uint64_t>(recorded));
  // 2 s of recorded silence is under the limit of 5 s; the 7 s set below is over it.
  control->set_clock(static_cast<std::uint64_t>(recorded + 2 * kSecond));
  EXPECT_EQ(header().find(" | no data"), std::string::npos) << header();
  control->set_clock(static_cast<std::uint64_t>(recorded + 7 * kSecond));
  const std::string h = header();
  // The searched text stops before the replay's time and fixes the order: updates, warning, replay
  // state.
  EXPECT_NE(h.find("Updates: 2 | no data for 7 s | REPLAY ▶ 1x "), std::string::npos) << h;
}

}  // namespace
}  // namespace depthscope::tui

namespace depthscope::tui {
namespace {

// One cache serves both buffers, as when a terminal is resized. The mode stays Help, so the change
// of size alone must bring back the view and its pop-up.
TEST_F(DrawFixture, ATooSmallScreenShowsOnlyTheNoticeAndTheViewComesBackWhenItGrows) {
  Buffer small{Rect{0, 0, 40, 10}};
  const auto draw_into = [&](Buffer& b, const Mode& mode) {
    return draw_frame_if_changed(state, mode, cache, b.area(), false,
                                 [&]() -> Buffer& { return b; });
  };
  ASSERT_TRUE(draw_into(small, Mode::Help{}));
  const std::string text = screen(small);
  EXPECT_TRUE(contains(text, "Terminal too small: 40x10 (needs 64x16)")) << text;
  EXPECT_FALSE(contains(text, "Keybindings")) << "no pop-up over the notice";
  // The notice follows the same rule as a normal frame and is not drawn again while nothing
  // changes.
  EXPECT_FALSE(draw_into(small, Mode::Help{}));

  ASSERT_TRUE(draw_into(buf, Mode::Help{}));
  const std::string grown = screen(buf);
  EXPECT_TRUE(contains(grown, "ABC L2 | Depth: 5")) << grown;
  EXPECT_TRUE(contains(grown, "Keybindings"));
  EXPECT_FALSE(contains(grown, "too small"));
}

}  // namespace
}  // namespace depthscope::tui
