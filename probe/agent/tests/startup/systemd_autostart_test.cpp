// The autostart entry as a desktop session on systemd runs it: handed to the service manager's
// autostart generator, which turns it into a user unit, whose ExecStart= the service manager takes
// apart by its own rules. The command must come out as the entry's Exec line reads by the desktop
// entry rules, and, so run, put back a kept app folder and start the agent.
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_env.hpp"
#include "support/poll.hpp"
#include "support/probe_netns.hpp"
#include "support/systemd_exec.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/cli/run.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

constexpr const char* autostart_generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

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

// A copy of the built agent in an app folder in the Applications folder of a home folder whose
// path holds a space, so that the entry quotes.
class SystemdAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(exe.parent_path());
    fs::copy_file(TOLVARAN_AGENT_PROGRAM, exe);
    put_file(app / "Contents" / "Info.plist", appbundle::info_plist_text(brand));
    fs::create_directories(state);
  }
  // The entry and the start script, as `run` writes them at its first start from there.
  void write_entry() {
    cli::login_item_check(brand, StateDir(state), cli::LoginItemPlace{exe, home, entry, script});
  }

  TempDir dir;
  brand::BrandPack brand = config::brand_pack();
  fs::path home = dir.path() / "my home";
  fs::path app = home / "Applications" / (brand.name + ".app");
  fs::path exe = app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::path data = home / ".local" / "share";
  fs::path state = data / brand.name;
  fs::path script = loginitem::start_script_path(data, brand.name);
  fs::path config = home / ".config";
  fs::path entry = config / "autostart" / (brand::bundle_identifier(brand) + ".desktop");
};

TEST_F(SystemdAutostart, TheGeneratorsUnitRunsWhatTheEntrySaysAndThatStartsTheAgentAfterPuttingTheAppBack) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << " is not installed (Debian package systemd)";
  write_entry();
  const std::string text = slurp(entry);
  const auto exec_line = text.substr(text.find("\nExec=") + 1, text.find('\n', text.find("\nExec=") + 1) -
                                                                   text.find("\nExec=") - 1);
  // Nothing any launcher could unescape in its own way.
  EXPECT_EQ(exec_line.find_first_of("$`\\"), std::string::npos) << exec_line;
  const auto desktop = loginitem::desktop_exec_arguments(text);
  ASSERT_TRUE(desktop) << text;
  EXPECT_EQ(*desktop, keptapp::guarded_command(script, app, {exe.string(), "run"}));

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
    test_support::Started agent = test_support::start_program(
        command, home, dir.path() / "agent.err", {"XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="});
    f.check(agent.pid > 0, "the command did not start");
    if (agent.pid <= 0) return;
    const auto started = test_support::poll_until("the agent's start", [&] {
      return test_support::holds(slurp(agent.err).find("state directory: ") != std::string::npos, "not in its log yet");
    });
    f.check(started.has_value(), started ? std::string() : started.error() + ": " + slurp(agent.err));
    f.check(fs::is_regular_file(exe) && fs::is_regular_file(app / "Contents" / "Info.plist"),
            "the app folder is not back at its path");
    f.check(!fs::exists(fs::symlink_status(keptapp::kept_path(app))), "the kept folder is still there");
    // The shell gave way to the agent: the process started is the one holding the lock.
    f.check(slurp(state / "agent.lock") == std::to_string(agent.pid) + "\n",
            "agent.lock does not name the started process: " + slurp(state / "agent.lock"));
    f.check(lock_is_held(state / "agent.lock"), "agent.lock is not held");
    ::kill(agent.pid, SIGTERM);
    f.check(test_support::wait_exit(agent.pid, 30s) == 0, "the agent did not stop with 0: " + slurp(agent.err));
  });
}

// What 0.1.81 wrote: the put-back inline, which the generator hands the shell with "\$" in it.
// The next start of the agent mends it; the unit then runs what the entry says.
TEST_F(SystemdAutostart, AnEntryOfTheOldFormIsMendedAtTheNextStart) {
  if (!fs::exists(autostart_generator)) GTEST_SKIP() << autostart_generator << " is not installed (Debian package systemd)";
  const std::vector<std::string> old{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh",
                                     app.string(), keptapp::kept_path(app).string(), exe.string(), "run"};
  fs::create_directories(entry.parent_path());
  put_file(entry, *loginitem::desktop_entry_text(brand.name, old));
  ASSERT_EQ(run_generator(config, dir.path() / "before"), 0);
  const auto before = test_support::systemd_exec_arguments(exec_start_of_unit(dir.path() / "before"));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), old.size());
  EXPECT_NE((*before)[2], old[2]) << "the generator no longer breaks the inline form";

  write_entry();  // this copy, already named by the entry: the check keeps it
  cli::keep_entry_current(cli::LoginItemPlace{exe, home, entry, script});
  const auto mended = loginitem::desktop_exec_arguments(slurp(entry));
  ASSERT_TRUE(mended);
  EXPECT_EQ(*mended, keptapp::guarded_command(script, app, {exe.string(), "run"}));
  EXPECT_EQ(slurp(script), keptapp::script_text());
  ASSERT_EQ(run_generator(config, dir.path() / "after"), 0);
  EXPECT_EQ(test_support::systemd_exec_arguments(exec_start_of_unit(dir.path() / "after")), mended);
}

}  // namespace
}  // namespace tolvaran
