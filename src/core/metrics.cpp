/*
 * Turns the displayed levels and best bid into one summary per update() call. Each call pushes its
 * samples into fixed-size rings and then reads the snapshot from them, so results depend on the
 * calls before it. Samples that carry no information are skipped, which leaves the earlier history
 * in place.
 */
#include "core/metrics.hpp"

#include <cmath>

namespace depthscope::metrics {

namespace {

constexpr double kTickThreshold = 1e-5;
constexpr double kMinDeviation = 1e-9;
constexpr std::size_t kMinZSamples = 5;

std::int64_t total_size(const std::vector<book::AggregatedLevel>& levels) noexcept {
  std::int64_t total = 0;
  for (const auto& level : levels) total = core::saturating_add(total, level.total_size);
  return total;
}

}  // namespace

MetricsTracker::MetricsTracker() = default;

template <std::size_t N>
void MetricsTracker::push_window(Ring<double, N>& window, double& sum, double value) noexcept {
  // The sum tracks the window without rescanning it: five values of 0.2 sum to 1.0, and pushing
  // 0.5 gives 1.3.
  sum += value;
  if (auto dropped = window.push(value)) sum -= *dropped;
}

MetricsSnapshot MetricsTracker::update(const std::vector<book::AggregatedLevel>& bids,
                                       const std::vector<book::AggregatedLevel>& asks,
                                       std::optional<double> best_bid) {
  MetricsSnapshot snap;
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);

  const double ratio =
      ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
  // The current ratio joins the history before the z-score is taken, so it also shifts the mean:
  // 1, 1, 1, 1, 2 gives mean 1.2, deviation 0.4 and z = 2.
  ratios_.push(ratio);
  snap.ratio = ratio;

  if (const std::size_t n = ratios_.size(); n >= kMinZSamples) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += ratios_[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) squares += (ratios_[i] - mean) * (ratios_[i] - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    // A flat history has almost no deviation, so z is 0 rather than a division by nearly zero.
    snap.z = deviation > kMinDeviation ? (ratio - mean) / deviation : 0.0;
  }

  // The totals may sit near the i64 limits: their sum and difference are formed in 128 bits,
  // so the test is exact and the divisor is at least 1.
  const __int128 both = static_cast<__int128>(bid_total) + ask_total;
  if (both > 0) {
    const __int128 diff = static_cast<__int128>(bid_total) - ask_total;
    // Ranges from -1 (asks only) to 1 (bids only); 300 against 200 gives 0.2.
    const double imbalance = static_cast<double>(diff) / static_cast<double>(both);
    push_window(imbalance5_, sum5_, imbalance);
    push_window(imbalance20_, sum20_, imbalance);
    push_window(imbalance100_, sum100_, imbalance);
  }

  if (best_bid) {
    const double price = *best_bid;
    if (last_best_bid_) {
      const double last = *last_best_bid_;
      if (price > last + kTickThreshold) {
        ticks_.push(1);
      } else if (price < last - kTickThreshold) {
        ticks_.push(-1);
      }
    }
    last_best_bid_ = price;
  }

  snap.cum100 = sum100_;
  snap.cum20 = sum20_;
  snap.cum5 = sum5_;
  // Unchanged prices push nothing, so the counts cover the last 20 moves, not the last 20 updates.
  for (std::size_t i = 0; i < ticks_.size(); ++i) {
    if (ticks_[i] > 0) ++snap.upticks;
    if (ticks_[i] < 0) ++snap.downticks;
  }
  return snap;
}

}  // namespace depthscope::metrics
