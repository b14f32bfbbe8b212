// Times a session's feeds publish for the screen: when the last record arrived and when a
// paused feed tries again. Each is one atomic count of nanoseconds since the Unix epoch, written
// by a feed or forwarder thread and read by the UI's draw step without a lock; 0 means "none".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace depthscope::core {

using SharedTime = std::shared_ptr<std::atomic<std::int64_t>>;

inline SharedTime make_time() { return std::make_shared<std::atomic<std::int64_t>>(0); }

// The system clock in ns since the Unix epoch.
inline std::int64_t system_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stores the system clock's time into `cell` (nothing when it is null).
inline void stamp_now(const SharedTime& cell) noexcept {
  if (cell) cell->store(system_now_ns(), std::memory_order_relaxed);
}

// Publishes a pause ending `pause` from now in `cell` while it lives; 0 again afterwards.
class PauseMark {
 public:
  PauseMark(SharedTime cell, std::chrono::nanoseconds pause) : cell_(std::move(cell)) {
    if (cell_) cell_->store(system_now_ns() + pause.count(), std::memory_order_relaxed);
  }
  ~PauseMark() {
    if (cell_) cell_->store(0, std::memory_order_relaxed);
  }
  PauseMark(const PauseMark&) = delete;
  PauseMark& operator=(const PauseMark&) = delete;

 private:
  SharedTime cell_;
};

}  // namespace depthscope::core
