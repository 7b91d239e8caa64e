// The path watches built alone on a fake view of the daemon, over a probe set of the built-in plan
// whose probes run no thread: refused sends counted as lost only with the Wi-Fi associated, the
// reach check opening and closing the captive row, a far leg's recovery starting the reach check
// over, and the reach check's times moving with a clock step.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/path_watch/path_watch.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/core/record/verdict.hpp"

namespace tolvaran::agent {
namespace {

using probe::reach::Verdict;

// Steps a PathWatch by hand and checks its state and the rows it leaves in a real store. SetUp
// builds the probe set once through ProbeSide; from then on the watch sees the daemon through
// FakeView, whose public fields a test sets: Wi-Fi, awake time, when watching resumes, and the
// queued reach answers. A test first adds samples or refusals and then calls refused_sends(),
// reach_checks() or legs_and_outages(), the last two with an explicit time, since a step judges
// what is there when it is called.
constexpr double t0 = 1'700'000'000.0;

platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

// The daemon as the probe set sees it, for building the set once.
class ProbeSide final : public ProbeSetView {
 public:
  // The names are filled in the body, where host_, though declared last, is already initialised; a
  // member initialiser for machine_ would read it too early.
  explicit ProbeSide(store::Store& store) : store_(store) {
    machine_.route = platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip("192.168.1.1")};
    machine_.names["dns.google"] = {ip("8.8.8.8")};
    machine_.names[host_] = {ip("104.16.1.1")};
  }
  Machine& machine() override { return machine_; }
  ProbeSpawner& spawner() override { return spawner_; }
  store::Store& store() override { return store_; }
  double wall() override { return t0; }
  const std::string& speed_test_host() const override { return host_; }
  void probes_restarted(double) override {}

 private:
  store::Store& store_;
  testing::FakeMachine machine_;
  testing::RecordingSpawner spawner_;
  std::string host_ = "speed.test.example";
};

// Reach checks answered at once, in the order the test queued the answers; none queued: the
// channel reads closed.
class ReachAnswers final : public CheckRunner {
 public:
  std::deque<ReachAnswer> answers;
  // Every host asked, so its length is also the number of reach checks begun.
  std::vector<std::string> hosts;

  // The sender half of the pair is dropped at once, so the receiver never gets a result; the same
  // goes for lookup_check().
  std::pair<Receiver<probe::content::ContentTest>, Progress> content_check(ContentPlan) override {
    return {one_shot<probe::content::ContentTest>().second, std::make_shared<std::atomic<std::uint8_t>>(0)};
  }
  Receiver<ReachAnswer> reach(std::string host) override {
    hosts.push_back(std::move(host));
    auto [tx, rx] = one_shot<ReachAnswer>();
    if (!answers.empty()) {
      tx.send(answers.front());
      answers.pop_front();
    }
    // The move is needed: rx is a structured binding, which a plain return would not move from
    // implicitly.
    return std::move(rx);
  }
  Receiver<probe::dns_check::Checked> lookup_check(std::string) override {
    return one_shot<probe::dns_check::Checked>().second;
  }
};

// The rest of the daemon as the path watches see it: what the test sets, and the public
// addresses handed over.
class FakeView final : public PathView {
 public:
  FakeView(store::Store& store, const ProbeSet& probes) : store_(store), probes_(probes) {}

  store::Store& store() override { return store_; }
  CheckRunner& checks() override { return checks_; }
  const std::string& speed_test_host() const override { return host_; }
  const ProbeSet& probes() const override { return probes_; }
  OpenEvents& events() override { return events_; }
  double awake_now() const override { return awake; }
  bool paused() const override { return false; }
  bool wifi_associated() const override { return wifi; }
  // Unset counts as resumed. The bound is inclusive: with `since` at t0 + 45, a step at t0 + 45 is
  // already watching.
  bool watching_resumed(double now) const override { return !since || *since <= now; }
  std::optional<double> watching_since() const override { return since; }
  std::optional<std::string> network() const override { return "home"; }
  // Keeps the time as well, so a test can tell which check the address came from.
  void public_addr_read(const wire::PublicAddr& addr, double now) override { addrs.emplace_back(addr.ip, now); }

