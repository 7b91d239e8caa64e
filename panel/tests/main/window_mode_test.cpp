// Window mode of the panel's start on a fake shell: what it shares with the commands, what the
// command line puts in it, and how a shell or context that fails ends the program.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "support/fake_shell.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/panic.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/panel/main/startup.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/dismiss_watch.hpp"
#include "tolvaran/panel/window/placement.hpp"
#include "tolvaran/panel/window/position.hpp"

namespace tolvaran::panel::startup {
namespace {

namespace fs = std::filesystem;
using fakes::FakeShell;
using test_support::TempDir;

// Asks the running thread for its real attributes, so the answer depends on which thread calls it.
// A failed query gives 0, which fails the test's lower bound instead of passing it by chance.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(PanelWindowMode, SharesTheStateAndBuildsTheContextOnAnOwnBigStack) {
  TempDir state("panel-window");
  const Paths paths{StateDir(state.path()), "Tolvaran"};
  clock::ManualSource source(1.7e9, 0);
  // Moved before the PanelClock is made: if the panel counted from the source's own zero, the
  // check after the later 60 s would read 100 and not 60.
  source.advance(std::chrono::seconds(40));
  const PanelClock clock(source);
  FakeShell shell;
  // Unlike the 0 a shell gives by default, 7 can only come out of run_window if it hands on the
  // event loop's own status.
  shell.loop_status = 7;
  std::size_t context_stack = 0;
  // Measures the stack from inside the builder, because the context is to be made on a thread with
  // a larger stack than the caller may have. Writing the local through the reference is fine: it
  // is read only after run_window has returned.
  const ContextBuilder context = [&] {
    context_stack = own_stack_size();
    return std::make_unique<AppContext>();
  };
  WindowHandlers handlers;
  handlers.command = [](std::string_view, const json::Value&, WindowOps&, const SharedObjects&) -> CommandResult {
    return "null";
  };
  handlers.setup = [](WindowOps& window, const SharedObjects& shared) -> std::expected<void, std::string> {
    (void)window.show();
    // FakeWindow only counts show() and raises no event, so the step tells the gate itself. This
    // happens at second 0 of the panel's clock, where the minute checked at the end begins.
    shared.get<dismiss::Gate>()->event(dismiss::GateEvent::Shown);
    return {};
  };
  handlers.window_event = [](const WindowEvent&, WindowOps&, const SharedObjects&) {};
  log::Capture capture;

  // The word after --state-dir is the folder, and counts as a flag too.
  const Arguments args = scan({"--state-dir", "--download", "--leave"});
  EXPECT_EQ(args.state_dir, "--download");
  // The folder comes from `paths`, not from args.state_dir, so no folder called "--download" comes
  // into play here.
  EXPECT_EQ(run_window(paths, args, clock, shell, context, handlers), 7);

  const SharedObjects& shared = shell.shared();
  // The whole list is compared in sequence, so an object that is added, dropped or registered in
  // another place fails here.
  const std::vector<std::type_index> order{typeid(Paths),
                                           typeid(SupportState),
                                           typeid(LeaveState),
                                           typeid(ConnectState),
                                           typeid(dismiss::Gate),
                                           typeid(anchor::Placement),
                                           typeid(anchor::PositionSender),
                                           typeid(dismiss::Watch)};
  EXPECT_EQ(shared.order(), order);
  EXPECT_EQ(shared.get<Paths>()->state_dir.folder(), state.path());
  // Taking an intent uses it up: the first call finds what "--download" left, the second finds
  // nothing.
  EXPECT_TRUE(shared.get<SupportState>()->take_intent());
  EXPECT_FALSE(shared.get<SupportState>()->take_intent());
  EXPECT_TRUE(shared.get<LeaveState>()->take_intent());
  EXPECT_FALSE(shared.get<ConnectState>()->take_intent());
  EXPECT_FALSE(shared.get<anchor::Placement>()->placed());

  // 8 << 20 is 8388608 bytes, or 8 MiB, as the least the building thread must have.
  EXPECT_GE(context_stack, std::size_t{8} << 20);
  EXPECT_TRUE(shell.built);
  EXPECT_NE(shell.context, nullptr);
  EXPECT_TRUE(shell.command && shell.window_event);
  EXPECT_TRUE(shell.ran);
  EXPECT_EQ(shell.window.shown, 1);
  // FakeShell::run keeps a setup failure in this field and still returns loop_status, so the 7
  // above would not reveal one.
  EXPECT_FALSE(shell.setup_error);
  EXPECT_TRUE(capture.sink().contains("panel: reading " + state.path().string(), "tolvaran_panel"));

