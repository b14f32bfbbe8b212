// The gateway simulator's synthetic market: per symbol and seed a deterministic depth stream that
// is a valid positional list on each side, and trades near the same mid price.
#pragma once

#include <array>
#include <cstdint>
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
  };
  explicit DepthMarket(Config config);

  // The initial fill: inserts at 0..levels-1, bids (descending from the mid) then asks.
  std::vector<DepthOp> fill();
  // One change of the book: one row, or two (a delete of the last row before an insert into a
  // full side). Appends to `out`.
  void step(std::vector<DepthOp>& out);
  const DepthBook& book() const { return book_; }

 private:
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
};

}  // namespace depthscope::gateway_sim
