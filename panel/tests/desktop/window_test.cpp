// The real panel program on an X server (the test runs under xvfb-run): one undecorated window
// 520 pixels wide showing the page, no listening socket, and a close that ends the program with
// status 0. The screenshot is kept as panel-window.png in the build folder.
// GoogleTest first: X11's headers define None, a name GoogleTest also uses.
#include <gtest/gtest.h>
// clang-format off
#include <gdk/gdk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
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

extern char** environ;

namespace {

using namespace std::chrono_literals;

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

struct Found {
  Window window;
  XWindowAttributes attributes;
};

// A window on the screen whose name is `title`; the window manager is absent, so it is a child
// of the root.
std::optional<Found> find_window(Display* d, const std::string& title) {
  Window root_return;
  Window parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return std::nullopt;
  std::optional<Found> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, children[i], &name) && name != nullptr && title == name && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable) {
      found = Found{children[i], a};
    }
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

Colour pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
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
  std::optional<Found> panel;
  GdkPixbuf* shot = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The page paints a moment after the window maps.
  bool painted = false;
  while (!painted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    panel = find_window(d, "Tolvaran");
    if (!panel) continue;
    if (shot != nullptr) g_object_unref(shot);
    GdkWindow* root = gdk_get_default_root_window();
    shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) continue;
    const int x = panel->attributes.x;
    const int y = panel->attributes.y;
    for (const Theme& t : themes) painted = painted || (pixel(shot, x + 6, y + 6) == t.ground && pixel(shot, x + 260, y) == t.line);
  }
  ASSERT_TRUE(panel) << "no window named Tolvaran was mapped";
  ASSERT_NE(shot, nullptr);
  gdk_pixbuf_save(shot, TOLVARAN_SHOT_DIR "/panel-window.png", "png", nullptr, nullptr);
  g_object_unref(shot);
  EXPECT_TRUE(painted) << "the page's card is not inside the window; see panel-window.png";
  EXPECT_EQ(panel->attributes.width, 520);
  // As tall as the page asks, within what the window accepts.
  EXPECT_GE(panel->attributes.height, 180);
  EXPECT_LE(panel->attributes.height, 520);

  // Undecorated: the window asks the window manager for no frame.
  Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(hints, None);
  Atom type;
  int format;
  unsigned long count;
  unsigned long after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, panel->window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(count, 3u);
  const auto* motif = reinterpret_cast<const unsigned long*>(data);
  EXPECT_TRUE(motif[0] & 2) << "decorations are set";
  EXPECT_EQ(motif[2], 0u) << "no decoration";
  XFree(data);

  // Commands travel in process: the panel listens on no socket.
  const std::string listening = run_text("ss -lpn");
  EXPECT_EQ(listening.find("pid=" + std::to_string(pid) + ","), std::string::npos) << listening;

  // A close, as a window manager sends it.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = panel->window;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, panel->window, False, NoEventMask, &close);
  XFlush(d);
  int status = -1;
  const auto end_by = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end_by && ::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(100ms);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the panel did not end after its window closed";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  XCloseDisplay(d);
}

}  // namespace
