// The clock-and-away steps of the tick on fake clocks: a sleep explained by its announcement, a
// wall clock set back, the thresholds of a gap and of a step, an announcement withdrawn, a short
// absence, a long one past the sink's replay horizon, a first start, and the heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Drives a real Daemon tick by tick on two clocks: `now` is the wall time handed to `tick`, and
// the fake clock in `fakes` counts the time awake. Nothing moves by itself, so a test decides how
// far each clock goes between two ticks. The helpers read back what the daemon stored and queued.
class AwayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }
  // Restores without ticking, so the first tick stays with the test. A second call works on the
  // same folder and finds what the Daemon before it left there.
  void make(double start) {
    now = start;
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
  }
  // The next tick after `wall_s` of wall time and `awake_s` of awake time.
  void tick_after(double wall_s, double awake_s) {
    // The two amounts are what the daemon has to tell apart. Both large, as in (3600, 3600), is a
    // gap in the ticks; a wall amount far from the awake one, as in (3600.5, 0.5), is a clock that
    // was set.
    now += wall_s;
    fakes.clock->sleep(std::chrono::nanoseconds(std::llround(awake_s * 1e9)));
    d->tick(now);
  }
  void ticks_for(double seconds) {
    // Half a second is exact in binary, so the sum does not drift: 50 s are exactly 100 ticks.
    for (double t = 0; t < seconds; t += 0.5) tick_after(0.5, 0.5);
  }
  // Fills the slot of the power watch under its lock, for the next tick to find. It does not write
  // departure.json; a test that needs the file puts it there itself.
  void announce(DepartureWhy why, double at) {
    const std::shared_ptr<DepartureSlot>& slot = peer(d).power_watch().context().departure_slot;
    std::lock_guard hold(slot->lock);
    slot->departure = Departure{at, why};
  }
  std::vector<store::Event> away_events() {
    auto got = peer(d).store().events(100, 1e10, 4e9);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    // A failed read is reported above and then counts as no events, so the result is not
    // dereferenced.
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == "away") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> queued() {
    auto got = peer(d).store().queue_peek(100);
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    for (const auto& q : got ? *got : std::vector<store::QueuedLine>{}) out.push_back(q.line);
    return out;
  }
  fs::path departure_file() const { return dir.path() / "departure.json"; }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::unique_ptr<Daemon> d;
  double now = 0.0;
};

