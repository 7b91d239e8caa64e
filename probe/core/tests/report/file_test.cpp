/*
 * Checks the report as a file: its JSON text, the gzip around it, the rules it must pass and the
 * names it is saved under. Most tests start from one of two fixtures, full_report with its records
 * filled in and lean_report with almost nothing, and compare with text written out by hand. A
 * report goes through validate, then to_json, then compression in encode, and save_in and write_gz
 * put those bytes on disk; the tests show that a refusal at an early step comes out unchanged at
 * the later ones. The file tests each work in a temporary folder of their own.
 */
#include "tolvaran/core/report/file.hpp"

#include <limits>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gunzip.hpp"
#include "support/report_fixture.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using reportfile::Report;
using test_support::put_file;
using test_support::slurp;
using test_support::gunzip;
using test_support::TempDir;

namespace {

// 2026-03-07 09:05:30 UTC; the one-hour window ends at 09:05.
constexpr std::int64_t exported = 1772874330;
// On a whole minute, 30 seconds before the export. The bounds tests step a second or so to either
// side of it, so it must stay equal to what Window::of gives for the export time.
constexpr std::int64_t to = 1772874300;
constexpr std::int64_t from = to - 3600;
const std::string fp(64, 'a');

// Has no gateway on purpose: validate refuses a minute or test that carries one, so with a gateway
// here the full report would fail before any case changed it.
wire::Network home_network() { return wire::Network{fp, wire::NetworkKind::private_, std::nullopt, std::nullopt}; }

// The measurements are left empty, which is why the expected JSON writes the same empty stats
// object for both local and internet.
MinuteRow minute_at(std::int64_t ts) {
  MinuteRow m;
  m.ts = ts;
  m.load = load::Tag::idle;
  m.link = wire::Link::of_kind(platform::IfaceKind::wifi);
  m.network = home_network();
  return m;
}

TestRecord test_at(std::int64_t ts) {
  TestRecord t;
  t.kind = wire::TestKind::content;
  t.ts = ts;
  t.engine = "cloudflare";
  t.down_mbps = 512.5;
  t.ok = true;
  t.network = home_network();
  return t;
}

// A report with every record filled in.
Report full_report() {
  Report r;
  r.id = "rp_00112233445566778899aabbccddeeff";
  r.exported_at = exported;
  // One hour east of UTC. It moves the file name from 09:05 to 10:05 but leaves the times in the
  // JSON alone.
  r.tz_offset_s = 3600;
  r.window = reportfile::Window::of(exported, 1);
  r.agent = reportfile::AgentInfo{.version = "0.1.81", .brand = "Tolvaran"};
  // Takes the system and architecture from the build, so full_json has to insert the same build
  // constants instead of fixed text.
  r.platform = reportfile::PlatformInfo::of_this_build("Debian GNU/Linux 12");
  r.enrolment = reportfile::Enrolment{"Example Fibre"};
  r.support = test_support::full_support_report();

  reportfile::Summary& s = r.summary;
  // Must be the id of an entry in networks below, or validate refuses the report.
  s.network = "n1";
  s.fault = reportfile::Fault::home_wifi;
  s.customer = "The Wi-Fi signal drops.";
  s.headline = "Weak Wi-Fi";
  // The literal is split after the last byte of the minus sign because a hex escape takes in as
  // many hex digits as follow; joined, the 6 and 1 would become part of it.
  s.evidence = {"Signal \xE2\x88\x92" "61 dBm"};
  s.ask = {"Where is the router?"};
  s.figures.minutes = {60, 58, 58, 0, 0, 0, 0, 0};
  // In the order router, wan, isp, beyond. An empty figure is written as null and a zero one as an
  // object with zeros, and both forms occur here.
  s.figures.outages = {{0, 0}, {1, 75}, std::nullopt, reportfile::OutageFigure{0, 0}};
  s.figures.latency.local = reportfile::LegLatency{1.5, 4.0};
  // A leg may have one value without the other; the missing p95 becomes null inside the object.
  s.figures.latency.wan = reportfile::LegLatency{12.25, std::nullopt};
  s.figures.loss_pct = {0.0, 1.25};
  s.figures.wifi = reportfile::WifiFigures{58, -61, 3, 10, 1, 0, 0};
  apps::Verdict v;
  v.profile = "video-calls";
  v.name = "Video calls";
  v.level = apps::Level::at_risk;
  v.sentence = "Video calls may stutter.";
  v.metric = apps::Metric::latency_p95_ms;
  v.basis = apps::Basis::busy;
  v.measured = 152.5;
  v.ok = 100.0;
  v.fail = 250.0;
  v.headroom = 0.39;
  v.minutes = 58;
  v.blame = apps::Leg::local;
  s.figures.apps = {v};
  s.figures.speed = reportfile::SpeedFigures{2, 512.5, std::nullopt};

  r.now.state = StateWord::ok;
  r.now.headline = "Your connection is fine";
  r.now.index = 87;
  r.now.band = score::Band::good;
  r.now.pillars = {{"Responsiveness", 90, score::Band::excellent},
                   {"Reliability", std::nullopt, score::Band::unknown},
                   {"Speed", 75, score::Band::okay}};
  r.now.link = reportfile::NowLink{platform::IfaceKind::wifi, -61, 5180, std::nullopt};

  r.networks.push_back({"n1", fp, wire::NetworkKind::private_, platform::IfaceKind::wifi, 58, from, to - 60,
                        reportfile::PublicSeen{"203.0.113.7", "DE", std::nullopt, to - 60}});
  r.minutes = {minute_at(from)};
  // Starts 100 seconds before the window and is still open. That is allowed, since it reaches into
  // the window; a minute or test at that time would be refused.
  r.events.push_back({from - 100, std::nullopt, EventKind::outage, Severity::critical, EventLeg::wan, "no internet"});
  r.tests = {test_at(from + 60)};
  recent::RecentPoint p;
  // Points carry fractional seconds, so the time is a double and appears in the JSON as
  // 1772874290.0, unlike the whole-number times of the other records.
  p.t = static_cast<double>(to - 10);
  p.local = 1.5;
  p.total = 20.25;
  p.loss = 0.0;
  p.local_loss = 0.0;
  p.sig = -61;
  r.recent = reportfile::Recent{5, {p}};
  return r;
}

// The least a report holds: the agent was not running, nothing was measured.
Report lean_report() {
  // Still passes validate: no networks are listed, so the summary may name none. The tests also
  // use it as a small base to which one oversized or non-finite value is added.
  Report r;
  r.id = "rp_00112233445566778899aabbccddeeff";
  r.exported_at = exported;
  r.window = reportfile::Window::of(exported, 1);
  r.agent = reportfile::AgentInfo{.version = "0.1.81", .brand = "Tolvaran"};
  // Fixed text instead of the build's own values, so that lean_json can be a constant.
  r.platform = reportfile::PlatformInfo{"linux", "Debian GNU/Linux 12", "x86_64"};
  r.summary.fault = reportfile::Fault::unknown;
  r.summary.customer = "No measurements.";
  r.summary.headline = "Not measured";
  r.now.state = StateWord::unknown;
  r.now.headline = "The agent is not running";
  r.now.band = score::Band::unknown;
  return r;
}

// A Stats that was never filled: the count is 0 and the other fields are null.
const std::string stats_null =
    R"({"count":0,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})";

// Written out by hand and not derived from the report, so a change to a key, its place or a
// number's form shows up as a difference. Empty values take two forms that must be kept apart:
// most are written as null, but the missing gateway of a network, the unset last field of the link
// and the unset field of the public address are left out altogether. The protocol and spec numbers
// are defaults of AgentInfo that full_report does not set.
std::string full_json() {
  return std::string(R"({"type":"tolvaran-report","v":1,"id":"rp_00112233445566778899aabbccddeeff",)") +
         R"("exported_at":1772874330,"tz_offset_s":3600,"window":{"from":1772870700,"to":1772874300,"hours":1},)" +
         R"("agent":{"version":"0.1.81","protocol":1,"spec":"1.3.5","brand":"Tolvaran"},)" +
         R"("platform":{"os":")" + std::string(build::os) + R"(","os_version":"Debian GNU/Linux 12",)" +
         R"("arch":")" + std::string(build::arch) + R"("},"enrolment":{"provider":"Example Fibre"},)" +
         R"("support":)" + test_support::full_support_report().to_json() + "," +
         R"("summary":{"network":"n1","fault":"home-wifi","customer":"The Wi-Fi signal drops.",)" +
         R"("headline":"Weak Wi-Fi","evidence":["Signal −61 dBm"],"check":[],"ask":["Where is the router?"],)" +
         R"("caveats":[],"figures":{"minutes":{"window":60,"measured":58,"read":58,"other_networks":0,)" +
         R"("tether":0,"vpn":0,"captive":0,"blocked":0},"outages":{"router":{"count":0,"seconds":0},)" +
         R"("wan":{"count":1,"seconds":75},"isp":null,"beyond":{"count":0,"seconds":0}},)" +
         R"("latency":{"local":{"p50":1.5,"p95":4.0},"wan":{"p50":12.25,"p95":null},"isp":null,"beyond":null},)" +
         R"("loss_pct":{"local":0.0,"internet":1.25},"wifi":{"minutes":58,"rssi_p50":-61,"weak":3,"fair":10,)" +
         R"("drops":1,"roams":0,"band_24":0},"apps":[{"profile":"video-calls","name":"Video calls",)" +
         R"("level":"at-risk","sentence":"Video calls may stutter.","metric":"latency_p95_ms","basis":"busy",)" +
         R"("measured":152.5,"ok":100.0,"fail":250.0,"headroom":0.39,"minutes":58,"blame":"local"}],)" +
         R"("speed":{"checks":2,"down_mbps":512.5,"up_mbps":null}}},)" +
         R"("now":{"state":"ok","headline":"Your connection is fine","index":87,"band":"good",)" +
         R"("pillars":[{"name":"Responsiveness","value":90,"band":"excellent"},)" +
         R"({"name":"Reliability","value":null,"band":"unknown"},{"name":"Speed","value":75,"band":"okay"}],)" +
         R"("link":{"kind":"wifi","rssi_dbm":-61,"band_mhz":5180}},)" +
         R"("networks":[{"id":"n1","fingerprint":")" + fp + R"(","kind":"private","link":"wifi","minutes":58,)" +
         R"("first":1772870700,"last":1772874240,"public":{"ip":"203.0.113.7","country":"DE",)" +
         R"("seen_at":1772874240}}],)" +
         R"("minutes":[{"type":"minute","ts":1772870700,"local":)" + stats_null + R"(,"edge":null,"internet":)" +
         stats_null +
         R"(,"instruments":[],"lag_icmp":null,"lag_idle":null,"lag_loaded":null,"rx_bps":null,"tx_bps":null,)" +
         R"("load":"idle","link":{"kind":"wifi"},"network":{"fingerprint":")" + fp +
         R"(","kind":"private"},"metered":false}],)" +
         R"("events":[{"ts":1772870600,"ended_ts":null,"kind":"outage","severity":"critical","leg":"wan",)" +
         R"("detail":"no internet"}],)" +
         R"("tests":[{"type":"test","kind":"content","ts":1772870760,"engine":"cloudflare","down_mbps":512.5,)" +
         R"("up_mbps":null,"ping_idle":null,"ping_loaded":null,"jitter":null,"bytes":null,"ok":true,)" +
         R"("network":{"fingerprint":")" + fp + R"(","kind":"private"}}],)" +
         R"("recent":{"bucket_s":5,"points":[{"t":1772874290.0,"local":1.5,"total":20.25,"wan":null,"loss":0.0,)" +
         R"("local_loss":0.0,"total_loss":null,"sig":-61}]}})";
}

