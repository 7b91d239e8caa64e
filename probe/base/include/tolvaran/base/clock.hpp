// The three clocks of the measuring code, and an interface through which code reads them so
// that tests can run on fake time.
//
// - wall time: CLOCK_REALTIME, seconds since the Unix epoch as a double (sample times);
// - the monotonic clock that stands still while the computer sleeps: CLOCK_MONOTONIC, which is
//   what std::chrono::steady_clock reads on Linux (instants, deadlines, durations);
// - the awake clock that keeps counting through sleep: CLOCK_BOOTTIME (on Linux CLOCK_MONOTONIC
//   stops in suspend), used to notice that the computer slept or a thread was held up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace tolvaran::clock {

using Mono = std::chrono::steady_clock;
using Instant = Mono::time_point;

// Seconds of a CLOCK_REALTIME reading, with the nanosecond fraction; 0 for a time before the
// epoch.
double wall_seconds(const timespec& ts);

// Wall-clock seconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
double wall_now();

// Seconds of CLOCK_BOOTTIME with the nanosecond fraction; `wall_now()` when that clock cannot be
// read. Never fails; safe from any thread.
double awake_now();

// Where code that must be testable on fake time reads its clocks, and waits on them. Code
// handed a Source reads no other clock and waits through `wait_until`, so a fake source drives
// every timed rule.
class Source {
 public:
  virtual ~Source() = default;
  virtual double wall() const = 0;
  virtual double awake() const = 0;
  virtual Instant mono() const = 0;

  // Waits on `wake`, whose mutex `lock` holds, until `deadline` on this source's monotonic
  // clock, or until `wake` is notified. It may return early, so the caller tests again what it
  // waits for; the lock is held again on return. This default waits in real time for what
  // remains until the deadline, which suits every source whose monotonic clock keeps real pace.
  virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          Instant deadline) const;
  // Waits until `deadline` on this source's monotonic clock with nothing to wake it early. This
  // default waits through `wait_until` on a condition that is never notified, so a fake source
  // that overrides only `wait_until` drives it too.
  virtual void sleep_until(Instant deadline) const;
};

// The real clocks.
class SystemSource final : public Source {
 public:
  double wall() const override { return wall_now(); }
  double awake() const override { return awake_now(); }
  Instant mono() const override { return Mono::now(); }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  Instant deadline) const override {
    wake.wait_until(lock, deadline);
  }
  // One timed sleep of the thread: loops that wake twice a second pay no condition variable.
  void sleep_until(Instant deadline) const override;
};

// The process-wide real clock source.
const Source& system();

// Waits until `deadline` on the monotonic clock of `clocks`, with nothing to wake it early.
void sleep_until(const Source& clocks, Instant deadline);

}  // namespace tolvaran::clock

namespace tolvaran::awake {
using clock::awake_now;
}  // namespace tolvaran::awake
