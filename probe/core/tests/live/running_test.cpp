// Whether an agent runs: the lock held by another process and the snapshot there, both. The lock
// is held by a forked child, as a running agent holds it, and a kill -KILL lets go of it while
// the snapshot stays behind.
#include "tolvaran/core/live/running.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/lock_holder.hpp"
#include "support/poll.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/platform/linux/agent_service.hpp"

namespace tolvaran::live {
namespace {

namespace fs = std::filesystem;
using test_support::LockHolder;
using test_support::put_file;
using test_support::TempDir;

// Members are built in the order they are declared, so `dir` must stay first: `lock` and `live`
// take their paths from it.
class AgentRunning : public ::testing::Test {
 protected:
  bool running() { return agent_running(service, StateDir(dir.path())); }

  TempDir dir;
  fs::path lock = dir.path() / "agent.lock";
  fs::path live = dir.path() / "live.json";
  platform::LinuxAgentService service;
};

TEST_F(AgentRunning, NeedsTheLockHeldAndTheSnapshotThere) {
  struct Case {
    const char* what;
    bool lock_file;
    bool held;
    bool snapshot;
    bool runs;
  };
  const Case cases[] = {
      {"running", true, true, true, true},
      {"starting: the lock taken, no snapshot yet", true, true, false, false},
      {"killed: the snapshot left behind, the lock free", true, false, true, false},
      {"stopped: the lock file left behind", true, false, false, false},
      {"a snapshot and no lock file at all", false, false, true, false},
      {"never started", false, false, false, false},
  };
  for (const Case& c : cases) {
    // Every row starts from an empty state, whatever the last one left. Removing a file that is
    // not there is no error.
    fs::remove(lock);
    fs::remove(live);
    if (c.lock_file) put_file(lock, "4242\n");
    if (c.snapshot) put_file(live, "{}");
    // The holder is destroyed at the end of each pass, before the next row removes the files.
    std::unique_ptr<LockHolder> holder;
    if (c.held) holder = std::make_unique<LockHolder>(lock);
    EXPECT_EQ(running(), c.runs) << c.what;
  }
}

TEST_F(AgentRunning, AnAgentKilledWithSigkillNoLongerRunsThoughItsSnapshotStays) {
  put_file(live, "{}");
  LockHolder agent(lock);
  // Without this check the false at the end could also come from a setup that never counted as
  // running.
  ASSERT_TRUE(running());
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  // kill() returns once the signal is sent, not once the process has ended, so asking at once
  // could still find the lock held.
  const auto ended = test_support::poll_until(
      "the end of the lock holder", [&] { return test_support::holds(!agent.running(), "still running"); });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(agent.ended_by(), SIGKILL);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(running());
}

TEST_F(AgentRunning, ALockThatCannotBeTestedIsNoAgent) {
  put_file(live, "{}");
  // A plain open of a FIFO can block until the other end is opened. With the snapshot present, the
  // false must come from the lock.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace tolvaran::live