  // The panel's time counts from start-up, and the gate was shown then: a minute unfocused closes.
  source.advance(std::chrono::seconds(60));
  EXPECT_EQ(clock.since_start(), 60.0);
  EXPECT_EQ(shared.get<dismiss::Gate>()->event(dismiss::GateEvent::Tick), dismiss::Decision::Close);
  // Nothing was written in the state folder.
  EXPECT_TRUE(fs::is_empty(state.path()));
}

TEST(PanelWindowMode, APositionSentWhileTheLoopRunsIsWrittenBeforeItEnds) {
  TempDir state("panel-window");
  const Paths paths{StateDir(state.path()), "Tolvaran"};
  clock::ManualSource source(1.7e9, 0);  // never moves: only the loop's end can end the quiet period
  const PanelClock clock(source);
  FakeShell shell;
  WindowHandlers handlers;
  handlers.setup = [](WindowOps&, const SharedObjects& shared) -> std::expected<void, std::string> {
    // Sent from the setup step, which FakeShell calls inside run(), so the position is still
    // waiting when the loop ends.
    shared.get<anchor::PositionSender>()->send({812, 40});
    return {};
  };
  EXPECT_EQ(run_window(paths, {}, clock, shell, [] { return std::make_unique<AppContext>(); }, handlers), 0);
  // Read straight after run_window returns, with no wait, so the write must be complete by then.
  // The text is compared exactly: whole numbers are written with ".0".
  EXPECT_EQ(test_support::slurp(state.path() / "panel-position.json"), R"({"x":812.0,"y":40.0})");
}

// Everything a start needs, with fakes in place of the system. The Runtime it hands out points
// into the fixture and its lambdas hold `this`, so the fixture must outlive each Runtime and must
// not be moved meanwhile.
struct Fixture {
  std::map<std::string, std::string> vars;
  platform::FakeHost host;
  clock::ManualSource source{1.7e9, 0};
  int shells_made = 0;
  std::optional<std::string> refuse_build;
  ContextBuilder context = [] { return std::make_unique<AppContext>(); };

  Runtime runtime() {
    Runtime rt;
    // Looks only in `vars`, so the variables of the machine running the tests do not leak in; an
    // absent name gives nullopt, which differs from an empty value.
    rt.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    rt.host = &host;
    rt.clock = &source;
    rt.out = &std::cout;
    // Reads refuse_build when a shell is asked for, whereas `context` is taken when runtime() is
    // called and so must be set before that.
    rt.shell = [this] {
      ++shells_made;
      auto shell = std::make_unique<FakeShell>();
      shell->refuse_build = refuse_build;
      return shell;
    };
    rt.context = context;
    return rt;
  }
};

TEST(PanelWindowMode, NoHomeFolderAndNoStateDirEndsWithTwoBeforeAnything) {
  Fixture f;
  // With no state root and no --state-dir on the command line, no source for the folder is left.
  f.host.set_state_root(std::nullopt);
  log::Capture capture;
  ::testing::internal::CaptureStderr();
  const int status = start({"--leave"}, f.runtime());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err, f.host.default_state_dir("Tolvaran").error().text() + "\n");
  // Neither a shell nor the "reading" log line may appear, which places the exit ahead of both.
  EXPECT_EQ(f.shells_made, 0);
  EXPECT_FALSE(capture.sink().contains("panel: reading"));
}

std::string panic_record(const fs::path& state) { return test_support::slurp(state / "support-panic.json"); }

TEST(PanelWindowModeDeathTest, AnApplicationThatCannotBeBuiltEndsWith101AndARecord) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes in this test's folder
  TempDir state("panel-window");
  Fixture f;
  f.refuse_build = "no display could be opened";
  // The statement runs in a forked child, so what it changes in `f` is lost to this process; only
  // its exit status, its stderr and the files it wrote can be checked.
  EXPECT_EXIT(start({"--state-dir", state.path().string()}, f.runtime()), ::testing::ExitedWithCode(101),
              "the panel could not start: no display could be opened");
  EXPECT_NE(panic_record(state.path()).find(R"("component":"panel")"), std::string::npos);
}

TEST(PanelWindowModeDeathTest, AContextThatPanicsEndsWith101AndARecord) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes in this test's folder
  TempDir state("panel-window");
  Fixture f;
  // The return type is spelled out because the body returns nothing: deduced, it would be void and
  // would not fit a ContextBuilder.
  f.context = []() -> std::unique_ptr<AppContext> { panic("the asset table does not read"); };
  // Uses the one-word form of --state-dir, where the test above uses two. The pattern also fixes
  // the order on stderr: the builder's own message first, then the line about the context.
  EXPECT_EXIT(start({"--state-dir=" + state.path().string()}, f.runtime()), ::testing::ExitedWithCode(101),
              "the asset table does not read\nthe generated application context panicked during creation\n");
  EXPECT_NE(panic_record(state.path()).find(R"("component":"panel")"), std::string::npos);
}

}  // namespace
}  // namespace tolvaran::panel::startup
