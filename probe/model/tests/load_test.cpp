/*
 * Builds small sample lists by hand and checks the exact figures that load::split,
 * load::bufferbloat and score::drain_after_load compute from them. Helpers make the samples and
 * join them into timelines: idle replies, a stretch under load, then what follows. The drain is
 * tested twice, first for one list alone and then for the choice among several lists. Expected
 * values are compared with plain equality, so a change in rounding or in a threshold fails here.
 */
#include "tolvaran/model/load.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvaran/model/score.hpp"

namespace {

namespace load = tolvaran::load;
using load::Drain;
using tolvaran::Sample;
using tolvaran::Stats;
using tolvaran::score::drain_after_load;

// Typed as an optional so that it can stand where a reply time is expected.
constexpr std::optional<double> lost = std::nullopt;

Sample idle(double at, std::optional<double> rtt) { return Sample{rtt, at, false}; }
Sample busy(double at, std::optional<double> rtt) { return Sample{rtt, at, true}; }

// n samples of `rtt` one second apart from `from`.
std::vector<Sample> run(int n, double from, double rtt, bool loaded) {
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) out.push_back(Sample{rtt, from + i, loaded});
  return out;
}

// Takes `a` by value and appends to that copy, so one prepared load can begin many cases.
std::vector<Sample> join(std::vector<Sample> a, const std::vector<Sample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These three build the possible readings of a drain: back to normal after `ms`, still high over a
// span of `ms`, or over too soon to measure. The second field, the source list, stays empty; a
// default Drain means no reading at all.
Drain settled(double ms) { return Drain{ms, std::nullopt, false, true}; }
Drain open(double ms) { return Drain{ms, std::nullopt, false, false}; }
Drain unresolved() { return Drain{std::nullopt, std::nullopt, true, std::nullopt}; }

TEST(LoadSplit, SeparatesEachListAndMergesEachSide) {
  const std::vector<std::vector<Sample>> lists{
      {idle(0, 10.0), busy(1, 40.0), idle(2, 12.0)},
      {busy(0, 50.0)},
      {},
  };
  const load::Split s = load::split(lists);
  // An empty list keeps its place, so the index of a pair is the index of its input list.
  ASSERT_EQ(s.pairs.size(), 3u);
  EXPECT_EQ(s.pairs[0].first, (std::vector<Sample>{idle(0, 10.0), idle(2, 12.0)}));
  EXPECT_EQ(s.pairs[0].second, (std::vector<Sample>{busy(1, 40.0)}));
  EXPECT_TRUE(s.pairs[1].first.empty());
  EXPECT_TRUE(s.pairs[2].first.empty() && s.pairs[2].second.empty());
  EXPECT_EQ(s.idle.count, 2u);
  EXPECT_EQ(s.idle.p50, 11.0);  // one list only: a true median
  EXPECT_EQ(s.loaded.count, 2u);
  EXPECT_EQ(s.loaded.p50, 40.0);  // two lists: weighted, never a mean of two

  const load::Split quiet = load::split(std::vector<std::vector<Sample>>{{idle(0, 10.0)}});
  // With nothing under load the loaded side equals a default Stats: a count of 0 and no figures.
  EXPECT_EQ(quiet.loaded, Stats{});
}

TEST(Bufferbloat, RatioNeedsTenSamplesEachSideAndAtLeastNinetyFivePercent) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::optional<double> lag_idle, lag_loaded, ratio;
  };
  // Inside a run the replies are equal, so the lag comes out as the reply time itself. The ratio
  // is loaded lag over idle lag: 50 / 20 = 2.5, and 40 / 30 is rounded to 1.33. A ratio of 19.4 /
  // 20 = 0.97 is raised to 1.0, while 18 / 20 = 0.9 is under the 0.95 limit and gives none.
  const Case cases[] = {
      {"loaded 2.5 times idle", join(run(10, 0, 20.0, false), run(10, 10, 50.0, true)), 20.0, 50.0, 2.5},
      {"9 loaded samples give a lag but no ratio", join(run(10, 0, 20.0, false), run(9, 10, 50.0, true)), 20.0, 50.0,
       std::nullopt},
      {"0.97 is written as 1.0", join(run(10, 0, 20.0, false), run(10, 10, 19.4, true)), 20.0, 19.4, 1.0},
      {"0.9 gives none", join(run(10, 0, 20.0, false), run(10, 10, 18.0, true)), 20.0, 18.0, std::nullopt},
      {"no loaded reply: no loaded p75, so no loaded lag",
       join(run(10, 0, 20.0, false), std::vector<Sample>(10, busy(10, lost))), 20.0, std::nullopt, std::nullopt},
      {"ratio rounded to 2 decimals", join(run(10, 0, 30.0, false), run(10, 10, 40.0, true)), 30.0, 40.0, 1.33},
  };
  for (const Case& c : cases) {
    const load::Bufferbloat b = load::bufferbloat(std::vector<std::vector<Sample>>{c.samples});
    EXPECT_EQ(b.lag_idle, c.lag_idle) << c.name;
    EXPECT_EQ(b.lag_loaded, c.lag_loaded) << c.name;
    EXPECT_EQ(b.ratio, c.ratio) << c.name;
  }
  // The first case again, for the medians, p95 and counts that the table leaves out.
  const load::Bufferbloat b = load::bufferbloat(std::vector<std::vector<Sample>>{cases[0].samples});
  EXPECT_EQ(b.loaded_p50, 50.0);
  EXPECT_EQ(b.loaded_p95, 50.0);
  EXPECT_EQ(b.idle_p50, 20.0);
  EXPECT_EQ(b.loaded_count, 10u);
  EXPECT_EQ(b.idle_count, 10u);
}

