// MetricsTracker: order-flow summary (pressure ratio, z-score, cumulative imbalance, best-bid
// ticks) sampled once per displayed book change. Not synchronised; no allocation after
// construction.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/book.hpp"

namespace depthscope::metrics {

// The result of one update, copied into the UI's cached snapshot.
struct MetricsSnapshot {
  std::optional<double> z;  // absent until the ratio history holds 5 values
  double ratio = 1.0;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

class MetricsTracker {
 public:
  MetricsTracker();

  MetricsSnapshot update(const std::vector<book::AggregatedLevel>& bids,
                         const std::vector<book::AggregatedLevel>& asks,
                         std::optional<double> best_bid);

 private:
  // Implementation-defined storage (fixed-capacity rings); filled in by metrics.cpp.
  struct Impl;
  // see metrics.cpp
};

}  // namespace depthscope::metrics
