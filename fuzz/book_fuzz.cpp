// libFuzzer target for the order book: a stream of depth updates with network-chosen sides,
// operations, positions, prices, sizes and participants is applied in either reading (keyed
// rows, or a broker's positional list, switching between the two), and after each update the
// book is checked against a plain model: a std::map per side for the keyed reading, a
// std::vector per side for the list reading. The display levels (aggregate_into, reusing one
// output vector as the draw step does), the best bid and the spread are checked against a
// direct computation over the same rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/book.hpp"

namespace {

using namespace depthscope;
using book::AggregatedLevel;
using book::BookRow;
using book::L2Book;
using book::Side;
using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

// Aborts, naming the broken property's line, when `ok` is false.
void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "book_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) check_at((ok), __LINE__)

bool same_row(const BookRow& a, const BookRow& b) {
  // Bitwise price comparison: NaN rows must come back as the NaN that went in.
  return a.market_maker == b.market_maker && a.size == b.size &&
         std::bit_cast<std::uint64_t>(a.price) == std::bit_cast<std::uint64_t>(b.price);
}

// price x 10000, half away from zero, saturated; NaN gives 0. Written independently of the
// book's branch-free rounding.
std::int64_t model_key(double price) {
  const double scaled = price * 10000.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(scaled));
}

// The exact sum of the sizes, clamped to the i64 range.
std::int64_t model_total(const std::vector<std::pair<std::string, std::int64_t>>& participants) {
  using Limits = std::numeric_limits<std::int64_t>;
  __int128 exact = 0;
  for (const auto& [name, size] : participants) exact += size;
  if (exact > Limits::max()) return Limits::max();
  if (exact < Limits::min()) return Limits::min();
  return static_cast<std::int64_t>(exact);
}

// The display levels of rows met in the given order.
std::vector<AggregatedLevel> model_levels(const std::vector<const BookRow*>& rows,
                                          std::size_t depth, bool descending) {
  std::map<std::int64_t, AggregatedLevel> by_key;
  for (const BookRow* row : rows) {
    if (row->size == 0) continue;
    auto [it, fresh] = by_key.try_emplace(model_key(row->price));
    if (fresh) it->second.price = row->price;
    it->second.participants.emplace_back(row->market_maker, row->size);
  }
  std::vector<AggregatedLevel> levels;
  for (auto& [key, level] : by_key) levels.push_back(std::move(level));
  if (descending) std::reverse(levels.begin(), levels.end());
  if (levels.size() > depth) levels.resize(depth);
  for (AggregatedLevel& level : levels) {
    level.total_size = model_total(level.participants);
    std::stable_sort(level.participants.begin(), level.participants.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (level.participants.size() > static_cast<std::size_t>(book::kMaxParticipantsPerLevel)) {
      level.participants.resize(static_cast<std::size_t>(book::kMaxParticipantsPerLevel));
    }
  }
  return levels;
}

bool same_levels(const std::vector<AggregatedLevel>& a, const std::vector<AggregatedLevel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i].price) != std::bit_cast<std::uint64_t>(b[i].price) ||
        a[i].total_size != b[i].total_size || a[i].participants != b[i].participants) {
      return false;
    }
  }
  return true;
}

std::optional<double> model_best(const std::vector<const BookRow*>& rows, bool highest) {
  std::optional<double> best;
  for (const BookRow* row : rows) {
    if (row->size == 0 || std::isnan(row->price)) continue;
    if (!best || (highest ? row->price > *best : row->price < *best)) best = row->price;
  }
  return best;
}

bool same_optional(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b) ||
         (std::isnan(*a) && std::isnan(*b));
}

struct Model {
  bool list = false;
  std::map<std::int32_t, BookRow> keyed[2];
  std::vector<BookRow> rows[2];
  std::uint64_t updates = 0;
  std::uint64_t dropped = 0;

  void clear() {
    for (int s = 0; s < 2; ++s) {
      keyed[s].clear();
      rows[s].clear();
    }
  }

  // Applies one update; returns whether it was dropped (its side full).
  bool apply(const DepthUpdate& u, bool as_list) {
    ++updates;
    if (u.operation == DepthOperation::Reset) {
      clear();
      return false;
    }
    if (as_list != list) {
      clear();
      list = as_list;
    }
    const int s = u.side == BookSide::Bid ? 0 : 1;
    const BookRow row{u.market_maker, u.price, u.size};
    if (!list) {
      auto& side = keyed[s];
      if (u.operation == DepthOperation::Delete || u.size == 0) {
        side.erase(u.position);
      } else if (side.size() >= book::kMaxPositionsPerSide && !side.contains(u.position)) {
        ++dropped;
        return true;
      } else {
        side[u.position] = row;
      }
      return false;
    }
    auto& side = rows[s];
    if (u.position < 0) return false;
    const auto p = static_cast<std::size_t>(u.position);
    if (u.operation == DepthOperation::Delete) {
      if (p < side.size()) side.erase(side.begin() + static_cast<std::ptrdiff_t>(p));
    } else if (u.operation == DepthOperation::Update && p < side.size()) {
      side[p] = row;
    } else if (side.size() >= book::kMaxPositionsPerSide) {
      ++dropped;
      return true;
    } else {
      side.insert(side.begin() + static_cast<std::ptrdiff_t>(std::min(p, side.size())), row);
    }
    return false;
  }
};

