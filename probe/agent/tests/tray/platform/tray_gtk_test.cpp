// The status item on a real X display (the test program runs under Xvfb and a session bus of its
// own): the GTK menu the indicator host builds, walked item by item, changed in place and chosen
// from; and the agent program itself beside an XEmbed tray (trayer), which shows the indicator
// through its fallback: the item photographed with xwd, its menu opened with a click, Quit chosen
// from the keyboard; a daemon that cannot build; and the headless start without a display.
#include "tolvaran/agent/tray/platform/linux/tray_gtk.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.hpp"
#include "support/test_files.hpp"
#include "support/tray_gtk_menu.hpp"
#include "support/x_screen.hpp"
#include "tolvaran/agent/tray/icon.hpp"
#include "tolvaran/agent/tray/menu.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::tray {
namespace {

using namespace std::chrono_literals;
using test_support::Look;
using test_support::Picture;
using test_support::poll_until;

// The menu's children as text: "-" for a separator, else the label, "*" when it has an image and
// "(off)" when it cannot be chosen.
std::vector<std::string> walk(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.emplace_back("-");
      continue;
    }
    std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item)) != nullptr) text += "*";
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!gtk_widget_get_sensitive(item)) text += "(off)";
    out.push_back(text);
  }
  g_list_free(children);
  return out;
}

GtkWidget* child_at(GtkWidget* menu, guint n) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* w = GTK_WIDGET(g_list_nth_data(children, n));
  g_list_free(children);
  return w;
}

TrayRow row(RowKind kind, std::string text, bool enabled = true) { return TrayRow{std::move(text), enabled, kind}; }

TEST(IndicatorMenu, ShowsTheRowsChangesThemInPlaceAndReportsAChoice) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test_support::TempDir dir;
  int woken = 0;
  auto host = indicator_host("tolvaran-test", dir.path(), [&](std::string_view) { ++woken; });

  TrayView view;
  view.score = 87;
  view.rows = {row(RowKind::score, "87 · Excellent"), row(RowKind::hop_near, "Router 4 ms", false),
               row(RowKind::round_trip, "Round trip 24 ms", false), row(RowKind::panel, "Show details"),
               row(RowKind::quit, "Quit")};
  TrayMenu menu = build_menu(*host, view, true);
  GtkWidget* gtk_menu = gtk_menu_of(*menu.menu);
  EXPECT_EQ(walk(gtk_menu), (std::vector<std::string>{"87 · Excellent*", "-", "Router 4 ms*(off)",
                                                      "Round trip 24 ms(off)", "-", "Show details", "Quit"}));
  GtkWidget* round_trip = child_at(gtk_menu, 3);

  TrayView changed = view;
  changed.rows[2].text = "Round trip 31 ms";
  changed.rows[3].enabled = false;
  EXPECT_FALSE(refresh_menu(menu, *host, changed, true));
  EXPECT_EQ(gtk_menu_of(*menu.menu), gtk_menu);
  EXPECT_EQ(child_at(gtk_menu, 3), round_trip);
  EXPECT_EQ(walk(gtk_menu), (std::vector<std::string>{"87 · Excellent*", "-", "Router 4 ms*(off)",
                                                      "Round trip 31 ms(off)", "-", "Show details(off)", "Quit"}));

  gtk_menu_item_activate(GTK_MENU_ITEM(child_at(gtk_menu, 6)));
  EXPECT_EQ(host->take_chosen(), std::vector<std::string>{"quit"});
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(host->take_chosen().empty());
}

// ---- the program ----

// This process's environment with `extra` ("NAME=value") in place of what it inherited under the
// same names, and without DISPLAY when `display` is false.
std::vector<std::string> environment_with(const std::vector<std::string>& extra, bool display = true) {
  if (display) return test_support::environment_with(extra);
  return test_support::environment_with(extra, {"DISPLAY="});
}

