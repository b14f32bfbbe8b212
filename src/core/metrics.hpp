// MetricsTracker: order-flow summary (pressure ratio, z-score, cumulative imbalance, best-bid
// ticks) sampled once per displayed book change. Not synchronised; no allocation after
// construction.
#pragma once

#include <array>
#include <cstddef>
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
  // A fixed-capacity FIFO in place: pushing onto a full ring hands back the value it drops.
  template <typename T, std::size_t N>
  class Ring {
   public:
    // Appends `value`; when the ring already held N values, drops the oldest and returns it.
    std::optional<T> push(T value) noexcept {
      std::optional<T> dropped;
      if (size_ == N) {
        dropped = items_[head_];
        head_ = (head_ + 1) % N;
        --size_;
      }
      items_[(head_ + size_) % N] = value;
      ++size_;
      return dropped;
    }
    std::size_t size() const noexcept { return size_; }
    const T& operator[](std::size_t i) const noexcept { return items_[(head_ + i) % N]; }

   private:
    std::array<T, N> items_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  // Adds `value` to a window and its running sum, and subtracts whatever the window drops.
  template <std::size_t N>
  static void push_window(Ring<double, N>& window, double& sum, double value) noexcept;

  std::optional<double> last_best_bid_;
  Ring<double, 20> ratios_;
  Ring<double, 5> imbalance5_;
  Ring<double, 20> imbalance20_;
  Ring<double, 100> imbalance100_;
  Ring<std::int8_t, 20> ticks_;
  double sum5_ = 0.0;
  double sum20_ = 0.0;
  double sum100_ = 0.0;
};

}  // namespace depthscope::metrics
