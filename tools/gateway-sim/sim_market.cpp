#include "sim_market.hpp"

#include <algorithm>
#include <cmath>

namespace depthscope::gateway_sim {

std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t Rng::between(std::int64_t lo, std::int64_t hi) {
  const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
  return lo + static_cast<std::int64_t>(next() % span);
}

std::uint64_t symbol_hash(std::string_view symbol) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : symbol) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::int64_t mid_cents(std::string_view symbol) {
  return 500 + static_cast<std::int64_t>(symbol_hash(symbol) % 30000);
}

void apply_depth(DepthBook& book, const DepthOp& op) {
  auto& rows = op.side == 1 ? book.bids : book.asks;
  if (op.position < 0) return;
  const auto pos = static_cast<std::size_t>(op.position);
  switch (op.operation) {
    case 0:
      if (pos <= rows.size()) rows.insert(rows.begin() + op.position, op.row);
      break;
    case 1:
      if (pos < rows.size()) rows[pos] = op.row;
      break;
    case 2:
      if (pos < rows.size()) rows.erase(rows.begin() + op.position);
      break;
    default:
      break;
  }
}

DepthMarket::DepthMarket(Config config)
    : config_(std::move(config)),
      rng_(config_.seed * 0x2545f4914f6cdd1dULL ^ symbol_hash(config_.symbol)),
      mid_(mid_cents(config_.symbol)) {
  config_.levels = std::clamp(config_.levels, 0, 1000);
}

double DepthMarket::make_size() {
  const double whole = static_cast<double>(rng_.between(1, 40) * 100);
  if (config_.fractional && rng_.chance(25)) {
    return whole + static_cast<double>(rng_.between(1, 9)) / 10.0;
  }
  return whole;
}

DepthRow DepthMarket::make_row(std::int64_t cents) {
  DepthRow row;
  row.price = static_cast<double>(cents) / 100.0;
  row.size = make_size();
  if (config_.market_makers) {
    row.market_maker = std::string(
        kMarketMakers[static_cast<std::size_t>(rng_.between(0, kMarketMakers.size() - 1))]);
  }
  return row;
}

void DepthMarket::emit(std::vector<DepthOp>& out, DepthOp op) {
  if (op.operation == 2) {
    // A delete names the row it removes, as the gateway's do.
    const auto& rows = op.side == 1 ? book_.bids : book_.asks;
    if (op.position >= 0 && static_cast<std::size_t>(op.position) < rows.size()) {
      op.row = rows[static_cast<std::size_t>(op.position)];
    }
  }
  apply_depth(book_, op);
  out.push_back(std::move(op));
}

std::vector<DepthOp> DepthMarket::fill() {
  if (config_.live) return live_fill();
  std::vector<DepthOp> out;
  std::int64_t bid = mid_ - rng_.between(1, 3);
  for (int i = 0; i < config_.levels; ++i) {
    emit(out, DepthOp{i, 0, 1, make_row(std::max<std::int64_t>(bid, 1))});
    bid -= rng_.between(1, 3);
  }
  std::int64_t ask = mid_ + rng_.between(1, 3);
  for (int i = 0; i < config_.levels; ++i) {
    emit(out, DepthOp{i, 0, 0, make_row(ask)});
    ask += rng_.between(1, 3);
  }
  return out;
}

namespace {
std::int64_t cents_of(const DepthRow& row) { return std::llround(row.price * 100.0); }
constexpr double kWallSize = 10000;  // the live market's regular rows stay below this size
}  // namespace

bool DepthMarket::bounds(int side, int pos, bool inserting, std::int64_t& lo,
                         std::int64_t& hi) const {
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  const auto n = static_cast<int>(rows.size());
  // Neighbours of the new row: the row before it and the row it lands in front of (inserting)
  // or the row after the one it replaces.
  const int before = pos - 1;
  const int after = inserting ? pos : pos + 1;
  if (side == 1) {  // bids, descending; never at or above the best ask
    const std::int64_t best_ask = book_.asks.empty() ? mid_ + 50 : cents_of(book_.asks.front());
    hi = before >= 0 ? cents_of(rows[static_cast<std::size_t>(before)]) : best_ask - 1;
    lo = after < n ? cents_of(rows[static_cast<std::size_t>(after)]) : hi - 5;
    lo = std::max<std::int64_t>(lo, 1);
  } else {  // asks, ascending; never at or below the best bid
    const std::int64_t best_bid = book_.bids.empty() ? mid_ - 50 : cents_of(book_.bids.front());
    lo = before >= 0 ? cents_of(rows[static_cast<std::size_t>(before)]) : best_bid + 1;
    hi = after < n ? cents_of(rows[static_cast<std::size_t>(after)]) : lo + 5;
  }
  return lo <= hi;
}

