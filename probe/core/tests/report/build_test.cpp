/*
 * Checks how gathered minutes, speed checks and events become a finished report. Three fixtures
 * grow from one common base and go through the whole path: build, validate, write as JSON, read
 * back and compare with a stored file. The later tests take single steps of that path, such as
 * trimming to the window, naming the fault, ordering the app verdicts and wording times, with
 * small inputs at their limits. Times are fixed offsets from one export moment, so the results do
 * not depend on the clock.
 */
#include "tolvaran/core/report/build.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tolvaran;
using reportfile::Classification;
using reportfile::Fault;
using reportfile::Gathered;
using reportfile::Report;
using reportfile::ReportEvent;
using reportfile::Span;

namespace {

// 2026-03-07 09:05:30 UTC: the one-hour window runs from 08:05 to 09:05.
constexpr std::int64_t exported = 1772874330;
// The export moment rounded down to the whole minute. The window ends here, and a row that starts
// at this second is already outside it.
constexpr std::int64_t to = 1772874300;
constexpr std::int64_t from = to - 3600;
// The start of the same UTC day, so times can be written as hours and minutes; the window's end
// lies 9 h 5 min after it.
constexpr std::int64_t midnight = 1772841600;
// The id shared by all rows and speed checks, which makes them one network. The built report calls
// that network `n1`.
const std::string home(64, 'a');

Stats stats(std::optional<double> p50, std::optional<double> p95, double loss = 0.0) {
  // The middle percentile is left absent in every fixture, so the reports must be built without
  // it.
  return Stats{.count = 120, .loss = loss, .p50 = p50, .p75 = std::nullopt, .p95 = p95};
}

MinuteRow row_at(std::int64_t ts, std::string link = "wifi") {
  MinuteRow m;
  m.ts = ts;
  // Idle and loaded alternate by minute, so twenty rows in a run give ten of each.
  m.load = (ts / 60) % 2 == 0 ? load::Tag::idle : load::Tag::loaded;
  m.local = stats(2.5, 4.0);
  m.internet = stats(18.0, 30.0);
  m.link.kind = wire::LinkKind(link);
  // The router's address is put in on purpose: the tests below check that no gateway is left in
  // the built report.
  m.network = wire::Network{home, wire::NetworkKind::private_, "192.168.1.1", std::nullopt};
  return m;
}

TestRecord check(std::int64_t ts, double down, double up) {
  TestRecord t;
  // Every check is a successful one on the same network as the rows; only the time and the two
  // speeds vary.
  t.kind = wire::TestKind::content;
  t.ts = ts;
  t.engine = "cloudflare";
  t.ok = true;
  t.down_mbps = down;
  t.up_mbps = up;
  t.band_mhz = 5180;
  t.network = wire::Network{home, wire::NetworkKind::private_, "192.168.1.1", std::nullopt};
  return t;
}

ReportEvent event(std::int64_t ts, std::optional<std::int64_t> ended, std::string kind, std::string leg) {
  // An empty end time means that the event is still going on. Severity and text are the same
  // throughout, so what differs between fixtures is time, kind and leg.
  return ReportEvent{ts, ended, OpenEventKind(kind), OpenSeverity("major"), OpenEventLeg(leg), "fixture"};
}

Gathered base() {
  Gathered g;
  g.id = "rp_0123456789abcdef0123456789abcdef";
  g.agent = reportfile::AgentInfo{"0.1.81", 1, "1.3.5", "Tolvaran"};
  g.platform = wire::Platform{"linux", "12", "x86_64"};
  g.exported_at = exported;
  // One hour ahead of UTC. Times within the report's sentences move by it, so an outage at 08:45
  // UTC reads as 09:45, while the stored timestamps stay as they are.
  g.tz_offset_s = 3600;
  g.hours = 1;
  g.enrolment = "Acme Fibre";
  auto live = json::parse(R"({"t": 1772874328, "state": "ok", "lag": 22.5, "content": {"score": 91.2},
      "link": {"kind": "wifi", "rssi_dbm": -55, "band_mhz": 5180, "tx_rate_mbps": 866},
      "tray": {"verdict": "Your connection is fine", "index": 93}})");
  // The live text is a constant, so its parse result is used without a check. Its time lies 2 s
  // before the export moment passed in as the last argument.
  g.now = reportfile::now_from_live(live::Snapshot::read(*live), 99.5, static_cast<double>(exported));
  return g;
}

