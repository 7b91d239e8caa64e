/*
 * Checks how a report is put together from a state directory: the minute, event and test rows in
 * history.db, the latest reading in live.json and the recent points in recent.json. The gather
 * tests write those files into a temporary directory and read them back through the public calls.
 * The later tests skip the disk: JSON text goes through snapshot_of and now_of to give a Now, and
 * hand-built minute rows go straight to networks_of. Times are passed in as fixed numbers, so
 * window edges and ages come out exact to the second.
 */
#include "tolvaran/core/report/gather.hpp"

#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/history_rows.hpp"
#include "support/test_files.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/report/format.hpp"
#include "tolvaran/core/store/store.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using reportfile::Now;
using test_support::minute_at;
using test_support::put_file;
using test_support::TempDir;

namespace {

// 2026-03-07 09:05:30 UTC: a 6-hour window from 03:05:00 to 09:05:00.
constexpr std::int64_t exported = 1772874330;
// The window ends at the last full minute: 1772874330 less the 30 seconds already begun gives
// 1772874300. Expected rows are placed relative to this value, not to the export time.
constexpr std::int64_t to = 1772874300;

// The defaults describe a valid request, so a test names just the hours it wants to vary. The
// offset of 3600 must come back unchanged in tz_offset_s; it does not shift the window, which
// stays in UTC seconds.
reportfile::GatherArgs args(std::uint32_t hours = 6, std::int64_t now = exported) {
  return reportfile::GatherArgs{hours, now, 3600, "0.1.81", "Tolvaran", std::nullopt};
}

// A text that does not parse is recorded as a test failure, but the helper still returns a default
// snapshot. It has to use EXPECT, because ASSERT returns without a value and would not compile in
// a function that returns one.
live::Snapshot snapshot_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? live::Snapshot::read(*v) : live::Snapshot{};
}

// The clock is pinned at 1000.0, so the age of a snapshot is 1000 minus its "t": 980 is 20 seconds
// old and 979 is 21. Changing this number moves all the freshness cases below.
Now now_of(std::string_view text, std::optional<double> reliability = 99.5) {
  return reportfile::now_from_live(snapshot_of(text), reliability, 1000.0);
}

std::vector<std::string> pillar_names(const Now& n) {
  std::vector<std::string> out;
  for (const auto& p : n.pillars) out.push_back(p.name);
  return out;
}

// Starts from the standard minute for this time and network, then overrides the two properties
// that networks_of has to vote on, the network kind and the link kind.
MinuteRow on(std::int64_t ts, std::string fingerprint, wire::NetworkKind kind = wire::NetworkKind::private_,
             std::string link = "wifi") {
  MinuteRow m = minute_at(ts, fingerprint);
  m.network->kind = kind;
  m.link.kind = wire::LinkKind(link);
  return m;
}

}  // namespace

// A missing history is a success with empty lists, not an error. With no live snapshot either, the
// pillars are empty too, unlike a stale snapshot, which still lists its three.
TEST(ReportGather, WithoutAHistoryGatheringSucceedsEmpty) {
  TempDir dir;
  auto g = reportfile::gather(StateDir(dir.path()), args());
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_TRUE(g->minutes.empty() && g->public_minutes.empty() && g->events.empty() && g->tests.empty());
  EXPECT_EQ(g->now.state, StateWord::unknown);
  EXPECT_EQ(g->now.headline, "The agent is not running on this machine");
  EXPECT_TRUE(g->now.pillars.empty());
  EXPECT_FALSE(g->recent.has_value());
  EXPECT_FALSE(g->enrolment.has_value());
  EXPECT_TRUE(reportfile::valid_id(g->id));
  EXPECT_EQ(g->agent, (reportfile::AgentInfo{"0.1.81", 1, "1.3.5", "Tolvaran"}));
  EXPECT_EQ(g->platform.os, build::os);
  EXPECT_EQ(g->platform.arch, build::arch);
  EXPECT_EQ(g->exported_at, exported);
  EXPECT_EQ(g->tz_offset_s, 3600);
  EXPECT_EQ(g->hours, 6u);
  EXPECT_FALSE(fs::exists(dir.path() / "history.db"));  // gathering creates nothing
}

