// The rules of the desktop notices on explicit times: the panel's switches, the outage notice and
// its recovery, the quality alerts of the four slots and the blocked-probe notices.
#include "tolvaran/agent/daemon/notices/notices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/tray_snapshots.hpp"
#include "tolvaran/agent/daemon/notices/blocked_notices.hpp"
#include "tolvaran/agent/daemon/notices/outage_notices.hpp"
#include "tolvaran/agent/daemon/notices/quality_alerts.hpp"

namespace tolvaran::agent::notices {
namespace {

using daemon_meta::NoticeBlock;
using daemon_meta::NoticeSettings;
using daemon_meta::Told;

constexpr double t0 = 1'700'000'000.0;

// ---- the panel's switches ----

TEST(PanelSwitches, TakenOnlyWhenReadableOfTheirKindAndFresh) {
  // The time goes in as text so that a case can also pass something that is not a usable number.
  const auto file = [](std::string_view kind, std::string t) {
    return fmt::format(R"({{"kind":"{}","t":{},"outages":false,"wifi":true,"quality":false}})", kind, t);
  };
  const auto at = [](double t) { return fmt::format("{:.1f}", t); };
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  // The accepted window runs from 600 s in the past to 60 s ahead, both ends included. A file from
  // the future is refused as well, since the panel and the daemon should agree on the time to
  // within a minute.
  const Case cases[] = {
      {"fresh", file("notices", at(t0 - 10)), true},
      {"whole seconds", file("notices", "1699999990"), true},
      {"600 s old", file("notices", at(t0 - 600)), true},
      {"601 s old", file("notices", at(t0 - 601)), false},
      {"60 s ahead", file("notices", at(t0 + 60)), true},
      {"61 s ahead", file("notices", at(t0 + 61)), false},
      {"another kind", file("content-check", at(t0)), false},
      {"a time that is text", file("notices", "\"now\""), false},
      {"a time past any double", file("notices", "1e400"), false},
      {"a switch missing", fmt::format(R"({{"kind":"notices","t":{},"outages":true,"wifi":true}})", t0), false},
      {"not JSON", "notices", false},
      {"trailing text", file("notices", at(t0)) + "x", false},
  };
  for (const Case& c : cases) {
    const auto got = panel_switches(c.text, t0);
    EXPECT_EQ(got.has_value(), c.taken) << c.name;
    if (got) {
      // NoticeSettings lists its switches in the reverse of the order they have in the file.
      EXPECT_EQ(*got, (NoticeSettings{false, true, false})) << c.name;  // quality, wifi, outages
    }
  }
}

TEST(PanelSwitches, TheStoredFormListsOutagesWifiQuality) {
  EXPECT_EQ(live::NoticeSwitches::write(switches_of(NoticeSettings{true, false, true})),
            R"({"outages":true,"wifi":false,"quality":true})");
}

TEST(PanelSwitches, AFileWritesReadsAndWritesTheSameBytes) {
  // The keys stand in alphabetical order because that is how to_json() writes them; in another
  // order the text would read the same but not come back byte for byte. The half second shows that
  // the fraction of the time survives.
  const std::string text = R"({"kind":"notices","outages":true,"quality":true,"t":1700000000.5,"wifi":false})";
  auto read = PanelNotices::read(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->to_json(), text);
}

// ---- outages ----

const Outage far_outage{t0, "No internet", "The router answers but nothing past it does."};

// Steps an outage notice record every 0.5 s from `from` to `to` with `current` and gathers what it
// posts, with the time of each.
std::vector<std::pair<double, TitleBody>> run(OutageNotices& o, double from, double to,
                                              const std::optional<Outage>& current, bool on = true,
                                              bool paused = false) {
  // The record is taken by reference, so one call after another carries a single outage forward.
  // `to` is left out, and the next call can start there without stepping the same time twice.
  std::vector<std::pair<double, TitleBody>> out;
  for (double t = from; t < to; t += 0.5) {
    for (TitleBody& n : o.step(current, on, paused, t)) out.emplace_back(t, std::move(n));
  }
  return out;
}

TEST(OutageNotices, AThreeMinuteOutageIsToldAt120sAndItsEndWithItsLength) {
  OutageNotices o;
  auto posted = run(o, t0, t0 + 180, far_outage);
  ASSERT_EQ(posted.size(), 1u);
  // The outage began at t0, and the step at exactly 120 s already tells it.
  EXPECT_EQ(posted[0].first, t0 + 120);
  EXPECT_EQ(posted[0].second, (TitleBody{far_outage.title, far_outage.body}));
  // The first step without an outage posts the recovery, with no waiting time: 180 s since the
  // start give 3 min.
  posted = run(o, t0 + 180, t0 + 181, std::nullopt);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, t0 + 180);
  EXPECT_EQ(posted[0].second,
            (TitleBody{"No internet", "The router answers but nothing past it does. It was down for 3 min."}));
  // With nothing pending, later steps without an outage have no recovery left to tell.
  EXPECT_FALSE(o.pending);
}

TEST(OutageNotices, ASecondOutageWithinHalfAnHourIsNotToldNorItsEnd) {
  OutageNotices o;
  // Posts the first notice at 120 s; the half hour of spacing counts from there, not from the
  // start or the end of the outage.
  run(o, t0, t0 + 180, far_outage);
  run(o, t0 + 180, t0 + 200, std::nullopt);
  // Ten minutes after the first notice, an outage of five minutes.
  Outage second = far_outage;
  // Reaches its own 120 s at 840 s, just 720 s after the first notice, so the spacing holds it
  // back. What was never told leaves nothing pending, and its end stays silent too.
  second.since = t0 + 720;
  EXPECT_TRUE(run(o, t0 + 720, t0 + 1020, second).empty());
  EXPECT_TRUE(run(o, t0 + 1020, t0 + 1030, std::nullopt).empty());
  // Half an hour after the first notice the spacing allows one again.
  second.since = t0 + 1800;
  // This outage is 120 s old at 1920 s, the very moment the half hour since the notice at 120 s is
  // over, so both limits are checked at their edge.
  const auto posted = run(o, t0 + 1800, t0 + 1930, second);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, t0 + 1920);
}

