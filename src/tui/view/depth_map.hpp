// The depth heat map: the book's resting size over time, one screen column per history column
// (newest at the right edge), one row per price step around the current mid, with the best bid
// and ask drawn as lines and the trades as dots on top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/depth_history.hpp"
#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// Steps of the colour scale, from the smallest visible size to the largest.
inline constexpr std::size_t kHeatSteps = 16;

// One step of the colour scale in each colour depth: the 24-bit colour, the nearest colour of
// the xterm-256 colour cube, and for eight-colour terminals a shade character in a base colour
// (drawn as text, no background). Under a bid or ask line or a trade the cell takes the darker
// variant of its colour, so that the green and red glyphs stay readable on every step.
struct HeatColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t indexed = 16;
  std::uint8_t dark_r = 0;
  std::uint8_t dark_g = 0;
  std::uint8_t dark_b = 0;
  std::uint8_t dark_indexed = 16;
  std::string_view shade = " ";
  Color shade_color = Color::Reset;
};

// The colour scale: dark blue, blue, cyan, yellow, orange, red, and near white at the top.
const std::array<HeatColor, kHeatSteps>& heat_scale();


// The step of the colour scale for a resting `size` when the largest visible size is `max`:
// log(1 + size) / log(1 + max) cut into kHeatSteps equal parts (the largest size gets the top
// step). Sizes of at least 1 only; `max` >= `size`.
std::size_t heat_step(std::int64_t size, std::int64_t max);

// Working memory of the map, kept from one frame to the next so that drawing allocates only
// while the panel grows. One per drawing loop; not synchronised.
struct DepthMapScratch {
  std::vector<std::int64_t> sizes;  // resting size per plot cell, column by column
  struct TradeCell {
    std::uint16_t x = 0;
    std::uint16_t row = 0;
    std::int64_t bought = 0;  // size that lifted the ask
    std::int64_t sold = 0;    // size that hit the bid
  };
  std::vector<TradeCell> trades;       // the cells holding trades
  std::vector<std::int32_t> row_slot;  // per row: index into `trades` for the column at hand
  std::vector<std::int64_t> row_lo;    // per row: the lowest price key it holds
  // The smallest size of each step of the colour scale above the first, for `scale_max`.
  std::int64_t scale_max = -1;
  std::array<std::int64_t, kHeatSteps - 1> scale_thresholds{};
};

// The rows of a map: price band `top_band` on the top row, one band lower per row below it;
// band b holds the price keys from b * step up to (b + 1) * step - 1.
struct MapRows {
  std::int64_t step = 1;      // price keys per row
  std::int64_t top_band = 0;  // band of the top row
};

// The rows for `rows` screen rows around the mid of `newest`: the step is the book's tick (the
// smallest gap between neighbouring levels of the newest few columns of `history`, else the
// spread, at least 1 key) times the smallest of 1, 2, 5, 10, 20, 50, ... that lets the rows show
// the newest column's best 10 levels per side (fewer when it has fewer), the mid's band on row
// rows / 2. `history` must not be empty.
MapRows map_rows(const core::DepthHistory& history, std::uint16_t rows);

// The widget. Draws every cell of its area: price labels (Gray) and an axis line at the left,
// then the plot. Each plot cell's background is the resting size in its price band on the
// colour scale relative to the largest size visible (in Eight, a shade character instead);
// cells without size are left blank. The best bid is a Green line, the best ask a Red one (White
// where both fall in one row); trades are dots, Green where more size lifted the ask than hit
// the bid and Red otherwise, `·` `•` `●` by the cell's traded size against the largest visible.
// With no column or an empty book it holds " Waiting for depth..." in Gray.
struct DepthMap {
  const core::DepthHistory& history;
  ColorDepth depth;
  DepthMapScratch& scratch;

  void render(Rect area, Buffer& buf) const;
};

}  // namespace depthscope::tui
