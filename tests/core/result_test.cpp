#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace depthscope::core {
namespace {

Result<std::string> name_or_failure(bool good) {
  if (!good) return fail("no name");
  return std::string("ABAT");
}

TEST(ResultTest, HoldsTheValueOrTheFailure) {
  const auto good = name_or_failure(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "ABAT");
  const auto bad = name_or_failure(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no name");
  EXPECT_EQ(bad.failure(), Failure{"no name"});
}

// A string value and a Failure carrying a string must not be confused: an empty string is a
// value, not "no error".
TEST(ResultTest, AnEmptyStringIsAValue) {
  const Result<std::string> empty = std::string();
  EXPECT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ResultTest, MovesOutMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  const Result<void> done = ok();
  EXPECT_TRUE(done);
  const Result<void> failed = fail("closed");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "closed");
}

}  // namespace
}  // namespace depthscope::core
