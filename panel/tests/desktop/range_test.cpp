// The history range a person chose is there when the panel opens again. Each opening is a panel
// process of its own, as the status item starts one: a child of this test that builds the window
// with the panel's own start-up code and configuration (the desktop's per-user state folder set
// to one of the test's), chooses a range or not, and closes the window with Escape as a person
// does, which ends the process. The test runs under xvfb-run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_files.hpp"
#include "tolvaran/core/platform/host.hpp"
// Last: they bring WebKit's and cairo's headers.
#include "support/page_script.hpp"
#include "support/window_view.hpp"

namespace tolvaran::panel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string pressed = "document.querySelector('.range-control [aria-pressed=\"true\"]')";

// One opening of the panel: the range the page shows once it has its first view, then the range
// `choose` chosen (none when empty), then Escape.
struct Opening {
  std::string choose;
  std::string shown;
  bool chosen = false;

  void run() {
    const fakes::WindowView found = fakes::WindowView::find();
    if (found.view == nullptr) return;
    WebKitWebView* view = found.view;
    // The first view is in: the range no longer narrows (no range stored narrows it once).
    if (test_support::wait_for(view, pressed + " && document.querySelector('.headline')", 30s)) {
      test_support::spin_for(500ms);
      shown = test_support::evaluate(view, pressed + ".textContent");
    }
    if (!choose.empty()) {
      test_support::evaluate(view, "[...document.querySelectorAll('.range-control button')]"
                                   ".find(b => b.textContent === '" + choose + "').click()");
      chosen = test_support::wait_for(view, pressed + ".textContent === '" + choose + "'", 10s);
    }
    test_support::evaluate(view, "document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: "
                                 "true, cancelable: true}))");
    // Should the page not close the window, the test's wait for the process ends it.
  }
};

// Opens the panel in a child process on `state`, with `home` as the desktop's per-user state
// folder; what it showed, as "<shown>|<chosen>", or why not.
std::string open_panel(const fs::path& state, const fs::path& home, const std::string& choose) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::setenv("XDG_STATE_HOME", home.c_str(), 1);
    int status = 1;
    std::string said = "the panel could not be configured";
    auto paths = startup::configure(startup::scan({"--state-dir", state.string()}), startup::process_env(),
                                    platform::system_host());
    if (paths) {
      Opening opening;
      opening.choose = choose;
      status = fakes::run_window_with(*paths, opening);
      said = opening.shown + "|" + (opening.chosen ? opening.choose : "");
    }
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::close(pipe_fds[1]);
    // Ends as the panel program does, returning from its main.
    std::exit(status);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (status " + std::to_string(status) + ")";
  return said;
}

TEST(PanelKeptRange, TheChosenRangeIsShownWhenThePanelOpensAgain) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  test_support::TempDir dir("panel-range");
  const fs::path state = dir.path() / "state";
  const fs::path home = dir.path() / "state-home";
  fs::create_directories(state);

  // Nothing stored and nothing measured: the first view narrows the range to 5 minutes.
  EXPECT_EQ(open_panel(state, home, "1 hour"), "5 min|1 hour");
  // The page's storage is the panel's own folder in the brand's per-user state, private.
  const fs::path kept = home / "Tolvaran" / "panel";
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing in the agent's state folder but the panel's heartbeat.
  for (const auto& entry : fs::directory_iterator(state)) EXPECT_EQ(entry.path().filename(), "panel-open");

  EXPECT_EQ(open_panel(state, home, "24 hours"), "1 hour|24 hours");
  EXPECT_EQ(open_panel(state, home, ""), "24 hours|");
}

}  // namespace
}  // namespace tolvaran::panel::desktop
