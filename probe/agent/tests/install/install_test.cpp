// scripts/install.sh and `uninstall` on the real programs, as a person on a desktop meets them:
// the app installed into an empty home folder, its entries pointing at the installed agent, the
// agent's status item choosing "Show details" and the panel's window showing, and `uninstall
// --yes` leaving nothing of it behind but the history it keeps and the log.
//
// The person is an unprivileged user (uninstall refuses root), in namespaces of their own: a
// network with only loopback, so that nothing the agent probes leaves this machine; process ids
// of their own, so that every process the install starts ends with the test; and a session bus of
// their own. The X display (Xvfb, from the test's command) and the tray beside it are the test's.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "support/x_screen.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Look;
using test_support::Picture;
using test_support::poll_limit;
using test_support::poll_until;
using test_support::slurp;

// The person: the system's unprivileged account.
constexpr uid_t person = 65534;

const std::vector<std::string> tools{"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/setpriv", "/usr/bin/dbus-daemon",
                                     "/usr/bin/trayer",  "/usr/bin/xdotool", "/usr/bin/xwd"};

// Every entry under `root`, as paths relative to it ("d/" for a folder), links not followed.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    seen.insert(it->is_directory() && !it->is_symlink() ? name + "/" : name);
  }
  return seen;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "  " + n + "\n";
  return out;
}

