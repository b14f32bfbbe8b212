#include "market.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

namespace depthscope::relay_sim {

namespace {

constexpr std::int64_t kMaxDrift = 300;  // the mid stays within 3.00 of the base price

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t base_ticks(std::string_view symbol) {
  return static_cast<std::int64_t>(1 + fnv1a(symbol) % 500) * 1000;
}

constexpr std::array<std::string_view, 6> kIndustries = {
    "Technology", "Energy", "Consumer Cyclical", "Healthcare", "Industrials", "Financial"};
constexpr std::array<std::string_view, 6> kCategories = {
    "Semiconductors", "Oil & Gas", "Auto Parts", "Biotechnology", "Machinery", "Banks"};

}  // namespace

double base_price(std::string_view symbol) {
  return static_cast<double>(base_ticks(symbol)) / 100.0;
}

PriceRange price_range(std::string_view symbol) {
  const double base = base_price(symbol);
  return {base - 4.0, base + 4.0};
}

core::LuldUpdate luld_band(std::string_view symbol, std::uint64_t seed, std::uint64_t n) {
  std::uint64_t state = seed ^ fnv1a(symbol) ^ (n * 0x2545f4914f6cdd1dULL);
  const auto offset = static_cast<std::int64_t>(splitmix(state) % 7) - 3;
  const double reference = static_cast<double>(base_ticks(symbol) + offset) / 100.0;
  core::LuldUpdate band;
  band.limit_up = std::round(reference * 105.0) / 100.0;
  band.limit_down = std::round(reference * 95.0) / 100.0;
  return band;
}

SyntheticMarket::SyntheticMarket(std::string symbol, std::uint64_t seed)
    : symbol_(std::move(symbol)),
      state_(seed ^ fnv1a(symbol_)),
      base_ticks_(base_ticks(symbol_)),
      mid_ticks_(base_ticks_) {
  // Three different venues quote every level.
  const int shift = static_cast<int>(below(kVenues.size()));
  const int venues = static_cast<int>(kVenues.size());
  for (int p = 0; p < kRows; ++p) {
    const int level = p / kPerLevel;
    bids_[p] = Row{level_price(true, level), static_cast<std::int64_t>(1 + below(30)) * 100,
                   (p + shift) % venues, true};
    asks_[p] = Row{level_price(false, level), static_cast<std::int64_t>(1 + below(30)) * 100,
                   (p + shift + 3) % venues, true};
  }

  l2_types::ContractInfo info;
  info.symbol = symbol_;
  info.long_name = symbol_ + " Holdings Inc.";
  const std::size_t pick = fnv1a(symbol_) % kIndustries.size();
  info.industry = std::string(kIndustries[pick]);
  info.category = std::string(kCategories[pick]);
  pending_.emplace_back(std::move(info));

  l2_types::Snapshot snap;
  snap.symbol = symbol_;
  for (int p = 0; p < kRows; ++p) {
    snap.bids.push_back({p, "bid", to_price(bids_[p].price_ticks), bids_[p].size,
                         std::string(kVenues[bids_[p].venue])});
    snap.asks.push_back({p, "ask", to_price(asks_[p].price_ticks), asks_[p].size,
                         std::string(kVenues[asks_[p].venue])});
  }
  pending_.emplace_back(std::move(snap));
}

std::uint64_t SyntheticMarket::rand() { return splitmix(state_); }

std::int64_t SyntheticMarket::level_price(bool bid, int level) const {
  return bid ? mid_ticks_ - 1 - level : mid_ticks_ + 1 + level;
}

l2_types::Depth SyntheticMarket::depth_at(bool bid, int position, std::int32_t operation) {
  const Row& row = bid ? bids_[position] : asks_[position];
  l2_types::Depth d;
  d.symbol = symbol_;
  d.position = position;
  d.operation = operation;
  d.side = bid ? "bid" : "ask";
  d.price = to_price(row.price_ticks);
  d.size = row.size;
  d.exchange = std::string(kVenues[row.venue]);
  return d;
}

std::string SyntheticMarket::clock_text() {
  // A trading-day clock that starts at 09:30:00 and advances with every message.
  const std::uint64_t seconds = (clock_ms_ / 1000) % (390 * 60);
  const std::uint64_t t = 9 * 3600 + 30 * 60 + seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t / 3600),
                static_cast<unsigned>(t / 60 % 60), static_cast<unsigned>(t % 60));
  return buf;
}

