// The panel window's setup step and its event handler on a fake window and the panel's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_window.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/dismiss_watch.hpp"
#include "tolvaran/panel/window/events.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/panel/window/position.hpp"

namespace tolvaran::panel::window {
namespace {

// Feeds window events to on_event and runs setup against a fake window, with the state both look
// up held in one shared container. Focus events go to the dismissal gate unless a flow holds the
// panel; moves go to the placement, which tells the person's drags from the panel's own moves and
// the platform's. The setup test also starts the real dismiss thread and moves the manual clock to
// make it close the window. Tests that judge times set the clock's zero first.
class PanelWindowEvents : public ::testing::Test {
 protected:
  PanelWindowEvents() : clock_(source_) {
    shared_.manage(std::make_shared<Paths>(Paths{StateDir(dir_.path()), "Tolvaran"}));
    shared_.manage(std::make_shared<ConnectState>());
    shared_.manage(std::make_shared<dismiss::Gate>(clock_));
    shared_.manage(std::make_shared<anchor::Placement>());
    window_.display_list = std::vector<Display>{{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}}};
    window_.size = WindowSize{520, 520};
  }

  // Takes an absolute time and advances by the difference to the last one, so calls must go
  // forward.
  void at(double seconds) {
    source_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds) -
                                                                        std::chrono::duration<double>(now_)));
    now_ = seconds;
  }
  // Sent through the real handler, not to the gate directly, so the flow check and the log line
  // are covered too.
  void focus(bool gained) { on_event({WindowEvent::Kind::focus, gained, {}}, window_, shared_); }
  // The focus flag means nothing for a move and is left false.
  void move(int x, int y) { on_event({WindowEvent::Kind::moved, false, {x, y}}, window_, shared_); }
  anchor::Placement& placement() { return *shared_.get<anchor::Placement>(); }

  // The folder comes first because the constructor hands its path to the managed Paths.
  test_support::TempDir dir_{"panel-events"};
  clock::ManualSource source_{1.7e9, 0};
  PanelClock clock_;
  double now_ = 0.0;
  SharedObjects shared_;
  fakes::FakeWindow window_;
  log::Capture log_;
};

// The one test that runs the setup step: it shows the window once per process.
TEST_F(PanelWindowEvents, SetupPlacesThenShowsAndFocusesOnceEvenWhenPlacingFails) {
  (void)clock_.since_start();
  // Managed before setup runs, since setup starts the dismiss thread through it; the test keeps
  // its own pointer to stop that thread later.
  const auto watch = std::make_shared<dismiss::Watch>();
  shared_.manage(watch);
  // Refusing the size makes placing fail. Setup must still succeed and show the window, with the
  // reason in the log, or the person would get no panel.
  window_.refuse_size = "the window is not ready";
  ASSERT_TRUE(setup(window_, shared_));
  EXPECT_TRUE(log_.sink().contains("panel: could not place window: the window is not ready", "tolvaran_panel"));
  EXPECT_EQ(window_.shown, 1);
  EXPECT_EQ(window_.focused, 1);

  window_.refuse_size.reset();
  ASSERT_TRUE(setup(window_, shared_));
  // The refused size was not recorded, so this one entry comes from the second setup: it places
  // the window again but does not show or focus it again.
  EXPECT_EQ(window_.sizes_set.size(), 1u);
  EXPECT_EQ(window_.shown, 1);
  EXPECT_EQ(window_.focused, 1);
  // Shown was recorded: the gate holds the panel for its settling time.
  EXPECT_FALSE(shared_.get<dismiss::Gate>()->should_close(clock_.since_start()));

  // The dismiss thread was started: a minute later, never focused, its tick closes the window.
  ASSERT_TRUE(source_.await_waiters(1, std::chrono::seconds(10)));
  // Refused because setup already started this watch.
  EXPECT_FALSE(watch->start(shared_, *shared_.get<dismiss::Gate>(), window_));
  at(61);
  // The close happens on another thread, so the log is polled in real time, for about 10 s at
  // most.
  for (int i = 0; i < 1000 && !log_.sink().contains("never gave the window focus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  watch->stop();
  EXPECT_EQ(window_.closed, 1);
}

// Three moves are made and one is kept: (400, 400) comes before a drag, (101, 201) is 1 px from
// where the panel put itself, and (640, -12) is the person's. Negative coordinates are kept as
// they are.
TEST_F(PanelWindowEvents, APersonsMoveIsSentToBeRemembered) {
  auto channel = std::make_shared<anchor::PositionChannel>(source_);
  shared_.manage(std::make_shared<anchor::PositionSender>(channel));
  placement().set_placed({100, 200});
  move(400, 400);  // before any drag: not the person's
  placement().mark_dragged();
  move(101, 201);  // the echo of the panel's own move
  move(640, -12);
  // Closed before reading, so that the second next answers empty at once instead of waiting; the
  // point already sent is still delivered.
  channel->close();
  EXPECT_EQ(channel->next(), (anchor::Saved{640.0, -12.0}));
  EXPECT_FALSE(channel->next());
}

TEST_F(PanelWindowEvents, ALostFocusClosesThePanelUnlessAFlowHoldsIt) {
  (void)clock_.since_start();
  shared_.get<dismiss::Gate>()->event(dismiss::GateEvent::Shown);
  at(0.5);
  focus(true);
  at(3.25);
  // With the connect form open the loss is neither logged nor acted on, although at 3.25 s the 2 s
  // hold is long over.
  shared_.get<ConnectState>()->open = true;
  focus(false);
  EXPECT_EQ(window_.closed, 0);
  EXPECT_FALSE(log_.sink().contains("focus false"));

  shared_.get<ConnectState>()->open = false;
  // The same event again, now with no flow open, closes at once, which shows the form was all that
  // held the panel.
  focus(false);
  EXPECT_EQ(window_.closed, 1);
  EXPECT_TRUE(log_.sink().contains("panel: focus false at 3.250s; Close", "tolvaran_panel"));
  EXPECT_TRUE(log_.sink().contains("panel: focus true at 0.500s; Stay", "tolvaran_panel"));
}

TEST_F(PanelWindowEvents, OnlyAMoveAfterADragAndPastTheEchoIsThePersons) {
  placement().set_placed({100, 200});
  move(400, 400);  // the platform's move before any drag
  EXPECT_FALSE(placement().user_placed());

  // The echo allowance is 2 px in each axis, either way: (102, 198) is still the panel's own move,
  // and 3 px in x alone makes it the person's.
  const struct {
    int x, y;
    bool persons;
  } moves[] = {{102, 198, false}, {100, 202, false}, {103, 200, true}};
  for (const auto& m : moves) {
    // A new placement for each move, as a move taken for the person's marks it. The container
    // holds nothing else, so a move is also handled with no gate and no sender managed.
    auto fresh = std::make_shared<anchor::Placement>();
    fresh->set_placed({100, 200});
    fresh->mark_dragged();
    SharedObjects shared;
    shared.manage(fresh);
    on_event({WindowEvent::Kind::moved, false, {m.x, m.y}}, window_, shared);
    EXPECT_EQ(fresh->user_placed(), m.persons) << m.x << "," << m.y;
  }
}

}  // namespace
}  // namespace tolvaran::panel::window
