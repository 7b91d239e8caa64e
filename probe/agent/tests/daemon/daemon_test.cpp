/*
 * Drives the measuring loop at three levels: run_ticks alone on a manual clock, a whole daemon
 * over fake dependencies, and the thread function that builds one. The daemon tests share a state
 * folder, a fake clock, a run flag and the tray's shared state, through which a test places
 * requests that a later tick takes up. A test either calls tick() with times of its own, leaving
 * the fake clock where it is, or calls run(), which must have a quit request waiting so that it
 * ends. Results are read through peer(), from the folder and from captured log lines.
 */
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::put_file;
using test_support::TempDir;
namespace fs = std::filesystem;

// ---- the run loop's pacing, on fake time ----

std::vector<double> tick_starts(double tick_takes, double run_for) {
  clock::ManualSource clocks(1000.0, 0.0);
  // The waits between ticks move the fake clock forward, so the loop runs through its seconds
  // without real waiting.
  clocks.jump_on_wait(true);
  std::atomic<bool> run{true};
  std::vector<double> starts;
  run_ticks(clocks, run, [&](double now) {
    starts.push_back(now);
    // Stands in for the work of a tick: time passes inside it, and the loop has to take that off
    // its pause.
    clocks.advance(probe::seconds_to_duration(tick_takes));
    // The flag is cleared inside a tick, so a last tick starting at or after run_for is still in
    // the list.
    if (clocks.wall() - 1000.0 >= run_for) run.store(false);
  });
  return starts;
}

TEST(RunLoop, ASlowTickIsFollowedByATenthOfASecond) {
  const auto starts = tick_starts(0.45, 5.0);
  ASSERT_GE(starts.size(), 3u);
  // A tick of 0.45 s leaves only 0.05 s of the half second, less than the shortest pause of 0.1 s,
  // so the next start comes after 0.45 + 0.1 = 0.55 s.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 0.55, 1e-6);
}

TEST(RunLoop, TicksThatTakeNoTimeComeEveryHalfSecond) {
  const auto starts = tick_starts(0.0, 10.0);
  std::size_t within = 0;
  // Leaves out the tick that starts at 10 s and stops the loop; those at 0, 0.5 and so on to 9.5
  // make 20.
  for (double s : starts) within += s - 1000.0 < 10.0 ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(within), 20.0, 1.0);
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 0.5, 1e-6);
}

// ---- the daemon on fake dependencies ----

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  std::unique_ptr<Daemon> make() {
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), run, fakes.deps(), tray);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  // Shared with the daemon, so a test can see that the daemon cleared it.
  RunFlag run = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
};

// Compares whole messages, so a longer line that merely contains the text is not counted.
std::size_t count(log::MemorySink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message ? 1 : 0;
  return n;
}

TEST_F(DaemonTest, PausesOnlyWhileThePauseLiesAheadAndLogsEachChangeOnce) {
  auto daemon = make();
  log::Capture capture;
  const double now = 1'700'000'000.0;
  tray->pause_until(now);
  daemon->tick(now);
  EXPECT_FALSE(peer(daemon).paused()) << "a pause until now is over";

  tray->pause_until(now + 0.5);
  daemon->tick(now);
  EXPECT_TRUE(peer(daemon).paused());
  // A second tick within the same pause must not log it again. The ticks here are at most half a
  // second apart, too little to count as a clock step although the awake clock stands still.
  daemon->tick(now + 0.25);
  EXPECT_TRUE(peer(daemon).paused());
  EXPECT_EQ(count(capture.sink(), "paused: probes stopped"), 1u);

  daemon->tick(now + 0.5);
  EXPECT_FALSE(peer(daemon).paused()) << "the pause ends by itself when now reaches it";
  // One more tick after the pause shows that "resumed" is logged at the change and not on every
  // unpaused tick.
  daemon->tick(now + 1.0);
  EXPECT_EQ(count(capture.sink(), "resumed"), 1u);
  EXPECT_EQ(count(capture.sink(), "paused: probes stopped"), 1u);
}

TEST_F(DaemonTest, AQuitRequestLetsTheTickFinishThenStopsAndRemovesTheLiveFile) {
  auto daemon = make();
  log::Capture capture;
  put_file(dir.path() / "live.json", "{}");
  fakes.clock->jump_on_wait(true);
  // Placed before run(), so the first tick is also the last.
  tray->request_quit();
  // Read before run(), which may move the fake clock; the schedule times below are compared with
  // this start.
  const double start = fakes.clock->wall();
  daemon->run();

  EXPECT_FALSE(run->load());
  EXPECT_EQ(peer(daemon).tick_schedule().first_tick_at(), start);
  EXPECT_EQ(peer(peer(daemon).history_prune()).last(), start) << "the later steps of the quitting tick ran";
  EXPECT_EQ(peer(peer(daemon).tick_schedule()).cadences().two_second, start);
  EXPECT_FALSE(fs::exists(dir.path() / "live.json"));
  const auto records = capture.sink().records();
  ASSERT_GE(records.size(), 2u);
  // The order matters: "stopping" comes first, and the record of the departure is the very last
  // line.
  EXPECT_EQ(records[records.size() - 2].message, "stopping");
  EXPECT_TRUE(records.back().message.starts_with("the agent was being stopped: not enrolled, nowhere to tell ("))
      << "the stop records the agent's departure";
  EXPECT_EQ(count(capture.sink(), "stopping"), 1u);

  // A first start: the start lines, and the first speed check 90 s on.
  EXPECT_TRUE(capture.sink().contains("agent 0.1.81 started; enrolled: false; probe config v0"));
  EXPECT_TRUE(capture.sink().contains("not enrolled: measuring locally only; enrol with \"tolvaran-agent --state-dir " +
                                      dir.path().string() + " enrol --code XXXX-XXXX --sink <url>\""));
  EXPECT_FALSE(capture.sink().contains("plain http"));
  EXPECT_EQ(peer(peer(daemon).speed_checks()).last_attempt(), start);
  EXPECT_EQ(peer(peer(daemon).speed_checks()).due(), start + 90.0);
}

