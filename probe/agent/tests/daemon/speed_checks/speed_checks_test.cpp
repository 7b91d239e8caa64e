// Speed checks of a daemon on fake dependencies: the asks, the schedule and its waits, taking an
// answer, and the load floor.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/record/panel.hpp"
#include "tolvaran/model/recent.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using probe::content::ContentTest;
using test_support::TempDir;

// Drives a restored daemon through its speed checks at times the test supplies, with a scripted
// runner in place of real transfers. step runs the schedule directly, while a full tick also picks
// up the ask file. A start reaches content_check, which keeps the sender; answer or lose ends the
// run, and the next step takes the outcome, answers a waiting ask and sets a retry if one is
// needed. make ties the daemon to the current directory and runner, so a test that replaces the
// directory must call it again. The wired route given here is what make installs.
platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

// Speed checks the test answers by hand: each start keeps its sender; `answer` sends the result,
// `lose` drops the sender as a worker would that ends without answering.
class ScriptedChecks final : public CheckRunner {
 public:
  // Gets one entry for each start and keeps it after the answer, so its size tells how many checks
  // have been started since it was last cleared.
  std::vector<ContentPlan> plans;
  // Holds a value while a check waits for its answer, and is empty once it was answered or lost.
  std::optional<Sender<ContentTest>> pending;

