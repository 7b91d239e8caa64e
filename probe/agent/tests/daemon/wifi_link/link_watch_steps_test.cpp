// The Wi-Fi link watch inside the daemon's tick on fake dependencies: its pace and the current
// link it keeps, the speed check after a band change, the route change, and the
// "network-change" event of a newly adopted network.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

platform::IpAddr ip(std::string_view text) { return platform::IpAddr::parse(text).value(); }

platform::Route wifi(std::string_view gateway = "192.168.1.1") {
  return platform::Route{"wlan0", "wlan0", 3, platform::IfaceKind::wifi, ip(gateway)};
}
platform::Route eth(std::string_view gateway = "192.168.1.1") {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, ip(gateway)};
}

// The fields besides signal and frequency are fixed, so two calls with the same arguments compare
// equal. The tests rely on this when they hold the kept reading against a fresh one.
platform::WifiReading reading(std::int32_t rssi, std::uint32_t mhz) {
  platform::WifiReading r;
  r.rssi_dbm = rssi;
  r.band_mhz = mhz;
  r.tx_rate_mbps = 866.0;
  r.ap_changes = 0;
  r.source = "nl80211";
  return r;
}

// Each test moves `now` itself and hands it to the tick, so no real time passes. A test changes
// the fake machine first, then ticks, then looks at the daemon's parts through the peer or at the
// stored events.
class LinkWatchStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.spawner = std::make_shared<testing::RecordingSpawner>();
    on(wifi());
    fakes.machine->mac = "aa:bb:cc:00:00:01";
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray::TrayShared::make());
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    peer(d).tick_schedule().restart(&Cadences::minute, now);  // no minute step in these ticks
    // Builds the probes before the first tick, so a test finds a router probe and a starting
    // network on the Wi-Fi route set above.
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  }
  // Sets both the route the machine gives when asked and the one reported as followed. They have
  // to change together, or the daemon would get two different answers within one tick.
  void on(const platform::Route& r) {
    fakes.machine->route = r;
    fakes.machine->followed = RouteSeen{true, r};
  }
  // Ticks every half second and leaves `now` at the first moment not yet ticked: 3.0 s gives six
  // ticks, at +0 to +2.5, and ends at +3.0. A direct `d->tick(now)` afterwards therefore never
  // repeats a time. Steps of 0.5 are exact in a double of this size, so the count does not drift.
  void ticks_for(double seconds) {
    for (const double until = now + seconds; now < until; now += 0.5) d->tick(now);
  }
  // A failed read of the store fails the test but still returns an empty list, so the caller goes
  // on to its own checks.
  std::vector<store::Event> events_of(std::string_view kind) {
    auto got = peer(d).store().events(100, 1e6, now + 1000);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  TempDir dir;
  testing::FakeDeps fakes{1'700'000'000.0};
  std::unique_ptr<Daemon> d;
  double now = 1'700'000'000.0;
};

TEST_F(LinkWatchStepsTest, TheTickReadsTheLinkOnceASecondAndKeepsItForTheOtherSteps) {
  fakes.machine->wifi = reading(-61, 5180);
  ticks_for(3.0);
  EXPECT_EQ(fakes.machine->wifi_asks, 3) << "six ticks, one reading a second";
  EXPECT_EQ(peer(d).wifi_link().reading(), reading(-61, 5180));
  EXPECT_TRUE(peer(d).wifi_associated());
  EXPECT_EQ(peer(d).link_record().rssi_dbm, -61);
  EXPECT_EQ(peer(d).wifi_link().signal_history().size(), 3u);
  // The link settles from its first reading, at the first of the six ticks, and later readings of
  // the same link do not move that time.
  EXPECT_EQ(peer(peer(d).wifi_link()).watch().settled_since, now - 3.0);
  EXPECT_FALSE(peer(peer(d).wifi_link()).watch().rate_drop_in_progress());

  fakes.machine->wifi.reset();
  // Readings fall due at +3, +4, +5, +6 and +7 s, which is exactly the five misses needed.
  ticks_for(5.0);
  EXPECT_FALSE(peer(d).wifi_link().reading()) << "five misses: the link is gone";
  EXPECT_FALSE(peer(d).wifi_associated());
  EXPECT_EQ(events_of("disassociate").size(), 1u);
}

TEST_F(LinkWatchStepsTest, RefusedSendsCountAsLostOnlyWhileTheWiFiIsAssociated) {
  fakes.machine->wifi = reading(-61, 5180);
  ticks_for(1.0);
  const probe::ProbeError unreachable = probe::ProbeError::os(ENETUNREACH);
  // Reports one refused send at `at` on the router probe and on each internet and edge slot that
  // has a probe; slots without a handle are passed over.
  auto refuse_all = [&](double at) {
    std::vector<const probe::ProbeHandle*> handles{&*peer(d).probe_set().router_probe()};
    for (const auto* slots : {&peer(d).probe_set().internet_slots(), &peer(d).probe_set().edge_slots()}) {
      for (const InstrumentSlot& slot : *slots) {
        if (slot.handle) handles.push_back(&*slot.handle);
      }
    }
    for (const auto* h : handles) (void)h->control().refused(unreachable, at);
  };
  // Has to hold before the first `refuse_all`, which dereferences the router probe unchecked.
  ASSERT_TRUE(peer(d).probe_set().router_probe());
  refuse_all(now - 1.0);
  refuse_all(now - 0.5);
  ASSERT_TRUE(all_sends_refused(peer(d).probe_set()));
  d->tick(now);
  EXPECT_TRUE(peer(peer(d).path_watch()).refusals_as_lost());
  EXPECT_TRUE(peer(d).probe_set().router_probe()->control().refusals_count_as_lost());
  now += 0.5;

  // Five misses a second apart, then one more tick for the refusals to follow.
  fakes.machine->wifi.reset();
  // Counted from the start, the last good reading is at 1.0 s and this run ticks from 1.5 to 6.5
  // s. The misses come at 2, 3, 4, 5 and 6 s, and the tick at 6.5 s is the one in which the
  // refusals follow.
  ticks_for(5.5);
  EXPECT_FALSE(peer(d).wifi_associated());
  EXPECT_FALSE(peer(peer(d).path_watch()).refusals_as_lost()) << "refusals with the Wi-Fi gone are refusals";
}

TEST_F(LinkWatchStepsTest, ABandChangeMakesASpeedCheckDue90sLaterWhenTheLastIsOldEnough) {
  struct Case {
    double last_attempt_ago;
    bool due;
  };
  // The bound is inclusive: an attempt exactly 900 s ago allows a new check, one 899 s ago does
  // not.
  for (const Case c : {Case{900.0, true}, Case{899.0, false}}) {
    SCOPED_TRACE(c.last_attempt_ago);
    fakes.machine->wifi = reading(-61, 2437);
    // In the second case these ticks are a band change of their own, from 5180 back to 2437. That
    // is why the last attempt is set and the due time noted only after them.
    ticks_for(1.0);
    peer(d).speed_checks().restore(now - c.last_attempt_ago);
    const std::optional<double> due_before = peer(peer(d).speed_checks()).due();
    log::Capture log;
    fakes.machine->wifi = reading(-61, 5180);
    d->tick(now);
    // Holds in both cases: a change that came too soon after the last attempt is dropped, not kept
    // until the attempt is old enough.
    EXPECT_FALSE(peer(peer(d).wifi_link()).watch().band_changed_at) << "taken after every pass";
    if (c.due) {
      EXPECT_EQ(peer(peer(d).speed_checks()).due(), now + 90.0);
      EXPECT_TRUE(log.sink().contains("band changed: checking again", "tolvaran_agent::daemon"));
    } else {
      EXPECT_EQ(peer(peer(d).speed_checks()).due(), due_before);
    }
    // A full second on, so that the first tick of the next case is due a reading.
    now += 1.0;
  }
}

TEST_F(LinkWatchStepsTest, MovingToTheCableWhileDisassociatedEndsTheEventAsNotWatched) {
  fakes.machine->wifi = reading(-61, 5180);
  ticks_for(1.0);
  fakes.machine->wifi.reset();
  ticks_for(5.0);
  ASSERT_EQ(events_of("disassociate").size(), 1u);

  // The gateway address is the same as on the Wi-Fi, so the move has to be noticed without a
  // change of that address.
  on(eth("192.168.1.1"));
  fakes.machine->mac = "aa:bb:cc:00:00:09";
  d->tick(now);
  const auto gone = events_of("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ended_ts, static_cast<std::int64_t>(now));
  EXPECT_EQ(gone[0].detail, "Disconnected · the agent stopped watching before it came back, so how long is not known");
  EXPECT_FALSE(peer(d).wifi_link().reading());
  const auto change = events_of("network-change");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].detail, "Moved from Wi-Fi to the cable");
  EXPECT_EQ(change[0].severity, "ok");
  EXPECT_EQ(change[0].leg, "local");
  EXPECT_EQ(change[0].ended_ts, change[0].ts);
}