TEST_F(DaemonTest, NotEnrolledTheHourlyPruneKeepsTheNewest6320QueuedLines) {
  auto daemon = make();
  const double now = 1'700'000'000.0;
  for (int i = 0; i < 7000; ++i) {
    // Goes straight into the store, one line per second from now - 7000 to now - 1, so the oldest
    // are the lowest numbers; 7000 - 6320 leaves 680 to drop.
    ASSERT_TRUE(
        peer(daemon).store().queue_push(static_cast<std::int64_t>(now) - 7000 + i, "{\"n\":" + std::to_string(i) + "}"));
  }
  log::Capture capture;
  daemon->tick(now);
  EXPECT_TRUE(capture.sink().contains("not enrolled: dropped 680 oldest queued line(s)", "tolvaran_agent::daemon"));
  EXPECT_EQ(peer(daemon).store().queue_len(), 6320);

  // The first tick's line would otherwise satisfy the search for "dropped" below.
  capture.sink().clear();
  daemon->tick(now + 3599.0);
  EXPECT_FALSE(capture.sink().contains("dropped")) << "the prune runs once an hour";
}

TEST(DesktopNotices, TheNoticesSentKeepTheNewest32) {
  auto notifier = std::make_shared<testing::RecordingNotifier>();
  DesktopNotices notices(notifier);
  for (int i = 0; i < 33; ++i) notices.send("n" + std::to_string(i), "", double(i));
  EXPECT_EQ(notifier->posted().size(), 33u);
  // Trimming drops from the front: of n0 to n32 only n0 goes. The notifier's own count of 33 is
  // not affected by it.
  notices.trim();
  ASSERT_EQ(peer(notices).sent().size(), 32u);
  EXPECT_EQ(peer(notices).sent().front().title, "n1");
  EXPECT_EQ(peer(notices).sent().back().title, "n32");
}

TEST_F(DaemonTest, NotEnrolledTheEnrolmentIsReloadedAtTheFirstTickThenEvery10s) {
  auto daemon = make();
  const double now = 1'700'000'000.0;
  daemon->tick(now);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), now);
  peer(peer(daemon).clock_watch()).forget_previous();  // no awake time passes in this test: not a clock step
  // Half a second short of the 10 s, so the time of the last reload must not move.
  daemon->tick(now + 9.5);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), now);
  daemon->tick(now + 10.0);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), now + 10.0);
  tray->request_reload();
  daemon->tick(now + 10.5);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), now + 10.5) << "a tray request reloads at once";
}

TEST_F(DaemonTest, EnrolledOverPlainHttpTheStartWarnsAndOnlyATrayRequestReloads) {
  {
    auto id = identity::Identity::load_or_create(StateDir(dir.path()));
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->set_enrolment("dev-1", "http://192.168.1.5:8080"));
  }
  auto daemon = make();
  ASSERT_TRUE(peer(daemon).enrolled());
  log::Capture capture;
  fakes.clock->jump_on_wait(true);
  tray->request_quit();
  daemon->run();
  EXPECT_TRUE(capture.sink().contains(
      "sink http://192.168.1.5:8080 is plain http: uploads are signed but NOT encrypted (development only)"));
  EXPECT_TRUE(capture.sink().contains("started; enrolled: true;"));
  EXPECT_FALSE(capture.sink().contains("not enrolled"));

  // Well past the 10 s after which a daemon that is not enrolled would reload. tick() is called
  // directly here, after run() has ended.
  const double now = fakes.clock->wall() + 60.0;
  const double before = peer(peer(daemon).enrolment()).last_reload();
  daemon->tick(now);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), before);
  tray->request_reload();
  daemon->tick(now + 0.5);
  EXPECT_EQ(peer(peer(daemon).enrolment()).last_reload(), now + 0.5);
}

TEST_F(DaemonTest, AStoreThatCannotOpenFailsTheBuildWithItsSentence) {
  // A folder in the place of the database file makes opening it fail; restore() must hand back the
  // error as text.
  fs::create_directory(dir.path() / "history.db");
  auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), run, fakes.deps(), tray);
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().empty());
}

TEST(MeasurementThread, AFailedBuildLogsCannotStartAndClearsTheRunFlag) {
  ASSERT_TRUE(crypto::init());
  TempDir dir;
  // A plain file where the state folder should be, so the daemon cannot be built there.
  put_file(dir.path() / "not-a-folder", "x");
  auto run = std::make_shared<std::atomic<bool>>(true);
  auto started = std::make_shared<std::atomic<bool>>(false);
  log::Capture capture;
  // Runs on the test's own thread and returns once the build has failed. The run flag is cleared
  // for whoever shares it, while started stays false because no daemon came up.
  measurement_thread(config::AgentConfig{}, StateDir(dir.path() / "not-a-folder"), run, tray::TrayShared::make(), started);
  EXPECT_FALSE(run->load());
  EXPECT_FALSE(started->load());
  EXPECT_TRUE(capture.sink().contains("cannot start: ", "tolvaran_agent::tray::platform"));
}

}  // namespace
}  // namespace tolvaran::agent
