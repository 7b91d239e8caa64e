// The Wi-Fi link watch on a scripted machine and a real store: misses and the disassociation,
// the return, band changes, roams, rejoins, channel changes, the transmit-rate drop, the reset
// and the texts of its events.
#include "tolvaran/agent/linkwatch/link_watch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::agent::linkwatch {
namespace {

using test_support::TempDir;

// A whole number of seconds, and the tests mostly add whole seconds to it. Doubles hold such
// values exactly, so times can be compared with == and cast to integers without loss.
constexpr double t0 = 1'700'000'000.0;

platform::Route wifi_route() {
  return platform::Route{"wlan0", "wlan0", 3, platform::IfaceKind::wifi, platform::IpAddr::v4(192, 168, 1, 1)};
}

// The access point counter defaults to 0, which means known and unchanged. Pass nullopt for a
// machine that has no counter. The access point's name stays unset, and a test that needs one sets
// it itself.
platform::WifiReading reading(std::int32_t rssi, std::uint32_t mhz, std::optional<double> rate = std::nullopt,
                              std::optional<std::uint64_t> ap_changes = 0) {
  platform::WifiReading r;
  r.rssi_dbm = rssi;
  r.band_mhz = mhz;
  r.tx_rate_mbps = rate;
  r.ap_changes = ap_changes;
  r.source = "nl80211";
  return r;
}

// "−71": the minus sign the journal writes.
std::string minus(int n) { return "\u2212" + std::to_string(n); }

class LinkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(opened) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  // One pass at `now` with `r` as the machine's answer (none: Wi-Fi gives nothing).
  bool pass(std::optional<platform::WifiReading> r, double traffic_bps = 0.0) {
    // The fake machine keeps this answer until the next call, and the pass runs at the current
    // `now` without moving it. A test can therefore compare the watch's times with `now` directly
    // afterwards.
    machine.wifi = std::move(r);
    return watch.pass(*store, machine, history, route, traffic_bps, now);
  }
  // One pass a second from now on, `count` times, the clock ending one second past the last.
  void passes(int count, const std::optional<platform::WifiReading>& r, double traffic_bps = 0.0) {
    for (int i = 0; i < count; ++i) {
      pass(r, traffic_bps);
      // The clock moves after each pass, so once this returns the last reading lies at now - 1.0.
      // Tests that need the time of the last good reading compute it that way.
      now += 1.0;
    }
  }
  std::vector<store::Event> events(std::string_view kind = {}) {
    auto got = store->events(1000, 1e7, now + 1e6);
    // A failed query is reported here and then treated as an empty list, so the helper still
    // returns.
    EXPECT_TRUE(got) << got.error().text();
    std::vector<store::Event> out;
    for (const auto& e : got ? *got : std::vector<store::Event>{}) {
      // An empty kind selects every event, which is how tests show that nothing at all was
      // recorded.
      if (kind.empty() || e.kind == kind) out.push_back(e);
    }
    std::ranges::reverse(out);  // oldest first
    return out;
  }

  // Declared before the store, so the store is destroyed first and does not outlive the directory
  // holding its database.
  TempDir dir;
  std::optional<store::Store> store;
  testing::FakeMachine machine;
  SignalHistory history;
  LinkWatch watch;
  // Optional, because having no route is a case of its own: the watch must then leave the machine
  // unasked.
  std::optional<platform::Route> route = wifi_route();
  double now = t0;
};

// ---- texts ----

