// The autostart entry as a desktop session on systemd runs it: handed to the service manager's
// autostart generator, which turns it into a user unit, whose ExecStart= the service manager takes
// apart by its own rules. The command must come out as the entry's Exec line reads by the desktop
// entry rules, and, so run, put back a kept app folder and start the agent. The app-menu entry is run
// as the desktop's own launcher (gio) runs it.
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/child_env.hpp"
#include "support/poll.hpp"
#include "support/probe_netns.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/systemd_exec.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/cli/run.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::command_of;
using test_support::ended;
using test_support::parent_of;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

constexpr const char* autostart_generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
constexpr const char* no_generator = " is not installed (Debian package systemd)";

TEST(SystemdExec, SplitsAsTheServiceManagerDoes) {
  using V = std::vector<std::string>;
  const std::pair<std::string_view, std::optional<V>> cases[] = {
      {":/bin/sh \"/a b/start-app.sh\" 'c d' e", V{"/bin/sh", "/a b/start-app.sh", "c d", "e"}},
      {"-/bin/x  a\"b c\"d  100%%", V{"/bin/x", "ab cd", "100%"}},
      {"/bin/x \"tab\\tx\" \"q\\\"x\"", V{"/bin/x", "tab\tx", "q\"x"}},
      // An escape it does not know is kept, backslash and all.
      {":/bin/sh -c \"exec \\\"\\$@\\\"\"", V{"/bin/sh", "-c", "exec \"\\$@\""}},
      {"/bin/x %h", std::nullopt},
      {"/bin/x \"open", std::nullopt},
  };
  for (const auto& [value, args] : cases) EXPECT_EQ(test_support::systemd_exec_arguments(value), args) << value;
}

// The ExecStart= value of the one unit the generator wrote into `out`; empty when there is none.
std::string exec_start_of_unit(const fs::path& out) {
  std::string found;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".service" || !entry.is_regular_file()) continue;
    const std::string unit = slurp(entry.path());
    const auto at = unit.find("\nExecStart=");
    if (at == std::string::npos) continue;
    const auto begin = at + std::string_view("\nExecStart=").size();
    found = unit.substr(begin, unit.find('\n', begin) - begin);
  }
  return found;
}

