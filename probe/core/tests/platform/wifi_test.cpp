// The Wi-Fi reading rule, over a source that answers what each case sets.
#include "tolvaran/core/platform/wifi.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tolvaran/core/testing/fake_wifi.hpp"

namespace tolvaran::platform {
namespace {

TEST(WifiBand, ChannelFrequencies) {
  struct Case {
    std::uint64_t channel, band;
    std::optional<std::uint32_t> mhz;
  };
  // In band 1 the frequency is 2407 plus 5 per channel, so 13 gives 2472, but 14 stands apart at
  // 2484 rather than 2477. Band 2 counts from 5000 (36 gives 5180) and band 3 from 5950 (233 gives
  // 7115). Bands 0 and 4 have no frequency, even for a channel that is good in band 2.
  const Case cases[] = {
      {14, 1, 2484}, {1, 1, 2412},          {13, 1, 2472},         {15, 1, std::nullopt}, {0, 1, std::nullopt},
      {36, 2, 5180}, {196, 2, 5980},        {200, 2, std::nullopt}, {1, 3, 5955},         {233, 3, 7115},
      {234, 3, std::nullopt}, {36, 0, std::nullopt}, {36, 4, std::nullopt},
      // A number past 32 bits must not wrap onto a real channel.
      {(std::uint64_t{1} << 32) + 36, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(band_mhz(c.channel, c.band), c.mhz) << c.channel << " in band " << c.band;
}

// Sets a value for every figure, so a test can take one thing away and know that the rest would
// have made a reading.
FakeWifiSource full_source() {
  FakeWifiSource s;
  s.rssi = -52;
  s.noise = -91;
  s.tx_rate = 866.7;
  s.phy = 5;
  s.chan = WifiChannel{36, 2, 3};
  s.changes = 4;
  s.name = "nl80211";
  return s;
}

TEST(WifiRead, EveryFigureOfAFullSource) {
  FakeWifiSource s = full_source();
  auto r = read(s);
  ASSERT_TRUE(r);
  // Whole records are compared, so a field left unset here must also be absent from the reading.
  // Phy code 5 turns into "ac" and width code 3 into 80.
  WifiReading want;
  want.ap_changes = 4;
  want.tx_rate_mbps = 866.7;
  want.phy = "ac";
  want.rssi_dbm = -52;
  want.noise_dbm = -91;
  want.band_mhz = 5180;
  want.width_mhz = 80;
  want.source = "nl80211";
  EXPECT_EQ(*r, want);
}

// The figures are all present, so only the availability flag can be what stops the reading.
TEST(WifiRead, NotAvailableGivesNothingAndAsksNoCount) {
  FakeWifiSource s = full_source();
  s.is_available = false;
  EXPECT_FALSE(read(s));
  EXPECT_EQ(s.ap_change_asks, 0);
}

TEST(WifiRead, AWidthAloneIsNoReading) {
  FakeWifiSource s;
  s.chan = WifiChannel{36, 0, 2};  // no band: no frequency
  s.changes = 1;
  // Neither the width nor the change count is enough for a reading, and the count is not even
  // asked for once no other figure was found.
  EXPECT_FALSE(read(s));
  EXPECT_EQ(s.ap_change_asks, 0);
}

TEST(WifiRead, EachFigureAloneMakesAReading) {
  struct Case {
    const char* what;
    void (*set)(FakeWifiSource&);
  };
  const Case cases[] = {
      {"rssi", [](FakeWifiSource& s) { s.rssi = -70; }},
      {"noise", [](FakeWifiSource& s) { s.noise = -95; }},
      {"rate", [](FakeWifiSource& s) { s.tx_rate = 6.0; }},
      {"phy", [](FakeWifiSource& s) { s.phy = 1; }},
      {"frequency", [](FakeWifiSource& s) { s.chan = WifiChannel{1, 1, 9}; }},
  };
  for (const auto& c : cases) {
    FakeWifiSource s;
    c.set(s);
    auto r = read(s);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(s.ap_change_asks, 1) << c.what;
    EXPECT_EQ(r->source, "fake");
  }
}

TEST(WifiRead, RatesPhyCodesAndWidthCodes) {
  struct Case {
    std::optional<double> rate;
    std::uint64_t phy;
    std::uint64_t width;
    std::optional<double> want_rate;
    std::optional<std::string> want_phy;
    std::optional<std::uint32_t> want_width;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A rate of zero, below zero or NaN is dropped, and so are phy codes 0 and 8 and width codes 0
  // and 5, which lie just outside the known ones.
  const Case cases[] = {
      {0.0, 0, 0, std::nullopt, std::nullopt, std::nullopt},
      {-1.0, 8, 5, std::nullopt, std::nullopt, std::nullopt},
      {nan, 1, 1, std::nullopt, "a", 20},
      {1.0, 2, 2, 1.0, "b", 40},
      {2.0, 3, 3, 2.0, "g", 80},
      {3.0, 4, 4, 3.0, "n", 160},
      {4.0, 5, 1, 4.0, "ac", 20},
      {5.0, 6, 1, 5.0, "ax", 20},
      {6.0, 7, 1, 6.0, "be", 20},
  };
  for (const auto& c : cases) {
    FakeWifiSource s;
    // The signal level guarantees a reading, so rows whose other figures are dropped can still be
    // inspected.
    s.rssi = -60;
    s.tx_rate = c.rate;
    s.phy = c.phy;
    s.chan = WifiChannel{6, 1, c.width};
    auto r = read(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tx_rate_mbps, c.want_rate) << c.phy;
    EXPECT_EQ(r->phy, c.want_phy) << c.phy;
    EXPECT_EQ(r->width_mhz, c.want_width) << c.width;
    EXPECT_EQ(r->band_mhz, 2437u);
    // What no source here fills stays absent.
    EXPECT_FALSE(r->rx_rate_mbps);
    EXPECT_FALSE(r->frame_pct);
    EXPECT_FALSE(r->access_point);
  }
}

}  // namespace
}  // namespace tolvaran::platform
