/*
 * Checks how the daemon's heartbeats are turned into absences, and how those become event records.
 * Each test beats a watch with a wall and an awake reading from fake clocks; a long enough gap
 * comes back as a Return, explained by an earlier gasp when one fits in time. A gasp that explains
 * nothing is either withdrawn, to be collected once, or dropped. The last tests cover the rounding
 * of times and the wording of each kind.
 */
#include "tolvaran/core/record/away.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::away {
namespace {

using namespace std::chrono_literals;

// A quarter second is exact in a double, and so are the half-second steps added to it. That lets
// the tests compare times with ==.
constexpr double start_wall = 1700000000.25;

// A watch driven by fake clocks, one heartbeat at a time, as the daemon's tick drives it.
struct Loop {
  clock::ManualSource clocks{start_wall, 5000.0};
  AwayWatch watch;

  // Both clocks are read at the same instant, since the watch judges a gap by the two together.
  std::optional<Return> beat() { return watch.alive_at(clocks.wall(), clocks.awake()); }
  // Heartbeats every `step` for `span`; the first absence reported, if any.
  std::optional<Return> run(std::chrono::milliseconds span, std::chrono::milliseconds step = 500ms) {
    // The clock moves before each beat, so the last beat falls exactly on `span` when `step`
    // divides it. The loop ends at the first absence, leaving the clock at that beat.
    for (auto t = 0ms; t < span; t += step) {
      clocks.advance(step);
      if (auto r = beat()) return r;
    }
    return std::nullopt;
  }
};

TEST(AwayWatch, ARunningLoopReportsNothing) {
  Loop loop;
  // The first heartbeat has nothing before it to measure a gap from.
  EXPECT_FALSE(loop.beat());
  EXPECT_FALSE(loop.run(10min));
  EXPECT_EQ(loop.watch.last_alive(), loop.clocks.wall());
  // Minus infinity means no gap has been seen yet: any time counts as already settled.
  EXPECT_EQ(loop.watch.settled_at(), -std::numeric_limits<double>::infinity());
}

TEST(AwayWatch, AWallClockSetIsNotTimeAway) {
  for (double step : {3600.0, -3600.0}) {
    Loop loop;
    loop.beat();
    loop.clocks.advance(500ms);
    // Tried forwards and backwards. The wall clock alone moves by the hour while the awake clock
    // shows half a second, and that disagreement tells a clock set from an absence.
    loop.clocks.set_wall(loop.clocks.wall() + step);  // wall step 3600.5 s, awake step 0.5 s
    EXPECT_FALSE(loop.beat()) << step;
    // The watch adopts the new wall time even when it lies in the past. Otherwise the next beats
    // would be measured against the old time, and the following minute could not stay quiet.
    EXPECT_EQ(loop.watch.last_alive(), loop.clocks.wall()) << step;
    EXPECT_FALSE(loop.run(1min)) << step;
    EXPECT_EQ(loop.watch.settled_at(), -std::numeric_limits<double>::infinity()) << step;
  }
}

TEST(AwayWatch, ASleepAnnouncedIsExplainedByItsGasp) {
  Loop loop;
  loop.beat();
  loop.run(10s);
  loop.watch.gasp(GaspKind::sleep, loop.clocks.wall());
  const double gasp_at = loop.clocks.wall();
  // Heartbeats go on for 2 s after the announcement, as the machine does not go down at once.
  loop.run(2s);
  loop.clocks.sleep(1h);
  const auto r = loop.beat();
  ASSERT_TRUE(r);
  // The absence starts at the gasp, 2 s before the last heartbeat, and not at that heartbeat.
  EXPECT_EQ(*r, (Return{gasp_at, loop.clocks.wall(), GaspKind::sleep}));
  EXPECT_EQ(loop.watch.settled_at(), loop.clocks.wall() + 60.0);
  // The gasp is used up by the absence it explains, so it can neither explain another one nor be
  // withdrawn.
  EXPECT_FALSE(loop.watch.gasp_kind());
  EXPECT_FALSE(loop.watch.withdrawn());

  const EventRecord e = r->record();
  // Both ends are cut to whole seconds: the gasp came at 1700000010.25, and the return 2 s and an
  // hour later at 1700003612.25.
  EXPECT_EQ(e.ts, 1700000010);
  EXPECT_EQ(e.ended_ts, 1700003612);
  EXPECT_EQ(e.reason, "sleep");
  EXPECT_EQ(e.detail, "the machine was going to sleep");
  EXPECT_EQ(e.kind, "away");
  EXPECT_EQ(e.severity, "ok");
}

TEST(AwayWatch, GapsWithoutAGasp) {
  // A stall under 30 s reports nothing but still holds partial reach back for a minute.
  Loop loop;
  loop.beat();
  loop.clocks.advance(20s);
  EXPECT_FALSE(loop.beat());
  EXPECT_EQ(loop.watch.settled_at(), loop.clocks.wall() + 60.0);

  // Ten minutes away: unexplained, from the last heartbeat.
  const double last = loop.clocks.wall();
  loop.clocks.sleep(10min);
  const auto r = loop.beat();
  ASSERT_TRUE(r);
  // With no gasp the start is the last heartbeat, here at 1700000020.25 after the 20 s stall, and
  // the kind stays empty.
  EXPECT_EQ(*r, (Return{last, last + 600.0, std::nullopt}));
  const EventRecord e = r->record();
  EXPECT_EQ(e.reason, "unknown");
  EXPECT_EQ(e.detail, "the agent was not running");
  EXPECT_EQ(e.ts, 1700000020);
  EXPECT_EQ(e.ended_ts, 1700000620);
}

TEST(AwayWatch, AGaspWhoseDepartureNeverCameIsWithdrawn) {
  Loop loop;
  loop.beat();
  loop.watch.gasp(GaspKind::shutdown, loop.clocks.wall());
  const double gasp_at = loop.clocks.wall();
  // Ten beats of 4.5 s land exactly on 45 s, where the gasp is still held. The next beat at 46 s
  // is past the limit.
  EXPECT_FALSE(loop.run(45s, 4500ms));  // 45 s on: not yet
  EXPECT_TRUE(loop.watch.gasp_kind());
  EXPECT_FALSE(loop.run(1s, 1s));  // 46 s
  EXPECT_FALSE(loop.watch.gasp_kind());
  const auto w = loop.watch.take_withdrawn();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Withdrawn{GaspKind::shutdown, gasp_at}));
  // Taking a withdrawal clears it, so one broken announcement is reported once.
  EXPECT_FALSE(loop.watch.take_withdrawn());

  const EventRecord e = withdrawal_record(w->kind, w->at);
  EXPECT_EQ(e.ts, 1700000000);
  // A withdrawal is a moment: it starts and ends in the same second, unlike an absence, which
  // lasts at least one.
  EXPECT_EQ(e.ended_ts, 1700000000);
  EXPECT_EQ(e.reason, "shutdown");
  EXPECT_EQ(e.detail, "the machine announced a shutdown and did not shut down");
}