l2_types::Depth SyntheticMarket::next_depth() {
  const bool bid = below(2) == 0;
  const int p = static_cast<int>(below(kRows));
  Row& row = bid ? bids_[p] : asks_[p];
  row.present = true;
  row.price_ticks = level_price(bid, p / kPerLevel);
  if (below(5) == 0) {
    row.venue = static_cast<int>(below(kVenues.size()));
    row.size = static_cast<std::int64_t>(1 + below(30)) * 100;
    return depth_at(bid, p, 0);
  }
  row.size = static_cast<std::int64_t>(1 + below(30)) * 100;
  return depth_at(bid, p, 1);
}

l2_types::L2Message SyntheticMarket::stream_message() {
  // An occasional depth status: a warning that is cleared again a little later.
  if (produced_ % 2000 == 1000) {
    return l2_types::DepthStatus{symbol_, "Depth data delayed: ARCA not responding"};
  }
  if (produced_ % 2000 == 1200) return l2_types::DepthStatus{symbol_, ""};

  const std::uint64_t roll = below(1000);
  const bool bid = below(2) == 0;
  auto& rows = bid ? bids_ : asks_;
  if (roll < 7) {
    // The mid moves one tick; every present row is re-priced to its level.
    const std::int64_t step = below(2) == 0 ? -1 : 1;
    if (std::llabs(mid_ticks_ + step - base_ticks_) <= kMaxDrift) mid_ticks_ += step;
    for (const bool side : {true, false}) {
      auto& book = side ? bids_ : asks_;
      for (int p = 0; p < kRows; ++p) {
        if (!book[p].present) continue;
        book[p].price_ticks = level_price(side, p / kPerLevel);
        pending_.emplace_back(depth_at(side, p, 1));
      }
    }
    l2_types::L2Message first = std::move(pending_.front());
    pending_.pop_front();
    return first;
  }
  if (roll < 150) {
    // A trade at the touch, followed by the day's volume and VWAP.
    int best = 0;
    while (best < kRows - 1 && !rows[best].present) ++best;
    const double price = to_price(level_price(bid, best / kPerLevel));
    const auto size = static_cast<std::int64_t>(1 + below(10)) * 100;
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    pending_.emplace_back(l2_types::RtVolume{symbol_, volume_, notional_ / volume_});
    return l2_types::Trade{symbol_, clock_text(), price, size,
                           std::string(kVenues[below(kVenues.size())])};
  }
  const int p = static_cast<int>(below(kRows));
  Row& row = rows[p];
  if (roll < 200 && row.present && p >= kPerLevel) {
    row.present = false;
    l2_types::Depth d = depth_at(bid, p, 2);
    d.size = 0;
    return d;
  }
  if (!row.present || roll < 300) {
    row.present = true;
    row.price_ticks = level_price(bid, p / kPerLevel);
    row.venue = static_cast<int>(below(kVenues.size()));
    row.size = static_cast<std::int64_t>(1 + below(30)) * 100;
    return depth_at(bid, p, 0);
  }
  row.size = static_cast<std::int64_t>(1 + below(30)) * 100;
  return depth_at(bid, p, 1);
}

l2_types::L2Message SyntheticMarket::next() {
  clock_ms_ += 137;
  l2_types::L2Message m;
  if (!pending_.empty()) {
    m = std::move(pending_.front());
    pending_.pop_front();
  } else {
    m = stream_message();
  }
  ++produced_;
  return m;
}

}  // namespace depthscope::relay_sim
