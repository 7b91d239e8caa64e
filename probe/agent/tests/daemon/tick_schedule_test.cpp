// The tick's own state on its own: the pause turning on and off with the status item's ask, the
// cadences taken when due, and a clock step that keeps each cadence's time left.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/tick_schedule.hpp"

namespace tolvaran::agent {
namespace {

constexpr double t0 = 1'700'000'000.0;

TEST(TickScheduleTest, ThePauseTurnsOnceEachWayAndEndsWhenItsTimeComes) {
  using Turn = TickSchedule::PauseTurn;
  TickSchedule s;
  struct Case {
    std::optional<double> asked;
    double at;
    Turn turn;
    bool paused;
  };
  for (const Case& c : {Case{t0, t0, Turn::none, false},  // a pause until now is over
                        Case{t0 + 60.0, t0 + 1.0, Turn::paused, true}, Case{t0 + 60.0, t0 + 2.0, Turn::none, true},
                        Case{t0 + 60.0, t0 + 60.0, Turn::resumed, false},
                        Case{t0 + 120.0, t0 + 61.0, Turn::paused, true},
                        Case{std::nullopt, t0 + 62.0, Turn::resumed, false}}) {
    s.pause_asked(c.asked);
    EXPECT_EQ(s.pause_turn(c.at), c.turn) << c.at - t0;
    EXPECT_EQ(s.paused(), c.paused) << c.at - t0;
  }
}

TEST(TickScheduleTest, ACadenceIsTakenWhenDueAndKeepsItsTimeLeftAcrossAClockStep) {
  for (const double step : {0.0, 3600.0, -3600.0}) {
    TickSchedule s;
    s.tick_at(t0);
    s.tick_at(t0 + 0.5);
    EXPECT_EQ(s.first_tick_at(), t0);
    EXPECT_TRUE(s.take(&Cadences::minute, t0, 60.0)) << "never run: due at the first tick";
    EXPECT_FALSE(s.take(&Cadences::minute, t0 + 30.0, 60.0));
    s.shift_wall(WallShift{step});
    EXPECT_EQ(s.first_tick_at(), t0 + step);
    EXPECT_FALSE(s.take(&Cadences::minute, t0 + step + 59.5, 60.0)) << step;
    EXPECT_TRUE(s.take(&Cadences::minute, t0 + step + 60.0, 60.0)) << step;
    EXPECT_EQ(peer(s).cadences().minute, t0 + step + 60.0);
  }
  TickSchedule s;
  s.restart(&Cadences::two_second, -std::numeric_limits<double>::infinity());
  s.shift_wall(WallShift{-3600.0});
  EXPECT_TRUE(s.take(&Cadences::two_second, t0, 2.0)) << "never stays never";
}

}  // namespace
}  // namespace tolvaran::agent
