// The status summary's first stage and its identity lines and index figures.
#include "tolvaran/panel/view/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;
using fixture::with_vpn;

// A chart point at `t` with a total and a loss figure, each when given.
RecentPoint point(double t, std::optional<double> total, std::optional<double> loss = std::nullopt, bool vpn = false) {
  // Only these four fields are filled, so such a point has a total but no separate local or
  // past-router figure. Without a loss figure it does not count as a measurement for the notes.
  RecentPoint p;
  p.t = t;
  p.total = total;
  p.loss = loss;
  p.vpn = vpn;
  return p;
}

// A chart with one measured point, so no "Nothing measured" note.
std::vector<RecentPoint> measured() { return {point(now - 10, 18.0, 0.0)}; }

// The chart point stays ten seconds before the fixture's now even when `at` differs, so `at` moves
// only the clock the snapshot is judged against. The measured point keeps the nothing-measured
// note out, which lets tests compare the whole list of notes.
PanelView view_of(std::optional<LiveFile> live, double at = now, Range range = Range::half_hour) {
  SummaryInput in;
  in.live = std::move(live);
  in.chart = measured();
  in.range = range;
  in.brand = "Tolvaran";
  return summarize(in, at);
}

// With neither a snapshot nor a chart the view is still filled in. The range is not set here
// either, so the label, the five-second buckets and the 1800-second start show what the default
// range gives.
TEST(Summary, NoSnapshotIsAWholeViewOfAbsences) {
  SummaryInput in;
  in.brand = "Tolvaran";
  in.tz_offset_s = 3600;
  const PanelView v = summarize(in, now);
  EXPECT_EQ(v.platform, "linux");
  EXPECT_EQ(v.headline, "The agent is not running on this machine");
  EXPECT_EQ(v.state, "unknown");
  EXPECT_TRUE(v.stale);
  // There is no snapshot to take a time from, so the view is stale without having a time or an
  // age.
  EXPECT_FALSE(v.at);
  EXPECT_FALSE(v.age_s);
  EXPECT_EQ(v.notes, (std::vector<std::string>{"Nothing has been measured on this machine yet."}));
  EXPECT_TRUE(v.route.empty());
  EXPECT_TRUE(v.pillars.empty());
  EXPECT_EQ(v.check.stage, "idle");
  EXPECT_EQ(v.history_label, "last 30 minutes");
  EXPECT_EQ(v.bucket_seconds, 5u);
  EXPECT_EQ(v.chart_from, now - 1800.0);
  EXPECT_TRUE(v.chart_live);
  EXPECT_EQ(v.chart_legend, (std::vector<std::string>{"local", "past router", ""}));
  EXPECT_EQ(v.tz_offset_s, 3600);
  EXPECT_EQ(v.brand, "Tolvaran");
}

// The age limit is inclusive: 20.0 s is still fresh and 20.5 s is stale. A snapshot dated 30 s
// ahead of the clock counts as fresh, with its age held at 0. Staleness is decided before the
// pause, so a paused agent that stops writing is reported as stopped.
TEST(Summary, TwentySecondsIsFreshAndMoreIsStaleEvenWhenPaused) {
  LiveFile paused = fresh();
  paused.paused = true;
  struct Case {
    double age;
    bool stale;
    std::string headline;
  };
  for (const Case& c : {Case{20.0, false, "Paused"}, Case{20.5, true, "The agent has stopped reporting"},
                        Case{-30.0, false, "Paused"}}) {
    const PanelView v = view_of(paused, paused.t + c.age);
    EXPECT_EQ(v.stale, c.stale) << c.age;
    EXPECT_EQ(v.headline, c.headline) << c.age;
    EXPECT_EQ(v.age_s, std::max(c.age, 0.0)) << c.age;
    EXPECT_EQ(v.at, paused.t);
    EXPECT_EQ(v.index.has_value(), false);
    // The round trip goes away with freshness and not with the pause: both fresh cases are paused
    // and still have it.
    EXPECT_EQ(v.round_trip_ms.has_value(), !c.stale) << c.age;
    // Only the front of the list is looked at, because the stale note has to come before the
    // others.
    const bool stale_note = !v.notes.empty() && v.notes.front() == "These figures are the last ones the agent wrote.";
    EXPECT_EQ(stale_note, c.stale) << c.age;
  }
}

