/*
 * Checks how the Linux agent service finds a running agent and stops it, and how a program is
 * started detached. A LockHolder, a child process, plays the agent: it holds the lock file, while
 * the text in that file names the process a stop may signal. The lock alone tells whether an agent
 * runs; a stop also needs a process id it accepts. The detached program reports on itself in a
 * log, which the test reads back once enough lines have arrived.
 */
#include "tolvaran/core/platform/linux/agent_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "support/lock_holder.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::platform {
namespace {

using test_support::LockHolder;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

TEST(LockPid, TheTrimmedDecimalNumberWithAtMostOnePlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> pid;
  };
  // The largest u32, 4294967295, is still taken; one more gives no number instead of wrapping
  // round to 0.
  const Case cases[] = {
      {"4242\n", 4242},     {"  +17 \t", 17}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},   {" \n", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {"12ab", std::nullopt}, {"pid", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_pid(c.text), c.pid) << c.text;
}

class AgentServiceTest : public ::testing::Test {
 protected:
  TempDir dir_{"tolvaran-service"};
  std::filesystem::path lock_ = dir_.path() / "agent.lock";
  LinuxAgentService service_;
};

TEST_F(AgentServiceTest, AnAgentRunsWhileItsLockIsHeld) {
  // Comparing with false is stricter than EXPECT_FALSE, which would also pass when the result
  // holds an error and no answer.
  EXPECT_EQ(service_.running(StateDir(dir_.path())), false);  // no lock file
  put_file(lock_, "123\n");
  EXPECT_EQ(service_.running(StateDir(dir_.path())), false);  // a file nobody holds
  {
    LockHolder holder(lock_);
    EXPECT_EQ(service_.running(StateDir(dir_.path())), true);
  }
  EXPECT_EQ(service_.running(StateDir(dir_.path())), false);
  // A lock file that is not a regular file is an error, never a wait.
  std::filesystem::remove(lock_);
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
  auto fifo = service_.running(StateDir(dir_.path()));
  // Here the result itself is tested: it must hold an error, not the answer false.
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("agent.lock"), std::string::npos) << fifo.error().text();
}

TEST_F(AgentServiceTest, StopEndsTheHolderWhenItIsThisProgram) {
  LockHolder holder(lock_);
  // The child's id is known only after the fork, so the file is written once the holder exists.
  put_file(lock_, std::to_string(holder.pid()) + "\n");
  const auto before = std::chrono::steady_clock::now();
  const StopOutcome stopped = service_.stop(StateDir(dir_.path()));
  EXPECT_EQ(stopped.kind, StopOutcome::Kind::stopped) << stopped.text();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The end by SIGTERM shows that the holder was asked to stop and not killed outright.
  EXPECT_EQ(holder.ended_by(), SIGTERM);
  EXPECT_EQ(service_.stop(StateDir(dir_.path())).kind, StopOutcome::Kind::not_running);
}

TEST_F(AgentServiceTest, StopLeavesAHolderAloneWhenTheFileNamesNobodyItMayStop) {
  // With the lock held throughout, not_running is no possible answer, so each refusal must come
  // from the text in the file.
  LockHolder holder(lock_);
  // The test's own process id, init, 0 (a process group), letters, nothing, and another program.
  const std::string texts[] = {std::to_string(::getpid()), "1", "0", "nobody", "", std::to_string(::getppid())};
  for (const std::string& text : texts) {
    put_file(lock_, text);
    const StopOutcome outcome = service_.stop(StateDir(dir_.path()));
    EXPECT_EQ(outcome.kind, StopOutcome::Kind::not_ours) << text << ": " << outcome.text();
    EXPECT_TRUE(holder.running()) << text;
  }
}

