/*
 * Tests for starting the agent at login on Linux: installing the autostart entry, asking for its
 * status and removing it. Each request goes through autostart::run, which answers with an exit
 * status and the lines to print. A fake service stands in for the real one, noting stops and
 * starts and giving preset answers, so the tests can check what would be run without running it.
 * Only the last test uses the real service, against a process that holds the agent's lock.
 */
#include "tolvaran/agent/startup/autostart.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/core/platform/linux/agent_service.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"

namespace tolvaran::autostart {
namespace {

namespace fs = std::filesystem;
using platform::FakeAgentService;
using tolvaran::StartError;
using test_support::put_file;
using test_support::ScopedEnv;
using test_support::slurp;
using test_support::TempDir;
using Lines = std::vector<std::string>;

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    env_.set("HOME", (dir_.path() / "home").string());
    // With these variables unset, the paths fall back to folders under the temporary HOME. A value
    // inherited from the session running the tests would send the entry and log elsewhere, and the
    // expected paths below would not match.
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_STATE_HOME", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    fs::create_directories(state_);
  }

  // The two folders have separate uses: state_dir, when given, becomes an option in the entry's
  // command, while lock_dir names the folder whose agent is stopped. The second is state_ in every
  // call, so a test that gives no state_dir still stays inside the temporary folder.
  Answer run(AutostartVerb verb, std::optional<fs::path> state_dir = std::nullopt) {
    Request request;
    request.verb = verb;
    request.name = "Tolvaran";
    request.slug = "tolvaran";
    request.executable = exe_;
    request.state_dir = std::move(state_dir);
    request.lock_dir = StateDir(state_);
    return autostart::run(request, service_);
  }

  TempDir dir_{"tolvaran-autostart"};
  ScopedEnv env_;
  fs::path state_ = dir_.path() / "state";
  // Nothing exists at this path. Install accepts that for a program outside an app folder, as the
  // fake service starts nothing; the app folder test replaces the path with one whose file
  // matters.
  fs::path exe_ = "/opt/Tolvaran/tolvaran-agent";
  fs::path entry_ = dir_.path() / "home/.config/autostart/works.ostrel.tolvaran.desktop";
  fs::path log_ = dir_.path() / "home/.local/state/Tolvaran/autostart.log";
  // Stops and starts add up over a whole test, so a test that wants to see only its last call
  // clears them first.
  FakeAgentService service_;
};

TEST_F(Autostart, InstallTwiceRemoveTwiceAndStatus) {
  const Lines installed{
      "autostart entry " + entry_.string() + " written and the agent started",
      "If your desktop's startup applications list \"Tolvaran\", that is this agent; it can be switched off there, "
      "and `autostart status` tells whether it runs."};
  // The second install must overwrite the entry and give the same answer as the first.
  for (int i = 0; i < 2; ++i) {
    const Answer answer = run(AutostartVerb::install);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.lines, installed);
  }
  // One entry, nothing beside it, whose command is this program's run.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), {}), 1);
  const Lines command{exe_.string(), "run"};
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(entry_)), command);
  // Each install stopped the agent of the state directory, then started the entry's command; the
  // folder of the start script's log is made.
  EXPECT_EQ(service_.stops, (std::vector<fs::path>{state_, state_}));
  // An ASSERT, because the next line indexes the list and would read past its end if a start were
  // missing.
  ASSERT_EQ(service_.starts.size(), 2u);
  EXPECT_EQ(service_.starts[1].argv, command);
  EXPECT_TRUE(fs::is_directory(log_.parent_path()));

  service_.running_answer = true;
  EXPECT_EQ(run(AutostartVerb::status).lines, Lines{"installed: autostart entry present and the agent running"});
  EXPECT_EQ(run(AutostartVerb::status).status, 0);
  service_.running_answer = false;
  const Answer stopped = run(AutostartVerb::status);
  // Status answers 0 only for an entry that is present with its agent running. Installed but
  // stopped gives 1, and so does not installed.
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.lines, Lines{"installed but not running: " + entry_.string() +
                                 " exists; if Tolvaran is switched off among your desktop's startup applications, "
                                 "switch it on there"});

  const Answer removed = run(AutostartVerb::remove);
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.lines, Lines{"autostart entry removed"});
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(fs::exists(entry_.parent_path())) << "the folder the entry alone held goes too";
  // Removing what is not there succeeds with 0, so remove can be repeated without harm, while
  // status for the same situation gives 1.
  const Answer again = run(AutostartVerb::remove);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.lines, Lines{"not installed"});
  const Answer status = run(AutostartVerb::status);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.lines, Lines{"not installed"});
}