TEST(ReportGather, RefusesOtherHoursAndAHistoryThatIsNotARegularFile) {
  TempDir dir;
  // Both entry points must refuse the hours with the same text. gather_from is given a null store
  // here, so the refusal must not depend on a history being there.
  for (std::uint32_t hours : {0u, 2u, 12u, 48u}) {
    EXPECT_EQ(reportfile::gather(StateDir(dir.path()), args(hours)).error().message, "Choose 1, 6 or 24 hours.");
    EXPECT_EQ(reportfile::gather_from(nullptr, StateDir(dir.path()), args(hours)).error().message, "Choose 1, 6 or 24 hours.");
  }
  // A link is refused even when it leads to a sound database.
  ASSERT_TRUE(store::Store::open(dir.path() / "real.db").has_value());
  fs::create_symlink(dir.path() / "real.db", dir.path() / "history.db");
  EXPECT_EQ(reportfile::gather(StateDir(dir.path()), args()).error().message,
            "The local history is not a regular file, so it was not read.");
  fs::remove(dir.path() / "history.db");
  // A directory under the history's name gets the same refusal as the link, so the check is on the
  // kind of file and not on whether it can be opened.
  fs::create_directory(dir.path() / "history.db");
  EXPECT_EQ(reportfile::gather(StateDir(dir.path()), args()).error().message,
            "The local history is not a regular file, so it was not read.");
  fs::remove(dir.path() / "history.db");
  // This is a regular file, so it passes the file-kind check and fails later, when its content is
  // read as a database. That is why the message differs from the two above.
  put_file(dir.path() / "history.db", "this is not a database, only some text that is long enough to matter");
  const auto unread = reportfile::gather(StateDir(dir.path()), args());
  EXPECT_EQ(unread.error().message, "Cannot read the local history.");
  // The history's failures name its file, for a terminal; the others name none.
  EXPECT_EQ(unread.error().file, dir.path() / "history.db");
  EXPECT_EQ(reportfile::gather(StateDir(dir.path()), args(2)).error().file, std::nullopt);
}