TEST(LinkWatchTexts, DurationsRoundToWholeSecondsAndAreAtLeastOne) {
  // Rounding comes before the choice of unit: 59.6 becomes 60 and so reads "1 min". Minutes are
  // then cut off, not rounded, so 119 s is still "1 min" and 3725 s, an hour and 125 s, is "1 h 2
  // min". Zero, negative and NaN inputs all give "1 s".
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "1 s"},      {0.2, "1 s"},        {1.5, "2 s"},     {42.0, "42 s"},          {59.4, "59 s"},
      {59.6, "1 min"},   {119.0, "1 min"},    {3599.0, "59 min"}, {3600.0, "1 h 0 min"}, {3725.0, "1 h 2 min"},
      {-5.0, "1 s"},     {std::numeric_limits<double>::quiet_NaN(), "1 s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(LinkWatchTexts, NumbersBandsAndConnections) {
  EXPECT_EQ(signed_number_text(-71), "\u221271");
  EXPECT_EQ(signed_number_text(0), "0");
  EXPECT_EQ(signed_number_text(12), "12");
  // The smallest 64-bit value has no positive counterpart in its type, so plainly negating it to
  // print the digits would overflow.
  EXPECT_EQ(signed_number_text(std::numeric_limits<std::int64_t>::min()), "\u22129223372036854775808");

  EXPECT_EQ(rssi_change_text(-71, -64), " · " + minus(71) + " → " + minus(64) + " dBm");
  // With either end unknown the whole piece is empty, separator included, so it can be appended to
  // a detail as it is.
  EXPECT_EQ(rssi_change_text(std::nullopt, -64), "");
  EXPECT_EQ(rssi_change_text(-71, std::nullopt), "");

  // The borders are tested from both sides: 4900 MHz is the first frequency named 5 GHz and 5955
  // MHz the first named 6 GHz.
  EXPECT_EQ(band_name(2484), "2.4 GHz");
  EXPECT_EQ(band_name(4899), "2.4 GHz");
  EXPECT_EQ(band_name(4900), "5 GHz");
  EXPECT_EQ(band_name(5954), "5 GHz");
  EXPECT_EQ(band_name(5955), "6 GHz");

  EXPECT_EQ(connected_text(reading(-64, 5180, 866.4)), "Connected · 5 GHz · 866 Mbps");
  // 72.5 reads as 73, so a half goes up; rounding to the even neighbour would give 72.
  EXPECT_EQ(connected_text(reading(-64, 2437, 72.5)), "Connected · 2.4 GHz · 73 Mbps");
  platform::WifiReading bare;
  bare.rssi_dbm = -50;
  EXPECT_EQ(connected_text(bare), "Connected");
  // A NaN rate is left out just like a missing one, instead of being printed.
  bare.tx_rate_mbps = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(connected_text(bare), "Connected");
}

// ---- reading ----

TEST_F(LinkWatchTest, ReadsAtMostOnceASecondAndOnlyOnAWiFiRoute) {
  EXPECT_TRUE(pass(reading(-60, 5180)));
  now += 0.5;
  EXPECT_FALSE(pass(reading(-60, 5180)));
  // Exactly one second after the first reading is enough, so the limit includes its boundary.
  now += 0.5;
  EXPECT_TRUE(pass(reading(-60, 5180)));
  // Three passes but two asks: the refused pass did not query the machine.
  EXPECT_EQ(machine.wifi_asks, 2);

  // Moves well past the one-second limit, so the refusals below can come from the route alone.
  now += 5;
  route->kind = platform::IfaceKind::ethernet;
  EXPECT_FALSE(pass(reading(-60, 5180)));
  route.reset();
  EXPECT_FALSE(pass(reading(-60, 5180)));
  EXPECT_EQ(machine.wifi_asks, 2);
}

TEST_F(LinkWatchTest, TheSignalHistoryKeepsTheLast1800Seconds) {
  platform::WifiReading no_signal = reading(-60, 5180);
  no_signal.rssi_dbm.reset();
  // The name makes this an associated reading, although it has no signal to add to the history.
  no_signal.access_point = "office";
  pass(no_signal);
  EXPECT_TRUE(history.empty()) << "a reading without a signal adds nothing";

  for (int i = 0; i < 1805; ++i) {
    now += 1.0;
    pass(reading(-40 - i % 30, 5180));
  }
  // Readings lie one second apart and both ends of the 1800 s span are kept, hence 1801 of the
  // 1805.
  ASSERT_EQ(history.size(), 1801u);
  EXPECT_EQ(history.front().at, now - 1800.0);
  EXPECT_EQ(history.back().at, now);
  // The last i is 1804, and 1804 % 30 is 4, so the newest signal is -44 dBm.
  EXPECT_EQ(history.back().dbm, -40 - 1804 % 30);
}

// ---- association ----

