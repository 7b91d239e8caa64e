/*
 * Pins down how probe instruments are scored and how two of them hold the seats on a bench. The
 * early tests fix the wire names of the kinds and the penalty computed from one set of statistics;
 * the later ones feed made-up penalties to a Bench through evaluate and compare the seat changes
 * it returns. A Bench carries state from one evaluate call to the next (win counts, change times,
 * holds and the time of the last full comparison), so the steps of a scenario must run in order
 * with rising times.
 */
#include "tolvaran/model/bench.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = tolvaran::json;
namespace bench = tolvaran::bench;
using bench::Bench;
using bench::Change;
using bench::Kind;
using tolvaran::Stats;
using tolvaran::StatsMap;

// ---- Kind ----

TEST(BenchKind, WireNamesAndPositions) {
  // The order is part of the contract, since a name's position here must equal its index. The loop
  // runs to Kind::count, so a new kind needs its name added at the matching place.
  const char* names[] = {"icmp", "tcp", "quic", "dns", "http", "dns-common"};
  for (std::size_t i = 0; i < Kind::count; ++i) {
    auto k = Kind::from_wire(names[i]);
    ASSERT_TRUE(k) << names[i];
    EXPECT_EQ(k->index(), i);
    EXPECT_EQ(k->wire_name(), names[i]);
    EXPECT_EQ(Kind::wire_names[i], names[i]);
    EXPECT_EQ(Kind::from_index(i), k);
  }
  EXPECT_EQ(Kind::from_wire("dns-common"), Kind(Kind::dns_common));
  EXPECT_EQ(Kind(Kind::dns_common).index(), 5u);
  // Matching is exact: case, a trailing space and the C++ spelling with an underscore all count as
  // different words.
  for (const char* bad : {"DNS", "dns_common", "Icmp", "", "icmp "}) EXPECT_FALSE(Kind::from_wire(bad)) << bad;
  EXPECT_FALSE(Kind::from_index(6));
}

TEST(BenchKind, JsonIsTheWireName) {
  EXPECT_EQ(json::to_string(std::vector<Kind>{Kind::icmp, Kind::dns_common}), R"(["icmp","dns-common"])");
  auto ok = json::read<std::vector<Kind>>(R"(["quic","http"])");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<Kind>{Kind::quic, Kind::http}));

  // A well-formed string that names no kind fails with the full list of accepted words, while a
  // number fails on its type. Thus 3 is refused although it is a valid index, that of dns.
  auto upper = json::read<Kind>(R"("DNS")");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message,
            "unknown variant `DNS`, expected one of `icmp`, `tcp`, `quic`, `dns`, `http`, `dns-common`");
  auto number = json::read<Kind>("3");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `3`, expected enum Kind");
}

// ---- penalties ----

Stats stats(std::uint64_t count, std::optional<double> loss, std::optional<double> p50, std::optional<double> p95,
            std::optional<double> max = std::nullopt) {
  Stats s;
  s.count = count;
  s.loss = loss;
  s.p50 = p50;
  // The callers give no p75 of their own, so it takes the p95 value. A missing maximum also falls
  // back to p95, which leaves a challenger no room to stretch its spread unless a test passes a
  // larger maximum.
  s.p75 = p95;
  s.p95 = p95;
  s.max = max ? max : p95;
  return s;
}

TEST(BenchPenalty, WeighsMedianLossAndSpread) {
  struct Case {
    const char* name;
    std::optional<Stats> s;
    std::optional<double> want;
  };
  // The expected values follow 2000 * loss + (p95 - p50) + p50 / 10, and fewer than eight samples
  // give no penalty. With loss 0.05, p50 20 and p95 30 that is 100 + 10 + 2 = 112. A missing p95
  // drops the spread term, leaving 2. Without a median, a result exists when everything was lost,
  // but not when loss is zero or absent.
  const Case cases[] = {
      {"no statistics", std::nullopt, std::nullopt},
      {"seven samples", stats(7, 0.0, 20.0, 30.0), std::nullopt},
      {"eight samples", stats(8, 0.0, 20.0, 30.0), 12.0},
      {"some loss", stats(20, 0.05, 20.0, 30.0), 112.0},
      {"all lost", stats(20, 1.0, {}, {}), 2000.0},
      {"no replies, no loss", stats(20, 0.0, {}, {}), std::nullopt},
      {"no replies, loss absent", stats(20, {}, {}, {}), std::nullopt},
      {"median without p95", stats(20, 0.0, 20.0, {}), 2.0},
      {"loss absent counts as none", stats(20, {}, 20.0, 30.0), 12.0},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::penalty(c.s), c.want) << c.name;
  EXPECT_FALSE(bench::penalty(nullptr));
}

