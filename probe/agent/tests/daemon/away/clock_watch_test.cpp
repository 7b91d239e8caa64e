// The clock check on its own: what two readings a tick apart show, at the thresholds of a gap in
// watching and of a wall-clock step, and that a finding is handed over once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/away/clock_watch.hpp"

namespace tolvaran::agent {
namespace {

constexpr double t0 = 1'700'000'000.0;
constexpr double a0 = 500.0;

TEST(ClockWatchTest, TwoReadingsTellNothingAGapOrAStep) {
  using Finding = ClockWatch::Finding;
  struct Case {
    double wall_s;  // wall time since the previous reading
    double awake_s;  // awake time since it
    std::optional<Finding> found;
  };
  const Case cases[] = {
      {0.5, 0.5, std::nullopt},
      {6.0, 6.0, std::nullopt},                      // a slow tick, not yet a gap
      {6.5, 6.5, Finding{t0, 6.5, std::nullopt}},    // a gap in watching
      {3600.0, 3600.0, Finding{t0, 3600.0, std::nullopt}},
      {2.5, 0.5, std::nullopt},                      // wall and awake 2 s apart: no step yet
      {2.6, 0.5, Finding{t0, 0.5, 2.1}},             // … a little more: the wall clock was set
      {0.5 - 3600.0, 0.5, Finding{t0, 0.5, -3600.0}},
      {3600.5, 0.5, Finding{t0, 0.5, 3600.0}},
      {3600.0, 7.0, Finding{t0, 7.0, std::nullopt}},  // a gap hides a step within it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} s of wall time, {} s awake", c.wall_s, c.awake_s));
    ClockWatch clocks;
    clocks.read(t0, a0);
    EXPECT_FALSE(clocks.take_finding()) << "the first reading compares with nothing";
    clocks.read(t0 + c.wall_s, a0 + c.awake_s);
    EXPECT_EQ(clocks.awake_now(), a0 + c.awake_s);
    EXPECT_EQ(clocks.step().has_value(), c.found && c.found->step);
    const std::optional<Finding> found = clocks.take_finding();
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->wall_before, c.found->wall_before);
      EXPECT_DOUBLE_EQ(found->gap, c.found->gap);
      ASSERT_EQ(found->step.has_value(), c.found->step.has_value());
      if (found->step) {
        EXPECT_NEAR(*found->step, *c.found->step, 1e-6);
      }
    }
    EXPECT_FALSE(clocks.take_finding()) << "a finding is handed over once";
  }
}

TEST(ClockWatchTest, AfterAStepTheNextTickComparesWithTheNewClock) {
  ClockWatch clocks;
  clocks.read(t0, a0);
  clocks.read(t0 + 3600.5, a0 + 0.5);
  ASSERT_TRUE(clocks.step());
  clocks.read(t0 + 3601.0, a0 + 1.0);
  EXPECT_FALSE(clocks.take_finding());
}

TEST(ClockWatchTest, AForgottenPreviousTickMakesTheNextReadingAFirstOne) {
  ClockWatch clocks;
  clocks.read(t0, a0);
  peer(clocks).forget_previous();
  clocks.read(t0 + 86400.0, a0);
  EXPECT_FALSE(clocks.take_finding());
  clocks.read(t0 + 86400.5, a0 + 0.5);
  EXPECT_FALSE(clocks.take_finding());
}

}  // namespace
}  // namespace tolvaran::agent
