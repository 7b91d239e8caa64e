/*
 * Checks how measured minutes, outage events and speed checks become the numbers of a report. The
 * helpers at the top build a healthy home minute, a passing check, an event or a network entry; a
 * test then changes the field it is about and compares the result with a value worked out by hand.
 * Medians, loss and spans come first, then compute_figures, which takes rows, events and checks
 * together for one network and one window, and last the state of a single minute and the recent
 * points.
 */
#include "tolvaran/core/report/figures.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tolvaran;
using reportfile::LegLatency;
using reportfile::ReportEvent;
using reportfile::Span;

namespace {

// 2026-03-07 08:05 to 09:05 UTC.
const reportfile::Window window{1772870700, 1772874300, 1};
// Rows, checks and the network entry share this fingerprint by default; a row or check with
// another one counts as measured elsewhere.
const std::string home(64, 'a');

// An empty end means the event is still open. The leg defaults to local, which matters wherever a
// test filters by leg.
ReportEvent event(std::int64_t ts, std::optional<std::int64_t> ended, std::string kind, std::string leg = "local") {
  return ReportEvent{ts, ended, OpenEventKind(kind), OpenSeverity("major"), OpenEventLeg(leg), ""};
}

Stats stats(std::optional<double> p50, std::optional<double> p95, std::optional<double> loss = 0.0) {
  return Stats{.count = 120, .loss = loss, .p50 = p50, .p75 = std::nullopt, .p95 = p95};
}

// Local is 2/4 ms and internet 18/30 ms (p50/p95), so the difference between them is 16/26 ms.
// There is no edge reading, so a test that wants the ISP split has to add one.
MinuteRow row_at(std::int64_t ts, std::optional<std::int32_t> rssi = std::nullopt,
                 std::optional<std::uint32_t> band = std::nullopt) {
  MinuteRow m;
  m.ts = ts;
  m.load = load::Tag::idle;
  m.local = stats(2.0, 4.0);
  m.internet = stats(18.0, 30.0);
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  m.link.rssi_dbm = rssi;
  m.link.band_mhz = band;
  m.network = wire::Network{home, wire::NetworkKind::private_, "192.168.1.1", std::nullopt};
  return m;
}

// Passes as a counting check as it stands: right kind, ok, a finite download and the home network.
// The speed test breaks one of these at a time.
TestRecord check(std::int64_t ts, std::optional<double> down, std::string fp = home) {
  TestRecord t;
  t.kind = wire::TestKind::content;
  t.ts = ts;
  t.ok = true;
  t.down_mbps = down;
  t.up_mbps = 20.0;
  t.network.fingerprint = std::move(fp);
  return t;
}

reportfile::NetworkEntry home_entry(std::string link = "wifi") {
  reportfile::NetworkEntry n;
  n.id = "n1";
  n.fingerprint = home;
  n.link = wire::LinkKind(link);
  return n;
}

reportfile::Rules rules() { return reportfile::words().rules; }

}  // namespace

TEST(ReportFigures, LegLatencyIsTheMedianOfP50AndTheMeanOfP95) {
  const std::vector<std::optional<Stats>> three{stats(5.0, 10.0), stats(7.0, 20.0), stats(6.0, 90.0)};
  EXPECT_EQ(reportfile::leg_latency(three), (LegLatency{6.0, 40.0}));
  // A minute with a p95 but no p50 adds to the mean only; even counts take the middle mean.
  const std::vector<std::optional<Stats>> mixed{stats(5.0, 10.0), stats(std::nullopt, 20.0), stats(8.0, std::nullopt),
                                                std::nullopt, stats(std::numeric_limits<double>::quiet_NaN(), 30.0)};
  // The p50 values left are 5 and 8, so 6.5; the p95 values are 10, 20 and 30, so 20. The NaN p50
  // is skipped like an empty one, while the p95 beside it still counts.
  EXPECT_EQ(reportfile::leg_latency(mixed), (LegLatency{6.5, 20.0}));
  const std::vector<std::optional<Stats>> empty{stats(std::nullopt, std::nullopt), std::nullopt};
  EXPECT_EQ(reportfile::leg_latency(empty), std::nullopt);
  // Two decimals, an exact half to the even digit.
  const std::vector<std::optional<Stats>> halves{stats(1.125, 0.125)};
  // 1.125 and 0.125 are exact in binary, so these are true halves and not values a hair above or
  // below one.
  EXPECT_EQ(reportfile::leg_latency(halves), (LegLatency{1.12, 0.12}));
}

