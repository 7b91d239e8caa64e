// The pieces of the agent's start-up: the wait for the lock, the busy messages, the open request,
// the log level words and the login item check.
#include "tolvaran/agent/cli/run.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/test_files.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

extern char** environ;

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

TEST(BusyMessage, NamesTheRunningCopyAndHowToStopItOrLeavesTheHintOut) {
  EXPECT_EQ(busy_message(busy_opening("Tolvaran", 4321), "/s/agent.lock", 4321),
            "Tolvaran is already running (pid 4321) and holds /s/agent.lock; stop it with `kill 4321`. Only one agent "
            "may run per state directory.");
  EXPECT_EQ(busy_message(busy_opening("Tolvaran", std::nullopt), "/s/agent.lock", std::nullopt),
            "another Tolvaran is already running and holds /s/agent.lock. Only one agent may run per state "
            "directory.");
}

TEST(OpenRequest, HoldsTheTimeOrNull) {
  EXPECT_EQ(open_request_text(1700000000.25), R"({"t":1700000000.25})");
  EXPECT_EQ(open_request_text(1700000000.0), R"({"t":1700000000.0})");
  EXPECT_EQ(open_request_text(std::numeric_limits<double>::quiet_NaN()), R"({"t":null})");
}

// The lock taken at the first try that finds it free: a program that tests it lets go within the
// wait; one that holds it for good is tried until the wait has passed, the last try at its end;
// any other failure of the lock ends the wait at once.
TEST(AgentLock, IsWaitedForWhileAnotherProgramHoldsItUpToTheLimit) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int held_tries;   // tries that find it held before the answer; -1: every try
    int answer;       // what the try after those gives
    int status;       // what the take gives
    std::chrono::milliseconds waited;
  };
  const int to_the_limit = static_cast<int>((lock_patience + lock_retry_step - 1ms) / lock_retry_step);
  const Case cases[] = {
      {"free", 0, 0, 0, 0ms},
      {"let go after a moment", 3, 0, 0, 3 * lock_retry_step},
      {"let go by the last try", to_the_limit, 0, 0, lock_patience},
      {"held for good", -1, 0, EWOULDBLOCK, lock_patience},
      {"another failure", 0, EBADF, EBADF, 0ms},
      {"another failure while waiting", 2, ENOLCK, ENOLCK, 2 * lock_retry_step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualSource clocks(1700000000.0, 100.0);
    clocks.jump_on_wait(true);
    const clock::Instant start = clocks.mono();
    int tries = 0;
    const int status = take_agent_lock(
        [&] {
          ++tries;
          return c.held_tries < 0 || tries <= c.held_tries ? EWOULDBLOCK : c.answer;
        },
        clocks);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(clocks.mono() - start, c.waited);
    if (c.held_tries < 0) {
      EXPECT_EQ(tries, to_the_limit + 1);
    }
  }
}

