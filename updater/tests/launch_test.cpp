/*
 * Tests the checks an updater makes when its agent starts it: the fixed command line, the agent's
 * process and lock file, the state folder, and whether a parent shell keeps the agent running. The
 * fixture runs a real agent from a temporary bundle, and TestSystem answers questions about
 * processes with real values unless a test overrides them. Fixture tests mostly build a command
 * line with argv, pass it to launch_checks and compare the fields or the error text, while the
 * plain tests give fixed input to the smaller helpers. The process id on the command line must
 * match agent.lock, so a test that switches to another agent rewrites that file first.
 */
#include "tolvaran/updater/launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/updater/cli.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

// The system as seen from an updater inside the test's bundle: the real processes, unless a test
// gives a process's parent or command line.
class TestSystem final : public LaunchSystem {
 public:
  // The updater's own program path, which decides the bundle the agent has to be running from.
  fs::path self;
  // No value means that no home is known. An empty string is a different case, and the checks let
  // it through.
  std::optional<std::string> home_value = "/home/u";
  // A process id that is absent here is looked up for real; one that is present with nullopt
  // stands for a process whose parent cannot be read. The commands map works the same way.
  std::map<std::uint32_t, std::optional<std::uint32_t>> parents;
  std::map<std::uint32_t, std::optional<std::vector<std::string>>> commands;
  Outcome<fs::path> own_executable() override { return self; }
  // Not open to overrides. The namespace in front is needed: the bare name would call this method
  // again without end.
  std::optional<fs::path> process_path(std::uint32_t pid) override { return updater::process_path(pid); }
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) override {
    if (auto given = parents.find(pid); given != parents.end()) return given->second;
    return updater::parent_pid(pid);
  }
  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    if (auto given = commands.find(pid); given != commands.end()) return given->second;
    return updater::command_line(pid);
  }
  std::optional<std::string> home() override { return home_value; }
  // A fixed number, so that the expected service target "gui/501/..." is the same whoever runs the
  // tests.
  uid_t real_uid() override { return 501; }
  Outcome<fs::path> current_dir() override { return fs::path("/work/here"); }
};

// A bundle whose agent is a real running program (a copy of sleep), and its state folder.
class Launch : public ::testing::Test {
 protected:
  // The order matters: the bundle must exist before its agent can run, and the agent must run
  // before its process id can go into the lock file.
  void SetUp() override {
    app = dir.path() / "Acme.app";
    testing::make_bundle(app);
    agent = std::make_unique<testing::RunningAgent>(app);
    agent_pid = agent->pid();
    ASSERT_GT(agent_pid, 0);
    state = dir.path() / "state";
    fs::create_directory(state);
    put_file(state / "agent.lock", std::to_string(agent_pid) + "\n");
    system.self = app / "Contents/MacOS/tolvaran-updater";
  }
  // The state folder is at index 2, which a test relies on to replace it. The default tail asks
  // for the headless mode and passes no arguments to the agent.
  std::vector<std::string> argv(const std::string& pid, std::vector<std::string> tail = {"--unattended", "--"}) const {
    std::vector<std::string> v{"/x/tolvaran-updater", "--state-dir", state.string(), "--agent-pid", pid};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  }
  // Gives "ok" when the checks pass, so a case that should be refused but is not shows up as a
  // text mismatch.
  std::string error_of(const std::vector<std::string>& v) {
    auto r = launch_checks(v, system);
    return r ? "ok" : r.error().full_text();
  }

  // Members are destroyed in reverse order, so agent goes before the temporary folder that holds
  // its program.
  TempDir dir;
  fs::path app;
  fs::path state;
  std::unique_ptr<testing::RunningAgent> agent;
  pid_t agent_pid = -1;
  TestSystem system;
};

