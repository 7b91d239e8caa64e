// The status item's words from one snapshot: the tooltip, the rows in menu order, the score and
// the update flags, on the built-in rulebook.
#include "tolvaran/agent/tray/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tolvaran/model/figures.hpp"

namespace tolvaran::tray {
namespace {

// The view is handed the name, which then begins the tooltip's title and stands in the about row.
constexpr std::string_view brand = "Tolvaran";

// An enrolled, healthy reading with every leg measured.
TraySnapshot healthy() {
  // Most tests start from this reading and change one thing, so a new value here shifts many
  // expected texts below.
  TraySnapshot s;
  s.at = 10'000.0;
  s.state = StateWord::ok;
  s.enrolled = true;
  s.has_reading = true;
  s.wifi = true;
  s.index = 87;
  s.band = score::Band::good;
  s.near_ms = 3.1;
  s.isp_ms = 8.0;
  s.far_ms = 20.0;
  s.round_trip_ms = 31.2;
  s.near_p95_ms = 5.0;
  s.isp_p95_ms = 10.0;
  s.far_p95_ms = 30.0;
  s.loss = 0.005;
  s.spark = {10.0, 12.0};
  // The speed was measured at 9,941, which is 59 seconds before the reading and so still "just
  // now". 250.4 down and 20.6 up are shown as 250 and 21.
  s.speed = {250.4, 20.6, 9'941.0, 300.0, 95.0, 3, true};
  s.tenant = "Acme";
  s.device_id = "dev-abcdef123456";
  s.sink_url = "https://sink.example.net";
  return s;
}

// Only the version is set; a case that needs a download link adds it afterwards.
update::UpdateNotice notice(std::string latest) {
  update::UpdateNotice n;
  n.latest = std::move(latest);
  return n;
}

// Text with n line feeds gives n + 1 lines, so a trailing line feed would show up as an empty last
// line instead of going unnoticed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    const std::size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    if (lf == std::string::npos) return lines;
    at = lf + 1;
  }
}

std::vector<std::string> texts_of(const std::vector<TrayRow>& rows) {
  std::vector<std::string> texts;
  for (const TrayRow& r : rows) texts.push_back(r.text);
  return texts;
}

std::vector<RowKind> kinds_of(const std::vector<TrayRow>& rows) {
  std::vector<RowKind> kinds;
  for (const TrayRow& r : rows) kinds.push_back(r.kind);
  return kinds;
}

// The result points into the rows of v. A caller that passes a temporary view must use the pointer
// within the same expression; later it would dangle.
const TrayRow* row_of(const TrayView& v, RowKind kind) {
  for (const TrayRow& r : v.rows) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// This pins the whole tooltip and the whole menu at once, so a change of order or wording anywhere
// in either fails here first. Neither healthy() nor the options set 0.1.81; the literal recurs in
// the Quit and about rows and in a notice that is not newer, so these change together.
TEST(TrayView, AnEnrolledReadingWithEveryOptionOff) {
  const TrayView v = view(healthy(), brand, {});
  EXPECT_EQ(v.tooltip,
            "Tolvaran \u00b7 OK\n"
            "Your connection is fine \u00b7 87\n"
            "You \u21923.1\u2192 Router \u21928.0\u2192 ISP \u219220\u2192 Internet\n"
            "Round trip 31.2 ms \u00b7 loss 0.5%\n"
            "last hour\n"
            "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 just now\n"
            "Acme \u00b7 \u2026123456");
  EXPECT_EQ(v.score, 87);
  EXPECT_FALSE(v.update_required);
  EXPECT_FALSE(v.update_available);
  EXPECT_EQ(texts_of(v.rows),
            (std::vector<std::string>{"Your connection is fine", "Wi-Fi 3.1 ms", "ISP 8.0 ms", "Internet 20 ms",
                                      "Round trip 31.2 ms", "\u2587\u2588", "Download a report", "Open dashboard",
                                      "Pause 1 h", "Quit (0.1.81)"}));
  EXPECT_EQ(kinds_of(v.rows),
            (std::vector<RowKind>{RowKind::experience, RowKind::hop_near, RowKind::hop_isp, RowKind::hop_internet,
                                  RowKind::round_trip, RowKind::spark, RowKind::download_report, RowKind::open,
                                  RowKind::pause, RowKind::quit}));
  // The first six rows are the status lines, which show text and cannot be clicked; the four after
  // them are actions.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(v.rows[i].enabled) << v.rows[i].text;
  EXPECT_TRUE(v.rows[6].enabled);
  EXPECT_FALSE(v.rows[7].enabled);  // no dashboard address
  EXPECT_TRUE(v.rows[8].enabled);
  EXPECT_TRUE(v.rows[9].enabled);
}

TEST(TrayView, WithTheScoreRowAndAnUpdateRequiredTheMenuBeginsWithThem) {
  TraySnapshot s = healthy();
  // One flag has three effects: the compatibility row, the update row even without a notice, and
  // the suffix in the title.
  s.update_required = true;
  ViewOptions o;
  o.score_row = true;
  o.panel = true;
  const TrayView v = view(s, brand, o);
  ASSERT_GE(v.rows.size(), 4u);
  // The score row is enabled in the two cases with the panel on, here and when paused, and
  // disabled in the one without it.
  EXPECT_EQ(v.rows[0], (TrayRow{"Score 87 \u00b7 good", true, RowKind::score}));
  EXPECT_EQ(v.rows[1], (TrayRow{"Update required", false, RowKind::update}));  // no download link
  EXPECT_EQ(v.rows[2], (TrayRow{"Update to send results", false, RowKind::compatibility}));
  EXPECT_EQ(v.rows[3].kind, RowKind::experience);
  EXPECT_TRUE(v.update_required);
  EXPECT_EQ(lines_of(v.tooltip)[0], "Tolvaran \u00b7 OK \u00b7 update required");
  // Without the score row the update row stays in its place.
  const TrayView plain = view(s, brand, {});
  // The update row is missing from the first two places here; it moves to the top only when the
  // score row is there to stand above it.
  EXPECT_EQ(plain.rows[0].kind, RowKind::compatibility);
  EXPECT_EQ(plain.rows[1].kind, RowKind::experience);
}

TEST(TrayView, NotEnrolledTheTooltipIsTheTwoTitleLines) {
  ViewOptions o;
  o.enrol_row = true;
  o.leave_row = true;
  o.score_row = true;
  const TrayView v = view(TraySnapshot{}, brand, o);
  // A default snapshot has no state, hence "Starting". The tooltip stops after two lines, with no
  // path, speed or tenant line.
  EXPECT_EQ(v.tooltip, "Tolvaran: not enrolled\nTolvaran \u00b7 Starting");
  EXPECT_FALSE(v.score.has_value());
  EXPECT_EQ(v.rows[0].text, "Score \u2014 waiting");
  EXPECT_FALSE(v.rows[0].enabled);
  // The experience row takes the short sentence, in which missing enrolment comes before any
  // verdict.
  EXPECT_EQ(v.rows[1].text, "Not enrolled");
  ASSERT_NE(row_of(v, RowKind::enrol), nullptr);
  EXPECT_EQ(row_of(v, RowKind::enrol)->text, "Enter link or code");
  // The option asked for a leave row, but there is nothing to leave before enrolment, so the
  // option alone is not enough.
  EXPECT_EQ(row_of(v, RowKind::leave), nullptr);
  // The panel alone offers the enrolment row too; neither option, no row.
  ViewOptions panel;
  panel.panel = true;
  EXPECT_NE(row_of(view(TraySnapshot{}, brand, panel), RowKind::enrol), nullptr);
  EXPECT_EQ(row_of(view(TraySnapshot{}, brand, {}), RowKind::enrol), nullptr);
  // Removed by the sink: the removal's own sentence.
  TraySnapshot removed;
  // The snapshot is still not enrolled; the removal replaces the "not enrolled" text and leaves
  // the second line alone.
  removed.removal = leave::Removal{};
  removed.removal->service = "Acme";
  EXPECT_EQ(view(removed, brand, {}).tooltip, "Tolvaran: " + removed.removal->note() + "\nTolvaran \u00b7 Starting");
  // Enrolled, the leave row is offered unless a leave runs.
  TraySnapshot leaving = healthy();
  // The null check is fatal because the next line dereferences the same lookup.
  ASSERT_NE(row_of(view(leaving, brand, o), RowKind::leave), nullptr);
  EXPECT_TRUE(row_of(view(leaving, brand, o), RowKind::leave)->enabled);
  // A running leave disables the row but keeps it in the menu.
  leaving.leaving = true;
  EXPECT_FALSE(row_of(view(leaving, brand, o), RowKind::leave)->enabled);
}

// The title asks in a fixed order, as the short sentence does: paused first, then a blocked
// router, then the state word. The later cases keep the healthy state, so it is their own field
// that replaces "OK".
TEST(TrayView, TheStateWordFirstMatchWins) {
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    std::string word;
  };
  const Case cases[] = {
      {"a router blocked while paused",
       [](TraySnapshot& s) {
         s.router_blocked = "refused";
         s.paused = true;
       },
       "Paused"},
      {"a router blocked", [](TraySnapshot& s) { s.router_blocked = "refused"; }, "Router blocked on this machine"},
      {"starting", [](TraySnapshot& s) { s.state.reset(); }, "Starting"},
      {"captive", [](TraySnapshot& s) { s.state = StateWord::captive; }, "Sign-in required"},
      {"line down", [](TraySnapshot& s) { s.state = StateWord::wan_down; }, "No internet"},
      {"no route", [](TraySnapshot& s) { s.state = StateWord::no_route; }, "No network"},
      {"router down", [](TraySnapshot& s) { s.state = StateWord::local_down; }, "Router unreachable"},
      {"tunnel down", [](TraySnapshot& s) { s.state = StateWord::tunnel_down; }, "VPN down \u00b7 router OK"},
      {"lookups failing", [](TraySnapshot& s) { s.lookups_failing_since = 5.0; }, "Name lookups failing"},
      {"internet blocked", [](TraySnapshot& s) { s.internet_blocked = "refused"; }, "Internet not measured"},
      {"part down", [](TraySnapshot& s) { s.part_unreachable_since = 5.0; }, "Part of internet down"},
      {"busy line", [](TraySnapshot& s) { s.pressure = score::PressureState::busy; }, "Line loaded"},
      {"congested line", [](TraySnapshot& s) { s.pressure = score::PressureState::congested; }, "Congested"},
  };
  for (const Case& c : cases) {
    TraySnapshot s = healthy();
    c.change(s);
    // Only the first tooltip line is compared, so these cases do not depend on the path or speed
    // lines.
    EXPECT_EQ(lines_of(view(s, brand, {}).tooltip)[0], "Tolvaran \u00b7 " + c.word) << c.name;
  }
  // A settled lookup finding gives its short text.
  TraySnapshot s = healthy();
  // With the start time alone the title says "Name lookups failing", as in the table; a finding
  // puts its own short text there. The short sentence, by contrast, keeps the general words in
  // both cases.
  s.lookups_failing_since = 5.0;
  s.lookups_cause = probe::dns_check::Finding{};
  EXPECT_EQ(lines_of(view(s, brand, {}).tooltip)[0], "Tolvaran \u00b7 " + s.lookups_cause->short_form());
}

// Three results are checked per case, because they can differ: the title's suffix, the update row
// and the flag that a newer version exists.
TEST(TrayView, UpdateSuffixAndRow) {
  struct Case {
    const char* name;
    // A case may change the options as well as the snapshot, since the row depends on both.
    std::function<void(TraySnapshot&, ViewOptions&)> change;
    std::string title;                  // the tooltip's first line
    // An empty value means that the row must be absent, not that it goes unchecked.
    std::optional<TrayRow> update;      // the update row
    bool available;
  };
  const std::string title = "Tolvaran \u00b7 OK";
  const Case cases[] = {
      {"a notice that is not newer", [](TraySnapshot& s, ViewOptions&) { s.update_notice = notice("0.1.81"); }, title,
       std::nullopt, false},
      {"a newer notice without a link",
       [](TraySnapshot& s, ViewOptions&) { s.update_notice = notice("0.2.0"); }, title + " \u00b7 update available",
       TrayRow{"Update available", false, RowKind::update}, true},
      {"a newer notice with a link",
       [](TraySnapshot& s, ViewOptions&) {
         // A leading v is accepted when versions are compared: v0.1.82 counts as newer than
         // 0.1.81.
         s.update_notice = notice("v0.1.82");
         // The link is what enables the row; the same kind of notice without one gives a disabled
         // row.
         s.update_notice->download_url = "https://sink.example.net/d";
       },
       title + " \u00b7 update available", TrayRow{"Update available", true, RowKind::update}, true},
      {"self-update, nothing newer",
       [](TraySnapshot&, ViewOptions& o) { o.updater = true; }, title,
       TrayRow{"Check for updates", true, RowKind::update}, false},
      {"self-update, a newer notice",
       [](TraySnapshot& s, ViewOptions& o) {
         // With self-update the row is enabled without a download link, and its words change from
         // a check to an update and restart.
         o.updater = true;
         s.update_notice = notice("1.0.0");
       },
       title + " \u00b7 update available", TrayRow{"Update and restart", true, RowKind::update}, true},
      {"self-update needs an https sink",
       [](TraySnapshot& s, ViewOptions& o) {
         // The updater option is on as before, but with a plain http sink it adds no row, not even
         // the check.
         o.updater = true;
         s.sink_url = "http://192.168.1.2:8080";
       },
       title, std::nullopt, false},
      {"not accepted comes after update required",
       [](TraySnapshot& s, ViewOptions&) {
         // The title has room for one suffix, and a refusal by the sink takes it from the
         // available update. The row and the flag still report the update.
         s.not_accepted = true;
         s.update_notice = notice("0.2.0");
       },
       title + " \u00b7 not accepted by the sink", TrayRow{"Update available", false, RowKind::update}, true},
      {"an unreachable sink",
       [](TraySnapshot& s, ViewOptions&) { s.sink_unreachable = "sink unreachable since 10:00"; },
       title + " \u00b7 sink unreachable since 10:00", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Both the snapshot and the options are fresh in every round, so a case cannot leak into the
    // next.
    TraySnapshot s = healthy();
    ViewOptions o;
    c.change(s, o);
    const TrayView v = view(s, brand, o);
    EXPECT_EQ(lines_of(v.tooltip)[0], c.title) << c.name;
    const TrayRow* row = row_of(v, RowKind::update);
    if (c.update) {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(*row, *c.update) << c.name;
    } else {
      EXPECT_EQ(row, nullptr) << c.name;
    }
    EXPECT_EQ(v.update_available, c.available) << c.name;
  }
}

// Several rows at once are switched on to fix their order relative to each other. The paused and
// blocked reading is chosen because it brings out the router access and resume rows.
TEST(TrayView, TheRowsBetweenTheStatusAndQuit) {
  TraySnapshot s = healthy();
  s.paused = true;
  s.router_blocked = "refused";
  // This address is what enables "Open dashboard"; in the first test, without one, the same row is
  // disabled.
  s.dashboard_url = "https://sink.example.net/d/1";
  s.updated = "Updated to 0.1.81 at 09:00";
  ViewOptions o;
  o.panel = true;
  o.allow_router_row = true;
  o.about_row = true;
  o.score_row = true;
  const TrayView v = view(s, brand, o);
  // The index is still 87, but a paused agent shows no score, neither in the view nor in its row.
  EXPECT_FALSE(v.score.has_value());  // paused
  EXPECT_EQ(v.rows[0], (TrayRow{"Score \u2014 paused", true, RowKind::score}));
  EXPECT_EQ(row_of(v, RowKind::updated), nullptr);  // the update line is the about row's
  // Counting back from the end leaves out the status rows above, whose number varies with the
  // reading.
  const std::vector<TrayRow> tail(v.rows.end() - 7, v.rows.end());
  EXPECT_EQ(tail, (std::vector<TrayRow>{{"Allow router access\u2026", true, RowKind::allow_router},
                                        {"Show details", true, RowKind::panel},
                                        {"Download a report", true, RowKind::download_report},
                                        {"Open dashboard", true, RowKind::open},
                                        {"Resume", true, RowKind::resume},
                                        {"Updated to 0.1.81 at 09:00", false, RowKind::about},
                                        {"Quit", true, RowKind::quit}}));
  // Without the about row the version goes into Quit.
  EXPECT_EQ(view(s, brand, {}).rows.back().text, "Quit (0.1.81, updated)");
  // With no update to report the about row falls back to the name and version. Quit stays last, so
  // the about row is the one before it.
  s.updated.reset();
  EXPECT_EQ(view(s, brand, o).rows.end()[-2].text, "Tolvaran 0.1.81");
}

// The narrow form drops parts until the line fits. Loss goes first, then the pressure word if the
// rest is still too long: "Round trip — ms · busy" has 22 characters and stays, while "Round trip
// 12.3 ms · busy" has 25 and loses its word. The wide form keeps them all.
TEST(TrayRoundTrip, FitsTheMenuBudgetUnlessWide) {
  struct Case {
    std::optional<double> rt;
    std::optional<double> loss;
    std::optional<std::string> pressure;  // the pressure word
    std::string narrow;
    std::string wide;
  };
  // The round trip keeps one decimal up to 100, so 99.94 reads 99.9 and 100.0 reads 100. Hop
  // figures drop theirs from 10 on. A missing loss is a dash in the wide form, while a loss of 0.0
  // is a real figure and reads 0.0%.
  const Case cases[] = {
      {12.3, 0.005, std::nullopt, "Round trip 12.3 ms", "Round trip 12.3 ms \u00b7 loss 0.5%"},
      {12.3, 0.005, "busy", "Round trip 12.3 ms", "Round trip 12.3 ms \u00b7 loss 0.5% \u00b7 busy"},
      {std::nullopt, std::nullopt, std::nullopt, "Round trip \u2014 ms",  // 24 characters in full
       "Round trip \u2014 ms \u00b7 loss \u2014"},
      {std::nullopt, 0.01, "busy", "Round trip \u2014 ms \u00b7 busy",
       "Round trip \u2014 ms \u00b7 loss 1.0% \u00b7 busy"},
      {100.0, 0.0, "congested", "Round trip 100 ms", "Round trip 100 ms \u00b7 loss 0.0% \u00b7 congested"},
      {99.94, std::nullopt, std::nullopt, "Round trip 99.9 ms", "Round trip 99.9 ms \u00b7 loss \u2014"},
  };
  for (const Case& c : cases) {
    TraySnapshot s = healthy();
    s.round_trip_ms = c.rt;
    s.loss = c.loss;
    s.pressure.reset();
    // The table names the pressure by its word, so the value is looked up through the same word
    // list the program uses.
    if (c.pressure) s.pressure = score::pressure_state_words.from_word(*c.pressure);
    EXPECT_EQ(round_trip_line(s, false), c.narrow);
    EXPECT_EQ(round_trip_line(s, true), c.wide);
  }
}

// Which rows appear and what they are called depends on the path, not just on which figures exist.
// Each case lists the complete set of hop rows, so an extra one fails as well.
TEST(TrayStatusLines, HopRowsByPath) {
  using Rows = std::vector<std::pair<RowKind, std::string>>;
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    Rows hops;
  };
  const Case cases[] = {
      {"router, ISP and beyond", [](TraySnapshot&) {},
       {{RowKind::hop_near, "Wi-Fi 3.1 ms"},
        {RowKind::hop_isp, "ISP 8.0 ms"},
        {RowKind::hop_internet, "Internet 20 ms"}}},
      {"no edge instrument, on a cable",
       [](TraySnapshot& s) {
         // Without an edge figure the last row covers everything after the router, and its label
         // changes from "Internet" to "Past router". A missing far figure keeps the row and shows
         // a dash.
         s.isp_ms.reset();
         s.wifi = false;
         s.far_ms.reset();
       },
       {{RowKind::hop_near, "Router 3.1 ms"}, {RowKind::hop_internet, "Past router \u2014 ms"}}},
      {"a hotspot over Wi-Fi",
       [](TraySnapshot& s) { s.tether = true; },
       {{RowKind::hop_near, "Wi-Fi 3.1 ms"}, {RowKind::hop_internet, "Past phone 20 ms"}}},
      {"a hotspot over a cable",
       [](TraySnapshot& s) {
         // The edge figure of healthy() is still set, but a hotspot gets no ISP row. Over a cable
         // the near row is named after the phone instead of Wi-Fi.
         s.tether = true;
         s.wifi = false;
       },
       {{RowKind::hop_near, "Phone 3.1 ms"}, {RowKind::hop_internet, "Past phone 20 ms"}}},
      {"partly through a VPN",
       [](TraySnapshot& s) {
         s.through_vpn = true;
         // One of three is on the VPN, so the label says partly; with three of three, as in the
         // next case, the word is dropped.
         s.vpn = VpnPath{"wg0", 1, 3};
       },
       {{RowKind::hop_near, "Wi-Fi 3.1 ms"}, {RowKind::hop_internet, "Partly via VPN 20 ms"}}},
      {"wholly through a VPN",
       [](TraySnapshot& s) {
         s.through_vpn = true;
         s.vpn = VpnPath{"wg0", 3, 3};
       },
       {{RowKind::hop_near, "Wi-Fi 3.1 ms"}, {RowKind::hop_internet, "Via VPN 20 ms"}}},
      {"a silent router, the round trip instead",
       [](TraySnapshot& s) {
         // The far figure of 20 is still there, but with the router silent the row shows the whole
         // round trip instead, as a hop figure: 31.2 becomes 31.
         s.near_ms.reset();
         s.isp_ms.reset();
       },
       {{RowKind::hop_near, "Wi-Fi \u00b7 router silent"}, {RowKind::hop_internet, "Round trip 31 ms"}}},
      {"a router not measured, on a cable",
       [](TraySnapshot& s) {
         s.near_ms.reset();
         s.isp_ms.reset();
         // With the round trip gone too, the row goes back to the far figure and to its usual
         // label.
         s.round_trip_ms.reset();
         s.wifi = false;
         s.router_unprobed = true;
       },
       {{RowKind::hop_near, "Router \u00b7 not measured"}, {RowKind::hop_internet, "Past router 20 ms"}}},
  };
  for (const Case& c : cases) {
    TraySnapshot s = healthy();
    c.change(s);
    Rows rows = status_lines(s, true);
    // The range below cuts one row from the front and two from the back, so fewer than three rows
    // would make it run backwards. Stopping here prevents that.
    ASSERT_GE(rows.size(), 3u) << c.name;
    EXPECT_EQ(rows.front().first, RowKind::experience) << c.name;
    EXPECT_EQ(rows[rows.size() - 2].first, RowKind::round_trip) << c.name;
    EXPECT_EQ(rows.back().first, RowKind::spark) << c.name;
    EXPECT_EQ(Rows(rows.begin() + 1, rows.end() - 2), c.hops) << c.name;
  }
  // The update line and a running check come before the hops.
  TraySnapshot s = healthy();
  // Both lines are set together to fix their order: the verdict, then the update, then the running
  // check.
  s.updated = "Updated to 0.1.81";
  s.checking = true;
  const Rows rows = status_lines(s, false);
  EXPECT_EQ(rows[1], (std::pair<RowKind, std::string>{RowKind::updated, "Updated to 0.1.81"}));
  EXPECT_EQ(rows[2], (std::pair<RowKind, std::string>{RowKind::checking, "Checking speed\u2026"}));
}

TEST(TrayTooltip, PathOwnTrafficAndSpeedLines) {
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    // For healthy() the count is 1 for tenant and device, 2 speed, 3 caption, 4 round trip, 5 path
    // and 6 the sentence. An own-traffic line slips in between sentence and path, so it is found
    // at 6 and the lines below keep their numbers.
    std::size_t line;  // counted from the tooltip's end
    std::string text;
  };
  // The expected words come from the function itself, so the case checks where the failure is
  // shown, not its wording. The fallback only keeps the string valid if there are no words.
  const std::string failed = figures::failure_words("down:timeout").value_or("?");
  const Case cases[] = {
      {"through a VPN",
       [](TraySnapshot& s) {
         // The edge figure is left set but no ISP hop is drawn: the path goes from the router
         // straight to the named tunnel.
         s.through_vpn = true;
         s.vpn = VpnPath{"wg0", 3, 3};
       },
       5, "You \u21923.1\u2192 Router \u219220\u2192 VPN wg0 \u00b7\u00b7\u00b7 Internet"},
      {"a hotspot", [](TraySnapshot& s) { s.tether = true; }, 5,
       "You \u21923.1\u2192 Phone hotspot \u219220\u2192 Internet"},
      {"no edge, a silent router, a leg of exactly 10 ms",
       [](TraySnapshot& s) {
         // The silent router stays in the path with a dash for its figure, and the ISP hop
         // disappears. A leg of exactly 10 ms already drops its decimal.
         s.isp_ms.reset();
         s.near_ms.reset();
         s.far_ms = 10.0;
       },
       5, "You \u2192\u2014\u2192 Router \u219210\u2192 Internet"},
      {"59 s old, no upload",
       [](TraySnapshot& s) {
         // The age is still under a minute here. The following cases sit on the other limits:
         // 3,599 seconds is 59 whole minutes, 3,600 is 1 hour, and two days and 5 seconds is cut
         // to 2 days. A time in the future counts as just now.
         s.speed.at = s.at - 59.0;
         s.speed.up_mbps.reset();
       },
       2, "Speed 250 \u2193 / \u2014 \u2191 Mbps \u00b7 just now"},
      {"3599 s old", [](TraySnapshot& s) { s.speed.at = s.at - 3599.0; }, 2,
       "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 59 min ago"},
      {"3600 s old", [](TraySnapshot& s) { s.speed.at = s.at - 3600.0; }, 2,
       "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 1 h ago"},
      {"two days old", [](TraySnapshot& s) { s.speed.at = s.at - 2 * 86400.0 - 5.0; }, 2,
       "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 2 d ago"},
      {"from the future", [](TraySnapshot& s) { s.speed.at = s.at + 500.0; }, 2,
       "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 just now"},
      {"unconfirmed, through a VPN",
       [](TraySnapshot& s) {
         // Notes are appended in a fixed order: the age, then unconfirmed, then the VPN.
         s.speed.counts = false;
         s.through_vpn = true;
       },
       2, "Speed 250 \u2193 / 21 \u2191 Mbps \u00b7 just now \u00b7 unconfirmed \u00b7 via VPN"},
      {"paused on a hotspot",
       [](TraySnapshot& s) {
         // The old figures are cleared here, so the line can explain why there are none. The
         // hotspot flag picks the wording; the next case, without it, is called metered.
         s.speed = {};
         s.checks_paused = true;
         s.tether = true;
       },
       2, "Speed checks paused on a phone hotspot"},
      {"paused, metered",
       [](TraySnapshot& s) {
         s.speed = {};
         s.checks_paused = true;
       },
       2, "Speed checks paused on a metered connection"},
      {"the last check failed",
       [](TraySnapshot& s) {
         // Only the time is cleared and 250.4 down remains, yet the line reports the failure: a
         // figure without its time is not shown.
         s.speed.at.reset();
         s.check_failure = "down:timeout";
       },
       2, "Speed \u2014 \u00b7 " + failed},
      {"no check yet", [](TraySnapshot& s) { s.speed.down_mbps.reset(); }, 2, "Speed \u2014 \u00b7 no check yet"},
      {"a check runs, no tenant",
       [](TraySnapshot& s) {
         // Without a tenant the last line goes away as a whole, although the device id is still
         // set. That makes the running check the last line, hence 1.
         s.checking = true;
         s.tenant.reset();
       },
       1, "Checking speed\u2026"},
      {"most of the line",
       [](TraySnapshot& s) {
         // 40.4 reads 40, and 3.25, exactly halfway, goes to the even digit and reads 3.2.
         s.own_traffic = OwnTraffic{};
         s.own_traffic->level = score::OwnLevel::most;
         s.own_traffic->down_busy = true;
         s.own_traffic->down_mbps = 40.4;
         s.own_traffic->up_busy = true;
         s.own_traffic->up_mbps = 3.25;
       },
       6, "This computer: 40 Mbps down, 3.2 Mbps up \u00b7 most of your line"},
      {"most of a hotspot, upload only",
       [](TraySnapshot& s) {
         s.tether = true;
         s.own_traffic = OwnTraffic{};
         s.own_traffic->level = score::OwnLevel::most;
         // The download has a figure but is not marked busy, so it is left out: the flags choose
         // the directions, not the figures.
         s.own_traffic->down_mbps = 40.4;
         s.own_traffic->up_busy = true;
         s.own_traffic->up_mbps = 12.0;
       },
       6, "This computer: 12 Mbps up \u00b7 most of the phone's connection"},
      {"busy", 
       [](TraySnapshot& s) {
         s.own_traffic = OwnTraffic{};
         s.own_traffic->level = score::OwnLevel::busy;
         s.own_traffic->down_busy = true;
         // The number of decimals is chosen before rounding: 9.96 is below 10, so it keeps one and
         // reads 10.0. The busy level also adds no words about the share of the line.
         s.own_traffic->down_mbps = 9.96;
       },
       6, "This computer: 10.0 Mbps down"},
  };
  for (const Case& c : cases) {
    TraySnapshot s = healthy();
    c.change(s);
    const std::vector<std::string> lines = lines_of(view(s, brand, {}).tooltip);
    ASSERT_GE(lines.size(), c.line) << c.name;
    // Counting from the end makes the index size minus line, which the check above keeps from
    // going below zero.
    EXPECT_EQ(lines[lines.size() - c.line], c.text) << c.name;
  }
  // A quiet computer adds no line.
  TraySnapshot s = healthy();
  // Comparing the number of lines with the unchanged reading shows that none was added, wherever
  // it might have been placed.
  s.own_traffic = OwnTraffic{};
  s.own_traffic->level = score::OwnLevel::quiet;
  EXPECT_EQ(lines_of(view(s, brand, {}).tooltip).size(), lines_of(view(healthy(), brand, {}).tooltip).size());
}

