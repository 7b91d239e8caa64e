#include "tolvaran/base/kept_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/poll.hpp"
#include "support/test_files.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvaran;
using tolvaran::test_support::put_file;
using tolvaran::test_support::slurp;
using tolvaran::test_support::TempDir;
using namespace std::chrono_literals;

namespace {

// Runs `argv` and gives its exit status (-1 when it could not start or ended by a signal).
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(KeptApp, TheKeptFolderLiesBesideTheAppUnderAFixedName) {
  EXPECT_EQ(keptapp::kept_path("/h/Applications/Tolvaran.app"), fs::path("/h/Applications/.Tolvaran.app.previous"));
  EXPECT_EQ(keptapp::kept_path("/h/Applications/Tolvaran.app/"), fs::path("/h/Applications/.Tolvaran.app.previous"));
  EXPECT_EQ(keptapp::app_of_program("/h/A.app/Contents/MacOS/tolvaran-agent"), fs::path("/h/A.app"));
  for (const char* outside : {"/opt/tolvaran/tolvaran-agent", "/h/A/Contents/MacOS/x", "/h/A.app/contents/MacOS/x",
                              "/h/A.app/Contents/MacOS/", "tolvaran-agent"}) {
    EXPECT_EQ(keptapp::app_of_program(outside), std::nullopt) << outside;
  }
}

// Each situation the put-back can meet, taken by the routine and by the shell command alike; the
// app's name holds what a shell would read as code if it were ever put inside the script.
TEST(KeptApp, TheRoutineAndTheCommandPutTheKeptFolderBackOnlyWhereNothingStands) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app, const fs::path& kept)> make;
    bool put_back;
  };
  auto folder_with = [](const fs::path& dir, const std::string& mark) {
    fs::create_directories(dir / "Contents");
    put_file(dir / "Contents" / "mark", mark);
  };
  const Case cases[] = {
      {"app missing", [&](const fs::path&, const fs::path& kept) { folder_with(kept, "kept"); }, true},
      {"app there", [&](const fs::path& app, const fs::path& kept) {
         folder_with(app, "app");
         folder_with(kept, "kept");
       }, false},
      {"empty folder at the app", [&](const fs::path& app, const fs::path& kept) {
         fs::create_directories(app);
         folder_with(kept, "kept");
       }, false},
      {"dangling link at the app", [&](const fs::path& app, const fs::path& kept) {
         fs::create_symlink(app.parent_path() / "gone", app);
         folder_with(kept, "kept");
       }, false},
      {"nothing kept", [](const fs::path&, const fs::path&) {}, false},
      {"kept is a link", [&](const fs::path& app, const fs::path& kept) {
         folder_with(app.parent_path() / "elsewhere", "elsewhere");
         fs::create_directory_symlink(app.parent_path() / "elsewhere", kept);
       }, false},
      {"kept is a file", [&](const fs::path&, const fs::path& kept) { put_file(kept, "x"); }, false},
  };
  // The start script, once and kept running; the inline form 0.1.81 wrote, which the script must
  // match in every case; the routine.
  enum class By { script, restarting, inline_form, routine };
  for (const By by : {By::script, By::restarting, By::inline_form, By::routine}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by == By::script       ? " (script)"
                                          : by == By::restarting ? " (restarting)"
                                          : by == By::inline_form ? " (inline)"
                                                                  : " (routine)"));
      TempDir dir;
      const fs::path app = dir.path() / "Apps $(touch pwned) `touch pwned` \"x\" 'y' ;.app";
      const fs::path kept = keptapp::kept_path(app);
      c.make(app, kept);
      const bool kept_was_folder = fs::is_directory(fs::symlink_status(kept));
      if (by != By::routine) {
        const fs::path ran = dir.path() / "ran";
        const std::vector<std::string> program{"/usr/bin/touch", ran.string()};
        std::vector<std::string> command;
        if (by == By::script || by == By::restarting) {
          const fs::path script = dir.path() / "data $(touch pwned)" / "start-app.sh";
          auto written = keptapp::write_script(script);
          ASSERT_TRUE(written) << written.error().text();
          command = by == By::script ? keptapp::guarded_command(script, app, program)
                                     : keptapp::restarting_command(script, dir.path() / "log $(touch pwned)" / "a.log",
                                                                   app, program);
        } else {
          command = {"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh", app.string(), kept.string(),
                     program[0], program[1]};
        }
        ASSERT_EQ(run(command), 0);
        // The program runs whatever the put-back found.
        EXPECT_TRUE(fs::exists(ran));
      } else {
        auto done = keptapp::put_back(app);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(*done, c.put_back);
      }
      if (c.put_back) {
        EXPECT_EQ(slurp(app / "Contents" / "mark"), "kept");
        EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
      } else {
        EXPECT_EQ(fs::is_directory(fs::symlink_status(kept)), kept_was_folder);
      }
      EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
      EXPECT_FALSE(fs::exists("pwned"));
    }
  }
}