// Runs the generator on the autostart folder of `config` alone; its exit status.
int run_generator(const fs::path& config, const fs::path& out) {
  fs::create_directories(out);
  test_support::CStrings argv({autostart_generator, out.string()});
  test_support::CStrings envp({"XDG_CONFIG_HOME=" + config.string(),
                               "XDG_CONFIG_DIRS=" + (config.parent_path() / "no-system-config").string(),
                               "PATH=/usr/bin:/bin"});
  pid_t pid = -1;
  if (::posix_spawn(&pid, autostart_generator, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool lock_is_held(const fs::path& lock) {
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

// The process that holds `agent.lock` in `state`, as it names itself there; none while no process
// holds it.
std::optional<pid_t> lock_holder(const fs::path& state) {
  const fs::path lock = state / "agent.lock";
  if (!lock_is_held(lock)) return std::nullopt;
  const std::string text = slurp(lock);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

// Waits until a process holds `agent.lock` in `state` that is not `other`; the holder, or why not.
test_support::Look<pid_t> new_holder(const fs::path& state, std::optional<pid_t> other,
                                     std::chrono::milliseconds limit = test_support::poll_limit) {
  const std::string what = "an agent holding " + (state / "agent.lock").string();
  return test_support::poll_until(what, [&]() -> test_support::Look<pid_t> {
    const auto holder = lock_holder(state);
    if (!holder) return std::unexpected("no process holds it");
    if (holder == other) return std::unexpected("still the earlier agent");
    return *holder;
  }, limit);
}

// A copy of the built agent in an app folder in the Applications folder of a home folder whose
// path holds a space, so that the entry quotes. The test's own HOME is that home folder, so that
// the person's folders are the test's.
class SystemdAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(exe.parent_path());
    fs::copy_file(TOLVARAN_AGENT_PROGRAM, exe);
    put_file(app / "Contents" / "Info.plist", appbundle::info_plist_text(brand));
    fs::create_directories(state);
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) env.set(name, std::nullopt);
  }
  cli::LoginItemPlace place() const { return cli::LoginItemPlace{exe, home, entry, script, earlier, menu, log}; }
  // The entry and the start script, as `run` writes them at its first start from there.
  void write_entry() { cli::login_item_check(brand, StateDir(state), place()); }

  TempDir dir;
  test_support::ScopedEnv env;
  brand::BrandPack brand = config::brand_pack();
  fs::path home = dir.path() / "my home";
  fs::path app = home / "Applications" / (brand.name + ".app");
  fs::path exe = app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::path data = home / ".local" / "share";
  fs::path state = data / brand.name;
  fs::path script = loginitem::own_script_path(home, brand.name);
  fs::path earlier = loginitem::start_script_path(data, brand.name);
  fs::path menu = menuentry::entry_path(data, brand);
  fs::path log = home / ".local" / "state" / brand.name / "autostart.log";
  fs::path config = home / ".config";
  fs::path entry = config / "autostart" / (brand::bundle_identifier(brand) + ".desktop");
};

TEST_F(SystemdAutostart, TheGeneratorsUnitRunsWhatTheEntrySaysAndThatStartsTheAgentAfterPuttingTheAppBack) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << no_generator;
  write_entry();
  const std::string text = slurp(entry);
  const auto exec_line = text.substr(text.find("\nExec=") + 1, text.find('\n', text.find("\nExec=") + 1) -
                                                                   text.find("\nExec=") - 1);
  // Nothing any launcher could unescape in its own way.
  EXPECT_EQ(exec_line.find_first_of("$`\\"), std::string::npos) << exec_line;
  const auto desktop = loginitem::desktop_exec_arguments(text);
  ASSERT_TRUE(desktop) << text;
  EXPECT_EQ(*desktop, keptapp::restarting_command(script, log, app, {exe.string(), "run"}));

  const fs::path out = dir.path() / "units";
  ASSERT_EQ(run_generator(config, out), 0);
  const std::string exec_start = exec_start_of_unit(out);
  ASSERT_FALSE(exec_start.empty()) << "the generator wrote no unit for " << text;
  const auto systemd = test_support::systemd_exec_arguments(exec_start);
  ASSERT_TRUE(systemd) << exec_start;
  EXPECT_EQ(*systemd, *desktop) << "ExecStart=" << exec_start << "\n" << exec_line;

  // An update ended between moving the app aside and moving the new one in: nothing at its path.
  fs::rename(app, keptapp::kept_path(app));
  const std::vector<std::string> command = *systemd;
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    // As the session starts it: the home folder, no display, no bus, the XDG folders from HOME.
    ::unsetenv("DISPLAY");
    test_support::Started shell = test_support::start_program(
        command, home, dir.path() / "agent.err", {"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
    f.check(shell.pid > 0, "the command did not start");
    if (shell.pid <= 0) return;
    const auto agent = new_holder(state, std::nullopt);
    f.check(agent.has_value(), agent ? std::string() : agent.error() + ": " + slurp(shell.err));
    f.check(fs::is_regular_file(exe) && fs::is_regular_file(app / "Contents" / "Info.plist"),
            "the app folder is not back at its path");
    f.check(!fs::exists(fs::symlink_status(keptapp::kept_path(app))), "the kept folder is still there");
    // The shell stays, to start the agent again after a failure: the agent is its child.
    if (agent) f.check(parent_of(*agent) == shell.pid, "the agent is not the started shell's child");
    // The session's stop reaches the agent through the shell, and both end.
    ::kill(shell.pid, SIGTERM);
    f.check(test_support::wait_exit(shell.pid, 30s) == 0, "the command did not stop with 0: " + slurp(shell.err));
    f.check(!lock_is_held(state / "agent.lock"), "an agent still holds the lock");
  });
}

// What 0.1.81 wrote (the put-back inline, which the generator hands the shell with "\$" in it),
// and what came after it (the start script in the data folder, which is also the state folder):
// the next start of the agent mends the entry; the unit then runs what the entry says.
TEST_F(SystemdAutostart, AnEntryOfTheOldFormOrPlaceIsMendedAtTheNextStart) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << no_generator;
  const std::vector<std::string> old_form{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh",
                                          app.string(), keptapp::kept_path(app).string(), exe.string(), "run"};
  const std::vector<std::string> old_place = keptapp::guarded_command(earlier, app, {exe.string(), "run"});
  for (const auto& [name, old] : {std::pair{"old form", old_form}, std::pair{"old place", old_place}}) {
    SCOPED_TRACE(name);
    fs::create_directories(entry.parent_path());
    put_file(entry, *loginitem::desktop_entry_text(brand.name, old));
    const fs::path before_units = dir.path() / "before" / name;
    ASSERT_EQ(run_generator(config, before_units), 0);
    const auto before = test_support::systemd_exec_arguments(exec_start_of_unit(before_units));
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), old.size());
    if (old == old_form) {
      EXPECT_NE((*before)[2], old[2]) << "the generator no longer breaks the inline form";
    }

    write_entry();  // this copy, already named by the entry: the check keeps it
    cli::keep_entry_current(place());
    const auto mended = loginitem::desktop_exec_arguments(slurp(entry));
    ASSERT_TRUE(mended);
    EXPECT_EQ(*mended, keptapp::restarting_command(script, log, app, {exe.string(), "run"}));
    EXPECT_EQ(slurp(script), keptapp::script_text());
    const fs::path after_units = dir.path() / "after" / name;
    ASSERT_EQ(run_generator(config, after_units), 0);
    EXPECT_EQ(test_support::systemd_exec_arguments(exec_start_of_unit(after_units)), mended);
  }
}