// Waits up to `limit` for the child to end; its exit status, or none (then it is killed).
std::optional<int> wait_exit(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Where pixels near `colour` (each channel within 16) lie in the band along the top edge: their
// count and their box.
test_support::Box near_colour(const Picture& p, icon::Rgb colour) {
  test_support::Box b;
  for (std::uint32_t y = 0; y < std::min<std::uint32_t>(p.height, 48); ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint32_t v = p.pixels[std::size_t(y) * p.width + x];
      const int r = int(v >> 16 & 0xFF), g = int(v >> 8 & 0xFF), bl = int(v & 0xFF);
      if (std::abs(r - colour.r) > 16 || std::abs(g - colour.g) > 16 || std::abs(bl - colour.b) > 16) continue;
      ++b.lit;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

// The tray's own background: the commonest colour other than the black root along the top edge.
std::optional<icon::Rgb> tray_background(const Picture& p) {
  std::map<std::uint32_t, int> counts;
  for (std::uint32_t y = 0; y < std::min<std::uint32_t>(p.height, 48); ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      if (const std::uint32_t v = p.pixels[std::size_t(y) * p.width + x]; v != 0) ++counts[v];
    }
  }
  if (counts.empty()) return std::nullopt;
  const auto top = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return icon::Rgb{std::uint8_t(top->first >> 16), std::uint8_t(top->first >> 8), std::uint8_t(top->first)};
}

// `colour` laid at `opacity` over `under`.
icon::Rgb over(icon::Rgb colour, double opacity, icon::Rgb under) {
  auto mix = [&](std::uint8_t a, std::uint8_t b) { return std::uint8_t(std::lround(a * opacity + b * (1 - opacity))); };
  return {mix(colour.r, under.r), mix(colour.g, under.g), mix(colour.b, under.b)};
}

std::string agent_log(const std::filesystem::path& state_home) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(state_home, ec)) {
    if (e.path().filename() == "agent.log") return test_support::slurp(e.path());
  }
  return {};
}