// Twenty Wi-Fi minutes on a 5 GHz link with an edge target, two speed checks and a roam: nothing
// wrong.
Gathered healthy() {
  Gathered g = base();
  for (int i = 0; i < 20; ++i) {
    // The rows start 20 minutes before the window's end and the last one starts 60 s before it, so
    // all of them are inside. The 40 minutes left over give the caveat about unmeasured time.
    MinuteRow m = row_at(to - 1200 + 60 * i);
    m.edge = stats(8.0, 12.0);
    m.link.rssi_dbm = -55;
    m.link.band_mhz = 5180;
    if (i == 19) m.network->public_addr = wire::PublicAddr{"203.0.113.5", "DE", "FRA"};
    g.minutes.push_back(m);
  }
  g.tests = {check(to - 1800, 250.5, 40.0), check(to - 600, 240.0, 38.25)};
  // The roam is one second long, so it is in the report as an event without the connection having
  // been down.
  g.events = {event(to - 900, to - 899, "roam", "wifi")};
  recent::RecentPoint p;
  p.t = static_cast<double>(to - 10);
  p.local = 2.5;
  p.total = 20.0;
  g.recent = reportfile::RecentInput{{p}, 5.0};
  return g;
}

// Twenty minutes on a weak 2.4 GHz Wi-Fi without an edge target: the router went silent for 90 s,
// 60 of them while the Wi-Fi had dropped.
Gathered wifi_fault() {
  Gathered g = base();
  for (int i = 0; i < 20; ++i) {
    MinuteRow m = row_at(to - 1200 + 60 * i);
    m.local = stats(40.0, 120.0, 0.02);
    m.internet = stats(60.0, 160.0, 0.03);
    m.link.rssi_dbm = -80;
    m.link.band_mhz = 2437;
    g.minutes.push_back(m);
  }
  // The outage and the first drop start together: 60 of its 90 silent seconds fall within the
  // drop, which is enough to blame the Wi-Fi and not the router. The three drops and the roam also
  // feed the evidence lines.
  g.events = {event(to - 1200, to - 1110, "outage", "local"), event(to - 1200, to - 1140, "disassociate", "wifi"),
              event(to - 600, to - 590, "disassociate", "wifi"), event(to - 400, to - 399, "roam", "wifi"),
              event(to - 300, to - 295, "disassociate", "wifi")};
  return g;
}

// Twenty wired minutes with an edge target: the provider's access network failed for 5 minutes.
Gathered provider_outage() {
  Gathered g = base();
  for (int i = 0; i < 20; ++i) {
    MinuteRow m = row_at(to - 1200 + 60 * i, "ethernet");
    m.edge = stats(8.0, 12.0);
    g.minutes.push_back(m);
  }
  g.tests = {check(to - 700, 95.0, 20.0)};
  // The first outage ends one second before the window and must disappear. The next two cover the
  // same 5 minutes, once on the `isp` leg and once on the wider `wan` leg. The last has no end and
  // began 120 s before the window closed.
  g.events = {event(from - 600, from - 1, "outage", "isp"), event(to - 900, to - 600, "outage", "isp"),
              event(to - 900, to - 600, "outage", "wan"), event(to - 120, std::nullopt, "outage", "beyond")};
  return g;
}

std::filesystem::path golden(std::string_view name) {
  return std::filesystem::path(TOLVARAN_REPORT_GOLDEN_DIR) / (std::string(name) + ".json");
}

