/*
 * Feeds made-up ping samples to the leg judgement and checks the events it journals, the notices
 * it posts and the one-word state derived from it. The fixture adds a router and an internet
 * sample per half-second tick, cuts both to the judging window and steps the legs with a real
 * store in a temporary folder. Tests flip the up and reporting flags between runs of ticks, then
 * read the events back. The last two tests need no ticks: they check the refused-sends rule and
 * the precedence of the state words on values built by hand.
 */
#include "tolvaran/agent/daemon/legs/legs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

constexpr double t0 = 1'700'000'000.0;

// A fake path: a router probe and one internet probe that each give a sample every half second
// while they report, answered or lost as the test says, and the legs ticked in step with them.
class LegsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
  }

  // Runs ticks every half second up to `until` (exclusive).
  void run_until(double until) {
    while (now < until) tick();
  }
  // The samples for this instant are added before the windows are cut, and the time moves on last.
  // After run_until(t0 + 10) the newest sample is at t0 + 9.5, so a flag changed there first shows
  // in the sample at exactly t0 + 10.
  void tick() {
    // A lost ping is a sample without a round-trip time. With reporting off there is no sample at
    // all, which the legs treat differently from a loss.
    if (router_reports) router.push_back(Sample{router_up ? std::optional(1.0) : std::nullopt, now});
    if (internet_reports) internet.push_back(Sample{internet_up ? std::optional(20.0) : std::nullopt, now});
    LegReading r;
    r.now = now;
    // The awake clock advances by the same half second as the wall clock, so the two do not drift
    // apart between ticks.
    r.awake = now - t0 + 100.0;
    r.router = window(router);
    r.internet = window(internet);
    // Both reply questions are answered from the internet samples alone; a router reply does not
    // count here.
    r.any_reply = [this](double from, double to) { return replied(from, to); };
    r.internet_reply = r.any_reply;
    far_recoveries += legs.step(*store, r) ? 1 : 0;
    now += 0.5;
  }
  // Keeps samples newer than now - leg_window_s, up to and including now. The full history stays
  // in the vectors, since replied() may be asked about earlier times.
  std::vector<Sample> window(const std::vector<Sample>& all) const {
    std::vector<Sample> out;
    for (const Sample& s : all) {
      if (s.at > now - leg_window_s && s.at <= now) out.push_back(s);
    }
    return out;
  }
  // The span is half open: a reply at `from` counts, one at `to` does not.
  bool replied(double from, double to) const {
    return std::ranges::any_of(internet, [&](const Sample& s) { return s.rtt && s.at >= from && s.at < to; });
  }
  // An empty leg name returns the events of every leg. Sorting by id lets the tests index them in
  // the order they were opened.
  std::vector<store::Event> events(std::string_view leg = {}) {
    auto got = store->events(100, 1e6, now);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const store::Event& e : got ? *got : std::vector<store::Event>{}) {
      if (leg.empty() || e.leg == leg) out.push_back(e);
    }
    std::ranges::sort(out, {}, &store::Event::id);
    return out;
  }
  // The route facts are fixed as good, so the word depends on the legs alone.
  std::string word() const {
    StateFacts f;
    f.route_usable = true;
    f.has_route = true;
    return std::string(state_word_words.word(leg_state_word(f, legs)));
  }

  TempDir dir;
  std::optional<store::Store> store;
  Legs legs;
  double now = t0;
  bool router_up = true, internet_up = true, router_reports = true, internet_reports = true;
  std::vector<Sample> router, internet;
  int far_recoveries = 0;
};

