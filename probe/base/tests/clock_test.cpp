/*
 * Compares the clock readings with the kernel's own clocks, then checks ManualSource, a clock that
 * stands still until it is moved. The first two tests hold awake and wall seconds against
 * clock_gettime. The others move a ManualSource with advance, sleep or set_wall and read wall,
 * awake and mono back. Two of them cover waiting: in one a second thread blocks in wait_until
 * while the test moves the clock, in the other the wait moves the clock itself.
 */
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvaran::clock {
namespace {

TEST(ClockAwake, AgreesWithBoottime) {
  for (int i = 0; i < 5; ++i) {
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &ts), 0);
    double boot = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    // The clocks are read one after the other, so they may differ by the time between the
    // readings; 50 ms is allowed for that.
    EXPECT_LT(std::fabs(awake::awake_now() - boot), 0.05);
  }
}

TEST(ClockWall, IsZeroBeforeTheEpochAndKeepsTheFraction) {
  EXPECT_EQ(wall_seconds(timespec{-5, 0}), 0.0);
  // One nanosecond before the epoch: -1 + 0.999999999 is still negative, so the result is 0
  // although the nanosecond part is large.
  EXPECT_EQ(wall_seconds(timespec{-1, 999999999}), 0.0);
  EXPECT_EQ(wall_seconds(timespec{0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(wall_seconds(timespec{1700000000, 250000000}), 1700000000.25);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  EXPECT_LT(std::fabs(wall_now() - wall_seconds(ts)), 0.05);
}

TEST(ClockManual, SleepMovesWallAndAwakeOnly) {
  ManualSource m(1000.0, 50.0);
  const Instant t0 = m.mono();
  m.advance(std::chrono::milliseconds(500));
  EXPECT_DOUBLE_EQ(m.wall(), 1000.5);
  EXPECT_DOUBLE_EQ(m.awake(), 50.5);
  EXPECT_EQ(m.mono() - t0, std::chrono::milliseconds(500));
  m.sleep(std::chrono::hours(1));
  // The hour adds 3600 to both readings, 1000.5 to 4600.5 and 50.5 to 3650.5, while mono stays 500
  // ms past t0.
  EXPECT_DOUBLE_EQ(m.wall(), 4600.5);
  EXPECT_DOUBLE_EQ(m.awake(), 3650.5);
  EXPECT_EQ(m.mono() - t0, std::chrono::milliseconds(500));
  m.set_wall(-5.0);
  EXPECT_EQ(m.wall(), -5.0);
}

TEST(ClockManual, MovesFromManyThreadsAllCount) {
  ManualSource m(0.0, 0.0);
  {
    // The block around the threads joins them at its end, so the readings below come after the
    // last move.
    std::vector<std::jthread> movers;
    for (int t = 0; t < 4; ++t) {
      movers.emplace_back([&m] {
        for (int i = 0; i < 20000; ++i) {
          m.advance(std::chrono::milliseconds(1));
          m.sleep(std::chrono::milliseconds(1));
        }
      });
    }
  }
  // 4 threads x 20000 rounds x 2 ms make 160 s; mono counts only the advance half, 80 s.
  EXPECT_NEAR(m.wall(), 160.0, 1e-6);
  EXPECT_NEAR(m.awake(), 160.0, 1e-6);
  EXPECT_EQ(m.mono(), Instant(std::chrono::seconds(80)));
}

// A waiter that tests its deadline and then waits must see every move that comes in between:
// each move here is the only one that can end the wait, so one lost wake-up would stall the run.
TEST(ClockManual, AMoveWakesEveryWaiterItConcerns) {
  ManualSource m(0.0, 0.0);
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<int> done{0};
  std::atomic<bool> quit{false};
  constexpr int rounds = 2000;
  std::jthread waiter([&] {
    for (int i = 1; i <= rounds && !quit; ++i) {
      const Instant deadline{std::chrono::milliseconds(i)};
      std::unique_lock held(lock);
      while (m.mono() < deadline && !quit) m.wait_until(wake, held, deadline);
      done = i;
    }
  });
  // On a failure, keeps moving the clock until the waiter has given up.
  struct Release {
    ManualSource& m;
    std::atomic<bool>& quit;
    std::jthread& waiter;
    ~Release() {
      // Runs before the jthread's own destructor, because release is declared after waiter.
      // Setting quit first lets a woken waiter leave both loops instead of waiting again.
      quit = true;
      while (m.await_waiters(1, std::chrono::milliseconds(10))) m.sleep(std::chrono::milliseconds(1));
      waiter.join();
    }
  } release{m, quit, waiter};
  for (int i = 1; i <= rounds; ++i) {
    ASSERT_TRUE(m.await_waiters(1, std::chrono::seconds(5))) << i;
    m.advance(std::chrono::milliseconds(1));
    // The limit is measured on the real clock, since m stands still until this thread moves it.
    const auto t0 = Mono::now();
    while (done.load() < i && Mono::now() - t0 < std::chrono::seconds(2)) std::this_thread::yield();
    ASSERT_EQ(done.load(), i) << "a move went unseen";
  }
}

TEST(ClockManual, AJumpingSourceMovesToTheDeadlineOfAWait) {
  ManualSource m(1000.0, 50.0);
  m.jump_on_wait(true);
  std::mutex lock;
  std::condition_variable wake;
  std::unique_lock held(lock);
  m.wait_until(wake, held, Instant(std::chrono::milliseconds(1500)));
  EXPECT_TRUE(held.owns_lock());
  EXPECT_EQ(m.mono(), Instant(std::chrono::milliseconds(1500)));
  EXPECT_DOUBLE_EQ(m.wall(), 1001.5);
  EXPECT_DOUBLE_EQ(m.awake(), 51.5);
  m.wait_until(wake, held, Instant(std::chrono::milliseconds(100)));  // already past: no move
  EXPECT_EQ(m.mono(), Instant(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace tolvaran::clock