// The headline takes the long verdict as it stands, then the short verdict, then words for the
// state. The VPN suffix goes on the last two only, and not while the tunnel is down, since a
// tunnel that does not answer is not carrying the connection.
TEST(Summary, HeadlinesAndTheVpnSuffix) {
  // The suffix is read from the shared VPN words, so rewording it there does not break these
  // cases.
  const std::string suffix = vpn::strings().strings.band_suffix;
  struct Case {
    std::string state;
    std::string verdict;
    std::string verdict_long;
    bool vpn;
    std::string headline;
  };
  const std::vector<Case> cases{
      {"ok", "All good", "Your connection is working well.", true, "Your connection is working well."},
      {"ok", "All good", "", true, "All good" + suffix},
      {"ok", "All good", "", false, "All good"},
      {"tunnel-down", "", "", true, "VPN down \u00B7 router OK"},
      {"tunnel-down", "Tunnel quiet", "", true, "Tunnel quiet"},
      {"", "", "", false, "Starting up"},
      {"starting", "", "", true, "Starting up" + suffix},
      {"wan-down", "", "", false, "No internet"},
      {"no-route", "", "", false, "No network"},
      {"local-down", "", "", false, "Your router is not answering"},
      {"captive", "", "", false, "Sign-in required"},
      {"ok", "", "", false, "Measuring"},
  };
  for (const Case& c : cases) {
    LiveFile f = c.vpn ? with_vpn(fresh()) : fresh();
    f.state = OpenStateWord(c.state);
    f.tray.verdict = c.verdict;
    f.tray.verdict_long = c.verdict_long;
    const PanelView v = view_of(f);
    EXPECT_EQ(v.headline, c.headline) << c.state << " / " << c.verdict;
    // An empty state word is shown as "starting", which matches the "Starting up" headline of that
    // case.
    EXPECT_EQ(v.state, c.state.empty() ? "starting" : c.state);
  }
}

// Sets many note conditions at once to pin their order: blocked probes first, then the unprobed
// router, load, update and idle line, and the upload's troubles last. The whole list is compared,
// so a new note or a changed order has to be entered here too.
TEST(Summary, NotesInTheirOrder) {
  LiveFile f = fresh();
  f.tray.router_blocked = "Operation not permitted";
  f.tray.internet_blocked = "Permission denied";
  f.tray.router_unprobed = true;
  // The two pings show both roundings: 4.31 keeps one decimal as "4.3 ms", while 31.2 is above ten
  // and becomes "31 ms".
  f.content.last_ping_idle_ms = 4.31;
  f.content.last_ping_loaded_ms = 31.2;
  f.tray.updated = "Updated to 0.1.81";
  f.tray.band = "fair";
  f.upload.revoked = true;
  // This flag has two effects, the "Update required" note and the view's own `update_required`.
  f.upload.too_old = true;
  f.upload.unreachable = "sink unreachable since 22:13 UTC (4 failed uploads)";
  // A count of one takes the singular, "1 minute"; the two dropped lines below take the plural.
  f.upload.queue_len = 1;
  f.upload.dropped_lines = 2;
  const PanelView v = view_of(f);
  const std::vector<std::string> expected{
      "This computer is refusing the probe to your router, so Wi-Fi and internet can't be told apart and outages "
      "here can't be judged. Choose Allow router access in the tray menu to see how to allow it. The system said "
      "\u201COperation not permitted\u201D.",
      "This computer is refusing the probes to the internet, so the internet is not measured and no score is given. "
      "A firewall on this computer usually does this; allow the app there. The system said \u201CPermission "
      "denied\u201D.",
      "Router not measured: its address goes into a VPN tunnel.",
      "Under load: 4.3 ms \u2192 31 ms",
      "Updated to 0.1.81",
      "Idle line: no one was using it",
      "This device's enrolment was withdrawn.",
      "Update required to send results",
      "sink unreachable since 22:13 UTC (4 failed uploads)",
      "1 minute waiting to be sent",
      "2 records were too large for the sink and not sent; the local history keeps what was measured.",
  };
  EXPECT_EQ(v.notes, expected);
  EXPECT_TRUE(v.update_required);
}

