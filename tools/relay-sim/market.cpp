/*
 * Turns a symbol and a seed into a stream of Level II messages, with prices held as whole cents
 * until a message is built. SyntheticMarket::next empties its pending queue before it makes
 * anything new, so company information and the opening book come before any change. In the live
 * kind it then hands over to LiveMarket, which runs steps until its ring holds a message. Each
 * market draws from one splitmix state, so adding, dropping or reordering a draw changes
 * everything after it. LuldSource can run a private copy of the live market to learn which
 * reference price the stream has reached.
 */
#include "market.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace depthscope::relay_sim {

namespace {

constexpr std::int64_t kMaxDrift = 300;  // the mid stays within 3.00 of the base price

// Base prices and random states both derive from this hash, so changing a constant moves every
// symbol to another price range and stream. Empty text returns the start value.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : text) {
    // Where char is signed, a byte above 127 would otherwise be sign-extended and flip the upper
    // bits of the hash too.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Advances the caller's state by a fixed step and returns a mixed copy of it. Unsigned wraparound
// is intended, and any state works, zero included.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A trading-day clock: 09:30:00 plus `ms`, wrapping after the 390 minutes of a session.
std::string trading_clock(std::uint64_t ms) {
  // 23,399,000 ms gives 15:59:59, and 23,400,000 ms is back at 09:30:00.
  const std::uint64_t seconds = (ms / 1000) % (390 * 60);
  const std::uint64_t t = 9 * 3600 + 30 * 60 + seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t / 3600),
                static_cast<unsigned>(t / 60 % 60), static_cast<unsigned>(t % 60));
  return buf;
}

// The remainder 0 to 499 becomes 1000 to 500000 cents in steps of 1000. That spacing keeps ranges
// of 400 cents either side apart: a base of 10.00 covers 6.00 to 14.00, and the next base's range
// starts at 16.00.
std::int64_t base_ticks(std::string_view symbol) {
  return static_cast<std::int64_t>(1 + fnv1a(symbol) % 500) * 1000;
}

// Paired by index with kCategories: the constructor picks one index from this array's size and
// uses it for both, so they must keep the same length and order.
constexpr std::array<std::string_view, 6> kIndustries = {
    "Technology", "Energy", "Consumer Cyclical", "Healthcare", "Industrials", "Financial"};
constexpr std::array<std::string_view, 6> kCategories = {
    "Semiconductors", "Oil & Gas", "Auto Parts", "Biotechnology", "Machinery", "Banks"};

}  // namespace

double base_price(std::string_view symbol) {
  return static_cast<double>(base_ticks(symbol)) / 100.0;
}

// The 4.00 must cover the farthest book row: 3.80 in the live market, and 3.00 of drift plus ten
// levels, 3.10, in the steady one. Widening either limit means widening this too.
PriceRange price_range(std::string_view symbol) {
  const double base = base_price(symbol);
  return {base - 4.0, base + 4.0};
}

// The state is rebuilt from the band number on every call, so band n can be computed without the
// bands before it.
core::LuldUpdate luld_band(std::string_view symbol, std::uint64_t seed, std::uint64_t n) {
  std::uint64_t state = seed ^ fnv1a(symbol) ^ (n * 0x2545f4914f6cdd1dULL);
  // The cast to signed comes before the subtraction, so the offset runs from -3 to 3 ticks instead
  // of wrapping below zero.
  const auto offset = static_cast<std::int64_t>(splitmix(state) % 7) - 3;
  return luld_band_around(static_cast<double>(base_ticks(symbol) + offset) / 100.0);
}

core::LuldUpdate luld_band_around(double reference) {
  core::LuldUpdate band;
  // Multiplying by 105 gives the limit in cents, which is what gets rounded. A reference of 10.03
  // gives 1053.15, so 10.53; the lower limit is 952.85, so 9.53.
  band.limit_up = std::round(reference * 105.0) / 100.0;
  band.limit_down = std::round(reference * 95.0) / 100.0;
  return band;
}

std::optional<MarketKind> parse_market_kind(std::string_view text) {
  if (text == "steady") return MarketKind::Steady;
  if (text == "live") return MarketKind::Live;
  return std::nullopt;
}

