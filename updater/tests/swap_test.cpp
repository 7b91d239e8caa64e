#include "tolvaran/updater/swap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "support/processes.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/base/utf8.hpp"

extern char** environ;

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

// A bundle whose agent is the fake agent program, reporting `version` and behaving as `mode` says.
void make_agent_bundle(const fs::path& app, const std::string& version, const std::string& mode) {
  testing::make_bundle(app, testing::PlistKeys{.version = version});
  fs::create_directories(app / "Contents" / "Resources");
  const fs::path agent = app / "Contents" / "MacOS" / "tolvaran-agent";
  fs::copy_file(TOLVARAN_FAKE_AGENT, agent, fs::copy_options::overwrite_existing);
  put_file(app / "Contents" / "Resources" / "fake-version", version);
  put_file(app / "Contents" / "Resources" / "fake-mode", mode);
}

bool bundle_complete(const fs::path& app) {
  if (!fs::is_regular_file(app / "Contents" / "Info.plist")) return false;
  for (const char* name : {"tolvaran-agent", "tolvaran-panel", "tolvaran-updater"}) {
    if (::access((app / "Contents" / "MacOS" / name).c_str(), X_OK) != 0) return false;
  }
  return true;
}

std::string version_of(const fs::path& app) { return slurp(app / "Contents" / "Resources" / "fake-version"); }

// Kills every process whose program lies under `dir`: the agents the tests and the swap started.
void kill_programs_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.native().starts_with(dir.native())) ::kill(std::stoi(entry.path().filename()), SIGKILL);
  }
}

// Stops every start script that keeps a program running from `dir` as a person's stop would (the
// script passes it on and ends), so that none starts an agent again once the test has ended.
void stop_start_scripts_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    const auto command = command_line(pid);
    const auto script = command && keptapp::restart_log(*command) ? keptapp::guard_script(*command) : std::nullopt;
    if (!script || !script->native().starts_with(dir.native())) continue;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 500 && !test_support::ended(static_cast<pid_t>(pid)); ++i) std::this_thread::sleep_for(10ms);
  }
}

// The installed bundle of version 1.0.0 with its agent running, and a staged 2.0.0 beside it.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("FAKE_AGENT_STATE", state.c_str(), 1); }
  void TearDown() override {
    stop_start_scripts_under(dir.path());
    kill_programs_under(dir.path());
    if (old_pid > 0) ::waitpid(old_pid, nullptr, 0);
    if (job_pid > 0) ::waitpid(job_pid, nullptr, 0);
    ::unsetenv("FAKE_AGENT_STATE");
  }

  // As `install`, with the old agent run by the autostart entry's command as the session starts
  // it: the start script keeps it running, and the launch record names the script as the job.
  void install_kept(const std::string& old_mode) {
    fs::create_directories(state);
    make_agent_bundle(app, "1.0.0", old_mode);
    make_agent_bundle(staged, "2.0.0", "normal");
    ASSERT_TRUE(keptapp::write_script(script));
    command = keptapp::restarting_command(script, dir.path() / "log" / "autostart.log", app,
                                          {(app / "Contents" / "MacOS" / "tolvaran-agent").string(), "run"});
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&job_pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    const std::uint32_t agent = kept_agent(static_cast<std::uint32_t>(job_pid));
    ASSERT_NE(agent, 0u) << "the start script ran no agent";
    inv.app = app;
    inv.state_dir = StateDir(state);
    inv.agent_args = {"run"};
    inv.start_dir = dir.path();
    inv.agent_pid = agent;
    inv.service_managed = true;
    inv.job_pid = static_cast<std::uint32_t>(job_pid);
    inv.job_command = command;
  }

  // Waits in real time, up to 5 s, until agent.lock names a child of `shell`; that child, or 0.
  std::uint32_t kept_agent(std::uint32_t shell) {
    for (int i = 0; i < 500; ++i) {
      const auto pid = parse_pid(utf8::trim(slurp(state / "agent.lock")));
      if (pid && parent_pid(*pid) == shell) return *pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  void install(const std::string& old_mode, const std::string& new_mode = "normal") {
    fs::create_directories(state);
    make_agent_bundle(app, "1.0.0", old_mode);
    make_agent_bundle(staged, "2.0.0", new_mode);
    const std::string program = (app / "Contents" / "MacOS" / "tolvaran-agent").string();
    char* args[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&old_pid, program.c_str(), nullptr, nullptr, args, environ), 0);
    ASSERT_TRUE(lock_names(static_cast<std::uint32_t>(old_pid)));
    inv.app = app;
    inv.state_dir = StateDir(state);
    inv.agent_args = {"run"};
    inv.start_dir = dir.path();
    inv.agent_pid = static_cast<std::uint32_t>(old_pid);
  }

  // Waits in real time, up to 5 s, until agent.lock names `pid`.
  bool lock_names(std::uint32_t pid) {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::exists(state / "agent.lock", ec) && slurp(state / "agent.lock") == std::to_string(pid) + "\n") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path app = dir.path() / "Acme.app";
  fs::path staging = dir.path() / ".tolvaran-update-a1b2c3";
  fs::path staged = staging / "Acme.app";
  fs::path previous = staging / "previous.app";
  pid_t old_pid = -1;
  fs::path script = dir.path() / "lib" / "start-app.sh";
  std::vector<std::string> command;
  pid_t job_pid = -1;  // the start script that runs the old agent, a child of the test
  Invocation inv;
};

