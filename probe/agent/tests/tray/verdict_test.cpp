// The verdict of a reading and its two wordings, on the built-in rulebook.
#include "tolvaran/agent/tray/verdict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/tray_snapshots.hpp"

namespace tolvaran::tray::verdict {
namespace {

using tray::TraySnapshot;

// An enrolled reading below the blame floor with every leg measured; each case changes it.
TraySnapshot degraded() { return test_support::degraded_snapshot(1'700'000'000.0, 10.0); }

// The loss is a fraction, so 0.03 is worded as 3.0%. The same figure goes into three fields; the
// cases vary it together with its band.
score::LocalLoss loss_of(double loss, score::LossBand band) { return {loss, band, 10, loss, loss}; }

// The rules form a chain, so a case often sets two causes at once to pin which is asked first.
// Moving a rule can change a verdict without breaking the rule itself.
TEST(VerdictKind, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    VerdictKind expected;
  };
  const Case cases[] = {
      {"no route wins over a sign-in page",
       [](TraySnapshot& s) {
         // Both causes are present; with no route the sign-in page does not matter.
         s.state = StateWord::no_route;
         s.captive_since = 1.0;
       },
       VerdictKind::no_network},
      {"a sign-in page", [](TraySnapshot& s) { s.captive_since = 1.0; }, VerdictKind::captive},
      {"the captive state", [](TraySnapshot& s) { s.state = StateWord::captive; }, VerdictKind::captive},
      {"the line down", [](TraySnapshot& s) { s.state = StateWord::wan_down; }, VerdictKind::wan_outage},
      {"the tunnel down", [](TraySnapshot& s) { s.state = StateWord::tunnel_down; }, VerdictKind::tunnel_outage},
      {"the router down", [](TraySnapshot& s) { s.state = StateWord::local_down; }, VerdictKind::local_outage},
      {"failing lookups", [](TraySnapshot& s) { s.lookups_failing_since = 1.0; }, VerdictKind::lookups_failing},
      {"internet probes refused", [](TraySnapshot& s) { s.internet_blocked = "refused"; },
       VerdictKind::internet_blocked},
      {"part of the internet down", [](TraySnapshot& s) { s.part_unreachable_since = 1.0; },
       VerdictKind::part_unreachable},
      {"nothing scored yet", [](TraySnapshot& s) { s.index.reset(); }, VerdictKind::healthy},
      {"index at the floor, no local loss", [](TraySnapshot& s) { s.index = 80; }, VerdictKind::healthy},
      {"index at the floor, local loss ok",
       [](TraySnapshot& s) {
         // An index of exactly 80 already counts as healthy, and a loss in the ok band does not
         // change that.
         s.index = 80;
         s.local_loss = loss_of(0.001, score::LossBand::ok);
       },
       VerdictKind::healthy},
      {"index at the floor, local loss warn",
       [](TraySnapshot& s) {
         // Local loss can be the verdict even when the index is good enough for a healthy one;
         // from the warn band on it wins.
         s.index = 80;
         s.local_loss = loss_of(0.01, score::LossBand::warn);
       },
       VerdictKind::local_loss},
      {"no responsiveness: the earlier of two equal pillars",
       [](TraySnapshot& s) {
         // With responsiveness gone, reliability and speed tie at 40. The tie goes to reliability,
         // so the order in which the pillars are compared is part of the result.
         s.responsiveness.reset();
         s.reliability = 40.0;
         s.speed.score = 40.0;
         s.speed.counts = true;
       },
       VerdictKind::unreliable},
      {"responsive enough: counting speed is the weakest",
       [](TraySnapshot& s) {
         // Responsiveness at 85 does not hold the verdict, so the lower of the other two decides:
         // speed at 30 against reliability at 60.
         s.responsiveness = 85.0;
         s.reliability = 60.0;
         s.speed.score = 30.0;
         s.speed.counts = true;
       },
       VerdictKind::speed_low},
      {"speed that does not count never makes low speed",
       [](TraySnapshot& s) {
         // Speed has by far the lowest score here, but counts is not set, so reliability at 70 is
         // blamed.
         s.responsiveness.reset();
         s.reliability = 70.0;
         s.speed.score = 5.0;
       },
       VerdictKind::unreliable},
      {"no pillar at all",
       [](TraySnapshot& s) {
         // The near leg still dominates with its tail of 30, yet the verdict names no leg: without
         // a pillar the split between legs is not used.
         s.responsiveness.reset();
         s.reliability.reset();
       },
       VerdictKind::degraded},
      {"this computer uses most of the line for 60 s",
       [](TraySnapshot& s) {
         // The near leg dominates here as well, so this also shows that the computer's own traffic
         // is asked about before the legs are.
         s.own_traffic = tray::OwnTraffic{};
         s.own_traffic->level = score::OwnLevel::most;
         s.own_traffic->most_since = s.at - 60.0;
       },
       VerdictKind::busy},
      {"the near leg's loss explains the lag",
       [](TraySnapshot& s) {
         // Loss explains 60 of the 100 ms of lag, more than half, which makes the verdict local
         // loss instead of a slow near leg.
         s.local_loss = loss_of(0.03, score::LossBand::bad);
         s.lag = score::LagParts{100.0, 20.0, 10.0, 15.0, 0.03, 60.0};
       },
       VerdictKind::local_loss},
      {"the router silent", [](TraySnapshot& s) { s.near_ms.reset(); }, VerdictKind::degraded_unsplit},
      {"the router not measured",
       [](TraySnapshot& s) {
         // The near tail of 30 is still set, so it is the missing median that leads here. The flag
         // then separates a router that was not measured from one that stayed silent.
         s.near_ms.reset();
         s.router_unprobed = true;
       },
       VerdictKind::degraded_unprobed},
      {"the edge leg with a median but no tail", [](TraySnapshot& s) { s.isp_ms = 5.0; },
       VerdictKind::degraded_withheld},
      {"no far tail", [](TraySnapshot& s) { s.far_p95_ms.reset(); }, VerdictKind::degraded_withheld},
      {"two legs at 45 %",
       [](TraySnapshot& s) {
         // The tails add up to 100, so they read as shares: 45, 10 and 45 percent. Two legs are
         // level and neither is blamed.
         s.isp_ms = 5.0;
         s.near_p95_ms = 45.0;
         s.isp_p95_ms = 10.0;
         s.far_p95_ms = 45.0;
       },
       VerdictKind::degraded},
      {"the edge leg alone",
       [](TraySnapshot& s) {
         // The shares are 10, 50 and 40 percent; half of the total is enough for the edge leg to
         // be named, even with the far leg close behind.
         s.isp_ms = 5.0;
         s.near_p95_ms = 10.0;
         s.isp_p95_ms = 50.0;
         s.far_p95_ms = 40.0;
       },
       VerdictKind::isp},
      {"the far leg alone",
       [](TraySnapshot& s) {
         // The far leg holds 30 of 35 ms, about 86 percent. There is no edge median here, so its
         // missing tail does not withhold the verdict.
         s.near_p95_ms = 5.0;
         s.far_p95_ms = 30.0;
       },
       VerdictKind::beyond},
      {"no tail at all",
       [](TraySnapshot& s) {
         // The tails are present but sum to zero, so no share can be formed and the general
         // verdict stands.
         s.near_p95_ms = 0.0;
         s.far_p95_ms = 0.0;
       },
       VerdictKind::degraded},
  };
  for (const Case& c : cases) {
    TraySnapshot s = degraded();
    // This must come before the case's own change, or it would overwrite the near tails that some
    // cases set.
    s.near_p95_ms = 30.0;  // the near leg dominates unless a case says otherwise
    c.change(s);
    EXPECT_EQ(kind_of(s), c.expected) << c.name;
  }
}

// Sixty seconds is the inclusive limit: 59 is too short and 60 is enough.
TEST(VerdictKind, OwnTrafficCountsOnlyOnceSustained) {
  TraySnapshot s = degraded();
  s.own_traffic = tray::OwnTraffic{};
  s.own_traffic->level = score::OwnLevel::most;
  s.own_traffic->most_since = s.at - 59.0;
  EXPECT_EQ(kind_of(s), VerdictKind::degraded);  // 10 and 10: two legs at half each
  s.own_traffic->most_since = s.at - 60.0;
  EXPECT_EQ(kind_of(s), VerdictKind::busy);
  // The start time stays 60 seconds back, so the level alone turns the verdict: a merely busy
  // computer is not blamed however long it lasts.
  s.own_traffic->level = score::OwnLevel::busy;
  EXPECT_EQ(kind_of(s), VerdictKind::degraded);
}

// The lag total is 100 ms, so a loss part of 50 is exactly half and does not decide, while 51
// does.
TEST(VerdictKind, LossExplainsTheLagOnlyAboveHalf) {
  TraySnapshot s = degraded();
  s.local_loss = loss_of(0.5, score::LossBand::bad);
  s.lag = score::LagParts{100.0, 35.0, 10.0, 15.0, 0.5, 50.0};  // exactly half
  EXPECT_EQ(kind_of(s), VerdictKind::degraded);
  s.lag->loss_part_ms = 51.0;
  EXPECT_EQ(kind_of(s), VerdictKind::local_loss);
  // The band is still bad and the loss part still 51 ms, yet a loss that is not a number must not
  // be blamed or reach a sentence as a figure.
  s.local_loss->loss = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(kind_of(s), VerdictKind::degraded);
}

// Both wordings come from the same reading. The long form carries figures, times and the VPN
// suffix; the short form leaves out most of them, so each case checks the pair.
TEST(VerdictSentence, FillsAndSuffixesByKind) {
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    std::string long_form;
    std::string short_form;
  };
  const Case cases[] = {
      {"healthy through a VPN",
       [](TraySnapshot& s) {
         // The long form ends with the index and then the VPN suffix, in that order; the short
         // form drops both.
         s.index = 87;
         s.through_vpn = true;
       },
       "Your connection is fine \u00b7 87 \u00b7 via VPN", "Your connection is fine"},
      {"local loss through a VPN takes no suffix",
       [](TraySnapshot& s) {
         s.index = 87;
         s.through_vpn = true;
         s.local_loss = loss_of(0.03, score::LossBand::bad);
       },
       "Your Wi-Fi lost 3.0% of packets in the last 10 minutes", "Wi-Fi packet loss"},
      {"local loss on a cable",
       [](TraySnapshot& s) {
         s.index = 90;
         s.wifi = false;
         s.local_loss = loss_of(0.0123, score::LossBand::warn);
       },
       "Your home network lost 1.2% of packets in the last 10 minutes", "Network packet loss"},
      {"nothing scored yet through a VPN",
       [](TraySnapshot& s) {
         // The kind for a missing index is healthy, as the kind cases show, so the wording has to
         // look at the index again to say that it is still measuring.
         s.index.reset();
         s.through_vpn = true;
       },
       "Measuring your connection \u00b7 via VPN", "Measuring"},
      {"the line down since 13:05",
       [](TraySnapshot& s) {
         // This is 47,100 seconds into the day, which reads 13:05 with no offset. Unlike the VPN
         // suffix, the time is kept in the short form.
         s.state = StateWord::wan_down;
         s.outage_since = 13 * 3600 + 5 * 60;
         s.through_vpn = true;
       },
       "No internet since 13:05 \u00b7 via VPN", "No internet since 13:05"},
      {"the line down, start unknown", [](TraySnapshot& s) { s.state = StateWord::wan_down; }, "No internet", "No internet"},
      {"the tunnel down takes no suffix",
       [](TraySnapshot& s) {
         s.state = StateWord::tunnel_down;
         s.through_vpn = true;
       },
       "VPN down \u00b7 router OK", "VPN down \u00b7 router OK"},
      {"a sign-in page, start unknown", [](TraySnapshot& s) { s.state = StateWord::captive; },
       "Sign-in required: this network answers for the internet", "Sign-in required"},
      {"lookups failing since 00:30 in UTC+1",
       [](TraySnapshot& s) {
         // 23:30 UTC is 84,600 seconds; the offset makes it 88,200, and past midnight 1,800 are
         // left, which reads 00:30.
         s.lookups_failing_since = 23.5 * 3600;
         s.tz_offset_s = 3600;
       },
       "Name lookups failing since 00:30: most websites won't open", "Name lookups failing"},
      {"the far leg through a VPN is everything past the router",
       [](TraySnapshot& s) {
         // The far leg has 30 of 40 ms, three quarters of the tail, since the near tail keeps its
         // 10.
         s.far_p95_ms = 30.0;
         s.through_vpn = true;
       },
       "Everything past your router is slow \u00b7 via VPN", "Past router is slow"},
      {"the far leg on a hotspot",
       [](TraySnapshot& s) {
         s.far_p95_ms = 30.0;
         s.tether = true;
       },
       "The connection past your phone is slow", "Past your phone is slow"},
      {"the near leg on a cable",
       [](TraySnapshot& s) {
         s.near_p95_ms = 30.0;
         s.wifi = false;
       },
       "Your home network is the problem", "Your network is slow"},
      {"low speed without its figure",
       [](TraySnapshot& s) {
         // The kind is still low speed, but with no measured figure the long form falls back to
         // the general degraded sentence. The short form needs no figure and stays.
         s.responsiveness.reset();
         s.speed.score = 20.0;
         s.speed.counts = true;
       },
       "Your connection is degraded; no single hop accounts for it", "Low speed"},
      {"low speed with figure, usual and band",
       [](TraySnapshot& s) {
         s.responsiveness.reset();
         // Figures of 10 and above lose their decimals, so 12.34 reads 12 and 250.4 reads 250.
         s.speed = {12.34, 5.0, 1.0, 250.4, 20.0, 3, true};
         s.wifi_band = "5 GHz";
       },
       "Your speed is low on 5 GHz: 12 Mbps, usually 250", "Low speed"},
      {"low speed without the usual figure",
       [](TraySnapshot& s) {
         s.responsiveness.reset();
         // Below 10 one decimal is kept. 8.25 is exact in binary and halfway between two figures,
         // and it goes to the even digit, 8.2.
         s.speed = {8.25, std::nullopt, 1.0, std::nullopt, 20.0, 2, true};
       },
       "Your speed is low: 8.2 Mbps", "Low speed"},
  };
  for (const Case& c : cases) {
    TraySnapshot s = degraded();
    c.change(s);
    EXPECT_EQ(sentence(s), c.long_form) << c.name;
    EXPECT_EQ(short_sentence(s), c.short_form) << c.name;
  }
}

// The expected text is built from the finding itself, so this pins that its sentence is used and
// still gets the VPN suffix, not how it is worded. The short form ignores the finding.
TEST(VerdictSentence, AFindingSaysItsOwnSentence) {
  TraySnapshot s = degraded();
  s.lookups_failing_since = 100.0;
  s.lookups_cause = probe::dns_check::Finding{};
  s.lookups_cause->cause = probe::dns_check::Cause::refused;
  s.lookups_cause->whose = probe::dns_check::Whose::router;
  s.through_vpn = true;
  EXPECT_EQ(sentence(s), s.lookups_cause->sentence() + " \u00b7 via VPN");
  EXPECT_EQ(short_sentence(s), "Name lookups failing");
}

// These checks come before the verdict, and their order matters when several apply: paused beats a
// blocked router, and a removal beats plain non-enrolment.
TEST(VerdictShortSentence, PermissionEnrolmentAndPauseComeFirst) {
  struct Case {
    const char* name;
    std::function<void(TraySnapshot&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"a blocked router", [](TraySnapshot& s) { s.router_blocked = "refused"; },
       "Needs permission to see your router"},
      {"a blocked router while paused",
       [](TraySnapshot& s) {
         s.router_blocked = "refused";
         s.paused = true;
       },
       "Paused"},
      {"not enrolled", [](TraySnapshot& s) { s.enrolled = false; }, "Not enrolled"},
      {"removed",
       [](TraySnapshot& s) {
         // A removed device is also not enrolled, so the removal has to be asked about first.
         s.enrolled = false;
         s.removal = leave::Removal{};
       },
       "Removed from service"},
      {"no current reading", [](TraySnapshot& s) { s.has_reading = false; }, "No data yet"},
      {"no current reading while the router is down",
       [](TraySnapshot& s) {
         // Without a current reading the text is normally "No data yet", but an outage state is
         // still known and is named; on a hotspot the router is called the phone.
         s.has_reading = false;
         s.state = StateWord::local_down;
         s.tether = true;
       },
       "Phone unreachable"},
      {"no current reading without a network",
       [](TraySnapshot& s) {
         s.has_reading = false;
         s.state = StateWord::no_route;
       },
       "No network"},
  };
  for (const Case& c : cases) {
    TraySnapshot s = degraded();
    c.change(s);
    EXPECT_EQ(short_sentence(s), c.expected) << c.name;
  }
}

TEST(VerdictClock, HoursAndMinutesOfTheLocalDay) {
  struct Case {
    double t;
    std::int32_t offset;
    const char* expected;
  };
  // The sum of time and offset wraps into one day, also below zero: -1 gives 86,399 and so 23:59,
  // while -0.5 is cut to 0 first. The last row starts at the smallest second, where the negative
  // offset must clamp instead of overflowing.
  const Case cases[] = {
      {0.0, -3600, "23:00"},
      {0.0, 0, "00:00"},
      {86399.9, 0, "23:59"},  // truncated, not rounded
      {-1.0, 0, "23:59"},
      {-0.5, 0, "00:00"},
      {std::nan(""), 0, "00:00"},
      {5 * 3600 + 59 * 60, 3600, "06:59"},
      {1'700'000'000.0, 19800, "03:43"},  // 22:13:20 UTC at UTC+5:30
      {1e300, 0, "15:30"},                // saturated at the largest second
      {-1e300, std::numeric_limits<std::int32_t>::min(), "08:29"},
  };
  for (const Case& c : cases) EXPECT_EQ(hhmm(c.t, c.offset), c.expected) << c.t << " " << c.offset;
}

}  // namespace
}  // namespace tolvaran::tray::verdict