// The live market. Each side is a fixed set of slots; a slot's index is the row position on the
// wire (the receiving book keys rows by position), so a slot keeps its price for as long as its
// order rests. Messages of one step wait in a ring so that nothing is allocated once warm.
class LiveMarket {
 public:
  LiveMarket(const std::string& symbol, std::uint64_t seed);
  l2_types::L2Message next();
  double reference_price() const { return to_price(0) + reference_ / 100.0; }

 private:
  static constexpr int kSlots = 40;      // rows per side
  static constexpr int kMinRows = 14;    // a thinner side is refilled from behind first
  // The longest step is an aggressive order: 24 fills with a trade and a depth change each, plus
  // one volume message, makes 49. Steps run only while the ring is empty, so raising kMaxFills is
  // what could outgrow this.
  static constexpr int kRing = 256;      // messages one step may queue
  static constexpr int kMaxFills = 24;   // prints of one aggressive order
  static constexpr int kMaxLevels = 4;   // price levels one aggressive order may sweep
  static constexpr std::int64_t kRange = 380;  // every price within 3.80 of the base price
  // Narrower than kRange so that quotes behind an extreme fair value are still accepted: a passive
  // bid stands at most 20 ticks below it, at -350.
  static constexpr std::int64_t kFairRange = 330;

  // Random cancels, resizes and evictions touch Regular orders only. A Wall or Iceberg leaves by
  // being eaten or through expire_specials.
  enum class Kind : std::uint8_t { Regular, Wall, Iceberg };
  struct Order {
    std::int64_t price = 0;  // ticks (cents) from the base price
    std::int64_t size = 0;
    int venue = 0;
    bool present = false;
    Kind kind = Kind::Regular;
  };
  // The values index book_ and the other per-side arrays, and 1 - side gives the opposite side.
  enum Side { kBid = 0, kAsk = 1 };

