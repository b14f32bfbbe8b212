#include "core/book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

// Forces a lambda to be inlined at each call site.
#define DS_ALWAYS_INLINE __attribute__((always_inline))

namespace depthscope::book {

std::int64_t price_key(double price) noexcept {
  using Limits = std::numeric_limits<std::int64_t>;
  const double scaled = price * 10000.0;
  if (std::isnan(scaled)) return 0;
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (scaled >= kTwoPow63) return Limits::max();
  if (scaled < -kTwoPow63) return Limits::min();
  // Round half away from zero without a libm call (this runs for every row of every frame):
  // truncate, then step away from zero when the exact fractional part is at least one half.
  // Adding one near 2^63 cannot overflow: doubles that large have no fractional part.
  std::int64_t key = static_cast<std::int64_t>(scaled);
  const double fraction = scaled - static_cast<double>(key);
  if (fraction >= 0.5) ++key;
  if (fraction <= -0.5) --key;
  return key;
}

Side::const_iterator Side::find(std::int32_t position) const noexcept {
  if (!list_mode_) {
    const auto it = table_.find(position);
    return it == table_.end()
               ? end()
               : const_iterator(this, static_cast<std::size_t>(it - table_.begin()), 0, 0);
  }
  if (position < 0 || static_cast<std::size_t>(position) >= list_.size()) return end();
  const auto at = list_.locate(static_cast<std::size_t>(position));
  return {this, static_cast<std::size_t>(position), at.chunk, at.index};
}

const BookRow& Side::at(std::int32_t position) const {
  const auto it = find(position);
  if (it == end()) throw std::out_of_range("Side::at: no such position");
  return (*it).second;
}

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

void L2Book::clear() noexcept {
  for (Side* side : {&bids_, &asks_}) {
    side->table_.clear();
    side->list_.clear();
  }
}

void L2Book::use_reading(bool list) noexcept {
  if (bids_.list_mode_ == list) return;
  clear();
  bids_.list_mode_ = asks_.list_mode_ = list;
}

ApplyResult L2Book::apply_update(DepthUpdate update) {
  ++update_count_;
  if (update.operation == DepthOperation::Reset) {
    clear();
    return ApplyResult::Applied;
  }
  use_reading(false);
  Side::Table& side = (update.side == BookSide::Bid ? bids_ : asks_).table_;
  if (update.operation == DepthOperation::Delete || update.size == 0) {
    side.erase(update.position);
    return ApplyResult::Applied;
  }
  // A full side takes no new position (the lookup is paid only then).
  if (side.size() >= kMaxPositionsPerSide && !side.contains(update.position)) {
    return ++dropped_count_ == 1 ? ApplyResult::FirstDrop : ApplyResult::Dropped;
  }
  // try_emplace keeps an existing row in place, so replacing a row whose participant text fits
  // the small-string buffer does not allocate, and neither does a new row while the side is
  // within its capacity.
  auto [it, inserted] = side.try_emplace(update.position);
  BookRow& row = it->second;
  row.market_maker = std::move(update.market_maker);
  row.price = update.price;
  row.size = update.size;
  return ApplyResult::Applied;
}

ApplyResult L2Book::apply_list_update(DepthUpdate update) {
  ++update_count_;
  if (update.operation == DepthOperation::Reset) {
    clear();
    return ApplyResult::Applied;
  }
  use_reading(true);
  Side::List& side = (update.side == BookSide::Bid ? bids_ : asks_).list_;
  if (update.position < 0) return ApplyResult::Applied;
  const auto p = static_cast<std::size_t>(update.position);
  const std::size_t n = side.size();

  const auto store = [&update](BookRow& row) {
    row.market_maker = std::move(update.market_maker);
    row.price = update.price;
    row.size = update.size;
  };

  if (update.operation == DepthOperation::Delete) {
    if (p < n) side.erase(p);
    return ApplyResult::Applied;
  }
  if (update.operation == DepthOperation::Update && p < n) {
    store(side[p]);
    return ApplyResult::Applied;
  }
  // Insert anywhere, or an update past the end: the list grows by one row.
  if (n >= kMaxPositionsPerSide) {
    return ++dropped_count_ == 1 ? ApplyResult::FirstDrop : ApplyResult::Dropped;
  }
  store(side.insert(std::min(p, n)));
  return ApplyResult::Applied;
}

namespace {

// Best price of one side, skipping rows whose price is NaN: such a row carries no price, so it
// cannot be the inside market. A side holding only NaN rows has no best price.
template <typename Better>
std::optional<double> best_price(const Side& side, Better better) {
  std::optional<double> best;
  side.for_each([&](std::int32_t, const BookRow& row) {
    if (std::isnan(row.price) || row.size == 0) return;
    if (!best || better(row.price, *best)) best = row.price;
  });
  return best;
}

// One raw row during aggregation, with the order in which it was met.
struct RowRef {
  const BookRow* row;
  std::uint32_t seen;
};

// One price level during aggregation: its key and its rows' range in the grouped rows.
struct LevelRef {
  std::int64_t key;
  std::uint32_t begin;
  std::uint32_t end;
};

// Per-thread scratch reused across frames: after the first calls aggregation allocates only
// its result.
struct Scratch {
  std::vector<std::uint32_t> slots;  // hash table of level index + 1; 0 is empty
  std::vector<LevelRef> levels;
  std::vector<std::uint32_t> level_of;  // per row in met order
  std::vector<RowRef> grouped;          // rows grouped by level, met order within a level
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
  aggregate_into(side, depth, descending, levels);
  return levels;
}

void L2Book::aggregate_into(const Side& side, std::size_t depth, bool descending,
                            std::vector<AggregatedLevel>& levels) {
  if (depth == 0 || side.empty()) {
    levels.clear();
    return;
  }

  // Group the rows by price key in one pass over a small open-addressing table, count each
  // level's rows, then place the rows level by level keeping the order they were met in.
  thread_local Scratch scratch;
  Scratch& sc = scratch;
  const std::size_t rows = side.size();
  const std::size_t capacity = std::bit_ceil(rows * 2);
  const std::size_t mask = capacity - 1;
  const int shift = 64 - std::countr_zero(capacity);
  sc.slots.assign(capacity, 0);
  sc.levels.clear();
  sc.level_of.clear();
  // (Both passes are inlined into each of for_each's two loops: a call per row would cost more
  // than the row's work.)
  side.for_each([&sc, shift, mask](std::int32_t, const BookRow& row) DS_ALWAYS_INLINE {
    if (row.size == 0) return;  // a list-mode placeholder: no liquidity to show
    const std::int64_t key = price_key(row.price);
    // Fibonacci hashing: the top bits of key * 2^64/phi spread nearby keys apart (capacity is
    // at least 2, so the shift is at most 63).
    std::size_t h = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift);
    while (sc.slots[h] != 0 && sc.levels[sc.slots[h] - 1].key != key) h = (h + 1) & mask;
    if (sc.slots[h] == 0) {
      sc.levels.push_back({key, 0, 0});
      sc.slots[h] = static_cast<std::uint32_t>(sc.levels.size());
    }
    const std::uint32_t level = sc.slots[h] - 1;
    ++sc.levels[level].end;  // counts rows for now
    sc.level_of.push_back(level);
  });
  std::uint32_t offset = 0;
  for (LevelRef& level : sc.levels) {
    const std::uint32_t count = level.end;
    level.begin = level.end = offset;  // `end` becomes the fill cursor
    offset += count;
  }
  sc.grouped.resize(rows);
  std::uint32_t seen = 0;
  side.for_each([&sc, &seen](std::int32_t, const BookRow& row) DS_ALWAYS_INLINE {
    if (row.size == 0) return;
    LevelRef& level = sc.levels[sc.level_of[seen]];
    sc.grouped[level.end++] = {&row, seen};
    ++seen;
  });