TEST(DrainAfterLoad, ReadsHowLongLatencyStayedHigh) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::optional<double> idle_p50;
    Drain want;
  };
  // The last loaded sample, at 100.0, is the zero point for settled times: a reply back to normal
  // at 101.5 gives 1500 ms. Open spans start at the first sample after the load instead.
  const std::vector<Sample> load{idle(90.0, 20.0), busy(99.5, 70.0), busy(100.0, 80.0)};
  // With an idle median of 20, a reply of 25.0 counts as back and 30.0 does not. The times in the
  // rounding case are exact in binary, so the drain is exactly 62.5 ms and must come out as 63.
  const Case cases[] = {
      {"settled after 1500 ms", join(load, {idle(100.5, 60.0), idle(101.0, 40.0), idle(101.5, 24.0)}), 20.0,
       settled(1500)},
      {"first reply already back: unresolved", join(load, {idle(100.5, 24.0), idle(101.0, 60.0)}), 20.0, unresolved()},
      {"still draining: open, first sample to last reply", join(load, {idle(100.5, 60.0), idle(101.0, 40.0), idle(101.5, 30.0)}),
       20.0, open(1000)},
      {"open span counts from a lost first sample", join(load, {idle(100.25, lost), idle(101.0, 40.0), idle(101.5, 30.0)}),
       20.0, open(1250)},
      {"exactly the threshold is back to normal", join(load, {idle(100.5, 60.0), idle(101.0, 25.0)}), 20.0,
       settled(1000)},
      {"settled time rounds up to whole ms", join(load, {idle(100.03125, 60.0), idle(100.0625, 20.0)}), 20.0,
       settled(63)},
      {"back only 31 s after the load", join(load, {idle(101.0, 60.0), idle(131.0, 20.0)}), 20.0, Drain{}},
      {"the last sample is loaded", load, 20.0, Drain{}},
      {"nothing replied after the load", join(load, {idle(100.5, lost), idle(101.0, lost)}), 20.0, Drain{}},
      {"one high reply only: no span", join(load, {idle(100.5, 60.0)}), 20.0, Drain{}},
      {"no idle median", join(load, {idle(100.5, 60.0), idle(101.0, 20.0)}), std::nullopt, Drain{}},
      {"idle median of 0", join(load, {idle(100.5, 60.0), idle(101.0, 20.0)}), 0.0, Drain{}},
      {"never loaded", {idle(1, 20.0), idle(2, 20.0)}, 20.0, Drain{}},
      {"empty", {}, 20.0, Drain{}},
  };
  for (const Case& c : cases) EXPECT_EQ(drain_after_load(c.samples, c.idle_p50), c.want) << c.name;
}

// A list with 20 ms idle before the load, the load ending at 100 s, then `after`.
std::vector<Sample> draining(std::vector<Sample> after) {
  // The samples in `after` are idle too and count towards the list's own idle median. Two replies
  // of 60 beside the two of 20 make it 40, and 60 is still high against that.
  return join({idle(90.0, 20.0), idle(91.0, 20.0), busy(100.0, 80.0)}, after);
}

TEST(Bufferbloat, ChoosesTheDrainThatShowsItBest) {
  struct Case {
    const char* name;
    std::vector<std::vector<Sample>> lists;
    Drain want;
  };
  const auto settled_1250 = draining({idle(100.5, 60.0), idle(101.25, 20.0)});
  const auto settled_750 = draining({idle(100.5, 60.0), idle(100.75, 20.0)});
  const auto open_500 = draining({idle(100.5, 60.0), idle(101.0, 60.0)});
  const auto open_1000 = draining({idle(100.5, 60.0), idle(101.5, 60.0)});
  const auto quick = draining({idle(100.5, 20.0)});
  // Adds the index of the list the reading came from, which bufferbloat reports with the drain it
  // chose.
  auto from = [](Drain d, std::size_t source) {
    d.source = source;
    return d;
  };
  // The kind of reading decides first: unresolved, then settled, then open. Within a kind the
  // shortest settled time or the longest open span wins, and a tie goes to the earlier list.
  // Winners mostly stand second, so that picking the first list would fail.
  const Case cases[] = {
      {"unresolved before settled", {settled_750, quick}, from(unresolved(), 1)},
      {"the sooner settled", {settled_1250, settled_750}, from(settled(750), 1)},
      {"the earlier list on equal times", {settled_750, settled_750}, from(settled(750), 0)},
      {"settled before open", {open_1000, settled_1250}, from(settled(1250), 1)},
      {"the longer open", {open_500, open_1000}, from(open(1000), 1)},
      {"no reading anywhere", {run(5, 0, 20.0, false)}, Drain{}},
  };
  for (const Case& c : cases) EXPECT_EQ(load::bufferbloat(c.lists).drain, c.want) << c.name;
}

}  // namespace