// Shows the form of absence for each part: null for a missing object such as enrolment, support,
// recent or speed, an empty list for lists, and zero counts for the router and wan outages, while
// isp and beyond are null.
constexpr std::string_view lean_json =
    R"({"type":"tolvaran-report","v":1,"id":"rp_00112233445566778899aabbccddeeff","exported_at":1772874330,)"
    R"("tz_offset_s":0,"window":{"from":1772870700,"to":1772874300,"hours":1},)"
    R"("agent":{"version":"0.1.81","protocol":1,"spec":"1.3.5","brand":"Tolvaran"},)"
    R"("platform":{"os":"linux","os_version":"Debian GNU/Linux 12","arch":"x86_64"},)"
    R"("enrolment":null,"support":null,"summary":{"network":null,"fault":"unknown","customer":"No measurements.",)"
    R"("headline":"Not measured","evidence":[],"check":[],"ask":[],"caveats":[],"figures":{"minutes":{"window":0,)"
    R"("measured":0,"read":0,"other_networks":0,"tether":0,"vpn":0,"captive":0,"blocked":0},)"
    R"("outages":{"router":{"count":0,"seconds":0},"wan":{"count":0,"seconds":0},"isp":null,"beyond":null},)"
    R"("latency":{"local":null,"wan":null,"isp":null,"beyond":null},"loss_pct":{"local":null,"internet":null},)"
    R"("wifi":null,"apps":[],"speed":null}},"now":{"state":"unknown","headline":"The agent is not running",)"
    R"("index":null,"band":"unknown","pillars":[],"link":null},"networks":[],"minutes":[],"events":[],"tests":[],)"
    R"("recent":null})";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The order of a directory listing is unspecified, so names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