apps::Verdict verdict(apps::Level level, std::optional<apps::Leg> blame, double headroom = 0.5,
                      apps::Basis basis = apps::Basis::busy) {
  // The default basis is `busy`, so the classification test has to put its split figures into the
  // busy part of the measurements for these verdicts.
  apps::Verdict v;
  v.name = "App";
  v.level = level;
  v.blame = blame;
  v.headroom = headroom;
  v.basis = basis;
  return v;
}

}  // namespace

TEST(ReportBuild, FixtureReportsMatchTheirGoldenFiles) {
  const std::vector<std::pair<std::string, Gathered>> fixtures{
      {"healthy", healthy()}, {"wifi-fault", wifi_fault()}, {"provider-outage", provider_outage()}};
  for (const auto& [name, gathered] : fixtures) {
    const Report r = reportfile::build(gathered);
    // The newline belongs to the stored files. It is added before reading back and comparing, so
    // the text that is checked is exactly the text that is written.
    const std::string text = r.to_json() + "\n";
    EXPECT_TRUE(reportfile::validate(r).has_value()) << name << ": " << reportfile::validate(r).error().text();
    EXPECT_EQ(text.find("\"gateway\""), std::string::npos) << name;
    auto back = Report::read(text);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, r) << name;
    // When the variable is set, the file is replaced and the comparison skipped, as it would only
    // compare the text with itself. The checks above still run in this mode, so an invalid report
    // is reported even while it is being stored.
    if (std::getenv("TOLVARAN_WRITE_GOLDEN") != nullptr) {
      std::ofstream(golden(name), std::ios::binary | std::ios::trunc) << text;
      continue;
    }
    std::ifstream in(golden(name), std::ios::binary);
    // A file that cannot be opened reads as an empty text, so a missing golden file fails the
    // comparison below instead of passing unnoticed.
    const std::string want((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, want) << name << " differs from its golden file; TOLVARAN_WRITE_GOLDEN=1 writes it anew";
  }
}

TEST(ReportBuild, FixtureVerdicts) {
  const Report ok = reportfile::build(healthy());
  EXPECT_EQ(ok.summary.fault, Fault::none);
  EXPECT_EQ(ok.summary.network, "n1");
  EXPECT_EQ(ok.summary.figures.apps.size(), 4u);
  // A built report measures its per-app figures again from its own rows alike.
  EXPECT_EQ(apps::verdicts(reportfile::apps_measured(ok)), ok.summary.figures.apps);
  Report unnamed = ok;
  unnamed.summary.network = "n9";
  // `n9` is not a network of this report. No rows may be counted for it; falling back to all rows
  // would give figures for a network that was never measured.
  EXPECT_EQ(reportfile::apps_measured(unnamed).any.minutes, 0u);
  ASSERT_TRUE(ok.recent.has_value());
  EXPECT_EQ(ok.summary.caveats,
            (std::vector<std::string>{
                "40 of 60 minutes were not measured: the computer was asleep, off or not running Tolvaran."}));

  const Report wifi = reportfile::build(wifi_fault());
  EXPECT_EQ(wifi.summary.fault, Fault::home_wifi);
  // Nine evidence keys hold for this fault; the list stops at six.
  EXPECT_EQ(wifi.summary.evidence,
            (std::vector<std::string>{
                "Wi-Fi, computer to router: 40 ms typical, 120 ms at the 95th percentile (under 15 ms is healthy).",
                "The Wi-Fi signal was weak (below \u221275 dBm) for 20 of 20 minutes; typically \u221280 dBm.",
                "The Wi-Fi dropped 3 times.", "The computer moved between Wi-Fi access points 1 time.",
                "On 2.4 GHz for 20 of 20 minutes.", "Router outages: 1, 1 min 30 s in total (09:45\u201309:46)."}));
  EXPECT_EQ(wifi.summary.check.size(), 1u);
  EXPECT_EQ(wifi.summary.ask.size(), 4u);

  const Report isp = reportfile::build(provider_outage());
  // Both the `isp` and the `beyond` leg have an outage in the window, and the 5 minutes on `isp`
  // decide. The `wan` event over the same time does not turn the answer into the vaguer fault past
  // the router.
  EXPECT_EQ(isp.summary.fault, Fault::isp);
  EXPECT_EQ(isp.summary.headline,
            "The problem is in the ISP's network, between the customer's router and the ISP's edge: 1 outage, "
            "5 min in total (09:50\u201309:55).");
  EXPECT_EQ(isp.events.size(), 3u);  // the one that ended before the window is left out
}