// A loaded ping is worth a note only when it is clearly above the idle one. From an idle 20 ms,
// 31.2 ms gives the note while 29 ms does not, nor does a loaded ping that is lower or absent.
TEST(Summary, PingsQueueAndEnrolment) {
  struct Case {
    std::optional<double> idle;
    std::optional<double> loaded;
    bool note;
  };
  for (const Case& c : {Case{20.0, 31.2, true}, Case{20.0, 29.0, false}, Case{20.0, 10.0, false},
                        Case{20.0, std::nullopt, false}}) {
    LiveFile f = fresh();
    f.content.last_ping_idle_ms = c.idle;
    f.content.last_ping_loaded_ms = c.loaded;
    const PanelView v = view_of(f);
    const bool has = std::ranges::find(v.notes, "Under load: 20 ms \u2192 31 ms") != v.notes.end();
    EXPECT_EQ(has, c.note) << *c.idle << " " << c.loaded.value_or(-1);
    if (!c.note) {
      EXPECT_TRUE(v.notes.empty());
    }
  }

  // A computer that is not enrolled has nowhere to send its queue, so the waiting record gives no
  // note. The poor band gives no idle-line note either, as the line is marked as loaded. What
  // remains is the removal note followed by the local-only line.
  LiveFile local = fresh();
  local.upload.enrolled = false;
  local.upload.queue_len = 1;
  local.upload.removed = leave::Removal{};
  local.upload.removed->service = " Example ISP ";
  local.tray.band = "poor";
  local.loaded = true;
  const PanelView v = view_of(local);
  // An assertion that ends the test, because the next lines index into the list.
  ASSERT_EQ(v.notes.size(), 2u);
  EXPECT_EQ(v.notes[0], local.upload.removed->note());
  EXPECT_EQ(v.notes[1], "Local only: nothing leaves this device");
  EXPECT_EQ(v.enrolment, "Not enrolled");
  EXPECT_FALSE(v.enrolled);
}

// Here the chart is left empty on purpose, so `view_of` with its measured point is not used. The
// note names the chosen range.
TEST(Summary, NothingMeasuredInTheRange) {
  SummaryInput in;
  in.live = fresh();
  in.range = Range::day;
  EXPECT_EQ(summarize(in, now).notes, (std::vector<std::string>{"Nothing measured in the last 24 hours."}));
  in.chart = {point(now - 60, 18.0)};
  EXPECT_EQ(summarize(in, now).notes.size(), 1u);  // a point without a loss figure measured nothing
  // Sixty seconds is past the freshness limit, and the stale note then takes the place of the
  // nothing-measured one.
  in.live->t = now - 60;
  EXPECT_EQ(summarize(in, now).notes, (std::vector<std::string>{"These figures are the last ones the agent wrote."}));
}