TEST_F(LinkWatchTest, FourMissesThenAGoodReadingRecordNothing) {
  passes(1, reading(-60, 5180));
  passes(4, std::nullopt);
  // One short of the five misses that declare a disassociation. A good reading puts the count back
  // to zero, so separate short gaps do not add up.
  EXPECT_EQ(watch.misses, 4u);
  passes(1, reading(-60, 5180));
  EXPECT_EQ(watch.misses, 0u);
  // A reading without a signal or an access point is a miss too.
  platform::WifiReading unassociated;
  // A frequency alone does not prove an association.
  unassociated.band_mhz = 5180;
  passes(4, unassociated);
  passes(1, reading(-60, 5180));
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(watch.disassociated);
}

TEST_F(LinkWatchTest, TheFifthMissOpensOneDisassociationAndTheReturnClosesIt) {
  passes(3, reading(-70, 5180, 866.0));
  // The last good reading has its own signal, so the closing text can show that it starts from -71
  // and not from the -70 before it.
  passes(1, reading(-71, 5180, 866.0));
  const double last_good = now - 1.0;
  passes(4, std::nullopt);
  EXPECT_TRUE(events().empty());
  // Until the fifth miss the link still counts as up, and its last reading is kept.
  EXPECT_TRUE(watch.current);

  log::Capture log;
  passes(1, std::nullopt);
  auto gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  // The event is dated back to the last good reading, not to the fifth miss, which came five
  // seconds later.
  EXPECT_EQ(gone[0].ts, static_cast<std::int64_t>(last_good));
  EXPECT_EQ(gone[0].severity, "warn");
  EXPECT_EQ(gone[0].leg, "local");
  EXPECT_EQ(gone[0].detail, "Disconnected");
  EXPECT_FALSE(gone[0].ended_ts);
  EXPECT_TRUE(watch.disassociated);
  EXPECT_FALSE(watch.current);
  EXPECT_FALSE(watch.associated());
  EXPECT_TRUE(log.sink().contains("link event: disassociate", "tolvaran_agent::linkwatch"));

  // Further misses open nothing more.
  passes(36, std::nullopt);
  ASSERT_EQ(events("disassociate").size(), 1u);

  // Forty-one misses followed the last good reading, so the return comes one second after the last
  // of them. The duration runs from the last good reading, which gives 42 s.
  now = last_good + 42.0;
  pass(reading(-64, 5180, 866.0));
  gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ended_ts, static_cast<std::int64_t>(now));
  EXPECT_EQ(gone[0].detail, "Disconnected · 42 s · " + minus(71) + " → " + minus(64) + " dBm");
  const auto back = events("associate");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].detail, "Connected · 5 GHz · 866 Mbps");
  EXPECT_EQ(back[0].severity, "info");
  EXPECT_EQ(back[0].ts, static_cast<std::int64_t>(now));
  // A connection is a moment, not a span, so it is stored already ended, at its own start.
  EXPECT_EQ(back[0].ended_ts, back[0].ts);
  EXPECT_TRUE(watch.associated());
  EXPECT_EQ(watch.settled_since, now);
}

TEST_F(LinkWatchTest, ALongAbsenceReadsInHoursAndMinutes) {
  passes(1, reading(-60, 5180));
  const double last_good = now - 1.0;
  passes(5, std::nullopt);
  // The clock jumps without any passes in between: the length comes from the two times, not from a
  // count of misses.
  now = last_good + 3725.0;
  pass(reading(-60, 5180));
  const auto gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].detail, "Disconnected · 1 h 2 min · " + minus(60) + " → " + minus(60) + " dBm");
}

TEST_F(LinkWatchTest, ADisassociationBeforeTheLinkWasEverSeenEndsAtTheFirstReading) {
  passes(5, std::nullopt);
  // The five misses fall on t0 to t0 + 4, so the fifth is one second before the clock.
  const double declared = now - 1.0;
  auto gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ts, static_cast<std::int64_t>(declared)) << "no sighting: dated at the fifth miss";

  now += 7.0;
  pass(reading(-60, 5180, 300.0));
  gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].ended_ts) << "no event is left open once the link is up";
  // The clock stood at t0 + 5 and moved on by 7, so the return is at t0 + 12, eight seconds after
  // the declared start. There was no earlier signal, so the dBm piece is left out.
  EXPECT_EQ(gone[0].detail, "Disconnected · 8 s");
  EXPECT_EQ(events("associate").size(), 1u);
  EXPECT_FALSE(watch.disassociation_event);
}