void DepthMarket::step(std::vector<DepthOp>& out) {
  const int levels = config_.levels;
  if (levels == 0) return;
  if (config_.live) {
    // A step whose event changes nothing (a cancel that spares a wall) is followed by another.
    const std::size_t before = out.size();
    for (int i = 0; i < 16 && out.size() == before; ++i) live_step(out);
    if (out.size() == before && !book_.bids.empty()) {
      // Still nothing: the last bid row gets a new size (a wall keeps its size class).
      DepthRow row = book_.bids.back();
      row.size = row.size >= kWallSize ? row.size + 100 : regular_size();
      emit(out, DepthOp{static_cast<int>(book_.bids.size()) - 1, 1, 1, std::move(row)});
    }
    return;
  }
  const int side = static_cast<int>(rng_.between(0, 1));
  auto& rows = side == 1 ? book_.bids : book_.asks;
  const auto n = static_cast<int>(rows.size());
  const int roll = static_cast<int>(rng_.between(0, 99));
  std::int64_t lo = 0;
  std::int64_t hi = 0;

  if (n == 0) {  // an emptied side comes back with an insert at the top
    if (bounds(side, 0, true, lo, hi))
      emit(out, DepthOp{0, 0, side, make_row(rng_.between(lo, hi))});
    return;
  }

  if (config_.stable) {
    if (roll < 15 && n > 1) {
      emit(out, DepthOp{n - 1, 2, side, {}});
      return;
    }
    if (roll < 30 && n < levels && bounds(side, n, true, lo, hi)) {
      emit(out, DepthOp{n, 0, side, make_row(rng_.between(lo, hi))});
      return;
    }
  } else {
    if (roll < 25 && n > 1) {
      emit(out, DepthOp{static_cast<int>(rng_.between(0, n - 1)), 2, side, {}});
      return;
    }
    if (roll < 50) {
      int pos = static_cast<int>(rng_.between(0, std::min(n, levels - 1)));
      if (n >= levels) {
        // The side is full: its last row goes first, so that it never exceeds `levels` rows.
        emit(out, DepthOp{n - 1, 2, side, {}});
        pos = std::min(pos, n - 1);
      }
      if (bounds(side, pos, true, lo, hi)) {
        emit(out, DepthOp{pos, 0, side, make_row(rng_.between(lo, hi))});
        return;
      }
      // No room between the neighbours: an update instead (the delete above stays valid).
      if (rows.empty()) return;
    }
  }

  // Update of an existing row: a new size, sometimes a new price between its neighbours.
  const auto m = static_cast<int>(rows.size());
  const int pos = static_cast<int>(rng_.between(0, m - 1));
  DepthRow row = rows[static_cast<std::size_t>(pos)];
  row.size = make_size();
  if (rng_.chance(30) && bounds(side, pos, false, lo, hi)) {
    row.price = static_cast<double>(rng_.between(lo, hi)) / 100.0;
  }
  if (config_.market_makers && rng_.chance(20)) {
    row.market_maker = std::string(
        kMarketMakers[static_cast<std::size_t>(rng_.between(0, kMarketMakers.size() - 1))]);
  }
  emit(out, DepthOp{pos, 1, side, std::move(row)});
}

// ---------------------------------------------------------------------------------------------
// The live market. Each side is kept full (`levels` rows): a row that goes is followed by a new
// one at the back, a new row inside a full side pushes the last one out.

double DepthMarket::regular_size() {
  if (rng_.chance(15)) return static_cast<double>(rng_.between(5, 64) * 100);
  return static_cast<double>(rng_.between(1, 8) * 100);
}