// A challenger with fewer samples than the minimum may not have shown its slow replies yet, so its
// spread can be raised to an estimate: the smaller of its own maximum minus median and the
// reference's p95 minus median.
TEST(BenchPenalty, ChallengerSpreadReachesTowardsItsMaximum) {
  const Stats reference = stats(20, 0.0, 20.0, 45.0);
  const Stats narrow_reference = stats(20, 0.0, 20.0, 25.0);
  const Stats full = stats(20, 0.0, 20.0, 30.0, 60.0);
  const Stats few = stats(10, 0.0, 20.0, 30.0, 60.0);  // penalty 12
  struct Case {
    const char* name;
    std::optional<Stats> s;
    std::uint64_t minimum;
    std::optional<Stats> reference;
    std::optional<double> want;
  };
  // In the second case the challenger's own spread is 30 - 20 = 10 and the estimate is min(60 -
  // 20, 45 - 20) = 25, which adds 15 to the plain 12. With the narrow reference the estimate is 25
  // - 20 = 5, below the measured 10, so nothing is added: the estimate never lowers a penalty.
  const Case cases[] = {
      {"as many samples as the seat", full, 20, reference, 12.0},
      {"fewer samples: spread 10, estimate min(40, 25)", few, 20, reference, 12.0 + 15.0},
      {"fewer samples, narrow seat: estimate 5", few, 20, narrow_reference, 12.0},
      {"no reference", few, 20, std::nullopt, 12.0},
      {"no penalty", stats(5, 0.0, 20.0, 30.0), 20, reference, std::nullopt},
      {"reference without p95", few, 20, stats(20, 0.0, 20.0, {}), 12.0},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::challenger_penalty(c.s, c.minimum, c.reference), c.want) << c.name;
}

// ---- the bench ----

// Statistics whose penalty is exactly p (p50 0, p95 p, no loss); kLost is an unusable instrument
// (every sample lost, penalty 2000), kNone no statistics at all.
constexpr double kLost = -1.0;
// Both markers are negative so that they cannot be mistaken for a penalty in these tests, which
// use positive values.
constexpr double kNone = -2.0;

// Turns wanted penalties into statistics. Every entry has 20 samples and a maximum no larger than
// its p95, so the challenger adjustment adds nothing and the numbers in the scenarios are the ones
// compared.
StatsMap figures(const std::map<std::string, double>& penalties) {
  StatsMap out;
  for (const auto& [key, p] : penalties) {
    // The key is left out altogether, so the bench meets an instrument that has no entry in the
    // map.
    if (p == kNone) continue;
    out[key] = p == kLost ? stats(20, 1.0, {}, {}) : stats(20, 0.0, 0.0, p);
  }
  return out;
}

std::vector<bench::Entry> entries(std::initializer_list<const char*> keys) {
  std::vector<bench::Entry> out;
  for (const char* k : keys) out.push_back({k, Kind::icmp, std::string(k) + ".example"});
  return out;
}