TEST_F(LegsTest, ASilentRouterIsQuietThenAnOutageFromTheSilenceWithTheNoticeFiveSecondsOn) {
  struct Case {
    bool hotspot;
    std::string_view title;
  };
  for (const Case c : {Case{false, "Router unreachable"}, Case{true, "Phone unreachable"}}) {
    SCOPED_TRACE(c.title);
    // Each case gets its own database, otherwise the second would also count the first one's
    // events.
    auto fresh = store::Store::open(dir.path() / (c.hotspot ? "hotspot.db" : "router.db"));
    ASSERT_TRUE(fresh);
    store.emplace(std::move(*fresh));
    legs = Legs{};
    legs.set_profiles(c.hotspot, false);
    now = t0;
    // Time goes back to t0 here, so samples left from the first case would enter the window again
    // as the clock reached them.
    router.clear();
    internet.clear();
    router_up = internet_up = true;

    run_until(t0 + 10);
    router_up = false;  // the router stops answering pings; the internet still answers
    run_until(t0 + 20);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, "gateway-quiet");
    EXPECT_EQ(ev[0].severity, "warn");
    EXPECT_EQ(ev[0].leg, "local");
    EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(t0 + 10));
    EXPECT_FALSE(ev[0].ended_ts);
    EXPECT_TRUE(legs.notice_log.empty()) << "quiet posts no notice";

    internet_up = false;  // now nothing answers
    run_until(t0 + 40);
    // The far leg, judged while the local leg is only quiet, has its own event; the local leg's
    // are looked at here.
    ev = events("local");
    ASSERT_EQ(ev.size(), 2u);
    // The exact start depends on how the quiet period turns into an outage, so it is read from the
    // event and only bounded below.
    const std::int64_t mark = ev[1].ts;
    EXPECT_EQ(ev[0].ended_ts, mark) << "the quiet event ends where the outage begins";
    EXPECT_EQ(ev[1].kind, "outage");
    EXPECT_EQ(ev[1].severity, "critical");
    EXPECT_EQ(ev[1].detail, "router unreachable");
    EXPECT_GE(mark, static_cast<std::int64_t>(t0 + 20));
    EXPECT_LE(mark, static_cast<std::int64_t>(t0 + 24));
    // The far leg may have posted a notice of its own, so this one is found by title. Only the
    // title changes for a hotspot; the event's detail is the same in both cases.
    const auto local_notice =
        std::ranges::find(legs.notice_log, std::string(c.title), &LegNotice::title);
    ASSERT_NE(local_notice, legs.notice_log.end());
    // An outage opens 4 s after its start mark and the notice follows 5 s later: a mark of t0 + 20
    // would open at t0 + 24 and notify at t0 + 29.
    EXPECT_DOUBLE_EQ(local_notice->at, static_cast<double>(mark) + 4.0 + 5.0) << "5 s after the outage opened";
    EXPECT_TRUE(local_notice->trouble);
    EXPECT_EQ(word(), "local-down");
  }
}

TEST_F(LegsTest, TheNoticeComesFiveSecondsAfterOpeningAndAnOutageOverSoonerPostsNothing) {
  run_until(t0 + 10);
  router_up = internet_up = false;
  run_until(t0 + 14.5);  // down after 4 s: an outage at t0 + 10
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "outage");
  EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(t0 + 10));
  // The outage opened at t0 + 14, so its notice is due at t0 + 19. The first answered sample, at
  // t0 + 18.5, comes half a second before that.
  run_until(t0 + 18.5);
  router_up = internet_up = true;  // back within 5 s of the opening
  run_until(t0 + 30);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // The cast drops the fraction: the journal holds whole seconds, so this end is t0 + 18.
  EXPECT_EQ(ev[0].ended_ts, static_cast<std::int64_t>(t0 + 18.5));
  EXPECT_TRUE(legs.notice_log.empty());
  EXPECT_EQ(word(), "ok");

  // The same outage lasting longer: the notice 5 s after the opening, the recovery notice after.
  router_up = internet_up = false;
  // Losses start at t0 + 30, the outage opens at t0 + 34 and the notice comes at t0 + 39, well
  // before the replies return at t0 + 50.
  run_until(t0 + 50);
  router_up = internet_up = true;
  run_until(t0 + 52);
  ASSERT_EQ(legs.notice_log.size(), 2u);
  EXPECT_EQ(legs.notice_log[0].title, "Router unreachable");
  EXPECT_DOUBLE_EQ(legs.notice_log[0].at, t0 + 34 + 5);
  EXPECT_EQ(legs.notice_log[1].title, "Local network recovered");
  EXPECT_FALSE(legs.notice_log[1].trouble);
}