TEST(LogLevel, TakesTheWordsInAnyCaseAndInfoForAnythingElse) {
  using spdlog::level::level_enum;
  const std::pair<std::string_view, level_enum> cases[] = {
      {"off", level_enum::off},     {"ERROR", level_enum::err},   {"Warn", level_enum::warn},
      {"info", level_enum::info},   {"DEBUG", level_enum::debug}, {"trace", level_enum::trace},
      {"warning", level_enum::info}, {"", level_enum::info},      {"critical", level_enum::info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(agent::logsetup::level_of(text), level) << text;
}

// A bundle of this program in the home folder's Applications, and the state directory.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(exe.parent_path());
    put_file(exe, "");
    put_file(app / "Contents" / "Info.plist", appbundle::info_plist_text(brand));
    fs::create_directories(state);
  }
  LoginItemPlace place() const { return LoginItemPlace{exe, home, entry, script, earlier, menu, log_path}; }
  void check() { login_item_check(brand, StateDir(state), place()); }
  // The check for a copy of the app outside any Applications folder (in Downloads).
  void check_from_outside_applications() {
    const fs::path elsewhere = dir.path() / "Downloads" / "Tolvaran.app" / "Contents" / "MacOS" / "tolvaran-agent";
    fs::create_directories(elsewhere.parent_path());
    put_file(elsewhere, "");
    put_file(elsewhere.parent_path().parent_path() / "Info.plist", appbundle::info_plist_text(brand));
    LoginItemPlace outside = place();
    outside.executable = elsewhere;
    login_item_check(brand, StateDir(state), outside);
  }
  void keep_current() { keep_entry_current(place()); }

  TempDir dir;
  brand::BrandPack brand = config::brand_pack();
  fs::path home = dir.path() / "home";
  fs::path app = home / "Applications" / "Tolvaran.app";
  fs::path exe = app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::path state = dir.path() / "state";
  fs::path entry = home / ".config" / "autostart" / (brand::bundle_identifier(brand) + ".desktop");
  fs::path script = home / ".local" / "lib" / brand.name / "start-app.sh";
  fs::path earlier = home / ".local" / "share" / brand.name / "start-app.sh";
  fs::path menu = home / ".local" / "share" / "applications" / (brand::bundle_identifier(brand) + ".desktop");
  fs::path log_path = home / ".local" / "state" / brand.name / "autostart.log";
  log::Capture log;
};

TEST_F(LoginItem, IsWrittenOnceAndARemovalByThePersonStays) {
  check();
  ASSERT_TRUE(fs::exists(entry));
  // The agent of this copy, behind the command that puts a kept app folder back first and keeps
  // the agent running.
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(entry)),
            keptapp::restarting_command(script, log_path, app, {exe.string(), "run"}));
  EXPECT_EQ(slurp(script), keptapp::script_text());
  EXPECT_TRUE(fs::exists(state / "login-item-written"));
  EXPECT_TRUE(log.sink().contains("login item written, from the next login: " + entry.string(),
                                  "tolvaran_agent::macinstall"));

  check();
  EXPECT_TRUE(log.sink().contains("login item: the login item starts this copy"));
  fs::remove(entry);
  check();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(log.sink().contains("login item: the login item written before has been removed"));
}

TEST_F(LoginItem, AnEntryForACopyThatIsGoneIsReplacedAndOneForAnotherCopyStays) {
  const fs::path other = dir.path() / "other" / "tolvaran-agent";
  fs::create_directories(entry.parent_path());
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=" + other.string() + " run\n";
  put_file(entry, foreign);
  fs::create_directories(other.parent_path());
  put_file(other, "");
  check();
  EXPECT_EQ(slurp(entry), foreign);
  EXPECT_TRUE(log.sink().contains("login item: the login item starts another copy, which is still there"));

  fs::remove(other);
  check();
  EXPECT_EQ(keptapp::unguarded(*loginitem::desktop_exec_arguments(slurp(entry))).front(), exe.string());
}