TEST(ReportGather, TakesTheWindowTheDayBeforeAndTheFiles) {
  TempDir dir;
  const std::int64_t from = to - 6 * 3600;
  {
    // The inner block destroys the store before gather opens the same file, so the test reads what
    // was written to disk and not through a handle that is still open.
    auto s = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(s) << s.error().text();
    // Lies two minutes before the window and carries a public address. The row at from - 60 is
    // given none, so of the two early rows this one alone is expected in public_minutes.
    MinuteRow before = minute_at(from - 120);
    before.network->public_addr = wire::PublicAddr{"203.0.113.9", "DE", std::nullopt};
    // The window includes its start and excludes its end. Of these five rows, those at from and to
    // - 60 are kept as minutes, while the one at to is left out.
    for (const MinuteRow& m : {before, minute_at(from - 60), minute_at(from), minute_at(to - 60), minute_at(to)}) {
      ASSERT_TRUE(s->put_minute(m));
    }
    ASSERT_TRUE(s->put_test(test_support::check_at(from + 600)));
    // The same half-open rule holds for tests: this one falls exactly on the end and is not
    // counted, which leaves the one at from + 600.
    ASSERT_TRUE(s->put_test(test_support::check_at(to)));
    // Events are chosen by overlap, not by their start. This one begins ten minutes before the
    // window but ends five seconds into it, so it is kept with its real start and end.
    auto early = s->open_event(from - 600, EventKind::outage, OpenSeverity("major"), EventLeg::local, "x");
    ASSERT_TRUE(s->close_event(*early, from + 5));
    // Ends one second before the window opens, so it has no overlap and must not appear.
    auto gone = s->open_event(from - 900, EventKind::outage, OpenSeverity("major"), EventLeg::local, "y");
    ASSERT_TRUE(s->close_event(*gone, from - 1));
    // Never closed, so it counts as reaching past the window and comes back with no end time.
    ASSERT_TRUE(s->open_event(to - 30, EventKind::roam, Severity::info, EventLeg::local, "z"));
  }
  put_file(dir.path() / "live.json",
           fmt::format(R"({{"t": {}, "state": "ok", "upload": {{"enrolled": true}}, "tray": {{"tenant": "  Acme  ",
               "index": 91}}, "lag": 35, "link": {{"kind": "wifi", "rssi_dbm": -60, "noise_dbm": -90}}}})",
                       exported - 5));
  // Its own time is 39.5 seconds before the export, and the points are still expected. The
  // 20-second limit on the live snapshot is therefore not applied to this file.
  put_file(dir.path() / "recent.json",
           R"({"v": 1, "t": 1772874290.5, "bucket_s": 5.0, "points": [{"t": 1772874200.0, "local": 2.5,
               "total": 20.0, "wan": 17.5, "loss": 0.0, "local_loss": 0.0, "total_loss": 0.0}]})");

  auto g = reportfile::gather(StateDir(dir.path()), args());
  ASSERT_TRUE(g.has_value()) << g.error().text();
  ASSERT_EQ(g->minutes.size(), 2u);
  EXPECT_EQ(g->minutes[0].ts, from);
  EXPECT_EQ(g->minutes[1].ts, to - 60);
  ASSERT_EQ(g->public_minutes.size(), 1u);
  EXPECT_EQ(g->public_minutes[0].ts, from - 120);
  ASSERT_EQ(g->tests.size(), 1u);
  ASSERT_EQ(g->events.size(), 2u);
  EXPECT_EQ(g->events[0].detail, "x");
  EXPECT_EQ(g->events[0].ended_ts, from + 5);
  EXPECT_EQ(g->events[1].detail, "z");
  EXPECT_EQ(g->events[1].ended_ts, std::nullopt);
  // The blanks around the tenant name in the snapshot are trimmed before it becomes the enrolment.
  EXPECT_EQ(g->enrolment, "Acme");
  EXPECT_EQ(g->now.state, StateWord::ok);
  EXPECT_EQ(g->now.index, 91);
  EXPECT_EQ(g->now.band, score::Band::excellent);
  ASSERT_TRUE(g->now.link.has_value());
  // Only the signal of -60 is carried over; the noise figure of -90 in the snapshot does not turn
  // up in the expected link.
  EXPECT_EQ(*g->now.link, (reportfile::NowLink{platform::IfaceKind::wifi, -60, std::nullopt, std::nullopt}));
  ASSERT_TRUE(g->recent.has_value());
  EXPECT_EQ(g->recent->bucket_s, 5.0);
  EXPECT_EQ(g->recent->points.size(), 1u);

  // A broken snapshot and recent-points file only take the reading and the points away.
  put_file(dir.path() / "live.json", "{\"t\": ");
  // This is valid JSON but lacks the fields of a points file, while the snapshot above is cut off
  // mid-object. Both kinds of damage must leave gather successful, with the history rows intact.
  put_file(dir.path() / "recent.json", "{}");
  g = reportfile::gather(StateDir(dir.path()), args());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->now.state, StateWord::unknown);
  EXPECT_FALSE(g->recent.has_value());
  EXPECT_EQ(g->minutes.size(), 2u);
}