// Heights are scaled from zero to the highest value, not from the lowest: 10 out of 12 is 6.67 of
// eight steps and gets the seventh block. A flat series is drawn at the lowest block so that small
// wobbles do not look like spikes.
TEST(TraySparkline, BlocksAndCaption) {
  using Spark = std::vector<std::optional<double>>;
  const double nan = std::nan("");
  struct Case {
    Spark spark;
    std::string blocks;
  };
  // A missing value and one that is not a number both leave a space, so gaps keep their place in
  // the row. Values at or below zero take the lowest block.
  const Case cases[] = {
      {{10.0, 12.0}, "\u2587\u2588"},  // 2 > 0.1 × 12: not flat
      {{10.0, 10.0}, "\u2581\u2581"},
      {{11.0, 12.0}, "\u2581\u2581"},  // 1 ≤ 1.2: flat
      {{std::nullopt, 5.0, nan, 0.0}, " \u2588 \u2581"},
      {{-5.0, 10.0}, "\u2581\u2588"},
      {{0.0, 0.0}, "\u2581\u2581"},
      {{std::nullopt, std::nullopt}, "  "},
      {{}, ""},
      {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}, "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
  };
  for (const Case& c : cases) {
    TraySnapshot s;
    s.spark = c.spark;
    EXPECT_EQ(sparkline(s).blocks, c.blocks);
  }

  struct Caption {
    std::uint64_t drops;
    std::uint64_t outages;
    std::optional<double> at;
    std::string caption;
  };
  const double nine_oh_seven = 9 * 3600 + 7 * 60;
  // Outages win over drops: five drops and one outage are captioned as one outage. A count of one
  // is spelled out, and without a time the count is left out altogether.
  const Caption captions[] = {
      {1, 0, nine_oh_seven, "last hour \u00b7 one drop at 09:07"},
      {4, 0, nine_oh_seven, "last hour \u00b7 4 drops at 09:07"},
      {5, 1, nine_oh_seven, "last hour \u00b7 one outage at 09:07"},
      {0, 2, nine_oh_seven, "last hour \u00b7 2 outages at 09:07"},
      {3, 0, std::nullopt, "last hour"},
      {0, 0, nine_oh_seven, "last hour"},
  };
  for (const Caption& c : captions) {
    // The time zone offset keeps its default, so the event time reads directly as 09:07.
    TraySnapshot s;
    s.drops = c.drops;
    s.outages = c.outages;
    s.last_event_at = c.at;
    EXPECT_EQ(sparkline(s).caption, c.caption);
  }
}

TEST(TrayFigures, HopFiguresAndDeviceTails) {
  EXPECT_EQ(hop_ms(std::nullopt), "\u2014");
  EXPECT_EQ(hop_ms(9.94), "9.9");
  // The raw value decides the form, and 9.96 is below 10, so rounding yields 10.0 here but a true
  // 10.0 reads 10.
  EXPECT_EQ(hop_ms(9.96), "10.0");
  EXPECT_EQ(hop_ms(10.0), "10");
  // This is an exact half and goes to the even neighbour, 124.
  EXPECT_EQ(hop_ms(123.5), "124");
  EXPECT_EQ(device_tail("dev-abcdef123456"), "\u2026123456");
  // An id shorter than six characters is shown whole, and the ellipsis is added even though
  // nothing was cut.
  EXPECT_EQ(device_tail("abc"), "\u2026abc");
  EXPECT_EQ(device_tail("abcdef"), "\u2026abcdef");
  EXPECT_EQ(device_tail(""), "\u2026");
  // The tail counts characters, not bytes. Each é takes two bytes in UTF-8, so six of them stay
  // and the x goes; a cut at six bytes would keep three, and an odd one would split a character.
  EXPECT_EQ(device_tail("x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u2026\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace tolvaran::tray