TEST(ReportBuild, AnEmptyWindowIsUnknown) {
  // The base has no rows, checks or events, so this is the smallest input. Its report must still
  // be complete: a headline, one thing to ask and a valid form, but no evidence and no network.
  const Report r = reportfile::build(base());
  EXPECT_EQ(r.summary.fault, Fault::unknown);
  EXPECT_EQ(r.summary.network, std::nullopt);
  EXPECT_TRUE(r.networks.empty());
  EXPECT_EQ(r.summary.headline, "Too little was measured in this window to read the connection: 0 of 60 minutes.");
  EXPECT_TRUE(r.summary.evidence.empty());
  EXPECT_TRUE(r.summary.check.empty());
  EXPECT_EQ(r.summary.ask.size(), 1u);
  EXPECT_EQ(r.summary.caveats,
            (std::vector<std::string>{
                "60 of 60 minutes were not measured: the computer was asleep, off or not running Tolvaran."}));
  // The window is cut to whole minutes, whereas the export time on the next line keeps its 30
  // seconds.
  EXPECT_EQ(r.window, (reportfile::Window{from, to, 1}));
  EXPECT_EQ(r.exported_at, exported);
  EXPECT_TRUE(reportfile::validate(r).has_value());
}

TEST(ReportBuild, KeepsOneRowAMinuteInsideTheWindow) {
  Gathered g = base();
  MinuteRow first = row_at(from + 60);
  first.load = load::Tag::check;  // marks the row
  MinuteRow second = row_at(from + 60);
  second.load = load::Tag::mixed;  // marks the row
  g.minutes = {row_at(to), second, row_at(from), row_at(from - 60)};
  g.minutes.insert(g.minutes.begin() + 1, first);
  // The list is now out of order and holds three rows for the minute at `from + 60`: mixed, check,
  // mixed. The foremost is mixed, so finding that tag in the result proves which row won. Either
  // the check row or the order of time would otherwise settle it unseen.
  g.minutes.insert(g.minutes.begin(), second);  // gathered first of the two: it is kept
  // The start of the window is included and its end is not: of these only the check at exactly
  // `from` stays.
  g.tests = {check(to, 1, 1), check(from, 2, 2), check(from - 1, 3, 3)};
  // An event needs only to touch the window. The first began before it and ends one second inside,
  // so it stays with its own times; the second ends just too early. An open event counts by its
  // start: `to - 1` is in, `to` is out.
  g.events = {event(from - 100, from + 1, "outage", "local"), event(from - 100, from - 1, "outage", "local"),
              event(to - 1, std::nullopt, "roam", "wifi"), event(to, std::nullopt, "roam", "wifi")};
  const Report r = reportfile::build(g);
  ASSERT_EQ(r.minutes.size(), 2u);
  // The row at `from` was gathered second to last and comes out first, so the report sorts its
  // minutes by time.
  EXPECT_EQ(r.minutes[0].ts, from);
  EXPECT_EQ(r.minutes[1].load, load::Tag::mixed);
  EXPECT_EQ(r.summary.figures.minutes.measured, 2u);
  ASSERT_EQ(r.tests.size(), 1u);
  EXPECT_EQ(r.tests[0].ts, from);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].ended_ts, from + 1);
  EXPECT_EQ(r.events[1].ts, to - 1);
  EXPECT_FALSE(r.minutes[0].network->gateway.has_value());
  EXPECT_FALSE(r.tests[0].network.gateway.has_value());
}