// Three outcomes are kept apart: no file is a success holding an empty optional, a file that
// cannot be read is an error, and a file that is read but does not parse is a different error.
TEST(ReportGather, ReadLiveTellsItsFailures) {
  TempDir dir;
  auto none = reportfile::read_live(StateDir(dir.path()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  put_file(dir.path() / "live.json", "not json");
  EXPECT_EQ(reportfile::read_live(StateDir(dir.path())).error().message,
            "The agent's live snapshot is there but is not valid JSON.");
  // One byte over the cap. Blanks alone are not valid JSON either, so getting the "cannot be read"
  // message shows that the size is checked before parsing.
  put_file(dir.path() / "live.json", std::string(reportfile::live_cap_bytes + 1, ' '));
  EXPECT_EQ(reportfile::read_live(StateDir(dir.path())).error().message, "The agent's live snapshot is there but cannot be read.");
  fs::remove(dir.path() / "live.json");
  fs::create_directory(dir.path() / "live.json");
  EXPECT_EQ(reportfile::read_live(StateDir(dir.path())).error().message, "The agent's live snapshot is there but cannot be read.");
  fs::remove(dir.path() / "live.json");
  // A time of 5 is accepted, since read_live hands over the parsed value without judging its age;
  // freshness is decided later, in now_from_live.
  put_file(dir.path() / "live.json", R"({"t": 5})");
  auto v = reportfile::read_live(StateDir(dir.path()));
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_TRUE((*v)->is_object());
}

TEST(ReportNow, FreshnessHeadlineAndIndex) {
  struct Case {
    std::string name;
    std::string live;
    std::string headline;
    std::optional<std::int64_t> index;
    bool link;
  };
  const std::string suffix = " \u00B7 via VPN";
  // The cases pin an order of choice for the headline: stale first, then paused, then the long
  // verdict, the short verdict and last a text for the state. An empty long verdict counts as
  // absent. The VPN suffix needs a "vpn" that is not null, even an empty object, and goes on the
  // short verdict and on "No internet", but not on the long verdict or the tunnel-down text. A
  // sign-in page drops the index, while a pause keeps it.
  const std::vector<Case> cases{
      {"21 s old is stale", R"({"t": 979, "state": "ok", "tray": {"verdict": "Fine", "index": 90}, "link": {"kind": "wifi"}})",
       "The agent has stopped reporting", std::nullopt, false},
      {"20 s old is fresh", R"({"t": 980, "state": "ok", "tray": {"verdict": "Fine", "index": 90}, "link": {"kind": "wifi"}})",
       "Fine", 90, true},
      {"a time in the future is fresh", R"({"t": 5000, "tray": {"verdict": "Fine"}})", "Fine", std::nullopt, false},
      {"no time is stale", R"({"state": "ok"})", "The agent has stopped reporting", std::nullopt, false},
      {"a zero time is stale", R"({"t": 0, "state": "ok"})", "The agent has stopped reporting", std::nullopt, false},
      {"a text time is stale", R"({"t": "990"})", "The agent has stopped reporting", std::nullopt, false},
      {"not an object is stale", R"([1000])", "The agent has stopped reporting", std::nullopt, false},
      {"paused", R"({"t": 999, "paused": true, "tray": {"verdict_long": "Long", "index": 70}})", "Paused", 70, false},
      {"the long verdict never takes the suffix", R"({"t": 999, "vpn": {"iface": "wg0"}, "tray": {"verdict_long": "Long", "verdict": "Short"}})",
       "Long", std::nullopt, false},
      {"the verdict takes it", R"({"t": 999, "vpn": {"iface": "wg0"}, "tray": {"verdict_long": "", "verdict": "Short"}})",
       "Short" + suffix, std::nullopt, false},
      {"a null vpn is none", R"({"t": 999, "vpn": null, "tray": {"verdict": "Short"}})", "Short", std::nullopt, false},
      {"captive", R"({"t": 999, "state": "captive", "tray": {"index": 80}})", "Sign-in required", std::nullopt, false},
      {"tunnel down has no suffix", R"({"t": 999, "state": "tunnel-down", "vpn": {}})",
       "VPN down \u00B7 router OK", std::nullopt, false},
      {"wan down through a VPN", R"({"t": 999, "state": "wan-down", "vpn": {}})", "No internet" + suffix, std::nullopt, false},
      {"no state", R"({"t": 999})", "Starting up", std::nullopt, false},
      {"no route", R"({"t": 999, "state": "no-route"})", "No network", std::nullopt, false},
      {"router", R"({"t": 999, "state": "local-down"})", "Your router is not answering", std::nullopt, false},
      {"another word", R"({"t": 999, "state": "ok"})", "Measuring", std::nullopt, false},
      {"a fractional index is none", R"({"t": 999, "tray": {"index": 90.0}})", "Starting up", std::nullopt, false},
      {"an unreadable link is none", R"({"t": 999, "link": {"rssi_dbm": -50}})", "Starting up", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Now n = now_of(c.live);
    EXPECT_EQ(n.headline, c.headline) << c.name;
    EXPECT_EQ(n.index, c.index) << c.name;
    EXPECT_EQ(n.link.has_value(), c.link) << c.name;
    // The three pillars are listed in this order whatever the snapshot holds, even when it is
    // stale or not an object. A missing figure leaves the pillar without a score instead of
    // removing it.
    EXPECT_EQ(pillar_names(n), (std::vector<std::string>{"Responsiveness", "Reliability", "Speed"})) << c.name;
  }
  // A snapshot without a state reads as "starting", not as unknown, which is kept for when there
  // is no snapshot to read.
  EXPECT_EQ(now_of(R"({"t": 999})").state.word(), "starting");
  EXPECT_EQ(now_of(R"({"t": 999, "state": "wan-down"})").state.word(), "wan-down");
  EXPECT_EQ(now_of(R"({"t": 999, "tray": {"index": 75}})").band, score::Band::okay);
  EXPECT_EQ(now_of(R"({"t": 999})").band, score::Band::unknown);
}

TEST(ReportNow, Pillars) {
  struct Case {
    std::string live;
    std::optional<double> reliability;
    std::vector<reportfile::Pillar> want;
  };
  using P = reportfile::Pillar;
  // Scores are rounded for show, but the band follows the unrounded figure: 89.5 becomes 90 yet
  // stays good, while exactly 90.0 is excellent, and 79.96 becomes 80 yet stays okay. A content
  // score below zero is passed on as it is, so -3 stays -3. A missing lag, or a reliability not
  // given, leaves its pillar without a score and with the unknown band.
  const std::vector<Case> cases{
      {R"({"t": 999, "lag": 35})", std::nullopt,
       {P{"Responsiveness", 88, score::Band::good}, P{"Reliability", std::nullopt, score::Band::unknown}, P{"Speed", std::nullopt, score::Band::unknown}}},
      {R"({"t": 999, "lag": 2000, "content": {"score": 89.5}})", 79.96,
       {P{"Responsiveness", 0, score::Band::poor}, P{"Reliability", 80, score::Band::okay}, P{"Speed", 90, score::Band::good}}},
      // The scored figure wins over the raw one; a non-number falls through to the next.
      {R"({"t": 999, "scored_lag": 10, "lag": 2000})", 100.0,
       {P{"Responsiveness", 100, score::Band::excellent}, P{"Reliability", 100, score::Band::excellent}, P{"Speed", std::nullopt, score::Band::unknown}}},
      {R"({"t": 999, "scored_lag": "x", "lag": 47.5})", std::nullopt,
       {P{"Responsiveness", 83, score::Band::good}, P{"Reliability", std::nullopt, score::Band::unknown}, P{"Speed", std::nullopt, score::Band::unknown}}},
      // A stale snapshot still gives its pillars.
      {R"({"t": 900, "lag": 20, "content": {"score": -3}})", 50.0,
       {P{"Responsiveness", 95, score::Band::excellent}, P{"Reliability", 50, score::Band::fair}, P{"Speed", -3, score::Band::poor}}},
      // The router refusing probes, or a sign-in page, takes reliability away.
      {R"({"t": 999, "tray": {"router_blocked": "firewall"}})", 90.0,
       {P{"Responsiveness", std::nullopt, score::Band::unknown}, P{"Reliability", std::nullopt, score::Band::unknown},
        P{"Speed", std::nullopt, score::Band::unknown}}},
      {R"({"t": 999, "tray": {"router_blocked": null}})", 90.0,
       {P{"Responsiveness", std::nullopt, score::Band::unknown}, P{"Reliability", 90, score::Band::excellent},
        P{"Speed", std::nullopt, score::Band::unknown}}},
      {R"({"t": 999, "state": "captive"})", 90.0,
       {P{"Responsiveness", std::nullopt, score::Band::unknown}, P{"Reliability", std::nullopt, score::Band::unknown},
        P{"Speed", std::nullopt, score::Band::unknown}}},
  };
  for (const Case& c : cases) EXPECT_EQ(now_of(c.live, c.reliability).pillars, c.want) << c.live;
}

TEST(ReportNow, Enrolment) {
  // Ten characters over the limit, so the first case shows that a long tenant name is cut to 120
  // and not refused.
  const std::string long_name(130, 'x');
  struct Case {
    std::string live;
    std::optional<std::string> want;
  };
  // The enrolled flag may stand under "upload" or under "tray", but it must be a real boolean: the
  // text "true" does not count. The tenant must be text that is not blank once cleaned of control
  // characters and outer spaces. None of these snapshots has a time, so enrolment does not depend
  // on freshness.
  const std::vector<Case> cases{
      {R"({"upload": {"enrolled": true}, "tray": {"tenant": ")" + long_name + R"("}})", std::string(120, 'x')},
      {R"({"tray": {"enrolled": true, "tenant": "  Acme\u0007 Net \n"}})", "Acme Net"},
      {R"({"tray": {"enrolled": true, "tenant": "   "}})", std::nullopt},
      {R"({"tray": {"tenant": "Acme"}})", std::nullopt},
      {R"({"upload": {"enrolled": "true"}, "tray": {"tenant": "Acme"}})", std::nullopt},
      {R"({"upload": {"enrolled": true}, "tray": {"tenant": 5}})", std::nullopt},
      {R"([{"upload": {"enrolled": true}}])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reportfile::enrolment_from_live(snapshot_of(c.live)), c.want) << c.live;
  EXPECT_EQ(reportfile::enrolment_from_live(std::nullopt), std::nullopt);
}

TEST(ReportNetworks, OrderNumberingKindsAndPublicAddresses) {
  const reportfile::Window w = reportfile::Window::of(exported, 1);
  std::vector<MinuteRow> rows;
  // Two networks with 30 minutes each: "b" was measured more recently, so it is n1.
  for (int i = 0; i < 30; ++i) rows.push_back(on(w.from + 60 * i, "a"));
  // Of these 30 minutes, the even ones are tether and the odd ones private, 15 each, and the last,
  // 59, is odd. The link is ethernet for minutes 30 to 39 and wifi for the other 20, so the link
  // is settled by a plain majority.
  for (int i = 30; i < 60; ++i) {
    // Half its minutes through a hotspot, half private: the tie goes to the kind seen last.
    rows.push_back(on(w.from + 60 * i, "b", i % 2 == 0 ? wire::NetworkKind::tether : wire::NetworkKind::private_,
                      i < 40 ? "ethernet" : "wifi"));
  }
  rows.push_back(minute_at(w.from + 30, ""));  // no network: not listed
  // Row 5 is the later of the two, at from + 300 against from + 180. The address of the earlier
  // row is set second, so the result must follow the row's time and not the order of writing.
  rows[5].network->public_addr = wire::PublicAddr{"198.51.100.1", std::nullopt, "FRA"};
  rows[3].network->public_addr = wire::PublicAddr{"198.51.100.9", std::nullopt, std::nullopt};

  std::vector<MinuteRow> before;
  before.push_back(on(w.from - 600, "b"));
  before.back().network->public_addr = wire::PublicAddr{"203.0.113.7", "NL", std::nullopt};
  before.push_back(on(w.from - 300, "a"));
  before.back().network->public_addr = wire::PublicAddr{"203.0.113.8", std::nullopt, std::nullopt};
  // One second past the 86400 that count as the day before. It is also added last, out of time
  // order, so taking the final row for "b" would give the wrong address.
  before.push_back(on(w.from - 86401, "b"));  // more than a day before: not looked at
  before.back().network->public_addr = wire::PublicAddr{"203.0.113.99", std::nullopt, std::nullopt};

  const auto nets = reportfile::networks_of(rows, before, w);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].id, "n1");
  EXPECT_EQ(nets[0].fingerprint, "b");
  EXPECT_EQ(nets[0].kind, wire::NetworkKind::private_);  // 15 each; the last minute was private
  EXPECT_EQ(nets[0].link, platform::IfaceKind::wifi);     // 20 of 30
  EXPECT_EQ(nets[0].minutes, 30u);
  // First and last are the start times of the minutes: 30 × 60 = 1800 and 59 × 60 = 3540 seconds
  // after the window opens.
  EXPECT_EQ(nets[0].first, w.from + 1800);
  EXPECT_EQ(nets[0].last, w.from + 3540);
  // "b" has no address inside the window, so the one from the day before is used, together with
  // the time at which it was seen.
  EXPECT_EQ(nets[0].public_seen, (reportfile::PublicSeen{"203.0.113.7", "NL", std::nullopt, w.from - 600}));
  EXPECT_EQ(nets[1].id, "n2");
  EXPECT_EQ(nets[1].fingerprint, "a");
  // The window's newest address wins; the day before does not replace it.
  EXPECT_EQ(nets[1].public_seen, (reportfile::PublicSeen{"198.51.100.1", std::nullopt, "FRA", w.from + 300}));

  // Equal minutes and equal last minute: the fingerprint in byte order decides.
  std::vector<MinuteRow> tie{on(w.from, "z"), on(w.from, "y")};
  // The row for "z" gets an empty link word, which must read as other. After sorting, "z" comes
  // second, so the check looks at tied[1].
  tie[0].link.kind = wire::LinkKind("");
  const auto tied = reportfile::networks_of(tie, {}, w);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].fingerprint, "y");
  EXPECT_EQ(tied[1].link, platform::IfaceKind::other);
  EXPECT_EQ(tied[1].public_seen, std::nullopt);
}

TEST(ReportNetworks, TheDayBeforeAWindowAtTheBottomOfTheRangeIsStillLookedAt) {
  // The day before the window would reach below the signed 64-bit range: it starts at the
  // range's end instead of wrapping far into the future.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const reportfile::Window w = reportfile::Window::of(lowest + 3800, 1);
  // Guards the premise of the test: less than a day lies between the window's start and the lowest
  // value, so from - 86400 cannot be represented. If Window::of changed so that this no longer
  // held, the checks below would prove nothing.
  ASSERT_LT(w.from - lowest, 86400);
  std::vector<MinuteRow> rows{on(w.from, "a")};
  // Fifty seconds before the window is still inside the range, so this row must be found. A lower
  // bound that wrapped far into the future would exclude it and leave public_seen empty.
  std::vector<MinuteRow> before{on(w.from - 50, "a")};
  before.back().network->public_addr = wire::PublicAddr{"203.0.113.8", std::nullopt, std::nullopt};
  const auto nets = reportfile::networks_of(rows, before, w);
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].public_seen, (reportfile::PublicSeen{"203.0.113.8", std::nullopt, std::nullopt, w.from - 50}));
}