  std::pair<Receiver<ContentTest>, Progress> content_check(ContentPlan plan) override {
    plans.push_back(std::move(plan));
    auto [tx, rx] = one_shot<ContentTest>();
    pending.emplace(std::move(tx));
    // The progress value stays at 0 for the whole run, which the live view shows as the starting
    // phase.
    return {std::move(rx), std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  // The sender dies with the temporary pair, so the receiver is left without anyone to answer it.
  // The same goes for lookup_check: these tests script content checks only.
  Receiver<ReachAnswer> reach(std::string) override { return one_shot<ReachAnswer>().second; }
  Receiver<probe::dns_check::Checked> lookup_check(std::string) override {
    return one_shot<probe::dns_check::Checked>().second;
  }
  void answer(ContentTest result) {
    // Catches a test that answers before a check was started. The assertion leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(pending);
    pending->send(std::move(result));
    pending.reset();
  }
  void lose() { pending.reset(); }
};

// The upload is a tenth of the download, so 93.4 Mbps down comes with 9.34 up.
ContentTest succeeded(double down_mbps, double started) {
  ContentTest t;
  t.down_mbps = down_mbps;
  t.up_mbps = down_mbps / 10.0;
  t.bytes = 40'000'000;
  t.started = started;
  t.finished = started + 8.0;
  t.ok = true;
  return t;
}

// Leaves both rates unset. Without a word for the failure, the daemon logs it as "unknown".
ContentTest failed(std::optional<std::string> word, double started) {
  ContentTest t;
  t.failure = std::move(word);
  t.started = started;
  t.finished = started + 30.0;
  return t;
}

// Counts records and not occurrences: a message that holds the text twice adds one.
std::size_t count_of(log::MemorySink& sink, std::string_view part) {
  std::size_t n = 0;
  for (const log::Record& r : sink.records()) n += r.message.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class SpeedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Can be called again within a test, and then puts the machine back on the wired route and
  // builds a new daemon on the current directory.
  void make() {
    ASSERT_TRUE(crypto::init());
    fakes.machine->route = eth();
    fakes.machine->followed = RouteSeen{true, eth()};
    fakes.machine->mac = "00:11:22:33:44:55";
    Deps deps = fakes.deps();
    // The runner is shared, so the test can read the plans and send answers while the daemon uses
    // it.
    deps.checks = checks;
    auto made = Daemon::restore(settings, StateDir(dir->path()), std::make_shared<std::atomic<bool>>(true), std::move(deps), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    // Gives the daemon its route and network before the first step. The assertion below matters
    // because the helpers dereference the network record without checking it.
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
    ASSERT_TRUE(peer(d).network_record());
  }

  // The daemon adopts its plan with the content check changed by `change`.
  void content_check(const std::function<void(wire::ContentCheckCfg&)>& change) {
    // Starts from the plan in force, so changes add up over several calls and settings that are
    // not touched stay as they are.
    wire::ProbeConfig plan = peer(d).probe_set().plan();
    change(plan.content_check);
    peer(d).probe_set().apply(*peer(d).probe_view(), plan);
  }

  // A successful check of this network stored at `at`.
  void stored_check(double at, double down_mbps) {
    TestRecord t;
    t.kind = wire::TestKind::content;
    t.ts = static_cast<std::int64_t>(at);
    t.engine = "cloudflare";
    t.down_mbps = down_mbps;
    t.up_mbps = down_mbps / 10.0;
    t.ok = true;
    // Filed under the daemon's present network, which must therefore be known when this is called.
    t.network = *peer(d).network_record();
    ASSERT_TRUE(peer(d).store().put_test(t).has_value());
  }

  std::vector<TestRecord> stored() {
    // Reaches 100,000 s past `now`, well beyond the latest check that a test starts.
    auto tests = peer(d).store().tests_between(0, static_cast<std::int64_t>(now) + 100'000);
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // reported here and gives an empty list.
    EXPECT_TRUE(tests.has_value());
    return tests ? *tests : std::vector<TestRecord>{};
  }

  void ask_file(std::string_view text) {
    // The stream is a temporary, so the text is flushed and the file closed before the next tick
    // looks for it.
    std::ofstream(dir->path() / panel_files::request_file, std::ios::binary) << text;
  }
  bool ask_file_there() const { return std::filesystem::exists(dir->path() / panel_files::request_file); }
  // The time is the one carried inside the ask; the file itself is written right away.
  void ask_at(double t) { ask_file(panel_files::Request{panel_files::RequestKind::content_check, t}.to_json()); }

  // Runs the schedule and takes an answer, as the tick does when not paused.
  void step(double at) { peer(d).speed_check_step(at); }

  // Held by pointer so that a test can swap in an empty directory. The daemon is declared last and
  // so destroyed before its directory is removed.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  // Must stay above `fakes`, which is initialised from it.
  double now = 1'700'000'010.0;
  testing::FakeDeps fakes{now};
  std::shared_ptr<ScriptedChecks> checks = std::make_shared<ScriptedChecks>();
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  config::AgentConfig settings;  // what the daemon is made with
  std::unique_ptr<Daemon> d;
};

// ---- asks ----

TEST_F(SpeedCheckTest, AsksOutsideTheirWindowOrNotAnAskAreIgnoredAndRemoved) {
  struct Case {
    std::string text;
    bool taken;
  };
  const auto at = [&](double t) { return panel_files::Request{panel_files::RequestKind::content_check, t}.to_json(); };
  // Both edges belong to the window: an ask 600 s old and one 60 s ahead are taken, one second
  // further on either side is not. The last row's time is too large for a double and gives no
  // usable ask.
  const std::vector<Case> cases = {
      {at(now - 600.0), true},
      {at(now + 60.0), true},
      {at(now - 601.0), false},
      {at(now + 61.0), false},
      {R"({"kind":"content-check","t":1700000010})", true},  // an integer time
      {R"({"kind":"notices","t":1700000010.0})", false},
      {R"({"kind":"content-check"})", false},
      {"not json", false},
      {R"({"kind":"content-check","t":1e999})", false},
  };
  for (const Case& c : cases) {
    // The old daemon goes before its directory does. Each case gets a new daemon, so neither an
    // earlier ask nor a running check carries over.
    d.reset();
    dir = std::make_unique<TempDir>();
    checks = std::make_shared<ScriptedChecks>();
    make();
    peer(d).speed_checks().restore(now);  // no regular check is due
    ask_file(c.text);
    d->tick(now);
    // The file is removed whatever was in it, so a bad one is not read again at each tick.
    EXPECT_FALSE(ask_file_there()) << c.text;
    EXPECT_EQ(peer(peer(d).speed_checks()).ask().has_value(), c.taken) << c.text;
    // An ask that is taken starts its check within the same tick.
    EXPECT_EQ(peer(d).speed_checks().running(), c.taken) << c.text;
  }
}

TEST_F(SpeedCheckTest, AnAskWhilePausedOrDisabledIsAnsweredAtOnce) {
  ask_at(now - 1.0);
  content_check([&](wire::ContentCheckCfg& check) { check.enabled = false; });
  d->tick(now);
  ASSERT_TRUE(peer(peer(d).speed_checks()).ask_answer());
  // The answer holds the result, the time of the ask and the time it was answered, here one second
  // apart.
  EXPECT_EQ(*peer(peer(d).speed_checks()).ask_answer(),
            (SpeedChecks::AskAnswer{live::CheckResult::disabled, now - 1.0, now}));
  EXPECT_FALSE(peer(peer(d).speed_checks()).ask());

  content_check([&](wire::ContentCheckCfg& check) { check.enabled = true; });
  content_check([&](wire::ContentCheckCfg& check) { check.engine = "other"; });
  ask_at(now + 1.0);
  d->tick(now + 2.0);
  EXPECT_EQ(peer(peer(d).speed_checks()).ask_answer()->word, live::CheckResult::disabled)
      << "another engine counts as disabled";

  // Makes checks possible again, so that the next ask is turned down for the pause and not for the
  // engine.
  content_check([&](wire::ContentCheckCfg& check) { check.engine = "cloudflare"; });
  tray->pause_until(now + 3600.0);
  ask_at(now + 3.0);
  d->tick(now + 4.0);
  EXPECT_EQ(*peer(peer(d).speed_checks()).ask_answer(),
            (SpeedChecks::AskAnswer{live::CheckResult::paused, now + 3.0, now + 4.0}));
  // None of the three asks reached the runner.
  EXPECT_TRUE(checks->plans.empty());
}

TEST_F(SpeedCheckTest, AFifoNamedLikeTheAskNeverBlocksTheTick) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // tick that did so would hang and not just fail.
  ASSERT_EQ(::mkfifo((dir->path() / panel_files::request_file).c_str(), 0600), 0);
  d->tick(now);  // returns: the FIFO is refused without opening it for reading
  EXPECT_FALSE(peer(peer(d).speed_checks()).ask());
}

TEST_F(SpeedCheckTest, AnAskDuringARunningCheckWaitsForItsAnswer) {
  // A new daemon has no earlier attempt, so a regular check is due at once and this step starts
  // it.
  step(now);
  ASSERT_EQ(checks->plans.size(), 1u);
  ask_at(now + 5.0);
  d->tick(now + 5.0);
  EXPECT_EQ(peer(peer(d).speed_checks()).ask(), now + 5.0);
  EXPECT_FALSE(peer(peer(d).speed_checks()).due()) << "a running check is not asked for again";
  checks->answer(succeeded(100.0, now));
  step(now + 10.0);
  // The regular check's result also serves the ask that came in during its run: asked at 5 s,
  // answered at 10 s.
  EXPECT_EQ(*peer(peer(d).speed_checks()).ask_answer(),
            (SpeedChecks::AskAnswer{live::CheckResult::ok, now + 5.0, now + 10.0}));
}

TEST_F(SpeedCheckTest, LiveShowsWhatAnAskWaitsForAndHowItEnded) {
  const auto live = [&] {
    live::LiveContent content;
    peer(d).speed_check_live(content, StateWord::ok);
    return content;
  };
  peer(d).speed_checks().asked(now);
  // An unusable route holds back an asked check too, which makes the wait visible in the live
  // content.
  peer(d).probe_set().set_route_usable(false);
  step(now);
  EXPECT_EQ(live().waiting_for, live::CheckWait::starting);
  EXPECT_EQ(live().asked, now);
  peer(d).probe_set().set_route_usable(true);
  step(now + 1.0);
  live::LiveContent running = live();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.phase, live::CheckPhase::starting);
  // Counts from the start at now + 1, not from the ask one second earlier.
  EXPECT_EQ(running.running_since, now + 1.0);
  EXPECT_FALSE(running.waiting_for);
  checks->answer(failed("up:http-429", now + 1.0));
  step(now + 5.0);
  const live::LiveContent done = live();
  EXPECT_FALSE(done.running);
  EXPECT_FALSE(done.asked);
  EXPECT_EQ(done.last_failure, "up:http-429");
  // The failure is taken at now + 5 and the retry comes 300 s later, at now + 305.
  EXPECT_EQ(done.boost_at, now + 305.0);
  ASSERT_TRUE(done.outcome);
  // The ask is gone from the live content, and its outcome keeps both times: asked at now,
  // answered at now + 5.
  EXPECT_EQ(*done.outcome, (live::LiveCheckOutcome{now, now + 5.0, live::CheckResult::failed}));
}

// ---- the schedule ----

TEST_F(SpeedCheckTest, TheIntervalIsNeverShorterThanFifteenMinutes) {
  struct Case {
    std::uint64_t minutes;
    double interval_s;
  };
  // A setting of 5 minutes is raised to 15, which gives 900 s, while 15 and 60 are used as they
  // stand.
  for (const Case c : {Case{5, 900.0}, Case{15, 900.0}, Case{60, 3600.0}}) {
    checks->plans.clear();
    content_check([&](wire::ContentCheckCfg& check) { check.interval_min = c.minutes; });
    // All cases share one daemon, so the last attempt is set back to `now` before each; otherwise
    // the check of the case before would count.
    peer(d).speed_checks().restore(now);
    step(now + c.interval_s - 1.0);
    EXPECT_TRUE(checks->plans.empty()) << c.minutes;
    step(now + c.interval_s);
    EXPECT_EQ(checks->plans.size(), 1u) << c.minutes;
    checks->answer(succeeded(100.0, now + c.interval_s));
    // Takes the answer, since a check still running would keep the next case from starting one.
    step(now + c.interval_s + 1.0);
  }
}

TEST_F(SpeedCheckTest, TheCheckMeasuresTheHostOfTheSettings) {
  // The host is read when the daemon is made, so the daemon has to be built again after the
  // setting changes.
  d.reset();
  settings.speed_test_host = "speed.test.example";
  make();
  step(now);
  ASSERT_EQ(checks->plans.size(), 1u);
  EXPECT_EQ(checks->plans[0].host, "speed.test.example");
}

TEST_F(SpeedCheckTest, AStartSizesTheCheckAndRecordsItsAttempt) {
  // The plan's sustain target must arrive unchanged as the target time of the check's sizing.
  content_check([&](wire::ContentCheckCfg& check) { check.sustain_target_s = 2.5; });
  step(now);
  ASSERT_EQ(checks->plans.size(), 1u);
  const ContentPlan& plan = checks->plans[0];
  EXPECT_EQ(plan.host, config::AgentConfig::default_speed_test_host);
  EXPECT_EQ(plan.sizing.down_max, 8'000'000u);
  EXPECT_EQ(plan.sizing.up_max, 2'000'000u);
  EXPECT_EQ(plan.sizing.down_streams, 4u);
  EXPECT_EQ(plan.sizing.up_rounds, 3u);
  EXPECT_EQ(plan.sizing.up_streams, 2u);
  EXPECT_EQ(plan.sizing.target_s, 2.5);
  EXPECT_TRUE(peer(d).speed_checks().running());
  EXPECT_EQ(peer(peer(d).speed_checks()).started(), now);
  EXPECT_EQ(peer(peer(d).speed_checks()).last_attempt(), now);
  auto meta = peer(d).store().meta_get("last_content_ts");
  ASSERT_TRUE(meta && *meta);
  // The attempt is already stored in whole seconds while the check is still running, so it does
  // not depend on an answer.
  EXPECT_EQ(**meta, "1700000010");
}

TEST_F(SpeedCheckTest, WaitsForAnOutageAnUnusableRouteOrAFreshGapInWatching) {
  peer(d).probe_set().set_route_usable(false);
  step(now);
  EXPECT_TRUE(checks->plans.empty());
  peer(d).probe_set().set_route_usable(true);

  // One second short of the 120 s that a regular check waits, so the regular check is held back by
  // this gap alone.
  d->end_watching(now - 119.0, now - 119.0);  // a gap in watching that ended 119 s ago
  step(now);
  EXPECT_TRUE(checks->plans.empty()) << "a regular check waits 120 s after a gap";
  peer(d).speed_checks().asked(now);
  step(now);
  EXPECT_EQ(checks->plans.size(), 1u) << "an ask does not";
}

TEST_F(SpeedCheckTest, OwnTrafficMakesARegularCheckWaitAndSkipsItAfterThirtyMinutes) {
  log::Capture capture;
  // Traffic as recent as the step itself makes the machine busy. It is moved along before each
  // step below, because the wait should end by its length and not by the machine going quiet.
  peer(peer(d).minute_rows()).busy_since(now);
  step(now);
  EXPECT_TRUE(checks->plans.empty());
  EXPECT_EQ(peer(peer(d).speed_checks()).busy_wait_since(), now);
  peer(peer(d).minute_rows()).busy_since(now + 1799.0);
  step(now + 1799.0);
  EXPECT_TRUE(checks->plans.empty());
  EXPECT_FALSE(capture.sink().contains("stayed busy"));
  peer(peer(d).minute_rows()).busy_since(now + 1800.0);
  step(now + 1800.0);
  EXPECT_TRUE(checks->plans.empty());
  EXPECT_TRUE(capture.sink().contains("content check skipped: this machine stayed busy"));
  // The skip counts as an attempt, so the next regular check is due an interval later and not at
  // the next step.
  EXPECT_EQ(peer(peer(d).speed_checks()).last_attempt(), now + 1800.0);
  EXPECT_FALSE(peer(peer(d).speed_checks()).busy_wait_since());

  // An ask goes ahead through the same traffic.
  peer(d).speed_checks().asked(now + 1801.0);
  peer(d).speed_checks().due_at(now + 1801.0);
  step(now + 1801.0);
  EXPECT_EQ(checks->plans.size(), 1u);
}

TEST_F(SpeedCheckTest, AMeteredNetworkSkipsAndLogsOncePerSpell) {
  log::Capture capture;
  // The ask is answered with "metered" at the very next step and does not wait for another
  // network.
  fakes.machine->metered_answer = platform::Metered::yes;
  peer(d).speed_checks().asked(now);
  step(now);
  EXPECT_TRUE(checks->plans.empty());
  EXPECT_EQ(peer(peer(d).speed_checks()).ask_answer()->word, live::CheckResult::metered);
  // An interval later the regular check is skipped again, but within the same spell nothing more
  // is logged. The attempt time still moves on, as the check below shows.
  step(now + 3600.0);
  EXPECT_EQ(count_of(capture.sink(), "content check skipped: metered connection"), 1u);
  EXPECT_EQ(peer(peer(d).speed_checks()).last_attempt(), now + 3600.0);

  fakes.machine->metered_answer = platform::Metered::no;
  // A check that gets through ends the spell. The next skip, at now + 10,800, is the first of a
  // new one and logs again.
  step(now + 7200.0);
  ASSERT_EQ(checks->plans.size(), 1u);
  checks->answer(succeeded(100.0, now + 7200.0));
  step(now + 7210.0);
  fakes.machine->metered_answer = platform::Metered::yes;
  step(now + 10'800.0);
  EXPECT_EQ(count_of(capture.sink(), "content check skipped: metered connection"), 2u) << "a new spell logs again";
}

// ---- the answer ----

TEST_F(SpeedCheckTest, ASuccessIsStoredWithItsStartAndContext) {
  log::Capture capture;
  peer(d).speed_checks().asked(now - 5.0);
  step(now);
  // The result's own start is 0.2 s after the daemon's, so the window below shows which of the two
  // is used.
  checks->answer(succeeded(93.4, now + 0.2));
  step(now + 9.0);
  EXPECT_FALSE(peer(d).speed_checks().running());
  ASSERT_EQ(peer(peer(d).speed_checks()).ended_windows().size(), 1u);
  // Runs from the daemon's own start to 3 s after the answer is taken: 9 + 3 = 12.
  EXPECT_EQ(peer(peer(d).speed_checks()).ended_windows().back(), (CheckWindow{now, now + 12.0}));
  const std::vector<TestRecord> tests = stored();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].ts, 1'700'000'010);
  EXPECT_EQ(tests[0].kind, "content");
  EXPECT_EQ(tests[0].engine, "cloudflare");
  EXPECT_EQ(tests[0].down_mbps, 93.4);
  EXPECT_TRUE(tests[0].ok);
  EXPECT_TRUE(tests[0].asked);
  EXPECT_EQ(tests[0].network, *peer(d).network_record());
  EXPECT_FALSE(tests[0].vpn);
  EXPECT_TRUE(capture.sink().contains("content check: down Some(93.4) up Some(9.34) Mbps, 40000000 bytes"));
  EXPECT_EQ(peer(peer(d).speed_checks()).ask_answer()->word, live::CheckResult::ok);
  EXPECT_TRUE(peer(peer(d).speed_checks()).last_result());
  // One Mbps is 125,000 bytes per second and the floor is a tenth of that, 12,500 for each Mbps.
  // With this single check it comes to 1,167,500 B/s.
  EXPECT_EQ(peer(d).speed_checks().load_floor(), 93.4 * 12'500.0);
}

TEST_F(SpeedCheckTest, AFailureIsRetriedOnceThenWaitsForTheInterval) {
  log::Capture capture;
  step(now);
  checks->answer(failed("down:timeout", now));
  step(now + 30.0);
  EXPECT_TRUE(capture.sink().contains("content check failed (down:timeout); one retry in 300 s"));
  // Counted from when the failure is taken: 30 + 300 = 330. The step at 329 must therefore start
  // nothing.
  EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 330.0);
  const std::vector<TestRecord> tests = stored();
  ASSERT_EQ(tests.size(), 1u) << "a failed check is stored too";
  EXPECT_FALSE(tests[0].ok);
  EXPECT_FALSE(tests[0].down_mbps);
  EXPECT_EQ(tests[0].failure, "down:timeout");

  step(now + 329.0);
  EXPECT_EQ(checks->plans.size(), 1u);
  step(now + 330.0);
  ASSERT_EQ(checks->plans.size(), 2u);
  // Carries no word for the failure, which is why the log line below says "unknown".
  checks->answer(failed(std::nullopt, now + 330.0));
  step(now + 360.0);
  EXPECT_TRUE(capture.sink().contains("content check failed again (unknown); next at the regular interval"));
  EXPECT_FALSE(peer(peer(d).speed_checks()).due());
  // One second short of an hour after the second start. A second failure sets no retry of its own,
  // so nothing may start yet.
  step(now + 330.0 + 3599.0);
  EXPECT_EQ(checks->plans.size(), 2u);
}

TEST_F(SpeedCheckTest, AWorkerEndingWithoutAnAnswerIsAFailedCheck) {
  log::Capture capture;
  peer(d).speed_checks().asked(now);
  step(now);
  // Dropping the sender is how the daemon learns that no answer will come.
  checks->lose();
  step(now + 4.0);
  EXPECT_FALSE(peer(d).speed_checks().running());
  EXPECT_EQ(peer(peer(d).speed_checks()).ask_answer()->word, live::CheckResult::failed);
  // Taken at now + 4, so the one retry is due at 4 + 300 = 304.
  EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 304.0);
  EXPECT_TRUE(capture.sink().contains("content check failed (unknown); one retry in 300 s"));
  // Nothing is stored, as there is no result to store; a check that answers with a failure does
  // leave a record.
  EXPECT_TRUE(stored().empty());
  // The window is kept all the same.
  EXPECT_EQ(peer(peer(d).speed_checks()).ended_windows().size(), 1u);
}

TEST_F(SpeedCheckTest, ALowResultIsConfirmedTenMinutesLaterOnce) {
  struct Case {
    double down;
    bool low;
  };
  // Three stored checks of 100 Mbps put the limit at 60. A result of 50 lies under it, while
  // exactly 60 is not low.
  for (const Case c : {Case{50.0, true}, Case{60.0, false}}) {
    d.reset();
    dir = std::make_unique<TempDir>();
    checks = std::make_shared<ScriptedChecks>();
    make();
    log::Capture capture;
    for (int i = 3; i >= 1; --i) stored_check(now - 600.0 * i, 100.0);
    // Puts the last attempt an hour back, so that a regular check is due at `now`.
    peer(d).speed_checks().restore(now - 3600.0);
    step(now);
    checks->answer(succeeded(c.down, now));
    step(now + 10.0);
    if (!c.low) {
      EXPECT_FALSE(peer(peer(d).speed_checks()).due()) << c.down;
      EXPECT_FALSE(peer(peer(d).speed_checks()).confirm_on()) << c.down;
      continue;
    }
    EXPECT_TRUE(capture.sink().contains(
        "content check read 50 Mbps, under 60 % of this network's 100: checking again in 10 min"));
    // The low result is taken at now + 10, and 600 s later gives now + 610.
    EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 610.0);
    step(now + 610.0);
    ASSERT_EQ(checks->plans.size(), 2u);
    // Just as low as the first. A confirming check that asked for another would repeat every ten
    // minutes on a network that has become slow.
    checks->answer(succeeded(50.0, now + 610.0));
    step(now + 620.0);
    EXPECT_TRUE(capture.sink().contains("content check (confirming a low one): down Some(50)"));
    EXPECT_FALSE(peer(peer(d).speed_checks()).due()) << "a confirming check schedules no other";
  }
}