TEST(ReportBuild, ClassificationTable) {
  using apps::Leg;
  using apps::Level;
  struct Case {
    std::string name;
    // The defaults describe a Wi-Fi hour with 55 readable minutes and nothing wrong. A row of the
    // table therefore names only what sets it apart.
    std::uint32_t window = 60;
    std::uint32_t read = 55;
    std::uint32_t tether = 0;
    std::int64_t router_s = 0;
    std::vector<Span> router_spans = {};
    std::vector<Span> drops = {};
    bool split = false;
    std::int64_t isp_s = 0;
    std::int64_t beyond_s = 0;
    std::int64_t wan_s = 0;
    std::optional<platform::IfaceKind> link = platform::IfaceKind::wifi;
    std::vector<apps::Verdict> verdicts = {};
    bool basis_split = false;
    Classification want;
  };
  // In `want` the first flag is true where an outage settled the fault, the second where app
  // verdicts did. A tenth of the window must be readable: 6 of 60, 144 of 1440. Half of the
  // minutes through a hotspot suffice for `phone`: 20 of 40, 3 of 6. An outage needs 60 s, so a 59
  // s router silence gives way to 61 s on `wan`. Drops covering 70 of 120 silent seconds blame the
  // Wi-Fi, 50 do not. Two of three verdicts on one leg name it; one against one is `spread`.
  const std::vector<Case> cases{
      {.name = "R 5", .read = 5, .want = {Fault::unknown, false, false}},
      {.name = "R 40, 20 through a hotspot", .read = 40, .tether = 20, .want = {Fault::phone, false, false}},
      {.name = "router 120 s, drops over 70 s", .router_s = 120, .router_spans = {{0, 120}}, .drops = {{50, 130}},
       .want = {Fault::home_wifi, true, false}},
      {.name = "router 120 s, drops over 50 s", .router_s = 120, .router_spans = {{0, 120}}, .drops = {{70, 130}},
       .want = {Fault::router, true, false}},
      {.name = "split, isp 45 s, beyond 300 s", .split = true, .isp_s = 45, .beyond_s = 300,
       .want = {Fault::beyond_isp, true, false}},
      {.name = "no split, wan 60 s", .wan_s = 60, .want = {Fault::past_router, true, false}},
      {.name = "two local, one isp, on Wi-Fi",
       .verdicts = {verdict(Level::bad, Leg::local), verdict(Level::at_risk, Leg::local), verdict(Level::bad, Leg::isp)},
       .want = {Fault::home_wifi, false, true}},
      {.name = "one isp, one beyond",
       .verdicts = {verdict(Level::bad, Leg::isp), verdict(Level::at_risk, Leg::beyond)},
       .want = {Fault::spread, false, true}},
      {.name = "R 6 of 60 is enough", .read = 6, .want = {Fault::none, false, false}},
      {.name = "R 6 with 3 through a hotspot", .read = 6, .tether = 3, .want = {Fault::phone, false, false}},
      {.name = "24 hours need 144", .window = 1440, .read = 143, .want = {Fault::unknown, false, false}},
      {.name = "24 hours with 144", .window = 1440, .read = 144, .want = {Fault::none, false, false}},
      {.name = "router 60 s counts", .router_s = 60, .router_spans = {{0, 60}}, .want = {Fault::router, true, false}},
      {.name = "router 59 s does not", .router_s = 59, .router_spans = {{0, 59}}, .wan_s = 61,
       .want = {Fault::past_router, true, false}},
      {.name = "an isp outage without the split is not read", .isp_s = 600, .want = {Fault::none, false, false}},
      {.name = "local on a wire", .link = platform::IfaceKind::ethernet, .verdicts = {verdict(Level::bad, Leg::local)},
       .want = {Fault::home_network, false, true}},
      {.name = "beyond without split minutes in its basis", .split = true,
       .verdicts = {verdict(Level::bad, Leg::beyond)}, .want = {Fault::past_router, false, true}},
      {.name = "beyond with them", .split = true, .verdicts = {verdict(Level::bad, Leg::beyond)}, .basis_split = true,
       .want = {Fault::beyond_isp, false, true}},
      {.name = "nothing blamed", .verdicts = {verdict(Level::bad, std::nullopt)}, .want = {Fault::spread, false, true}},
      {.name = "only good verdicts", .verdicts = {verdict(Level::good, Leg::local)}, .want = {Fault::none, false, false}},
  };
  for (const Case& c : cases) {
    reportfile::ClassifyInputs in;
    in.minutes.window = c.window;
    in.minutes.measured = c.read;
    in.minutes.read = c.read;
    in.minutes.tether = c.tether;
    in.outages.router = {static_cast<std::uint32_t>(c.router_spans.size()), c.router_s};
    in.outages.wan = {c.wan_s > 0 ? 1u : 0u, c.wan_s};
    // With the split both legs get a figure, even one of 0 s. Without it they stay absent, except
    // where a row sets `isp_s` on purpose to show that such an outage is passed over.
    if (c.split) {
      in.outages.isp = reportfile::OutageFigure{1, c.isp_s};
      in.outages.beyond = reportfile::OutageFigure{1, c.beyond_s};
    } else if (c.isp_s > 0) {
      in.outages.isp = reportfile::OutageFigure{1, c.isp_s};
    }
    in.router_spans = c.router_spans;
    in.drop_spans = c.drops;
    in.split = c.split;
    in.link = c.link;
    // The result points into the row's verdicts, which live as long as the table.
    const auto below = reportfile::below_good(c.verdicts);
    in.below_good = below;
    apps::Measured measured;
    // One figure for the `isp` leg is what makes the basis count as split. Without it a verdict
    // against `beyond` cannot tell the provider from the internet and ends as `past_router`.
    if (c.basis_split) measured.busy.isp_ms = 5.0;
    // Only the address is stored, so `measured` has to live until `classify` has returned.
    in.measured = &measured;
    EXPECT_EQ(reportfile::classify(in, reportfile::words().rules), c.want) << c.name;
  }
}

