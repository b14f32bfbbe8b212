/*
 * Pins how raw codes, text and doubles become operations, sides and sizes, and how 64-bit sums
 * clamp; odd input must give a fallback or a limit, not an error.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace depthscope::core {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Codes outside 0 to 2 fall back to Update, whether negative or huge.
TEST(Records, OperationFromCode) {
  const struct {
    std::int64_t code;
    DepthOperation want;
  } cases[] = {{0, DepthOperation::Insert},  {1, DepthOperation::Update},
               {2, DepthOperation::Delete},  {5, DepthOperation::Update},
               {-1, DepthOperation::Update}, {kMax, DepthOperation::Update}};
  for (const auto& c : cases) EXPECT_EQ(operation_from_code(c.code), c.want) << c.code;
}

TEST(Records, SideFromTwsAndText) {
  EXPECT_EQ(side_from_tws(0), BookSide::Ask);
  EXPECT_EQ(side_from_tws(1), BookSide::Bid);
  EXPECT_EQ(side_from_tws(7), BookSide::Ask);
  EXPECT_EQ(side_from_tws(-1), BookSide::Ask);

  EXPECT_EQ(side_from_text("bid"), BookSide::Bid);
  // The match is exact: a change of case, a trailing space or an extra letter gives ask.
  for (const char* other : {"BID", "Bid", "ask", "", "bid ", "bids"}) {
    EXPECT_EQ(side_from_text(other), BookSide::Ask) << '"' << other << '"';
  }
}

// Fractions are cut toward zero, so -3.7 gives -3. Range must be checked before the cast, because
// converting NaN or an out-of-range double to an integer is undefined behaviour.
TEST(Records, SizeFromDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::int64_t want;
  } cases[] = {
      {12.9, 12},
      {-3.7, -3},
      {0.0, 0},
      {-0.5, 0},
      {1e30, kMax},
      {-1e30, kMin},
      {inf, kMax},
      {-inf, kMin},
      {std::nan(""), 0},
      // The largest double below 2^63 still fits; 2^63 itself does not.
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(size_from_double(c.in), c.want) << c.in;
}

// Operands of opposite sign cannot overflow, so kMax + kMin is exactly -1 and is not clamped.
TEST(Records, SaturatingAdd) {
  const struct {
    std::int64_t a, b, want;
  } cases[] = {
      {1, 2, 3},          {-5, 3, -2},         {kMax, 1, kMax},
      {kMax, kMax, kMax}, {kMin, -1, kMin},    {kMin, kMin, kMin},
      {kMax, kMin, -1},   {kMax - 1, 1, kMax}, {kMin + 1, -1, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace depthscope::core