TEST(AwayWatch, AGaspTooOldForTheGapIsWithdrawnAndTheGapUnexplained) {
  Loop loop;
  loop.beat();
  loop.watch.gasp(GaspKind::sleep, loop.clocks.wall() - 120.0);  // 2 minutes before the last heartbeat
  const double last = loop.clocks.wall();
  loop.clocks.sleep(1h);
  const auto r = loop.beat();
  ASSERT_TRUE(r);
  // An announcement two minutes before the last heartbeat cannot belong to this gap, so the gap
  // starts at the heartbeat. The same beat withdraws the gasp under its own time, 120 s earlier.
  EXPECT_EQ(*r, (Return{last, last + 3600.0, std::nullopt}));
  EXPECT_EQ(loop.watch.take_withdrawn(), (Withdrawn{GaspKind::sleep, last - 120.0}));
}

TEST(AwayWatch, AGaspDatedAfterTheReturnIsDroppedQuietly) {
  Loop loop;
  loop.beat();
  // Two hours ahead, while the return comes after one, so the gasp still lies an hour in the
  // future then. It neither explains the gap nor counts as a broken announcement.
  loop.watch.gasp(GaspKind::agent_stop, loop.clocks.wall() + 7200.0);
  const double last = loop.clocks.wall();
  loop.clocks.sleep(1h);
  EXPECT_EQ(loop.beat(), (Return{last, last + 3600.0, std::nullopt}));
  EXPECT_FALSE(loop.watch.withdrawn());
  EXPECT_FALSE(loop.watch.gasp_kind());
}