// An update that ended between its two renames left the installed app under its kept name: the
// updater's start puts it back before its checks look at the installation.
TEST_F(Launch, TheUpdatersStartPutsAKeptAppBackBeforeItsChecks) {
  // The agent keeps running through the rename. Once the folder is back, the system names its
  // program under the first path again, so the process check can pass.
  fs::rename(app, keptapp::kept_path(app));
  bool headless = false;
  CliSetup setup;
  setup.system = &system;
  setup.modes.headless = [&](Invocation inv) {
    headless = true;
    EXPECT_EQ(inv.app, app);
    return 0;
  };
  // Returns 9 so that the wrong mode cannot be taken for success: a status of 0 comes from the
  // headless handler.
  setup.modes.window = [](Outcome<Invocation>) { return 9; };
  EXPECT_EQ(run_cli(argv(std::to_string(agent_pid)), setup), 0);
  EXPECT_TRUE(headless);
  EXPECT_TRUE(fs::is_directory(app / "Contents"));
  // symlink_status does not follow links, so even a dangling link left at the kept name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
}

TEST_F(Launch, BuildsTheRecordForTheRunningAgent) {
  fs::create_directory_symlink(state, dir.path() / "state-link");
  // A plus sign before the number is accepted. What follows "--" is the agent's, so "--x" is
  // passed on and not refused as an unknown flag.
  std::vector<std::string> v{"/x/u", "--state-dir", (dir.path() / "state-link").string(), "--agent-pid",
                             "+" + std::to_string(agent_pid), "--asked", "--", "run", "--x"};
  auto inv = launch_checks(v, system);
  ASSERT_TRUE(inv) << inv.error().full_text();
  EXPECT_EQ(inv->app, app);
  EXPECT_EQ(inv->info.CFBundleName, "Acme");
  // The folder was named through a link, and the record holds the resolved path.
  EXPECT_EQ(inv->state_dir.folder(), fs::canonical(state));
  const std::string id = std::string(build::bundle_id_prefix) + "acme";
  EXPECT_EQ(inv->service_target, "gui/501/" + id);
  EXPECT_EQ(inv->job_file, fs::path("/home/u/Library/LaunchAgents") / (id + ".plist"));
  EXPECT_EQ(inv->agent_args, (std::vector<std::string>{"run", "--x"}));
  EXPECT_EQ(inv->start_dir, "/work/here");
  EXPECT_EQ(inv->agent_pid, static_cast<std::uint32_t>(agent_pid));
  // The checks neither hold the agent's lock nor have a child to watch, so these two keep their
  // empty values.
  EXPECT_EQ(inv->held_agent_lock, -1);
  EXPECT_EQ(inv->child_exit, nullptr);
  // The agent's parent is this test program, which is no start script.
  EXPECT_FALSE(inv->service_managed);
  // Only --asked was given, so that flag alone also selects the headless mode.
  EXPECT_TRUE(inv->headless);
  EXPECT_TRUE(inv->asked);
  // Six elements: no mode flag, no agent arguments.
  auto plain = launch_checks(argv(std::to_string(agent_pid), {"--"}), system);
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_FALSE(plain->headless);
  EXPECT_TRUE(plain->agent_args.empty());
}