std::string invalid_because(std::string_view reason) {
  return "This report file is invalid: " + std::string(reason) + ".";
}

}  // namespace

TEST(ReportFile, WritesEveryRecordInKeyOrder) {
  EXPECT_EQ(full_report().to_json(), full_json());
  EXPECT_EQ(lean_report().to_json(), lean_json);
}

TEST(ReportFile, ReadsBackWhatItWrote) {
  for (const Report& r : {full_report(), lean_report()}) {
    auto back = Report::read(r.to_json());
    // The error text is streamed just when the check fails, so error() is not asked of a result
    // that holds a value.
    ASSERT_TRUE(back) << back.error().text();
    // Compares the records themselves, then the text written from them, so a field that is written
    // but not read back is noticed.
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->to_json(), r.to_json());
  }
  // The embedded support report keeps its own strict reading.
  std::string text = full_report().to_json();
  // Replacing zero characters inserts the unknown key in front of "category". If that key were
  // ever renamed, find would give npos and replace would throw, so the test cannot pass by
  // changing nothing.
  text.replace(text.find(R"("category":"connection")"), 0, R"("extra":1,)");
  EXPECT_FALSE(Report::read(text));
}

TEST(ReportFile, AFigureThatIsNotFiniteIsWrittenAsNull) {
  // JSON has no form for NaN or infinity. The null replaces the single value and not the object
  // around it: p50 is lost, while the p95 of 2.0 beside it stays.
  Report r = lean_report();
  r.summary.figures.loss_pct.internet = std::nan("");
  r.summary.figures.latency.local = reportfile::LegLatency{INFINITY, 2.0};
  const std::string text = r.to_json();
  EXPECT_NE(text.find(R"("loss_pct":{"local":null,"internet":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("latency":{"local":{"p50":null,"p95":2.0})"), std::string::npos);
}