  // Only the best `depth` levels are sorted. Ordering levels by key is the same as ordering
  // them by price: distinct keys imply distinct prices in the same order. A NaN price has key 0
  // and therefore groups and sorts like a price of 0.
  const std::size_t take = std::min(depth, sc.levels.size());
  const auto by_key = [descending](const LevelRef& a, const LevelRef& b) {
    return descending ? a.key > b.key : a.key < b.key;
  };
  std::partial_sort(sc.levels.begin(), sc.levels.begin() + static_cast<std::ptrdiff_t>(take),
                    sc.levels.end(), by_key);

  levels.resize(take);
  for (std::size_t l = 0; l < take; ++l) {
    const auto begin = sc.grouped.begin() + sc.levels[l].begin;
    const auto end = sc.grouped.begin() + sc.levels[l].end;
    AggregatedLevel& level = levels[l];
    level.total_size = 0;
    level.participants.clear();
    level.price = begin->row->price;  // the first row met for this level
    // Largest size first; equal sizes keep the order in which they were met. Only the
    // participants that are kept need sorting.
    const auto by_size = [](const RowRef& a, const RowRef& b) {
      return a.row->size != b.row->size ? a.row->size > b.row->size : a.seen < b.seen;
    };
    const auto kept = std::min<std::ptrdiff_t>(end - begin, kMaxParticipantsPerLevel);
    if (kept < end - begin) {
      std::partial_sort(begin, begin + kept, end, by_size);
    } else if (end - begin > 1) {
      std::sort(begin, end, by_size);
    }
    // The exact sum, saturated once at the end: a running saturating sum would depend on the
    // order of the rows when large sizes of both signs meet (no overflow: at most 2^16 rows of
    // at most 2^63 each).
    __int128 total = 0;
    for (auto it = begin; it != end; ++it) total += it->row->size;
    level.total_size = total > std::numeric_limits<std::int64_t>::max()
                           ? std::numeric_limits<std::int64_t>::max()
                       : total < std::numeric_limits<std::int64_t>::min()
                           ? std::numeric_limits<std::int64_t>::min()
                           : static_cast<std::int64_t>(total);
    level.participants.reserve(static_cast<std::size_t>(kept));
    for (auto it = begin; it != begin + kept; ++it) {
      level.participants.emplace_back(it->row->market_maker, it->row->size);
    }
  }
}

}  // namespace depthscope::book