TEST_F(SpeedCheckTest, ANetworkChangeDuringTheRunDiscardsTheCheck) {
  log::Capture capture;
  peer(d).speed_checks().asked(now);
  step(now);
  // Copied as text, because the record is about to change.
  const std::string before = peer(d).network_record()->fingerprint;
  // The new MAC is read before the route is rebuilt, so that the rebuild works out the network
  // from the new address and the new gateway together.
  fakes.machine->mac = "00:11:22:33:44:66";
  peer(d).network_identity().read_mac(*fakes.machine, peer(d).probe_set().route());
  platform::Route moved = *peer(d).probe_set().route();
  moved.gateway = platform::IpAddr::v4(192, 168, 7, 1);
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::given(moved));
  ASSERT_TRUE(peer(d).network_record());
  // Without a different fingerprint there would be no network change, and the test would prove
  // nothing.
  ASSERT_NE(peer(d).network_record()->fingerprint, before);
  checks->answer(succeeded(100.0, now));
  step(now + 10.0);
  EXPECT_TRUE(capture.sink().contains("content check discarded: the network changed during the run"));
  // The check itself succeeded, but the ask is told "discarded" and nothing is stored, since the
  // result belongs to neither network with certainty.
  EXPECT_EQ(peer(peer(d).speed_checks()).ask_answer()->word, live::CheckResult::discarded);
  EXPECT_TRUE(stored().empty());
}

