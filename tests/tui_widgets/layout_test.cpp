/*
 * Checks how a rectangle is divided by percentages along one direction. A table compares whole
 * rectangles, position included, for rounding, offsets and degenerate sizes, and a sweep over many
 * widths checks that two segments join without gap or overlap.
 */
#include "tui/widgets/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthscope::tui {
namespace {

struct SplitCase {
  const char* label;
  Rect area;
  Direction dir;
  std::vector<std::uint16_t> percents;
  std::vector<Rect> expected;
};

// Spells the percentages out in the call, hence one case for each supported count, and copies the
// parts into a vector so that both counts compare alike. Any other count gives an empty vector,
// which fails against the table's expectations.
std::vector<Rect> split_of(const SplitCase& c) {
  switch (c.percents.size()) {
    case 2: {
      const auto parts = split(c.area, c.dir, {c.percents[0], c.percents[1]});
      return {parts.begin(), parts.end()};
    }
    case 3: {
      const auto parts = split(c.area, c.dir, {c.percents[0], c.percents[1], c.percents[2]});
      return {parts.begin(), parts.end()};
    }
    default:
      return {};
  }
}

TEST(Split, SegmentsFollowTheRoundedCumulativePercentages) {
  // Edges are rounded, not widths. For 33/33/34 of 10 the edges 3.3, 6.6 and 10 become 3, 7 and
  // 10, so the widths are 3, 4, 3. A half rounds up: 50% of 7 is 3.5, hence 4 rows on top. For
  // 80/80 the second edge, 16, is held at 10.
  const std::vector<SplitCase> cases = {
      {"exact 65/35",
       {0, 0, 100, 40},
       Direction::Horizontal,
       {65, 35},
       {{0, 0, 65, 40}, {65, 0, 35, 40}}},
      {"65/35 of 81 rounds 52.65 up",
       {0, 0, 81, 40},
       Direction::Horizontal,
       {65, 35},
       {{0, 0, 53, 40}, {53, 0, 28, 40}}},
      {"65/35 of 200",
       {0, 0, 200, 60},
       Direction::Horizontal,
       {65, 35},
       {{0, 0, 130, 60}, {130, 0, 70, 60}}},
      {"odd height 50/50 gives the extra row to the top",
       {5, 3, 30, 7},
       Direction::Vertical,
       {50, 50},
       {{5, 3, 30, 4}, {5, 7, 30, 3}}},
      {"remainders do not accumulate",
       {0, 0, 10, 1},
       Direction::Horizontal,
       {33, 33, 34},
       {{0, 0, 3, 1}, {3, 0, 4, 1}, {7, 0, 3, 1}}},
      {"offset origin",
       {10, 2, 20, 5},
       Direction::Horizontal,
       {50, 50},
       {{10, 2, 10, 5}, {20, 2, 10, 5}}},
      {"zero width",
       {0, 0, 0, 10},
       Direction::Horizontal,
       {65, 35},
       {{0, 0, 0, 10}, {0, 0, 0, 10}}},
      {"one cell", {0, 0, 1, 1}, Direction::Horizontal, {65, 35}, {{0, 0, 1, 1}, {1, 0, 0, 1}}},
      {"percentages above 100 are capped at the length",
       {0, 0, 10, 1},
       Direction::Horizontal,
       {80, 80},
       {{0, 0, 8, 1}, {8, 0, 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split_of(c), c.expected);
  }
}

TEST(Split, EveryCellBelongsToExactlyOneSegment) {
  for (std::uint16_t w = 0; w <= 300; ++w) {
    const auto parts = split(Rect{0, 0, w, 1}, Direction::Horizontal, {65, 35});
    // Stops the test here on a wrong count, since both parts are indexed below.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].x, 0);
    EXPECT_EQ(parts[1].x, parts[0].right()) << "width " << w;
    // With the shared edge checked above, ending at w means the widths add up: 53 + 28 for 81.
    EXPECT_EQ(parts[1].right(), w) << "width " << w;
  }
}

}  // namespace
}  // namespace depthscope::tui
