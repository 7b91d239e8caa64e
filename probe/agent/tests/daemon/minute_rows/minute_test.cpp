// Own traffic on its own, and the minute step of a daemon on fake dependencies.
#include <gtest/gtest.h>

#include <cmath>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "support/daemon_test_peer.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/own_traffic/own_traffic_watch.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/testing/scripted_echo.hpp"

namespace tolvaran::agent {
namespace {

using test_support::TempDir;

platform::Counters bytes(std::uint64_t rx, std::uint64_t tx = 0) { return {rx, tx, rx / 1000, tx / 1000}; }

TEST(OwnTraffic, ReadingsTwoSecondsApartGiveOwnRatesButNoLinkRate) {
  OwnTrafficWatch w;
  w.sample(bytes(0), 100.0, false, 125000.0);
  w.sample(bytes(20000, 4000), 102.0, false, 125000.0);
  EXPECT_EQ(w.rates.rx_bps, 10000.0);
  EXPECT_EQ(w.rates.tx_bps, 2000.0);
  EXPECT_FALSE(w.link_rate);
  w.sample(bytes(1'500'000, 4000), 112.0, false, 125000.0);
  ASSERT_TRUE(w.link_rate);
  EXPECT_DOUBLE_EQ(w.link_rate->first, 1.0);  // 1.5 MB × 8 over 12 s
}

TEST(OwnTraffic, NoLinkRateWhileASpeedCheckRuns) {
  OwnTrafficWatch w;
  w.sample(bytes(0), 100.0, false, 125000.0);
  w.sample(bytes(1'500'000), 112.0, true, 125000.0);
  EXPECT_FALSE(w.link_rate);
  EXPECT_TRUE(w.link_window.empty());
}

TEST(OwnTraffic, TheLoadFloorRaisesAndOneByteBelowLowers) {
  struct Case {
    std::uint64_t per_second;
    bool loaded;
  };
  for (const Case c : {Case{125000, true}, Case{124999, false}}) {
    OwnTrafficWatch w;
    w.sample(bytes(0), 100.0, false, 125000.0);
    w.sample(bytes(c.per_second * 2), 102.0, false, 125000.0);
    EXPECT_EQ(w.loaded, c.loaded) << c.per_second;
    EXPECT_EQ(w.busy_since, c.loaded ? 102.0 : 0.0);
  }
}

TEST(OwnTraffic, ACounterGoingBackRestartsBothWindows) {
  OwnTrafficWatch w;
  w.sample(bytes(50000), 100.0, false, 125000.0);
  w.sample(bytes(60000), 102.0, false, 125000.0);
  w.sample(bytes(10), 104.0, false, 125000.0);
  EXPECT_EQ(w.rates, OwnRates{});
  EXPECT_EQ(w.own.size(), 1u);
  EXPECT_EQ(w.link_window.size(), 1u);
}

platform::Route eth() {
  return platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
}

class MinuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    fakes.machine->route = eth();
    fakes.machine->followed = RouteSeen{true, eth()};
    fakes.machine->mac = "00:11:22:33:44:55";
    auto made = Daemon::restore(config::AgentConfig{}, StateDir(dir.path()), std::make_shared<std::atomic<bool>>(true),
                                fakes.deps(), tray);
    ASSERT_TRUE(made) << made.error();
    d = std::move(*made);
    peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
    peer(d).tick_schedule().restart(&Cadences::minute, start);
  }
  // Ticks every half second up to `until`, the router answering each tick when `router` is set.
  void run_until(double until, bool router = true) {
    for (; now < until; now += 0.5) {
      if (router) peer(d).probe_set().router_series()->add(Sample{2.0, now, false});
      d->tick(now);
    }
  }
  std::vector<MinuteRow> rows() {
    auto got = peer(d).store().minutes_since(0);
    EXPECT_TRUE(got);
    return got ? *got : std::vector<MinuteRow>{};
  }

  TempDir dir;
  double start = 1'700'000'010.0;
  double now = start;
  testing::FakeDeps fakes{start};
  std::shared_ptr<tray::TrayShared> tray = tray::TrayShared::make();
  std::unique_ptr<Daemon> d;
};