TEST(AwayWatch, TheSeededWatchReportsTheTimeTheAgentWasGone) {
  // The previous run announced its stop 3 s before its last stored heartbeat.
  const double stored = start_wall - 900.0;
  Loop loop;
  // Replacing the watch leaves the clocks alone, so the first beat falls on start_wall. It already
  // reports an absence, which runs 903 s: the 900 since the stored heartbeat and the 3 before it
  // back to the gasp.
  loop.watch = AwayWatch::seeded(stored, std::pair{GaspKind::agent_stop, stored - 3.0});
  const auto r = loop.beat();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Return{stored - 3.0, start_wall, GaspKind::agent_stop}));
  EXPECT_EQ(r->record().detail, "the agent was being stopped");

  // Nothing stored: the first heartbeat only starts the watch.
  Loop fresh;
  fresh.watch = AwayWatch::seeded(std::nullopt, std::nullopt);
  EXPECT_FALSE(fresh.beat());
  EXPECT_EQ(fresh.watch.last_alive(), start_wall);
}

// Fractions are cut off and the end is at least one second after the start: 100.2 to 100.9 becomes
// 100 to 101. A time that is not a number becomes 0, and one too large stops at the highest 64-bit
// value, where the extra second must not overflow.
TEST(AwayRecords, TimesInWholeSeconds) {
  // Start and end in one second: the event still lasts a second.
  EXPECT_EQ((Return{100.2, 100.9, std::nullopt}).record().ended_ts, 101);
  EXPECT_EQ((Return{100.2, 100.9, std::nullopt}).record().ts, 100);
  EXPECT_EQ((Return{std::nan(""), 5.0, std::nullopt}).record().ts, 0);
  EXPECT_EQ((Return{1e300, 1e300, std::nullopt}).record().ended_ts, std::numeric_limits<std::int64_t>::max());

  // .9 is cut, not rounded up. The end is written as null because at the time of the gasp nobody
  // knows when the absence will end.
  const EventRecord gasp = gasp_record(GaspKind::shutdown, 1700000000.9);
  EXPECT_EQ(gasp.to_json(),
            R"({"type":"event","kind":"away","ts":1700000000,"ended_ts":null,"severity":"ok",)"
            R"("detail":"the machine was shutting down","reason":"shutdown"})");
}

TEST(AwayWords, EveryKindHasItsTexts) {
  struct Row {
    std::optional<GaspKind> kind;
    std::string_view reason, detail, withdrawal;
  };
  const Row rows[] = {
      {GaspKind::sleep, "sleep", "the machine was going to sleep", "the machine announced sleep and did not sleep"},
      {GaspKind::shutdown, "shutdown", "the machine was shutting down",
       "the machine announced a shutdown and did not shut down"},
      {GaspKind::agent_stop, "agent-stop", "the agent was being stopped", "the agent announced a stop and did not stop"},
      {std::nullopt, "unknown", "the agent was not running", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(reason(r.kind), r.reason);
    EXPECT_EQ(detail(r.kind), r.detail);
    EXPECT_EQ(gasp_kind_of(r.reason), r.kind);
    // The row without a kind has nothing to withdraw, and withdrawal_detail takes a kind, not an
    // optional. Its reason word still has to read back as no kind.
    if (r.kind) {
      EXPECT_EQ(withdrawal_detail(*r.kind), r.withdrawal);
    }
  }
  // The reason words are matched by exact case.
  EXPECT_FALSE(gasp_kind_of("Sleep"));
}

}  // namespace
}  // namespace tolvaran::away
