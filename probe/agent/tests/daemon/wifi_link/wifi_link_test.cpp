// The Wi-Fi link watch on its own, over a scripted machine and a history in a temporary folder:
// when the link counts as settled for a speed check, the band change handed over once, and how a
// disassociation ends when the route moves to another network on Wi-Fi or off it.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/wifi_link/wifi_link.hpp"

namespace tolvaran::agent {
namespace {

constexpr double t0 = 1'700'000'000.0;

platform::Route on_wifi() {
  return platform::Route{"wlan0", "wlan0", 3, platform::IfaceKind::wifi, platform::IpAddr::v4(192, 168, 1, 1)};
}

platform::WifiReading link(std::uint32_t mhz) {
  platform::WifiReading r;
  r.rssi_dbm = -60;
  r.band_mhz = mhz;
  r.tx_rate_mbps = 866.0;
  r.ap_changes = 0;
  r.source = "nl80211";
  return r;
}

class WifiLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    db.emplace(std::move(*opened));
  }
  // A pass at `at` on a Wi-Fi route with the machine reading `reading` (none: no link).
  bool pass(std::optional<platform::WifiReading> reading, double at) {
    machine.wifi = std::move(reading);
    return part.pass(*db, machine, on_wifi(), 0.0, at);
  }
  std::vector<store::Event> events_of(std::string_view kind) {
    auto got = db->events(100, 1e6, t0 + 1000);
    EXPECT_TRUE(got);
    std::vector<store::Event> out;
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  test_support::TempDir dir;
  std::optional<store::Store> db;
  testing::FakeMachine machine;
  WifiLink part;
};

TEST_F(WifiLinkTest, TheLinkSettlesAMinuteAfterItsAssociationAndABandChangeIsHandedOverOnce) {
  EXPECT_TRUE(part.settled(t0, 60.0)) << "a link never seen has nothing to settle";
  ASSERT_TRUE(pass(link(2437), t0));
  EXPECT_FALSE(pass(link(2437), t0 + 0.5)) << "one reading a second";
  EXPECT_EQ(part.reading(), link(2437));
  EXPECT_TRUE(part.associated());
  EXPECT_FALSE(part.settled(t0 + 59.0, 60.0));
  EXPECT_TRUE(part.settled(t0 + 60.0, 60.0));
  EXPECT_FALSE(part.take_band_change());

  ASSERT_TRUE(pass(link(5180), t0 + 61.0));
  EXPECT_EQ(part.take_band_change(), t0 + 61.0);
  EXPECT_FALSE(part.take_band_change()) << "handed over once";
  EXPECT_EQ(part.signal_history().size(), 2u);

  part.reset(*db, t0 + 62.0);
  EXPECT_FALSE(part.reading());
  EXPECT_FALSE(part.associated());
  EXPECT_EQ(part.signal_history().size(), 2u) << "the signal readings stay for the chart";
}

// A disassociation open when the route moves: on Wi-Fi the link came back as the new network, so
// it ends with its length; off Wi-Fi nobody saw it come back.
TEST_F(WifiLinkTest, ANetworkChangeEndsAnOpenDisassociationByWhetherTheNewRouteIsOnWifi) {
  for (const bool still_on_wifi : {true, false}) {
    SCOPED_TRACE(fmt::format("the new route on Wi-Fi: {}", still_on_wifi));
    part.reset(*db, t0);
    const double start = t0 + (still_on_wifi ? 0.0 : 100.0);
    ASSERT_TRUE(pass(link(5180), start));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(pass(std::nullopt, start + i));
    ASSERT_FALSE(part.reading()) << "five misses: the link is gone";
    part.network_changed(*db, still_on_wifi, start + 20.0);
    const std::vector<store::Event> gone = events_of("disassociate");
    const auto this_one = std::ranges::find(gone, static_cast<std::int64_t>(start), &store::Event::ts);
    ASSERT_NE(this_one, gone.end());
    const store::Event& ended = *this_one;
    EXPECT_EQ(ended.ended_ts, static_cast<std::int64_t>(start + 20.0));
    if (still_on_wifi) {
      EXPECT_TRUE(ended.detail.starts_with("Disconnected · ")) << ended.detail;
      EXPECT_NE(ended.detail, linkwatch::stopped_watching_detail);
    } else {
      EXPECT_EQ(ended.detail, linkwatch::stopped_watching_detail);
    }
    EXPECT_FALSE(part.reading());
  }
}

}  // namespace
}  // namespace tolvaran::agent
