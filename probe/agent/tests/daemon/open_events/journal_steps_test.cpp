// The daemon's journal steps on fake dependencies: the no-route event and its withdrawal on a
// pause, the last VPN interval kept for the minute rows, and the end of watching after a gap.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

class JournalStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = std::make_shared<testing::RecordingSpawner>();
    fakes.machine->route = eth();
    fakes.machine->followed = RouteSeen{true, eth()};
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  }
  std::vector<store::Event> events_of(std::string_view kind) {
    auto got = peer(d).store().events(100, 1e6, now + 1000);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<store::Event> no_route_events() { return events_of("no-route"); }
  // Two follower snapshots in a row with every internet target leaving by `egress` (none: the
  // route's own link), so the VPN state they show is adopted at the second.
  void egress_twice(std::optional<vpn::Egress> egress) {
    for (int i = 0; i < 2; ++i) {
      FollowedEgress f;
      f.generation = ++generation;
      f.gateway = vpn::Egress{"eth0", 2, std::nullopt, std::nullopt};
      for (const auto& t : fakes.machine->targets) f.targets.push_back(TargetEgress{t.name, t.address, egress});
      fakes.machine->egress = f;
      d->tick(now);
      now += 0.5;
    }
  }
  // One minute row written at `now` with a router sample in it; the row stored last.
  MinuteRow minute_row_now() {
    peer(d).tick_schedule().restart(&Cadences::minute, now - 60.0);
    peer(d).probe_set().router_series()->add(Sample{2.0, now - 10.0, false});  // settled: well before the minute's end
    peer(peer(d).clock_watch()).forget_previous();  // no awake time passes in these tests: a jump is no clock step
    d->tick(now);
    auto rows = peer(d).store().minutes_since(0);
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->back() : MinuteRow{};
  }
  void ticks_until(double until) {
    for (; now < until; now += 0.5) d->tick(now);
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  std::unique_ptr<Daemon> d;
  double now = 1'700'000'000.0;
  std::uint64_t generation = 0;
  const vpn::Egress tunnel{"wg0", 9, std::nullopt, vpn::TunnelType::wireguard};
};

TEST_F(JournalStepsTest, ARouteBackWithinFourSecondsOpensNoNoRouteEvent) {
  ticks_until(now + 1);
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  ticks_until(now + 3.5);
  fakes.machine->followed = RouteSeen{true, eth()};
  ticks_until(now + 2);
  EXPECT_TRUE(no_route_events().empty());
}

TEST_F(JournalStepsTest, ANoRouteEventOpenAcrossAPauseIsWithdrawnWithReasonZero) {
  ticks_until(now + 1);
  const double lost = now;
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  ticks_until(now + 5);
  auto ev = no_route_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ts, static_cast<std::int64_t>(lost));
  EXPECT_FALSE(ev[0].ended_ts);

  tray->pause_until(now + 600);
  d->tick(now);
  ev = no_route_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].ended_ts);
  EXPECT_EQ(ev[0].detail,
            "No network · this computer had no connection to a router · the agent stopped measuring while this was "
            "open, so when it ended is not known");
  EXPECT_FALSE(peer(d).open_events().no_route_open());
}

TEST_F(JournalStepsTest, AVpnThatWentAwayIsInTheMinuteRowsUntilAGapForgetsIt) {
  ticks_until(now + 1);
  egress_twice(tunnel);
  const double began = now - 0.5;
  ASSERT_TRUE(peer(d).route_follow().sighting());
  ASSERT_EQ(events_of("vpn").size(), 1u);
  EXPECT_FALSE(events_of("vpn")[0].ended_ts);

  ticks_until(now + 20);
  egress_twice(std::nullopt);
  const double ended = now - 0.5;
  ASSERT_FALSE(peer(d).route_follow().sighting());
  ASSERT_TRUE(peer(peer(d).minute_rows()).last_vpn_interval());
  EXPECT_EQ(peer(peer(d).minute_rows()).last_vpn_interval()->vpn.iface, "wg0");
  EXPECT_EQ(peer(peer(d).minute_rows()).last_vpn_interval()->vpn.since, static_cast<std::int64_t>(began));
  EXPECT_EQ(peer(peer(d).minute_rows()).last_vpn_interval()->start, began);
  EXPECT_EQ(peer(peer(d).minute_rows()).last_vpn_interval()->end, ended);
  const auto vpn = events_of("vpn");
  ASSERT_EQ(vpn.size(), 1u);
  EXPECT_EQ(vpn[0].ended_ts, static_cast<std::int64_t>(ended));

  // The tunnel is gone, yet the minute that measured through it still names it.
  now += 10;
  const MinuteRow after = minute_row_now();
  ASSERT_TRUE(after.vpn);
  EXPECT_EQ(after.vpn->iface, "wg0");

  // A gap in watching: nothing seen before it is claimed for the minute after it.
  d->end_watching(now, now + 60);
  EXPECT_FALSE(peer(peer(d).minute_rows()).last_vpn_interval());
  now += 60;
  EXPECT_FALSE(minute_row_now().vpn);
}