// An entry the person switched off, naming a copy that is gone: after the start it names this copy
// and still says it is switched off; one switched off with Hidden=true still makes no unit. (The
// generator leaves "X-GNOME-Autostart-enabled" to the GNOME session, which reads it itself.)
TEST_F(SystemdAutostart, ASwitchedOffEntryForAGoneCopyStaysOff) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << no_generator;
  const fs::path gone = dir.path() / "gone" / (brand.name + ".app");
  const std::vector<std::string> stale{(gone / "Contents" / "MacOS" / "tolvaran-agent").string(), "run"};
  for (const std::string switched : {"", "X-GNOME-Autostart-enabled=false\n", "Hidden=true\n"}) {
    SCOPED_TRACE(switched);
    fs::create_directories(entry.parent_path());
    put_file(entry, "[Desktop Entry]\nType=Application\nName=" + brand.name +
                        "\nExec=" + *loginitem::exec_value(stale) + "\n" + switched);
    write_entry();
    EXPECT_EQ(keptapp::unguarded(*loginitem::desktop_exec_arguments(slurp(entry))).front(), exe.string());
    EXPECT_NE(slurp(entry).find(switched), std::string::npos);
    const fs::path units = dir.path() / ("units" + std::to_string(switched.size()));
    ASSERT_EQ(run_generator(config, units), 0);
    if (!switched.starts_with("X-GNOME")) {
      EXPECT_EQ(exec_start_of_unit(units).empty(), !switched.empty()) << slurp(entry);
    }
  }
}

// The state folder deleted after a quit (how many people start an app afresh): the app-menu
// entry's command, then the autostart entry's through the generator, start the agent, which makes
// a fresh state folder; neither needs anything that lay in it.
TEST_F(SystemdAutostart, EachEntrysCommandStartsTheAgentAfterTheStateFolderIsDeleted) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << no_generator;
  write_entry();
  ASSERT_TRUE(menuentry::write(data, brand, exe)) << "the app-menu entry";
  const auto menu_command = loginitem::desktop_exec_arguments(slurp(menu));
  ASSERT_TRUE(menu_command);
  EXPECT_EQ(*menu_command, keptapp::guarded_command(script, app, {exe.string()}));
  const fs::path units = dir.path() / "units";
  ASSERT_EQ(run_generator(config, units), 0);
  const auto autostart_command = test_support::systemd_exec_arguments(exec_start_of_unit(units));
  ASSERT_TRUE(autostart_command);

  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    ::unsetenv("DISPLAY");
    for (const auto& [what, command] : {std::pair{"the app-menu entry", *menu_command},
                                        std::pair{"the autostart entry", *autostart_command}}) {
      std::error_code ec;
      fs::remove_all(state, ec);
      f.check(!fs::exists(state), std::string("the state folder is still there before ") + what);
      test_support::Started started = test_support::start_program(
          command, home, dir.path() / "agent.err", {"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
      f.check(started.pid > 0, std::string(what) + ": the command did not start");
      if (started.pid <= 0) return;
      const auto agent = new_holder(state, std::nullopt);
      f.check(agent.has_value(), std::string(what) + ": " + (agent ? "" : agent.error()) + ": " + slurp(started.err));
      f.check(fs::is_directory(state), std::string(what) + ": no fresh state folder");
      ::kill(started.pid, SIGTERM);
      f.check(test_support::wait_exit(started.pid, 30s) == 0,
              std::string(what) + ": did not stop with 0: " + slurp(started.err));
    }
  });
}