double DepthMarket::aggressive_size() {
  // Odd lots, many round lots and now and then a block: a Pareto tail capped at 60,000.
  if (rng_.chance(12)) return static_cast<double>(rng_.between(1, 99));
  const double u = static_cast<double>(rng_.next() >> 11) * 0x1.0p-53;
  const double shares = std::min(100.0 / std::pow(1.0 - u, 1.0 / 1.15), 60000.0);
  return std::max(std::floor(shares / 100.0), 1.0) * 100.0;
}

std::size_t DepthMarket::maker_of(const DepthRow& row) const {
  for (std::size_t i = 0; i < kMarketMakers.size(); ++i) {
    if (row.market_maker == kMarketMakers[i]) return i;
  }
  return 0;
}

std::vector<DepthOp> DepthMarket::live_fill() {
  std::vector<DepthOp> out;
  for (int side = 1; side >= 0; --side) {  // bids, then asks
    for (int i = 0; i < config_.levels; ++i) {
      const std::int64_t level = i / 2;  // two rows a level near the touch
      const std::int64_t cents = side == 1 ? mid_ - 1 - level : mid_ + level;
      DepthRow row = make_row(std::max<std::int64_t>(cents, 1));
      row.size = regular_size();
      emit(out, DepthOp{i, 0, side, std::move(row)});
    }
  }
  fair_ = -0.5;
  return out;
}

void DepthMarket::live_regimes() {
  const int roll = static_cast<int>(rng_.between(0, 9999));
  if (vol_ == 0 && roll < 25) vol_ = 1;
  else if (vol_ == 1 && roll < 8) vol_ = 2;
  else if (vol_ == 1 && roll < 18) vol_ = 0;
  else if (vol_ == 2 && roll < 60) vol_ = 1;
  const int spread_roll = static_cast<int>(rng_.between(0, 9999));
  if (wide_) {
    if (spread_roll < 80) wide_ = false;
  } else if (spread_roll < (vol_ == 2 ? 40 : 6)) {
    wide_ = true;
  }
  // A random walk with a weak pull back to the opening price, bounded to a few percent.
  static constexpr double kStep[] = {0.15, 0.6, 1.8};
  const double u = static_cast<double>(rng_.between(0, 1 << 20)) / static_cast<double>(1 << 20);
  const double v = static_cast<double>(rng_.between(0, 1 << 20)) / static_cast<double>(1 << 20);
  fair_ += kStep[vol_] * (u + v - 1.0);
  fair_ -= fair_ * 2e-4;
  const double bound = std::max(12.0, static_cast<double>(mid_) * 0.03);
  fair_ = std::clamp(fair_, -bound, bound);
}