TEST_F(SpeedCheckTest, ACheckThatChangesBandIsKeptForNeitherBand) {
  platform::Route wifi = *peer(d).probe_set().route();
  wifi.kind = platform::IfaceKind::wifi;
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::given(wifi));
  // The link as the Wi-Fi link watch reads it.
  auto link_reads = [&](const platform::WifiReading& r, double at) {
    fakes.machine->wifi = r;
    ASSERT_TRUE(peer(d).wifi_link().pass(peer(d).store(), *fakes.machine, peer(d).probe_set().route(), 0.0, at));
  };
  platform::WifiReading reading;
  reading.rssi_dbm = -60;
  reading.band_mhz = 2437;
  // Read a minute before the check, so that the link no longer counts as unsettled and the start
  // is not deferred.
  link_reads(reading, now - 60.0);  // settled by the check's start
  ASSERT_EQ(peer(d).link_record().band_mhz, 2437u);
  step(now);
  reading.band_mhz = 5180;
  // Falls between the start at `now` and the answer at now + 10, so the check ran on both 2437 and
  // 5180 MHz.
  link_reads(reading, now + 5.0);
  checks->answer(succeeded(100.0, now));
  step(now + 10.0);
  std::vector<TestRecord> tests = stored();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_FALSE(tests[0].band_mhz);

  // Long enough after the first check for the next regular one to be due, and the new band has
  // settled by then.
  step(now + 4000.0);
  checks->answer(succeeded(100.0, now + 4000.0));
  step(now + 4010.0);
  tests = stored();
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[1].band_mhz, 5180u) << "a check on one band keeps it";
}