TEST_F(JournalStepsTest, EndingWatchingClosesTheOpenEventsAtTheGapsStartAndResumesAtItsEnd) {
  ticks_until(now + 1);
  egress_twice(tunnel);
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  const double lost = now;
  ticks_until(now + 5);
  ASSERT_EQ(no_route_events().size(), 1u);
  ASSERT_EQ(events_of("vpn").size(), 1u);

  const double from = now + 0.25;
  const double to = now + 300;
  d->end_watching(from, to);
  EXPECT_EQ(peer(d).away_periods().watching_since(), to);
  EXPECT_FALSE(peer(d).open_events().vpn());
  EXPECT_FALSE(peer(d).open_events().no_route_open());
  EXPECT_FALSE(peer(d).route_follow().lost_since());
  EXPECT_FALSE(peer(peer(d).minute_rows()).last_vpn_interval())
      << "closing the VPN event remembers it, the gap forgets it";

  const auto vpn = events_of("vpn");
  ASSERT_EQ(vpn.size(), 1u);
  EXPECT_EQ(vpn[0].ended_ts, static_cast<std::int64_t>(from));
  const auto no_route = no_route_events();
  ASSERT_EQ(no_route.size(), 1u);
  EXPECT_EQ(no_route[0].ts, static_cast<std::int64_t>(lost));
  EXPECT_EQ(no_route[0].ended_ts, static_cast<std::int64_t>(from));
  EXPECT_EQ(no_route[0].detail,
            "No network · this computer had no connection to a router · the agent stopped measuring while this was "
            "open, so when it ended is not known");

  // The route comes back and goes again before watching resumes: no event is dated inside the gap.
  fakes.machine->followed = RouteSeen{true, eth()};
  d->tick(now);
  fakes.machine->followed = RouteSeen{true, std::nullopt};
  ticks_until(now + 10);
  EXPECT_EQ(no_route_events().size(), 1u);
  now = to + 1;
  peer(peer(d).clock_watch()).forget_previous();
  d->tick(now);
  auto reopened = no_route_events();
  ASSERT_EQ(reopened.size(), 2u);
  std::ranges::sort(reopened, {}, &store::Event::ts);
  EXPECT_EQ(reopened[1].ts, static_cast<std::int64_t>(to));
}

TEST_F(JournalStepsTest, AVpnStillSightedAfterAPauseIsJournalledAgainOnResume) {
  ticks_until(now + 1);
  egress_twice(tunnel);
  tray->pause_until(now + 600);
  ticks_until(now + 31);
  const double resumed = now;
  tray->pause_until(now - 1);
  d->tick(now);
  auto vpn = events_of("vpn");
  ASSERT_EQ(vpn.size(), 2u);
  std::ranges::sort(vpn, {}, &store::Event::ts);
  EXPECT_TRUE(vpn[0].ended_ts);
  EXPECT_EQ(vpn[1].ts, static_cast<std::int64_t>(resumed));
  EXPECT_FALSE(vpn[1].ended_ts);
}

}  // namespace
// A gateway in a phone hotspot's range is journalled with the hotspot's label in the sentence.
TEST_F(JournalStepsTest, AHotspotIsJournalledUnderItsLabel) {
  const platform::Route hotspot{"en0", "en0", 3, platform::IfaceKind::wifi, platform::IpAddr::v4(172, 20, 10, 1)};
  fakes.machine->route = hotspot;
  fakes.machine->followed = RouteSeen{true, hotspot};
  ticks_until(now + 10.0);
  const auto tether = events_of("tether");
  ASSERT_EQ(tether.size(), 1u);
  EXPECT_EQ(tether[0].detail, "Measured through a hotspot (iPhone)");
  EXPECT_EQ(tether[0].leg, "local");
  EXPECT_EQ(tether[0].severity, "info");
}

}  // namespace tolvaran::agent