// tray-anchor.json as the tray writes it: the item's rectangle.
std::optional<std::array<double, 4>> anchor_rect(const std::filesystem::path& state) {
  std::error_code ec;
  if (!std::filesystem::exists(state / "tray-anchor.json", ec)) return std::nullopt;
  const std::string text = test_support::slurp(state / "tray-anchor.json");
  std::smatch m;
  const std::regex form(R"(^\{"item":\{"x":(-?[0-9]+\.[0-9]),"y":(-?[0-9]+\.[0-9]),"w":([0-9]+\.0),"h":([0-9]+\.0)\},"t":[0-9]+\.[0-9]{3}\}$)");
  if (!std::regex_match(text, m, form)) {
    ADD_FAILURE() << "tray-anchor.json: " << text;
    return std::nullopt;
  }
  return std::array<double, 4>{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

Look<std::array<double, 4>> wait_anchor(const std::filesystem::path& state) {
  return poll_until("tray-anchor.json", [&]() -> Look<std::array<double, 4>> {
    if (auto rect = anchor_rect(state)) return *rect;
    return std::unexpected("no tray-anchor.json yet");
  });
}

class AgentTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session";
    if (auto own = run_bounded({"/usr/bin/unshare", "--net", "--", "/bin/true"}, std::chrono::seconds(10), 4096);
        !own || !own->success) {
      GTEST_SKIP() << "no right to make a network namespace, which keeps the agent's probes on this machine";
    }
    std::filesystem::create_directories(state);
  }
  void TearDown() override {
    if (trayer > 0) {
      ::kill(-trayer, SIGTERM);
      ::waitpid(trayer, nullptr, 0);
    }
  }

  std::vector<std::string> agent_env(bool display = true, const std::string& display_name = {}) {
    std::vector<std::string> extra{"XDG_STATE_HOME=" + (dir.path() / "xdg-state").string(),
                                   "XDG_DATA_HOME=" + (dir.path() / "xdg-data").string(),
                                   "XDG_CONFIG_HOME=" + (dir.path() / "xdg-config").string(),
                                   "XDG_CACHE_HOME=" + (dir.path() / "xdg-cache").string(), "NO_AT_BRIDGE=1"};
    if (!display_name.empty()) extra.push_back("DISPLAY=" + display_name);
    return environment_with(extra, display);
  }

  // The agent measures: started in a network namespace of its own, where not even loopback is up,
  // none of its probes leaves this machine. The X server and the session bus are reached through
  // socket files, which a network namespace does not hide.
  int start_agent(bool display = true, const std::string& display_name = {}) {
    auto pid = start_session_child(
        {"/usr/bin/unshare", "--net", "--", TOLVARAN_AGENT_PROGRAM, "--state-dir", state.string(), "run"},
        agent_env(display, display_name));
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().text());
    return pid ? *pid : -1;
  }

  // Starts a tray along the top edge, then the agent, and waits until its mark shows in the tray.
  // Not enrolled: the idle mark, a dashed ring in the light bar's grey at 85 % (no desktop setting
  // asks for dark), over the tray's background.
  void show_item() {
    auto tray = start_session_child(
        {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
         "--SetDockType", "true", "--transparent", "false", "--tint", "0x000000"},
        environment_with({}), SessionChildOptions{{}, true});
    ASSERT_TRUE(tray) << tray.error().text();
    trayer = *tray;
    // The tray is on the screen (it takes its selection as it starts) before the item looks for it.
    const auto shown = poll_until("the tray's window", [&] {
      return test_support::windows_found({"--onlyvisible", "--pid", std::to_string(trayer)});
    });
    ASSERT_TRUE(shown) << shown.error();

    agent = start_agent();
    ASSERT_GT(agent, 0);
    const icon::Rgb grey = icon::palette(true).grey;
    // The tray moves and grows as it takes the item in: the mark has settled once two looks in a
    // row find it in the same place, in the tray's place (along the top edge, at its right).
    std::optional<test_support::Box> before;
    const auto seen = poll_until("the mark settled in the tray", [&]() -> Look<void> {
      auto shot = test_support::screenshot(dir.path() / "item.xwd");
      if (!shot) return std::unexpected(shot.error());
      const auto background = tray_background(*shot);
      if (!background) return std::unexpected("the screen is all black");
      item = std::move(*shot);
      mark = near_colour(*item, over(grey, 0.85, *background));
      if (mark.lit < 6) return std::unexpected(std::to_string(mark.lit) + " pixels of the mark's colour");
      const std::string place = "the mark at x " + std::to_string(mark.x0) + "-" + std::to_string(mark.x1) + ", y " +
                                std::to_string(mark.y0) + "-" + std::to_string(mark.y1);
      if (mark.y1 >= 40 || mark.x0 <= item->width / 2) return std::unexpected(place + ", not in the tray's place");
      const bool still = before && before->x0 == mark.x0 && before->y0 == mark.y0 && before->x1 == mark.x1 &&
                         before->y1 == mark.y1;
      before = mark;
      return test_support::holds(still, place + ", still moving");
    }, test_support::poll_limit, 250ms);
    ASSERT_TRUE(seen) << seen.error();
    // In the tray along the top edge, at its right.
    EXPECT_LT(mark.y1, 40u);
    EXPECT_GT(mark.x0, item->width / 2);
    test_support::keep_png(*item, test_support::Box{mark.x0 > 40 ? mark.x0 - 40 : 0, 0, item->width - 1, 40, 0},
                           TOLVARAN_TRAY_SHOT_DIR "/tray-item.png");
  }

  test_support::TempDir dir;
  std::filesystem::path state = dir.path() / "state";
  int trayer = -1;
  int agent = -1;                // the agent `show_item` started
  std::optional<Picture> item;   // the screen with its mark
  test_support::Box mark;        // where the mark is
};

TEST_F(AgentTray, ShowsItsItemAndStopsWithZero) {
  show_item();
  if (HasFatalFailure()) return;

  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait_exit(agent, 30s), 0);
  const std::string log = agent_log(dir.path() / "xdg-state");
  EXPECT_NE(log.find("tray: item created; id"), std::string::npos) << log;
}

TEST_F(AgentTray, ItsMenuOpensOnAClickAndQuitEndsWithZero) {
  show_item();
  if (HasFatalFailure()) return;

  // The click goes to the middle of the tray, which holds the one item.
  const test_support::Box band = test_support::lit_box(*item);
  ASSERT_LT(band.y1, 48u);
  EXPECT_GE(mark.x0, band.x0);
  EXPECT_LE(mark.x1, band.x1);
  const std::uint64_t lit_before = band.lit;
  const std::string x = std::to_string((band.x0 + band.x1) / 2), y = std::to_string((band.y0 + band.y1) / 2);
  // A click opens the menu once the item has settled in the tray.
  const auto menu = test_support::click_until_menu(x, y, lit_before, dir.path() / "menu.xwd");
  ASSERT_TRUE(menu) << "no menu opened under the item: " << menu.error();
  test_support::keep_png(menu->shot, menu->lit, TOLVARAN_TRAY_SHOT_DIR "/tray-menu.png");

  // The menu opened under the pointer, which was on the item: the item's place for the panel is
  // the mark's square around it.
  const auto rect = wait_anchor(state);
  ASSERT_TRUE(rect) << "after the click: " << rect.error();
  EXPECT_NEAR((*rect)[0] + (*rect)[2] / 2, std::stod(x), 1.0);
  EXPECT_NEAR((*rect)[1] + (*rect)[3] / 2, std::stod(y), 1.0);
  EXPECT_EQ((*rect)[2], 18.0);
  EXPECT_EQ((*rect)[3], 18.0);

  // The menu has the keyboard: Up selects its last row, Quit.
  ASSERT_TRUE(test_support::run({"/usr/bin/xdotool", "key", "Up", "Return"}));
  EXPECT_EQ(wait_exit(agent, 30s), 0);
  const std::string log = agent_log(dir.path() / "xdg-state");
  EXPECT_NE(log.find("tray: item created; id"), std::string::npos) << log;
}