TEST(KeptApp, AGuardedCommandGivesBackTheProgramItRuns) {
  const std::vector<std::string> program{"/h/A.app/Contents/MacOS/tolvaran-agent", "run"};
  const auto guarded = keptapp::guarded_command("/h/.local/share/A/start-app.sh", "/h/A.app", program);
  EXPECT_EQ(guarded, (std::vector<std::string>{"/bin/sh", "/h/.local/share/A/start-app.sh", "/h/A.app",
                                               "/h/.A.app.previous", program[0], program[1]}));
  EXPECT_EQ(keptapp::guard_script(guarded), fs::path("/h/.local/share/A/start-app.sh"));
  EXPECT_EQ(keptapp::guarded_app(guarded), fs::path("/h/A.app"));
  EXPECT_FALSE(keptapp::is_inline_guard(guarded));
  EXPECT_EQ(keptapp::unguarded(guarded), program);
  EXPECT_EQ(keptapp::unguarded(program), program);
  EXPECT_EQ(keptapp::guard_script(program), std::nullopt);

  // Kept running: the same app and program behind the restart word and its log.
  const auto restarting = keptapp::restarting_command("/h/.local/lib/A/start-app.sh",
                                                     "/h/.local/state/A/autostart.log", "/h/A.app", program);
  EXPECT_EQ(restarting, (std::vector<std::string>{"/bin/sh", "/h/.local/lib/A/start-app.sh", "--restart-after-failure",
                                                  "/h/.local/state/A/autostart.log", "/h/A.app", "/h/.A.app.previous",
                                                  program[0], program[1]}));
  EXPECT_EQ(keptapp::guard_script(restarting), fs::path("/h/.local/lib/A/start-app.sh"));
  EXPECT_EQ(keptapp::restart_log(restarting), fs::path("/h/.local/state/A/autostart.log"));
  EXPECT_EQ(keptapp::guarded_app(restarting), fs::path("/h/A.app"));
  EXPECT_EQ(keptapp::unguarded(restarting), program);
  EXPECT_EQ(keptapp::restart_log(guarded), std::nullopt);

  // The form 0.1.81 wrote is still taken apart, so that it can be mended.
  const std::vector<std::string> inline_form{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh",
                                             "/h/A.app", "/h/.A.app.previous", program[0], program[1]};
  EXPECT_TRUE(keptapp::is_inline_guard(inline_form));
  EXPECT_EQ(keptapp::guard_script(inline_form), std::nullopt);
  EXPECT_EQ(keptapp::guarded_app(inline_form), fs::path("/h/A.app"));
  EXPECT_EQ(keptapp::unguarded(inline_form), program);

  // Other commands are not taken apart: another shell command, another script, a script whose
  // second path is not the first one's kept folder.
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"/bin/sh", "-c", "exec \"$@\"", "sh", "a", "b", "c"},
           {"/bin/sh", "/h/other.sh", "/h/A.app", "/h/.A.app.previous", "x"},
           {"/bin/sh", "/h/start-app.sh", "/h/A.app", "/h/B", "x"},
           {"/bin/sh", "start-app.sh", "/h/A.app", "/h/.A.app.previous", "x"},
           {"/bin/sh", "/h/start-app.sh", "--restart-after-failure", "log", "/h/A.app", "/h/.A.app.previous", "x"},
           {"/bin/sh", "/h/start-app.sh", "--restart-after-failure", "/h/log", "/h/A.app", "/h/.A.app.previous"}}) {
    EXPECT_EQ(keptapp::unguarded(other), other);
    EXPECT_EQ(keptapp::guarded_app(other), std::nullopt);
  }
}

// The script file: the put-back's commands after a "#!/bin/sh" line, runnable, replaced whole.
TEST(KeptApp, TheStartScriptIsWrittenRunnableAndWhole) {
  TempDir dir;
  const fs::path script = dir.path() / "new folder" / "start-app.sh";
  ASSERT_TRUE(keptapp::write_script(script));
  const std::string text = slurp(script);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n")) << text;
  EXPECT_EQ(text, keptapp::script_text());
  EXPECT_NE(text, keptapp::earlier_script_text());
  EXPECT_TRUE(keptapp::earlier_script_text().ends_with(std::string(keptapp::put_back_commands) + "\n"));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  put_file(script, "changed");
  ASSERT_TRUE(keptapp::write_script(script));
  EXPECT_EQ(slurp(script), keptapp::script_text());
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(script.parent_path()), {}), 1);
  // A folder in its place: the system's error.
  fs::remove(script);
  fs::create_directories(script / "x");
  EXPECT_FALSE(keptapp::write_script(script));
}

