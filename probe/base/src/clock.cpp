#include "tolvaran/base/clock.hpp"

#include <time.h>

#include <cerrno>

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

void Source::sleep_until(Instant deadline) const {
  std::mutex m;
  std::condition_variable never;
  std::unique_lock hold(m);
  while (mono() < deadline) wait_until(never, hold, deadline);
}

void SystemSource::sleep_until(Instant deadline) const {
  // Mono is steady_clock, which reads CLOCK_MONOTONIC on Linux: the deadline is an absolute
  // time of that clock.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  if (since_epoch.count() < 0) return;
  timespec at{};
  at.tv_sec = static_cast<std::time_t>(since_epoch.count() / 1'000'000'000);
  at.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  // A signal's handler interrupts the sleep (EINTR); it is taken up again to the same deadline.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void sleep_until(const Source& clocks, Instant deadline) { clocks.sleep_until(deadline); }

}  // namespace tolvaran::clock