TEST(ReportBuild, BelowGoodOrder) {
  using apps::Level;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The good verdict must drop out, which leaves five of the six. The NaN needs a rule of its own:
  // it compares false with every number, and a plain less-than would then not be a valid order for
  // sorting.
  std::vector<apps::Verdict> v{verdict(Level::at_risk, std::nullopt, 0.2), verdict(Level::good, std::nullopt, 2.0),
                               verdict(Level::bad, std::nullopt, -0.5),    verdict(Level::at_risk, std::nullopt, nan),
                               verdict(Level::bad, std::nullopt, -1.0),    verdict(Level::at_risk, std::nullopt, 0.2)};
  // The two verdicts with a headroom of 0.2 are otherwise identical; the name shows which of them
  // came first.
  v[5].name = "Later";
  const auto below = reportfile::below_good(v);
  ASSERT_EQ(below.size(), 5u);
  EXPECT_EQ(below[0]->headroom, -1.0);
  EXPECT_EQ(below[1]->headroom, -0.5);
  EXPECT_EQ(below[2]->name, "App");  // equal headroom keeps the given order
  EXPECT_EQ(below[3]->name, "Later");
  EXPECT_TRUE(std::isnan(below[4]->headroom));  // a NaN sorts last among the positive ones
}

TEST(ReportBuild, OverlapAndTimes) {
  // Each list is merged before the two are compared: 0 to 20 against 15 to 30 share 5 seconds.
  // Adding up the pairs would count 18 to 20 twice and give 7.
  EXPECT_EQ(reportfile::overlap_seconds({{0, 10}, {5, 20}}, {{15, 30}, {18, 25}}), 5);
  // Spans that merely touch share nothing, as the end second is not part of a span.
  EXPECT_EQ(reportfile::overlap_seconds({{0, 10}}, {{10, 20}}), 0);
  EXPECT_EQ(reportfile::overlap_seconds({}, {{0, 20}}), 0);
  auto at = [](int h, int m, int s = 0) { return midnight + h * 3600 + m * 60 + s; };
  const std::vector<Span> seven{{at(14, 2), at(14, 4)},      {at(14, 30), at(14, 31)}, {at(15, 0), at(15, 0, 30)},
                                {at(16, 10), at(16, 20)},    {at(17, 0), at(17, 5)},   {at(18, 0), at(18, 1)},
                                {at(19, 0), at(19, 1)}};
  // Five spans are spelled out and the rest are counted. The third begins and ends within the same
  // minute, so it is shown as one time and not as 15:00 to 15:00.
  EXPECT_EQ(reportfile::fmt_times(seven, 0),
            "14:02\u201314:04, 14:30\u201314:31, 15:00, 16:10\u201316:20, 17:00\u201317:05 and 2 more");
  // Exactly five spans leave no remainder, so the ending with the count must not appear. The
  // offset moves each time by one hour.
  EXPECT_EQ(reportfile::fmt_times(std::span(seven).first(5), 3600),
            "15:02\u201315:04, 15:30\u201315:31, 16:00, 17:10\u201317:20, 18:00\u201318:05");
  // No spans give no text at all, which a caller can tell from an empty phrase.
  EXPECT_EQ(reportfile::fmt_times({}, 0), std::nullopt);
}