TEST_F(AwayTest, AnAnnouncedSleepOfAnHourBecomesOneAwayRowQueuedAndTheFileGoes) {
  make(1'700'000'000.0);
  d->tick(now);
  // Announced between two ticks, dated at the later one, which takes it.
  test_support::put_file(departure_file(), R"({"at":1700000000.5,"why":"sleep"})");
  // The file and the slot name the same moment, half a second ahead, which is where the next tick
  // lands.
  announce(DepartureWhy::sleep, now + 0.5);
  tick_after(0.5, 0.5);
  // One sample from before the sleep, so that the emptied series below shows something was thrown
  // away.
  peer(d).probe_set().router_series()->add(Sample{2.0, now, false});
  EXPECT_TRUE(fs::exists(departure_file()));

  log::Capture capture;
  // Absent from 1700000000.5 to 1700003600.5, which is 3600 s. The row keeps whole seconds, so
  // both halves are dropped from its start and end.
  tick_after(3600.0, 3600.0);
  EXPECT_TRUE(capture.sink().contains("not watching for 3600.0 s: connection events across it are withdrawn"));
  EXPECT_TRUE(capture.sink().contains("away for 3600 s (sleep); connection events suppressed for the next 60 s"));
  EXPECT_EQ(peer(d).probe_set().router_series()->size(), 0u) << "the samples across the gap are gone";
  const auto rows = away_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, 1'700'000'000);
  EXPECT_EQ(rows[0].ended_ts, 1'700'003'600);
  EXPECT_EQ(rows[0].detail, "the machine was going to sleep");
  const auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("kind":"away")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("reason":"sleep")"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(departure_file()));
  // The minute starts again at the return, so no minute row reaches across the sleep.
  EXPECT_EQ(peer(peer(d).tick_schedule()).cadences().minute, now);
  // The 60 s include their end: at 59.5 s events are still held back, at 60.0 s they are not.
  EXPECT_FALSE(peer(d).watching_resumed(now + 59.5));
  EXPECT_TRUE(peer(d).watching_resumed(now + 60.0));
}

TEST_F(AwayTest, TheClockCheckTellsAGapFromAStepAtItsThresholds) {
  struct Case {
    double wall_s, awake_s;
    std::string_view line;  // empty: no line
    double moved_by;        // of a last-run time of 1000
  };
  // What counts for a step is the wall amount less the awake one: -3599.5 against 0.5 is a step of
  // -3600, while 2.4 against 0.5 is 1.9 and passes as nothing. With both clocks in agreement the
  // length of the gap decides: 6.0 s is still an ordinary tick, 6.1 s is not.
  const Case cases[] = {
      {0.5 - 3600.0, 0.5, "the wall clock was set by -3600.0 s: nothing measured across the step is compared with "
                          "what came after it",
       -3600.0},
      {0.5 + 3600.0, 0.5, "the wall clock was set by +3600.0 s", 3600.0},
      {0.5 + 1.9, 0.5, "", 0.0},
      {6.0, 6.0, "", 0.0},
      {6.1, 6.1, "not watching for 6.1 s: connection events across it are withdrawn", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_s);
    make(1030.0);
    // Less than a minute before the first tick at 1030, so the minute is not yet due and its time
    // is still 1000 when the clock is set.
    peer(d).tick_schedule().restart(&Cadences::minute, 1000.0);
    d->tick(now);
    peer(d).probe_set().router_series()->add(Sample{2.0, now, false});
    log::Capture capture;
    tick_after(c.wall_s, c.awake_s);
    if (c.line.empty()) {
      EXPECT_FALSE(capture.sink().contains("not watching"));
      EXPECT_FALSE(capture.sink().contains("wall clock"));
      EXPECT_EQ(peer(d).probe_set().router_series()->size(), 1u);
    } else {
      EXPECT_TRUE(capture.sink().contains(c.line));
      EXPECT_EQ(peer(d).probe_set().router_series()->size(), 0u);
    }
    if (c.moved_by == -3600.0) {
      // 1000 moved by -3600. Left at 1000, the time would lie ahead of the new wall clock, and the
      // minute would wait about an hour too long.
      EXPECT_EQ(peer(peer(d).tick_schedule()).cadences().minute, -2600.0);
    }
    // Ends this Daemon before the next `make`. Assigning to `d` there would destroy it only after
    // the new one had been restored, with both on the same folder for a while.
    d.reset();
  }
}

TEST_F(AwayTest, AnAnnouncementFollowedBy50sOfTicksIsWithdrawnWithOneZeroLengthLine) {
  make(1'700'000'000.0);
  d->tick(now);
  const double announced = now;
  test_support::put_file(departure_file(), R"({"at":1700000000.0,"why":"sleep"})");
  announce(DepartureWhy::sleep, announced);
  log::Capture capture;
  // The ticks go on at their usual pace, so there is no gap to explain the announcement, and the
  // daemon takes it back.
  ticks_for(50.0);
  EXPECT_TRUE(capture.sink().contains("the machine announced sleep and did not sleep; the row the gasp opened is withdrawn"));
  EXPECT_TRUE(away_events().empty()) << "a withdrawal has no events row";
  const auto lines = queued();
  ASSERT_EQ(lines.size(), 1u);
  // Start and end are the same second: the line closes the row opened by the announcement with a
  // length of zero.
  EXPECT_NE(lines[0].find(R"("ts":1700000000,"ended_ts":1700000000)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the machine announced sleep and did not sleep"), std::string::npos);
  EXPECT_FALSE(fs::exists(departure_file()));
}

TEST_F(AwayTest, AnUnannouncedAbsenceOf20sStoresNothingButSuppressesEventsFor60s) {
  make(1'700'000'000.0);
  d->tick(now);
  tick_after(0.5, 0.5);
  // Long enough to count as a gap, since it is over 6 s, but too short for a row or a queued line.
  // Watching still starts afresh at the return, and the 60 s of held-back events apply as after a
  // long absence.
  tick_after(20.0, 20.0);
  EXPECT_TRUE(away_events().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(peer(d).away_periods().watching_since(), now);
  EXPECT_FALSE(peer(d).watching_resumed(now + 59.5));
  EXPECT_TRUE(peer(d).watching_resumed(now + 60.0));
}

TEST_F(AwayTest, AnAbsencePastTheReplayHorizonIsKeptButNotQueued) {
  struct Case {
    bool enrolled;
    std::int64_t queue_days;
    double days;
    bool queued;
    std::string_view line;
  };
  // All three are away 5 days, and the horizon differs. Without enrolment it is 3 days, although
  // `queue_days` says 7; enrolled, it is `queue_days`, so 7 lets the absence through and 2 does
  // not.
  const Case cases[] = {
      {false, 7, 5.0, false, "the absence began more than 3 days ago, which is past the sink's replay horizon; kept in "
                             "the local history, not queued"},
      {true, 7, 5.0, true, ""},
      {true, 2, 5.0, false, "the absence began more than 2 days ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    TempDir own;
    {
      // Prepares the folder as an earlier run would have left it. The block ends the identity and
      // the store before the Daemon opens the same files.
      auto id = identity::Identity::load_or_create(StateDir(own.path()));
      ASSERT_TRUE(id);
      if (c.enrolled) {
        ASSERT_TRUE(id->set_enrolment("dev-1", "https://sink.example"));
      }
      auto s = store::Store::open(own.path() / "history.db");
      ASSERT_TRUE(s);
      // The last sign of life, from which the absence is counted. The fake clock does not move in
      // this test: the length comes from the wall time, 5 × 86400 = 432000 s after this.
      ASSERT_TRUE(s->meta_set(store::meta_key::last_alive, "1700000000.0"));
    }
    config::AgentConfig config;
    config.queue_days = c.queue_days;
    auto made = Daemon::restore(config, StateDir(own.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    log::Capture capture;
    const double back = 1'700'000'000.0 + c.days * 86400.0;
    (*made)->tick(back);
    auto events = peer(*made).store().events(100, 1e10, 4e9);
    ASSERT_TRUE(events);
    // The local history gets its row whether or not the absence is queued.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front().detail, "the agent was not running");
    EXPECT_TRUE(capture.sink().contains(fmt::format("away for {:.0f} s (unknown)", c.days * 86400.0)));
    EXPECT_EQ(peer(*made).store().queue_len(), c.queued ? 1 : 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.sink().contains(c.line));
    }
  }
}

TEST_F(AwayTest, AFirstStartGivesNoReturnAndTheHeartbeatIsWrittenEvery10s) {
  // The quarter second is exact in binary, so the stored text can be compared digit by digit.
  make(1'700'000'000.25);
  d->tick(now);
  EXPECT_TRUE(away_events().empty());
  EXPECT_EQ(peer(d).store().meta_get(store::meta_key::last_alive).value_or(std::nullopt), "1700000000.25");
  // 19 ticks that end at 9.5 s, one short of the next heartbeat; the tick after them lands on 10 s
  // and writes it.
  ticks_for(9.5);
  EXPECT_EQ(peer(d).store().meta_get(store::meta_key::last_alive).value_or(std::nullopt), "1700000000.25");
  tick_after(0.5, 0.5);
  EXPECT_EQ(peer(d).store().meta_get(store::meta_key::last_alive).value_or(std::nullopt), "1700000010.25");
}


// Whatever is in flight when the wall clock is set keeps the time it had left: a clock set forward
// does not end it early, one set back does not make it wait longer.
TEST_F(AwayTest, AClockStepLeavesWhatIsInFlightWithTheTimeItHadLeft) {
  // Each case starts its thing at `now` and tells the seconds it has left at `now` (none: it ended).
  struct Case {
    std::string_view name;
    std::function<void(Daemon&, double)> start;
    std::function<std::optional<double>(Daemon&, double)> left;
  };
  // Keeps the sending ends until the test is over. No answer is ever sent, so the jobs stay in
  // flight and can end through their time limits alone.
  std::vector<Sender<UploadAnswer>> upload_senders;
  std::vector<Sender<PairResult>> pair_senders;
  const Case cases[] = {
      {"an upload",
       [&](Daemon& d, double at) {
         auto [tx, rx] = one_shot<UploadAnswer>();
         upload_senders.push_back(std::move(tx));
         peer(peer(d).uploads()).in_flight_on(std::move(rx), at);
       },
       [](Daemon& d, double at) -> std::optional<double> {
         if (!peer(peer(d).uploads()).started()) return std::nullopt;
         // Counted from the start the daemon keeps, so the result is right only if that start was
         // moved along with the wall clock.
         return job_limit::upload - (at - *peer(peer(d).uploads()).started());
       }},
      {"a sign-in",
       [&](Daemon& d, double at) {
         auto [tx, rx] = one_shot<PairResult>();
         pair_senders.push_back(std::move(tx));
         SignIn s;
         s.request_id = "r1";
         s.home_service = "https://home.example/";
         s.label = "home.example";
         s.started = at;
         s.next_ask = at + sign_in_rule::ask_every;
         s.cancel_checked = at;
         // The question to the home service has its own start beside that of the sign-in, and both
         // have to move. If the step ended the question, `ask` would be empty and the case would
         // count as ended.
         s.ask = Job<PairResult>{std::move(rx), at, {}, {}};
         peer(peer(d).panel_connect()).signing_in(std::move(s));
       },
       [](Daemon& d, double at) -> std::optional<double> {
         const std::optional<SignIn>& pending = peer(peer(d).panel_connect()).sign_in();
         if (!pending || !pending->ask) return std::nullopt;
         return sign_in_rule::give_up - (at - pending->started);
       }},
      {"a sink move",
       [](Daemon& d, double at) {
         // A time ahead instead of a start behind. Left unmoved, a step of +3600 would bring it
         // due at once: 3600 s less two half seconds and the step is -1.
         peer(peer(d).uploads()).sink_move_pending(Uploads::SinkMove{"https://moved.example", at + 3600.0});
       },
       [](Daemon& d, double at) -> std::optional<double> {
         if (!peer(peer(d).uploads()).pending_move()) return std::nullopt;
         return peer(peer(d).uploads()).pending_move()->try_at - at;
       }},
      // The speed checks' own waits (a deferral, the wait for the own traffic, the windows of
      // ended checks) are tested on the speed checks alone; here the daemon hands them the step.
      {"a speed check due at a set time",
       [](Daemon& d, double at) { peer(d).speed_checks().due_at(at + 600.0); },
       [](Daemon& d, double at) -> std::optional<double> {
         if (!peer(peer(d).speed_checks()).due()) return std::nullopt;
         return *peer(peer(d).speed_checks()).due() - at;
       }},
      {"a hand update",
       [](Daemon& d, double at) { peer(peer(d).agent_updates()).updater_started("0.2.0", at); },
       [](Daemon& d, double at) -> std::optional<double> {
         AgentUpdates& updates = peer(d).agent_updates();
         // The tray text is looked at too, because it is worked out from `at`: an update taken for
         // overdue would no longer show as updating.
         if (!peer(updates).hand_update() || updates.tray_text(at) != "Updating to 0.2.0\u2026") return std::nullopt;
         return 1200.0 - (at - peer(updates).hand_update()->started);
       }},
      {"the next reread of identity.json while not enrolled", [](Daemon&, double) {},
       [](Daemon& d, double at) -> std::optional<double> {
         return EnrolmentWatch::unenrolled_reload_s - (at - peer(peer(d).enrolment()).last_reload());
       }},
      {"the next minute row", [](Daemon&, double) {},
       [](Daemon& d, double at) -> std::optional<double> {
         return MinuteWindow::minute_s - (at - peer(peer(d).tick_schedule()).cadences().minute);
       }},
      // Told as a negative time left: the time since the run's first tick, which the speed check's
      // surroundings count from, must not gain or lose the step.
      {"the run's first tick", [](Daemon&, double) {},
       [](Daemon& d, double at) -> std::optional<double> {
         if (!peer(d).tick_schedule().first_tick_at()) return std::nullopt;
         return *peer(d).tick_schedule().first_tick_at() - at;
       }},
  };
  for (const double step : {3600.0, -3600.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} with a step of {:+.0f} s", c.name, step));
      make(1'700'000'000.0);
      d->tick(now);
      c.start(*d, now);
      tick_after(0.5, 0.5);
      const std::optional<double> before = c.left(*d, now);
      ASSERT_TRUE(before);
      // The step comes on top of an ordinary half second, which the awake clock alone confirms.
      // For an upload begun at T, the wall goes from T+0.5 to T+3601; with its start moved to
      // T+3600 it has run for 1 s, not for an hour.
      tick_after(0.5 + step, 0.5);
      const std::optional<double> after = c.left(*d, now);
      ASSERT_TRUE(after) << "ended by the step";
      // Half a second has really passed, and that is all the time left may lose, whichever way the
      // clock was set.
      EXPECT_DOUBLE_EQ(*after, *before - 0.5);
      d.reset();
    }
  }
}

}  // namespace
}  // namespace tolvaran::agent