// The legend has three fixed places, and a leg the chart lacks leaves its place empty. With an
// empty chart the live snapshot decides, so an active VPN gives "tunnel" and no "past router".
TEST(Summary, TheLegendSaysWhichLegsTheChartHolds) {
  SummaryInput in;
  in.live = with_vpn(fresh());
  EXPECT_EQ(summarize(in, now).chart_legend, (std::vector<std::string>{"local", "", "tunnel"}));
  // Once there are points they decide instead of the snapshot, which still has its VPN. The VPN
  // point has no total and so adds no tunnel leg; the one pushed below has a total and does.
  in.chart = {point(1, 3.0), point(2, std::nullopt, std::nullopt, true)};
  EXPECT_EQ(summarize(in, now).chart_legend, (std::vector<std::string>{"local", "past router", ""}));
  in.chart.push_back(point(3, 3.0, std::nullopt, true));
  EXPECT_EQ(summarize(in, now).chart_legend, (std::vector<std::string>{"local", "past router", "tunnel"}));
}

// The path note depends on the state and on when the trouble began. A start time in the past fills
// in `{elapsed}`, 120 s giving "2 min"; a missing start, or one ahead of the clock, gives wording
// without a time.
TEST(Summary, PathNotes) {
  const vpn::Strings& words = vpn::strings().strings;
  LiveFile down = with_vpn(fresh());
  down.state = OpenStateWord("tunnel-down");
  down.tray.outage_since = now - 120;
  EXPECT_EQ(view_of(down).path_note, utf8::fill(words.down_notice, "{elapsed}", "2 min"));
  down.tray.outage_since.reset();
  EXPECT_EQ(view_of(down).path_note,
            "The router answers; the VPN tunnel does not. Charged to this connection, not to your ISP.");

  LiveFile captive = fresh();
  captive.state = OpenStateWord("captive");
  // An index is supplied so that its absence below is shown to come from the sign-in page, with
  // the withheld words in its place.
  captive.tray.index = 40;
  captive.tray.captive_since = now - 45;
  PanelView v = view_of(captive);
  EXPECT_EQ(v.path_note, utf8::fill(captive_words().captive.notice, "{elapsed}", "45 s"));
  EXPECT_EQ(v.index_absent, captive_words().captive.withheld);
  EXPECT_FALSE(v.index);
  captive.tray.captive_since = now + 5;
  EXPECT_EQ(view_of(captive).path_note, captive_words().captive.notice_untimed);

  LiveFile lookups = fresh();
  lookups.tray.lookups_failing_since = now - 240;
  EXPECT_EQ(view_of(lookups).path_note, utf8::fill(lookup_words().lookups.notice, "{elapsed}", "4 min"));
  probe::dns_check::Finding finding;
  finding.cause = probe::dns_check::Cause::silent;
  finding.whose = probe::dns_check::Whose::router;
  finding.resolver = *platform::IpAddr::parse("192.168.1.1");
  finding.addresses = {*platform::IpAddr::parse("1.1.1.1")};
  // A known cause replaces the general lookup notice with the finding's own sentence and adds a
  // tip.
  lookups.tray.lookups_cause = finding;
  v = view_of(lookups);
  EXPECT_EQ(v.path_note, finding.notice("4 min"));
  EXPECT_EQ(v.path_note_tip, finding.tip());
  // The finding is still set, but with a start in the future both its sentence and its tip are
  // dropped for the untimed notice.
  lookups.tray.lookups_failing_since = now + 1;
  v = view_of(lookups);
  EXPECT_EQ(v.path_note, lookup_words().lookups.notice_untimed);
  EXPECT_TRUE(v.path_note_tip.empty());

  LiveFile part = fresh();
  part.tray.part_unreachable_since = now - 10;
  EXPECT_EQ(view_of(part).path_note, part_words().part.notice);
  // A full outage covers the partial one, so the note goes away although `part_unreachable_since`
  // is still set.
  part.state = OpenStateWord("wan-down");
  EXPECT_FALSE(view_of(part).path_note);
  part.state = OpenStateWord("ok");
  part.t = now - 30;  // stale: no path note
  EXPECT_FALSE(view_of(part).path_note);
}