// The side's rows in its iteration order, after checking them against the model.
std::vector<const BookRow*> check_side(const Model& m, const Side& side, int s) {
  std::vector<const BookRow*> met;
  check(side.is_list() == m.list);
  if (m.list) {
    check(side.size() == m.rows[s].size());
    std::int32_t expect = 0;
    for (const auto& [position, row] : side) {
      check(position == expect);
      check(same_row(row, m.rows[s][static_cast<std::size_t>(expect)]));
      met.push_back(&row);
      ++expect;
    }
    check(static_cast<std::size_t>(expect) == side.size());
  } else {
    check(side.size() == m.keyed[s].size());
    std::size_t seen = 0;
    for (const auto& [position, row] : side) {
      const auto it = m.keyed[s].find(position);
      check(it != m.keyed[s].end());
      check(same_row(row, it->second));
      check(&side.at(position) == &row);
      met.push_back(&row);
      ++seen;
    }
    check(seen == side.size());  // with the size check: every model row, each once
  }
  return met;
}

double pick_price(FuzzedDataProvider& in) {
  static constexpr double kPrices[] = {10.0,
                                       10.00001,
                                       10.00004,
                                       10.00005,
                                       10.00006,
                                       9.99,
                                       0.5,
                                       0.0,
                                       -0.0,
                                       -10.0,
                                       1.1e81,
                                       -1.1e81,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       9.223372036854775e14,
                                       -9.223372036854776e14,
                                       std::numeric_limits<double>::denorm_min()};
  const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
  if (choice < 200) return kPrices[choice % std::size(kPrices)];
  return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

std::int64_t pick_size(FuzzedDataProvider& in) {
  static constexpr std::int64_t kSizes[] = {0,
                                            1,
                                            -1,
                                            100,
                                            300,
                                            500,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
  const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
  if (choice < 200) return kSizes[choice % std::size(kSizes)];
  return in.ConsumeIntegral<std::int64_t>();
}

std::int32_t pick_position(FuzzedDataProvider& in, std::size_t rows) {
  const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
  switch (choice % 4) {
    case 0:
      return choice / 4 % 16;  // the top of the book
    case 1:                    // around the end of the list
      return static_cast<std::int32_t>(rows) - 2 + choice / 4 % 5;
    case 2:
      return in.ConsumeIntegralInRange<std::int32_t>(0, static_cast<std::int32_t>(rows) + 1);
    default:
      return in.ConsumeIntegral<std::int32_t>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  L2Book book("FUZZ");
  Model model;
  std::vector<AggregatedLevel> out[2];  // reused across frames, as the draw step does
  constexpr std::size_t kBurstRowsMax = 1024;
  // Past this many rows the whole book is checked after every 8th update and the last one only
  // (the checks cost far more than the updates).
  constexpr std::size_t kCheckAlwaysRows = 128;
  std::size_t step = 0;
  static const std::string kNames[] = {"", "ARCA", "NSDQ", "EDGX", "A-participant-name-too-long"};

  while (in.remaining_bytes() > 0) {
    const std::uint8_t head = in.ConsumeIntegral<std::uint8_t>();
    const bool as_list = (head & 0x80) != 0;
    DepthUpdate u;
    u.side = (head & 1) != 0 ? BookSide::Ask : BookSide::Bid;
    u.operation = static_cast<DepthOperation>((head >> 1) & 3);
    const int s = u.side == BookSide::Bid ? 0 : 1;
    const std::size_t rows = model.list ? model.rows[s].size() : model.keyed[s].size();
    u.position = pick_position(in, rows);
    u.price = pick_price(in);
    u.size = pick_size(in);
    u.market_maker = kNames[(head >> 3) % std::size(kNames)];
    // A burst repeats the update: long lists cross the chunk boundaries (splits and merges).
    // (Bursts stop at about a thousand rows, which keeps the model's vector inserts cheap; the
    // full-side limit is the unit tests' business.)
    const bool burst = (head & 0x60) == 0x60 && rows < kBurstRowsMax;
    const int repeat = burst ? 1 + in.ConsumeIntegral<std::uint8_t>() * 2 : 1;
    for (int r = 0; r < repeat; ++r) {
      const bool dropped = model.apply(u, as_list);
      const auto result = as_list ? book.apply_list_update(u) : book.apply_update(u);
      const auto want = !dropped             ? book::ApplyResult::Applied
                        : model.dropped == 1 ? book::ApplyResult::FirstDrop
                                             : book::ApplyResult::Dropped;
      check(result == want);
    }
    check(book.update_count() == model.updates);
    check(book.dropped_count() == model.dropped);

    const std::size_t depth = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    const bool small = book.bids().size() + book.asks().size() <= kCheckAlwaysRows;
    if (!small && ++step % 8 != 0 && in.remaining_bytes() > 0) continue;
    const auto bids = check_side(model, book.bids(), 0);
    const auto asks = check_side(model, book.asks(), 1);
    L2Book::aggregate_into(book.bids(), depth, true, out[0]);
    L2Book::aggregate_into(book.asks(), depth, false, out[1]);
    check(same_levels(out[0], model_levels(bids, depth, true)));
    check(same_levels(out[1], model_levels(asks, depth, false)));

    const auto best_bid = model_best(bids, true);
    const auto best_ask = model_best(asks, false);
    check(same_optional(book.best_bid(), best_bid));
    std::optional<double> spread;
    if (best_bid && best_ask) spread = *best_ask - *best_bid;
    check(same_optional(book.spread(), spread));
  }
  return 0;
}