  ReachAnswers checks_;
  OpenEvents events_;
  // A clock of its own beside the wall time; legs_until() moves both in step.
  double awake = 100.0;
  bool wifi = false;
  std::optional<double> since;
  std::vector<std::pair<std::string, double>> addrs;

 private:
  // Borrowed, not owned: the fixture declares the store and the probe set before the view, so both
  // outlive it.
  store::Store& store_;
  const ProbeSet& probes_;
  std::string host_ = "speed.test.example";
};

class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lives until SetUp returns. The set gets it as an argument of rebuild(), and no test rebuilds
    // afterwards.
    ProbeSide side(store);
    probes.restore(wire::ProbeConfig::default_plan(), true);
    probes.rebuild(side, RouteAsk::now());
    ASSERT_TRUE(probes.router_probe());
    ASSERT_FALSE(probes.internet_slots().empty());
  }
  // The router and every internet instrument report at `at`; `internet` says whether the
  // internet instruments answered.
  void samples_at(double at, bool internet = true) {
    // The router answers even with `internet` false, which puts the break past the router and not
    // at it.
    probes.router_series()->add(Sample{1.0, at, false});
    for (const InstrumentSlot& slot : probes.internet_slots()) {
      slot.series->add(Sample{internet ? std::optional(20.0) : std::nullopt, at, false});
    }
  }
  // Half-second ticks of the legs from `now` up to `until` (exclusive).
  void legs_until(double until, bool internet) {
    // `now` belongs to the fixture, so a call goes on where the last one stopped: t0 to t0 + 10,
    // then on to t0 + 20, is 20 ticks each.
    for (; now < until; now += 0.5) {
      samples_at(now, internet);
      view.awake = now - t0 + 100.0;
      watch.legs_and_outages(view, now);
    }
  }
  std::vector<store::Event> events_of(std::string_view kind) {
    auto got = store.events(100, 1e6, t0 + 10'000);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const store::Event& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Takes the Wi-Fi state from the view, so the word is judged on the same association the watch
  // was given.
  std::string word() const { return std::string(state_word_words.word(watch.state_word(probes, false, view.wifi))); }
  // Without an address the answer carries the verdict alone; with one, just the ip is filled in,
  // which is all that FakeView records.
  static ReachAnswer answer(Verdict v, std::optional<std::string> addr = std::nullopt) {
    if (!addr) return ReachAnswer{std::nullopt, v};
    return ReachAnswer{wire::PublicAddr{std::move(*addr), std::nullopt, std::nullopt}, v};
  }

  // The order of these members matters: the store opens a file in dir, and the view refers to
  // store and probes. Each is built after what it uses and destroyed before it.
  test_support::TempDir dir;
  store::Store store = std::move(store::Store::open(dir.path() / "history.db").value());
  ProbeSet probes;
  FakeView view{store, probes};
  PathWatch watch;
  double now = t0;
};

TEST_F(PathWatchTest, RefusedSendsCountAsLostOnlyWhileTheWiFiIsAssociatedAndEveryProbeFollows) {
  const probe::ProbeError unreachable = probe::ProbeError::os(ENETUNREACH);
  // The router goes first, then the internet slots that have a handle; a slot without one has no
  // sends to refuse. blocked_probes() is held to the same count below.
  std::vector<const probe::ProbeHandle*> refused{&*probes.router_probe()};
  for (const InstrumentSlot& slot : probes.internet_slots()) {
    if (slot.handle) refused.push_back(&*slot.handle);
  }
  // Two refusals half a second apart for each probe, as one alone does not make a block.
  for (const double at : {t0 - 1.0, t0 - 0.5}) {
    for (const auto* handle : refused) (void)handle->control().refused(unreachable, at);
  }
  ASSERT_TRUE(all_sends_refused(probes));

  log::Capture logs;
  watch.refused_sends(view);
  EXPECT_FALSE(peer(watch).refusals_as_lost()) << "off Wi-Fi a refusal is a block";
  EXPECT_EQ(word(), "no-route");
  const std::vector<BlockedProbe> blocked = blocked_probes(probes);
  ASSERT_EQ(blocked.size(), refused.size());
  EXPECT_EQ(blocked[0].key, probes.router_probe()->key()) << "the router first";

  // The same refusals are judged anew: none is added, and what changes is the Wi-Fi state.
  view.wifi = true;
  watch.refused_sends(view);
  EXPECT_TRUE(peer(watch).refusals_as_lost());
  EXPECT_TRUE(probes.router_probe()->control().refusals_count_as_lost());
  ASSERT_TRUE(probes.paired_probe());
  EXPECT_TRUE(probes.paired_probe()->control().refusals_count_as_lost()) << "the paired probe follows too";
  for (const InstrumentSlot& slot : probes.internet_slots()) {
    if (slot.handle) {
      EXPECT_TRUE(slot.handle->control().refusals_count_as_lost()) << slot.key();
    }
  }
  EXPECT_TRUE(blocked_probes(probes).empty()) << "refusals counted as lost are no block";
  // With no block left, and no legs step run that could have opened an outage, the word falls back
  // to ok.
  EXPECT_EQ(word(), "ok");

  // The setting goes back as well, again without a new refusal, so that blocks can be reported
  // once the Wi-Fi is gone.
  view.wifi = false;
  watch.refused_sends(view);
  EXPECT_FALSE(peer(watch).refusals_as_lost());
  EXPECT_FALSE(probes.router_probe()->control().refusals_count_as_lost());
  EXPECT_TRUE(logs.sink().contains("refused sends count as lost probes"));
  EXPECT_TRUE(logs.sink().contains("refused sends are refusals again"));
}

TEST_F(PathWatchTest, TheCaptiveRowOpensWhereCaptiveBeganOnceWatchingResumedAndClosesWithAnOpenAnswer) {
  // One answer per check, taken in order. Two interceptions are needed for captive; a single open
  // answer ends it.
  view.checks_.answers = {answer(Verdict::intercepted), answer(Verdict::intercepted),
                          answer(Verdict::open, "203.0.113.9")};
  view.since = t0 + 45.0;  // watching resumes after the second check

  // A first interception is not yet captive; the next check is set for 30 s later to confirm it.
  samples_at(t0);
  watch.reach_checks(view, t0);
  EXPECT_FALSE(watch.captive());
  EXPECT_EQ(watch.reach().due, t0 + 30.0);

  samples_at(t0 + 30.0);
  watch.reach_checks(view, t0 + 30.0);
  EXPECT_TRUE(watch.captive());
  EXPECT_EQ(word(), "captive");
  EXPECT_FALSE(view.events_.captive_open()) << "no row before watching resumed";

  // The next check is due at t0 + 60, so this step asks nothing. It opens the row that was held
  // back, dated t0 + 30 when captive began and not t0 + 45 when watching resumed.
  samples_at(t0 + 45.0);
  watch.reach_checks(view, t0 + 45.0);
  ASSERT_TRUE(view.events_.captive_open());
  std::vector<store::Event> rows = events_of("captive");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, static_cast<std::int64_t>(t0 + 30.0)) << "where captive began";
  EXPECT_EQ(rows[0].detail, verdict::rules().captive.event);

  // The third check is due and answers open. The row already there gets its end, so the count
  // stays at one.
  samples_at(t0 + 60.0);
  watch.reach_checks(view, t0 + 60.0);
  EXPECT_FALSE(watch.captive());
  EXPECT_FALSE(view.events_.captive_open());
  rows = events_of("captive");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_ts, static_cast<std::int64_t>(t0 + 60.0));
  EXPECT_EQ(view.addrs, (std::vector<std::pair<std::string, double>>{{"203.0.113.9", t0 + 60.0}}))
      << "the public address an open answer read goes to the network identity";
  // Four steps but three checks: the step at t0 + 45 did not ask.
  EXPECT_EQ(view.checks_.hosts, std::vector<std::string>(3, "speed.test.example"));
}

