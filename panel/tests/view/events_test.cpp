// The journal's lines as the panel words them, and the Wi-Fi marks of a span.
#include "tolvaran/panel/view/events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvaran/core/platform/vpn.hpp"

namespace tolvaran::panel::view {
namespace {

// With the default start of 1000 and no end, a row that passes an end shows its duration as that
// end minus 1000. The severity is fixed to warn, which the loop below relies on.
store::Event event(std::string kind, std::string leg, std::string detail, std::int64_t ts = 1000,
                   std::optional<std::int64_t> ended = std::nullopt) {
  return store::Event{7, ts, ended, OpenEventKind(kind), Severity::warn, OpenEventLeg(leg), std::move(detail)};
}

// A line is built from a sentence chosen by kind and leg, then the duration, then the detail after
// a dot. Units are cut off, not rounded: 90 s reads 1 min, and 1000 to 8260 is 7260 s, so 2 h 1
// min. An open event, or one whose end is at or before its start, shows no duration.
TEST(EventSentence, KindLegDurationAndDetail) {
  // Taken from the string table, so that a new wording there does not break these rows.
  const std::string tunnel = vpn::strings().strings.event_tunnel_outage_sentence;
  // The row with this detail ends 1 s after its start, yet its line must show no duration beside a
  // text that calls the end unknown.
  const std::string guessed = "Wi-Fi dropped \u00B7 the agent stopped measuring while this was open, so when it ended is not known";
  struct Case {
    store::Event event;
    std::string text;
  };
  // Exceptions to the pattern: a tunnel outage leaves its detail out, while a tunnel disruption
  // keeps it. A band change with a detail uses it in place of the sentence. Leg words match by
  // case, so Local gets the general link sentence. An unknown kind shows its own word. For
  // agent-update the detail is taken apart instead, no duration is shown, and a detail that lacks
  // its version or reason passes through as written.
  const std::vector<Case> cases{
      {event("outage", "local", "no reply", 1000, 1180), "The router was unreachable 3 min \u00B7 no reply"},
      {event("outage", "local", "no reply"), "The router was unreachable \u00B7 no reply"},
      {event("outage", "local", ""), "The router was unreachable"},
      {event("outage", "wan", guessed, 1000, 1001), "The internet was unreachable \u00B7 " + guessed},
      {event("outage", "edge", "", 1000, 1000), "The ISP's edge was unreachable"},
      {event("outage", "internet", "", 1000, 900), "The internet was unreachable"},
      {event("outage", "tunnel", "not shown", 1000, 1090), tunnel + " \u00B7 1 min"},
      {event("outage", "tunnel", "not shown"), tunnel},
      {event("disruption", "tunnel", "quiet for a while"), "The VPN tunnel went quiet \u00B7 quiet for a while"},
      {event("disruption", "", "", 1000, 1045), "The link went quiet 45 s"},
      {event("disruption", "Local", ""), "The link went quiet"},
      {event("away", "", "asleep", 1000, 8260), "This machine was away 2 h 1 min \u00B7 asleep"},
      {event("band-change", "", "", 1000, 1030), "Moved to another band \u00B7 30 s"},
      {event("band-change", "", "Moved to 2.4 GHz (channel 6)", 1000, 1030),
       "Moved to 2.4 GHz (channel 6) \u00B7 30 s"},
      {event("rate-drop", "", ""), "Tx rate dropped"},
      {event("associate", "", ""), "Connected"},
      {event("disassociate", "", ""), "Disconnected"},
      {event("reassociate", "", ""), "Reassociated"},
      {event("reassociation", "", ""), "Reassociated"},
      {event("roam", "", ""), "Reassociated"},
      {event("channel-change", "", ""), "Changed channel"},
      {event("tether", "", ""), "tether"},
      {event("", "", ""), ""},
      {event("agent-update", "", "installed 1.2.3", 1000, 2000), "Updated to 1.2.3"},
      {event("agent-update", "", "refused 1.2.3"),
       "Update to 1.2.3 not installed: updates are turned off on this machine"},
      {event("agent-update", "", "failed 1.2.3: disk full"), "Update to 1.2.3 failed: disk full"},
      {event("agent-update", "", "failed 1.2.3"), "failed 1.2.3"},
      {event("agent-update", "", "refused"), "refused"},
      {event("agent-update", "", "installed "), "installed "},
      {event("agent-update", "", "checked the feed"), "checked the feed"},
      {event("agent-update", "", ""), "Agent update"},
  };
  for (const Case& c : cases) {
    const ViewEvent line = event_sentence(c.event);
    // The rows have no names, so the message gives kind, leg and detail to find the one that
    // failed.
    EXPECT_EQ(line.text, c.text) << c.event.kind.word() << " / " << c.event.leg.word() << " / " << c.event.detail;
    EXPECT_EQ(line.ts, c.event.ts);
    EXPECT_EQ(line.kind, c.event.kind);
    EXPECT_EQ(line.leg, c.event.leg);
    EXPECT_EQ(line.severity, "warn");
  }
}

TEST(EventLines, OneLineAnEventInTheListsOrder) {
  // The first event is open and the second lasts 260 - 200 = 60 s, so only the second line carries
  // a duration.
  auto lines = event_lines({event("roam", "", "", 300), event("outage", "local", "", 200, 260)});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (ViewEvent{300, EventKind::roam, Severity::warn, {}, "Reassociated"}));
  EXPECT_EQ(lines[1],
            (ViewEvent{200, EventKind::outage, Severity::warn, EventLeg::local, "The router was unreachable 1 min"}));
}

// The span runs from 100 up to but not including 200, so the roam at 200 and the one at 99 drop
// out while both lines at 100 stay. Lines of kinds that are no mark have an empty text here; one
// let through by mistake would show as an empty entry in the list. The order of the input is kept.
TEST(WifiMarks, TheWifiChangesOfAHalfOpenSpan) {
  const std::vector<ViewEvent> lines{
      {200, EventKind::roam, Severity::info, {}, "late"},        {150, EventKind::tether, Severity::info, {}, ""},
      {150, EventKind::channel_change, Severity::info, {}, "c"}, {120, EventKind::rate_drop, Severity::warn, {}, ""},
      {110, EventKind::band_change, Severity::warn, {}, "b"},    {105, EventKind::associate, Severity::info, {}, ""},
      {100, EventKind::disassociate, Severity::warn, {}, "d"},   {100, EventKind::roam, Severity::info, {}, "early"},
      {99, EventKind::roam, Severity::info, {}, "before"},
  };
  std::vector<std::string> texts;
  for (const ViewEvent& m : wifi_marks(lines, 100.0, 200.0)) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "b", "d", "early"}));
  EXPECT_TRUE(wifi_marks(lines, 300.0, 400.0).empty());
}

}  // namespace
}  // namespace tolvaran::panel::view