// The agent that holds agent.lock, its parent and that parent's command line.
struct Holder {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::optional<std::vector<std::string>> parent_command;
};

Holder lock_holder(const fs::path& state) {
  Holder h;
  const auto pid = parse_pid(utf8::trim(slurp(state / "agent.lock")));
  if (!pid) return h;
  h.pid = *pid;
  h.parent = parent_pid(*pid);
  if (h.parent) h.parent_command = command_line(*h.parent);
  return h;
}

// An agent kept running by the autostart entry's command is stopped through it (the start script
// passes the stop on and ends without starting the old agent again) and the new agent is started
// by that same command again, so that the start script keeps it as it kept the old one.
TEST_F(Swap, AnAgentKeptByTheAutostartCommandIsStoppedAndStartedAgainThroughIt) {
  install_kept("normal");
  const std::uint32_t old_agent = inv.agent_pid;
  auto done = replace_app(inv, staged, previous, "2.0.0");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(version_of(app), "2.0.0");
  // The old start script ended with 0 after its agent, which was not started again.
  int status = -1;
  ASSERT_EQ(::waitpid(job_pid, &status, 0), job_pid);
  job_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir.path() / "log" / "autostart.log"));
  // The new agent is the child of a new start script running the same command.
  const Holder now = lock_holder(state);
  EXPECT_NE(now.pid, old_agent);
  EXPECT_EQ(process_path(now.pid), app / "Contents" / "MacOS" / "tolvaran-agent");
  EXPECT_EQ(now.parent_command, command);
  EXPECT_TRUE(inv.service_managed);
  EXPECT_EQ(inv.child_exit, nullptr);
}

// The start script the command names has gone since (the person's lib folder cleared): the job
// would start nothing, so the new agent is started directly, as any other agent is.
TEST_F(Swap, WithoutItsStartScriptTheNewAgentIsStartedDirectly) {
  install_kept("normal");
  fs::remove(script);
  auto done = replace_app(inv, staged, previous, "2.0.0");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(version_of(app), "2.0.0");
  int status = -1;
  ASSERT_EQ(::waitpid(job_pid, &status, 0), job_pid);
  job_pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Holder now = lock_holder(state);
  EXPECT_EQ(process_path(now.pid), app / "Contents" / "MacOS" / "tolvaran-agent");
  // Started detached: handed to the system's reaper, whose command may not be readable.
  EXPECT_FALSE(now.parent_command && keptapp::restart_log(*now.parent_command));
}