TEST_F(AgentServiceTest, AHolderThatIgnoresTheSignalIsStillRunningWhenTheWaitRunsOut) {
  LinuxAgentService::Options options;
  options.stop_wait = std::chrono::milliseconds(200);
  LinuxAgentService quick(options);
  // A child of this program that ignores SIGTERM: the stop must give up, not wait forever.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  // An ignored signal stays ignored across fork, so the child never has a moment in which SIGTERM
  // could end it. The parent's own setting is put back right after, before any assertion can leave
  // the test.
  LockHolder holder(lock_);
  ::sigaction(SIGTERM, &previous, nullptr);
  put_file(lock_, std::to_string(holder.pid()));
  EXPECT_EQ(quick.stop(StateDir(dir_.path())).kind, StopOutcome::Kind::still_running);
  // Running out of time must not lead to a harder signal: the holder is still alive.
  EXPECT_TRUE(holder.running());
}

// Waits (generously) until `path` holds a line feed-ended text.
std::string wait_for_lines(const std::filesystem::path& path, std::size_t lines) {
  // Waits for about 5 seconds at most, 500 times 10 ms. Line feeds are counted, so a last line
  // only half written does not count yet.
  for (int i = 0; i < 500; ++i) {
    const std::string text = slurp(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // When time runs out, the text so far is returned, and the caller's checks fail with it in view.
  return slurp(path);
}

TEST(StartDetached, RunsInASessionOfItsOwnWithDefaultSignalsAndItsOutputAppended) {
  TempDir dir("tolvaran-detached");
  const auto log = dir.path() / "autostart.log";
  put_file(log, "earlier\n");
  // This process ignores SIGPIPE, as the agent does; the started program must not.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // Field 6 of /proc/PID/stat is the session id; cutting at spaces works because the name `(sh)`
  // has none. `read` leaves `line` empty at end of file, which prints as `none`.
  auto started = start_detached(
      {"/bin/sh", "-c",
       "read -r line; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ in=${line:-none}\"; "
       "grep SigIgn /proc/$$/status; echo to-error >&2",
       "sh"},
      log);
  // Put back before the first assertion, so a failure cannot leave SIGPIPE ignored for later
  // tests.
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(started) << started.error().text();
  // The start does not wait for the program to finish. Four lines are the earlier one and the
  // three the script writes.
  const std::string text = wait_for_lines(log, 4);
  std::istringstream lines(text);
  std::string first, second, third, fourth;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  std::getline(lines, fourth);
  EXPECT_EQ(first, "earlier");
  // A session of its own that it does not lead (so it can never take a terminal), and nothing
  // on standard input.
  unsigned long sid = 0, pid = 0;
  char in[16] = {};
  // `%15s` leaves the last of the 16 bytes for the terminating NUL.
  ASSERT_EQ(std::sscanf(second.c_str(), "sid=%lu pid=%lu in=%15s", &sid, &pid, in), 3) << text;
  EXPECT_NE(sid, static_cast<unsigned long>(::getsid(0)));
  EXPECT_NE(sid, pid);
  EXPECT_STREQ(in, "none");
  // The mask has one bit per signal, counted from 1. SIGPIPE is 13, so had it stayed ignored
  // across exec, the line would end in 1000.
  EXPECT_EQ(third, "SigIgn:\t0000000000000000") << text;
  EXPECT_EQ(fourth, "to-error") << text;
}

TEST(StartDetached, AProgramThatCannotRunIsRefusedWithItsName) {
  TempDir dir("tolvaran-detached");
  const std::string plain = (dir.path() / "not-a-program").string();
  put_file(plain, "text");
  ::chmod(plain.c_str(), 0600);
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // A bare name is refused without a search of PATH. The plain file has mode 0600, and without any
  // execute bit even root may not run it. An empty argv has no name to show, hence the gap before
  // the colon.
  const Case cases[] = {
      {{"/nonexistent/tolvaran-agent", "run"},
       "cannot run /nonexistent/tolvaran-agent: No such file or directory (os error 2)"},
      {{"tolvaran-agent", "run"}, "cannot run tolvaran-agent: the program must be named by its absolute path"},
      {{plain}, "cannot run " + plain + ": Permission denied (os error 13)"},
      {{}, "cannot run : no program named"},
  };
  for (const Case& c : cases) {
    auto started = start_detached(c.argv, {});
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error().kind, StartError::Kind::cannot_run);
    EXPECT_EQ(started.error().text(), c.message);
  }
}

}  // namespace
}  // namespace tolvaran::platform
