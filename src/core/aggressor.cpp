/*
 * Classifies a trade by comparing integer price keys, first with the quotes, then, inside the
 * spread or in a crossed book, with the previous trade. The free function keeps no state. The
 * classifier passes it the remembered trade and then stores the new one, so calls must follow
 * trade order.
 */
#include "core/aggressor.hpp"

#include <cmath>

#include "core/book.hpp"

namespace depthscope::core {
namespace {

// A NaN or infinite quote counts as an empty side.
std::optional<std::int64_t> key_of(std::optional<double> price) noexcept {
  if (!price || !std::isfinite(*price)) return std::nullopt;
  return book::price_key(*price);
}

Aggressor tick_rule(std::int64_t key, const std::optional<PreviousTrade>& previous) noexcept {
  if (!previous) return Aggressor::Unknown;
  if (key > previous->price_key) return Aggressor::Buy;
  if (key < previous->price_key) return Aggressor::Sell;
  return previous->aggressor;
}

}  // namespace

Aggressor classify_aggressor(double price, std::optional<double> best_bid,
                             std::optional<double> best_ask,
                             std::optional<PreviousTrade> previous) noexcept {
  if (!std::isfinite(price)) return Aggressor::Unknown;
  const std::int64_t key = book::price_key(price);
  const std::optional<std::int64_t> bid = key_of(best_bid);
  const std::optional<std::int64_t> ask = key_of(best_ask);
  if (bid && ask) {
    if (*bid >= *ask) return tick_rule(key, previous);  // crossed or locked
    if (key >= *ask) return Aggressor::Buy;
    if (key <= *bid) return Aggressor::Sell;
    return tick_rule(key, previous);
  }
  if (ask && key >= *ask) return Aggressor::Buy;
  if (bid && key <= *bid) return Aggressor::Sell;
  return Aggressor::Unknown;
}

Aggressor AggressorClassifier::classify(double price, std::optional<double> best_bid,
                                        std::optional<double> best_ask) noexcept {
  const Aggressor aggressor = classify_aggressor(price, best_bid, best_ask, previous_);
  // Stored even when Unknown, so the next trade has a price to compare: with bid 10.00 and ask
  // 10.04, a first trade at 10.01 is Unknown and the next at 10.02 is Buy.
  if (std::isfinite(price)) previous_ = PreviousTrade{book::price_key(price), aggressor};
  return aggressor;
}

}  // namespace depthscope::core