// The start script named at launch is no longer the agent's parent when the swap begins (it
// ended, and its process id may be another program's by now): that process is left alone, and
// the agent is stopped and started again as one that nothing keeps.
TEST_F(Swap, AJobThatIsNoLongerTheAgentsParentIsLeftAlone) {
  install("normal");
  ASSERT_TRUE(keptapp::write_script(script));
  const std::string sleep_program = "/bin/sleep";
  char* args[] = {const_cast<char*>(sleep_program.c_str()), const_cast<char*>("30"), nullptr};
  pid_t bystander = -1;
  ASSERT_EQ(::posix_spawn(&bystander, args[0], nullptr, nullptr, args, environ), 0);
  inv.service_managed = true;
  inv.job_pid = static_cast<std::uint32_t>(bystander);
  inv.job_command = keptapp::restarting_command(script, dir.path() / "log" / "autostart.log", app,
                                                {(app / "Contents" / "MacOS" / "tolvaran-agent").string(), "run"});
  auto done = replace_app(inv, staged, previous, "2.0.0");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_FALSE(inv.service_managed);
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the process named as the job was signalled";
  const Holder now = lock_holder(state);
  EXPECT_EQ(process_path(now.pid), app / "Contents" / "MacOS" / "tolvaran-agent");
  // Started detached: handed to the system's reaper, whose command may not be readable.
  EXPECT_FALSE(now.parent_command && keptapp::restart_log(*now.parent_command));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST_F(Swap, TheNewBundleReplacesTheOldWhoseAgentStopsAndTheNewAgentReportsItsVersion) {
  install("normal");
  auto done = replace_app(inv, staged, previous, "2.0.0");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(version_of(app), "2.0.0");
  EXPECT_EQ(version_of(previous), "1.0.0");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(inv.held_agent_lock, -1);
}

TEST_F(Swap, AnAgentThatIgnoresTheTerminateSignalLeavesTheAppUntouched) {
  install("ignore-term");
  clock::ManualSource clock(1e9, 1e9);
  clock.jump_on_wait(true);
  auto done = replace_app(inv, staged, previous, "2.0.0", SwapSeams{.clock = &clock});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "The app was not replaced.");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_EQ(done.error().cause()->full_text(), "The agent has not stopped; the app has not been replaced.");
  EXPECT_EQ(version_of(app), "1.0.0");
  EXPECT_EQ(version_of(staged), "2.0.0");
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(Swap, ALockFailureOtherThanABusyLockEndsTheWaitAtOnce) {
  install("normal");
  int tries = 0;
  SwapSeams seams{.at = [&](SwapPoint p) { tries += p == SwapPoint::lock_wait; },
                  .try_lock = [](int) { return EIO; }};
  auto done = replace_app(inv, staged, previous, "2.0.0", seams);
  ASSERT_FALSE(done);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(done.error().message(), "The app was not replaced.");
  EXPECT_EQ(done.error().cause()->message(), "lock " + (state / "agent.lock").string());
  EXPECT_EQ(done.error().cause()->cause()->message(), os_error(EIO));
  EXPECT_EQ(version_of(app), "1.0.0");
}

TEST_F(Swap, AFailedExchangeRestoresThePreviousAppAndRestartsItsAgent) {
  install("normal");
  auto done = replace_app(inv, staged, previous, "2.0.0", SwapSeams{.exchange = [](const fs::path&, const fs::path&) { return EACCES; }});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full_text(), "The update could not be installed. The previous app was restored: " + os_error(EACCES));
  EXPECT_EQ(version_of(app), "1.0.0");
  EXPECT_FALSE(fs::exists(previous));
}

