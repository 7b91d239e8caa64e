#include "tolvaran/base/clock.hpp"

#include <time.h>

namespace tolvaran::clock {

double wall_seconds(const timespec& ts) {
  if (ts.tv_sec < 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0.0;
  return wall_seconds(ts);
}

double awake_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return wall_now();
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Source::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Instant deadline) const {
  const Instant now = mono();
  if (now < deadline) wake.wait_for(lock, deadline - now);
}

const Source& system() {
  // Never destroyed: probe threads that were let go may still read it while the process ends.
  static const SystemSource* source = new SystemSource();
  return *source;
}

void sleep_until(const Source& clocks, Instant deadline) {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock hold(m);
  while (clocks.mono() < deadline) clocks.wait_until(never, hold, deadline);
}

}  // namespace tolvaran::clock
