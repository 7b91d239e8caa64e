/*
 * Checks how a Wi-Fi reading becomes the link part of a minute's record. A platform reading is
 * first turned into a link, with rates rounded and absent figures left out; a station reading is
 * then added, which fills in frame error shares from the growth of its counters since the previous
 * reading. The counters handed back by that second step have to be kept and passed in again for
 * the next minute. Links are mostly compared as JSON text, so a figure that should be absent shows
 * up as an extra key.
 */
#include "tolvaran/core/record/wifi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "tolvaran/model/json.hpp"

namespace json = tolvaran::json;
namespace wifi = tolvaran::wifi;
namespace platform = tolvaran::platform;

TEST(WifiChannel, FromFrequency) {
  struct Case {
    std::uint32_t mhz;
    std::optional<std::uint32_t> channel;
  };
  // The rows sit on both sides of the band edges. A frequency need not be a channel centre: 2414
  // still gives channel 1. 2484 stands apart from the even 5 MHz steps below it, and 5955 starts
  // the numbering at 1 again, so a channel number alone does not tell the band. Zero and the
  // largest value must give no channel rather than wrap round in the arithmetic.
  const Case cases[] = {
      {2412, 1},  {2414, 1},   {2472, 13},  {2473, std::nullopt}, {2480, std::nullopt}, {2484, 14},
      {5160, 32}, {5180, 36},  {5885, 177}, {5890, std::nullopt}, {5950, std::nullopt}, {5955, 1},
      {7115, 233}, {7120, std::nullopt}, {0, std::nullopt}, {std::numeric_limits<std::uint32_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wifi::freq_to_channel(c.mhz), c.channel) << c.mhz;
}

TEST(WifiLink, WithoutAReadingOnlyTheKind) {
  EXPECT_EQ(json::to_string(wifi::link_of(std::nullopt)), R"({"kind":"wifi"})");
}

TEST(WifiLink, CopiesTheReading) {
  platform::WifiReading r;
  r.rssi_dbm = -61;
  r.noise_dbm = -92;
  r.band_mhz = 5180;
  r.width_mhz = 80;
  // The two rates lie on either side of the rounding: 866.5 becomes 867, and 0.4 becomes 0. That 0
  // is still written, because the figure was measured; only an absent one is left out.
  r.tx_rate_mbps = 866.5;
  r.rx_rate_mbps = 0.4;
  r.phy = "ac";
  r.frame_pct = platform::FramePercentages{.retry_pct = 3.25, .ack_failure_pct = 0.125, .fcs_error_pct = 1.0};
  r.ap_changes = 4;  // not part of the link
  // Like the change count above, the access point's name must not turn up in the text below.
  r.access_point = "hall";
  EXPECT_EQ(json::to_string(wifi::link_of(r)),
            R"({"kind":"wifi","rssi_dbm":-61,"noise_dbm":-92,"band_mhz":5180,"width_mhz":80,"tx_rate_mbps":867,)"
            R"("rx_rate_mbps":0,"phy":"ac","retry_pct":3.25,"ack_failure_pct":0.125,"fcs_error_pct":1.0})");

  // Absent figures stay absent.
  platform::WifiReading bare;
  bare.rssi_dbm = -70;
  EXPECT_EQ(json::to_string(wifi::link_of(bare)), R"({"kind":"wifi","rssi_dbm":-70})");
}

TEST(WifiLink, RatesRoundToWholeMbitHeldToThirtyTwoBits) {
  struct Case {
    double rate;
    std::uint32_t want;
  };
  // Halves round up here: 866.5 gives 867, where rounding to even would give 866. A double outside
  // the range of the target integer has no defined conversion, so the value has to be held to 0 …
  // 4294967295 first, and NaN, which no comparison would catch, ends as 0.
  const Case cases[] = {
      {866.5, 867},
      {866.49, 866},
      {0.4, 0},
      {0.5, 1},
      {-3.0, 0},
      {5e9, 4294967295u},
      {4294967295.4, 4294967295u},
      {std::nan(""), 0},
      {INFINITY, 4294967295u},
      {-INFINITY, 0},
  };
  for (const Case& c : cases) {
    platform::WifiReading r;
    r.tx_rate_mbps = c.rate;
    // The same rate goes into both directions, so each must follow the rule by itself.
    r.rx_rate_mbps = c.rate;
    const auto link = wifi::link_of(r);
    EXPECT_EQ(link.tx_rate_mbps, c.want) << c.rate;
    EXPECT_EQ(link.rx_rate_mbps, c.want) << c.rate;
  }
}

TEST(WifiStation, FrameErrorSharesBetweenTwoReadings) {
  using C = platform::StationCounters;
  using W = wifi::StationWindow;
  struct Case {
    const char* name;
    C previous, current;
    W want;
  };
  constexpr auto none = std::nullopt;
  // Counts are given as retries, failures, frames. The first row has 1000 new frames: 50 more
  // retries make 5.0 percent, 5 more failures 0.5. A count that went back loses only its own
  // share, but without growth in frames there is no divisor and both are lost. Sixteen frames show
  // the rounding: 1/16 is 6.25 and becomes 6.2, 3/16 is 18.75 and becomes 18.8. Zero retries over
  // 149900 new frames count as not reported, over 49900 as a real 0.
  const Case cases[] = {
      {"retries and failures over 1000 frames", {10, 4, 1000}, {60, 9, 2000}, {5.0, 0.5}},
      {"retries went back", {10, 4, 1000}, {5, 9, 2000}, {none, 0.5}},
      {"failures went back", {10, 9, 1000}, {60, 4, 2000}, {5.0, none}},
      {"no retries counted past 100000 frames", {0, 0, 100}, {0, 0, 150000}, {none, 0.0}},
      {"no retries below 100000 frames is a true 0", {0, 0, 100}, {0, 0, 50000}, {0.0, 0.0}},
      {"a retry share above 1000 is dropped, a failure share is not", {0, 0, 100}, {1001, 2000, 200}, {none, 2000.0}},
      {"a retry share of exactly 1000 is kept", {0, 0, 100}, {1000, 0, 200}, {1000.0, 0.0}},
      {"one decimal, half to even", {0, 0, 0}, {1, 3, 16}, {6.2, 18.8}},
      {"equal frames", {10, 4, 1000}, {60, 9, 1000}, {none, none}},
      {"frames went back", {10, 4, 1000}, {60, 9, 999}, {none, none}},
      {"no previous frames", {10, 4, none}, {60, 9, 2000}, {none, none}},
      {"no current frames", {10, 4, 1000}, {60, 9, none}, {none, none}},
      {"a missing count leaves only its own share out", {none, 4, 1000}, {60, none, 2000}, {none, none}},
      {"a missing retry count beside many frames", {10, 4, 1000}, {none, 9, 200000}, {none, 0.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(wifi::station_window(c.previous, c.current), c.want) << c.name;
}

TEST(WifiStation, AReadingFillsTheMinutesLink) {
  using C = platform::StationCounters;
  platform::StationReading reading;
  reading.channel_load_pct = 37.5;
  reading.counters = C{60, 9, 2000};
  reading.station_count = 12;
  reading.co_channel_count = 3;

  // The window against the kept counters, and the access point's figures as read.
  tolvaran::wire::Link link = wifi::link_of(platform::WifiReading{});
  // The shares come from the difference between the kept counters and the reading, 50 and 5 over
  // 1000 frames. The return value is the reading's own counters, which become the kept ones of the
  // next minute.
  auto kept = wifi::add_station(link, C{10, 4, 1000}, reading);
  EXPECT_EQ(kept, reading.counters);
  EXPECT_EQ(json::to_string(link),
            R"({"kind":"wifi","retry_pct":5.0,"ack_failure_pct":0.5,"ap_load_pct":37.5,"ap_stations":12,)"
            R"("co_channel_aps":3})");

  // Percentages the reading's platform measured itself stand; the window does not replace them.
  platform::WifiReading measured;
  // The failure share is set to 0.0 on purpose: a measured zero must stand just like 1.25, so the
  // choice depends on the figure being present and not on its being above zero. The window would
  // have given 0.5.
  measured.frame_pct = platform::FramePercentages{1.25, 0.0, 0.5};
  link = wifi::link_of(measured);
  EXPECT_EQ(wifi::add_station(link, C{10, 4, 1000}, reading), reading.counters);
  EXPECT_EQ(link.retry_pct, 1.25);
  EXPECT_EQ(link.ack_failure_pct, 0.0);

  // Nothing kept yet: no window, the counters are kept for the next minute.
  link = wifi::link_of(platform::WifiReading{});
  // Without earlier counters there is no difference to take, and using the raw totals would give
  // shares since the counters began. The station count needs no earlier reading and is filled in
  // at once.
  EXPECT_EQ(wifi::add_station(link, std::nullopt, reading), reading.counters);
  EXPECT_FALSE(link.retry_pct || link.ack_failure_pct);
  EXPECT_EQ(link.ap_stations, 12u);
}