// The updater killed at each named point: a complete bundle stands at the installation path and
// agent.lock is free once the old agent has ended.
TEST_F(Swap, AKilledUpdaterLeavesOneCompleteBundleAndAFreeLock) {
  const std::pair<SwapPoint, const char*> points[] = {
      {SwapPoint::lock_wait, "lock wait"}, {SwapPoint::exchanged, "exchanged"}, {SwapPoint::health_wait, "health wait"}};
  for (const auto& [point, name] : points) {
    SCOPED_TRACE(name);
    fs::remove_all(app);
    fs::remove_all(staging);
    fs::remove_all(state);
    // The new agent takes no lock, so that a free lock shows the updater's own went with it.
    install("normal", "idle");
    const pid_t updater = ::fork();
    ASSERT_GE(updater, 0);
    if (updater == 0) {
      const SwapPoint stop_at = point;
      (void)replace_app(inv, staged, previous, "2.0.0", SwapSeams{.at = [stop_at](SwapPoint p) {
                          if (p == stop_at) ::raise(SIGKILL);
                        }});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(updater, &status, 0), updater);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(::waitpid(old_pid, nullptr, 0), old_pid);
    old_pid = -1;
    EXPECT_TRUE(bundle_complete(app));
    const std::string installed = version_of(app);
    EXPECT_TRUE(installed == "1.0.0" || installed == "2.0.0") << installed;
    const int fd = ::open((state / "agent.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    kill_programs_under(dir.path());
  }
}

// A file system that cannot exchange two folders in one step.
int no_exchange(const fs::path&, const fs::path&) { return EINVAL; }

bool lock_is_free(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(Swap, WithoutTheExchangeTwoRenamesInstallTheNewAppAndKeepTheOldInTheStagingFolder) {
  install("normal");
  bool app_missing_between = false;
  SwapSeams seams{.at = [&](SwapPoint p) {
                    if (p != SwapPoint::moved_aside) return;
                    app_missing_between = !fs::exists(fs::symlink_status(app));
                    EXPECT_TRUE(bundle_complete(keptapp::kept_path(app)));
                  },
                  .exchange = no_exchange};
  auto done = replace_app(inv, staged, previous, "2.0.0", seams);
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_TRUE(app_missing_between);
  EXPECT_EQ(version_of(app), "2.0.0");
  EXPECT_EQ(version_of(previous), "1.0.0");
  EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
}

// The updater killed between the two renames: nothing stands at the installation path, the old
// app waits under its kept name, and both the updater's put-back and the desktop entries' command
// put it back; the command then starts the agent.
TEST_F(Swap, AnUpdaterKilledBetweenTheRenamesLeavesTheOldAppToBePutBack) {
  for (const bool by_command : {false, true}) {
    SCOPED_TRACE(by_command ? "command" : "routine");
    fs::remove_all(app);
    fs::remove_all(staging);
    fs::remove_all(state);
    install("normal");
    const pid_t updater = ::fork();
    ASSERT_GE(updater, 0);
    if (updater == 0) {
      (void)replace_app(inv, staged, previous, "2.0.0", SwapSeams{.at = [](SwapPoint p) {
                                                                     if (p == SwapPoint::moved_aside) ::raise(SIGKILL);
                                                                   },
                                                                   .exchange = no_exchange});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(updater, &status, 0), updater);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(::waitpid(old_pid, nullptr, 0), old_pid);
    old_pid = -1;
    EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
    EXPECT_TRUE(bundle_complete(keptapp::kept_path(app)));
    EXPECT_TRUE(lock_is_free(state / "agent.lock"));

    if (by_command) {
      const fs::path script = dir.path() / "data" / "start-app.sh";
      ASSERT_TRUE(keptapp::write_script(script));
      const std::vector<std::string> command =
          keptapp::guarded_command(script, app, {(app / "Contents" / "MacOS" / "tolvaran-agent").string(), "run"});
      std::vector<char*> args;
      for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      pid_t started = -1;
      ASSERT_EQ(::posix_spawn(&started, args[0], nullptr, nullptr, args.data(), environ), 0);
      // The shell gives way to the old app's agent, which takes its lock again.
      EXPECT_TRUE(lock_names(static_cast<std::uint32_t>(started)));
      old_pid = started;
    } else {
      auto put = keptapp::put_back(app);
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_TRUE(*put);
    }
    EXPECT_TRUE(bundle_complete(app));
    EXPECT_EQ(version_of(app), "1.0.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
    kill_programs_under(dir.path());
    if (old_pid > 0) ::waitpid(old_pid, nullptr, 0);
    old_pid = -1;
  }
}

// What another start does between the renames decides the end: the old app put back by it is
// counted as restored; an app of someone else's keeps the old one under its kept name.
TEST_F(Swap, WithoutTheExchangeASecondRenameThatFailsRestoresOrRetainsTheOldApp) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& app, const fs::path& staged)> between;
    bool restored;
  };
  const Case cases[] = {
      {"staged app gone", [](const fs::path&, const fs::path& s) { fs::remove_all(s); }, true},
      {"put back by a start", [](const fs::path& a, const fs::path&) { ASSERT_TRUE(keptapp::put_back(a)); }, true},
      {"another app appeared", [](const fs::path& a, const fs::path&) {
         fs::create_directories(a / "Contents");
         put_file(a / "Contents" / "Info.plist", "someone else's");
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app);
    fs::remove_all(staging);
    fs::remove_all(state);
    fs::remove_all(keptapp::kept_path(app));
    install("normal");
    SwapSeams seams{.at = [&](SwapPoint p) {
                      if (p == SwapPoint::moved_aside) c.between(app, staged);
                    },
                    .exchange = no_exchange};
    auto done = replace_app(inv, staged, previous, "2.0.0", seams);
    ASSERT_FALSE(done);
    if (c.restored) {
      EXPECT_TRUE(done.error().full_text().starts_with("The update could not be installed. The previous app was restored: "))
          << done.error().full_text();
      EXPECT_EQ(version_of(app), "1.0.0");
      EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
      EXPECT_EQ(inv.held_agent_lock, -1);
    } else {
      EXPECT_EQ(done.error().message(), "Installation failed (" + os_error(ENOTEMPTY) +
                                            "); restoring the previous app also failed.");
      ASSERT_NE(done.error().cause(), nullptr);
      EXPECT_EQ(done.error().cause()->full_text(), "An app appeared at the installation path; recovery was retained.");
      EXPECT_EQ(slurp(app / "Contents" / "Info.plist"), "someone else's");
      // Kept with the staging folder, which the recovery text names.
      EXPECT_EQ(version_of(previous), "1.0.0");
      EXPECT_FALSE(fs::exists(fs::symlink_status(keptapp::kept_path(app))));
      // The agent stays stopped and its lock held until the updater ends.
      EXPECT_GE(inv.held_agent_lock, 0);
      EXPECT_FALSE(lock_is_free(state / "agent.lock"));
      ::close(inv.held_agent_lock);
      inv.held_agent_lock = -1;
    }
    kill_programs_under(dir.path());
    if (old_pid > 0) ::waitpid(old_pid, nullptr, 0);
    old_pid = -1;
  }
}

// A kept folder an earlier run left beside an installed app is an old copy: it goes into the
// staging folder and the swap goes on.
TEST_F(Swap, AnOldKeptFolderBesideTheAppDoesNotStopTheSwap) {
  install("normal");
  make_agent_bundle(keptapp::kept_path(app), "0.9.0", "normal");
  auto done = replace_app(inv, staged, previous, "2.0.0", SwapSeams{.exchange = no_exchange});
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(version_of(app), "2.0.0");
  EXPECT_EQ(version_of(previous), "1.0.0");
  EXPECT_EQ(version_of(staging / "stale-previous.app"), "0.9.0");
}

// The agent that started the updater is no longer the one running: nothing is stopped or moved,
// the agent is started again, and the text tells whether that start failed.
TEST_F(Swap, AnAgentThatChangedLeavesTheAppUntouchedAndIsStartedAgain) {
  for (const bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails ? "start fails" : "start works");
    fs::remove_all(app);
    fs::remove_all(staging);
    fs::remove_all(state);
    install("normal");
    // The process named is this test, not the bundle's agent.
    inv.agent_pid = static_cast<std::uint32_t>(::getpid());
    const fs::path agent = app / "Contents" / "MacOS" / "tolvaran-agent";
    if (start_fails) fs::permissions(agent, fs::perms::owner_read | fs::perms::owner_write);
    auto done = replace_app(inv, staged, previous, "2.0.0");
    ASSERT_FALSE(done);
    if (start_fails) {
      EXPECT_TRUE(done.error().message().starts_with("The app was not replaced; open it to resume measurement (cannot run " +
                                                     agent.string() + ": "))
          << done.error().message();
    } else {
      EXPECT_EQ(done.error().message(), "The app was not replaced.");
    }
    ASSERT_NE(done.error().cause(), nullptr);
    EXPECT_EQ(done.error().cause()->full_text(), "The agent changed while the update downloaded; try again.");
    EXPECT_EQ(version_of(app), "1.0.0");
    EXPECT_EQ(version_of(staged), "2.0.0");
    // The old agent was never signalled: it still holds its lock.
    EXPECT_EQ(::kill(old_pid, 0), 0);
    EXPECT_TRUE(lock_names(static_cast<std::uint32_t>(old_pid)));
    kill_programs_under(dir.path());
    ::waitpid(old_pid, nullptr, 0);
    old_pid = -1;
  }
}

// An agent that lets go of its lock on the terminate signal but does not exit: 15 s after the
// lock was taken the app is left as it was, and the lock, held until then, goes with the restart.
TEST_F(Swap, AnAgentAliveAfterReleasingItsLockLeavesTheAppUntouched) {
  install("linger");
  clock::ManualSource clock(1e9, 1e9);
  clock.jump_on_wait(true);
  SwapSeams seams{.clock = &clock, .at = [&](SwapPoint p) {
                    // The agent's own pace in real time, while the clock moves on.
                    if (p == SwapPoint::lock_wait) std::this_thread::sleep_for(2ms);
                  }};
  auto done = replace_app(inv, staged, previous, "2.0.0", seams);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "The app was not replaced.");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_EQ(done.error().cause()->full_text(),
            "The agent released its lock but has not exited; the app has not been replaced.");
  EXPECT_EQ(inv.held_agent_lock, -1);
  EXPECT_EQ(version_of(app), "1.0.0");
  EXPECT_EQ(version_of(staged), "2.0.0");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(::kill(old_pid, 0), 0);
}