// ---- changes of the link ----

TEST_F(LinkWatchTest, ABandChangeIsNoRoamEvenWhenTheAccessPointCounterRose) {
  passes(1, reading(-60, 2437, 144.0, 4));
  // The counter going from 4 to 5 would be a roam within one band. The band is judged first, so a
  // single change gives one event and not two.
  pass(reading(-55, 5180, 866.0, 5));
  const auto moved = events("band-change");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].detail, "Moved to 5 GHz from 2.4 GHz");
  EXPECT_EQ(moved[0].severity, "info");
  EXPECT_TRUE(events("roam").empty());
  EXPECT_EQ(watch.band_changed_at, now);
  EXPECT_EQ(watch.settled_since, now);
}

TEST_F(LinkWatchTest, RoamsNameTheGapTheChannelsAndTheSignal) {
  struct Case {
    double gap;
    std::string_view detail_gap;
  };
  // Readings normally lie one second apart, so that distance is not called a gap, while two
  // seconds are.
  for (const Case c : {Case{2.0, " · 2 s gap"}, Case{1.0, ""}}) {
    SCOPED_TRACE(c.gap);
    LinkWatch fresh;
    // The watch starts over for each case, but the store keeps its events. That is why the roams
    // are counted before and compared afterwards.
    watch = fresh;
    now += 100;
    passes(1, reading(-70, 5180, 866.0, 7));
    // passes() has already moved the clock one second past its reading, so the rest of the gap is
    // added: 2.0 adds one second and 1.0 adds none.
    now += c.gap - 1.0;
    const auto before = events("roam").size();
    pass(reading(-58, 5745, 866.0, 8));
    const auto roams = events("roam");
    ASSERT_EQ(roams.size(), before + 1);
    // Channels in this band follow from (MHz - 5000) / 5: 5180 gives 36 and 5745 gives 149.
    EXPECT_EQ(roams.back().detail, fmt::format("Roamed to another access point{} · channel 36 → 149 · {} → {} dBm",
                                               c.detail_gap, minus(70), minus(58)));
    EXPECT_EQ(watch.settled_since, now);
  }
  // The new channel is part of the roam's text and must not also appear as an event of its own.
  EXPECT_TRUE(events("channel-change").empty());
}

TEST_F(LinkWatchTest, ANamedAccessPointThatChangesIsARoamWithoutACounter) {
  platform::WifiReading a = reading(-62, 5180, 866.0, std::nullopt);
  a.access_point = "aa:bb:cc:00:00:01";
  platform::WifiReading b = a;
  b.access_point = "aa:bb:cc:00:00:02";
  passes(1, a);
  // The same name a second time must not count as a change.
  passes(1, a);
  pass(b);
  const auto roams = events("roam");
  ASSERT_EQ(roams.size(), 1u);
  // The channel stayed the same and the readings were a second apart, so neither piece appears.
  // The signal is shown even though it did not change.
  EXPECT_EQ(roams[0].detail, "Roamed to another access point · " + minus(62) + " → " + minus(62) + " dBm");
}

TEST_F(LinkWatchTest, TheCounterRisingByThreeIsALinkThatWentAndCameBack) {
  passes(1, reading(-70, 5180, 866.0, 2));
  const double seen = now - 1.0;
  // No miss was seen between these two readings; the jump from 2 to 5 alone shows the break. The
  // disassociation is therefore opened and closed in one pass, from the earlier reading to this
  // one.
  pass(reading(-66, 5180, 780.0, 5));
  const auto gone = events("disassociate");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ts, static_cast<std::int64_t>(seen));
  EXPECT_EQ(gone[0].ended_ts, static_cast<std::int64_t>(now));
  EXPECT_EQ(gone[0].detail, "Disconnected · 1 s · " + minus(70) + " → " + minus(66) + " dBm");
  const auto back = events("associate");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].detail, "Connected · 5 GHz · 780 Mbps");
  EXPECT_TRUE(events("roam").empty());
  // Closed in the same pass, so no event is held for a later reading to close again.
  EXPECT_FALSE(watch.disassociation_event);
  EXPECT_EQ(watch.settled_since, now);
}

