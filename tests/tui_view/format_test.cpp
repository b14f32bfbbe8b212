#include "tui/view/format.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace depthscope::tui {
namespace {

struct TextCase {
  double value;
  std::string text;
};

TEST(VolumeText, MillionsFixedThousandsAndUnitsShortest) {
  const std::vector<TextCase> cases = {
      {999, "999"},
      {1500, "1.5K"},
      {2000, "2K"},
      {12345, "12.345K"},
      {999999, "999.999K"},
      {1'000'000, "1.0M"},
      {2'000'000, "2.0M"},
      {2'500'000, "2.5M"},
      {123'456'789, "123.5M"},
      {500, "500"},
      {0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {-5, "-5"},
      {1000, "1K"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_text(c.value), c.text) << c.value;
}

TEST(PriceText, FourDecimalsBelowOneElseTwo) {
  const std::vector<TextCase> cases = {
      {0.0123, "0.0123"},  {1.5, "1.50"},   {1.0, "1.00"},
      {0.99999, "1.0000"}, {0.0, "0.0000"}, {-2.0, "-2.0000"},
      {187.456, "187.46"}, {10.0, "10.00"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(price_text(c.value), c.text) << c.value;
}

TEST(SignedFixed, PlusForZeroAndAbove) {
  const std::vector<TextCase> cases = {
      {0.0, "+0.0"},  {-0.0, "+0.0"},  {1.26, "+1.3"},
      {-3.5, "-3.5"}, {-0.04, "-0.0"}, {12.0, "+12.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_fixed(c.value, 1), c.text) << c.value;
  EXPECT_EQ(signed_fixed(0.756, 2), "+0.76");
}

TEST(Align, PadsByCodePointsAndKeepsLongTexts) {
  EXPECT_EQ(align_right("100", 8), "     100");
  EXPECT_EQ(align_left("NSDQ", 4), "NSDQ");
  EXPECT_EQ(align_left("L1", 4), "L1  ");
  EXPECT_EQ(align_left("BATSX", 4), "BATSX");
  EXPECT_EQ(align_right("é", 3), "  é");
}

}  // namespace
}  // namespace depthscope::tui