TEST(OutageNotices, PausedOrSwitchedOffNothingIsToldAndSwitchingOffForgetsThePending) {
  OutageNotices paused;
  // Lasts well past the 120 s mark, so it is the pause that keeps the notice back.
  EXPECT_TRUE(run(paused, t0, t0 + 300, far_outage, true, true).empty());
  OutageNotices o;
  // The notice goes out at 120 s and leaves a recovery pending, which is what switching off has to
  // drop.
  run(o, t0, t0 + 150, far_outage);
  ASSERT_TRUE(o.pending);
  EXPECT_TRUE(run(o, t0 + 150, t0 + 151, far_outage, false).empty());
  EXPECT_FALSE(o.pending);
  EXPECT_TRUE(run(o, t0 + 151, t0 + 160, std::nullopt).empty()) << "no recovery for what was forgotten";
}

TEST(OutageNotices, TheRecoveryCountsWholeMinutesHalvesUpAtLeastOne) {
  // 89 s are 1.48 min and give 1, while 90 s are exactly 1.5 and go up to 2; 149 s are 2.48 and
  // stay at 2.
  const std::pair<double, const char*> cases[] = {{30.0, "1"}, {89.0, "1"}, {90.0, "2"}, {149.0, "2"}, {3600.0, "60"}};
  for (const auto& [seconds, minutes] : cases) {
    EXPECT_EQ(recovery_body("Down.", seconds), fmt::format("Down. It was down for {} min.", minutes)) << seconds;
  }
}

// ---- quality alerts ----

tray::TraySnapshot degraded() { return test_support::degraded_snapshot(t0, 30.0); }

