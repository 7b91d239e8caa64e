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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "support/x_screen.hpp"
#include "tolvaran/base/subprocess.hpp"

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

// The panel program on the state folder `state`, its own kept page state in `home` (the desktop's
// per-user state folder, so nothing is left in the test runner's); its process id.
pid_t start_panel(const std::filesystem::path& state, const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_STATE_HOME=")) env.emplace_back(*e);
  }
  env.push_back("XDG_STATE_HOME=" + home.string());
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string dir = state.string();
  const char* argv[] = {TOLVARAN_PANEL_PROGRAM, "--state-dir", dir.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, TOLVARAN_PANEL_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) {
    return -1;
  }
  return pid;
}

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
  tolvaran::test_support::TempDir home("panel-window-home");
  const pid_t pid = start_panel(state.path(), home.path());
  ASSERT_GT(pid, 0);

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
    tolvaran::test_support::TempDir home("panel-anchor-home");
    const pid_t pid = start_panel(state.path(), home.path());
    ASSERT_GT(pid, 0);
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

// ---- moving the window by its header ----

// The mapped window named `title` anywhere in the window tree (a window manager puts it in a frame
// of its own) at least 100 pixels wide, with its top-left corner on the screen.
struct Placed {
  Window window = 0;
  int x = 0;
  int y = 0;
};

std::optional<Placed> find_in_tree(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  XWindowAttributes a;
  std::optional<Placed> found;
  if (XFetchName(d, w, &name) && name != nullptr && title == name && XGetWindowAttributes(d, w, &a) &&
      a.map_state == IsViewable && a.width >= 100) {
    Window child;
    Placed p{w, 0, 0};
    if (XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child)) found = p;
  }
  if (name != nullptr) XFree(name);
  Window root;
  Window parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!found && XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_in_tree(d, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

tolvaran::test_support::Look<Placed> placed_window(Display* d) {
  tolvaran::test_support::XErrors errors(d);
  auto found = find_in_tree(d, DefaultRootWindow(d), "Tolvaran");
  const std::string error = errors.last_error();
  if (!found || !error.empty()) {
    return std::unexpected("no mapped panel window" + (error.empty() ? "" : " (" + error + ")"));
  }
  return *found;
}

// The panel's window once its page is painted in it.
tolvaran::test_support::Look<Placed> painted_window(Display* d) {
  using tolvaran::test_support::Look;
  return tolvaran::test_support::poll_until("the panel's painted window", [&]() -> Look<Placed> {
    auto w = placed_window(d);
    if (!w) return w;
    GdkPixbuf* shot = tolvaran::test_support::screenshot();
    if (shot == nullptr) return std::unexpected("the screen could not be read");
    bool painted = false;
    for (const Theme& t : themes) {
      painted = painted || (pixel(shot, w->x + 6, w->y + 6) == t.ground && pixel(shot, w->x + 260, w->y) == t.line);
    }
    g_object_unref(shot);
    if (!painted) return std::unexpected("the page is not painted yet");
    return w;
  });
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = tolvaran::run_bounded(argv, 10s, 4096);
  return ran && ran->success;
}

// A click on the header (on the brand's name) leaves the window where it is and nothing is
// remembered, even as the pointer moves on afterwards; a press, a move and a release move the
// window as far as the pointer went, and that place is remembered in panel-position.json.
void click_then_drag(Display* d) {
  tolvaran::test_support::TempDir state("panel-drag");
  tolvaran::test_support::TempDir home("panel-drag-home");
  const pid_t pid = start_panel(state.path(), home.path());
  ASSERT_GT(pid, 0);
  const auto start = painted_window(d);
  ASSERT_TRUE(start) << start.error();
  const int header_x = start->x + 30;
  const int header_y = start->y + 18;
  const auto at = [](int v) { return std::to_string(v); };

  ASSERT_TRUE(xdotool({"mousemove", at(header_x), at(header_y), "click", "1"}));
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(xdotool({"mousemove", at(header_x - 60 * step), at(header_y + 50 * step)}));
    std::this_thread::sleep_for(100ms);
  }
  // Long enough for a window that followed the pointer to have moved and its place to be written.
  std::this_thread::sleep_for(1500ms);
  auto after_click = placed_window(d);
  ASSERT_TRUE(after_click) << after_click.error();
  EXPECT_EQ(after_click->x, start->x);
  EXPECT_EQ(after_click->y, start->y);
  EXPECT_FALSE(std::filesystem::exists(state.path() / "panel-position.json"));

  ASSERT_TRUE(xdotool({"mousemove", at(header_x), at(header_y), "mousedown", "1"}));
  for (int step = 1; step <= 5; ++step) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(xdotool({"mousemove", at(header_x - 40 * step), at(header_y + 30 * step)}));
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  const int x = start->x - 200;
  const int y = start->y + 150;
  const auto moved = tolvaran::test_support::poll_until("the window moved with the pointer", [&] {
    auto w = placed_window(d);
    return tolvaran::test_support::holds(w && w->x == x && w->y == y,
                                         w ? "at " + at(w->x) + "," + at(w->y) : w.error());
  });
  EXPECT_TRUE(moved) << moved.error();
  char remembered[64];
  std::snprintf(remembered, sizeof remembered, R"({"x":%d.0,"y":%d.0})", x, y);
  const auto written = tolvaran::test_support::poll_until("the place remembered", [&] {
    const std::string text = tolvaran::test_support::slurp(state.path() / "panel-position.json");
    return tolvaran::test_support::holds(text == remembered, "panel-position.json holds '" + text + "'");
  });
  EXPECT_TRUE(written) << written.error();

  // The pointer moving on after the release leaves the window where it was dropped.
  ASSERT_TRUE(xdotool({"mousemove", at(100), at(700)}));
  std::this_thread::sleep_for(500ms);
  auto dropped = placed_window(d);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->x, x);
  EXPECT_EQ(dropped->y, y);

  tolvaran::test_support::request_close(d, dropped->window);
  const std::optional<int> status = tolvaran::test_support::wait_for_end(pid, 60s);
  EXPECT_TRUE(status) << "the panel did not end after its window closed";
}

// The tests below share one display: each leaves it as it found it, without a window manager.
TEST(PanelDesktopWindow, AClickOnTheHeaderLeavesTheWindowWhereItIsAndADragMovesIt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  if (::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/xdotool is missing; run scripts/install-deps.sh";
  }
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  click_then_drag(d);
  XCloseDisplay(d);
}

// The same under a window manager, which does the move itself once asked (Openbox, a plain
// window manager of the distribution that runs on a bare X server).
TEST(PanelDesktopWindow, AClickOnTheHeaderLeavesTheWindowWhereItIsUnderAWindowManagerToo) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/openbox"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing; run scripts/install-deps.sh";
  }
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  tolvaran::test_support::TempDir config("panel-openbox");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Its settings as the distribution ships them, none of the test runner's own.
  env.push_back("XDG_CONFIG_HOME=" + config.path().string());
  const auto wm = tolvaran::start_session_child({"/usr/bin/openbox"}, env, {{}, true});
  ASSERT_TRUE(wm) << wm.error().text();
  const auto managing = tolvaran::test_support::poll_until("the window manager", [&] {
    return tolvaran::test_support::holds(
        tolvaran::test_support::window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", 1).has_value(),
        "not managing the screen yet");
  });
  EXPECT_TRUE(managing) << managing.error();
  if (managing) click_then_drag(d);
  ::kill(*wm, SIGTERM);
  EXPECT_TRUE(tolvaran::test_support::wait_for_end(*wm, 30s)) << "the window manager did not end";
  XCloseDisplay(d);
}

}  // namespace