TEST_F(AgentTray, ADaemonThatCannotBuildEndsTheProgramWithOne) {
  test_support::put_file(state / "identity.key", std::string(32, 'k'));
  test_support::put_file(state / "identity.json", "{");
  const int agent = start_agent();
  ASSERT_GT(agent, 0);
  EXPECT_EQ(wait_exit(agent, 30s), 1);
  EXPECT_NE(agent_log(dir.path() / "xdg-state").find("cannot start: "), std::string::npos);
}

TEST_F(AgentTray, WithoutADisplayItRunsHeadlessAndStopsOnATerminateSignal) {
  const int agent = start_agent(/*display=*/false);
  ASSERT_GT(agent, 0);
  std::string log;
  (void)poll_until("the headless start in the log", [&] {
    log = agent_log(dir.path() / "xdg-state");
    return test_support::holds(log.find("no item; running headless") != std::string::npos, "not in the log yet");
  });
  EXPECT_NE(log.find("tray: there is no display to show the status item on; running headless"), std::string::npos)
      << log;
  EXPECT_NE(log.find("tray: no item; running headless"), std::string::npos) << log;
  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait_exit(agent, 30s), 0);
}


// ---- stopping with a dialog open ----

// What stays of a stop: how long it took, the exit status, and whether agent.lock is free.
struct Stopped {
  std::optional<int> status;
  std::chrono::milliseconds took{};
};

// The updater waits this long for the agent to let go of its lock after its terminate signal;
// an agent that takes longer is not replaced.
constexpr auto stop_limit = 45s;

