// This computer's own traffic beside the path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;

// Checks own_of, which turns a snapshot's own_traffic record into the short figures and the tip of
// an OwnView. busy_down gives a record that is shown, with only the download marked busy, and the
// tests change just the fields they are about. own puts that record into a fresh snapshot, on a
// phone's connection if asked, and calls own_of with the fixture's time.
LiveOwnTraffic busy_down() {
  LiveOwnTraffic t;
  t.window_s = 12.0;
  t.down_mbps = 61.5;
  t.up_mbps = 1.24;
  t.down_busy = true;
  t.level = "busy";
  return t;
}

std::optional<OwnView> own(const LiveOwnTraffic& traffic, bool tether = false) {
  LiveFile f = fresh();
  f.own_traffic = traffic;
  // The route is dereferenced unchecked, so this relies on fresh() setting one.
  if (tether) f.route->network_kind = "tether";
  return own_of(f, now);
}

TEST(OwnTraffic, QuietOrMissingGivesNothing) {
  LiveOwnTraffic quiet = busy_down();
  quiet.level = "quiet";
  EXPECT_FALSE(own(quiet));
  quiet.level = "frantic";  // a level word of a newer agent is not shown
  EXPECT_FALSE(own(quiet));
  EXPECT_FALSE(own_of(fresh(), now));
}

TEST(OwnTraffic, BusyDirectionsAndTheTip) {
  const auto v = own(busy_down());
  ASSERT_TRUE(v);
  // The short figure is rounded to 62 while the tip keeps 61.5. The upload isn't marked busy, so
  // it has no short figure and appears only in the tip.
  EXPECT_EQ(v->down, "62 Mbps");
  EXPECT_FALSE(v->up);
  EXPECT_FALSE(v->most);
  EXPECT_FALSE(v->share);
  EXPECT_EQ(v->tip,
            "This computer, last 12 s: 61.5 Mbps down \u00B7 1.2 Mbps up\nNo recent speed check to compare with");
}

TEST(OwnTraffic, MostOfTheLineAndOfAPhone) {
  LiveOwnTraffic most = busy_down();
  most.level = "most";
  most.up_busy = true;
  const OwnTrafficWords::Words& words = own_traffic_words().own_traffic;
  EXPECT_EQ(own(most)->most, words.most);
  EXPECT_EQ(own(most, true)->most, "most of the phone's connection");
  EXPECT_EQ(own(most)->up, "1.2 Mbps");
}

TEST(OwnTraffic, SharesWrapTheRatesAndTheLargerIsKept) {
  struct Case {
    std::optional<double> down;
    std::optional<double> up;
    std::optional<double> share;
  };
  // The share is held between 0 and 1: 1.4 becomes 1.0 and -0.2 becomes 0.0. Of 0.3 and 0.5 the
  // larger stays, and with neither given the share is absent, not 0.
  for (const Case& c : {Case{0.62, std::nullopt, 0.62}, Case{1.4, std::nullopt, 1.0}, Case{0.3, 0.5, 0.5},
                        Case{-0.2, std::nullopt, 0.0}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
    LiveOwnTraffic t = busy_down();
    t.down_share = c.down;
    t.up_share = c.up;
    EXPECT_EQ(own(t)->share, c.share) << c.down.value_or(-1) << " " << c.up.value_or(-1);
  }
  LiveOwnTraffic t = busy_down();
  t.down_share = 0.62;
  EXPECT_TRUE(own(t)->tip.starts_with("This computer, last 12 s: 61.5 Mbps down (62%) \u00B7 1.2 Mbps up\n"));
}

TEST(OwnTraffic, TheLineOfTheNewestSpeedCheck) {
  LiveOwnTraffic t = busy_down();
  t.line_at = now - 600.0;
  t.line_down_mbps = 95.04;
  // t is captured by reference, so each call builds the view again from its current fields and
  // returns what follows the tip's first line break.
  auto line = [&] { return own(t)->tip.substr(own(t)->tip.find('\n') + 1); };
  EXPECT_EQ(line(), "Speed check 10 min ago: 95 Mbps down \u00B7 \u2014 Mbps up");
  t.line_up_mbps = 9.96;
  EXPECT_EQ(line(), "Speed check 10 min ago: 95 Mbps down \u00B7 10.0 Mbps up");
  // One missing rate shows as a dash, but with both gone the check's time alone doesn't count and
  // the line reads as if there had been no check.
  t.line_down_mbps.reset();
  t.line_up_mbps.reset();
  EXPECT_EQ(line(), "No recent speed check to compare with");
}

}  // namespace
}  // namespace tolvaran::panel::view
