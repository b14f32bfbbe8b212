/*
 * Pins the exact text the view gives to volumes, prices, sizes and signed values, and how texts
 * are padded to a column. The tests run tables of inputs and wanted strings, or a few direct
 * calls, and share no state, so their order does not matter. Extremes, NaN and infinities are
 * included because a number wider than its column would push everything after it out of place.
 */
#include "tui/view/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace depthscope::tui {
namespace {

struct TextCase {
  double value;
  std::string text;
};

// The unit is picked from the value before rounding: 999999 is still below a million, so it reads
// 999.999K. From a million up there is one fixed decimal (123456789 gives 123.5M); below that the
// shortest exact digits are kept, without an exponent even for 1e-5.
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

// The number of decimals is also chosen before rounding, so 0.99999 counts as below one and prints
// 1.0000, not 1.00. The comparison is signed: -2.0 is below one and gets four decimals.
TEST(PriceText, FourDecimalsBelowOneElseTwo) {
  const std::vector<TextCase> cases = {
      {0.0123, "0.0123"},  {1.5, "1.50"},   {1.0, "1.00"},
      {0.99999, "1.0000"}, {0.0, "0.0000"}, {-2.0, "-2.0000"},
      {187.456, "187.46"}, {10.0, "10.00"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(price_text(c.value), c.text) << c.value;
}

// A number keeps its usual text while it fits; past that the most digits of the scientific form
// that fit, then a dash; NaN and infinities are a dash at any width.
TEST(FitNumber, UsualTextThenScientificThenADash) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // Decimals go first. 123456.789 needs nine characters with two decimals, so at width 8 it
  // becomes 123456.8. A minus sign costs a digit: the largest size reads 9.22e+18 but the smallest
  // -9.2e+18.
  const std::vector<Case> cases = {
      {"a price that fits", fit_price(187.456, 8), "187.46"},
      {"a price filling its column", fit_price(12345.67, 8), "12345.67"},
      {"below one, four decimals", fit_price(0.0123, 8), "0.0123"},
      {"one digit too many: a decimal less", fit_price(123456.789, 8), "123456.8"},
      {"three digits too many: no decimals", fit_price(12345678.9, 8), "12345679"},
      {"too wide even without decimals", fit_price(123456789.0, 8), "1.23e+08"},
      {"the bit-flipped price", fit_price(1.1e81, 8), "1.1e+81"},
      {"negative and huge", fit_price(-1.1e81, 8), "-1.1e+81"},
      {"the header's width", fit_price(1.1e81, kFreeNumberWidth), "1.1e+81"},
      {"many digits, more room", fit_price(123456789012.345, kFreeNumberWidth), "123456789012"},
      {"more digits than room", fit_price(1234567890123.4, kFreeNumberWidth), "1.234568e+12"},
      {"no room for one digit", fit_price(1.1e81, 4), "—"},
      {"largest finite", fit_price(std::numeric_limits<double>::max(), 8), "1.8e+308"},
      {"NaN", fit_price(kNaN, 8), "—"},
      {"infinity", fit_price(kInf, kFreeNumberWidth), "—"},
      {"minus infinity", fit_price(-kInf, 8), "—"},
      {"a size that fits", fit_size(12345678, 8), "12345678"},
      {"the largest size", fit_size(kMax, 8), "9.22e+18"},
      {"the smallest size", fit_size(kMin, 8), "-9.2e+18"},
      {"the tape's size column", fit_size(kMax, 7), "9.2e+18"},
      {"a volume that fits", fit_volume(2'500'000, kFreeNumberWidth), "2.5M"},
      {"a huge volume", fit_volume(1e300, kFreeNumberWidth), "1e+300"},
      {"a NaN volume", fit_volume(kNaN, kFreeNumberWidth), "—"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(SignedFixed, PlusForZeroAndAbove) {
  // The sign comes from the value, not the rounded text: -0.0 compares equal to zero and gets a
  // plus, while -0.04 rounds to zero but keeps its minus.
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
  // This letter is two bytes in UTF-8 but one code point, so two blanks are added; counting bytes
  // would add only one.
  EXPECT_EQ(align_right("é", 3), "  é");
}

}  // namespace
}  // namespace depthscope::tui