// The app folder renamed (to "<Name> Copy.app") and its agent started from there: the person's
// app-menu entry, as the install wrote it, then starts that copy, as the autostart entry does, the
// person's own lines kept. Opened from the menu through the desktop's launcher, it starts the
// copy's agent.
TEST_F(SystemdAutostart, TheAppMenuEntryFollowsARenamedAppFolder) {
  const fs::path gio = "/usr/bin/gio";
  if (!fs::exists(gio)) GTEST_SKIP() << gio << " is not installed (Debian package libglib2.0-bin)";
  ASSERT_TRUE(menuentry::write(data, brand, exe)) << "the app-menu entry";
  put_file(menu, slurp(menu) + "X-Mine=kept\n");
  fs::permissions(menu, static_cast<fs::perms>(0644));
  write_entry();
  const fs::path copy_app = app.parent_path() / (brand.name + " Copy.app");
  const fs::path copy = copy_app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::rename(app, copy_app);
  const auto copy_menu = menuentry::entry_text(data, brand, copy);
  ASSERT_TRUE(copy_menu) << copy_menu.error();

  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    ::unsetenv("DISPLAY");
    const std::initializer_list<std::string_view> session{"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="};
    test_support::Started started =
        test_support::start_program({copy.string(), "run", "--headless"}, home, dir.path() / "copy.err", session);
    f.check(started.pid > 0, "the copy's agent did not start");
    if (started.pid <= 0) return;
    const auto agent = new_holder(state, std::nullopt);
    f.check(agent.has_value(), (agent ? std::string() : agent.error()) + ": " + slurp(started.err));
    // The entries are looked at right after the lock is taken.
    const auto followed = test_support::poll_until("the app-menu entry naming the copy", [&] {
      return test_support::holds(slurp(menu) == *copy_menu + "X-Mine=kept\n", slurp(menu));
    }, 30s);
    f.check(followed.has_value(), followed ? std::string() : followed.error());
    f.check((fs::status(menu).permissions() & fs::perms::all) == static_cast<fs::perms>(0644),
            "the app-menu entry is not readable by all");
    const auto autostart = loginitem::desktop_exec_arguments(slurp(entry));
    f.check(autostart && keptapp::unguarded(*autostart).front() == copy.string(),
            "the autostart entry does not start the copy: " + slurp(entry));
    ::kill(started.pid, SIGTERM);
    f.check(test_support::wait_exit(started.pid, 30s) == 0, "the copy's agent did not stop with 0");

    // Opened from the menu: the launcher ends at once, the agent it started runs on.
    test_support::Started launch =
        test_support::start_program({gio.string(), "launch", menu.string()}, home, dir.path() / "gio.err", session);
    f.check(test_support::wait_exit(launch.pid, 30s) == 0, "gio launch failed: " + slurp(launch.err));
    const auto opened = new_holder(state, std::nullopt);
    f.check(opened.has_value(), "opened from the menu: " + (opened ? std::string() : opened.error()));
    if (!opened) return;
    std::error_code ec;
    f.check(fs::read_symlink(fs::path("/proc") / std::to_string(*opened) / "exe", ec) == copy,
            "the agent opened from the menu is not the copy's");
    ::kill(*opened, SIGTERM);
    const auto stopped = test_support::poll_until("the lock let go", [&] {
      return test_support::holds(!lock_is_held(state / "agent.lock"), "still held");
    }, 30s);
    f.check(stopped.has_value(), stopped ? std::string() : stopped.error());
  });
}