// The agent does not start again at the end of a swap: each end names the state the app is in.
TEST_F(Swap, ARestartThatFailsIsNamedWithTheStateTheAppIsIn) {
  // Restored: the exchange failed, and the old app's agent cannot run once it has stopped.
  install("normal");
  const fs::path old_agent = app / "Contents" / "MacOS" / "tolvaran-agent";
  SwapSeams restored{.at = [&](SwapPoint p) {
                       if (p == SwapPoint::lock_wait) fs::permissions(old_agent, fs::perms::owner_read);
                     },
                     .exchange = [](const fs::path&, const fs::path&) { return EACCES; }};
  auto done = replace_app(inv, staged, previous, "2.0.0", restored);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "The previous app was restored; open it to resume measurement.");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_TRUE(done.error().cause()->full_text().starts_with("cannot run " + old_agent.string() + ": "))
      << done.error().cause()->full_text();
  EXPECT_EQ(version_of(app), "1.0.0");
  EXPECT_EQ(inv.held_agent_lock, -1);
  ::waitpid(old_pid, nullptr, 0);
  old_pid = -1;

  // Installed: the new app is in place, and its agent cannot run.
  fs::remove_all(app);
  fs::remove_all(staging);
  fs::remove_all(state);
  install("normal");
  fs::permissions(staged / "Contents" / "MacOS" / "tolvaran-agent", fs::perms::owner_read);
  done = replace_app(inv, staged, previous, "2.0.0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "The update is installed; open the app to resume measurement.");
  ASSERT_NE(done.error().cause(), nullptr);
  EXPECT_TRUE(done.error().cause()->full_text().starts_with("cannot run " + old_agent.string() + ": "))
      << done.error().cause()->full_text();
  EXPECT_EQ(version_of(app), "2.0.0");
  EXPECT_EQ(version_of(previous), "1.0.0");
  EXPECT_EQ(inv.held_agent_lock, -1);
}