TEST_F(MinuteTest, ARouterOnlyMinuteIsStoredAndQueued) {
  run_until(start + 60.5);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ts, minute::minute_start(start + 60));
  EXPECT_GT(stored[0].local.count, 0u);
  auto queued = peer(d).store().queue_len();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 1);
}

// The paired probe writes the far leg of its answered pairs into one series and the pairs whose
// router echo was lost into the other; the minute counts them apart.
TEST_F(MinuteTest, APairedMinuteCountsAnsweredPairsAndRouterLostPairsApart) {
  // A spawner whose probes start, so the paired probe runs; the test writes its series.
  peer(d).deps().spawner = std::make_shared<testing::RecordingSpawner>();
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  ASSERT_TRUE(peer(d).probe_set().paired_probe());
  for (int i = 0; i < 40; ++i) peer(d).probe_set().pair_series()->add(Sample{8.0, start + 1.0 + i, false});
  for (int i = 0; i < 4; ++i) {
    peer(d).probe_set().router_lost_series()->add(Sample{std::nullopt, start + 1.5 + i, false});
  }
  run_until(start + 60.5);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].pairs);
  EXPECT_EQ(stored[0].pairs->count, 44u);
  EXPECT_EQ(stored[0].pairs->router_lost, 4u);
  EXPECT_EQ(stored[0].pairs->anchor_lost, 4u);
  ASSERT_TRUE(stored[0].wan);
  EXPECT_EQ(stored[0].wan->count, 40u) << "the far leg comes from the answered pairs";
}

TEST_F(MinuteTest, AMinuteWithoutSamplesStoresNothingButMovesOn) {
  run_until(start + 60.5, false);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(peer(peer(d).tick_schedule()).cadences().minute, start + 60.0);
}

TEST_F(MinuteTest, APausedMinuteAdvancesTheMinuteTimeAndStoresNothing) {
  tray->pause_until(start + 3600.0);
  run_until(start + 60.5);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(peer(peer(d).tick_schedule()).cadences().minute, start + 60.0);
}

TEST_F(MinuteTest, TenMinutesGiveTenRowsTheFirstAMinuteAfterTheStart) {
  run_until(start + 600.5);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.front().ts, minute::minute_start(start + 60));
}

TEST_F(MinuteTest, AVpnThatEndedSixtySecondsAgoIsInTheRowSixtyOneIsNot) {
  for (const double ago : {60.0, 61.0}) {
    wire::Vpn vpn;
    vpn.iface = "wg0";
    peer(d).minute_rows().vpn_ended(VpnInterval{vpn, now - ago - 300.0, now - ago});
    peer(d).tick_schedule().restart(&Cadences::minute, now - 60.0);
    peer(d).probe_set().router_series()->add(Sample{2.0, now - 10.0, false});  // settled: well before the minute's end
    peer(peer(d).clock_watch()).forget_previous();  // no awake time passes in this test: the jump is no clock step
    d->tick(now);
    const auto stored = rows();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().vpn.has_value(), ago == 60.0) << ago;
    now += 60.0;
  }
}