void give_to_person(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), person, person), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: to make the namespaces that keep the agent on this machine, and to install as "
                      "an unprivileged person (uninstall refuses root)";
    }
    for (const std::string& tool : tools) {
      if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is missing; run scripts/install-deps.sh";
    }
    ASSERT_TRUE(fs::is_regular_file(fs::path(TOLVARAN_BUILD_DIR) / "app-folder.txt")) << "the app folder is not built";

    ::chmod(dir.path().c_str(), 0755);
    // A desktop's home folder, with its settings, data and state folders.
    for (const fs::path& folder : {home, home / ".config", home / ".local", home / ".local/share", home / ".local/state"}) {
      fs::create_directories(folder);
      give_to_person(folder, 0700);
    }
    fs::create_directories(run);
    give_to_person(run, 0700);
    // The display's key, where the person can read it.
    if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth != '\0') {
      fs::copy_file(xauth, run / "xauthority");
      give_to_person(run / "xauthority", 0600);
      xauthority = (run / "xauthority").string();
    }

    // The namespaces, held by the person's session bus: their first process sets up loopback
    // (and lets every group ping, as a desktop's does), then becomes the bus as the person.
    auto holder = start_session_child(
        {"/usr/bin/unshare", "--net", "--pid", "--mount", "--fork", "--kill-child", "--mount-proc", "--", "/bin/sh",
         "-c",
         "ip link set lo up && sysctl -qw net.ipv4.ping_group_range='0 2147483647' && exec setpriv --reuid=65534 "
         "--regid=65534 --clear-groups -- dbus-daemon --session --nofork --nopidfile --address=unix:path=\"$1/bus\"",
         "sh", run.string()},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    ASSERT_TRUE(holder) << holder.error().text();
    namespaces = *holder;
    for (int i = 0; i < 100 && !fs::exists(run / "bus"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(run / "bus")) << "the person's session bus never started";
    const std::string children = slurp(fs::path("/proc") / std::to_string(namespaces) / "task" /
                                       std::to_string(namespaces) / "children");
    first = std::atoi(children.c_str());
    ASSERT_GT(first, 0) << "no first process in the namespaces";
  }

  void TearDown() override {
    // Ending the holder ends its first process, and with it every process in its namespaces.
    for (int pid : {namespaces, trayer}) {
      if (pid <= 0) continue;
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Runs `argv` as the person inside the namespaces, with a desktop session's environment.
  RunOutput as_person(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"/usr/bin/nsenter",
                                  "-t",
                                  std::to_string(first),
                                  "--net",
                                  "--pid",
                                  "--mount",
                                  "--",
                                  "/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "--",
                                  "/usr/bin/env",
                                  "-i",
                                  "HOME=" + home.string(),
                                  "PATH=/usr/bin:/bin",
                                  "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "bus").string(),
                                  "XDG_RUNTIME_DIR=" + run.string(),
                                  "NO_AT_BRIDGE=1",
                                  "TOLVARAN_BUILD_DIR=" TOLVARAN_BUILD_DIR};
    if (!xauthority.empty()) full.push_back("XAUTHORITY=" + xauthority);
    // Its errors with its output, to show when it fails.
    full.insert(full.end(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
    full.insert(full.end(), argv.begin(), argv.end());
    auto out = run_bounded(full, std::chrono::seconds(90), 1 << 20);
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : RunOutput{};
  }

  std::string agent_log() const { return slurp(home / ".local/state" / brand.name / "agent.log"); }

  test_support::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path run = dir.path() / "run";
  std::string xauthority;
  int namespaces = -1;  // unshare, which holds them
  int first = -1;       // their first process, as this test sees it
  int trayer = -1;
  brand::BrandPack brand = config::brand_pack();
};

TEST_F(Install, InstallsAWorkingAppThatShowsItsPanelAndUninstallLeavesNothingOfIt) {
  const std::string id = brand::bundle_identifier(brand);
  const fs::path app = home / "Applications" / (brand.name + ".app");
  const fs::path agent = app / "Contents/MacOS/tolvaran-agent";
  const fs::path menu = menuentry::entry_path(home / ".local/share", brand);
  const fs::path autostart = home / ".config/autostart" / (id + ".desktop");
  const std::set<std::string> before = listing(home);

  // A tray along the top edge for the status item, there before the agent looks for one.
  std::vector<std::string> display{"DISPLAY=" + std::string(std::getenv("DISPLAY"))};
  if (const char* xauth = std::getenv("XAUTHORITY")) display.push_back("XAUTHORITY=" + std::string(xauth));
  auto tray = start_session_child(
      {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
       "--SetDockType", "true", "--transparent", "false", "--tint", "0x000000"},
      display, SessionChildOptions{{}, true});
  ASSERT_TRUE(tray) << tray.error().text();
  trayer = *tray;
  const auto tray_shown = poll_until("the tray's window", [&] {
    return test_support::windows_found({"--onlyvisible", "--pid", std::to_string(trayer)});
  });
  ASSERT_TRUE(tray_shown) << tray_shown.error();

  const RunOutput installed = as_person({"/bin/bash", TOLVARAN_SOURCE_DIR "/scripts/install.sh"});
  ASSERT_TRUE(installed.success) << installed.text;
  const std::string& said = installed.text;

  // The four programs in the app folder, and every file written named in the output.
  for (const char* program : {"tolvaran-agent", "tolvaran-agent-desktop.so", "tolvaran-panel", "tolvaran-updater"}) {
    EXPECT_TRUE(fs::is_regular_file(app / "Contents/MacOS" / program)) << program;
  }
  EXPECT_TRUE(fs::is_regular_file(app / "Contents/Info.plist"));
  EXPECT_NE(said.find("installed " + app.string() + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("wrote " + menu.string() + "\n"), std::string::npos) << said;
  for (const fs::path& icon : menuentry::icon_paths(home / ".local/share", brand)) {
    EXPECT_TRUE(fs::is_regular_file(icon)) << icon;
    EXPECT_NE(said.find("wrote " + icon.string() + "\n"), std::string::npos) << said;
  }
  EXPECT_NE(said.find("autostart entry " + autostart.string() + " (written by the agent): it starts at every login\n"),
            std::string::npos)
      << said;

  // The app menu opens the installed agent with no command; the autostart entry runs it and starts
  // it again after a failure; each first puts back an app folder an interrupted update left aside,
  // through the person's start script, which lies outside the state folder.
  const fs::path script = loginitem::own_script_path(home, brand.name);
  EXPECT_NE(said.find("wrote " + script.string() + "\n"), std::string::npos) << said;
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(menu)),
            keptapp::guarded_command(script, app, std::vector<std::string>{agent.string()}));
  ASSERT_TRUE(fs::is_regular_file(autostart)) << said << agent_log();
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(autostart)),
            keptapp::restarting_command(script, home / ".local/state" / brand.name / "autostart.log", app,
                                        std::vector<std::string>{agent.string(), "run"}));

  // Opened for the first time and not enrolled, the app asks for a link or code first; the person
  // closes that dialog (which holds the keyboard and the pointer while it is open, so the Escape
  // is pressed again if it came before the dialog took the keyboard).
  const auto logged = poll_until("the enrolment dialog in the agent's log", [&] {
    return test_support::holds(agent_log().find("showing the enrolment dialog") != std::string::npos,
                               "not in the log yet");
  });
  ASSERT_TRUE(logged) << logged.error() << "\n" << agent_log();
  const std::vector<std::string> dialog{"--onlyvisible", "--name", "^" + brand.name + "$"};
  const auto dialog_shown =
      poll_until("the enrolment dialog's window", [&] { return test_support::windows_found(dialog); });
  ASSERT_TRUE(dialog_shown) << dialog_shown.error();
  const auto closed = poll_until("the enrolment dialog closed by Escape", [&]() -> Look<void> {
    std::this_thread::sleep_for(1500ms);
    if (auto pressed = test_support::tool_look({"/usr/bin/xdotool", "key", "Escape"}); !pressed) {
      return std::unexpected(pressed.error());
    }
    return poll_until("the dialog's window gone", [&] {
      const auto open = test_support::windows_found(dialog);
      return test_support::holds(!open, "the dialog's window is still shown");
    }, 5s);
  });
  ASSERT_TRUE(closed) << closed.error();

  // The item shows in the tray: the band along the top edge grows past the empty tray, and has
  // settled once two looks in a row find it in the same place (the tray moves as it takes the
  // item in).
  std::optional<Picture> shot;
  test_support::Box band;
  std::optional<test_support::Box> earlier;
  const auto item = poll_until("the item settled in the tray", [&]() -> Look<void> {
    auto taken = test_support::screenshot(dir.path() / "item.xwd");
    if (!taken) return std::unexpected(taken.error());
    shot = std::move(*taken);
    band = test_support::lit_box(*shot);
    if (agent_log().find("tray: item created") == std::string::npos) return std::unexpected("no item created yet");
    if (band.lit == 0 || band.y1 >= 48) return std::unexpected("nothing lit along the top edge alone");
    const bool still = earlier && earlier->x0 == band.x0 && earlier->y0 == band.y0 && earlier->x1 == band.x1 &&
                       earlier->y1 == band.y1 && earlier->lit == band.lit;
    earlier = band;
    return test_support::holds(still, "the band along the top edge still changing");
  }, poll_limit, 250ms);
  ASSERT_TRUE(item) << item.error() << "\n" << agent_log();

  // Its menu, opened with a click, offers "Show details" above "Download a report", "Open
  // dashboard" (not choosable before enrolling), "Pause 1 h" and "Quit": the keyboard reaches it
  // with Up from the bottom.
  const std::uint64_t lit_before = band.lit;
  const std::string x = std::to_string((band.x0 + band.x1) / 2), y = std::to_string((band.y0 + band.y1) / 2);
  auto menu_open = test_support::click_until_menu(x, y, lit_before, dir.path() / "menu.xwd");
  ASSERT_TRUE(menu_open) << "no menu opened under the item: " << menu_open.error();
  shot = std::move(menu_open->shot);
  std::this_thread::sleep_for(500ms);
  for (const char* key : {"Up", "Up", "Up", "Up", "Return"}) {
    ASSERT_TRUE(test_support::run({"/usr/bin/xdotool", "key", key}));
    std::this_thread::sleep_for(200ms);
  }

  // The panel's window (its program's class) shows its page.
  const std::string panel_class = "^" + std::string(build::bundle_id_prefix) + "panel$";
  const auto found = poll_until("the panel's window", [&] {
    return test_support::windows_found({"--onlyvisible", "--classname", panel_class});
  });
  ASSERT_TRUE(found) << found.error() << "\n" << agent_log();
  const std::string window = found->front();
  const auto geometry = poll_until("the panel window's geometry", [&] {
    return test_support::tool_look({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
  });
  ASSERT_TRUE(geometry) << geometry.error();
  auto value = [&](std::string_view key) {
    const auto at = geometry->find(std::string(key) + "=");
    return at == std::string::npos ? 0u : static_cast<std::uint32_t>(std::atoi(geometry->c_str() + at + key.size() + 1));
  };
  test_support::Box panel{value("X"), value("Y"), value("X") + value("WIDTH") - 1, value("Y") + value("HEIGHT") - 1, 0};
  ASSERT_GT(value("WIDTH"), 200u) << *geometry;
  // A drawn page, not an empty window: more than a few colours over its area, once the page has
  // loaded.
  std::set<std::uint32_t> colours;
  const auto drawn = poll_until("a drawn page in the panel's window", [&]() -> Look<void> {
    auto taken = test_support::screenshot(dir.path() / "panel.xwd");
    if (!taken) return std::unexpected(taken.error());
    shot = std::move(*taken);
    if (panel.x1 >= shot->width || panel.y1 >= shot->height) return std::unexpected("the window is off the screen");
    colours.clear();
    for (std::uint32_t py = panel.y0; py <= panel.y1; py += 3) {
      for (std::uint32_t px = panel.x0; px <= panel.x1; px += 3) {
        colours.insert(shot->pixels[std::size_t(py) * shot->width + px]);
      }
    }
    return test_support::holds(colours.size() > 8, std::to_string(colours.size()) + " colours in the window");
  }, poll_limit, 500ms);
  ASSERT_TRUE(shot) << drawn.error();
  if (panel.x1 < shot->width && panel.y1 < shot->height) {
    test_support::keep_png(*shot, panel, TOLVARAN_INSTALL_SHOT_DIR "/install-panel.png");
  }
  EXPECT_GT(colours.size(), 8u) << "the panel's window shows no page: " << (drawn ? "" : drawn.error()) << "\n"
                                << *geometry;

  // Switched off among the startup applications (either way a desktop writes it), the entry stays
  // off when the app is installed again, and the install says so rather than that it starts at
  // every login.
  const std::string enabled = slurp(autostart);
  const std::string on_line = "X-GNOME-Autostart-enabled=true\n";
  ASSERT_NE(enabled.find(on_line), std::string::npos) << enabled;
  std::string off = enabled;
  off.replace(off.find(on_line), on_line.size(), "X-GNOME-Autostart-enabled=false\n");
  const std::pair<std::string, std::string> switched_off[] = {
      {"Hidden=true", enabled + "Hidden=true\n"},
      {"X-GNOME-Autostart-enabled=false", off},
  };
  for (const auto& [line, text] : switched_off) {
    SCOPED_TRACE(line);
    test_support::put_file(autostart, text);
    const RunOutput again = as_person({"/bin/bash", TOLVARAN_SOURCE_DIR "/scripts/install.sh"});
    EXPECT_TRUE(again.success) << again.text;
    EXPECT_NE(again.text.find("autostart entry " + autostart.string() + " (written by the agent): switched off, so " +
                              brand.name + " does not start at login; switch it on among your desktop's startup "
                                           "applications\n"),
              std::string::npos)
        << again.text;
    EXPECT_EQ(again.text.find("starts at every login"), std::string::npos) << again.text;
    EXPECT_NE(slurp(autostart).find("\n" + line + "\n"), std::string::npos) << slurp(autostart);
  }

  // Uninstall stops the agent and takes away all the install and the agent wrote but the history
  // it keeps (the state folder) and the log folder.
  const RunOutput removed = as_person({agent.string(), "uninstall", "--yes"});
  EXPECT_TRUE(removed.success) << removed.text;
  std::set<std::string> left;
  for (const std::string& name : listing(home)) {
    if (before.contains(name)) continue;
    const bool kept = name.starts_with(".local/share/" + brand.name + "/") || name.starts_with(".local/state/" + brand.name + "/");
    if (!kept) left.insert(name);
  }
  EXPECT_TRUE(left.empty()) << "left behind:\n" << joined(left) << removed.text;
  EXPECT_FALSE(fs::exists(app));
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share" / brand.name / "history.db"));
}

}  // namespace
}  // namespace tolvaran