// ---- the load floor ----

TEST_F(SpeedCheckTest, TheLoadFloorIsATenthOfTheMiddleOfTheNewestThreeChecks) {
  struct Case {
    std::vector<double> downs;  // oldest first
    double floor;
  };
  // Each Mbps gives 12,500 B/s, with 125,000 as the least. So 500 Mbps gives 6,250,000, while 5
  // would give 62,500 and is raised. Of 900, 100, 500 and 300 the oldest is left out and the
  // middle of the rest, 300, gives 3,750,000.
  const std::vector<Case> cases = {
      {{500.0}, 6'250'000.0},
      {{5.0}, 125'000.0},
      {{}, 125'000.0},
      {{0.0}, 125'000.0},
      {{900.0, 100.0, 500.0, 300.0}, 3'750'000.0},  // the newest three: 100, 500, 300
      {{200.0, 400.0}, 2'500'000.0},                // of two, the lower
  };
  for (const Case& c : cases) {
    d.reset();
    dir = std::make_unique<TempDir>();
    make();
    for (std::size_t i = 0; i < c.downs.size(); ++i) {
      // A minute apart, so the order in the list is also the order of age, and "newest" is well
      // defined.
      stored_check(now - 3600.0 + 60.0 * static_cast<double>(i), c.downs[i]);
    }
    peer(d).refresh_load_floor(now);
    EXPECT_DOUBLE_EQ(peer(d).speed_checks().load_floor(), c.floor) << ::testing::PrintToString(c.downs);
  }
}

TEST_F(SpeedCheckTest, WithoutANetworkTheLoadFloorFallsBackToItsMinimum) {
  log::Capture capture;
  stored_check(now - 60.0, 500.0);
  peer(d).refresh_load_floor(now);
  ASSERT_EQ(peer(d).speed_checks().load_floor(), 6'250'000.0);
  EXPECT_TRUE(capture.sink().contains("load floor: 6250000 B/s (capacity Some(500) Mbps)"));
  // Without a route there is no network, so the 500 Mbps stored for the earlier one no longer
  // counts.
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::given(std::nullopt));
  peer(d).refresh_load_floor(now);
  EXPECT_EQ(peer(d).speed_checks().load_floor(), 125'000.0);
  EXPECT_TRUE(capture.sink().contains("load floor: 125000 B/s (capacity None Mbps)"));
}


// ---- the recent points ----

class RecentPointsTest : public SpeedCheckTest {
 protected:
  std::filesystem::path recent() const { return dir->path() / "recent.json"; }
  void heartbeat(std::string_view text) {
    std::ofstream(dir->path() / panel_files::heartbeat_file, std::ios::binary) << text;
  }
  // Three decimals keep the half seconds that the tests below rely on.
  void heartbeat_at(double t) { heartbeat(fmt::format("{:.3f}", t)); }
  // Whether the tick at `t` rewrote recent.json.
  bool rewrites_at(double t) {
    // Removed beforehand, so that finding the file afterwards proves that this very tick wrote it.
    std::filesystem::remove(recent());
    peer(peer(d).clock_watch()).forget_previous();  // no awake time passes in these tests: a jump is no clock step
    d->tick(t);
    return std::filesystem::exists(recent());
  }
};

TEST_F(RecentPointsTest, AnOldHeartbeatRewritesEveryMinuteAFreshOneEveryFiveSeconds) {
  // More than 10 s old at now + 5, so it counts as stale and the file keeps to its rewrite once a
  // minute.
  heartbeat_at(now - 6.0);  // 11 s old at the next look
  ASSERT_TRUE(rewrites_at(now)) << "the first tick writes";
  EXPECT_FALSE(rewrites_at(now + 5.0));
  EXPECT_FALSE(rewrites_at(now + 59.5));
  EXPECT_TRUE(rewrites_at(now + 60.0));

  // The panel now counts as open. The last rewrite was at now + 60, so 64.5 is still too early and
  // 65 is exactly 5 s on.
  heartbeat_at(now + 64.0);
  EXPECT_FALSE(rewrites_at(now + 64.5)) << "under 5 s since the last rewrite";
  EXPECT_TRUE(rewrites_at(now + 65.0));
  EXPECT_TRUE(rewrites_at(now + 70.0));
  const std::string text = [&] {
    std::ifstream in(recent(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto file = recent::RecentFile::read(text);
  ASSERT_TRUE(file) << text;
  EXPECT_EQ(file->t, now + 70.0);
  // A prefix test: the "v" key must come first in the file.
  EXPECT_EQ(text.rfind(R"({"v":)", 0), 0u) << text;
}

TEST_F(RecentPointsTest, WhatCountsAsAFreshHeartbeat) {
  const double look = now + 5.0;
  struct Case {
    std::string text;
    bool fresh;
  };
  // A heartbeat is fresh within 10 s on either side of the look. The number takes 12 bytes, so 52
  // spaces fill the first 64 and the x's after them are ignored, while an x after 30 spaces sits
  // at byte 43 and spoils the text.
  const std::vector<Case> cases = {
      {fmt::format("{:.1f}", look + 10.0), true},
      {fmt::format("{:.1f}", look + 11.0), false},
      {fmt::format("{:.1f}", look - 10.0), true},
      {fmt::format(" \t{:.1f}\n", look), true},
      {fmt::format("{:.1f}", look) + std::string(88, ' '), true},  // 100 bytes: the first 64 count
      {fmt::format("{:.1f}", look) + std::string(52, ' ') + std::string(36, 'x'), true},
      {fmt::format("{:.1f}", look) + std::string(30, ' ') + "x", false},
      {fmt::format("{:.0f}", look), true},
      {"\xff" + fmt::format("{:.0f}", look), false},
      {"soon", false},
      {"", false},
  };
  for (const Case& c : cases) {
    d.reset();
    dir = std::make_unique<TempDir>();
    make();
    // The first tick writes without any heartbeat. The look comes 5 s later, too early for the
    // rewrite once a minute, so a rewrite there shows that the heartbeat was fresh.
    ASSERT_TRUE(rewrites_at(now));
    heartbeat(c.text);
    EXPECT_EQ(rewrites_at(look), c.fresh) << c.text;
  }
}

TEST_F(RecentPointsTest, TheHeartbeatIsReadAtMostOnceASecond) {
  ASSERT_TRUE(rewrites_at(now));
  EXPECT_FALSE(rewrites_at(now + 5.0)) << "no heartbeat yet";
  // The heartbeat is there, but the empty reading from now + 5 is half a second old and still
  // used. At now + 6 it is a full second old and is taken again.
  heartbeat_at(now + 5.5);
  EXPECT_FALSE(rewrites_at(now + 5.5)) << "the reading of half a second ago still holds";
  EXPECT_TRUE(rewrites_at(now + 6.0));
}

TEST_F(RecentPointsTest, AReadingFromTheFutureIsTakenAgainAtOnce) {
  ASSERT_TRUE(rewrites_at(now));
  // Leaves a reading stamped now + 10 that found no heartbeat.
  EXPECT_FALSE(rewrites_at(now + 10.0));
  // The wall clock steps back by 4 s: the last reading now lies in the future.
  heartbeat_at(now + 6.0);
  // Seen from here that reading is 4 s ahead. If a negative age counted as under a second, the old
  // answer would hold until the clock had caught up.
  EXPECT_TRUE(rewrites_at(now + 6.0));
}

}  // namespace
}  // namespace tolvaran::agent
