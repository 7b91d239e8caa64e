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
  ASSERT_TRUE(panel) << seen.why;
  EXPECT_TRUE(seen.painted) << "the page's card is not inside the window; see panel-window.png: " << seen.why;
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
  const std::optional<int> status = tolvaran::test_support::wait_for_end(pid, 60s);
  ASSERT_TRUE(status) << "the panel did not end after its window closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  XCloseDisplay(d);
}

// Under the status item: the window hangs 6 pixels below the rectangle the agent's tray left in
// tray-anchor.json (the mark's square around where the item was clicked), centred on it; without
// one it stands at the tray's corner. The screen is 1280 × 800 with no window manager, so the work
// area is the whole screen and the window's place is the panel's own.
TEST(PanelDesktopWindow, OpensUnderTheTraysAnchorOrAtTheCornerWithoutOne) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  struct Case {
    const char* name;
    bool anchor;
    int x, y;
  };
  // With the item at x 691, y 3, 18 × 18: x = 691 + 9 − 260, y = 3 + 18 + 6. Without: the
  // fallback item 120 pixels left of the right edge, the window kept 8 pixels inside.
  const Case cases[] = {{"fresh anchor", true, 440, 27}, {"no anchor", false, 752, 8}};
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolvaran::test_support::TempDir state("panel-anchor");
    if (c.anchor) {
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      char text[160];
      std::snprintf(text, sizeof text, R"({"item":{"x":691.0,"y":3.0,"w":18.0,"h":18.0},"t":%.3f})", now);
      tolvaran::test_support::put_file(state.path() / "tray-anchor.json", text);
    }
    const std::string dir = state.path().string();
    const char* argv[] = {TOLVARAN_PANEL_PROGRAM, "--state-dir", dir.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TOLVARAN_PANEL_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const auto seen = tolvaran::test_support::wait_until_painted(
        d, "Tolvaran",
        [](GdkPixbuf* shot, const Found& w) {
          for (const Theme& t : themes) {
            if (pixel(shot, w.attributes.x + 6, w.attributes.y + 6) == t.ground &&
                pixel(shot, w.attributes.x + 260, w.attributes.y) == t.line) {
              return true;
            }
          }
          return false;
        },
        std::string(TOLVARAN_SHOT_DIR "/panel-placed-") + (c.anchor ? "anchor" : "corner") + ".png");
    ASSERT_TRUE(seen.window) << seen.why;
    EXPECT_EQ(seen.window->attributes.x, c.x);
    EXPECT_EQ(seen.window->attributes.y, c.y);
    tolvaran::test_support::request_close(d, seen.window->window);
    const std::optional<int> status = tolvaran::test_support::wait_for_end(pid, 60s);
    ASSERT_TRUE(status) << "the panel did not end after its window closed";
    // The next case's window is looked for by the same name.
    const auto gone = tolvaran::test_support::poll_until("the closed panel's window gone", [&] {
      return tolvaran::test_support::holds(!tolvaran::test_support::find_window(d, "Tolvaran"), "still mapped");
    });
    ASSERT_TRUE(gone) << gone.error();
  }
  XCloseDisplay(d);
}

}  // namespace
