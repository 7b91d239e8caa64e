/*
 * Checks the real clocks against the system's own readings and the manual clock against worked
 * sums. The real ones are compared within 0.05 s, as some time passes between the two readings.
 */
#include "tolvaran/core/clock.hpp"
#include "tolvaran/core/testing/manual_source.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <thread>
#include <vector>

namespace tolvaran::clock {
namespace {

TEST(ClockAwake, AgreesWithBoottime) {
  for (int i = 0; i < 5; ++i) {
    timespec ts{};
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &ts), 0);
    double boot = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    EXPECT_LT(std::fabs(awake::awake_now() - boot), 0.05);
  }
}

TEST(ClockWall, IsZeroBeforeTheEpochAndKeepsTheFraction) {
  EXPECT_EQ(wall_seconds(timespec{-5, 0}), 0.0);
  // Nanoseconds count forward from tv_sec, so this is 1 ns before the epoch, not almost 2 s.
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
  // Sleep adds its 3600 s to wall and awake, giving 4600.5 and 3650.5, while mono stays at the 500
  // ms it had advanced.
  m.sleep(std::chrono::hours(1));
  EXPECT_DOUBLE_EQ(m.wall(), 4600.5);
  EXPECT_DOUBLE_EQ(m.awake(), 3650.5);
  EXPECT_EQ(m.mono() - t0, std::chrono::milliseconds(500));
  // A wall time set by hand may be negative; it is not raised to zero as wall_seconds does.
  m.set_wall(-5.0);
  EXPECT_EQ(m.wall(), -5.0);
}

TEST(ClockManual, MovesFromManyThreadsAllCount) {
  ManualSource m(0.0, 0.0);
  {
    // A jthread joins when destroyed, so the block ends only after all moves are made.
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
  // 4 threads times 20000 rounds times 2 ms is 160 s; mono below sees only the advances, half of
  // it.
  EXPECT_NEAR(m.wall(), 160.0, 1e-6);
  EXPECT_NEAR(m.awake(), 160.0, 1e-6);
  EXPECT_EQ(m.mono(), Instant(std::chrono::seconds(80)));
}

}  // namespace
}  // namespace tolvaran::clock
