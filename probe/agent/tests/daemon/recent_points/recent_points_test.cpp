// The recent points on their own: when a turn is due, with and without an open panel, the file a
// turn writes, and what a clock step does to the cadence and to the heartbeat last read.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/recent_points/recent_points.hpp"
#include "tolvaran/core/record/panel.hpp"

namespace tolvaran::agent {
namespace {

using test_support::put_file;
using test_support::TempDir;

constexpr double t0 = 1'700'000'000.0;

class RecentPointsPartTest : public ::testing::Test {
 protected:
  void heartbeat_at(double t) { put_file(dir.path() / panel_files::heartbeat_file, fmt::format("{:.3f}", t)); }
  void no_heartbeat() { std::filesystem::remove(dir.path() / panel_files::heartbeat_file); }

  TempDir dir;
  RecentPoints part{StateDir(dir.path())};
};

TEST_F(RecentPointsPartTest, TurnsComeEveryMinuteAndEveryFiveSecondsWhileThePanelIsOpen) {
  ASSERT_TRUE(part.take_turn(t0)) << "the first look takes a turn";
  EXPECT_FALSE(part.take_turn(t0 + 5.0));
  EXPECT_FALSE(part.take_turn(t0 + 59.5));
  EXPECT_TRUE(part.take_turn(t0 + 60.0));

  heartbeat_at(t0 + 64.0);
  EXPECT_FALSE(part.take_turn(t0 + 64.5)) << "under 5 s since the last turn";
  EXPECT_TRUE(part.take_turn(t0 + 65.0));
  EXPECT_TRUE(part.take_turn(t0 + 70.0));
}

TEST_F(RecentPointsPartTest, ATurnWritesTheFileItIsGiven) {
  recent::RecentFile file;
  file.t = t0;
  part.write(file);
  auto read = recent::RecentFile::read(test_support::slurp(dir.path() / "recent.json"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->t, t0);
}

// A clock step keeps the time to the next turn and the age of the heartbeat last read: one set
// back does not stall the file for the step, one set forward does not bring a turn early, and a
// reading taken just before a step back still holds rather than being read again.
TEST_F(RecentPointsPartTest, AClockStepKeepsTheTimeToTheNextTurnAndTheHeartbeatReading) {
  for (const double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(fmt::format("a step of {:+.0f} s", step));
    RecentPoints moved{StateDir(dir.path())};
    no_heartbeat();
    ASSERT_TRUE(moved.take_turn(t0));
    moved.shift_wall(WallShift{step});
    EXPECT_FALSE(moved.take_turn(t0 + step + 59.5));
    EXPECT_TRUE(moved.take_turn(t0 + step + 60.0));

    heartbeat_at(t0 + 100.0);
    ASSERT_TRUE(moved.panel_open(t0 + 100.0));
    no_heartbeat();
    moved.shift_wall(WallShift{step});
    EXPECT_TRUE(moved.panel_open(t0 + step + 100.5)) << "the reading of half a second ago still holds";
    EXPECT_FALSE(moved.panel_open(t0 + step + 101.0)) << "a second on, the heartbeat is read again";
  }
}

}  // namespace
}  // namespace tolvaran::agent