// The autostart entry's command keeps the agent running: one killed (as by the system when memory
// runs out) or crashed is running again after the pause of 10 s from its start, with a line in the
// log beside the agent's; one stopped by a terminate signal (a person's `kill`, an update's
// hand-over, uninstall) is not, and neither is a second copy that finds the agent running. All run
// side by side, each in a home of its own.
TEST_F(SystemdAutostart, TheAutostartCommandStartsTheAgentAgainOnlyAfterACrash) {
  struct Case {
    std::string name;
    int signal;            // sent to the running agent; 0: none
    bool second_copy;      // another agent holds the lock first
    bool started_again;
  };
  const std::vector<Case> cases{
      {"KILL", SIGKILL, false, true},
      {"SEGV", SIGSEGV, false, true},
      {"TERM", SIGTERM, false, false},
      {"second copy", 0, true, false},
  };
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    ::unsetenv("DISPLAY");
    // No core files from the crash the test asks for.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const std::initializer_list<std::string_view> session{"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="};
    struct Run {
      fs::path home;
      test_support::Started shell;
      test_support::Started first;  // the copy already running, for the second-copy case
      std::optional<pid_t> agent;
    };
    std::vector<Run> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Run& r = runs[i];
      r.home = dir.path() / ("home " + cases[i].name);
      fs::create_directories(r.home);
      const fs::path run_state = r.home / ".local/share" / brand.name;
      if (cases[i].second_copy) {
        r.first = test_support::start_program({TOLVARAN_AGENT_PROGRAM, "run"}, r.home, r.home / "first.err", session);
        const auto first = new_holder(run_state, std::nullopt);
        f.check(first.has_value(), cases[i].name + ": the first copy: " + (first ? "" : first.error()));
      }
      const fs::path run_app = r.home / "Applications" / (brand.name + ".app");
      const auto command = keptapp::restarting_command(loginitem::own_script_path(r.home, brand.name),
                                                       r.home / ".local/state" / brand.name / "autostart.log", run_app,
                                                       {TOLVARAN_AGENT_PROGRAM, "run"});
      if (!keptapp::write_script(*keptapp::guard_script(command))) f.check(false, "the start script");
      r.shell = test_support::start_program(command, r.home, r.home / "shell.err", session);
      f.check(r.shell.pid > 0, cases[i].name + ": the command did not start");
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].second_copy) continue;
      const auto agent = new_holder(runs[i].home / ".local/share" / brand.name, std::nullopt);
      f.check(agent.has_value(), cases[i].name + ": " + (agent ? "" : agent.error()) + slurp(runs[i].shell.err));
      if (agent) runs[i].agent = *agent;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (runs[i].agent && cases[i].signal != 0) ::kill(*runs[i].agent, cases[i].signal);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Run& r = runs[i];
      const fs::path run_state = r.home / ".local/share" / brand.name;
      const std::string log_text = slurp(r.home / ".local/state" / brand.name / "autostart.log");
      if (c.started_again) {
        // The pause counts from the agent's start, a moment before the kill: within 15 s.
        const auto again = new_holder(run_state, r.agent, 15s);
        f.check(again.has_value(), c.name + ": " + (again ? "" : again.error()) + slurp(r.shell.err));
        if (again) f.check(parent_of(*again) == r.shell.pid, c.name + ": the agent started again is not the shell's");
        const std::string logged = slurp(r.home / ".local/state" / brand.name / "autostart.log");
        f.check(logged.find(fmt::format("WARN  start-app: the agent (pid {}) ended by signal {} ({}); starting it "
                                        "again\n", r.agent.value_or(0), c.signal, c.name)) != std::string::npos,
                c.name + ": the log says: " + logged);
        ::kill(r.shell.pid, SIGTERM);
        f.check(test_support::wait_exit(r.shell.pid, 30s) == 0, c.name + ": the stop did not end the command");
      } else {
        // The command ends with the agent's own status (0 after a stop, 3 for a second copy), once.
        f.check(test_support::wait_exit(r.shell.pid, 30s) == (c.second_copy ? 3 : 0),
                c.name + ": the command did not end as the agent did: " + slurp(r.shell.err));
        f.check(!fs::exists(r.home / ".local/state" / brand.name / "autostart.log"),
                c.name + ": the agent was started again: " + log_text);
        if (!c.second_copy) f.check(!lock_is_held(run_state / "agent.lock"), c.name + ": an agent runs");
      }
      if (r.first.pid > 0) {
        ::kill(r.first.pid, SIGTERM);
        f.check(test_support::wait_exit(r.first.pid, 30s) == 0, c.name + ": the first copy did not stop");
      }
    }
  });
}

}  // namespace
}  // namespace tolvaran