TEST(AlertIndex, TheVerdictAndTheFlagsChooseTheForm) {
  // `change` is a std::function because some cases capture `far`, which a plain function pointer
  // cannot do.
  struct Case {
    const char* name;
    std::function<void(tray::TraySnapshot&)> change;
    std::optional<std::size_t> expected;
  };
  // Moves the lag from the near leg to the far one, which turns the cases that call it into a line
  // past the router.
  const auto far = [](tray::TraySnapshot& s) {
    s.near_p95_ms = 5.0;
    s.far_p95_ms = 30.0;
  };
  const Case cases[] = {
      {"slow Wi-Fi", [](tray::TraySnapshot&) {}, 0},
      {"slow wired network", [](tray::TraySnapshot& s) { s.wifi = false; }, 1},
      {"slow link to the phone", [](tray::TraySnapshot& s) { s.tether = true; }, 2},
      {"past the router on Wi-Fi", far, 3},
      {"past the router wired", [&](tray::TraySnapshot& s) { far(s), s.wifi = false; }, 4},
      {"past the phone", [&](tray::TraySnapshot& s) { far(s), s.tether = true; }, 5},
      {"through a VPN", [&](tray::TraySnapshot& s) { far(s), s.through_vpn = true; }, 6},
      {"low speed",
       [](tray::TraySnapshot& s) {
         // Speed gets the lowest of the three scores and is marked as counting, so the verdict
         // falls on it and no longer on the lag.
         s.responsiveness = 85.0;
         s.reliability = 60.0;
         s.speed.score = 30.0;
         s.speed.counts = true;
       },
       7},
      {"failing lookups", [](tray::TraySnapshot& s) { s.lookups_failing_since = 1.0; }, 8},
      {"part unreachable on Wi-Fi", [](tray::TraySnapshot& s) { s.part_unreachable_since = 1.0; }, 9},
      {"part unreachable wired",
       [](tray::TraySnapshot& s) {
         // Differs from the case above in the Wi-Fi flag alone, which picks form 10 over form 9.
         s.part_unreachable_since = 1.0;
         s.wifi = false;
       },
       10},
      {"local loss below the floor",
       [](tray::TraySnapshot& s) {
         s.local_loss = score::LocalLoss{0.03, score::LossBand::bad, 10, 0.03, 0.03};
         s.lag = score::LagParts{100.0, 20.0, 10.0, 15.0, 0.03, 60.0};
       },
       0},
      {"local loss at the floor",
       [](tray::TraySnapshot& s) {
         // An index of 80 gets no alert, although the local loss is in the warn band.
         s.index = 80;
         s.local_loss = score::LocalLoss{0.01, score::LossBand::warn, 10, 0.01, 0.01};
       },
       std::nullopt},
      {"the line down", [](tray::TraySnapshot& s) { s.state = StateWord::wan_down; }, std::nullopt},
      {"healthy", [](tray::TraySnapshot& s) { s.index = 95; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a new degraded snapshot, which unchanged gives form 0, so a change
    // cannot leak into the next case.
    tray::TraySnapshot s = degraded();
    c.change(s);
    EXPECT_EQ(alert_index(s), c.expected) << c.name;
  }
}

// A network with `watched` seconds of history, alert passes every 2 s.
struct Alerts {
  QualityAlerts q;
  // What the history question answers, in seconds. The default of two hours is above the hour an
  // alert needs; an empty value stands for a failed reading.
  std::optional<double> watched = 7200.0;
  // Counts how often the alerts put the history question, to show that they keep an answer and do
  // not ask without need.
  int asked = 0;
  // Kept from one run to the next: a field that a test sets stays set until the test puts it back.
  // Just the index is set anew by run().
  AlertReading reading{false, "net-a", 0, {}, false, std::nullopt};

  // Passes every 2 s from `from` up to `to` with the index of the moment; what was posted, timed.
  std::vector<std::pair<double, TitleBody>> run(double from, double to, std::optional<std::size_t> index) {
    reading.index = index;
    std::vector<std::pair<double, TitleBody>> out;
    for (double t = from; t < to; t += 2.0) {
      // The history is handed over as a callback, so the step decides whether to ask at all.
      for (TitleBody& n : q.step(reading, t, [&] {
             ++asked;
             return watched;
           })) {
        out.emplace_back(t, std::move(n));
      }
    }
    return out;
  }
};

TEST(QualityAlerts, SlowWifiHeld600sAlertsThenAReturnWithinTwoMinutesIsNoSecondAlert) {
  Alerts a;
  // Held since t0, the case is alerted at the pass at 600 s; the passes up to 700 s add nothing.
  auto posted = a.run(t0, t0 + 700, 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, t0 + 600);
  EXPECT_EQ(posted[0].second, (TitleBody{"Your Wi-Fi is slowing things down", "The line past your router is fine."}));
  // Gone for 118 s (the last pass that sees it gone is 118 s after it went), then back.
  EXPECT_TRUE(a.run(t0 + 700, t0 + 820, std::nullopt).empty());
  // Had the short break counted as an end, a recovery would have shown up by now.
  EXPECT_TRUE(a.run(t0 + 820, t0 + 1600, 0).empty());
  // Gone for 120 s: the recovery.
  posted = a.run(t0 + 1600, t0 + 1800, std::nullopt);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, t0 + 1720);
  EXPECT_EQ(posted[0].second, (TitleBody{"Your Wi-Fi is back to normal", "It is no longer slowing things down."}));
}

TEST(QualityAlerts, UnderAnHourOfWatchedHistoryNoAlertUntilAnHourIsWatched) {
  Alerts a;
  a.watched = 3000.0;  // 50 minutes
  EXPECT_TRUE(a.run(t0, t0 + 1200, 0).empty());
  // 1200 s of passes allow at most 21 questions, where one per pass would make 600.
  EXPECT_LE(a.asked, 1200 / 60 + 1) << "an answer is kept for 60 s";
  a.watched = 3600.0;
  const auto posted = a.run(t0 + 1200, t0 + 1300, 0);
  ASSERT_EQ(posted.size(), 1u);
  // The last answer of 50 minutes may still be in use for up to 60 s, and passes are 2 s apart, so
  // the alert can come as late as 1262 s though the hold was over long before.
  EXPECT_LE(posted[0].first, t0 + 1262);
  a.watched = std::nullopt;  // a failed reading closes the gate
  // A new record is needed here: the old one has alerted this slot already, and the four hours of
  // spacing would keep it silent whatever the reading says.
  QualityAlerts fresh;
  a.q = fresh;
  EXPECT_TRUE(a.run(t0 + 1400, t0 + 2200, 0).empty());
}

TEST(QualityAlerts, TheSameSlotOnTheSameNetworkIsAlertedAtMostOnceInFourHours) {
  Alerts a;
  // The last pass of this run is the one at 600 s, which posts the alert.
  ASSERT_EQ(a.run(t0, t0 + 602, 0).size(), 1u);
  ASSERT_EQ(a.run(t0 + 602, t0 + 800, std::nullopt).size(), 1u);  // recovered
  // Back three hours after the alert and held: the next alert waits for the four hours.
  const auto posted = a.run(t0 + 3 * 3600, t0 + 5 * 3600, 0);
  ASSERT_EQ(posted.size(), 1u);
  // Back at 10800 s, the case is held long enough by 11400 s, but the alert has to wait until 600
  // + 14400 = 15000 s. The four hours count from the alert, not from the recovery.
  EXPECT_EQ(posted[0].first, t0 + 600 + 4 * 3600);
}

TEST(QualityAlerts, LowSpeedWhileThisComputerUsesMostOfTheLineStaysIdle) {
  Alerts a;
  a.reading.own_most = true;
  EXPECT_TRUE(a.run(t0, t0 + 2000, 7).empty());
  // Form 7 belongs to this slot. It must stay as if the case had never begun, so no hold builds up
  // behind the own traffic, and the history is not asked for either.
  EXPECT_EQ(a.q.slots[1], AlertSlot{});
  EXPECT_EQ(a.asked, 0);
  // The lookup slot is not affected by the own traffic.
  a.reading.websites_body = "Your router's name server is not answering.";
  // The text for lookups comes from the reading. An alert inside these 400 s also shows that this
  // slot's hold is shorter than the 600 s of slow Wi-Fi.
  const auto posted = a.run(t0 + 2000, t0 + 2400, 8);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].second, (TitleBody{"Websites may not load", "Your router's name server is not answering."}));
}