TEST(ReportFormat, Formatters) {
  // Negative lengths count as zero, and a part that is zero is left out. From one hour on, the
  // seconds are dropped, so 3659 is still "1 h". Hours do not roll over into days: 90061 is 25 ×
  // 3600 + 60 + 1, shown as "25 h 1 min".
  const std::vector<std::pair<std::int64_t, std::string>> durations{
      {-5, "0 s"},         {59, "59 s"}, {60, "1 min"},   {61, "1 min 1 s"},
      {3599, "59 min 59 s"}, {3600, "1 h"}, {3659, "1 h"}, {3660, "1 h 1 min"}, {90061, "25 h 1 min"}};
  for (const auto& [s, want] : durations) EXPECT_EQ(reportfile::fmt_duration(s), want) << s;
  // Values under ten keep one decimal, but the choice looks at the rounded value: 9.96 rounds to
  // 10.0 and is shown as "10". Exact halves go to the even digit, so 4.25 gives 4.2, 12.5 gives 12
  // and 13.5 gives 14.
  const std::vector<std::pair<double, std::string>> ms{
      {9.94, "9.9"}, {9.96, "10"}, {123.4, "123"}, {4.25, "4.2"}, {0.0, "0.0"}, {12.5, "12"}, {13.5, "14"}, {230.0, "230"}};
  for (const auto& [x, want] : ms) EXPECT_EQ(reportfile::fmt_ms(x), want) << x;
  // Negative levels use the true minus sign, U+2212, and not the ASCII hyphen, so a comparison
  // with "-67" would fail.
  EXPECT_EQ(reportfile::fmt_dbm(-67), "\u221267");
  EXPECT_EQ(reportfile::fmt_dbm(0), "0");
  EXPECT_EQ(reportfile::fmt_dbm(5), "5");
  // The magnitude of the lowest 32-bit value does not fit in 32 bits, so negating it in its own
  // type would overflow.
  EXPECT_EQ(reportfile::fmt_dbm(std::numeric_limits<std::int32_t>::min()), "\u22122147483648");
  EXPECT_EQ(reportfile::clock(0, -3600), "23:00");
  EXPECT_EQ(reportfile::clock(exported, 0), "09:05");
  // One second before the epoch is the last minute of the previous day. The remainder in C++ is
  // negative for a negative time, so the time of day has to be brought back into the range of one
  // day.
  EXPECT_EQ(reportfile::clock(-1, 0), "23:59");
  // Adding the offset to the largest time would overflow, so the time must be reduced to its day
  // first. The expected side does just that: the remainder is taken before the 50400 is added.
  EXPECT_EQ(reportfile::clock(std::numeric_limits<std::int64_t>::max(), 50400), reportfile::clock(9223372036854775807 % 86400 + 50400, 0));
  using S = reportfile::Span;
  // The input is out of order on purpose. Spans that touch are joined, so 0–10 and 10–20 give
  // 0–20, which also swallows 15–18. A gap of one second is enough to keep 30–40 and 41–50 apart.
  EXPECT_EQ(reportfile::merge_spans({S{30, 40}, S{0, 10}, S{10, 20}, S{15, 18}, S{41, 50}}),
            (std::vector<S>{S{0, 20}, S{30, 40}, S{41, 50}}));
  EXPECT_TRUE(reportfile::merge_spans({}).empty());
}