namespace tolvaran {
namespace {

// The lines of `log` that are not the start script's own ("<unix seconds> WARN  start-app: …").
std::string foreign_lines(const fs::path& log) {
  std::istringstream text(slurp(log));
  std::string foreign;
  for (std::string line; std::getline(text, line);) {
    const auto digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || line.compare(digits, 18, " WARN  start-app: ") != 0) {
      foreign += line + "\n";
    }
  }
  return foreign;
}

// `autostart install` starts the agent as the session starts the entry, through the start script,
// so that the agent is kept running from that moment on, not only from the next login: killed, it
// runs again within 15 s. The start script's log holds the script's own lines alone: the agent,
// which logs every record in its own log, writes none of its output there. `autostart remove`
// stops the agent and the script with it.
TEST_F(SystemdAutostart, AutostartInstallStartsTheAgentKeptRunningWithOnlyTheScriptsLinesInItsLog) {
  const fs::path agent_log = home / ".local" / "state" / brand.name / "agent.log";
  const std::vector<std::string> kept = keptapp::restarting_command(script, log, app, {exe.string(), "run"});
  TOLVARAN_IN_NETNS([&](testing::Failures& f) {
    ::unsetenv("DISPLAY");
    const std::initializer_list<std::string_view> session{"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="};
    const auto command = [&](std::string verb) {
      test_support::Started ran =
          test_support::start_program({exe.string(), "autostart", verb}, home, dir.path() / (verb + ".err"), session);
      return test_support::wait_exit(ran.pid, 60s) == 0 ? std::string() : verb + ": " + slurp(ran.err);
    };
    const std::string installed = command("install");
    f.check(installed.empty(), installed);
    const auto first = new_holder(state, std::nullopt);
    f.check(first.has_value(), first ? std::string() : first.error());
    if (!first) return;
    const pid_t shell = parent_of(*first);
    if (command_of(shell) != kept) return f.check(false, "the agent's parent does not run the autostart entry's command");
    const auto logged = [&](std::size_t starts) {
      const std::string text = slurp(agent_log);
      std::size_t found = 0;
      for (auto at = text.find("state directory: "); at != std::string::npos; at = text.find("state directory: ", at + 1)) {
        ++found;
      }
      return found >= starts;
    };
    f.check(test_support::poll_until("the agent's first records", [&] { return test_support::holds(logged(1), "none"); })
                .has_value(),
            "the agent logged nothing: " + slurp(agent_log));
    f.check(foreign_lines(log).empty(), "lines not of the start script in its log: " + foreign_lines(log));

    ::kill(*first, SIGKILL);
    const auto again = new_holder(state, *first, 15s);
    f.check(again.has_value(), again ? std::string() : again.error());
    if (again) f.check(parent_of(*again) == shell, "the agent started again is not the start script's child");
    f.check(test_support::poll_until("the agent's records", [&] { return test_support::holds(logged(2), "none"); })
                .has_value(),
            "the agent started again logged nothing: " + slurp(agent_log));
    f.check(slurp(log).find(fmt::format(" WARN  start-app: the agent (pid {}) ended by signal 9 (KILL); starting it "
                                        "again\n", *first)) != std::string::npos,
            "the start script's log says: " + slurp(log));
    f.check(foreign_lines(log).empty(), "lines not of the start script in its log: " + foreign_lines(log));

    const std::string removed = command("remove");
    f.check(removed.empty(), removed);
    f.check(test_support::poll_until("the start script's end", [&] { return test_support::holds(ended(shell), "runs"); })
                .has_value(),
            "the start script still runs after the remove");
    f.check(!lock_is_held(state / "agent.lock"), "an agent runs after the remove");
  });
}

}  // namespace
}  // namespace tolvaran