// The router's echo loop on the daemon's own fake clock, over a scripted network that answers
// every echo but those sent in the last 2 s before each minute step. Those are known lost only
// when they expire (2.25 s after their send at 0.5 s), after the step; each must still be counted,
// and in one row only.
TEST_F(MinuteTest, EchoesLostInTheLastSecondsBeforeEachStepAreEachCountedInExactlyOneRow) {
  using namespace std::chrono_literals;
  clock::ManualSource& clocks = *fakes.clock;
  clocks.jump_on_wait(true);
  ::tolvaran::testing::EchoScript net(clocks);
  const platform::IpAddr router = *eth().gateway;
  const probe::ProbeControl control =
      probe::ProbeControl::make(peer(d).probe_set().router_series(), peer(d).probe_set().load_phase(), 0.5, clocks);
  constexpr long per_minute = 120;  // sends at 0.5 s
  constexpr long minutes = 4;       // the fourth row takes the third minute's last losses
  long lost_sent = 0;
  long sent = 0;
  net.on_send = [&](const ::tolvaran::testing::EchoSent& s) -> std::expected<void, probe::ProbeError> {
    // The script's clock is the daemon's: the send's ideal time, free of rounding in the wall.
    const long n = std::lround((s.wall - start) / 0.5);
    const bool last_two_seconds = n > 0 && n % per_minute >= per_minute - 4;
    if (last_two_seconds) {
      if (n < per_minute * (minutes - 1)) ++lost_sent;
    } else {
      net.deliver(s.at + 10ms, ::tolvaran::testing::EchoScript::reply(s, router));
    }
    ++sent;
    d->tick(start + 0.5 * static_cast<double>(n));
    if (n == per_minute * minutes) control.stop();
    return {};
  };
  ASSERT_TRUE(probe::icmp_unix::run(router, std::nullopt, control, net.opener()));

  const auto stored = rows();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(minutes));
  long lost = 0;
  long counted = 0;
  for (const MinuteRow& row : stored) {
    ASSERT_TRUE(row.local.loss);
    lost += std::lround(*row.local.loss * static_cast<double>(row.local.count));
    counted += static_cast<long>(row.local.count);
  }
  EXPECT_EQ(lost_sent, 12);
  EXPECT_EQ(lost, lost_sent) << "every echo lost in the first three minutes, each once";
  EXPECT_GE(counted, per_minute * (minutes - 1));
  EXPECT_LT(counted, sent);
}

TEST_F(MinuteTest, CounterReadingsFeedTheMinutesTraffic) {
  for (std::uint64_t i = 0; now < start + 60.5; now += 0.5, ++i) {
    fakes.machine->counter_reading = bytes(i * 1000, i * 100);
    peer(d).probe_set().router_series()->add(Sample{2.0, now, false});
    d->tick(now);
  }
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].traffic);
  EXPECT_DOUBLE_EQ(stored[0].traffic->rx_mean_bps, 2000.0);
  EXPECT_TRUE(stored[0].rx_bps);
}

// On Wi-Fi each minute's link carries the receive rate and, from the second minute on, the
// frame percentages of the station counters against the previous minute's; without a station
// answer they stay absent, and the counters kept before it serve the minute after.
TEST_F(MinuteTest, StationCountersGiveTheNextMinutesFramePercentages) {
  const platform::Route wlan{"wlan0", "wlan0", 3, platform::IfaceKind::wifi, platform::IpAddr::v4(192, 168, 1, 1)};
  fakes.machine->route = wlan;
  fakes.machine->followed = RouteSeen{true, wlan};
  peer(d).probe_set().rebuild(*peer(d).probe_view(), RouteAsk::now());
  platform::WifiReading reading;
  reading.rssi_dbm = -52;
  reading.tx_rate_mbps = 866.7;
  reading.rx_rate_mbps = 585.0;
  reading.source = "nl80211";
  fakes.machine->wifi = reading;
  auto counted = [](std::uint64_t frames, std::uint64_t retries, std::uint64_t failed) {
    platform::StationReading r;
    r.counters = platform::StationCounters{retries, failed, frames};
    return r;
  };
  const std::optional<platform::StationReading> minutes[] = {counted(1000, 10, 2), counted(2000, 60, 7), std::nullopt,
                                                            counted(3000, 70, 7)};
  for (std::size_t k = 0; k < std::size(minutes); ++k) {
    fakes.machine->station_answer = minutes[k];
    run_until(start + 60.0 * static_cast<double>(k + 1) + 0.5);
  }
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  const struct {
    std::optional<double> retry, failed;
  } want[] = {{}, {5.0, 0.5}, {}, {1.0, 0.0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i].link.retry_pct, want[i].retry) << "minute " << i;
    EXPECT_EQ(stored[i].link.ack_failure_pct, want[i].failed) << "minute " << i;
  }
  EXPECT_EQ(stored[0].link.rx_rate_mbps, 585u);
  EXPECT_EQ(stored[0].link.tx_rate_mbps, 867u);
}

}  // namespace
}  // namespace tolvaran::agent