// ---- the start script keeping the program running ----

// The program the restart tests keep running, in place of the agent: each start adds "start <pid>
// <ms>" to DIR/starts; the first start then ends as MODE says ("exit<status>", "signal<name>",
// "late<status>": the status after 10.2 s, "run": until a TERM, which it notes as "term <pid>"),
// every later start ends with 0 at once, which ends the loop.
constexpr std::string_view stand_in = R"script(ulimit -c 0
echo "start $$ $(/bin/date +%s%3N)" >>"$1/starts"
[ "$(/usr/bin/wc -l <"$1/starts")" -le 1 ] || exit 0
case $2 in
  exit*) exit "${2#exit}" ;;
  signal*) kill -s "${2#signal}" $$; /bin/sleep 5 ;;
  late*) /bin/sleep 10.2; exit "${2#late}" ;;
  run) trap 'echo "term $$" >>"$1/starts"; exit 0' TERM; while :; do /bin/sleep 0.1; done ;;
esac
)script";

// One run of the start script keeping the stand-in running, in a process group of its own (as a
// service manager's unit or a session's launch gives it), with its log in DIR/log/autostart.log.
struct Kept {
  fs::path dir;
  pid_t shell = -1;

  fs::path log() const { return dir / "log" / "autostart.log"; }
  // The stand-in's notes, one a line.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    std::string text = slurp(dir / "starts");
    for (std::size_t at = 0; at < text.size();) {
      const auto eol = text.find('\n', at);
      out.push_back(text.substr(at, eol - at));
      at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
  }
  // The milliseconds of the `n`th start.
  long long start_ms(std::size_t n) const {
    const std::string line = notes().at(n);
    return std::stoll(line.substr(line.rfind(' ') + 1));
  }
};

Kept start_kept(const fs::path& script, const fs::path& dir, const std::string& mode) {
  fs::create_directories(dir);
  put_file(dir / "stand-in.sh", stand_in);
  Kept kept{dir};
  const fs::path app = dir / "A.app";
  fs::create_directories(app);
  const std::vector<std::string> command = keptapp::restarting_command(
      script, kept.log(), app, {"/bin/sh", (dir / "stand-in.sh").string(), dir.string(), mode});
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The shell's own words (it names a signal that ended the program) where a failure can show them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string err = (dir / "shell.err").string();
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&kept.shell, args[0], &actions, &attr, args.data(), environ) != 0) kept.shell = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return kept;
}

