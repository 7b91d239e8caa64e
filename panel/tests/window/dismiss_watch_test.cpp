// The dismiss thread's loop on a hand-moved clock: when it closes the window, what it logs, and
// that a flow of the page holds it.
#include "tolvaran/panel/window/dismiss_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_window.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/panel/state.hpp"

namespace tolvaran::panel::dismiss {
namespace {

using std::chrono::milliseconds;

// Runs the loop that ticks the dismissal gate and closes the window when the gate says so, first
// on the test's own thread and then on the real one. While a flow is open the loop keeps waiting
// but gives the gate no tick. On a close it warns first if the window never had the focus. Time
// comes from a manual source, which either jumps to the end of each wait or is moved by hand once
// the thread is known to be waiting. This text is compared whole, so it must match the logged
// message exactly.
constexpr const char* never_focused_warning =
    "panel: this compositor never gave the window focus, so nothing could ever dismiss it; closing after 60s";

// The fixture manages the three flow states and a gate, all idle. The clock's zero is set in the
// constructor, before any test sends an event. Tests that need their own timeline build a local
// clock and gate and use only the flows and the log from here.
class PanelDismissWatch : public ::testing::Test {
 protected:
  PanelDismissWatch() : clock_(source_) {
    (void)clock_.since_start();
    shared_.manage(std::make_shared<SupportState>());
    shared_.manage(std::make_shared<LeaveState>());
    shared_.manage(std::make_shared<ConnectState>());
    shared_.manage(gate_);
  }

  // Takes a time since the start, not a step; the source starts at 0, so the difference to its
  // present reading is what has to pass.
  void at_ms(std::int64_t ms) { source_.advance(milliseconds(ms) - source_.mono().time_since_epoch()); }
  double now() const { return clock_.since_start(); }
  // Counts exact matches only; other records are checked separately through the sink.
  std::size_t warnings() {
    std::size_t n = 0;
    for (const auto& r : log_.sink().records()) n += r.message == never_focused_warning;
    return n;
  }

