// The aggressor of a trade, estimated against our own book as it stands when the trade is
// applied (relay and broker trades carry no aggressor flag).
//
// The quote rule decides first: a trade at or above the best ask was a buyer lifting the
// offer, at or below the best bid a seller hitting the bid. A trade strictly inside the spread
// falls to the tick rule: above the previous trade's price a buy, below it a sell, at the same
// price the previous trade's classification. Prices compare by the book's 4-decimal price key,
// so 1780.01 from two sources is one price.
//
// Edge cases:
// - No book at all (both sides empty): unknown; there is no market to judge against.
// - One side only: the quote rule against that side (at or above a lone ask is a buy, at or
//   below a lone bid a sell); any other price is unknown, since there is no spread for the
//   tick rule to apply inside.
// - Crossed or locked book (best bid >= best ask): the quote rule is meaningless there (a
//   price can be at the ask and at the bid at once), so every trade takes the tick rule.
// - The tick rule with no previous trade: unknown.
// - A price that is not finite: unknown, and it does not become the previous trade.
#pragma once

#include <cstdint>
#include <optional>

namespace depthscope::core {

enum class Aggressor : std::uint8_t { Unknown, Buy, Sell };

// The previous trade the tick rule looks back at.
struct PreviousTrade {
  std::int64_t price_key = 0;
  Aggressor aggressor = Aggressor::Unknown;
};

// Classifies a trade at `price` against the best bid and ask (absent when a side is empty) and
// the previous trade (absent before the first one). Pure.
Aggressor classify_aggressor(double price, std::optional<double> best_bid,
                             std::optional<double> best_ask,
                             std::optional<PreviousTrade> previous) noexcept;

// The classification of one symbol's trade stream: remembers the previous trade's price and
// classification between calls. Not synchronised; one per book, reset with the book.
class AggressorClassifier {
 public:
  Aggressor classify(double price, std::optional<double> best_bid,
                     std::optional<double> best_ask) noexcept;

  // Forgets the previous trade (a new session or symbol).
  void reset() noexcept { previous_.reset(); }

  const std::optional<PreviousTrade>& previous() const noexcept { return previous_; }

 private:
  std::optional<PreviousTrade> previous_;
};

}  // namespace depthscope::core