TEST(ReportFigures, LossAndLowerMedian) {
  const std::vector<std::optional<double>> loss{0.001, 0.002, 0.0, std::nullopt, std::numeric_limits<double>::infinity()};
  // The mean of 0.001, 0.002 and 0 is 0.001, given as 0.1 percent. The empty and the infinite
  // value drop out of the divisor too.
  EXPECT_EQ(reportfile::loss_pct(loss), 0.1);
  EXPECT_EQ(reportfile::loss_pct(std::vector<std::optional<double>>{std::nullopt}), std::nullopt);
  // Sorted this is 1, 2, 3, 5; the lower of the two middle values is taken, not their mean of 2.5.
  EXPECT_EQ(reportfile::lower_median({5, 1, 3, 2}), 2.0);
  EXPECT_EQ(reportfile::lower_median({7}), 7.0);
  EXPECT_EQ(reportfile::lower_median({}), std::nullopt);
  EXPECT_EQ(reportfile::lower_median({3, -0.0, 0.0}), 0.0);
  // 0.0 and -0.0 compare equal, so the sign bit has to be tested. The sort must put -0.0 first
  // whatever the input order, which a plain less-than would not do.
  EXPECT_TRUE(std::signbit(*reportfile::lower_median({0.0, -0.0})));
}

TEST(ReportFigures, IntervalsCutEventsToTheWindow) {
  const std::vector<ReportEvent> events{
      event(window.to - 100, std::nullopt, "outage"),            // still open: runs to the end
      event(window.from - 3600, std::nullopt, "outage"),         // an hour before, still open
      event(window.from - 60, window.from, "outage"),            // ends exactly at from: nothing
      event(window.from + 10, window.from + 70, "outage", "wan"),
      event(window.from + 10, window.from + 20, "roam"),
  };
  // Spans come back ordered by start although the later event is listed first, and overlapping
  // ones are not merged. The event from an hour before is cut to start at from.
  EXPECT_EQ(reportfile::intervals(events, EventKind::outage, EventLeg::local, window),
            (std::vector<Span>{{window.from, window.to}, {window.to - 100, window.to}}));
  // An empty leg matches any leg: the two local spans plus the wan one.
  EXPECT_EQ(reportfile::intervals(events, EventKind::outage, std::nullopt, window).size(), 3u);
  EXPECT_EQ(reportfile::intervals(events, EventKind::roam, EventLeg::wan, window).size(), 0u);
}

TEST(ReportFigures, WifiSignalCounts) {
  struct Case {
    std::vector<std::optional<std::int32_t>> rssi;
    std::optional<std::int32_t> p50;
    std::uint32_t weak;
    std::uint32_t fair;
  };
  // The signal limits come from rules(): -80 is weak but -75 is not yet, and -70 and -71 are fair
  // while -60 is neither. Minutes without a signal reading still count as Wi-Fi minutes and by
  // band.
  const std::vector<Case> cases{
      {{-80, -70, -60}, -70, 1, 1},
      {{-75, -67}, -71, 0, 1},
      {{std::nullopt, std::nullopt}, std::nullopt, 0, 0},
      {{-70, -71}, -70, 0, 2},  // -70.5 to the even whole number
  };
  const reportfile::NetworkEntry net = home_entry();
  for (const Case& c : cases) {
    std::vector<MinuteRow> rows;
    for (std::size_t i = 0; i < c.rssi.size(); ++i) rows.push_back(row_at(window.from + 60 * i, c.rssi[i], 2437));
    const auto set = reportfile::compute_figures(rows, {}, {}, &net, window, rules());
    ASSERT_TRUE(set.figures.wifi.has_value());
    EXPECT_EQ(set.figures.wifi->minutes, c.rssi.size());
    EXPECT_EQ(set.figures.wifi->rssi_p50, c.p50);
    EXPECT_EQ(set.figures.wifi->weak, c.weak);
    EXPECT_EQ(set.figures.wifi->fair, c.fair);
    EXPECT_EQ(set.figures.wifi->band_24, c.rssi.size());
  }
  // A wired report network has no Wi-Fi figures.
  const reportfile::NetworkEntry wired = home_entry("ethernet");
  const std::vector<MinuteRow> one{row_at(window.from, -60)};
  // The row itself says Wi-Fi; the link of the network entry decides.
  EXPECT_FALSE(reportfile::compute_figures(one, {}, {}, &wired, window, rules()).figures.wifi.has_value());
}