// The agent kept running by the autostart entry's command is the job's: its parent runs the start
// script asked to start this bundle's agent again after a failure. Any other parent leaves the
// agent unkept, and the checks pass all the same.
TEST_F(Launch, TheAgentIsTheJobsWhenItsParentRunsTheAutostartCommandForIt) {
  using Command = std::optional<std::vector<std::string>>;
  // Neither the script nor the log exists here. The decision rests on the text of the command and
  // not on files.
  const fs::path script = "/home/u/.local/lib/Acme/start-app.sh";
  const fs::path log = "/home/u/.local/state/Acme/autostart.log";
  const std::string exe = (app / "Contents/MacOS/tolvaran-agent").string();
  const fs::path other = dir.path() / "Other.app";
  // The same path by components but not as text: the double slash and the "." must not matter.
  const std::string doubled = app.string() + "//Contents/./MacOS/tolvaran-agent";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> parent;
    Command command;
    bool kept;
  };
  // Only a restarting command for this bundle's agent counts. The started-once and inline forms
  // name the right agent but do not start it again after a failure, and process 1 is ruled out as
  // a parent whatever its command says.
  const Case cases[] = {
      {"this agent", 4242, keptapp::restarting_command(script, log, app, {exe, "run"}), true},
      {"with a state folder", 4242, keptapp::restarting_command(script, log, app, {exe, "--state-dir", "/s", "run"}),
       true},
      {"the path written otherwise", 4242, keptapp::restarting_command(script, log, app, {doubled, "run"}), true},
      {"another app's agent", 4242,
       keptapp::restarting_command(script, log, other, {(other / "Contents/MacOS/tolvaran-agent").string(), "run"}),
       false},
      {"started once", 4242, keptapp::guarded_command(script, app, {exe, "run"}), false},
      {"the inline form", 4242,
       std::vector<std::string>{"/bin/sh", "-c", std::string(keptapp::put_back_commands), "sh", app.string(),
                                keptapp::kept_path(app).string(), exe, "run"},
       false},
      {"no shell", 4242, std::vector<std::string>{"/usr/libexec/gnome-session-binary", exe, "run"}, false},
      {"unreadable command", 4242, std::nullopt, false},
      {"adopted by the first process", 1, keptapp::restarting_command(script, log, app, {exe, "run"}), false},
      {"unreadable parent", std::nullopt, keptapp::restarting_command(script, log, app, {exe, "run"}), false},
  };
  const auto pid = static_cast<std::uint32_t>(agent_pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.parents[pid] = c.parent;
    // Without a parent there is no process id to file the command under, so in that case the
    // command never reaches the checks.
    if (c.parent) system.commands[*c.parent] = c.command;
    auto inv = launch_checks(argv(std::to_string(agent_pid)), system);
    ASSERT_TRUE(inv) << inv.error().full_text();
    EXPECT_EQ(inv->service_managed, c.kept);
    EXPECT_EQ(inv->job_pid, c.kept ? 4242u : 0u);
    // The command is read only for kept cases, which all have one; the others expect an empty list
    // beside a job_pid of 0.
    EXPECT_EQ(inv->job_command, c.kept ? *c.command : std::vector<std::string>{});
    // The command alone decides, where the parent is one the agent still has.
    if (c.command && c.parent && *c.parent > 1) {
      // The case with parent 1 is left out because its command alone would match; there it is the
      // process id that decides.
      EXPECT_EQ(keeps_agent(*c.command, app / "Contents/MacOS/tolvaran-agent"), c.kept);
    }
  }
}

