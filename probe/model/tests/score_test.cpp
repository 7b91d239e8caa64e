/*
 * Pins the scoring rules with tables of cases: lag and its bands, local loss, paired probe
 * differences, queueing pressure, the quality index, speed, reliability and the caption for a
 * partly watched window. Small builders make samples, loss minutes and speed checks relative to
 * one fixed time, so ages at the edge of a window can be written exactly. Results that travel as
 * JSON are also read back and compared, and malformed input must give an exact message. The
 * caption words come from an embedded table that is parsed once per process, which is why the
 * tests on its loading run in child processes.
 */
#include "tolvaran/model/score.hpp"

#include <gtest/gtest.h>

#include "tolvaran/model/testing/table_once.hpp"

#include <cmath>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/model/embedded.hpp"

namespace {

namespace json = tolvaran::json;
namespace score = tolvaran::score;
using tolvaran::OpenStateWord;
using score::LocalLoss;
using score::LossBand;
using score::LossMinute;
using score::PairCounts;
using score::Pressure;
using score::PressureSource;
using score::PressureState;
using score::SpeedCheck;
using tolvaran::Sample;
using tolvaran::Series;
using tolvaran::Stats;

// Although typed for double, it also fills the optional integer fields in the cases below, since
// an empty optional converts to an empty optional of another type.
constexpr std::optional<double> none = std::nullopt;

// Samples one second apart, with these replies (empty = lost).
std::vector<Sample> samples(std::initializer_list<std::optional<double>> rtts) {
  std::vector<Sample> out;
  double at = 1000.0;
  for (const auto& rtt : rtts) out.push_back(Sample{rtt, at++, false});
  return out;
}

// ---- lag ----

TEST(LagMs, AddsJitterAndLossTerms) {
  struct Case {
    const char* name;
    Stats s;
    std::optional<double> want;
  };
  // The figure is p75 + 1.5 × jitter + loss × 5 × max(3 × p75, 200). For p75 100, jitter 4 and
  // loss 0.02 that is 100 + 6 + 30 = 136. Total loss gives a fixed 1500, whereas a missing p75
  // with some replies gives no figure. Fields left out of the initializer are absent, not 0.
  const Case cases[] = {
      {"no samples", Stats{}, none},
      {"every sample lost", Stats{.count = 5, .loss = 1.0}, 1500.0},
      {"some replied but no p75", Stats{.count = 5, .loss = 0.4}, none},
      {"no loss", Stats{.count = 5, .loss = 0.0, .p75 = 20.0, .jitter = 2.0}, 23.0},
      {"loss charged as 5 × max(3 × p75, 200)", Stats{.count = 5, .loss = 0.01, .p75 = 20.0, .jitter = 2.0}, 33.0},
      {"three round trips above 200 ms", Stats{.count = 5, .loss = 0.02, .p75 = 100.0, .jitter = 4.0}, 136.0},
      {"a negative p75 counts as 0 in the loss term", Stats{.count = 5, .loss = 0.1, .p75 = -5.0, .jitter = 0.0}, 95.0},
      {"absent loss and jitter count as 0", Stats{.count = 5, .p75 = 20.0}, 20.0},
      {"rounded to 1 decimal", Stats{.count = 5, .loss = 0.0, .p75 = 20.04, .jitter = 0.03}, 20.1},
  };
  for (const Case& c : cases) EXPECT_EQ(score::lag_ms(c.s), c.want) << c.name;
}

TEST(LagParts, SplitsTheFigureIntoItsTerms) {
  // The rounded parts add up to the rounded lag. In the second case 12.34 + 1.845 + 333.33 gives
  // 347.5, and the base is 12.4, not 12.3, because 12.4 + 1.8 + 333.3 = 347.5.
  EXPECT_EQ(score::lag_parts(Stats{.count = 5, .loss = 0.01, .p75 = 20.0, .jitter = 2.0}),
            (score::LagParts{.lag_ms = 33.0, .base_ms = 20.0, .jitter_ms = 2.0, .jitter_part_ms = 3.0, .loss = 0.01,
                             .loss_part_ms = 10.0}));
  // The raw jitter and loss are kept as they were; the parts are rounded.
  EXPECT_EQ(score::lag_parts(Stats{.count = 3, .loss = 1.0 / 3.0, .p75 = 12.34, .jitter = 1.23}),
            (score::LagParts{.lag_ms = 347.5, .base_ms = 12.4, .jitter_ms = 1.23, .jitter_part_ms = 1.8,
                             .loss = 1.0 / 3.0, .loss_part_ms = 333.3}));
  // Every sample lost has a lag figure but no parts.
  EXPECT_EQ(score::lag_parts(Stats{.count = 5, .loss = 1.0}), std::nullopt);
  EXPECT_EQ(score::lag_parts(Stats{}), std::nullopt);
}

TEST(LagBand, NeverDecreasesFromBestToWorst) {
  struct Case {
    const char* name;
    Stats s;
    score::LagBand want;
  };
  // Each band is its own percentile plus the same jitter and loss terms: 10 + 1.5 + 10 = 21.5 in
  // the loss case. A band that comes out lower is raised to the one before, so p50 20 and p75 12
  // both give 21.5. With p75 absent, p95 15 is still held up to the best band's 21.5.
  const Case cases[] = {
      {"percentiles in turn", Stats{.count = 9, .loss = 0.0, .p50 = 10.0, .p75 = 12.0, .p95 = 30.0, .jitter = 1.0},
       {11.5, 13.5, 31.5}},
      {"no p95", Stats{.count = 9, .loss = 0.0, .p50 = 10.0, .p75 = 12.0, .jitter = 1.0}, {11.5, 13.5, none}},
      {"a band is at least the one before", Stats{.count = 9, .loss = 0.0, .p50 = 20.0, .p75 = 12.0, .p95 = 30.0, .jitter = 1.0},
       {21.5, 21.5, 31.5}},
      {"a missing band leaves the previous value", Stats{.count = 9, .loss = 0.0, .p50 = 20.0, .p95 = 15.0, .jitter = 1.0},
       {21.5, none, 21.5}},
      {"loss enters all three alike", Stats{.count = 9, .loss = 0.01, .p50 = 10.0, .p75 = 12.0, .p95 = 30.0, .jitter = 1.0},
       {21.5, 23.5, 41.5}},
      {"no samples", Stats{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(score::lag_band(c.s), c.want) << c.name;
}

TEST(LagBand, JsonWritesNullForAnAbsentBand) {
  const score::LagBand band{11.5, 13.5, none};
  const std::string text = band.to_json();
  // An absent band keeps its key with the value null, so a reader finds all three keys.
  EXPECT_EQ(text, R"({"best":11.5,"typical":13.5,"worst":null})");
  auto back = json::read<score::LagBand>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, band);
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(score::LagBand{}.to_json(), R"({"best":null,"typical":null,"worst":null})");
}

// ---- local loss ----

constexpr double now = 100000.0;

// One minute `age` seconds before now.
LossMinute minute(double age, std::optional<std::string> network, std::optional<PairCounts> pairs) {
  // The cast drops fractions of a second; the ages used here are whole, so a stamp lies exactly
  // where the case puts it.
  return LossMinute{static_cast<std::int64_t>(now - age), std::move(network), pairs};
}

// n minutes a minute apart from now backwards, on "home", each with these tallies.
std::vector<LossMinute> minutes(int n, PairCounts pairs, std::optional<std::string> network = "home") {
  std::vector<LossMinute> out;
  // Ages run 0, 60, 120 and so on: seven minutes end at 360 s, leaving 420 s as the next slot, and
  // ten end at 540 s, still inside the window of 660 s.
  for (int i = 0; i < n; ++i) out.push_back(minute(60.0 * i, network, pairs));
  return out;
}

TEST(LocalLoss, CountsEightOfTheLastElevenMinutesOnThisNetwork) {
  // The order is rounds, router losses, anchor losses, as the named cases of the next test show.
  const PairCounts clean{100, 1, 2};
  struct Case {
    const char* name;
    LossMinute extra;  // added to 7 minutes that count
    bool counts;
  };
  // The window takes ages from 0 up to but not including 660 s. A minute in which the router lost
  // all its rounds is left out as an outage, and one without rounds says nothing about loss.
  const Case cases[] = {
      {"an eighth minute that counts", minute(420, "home", clean), true},
      {"659 s old", minute(659, "home", clean), true},
      {"660 s old", minute(660, "home", clean), false},
      {"stamped after now", minute(-1, "home", clean), false},
      {"another network", minute(420, "work", clean), false},
      {"no network", minute(420, std::nullopt, clean), false},
      {"no pairs", minute(420, "home", std::nullopt), false},
      {"no rounds", minute(420, "home", PairCounts{0, 0, 0}), false},
      {"every router echo lost: an outage", minute(420, "home", PairCounts{100, 100, 100}), false},
  };
  for (const Case& c : cases) {
    auto list = minutes(7, clean);
    // Seven minutes must give no result first; only then does the outcome after adding the extra
    // one show whether that minute counted.
    EXPECT_EQ(score::local_loss(list, "home", now), std::nullopt) << c.name;
    list.push_back(c.extra);
    const auto got = score::local_loss(list, "home", now);
    EXPECT_EQ(got.has_value(), c.counts) << c.name;
    if (got) {
      EXPECT_EQ(got->minutes, 8u) << c.name;
    }
  }
  // Without a network only minutes without one count.
  auto mixed = minutes(8, clean, std::nullopt);
  // This minute has a network name and far higher loss. It must not join the eight unnamed ones,
  // and by itself it is too few for "home".
  mixed.push_back(minute(30, "home", PairCounts{100, 50, 50}));
  EXPECT_EQ(score::local_loss(mixed, std::nullopt, now)->minutes, 8u);
  EXPECT_EQ(score::local_loss(mixed, "home", now), std::nullopt);
}

TEST(LocalLoss, TakesTheSmallerOfRouterAndAnchorLoss) {
  struct Case {
    const char* name;
    std::vector<LossMinute> list;
    LocalLoss want;
  };
  // The headline loss is the smaller of the two shares, and the band follows it: 0.004 is ok, 0.01
  // warns, 0.03 is bad. An anchor tally of 150 in 100 rounds is cut to 100, a share of 1.0, so the
  // router's 0.01 still decides.
  const Case cases[] = {
      {"router 1 %, anchor 2 %", minutes(10, {100, 1, 2}), {0.01, LossBand::warn, 10, 0.01, 0.02}},
      {"no anchor loss", minutes(10, {100, 1, 0}), {0.0, LossBand::ok, 10, 0.01, 0.0}},
      {"an anchor tally above its rounds counts as the rounds", minutes(10, {100, 1, 150}),
       {0.01, LossBand::warn, 10, 0.01, 1.0}},
      {"just under half a percent", minutes(10, {1000, 4, 9}), {0.004, LossBand::ok, 10, 0.004, 0.009}},
      {"3 % is bad", minutes(10, {100, 3, 3}), {0.03, LossBand::bad, 10, 0.03, 0.03}},
      {"shares rounded to 4 decimals", minutes(8, {3, 1, 2}), {0.3333, LossBand::bad, 8, 0.3333, 0.6667}},
  };
  for (const Case& c : cases) EXPECT_EQ(score::local_loss(c.list, "home", now), c.want) << c.name;
}

TEST(LocalLoss, JsonRoundTripsAndRefusesAnUnknownBand) {
  const LocalLoss l{0.01, LossBand::warn, 10, 0.01, 0.02};
  const std::string text = l.to_json();
  EXPECT_EQ(text, R"({"loss":0.01,"band":"warn","minutes":10,"router":0.01,"anchor":0.02})");
  auto back = json::read<LocalLoss>(text);
  // Must stop the test here, because the next lines dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, l);
  EXPECT_EQ(back->to_json(), text);

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each text breaks one rule, so the message can be tied to it. A count written 1.0 is refused
  // even though its value is whole, and a repeated key is an error, not a silent overwrite.
  const Bad bad[] = {
      {R"({"loss":0,"band":"fine","minutes":1,"router":0,"anchor":0})",
       "unknown variant `fine`, expected one of `ok`, `warn`, `bad`"},
      {R"({"loss":0,"band":"ok","router":0,"anchor":0})", "missing field `minutes`"},
      {R"({"loss":0,"band":"ok","minutes":1.0,"router":0,"anchor":0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"loss":0,"loss":0,"band":"ok","minutes":1,"router":0,"anchor":0})", "duplicate field `loss`"},
  };
  for (const Bad& b : bad) {
    auto got = json::read<LocalLoss>(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(got.error().message, b.message) << b.text;
  }
}

// ---- the paired probe ----

TEST(PairedLeg, FloorsTheDifferencesAndKeepsThemInOrder) {
  struct Case {
    const char* name;
    std::vector<Sample> input;
    std::uint64_t minimum;
    Stats want;
  };
  // Percentiles use differences floored at 0, while jitter uses the raw ones in their original
  // order: for -0.8, 0.4, -0.5 the steps are 1.2 and 0.9, mean 1.05. Flooring first would give
  // 0.4. A median under -1 ms drops all but count and loss; exactly -1 is kept and floored.
  const Case cases[] = {
      {"fewer samples than the minimum: the count only", samples({1.0, 2.0}), 3, Stats{.count = 2}},
      {"fewer replies than the minimum: count and loss", samples({1.0, none, none}), 3,
       Stats{.count = 3, .loss = 2.0 / 3.0}},
      {"a median below -1 ms: count and loss", samples({-1.5, -1.5, 2.0}), 3, Stats{.count = 3, .loss = 0.0}},
      {"negative differences floored at 0", samples({-0.8, 0.4, -0.5}), 3,
       Stats{3, 0.0, 0.0, 0.4, 0.4, 1.05, 0.0, 0.4}},
      {"a median of exactly -1 ms still counts", samples({-1.0, -1.0, 3.0}), 3,
       Stats{3, 0.0, 0.0, 3.0, 3.0, 2.0, 3.0, 3.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score::paired_leg(c.input, c.minimum), c.want) << c.name << ": " << json::to_string(score::paired_leg(c.input, c.minimum));
  }
}

TEST(PairedPointMs, MedianOfTheDifferences) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::size_t minimum;
    std::optional<double> want;
  };
  // The median is tested against -1 before flooring, so -1.2 gives no value but -0.2 gives 0. An
  // empty list gives none even with a minimum of 0, where the count test alone would let it
  // through.
  const Case cases[] = {
      {"fewer than the minimum", {1, 2, 3, 4}, 5, none},
      {"median below -1", {-2, -1.5, -1.2, 0, 3}, 5, none},
      {"median -0.2 floored", {-1, -0.6, -0.2, 1, 2}, 5, 0.0},
      {"even count: mean of the middle two", {1, 2, 3, 4}, 4, 2.5},
      {"sorted first", {3, 1, 2}, 1, 2.0},
      {"rounded to 2 decimals", {10.123, 10.126, 10.128}, 3, 10.13},
      {"empty", {}, 0, none},
  };
  for (const Case& c : cases) EXPECT_EQ(score::paired_point_ms(c.values, c.minimum), c.want) << c.name;
}

TEST(WanFrom, TotalLessLocalFieldByField) {
  struct Case {
    const char* name;
    Stats total;
    Stats local;
    Stats want;
  };
  // Percentiles may not fall as they rise in rank. In the missing-field case p95 is 32 - 25 = 7
  // but is lifted to the 20 found for p50, while p75 stays absent because the local leg has none.
  // A deficit of 0.5 ms counts as 0; one of 1.5 ms voids the field. The count is the total's.
  const Case cases[] = {
      {"every field", Stats{100, 0.3, 30.0, 40.0, 60.0, 5.0, 33.0, 80.0}, Stats{50, 0.1, 10.0, 25.0, 30.0, 2.0, 11.0, 35.0},
       // p75 keeps the running value 20 (not 15); loss is not rounded.
       Stats{100, 0.19999999999999998, 20.0, 20.0, 30.0, 3.0, 22.0, 45.0}},
      {"local up to 1 ms above the total gives 0", Stats{.count = 9, .p50 = 11.5}, Stats{.count = 9, .p50 = 12.0},
       Stats{.count = 9, .p50 = 0.0}},
      {"local more than 1 ms above the total gives none", Stats{.count = 9, .p50 = 11.5}, Stats{.count = 9, .p50 = 13.0},
       Stats{.count = 9}},
      {"a missing field leaves the running value", Stats{.count = 9, .p50 = 30.0, .p75 = 31.0, .p95 = 32.0},
       Stats{.count = 9, .p50 = 10.0, .p95 = 25.0}, Stats{.count = 9, .p50 = 20.0, .p95 = 20.0}},
      {"a wholly lost local leg gives no loss", Stats{.count = 9, .loss = 1.0}, Stats{.count = 9, .loss = 1.0},
       Stats{.count = 9}},
      {"rounded to 2 decimals", Stats{.count = 9, .last = 30.123}, Stats{.count = 9, .last = 10.001},
       Stats{.count = 9, .last = 20.12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score::wan_from(c.total, c.local), c.want) << c.name << ": " << json::to_string(score::wan_from(c.total, c.local));
  }
}

// ---- pressure ----

TEST(Pressure, QueueingDelayAndItsWord) {
  struct Case {
    const char* name;
    std::optional<double> sockets, loaded, idle;
    const char* json;
  };
  // The probe figure is loaded minus idle, 50 - 20 = 30, used only when the socket figure is
  // absent or negative. 9.99 is still clear although it is written as 10.0. A loaded time below
  // idle leaves all three fields null, not zero.
  const Case cases[] = {
      {"a negative socket figure falls back to the probes; 30 is congested", -1.0, 50.0, 20.0,
       R"({"state":"congested","queue_ms":30.0,"source":"probes"})"},
      {"the word is taken before rounding", 9.99, none, none, R"({"state":"clear","queue_ms":10.0,"source":"sockets"})"},
      {"sockets win over the probes", 12.0, 90.0, 20.0, R"({"state":"busy","queue_ms":12.0,"source":"sockets"})"},
      {"loaded below idle", none, 19.0, 20.0, R"({"state":null,"queue_ms":null,"source":null})"},
      {"no figures", none, none, none, R"({"state":null,"queue_ms":null,"source":null})"},
  };
  for (const Case& c : cases) {
    const Pressure p = score::pressure(c.sockets, c.loaded, c.idle);
    EXPECT_EQ(p.to_json(), c.json) << c.name;
    auto back = json::read<Pressure>(c.json);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, p) << c.name;
  }
  EXPECT_EQ(score::pressure(9.99, none, none),
            (Pressure{PressureState::clear, 10.0, PressureSource::sockets}));
}

// ---- the quality index ----

TEST(Index, TheWeakestPartNearlyDecides) {
  struct Case {
    std::optional<double> a, b, c;
    std::optional<std::int64_t> want;
  };
  // The lowest part weighs 0.92 and the mean of the others 0.08: for 40, 90 and 100 that is 36.8 +
  // 0.08 × 95 = 44.4, hence 44. Absent parts are skipped, a single part stands for itself, and
  // with no parts there is no index.
  const Case cases[] = {
      {80.0, none, none, 80},
      {80.0, 90.0, none, 81},    // 0.92 × 80 + 0.07999999999999996 × 90 = 80.8
      {40.0, 90.0, 100.0, 44},   // 36.8 + 7.6
      {100.0, 40.0, 90.0, 44},   // order does not matter
      {none, 62.5, none, 62},    // ties to even
      {70.0, 70.0, 70.0, 70},
      {0.0, 100.0, 100.0, 8},
      {none, none, none, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score::index(c.a, c.b, c.c), c.want) << c.a.value_or(-1) << " " << c.b.value_or(-1) << " " << c.c.value_or(-1);
  }
  // Later parts may be left out of the call, and plain integers are accepted.
  EXPECT_EQ(score::index(80, 90), 81);
  EXPECT_EQ(score::index(62.5), 62);
}

TEST(Band, FirstThresholdReached) {
  struct Case {
    std::optional<double> score;
    const char* want;
  };
  // A score on the threshold belongs to the higher band. NaN fails each comparison and so ends in
  // the lowest band, whereas an absent score has a word of its own.
  const Case cases[] = {{90.0, "excellent"}, {89.9, "good"}, {80.0, "good"}, {70.0, "okay"}, {50.0, "fair"},
                        {49.9, "poor"},      {0.0, "poor"},  {-1.0, "poor"}, {std::nan(""), "poor"}, {none, "unknown"}};
  for (const Case& c : cases) EXPECT_EQ(score::band(c.score), c.want) << c.score.value_or(-999);
}

TEST(ScoredNow, NotWhileALegIsDown) {
  // Only the exact spelling of a down state stops scoring: another case or a trailing space makes
  // it a different word, which is scored like any unlisted state.
  for (const char* w : {"ok", "captive", "WAN-DOWN", "wan-down "}) {
    EXPECT_TRUE(score::scored_now(OpenStateWord(w))) << w;
  }
  for (const char* w : {"local-down", "wan-down", "tunnel-down"}) EXPECT_FALSE(score::scored_now(OpenStateWord(w))) << w;
}

TEST(Interp, LinearBetweenPointsAndFlatOutside) {
  struct Case {
    const char* table;
    double x;
    double want;
  };
  // 15 lies halfway between 10, worth 100, and 20, worth 95, hence 97.5. Values outside the table
  // take the nearest end, and NaN gets 100 in the download table, the same as a value past its
  // top.
  const Case cases[] = {
      {"download", 0, 0},      {"download", 10, 32.5},  {"download", 750, 100}, {"download", 2000, 100},
      {"download", -3, 0},     {"download", 30, 58},    {"download", std::nan(""), 100},
      {"responsiveness", 15, 97.5}, {"responsiveness", 1500, 0}, {"responsiveness", 3000, 0},
      {"responsiveness", 5, 100},   {"upload", 3.5, 42.5},
  };
  for (const Case& c : cases) {
    const std::string t = c.table;
    // Any name other than the first two selects the upload table, so a mistyped name in a case
    // would be looked up there.
    const double got = t == "download"         ? score::interp(score::download_table, c.x)
                       : t == "responsiveness" ? score::interp(score::responsiveness_table, c.x)
                                               : score::interp(score::upload_table, c.x);
    EXPECT_EQ(got, c.want) << c.table << " " << c.x;
  }
}

TEST(Responsiveness, FromTheLagFigure) {
  EXPECT_EQ(score::responsiveness(10), 100.0);
  EXPECT_EQ(score::responsiveness(1500), 0.0);
  // 33 lies 13 into a segment that is 15 wide and starts at 20.
  EXPECT_EQ(score::responsiveness(33.0), 88.9);  // 95 − 13/15 × 7 = 88.93…
}

// ---- speed ----

TEST(Speed, AbsoluteScoreAndThePenaltyBelowTheUsualRate) {
  struct Case {
    const char* name;
    std::optional<double> down, up, usual;
    std::optional<double> absolute, want;
  };
  // With both rates the score is 0.75 × download + 0.25 × upload: in the uneven case 0.75 × 82 +
  // 0.25 × 30 = 69. An upload alone gives none. At 30 % of the usual rate 17.5 points are lost, 58
  // to 40.5, and the result is floored at 0. A usual rate of 0 must not lead to a division.
  const Case cases[] = {
      {"download only", 100.0, none, none, 82.0, 82.0},
      {"download and upload weighed 3 to 1", 100.0, 20.0, none, 82.0, 82.0},
      {"both at 70", 50.0, 10.0, none, 70.0, 70.0},
      {"uneven", 100.0, 2.0, none, 69.0, 69.0},
      {"no download", none, 50.0, none, none, none},
      {"30 % of the usual rate", 30.0, none, 100.0, 58.0, 40.5},
      {"75 % of the usual rate: no penalty", 30.0, none, 40.0, 58.0, 58.0},
      {"nothing at all: 0, not below", 0.0, none, 100.0, 0.0, 0.0},
      {"usual 0: no penalty", 30.0, none, 0.0, 58.0, 58.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score::speed_absolute(c.down, c.up), c.absolute) << c.name;
    EXPECT_EQ(score::speed(c.down, c.up, c.usual), c.want) << c.name;
  }
}

TEST(SpeedCheckCounts, RecentAndOnTheSameWifiBand) {
  struct Case {
    const char* name;
    double age;
    std::optional<std::uint32_t> check_band;
    std::optional<double> changed_age;  // seconds before now of the last band change
    std::optional<std::uint32_t> band;
    bool want;
  };
  // Frequencies from 4900 to 5954 MHz are one band, with 2.4 GHz below and 6 GHz above. When both
  // bands are known they alone decide; otherwise the check must not be older than the last change.
  // A check aged 60 s fails against a change 59 s ago but passes at 60 s.
  const Case cases[] = {
      {"3 hours and 1 second old", 10801, none, none, none, false},
      {"exactly 3 hours old", 10800, none, none, none, true},
      {"in the future", -1, none, none, none, false},
      {"both 5 GHz", 60, 5180u, none, 5745u, true},
      {"5 GHz against 2.4 GHz", 60, 5180u, none, 2437u, false},
      {"5 GHz against 6 GHz", 60, 5180u, none, 5975u, false},
      {"4900 and 5954 MHz are both 5 GHz", 60, 4900u, none, 5954u, true},
      {"4899 MHz is 2.4 GHz", 60, 4899u, none, 4900u, false},
      {"same band overrides a later band change", 60, 5180u, 10.0, 5200u, true},
      {"taken before the last band change", 60, none, 59.0, 5180u, false},
      {"taken at the second of the change", 60, none, 60.0, 5180u, true},
      {"current band unknown: the change decides", 60, 5180u, 30.0, none, false},
  };
  for (const Case& c : cases) {
    const SpeedCheck check{100.0, none, c.check_band, now - c.age};
    // The case gives an age, while the function takes a point in time; with no age the change
    // stays unknown.
    std::optional<double> changed;
    if (c.changed_age) changed = now - *c.changed_age;
    EXPECT_EQ(score::speed_check_counts(check, now, changed, c.band), c.want) << c.name;
  }
}

// The arguments are rate, age, upload, unlike the member order of SpeedCheck. The band is left
// unknown, so with no band change given only the age decides whether a check counts.
SpeedCheck check(double down, double age, std::optional<double> up = none) { return SpeedCheck{down, up, none, now - age}; }

TEST(SpeedFromHistory, LowerMedianOfTheThreeNewestThatCount) {
  struct Case {
    const char* name;
    std::vector<SpeedCheck> checks;  // newest first
    score::SpeedReading want;
  };
  // Checks over 10800 s old are passed over without using up one of the three places. In the third
  // case 10, 20 and 30 count, the median is 20, and the fourth valid check is ignored except for
  // the usual rate. One reading is not enough for the index; two are. The expected score comes
  // from score::speed, so this tests the choice of rates, not the curve.
  const Case cases[] = {
      {"two count: the lower of two", {check(300, 60), check(100, 120)},
       {100.0, none, none, score::speed(100.0, none, none), 2, true}},
      {"one counts: not for the index", {check(300, 60), check(100, 20000)},
       {300.0, none, none, score::speed(300.0, none, none), 1, false}},
      {"only the first three that count", {check(10, 60), check(5, 20000), check(20, 120), check(30, 180), check(1000, 240)},
       // All five lie within 30 days, so their largest is the usual rate.
       {20.0, none, 1000.0, score::speed(20.0, none, 1000.0), 3, true}},
      {"uploads where present; rates not rounded", {check(100.123456, 60), check(200, 120, 20.5)},
       {100.123456, 20.5, none, score::speed(100.123456, 20.5, none), 2, true}},
      {"none count: the baseline alone",
       {check(10, 20000), check(20, 20000), check(30, 20000), check(40, 20000), check(50, 20000)},
       {none, none, 50.0, none, 0, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(score::speed_from_history(c.checks, now, none, none), c.want) << c.name;
}

TEST(SpeedBaseline, NinetiethPercentileOfThirtyDaysGivenFive) {
  // The last check is exactly 30 days old and still belongs, but four checks are one too few for a
  // baseline.
  std::vector<SpeedCheck> checks{check(50, 10), check(10, 100), check(40, 1000), check(20, 2592000)};
  EXPECT_EQ(score::speed_baseline(checks, now), std::nullopt);
  checks.push_back(check(30, 5000));
  EXPECT_EQ(score::speed_baseline(checks, now), 50.0);  // index round(0.9 × 4) = 4: the largest of 5
  checks.push_back(check(999, 2592001));  // older than 30 days
  checks.push_back(check(999, -1));       // in the future
  // If either 999 had been taken in, the result would no longer be 50.
  EXPECT_EQ(score::speed_baseline(checks, now), 50.0);
}

// ---- reliability ----

TEST(Reliability, OutagesCostTheirShareDisruptionsAtMost25) {
  struct Case {
    const char* name;
    std::int64_t disruptions;
    std::optional<double> watched;
    double outage, disruption;
    std::optional<double> want;
  };
  // Outage is charged in full, 0.1 costing 10 points, while the cost of disruptions stops at 25.
  // Their number is weighed against the time watched: one in a single hour costs 4.2 points, but
  // three with no watched time given, plus 0.1 % duration, only 0.6. Under 3600 s there is no
  // score. Negative counts and shares act as 0, and shares above 1 as 1.
  const Case cases[] = {
      {"a clean day", 0, none, 0, 0, 100.0},
      {"10 % outage", 0, 86400.0, 0.1, 0, 90.0},
      {"3 disruptions lasting 0.1 %", 3, none, 0, 0.001, 99.4},
      {"200 disruptions stop at 25", 200, none, 0, 0, 75.0},
      {"just under an hour watched", 0, 3599.0, 0, 0, none},
      {"an hour watched", 1, 3600.0, 0, 0, 95.8},
      {"shares clamped to 0 … 1", -4, none, 2.0, -1.0, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(score::reliability(c.disruptions, c.watched, c.outage, c.disruption), c.want) << c.name;
}

// ---- the caption of the watched window ----

TEST(WatchedWords, CaptionOfWhatWasWatched) {
  struct Case {
    std::int64_t dropouts;
    double watched, window;
    std::optional<std::string> want;
  };
  // A caption appears only if the window is more than half an hour short. Under an hour it gives
  // whole minutes, cut down, so 3599 s reads 59; the longer cases give hours rounded half to even
  // and leave out the dropouts. Negative dropouts and negative time count as 0.
  const Case cases[] = {
      {0, 1500, 86400, "no dropouts so far \u00b7 25 min"},
      {1, 59, 86400, "1 dropout \u00b7 0 min"},
      {3, 3599, 86400, "3 dropouts \u00b7 59 min"},
      {-1, 600, 86400, "no dropouts so far \u00b7 10 min"},
      {0, -5, 86400, "no dropouts so far \u00b7 0 min"},
      {2, 9000, 86400, "watched 2 of 24 h"},   // 2.5 h rounds to 2
      {2, 12600, 86400, "watched 4 of 24 h"},  // 3.5 h rounds to 4
      {0, 84700, 86400, std::nullopt},                 // 1700 s short is not more than half an hour
      {0, 86400, 86400, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score::watched_words(c.dropouts, c.watched, c.window), c.want) << c.dropouts << " " << c.watched;
  }
}

std::string builtin_text() {
  auto t = tolvaran::embedded::spec_file("watched-words.json");
  // Records a failure but carries on, so the return below has to handle a missing table itself
  // instead of dereferencing it.
  EXPECT_TRUE(t.has_value());
  return t ? std::string(*t) : std::string();
}

TEST(WatchedWordsTable, HoldsTheCaptionsByteForByte) {
  // The two escaped bytes are the UTF-8 form of the middle dot, and the names in braces must match
  // exactly for the figures to be filled in.
  EXPECT_EQ(score::watched_words_spec(), (score::WatchedWords{"no dropouts so far \xc2\xb7 {minutes} min",
                                                              "1 dropout \xc2\xb7 {minutes} min",
                                                              "{dropouts} dropouts \xc2\xb7 {minutes} min",
                                                              "watched {watched} of {window} h"}));
}

TEST(WatchedWordsTable, ReadsOnlyTheWords) {
  const std::string words = R"({"none":"a","one":"b","many":"c","short":"d"})";
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Unknown keys are ignored at both levels, even when repeated, as version is in the first case.
  // Known keys must occur exactly once and hold strings, and nothing may follow the closing brace.
  const Case cases[] = {
      {R"({"version":1,"version":2,"note":[],"words":{"none":"a","one":"b","many":"c","short":"d","spare":5}})", nullptr},
      {R"({"version":"1.0.0"})", "missing field `words`"},
      {R"({"words":)" + words + R"(,"words":)" + words + "}", "duplicate field `words`"},
      {R"({"words":{"none":"a","one":"b","many":"c"}})", "missing field `short`"},
      {R"({"words":{"none":"a","none":"a","one":"b","many":"c","short":"d"}})", "duplicate field `none`"},
      {R"({"words":{"none":"a","one":"b","many":"c","short":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"words":)" + words + "} {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto got = score::WatchedWordsTable::read(c.text);
    if (c.error == nullptr) {
      // The message after << is only evaluated when the check fails, so error() is not called on a
      // result that was read.
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}


TEST(WatchedWordsTable, ManyThreadsAtOnceParseOnce) {
  // In this style the child starts the test program afresh and runs only this test, so the table
  // is still unparsed when the threads ask for it. A plain fork could inherit a table that an
  // earlier test had loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The helper has to end the child with code 0 itself; a death test whose statement merely
  // returns counts as failed.
  EXPECT_EXIT(tolvaran::testing::ask_from_eight_threads(score::watched_words_spec, score::watched_words_parse_count), testing::ExitedWithCode(0), "");
  (void)score::watched_words_spec();
  // This runs in the parent process, where the count stays at 1 however many earlier tests or
  // calls have used the words.
  EXPECT_EQ(score::watched_words_parse_count(), 1);
}

TEST(WatchedWordsTable, ATableThatDoesNotReadStopsTheProgram) {
  // Set again because googletest restores its flags after each test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, hence the escaped dot. The message must name the table as
  // well as the fault, since the program stops there and the caller gets no error value.
  EXPECT_DEATH(score::read_watched_words_or_stop(R"({"version":"1.0.0"})"),
               "spec/watched-words\\.json: missing field `words`");
  EXPECT_DEATH(score::read_watched_words_or_stop(""), "spec/watched-words\\.json: ");
  // The same function has to return normally for the embedded text and agree with the cached
  // words; run outside a child, a stop here would end the whole test program.
  EXPECT_EQ(score::read_watched_words_or_stop(builtin_text()), score::watched_words_spec());
}

}  // namespace