// An agent inside an app folder: the entry first puts back an app folder an interrupted update
// kept aside, then runs the agent and keeps it running, through the person's start script outside
// the state folder; the agent started now is started by that same command, so it is kept running
// from now on. An agent there that cannot be run is told as before: the script would start
// nothing.
TEST_F(Autostart, TheEntryOfAnAgentInAnAppFolderPutsAKeptAppBackFirst) {
  const fs::path app = dir_.path() / "Applications" / "Tolvaran.app";
  exe_ = app / "Contents" / "MacOS" / "tolvaran-agent";
  // The program does not exist yet, so install refuses with the system's own text for ENOENT, and
  // the service is never asked to start anything.
  const Answer missing = run(AutostartVerb::install);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.lines, Lines{"the autostart entry's program could not be started; is the entry valid? cannot run " +
                                 exe_.string() + ": " + os_error(ENOENT)});
  EXPECT_TRUE(service_.starts.empty());

  fs::create_directories(exe_.parent_path());
  put_file(exe_, "#!/bin/sh\n");
  fs::permissions(exe_, fs::perms::owner_all);
  ASSERT_EQ(run(AutostartVerb::install).status, 0);
  const Lines command{exe_.string(), "run"};
  const fs::path script = dir_.path() / "home/.local/lib/Tolvaran/start-app.sh";
  const fs::path log = dir_.path() / "home/.local/state/Tolvaran/autostart.log";
  // The expected command comes from the same helper for both checks below, so the entry and the
  // start made now must agree argument for argument.
  const Lines kept = keptapp::restarting_command(script, log, app, command);
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(entry_)), kept);
  EXPECT_EQ(slurp(script), keptapp::script_text());
  ASSERT_EQ(service_.starts.size(), 1u);
  EXPECT_EQ(service_.starts[0].argv, kept);
}

TEST_F(Autostart, AGivenStateDirectoryIsWrittenAsAnAbsolutePath) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  // The relative path is resolved against the working directory of the install, and its "." is
  // dropped: state/./x becomes state/x below the temporary folder. A relative path left in the
  // entry would depend on the folder the desktop starts it from.
  const Answer answer = run(AutostartVerb::install, fs::path("state/./x"));
  // The working directory belongs to the whole process, so it is put back before the ASSERT, which
  // would leave the test early on failure.
  fs::current_path(cwd);
  ASSERT_EQ(answer.status, 0);
  const Lines command{exe_.string(), "--state-dir", (dir_.path() / "state/x").string(), "run"};
  EXPECT_EQ(loginitem::desktop_exec_arguments(slurp(entry_)), command);
  EXPECT_EQ(service_.starts.at(0).argv, command);
}

TEST_F(Autostart, FailuresAndTheirStatuses) {
  // The kind of error picks the status: a program that cannot be run gives 1 and blames the entry,
  // a failure of the system gives 2.
  service_.start_answer = std::unexpected(StartError{StartError::Kind::cannot_run, "cannot run /x: gone"});
  EXPECT_EQ(run(AutostartVerb::install).status, 1);
  EXPECT_EQ(run(AutostartVerb::install).lines,
            Lines{"the autostart entry's program could not be started; is the entry valid? cannot run /x: gone"});
  service_.start_answer = std::unexpected(StartError{StartError::Kind::system, "cannot start a process: no memory"});
  EXPECT_EQ(run(AutostartVerb::install).status, 2);
  EXPECT_EQ(run(AutostartVerb::install).lines, Lines{"cannot start the agent: cannot start a process: no memory"});

  // When the service cannot tell whether the agent runs, status gives 2, apart from the 1 that
  // means it is not running.
  service_.running_answer = std::unexpected(platform::ServiceError{"agent.lock: Permission denied (os error 13)"});
  EXPECT_EQ(run(AutostartVerb::status).status, 2);
  EXPECT_EQ(run(AutostartVerb::status).lines,
            Lines{"cannot tell whether the agent runs: agent.lock: Permission denied (os error 13)"});

  // An entry that cannot be deleted (a folder holding a file in its place).
  fs::remove(entry_);
  // A folder cannot be made where a file stands, so the line above first clears the path of any
  // entry left by the installs.
  fs::create_directories(entry_);
  put_file(entry_ / "x", "x");
  const Answer kept = run(AutostartVerb::remove);
  EXPECT_EQ(kept.status, 2);
  EXPECT_EQ(kept.lines, Lines{"cannot remove " + entry_.string() + ": Is a directory (os error 21)"});

  // An entry that cannot be written: nothing is stopped or started.
  put_file(dir_.path() / "plain", "x");
  // The config folder is now a plain file, so the autostart folder cannot be made inside it.
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "plain").string());
  service_.stops.clear();
  service_.starts.clear();
  const Answer unwritten = run(AutostartVerb::install);
  EXPECT_EQ(unwritten.status, 2);
  ASSERT_EQ(unwritten.lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(unwritten.lines[0].rfind("cannot write " + (dir_.path() / "plain/autostart").string(), 0), 0u)
      << unwritten.lines[0];
  // The entry is written before the agent is touched, so a failed write leaves a running agent as
  // it was.
  EXPECT_TRUE(service_.stops.empty());
  EXPECT_TRUE(service_.starts.empty());
}

TEST_F(Autostart, RemoveEndsTheAgentHoldingTheLock) {
  ASSERT_EQ(run(AutostartVerb::install).status, 0);
  test_support::LockHolder agent(state_ / "agent.lock");
  put_file(state_ / "agent.lock", std::to_string(agent.pid()) + "\n");
  platform::LinuxAgentService real;
  // Built by hand because the fixture's run() passes the fake service. No executable is set:
  // remove does not need one.
  Request request;
  request.verb = AutostartVerb::remove;
  request.name = "Tolvaran";
  request.slug = "tolvaran";
  request.lock_dir = StateDir(state_);
  const auto before = std::chrono::steady_clock::now();
  const Answer answer = autostart::run(request, real);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.lines, Lines{"autostart entry removed"});
  // The holder was ended by SIGTERM, a signal a process can catch to finish its work, and not by
  // SIGKILL.
  EXPECT_EQ(agent.ended_by(), SIGTERM);
}

}  // namespace
}  // namespace tolvaran::autostart