TEST(ReportFile, EncodeIsTheGzipOfTheCompactText) {
  const Report r = full_report();
  auto bytes = reportfile::encode(r);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // Stops the test here if the output is too short, because the next two lines index into it.
  ASSERT_GE(bytes->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x1f);
  // The cast is needed where char is signed: 0x8b would read as a negative number there and never
  // match.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0x8b);
  EXPECT_EQ(gunzip(*bytes), r.to_json());
}

// Each case makes one change to a fresh full report and expects one message, or none. Cases with
// two faults pin the order of the checks: type before version, id before window, and a record
// outside the window before a gateway. Moving a check inside validate changes which message a user
// sees for such a report.
TEST(ReportFile, ChecksInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    std::string message;  // empty: passes
  };
  // The export must fall in the minute that starts at the window's end: to and to + 59 pass, to -
  // 1 and to + 60 do not. That fits Window::of, which cuts the export time down to a whole minute.
  const std::string export_time = invalid_because("its export time");
  // Windows of 1, 6 and 24 hours pass and 2 does not. The span must equal the hours exactly, and
  // from must be above 0. The case with the smallest 64-bit number as its end must be refused as
  // well, although a plain to - from would overflow on it.
  const std::string window = invalid_because("its window");
  // Networks and the summary's network go together: with networks listed the summary must name one
  // of their ids, and with none listed it must name none.
  const std::string summary_network = invalid_because("the network its summary reads");
  // Minutes and tests must lie from from up to, but not including, to. An event is judged by its
  // overlap: it must start before to and, if it has ended, have ended at from or later. So an open
  // event from a day earlier passes, and one that ended a second before from does not.
  const std::string outside = invalid_because("a record outside its window");
  // Points follow the same half-open range, down to fractions of a second. NaN must be refused
  // too; comparisons with it are false, so a test written as "before from or at to" would let it
  // through.
  const std::string point = invalid_because("a point outside its window");
  // Applies to minutes and tests alike. A minute with no network at all passes, so the check must
  // look for the network before its gateway.
  const std::string gateway = invalid_because("a LAN gateway's address");
  const Case cases[] = {
      {"unchanged", [](Report&) {}, ""},
      {"type", [](Report& r) { r.type = "tolvaran-Report"; }, "This is not a Tolvaran report file."},
      {"type before version", [](Report& r) { r.type.clear(), r.v = 2; }, "This is not a Tolvaran report file."},
      {"version", [](Report& r) { r.v = 2; }, "This report file is version 2; this app reads version 1."},
      {"id upper-case", [](Report& r) { r.id[5] = 'A'; }, invalid_because("its id")},
      {"id 31 digits", [](Report& r) { r.id.pop_back(); }, invalid_because("its id")},
      {"id before window", [](Report& r) { r.id.pop_back(), r.window.hours = 2; }, invalid_because("its id")},
      {"six hours", [](Report& r) { r.window = reportfile::Window::of(r.exported_at, 6); }, ""},
      {"a day", [](Report& r) { r.window = reportfile::Window::of(r.exported_at, 24); }, ""},
      {"two hours", [](Report& r) { r.window = reportfile::Window::of(r.exported_at, 2); }, window},
      {"span not the hours", [](Report& r) { r.window.from -= 60; }, window},
      {"from 0", [](Report& r) { r.window = {0, 3600, 1}, r.exported_at = 3600; }, window},
      {"from before 1970", [](Report& r) { r.window = {-3600, 0, 1}, r.exported_at = 0; }, window},
      {"from at the bottom of the range",
       [](Report& r) { r.window = {1, std::numeric_limits<std::int64_t>::min(), 1}; }, window},
      {"exported at to", [](Report& r) { r.exported_at = to; }, ""},
      {"exported 59 s after to", [](Report& r) { r.exported_at = to + 59; }, ""},
      {"exported 60 s after to", [](Report& r) { r.exported_at = to + 60; }, export_time},
      {"exported before to", [](Report& r) { r.exported_at = to - 1; }, export_time},
      {"time zone 50400", [](Report& r) { r.tz_offset_s = 50400; }, ""},
      {"time zone -50400", [](Report& r) { r.tz_offset_s = -50400; }, ""},
      {"time zone 50401", [](Report& r) { r.tz_offset_s = 50401; }, invalid_because("its time zone")},
      {"time zone -50401", [](Report& r) { r.tz_offset_s = -50401; }, invalid_because("its time zone")},
      {"no networks, no summary network", [](Report& r) { r.networks.clear(), r.summary.network.reset(); }, ""},
      {"networks, no summary network", [](Report& r) { r.summary.network.reset(); }, summary_network},
      {"summary names no listed network", [](Report& r) { r.summary.network = "n2"; }, summary_network},
      {"summary network, none listed", [](Report& r) { r.networks.clear(); }, summary_network},
      {"minute at the last second", [](Report& r) { r.minutes.push_back(minute_at(to - 1)); }, ""},
      {"minute at to", [](Report& r) { r.minutes.push_back(minute_at(to)); }, outside},
      {"minute before from", [](Report& r) { r.minutes.push_back(minute_at(from - 60)); }, outside},
      {"test before from", [](Report& r) { r.tests.push_back(test_at(from - 1)); }, outside},
      {"test at to", [](Report& r) { r.tests.push_back(test_at(to)); }, outside},
      {"event open since before the window", [](Report& r) { r.events[0].ts = from - 86400; }, ""},
      {"event ended at from", [](Report& r) { r.events[0].ended_ts = from; }, ""},
      {"event ended a second before from", [](Report& r) { r.events[0].ended_ts = from - 1; }, outside},
      {"event starting at to", [](Report& r) { r.events[0].ts = to; }, outside},
      {"event starting in the last second", [](Report& r) { r.events[0].ts = to - 1; }, ""},
      {"point at from", [](Report& r) { r.recent->points[0].t = static_cast<double>(from); }, ""},
      {"point at to", [](Report& r) { r.recent->points[0].t = static_cast<double>(to); }, point},
      {"point just before from", [](Report& r) { r.recent->points[0].t = static_cast<double>(from) - 0.5; }, point},
      {"point not a number", [](Report& r) { r.recent->points[0].t = std::nan(""); }, point},
      {"no recent points", [](Report& r) { r.recent.reset(); }, ""},
      {"minute with a gateway", [](Report& r) { r.minutes[0].network->gateway = "192.168.1.1"; }, gateway},
      {"test with a gateway", [](Report& r) { r.tests[0].network.gateway = "192.168.1.1"; }, gateway},
      {"minute without a network", [](Report& r) { r.minutes[0].network.reset(); }, ""},
      {"window before gateway", [](Report& r) { r.minutes[0].network->gateway = "10.0.0.1", r.minutes[0].ts = to; },
       outside},
      {"support report failing its check",
       [](Report& r) { r.support->description = "hi"; }, invalid_because("the support report inside it")},
      {"support report made long before the report",
       [](Report& r) {
         // Eight days older than the report, still valid against its own creation time.
         r.support->created_at -= 8 * 86400;
         r.support->from -= 8 * 86400;
         r.support->to -= 8 * 86400;
         r.support->agent.reset();
         r.support->browser->errors.clear();
       },
       ""},
      {"no support report", [](Report& r) { r.support.reset(); }, ""},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so that one change cannot carry over into the next.
    Report r = full_report();
    c.change(r);
    auto checked = reportfile::validate(r);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which exists
      // just when the check failed.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text(), c.message) << c.name;
      // The writers check first.
      EXPECT_EQ(reportfile::encode(r).error().text(), c.message) << c.name;
    }
  }
}