TEST_F(Swap, ADirectlyStartedAgentThatEndsIsReportedWithItsExitStatus) {
  fs::create_directories(state);
  make_agent_bundle(app, "2.0.0", "exit1");
  inv.app = app;
  inv.state_dir = StateDir(state);
  inv.agent_args = {"run", "--verbose"};
  inv.start_dir = dir.path();
  inv.agent_pid = 1;
  ASSERT_TRUE(restart_agent(inv));
  ASSERT_NE(inv.child_exit, nullptr);
  // Real time: the child's two seconds are what the sentence reports.
  auto done = wait_for_new_agent(inv, "2.0.0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full_text(),
            "The app was installed, but measurement did not restart within 2 s; the new agent ended as soon as it "
            "started (exit status: 1). Open the app; if it ends again, send its log.");
}

TEST_F(Swap, TheHealthWaitExtendsForAnAnnouncedAgentAndOtherwiseGivesUp) {
  // An agent of this bundle holds the lock but reports the old version: announced, never healthy.
  install("normal");
  inv.agent_pid = 1;
  clock::ManualSource clock(1e9, 1e9);
  clock.jump_on_wait(true);
  auto seen = wait_for_new_agent(inv, "9.9.9", SwapSeams{.clock = &clock});
  ASSERT_FALSE(seen);
  EXPECT_NE(find_still_starting(seen.error()), nullptr) << seen.error().full_text();
  // The lock still names the old agent: not announced; the window's limit gives up at 90 s.
  inv.agent_pid = static_cast<std::uint32_t>(old_pid);
  auto unseen = wait_for_new_agent(inv, "1.0.0", SwapSeams{.clock = &clock});
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().full_text(), restart_failure_text(90, false, std::nullopt));
}

