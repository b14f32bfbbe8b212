#include "core/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace depthscope::book {

std::int64_t price_key(double price) noexcept {
  using Limits = std::numeric_limits<std::int64_t>;
  const double scaled = std::round(price * 10000.0);  // halves away from zero
  if (std::isnan(scaled)) return 0;
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (scaled >= kTwoPow63) return Limits::max();
  if (scaled < -kTwoPow63) return Limits::min();
  return static_cast<std::int64_t>(scaled);
}

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

void L2Book::apply_update(DepthUpdate update) {
  Side& side = update.side == BookSide::Bid ? bids_ : asks_;
  if (update.operation != DepthOperation::Delete && update.size != 0) {
    // try_emplace keeps the node of an existing row, so replacing a row whose participant
    // text fits the small-string buffer does not allocate.
    auto [it, inserted] = side.try_emplace(update.position);
    BookRow& row = it->second;
    row.market_maker = std::move(update.market_maker);
    row.price = update.price;
    row.size = update.size;
  } else {
    side.erase(update.position);
  }
  ++update_count_;
}

namespace {

// Best price of one side, skipping rows whose price is NaN: such a row carries no price, so it
// cannot be the inside market. A side holding only NaN rows has no best price.
template <typename Better>
std::optional<double> best_price(const Side& side, Better better) {
  std::optional<double> best;
  for (const auto& [position, row] : side) {
    if (std::isnan(row.price)) continue;
    if (!best || better(row.price, *best)) best = row.price;
  }
  return best;
}

// One raw row during aggregation: its level key, the order in which it was met, the row.
struct RowRef {
  std::int64_t key;
  std::uint32_t seen;
  const BookRow* row;
};

}  // namespace

std::optional<double> L2Book::best_bid() const {
  return best_price(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::spread() const {
  const auto bid = best_bid();
  const auto ask = best_price(asks_, [](double a, double b) { return a < b; });
  if (!bid || !ask) return std::nullopt;
  return *ask - *bid;
}

std::vector<AggregatedLevel> L2Book::aggregate(const Side& side, std::size_t depth,
                                               bool descending) {
  std::vector<AggregatedLevel> levels;
  if (depth == 0 || side.empty()) return levels;

  // Per-thread scratch reused across frames: after the first call this allocates nothing.
  thread_local std::vector<RowRef> refs;
  refs.clear();
  refs.reserve(side.size());
  std::uint32_t seen = 0;
  for (const auto& [position, row] : side) refs.push_back({price_key(row.price), seen++, &row});

  // Ordering by (key, seen) is a total order, so the plain sort keeps rows of one level in the
  // order they were met without the temporary buffer of a stable sort. Ordering levels by key
  // is the same as ordering them by price: distinct keys imply distinct prices in the same
  // order. A NaN price has key 0 and therefore groups and sorts like a price of 0.
  std::sort(refs.begin(), refs.end(), [](const RowRef& a, const RowRef& b) {
    return a.key != b.key ? a.key < b.key : a.seen < b.seen;
  });

  // Level boundaries: [begin, end) ranges of equal keys, taken best first.
  std::size_t level_count = 1;
  for (std::size_t i = 1; i < refs.size(); ++i) level_count += refs[i].key != refs[i - 1].key;
  levels.reserve(std::min(depth, level_count));

  auto emit = [&](std::size_t begin, std::size_t end) {
    AggregatedLevel& level = levels.emplace_back();
    level.price = refs[begin].row->price;  // the first row met for this level
    // Largest size first; equal sizes keep the order in which they were met.
    std::sort(refs.begin() + static_cast<std::ptrdiff_t>(begin),
              refs.begin() + static_cast<std::ptrdiff_t>(end),
              [](const RowRef& a, const RowRef& b) {
                return a.row->size != b.row->size ? a.row->size > b.row->size : a.seen < b.seen;
              });
    level.participants.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      level.total_size = core::saturating_add(level.total_size, refs[i].row->size);
      level.participants.emplace_back(refs[i].row->market_maker, refs[i].row->size);
    }
  };

  if (descending) {
    std::size_t end = refs.size();
    while (end > 0 && levels.size() < depth) {
      std::size_t begin = end - 1;
      while (begin > 0 && refs[begin - 1].key == refs[end - 1].key) --begin;
      emit(begin, end);
      end = begin;
    }
  } else {
    std::size_t begin = 0;
    while (begin < refs.size() && levels.size() < depth) {
      std::size_t end = begin + 1;
      while (end < refs.size() && refs[end].key == refs[begin].key) ++end;
      emit(begin, end);
      begin = end;
    }
  }
  return levels;
}

}  // namespace depthscope::book
