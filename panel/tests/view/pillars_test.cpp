// The three pillars: Response from the lag figure, Speed from the check's score, Reliability
// from the history's figures, each with the words that explain it or say why it is missing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_snapshot.hpp"
#include "tolvaran/model/figures.hpp"
#include "tolvaran/panel/view/summary_parts.hpp"
#include "tolvaran/panel/view/words.hpp"

namespace tolvaran::panel::view {
namespace {

using fixture::fresh;
using fixture::now;

// Checks what pillars_of derives from a snapshot, the history's figures and the current time. The
// helper puts only the figures into the SummaryInput and passes the snapshot beside it. response,
// speed and reliability then pick one pillar by its place, so they depend on the order that the
// first test pins through summarize. The rest are mostly tables: a case starts from fresh(), sets
// the fields in question and compares the value, the tip, the period or the reason for absence.
std::vector<Pillar> pillars(const LiveFile& live, std::optional<ReliabilityFigures> figures = std::nullopt) {
  SummaryInput in;
  in.reliability = figures;
  return pillars_of(in, live, now);
}

// at throws if the list is too short, so a missing pillar fails the test instead of reading past
// the end.
Pillar response(const LiveFile& live) { return pillars(live).at(0); }
Pillar speed(const LiveFile& live) { return pillars(live).at(1); }
Pillar reliability(const LiveFile& live, std::optional<ReliabilityFigures> figures) {
  return pillars(live, figures).at(2);
}

TEST(Pillars, ThreeInTheirOrderForEverySnapshotStaleOrNot) {
  LiveFile f = fresh();
  // The snapshot is an hour old, and the list must still keep its length and order, so the page
  // can rely on three places.
  f.t = now - 3600.0;
  SummaryInput in;
  in.live = f;
  const PanelView v = summarize(in, now);
  ASSERT_EQ(v.pillars.size(), 3u);
  EXPECT_EQ(v.pillars[0].name, "Response");
  EXPECT_EQ(v.pillars[1].name, "Speed");
  EXPECT_EQ(v.pillars[2].name, "Reliability");
}

TEST(Pillars, ResponseScoresTheLagFigure) {
  struct Case {
    double lag;
    std::int64_t value;
    std::string band;
  };
  // A lag of 10 ms still scores the full 100, and from 1500 ms the score stays at 0 however long
  // the lag. Between them, 35 ms gives 88 and is still ok, while 60 ms gives 78 and is already
  // warn.
  for (const Case& c : {Case{5.0, 100, "ok"}, Case{10.0, 100, "ok"}, Case{35.0, 88, "ok"}, Case{60.0, 78, "warn"},
                        Case{1500.0, 0, "bad"}, Case{4000.0, 0, "bad"}}) {
    LiveFile f = fresh();
    f.lag = c.lag;
    const Pillar p = response(f);
    EXPECT_EQ(p.value, c.value) << c.lag;
    EXPECT_EQ(word(p.band), c.band) << c.lag;
    // Only the lag is set here, without a scored lag or a window, so the tip is a single line with
    // one decimal and there is no period to name.
    EXPECT_EQ(p.tip, (std::vector<std::string>{fmt::format("Lag {:.1f} ms", c.lag)})) << c.lag;
    EXPECT_FALSE(p.period);
  }
}

TEST(Pillars, ResponseTipsAndPeriods) {
  ScoredFrom minute;
  // A window needn't be exactly 60 s to read as "last minute": 59.5 does, while the 61.2 of the
  // longer one reads as "last 61 s".
  minute.window_s = 59.5;
  minute.internet = fixture::stats(60, 20.0, 0.02);
  minute.internet.p75 = 24.0;
  minute.internet.jitter = 3.0;
  // The expected tips are built from lag_parts itself, so this test checks the wording and which
  // parts are listed, not the lag formula.
  const auto parts = score::lag_parts(minute.internet);
  // The loss part has to be above zero, because a tip without loss has no loss line and the first
  // case expects one.
  ASSERT_TRUE(parts && parts->loss_part_ms > 0.0);
  ScoredFrom longer = minute;
  longer.window_s = 61.2;
  longer.internet.loss = 0.0;
  const auto lossless = score::lag_parts(longer.internet);
  ASSERT_TRUE(lossless);
  // This window has a length but default figures, which stand for a minute in which nothing
  // answered.
  ScoredFrom silent;
  silent.window_s = 60.0;

  struct Case {
    std::string name;
    std::optional<double> scored_lag;
    std::optional<ScoredFrom> from;
    bool p75;
    std::optional<std::string> period;
    std::vector<std::string> tip;
  };
  // Where the window has figures, the tip's lag is the one worked out from them; the 40.0 in
  // scored_lag is the same for two windows whose lags differ. Without a window the scored lag
  // itself is shown, 42.26 as 42.3. The scored lag of 1500 reads as no reply, with or without a
  // window.
  const std::vector<Case> cases{
      {"the last minute", 40.0, minute, true, "last minute",
       {fmt::format("Lag {:.1f} ms \u00B7 last minute", parts->lag_ms),
        fmt::format("= {:.1f} ms round trip (p75)", parts->base_ms),
        fmt::format("+ {:.1f} ms for jitter 3.0 ms", parts->jitter_part_ms),
        fmt::format("+ {:.1f} ms for loss 2.0%", parts->loss_part_ms)}},
      {"another window, no loss line", 40.0, longer, true, "last 61 s",
       {fmt::format("Lag {:.1f} ms \u00B7 last 61 s", lossless->lag_ms),
        fmt::format("= {:.1f} ms round trip (p75)", lossless->base_ms),
        fmt::format("+ {:.1f} ms for jitter 3.0 ms", lossless->jitter_part_ms)}},
      {"a window without replies", 1500.0, silent, true, "last minute",
       {"No reply from the internet \u00B7 last minute"}},
      {"no reply, no window", 1500.0, std::nullopt, true, std::nullopt, {"No reply from the internet"}},
      {"a scored lag, no window", 42.26, std::nullopt, true, std::nullopt, {"Lag 42.3 ms"}},
      {"only the lag, no p75", std::nullopt, std::nullopt, false, std::nullopt, {"No reply from the internet"}},
  };
  for (const Case& c : cases) {
    LiveFile f = fresh();
    f.lag = 30.0;
    f.scored_lag = c.scored_lag;
    f.scored_from = c.from;
    // The p75 decides how a bare lag reads. With it, the lag is shown as a figure, as in the test
    // before; without it, the same kind of snapshot reads as no reply.
    if (!c.p75) f.internet.p75.reset();
    const Pillar p = response(f);
    EXPECT_EQ(p.period, c.period) << c.name;
    EXPECT_EQ(p.tip, c.tip) << c.name;
  }
}

TEST(Pillars, ResponseWithoutALagSaysWhy) {
  LiveFile f = fresh();
  Pillar p = response(f);
  EXPECT_EQ(p.absent, "nothing measured yet");
  EXPECT_EQ(p.band, Shade::none);
  EXPECT_TRUE(p.tip.empty());
  // A refused probe explains the gap better than "nothing measured yet" and takes its place. The
  // system's own error text isn't passed on; the reason has a fixed wording.
  f.tray.internet_blocked = "Operation not permitted";
  EXPECT_EQ(response(f).absent, "blocked on this machine");
}

TEST(Pillars, SpeedAbsentTextsAndPeriods) {
  // The result is dereferenced unchecked, so this must be a failure that failure_words has words
  // for.
  const std::string timed_out = *figures::failure_words("down:timeout");
  struct Case {
    std::string name;
    std::optional<double> score;
    std::int64_t samples;
    bool scored;
    std::optional<double> score_at;
    std::optional<double> failed_ago;
    std::optional<std::string> absent;
    std::optional<std::string> period;
  };
  // A failed check explains the gap up to and including three hours, 10800 s; after four it reads
  // "no check yet". With no samples, a last check four hours old is called too old, while one an
  // hour old is put down to a changed Wi-Fi band. A count of -2 names no checks at all, and a
  // count of 1 takes the singular.
  const std::vector<Case> cases{
      {"failed two hours ago", std::nullopt, 0, false, std::nullopt, 7200.0, timed_out, std::nullopt},
      {"failed three hours ago", std::nullopt, 0, false, std::nullopt, 10800.0, timed_out, std::nullopt},
      {"failed four hours ago", std::nullopt, 0, false, std::nullopt, 14400.0, "no check yet", std::nullopt},
      {"five scored checks", 91.0, 5, true, now - 600.0, std::nullopt, std::nullopt, "5 checks \u00B7 10 min ago"},
      {"scored, no time", 91.0, 1, true, std::nullopt, std::nullopt, std::nullopt, "1 check"},
      {"not counted yet", std::nullopt, 2, false, now - 60.0, std::nullopt, "no check yet",
       "2 checks \u00B7 not counted yet"},
      {"too old", std::nullopt, 0, false, now - 14400.0, std::nullopt, "no check yet",
       "last check 4 h ago \u00B7 too old to count"},
      {"band changed", std::nullopt, 0, false, now - 3600.0, std::nullopt, "no check yet",
       "not counted since the Wi-Fi band changed"},
      {"a negative count counts no check", 91.0, -2, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LiveFile f = fresh();
    f.content.score = c.score;
    f.content.samples = c.samples;
    f.content.scored = c.scored;
    f.content.score_at = c.score_at;
    if (c.failed_ago) {
      f.content.last_ts = static_cast<std::int64_t>(now - *c.failed_ago);
      f.content.last_failure = "down:timeout";
    }
    const Pillar p = speed(f);
    EXPECT_EQ(p.absent, c.absent) << c.name;
    EXPECT_EQ(p.period, c.period) << c.name;
    // Only the presence of a value is compared, as the cases are about the texts around it.
    EXPECT_EQ(p.value.has_value(), c.score.has_value()) << c.name;
  }
}

// events is kept equal to the sum of the two counts, so the figures agree with each other. Any
// outage, however many, sets the outage share to 0.01.
ReliabilityFigures watched(double watched_s, std::uint64_t disruptions = 0, std::uint64_t outages = 0) {
  ReliabilityFigures r;
  r.watched_s = watched_s;
  r.window_s = 86400.0;
  r.disruptions = disruptions;
  r.outages = outages;
  r.events = disruptions + outages;
  r.outage_share = outages > 0 ? 0.01 : 0.0;
  return r;
}

TEST(Pillars, ReliabilityFromTheHistory) {
  const std::string withheld = captive_words().captive.withheld;
  struct Case {
    std::string name;
    std::string state;
    bool router_blocked;
    std::optional<ReliabilityFigures> figures;
    std::optional<std::int64_t> value;
    std::optional<std::string> absent;
    std::optional<std::string> period;
  };
  // Withholding comes before scoring: a sign-in page or a refused router probe gives no value even
  // for a fully watched day. Forty minutes, 2400 s, are too short to score, so one disruption and
  // one outage read as "2 dropouts". Ten hours, 36000 s, are enough for a score, and the period
  // then says how much of the day it covers.
  const std::vector<Case> cases{
      {"a full day", "ok", false, watched(86400.0), 100, std::nullopt, std::nullopt},
      {"a sign-in page withholds a full day", "captive", false, watched(86400.0), std::nullopt, withheld,
       std::nullopt},
      {"the router probe refused", "ok", true, watched(86400.0), std::nullopt,
       "withheld: the router probe is refused", std::nullopt},
      {"forty minutes", "ok", false, watched(2400.0, 1, 1), std::nullopt, "2 dropouts \u00B7 40 min", std::nullopt},
      {"ten hours of the day", "ok", false, watched(36000.0, 1, 1), 99, std::nullopt, "watched 10 of 24 h"},
      {"no history", "ok", false, std::nullopt, std::nullopt, "no history yet", std::nullopt},
  };
  for (const Case& c : cases) {
    LiveFile f = fresh();
    f.state = OpenStateWord(c.state);
    if (c.router_blocked) f.tray.router_blocked = "Operation not permitted";
    const Pillar p = reliability(f, c.figures);
    EXPECT_EQ(p.value, c.value) << c.name;
    EXPECT_EQ(p.absent, c.absent) << c.name;
    EXPECT_EQ(p.period, c.period) << c.name;
  }
}

}  // namespace
}  // namespace tolvaran::panel::view