  std::uint64_t rand() { return splitmix(state_); }
  std::uint64_t below(std::uint64_t n) { return rand() % n; }
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but never reaching 1.
  // aggressive_size divides by a power of 1 - uniform() and depends on that.
  double uniform() { return static_cast<double>(rand() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return uniform() < p; }
  // Four uniform draws less their mean approximate a bell curve, bounded to -2 to 2 with a
  // standard deviation of about 0.58.
  double gauss() { return uniform() + uniform() + uniform() + uniform() - 2.0; }

  double to_price(std::int64_t ticks) const {
    return static_cast<double>(base_ticks_ + ticks) / 100.0;
  }
  void push(l2_types::L2Message m);
  void emit_depth(int side, int slot, std::int32_t operation);
  std::optional<int> best_slot(int side) const;
  std::optional<std::int64_t> best(int side) const;
  std::optional<std::int64_t> worst(int side) const;
  int count(int side) const;
  int free_slot(int side);
  bool place(int side, std::int64_t price, std::int64_t size, int venue, Kind kind);
  void remove(int side, int slot);
  std::int64_t regular_size();
  std::int64_t aggressive_size();
  std::int64_t mid2() const;  // twice the mid, in ticks

  void step();
  void update_regimes();
  void expire_specials();
  void refill_behind(int side);
  void aggress(bool buy);
  void add_passive();
  void cancel_one();
  void resize_one();
  void start_wall();
  void start_iceberg();
  std::string clock_text() const;

  std::string symbol_;
  std::uint64_t state_;
  std::int64_t base_ticks_;
  std::array<std::array<Order, kSlots>, 2> book_{};
  std::array<l2_types::L2Message, kRing> ring_{};
  // Waiting messages occupy queued_ entries from head_ onwards, wrapping at kRing.
  int head_ = 0;
  int queued_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t clock_ms_ = 0;
  double fair_ = 0.0;       // ticks from the base price
  double reference_ = 0.0;  // slow average of trade prices, ticks from the base price
  int vol_regime_ = 1;      // 0 quiet, 1 normal, 2 burst
  bool wide_ = false;       // the spread is wide while set
  bool last_buy_ = true;
  // -1 means the side has no wall. Each side can have one at a time, and remove() resets the entry
  // however the order left.
  std::array<int, 2> wall_slot_{-1, -1};
  // Counted in steps, not in messages or milliseconds.
  std::array<std::uint64_t, 2> wall_until_{};
  // Side and slot are both -1 when there is no iceberg; there is at most one across the two sides.
  int iceberg_side_ = -1;
  int iceberg_slot_ = -1;
  int iceberg_refills_ = 0;
  std::int64_t iceberg_show_ = 0;
  // Running totals since the start. Their ratio is the VWAP, so it is computed only after a fill
  // has made volume_ positive.
  double volume_ = 0.0;
  double notional_ = 0.0;
};

LiveMarket::LiveMarket(const std::string& symbol, std::uint64_t seed)
    : symbol_(symbol),
      state_((seed ^ fnv1a(symbol)) * 0x2545f4914f6cdd1dULL + 0x51ed27ULL),
      base_ticks_(base_ticks(symbol)) {
  // The opening book: two orders a level on each side for the first levels, a one-tick spread.
  l2_types::Snapshot snap;
  snap.symbol = symbol_;
  for (int side = kBid; side <= kAsk; ++side) {
    for (int i = 0; i < 24; ++i) {
      const std::int64_t level = i / 2;
      Order& o = book_[side][i];
      // Slots 0 and 1 take the first level, 2 and 3 the next: bids run from -1 to -12 ticks and
      // asks from 0 to 11. The remaining 16 slots on each side start empty.
      o = Order{side == kBid ? -1 - level : level, regular_size(),
                static_cast<int>(below(kVenues.size())), true, Kind::Regular};
      auto& rows = side == kBid ? snap.bids : snap.asks;
      rows.push_back({i, side == kBid ? "bid" : "ask", to_price(o.price), o.size,
                      std::string(kVenues[o.venue])});
    }
  }
  // Halfway between the best bid at -1 and the best ask at 0.
  fair_ = -0.5;
  reference_ = -0.5;
  push(std::move(snap));
}

void LiveMarket::push(l2_types::L2Message m) {
  if (queued_ == kRing) return;  // bounded by construction; never reached
  ring_[static_cast<std::size_t>((head_ + queued_) % kRing)] = std::move(m);
  ++queued_;
}

// Reads the order as it stands in the book, so callers change size or price before calling and
// clear the slot only afterwards. Operation 0 inserts a row, 1 updates it and 2 deletes it.
void LiveMarket::emit_depth(int side, int slot, std::int32_t operation) {
  const Order& o = book_[side][slot];
  l2_types::Depth d;
  d.symbol = symbol_;
  d.position = slot;
  d.operation = operation;
  d.side = side == kBid ? "bid" : "ask";
  d.price = to_price(o.price);
  // A pulled order still holds its size at this point, but a deletion is sent with zero.
  d.size = operation == 2 ? 0 : o.size;
  d.exchange = std::string(kVenues[o.venue]);
  push(std::move(d));
}

// The comparison is strict, so among orders at the same price the lowest slot wins. Fills at one
// price therefore follow slot order, not arrival order.
std::optional<int> LiveMarket::best_slot(int side) const {
  std::optional<int> at;
  for (int i = 0; i < kSlots; ++i) {
    const Order& o = book_[side][i];
    if (!o.present) continue;
    // Until a first order is found this compares the order with itself; the !at test below is what
    // accepts it.
    const std::int64_t p = book_[side][at.value_or(i)].price;
    if (!at || (side == kBid ? o.price > p : o.price < p)) at = i;
  }
  return at;
}

std::optional<std::int64_t> LiveMarket::best(int side) const {
  const auto at = best_slot(side);
  if (!at) return std::nullopt;
  return book_[side][*at].price;
}

std::optional<std::int64_t> LiveMarket::worst(int side) const {
  std::optional<std::int64_t> w;
  for (const Order& o : book_[side]) {
    if (o.present && (!w || (side == kBid ? o.price < *w : o.price > *w))) w = o.price;
  }
  return w;
}

int LiveMarket::count(int side) const {
  int n = 0;
  for (const Order& o : book_[side]) n += o.present ? 1 : 0;
  return n;
}

// Doubling keeps half ticks in integers: bid -1 and ask 0 give -1, a mid of -0.5.
std::int64_t LiveMarket::mid2() const {
  const auto b = best(kBid);
  const auto a = best(kAsk);
  if (b && a) return *b + *a;
  const auto f = static_cast<std::int64_t>(std::floor(fair_ * 2.0));
  // With no asks, the missing ask is taken to be at least two ticks above the bid. A bid of 10
  // gives 22, a mid of 11, unless the fair value is higher.
  if (b) return std::max(*b * 2 + 2, f);
  if (a) return std::min(*a * 2 - 2, f);
  return f;
}

int LiveMarket::free_slot(int side) {
  for (int i = 0; i < kSlots; ++i) {
    if (!book_[side][i].present) return i;
  }
  // Full: the regular order farthest from the touch makes room.
  int far = -1;
  for (int i = 0; i < kSlots; ++i) {
    const Order& o = book_[side][i];
    if (o.kind != Kind::Regular) continue;
    if (far < 0 || (side == kBid ? o.price < book_[side][far].price
                                 : o.price > book_[side][far].price)) {
      far = i;
    }
  }
  // The eviction queues its delete here, ahead of the insert that place() sends for the same row.
  if (far >= 0) remove(side, far);
  return far;
}

bool LiveMarket::place(int side, std::int64_t price, std::int64_t size, int venue, Kind kind) {
  // Never at or through the other side, never outside the symbol's range.
  if (price < -kRange || price > kRange || size <= 0) return false;
  if (const auto other = best(1 - side)) {
    if (side == kBid ? price >= *other : price <= *other) return false;
  }
  // Comes after the price checks because it may evict an order; a refused order must not cost the
  // book one.
  const int slot = free_slot(side);
  if (slot < 0) return false;
  book_[side][slot] = Order{price, size, venue, true, kind};
  emit_depth(side, slot, 0);
  return true;
}

void LiveMarket::remove(int side, int slot) {
  // Sent first, while the slot still holds the leaving order's price and venue.
  emit_depth(side, slot, 2);
  book_[side][slot].present = false;
  book_[side][slot].kind = Kind::Regular;
  // A stale index would make expire_specials pull whatever unrelated order later lands in this
  // slot.
  if (wall_slot_[side] == slot) wall_slot_[side] = -1;
  if (iceberg_side_ == side && iceberg_slot_ == slot) iceberg_side_ = iceberg_slot_ = -1;
}

std::int64_t LiveMarket::regular_size() {
  // Mostly a few round lots, now and then a larger order; always below a wall's size.
  if (chance(0.15)) return static_cast<std::int64_t>(5 + below(60)) * 100;
  return static_cast<std::int64_t>(1 + below(8)) * 100;
}

std::int64_t LiveMarket::aggressive_size() {
  // A heavy tail: odd lots, many round lots, and rarely blocks of tens of thousands.
  if (chance(0.12)) return static_cast<std::int64_t>(1 + below(99));
  // Inverse-transform draw from a Pareto distribution starting at 100 shares. A uniform value of
  // 0.5 gives about 183, cut to one lot; 0.9 gives about 741, cut to 700. The cap below limits
  // blocks to 60,000.
  const double pareto = 100.0 / std::pow(1.0 - uniform(), 1.0 / 1.15);
  const auto lots = static_cast<std::int64_t>(std::min(pareto, 60000.0) / 100.0);
  return std::max<std::int64_t>(lots, 1) * 100;
}

std::string LiveMarket::clock_text() const { return trading_clock(clock_ms_); }

void LiveMarket::update_regimes() {
  // Volatility: quiet spells and bursts around a normal pace (per-step switch chances).
  switch (vol_regime_) {
    case 0:
      if (chance(1.0 / 700)) vol_regime_ = 1;
      break;
    case 1:
      if (chance(1.0 / 1800)) {
        vol_regime_ = 2;
      } else if (chance(1.0 / 1200)) {
        vol_regime_ = 0;
      }
      break;
    default:
      if (chance(1.0 / 250)) vol_regime_ = 1;
      break;
  }
  if (wide_) {
    if (chance(1.0 / 180)) wide_ = false;
  } else if (chance(vol_regime_ == 2 ? 1.0 / 300 : 1.0 / 2500)) {
    wide_ = true;
  }
  // Indexed by vol_regime_. As gauss() stays within 2, one step moves the fair value by at most
  // 0.24 ticks when quiet and 3.2 in a burst.
  static constexpr double kSigma[] = {0.12, 0.5, 1.6};
  fair_ += kSigma[vol_regime_] * gauss();
  // Tiny per step: 300 ticks away from the base it pulls back 0.006 ticks.
  fair_ -= fair_ * 2e-5;  // a slow pull back towards the base price
  fair_ = std::clamp(fair_, -static_cast<double>(kFairRange), static_cast<double>(kFairRange));
}

void LiveMarket::expire_specials() {
  for (int side = kBid; side <= kAsk; ++side) {
    if (wall_slot_[side] >= 0 && steps_ >= wall_until_[side]) remove(side, wall_slot_[side]);
  }
  if (iceberg_side_ >= 0) {
    // An iceberg left far behind by the price is pulled.
    const auto touch = best(iceberg_side_);
    const std::int64_t at = book_[iceberg_side_][iceberg_slot_].price;
    // An iceberg bid at 10 stays while the best bid is at most 18 and goes at 19.
    if (!touch || std::llabs(*touch - at) > 8) remove(iceberg_side_, iceberg_slot_);
  }
}

void LiveMarket::refill_behind(int side) {
  const auto w = worst(side);
  const auto f = static_cast<std::int64_t>(std::floor(fair_));
  // Zero to two ticks beyond the worst order, so the book deepens without touching the best price.
  // A price past kRange is refused by place(); nothing is queued then and a later step draws
  // again.
  const std::int64_t price = w ? (side == kBid ? *w - static_cast<std::int64_t>(below(3))
                                               : *w + static_cast<std::int64_t>(below(3)))
                               : (side == kBid ? f - 1 : f + 2);
  place(side, price, regular_size(), static_cast<int>(below(kVenues.size())), Kind::Regular);
}

void LiveMarket::aggress(bool buy) {
  const int side = buy ? kAsk : kBid;  // the side it consumes
  std::int64_t left = aggressive_size();
  std::optional<std::int64_t> first;
  int fills = 0;
  // Stopping at two remaining orders keeps a sweep from emptying the side, and guarantees that
  // best_slot below finds one.
  while (left > 0 && fills < kMaxFills && count(side) > 2) {
    const int slot = *best_slot(side);
    Order& o = book_[side][slot];
    if (!first) first = o.price;
    // Measured in ticks from the first fill, gaps included: a sweep starting at 10 may trade up to
    // 13 and stops before an order at 14.
    if (std::llabs(o.price - *first) >= kMaxLevels) break;
    const std::int64_t fill = std::min(left, o.size);
    const double price = to_price(o.price);
    // The print is queued before the book change it causes. Every fill of one order carries the
    // same time, because the clock moves only in next().
    push(l2_types::Trade{symbol_, clock_text(), price, fill, std::string(kVenues[o.venue])});
    ++fills;
    volume_ += static_cast<double>(fill);
    notional_ += price * static_cast<double>(fill);
    // Each print counts equally whatever its size: a trade 40 ticks from the average moves it by
    // 0.1 tick.
    reference_ += (static_cast<double>(o.price) - reference_) / 400.0;
    left -= fill;
    // Reduced before emit_depth, which sends the size that remains.
    o.size -= fill;
    if (o.size > 0) {
      emit_depth(side, slot, 1);
    } else if (o.kind == Kind::Iceberg && iceberg_refills_ > 0) {
      // The hidden part shows again at the same price.
      --iceberg_refills_;
      o.size = iceberg_show_;
      emit_depth(side, slot, 1);
    } else {
      remove(side, slot);
    }
  }
  // One total per aggressive order, after all its fills.
  if (fills > 0) push(l2_types::RtVolume{symbol_, volume_, notional_ / volume_});
}

void LiveMarket::add_passive() {
  // Makers quote around the fair value; in a wide spell they stand further off.
  const int side = static_cast<int>(below(2));
  const double half = wide_ ? 2.0 + static_cast<double>(below(5)) : 0.5;
  // Each further tick has a 38% chance, so about 62% of orders take the nearest price, 24% stand
  // one tick back, and none more than 14.
  std::int64_t offset = 0;
  while (offset < 14 && chance(0.38)) ++offset;
  // Rounding goes away from the fair value. At -0.5 with a half spread of 0.5 the bid is -1 and
  // the ask 0, a one-tick spread.
  const std::int64_t price =
      side == kBid ? static_cast<std::int64_t>(std::floor(fair_ - half)) - offset
                   : static_cast<std::int64_t>(std::ceil(fair_ + half)) + offset;
  if (!place(side, price, regular_size(), static_cast<int>(below(kVenues.size())),
             Kind::Regular)) {
    // Priced at or through the other side: it rests one tick inside it instead.
    const auto other = best(1 - side);
    // With the best ask at 10, a bid priced at 12 goes in at 9, with a newly drawn size and venue.
    // A second refusal is ignored.
    if (other) {
      place(side, side == kBid ? *other - 1 : *other + 1, regular_size(),
            static_cast<int>(below(kVenues.size())), Kind::Regular);
    }
  }
}

void LiveMarket::cancel_one() {
  const int side = static_cast<int>(below(2));
  // Cancels alone never thin a side below kMinRows; trades and expiring specials can, and step()
  // then refills it.
  if (count(side) <= kMinRows) return;
  // Stale quotes on the wrong side of the fair value go first; in a wide spell the touch is
  // pulled; otherwise the farthest of three random orders.
  const auto touch = best_slot(side);
  if (touch && book_[side][*touch].kind == Kind::Regular) {
    const double p = static_cast<double>(book_[side][*touch].price);
    // With the fair value at -0.5, a bid at 0 is still accepted and one at 1 is stale.
    const bool stale = side == kBid ? p > fair_ + 0.5 : p < fair_ - 0.5;
    if (stale || (wide_ && chance(0.6))) {
      remove(side, *touch);
      return;
    }
  }
  // Draws cover all slots, so they can hit empty or special ones. If all three miss, nothing is
  // cancelled or queued, and next() runs another step.
  int pick = -1;
  for (int tries = 0; tries < 3; ++tries) {
    const int i = static_cast<int>(below(kSlots));
    const Order& o = book_[side][i];
    if (!o.present || o.kind != Kind::Regular) continue;
    if (pick < 0 || std::fabs(static_cast<double>(o.price) - fair_) >
                        std::fabs(static_cast<double>(book_[side][pick].price) - fair_)) {
      pick = i;
    }
  }
  if (pick >= 0) remove(side, pick);
}

void LiveMarket::resize_one() {
  const int side = static_cast<int>(below(2));
  const int i = static_cast<int>(below(kSlots));
  Order& o = book_[side][i];
  if (!o.present || o.kind != Kind::Regular) return;
  o.size = regular_size();
  emit_depth(side, i, 1);
}

void LiveMarket::start_wall() {
  const int side = static_cast<int>(below(2));
  if (wall_slot_[side] >= 0) return;
  const auto touch = best(side);
  if (!touch) return;
  // Three to eight ticks behind the best price, so ordinary orders are usually eaten first.
  const auto behind = static_cast<std::int64_t>(3 + below(6));
  const std::int64_t price = side == kBid ? *touch - behind : *touch + behind;
  if (!place(side, price, static_cast<std::int64_t>(150 + below(450)) * 100,
             static_cast<int>(below(kVenues.size())), Kind::Wall)) {
    return;
  }
  // place() filled the first free slot (or the one it freed): find it by its kind.
  for (int i = 0; i < kSlots; ++i) {
    // At most one match: a second wall on this side is refused above, and remove() resets the kind
    // of a freed slot.
    if (book_[side][i].present && book_[side][i].kind == Kind::Wall) wall_slot_[side] = i;
  }
  // Lasts 400 to 2,999 steps unless it is eaten earlier.
  wall_until_[side] = steps_ + 400 + below(2600);
}

void LiveMarket::start_iceberg() {
  if (iceberg_side_ >= 0) return;
  const int side = static_cast<int>(below(2));
  const auto touch = best(side);
  if (!touch) return;
  iceberg_show_ = static_cast<std::int64_t>(2 + below(4)) * 100;
  if (!place(side, *touch, iceberg_show_, static_cast<int>(below(kVenues.size())),
             Kind::Iceberg)) {
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (book_[side][i].present && book_[side][i].kind == Kind::Iceberg) iceberg_slot_ = i;
  }
  iceberg_side_ = side;
  // Ten to 39 refills on top of the first showing: 200 shares shown with 10 refills can trade
  // 2,200 in total.
  iceberg_refills_ = static_cast<int>(10 + below(30));
}

void LiveMarket::step() {
  ++steps_;
  // A depth warning now and then, cleared a little later.
  if (steps_ % 6000 == 3000) {
    push(l2_types::DepthStatus{symbol_, "Depth data delayed: ARCA not responding"});
    return;
  }
  if (steps_ % 6000 == 3300) {
    push(l2_types::DepthStatus{symbol_, ""});
    return;
  }
  update_regimes();
  expire_specials();
  // An expiry has already produced this step's messages, so no order flow is added to it.
  if (queued_ > 0) return;
  for (int side = kBid; side <= kAsk; ++side) {
    if (count(side) < kMinRows) {
      refill_behind(side);
      return;
    }
  }
  // Aggressive flow runs in one direction for a while and leans towards the fair value.
  const double gap = fair_ - static_cast<double>(mid2()) / 2.0;
  static constexpr double kAggression[] = {0.05, 0.10, 0.18};
  // A gap of 2 ticks at the normal pace gives 0.10 + 0.12 = 0.22. The cap holds the total to 0.43,
  // below the 0.55 bound further down, so passive orders always keep a share.
  const double p_aggress = kAggression[vol_regime_] + std::min(0.25, 0.06 * std::fabs(gap));
  // One draw picks the event. Cancels keep 30% and resizes 15%; aggression and the specials take
  // their share from passive orders.
  const double roll = uniform();
  if (roll < p_aggress) {
    // With no gap, the direction repeats 80% of the time: 0.6 directly plus half of the other 0.4.
    // A gap of one tick lifts a fresh draw to 70% buys.
    const bool buy =
        chance(0.6) ? last_buy_ : chance(std::clamp(0.5 + 0.2 * gap, 0.1, 0.9));
    last_buy_ = buy;
    aggress(buy);
  } else if (roll < p_aggress + 0.0015) {
    start_wall();
  } else if (roll < p_aggress + 0.0025) {
    start_iceberg();
  } else if (roll < 0.55) {
    add_passive();
  } else if (roll < 0.85) {
    cancel_one();
  } else {
    resize_one();
  }
}

l2_types::L2Message LiveMarket::next() {
  // Time advances per message handed out, not per step, so a long sweep takes longer to deliver
  // than a single change.
  clock_ms_ += 20;
  // A step may queue nothing, such as a cancel that finds no order, so several may be needed.
  for (int guard = 0; queued_ == 0 && guard < 64; ++guard) step();
  if (queued_ == 0) return l2_types::DepthStatus{symbol_, ""};  // never reached
  l2_types::L2Message m = std::move(ring_[static_cast<std::size_t>(head_)]);
  head_ = (head_ + 1) % kRing;
  --queued_;
  return m;
}

// The argument is moved into symbol_ first, so everything after it must read symbol_. This relies
// on symbol_ being declared before the other members, as initialisation follows declaration order.
SyntheticMarket::SyntheticMarket(std::string symbol, std::uint64_t seed, MarketKind kind)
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
    // The offset of 3 gives an ask level the three venues that the matching bid level does not
    // use, given six venues in all.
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
  if (kind == MarketKind::Live) {
    // The company information goes first; the live model sends its own opening book.
    pending_.pop_back();
    // The steady rows built above stay in place, so next_depth() works in this kind too.
    live_ = std::make_unique<LiveMarket>(symbol_, seed);
  }
}