TEST(QualityAlerts, ASuspensionAGapAnotherNetworkOrASwitchStartsTheHoldAgainWithoutARecovery) {
  struct Case {
    const char* name;
    // One pass that interrupts the case held since t0; gives its time.
    std::function<double(Alerts&)> interrupt;
  };
  const Case cases[] = {
      {"suspended",
       [](Alerts& a) {
         a.reading.suspended = true;
         // A range of 1 s holds exactly one pass.
         a.run(t0 + 400, t0 + 401, 0);
         a.reading.suspended = false;
         return t0 + 400;
       }},
      {"a pass 7 s late",
       [](Alerts& a) {
         // The last regular pass was at 398 s, so this one comes 7 s after it.
         a.run(t0 + 405, t0 + 406, 0);
         return t0 + 405;
       }},
      {"another network",
       [](Alerts& a) {
         a.reading.network = "net-b";
         a.run(t0 + 400, t0 + 401, 0);
         return t0 + 400;
       }},
      {"switched off",
       [](Alerts& a) {
         a.reading.switches.wifi = false;
         a.run(t0 + 400, t0 + 401, 0);
         a.reading.switches.wifi = true;
         return t0 + 400;
       }},
  };
  for (const Case& c : cases) {
    Alerts a;
    EXPECT_TRUE(a.run(t0, t0 + 400, 0).empty());
    const double last = c.interrupt(a);
    // Starts one step after the interruption, so no second gap adds to it. Had the old hold gone
    // on, the alert would come at t0 + 600, about 200 s into this run.
    const auto posted = a.run(last + 2, last + 700, 0);
    // A single post also means that no recovery was told.
    ASSERT_EQ(posted.size(), 1u) << c.name;
    // The new hold may start at the interrupting pass or at the one after it; 598 leaves one pass
    // of room below the 600 s.
    EXPECT_GE(posted[0].first, last + 598) << c.name;
  }
}