// Seats follow the order of the entries, and a bench with fewer than two instruments simply has
// fewer seats filled.
TEST(Bench, NewSeatsTheFirstTwo) {
  EXPECT_EQ(Bench(entries({"a", "b", "c"})).active_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Bench(entries({"a"})).active_keys(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(Bench(entries({})).evaluate({}, 1000.0).empty());
  const Bench b(entries({"a", "b", "c"}));
  // Starting from 0 lets the first evaluate at time 1000 count as a full comparison, because more
  // than 300 s have passed.
  EXPECT_EQ(b.last_full, 0.0);
  for (const auto& inst : b.instruments) {
    EXPECT_EQ(inst.wins, 0u);
    EXPECT_EQ(inst.quarantined_until, 0.0);
    EXPECT_TRUE(inst.flips.empty());
  }
}

TEST(Bench, EvaluatesTheWorkedCases) {
  // One call of evaluate: its time, the penalties it sees, and the changes it must return, with
  // the instrument losing its seat listed before the one gaining it.
  struct Step {
    double now;
    std::map<std::string, double> penalties;
    std::vector<Change> want;
  };
  struct Scenario {
    const char* name;
    std::vector<bench::Entry> entries;
    std::map<std::string, double> held_until;  // set before the first step
    std::vector<Step> steps;
    std::vector<std::string> seated_after;
  };
  // A usable seat is lost when a challenger stays below 80 % of its penalty in two full
  // comparisons in a row, at least 300 s apart: 79 against 100 wins at 1000 and again at 1300, and
  // then takes the seat. An unusable seat needs no such wait. In the flapping scenario the third
  // change at 4600 holds a and c until 4600 + 1800 = 6400, so a cannot return at 6399 but can at
  // 6400, even though c is unusable meanwhile.
  const Scenario scenarios[] = {
      {"unusable seat goes at once to the lowest challenger",
       entries({"a", "b", "c", "d"}),
       {},
       {{1000, {{"a", kLost}, {"b", 50}, {"c", 70}, {"d", 40}}, {{"a", false}, {"d", true}}}},
       {"b", "d"}},
      {"unusable seat stays when no challenger is eligible",
       entries({"a", "b", "c", "d"}),
       {{"d", 5000}},
       {{1000, {{"a", kLost}, {"b", 50}, {"c", kNone}, {"d", 40}}, {}},
        {1100, {{"a", kNone}, {"b", 50}, {"c", kLost}, {"d", 40}}, {}}},
       {"a", "b"}},
      {"a seat without statistics is unusable too",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", kNone}, {"b", 50}, {"c", 60}}, {{"a", false}, {"c", true}}}},
       {"b", "c"}},
      {"79 against 100 takes the seat on the second comparison",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 79}}, {}}, {1300, {{"a", 100}, {"b", 50}, {"c", 79}}, {{"a", false}, {"c", true}}}},
       {"b", "c"}},
      {"85 does not win and the count starts again",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 79}}, {}},
        {1300, {{"a", 100}, {"b", 50}, {"c", 85}}, {}},
        {1600, {{"a", 100}, {"b", 50}, {"c", 79}}, {}},
        {1900, {{"a", 100}, {"b", 50}, {"c", 79}}, {{"a", false}, {"c", true}}}},
       {"b", "c"}},
      {"80 exactly is not below the threshold",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 80}}, {}}, {1300, {{"a", 100}, {"b", 50}, {"c", 80}}, {}}},
       {"a", "b"}},
      {"a comparison within 300 s makes only quick repairs and keeps the last one's time",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 79}}, {}},
        {1299, {{"a", 100}, {"b", 50}, {"c", 79}}, {}},
        {1300, {{"a", 100}, {"b", 50}, {"c", 79}}, {{"a", false}, {"c", true}}}},
       {"b", "c"}},
      {"a seat held back for flapping keeps no margin: 99 wins against 100",
       entries({"a", "b", "c"}),
       {{"a", 5000}},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 99}}, {}}, {1300, {{"a", 100}, {"b", 50}, {"c", 99}}, {{"a", false}, {"c", true}}}},
       {"b", "c"}},
      {"the best of several challengers wins; a benched one held back cannot",
       entries({"a", "b", "c", "d", "e"}),
       {{"e", 5000}},
       {{1000, {{"a", 100}, {"b", 50}, {"c", 70}, {"d", 60}, {"e", 10}}, {}},
        {1300, {{"a", 100}, {"b", 50}, {"c", 70}, {"d", 60}, {"e", 10}}, {{"a", false}, {"d", true}}}},
       {"b", "d"}},
      {"three changes within an hour hold an instrument back for 30 minutes",
       entries({"a", "b", "c"}),
       {},
       {{1000, {{"a", kLost}, {"b", 50}, {"c", 60}}, {{"a", false}, {"c", true}}},
        {2800, {{"a", 60}, {"b", 50}, {"c", kLost}}, {{"c", false}, {"a", true}}},
        // 3600 s after the first change: still within the hour, so both are held back.
        {4600, {{"a", kLost}, {"b", 50}, {"c", 60}}, {{"a", false}, {"c", true}}},
        {4900, {{"a", 60}, {"b", 50}, {"c", kLost}}, {}},
        {6399, {{"a", 60}, {"b", 50}, {"c", kLost}}, {}},
        {6400, {{"a", 60}, {"b", 50}, {"c", kLost}}, {{"c", false}, {"a", true}}}},
       {"a", "b"}},
  };

  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // One bench serves all steps of a scenario, because wins, change times and holds from earlier
    // steps decide the later ones.
    Bench b(sc.entries);
    for (auto& inst : b.instruments) {
      if (auto it = sc.held_until.find(inst.key); it != sc.held_until.end()) inst.quarantined_until = it->second;
    }
    for (const Step& step : sc.steps) {
      EXPECT_EQ(b.evaluate(figures(step.penalties), step.now), step.want) << "at " << step.now;
    }
    // The keys come back in the order of the instruments, not in the order of seating: when c
    // replaces a, the result is b, c.
    EXPECT_EQ(b.active_keys(), sc.seated_after);
  }
}