TEST(ReportFigures, CountsLatencyAndSplit) {
  std::vector<MinuteRow> rows;
  for (int i = 0; i < 4; ++i) rows.push_back(row_at(window.from + 60 * i));
  rows[0].network->kind = wire::NetworkKind::tether;
  rows[1].vpn = wire::Vpn{};
  rows[2].captive = true;
  rows[3].blocked = {wire::BlockedProbe{wire::BlockedLeg::local, "icmp-gw", "refused", 0}};
  MinuteRow other = row_at(window.from + 300);
  other.network->fingerprint = std::string(64, 'b');
  rows.push_back(other);
  rows.push_back(row_at(window.from + 360));
  rows.back().network.reset();
  const std::vector<ReportEvent> events{event(window.from, window.from + 600, "outage", "isp"),
                                        event(window.from, window.from + 30, "outage", "local"),
                                        event(window.from + 5, window.from + 10, "disassociate", "wifi")};
  const reportfile::NetworkEntry net = home_entry();
  auto set = reportfile::compute_figures(rows, events, {}, &net, window, rules());
  const auto& m = set.figures.minutes;
  // Of six measured rows, four are read; the foreign fingerprint and the row without a network
  // make the two others. Tether, VPN, captive and blocked minutes are counted apart but stay among
  // the four read.
  EXPECT_EQ(m, (reportfile::MinuteCounts{60, 6, 4, 2, 1, 1, 1, 1}));
  // Without an edge leg there is no split: the ISP outage is not consulted.
  EXPECT_FALSE(set.split);
  EXPECT_EQ(set.figures.outages.isp, std::nullopt);
  EXPECT_EQ(set.figures.latency.isp, std::nullopt);
  EXPECT_EQ(set.figures.outages.router, (reportfile::OutageFigure{1, 30}));
  EXPECT_EQ(set.figures.latency.local, (LegLatency{2.0, 4.0}));
  // Internet minus local: 18 - 2 = 16 and 30 - 4 = 26.
  EXPECT_EQ(set.figures.latency.wan, (LegLatency{16.0, 26.0}));
  EXPECT_EQ(set.drop_spans, (std::vector<Span>{{window.from + 5, window.from + 10}}));
  EXPECT_EQ(set.figures.wifi->drops, 1u);

  // One row with an edge reading is enough to turn the split on. ISP is edge minus local (8 - 2 =
  // 6, 12 - 4 = 8) and beyond is internet minus edge (18 - 8 = 10, 30 - 12 = 18). Outages beyond
  // are then a real zero, no longer empty.
  rows[0].edge = stats(8.0, 12.0);
  set = reportfile::compute_figures(rows, events, {}, &net, window, rules());
  EXPECT_TRUE(set.split);
  EXPECT_EQ(set.figures.outages.isp, (reportfile::OutageFigure{1, 600}));
  EXPECT_EQ(set.figures.outages.beyond, (reportfile::OutageFigure{0, 0}));
  EXPECT_EQ(set.figures.latency.isp, (LegLatency{6.0, 8.0}));
  EXPECT_EQ(set.figures.latency.beyond, (LegLatency{10.0, 18.0}));

  // Without a report network nothing is read.
  set = reportfile::compute_figures(rows, events, {}, nullptr, window, rules());
  EXPECT_EQ(set.figures.minutes.read, 0u);
  // All six rows move to the other networks, since there is no fingerprint to match them against.
  EXPECT_EQ(set.figures.minutes.other_networks, 6u);
  EXPECT_EQ(set.figures.latency.local, std::nullopt);
  EXPECT_EQ(set.figures.speed, std::nullopt);
}

TEST(ReportFigures, SpeedChecksThatCount) {
  std::vector<TestRecord> tests{check(window.from + 100, 300.0), check(window.from + 200, 100.0),
                                check(window.from + 300, 200.0)};
  TestRecord failed = check(window.from + 400, 10.0);
  failed.ok = false;
  TestRecord other_kind = check(window.from + 500, 10.0);
  other_kind.kind = wire::OpenTestKind("speed");
  TestRecord elsewhere = check(window.from + 700, 10.0, std::string(64, 'c'));
  TestRecord vpn = check(window.from + 800, 400.0);
  vpn.vpn = "wg0";
  vpn.up_mbps = std::nullopt;
  for (const TestRecord& t : {failed, other_kind, check(window.from + 600, std::numeric_limits<double>::quiet_NaN()),
                              elsewhere, vpn}) {
    tests.push_back(t);
  }
  const reportfile::NetworkEntry net = home_entry();
  const auto set = reportfile::compute_figures({}, {}, tests, &net, window, rules());
  // The VPN check counts for the speed figures: 100, 200, 300, 400.
  EXPECT_EQ(set.figures.speed, (reportfile::SpeedFigures{4, 200.0, 20.0}));
  // ...but not for the app verdicts, which weigh the three newest others.
  const score::SpeedReading speed = reportfile::verdict_speed(tests, {}, home, window, std::nullopt);
  EXPECT_EQ(speed.checks, 3u);
  EXPECT_EQ(speed.down_mbps, 200.0);
  EXPECT_TRUE(speed.counts_for_the_index);
  // A band change after the checks, and no band known now: none of them counts any longer.
  const std::vector<ReportEvent> changed{event(window.from + 900, window.from + 901, "band-change")};
  EXPECT_EQ(reportfile::verdict_speed(tests, changed, home, window, std::nullopt).checks, 0u);
}