TEST(ReportFile, WindowOfAnExport) {
  EXPECT_EQ(reportfile::Window::of(exported, 1), (reportfile::Window{from, to, 1}));
  EXPECT_EQ(reportfile::Window::of(to, 24), (reportfile::Window{to - 86400, to, 24}));
  // Rounds down and not toward zero: -1 belongs to the minute starting at -60, not to the one at
  // 0.
  EXPECT_EQ(reportfile::Window::of(-1, 1), (reportfile::Window{-60 - 3600, -60, 1}));
  // Near the ends of the signed 64-bit range the window is held to it, never wrapped.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // The last whole minute that fits, 7 seconds below the highest value.
  constexpr std::int64_t top_minute = highest - highest % 60;
  // The lowest value lies 52 seconds into its minute, whose start does not fit in the range, so
  // both ends are held at the lowest value.
  EXPECT_EQ(reportfile::Window::of(lowest, 24), (reportfile::Window{lowest, lowest, 24}));
  // Whole minutes here fall at lowest + 8, + 68, + 128, so 100 is cut to 68. An hour before that
  // is out of range, and from is held at the lowest value; the window is then shorter than its
  // hours say.
  EXPECT_EQ(reportfile::Window::of(lowest + 100, 1), (reportfile::Window{lowest, lowest + 68, 1}));
  // The first end for which a full hour fits: 3668 - 3600 = 68.
  EXPECT_EQ(reportfile::Window::of(lowest + 3668, 1), (reportfile::Window{lowest + 68, lowest + 3668, 1}));
  EXPECT_EQ(reportfile::Window::of(highest, 24), (reportfile::Window{top_minute - 86400, top_minute, 24}));
}