bool lock_free(const std::filesystem::path& state) {
  const int fd = ::open((state / "agent.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The visible windows of process `pid` on `display` (empty: the test's own), in the order the
// server lists them, once there is at least one.
Look<std::vector<std::string>> windows_of(int pid, const std::string& display = {}) {
  return poll_until("a visible window of the agent", [&] {
    return test_support::windows_found({"--onlyvisible", "--pid", std::to_string(pid)}, display);
  });
}

// A second start of the app, as the running agent reads it: while not enrolled, its next turn
// opens the enrolment dialog.
void ask_to_show(const std::filesystem::path& state) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  test_support::put_file(state / "open-request.json", fmt::format(R"({{"t":{:.3f}}})", now));
}

Stopped stop_with(int pid, int signal) {
  const auto began = std::chrono::steady_clock::now();
  ::kill(pid, signal);
  Stopped out;
  out.status = wait_exit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(stop_limit));
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return out;
}

TEST_F(AgentTray, AStopSignalClosesAnOpenDialogAndEndsTheProgramWithZeroAndItsLockFree) {
  struct Case {
    std::string_view name;
    bool alert;  // the enrolment's failure alert, after an unreachable link; else the field
    int signal;
  };
  const std::vector<Case> cases{
      {"enrolment field, terminate", false, SIGTERM},
      {"enrolment field, hang-up (the session's end)", false, SIGHUP},
      {"failure alert, terminate", true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t log_before = agent_log(dir.path() / "xdg-state").size();
    ask_to_show(state);
    const int agent = start_agent();
    ASSERT_GT(agent, 0);
    const auto shown = windows_of(agent);
    ASSERT_TRUE(shown) << "the enrolment dialog: " << shown.error();
    if (c.alert) {
      // An enrolment link whose server cannot be reached here: the conversation ends with the
      // failure alert, which waits for its OK.
      const std::string field = shown->front();
      const auto focused = poll_until("the keyboard's focus on the enrolment field", [&] {
        return test_support::tool_look({"/usr/bin/xdotool", "windowfocus", "--sync", field}, 10s);
      });
      ASSERT_TRUE(focused) << focused.error();
      ASSERT_TRUE(test_support::run({"/usr/bin/xdotool", "type", "--delay", "10", "https://sink.invalid/e/ACDEFHJK"}));
      ASSERT_TRUE(test_support::run({"/usr/bin/xdotool", "key", "Return"}));
      const auto alert = poll_until("an alert in place of the enrolment field", [&]() -> Look<void> {
        const auto now = test_support::windows_found({"--onlyvisible", "--pid", std::to_string(agent)});
        if (!now) return std::unexpected(now.error());
        return test_support::holds(std::find(now->begin(), now->end(), field) == now->end(),
                                   "the enrolment field is still shown");
      });
      ASSERT_TRUE(alert) << alert.error();
    }

    const Stopped stopped = stop_with(agent, c.signal);
    std::printf("%s: ended %lld ms after the signal\n", std::string(c.name).c_str(),
                static_cast<long long>(stopped.took.count()));
    EXPECT_EQ(stopped.status, 0) << "ended in " << stopped.took.count() << " ms";
    EXPECT_TRUE(lock_free(state)) << "agent.lock is still held";
    EXPECT_FALSE(std::filesystem::exists(state / "live.json")) << "the daemon did not do its stop work";
    const std::string log = agent_log(dir.path() / "xdg-state").substr(log_before);
    EXPECT_NE(log.find("showing the enrolment dialog"), std::string::npos) << log;
    EXPECT_NE(log.find("tray: stopping; the open dialog is closed unanswered"), std::string::npos) << log;
    if (c.alert) {
      EXPECT_NE(log.find("enrol: could not reach"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("enrol: cancelled"), std::string::npos) << log;
    }
  }
}

// The agent's connection on the session bus, found by its process id.
Look<std::string> bus_name_of(int pid) {
  auto names = test_support::tool_look({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                        "--object-path", "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.ListNames"});
  if (!names) return std::unexpected(names.error());
  const std::regex unique(R"('(:[0-9.]+)')");
  for (auto it = std::sregex_iterator(names->begin(), names->end(), unique); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    auto owner = run_bounded({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                        "--object-path", "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                       std::chrono::seconds(10), 4096);
    if (owner && owner->success && owner->text.find("uint32 " + std::to_string(pid) + ",") != std::string::npos) {
      return name;
    }
  }
  return std::unexpected("the agent has no connection on the session bus yet");
}

// The path under which the indicator shows its item on the bus.
Look<std::string> item_path_of(const std::string& name) {
  auto nodes = test_support::tool_look({"/usr/bin/gdbus", "introspect", "--session", "--dest", name,
                                        "--object-path", "/org/ayatana/NotificationItem"});
  if (!nodes) return std::unexpected(nodes.error());
  std::smatch m;
  if (!std::regex_search(*nodes, m, std::regex(R"(node ([A-Za-z0-9_]+) \{)"))) {
    return std::unexpected("no item under the agent's connection yet");
  }
  return "/org/ayatana/NotificationItem/" + m[1].str();
}

// The agent's connection and its item's path, once the indicator shows the item on the bus.
struct OnBus {
  std::string name, item;
};

Look<OnBus> wait_on_bus(int pid) {
  return poll_until("the indicator's item on the bus", [&]() -> Look<OnBus> {
    auto name = bus_name_of(pid);
    if (!name) return std::unexpected(name.error());
    auto item = item_path_of(*name);
    if (!item) return std::unexpected(item.error());
    return OnBus{*name, *item};
  }, 60s, 200ms);
}

TEST_F(AgentTray, QuitChosenWhileTheEnrolmentDialogIsOpenEndsTheProgramWithZero) {
  ask_to_show(state);
  const int agent = start_agent();
  ASSERT_GT(agent, 0);
  const auto shown = windows_of(agent);
  ASSERT_TRUE(shown) << "the enrolment dialog: " << shown.error();

  // A StatusNotifier host shows the menu the indicator exports on the session bus and reports a
  // choice as a click event on the item's id; the dialog is open all the while.
  const auto on_bus = wait_on_bus(agent);
  ASSERT_TRUE(on_bus) << on_bus.error();
  const std::string& name = on_bus->name;
  const std::string& item = on_bus->item;
  const auto layout = test_support::run({"/usr/bin/gdbus", "call", "--session", "--dest", name, "--object-path",
                                         item + "/Menu", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                                         "-1", "['label']"});
  ASSERT_TRUE(layout);
  std::smatch quit;
  ASSERT_TRUE(std::regex_search(*layout, quit, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit)"))) << *layout;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::run({"/usr/bin/dbus-send", "--session", "--type=method_call", "--print-reply",
                                 "--dest=" + name, item + "/Menu", "com.canonical.dbusmenu.Event",
                                 "int32:" + quit[1].str(), "string:clicked", "variant:int32:0", "uint32:0"}));
  EXPECT_EQ(wait_exit(agent, std::chrono::duration_cast<std::chrono::milliseconds>(stop_limit)), 0);
  std::printf("quit with the dialog open: ended %lld ms after the click\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                      .count()));
  EXPECT_TRUE(lock_free(state));
  const std::string log = agent_log(dir.path() / "xdg-state");
  EXPECT_NE(log.find("tray: stopping; the open dialog is closed unanswered"), std::string::npos) << log;
  EXPECT_NE(log.find("enrol: cancelled"), std::string::npos) << log;
}

TEST_F(AgentTray, TheDisplayGoingAwayWithTheDialogOpenStopsTheDaemonAndEndsWithZero) {
  // A display of the test's own, which the test ends as a logout ends the session's X server.
  int number = 200 + ::getpid() % 500;
  while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
  const std::string display = ":" + std::to_string(number);
  auto server = start_session_child({"/usr/bin/Xvfb", display, "-screen", "0", "800x600x24", "-nolisten",
                                               "tcp"},
                                              environment_with({}), SessionChildOptions{{}, true});
  ASSERT_TRUE(server) << server.error().text();
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  const auto listening = poll_until("the test's own X server", [&] {
    return test_support::holds(std::filesystem::exists(socket), "no " + socket + " yet");
  });
  ASSERT_TRUE(listening) << listening.error();

  ask_to_show(state);
  const int agent = start_agent(true, display);
  ASSERT_GT(agent, 0);
  const auto shown = windows_of(agent, display);
  ::kill(*server, SIGTERM);
  ::waitpid(*server, nullptr, 0);
  ASSERT_TRUE(shown) << "the enrolment dialog: " << shown.error();

  EXPECT_EQ(wait_exit(agent, std::chrono::duration_cast<std::chrono::milliseconds>(stop_limit)), 0);
  EXPECT_TRUE(lock_free(state));
  EXPECT_FALSE(std::filesystem::exists(state / "live.json")) << "the daemon did not do its stop work";
  const std::string log = agent_log(dir.path() / "xdg-state");
  EXPECT_NE(log.find("tray: the display has gone (the session ended); stopping"), std::string::npos) << log;
}

// ---- the item's place ----

TEST_F(AgentTray, AStatusNotifierHostsActivationPlacesTheItemForThePanel) {
  const int agent = start_agent();
  ASSERT_GT(agent, 0);
  const auto on_bus = wait_on_bus(agent);
  ASSERT_TRUE(on_bus) << on_bus.error();
  const std::string& name = on_bus->name;
  const std::string& item = on_bus->item;
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(anchor_rect(state)) << "a place before the item was ever used";

  // The host passes where the person clicked; the indicator itself has no use for it.
  (void)run_bounded({"/usr/bin/dbus-send", "--session", "--type=method_call", "--print-reply",
                               "--dest=" + name, item, "org.kde.StatusNotifierItem.Activate", "int32:700",
                               "int32:12"},
                              std::chrono::seconds(10), 4096);
  // The mark's square, 18 pixels on a display of scale 1, around the point.
  const std::array<double, 4> expected{691.0, 3.0, 18.0, 18.0};
  std::optional<std::array<double, 4>> rect;
  (void)poll_until("the item's place in tray-anchor.json", [&] {
    rect = anchor_rect(state);
    return test_support::holds(rect == expected, "not the expected place yet");
  });
  ASSERT_TRUE(rect) << "no tray-anchor.json after the activation";
  EXPECT_EQ(*rect, expected);

  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait_exit(agent, 30s), 0);
}

}  // namespace
}  // namespace tolvaran::tray
