// The panel's two readings of time, taken from one clock source so that tests drive them by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/seconds.hpp"

namespace tolvaran::panel {

// Wall-clock seconds since the Unix epoch with the fraction; 0 before the epoch.
inline double unix_time(const clock::Source& source) {
  const double t = source.wall();
  return t > 0.0 ? t : 0.0;
}

// Whole wall-clock seconds since the Unix epoch; 0 before the epoch.
inline std::int64_t unix_now(const clock::Source& source) { return whole_seconds(unix_time(source)); }

class PanelClock {
 public:
  explicit PanelClock(const clock::Source& source) : source_(source) {}
  PanelClock(const PanelClock&) = delete;
  PanelClock& operator=(const PanelClock&) = delete;

  // Seconds on the monotonic clock since the first call; start-up makes that call, so every
  // later value is the time since the panel started. Safe from any thread.
  double since_start() const {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(source_.mono().time_since_epoch()).count();
    std::int64_t origin = unset;
    // The first caller fixes the origin; a racing caller takes the one that won.
    if (!origin_.compare_exchange_strong(origin, now)) return seconds(now - origin);
    return 0.0;
  }

  // Wall-clock seconds since the Unix epoch with the fraction; 0 before the epoch.
  double unix_time() const { return panel::unix_time(source_); }

  const clock::Source& source() const { return source_; }

 private:
  static constexpr std::int64_t unset = INT64_MIN;
  static double seconds(std::int64_t ns) {
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  }

  const clock::Source& source_;
  mutable std::atomic<std::int64_t> origin_{unset};
};

}  // namespace tolvaran::panel