TEST_F(LinkWatchStepsTest, ANewWiFiNetworkEndsTheDisassociationWithItsLength) {
  fakes.machine->wifi = reading(-61, 5180);
  ticks_for(1.0);
  // The reading was taken on the first of the two ticks, one second before `now`.
  const double last_seen = now - 1.0;
  fakes.machine->wifi.reset();
  ticks_for(9.0);
  ASSERT_EQ(events_of("disassociate").size(), 1u);

  // The machine still gives no Wi-Fi reading, so it is the new route that ends the event. The
  // length runs from the last good reading, 10 s back; from the first miss it would be 9 s.
  on(wifi("10.0.0.1"));
  d->tick(now);
  const auto gone = events_of("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(now - last_seen, 10.0);
  EXPECT_EQ(gone[0].detail, "Disconnected · 10 s");
  EXPECT_EQ(events_of("network-change")[0].detail, "Joined a different network");
}

TEST_F(LinkWatchStepsTest, ATetheredNetworkIsNamedSo) {
  on(eth());
  // The fixture built the probes on Wi-Fi. Building them again on the cable makes that the
  // starting network, so the later move is the single change recorded.
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  d->tick(now);
  now += 0.5;
  on(wifi("172.20.10.1"));
  fakes.machine->mac = "aa:bb:cc:00:00:07";
  log::Capture log;
  d->tick(now);
  const auto change = events_of("network-change");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].detail, "Moved from the cable to Wi-Fi · tethered");
  EXPECT_TRUE(log.sink().contains("link event: network-change: Moved from the cable to Wi-Fi · tethered",
                                  "tolvaran_agent::daemon"));
}

}  // namespace
}  // namespace tolvaran::agent
