// What the user steers during a replay of a recording, shared between the UI (keys, status
// line) and the replay feed task. Every member is atomic: the UI thread writes requests and
// reads the feed's position without taking a lock, and the feed task polls the requests
// between records.
#pragma once

#include <atomic>
#include <cstdint>

namespace depthscope::core {

class ReplayControl {
 public:
  // Speeds the user can step through with faster()/slower(); 0 means "as fast as the channels
  // take the records" and sits above the fastest finite speed.
  static constexpr double kMinSpeed = 1.0 / 64.0;
  static constexpr double kMaxSpeed = 1024.0;

  // `speed` 0 replays as fast as possible, otherwise it scales the recorded timing (1 = real
  // time); a finite speed is clamped to [kMinSpeed, kMaxSpeed].
  explicit ReplayControl(double speed = 1.0) : speed_(clamp(speed)) {}
  ReplayControl(const ReplayControl&) = delete;
  ReplayControl& operator=(const ReplayControl&) = delete;

  // ---- Requests (UI thread) ----

  void toggle_pause() noexcept { paused_.store(!paused_.load()); }
  // Doubles the speed; past kMaxSpeed it becomes unlimited (0), which stays unlimited.
  void faster() noexcept {
    const double s = speed_.load();
    if (s == 0.0) return;
    speed_.store(s * 2.0 > kMaxSpeed ? 0.0 : s * 2.0);
  }
  // Halves the speed, down to kMinSpeed; unlimited steps down to kMaxSpeed.
  void slower() noexcept {
    const double s = speed_.load();
    speed_.store(s == 0.0 ? kMaxSpeed : (s / 2.0 < kMinSpeed ? kMinSpeed : s / 2.0));
  }
  // Asks the feed to move `seconds` of recorded time forward (positive) or back (negative);
  // requests add up until the feed takes them.
  void request_jump(std::int64_t seconds) noexcept { jump_seconds_.fetch_add(seconds); }

  // ---- What the feed reads ----

  bool paused() const noexcept { return paused_.load(); }
  double speed() const noexcept { return speed_.load(); }
  // Takes the pending jump (seconds, 0 when none).
  std::int64_t take_jump() noexcept { return jump_seconds_.exchange(0); }

  // ---- What the feed reports (read by the UI) ----

  // Recorded receive time of the last record fed, in ns since the Unix epoch (0 before any).
  void set_position(std::uint64_t time_ns) noexcept { position_ns_.store(time_ns); }
  std::uint64_t position() const noexcept { return position_ns_.load(); }
  // The recorded time the playback has reached (at or after the position while the feed waits
  // for its next record), in ns since the Unix epoch: the replay's "now".
  void set_clock(std::uint64_t time_ns) noexcept { clock_ns_.store(time_ns); }
  std::uint64_t clock() const noexcept { return clock_ns_.load(); }
  // The recorded session has been fed to its end.
  void set_finished(bool finished) noexcept { finished_.store(finished); }
  bool finished() const noexcept { return finished_.load(); }

 private:
  static double clamp(double s) noexcept {
    if (!(s > 0.0)) return 0.0;  // 0, negative and NaN: unlimited
    return s < kMinSpeed ? kMinSpeed : (s > kMaxSpeed ? kMaxSpeed : s);
  }

  std::atomic<bool> paused_{false};
  std::atomic<double> speed_;
  std::atomic<std::int64_t> jump_seconds_{0};
  std::atomic<std::uint64_t> position_ns_{0};
  std::atomic<std::uint64_t> clock_ns_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace depthscope::core