TEST_F(LinkWatchTest, AChannelChangeInTheSameBandWithNoAccessPointChange) {
  passes(1, reading(-60, 5180, 866.0, 3));
  // The counter stays at 3, which separates this from the roam to the same channel tested above.
  passes(1, reading(-60, 5745, 866.0, 3));
  const auto changed = events("channel-change");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].detail, "Changed channel · 36 → 149");
  // A frequency with no channel number changes nothing.
  passes(1, reading(-60, 5000, 866.0, 3));
  // 5000 MHz works out to channel 0, which is no channel, so the count stays at the one event from
  // before.
  EXPECT_EQ(events().size(), 1u);
}

// ---- the transmit rate ----
// The first reading after a start or a reset only starts the watch: the peak begins at the second.

TEST_F(LinkWatchTest, ARateDropUnderTrafficOpensAfterTenSecondsAndClosesAtSixtyPercent) {
  // Above the traffic needed for judging the rate; 24999 in a later test is below it. An idle link
  // may send slowly without anything being wrong.
  constexpr double busy = 30000.0;
  passes(2, reading(-60, 5180, 866.0), busy);
  const double first_low = now;
  // 300 is below 40 % of the 866 peak, about 346. The ten readings fall on first_low to first_low
  // + 9, so the drop is being followed but is not yet an event.
  passes(10, reading(-60, 5180, 300.0), busy);
  EXPECT_TRUE(events("rate-drop").empty()) << "nine seconds after the first low reading";
  EXPECT_TRUE(watch.rate_drop_in_progress());

  log::Capture log;
  passes(1, reading(-60, 5180, 300.0), busy);
  auto drop = events("rate-drop");
  ASSERT_EQ(drop.size(), 1u);
  // Opened at the eleventh low reading, ten seconds in, but dated at the first one.
  EXPECT_EQ(drop[0].ts, static_cast<std::int64_t>(first_low));
  EXPECT_EQ(drop[0].detail, "Tx rate dropped to 300 Mbps");
  EXPECT_EQ(drop[0].severity, "warn");
  EXPECT_FALSE(drop[0].ended_ts);
  EXPECT_TRUE(log.sink().contains("link event: rate-drop: Tx rate dropped to 300 Mbps", "tolvaran_agent::linkwatch"));

  // 400 is above the opening limit of about 346 yet below the closing one of about 520. The
  // distance between the two keeps a rate that hovers from opening and closing events repeatedly.
  passes(5, reading(-60, 5180, 400.0), busy);
  EXPECT_FALSE(events("rate-drop")[0].ended_ts) << "between 40 % and 60 % of the peak";
  // 60 % of 866 is 519.6, so 520 closes the drop even if the peak had not decayed at all.
  pass(reading(-60, 5180, 520.0), busy);
  drop = events("rate-drop");
  EXPECT_EQ(drop[0].ended_ts, static_cast<std::int64_t>(now));
  EXPECT_FALSE(watch.rate_drop_in_progress());
}

TEST_F(LinkWatchTest, TheLowestRateOfTheDropIsNamed) {
  passes(2, reading(-60, 5180, 866.0), 30000.0);
  passes(5, reading(-60, 5180, 300.0), 30000.0);
  // The low value comes in the middle of eleven low readings, before the event opens. The text
  // must therefore come from the lowest rate seen, not from the reading that opened it.
  passes(1, reading(-60, 5180, 120.4), 30000.0);
  passes(5, reading(-60, 5180, 300.0), 30000.0);
  const auto drop = events("rate-drop");
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].detail, "Tx rate dropped to 120 Mbps");
}