// The shell's exit status, or -1 when it did not end normally within `limit` (its group is then
// killed).
int wait_shell(const Kept& kept, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(kept.shell, &status, WNOHANG);
    if (done == kept.shell) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > until) {
      ::kill(-kept.shell, SIGKILL);
      ::waitpid(kept.shell, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// How each end of the program decides whether it starts again, all run side by side (the starts
// again come after the 10 s pause): a crash or a failing status starts it again, with one line in
// the log (a log past 1 MiB moved aside first); a quit (0), another copy's refusal (3), a
// terminate or hang-up signal, and a program that cannot be run do not.
TEST(KeptRunning, StartsTheProgramAgainOnlyAfterAFailureAtMostOnceInTenSeconds) {
  struct Case {
    std::string mode;
    int shell_status;
    std::string logged;  // the log's one line after its time; empty: no log
    bool full_log = false;
  };
  const std::vector<Case> cases{
      {"exit0", 0, ""},
      {"exit3", 3, ""},
      {"signalTERM", 0, ""},
      {"signalHUP", 0, ""},
      {"exit127", 127, "WARN  start-app: the agent (pid P) could not be run (status 127); not started again"},
      {"exit1", 0, "WARN  start-app: the agent (pid P) ended with status 1; starting it again"},
      {"exit2", 0, "WARN  start-app: the agent (pid P) ended with status 2; starting it again", true},
      {"signalKILL", 0, "WARN  start-app: the agent (pid P) ended by signal 9 (KILL); starting it again"},
      {"signalSEGV", 0, "WARN  start-app: the agent (pid P) ended by signal 11 (SEGV); starting it again"},
      {"signalABRT", 0, "WARN  start-app: the agent (pid P) ended by signal 6 (ABRT); starting it again"},
      {"late1", 0, "WARN  start-app: the agent (pid P) ended with status 1; starting it again"},
  };
  TempDir dir;
  const fs::path script = dir.path() / "lib" / "start-app.sh";
  ASSERT_TRUE(keptapp::write_script(script));
  const std::string full(1048577, 'x');
  std::vector<Kept> runs;
  for (const Case& c : cases) {
    if (c.full_log) {
      fs::create_directories(dir.path() / c.mode / "log");
      put_file(dir.path() / c.mode / "log" / "autostart.log", full);
    }
    runs.push_back(start_kept(script, dir.path() / c.mode, c.mode));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Kept& kept = runs[i];
    SCOPED_TRACE(c.mode);
    ASSERT_GT(kept.shell, 0);
    EXPECT_EQ(wait_shell(kept, 60s), c.shell_status);
    const std::vector<std::string> notes = kept.notes();
    const bool again = c.logged.ends_with("starting it again");
    ASSERT_EQ(notes.size(), again ? 2u : 1u) << slurp(kept.dir / "starts") << slurp(kept.dir / "shell.err");
    if (c.logged.empty()) {
      EXPECT_FALSE(fs::exists(kept.log()));
      continue;
    }
    // One line, naming the process that ended.
    const std::string first_pid = notes[0].substr(6, notes[0].rfind(' ') - 6);
    std::string logged = c.logged;
    logged.replace(logged.find('P'), 1, first_pid);
    const std::string log = slurp(kept.log());
    EXPECT_EQ(log.substr(log.find(' ') + 1), logged + "\n") << log;
    if (c.full_log) {
      EXPECT_EQ(slurp(kept.log().string() + ".1"), full);
    } else {
      EXPECT_EQ(fs::status(kept.log().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    if (!again) continue;
    const long long gap = kept.start_ms(1) - kept.start_ms(0);
    if (c.mode.starts_with("late")) {
      // Ended more than 10 s after its start: started again at once.
      EXPECT_LT(gap, 10200 + 5000) << "paused after an end that came more than 10 s after the start";
    } else {
      EXPECT_GE(gap, 9500) << "started again before 10 s had passed since the last start";
    }
  }
}

// A stop the shell receives, from the session or the service manager, goes on to the program and
// ends the loop: while the program runs (to the shell alone, or to its whole process group as
// systemd stops a unit), and during the pause before a start again, which it cuts short.
TEST(KeptRunning, AStopTheShellReceivesStopsTheProgramAndStartsNothingAgain) {
  struct Case {
    std::string name;
    std::string mode;
    int signal;
    bool group;
  };
  const std::vector<Case> cases{
      {"TERM", "run", SIGTERM, false},
      {"HUP", "run", SIGHUP, false},
      {"INT", "run", SIGINT, false},
      {"TERM to the group", "run", SIGTERM, true},
      {"TERM in the pause", "exit1", SIGTERM, false},
  };
  TempDir dir;
  const fs::path script = dir.path() / "lib" / "start-app.sh";
  ASSERT_TRUE(keptapp::write_script(script));
  std::vector<Kept> runs;
  for (const Case& c : cases) runs.push_back(start_kept(script, dir.path() / c.name, c.mode));
  for (const Kept& kept : runs) {
    ASSERT_GT(kept.shell, 0);
    const auto started = test_support::poll_until("the program's start", [&] {
      return test_support::holds(fs::exists(kept.dir / "starts"), "not started yet");
    });
    ASSERT_TRUE(started) << started.error();
  }
  // The program in the pause case has ended by now, and the shell waits out the rest of 10 s.
  std::this_thread::sleep_for(1s);
  const auto stopped_at = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ::kill(cases[i].group ? -runs[i].shell : runs[i].shell, cases[i].signal);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(wait_shell(runs[i], 30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 6s) << "the stop waited for the pause to end";
    const std::vector<std::string> notes = runs[i].notes();
    const std::string all = slurp(runs[i].dir / "starts");
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(notes[0].starts_with("start "));
    // Nothing started after the first; the running program had the stop passed on (twice, when the
    // whole group had it too).
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.starts_with("start"); }),
              1) << all;
    if (cases[i].mode == "run") {
      ASSERT_GE(notes.size(), 2u) << all;
      EXPECT_EQ(notes[1], "term " + notes[0].substr(6, notes[0].rfind(' ') - 6)) << all;
    } else {
      EXPECT_EQ(notes.size(), 1u) << all;
      EXPECT_FALSE(fs::exists(runs[i].log()));
    }
  }
}

}  // namespace