// The same on the real processes: the start script (the system's own shell) runs a copy of the
// agent as its child; its process id and command line come from /proc.
TEST_F(Launch, AnAgentRunByTheRealStartScriptIsTheJobs) {
  const fs::path script = dir.path() / "lib/start-app.sh";
  ASSERT_TRUE(keptapp::write_script(script));
  const fs::path exe = app / "Contents/MacOS/tolvaran-agent";
  // The agent is a copy of sleep, so "30" keeps it running for 30 seconds, long enough to be found
  // and checked.
  const std::vector<std::string> command =
      keptapp::restarting_command(script, dir.path() / "log/autostart.log", app, {exe.string(), "30"});
  // The pointers lead into the strings of command, which must stay unchanged until the spawn. The
  // const_cast only meets the signature, as posix_spawn does not write to them.
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, args[0], nullptr, nullptr, args.data(), no_env), 0);
  // The shell's child once it runs the agent's copy.
  std::uint32_t kept = 0;
  // Up to 500 rounds with a 10 ms pause each give the script at least 5 seconds to start its
  // agent.
  for (int i = 0; i < 500 && kept == 0; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // /proc also holds entries that are no processes. Passing over names with other characters
      // keeps stoul from throwing.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(name));
      // Both conditions are needed: right after the fork the child still runs the shell's program,
      // and its path becomes the agent's only after exec. A process that ends between the two
      // reads gives no value and simply does not match.
      if (parent_pid(pid) == static_cast<std::uint32_t>(shell) && process_path(pid) == exe) kept = pid;
    }
    if (kept == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(kept, 0u) << "the start script ran no agent";
  EXPECT_EQ(command_line(static_cast<std::uint32_t>(shell)), command);
  // The lock file must name the agent on the command line, or the checks would refuse before they
  // report a parent.
  put_file(state / "agent.lock", std::to_string(kept) + "\n");
  auto inv = launch_checks(argv(std::to_string(kept)), system);
  ASSERT_TRUE(inv) << inv.error().full_text();
  EXPECT_TRUE(inv->service_managed);
  EXPECT_EQ(inv->job_pid, static_cast<std::uint32_t>(shell));
  EXPECT_EQ(inv->job_command, command);
  // The agent the test started itself is not the job's.
  put_file(state / "agent.lock", std::to_string(agent_pid) + "\n");
  // system has no overrides in this test, so the different answer comes from the real parent
  // alone.
  auto plain = launch_checks(argv(std::to_string(agent_pid)), system);
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_FALSE(plain->service_managed);
  // A stop the shell receives ends its agent, and the shell with 0.
  ::kill(shell, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  // A shell killed by the signal would not count as exited, so the script has to catch SIGTERM and
  // end by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcFiles, TheParentAndTheArgumentsAreReadAsTheKernelWritesThem) {
  // The parent is the second field after the name. In "7 (a) S 9 (b)) R 12 7 7 0" the last ")" is
  // followed by R and 12, whereas splitting at the first would give 9. Zero is a valid parent; a
  // negative or missing number is not.
  const std::pair<std::string_view, std::optional<std::uint32_t>> stats[] = {
      {"4243 (sh) S 4242 4243 4243 0 -1 4194560 157 0 0 0", 4242},
      // A name may hold spaces and parentheses: the fields follow the last ")".
      {"7 (a) S 9 (b)) R 12 7 7 0", 12},
      {"7 (x) Z 0 7 7", 0},
      {"7 (x) S -1 7 7", std::nullopt},
      {"7 (x) S", std::nullopt},
      {"7 (x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, parent] : stats) EXPECT_EQ(parent_in_stat(text), parent) << text;
  using V = std::vector<std::string>;
  // Each argument ends with a zero byte. The lengths are given because a view made from the
  // literal alone would stop at the first zero: 8 bytes, then 18, then one more zero that ends an
  // empty third argument, 27 in all.
  const std::pair<std::string_view, std::optional<V>> lines[] = {
      {std::string_view("/bin/sh\0/a b/start-app.sh\0\0", 27), V{"/bin/sh", "/a b/start-app.sh", ""}},
      {std::string_view("x\0", 2), V{"x"}},
      // A process that wrote its own title over its arguments.
      {"sh: kept agent", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, args] : lines) EXPECT_EQ(arguments_in_cmdline(bytes), args);
  // This process, as the kernel tells it.
  EXPECT_EQ(parent_pid(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
  const auto own = command_line(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
  // Linux process ids stay far below this number, so no running process can have it.
  EXPECT_EQ(parent_pid(0x7ffffff0u), std::nullopt);
  EXPECT_EQ(command_line(0x7ffffff0u), std::nullopt);
}

TEST_F(Launch, RefusesAnAgentThatIsNotThisBundlesOwn) {
  const std::string pid = std::to_string(agent_pid);
  // These parse as numbers, so they get past the grammar and fail because the process does not run
  // from this bundle.
  EXPECT_EQ(error_of(argv("1")), "The requesting agent is no longer running from this app.");
  EXPECT_EQ(error_of(argv("0")), "The requesting agent is no longer running from this app.");
  EXPECT_EQ(error_of(argv(std::to_string(::getpid()))), "The requesting agent is no longer running from this app.");
  // Unlike the plus sign, a leading space is refused.
  EXPECT_EQ(error_of(argv(" " + pid)), "invalid digit found in string");
  EXPECT_EQ(error_of(argv("")), "cannot parse integer from empty string");
  // This is 2^32, one more than a 32-bit process id can hold.
  EXPECT_EQ(error_of(argv("4294967296")), "number too large to fit in target type");
  // The byte 0xff never occurs in UTF-8, and such text gets its own error before any number is
  // parsed.
  EXPECT_EQ(error_of(argv("4\xff")), "invalid PID");
  // The same program, but another copy of the bundle.
  TestSystem elsewhere = system;
  testing::make_bundle(dir.path() / "Other.app");
  elsewhere.self = dir.path() / "Other.app/Contents/MacOS/tolvaran-updater";
  EXPECT_EQ(launch_checks(argv(pid), elsewhere).error().full_text(),
            "The requesting agent is no longer running from this app.");
}

TEST_F(Launch, ReadsTheAgentLockWithoutLockingIt) {
  const std::string pid = std::to_string(agent_pid);
  // The 33 digits fail on size and not as too large a number, so the limit applies before parsing.
  // In the second case both numbers are right, but the file may hold only one.
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(agent_pid + 1), "The state directory belongs to another running agent."},
      {pid + " " + pid, "invalid digit found in string"},
      {std::string(33, '1'), "file exceeds its size limit"},
      {"\xff", "stream did not contain valid UTF-8"},
  };
  for (const auto& [content, error] : cases) {
    put_file(state / "agent.lock", content);
    EXPECT_EQ(error_of(argv(pid)), error) << content;
  }
  fs::remove(state / "agent.lock");
  EXPECT_TRUE(error_of(argv(pid)).starts_with("reading " + (state / "agent.lock").string() + ": "));
  // A folder can be opened for reading, so the kind of file has to be checked apart from the open.
  fs::create_directory(state / "agent.lock");
  EXPECT_EQ(error_of(argv(pid)), "expected an ordinary file");
  // A link is refused, also to a file that names the agent.
  fs::remove(state / "agent.lock");
  put_file(dir.path() / "lock-elsewhere", pid + "\n");
  fs::create_symlink(dir.path() / "lock-elsewhere", state / "agent.lock");
  // ELOOP is what open reports for a link it was told not to follow. The linked file has the right
  // content, so the link alone is the reason.
  EXPECT_EQ(error_of(argv(pid)), "reading " + (state / "agent.lock").string() + ": " + os_error(ELOOP));
}

TEST_F(Launch, NeedsAHomeAndAnExistingStateFolder) {
  const std::string pid = std::to_string(agent_pid);
  system.home_value.reset();
  EXPECT_EQ(error_of(argv(pid)), "missing home directory");
  // An empty home is not a missing one: the checks pass and the job file's path becomes relative.
  system.home_value = "";
  auto relative = launch_checks(argv(pid), system);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->job_file, fs::path("Library/LaunchAgents") / (relative->info.CFBundleIdentifier + ".plist"));
  auto v = argv(pid);
  v[2] = (dir.path() / "missing").string();
  // The system's text is searched for anywhere in the message, as other words may stand around it.
  EXPECT_NE(error_of(v).find("No such file or directory"), std::string::npos);
  // The updater's program now lies outside any .app folder.
  system.self = dir.path() / "tolvaran-updater";
  EXPECT_EQ(error_of(argv(pid)), "Updates require an installed .app bundle.");
}

TEST(LaunchShape, FollowsTheFixedGrammar) {
  // Puts a program name in front, so each case lists only what follows it.
  auto shape = [](std::vector<std::string> tail) {
    std::vector<std::string> v{"/u"};
    v.insert(v.end(), tail.begin(), tail.end());
    return launch_shape(v);
  };
  // Only the places of the elements are checked: "D" need not exist. After "--" even "--asked" is
  // an agent argument and sets no mode.
  auto ok = shape({"--state-dir", "D", "--agent-pid", "7", "--", "--asked"});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->headless);
  EXPECT_EQ(ok->agent_args, std::vector<std::string>{"--asked"});
  auto flagged = shape({"--state-dir", "D", "--agent-pid", "7", "--unattended", "--"});
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->headless);
  EXPECT_FALSE(flagged->asked);
  // Among these are a missing "--", a word other than the two flags before it, the "=" spelling
  // and an option name with a trailing space. They share one message, whichever rule is broken.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--state-dir", "D", "--agent-pid", "7"},
      {"--state-dir", "D", "--agent-pid", "7", "--unattended"},
      {"--state-dir", "D", "--agent-pid", "7", "--asked", "x"},
      {"--state-dir", "D", "--agent-pid", "7", "x", "--"},
      {"--state-dir=D", "--agent-pid", "7", "--", "x"},
      {"--state-dir", "D", "--agent-pid ", "7", "--"},
  };
  for (const auto& r : refused) {
    auto s = shape(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full_text(), "Start updates from the agent's tray menu.");
  }
}