  // Declaration order matters: the clock is built on the source and the gate on the clock.
  clock::ManualSource source_{1.7e9, 0};
  PanelClock clock_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(clock_);
  SharedObjects shared_;
  fakes::FakeWindow window_;
  log::Capture log_;
};

TEST_F(PanelDismissWatch, ClosesWhenTheGateSaysAndWarnsOnlyForAWindowThatNeverHadTheFocus) {
  struct Event {
    std::int64_t at_ms;
    GateEvent kind;
    bool gained;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    double closes_at;
    std::size_t warned;
  };
  // Activity at 30 s restarts the minute, so that case closes at 90 s. In the last one the focus
  // is lost at 1 s, inside the 2 s hold, so a tick has to close it; the window did have the focus,
  // so no warning is due.
  const std::vector<Case> cases = {
      {"never focused: closed at 60 s", {{0, GateEvent::Shown, false}}, 60.0, 1},
      {"never focused, activity at 30 s: closed at 90 s",
       {{0, GateEvent::Shown, false}, {30000, GateEvent::Activity, false}},
       90.0,
       1},
      {"focus lost too soon after showing: closed at the first tick from 2 s",
       {{0, GateEvent::Shown, false}, {500, GateEvent::Focus, true}, {1000, GateEvent::Focus, false}},
       2.0,
       0},
  };
  for (const Case& c : cases) {
    clock::ManualSource source(1.7e9, 0);
    const PanelClock panel_clock(source);
    (void)panel_clock.since_start();
    Gate gate(panel_clock);
    for (const Event& e : c.events) {
      // Event times are absolute, so the time already passed is taken off.
      source.advance(milliseconds(e.at_ms) - source.mono().time_since_epoch());
      gate.event(e.kind, e.gained);
    }
    // Each tick's wait moves the clock to its end, so the loop runs on this thread to its close.
    source.jump_on_wait(true);
    fakes::FakeWindow window;
    log_.sink().clear();
    // This stop token can never ask for a stop, so the call returns only because the gate closed
    // the window.
    watch(std::stop_token(), shared_, gate, window);
    EXPECT_EQ(window.closed, 1) << c.name;
    // The loop notices the limit at a tick, so the close may come up to 0.2 s late; the next check
    // makes sure it is never early.
    EXPECT_NEAR(panel_clock.since_start(), c.closes_at, 0.2 + 1e-9) << c.name;
    EXPECT_GE(panel_clock.since_start(), c.closes_at) << c.name;
    EXPECT_EQ(warnings(), c.warned) << c.name;
    const auto records = log_.sink().records();
    if (c.warned == 1) {
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].target, "tolvaran_panel");
      EXPECT_EQ(records[0].level, spdlog::level::warn);
    } else {
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
}

TEST_F(PanelDismissWatch, NothingClosesWhileAFlowHoldsThePanel) {
  using Hold = std::atomic<bool>&;
  // Each entry returns a reference to the live flag, so the same entry can open the flow and later
  // end it.
  const std::vector<std::pair<std::string, std::function<Hold()>>> holds = {
      {"support view open", [&]() -> Hold { return shared_.get<SupportState>()->open; }},
      {"leave asked", [&]() -> Hold { return shared_.get<LeaveState>()->asked; }},
      {"connect form open", [&]() -> Hold { return shared_.get<ConnectState>()->open; }},
  };
  for (const auto& [name, flag] : holds) {
    clock::ManualSource source(1.7e9, 0);
    const PanelClock panel_clock(source);
    (void)panel_clock.since_start();
    Gate gate(panel_clock);
    gate.event(GateEvent::Shown);
    // Raised before the thread starts, so that even its first tick finds the panel held.
    flag() = true;
    source.jump_on_wait(true);
    fakes::FakeWindow window;
    log_.sink().clear();
    // Declared after the clock, gate and window it uses: if an assertion leaves the loop body
    // early, the thread is stopped and joined before they are destroyed.
    std::jthread thread([&](std::stop_token stop) { watch(std::move(stop), shared_, gate, window); });
    // Let the held loop run far past the gate's minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The panel's time runs ahead by itself as the thread waits; the real-time limit of 30 s keeps
    // a stuck loop from hanging the test.
    while (panel_clock.since_start() < 600.0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GE(panel_clock.since_start(), 600.0) << name;
    EXPECT_TRUE(log_.sink().records().empty()) << name;
    // No tick reached the gate while held: the minute without activity has not been judged yet.
    flag() = false;
    thread.join();  // the loop ends by itself at its next tick, closing the window
    EXPECT_EQ(window.closed, 1) << name;
    EXPECT_EQ(warnings(), 1u) << name;
  }
}

TEST_F(PanelDismissWatch, TheThreadStopsPromptlyAndStartsOnce) {
  gate_->event(GateEvent::Shown);
  Watch w;
  ASSERT_TRUE(w.start(shared_, *gate_, window_));
  // A second start is refused while the first thread runs, so one window never gets two loops.
  EXPECT_FALSE(w.start(shared_, *gate_, window_));
  // Waits until the thread is really in its timed wait; otherwise stop could come before that wait
  // and its interruption would go untested.
  ASSERT_TRUE(source_.await_waiters(1, std::chrono::seconds(10)));
  w.stop();  // no time passed: the thread was stopped in its first wait
  EXPECT_EQ(window_.closed, 0);
  EXPECT_TRUE(log_.sink().records().empty());
}

TEST_F(PanelDismissWatch, OnTheRealThreadTheTickAfterTheMinuteCloses) {
  gate_->event(GateEvent::Shown);
  Watch w;
  ASSERT_TRUE(w.start(shared_, *gate_, window_));
  ASSERT_TRUE(source_.await_waiters(1, std::chrono::seconds(10)));
  // Moved only after the thread is waiting. The jump to 60.1 s ends that wait past the minute, so
  // the next tick closes.
  at_ms(60100);
  // The warning is logged before the close is asked for.
  for (int i = 0; i < 1000 && warnings() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  // The close follows the warning, so the window is looked at only after the thread has been
  // stopped.
  w.stop();
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(window_.closed, 1);
  // The decision is kept in the shared gate and outlives the thread that asked for it.
  EXPECT_EQ(gate_->event(GateEvent::Tick), Decision::Close);
}

}  // namespace
}  // namespace tolvaran::panel::dismiss