// ---- blocked probes ----

struct Blocked {
  BlockedNotices b;
  // The records belong to the caller: step() reads and changes this list in place, while `b` keeps
  // the timing of the current block.
  std::vector<Told> told;
  int changes = 0;

  std::vector<std::pair<double, TitleBody>> run(double from, double to, bool internet_blocked, bool answering,
                                                const std::string& network = "net-a") {
    std::vector<std::pair<double, TitleBody>> out;
    for (double t = from; t < to; t += 2.0) {
      // The router's reading comes first and never blocks here, so what is posted comes from the
      // internet reading.
      auto outcome = b.step(told, {BlockReading{false, true}, BlockReading{internet_blocked, answering}}, network, t);
      changes += outcome.changed ? 1 : 0;
      for (TitleBody& n : outcome.notices) out.emplace_back(t, std::move(n));
    }
    return out;
  }
};

TEST(BlockedNotices, InternetRefusedFifteenMinutesIsToldOnceThenOnlyAfterABreakAndADay) {
  Blocked b;
  auto posted = b.run(t0, t0 + 3600, true, false);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, t0 + 900);
  EXPECT_EQ(posted[0].second.title, "Can't measure your internet");
  ASSERT_EQ(b.told.size(), 1u);
  EXPECT_EQ(b.told[0], (Told{NoticeBlock::internet, "net-a", t0 + 900, true}));
  // One change over 1800 passes: the outcome reports a change when the list was altered, not on
  // each pass while the block stands.
  EXPECT_EQ(b.changes, 1);
  // Unblocked without replies: still standing. With replies: broken.
  b.run(t0 + 3600, t0 + 3610, false, false);
  EXPECT_TRUE(b.told[0].standing);
  b.run(t0 + 3610, t0 + 3620, false, true);
  // Replies are what end a block. A record that is still standing would hold back the next notice.
  EXPECT_FALSE(b.told[0].standing);
  // Blocked again for hours, within the day: nothing.
  EXPECT_TRUE(b.run(t0 + 3620, t0 + 86400, true, false).empty());
  // A day after the notice, and the block broken since: told again.
  b.run(t0 + 86400, t0 + 86410, false, true);
  posted = b.run(t0 + 86410, t0 + 86410 + 1000, true, false);
  ASSERT_EQ(posted.size(), 1u);
  // Two limits apply: a day after the notice at 900 s is over at 87300 s, the fifteen minutes at
  // 87310 s. The later one decides.
  EXPECT_EQ(posted[0].first, t0 + 86410 + 900);
  EXPECT_TRUE(b.told[0].standing);
  // Another network has its own record.
  EXPECT_EQ(b.run(t0 + 90000, t0 + 91000, true, false, "net-b").size(), 1u);
}