// The server's name alone is not enough: the second snapshot has no tunnel, and the same
// `vpn_server` then gives no note.
TEST(Summary, TheVpnServerNoteNeedsATunnel) {
  SummaryInput in;
  in.live = with_vpn(fresh());
  in.chart = measured();
  in.vpn_server = "203.0.113.7";
  EXPECT_EQ(summarize(in, now).notes,
            (std::vector<std::string>{"VPN server 203.0.113.7, as NetworkManager names it."}));
  in.live = fresh();
  EXPECT_TRUE(summarize(in, now).notes.empty());
}

// The cases fix which fact wins. A missing route beats the VPN, the VPN beats the hotspot, and the
// hotspot beats the Wi-Fi it is reached over. Words from the tray are trimmed and replace the
// usual text, while blank ones count as absent. An unknown kind gives neither text nor kind, not a
// guess.
TEST(Summary, IdentityLines) {
  struct Case {
    std::optional<LiveRoute> route;
    bool vpn;
    std::optional<std::string> words;
    std::optional<std::string> network;
    std::optional<std::string> kind;
  };
  const LiveRoute wifi{"wlan0", "wifi", std::nullopt, std::nullopt};
  LiveRoute tether = wifi;
  tether.network_kind = "tether";
  LiveRoute wired = wifi;
  wired.kind = "ethernet";
  LiveRoute other = wifi;
  other.kind = "other";
  LiveRoute modem = wifi;  // words of a newer agent
  modem.kind = "5g-modem";
  modem.network_kind = "satellite";
  const std::vector<Case> cases{
      {std::nullopt, false, std::nullopt, "No network", "none"},
      {std::nullopt, true, std::nullopt, "No network", "none"},
      {tether, true, std::nullopt, "Through a VPN", "vpn"},
      {tether, false, std::nullopt, "On a phone hotspot", "tether"},
      {wifi, false, std::nullopt, "On Wi-Fi", "wifi"},
      {wired, false, "  Home network  ", "Home network", "wired"},
      {wired, false, " ", "On a wired network", "wired"},
      {other, false, std::nullopt, std::nullopt, std::nullopt},
      {modem, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LiveFile f = c.vpn ? with_vpn(fresh()) : fresh();
    f.route = c.route;
    f.tray.network_words = c.words;
    const PanelView v = view_of(f);
    EXPECT_EQ(v.network, c.network) << c.network.value_or("none");
    // The kind is compared as its written word, so that an absent kind and a wrong one both read
    // clearly in a failure.
    const std::optional<std::string> kind =
        v.network_kind ? std::optional<std::string>(connection_words.word(*v.network_kind)) : std::nullopt;
    EXPECT_EQ(kind, c.kind) << c.network.value_or("none");
  }

  // The two enrolment flags disagree here, and the tray's is the one the view follows.
  LiveFile f = fresh();
  f.upload.enrolled = false;
  f.tray.enrolled = true;
  f.tray.tenant = " Example ISP ";
  f.notices = live::NoticeSwitches{false, true, false};
  f.paused = true;
  PanelView v = view_of(f);
  EXPECT_TRUE(v.enrolled);
  EXPECT_EQ(v.provider, "Example ISP");
  EXPECT_EQ(v.enrolment, "Enrolled with Example ISP");
  EXPECT_EQ(v.agent_version, "0.1.81");
  EXPECT_TRUE(v.paused);
  EXPECT_EQ(v.notices, f.notices);
  // A badge replaces the whole enrolment line, trimmed of its spaces.
  f.tray.badge = "  Pilot  ";
  EXPECT_EQ(view_of(f).enrolment, "Pilot");
  f.tray.badge.reset();
  // A tenant of spaces only counts as no name: the provider is absent and the line ends at
  // "Enrolled".
  f.tray.tenant = "  ";
  v = view_of(f);
  EXPECT_FALSE(v.provider);
  EXPECT_EQ(v.enrolment, "Enrolled");
}

// The index and band pass through from the tray. The latency figures come from the snapshot's
// internet statistics, so they disappear when those are emptied.
TEST(Summary, IndexFiguresOnlyWhileFresh) {
  LiveFile f = fresh();
  f.tray.index = 87;
  f.tray.band = "good";
  PanelView v = view_of(f);
  EXPECT_EQ(v.index, 87);
  EXPECT_EQ(v.band, score::Band::good);
  EXPECT_EQ(v.round_trip_ms, 18.5);
  EXPECT_EQ(v.now_latency, (NowLatency{18.5, 30.0, 2.0}));
  // The hour range has one-minute buckets and is not live, so it gets no current latency although
  // the snapshot is as fresh as before.
  v = view_of(f, now, Range::hour);
  EXPECT_FALSE(v.now_latency);
  EXPECT_EQ(v.bucket_seconds, 60u);
  EXPECT_FALSE(v.chart_live);
  f.internet = Stats{};
  v = view_of(f);
  EXPECT_FALSE(v.round_trip_ms);
  EXPECT_FALSE(v.now_latency);
}

// The tray's band is the view's band as written, a word of a newer agent included; none while the
// snapshot is stale or a sign-in page holds the connection.
TEST(Summary, TheBandIsTheTraysBand) {
  struct Case {
    std::string name;
    std::optional<std::string> band;
    std::string state;
    double age;
    std::optional<std::string> expected;  // the view's band word, and as the view writes it
  };
  const std::vector<Case> cases{
      {"a known word", "good", "ok", 2.0, "good"},
      {"a word of a newer agent", "stellar", "ok", 2.0, "stellar"},
      {"the empty word", "", "ok", 2.0, ""},
      {"no band", std::nullopt, "ok", 2.0, std::nullopt},
      {"captive", "stellar", "captive", 2.0, std::nullopt},
      {"stale", "stellar", "ok", 30.0, std::nullopt},
  };
  for (const Case& c : cases) {
    LiveFile f = fresh();
    // The snapshot is aged here and the clock left alone; 30 s is past the 20 s limit, 2 s well
    // within it.
    f.t = now - c.age;
    f.state = OpenStateWord(c.state);
    f.tray.index = 87;
    f.tray.band = c.band;
    const PanelView v = view_of(f);
    const std::optional<std::string> word = v.band ? std::optional<std::string>(v.band->word()) : std::nullopt;
    EXPECT_EQ(word, c.expected) << c.name;
    // The band is checked again in the written JSON. Its key has to be there even without a band,
    // as null, which keeps "no band" apart from the empty word.
    const auto written = json::parse(json::to_string(v));
    ASSERT_TRUE(written && written->find("band") != nullptr) << c.name;
    const json::Value& band = *written->find("band");
    EXPECT_EQ(band.is_null() ? std::nullopt : std::optional<std::string>(band.as_string()), c.expected) << c.name;
  }
}

// The events are kept in the order given and cut after three, so the last one left is "2". They
// need no snapshot, as none is set here.
TEST(Summary, TheFirstThreeEvents) {
  SummaryInput in;
  for (int i = 0; i < 5; ++i) {
    in.events.push_back(ViewEvent{100 - i, EventKind::roam, Severity::info, {}, std::to_string(i)});
  }
  const PanelView v = summarize(in, now);
  ASSERT_EQ(v.events.size(), 3u);
  EXPECT_EQ(v.events[2].text, "2");
}

// The agent's own full snapshot, made fresh: its long verdict is the headline.
TEST(Summary, TheAgentsFullSnapshot) {
  auto f = LiveFile::parse(test_support::slurp(std::filesystem::path(TOLVARAN_LIVE_GOLDEN) / "live-full.json"));
  ASSERT_TRUE(f) << f.error().text();
  // The file's own time would make the snapshot stale against the fixture's clock, and the stale
  // headline would then replace the verdict.
  f->t = now;
  const PanelView v = view_of(*f);
  EXPECT_FALSE(v.stale);
  EXPECT_EQ(v.headline, f->tray.verdict_long);
}

}  // namespace
}  // namespace tolvaran::panel::view
