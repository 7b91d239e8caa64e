// A clock source that a test sets and moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "tolvaran/base/clock.hpp"

namespace tolvaran::clock {

// Clocks a test sets and moves by hand. Safe to share between threads.
//
// Code that waits through `wait_until` is woken whenever a clock moves, and tests again whether
// its deadline has come, so a test moves time for the code under test from another thread. A
// test whose code under test runs on the test's own thread has nobody to move the clocks while it
// waits: with `jump_on_wait` a wait moves the clocks to its deadline at once instead.
class ManualSource final : public Source {
 public:
  ManualSource(double wall, double awake) : wall_(wall), awake_(awake) {}
  ManualSource(const ManualSource&) = delete;
  ManualSource& operator=(const ManualSource&) = delete;

  double wall() const override { return wall_.load(); }
  double awake() const override { return awake_.load(); }
  Instant mono() const override { return Instant(std::chrono::nanoseconds(mono_ns_.load())); }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  Instant deadline) const override;

  // Time passing while the computer is awake: all three clocks move.
  void advance(std::chrono::nanoseconds d);
  // The computer slept for `d`: wall and awake clocks move, the monotonic clock stands still.
  void sleep(std::chrono::nanoseconds d);
  void set_wall(double wall);

  // When on, a wait moves all three clocks to its deadline (as time passing awake) and returns.
  void jump_on_wait(bool on) { jump_.store(on); }

  // Waits in real time, up to `limit`, until at least `n` threads wait on this source; false
  // when the limit passed first.
  bool await_waiters(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  // A thread in `wait_until`. A mover notifies it under its own mutex; the entry stays until no
  // mover uses it any more.
  struct Waiter {
    std::condition_variable* wake;
    std::mutex* lock;
    int notifying = 0;
  };
  // Moves the clocks; `wait_until` moves them too, under a jump, hence const and mutable.
  void move(std::chrono::nanoseconds d, bool awake_passes) const;
  void wake_waiters() const;

  mutable std::atomic<double> wall_;
  mutable std::atomic<double> awake_;
  mutable std::atomic<std::int64_t> mono_ns_{0};
  std::atomic<bool> jump_{false};
  mutable std::mutex registry_lock_;
  mutable std::condition_variable registry_changed_;
  mutable std::list<Waiter> waiters_;
};

}  // namespace tolvaran::clock