// live.json is read as the state folder's layout says: a link there is refused, so an agent
// whose live.json is a link never counts as healthy, whatever the link's target reports.
TEST_F(Swap, ALiveFileThatIsALinkIsNotTakenAsTheNewAgentsWord) {
  install("normal");
  inv.agent_pid = 1;
  clock::ManualSource clock(1e9, 1e9);
  clock.jump_on_wait(true);
  ASSERT_TRUE(wait_for_new_agent(inv, "1.0.0", SwapSeams{.clock = &clock}));
  fs::copy_file(state / "live.json", dir.path() / "live-copy.json");
  fs::remove(state / "live.json");
  fs::create_symlink(dir.path() / "live-copy.json", state / "live.json");
  auto linked = wait_for_new_agent(inv, "1.0.0", SwapSeams{.clock = &clock});
  ASSERT_FALSE(linked);
  EXPECT_NE(find_still_starting(linked.error()), nullptr) << linked.error().full_text();
}

TEST(RestartTexts, ExitStatusesAndEndings) {
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(restart_failure_text(90, false, std::nullopt),
            "The app was installed, but measurement did not restart within 90 s. Open the app and check that it starts "
            "at log-in with `tolvaran-agent autostart status`.");
  EXPECT_EQ(restart_failure_text(300, true, "exit status: 1"),
            "The app was installed, but measurement did not restart within 300 s; the new agent was starting but never "
            "reported healthy. If the tray icon does not appear in a minute, open the app.");
}

}  // namespace
}  // namespace tolvaran::updater