// Defined here because the header only declares LiveMarket, and deleting it through unique_ptr
// needs the complete type.
SyntheticMarket::~SyntheticMarket() = default;
SyntheticMarket::SyntheticMarket(SyntheticMarket&&) noexcept = default;
SyntheticMarket& SyntheticMarket::operator=(SyntheticMarket&&) noexcept = default;

double SyntheticMarket::reference_price() const {
  return live_ ? live_->reference_price() : base_price(symbol_);
}

std::uint64_t SyntheticMarket::rand() { return splitmix(state_); }

// Nothing is quoted at the mid itself: with the mid at 1000 the best bid is 999 and the best ask
// 1001.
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

std::string SyntheticMarket::clock_text() { return trading_clock(clock_ms_); }

// Shares the random state with stream_message, so calling it changes what a steady market's next()
// returns later. It moves neither the clock nor the message count.
l2_types::Depth SyntheticMarket::next_depth() {
  const bool bid = below(2) == 0;
  const int p = static_cast<int>(below(kRows));
  Row& row = bid ? bids_[p] : asks_[p];
  row.present = true;
  // Recomputed because a row that was absent while the mid moved still holds its old price.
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
    // At the drift limit the mid stays where it is, but the updates below are still sent.
    if (std::llabs(mid_ticks_ + step - base_ticks_) <= kMaxDrift) mid_ticks_ += step;
    for (const bool side : {true, false}) {
      auto& book = side ? bids_ : asks_;
      for (int p = 0; p < kRows; ++p) {
        if (!book[p].present) continue;
        book[p].price_ticks = level_price(side, p / kPerLevel);
        pending_.emplace_back(depth_at(side, p, 1));
      }
    }
    // There is always a first entry, since first-level rows are never deleted. The others, up to
    // 59, go out through the next calls of next() before anything new is made.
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
    // Queued while the trade is returned, so the totals follow the trade they already include.
    pending_.emplace_back(l2_types::RtVolume{symbol_, volume_, notional_ / volume_});
    return l2_types::Trade{symbol_, clock_text(), price, size,
                           std::string(kVenues[below(kVenues.size())])};
  }
  const int p = static_cast<int>(below(kRows));
  Row& row = rows[p];
  // Rows 0 to 2 are exempt, so the touch always has quotes. A roll under 200 on one of them falls
  // through to the replacement below.
  if (roll < 200 && row.present && p >= kPerLevel) {
    row.present = false;
    l2_types::Depth d = depth_at(bid, p, 2);
    d.size = 0;
    return d;
  }
  // An absent row has to be inserted again before it can be updated; a present one is replaced,
  // venue included, when the roll is low.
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
  // Pending messages go first even in the live kind, which puts the company information before the
  // live opening book.
  if (live_ && pending_.empty()) {
    m = live_->next();
  } else if (!pending_.empty()) {
    m = std::move(pending_.front());
    pending_.pop_front();
  } else {
    m = stream_message();
  }
  ++produced_;
  return m;
}

LuldSource::LuldSource(std::string symbol, std::uint64_t seed, MarketKind kind,
                       std::optional<double> reference)
    : symbol_(std::move(symbol)), seed_(seed), reference_(reference) {
  // Built with the same symbol, seed and kind as the connection's market, so it replays the same
  // messages. A fixed reference makes this replay unnecessary.
  if (!reference_ && kind == MarketKind::Live) follow_.emplace(symbol_, seed_, kind);
}

core::LuldUpdate LuldSource::band(std::uint64_t n, std::uint64_t messages) {
  if (reference_) return luld_band_around(*reference_);
  if (!follow_) return luld_band(symbol_, seed_, n);
  // Progress is kept between calls: for 250,000 messages, three calls reach 100,000, 200,000 and
  // 250,000. A count below followed_ runs no steps, as the market cannot go back.
  for (const std::uint64_t end = std::min(messages, followed_ + kMostPerBand); followed_ < end;
       ++followed_) {
    follow_->next();
  }
  return luld_band_around(follow_->reference_price());
}

}  // namespace depthscope::relay_sim