TEST_F(LegsTest, SamplesMissingForSixSecondsWithdrawTheEventOnce) {
  run_until(t0 + 10);
  router_up = internet_up = false;
  run_until(t0 + 20);
  // From here no samples arrive, which says nothing about the network. The outage can then be
  // neither continued nor ended, only withdrawn.
  router_reports = internet_reports = false;
  log::Capture capture;
  run_until(t0 + 40);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].detail, "router unreachable · its probes stopped reporting, so when it ended is not known");
  // The newest sample (t0 + 19.5) still judges the leg until it is 6 s old.
  EXPECT_EQ(ev[0].ended_ts, static_cast<std::int64_t>(t0 + 25.5)) << "withdrawn at the time it was last judged";
  EXPECT_TRUE(legs.local.withdrawn);
  // The run goes on for over ten seconds after the withdrawal, so a withdrawal repeated on each
  // tick would show up in this count.
  std::size_t withdrawals = 0;
  for (const auto& r : capture.sink().records()) withdrawals += r.message.starts_with("event withdrawn:") ? 1 : 0;
  EXPECT_EQ(withdrawals, 1u);
}

TEST_F(LegsTest, TheRouterOutWithdrawsTheFarOutageAndItsReturnReadsInternetNotBackYet) {
  run_until(t0 + 10);
  internet_up = false;  // the router answers, nothing past it
  run_until(t0 + 20);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].leg, "wan");
  EXPECT_EQ(ev[0].detail, "router answers, nothing past it does");
  ASSERT_EQ(legs.notice_log.size(), 1u);
  EXPECT_EQ(legs.notice_log[0].title, "No internet");
  EXPECT_EQ(word(), "wan-down");

  // With the router silent the far leg can no longer be judged, so its open event is withdrawn and
  // the local leg opens an outage of its own.
  router_up = false;  // then the router goes too, and the internet probes stop reporting
  internet_reports = false;
  run_until(t0 + 40);
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].detail,
            "router answers, nothing past it does · the router stopped answering too, so when it ended is not known");
  EXPECT_EQ(ev[1].kind, "outage");
  EXPECT_EQ(ev[1].leg, "local");

  router_up = true;  // the router returns; the internet reports again but stays silent
  internet_reports = true;
  // Cleared so that the indexes below count only the notices posted after the router's return.
  legs.notice_log.clear();
  run_until(t0 + 52);
  ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].ended_ts, static_cast<std::int64_t>(t0 + 40));
  EXPECT_EQ(ev[2].leg, "wan");
  EXPECT_EQ(ev[2].detail, "internet not back yet after the router returned");
  // Earlier far outages needed seconds of silence first. This one starts at the router's first
  // reply, the same second in which the local outage ends.
  EXPECT_EQ(ev[2].ts, static_cast<std::int64_t>(t0 + 40)) << "no grace after the router's return";
  ASSERT_EQ(legs.notice_log.size(), 2u);
  EXPECT_EQ(legs.notice_log[0].title, "Local network recovered");
  EXPECT_EQ(legs.notice_log[1].title, "No internet yet");
  EXPECT_EQ(legs.notice_log[1].body, "The router is back, but nothing past it answers yet.");

  internet_up = true;
  run_until(t0 + 54);
  // One for the whole run: the earlier far outage was withdrawn, and a withdrawal does not count
  // as a recovery.
  EXPECT_EQ(far_recoveries, 1) << "the far leg's recovery starts the reach check over";
  EXPECT_EQ(legs.notice_log.back().title, "Internet recovered");
}

TEST_F(LegsTest, WithAVpnSightedASilentFarLegIsTunnelDown) {
  // The first flag is the hotspot, the second the VPN. With the VPN set, the same silence past an
  // answering router is filed under the leg "tunnel" instead of "wan", with its own wording.
  legs.set_profiles(false, true);
  run_until(t0 + 10);
  internet_up = false;
  run_until(t0 + 20);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].leg, "tunnel");
  EXPECT_EQ(ev[0].detail, "VPN tunnel silent; the router answered");
  EXPECT_EQ(word(), "tunnel-down");
  ASSERT_EQ(legs.notice_log.size(), 1u);
  EXPECT_EQ(legs.notice_log[0].title, "No connection through the VPN");
}