TEST(ReportFile, IdsAreFreshAndOfTheirForm) {
  const std::string a = reportfile::new_id();
  const std::string b = reportfile::new_id();
  EXPECT_TRUE(reportfile::valid_id(a)) << a;
  EXPECT_TRUE(reportfile::valid_id(b)) << b;
  EXPECT_NE(a, b);
  // Each of these breaks the form in one way: 31 digits, upper-case digits, another prefix, 33
  // digits, a letter past f, and nothing at all.
  for (const char* bad : {"rp_0011223344556677889aabbccddeeff", "rp_00112233445566778899AABBCCDDEEFF",
                          "sr_00112233445566778899aabbccddeeff", "rp_00112233445566778899aabbccddeeff0",
                          "rp_00112233445566778899aabbccddeefg", ""}) {
    EXPECT_FALSE(reportfile::valid_id(bad)) << bad;
  }
}

TEST(ReportFile, RowsAndTestsLoseTheirGateway) {
  MinuteRow m = minute_at(from);
  m.network->gateway = "192.168.1.1";
  TestRecord t = test_at(from);
  t.network.gateway = "192.168.1.1";
  // Comparing with the whole untouched row shows that the gateway goes and the rest stays. This is
  // the step that lets a stored row, which may hold a gateway, pass validate.
  EXPECT_EQ(reportfile::without_gateway(m), minute_at(from));
  EXPECT_EQ(reportfile::without_gateway(t), test_at(from));
  MinuteRow bare = minute_at(from);
  bare.network.reset();
  // A row without a network must come back as it was and must not gain an empty one.
  EXPECT_EQ(reportfile::without_gateway(bare), bare);
}