TEST(BlockedNotices, ABreakInThePassesStartsTheFifteenMinutesAgain) {
  Blocked b;
  b.run(t0, t0 + 800, true, false);
  // The last pass was at 798 s, so this one comes after 10 s. The count starts again at 808 s; had
  // it gone on, the notice would fall due at 900 s, inside this run.
  EXPECT_TRUE(b.run(t0 + 808, t0 + 1600, true, false).empty());
  // 808 + 900 = 1708 s lies within this run.
  EXPECT_EQ(b.run(t0 + 1600, t0 + 1720, true, false).size(), 1u);
}

TEST(BlockedNotices, TheRouterIsToldBeforeTheInternetWithItsOwnWords) {
  BlockedNotices b;
  std::vector<Told> told;
  std::vector<TitleBody> posted;
  // The end is included, so the loop reaches the pass at 900 s in which both notices fall due
  // together and their order can be seen.
  for (double t = t0; t <= t0 + 900; t += 2.0) {
    auto outcome = b.step(told, {BlockReading{true, false}, BlockReading{true, false}}, "net-a", t);
    posted.insert(posted.end(), outcome.notices.begin(), outcome.notices.end());
  }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], blocked_notice(NoticeBlock::router));
  EXPECT_EQ(posted[0].title, "Can't see your router");
  EXPECT_EQ(posted[1].title, "Can't measure your internet");
}

TEST(BlockedNotices, AtMost64RecordsAreKeptTheNewest) {
  BlockedNotices b;
  std::vector<Told> told;
  // Fills the list to its limit with times from t0 to t0 + 63, oldest first.
  for (int i = 0; i < 64; ++i) told.push_back(Told{NoticeBlock::internet, fmt::format("old-{}", i), t0 + i, false});
  // Blocked from 1000 s, the new network is told in the last pass, at 1900 s. Its record is the
  // 65th, and the oldest, old-0, has to make room.
  for (double t = t0 + 1000; t <= t0 + 1900; t += 2.0) {
    b.step(told, {BlockReading{false, true}, BlockReading{true, false}}, "new", t);
  }
  ASSERT_EQ(told.size(), 64u);
  EXPECT_EQ(told.front().network, "old-1");
  EXPECT_EQ(told.back().network, "new");
}

}  // namespace
}  // namespace tolvaran::agent::notices
