// A clock source that a test sets and moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tolvaran/core/clock.hpp"

namespace tolvaran::clock {

// Clocks a test sets and moves by hand. Safe to share between threads.
class ManualSource final : public Source {
 public:
  ManualSource(double wall, double awake) : wall_(wall), awake_(awake) {}
  double wall() const override { return wall_.load(); }
  double awake() const override { return awake_.load(); }
  Instant mono() const override { return Instant(std::chrono::nanoseconds(mono_ns_.load())); }
  // Time passing while the computer is awake: all three clocks move.
  void advance(std::chrono::nanoseconds d);
  // The computer slept for `d`: wall and awake clocks move, the monotonic clock stands still.
  void sleep(std::chrono::nanoseconds d);
  void set_wall(double wall) { wall_.store(wall); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> awake_;
  std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace tolvaran::clock
