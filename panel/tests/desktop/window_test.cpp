// The real panel program on an X server (the test runs under xvfb-run): one undecorated window
// 520 pixels wide showing the page, no listening socket, and a close that ends the program with
// status 0. The screenshot is kept as panel-window.png in the build folder.
// GoogleTest first: X11's headers define None, a name GoogleTest also uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/test_files.hpp"
#include "support/x_screen.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tolvaran::test_support::Found;
using tolvaran::test_support::find_window;
using tolvaran::test_support::pixel;

using Colour = std::array<unsigned, 3>;

// The page's card as the system's scheme draws it: its ground inside the top-left corner and its
// 1-pixel border along the top, dark or light. A web view that has not painted the page yet is
// plain white, which has no such border.
struct Theme {
  Colour ground;
  Colour line;
};
constexpr Theme themes[] = {{{0x16, 0x18, 0x1f}, {0x2a, 0x2f, 0x3a}}, {{0xff, 0xff, 0xff}, {0xdd, 0xe1, 0xe8}}};

std::string run_text(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 512> buf;
  while (pipe && std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

TEST(PanelDesktopWindow, MapsOneUndecoratedWindowShowingThePageAndEndsWithStatusZeroOnClose) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  tolvaran::test_support::TempDir state("panel-window");
  const std::string dir = state.path().string();
  const char* argv[] = {TOLVARAN_PANEL_PROGRAM, "--state-dir", dir.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TOLVARAN_PANEL_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  const auto seen = tolvaran::test_support::wait_until_painted(
      d, "Tolvaran",
      [](GdkPixbuf* shot, const Found& w) {
        const int x = w.attributes.x;
        const int y = w.attributes.y;
        for (const Theme& t : themes) {
          if (pixel(shot, x + 6, y + 6) == t.ground && pixel(shot, x + 260, y) == t.line) return true;
        }
        return false;
      },
      TOLVARAN_SHOT_DIR "/panel-window.png");
  const std::optional<Found>& panel = seen.window;
  ASSERT_TRUE(panel) << "no window named Tolvaran was mapped";
  EXPECT_TRUE(seen.painted) << "the page's card is not inside the window; see panel-window.png";
  EXPECT_EQ(panel->attributes.width, 520);
  // As tall as the page asks, within what the window accepts.
  EXPECT_GE(panel->attributes.height, 180);
  EXPECT_LE(panel->attributes.height, 520);

  // Undecorated: the window asks the window manager for no frame.
  const auto motif = tolvaran::test_support::window_property(d, panel->window, "_MOTIF_WM_HINTS", 5);
  ASSERT_TRUE(motif);
  ASSERT_GE(motif->size(), 3u);
  EXPECT_TRUE((*motif)[0] & 2) << "decorations are set";
  EXPECT_EQ((*motif)[2], 0u) << "no decoration";

  // Commands travel in process: the panel listens on no socket.
  const std::string listening = run_text("ss -lpn");
  EXPECT_EQ(listening.find("pid=" + std::to_string(pid) + ","), std::string::npos) << listening;

  // A close, as a window manager sends it.
  tolvaran::test_support::request_close(d, panel->window);
  const std::optional<int> status = tolvaran::test_support::wait_for_end(pid, 20s);
  ASSERT_TRUE(status) << "the panel did not end after its window closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  XCloseDisplay(d);
}

}  // namespace
