// The dismissal gate on a hand-moved clock: what it answers to the window's events over time.
#include "tolvaran/panel/window/dismiss.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/panel/state.hpp"

namespace tolvaran::panel::dismiss {
namespace {

using enum GateEvent;
using enum Decision;

// Drives the dismissal gate with timed window events and checks its answer to each one. The gate
// reads its time from the panel clock, which runs on a manual source, so limits are hit exactly: a
// 2 s hold after showing or a move, and a minute without activity for a window that never had the
// focus. Once the gate has decided to close, that answer stays. The last two tests cover what the
// gate depends on or works beside: the flows that hold the panel open, and the clock's zero point.
struct Step {
  double at;  // seconds since start
  GateEvent kind;
  bool gained;
  Decision want;
};

// Steps must be in rising time, as the clock is moved by the difference between one step and the
// next.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

TEST(DismissGate, AnswersEachEventAtItsTime) {
  // How the limits add up: a focus lost at 1.9 s is inside the hold, so the tick at 1.99 s stays
  // and the one at 2.0 s closes. A move at 30 s starts a new hold, which ends at 32 s. Activity at
  // 59 s restarts the minute, so closing comes at 119 s.
  const std::vector<Scenario> scenarios{
      {"focus lost exactly 2 s after shown closes at once",
       {{0, Shown, false, Stay}, {0.5, Focus, true, Stay}, {2.0, Focus, false, Close}}},
      {"focus lost too early waits for the first tick at 2 s",
       {{0, Shown, false, Stay},
        {0.1, Focus, true, Stay},
        {1.9, Focus, false, Stay},
        {1.99, Tick, false, Stay},
        {2.0, Tick, false, Close}}},
      {"focus back before the tick keeps it open",
       {{0, Shown, false, Stay},
        {0.1, Focus, true, Stay},
        {1.0, Focus, false, Stay},
        {1.5, Focus, true, Stay},
        {100, Tick, false, Stay}}},
      {"never focused: a tick 60 s after showing closes",
       {{0, Shown, false, Stay}, {59.9, Tick, false, Stay}, {60, Tick, false, Close}}},
      {"never focused: activity at 59 s puts closing off to 119 s",
       {{0, Shown, false, Stay},
        {59, Activity, false, Stay},
        {60, Tick, false, Stay},
        {118.9, Tick, false, Stay},
        {119, Tick, false, Close}}},
      {"a focus loss without a gain falls under the minute rule",
       {{0, Shown, false, Stay}, {5, Focus, false, Stay}, {59, Tick, false, Stay}, {60, Tick, false, Close}}},
      {"a move holds the panel for 2 s, long after showing",
       {{0, Shown, false, Stay},
        {1, Focus, true, Stay},
        {30, Moved, false, Stay},
        {31, Focus, false, Stay},
        {31.9, Tick, false, Stay},
        {32, Tick, false, Close}}},
      {"once focused, the minute rule no longer applies",
       {{0, Shown, false, Stay}, {0.5, Focus, true, Stay}, {1, Focus, false, Stay}, {1.5, Activity, false, Stay},
        {2, Tick, false, Close}}},
      {"nothing closes before the window was shown",
       {{0, Focus, true, Stay}, {10, Focus, false, Stay}, {100, Tick, false, Stay}, {200, Moved, false, Stay}}},
      {"after a close every event answers close",
       {{0, Shown, false, Stay},
        {0, Focus, true, Stay},
        {3, Focus, false, Close},
        {3.1, Focus, true, Close},
        {4, Shown, false, Close},
        {5, Activity, false, Close}}},
  };
  for (const Scenario& s : scenarios) {
    // A new clock and gate for each scenario, because a gate that has closed answers Close from
    // then on.
    clock::ManualSource source(1.7e9, 100);
    const PanelClock panel_clock(source);
    // The first call sets the clock's zero, so it has to come before any step; the source's own
    // start of 100 s must not show.
    ASSERT_EQ(panel_clock.since_start(), 0.0);
    Gate gate(panel_clock);
    double now = 0;
    for (const Step& step : s.steps) {
      // Rounded to the nearest nanosecond: cutting the fraction off could leave the clock just
      // short of 2.0 s or 60 s and turn an expected Close into Stay.
      source.advance(std::chrono::nanoseconds(std::llround((step.at - now) * 1e9)));
      now = step.at;
      EXPECT_EQ(gate.event(step.kind, step.gained), step.want) << s.name << " at " << step.at;
    }
  }
}

// should_close is given the time directly, here 59.9 and 60, while the clock stays at 0. A true
// answer is remembered by the gate, so this query changes its state.
TEST(DismissGate, TheRuleAloneSetsTheLatch) {
  clock::ManualSource source(1.7e9, 100);
  const PanelClock panel_clock(source);
  (void)panel_clock.since_start();
  Gate gate(panel_clock);
  gate.event(Shown);
  EXPECT_FALSE(gate.ever_focused());
  EXPECT_FALSE(gate.should_close(59.9));
  EXPECT_TRUE(gate.should_close(60));
  // The clock has not moved, but the decision stands.
  EXPECT_EQ(gate.event(Focus, true), Close);
  // The focus gain came after the decision, so it was not recorded either.
  EXPECT_FALSE(gate.ever_focused());
  EXPECT_EQ(text(Close), "Close");
  EXPECT_EQ(text(Stay), "Stay");
}

// Each flow's flag is raised alone and lowered before the next, so each is shown to hold the panel
// without the others.
TEST(DismissFlow, AnyOpenFlowHoldsThePanel) {
  SharedObjects none;
  // With no state objects managed there is no flow to hold the panel, and asking is no error.
  EXPECT_FALSE(flow_open(none));

  SharedObjects shared;
  auto support = std::make_shared<SupportState>();
  auto leave = std::make_shared<LeaveState>(true);
  auto connect = std::make_shared<ConnectState>(true);
  shared.manage(support);
  shared.manage(leave);
  shared.manage(connect);
  // The command line's intents do not hold it; the flows do.
  EXPECT_FALSE(flow_open(shared));
  // Set through the test's own pointer: the container shares the object, so flow_open sees the
  // change at once.
  support->open = true;
  EXPECT_TRUE(flow_open(shared));
  support->open = false;
  leave->asked = true;
  EXPECT_TRUE(flow_open(shared));
  leave->asked = false;
  connect->open = true;
  EXPECT_TRUE(flow_open(shared));
}

// The 1005 s that pass before the first since_start call do not count in it, but they do count in
// the wall time: 1000 + 5 + 2.5 = 1007.5 s.
TEST(PanelClockTest, CountsFromTheFirstCallAndNeverBeforeTheEpoch) {
  clock::ManualSource source(1.7e9 + 0.25, 100);
  source.advance(std::chrono::seconds(1000));
  const PanelClock panel_clock(source);
  source.advance(std::chrono::seconds(5));
  EXPECT_EQ(panel_clock.since_start(), 0.0);
  source.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(panel_clock.since_start(), 2.5);
  // Near 1.7e9 a double steps by about 2.4e-7, so the sum is compared with a small tolerance.
  EXPECT_NEAR(panel_clock.unix_time(), 1.7e9 + 0.25 + 1007.5, 1e-6);
  // A wall clock set before 1970 is reported as 0, not as a negative time.
  source.set_wall(-5);
  EXPECT_EQ(panel_clock.unix_time(), 0.0);
}

}  // namespace
}  // namespace tolvaran::panel::dismiss