TEST(ReportFile, OversizedReportsAreRefusedAndNothingIsWritten) {
  TempDir dir;
  Report big = lean_report();
  // Compressible text past 32 MiB of JSON.
  big.summary.customer = std::string(reportfile::max_json_bytes, 'a');
  // Letters and digits drawn at random barely compress: 16 MiB of them stay above 8 MiB.
  Report dense = lean_report();
  // A fixed seed keeps the text the same from run to run with a given standard library.
  std::mt19937 gen(7);
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // 16 MiB stays under the 32 MiB limit for the JSON, so this report can fail just on its
  // compressed size. With 62 different characters each one carries nearly 6 of its 8 bits, which
  // leaves about 12 MiB after compression.
  dense.summary.customer.resize(16u << 20);
  for (char& c : dense.summary.customer) c = alphabet[pick(gen)];

  // Both writers pass the encoder's message on unchanged.
  struct Case {
    const Report* report;
    const char* message;
  };
  const Case cases[] = {
      {&big, "This report is larger than 32 MiB; choose a shorter window."},
      {&dense, "This report is larger than 8 MiB compressed; choose a shorter window."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportfile::save_in(*c.report, dir.path()).error().text(), c.message);
    EXPECT_EQ(reportfile::write_gz(*c.report, dir.path() / "out.json.gz").error().text(), c.message);
  }
  // Neither writer may leave a file behind, not even an empty or partial one.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ReportFile, DatedNameInTheReportsOwnLocalTime) {
  struct Case {
    std::int64_t exported_at;
    std::int32_t offset;
    const char* stem;
  };
  // The offset is added before the date is worked out, so it can move the day, month or year: one
  // second turns 2025-12-31 23:59:59 into 2026-01-01 00:00. In the case before 1970 the sum is
  // 3600 - 7200 = -3600, which must give 23:00 of the day before and not a negative hour.
  const Case cases[] = {
      {1772874330 - 30, 3600, "tolvaran-report-2026-03-07-1005"},  // 09:05 UTC
      {1772874330 - 30, 0, "tolvaran-report-2026-03-07-0905"},
      {1772847000, -10800, "tolvaran-report-2026-03-06-2230"},     // 01:30 UTC, three hours west
      {1709208000, 0, "tolvaran-report-2024-02-29-1200"},          // a leap day
      {1767225599, 0, "tolvaran-report-2025-12-31-2359"},
      {1767225599, 1, "tolvaran-report-2026-01-01-0000"},
      {3600, -7200, "tolvaran-report-1969-12-31-2300"},            // before 1970
      {0, 0, "tolvaran-report-1970-01-01-0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportfile::file_stem(c.exported_at, c.offset), c.stem) << c.exported_at;

  // Against the standard library's calendar, day by day across several centuries.
  for (std::int64_t day = -200000; day <= 200000; day += 7) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    const std::string want = fmt::format("tolvaran-report-{:04}-{:02}-{:02}-0001", static_cast<int>(ymd.year()),
                                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // The extra 60 seconds give the 0001 at the end, also for negative days. Asserting stops at
    // the first wrong day instead of reporting thousands.
    ASSERT_EQ(reportfile::file_stem(day * 86400 + 60, 0), want) << day;
  }

  // The first name has no number; the suffix starts at 2, so there is never a "-1".
  EXPECT_EQ(reportfile::file_name("tolvaran-report-2026-03-07-1005", 1), "tolvaran-report-2026-03-07-1005.json.gz");
  EXPECT_EQ(reportfile::file_name("tolvaran-report-2026-03-07-1005", 2), "tolvaran-report-2026-03-07-1005-2.json.gz");
  EXPECT_EQ(reportfile::file_name("tolvaran-report-2026-03-07-1005", 99),
            "tolvaran-report-2026-03-07-1005-99.json.gz");
}

TEST(ReportFile, SaveInTakesTheNextFreeName) {
  TempDir dir;
  const Report r = full_report();
  auto first = reportfile::save_in(r, dir.path());
  ASSERT_TRUE(first) << first.error().text();
  // The export at 09:05 UTC plus the report's offset of one hour.
  EXPECT_EQ(*first, dir.path() / "tolvaran-report-2026-03-07-1005.json.gz");
  auto second = reportfile::save_in(r, dir.path());
  ASSERT_TRUE(second) << second.error().text();
  // The same report has the same stem, so its name is taken and the next number is used; the first
  // file is left as it is.
  EXPECT_EQ(*second, dir.path() / "tolvaran-report-2026-03-07-1005-2.json.gz");
  EXPECT_EQ(gunzip(slurp(*second)), r.to_json());
  struct stat st{};
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. A report holds network
  // details, so just the owner may read or write it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Every name up to the 99th taken: nothing more is written.
  const std::string stem = reportfile::file_stem(r.exported_at, r.tz_offset_s);
  // Numbers 3 to 99, together with the two files saved above, fill all 99 names.
  for (unsigned n = 3; n <= 99; ++n) put_file(dir.path() / reportfile::file_name(stem, n), "taken");
  // The stem changes with the minute of the export, which is why the message asks to wait for one.
  EXPECT_EQ(reportfile::save_in(r, dir.path()).error().text(),
            "Too many reports were saved this minute; try again in a minute.");
  EXPECT_EQ(entries(dir.path()).size(), 99u);

  // A missing folder is an error; it is not created.
  EXPECT_EQ(reportfile::save_in(r, dir.path() / "missing").error().text(),
            "Cannot save the report here; choose another folder.");
}

// Unlike save_in, write_gz takes the path as given: it adds no number when the name is taken, and
// reports that instead.
TEST(ReportFile, WriteGzCreatesExactlyThatFile) {
  TempDir dir;
  const Report r = full_report();
  const fs::path path = dir.path() / "mine.json.gz";
  ASSERT_TRUE(reportfile::write_gz(r, path));
  EXPECT_EQ(gunzip(slurp(path)), r.to_json());

  put_file(dir.path() / "existing.json.gz", "keep me");
  EXPECT_EQ(reportfile::write_gz(r, dir.path() / "existing.json.gz").error().text(),
            "A file with this name already exists; choose a new file name.");
  // The refusal must come before the existing file is opened for truncation, or its content would
  // be lost even though an error is returned.
  EXPECT_EQ(slurp(dir.path() / "existing.json.gz"), "keep me");
  EXPECT_EQ(reportfile::write_gz(r, dir.path() / "missing" / "x.json.gz").error().text(),
            "Cannot save the report here; choose another folder.");
  // Nothing else may be left in the folder: no temporary file from the successful write or the
  // refused ones, and no "missing" folder.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"existing.json.gz", "mine.json.gz"}));
}