std::optional<int> DepthMarket::find_row(int side, std::int64_t cents, bool wall) const {
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (cents_of(rows[i]) != cents) continue;
    if (wall ? rows[i].size >= kWallSize
             : (rows[i].size < kWallSize && maker_of(rows[i]) == ice_maker_)) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool DepthMarket::live_insert(std::vector<DepthOp>& out, int side, std::int64_t cents,
                              double size, std::size_t maker) {
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  const auto& other = side == 1 ? book_.asks : book_.bids;
  if (cents < 1) return false;
  if (!other.empty() && (side == 1 ? cents >= cents_of(other.front())
                                   : cents <= cents_of(other.front()))) {
    return false;  // never at or through the other side
  }
  // Behind the rows at the same price: they came first.
  int pos = 0;
  const auto n = static_cast<int>(rows.size());
  while (pos < n && (side == 1 ? cents_of(rows[static_cast<std::size_t>(pos)]) >= cents
                               : cents_of(rows[static_cast<std::size_t>(pos)]) <= cents)) {
    ++pos;
  }
  if (pos >= config_.levels) return false;
  if (n >= config_.levels) emit(out, DepthOp{n - 1, 2, side, {}});
  DepthRow row;
  row.price = static_cast<double>(cents) / 100.0;
  row.size = size;
  if (config_.market_makers) row.market_maker = std::string(kMarketMakers[maker]);
  emit(out, DepthOp{pos, 0, side, std::move(row)});
  return true;
}

void DepthMarket::live_delete(std::vector<DepthOp>& out, int side, int pos) {
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  const std::int64_t cents = cents_of(rows[static_cast<std::size_t>(pos)]);
  const bool wall = rows[static_cast<std::size_t>(pos)].size >= kWallSize;
  emit(out, DepthOp{pos, 2, side, {}});
  if (wall && side == wall_side_ && cents == wall_cents_) wall_side_ = -1;
  if (side == ice_side_ && cents == ice_cents_ && !find_row(side, cents, false)) ice_side_ = -1;
  live_refill_behind(out, side);
}

void DepthMarket::live_refill_behind(std::vector<DepthOp>& out, int side) {
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  const auto maker = static_cast<std::size_t>(rng_.between(0, kMarketMakers.size() - 1));
  std::int64_t cents = 0;
  const auto& other = side == 1 ? book_.asks : book_.bids;
  if (rows.empty() && !other.empty()) {
    cents = cents_of(other.front()) + (side == 1 ? -1 : 1);
  } else if (rows.empty()) {
    const auto f = static_cast<std::int64_t>(std::floor(fair_)) + mid_;
    cents = side == 1 ? f - 1 : f + 1;
  } else {
    cents = cents_of(rows.back()) + (side == 1 ? -rng_.between(0, 2) : rng_.between(0, 2));
  }
  live_insert(out, side, cents, regular_size(), maker);
}

void DepthMarket::live_aggress(std::vector<DepthOp>& out, bool buy) {
  const int side = buy ? 0 : 1;  // the side it consumes
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  double left = aggressive_size();
  std::optional<std::int64_t> first;
  for (int fills = 0; left > 0 && fills < 16 && !rows.empty(); ++fills) {
    DepthRow row = rows.front();
    const std::int64_t cents = cents_of(row);
    if (!first) first = cents;
    if (std::llabs(cents - *first) >= 4) break;  // at most four price levels
    const double fill = std::min(left, row.size);
    prints_.push_back(Print{cents, fill, maker_of(row) % kTradeExchanges.size()});
    left -= fill;
    row.size -= fill;
    if (row.size > 0) {
      emit(out, DepthOp{0, 1, side, std::move(row)});
    } else if (side == ice_side_ && cents == ice_cents_ && ice_refills_ > 0 &&
               maker_of(row) == ice_maker_) {
      // The iceberg shows again at its price.
      --ice_refills_;
      row.size = ice_show_;
      emit(out, DepthOp{0, 1, side, std::move(row)});
    } else {
      live_delete(out, side, 0);
    }
  }
}

void DepthMarket::live_cancel(std::vector<DepthOp>& out) {
  const int side = static_cast<int>(rng_.between(0, 1));
  const auto& rows = side == 1 ? book_.bids : book_.asks;
  const auto n = static_cast<int>(rows.size());
  if (n == 0) return;
  // A stale touch on the wrong side of the fair value goes first, in a wide spell the touch,
  // otherwise the farther of two random rows (never a wall or the iceberg).
  const double touch = static_cast<double>(cents_of(rows.front()) - mid_);
  const bool stale = side == 1 ? touch > fair_ + 0.5 : touch < fair_ - 0.5;
  int pos = -1;
  if (stale || (wide_ && rng_.chance(60))) {
    pos = 0;
  } else {
    const int a = static_cast<int>(rng_.between(0, n - 1));
    const int b = static_cast<int>(rng_.between(0, n - 1));
    pos = std::max(a, b);
  }
  const DepthRow& row = rows[static_cast<std::size_t>(pos)];
  if (row.size >= kWallSize) return;
  if (side == ice_side_ && cents_of(row) == ice_cents_ && maker_of(row) == ice_maker_) return;
  live_delete(out, side, pos);
}

void DepthMarket::live_step(std::vector<DepthOp>& out) {
  const std::size_t before = out.size();
  ++steps_;
  live_regimes();
  // Walls are pulled when their time is up; an iceberg left behind by the price is pulled.
  if (wall_side_ >= 0 && steps_ >= wall_until_) {
    if (const auto pos = find_row(wall_side_, wall_cents_, true)) {
      live_delete(out, wall_side_, *pos);
    }
    wall_side_ = -1;
  }
  if (ice_side_ >= 0) {
    const auto& rows = ice_side_ == 1 ? book_.bids : book_.asks;
    const auto pos = find_row(ice_side_, ice_cents_, false);
    if (!pos || rows.empty() || std::llabs(cents_of(rows.front()) - ice_cents_) > 6) {
      if (pos) live_delete(out, ice_side_, *pos);
      ice_side_ = -1;
    }
  }
  if (out.size() > before) return;
  for (int side = 0; side <= 1; ++side) {
    const auto& rows = side == 1 ? book_.bids : book_.asks;
    if (static_cast<int>(rows.size()) < config_.levels) {
      live_refill_behind(out, side);
      if (out.size() > before) return;
    }
  }
  const std::int64_t bid = book_.bids.empty() ? mid_ - 1 : cents_of(book_.bids.front());
  const std::int64_t ask = book_.asks.empty() ? mid_ + 1 : cents_of(book_.asks.front());
  const double gap = fair_ - (static_cast<double>(bid + ask) / 2.0 - static_cast<double>(mid_));
  static constexpr int kAggress[] = {50, 100, 180};  // per thousand
  const int aggress = kAggress[vol_] + static_cast<int>(std::min(250.0, 60.0 * std::fabs(gap)));
  const int roll = static_cast<int>(rng_.between(0, 999));
  const auto maker = static_cast<std::size_t>(rng_.between(0, kMarketMakers.size() - 1));
  if (roll < aggress) {
    // Aggressors keep their direction for a while and lean towards the fair value.
    const int lean = static_cast<int>(std::clamp(50.0 + 20.0 * gap, 10.0, 90.0));
    const bool buy = rng_.chance(60) ? last_buy_ : rng_.chance(lean);
    last_buy_ = buy;
    live_aggress(out, buy);
  } else if (roll < aggress + 3) {
    // A wall a few rows behind the touch, for a while.
    const int side = static_cast<int>(rng_.between(0, 1));
    if (wall_side_ < 0) {
      const std::int64_t behind = rng_.between(2, 5);
      const std::int64_t cents = side == 1 ? bid - behind : ask + behind;
      if (live_insert(out, side, cents, static_cast<double>(rng_.between(150, 600) * 100),
                      maker)) {
        wall_side_ = side;
        wall_cents_ = cents;
        wall_until_ = steps_ + static_cast<std::uint64_t>(rng_.between(300, 2000));
      }
    }
  } else if (roll < aggress + 5) {
    // An iceberg joins the touch and shows its small size again each time it is filled.
    const int side = static_cast<int>(rng_.between(0, 1));
    if (ice_side_ < 0) {
      ice_show_ = static_cast<double>(rng_.between(2, 5) * 100);
      const std::int64_t cents = side == 1 ? bid : ask;
      if (!find_row(side, cents, false) && live_insert(out, side, cents, ice_show_, maker)) {
        ice_side_ = side;
        ice_cents_ = cents;
        ice_maker_ = maker;
        ice_refills_ = static_cast<int>(rng_.between(10, 40));
      }
    }
  } else if (roll < 550) {
    // Makers quote around the fair value; in a wide spell they stand further off.
    const int side = static_cast<int>(rng_.between(0, 1));
    const double half = wide_ ? static_cast<double>(rng_.between(2, 6)) : 0.5;
    std::int64_t offset = 0;
    while (offset < 8 && rng_.chance(38)) ++offset;
    std::int64_t cents = side == 1
                             ? mid_ + static_cast<std::int64_t>(std::floor(fair_ - half)) - offset
                             : mid_ + static_cast<std::int64_t>(std::ceil(fair_ + half)) + offset;
    // Priced at or through the other side: it rests one cent inside it instead.
    cents = side == 1 ? std::min(cents, ask - 1) : std::max(cents, bid + 1);
    live_insert(out, side, cents, regular_size(), maker);
  } else if (roll < 850) {
    live_cancel(out);
  } else {
    // A new size for a row (never a wall or the iceberg).
    const int side = static_cast<int>(rng_.between(0, 1));
    const auto& rows = side == 1 ? book_.bids : book_.asks;
    if (rows.empty()) return;
    const int pos = static_cast<int>(rng_.between(0, static_cast<std::int64_t>(rows.size()) - 1));
    DepthRow row = rows[static_cast<std::size_t>(pos)];
    if (row.size >= kWallSize || (side == ice_side_ && cents_of(row) == ice_cents_)) return;
    row.size = regular_size();
    emit(out, DepthOp{pos, 1, side, std::move(row)});
  }
}

}  // namespace depthscope::gateway_sim