TEST(SamePath, ComparesComponentsWithoutTheDisk) {
  using P = std::optional<fs::path>;
  // Two missing paths count as the same, while a missing one never equals a given one.
  EXPECT_TRUE(same_path(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_path(P("/a"), std::nullopt));
  // Repeated slashes, inner "." parts and a trailing slash drop out, but a leading "." stays a
  // component, so "./a" differs from "a".
  EXPECT_TRUE(same_path(P("/a//b/./c/"), P("/a/b/c")));
  EXPECT_TRUE(same_path(P("./a"), P("./a/")));
  EXPECT_FALSE(same_path(P("./a"), P("a")));
  // ".." is not resolved: if b were a link, "/a/b/.." could lead somewhere other than "/a", and
  // only the disk could tell.
  EXPECT_FALSE(same_path(P("/a/b/../c"), P("/a/c")));
  EXPECT_FALSE(same_path(P("/a"), P("a")));
}

TEST(LaunchdRunsPid, FindsTheExactLine) {
  EXPECT_TRUE(launchd_runs_pid(std::string("state = running\n\tpid = 42\n"), 42));
  // "pid = 42" is the start of "pid = 420", so a plain text search would wrongly match. The tab
  // before the line in the first case does no harm.
  EXPECT_FALSE(launchd_runs_pid(std::string("pid = 420\n"), 42));
  // A query that failed counts as not running, not as an error.
  EXPECT_FALSE(launchd_runs_pid(std::unexpected(Failure("x")), 42));
}

TEST(ProcessPath, NamesThisProgramAndNothingForAMissingProcess) {
  EXPECT_EQ(process_path(static_cast<std::uint32_t>(::getpid())), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(process_path(0x7ffffff0u), std::nullopt);
}

TEST(WaitForChild, StoresTheExitStatus) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves at once with _exit, so it runs none of the test program's exit handlers.
  if (pid == 0) ::_exit(3);
  auto slot = std::make_shared<ChildExit>();
  // join returns only after the wait has ended and the status is stored, so the check below needs
  // no polling. The thread has its own share of slot.
  std::thread(wait_for_child, pid, slot).join();
  std::lock_guard hold(slot->lock);
  ASSERT_TRUE(slot->status);
  // The slot holds the raw wait status, so the exit code 3 has to be taken out with the macros.
  EXPECT_TRUE(WIFEXITED(*slot->status));
  EXPECT_EQ(WEXITSTATUS(*slot->status), 3);
}

}  // namespace
}  // namespace tolvaran::updater
