// The gateway simulator's synthetic market: per symbol and seed a deterministic depth stream that
// is a valid positional list on each side, and trades near the same mid price.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_sim.hpp"

namespace depthscope::gateway_sim {

inline constexpr std::array<std::string_view, 6> kMarketMakers = {"NSDQ", "ARCA", "EDGX",
                                                                  "BATS", "IEX",  "MEMX"};
inline constexpr std::array<std::string_view, 6> kTradeExchanges = {"NASDAQ", "ARCA", "NYSE",
                                                                    "BATS",   "IEX",  "EDGX"};

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [lo, hi] (hi >= lo).
  std::int64_t between(std::int64_t lo, std::int64_t hi);
  bool chance(int percent) { return between(0, 99) < percent; }

 private:
  std::uint64_t state_;
};

std::uint64_t symbol_hash(std::string_view symbol);
// The symbol's mid price in cents: 5.00 to 304.99, fixed per symbol.
std::int64_t mid_cents(std::string_view symbol);

// One depth row as sent: side 0 ask, 1 bid; operation 0 insert, 1 update, 2 delete.
struct DepthOp {
  int position = 0;
  int operation = 0;
  int side = 0;
  DepthRow row;
};

// Applies a row to a positional list the way the gateway means it: insert at p shifts the rows
// at p and below down, delete at p shifts the rows below up, update replaces row p. Rows outside
// the list are ignored (the generator never makes them).
void apply_depth(DepthBook& book, const DepthOp& op);

class DepthMarket {
 public:
  struct Config {
    std::uint64_t seed = 1;
    std::string symbol;
    int levels = 5;             // rows per side
    bool market_makers = true;  // false: empty market makers (plain depth)
    bool fractional = false;    // some sizes carry a fraction
    bool stable = false;        // only updates, plus deletes and inserts of the last row
    // The price is made by order flow (takes precedence over `stable` and `fractional`):
    // aggressive orders eat the touch and leave prints, makers refill behind a fair value that
    // walks with bursts and quiet spells, the spread widens at times, walls come and go and an
    // iceberg refills at one price.
    bool live = false;
  };
  // One trade of the live market: the resting row it filled against.
  struct Print {
    std::int64_t cents = 0;
    double size = 0;
    std::size_t exchange = 0;  // index into kTradeExchanges
  };
  explicit DepthMarket(Config config);

  // The initial fill: inserts at 0..levels-1, bids (descending from the mid) then asks.
  std::vector<DepthOp> fill();
  // One change of the book: one row, or two (a delete of the last row before an insert into a
  // full side). Appends to `out`.
  void step(std::vector<DepthOp>& out);
  const DepthBook& book() const { return book_; }
  // The prints of the live market's steps since the last clear_prints().
  const std::vector<Print>& prints() const { return prints_; }
  void clear_prints() { prints_.clear(); }

 private:
  // The live market.
  std::vector<DepthOp> live_fill();
  void live_step(std::vector<DepthOp>& out);
  void live_regimes();
  bool live_insert(std::vector<DepthOp>& out, int side, std::int64_t cents, double size,
                   std::size_t maker);
  void live_delete(std::vector<DepthOp>& out, int side, int pos);
  void live_refill_behind(std::vector<DepthOp>& out, int side);
  void live_aggress(std::vector<DepthOp>& out, bool buy);
  void live_cancel(std::vector<DepthOp>& out);
  std::optional<int> find_row(int side, std::int64_t cents, bool wall) const;
  double regular_size();
  double aggressive_size();
  std::size_t maker_of(const DepthRow& row) const;

  DepthRow make_row(std::int64_t cents);
  double make_size();
  void emit(std::vector<DepthOp>& out, DepthOp op);
  // Price bounds (cents, inclusive) for a row placed at `pos` of `side` so that the side stays
  // ordered and the book does not cross; false when there is no room.
  bool bounds(int side, int pos, bool inserting, std::int64_t& lo, std::int64_t& hi) const;

  Config config_;
  Rng rng_;
  std::int64_t mid_;
  DepthBook book_;
  std::vector<Print> prints_;
  // Live market state: cents and fractions of a cent from the opening mid.
  std::uint64_t steps_ = 0;
  double fair_ = 0;
  int vol_ = 1;  // 0 quiet, 1 normal, 2 burst
  bool wide_ = false;
  bool last_buy_ = true;
  int wall_side_ = -1;
  std::int64_t wall_cents_ = 0;
  std::uint64_t wall_until_ = 0;
  int ice_side_ = -1;
  std::int64_t ice_cents_ = 0;
  std::size_t ice_maker_ = 0;
  double ice_show_ = 0;
  int ice_refills_ = 0;
};

}  // namespace depthscope::gateway_sim