// Looks at the stored state directly, which the returned changes alone would not reveal.
TEST(Bench, WinsAndHoldsAreKeptOnTheInstruments) {
  Bench b(entries({"a", "b", "c", "d"}));
  const StatsMap first = figures({{"a", 100}, {"b", 50}, {"c", 79}, {"d", 90}});
  EXPECT_TRUE(b.evaluate(first, 1000).empty());
  EXPECT_EQ(b.last_full, 1000.0);
  // c at 79 is below 80 and gains its first win; d at 90 is not and stays at zero.
  EXPECT_EQ(b.instruments[2].wins, 1u);
  EXPECT_EQ(b.instruments[3].wins, 0u);
  // The full comparison runs (and moves last_full) even when it finds no challenger.
  EXPECT_TRUE(b.evaluate(figures({{"a", 100}, {"b", 50}}), 1300).empty());
  EXPECT_EQ(b.last_full, 1300.0);
  // c had no statistics this time, so its earlier win is dropped rather than kept for the next
  // comparison.
  EXPECT_EQ(b.instruments[2].wins, 0u);

  // The third change within the hour sets the hold to now + 1800.
  Bench f(entries({"a", "b", "c"}));
  f.evaluate(figures({{"a", kLost}, {"b", 50}, {"c", 60}}), 1000);
  f.evaluate(figures({{"a", 60}, {"b", 50}, {"c", kLost}}), 1500);
  // c has changed twice by now, at 1000 and 1500, which is one short of a hold.
  EXPECT_EQ(f.instruments[2].quarantined_until, 0.0);
  f.evaluate(figures({{"a", kLost}, {"b", 50}, {"c", 60}}), 2000);
  EXPECT_EQ(f.instruments[2].quarantined_until, 3800.0);
  EXPECT_EQ(f.instruments[2].flips, (std::vector<double>{1000, 1500, 2000}));
}

TEST(Bench, KeepsTheLatest32ChangeTimes) {
  // Changes 1801 s apart never make three within an hour, so the two keep swapping.
  Bench b(entries({"a", "b", "c"}));
  double now = 1000;
  // Three changes span 2 * 1801 = 3602 s, just over the hour. Even rounds lose a and odd rounds
  // lose c, so each round swaps the two.
  for (int i = 0; i < 40; ++i, now += 1801) {
    const bool a_lost = i % 2 == 0;
    auto changes = b.evaluate(figures({{"a", a_lost ? kLost : 60}, {"b", 50}, {"c", a_lost ? 60 : kLost}}), now);
    // Stops at the first round without a swap, since the change times expected below assume one
    // for every round.
    ASSERT_EQ(changes.size(), 2u) << "step " << i;
  }
  const auto& flips = b.instruments[0].flips;
  ASSERT_EQ(flips.size(), 32u);
  // Of the 40 changes, numbered from 0, the oldest eight have been dropped, so the list begins
  // with number 8 and ends with number 39.
  EXPECT_EQ(flips.front(), 1000 + 8 * 1801.0);
  EXPECT_EQ(flips.back(), 1000 + 39 * 1801.0);
  EXPECT_EQ(b.instruments[0].quarantined_until, 0.0);
}

// A change exactly 3600 s old still counts. Half a second later the one at 0 falls out, and the
// two left are too few.
TEST(Bench, FlappingCountsChangesWithinTheLastHour) {
  bench::Instrument inst;
  inst.flips = {0.0, 1800.0, 3600.0};
  EXPECT_TRUE(inst.flapping(3600.0));
  EXPECT_FALSE(inst.flapping(3600.5));
  inst.flips = {1800.0, 3600.0};
  EXPECT_FALSE(inst.flapping(3600.0));
}

TEST(Bench, SnapshotShowsEachInstrument) {
  Bench b(std::vector<bench::Entry>{{"edge-icmp", Kind::icmp, "192.0.2.1"}, {"web", Kind::http, "example.net"},
                                    {"names", Kind::dns_common, "resolver"}});
  b.instruments[2].quarantined_until = 2000.0;
  StatsMap m;
  m["web"] = stats(12, 0.25, 20.0, 30.0);
  // Set separately because the helper has no parameter for it.
  m["web"].jitter = 1.5;

  // An instrument without statistics still gets a view, with empty figures and a count of 0. One
  // second before its hold ends the third is shown as quarantined; at 2000 exactly it no longer
  // is.
  auto views = b.snapshot(m, 1999.0);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0], (bench::InstrumentView{"edge-icmp", "192.0.2.1", Kind::icmp, true, false, {}, {}, {}, {}, 0}));
  EXPECT_EQ(views[1], (bench::InstrumentView{"web", "example.net", Kind::http, true, false, 20.0, 30.0, 1.5, 0.25, 12}));
  EXPECT_EQ(views[2], (bench::InstrumentView{"names", "resolver", Kind::dns_common, false, true, {}, {}, {}, {}, 0}));
  EXPECT_FALSE(b.snapshot(m, 2000.0)[2].quarantined);
}

}  // namespace