// Both entries follow the app folder: one that starts a copy that is gone (the app folder renamed
// or moved) gets this copy's command in its Exec line, every other line as it was and the mode the
// desktop needs; one that starts this copy, or another copy that is still there, stays as it is.
// The autostart entry runs the agent and keeps it running, the app-menu entry starts it once with
// no command, as the install wrote them.
TEST_F(LoginItem, EachEntryThatStartsACopyThatIsGoneStartsThisCopyKeepingItsOtherLines) {
  const fs::path gone_app = home / "Applications" / "Tolvaran Old.app";
  const fs::path gone = gone_app / "Contents" / "MacOS" / "tolvaran-agent";
  const fs::path other_app = dir.path() / "Elsewhere" / "Tolvaran.app";
  const fs::path other = other_app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::create_directories(other.parent_path());
  put_file(other, "");
  struct Entry {
    std::string name;
    fs::path path;
    std::vector<std::string> word;  // the command word after the program
    fs::perms mode;
    std::vector<std::string> now;   // this copy's command
    std::function<std::vector<std::string>(const fs::path&, const fs::path&)> command;  // a copy's, as written
  };
  const std::vector<Entry> entries{
      {"autostart entry", entry, {"run"}, static_cast<fs::perms>(0600),
       keptapp::restarting_command(script, log_path, app, {exe.string(), "run"}),
       [&](const fs::path& a, const fs::path& e) {
         return keptapp::restarting_command(script, log_path, a, {e.string(), "run"});
       }},
      {"app-menu entry", menu, {}, static_cast<fs::perms>(0644), keptapp::guarded_command(script, app, {exe.string()}),
       [&](const fs::path& a, const fs::path& e) { return keptapp::guarded_command(script, a, {e.string()}); }},
  };
  for (const Entry& e : entries) {
    struct Case {
      std::string name;
      std::vector<std::string> command;
      bool rewritten;
    };
    std::vector<std::string> plain_gone{gone.string()};
    plain_gone.insert(plain_gone.end(), e.word.begin(), e.word.end());
    const Case cases[] = {
        {"a copy that is gone", e.command(gone_app, gone), true},
        {"a copy that is gone, started directly", plain_gone, true},
        {"another copy, still there", e.command(other_app, other), false},
        {"this copy", e.now, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(e.name + ", " + c.name);
      fs::remove_all(home / ".config");
      fs::remove_all(home / ".local");
      fs::remove_all(state);
      fs::create_directories(state);
      fs::create_directories(e.path.parent_path());
      const std::string head = "# mine\n[Desktop Entry]\nType=Application\nName=Tolvaran\n";
      const std::string tail = "\nIcon=x\nNoDisplay=true\n[Desktop Action x]\nExec=/bin/true\n";
      const std::string before = head + "Exec=" + *loginitem::exec_value(c.command) + tail;
      put_file(e.path, before);
      fs::permissions(e.path, e.mode);
      check();
      EXPECT_EQ(slurp(e.path), c.rewritten ? head + "Exec=" + *loginitem::exec_value(e.now) + tail : before);
      EXPECT_EQ(fs::status(e.path).permissions() & fs::perms::all, e.mode);
      if (c.rewritten) {
        EXPECT_EQ(slurp(script), keptapp::script_text()) << "the script the entry now runs";
      }
    }
  }
  EXPECT_TRUE(log.sink().contains("login item: app-menu entry rewritten to start this copy, as the copy it started "
                                  "is gone: " + menu.string(),
                                  "tolvaran_agent::macinstall"));
  EXPECT_TRUE(log.sink().contains("login item: the app-menu entry starts another copy, which is still there"));
}

// Only the person's own app-menu entry that is there, and only from an app folder in an
// Applications folder: a missing one stays missing, and a copy run from elsewhere leaves one that
// starts a copy that is gone as it is.
TEST_F(LoginItem, TheAppMenuEntryIsNeitherMadeNorRewrittenFromOutsideApplications) {
  check();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(menu));

  const fs::path gone_app = home / "Applications" / "Tolvaran Old.app";
  const std::string stale = "[Desktop Entry]\nExec=" +
      *loginitem::exec_value(keptapp::guarded_command(script, gone_app,
                                                      {(gone_app / "Contents/MacOS/tolvaran-agent").string()})) + "\n";
  fs::create_directories(menu.parent_path());
  put_file(menu, stale);
  check_from_outside_applications();
  EXPECT_EQ(slurp(menu), stale);
}

