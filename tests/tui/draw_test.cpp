#include "tui/draw.hpp"

#include <gtest/gtest.h>

#include <string>

namespace depthscope::tui {
namespace {

using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

void add(TuiState& s, BookSide side, std::int32_t pos, double price, std::int64_t size) {
  s.book->lock()->apply_update(DepthUpdate{pos, DepthOperation::Insert, side, price, size, "NSDQ"});
}

std::string screen(const Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) out += b.row_text(y) + "\n";
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

struct DrawFixture : ::testing::Test {
  TuiState state = TuiState::fresh("ABC", 5, 10);
  DrawCache cache;
  Buffer buf{Rect{0, 0, 140, 40}};

  void SetUp() override {
    state.connected->store(true);
    add(state, BookSide::Bid, 0, 10.00, 300);
    add(state, BookSide::Ask, 0, 10.05, 100);
  }
  std::string draw(const Mode& mode = Mode::Normal{}) {
    draw_frame(state, mode, cache, buf);
    return screen(buf);
  }
};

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
  EXPECT_DOUBLE_EQ(cache.snapshot.cum5, 0.5);
  EXPECT_EQ(cache.snapshot.z, std::nullopt);
}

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
  const Case cases[] = {
      {"help", Mode::Help{}, "Keybindings"},
      {"symbol box", Mode::SymbolInput{"AB"}, "Symbol: AB_"},
      {"settings", Mode::Settings{"gw", "4002", "secret", 1}, "4002_"},
  };
  const std::string plain = draw();
  for (const auto& c : cases) {
    EXPECT_FALSE(contains(plain, c.shown)) << c.label;
    const std::string s = draw(c.mode);
    EXPECT_TRUE(contains(s, c.shown)) << c.label;
    EXPECT_FALSE(contains(s, "secret")) << c.label << ": the API key is masked";
  }
}

TEST_F(DrawFixture, ChartFollowsTheSharedFlag) {
  state.price_history->lock()->push_back(10.0);
  EXPECT_FALSE(contains(draw(), "┌ Price "));
  state.chart_enabled->store(true);
  EXPECT_TRUE(contains(draw(), "┌ Price "));
}

}  // namespace
}  // namespace depthscope::tui