TEST(ReportBuild, OnlyUsedLinesSpeakPastTheRouter) {
  // Six wired minutes without an edge target and nothing wrong. The far leg has a typical figure
  // but no 95th percentile, so the evidence line past the router misses a figure and is dropped:
  // it does not count as speaking of the path past the router, and no edge caveat follows.
  Gathered g = base();
  // Six of 60 minutes is the least that is still read; with five the fault would be unknown and
  // the lines checked below would not be reached.
  for (int i = 0; i < 6; ++i) {
    MinuteRow m = row_at(from + 60 * i, "ethernet");
    m.wan = stats(16.0, std::nullopt);
    g.minutes.push_back(m);
  }
  const std::string no_edge =
      "Without an ISP-edge target, everything past the router is one leg: the ISP's network and the internet together.";
  // The same inputs are built three times with one figure changed in between, so a difference in
  // the caveats can only come from that figure.
  Report r = reportfile::build(g);
  EXPECT_EQ(r.summary.fault, Fault::none);
  for (const std::string& line : r.summary.evidence) EXPECT_EQ(line.find("Past the router"), std::string::npos);
  EXPECT_EQ(std::count(r.summary.caveats.begin(), r.summary.caveats.end(), no_edge), 0);

  // With the figure the line is used, and the caveat is shown.
  for (MinuteRow& m : g.minutes) m.wan = stats(16.0, 26.0);
  r = reportfile::build(g);
  // Counting to exactly 1 also catches a line that is used twice, which a simple search would
  // miss.
  EXPECT_EQ(std::count(r.summary.evidence.begin(), r.summary.evidence.end(),
                       "Past the router: 16 ms typical, 26 ms at the 95th percentile."),
            1);
  EXPECT_EQ(std::count(r.summary.caveats.begin(), r.summary.caveats.end(), no_edge), 1);

  // With an edge target the caveat never shows.
  for (MinuteRow& m : g.minutes) m.edge = stats(8.0, 12.0);
  // The `wan` figures are still there, so it is the edge target alone that removes the caveat.
  r = reportfile::build(g);
  EXPECT_EQ(std::count(r.summary.caveats.begin(), r.summary.caveats.end(), no_edge), 0);
}
