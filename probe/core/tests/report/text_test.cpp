/*
 * Renders the plain-text report and compares it with expected wording. Small builders make one row
 * each, fixture() joins them into a full Input, and report() turns that into text that must equal
 * a golden file on disk. Two further tests start from nearly empty Inputs and look at the
 * sentences for absent figures and at the notes behind the scores. The last two call the
 * formatting helpers and the leg summary directly, so a failure there points at one function and
 * not at the whole page.
 */
#include "tolvaran/core/report/text.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvaran/core/store/store.hpp"

namespace tolvaran::report {
namespace {

// 2024-03-05 00:00 UTC; the fixture's local time is one hour ahead.
constexpr std::int64_t day0 = 1709596800;
// Seconds to add to a UTC stamp to get wall-clock time. ten is 09:00 UTC, and this hour makes it
// 10:00, so the two must change together.
constexpr std::int32_t offset = 3600;
// 10:00 local time on that day.
constexpr std::int64_t ten = day0 + 9 * 3600;

// An empty optional and 0.0 are different inputs: a loss of 0.0 was measured and found to be none,
// while nullopt means there is no figure.
Stats stats(std::uint64_t count, std::optional<double> p50, std::optional<double> p95, std::optional<double> loss) {
  Stats s;
  s.count = count;
  s.p50 = p50;
  s.p95 = p95;
  s.loss = loss;
  return s;
}

// Each row gets the same local and internet figures, so their means over several rows equal the
// row's own values. The edge leg stays unset here; fixture() adds it where it is wanted.
MinuteRow minute(std::int64_t ts, std::optional<std::string> vpn_iface) {
  MinuteRow m;
  m.ts = ts;
  m.local = stats(120, 3.0, 8.0, 0.0123);
  m.internet = stats(240, 20.0, 41.0, 0.0);
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  if (vpn_iface) {
    wire::Vpn v;
    v.iface = *vpn_iface;
    m.vpn = v;
  }
  return m;
}

TestRecord check(std::int64_t ts, std::optional<double> down, std::optional<double> up, bool via_vpn = false) {
  TestRecord t;
  t.kind = wire::TestKind::content;
  t.ts = ts;
  t.ok = true;
  t.down_mbps = down;
  t.up_mbps = up;
  if (via_vpn) t.vpn = "wg0";
  return t;
}

// An empty `ended` makes an event that is still open. Severity and leg are fixed, so rows differ
// just in time, kind and detail.
store::Event event(std::int64_t ts, std::optional<std::int64_t> ended, std::string kind, std::string detail) {
  store::Event e;
  e.ts = ts;
  e.ended_ts = ended;
  e.kind = OpenEventKind(kind);
  e.severity = Severity::warn;
  e.leg = EventLeg::wan;
  e.detail = std::move(detail);
  return e;
}

// A 90-minute window at 11:30 local time with VPN minutes at 10:00, 10:01 and 10:03, an edge
// leg without a p95, yesterday's check among six, and events of 60 s, 59 s, an open one and
// one whose end was lost, handed over out of order.
Input fixture() {
  Input in;
  in.index = 84;
  in.responsiveness = 88.46;
  in.reliability = 97.5;
  in.watched_s = 86400.0;
  in.dropouts = 1;
  in.speed = 81.0;
  // A speed score that is present but not counted; NotesFollowTheirFigures has the counted case.
  in.speed_counted = false;
  in.speed_checks = 1;
  in.name = "Tolvaran";
  in.agent_version = "0.1.81";
  in.spec_version = "1.3.5";
  in.now = static_cast<double>(ten + 5400) + 0.75;
  in.window_s = 5400.0;
  in.tz_offset_s = offset;
  in.device_id = "d_k3v9x2abc123";
  in.tenant = "Example ISP";
  in.enrolled = true;

  in.minutes = {minute(ten, "wg0"), minute(ten + 60, "wg0"), minute(ten + 120, std::nullopt),
                minute(ten + 180, "wg0")};
  // Two of these three edge rows have samples, giving p50 values of 9.5 and 10.0 with a mean of
  // 9.75. The last has a count of 0, which the leg summary leaves out.
  in.minutes[1].edge = stats(60, 9.5, std::nullopt, 0.0);
  in.minutes[2].edge = stats(60, 10.0, std::nullopt, std::nullopt);
  in.minutes[3].edge = stats(0, std::nullopt, std::nullopt, std::nullopt);
  // A reference into the vector: adding rows while it is in use could reallocate the storage and
  // leave it dangling.
  MinuteRow& newest = in.minutes.back();
  newest.network = wire::Network{std::string(64, 'a'), wire::NetworkKind::private_, "192.168.1.1", std::nullopt};
  newest.link.band_mhz = 5180;
  newest.link.width_mhz = 80;
  newest.link.rssi_dbm = -58;
  newest.link.noise_dbm = -92;
  newest.link.tx_rate_mbps = 866;
  newest.link.phy = "ac";
  // Rates are bytes per second. At eight bits a byte the means are 200 kbit/s in and 960 bit/s
  // out, and the inbound peak is 2 Mbit/s; no outbound peak is set.
  minute::MinuteTraffic traffic;
  traffic.span_s = 58.6;
  traffic.rx_bytes = 1500000;
  traffic.tx_bytes = 20500;
  traffic.rx_mean_bps = 25000.0;
  traffic.tx_mean_bps = 120.0;
  traffic.rx_peak_bps = 250000.0;
  newest.traffic = traffic;

  // In local time these are 11:05, 10:33, 20:05 the day before, 09:50, 09:48 and 09:46, so the
  // third entry is older than the three after it.
  in.tests = {check(ten + 3900, 212.4, 38.5), check(ten + 2000, 180.0, std::nullopt, true),
              check(day0 - 5 * 3600 + 5 * 60, 95.5, 20.25), check(ten - 600, 150.0, 30.0), check(ten - 700, 150.0, 30.0),
              check(ten - 800, 1.0, 1.0)};
  // Lengths of 60 s and 59 s lie on either side of the point where span_text changes from seconds
  // to minutes.
  in.events = {event(ten + 900, std::nullopt, "outage", "the line is down"),
               event(ten + 60, ten + 120, "disruption", "lost 3 of 40 probes"),
               event(ten + 300, ten + 359, "dns-failing", "the resolver did not answer"),
               event(ten - 60, ten - 59,
                     "vpn", std::string("wg0") + std::string(store::orphan_suffix))};
  return in;
}

std::filesystem::path golden(std::string_view name) {
  return std::filesystem::path(TOLVARAN_REPORT_GOLDEN_DIR) / std::string(name);
}

TEST(TextReport, FixtureMatchesItsGoldenFile) {
  const std::string text = report(fixture());
  const auto path = golden("text-report.txt");
  // Presence alone counts, so even a value of 0 rewrites the file. This branch returns without
  // comparing anything.
  if (std::getenv("TOLVARAN_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration, and {} is the
  // end-of-stream iterator. A file that can't be opened gives an empty string, so the comparison
  // fails.
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, want) << "differs from its golden file; TOLVARAN_WRITE_GOLDEN=1 writes it anew";
}

// The time zone offset is left at its default, hence 09:00 and not 10:00. The path section has no
// line for the edge leg when it was not measured.
TEST(TextReport, EmptyWindowPrintsEveryEmptySentence) {
  Input in;
  in.name = "Tolvaran";
  in.agent_version = "0.1.81";
  in.spec_version = "1.3.5";
  in.now = static_cast<double>(ten);
  in.window_s = 86400.0;
  in.device_id = "d_notenrolled";  // without enrolment the id is not shown
  EXPECT_EQ(report(in),
            "Tolvaran report · agent 0.1.81\n"
            "Taken 09:00 local time, window 24 h 0 min\n"
            "Not enrolled (measuring locally only)\n"
            "Spec 1.3.5\n"
            "\n"
            "Path, round trips from this machine (means of the minutes' own percentiles)\n"
            "  You→Router   not measured\n"
            "  You→Internet not measured\n"
            "\n"
            "Experience: — (nothing measured yet)\n"
            "  Responsiveness —\n"
            "  Reliability —\n"
            "  Speed —\n"
            "\n"
            "Speed checks\n"
            "  none in this window\n"
            "\n"
            "Network\n"
            "  no minutes measured in this window\n"
            "\n"
            "Events\n"
            "  none\n");

  in.withheld = "withheld: the router probe is refused";
  EXPECT_NE(report(in).find("Experience: — (withheld: the router probe is refused)\n"), std::string::npos);
}

TEST(TextReport, NotesFollowTheirFigures) {
  Input in;
  in.window_s = 86400.0;
  in.responsiveness = 90.0;
  in.reliability = std::nullopt;
  in.watched_s = 1800.0;  // under an hour: the dropout caption shows even without a figure
  in.dropouts = 2;
  in.speed = 70.0;
  in.speed_checks = 3;
  // The count in the note comes from speed_checks, and its 3 h is separate from the 24 h window
  // set above.
  in.speed_counted = true;
  const std::string text = report(in);
  EXPECT_NE(text.find("  Responsiveness 90.0 · over 24 h\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Reliability — · 2 dropouts · 30 min\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Speed 70.0 · 3 checks in the last 3 h\n"), std::string::npos) << text;

  // Two hours watched and no figure: no note at all.
  in.watched_s = 7200.0;
  EXPECT_NE(report(in).find("  Reliability —\n"), std::string::npos);
  // A figure over a day only half watched: the model's own caption.
  in.reliability = 99.0;
  in.watched_s = 43200.0;
  EXPECT_NE(report(in).find("  Reliability 99.0 · watched 12 of 24 h\n"), std::string::npos);
}

TEST(TextReport, Formatters) {
  struct Span {
    double seconds;
    const char* text;
  };
  // Rounding comes before the split into units: 59.5 becomes 60 and prints as 1 min 0 s, not 60 s.
  // From an hour up the seconds are dropped, as 90061 shows.
  for (const Span& c : std::vector<Span>{{-3, "0 s"}, {0.4, "0 s"}, {59.4, "59 s"}, {59.5, "1 min 0 s"},
                                         {60, "1 min 0 s"}, {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
                                         {5400, "1 h 30 min"}, {90061, "25 h 1 min"}}) {
    EXPECT_EQ(span_text(c.seconds), c.text) << c.seconds;
  }
  // The unit is picked before rounding. 125000 bytes make exactly 1,000,000 bits, while 124999
  // make 999,992, which stays in kbit and rounds to 1000.
  EXPECT_EQ(rate_text(125000.0), "1.0 Mbit/s");
  EXPECT_EQ(rate_text(124999.0), "1000 kbit/s");
  EXPECT_EQ(rate_text(1500.0), "12 kbit/s");
  EXPECT_EQ(rate_text(100.0), "800 bit/s");
  EXPECT_EQ(bytes_text(999), "999 B");
  EXPECT_EQ(bytes_text(1000), "1 kB");
  EXPECT_EQ(bytes_text(1500000), "1.5 MB");
  EXPECT_EQ(figure_text(std::nullopt, 1), "—");
  EXPECT_EQ(figure_text(0.125, 2), "0.12");  // an exact half goes to the even digit
  EXPECT_EQ(figure_text(2.5, 0), "2");
  EXPECT_EQ(figure_text(1.23, 2), "1.23");
  EXPECT_EQ(clock_text(ten, offset), "10:00");
  EXPECT_EQ(clock_text(day0 + 600, -3600), "23:10");  // the day before, taken non-negative
  EXPECT_EQ(device_tail("d_k3v9x2abc123"), "…abc123");
  EXPECT_EQ(device_tail("d_ab"), "…d_ab");
  // The last six characters take ten bytes here; cutting at six bytes would leave just êëab.
  EXPECT_EQ(device_tail("d_xéèêëab"), "…éèêëab");  // characters, not bytes
}

TEST(TextReport, LegSummaryUsesOnlyMeasuredMinutes) {
  std::vector<MinuteRow> minutes{minute(ten, std::nullopt), minute(ten + 60, std::nullopt),
                                 minute(ten + 120, std::nullopt)};
  // Each mean is over the minutes that have that figure: p50 is (2 + 4) / 2 = 3, p95 has one
  // value, 4, and loss is (0.01 + 0.0146) / 2 = 0.0123, printed as 1.23%.
  minutes[0].local = stats(10, 2.0, 4.0, 0.01);
  minutes[1].local = stats(10, 4.0, std::nullopt, 0.0146);
  minutes[2].local = stats(0, 100.0, 100.0, 1.0);  // no samples: left out
  const LegSummary s = summarise(minutes, [](const MinuteRow& m) -> const Stats* { return &m.local; });
  EXPECT_EQ(s.minutes, 2u);
  EXPECT_DOUBLE_EQ(*s.p50, 3.0);
  EXPECT_DOUBLE_EQ(*s.p95, 4.0);
  EXPECT_EQ(leg_line("You→Router", s), "  You→Router   p50 3.0 ms   p95 4.0 ms   loss 1.23%   (2 min)");
  EXPECT_EQ(leg_line("You→Internet", LegSummary{}), "  You→Internet not measured");
}

}  // namespace
}  // namespace tolvaran::report
