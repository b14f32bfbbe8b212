// libFuzzer target for the order-flow pieces: a stream of trades (price, size, best bid and ask)
// and depth changes (side, price, size change) with network-chosen numbers, including NaN,
// infinities, huge sizes and times that jump, drives the aggressor classifier, the volume at
// price table and the pulled/stacked tracker, all with small bounds so that they are reached.
// After each step: the classification agrees with the quote rule where that decides; the
// volume figures are never negative, the table holds at most its bound, and while nothing was
// dropped each price holds exactly the sums of a plain map; the tracker holds at most its bound
// of prices per side, and each figure lies between minus everything pulled and everything
// stacked there. At the end the window is let pass: every figure returns to zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "core/aggressor.hpp"
#include "core/book.hpp"
#include "core/flow_tracker.hpp"
#include "core/volume_at_price.hpp"

namespace {

using namespace depthscope;
using core::Aggressor;
using core::BookSide;

void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "flow_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) check_at((ok), __LINE__)

using Wide = __int128;

std::int64_t clamp_wide(Wide v) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (v > Limits::max()) return Limits::max();
  if (v < Limits::min()) return Limits::min();
  return static_cast<std::int64_t>(v);
}

double pick_price(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return in.ConsumeBool() ? 1e300 : -1e300;
    case 2:
      return in.ConsumeFloatingPoint<double>();
    default:
      return 10.0 + 0.01 * in.ConsumeIntegralInRange<int>(-20, 20);
  }
}

std::int64_t pick_size(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeIntegral<std::int64_t>();
  return in.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
}

struct Sums {
  Wide stacked = 0;  // every increase ever recorded at the level
  Wide pulled = 0;   // every decrease
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t max_prices = in.ConsumeIntegralInRange<std::size_t>(1, 16);
  const std::size_t max_levels = in.ConsumeIntegralInRange<std::size_t>(1, 16);
  core::FlowOptions options;
  options.window_ns = in.ConsumeIntegralInRange<std::int64_t>(0, 3) * 1'000'000'000;
  options.match_allowance_ns = in.ConsumeIntegralInRange<std::int64_t>(-1, 1'000'000'000);
  options.max_levels_per_side = max_levels;
  options.max_events = in.ConsumeIntegralInRange<std::size_t>(0, 64);

  core::AggressorClassifier classifier;
  core::VolumeAtPrice volume(max_prices);
  core::FlowTracker flow(options);
  std::map<std::int64_t, std::pair<Wide, Wide>> vap_model;  // key -> (buy+sell+unknown, buy)
  std::map<std::pair<int, std::int64_t>, Sums> flow_model;
  std::int64_t now = in.ConsumeIntegral<std::int32_t>();

  while (in.remaining_bytes() > 0) {
    now += in.ConsumeIntegralInRange<std::int64_t>(0, 2'000'000'000);
    const double price = pick_price(in);
    const std::int64_t size = pick_size(in);
    if (in.ConsumeBool()) {
      const std::optional<double> bid =
          in.ConsumeBool() ? std::optional<double>(pick_price(in)) : std::nullopt;
      const std::optional<double> ask =
          in.ConsumeBool() ? std::optional<double>(pick_price(in)) : std::nullopt;
      const Aggressor a = classifier.classify(price, bid, ask);
      if (std::isfinite(price) && bid && ask && std::isfinite(*bid) && std::isfinite(*ask)) {
        const std::int64_t k = book::price_key(price);
        const std::int64_t b = book::price_key(*bid);
        const std::int64_t s = book::price_key(*ask);
        if (b < s && k >= s) check(a == Aggressor::Buy);
        if (b < s && k <= b) check(a == Aggressor::Sell);
      }
      volume.add(price, size, a);
      flow.on_trade(price, size, now);
      if (std::isfinite(price) && size > 0) {
        auto& m = vap_model[book::price_key(price)];
        m.first += size;
        if (a == Aggressor::Buy) m.second += size;
      }
    } else {
      const BookSide side = in.ConsumeBool() ? BookSide::Bid : BookSide::Ask;
      flow.on_depth(side, price, size, now);
      if (std::isfinite(price)) {
        Sums& s = flow_model[{static_cast<int>(side), book::price_key(price)}];
        if (size > 0) s.stacked += size;
        if (size < 0) s.pulled -= size;
      }
    }

    check(volume.size() <= max_prices);
    volume.for_each([&](std::int64_t key, const core::PriceVolume& v) {
      check(v.buy >= 0 && v.sell >= 0 && v.unknown >= 0);
      check(vap_model.contains(key));
      if (volume.dropped() == 0) {
        check(v.total() == clamp_wide(vap_model[key].first));
        check(v.buy == clamp_wide(vap_model[key].second));
      }
    });
    if (volume.dropped() == 0) check(volume.size() == vap_model.size());
    check(flow.levels(BookSide::Bid) <= max_levels && flow.levels(BookSide::Ask) <= max_levels);
    flow.for_each([&](BookSide side, std::int64_t key, std::int64_t net) {
      const auto it = flow_model.find({static_cast<int>(side), key});
      check(it != flow_model.end());
      check(net <= clamp_wide(it->second.stacked) && net >= clamp_wide(-it->second.pulled));
    });
  }

  flow.advance(now + core::FlowOptions::kMaxWindowNs);
  check(flow.levels(BookSide::Bid) == 0 && flow.levels(BookSide::Ask) == 0);
  for (const auto& [key, sums] : flow_model) {
    check(flow.net_key(static_cast<BookSide>(key.first), key.second) == 0);
  }
  return 0;
}
