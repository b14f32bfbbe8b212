// The real viewer inside a private tmux server against the in-process relay simulator on
// loopback: m puts the depth map in the chart's place and the map fills from the right edge as
// columns are taken, m again brings the chart back, and the key help lists m.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relay-sim/relay_sim.hpp"
#include "support/viewer_e2e.hpp"

namespace {

using namespace depthscope::testing;
using depthscope::relay_sim::Endpoint;
using depthscope::relay_sim::RelaySim;

// The captured screen as rows of characters, one element per screen column (the viewer draws
// no wide characters in these panels).
std::vector<std::u32string> screen_cells(const std::string& capture) {
  std::vector<std::u32string> rows;
  std::istringstream in(capture);
  std::string line;
  while (std::getline(in, line)) {
    std::u32string row;
    for (std::size_t i = 0; i < line.size();) {
      const auto b = static_cast<unsigned char>(line[i]);
      const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = n == 1 ? b : b & (0x7F >> n);
      for (std::size_t k = 1; k < n && i + k < line.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
      }
      row.push_back(c);
      i += n;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The inside of the box titled `title` on the screen: rows [top, bottom), columns [left, right).
struct Box {
  std::size_t top = 0, bottom = 0, left = 0, right = 0;
};

std::optional<Box> find_box(const std::vector<std::u32string>& rows, const std::u32string& title) {
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const std::size_t at = rows[y].find(U"┌" + title);
    if (at == std::u32string::npos) continue;
    const std::size_t corner = rows[y].find(U'┐', at);
    if (corner == std::u32string::npos) return std::nullopt;
    for (std::size_t b = y + 1; b < rows.size(); ++b) {
      if (rows[b].size() > at && rows[b][at] == U'└') return Box{y + 1, b, at + 1, corner};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// How many columns of the depth map, counted leftwards from the box's right edge, hold something
// (the newest column sits at the right edge); 0 when the map is not on screen.
std::size_t filled_from_right(const std::string& capture) {
  const auto rows = screen_cells(capture);
  const auto box = find_box(rows, U" Depth map ");
  if (!box) return 0;
  std::size_t filled = 0;
  for (std::size_t x = box->right; x-- > box->left;) {
    bool any = false;
    for (std::size_t y = box->top; y < box->bottom && !any; ++y) {
      any = x < rows[y].size() && rows[y][x] != U' ';
    }
    if (!any) break;
    ++filled;
  }
  return filled;
}

class DepthMapE2E : public ViewerE2ETest {
 protected:
  void SetUp() override { sim_ = std::make_unique<RelaySim>(viewer_relay_options()); }

  std::unique_ptr<RelaySim> sim_;
};

TEST_F(DepthMapE2E, MapTakesTheChartsPlaceAndFillsFromTheRight) {
  // An eight-colour terminal: the map's resting sizes are shade characters, so the text of the
  // screen shows where the map holds something.
  start_viewer("ABAT --chart --remote " + sim_->url(Endpoint::L2) + " --luld-ws-url " +
                   sim_->url(Endpoint::Luld) + " --host 127.0.0.1",
               "-u COLORTERM LANG=C.UTF-8 TERM=xterm");
  ASSERT_TRUE(tmux_.wait_for_text("┌ Price ")) << tmux_.capture();
  ASSERT_TRUE(tmux_.wait_for_text("Updates: ")) << tmux_.capture();

  keys("m");
  ASSERT_TRUE(tmux_.wait_for_text("┌ Depth map ")) << tmux_.capture();
  EXPECT_EQ(tmux_.capture().find("┌ Price "), std::string::npos) << tmux_.capture();
  // The newest columns sit at the right edge; more follow as the session takes them.
  std::size_t first = 0;
  ASSERT_TRUE(tmux_.wait_for([&] { return (first = filled_from_right(tmux_.capture())) > 0; }))
      << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for([&] { return filled_from_right(tmux_.capture()) > first + 2; }))
      << first << " columns at first\n"
      << tmux_.capture();

  keys("m");
  ASSERT_TRUE(tmux_.wait_for_text("┌ Price ")) << tmux_.capture();
  EXPECT_TRUE(tmux_.wait_for_text("Depth map", false)) << tmux_.capture();

  keys("?");
  EXPECT_TRUE(tmux_.wait_for_text("Toggle depth map")) << tmux_.capture();
  keys("Space");  // any key closes the help
  EXPECT_TRUE(tmux_.wait_for_text("Toggle depth map", false)) << tmux_.capture();

  keys("q");
  ASSERT_TRUE(tmux_.wait_for_text("viewer-exit=")) << tmux_.capture();
  EXPECT_NE(tmux_.capture().find("viewer-exit=0"), std::string::npos) << tmux_.capture();
}

}  // namespace
