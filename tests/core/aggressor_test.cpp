/*
 * Checks how a trade is labelled buy, sell or unknown from its price, the current quotes and the
 * trade before it. A table drives the stateless function, passing the previous trade in by hand; a
 * second test drives the stateful classifier, where each call's result feeds the next, so its
 * calls must stay in order. At or beyond a quote the quote decides; strictly between two quotes
 * the tick against the previous trade does.
 */
#include "core/aggressor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace depthscope::core::aggressor_tests {
namespace {

constexpr auto kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kInf = std::numeric_limits<double>::infinity();

// An empty quote means that side of the book has no price, and an empty previous means no trade
// came before.
struct ClassifyCase {
  const char* label;
  double price;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<PreviousTrade> previous;
  Aggressor expected;
};

// The key is the price times 10000, so 100050 stands for 10.005.
constexpr PreviousTrade prev(std::int64_t key, Aggressor a) { return {key, a}; }

TEST(ClassifyAggressor, Table) {
  using enum Aggressor;
  // Trades at 10.01 between 10.00 and 10.02 have key 100100: a previous key of 100050 makes an up
  // tick and a buy, 100150 a down tick and a sell. With one side missing the tick rule is not
  // used, so 10.01 under a lone ask stays unknown even after a trade at 100000.
  const std::vector<ClassifyCase> cases = {
      {"at the ask", 10.02, 10.00, 10.02, std::nullopt, Buy},
      {"above the ask", 10.05, 10.00, 10.02, prev(100600, Sell), Buy},
      {"at the bid", 10.00, 10.00, 10.02, std::nullopt, Sell},
      {"below the bid", 9.95, 10.00, 10.02, prev(99000, Buy), Sell},
      {"inside, up tick", 10.01, 10.00, 10.02, prev(100050, Sell), Buy},
      {"inside, down tick", 10.01, 10.00, 10.02, prev(100150, Buy), Sell},
      {"inside, equal keeps a buy", 10.01, 10.00, 10.02, prev(100100, Buy), Buy},
      {"inside, equal keeps a sell", 10.01, 10.00, 10.02, prev(100100, Sell), Sell},
      {"inside, equal keeps unknown", 10.01, 10.00, 10.02, prev(100100, Unknown), Unknown},
      {"inside, first trade", 10.01, 10.00, 10.02, std::nullopt, Unknown},
      {"empty book", 10.01, std::nullopt, std::nullopt, prev(100000, Buy), Unknown},
      {"empty book, first trade", 10.01, std::nullopt, std::nullopt, std::nullopt, Unknown},
      {"asks only, at the ask", 10.02, std::nullopt, 10.02, std::nullopt, Buy},
      {"asks only, below the ask", 10.01, std::nullopt, 10.02, prev(100000, Sell), Unknown},
      {"bids only, at the bid", 10.00, 10.00, std::nullopt, std::nullopt, Sell},
      {"bids only, above the bid", 10.01, 10.00, std::nullopt, prev(100000, Sell), Unknown},
      // A crossed or locked book takes the tick rule for every price, even at a quote.
      {"locked, up tick", 10.00, 10.00, 10.00, prev(99900, Sell), Buy},
      {"locked, down tick", 10.00, 10.00, 10.00, prev(100100, Buy), Sell},
      {"locked, first trade", 10.00, 10.00, 10.00, std::nullopt, Unknown},
      {"crossed, at the bid, up tick", 10.02, 10.02, 10.00, prev(100000, Sell), Buy},
      {"crossed, at the ask, down tick", 10.00, 10.02, 10.00, prev(100200, Buy), Sell},
      {"crossed, equal", 10.01, 10.02, 10.00, prev(100100, Sell), Sell},
      // Prices compare by the 4-decimal key: float noise is not a tick.
      {"ask from another source", 1780.01, 1780.00, 1780.0100000001, std::nullopt, Buy},
      {"bid from arithmetic", 0.1 + 0.2, 0.3, 0.31, std::nullopt, Sell},
      {"equal after noise", 1780.0099999999, 1780.00, 1780.02, prev(17800100, Buy), Buy},
      {"non-finite price", kNaN, 10.00, 10.02, prev(100100, Buy), Unknown},
      {"infinite price", kInf, 10.00, 10.02, std::nullopt, Unknown},
      {"non-finite ask is no ask", 10.01, 10.00, kNaN, prev(100000, Buy), Unknown},
  };
  for (const auto& c : cases) {
    // The label identifies the failing row, and the loop goes on to the remaining ones.
    EXPECT_EQ(classify_aggressor(c.price, c.bid, c.ask, c.previous), c.expected) << c.label;
  }
}

TEST(AggressorClassifier, CarriesThePreviousTradeAndForgetsItOnReset) {
  using enum Aggressor;
  AggressorClassifier c;
  const std::optional<double> bid = 10.00;
  const std::optional<double> ask = 10.04;
  // Inside the spread: the first trade has nothing to tick against.
  EXPECT_EQ(c.classify(10.02, bid, ask), Unknown);
  // Key 100300 is above the stored 100200, so the tick gives a buy even though the earlier trade
  // was unknown.
  EXPECT_EQ(c.classify(10.03, bid, ask), Buy);
  EXPECT_EQ(c.classify(10.03, bid, ask), Buy);  // equal: the previous classification
  // A quote-rule sell becomes the previous classification for an equal-price trade inside.
  EXPECT_EQ(c.classify(10.01, 10.01, 10.04), Sell);
  EXPECT_EQ(c.classify(10.01, bid, ask), Sell);
  // A higher price overrides the carried sell.
  EXPECT_EQ(c.classify(10.02, bid, ask), Buy);
  // A non-finite price is unknown and leaves the previous trade as it was.
  EXPECT_EQ(c.classify(kNaN, bid, ask), Unknown);
  // Stops the test here if nothing is stored, since the next line dereferences the optional.
  ASSERT_TRUE(c.previous());
  EXPECT_EQ(c.previous()->price_key, 100200);
  // Equal to the stored key, so this buy can only come from the side kept across the NaN call.
  EXPECT_EQ(c.classify(10.02, bid, ask), Buy);
  c.reset();
  // The same price was a buy just before the reset; with no previous trade it has no tick.
  EXPECT_EQ(c.classify(10.02, bid, ask), Unknown);
}

}  // namespace
}  // namespace depthscope::core::aggressor_tests