TEST_F(PathWatchTest, EndingWatchingClosesTheCaptiveRowAndStartsTheReachCheckOver) {
  view.checks_.answers = {answer(Verdict::intercepted), answer(Verdict::intercepted)};
  // `since` is unset here, so the second interception opens the row in the same step.
  for (const double at : {t0, t0 + 30.0}) {
    samples_at(at);
    watch.reach_checks(view, at);
  }
  ASSERT_TRUE(view.events_.captive_open());

  // The next check would be due at t0 + 60, so the row's end comes from the time given here and
  // not from a check.
  watch.end_watching(view, t0 + 40.0);
  EXPECT_FALSE(view.events_.captive_open());
  EXPECT_FALSE(watch.captive());
  EXPECT_EQ(watch.reach().due, 0.0) << "the next step asks at once";
  EXPECT_EQ(watch.reach().misses, 0u);
  const std::vector<store::Event> rows = events_of("captive");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_ts, static_cast<std::int64_t>(t0 + 40.0));
}

TEST_F(PathWatchTest, AFarLegThatRecoversStartsTheReachCheckOver) {
  // A single interception leaves a check pending at t0 + 30 without making the path captive, so
  // the words below come from the legs.
  view.checks_.answers = {answer(Verdict::intercepted)};
  samples_at(t0);
  watch.reach_checks(view, t0);
  ASSERT_EQ(watch.reach().due, t0 + 30.0);

  // reach_checks() is not called while the legs run, so a change of `due` from here on comes from
  // the legs step.
  legs_until(t0 + 10.0, true);
  legs_until(t0 + 20.0, false);  // the router answers, nothing past it does
  EXPECT_TRUE(watch.outage());
  EXPECT_EQ(word(), "wan-down");
  const std::vector<store::Event> outages = events_of("outage");
  ASSERT_EQ(outages.size(), 1u);
  EXPECT_EQ(outages[0].leg, "wan");
  EXPECT_EQ(watch.reach().due, t0 + 30.0) << "an outage alone leaves the reach check be";

  // Replies from past the router end the outage. The verdict from before the break is dropped with
  // it, and the check pending at t0 + 30 is brought forward.
  legs_until(t0 + 30.0, true);
  EXPECT_FALSE(watch.outage());
  EXPECT_EQ(word(), "ok");
  EXPECT_EQ(watch.reach().due, 0.0) << "the recovery asks again at once";
  EXPECT_FALSE(watch.reach().verdict);
}

TEST_F(PathWatchTest, AClockStepMovesTheReachChecksTimesAndNeverStaysNever) {
  view.checks_.answers = {answer(Verdict::intercepted), answer(Verdict::intercepted)};
  for (const double at : {t0, t0 + 30.0}) {
    samples_at(at);
    watch.reach_checks(view, at);
  }
  ASSERT_TRUE(watch.captive());
  // After two checks `due` is t0 + 60 and captive began at t0 + 30. The clock goes back an hour,
  // so 3600 is taken from both; left as it was, `due` would put the next check an hour too late.
  watch.shift_wall(WallShift{-3600.0});
  EXPECT_EQ(watch.reach().due, t0 + 60.0 - 3600.0);
  EXPECT_EQ(watch.reach().captive_since, t0 + 30.0 - 3600.0);

  // After a reset `due` is 0, which stands for no time set. Shifted like the others it would
  // become -3600.
  watch.reset_reach();
  watch.shift_wall(WallShift{-3600.0});
  EXPECT_EQ(watch.reach().due, 0.0) << "never stays never";
}

}  // namespace
}  // namespace tolvaran::agent