// The entry's command, run as the desktop runs it, after an update ended between moving the app
// aside and moving the new one in: the app goes back to its path and its agent starts.
TEST_F(LoginItem, TheEntrysCommandPutsAKeptAppBackAndStartsTheAgent) {
  check();
  const auto command = loginitem::desktop_exec_arguments(slurp(entry));
  ASSERT_TRUE(command);
  const fs::path ran = dir.path() / "ran";
  put_file(exe, "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  fs::rename(app, keptapp::kept_path(app));
  std::vector<char*> args;
  for (const std::string& a : *command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_regular_file(app / "Contents" / "Info.plist"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
  EXPECT_EQ(slurp(ran), "run\n");
}

TEST_F(LoginItem, LeavesThingsAloneOutsideApplicationsAndForEntriesItCannotRead) {
  fs::create_directories(entry.parent_path());
  put_file(entry, "[Desktop Entry]\nType=Application\n");
  check();
  EXPECT_TRUE(log.sink().contains("login item: a login item is there and names no program"));
  put_file(entry, "\xff\xfe");
  check();
  EXPECT_TRUE(log.sink().contains("login item: a login item is there and cannot be read"));

  fs::remove(entry);
  check_from_outside_applications();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(log.sink().contains("login item: not run from an Applications folder"));
}

// The entry as 0.1.81 wrote it runs the put-back inline; the start mends it to run the start
// script with the same app and program, keeping the person's other lines (one switching the entry
// off among them), wherever the agent runs from and whichever copy the entry names.
TEST_F(LoginItem, AnEntryOfTheOldFormIsMendedKeepingItsProgramAndThePersonsLines) {
  const fs::path other_app = dir.path() / "Other Apps" / "Tolvaran.app";
  const fs::path other = other_app / "Contents" / "MacOS" / "tolvaran-agent";
  for (const fs::path& named_app : {app, other_app}) {
    const fs::path program = named_app / "Contents" / "MacOS" / "tolvaran-agent";
    SCOPED_TRACE(program.string());
    const std::vector<std::string> old{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh",
                                       named_app.string(), keptapp::kept_path(named_app).string(), program.string(),
                                       "run"};
    fs::create_directories(entry.parent_path());
    const std::string head = "# mine\n[Desktop Entry]\nType=Application\nName=Tolvaran\n";
    const std::string tail = "\nX-GNOME-Autostart-enabled=false\n[Desktop Action x]\nExec=/bin/true\n";
    put_file(entry, head + "Exec=" + *loginitem::exec_value(old) + tail);
    fs::remove(script);
    keep_current();
    EXPECT_EQ(slurp(entry), head + "Exec=" +
                                *loginitem::exec_value(keptapp::restarting_command(script, log_path, named_app,
                                                                                   {program.string(), "run"})) +
                                tail);
    EXPECT_EQ(slurp(script), keptapp::script_text());
    EXPECT_TRUE(log.sink().contains("login item: autostart entry mended to start the agent through " +
                                        script.string() + ": " + entry.string(),
                                    "tolvaran_agent::macinstall"));
    // Mended once: a second start changes nothing.
    const std::string mended = slurp(entry);
    keep_current();
    EXPECT_EQ(slurp(entry), mended);
  }
}

// Every rewrite of the autostart entry keeps the person's switch: whatever its command was (this
// copy's as it is written now, a copy that is gone, the inline form of 0.1.81, the start script
// where it lay before), after the start it names this copy through the current command and still
// says what it said about starting at login, every other line as it was.
TEST_F(LoginItem, EveryRewriteOfTheEntryKeepsThePersonsSwitch) {
  const fs::path gone = dir.path() / "gone" / "Tolvaran.app";
  const std::vector<std::string> program{exe.string(), "run"};
  const std::vector<std::string> now = keptapp::restarting_command(script, log_path, app, program);
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"current", now},
      {"stale copy",
       keptapp::restarting_command(script, log_path, gone, {(gone / "Contents/MacOS/tolvaran-agent").string(), "run"})},
      {"old form",
       {"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh", app.string(), keptapp::kept_path(app).string(),
        exe.string(), "run"}},
      {"old place", keptapp::guarded_command(earlier, app, program)},
  };
  const std::pair<std::string, std::string> switches[] = {
      {"enabled", ""},
      {"switched off", "X-GNOME-Autostart-enabled=false\n"},
      {"hidden", "Hidden=true\n"},
  };
  fs::create_directories(entry.parent_path());
  for (const auto& [form, command] : commands) {
    for (const auto& [name, line] : switches) {
      SCOPED_TRACE(form + ", " + name);
      const std::string head = "[Desktop Entry]\nType=Application\nName=Tolvaran\n";
      const std::string tail = "Terminal=false\n" + line + "X-Mine=kept\n";
      put_file(entry, head + "Exec=" + *loginitem::exec_value(command) + "\n" + tail);
      fs::remove(script);
      check();
      keep_current();
      EXPECT_EQ(slurp(entry), head + "Exec=" + *loginitem::exec_value(now) + "\n" + tail);
      EXPECT_EQ(slurp(script), keptapp::script_text());
    }
  }
}

// The person's app-menu entry of the start script's earlier place or of the inline form gets only
// its Exec line mended: the same app and program through the start script, started once, and the
// entry still readable by the desktop. One already so, and one running another script, stay.
TEST_F(LoginItem, TheAppMenuEntryOfTheOldPlaceOrFormIsMendedToStartOnce) {
  const std::vector<std::string> program{exe.string()};
  const std::vector<std::string> now = keptapp::guarded_command(script, app, program);
  const std::vector<std::string> foreign = keptapp::guarded_command(dir.path() / "start-app.sh", app, program);
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"old place", keptapp::guarded_command(earlier, app, program)},
      {"old form",
       {"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh", app.string(), keptapp::kept_path(app).string(),
        exe.string()}},
      {"current", now},
      {"another script", foreign},
  };
  fs::create_directories(menu.parent_path());
  for (const auto& [form, command] : commands) {
    SCOPED_TRACE(form);
    const std::string head = "[Desktop Entry]\nType=Application\nName=Tolvaran\n";
    const std::string tail = "Icon=x\nCategories=Network;Utility;\n";
    const std::string before = head + "Exec=" + *loginitem::exec_value(command) + "\n" + tail;
    put_file(menu, before);
    fs::permissions(menu, static_cast<fs::perms>(0644));
    keep_current();
    const bool mended = command != now && command != foreign;
    EXPECT_EQ(slurp(menu), mended ? head + "Exec=" + *loginitem::exec_value(now) + "\n" + tail : before);
    EXPECT_EQ(fs::status(menu).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    if (mended) {
      EXPECT_EQ(slurp(script), keptapp::script_text());
      EXPECT_TRUE(log.sink().contains("login item: app-menu entry mended to start the agent through " +
                                          script.string() + ": " + menu.string(),
                                      "tolvaran_agent::macinstall"));
    }
  }
  EXPECT_FALSE(fs::exists(entry)) << "only the entries that are there are kept current";
}

// An entry that runs this agent's start script finds it there as written, whatever became of it;
// any other entry, and a script another entry names, are left alone.
TEST_F(LoginItem, TheStartScriptAnEntryRunsIsWrittenAgainWhenMissingOrChanged) {
  check();
  for (const std::string& damage : {std::string("gone"), std::string("changed")}) {
    SCOPED_TRACE(damage);
    if (damage == "gone") fs::remove(script);
    else put_file(script, "#!/bin/sh\nexit 1\n");
    keep_current();
    EXPECT_EQ(slurp(script), keptapp::script_text());
    EXPECT_TRUE(log.sink().contains("login item: start script written again: " + script.string()));
  }
  const fs::path foreign_script = dir.path() / "theirs" / "start-app.sh";
  const std::string foreign = "[Desktop Entry]\nExec=" +
      *loginitem::exec_value(keptapp::guarded_command(foreign_script, app, {exe.string(), "run"})) + "\n";
  put_file(entry, foreign);
  fs::remove(script);
  keep_current();
  EXPECT_EQ(slurp(entry), foreign);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(foreign_script));
}

}  // namespace
}  // namespace tolvaran::cli
