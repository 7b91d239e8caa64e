// The Wi-Fi link's facts and the flag after a move to the slower band.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/text.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;

// Turns hand-built wire links into what the panel shows of them and pins each limit from both
// sides. wifi_at gives a Wi-Fi link with just a frequency; link_of derives band, channel, signal
// class and generation from such a link, and band_flag_of joins it with the newest band change and
// the time to decide on the flag. The last test runs both through summarize, where the snapshot's
// age and the link's kind decide whether either is shown at all.
wire::Link wifi_at(std::optional<std::uint32_t> mhz) {
  wire::Link link = wire::Link::of_kind(platform::IfaceKind::wifi);
  link.band_mhz = mhz;
  return link;
}

// Band and channel are separate answers: a frequency can lie in a band without being a channel the
// panel names, so a case may want a band and no channel.
TEST(WifiLink, BandAndChannelOfTheFrequency) {
  struct Case {
    std::optional<std::uint32_t> mhz;
    std::optional<std::string> band;
    std::optional<std::uint32_t> channel;
  };
  // Worked rows: 5180 is 36 steps of 5 MHz above 5000, so channel 36, and 5955 is one step above
  // 5950, so channel 1. 2484 is channel 14 although it is off the 5 MHz grid. 2500 still has a
  // band and 2501 has none; 7125 and 7126 do the same for 6 GHz.
  const std::vector<Case> cases{
      {2412, "2.4 GHz", 1},           {2484, "2.4 GHz", 14},         {2500, "2.4 GHz", std::nullopt},
      {2501, std::nullopt, std::nullopt}, {2399, std::nullopt, std::nullopt}, {5180, "5 GHz", 36},
      {5900, "5 GHz", std::nullopt},  {5910, std::nullopt, std::nullopt}, {5955, "6 GHz", 1},
      {7125, "6 GHz", std::nullopt},  {7126, std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto link = link_of(wifi_at(c.mhz));
    ASSERT_TRUE(link);
    // The frequency labels a failure; the case without one prints as 0.
    EXPECT_EQ(link->band, c.band) << c.mhz.value_or(0);
    EXPECT_EQ(link->channel, c.channel) << c.mhz.value_or(0);
  }
}

TEST(WifiLink, SignalGenerationAndTheFiguresAsRead) {
  struct Case {
    std::optional<std::int32_t> rssi;
    std::optional<Signal> signal;
  };
  // The limits are inclusive on the better side: -67 dBm is still good and -68 fair, -75 is still
  // fair and -76 weak. Without a reading there is no class, rather than weak.
  for (const Case& c : {Case{-40, Signal::good}, Case{-67, Signal::good}, Case{-68, Signal::fair},
                        Case{-75, Signal::fair}, Case{-76, Signal::weak}, Case{std::nullopt, std::nullopt}}) {
    wire::Link link = wifi_at(5180);
    link.rssi_dbm = c.rssi;
    EXPECT_EQ(link_of(link)->signal, c.signal) << c.rssi.value_or(0);
  }
  struct Phy {
    std::optional<std::string> phy;
    std::optional<std::string> generation;
  };
  // Phy modes g and a get no generation name, the same as a link that reports no mode.
  for (const Phy& c : {Phy{"be", "Wi-Fi 7"}, Phy{"ax", "Wi-Fi 6"}, Phy{"ac", "Wi-Fi 5"}, Phy{"n", "Wi-Fi 4"},
                       Phy{"g", std::nullopt}, Phy{"a", std::nullopt}, Phy{std::nullopt, std::nullopt}}) {
    wire::Link link = wifi_at(5180);
    link.phy = c.phy;
    EXPECT_EQ(link_of(link)->generation, c.generation) << c.phy.value_or("none");
  }
  wire::Link link = wifi_at(5180);
  link.width_mhz = 80;
  link.rssi_dbm = -55;
  link.tx_rate_mbps = 866;
  link.phy = "ac";
  // The whole record is compared, so the width, the dBm figure and the rate must pass through
  // unchanged beside the derived values.
  EXPECT_EQ(link_of(link), (ViewLink{"5 GHz", 36, 80, -55, Signal::good, 866, "Wi-Fi 5"}));
}

// A band change that happened ago seconds before now, cut to whole seconds. The default of 7200 s
// is what the flag words as "2 h".
NewestBandChange moved(std::string text, std::int64_t drops, double ago = 7200.0) {
  return NewestBandChange{std::move(text), static_cast<std::int64_t>(now - ago), drops};
}

TEST(WifiLink, TheBandFlagAfterAMoveToTheSlowerBand) {
  const std::string to_slow = "Moved to 2.4 GHz (channel 6) from 5 GHz";
  const std::string since = "2 h";
  // The braces take the count in words: one drop reads "once", three read "3 times".
  const std::string title = "Slower, more crowded band; the link rate fell {} since. Speed is measured on it.";
  struct Case {
    std::string name;
    wire::Link link;
    std::optional<NewestBandChange> change;
    std::optional<BandFlag> flag;
  };
  // The flag needs a Wi-Fi link now on 2.4 GHz, a change that moved to 2.4 GHz, and at least one
  // drop. Each row without a flag breaks one of these and keeps the others.
  const std::vector<Case> cases{
      {"one drop", wifi_at(2437), moved(to_slow, 1), BandFlag{since, utf8::fill(title, "{}", "once")}},
      {"three drops", wifi_at(2437), moved(to_slow, 3), BandFlag{since, utf8::fill(title, "{}", "3 times")}},
      {"just now stays whole", wifi_at(2437), moved(to_slow, 1, 30.0),
       BandFlag{"just now", utf8::fill(title, "{}", "once")}},
      {"no drops", wifi_at(2437), moved(to_slow, 0), std::nullopt},
      {"a move to 5 GHz", wifi_at(2437), moved("Moved to 5 GHz (channel 36) from 2.4 GHz", 2), std::nullopt},
      {"back on 5 GHz", wifi_at(5180), moved(to_slow, 2), std::nullopt},
      {"no band change", wifi_at(2437), std::nullopt, std::nullopt},
      {"wired", wire::Link::of_kind(platform::IfaceKind::ethernet), moved(to_slow, 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(band_flag_of(c.link, c.change, now), c.flag) << c.name;
}

// The first summary shows both link and flag, so the later absences come from the one thing
// changed each time.
TEST(WifiLink, OnlyAFreshWifiSnapshotShowsTheLinkAndTheFlag) {
  SummaryInput in;
  in.live = fresh();
  in.live->link = wifi_at(2437);
  in.band_change = moved("Moved to 2.4 GHz (channel 6) from 5 GHz", 1);
  PanelView v = summarize(in, now);
  EXPECT_TRUE(v.link);
  EXPECT_TRUE(v.band_flag);
  // Only the snapshot's time changes: at 60 s old it no longer counts as fresh, and the link goes
  // together with the flag.
  in.live->t = now - 60.0;
  v = summarize(in, now);
  EXPECT_FALSE(v.link);
  EXPECT_FALSE(v.band_flag);
  in.live = fresh();
  in.live->link = wire::Link::of_kind(platform::IfaceKind::ethernet);
  // The wired link gets a 2.4 GHz frequency on purpose, so it is the link's kind that hides both,
  // not a missing band.
  in.live->link->band_mhz = 2437;
  v = summarize(in, now);
  EXPECT_FALSE(v.link);
  EXPECT_FALSE(v.band_flag);
}

}  // namespace
}  // namespace tolvaran::panel::view
