// The panel's window built in this process by the panel's own start-up code, on an X server (the
// test runs under xvfb-run), against a running agent: the page shows the agent's fresh view. The
// agent measures in a network namespace of its own, so none of its probes leaves this machine;
// the test is skipped where namespaces may not be made. The snapshot is kept as panel-live.png in
// the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.hpp"
#include "support/poll.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/subprocess.hpp"
// Last: they bring WebKit's and cairo's headers.
#include "support/page_script.hpp"
#include "support/window_view.hpp"

namespace tolvaran::panel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The agent, stopped with a terminate signal (then killed) when the test ends.
struct Agent {
  int pid = -1;
  ~Agent() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// What the test reads from the window once the event loop runs: the page's fresh view, then a
// snapshot, then the window closed as a person would close it.
struct Look {
  bool found_view = false;
  bool fresh = false;
  double seconds = 0;
  std::string headline, stops, network, body;
  bool photographed = false;

  void run() {
    const fakes::WindowView found = fakes::WindowView::find();
    GtkWindow* window = found.window;
    WebKitWebView* view = found.view;
    found_view = view != nullptr;
    if (view == nullptr) return;

    const auto start = std::chrono::steady_clock::now();
    fresh = test_support::wait_for(view,
                                   "document.querySelector('.route[data-stops]') && "
                                   "!document.querySelector('.stale-tag') && document.querySelector('.headline')",
                                   10s);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto text = [&](const std::string& selector) {
      return test_support::evaluate(view, "String(document.querySelector('" + selector + "')?.textContent)");
    };
    headline = text(".headline");
    network = text("[data-network]");
    stops = test_support::evaluate(view, "String(document.querySelector('.route')?.dataset.stops)");
    if (!fresh) body = test_support::evaluate(view, "document.body.innerHTML");
    test_support::spin_for(500ms);
    photographed = test_support::snapshot(view, TOLVARAN_SHOT_DIR "/panel-live.png", {{0, 0}}).has_value();
    gtk_window_close(window);
  }
};

TEST(PanelLive, TheWindowShowsTheRunningAgentsFreshViewWithinTenSeconds) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  if (auto own = run_bounded({"/usr/bin/unshare", "--net", "--", "/bin/true"}, 10s, 4096);
      !own || !own->success) {
    GTEST_SKIP() << "no right to make a network namespace, which keeps the agent's probes on this machine";
  }
  test_support::TempDir dir("panel-live");
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);

  std::vector<std::string> own;
  for (const char* home : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    own.push_back(std::string(home) + "=" + (dir.path() / home).string());
  }
  const std::vector<std::string> env = test_support::environment_with(own);
  Agent agent;
  auto started = start_session_child(
      {"/usr/bin/unshare", "--net", "--", TOLVARAN_AGENT_PROGRAM, "--state-dir", state.string(), "run", "--headless"},
      env, SessionChildOptions{{}, true});
  ASSERT_TRUE(started) << started.error().text();
  agent.pid = *started;
  // The panel opens once the agent has written its first snapshot.
  const auto written = test_support::poll_until("the agent's live.json", [&] {
    return test_support::holds(fs::exists(state / "live.json"), "no live.json yet");
  });
  ASSERT_TRUE(written) << written.error();

  const Paths paths{StateDir(state), "Tolvaran"};
  Look look;
  EXPECT_EQ(fakes::run_window_with(paths, look), 0);

  ASSERT_TRUE(look.found_view) << "the window holds no web view";
  EXPECT_TRUE(look.fresh) << "no fresh view after " << look.seconds << " s: " << look.body;
  EXPECT_NE(look.headline, "The agent is not running on this machine");
  EXPECT_NE(look.stops, "undefined");
  EXPECT_EQ(look.network.find("not updating"), std::string::npos) << look.network;
  EXPECT_TRUE(look.photographed) << "no snapshot";
}

}  // namespace
}  // namespace tolvaran::panel::desktop
