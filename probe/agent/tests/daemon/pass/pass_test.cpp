// The two-second pass of a daemon on fake dependencies: what it publishes to the tray and what it
// writes to live.json.
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/tray/verdict.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

// Runs a real Daemon on fake dependencies, one tick() at a time with the time passed in, and
// compares what the two-second pass leaves in live.json and in the tray's snapshot. start() sets
// the fake machine's route, restores the daemon and builds its probe set; a test then puts samples
// straight into the series or sets counter readings, ticks, and reads the result. Samples,
// refusals and stored speed checks have to be in place before the tick that is to show them. eth()
// is the wired route used wherever a test has a default route.
platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

class PassTest : public ::testing::Test {
 protected:
  // The route is set on the fake machine before restore(), as the current route and as the
  // followed one, so the daemon does not see the two disagree. The rebuild at the end fills the
  // probe set from that route before the first tick. A test that refuses the router's sends passes
  // `probes` as true, since it needs the handle router_probe() gives.
  void start(std::optional<platform::Route> route, bool probes) {
    ASSERT_TRUE(crypto::init());
    if (probes) fakes.spawner = std::make_shared<testing::RecordingSpawner>();
    fakes.machine->route = route;
    fakes.machine->followed = RouteSeen{true, route};
    fakes.machine->mac = "00:11:22:33:44:55";
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir->path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  }
  // Every seated internet slot gets one sample at `at`.
  void internet(std::optional<double> rtt, double at) {
    // Feeding no slot at all would leave a test judging an empty series, so an empty bench fails
    // here. A sample without an rtt is a lost one.
    const auto seated = peer(d).probe_set().bench().active_keys();
    ASSERT_FALSE(seated.empty());
    for (const InstrumentSlot& slot : peer(d).probe_set().internet_slots()) {
      if (std::ranges::find(seated, slot.key()) != seated.end()) slot.series->add(Sample{rtt, at, false});
    }
  }
  // The raw bytes, for checks that pin spelled-out nulls and the order of neighbouring keys, which
  // the parsed LiveFile does not show.
  std::string text() {
    std::ifstream in(dir->path() / "live.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A file that does not parse fails the test but still yields a default LiveFile, so the checks
  // after it run on empty values.
  live::LiveFile written() {
    auto file = live::LiveFile::read(text());
    EXPECT_TRUE(file) << (file ? "" : file.error().text());
    return file ? *file : live::LiveFile{};
  }

  // Held by pointer so a test can swap in an empty directory between cases.
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  double now = 1'700'000'010.0;
  // `now` has to be declared first: members are initialised in order of declaration and this one
  // reads it.
  testing::FakeDeps fakes{now};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  // Declared last, so it is destroyed first, while the directory, fakes and tray it was made from
  // still exist.
  std::unique_ptr<Daemon> d;
};

TEST_F(PassTest, NoDefaultRouteWritesNoRouteAndNoEdge) {
  start(std::nullopt, false);
  d->tick(now);
  const std::string raw = text();
  EXPECT_NE(raw.find(R"("state":"no-route","route":null,)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("edge":null,)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("edge_legs":null,)"), std::string::npos) << raw;
  const live::LiveFile file = written();
  EXPECT_FALSE(file.tray.index);
  EXPECT_EQ(tray->snapshot().state, StateWord::no_route);
  EXPECT_EQ(file.tray.verdict, tray::verdict::short_sentence(tray->snapshot()));
  // Offline there is no router to measure: it is not a router left unmeasured behind a tunnel.
  EXPECT_EQ(raw.find("router_unprobed"), std::string::npos) << raw;
  EXPECT_FALSE(tray->snapshot().router_unprobed);
  for (const std::string& line : file.tray.lines) EXPECT_EQ(line.find("not measured"), std::string::npos) << line;
}

TEST_F(PassTest, ARouterWhoseAddressGoesIntoTheTunnelIsWrittenAsNotMeasured) {
  start(eth(), true);
  // start() had built a router probe; the new setting takes effect at the rebuild, which leaves
  // the set without one.
  peer(d).probe_set().set_router_route(true, false);
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  ASSERT_FALSE(peer(d).probe_set().router_probe());
  d->tick(now);
  EXPECT_NE(text().find(R"("router_unprobed":true)"), std::string::npos) << text();
  EXPECT_TRUE(written().tray.router_unprobed);
  EXPECT_TRUE(tray->snapshot().router_unprobed);
}

TEST_F(PassTest, InternetSamplesAllLostGiveTheAllLostLag) {
  start(eth(), false);
  // Ten lost samples, one a second from now - 10 to now - 1. The lag is then a fixed 1500, not an
  // empty value, so a line that loses everything still has a figure.
  for (double t = now - 10; t < now; t += 1) internet(std::nullopt, t);
  d->tick(now);
  const live::LiveFile file = written();
  EXPECT_GT(file.internet.count, 0u);
  EXPECT_EQ(file.lag, 1500.0);
  EXPECT_EQ(file.route->iface, "eth0");
  EXPECT_EQ(file.state, peer(d).leg_state_word());
}

TEST_F(PassTest, TheFileIsWrittenEveryTwoSecondsWithRatesFromTheSecondCounterReading) {
  start(eth(), false);
  // The first reading has nothing to be compared with, so its rates are null.
  fakes.machine->counter_reading = platform::Counters{1000, 500, 10, 5};
  d->tick(now);
  EXPECT_EQ(written().t, now);
  EXPECT_NE(text().find(R"("rates":[null,null],"packet_rates":[null,null],)"), std::string::npos) << text();
  fakes.machine->counter_reading = platform::Counters{3000, 1500, 30, 15};
  // 1.5 s after the last pass is too soon: the file keeps its old time.
  d->tick(now + 1.5);
  EXPECT_EQ(written().t, now);
  d->tick(now + 2.0);
  const live::LiveFile file = written();
  EXPECT_EQ(file.t, now + 2.0);
  // The difference is taken over the 2 s between the passes, not from the tick at 1.5 s: (3000 -
  // 1000) / 2 = 1000 and (1500 - 500) / 2 = 500.
  EXPECT_EQ(file.rates, (live::RatePair{1000.0, 500.0}));
}

TEST_F(PassTest, ARouterRefusedForPermissionAsksForPermissionAndGivesNoIndex) {
  start(eth(), true);
  ASSERT_TRUE(peer(d).probe_set().router_probe());
  const probe::ProbeError refusal{"sending ICMP is refused: allow it with net.ipv4.ping_group_range", EACCES,
                                  probe::ProbeError::Kind::permission};
  // The internet side answers throughout, so the missing index comes from the router's side.
  for (double t = now - 10; t < now; t += 0.5) internet(20.0, t);
  // A first refusal does not yet count as a block; the second, half a second later, does.
  // refused() tells the two apart by its return value, so both calls are needed, in this order.
  ASSERT_FALSE(peer(d).probe_set().router_probe()->control().refused(refusal, now - 5));
  ASSERT_TRUE(peer(d).probe_set().router_probe()->control().refused(refusal, now - 4.5));
  d->tick(now);
  const live::LiveFile file = written();
  EXPECT_FALSE(file.tray.index);
  EXPECT_EQ(file.tray.verdict_long, "Needs permission to see your router");
  EXPECT_EQ(file.tray.router_blocked, refusal.text);
  EXPECT_FALSE(file.tray.internet_blocked);
  EXPECT_EQ(tray->snapshot().router_blocked, refusal.text);
}

TEST_F(PassTest, AnotherRouterRefusalShowsOnlyWhileTheInternetRepliedSinceItBegan) {
  // The refusal begins at now - 5. A reply at now - 6 says nothing about the line since then, so
  // no router block is shown; a reply at now - 4 proves that the network works while the router's
  // sends are refused. The index is empty both times.
  struct Case {
    double reply_after;  // seconds after the refusal began
    bool shown;
  };
  for (const Case c : {Case{-1.0, false}, Case{1.0, true}}) {
    SCOPED_TRACE(c.reply_after);
    // The old daemon goes before a new one is restored on the same directory.
    d.reset();
    start(eth(), true);
    const double began = now - 5;
    const probe::ProbeError refusal{"the network is unreachable", ENETUNREACH, probe::ProbeError::Kind::other};
    peer(d).probe_set().router_probe()->control().refused(refusal, began);
    peer(d).probe_set().router_probe()->control().refused(refusal, began + 0.5);
    internet(20.0, began + c.reply_after);
    // Makes the two-second pass due on the next tick.
    peer(d).tick_schedule().restart(&Cadences::two_second, 0.0);
    d->tick(now);
    const live::LiveFile file = written();
    EXPECT_FALSE(file.tray.index);
    EXPECT_EQ(file.tray.router_blocked.has_value(), c.shown);
    if (c.shown) {
      EXPECT_EQ(file.tray.verdict_long, "Needs permission to see your router");
    }
  }
}

TEST_F(PassTest, AnsweringRouterAndInternetGiveAnIndexWithItsBand) {
  start(eth(), false);
  // Forty samples on each side over 20 s, which fit in the 30 s window the score is taken from.
  for (double t = now - 20; t < now; t += 0.5) {
    peer(d).probe_set().router_series()->add(Sample{2.0, t, false});
    internet(20.0, t);
  }
  d->tick(now);
  const live::LiveFile file = written();
  ASSERT_TRUE(file.lag);
  ASSERT_TRUE(file.responsiveness);
  EXPECT_EQ(*file.responsiveness, score::responsiveness(*file.lag));
  ASSERT_TRUE(file.scored_from);
  EXPECT_EQ(file.scored_from->window_s, 30.0);
  ASSERT_TRUE(file.tray.index);
  EXPECT_EQ(file.tray.band, score::band_of(static_cast<double>(*file.tray.index)));
  EXPECT_EQ(tray->snapshot().index, file.tray.index);
}

TEST_F(PassTest, OwnTrafficIsJudgedAgainstTheLineOfARecentSpeedCheck) {
  struct Case {
    std::optional<double> line_down;  // a speed check 1 h ago on this network
    double own_mbps;
    score::OwnLevel level;
  };
  using enum score::OwnLevel;
  // Without a speed check a fixed rate decides: 4.9 is quiet, 5.0 is busy, and even 500 stays
  // busy, as there is no line to take most of. With a line of 8.0 the share decides: 1.0 is 0.125
  // of it and busy, 5.5 is 0.6875 and still busy, 5.6 is 0.7 and most.
  const Case cases[] = {{std::nullopt, 4.9, quiet}, {std::nullopt, 5.0, busy}, {std::nullopt, 500.0, busy},
                        {8.0, 0.9, quiet},          {8.0, 1.0, busy},          {8.0, 5.5, busy},
                        {8.0, 5.6, most}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own_mbps);
    d.reset();
    // A new directory gives an empty history, so no case is judged against a check stored by an
    // earlier one.
    dir = std::make_unique<TempDir>();
    start(eth(), false);
    if (c.line_down) {
      TestRecord check;
      check.kind = wire::TestKind::content;
      check.ts = static_cast<std::int64_t>(now - 3600);
      check.down_mbps = c.line_down;
      check.ok = true;
      // Taken from the daemon's own network record, so the check counts as one made on this
      // network.
      check.network.fingerprint = peer(d).network_record()->fingerprint;
      ASSERT_TRUE(peer(d).store().put_test(check));
    }
    // Megabits to bytes: 5.6 Mbps is 700,000 bytes a second.
    const double bytes_per_s = c.own_mbps * 1e6 / 8.0;
    double t = now;
    // Feeds a growing byte counter over 28 ticks, 0.5 s apart, ending at now + 13.5. Passes come
    // every 2 s from `now`, the last at now + 12, so the schedule is restarted to get one at the
    // final reading.
    for (int i = 0; i <= 27; ++i, t += 0.5) {
      const auto rx = static_cast<std::uint64_t>(bytes_per_s * (t - now));
      fakes.machine->counter_reading = platform::Counters{rx, 0, rx / 1000, 0};
      if (i == 27) peer(d).tick_schedule().restart(&Cadences::two_second, 0.0);  // the pass judges the last reading
      d->tick(t);
    }
    const live::LiveFile file = written();
    ASSERT_TRUE(file.own_traffic);
    EXPECT_EQ(file.own_traffic->level, c.level);
    EXPECT_EQ(file.own_traffic->line_down_mbps, c.line_down);
    EXPECT_EQ(file.own_traffic->most_since.has_value(), c.level == most);
  }
}

TEST_F(PassTest, TheSpeedCheckContextCountsQuietAndAwakeSeconds) {
  start(eth(), false);
  // No counter has been read yet, so both figures are empty, not zero; the flag is passed through.
  EXPECT_EQ(peer(d).speed_check_context(now, true), (SpeedCheckContext{std::nullopt, std::nullopt, true}));
  fakes.machine->counter_reading = platform::Counters{0, 0, 0, 0};
  d->tick(now);
  // Both counts run from the one idle tick at `now`. They stop at 3600 though 7200.7 s have
  // passed, and they drop the fraction: 12.9 s gives 12.
  const auto later = peer(d).speed_check_context(now + 7200.7, false);
  EXPECT_EQ(later.quiet_s, 3600u);
  EXPECT_EQ(later.awake_s, 3600u);
  EXPECT_EQ(peer(d).speed_check_context(now + 12.9, false).awake_s, 12u);
}

TEST_F(PassTest, TwoCountedSpeedChecksJoinTheIndex) {
  start(eth(), false);
  // Two checks of this network, one and two hours old; the newer one gives last_ts and the tray's
  // time.
  for (const double ago : {3600.0, 7200.0}) {
    TestRecord check;
    check.kind = wire::TestKind::content;
    check.ts = static_cast<std::int64_t>(now - ago);
    check.down_mbps = 100.0;
    check.up_mbps = 20.0;
    check.ok = true;
    check.network.fingerprint = peer(d).network_record()->fingerprint;
    ASSERT_TRUE(peer(d).store().put_test(check));
  }
  for (double t = now - 20; t < now; t += 0.5) {
    peer(d).probe_set().router_series()->add(Sample{2.0, t, false});
    internet(20.0, t);
  }
  d->tick(now);
  const live::LiveFile file = written();
  EXPECT_EQ(file.content.samples, 2u);
  EXPECT_TRUE(file.content.scored);
  EXPECT_EQ(file.content.last_ts, static_cast<std::int64_t>(now - 3600));
  ASSERT_TRUE(file.content.score);
  // Recomputed from the file's own parts with the second input empty, so the speed score has to
  // have entered the written index.
  EXPECT_EQ(file.tray.index, score::index(file.responsiveness, std::nullopt, file.content.score));
  EXPECT_EQ(tray->snapshot().speed.tests, 2u);
  EXPECT_EQ(tray->snapshot().speed.at, now - 3600);
}

// The VPN section's last two members name the exit once a public address was read through the
// tunnel, and are null before.
TEST_F(PassTest, TheVpnSectionCarriesTheExitOnceOneWasReadThroughTheTunnel) {
  const platform::IpAddr content = platform::IpAddr::v4(192, 0, 2, 80);
  // The content target below uses the same address, so the resolved speed-test host and the
  // followed egress agree.
  fakes.machine->names[config::AgentConfig{}.speed_test_host] = {content};
  start(eth(), false);
  // Adopted 30 s before now: 1700000010 - 30 = 1699999980, the `since` in both golden texts.
  peer(d).route_follow().adopt(vpn::Sighting{"wg0", {"icmp-anchor", "tcp-anchor"}, 2, vpn::TunnelType::wireguard},
                          now - 30.0);
  // The speed-test host's traffic goes through the tunnel.
  FollowedEgress through;
  through.generation = 1;
  through.targets.push_back(TargetEgress{"content", content, vpn::Egress{"wg0", 9, std::nullopt, vpn::TunnelType::wireguard}});
  fakes.machine->egress = through;
  const struct {
    const char* name;
    std::optional<wire::PublicAddr> read;
    std::string golden;
  } cases[] = {
      {"no exit known", std::nullopt,
       R"("vpn":{"iface":"wg0","type":"wireguard","scope":"full","via":["icmp-anchor","tcp-anchor"],"probed":2,)"
       R"("since":1699999980,"country":null,"exit":null},)"},
      {"an exit read through the tunnel", wire::PublicAddr{"198.51.100.20", "DE", "FRA"},
       R"("vpn":{"iface":"wg0","type":"wireguard","scope":"full","via":["icmp-anchor","tcp-anchor"],"probed":2,)"
       R"("since":1699999980,"country":"DE","exit":"198.51.100.20"},)"},
  };
  // One daemon goes through both cases, so the one without an exit has to come before any address
  // is taken. Each golden text runs to the closing brace, which holds country and exit to be the
  // last members. The clock moves 2 s so that the next pass is due.
  for (const auto& c : cases) {
    if (c.read) peer(d).take_public_addr(*c.read, now);
    d->tick(now);
    EXPECT_NE(text().find(c.golden), std::string::npos) << c.name << "\n" << text();
    now += 2.0;
  }
}

TEST_F(PassTest, PausedStillWritesWithThePausedState) {
  start(eth(), false);
  // The pause reaches the daemon through the tray object they share. It lasts past the tick, so
  // the pass still writes the file but gives no index and no own-traffic level.
  tray->pause_until(now + 3600);
  internet(20.0, now - 1);
  d->tick(now);
  const live::LiveFile file = written();
  EXPECT_TRUE(file.paused);
  EXPECT_EQ(file.state, StateWord::paused);
  EXPECT_FALSE(file.tray.index);
  EXPECT_FALSE(file.own_traffic);
}

}  // namespace
}  // namespace tolvaran::agent