TEST(ReportFigures, MinuteStateWord) {
  const MinuteRow row = row_at(window.from + 600);
  const std::int64_t t = row.ts;
  struct Case {
    std::vector<ReportEvent> events;
    std::optional<std::string> outage;
    std::string state;
  };
  // The local leg wins over wan in either event order, and tunnel wins over wan. An event that
  // ends at t or starts at t + 60 does not touch the minute. Events go before the outage noted on
  // the row, which is used when no event covers the minute; a noted leg of "other" still reads as
  // ok.
  const std::vector<Case> cases{
      {{event(t, t + 30, "outage", "wan"), event(t + 10, t + 20, "outage", "local")}, std::nullopt, "local-down"},
      {{event(t + 10, t + 20, "outage", "local"), event(t, t + 30, "outage", "wan")}, std::nullopt, "local-down"},
      {{event(t, t + 30, "outage", "wan"), event(t + 5, std::nullopt, "outage", "tunnel")}, std::nullopt, "tunnel-down"},
      {{event(t - 60, t, "outage", "local"), event(t + 60, t + 90, "outage", "local")}, std::nullopt, "ok"},
      {{event(t, t + 30, "outage", "isp")}, "wan", "wan-down"},
      {{event(t, t + 30, "outage", "wan")}, "local", "wan-down"},
      {{}, "tunnel", "tunnel-down"},
      {{}, "other", "ok"},
  };
  for (const Case& c : cases) {
    MinuteRow r = row;
    r.outage.reset();
    if (c.outage) r.outage = OpenOutageLeg(*c.outage);
    EXPECT_EQ(state_word_words.word(reportfile::minute_figures(c.events, r).state), c.state);
  }
  MinuteRow r = row;
  r.edge = stats(8.0, 12.0);
  const apps::MinuteFigures f = reportfile::minute_figures({}, r);
  EXPECT_EQ(f.internet_p95_ms, 30.0);
  EXPECT_EQ(f.local_p95_ms, 4.0);
  // The p95 values are split by subtraction: ISP 12 - 4 = 8, beyond 30 - 12 = 18, and far, which
  // is everything past the local leg, 30 - 4 = 26.
  EXPECT_EQ(f.isp_p95_ms, 8.0);
  EXPECT_EQ(f.beyond_p95_ms, 18.0);
  EXPECT_EQ(f.far_p95_ms, 26.0);
  EXPECT_EQ(f.load, load::Tag::idle);
}

TEST(ReportFigures, RecentPointsOfTheLastHalfHour) {
  auto point = [](double t) {
    recent::RecentPoint p;
    p.t = t;
    return p;
  };
  const double to = static_cast<double>(window.to);
  // The range is half-open: to - 1800 is kept, while to - 1801 and to itself are dropped.
  reportfile::RecentInput in{{point(to - 1801), point(to - 1800), point(to - 0.5), point(to)}, 5.0};
  auto r = reportfile::recent_of(in, window);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bucket_s, 5u);
  ASSERT_EQ(r->points.size(), 2u);
  EXPECT_EQ(r->points[0].t, to - 1800);
  // Widths are rounded to whole seconds and held between 1 and 3600. Here a half goes up (2.5
  // gives 3), unlike the rounding to even in the figures above. NaN ends at the lower limit.
  for (const auto& [width, want] : std::vector<std::pair<double, std::uint32_t>>{
           {0.4, 1}, {2.5, 3}, {5000.0, 3600}, {-3.0, 1}, {std::numeric_limits<double>::quiet_NaN(), 1}}) {
    in.bucket_s = width;
    EXPECT_EQ(reportfile::recent_of(in, window)->bucket_s, want) << width;
  }
  // With no point left in range the result is empty, not a record with an empty list.
  EXPECT_EQ(reportfile::recent_of(reportfile::RecentInput{{point(to - 1900)}, 5.0}, window), std::nullopt);
  EXPECT_EQ(reportfile::recent_of(std::nullopt, window), std::nullopt);
}
