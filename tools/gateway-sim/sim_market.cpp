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

}  // namespace depthscope::gateway_sim