TEST_F(LegsTest, ABlipWithNoReplyPastItIsADisruptionClosedAtOnceLastingASecondAtLeast) {
  run_until(t0 + 10);
  // Both must be silent: a router blip is recorded only if nothing past the router replied during
  // it.
  router_up = internet_up = false;
  run_until(t0 + 12);  // four losses over 1.5 s, answered again at t0 + 12
  router_up = internet_up = true;
  run_until(t0 + 13);
  // A second blip during which the internet answered records nothing.
  router_up = false;
  // Router losses run from t0 + 13 to t0 + 15, longer than the first blip, but the internet
  // replies in that span show the connection held.
  run_until(t0 + 13 + 2.5);
  router_up = true;
  run_until(t0 + 20);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "disruption");
  EXPECT_EQ(ev[0].detail, "brief interruption, recovered on its own");
  EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(t0 + 10));
  EXPECT_EQ(ev[0].ended_ts, static_cast<std::int64_t>(t0 + 12));
}

TEST_F(LegsTest, AResetWithdrawsOpenLegEventsWithReasonZero) {
  run_until(t0 + 10);
  router_up = internet_up = false;
  run_until(t0 + 16);
  // The outage opened at t0 + 14 and is still open at t0 + 16. The reset closes it in the store
  // and also clears the leg's own state, so the next step starts without an open event or a
  // verdict.
  legs.reset(*store, now);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].detail,
            "router unreachable · the agent stopped measuring while this was open, so when it ended is not known");
  EXPECT_FALSE(legs.local.event.open_event);
  EXPECT_FALSE(legs.local.judged);
}

// ---- refused sends and the state word ----

probe::Blocked refused(int err) { return probe::Blocked{probe::ProbeError::os(err), t0}; }

// The rule needs a blocked router and at least one blocked instrument. Missing probes and observed
// ones are skipped, so a list holding only those gives false, as an empty list does. A single open
// probe is enough to give false, and a refusal for lack of permission (EPERM or EACCES) does not
// count, on the router or on an instrument.
TEST(RefusedSends, AllRefusedNeedsTheRouterAndEverySeatedProbeBlockedForAReasonOtherThanPermission) {
  const SendState router{true, refused(ENETUNREACH), false};
  const SendState blocked{true, refused(ENETUNREACH), false};
  const SendState open{true, std::nullopt, false};
  const SendState no_probe{false, std::nullopt, false};
  const SendState observed_open{true, std::nullopt, true};
  const SendState permission{true, refused(EPERM), false};
  struct Case {
    SendState router;
    std::vector<SendState> instruments;
    bool all;
  };
  const std::vector<Case> cases{
      {router, {blocked, blocked}, true},
      {router, {blocked, observed_open, no_probe}, true},
      {router, {blocked, open}, false},
      {router, {}, false},
      {router, {no_probe, observed_open}, false},
      {no_probe, {blocked}, false},
      {open, {blocked}, false},
      {router, {permission}, false},
      {SendState{true, refused(EACCES), false}, {blocked}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(all_sends_refused(cases[i].router, cases[i].instruments), cases[i].all) << "case " << i;
  }
}

TEST(StateWord, FirstMatchingRowWins) {
  Legs legs;
  // Holds the legs by reference, so the outage set further down changes the words of the later
  // calls.
  auto word = [&](StateFacts f) { return std::string(state_word_words.word(leg_state_word(f, legs))); };
  StateFacts usable{.route_usable = true, .has_route = true};
  EXPECT_EQ(word(usable), "ok");
  EXPECT_EQ(word({.paused = true, .route_usable = true, .has_route = true}), "paused");
  // A usable route is not enough on its own: without has_route the word is no-route.
  EXPECT_EQ(word({.route_usable = true}), "no-route");
  StateFacts refusing = usable;
  refusing.all_sends_refused = true;
  EXPECT_EQ(word(refusing), "no-route");
  refusing.refusals_as_lost = true;
  EXPECT_EQ(word(refusing), "ok") << "refusals counted as lost no longer read as no route";
  StateFacts captive = usable;
  captive.captive = true;
  EXPECT_EQ(word(captive), "captive");
  // The open kind is set directly, without stepping the legs through samples. Captive still comes
  // before the local outage; without it the same facts read local-down.
  legs.local.event.open_kind = EventKind::outage;
  EXPECT_EQ(word(captive), "captive");
  EXPECT_EQ(word(usable), "local-down");
  // Neither call has a route, and the outage is still open in both. Associated Wi-Fi makes it
  // local-down; without it the word is no-route, whatever the leg says.
  EXPECT_EQ(word({.wifi_associated = true}), "local-down");
  EXPECT_EQ(word({}), "no-route");
}

}  // namespace
}  // namespace tolvaran::agent