TEST_F(LinkWatchTest, LittleTrafficClosesADropAndLeavesThePeak) {
  passes(2, reading(-60, 5180, 866.0), 30000.0);
  passes(12, reading(-60, 5180, 300.0), 30000.0);
  ASSERT_EQ(events("rate-drop").size(), 1u);
  const double peak = watch.peak_rate;
  passes(3, reading(-60, 5180, 300.0), 24999.0);
  EXPECT_TRUE(events("rate-drop")[0].ended_ts);
  // Exact equality: a quiet reading neither raises, decays nor resets the peak, so judging can
  // resume from it when traffic returns.
  EXPECT_EQ(watch.peak_rate, peak);
  EXPECT_FALSE(watch.rate_drop_in_progress());
}

// 10 is far below 40 % of 99 and lasts well over ten seconds, so the low peak is the one thing
// that keeps an event from opening.
TEST_F(LinkWatchTest, NoDropIsJudgedBelowAPeakOf100) {
  passes(2, reading(-60, 2437, 99.0), 30000.0);
  passes(30, reading(-60, 2437, 10.0), 30000.0);
  EXPECT_TRUE(events("rate-drop").empty());
  EXPECT_FALSE(watch.rate_drop_in_progress());
}

TEST_F(LinkWatchTest, TheDecayingPeakEndsALastingDropAtThe275thReading) {
  passes(2, reading(-60, 5180, 866.0), 30000.0);
  // The peak sinks a little with each reading while the rate stays at 300. The drop ends when 300
  // reaches 60 % of the peak, which is when the peak is down to 500. The count depends on the
  // speed of decay, so changing that speed moves it.
  passes(274, reading(-60, 5180, 300.0), 30000.0);
  ASSERT_EQ(events("rate-drop").size(), 1u);
  EXPECT_FALSE(events("rate-drop")[0].ended_ts);
  passes(1, reading(-60, 5180, 300.0), 30000.0);
  EXPECT_TRUE(events("rate-drop")[0].ended_ts);
}

TEST_F(LinkWatchTest, AnAssociationChangeEndsTheDrop) {
  passes(2, reading(-60, 5180, 866.0, 1), 30000.0);
  passes(12, reading(-60, 5180, 300.0, 1), 30000.0);
  ASSERT_EQ(events("rate-drop").size(), 1u);
  // The counter rises by one within the same band, so this is a roam. The rate is still 300, so
  // the new access point ends the drop, not a recovery.
  passes(1, reading(-60, 5745, 300.0, 2), 30000.0);
  EXPECT_TRUE(events("rate-drop")[0].ended_ts);
  // Back at zero, so the new connection is measured against its own rates and not against the old
  // peak.
  EXPECT_EQ(watch.peak_rate, 0.0);
}

// ---- reset ----

TEST_F(LinkWatchTest, AResetClosesWhatIsOpenAndForgetsTheLink) {
  passes(2, reading(-60, 5180, 866.0), 30000.0);
  passes(12, reading(-60, 5180, 300.0), 30000.0);
  passes(5, std::nullopt);
  ASSERT_EQ(events("disassociate").size(), 1u);
  ASSERT_TRUE(events("rate-drop")[0].ended_ts) << "a disassociation ends the drop";

  // The disassociation is still open here, while the drop was already closed by it. The reset ends
  // the open one at the given time and replaces its detail, because a return was never seen.
  watch.reset(*store, now);
  const auto gone = events("disassociate");
  EXPECT_EQ(gone[0].ended_ts, static_cast<std::int64_t>(now));
  EXPECT_EQ(gone[0].detail, stopped_watching_detail);
  EXPECT_FALSE(watch.previous);
  EXPECT_FALSE(watch.last_seen);
  EXPECT_FALSE(watch.disassociated);
  EXPECT_EQ(watch.misses, 0u);
  // With the last read at zero, the once-a-second limit cannot hold back the next pass.
  EXPECT_EQ(watch.last_read, 0.0);

  // The next reading is a first one again: nothing recorded.
  pass(reading(-60, 2437));
  // The two events are the drop and the disassociation. The reading above is on 2.4 GHz after a
  // link on 5 GHz, so a band change would have been recorded had the old reading been remembered.
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace tolvaran::agent::linkwatch
