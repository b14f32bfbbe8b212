/*
 * Builds a synthetic market state and then moves it forward one step at a time. Prices, sizes and
 * venues come from hashing an index or step number, with no clock or stored seed, so equal inputs
 * give equal pictures. The initial fill creates the state, loads both book sides, then the tape
 * and price history. Later steps change that same state through its shared cells, holding each
 * container's lock only for its own block.
 */
#include "preview_state.hpp"

#include <cmath>
#include <cstdio>

namespace depthscope::preview {

namespace {

using core::BookSide;
using core::DepthOperation;
using core::DepthUpdate;

constexpr double kMid = 12.345;
constexpr const char* kMakers[] = {"NSDQ", "ARCA", "EDGX", "", "BATS", "IEX"};
constexpr const char* kExchanges[] = {"NASDAQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE"};

// Deterministic pseudo-random numbers (64-bit LCG), so every run shows the same picture.
std::uint64_t mix(std::uint64_t x) {
  // Depends on the argument alone, so callers vary the input to get different values; zero maps to
  // zero.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

double round_cents(double p) { return std::round(p * 100.0) / 100.0; }

std::string clock_text(std::size_t seconds_after_open) {
  // Counts from 09:30:00, so 597 gives 09:39:57; hours wrap at 24, which keeps the text at eight
  // characters.
  const std::size_t t = 9 * 3600 + 30 * 60 + seconds_after_open;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02zu:%02zu:%02zu", (t / 3600) % 24, (t / 60) % 60, t % 60);
  return buf;
}

double trade_price(std::size_t i) {
  return round_cents(kMid + 0.08 * std::sin(static_cast<double>(i) / 17.0) +
                     0.01 * static_cast<double>(mix(i) % 5) - 0.02);
}

// Rows of one side: each level gets 1 to 3 participants at the same price.
void fill_side(tui::TuiState& s, BookSide side, std::size_t levels) {
  auto book = s.book->lock();
  // Counts rows, not price levels, and runs on across levels: a level with three makers uses three
  // consecutive positions.
  std::int32_t pos = 0;
  for (std::size_t i = 0; i < levels; ++i) {
    const double step = 0.01 * static_cast<double>(i);
    // The half cent moves the midpoint onto whole cents: level 0 is 12.34 bid and 12.35 ask, level
    // 1 is 12.33 and 12.36.
    const double price =
        side == BookSide::Bid ? round_cents(kMid - 0.005 - step) : round_cents(kMid + 0.005 + step);
    const std::size_t makers = 1 + mix(i * 7 + (side == BookSide::Bid ? 1 : 2)) % 3;
    for (std::size_t m = 0; m < makers; ++m) {
      const auto size = static_cast<std::int64_t>(100 * (1 + mix(i * 31 + m) % 40));
      book->apply_update(DepthUpdate{pos++, DepthOperation::Insert, side, price, size,
                                     kMakers[(i + m) % std::size(kMakers)]});
    }
  }
}

}  // namespace

tui::TuiState make_preview_state(const PreviewOptions& o) {
  tui::TuiState s = tui::TuiState::fresh(o.symbol, o.depth, o.max_depth);
  s.host = "127.0.0.1";
  s.port = 7497;
  s.connected->store(true);
  fill_side(s, BookSide::Bid, o.levels);
  fill_side(s, BookSide::Ask, o.levels);
  {
    auto trades = s.trades->lock();
    for (std::size_t i = 0; i < o.trades; ++i) {
      trades->push_back(core::TradeUpdate{clock_text(i * 3), trade_price(i),
                                          static_cast<std::int64_t>(100 * (1 + mix(i) % 9)),
                                          kExchanges[mix(i + 5) % std::size(kExchanges)]});
    }
  }
  {
    auto prices = s.price_history->lock();
    // Uses the same indices as the tape, so both start with the same prices.
    for (std::size_t i = 0; i < o.prices; ++i) prices->push_back(trade_price(i));
  }
  s.total_volume->set(2'500'000.0);
  s.vwap->set(12.31);
  s.company->set(
      core::CompanyInfo{"American Battery Technology Co", "Industrial", "Electrical Equipment"});
  s.limit_up->set(13.58);
  s.limit_down->set(11.11);
  s.luld_live->store(true);
  s.luld_enabled->store(o.luld);
  s.chart_enabled->store(o.chart);
  s.depth_status->set(o.depth_status);
  return s;
}

void apply_activity(const tui::TuiState& s, std::uint64_t step) {
  const std::uint64_t r = mix(step);
  {
    auto book = s.book->lock();
    const BookSide side = (r & 1) ? BookSide::Bid : BookSide::Ask;
    const auto& rows = side == BookSide::Bid ? book->bids() : book->asks();
    if (!rows.empty()) {
      // Takes higher bits than the side choice, and the modulo needs the non-empty check above.
      const auto pos = static_cast<std::int32_t>((r >> 8) % rows.size());
      const auto it = rows.find(pos);
      if (it != rows.end()) {
        // Keeps price and maker and changes only the size, so the price order of the rows holds.
        book->apply_update(DepthUpdate{pos, DepthOperation::Update, side, it->second.price,
                                       static_cast<std::int64_t>(100 * (1 + (r >> 16) % 40)),
                                       it->second.market_maker});
      }
    }
  }
  if (step % 4 != 0) return;
  // Starts past the default 200 seeded trades: step 8 gives index 1002, stamped 09:46:42.
  const std::size_t i = 1000 + static_cast<std::size_t>(step / 4);
  const double price = trade_price(i);
  {
    auto prices = s.price_history->lock();
    prices->push_back(price);
  }
  {
    auto trades = s.trades->lock();
    trades->push_back(core::TradeUpdate{clock_text(i), price,
                                        static_cast<std::int64_t>(100 * (1 + r % 9)),
                                        kExchanges[r % std::size(kExchanges)]});
  }
  const double volume = s.total_volume->get();
  s.total_volume->set(volume + 100.0);
}

}  // namespace depthscope::preview
