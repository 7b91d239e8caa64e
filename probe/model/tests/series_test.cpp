/*
 * Pins down how timed samples become statistics, how a Series stores and selects them, and how the
 * statistics travel through JSON. The arithmetic is checked first on plain vectors, then ordering,
 * eviction and window queries on a Series, and last the JSON form of Stats alone, nested,
 * flattened into a record and in a map. Many tests are tables whose rows carry input and expected
 * result, with the row's name, text or size added to the failure message. The JSON tests mostly
 * get their Stats from Series::stats, so a change in its arithmetic or rounding also shows up in
 * the expected texts. No test relies on state left by another.
 */
#include "tolvaran/model/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = tolvaran::json;
using tolvaran::nearest_rank;
using tolvaran::Sample;
using tolvaran::Series;
using tolvaran::Stats;
using tolvaran::StatsMap;

constexpr std::optional<double> lost = std::nullopt;

// Samples one second apart from t = 1000, with these replies (empty = lost).
std::vector<Sample> samples(std::initializer_list<std::optional<double>> rtts) {
  std::vector<Sample> out;
  double at = 1000.0;
  // The postfix increment stores the current time before advancing it, so the third sample lies at
  // 1002.
  for (const auto& rtt : rtts) out.push_back(Sample{rtt, at++, false});
  return out;
}

// Keeps the stored order and does not sort, so a comparison with its result checks the order of
// the series as well as its contents.
std::vector<double> times(const Series& s) {
  std::vector<double> out;
  for (const Sample& x : s.samples()) out.push_back(x.at);
  return out;
}

TEST(SeriesStats, SummarisesReplies) {
  struct Case {
    const char* name;
    std::vector<Sample> input;
    // Filled by position in the order count, loss, p50, p75, p95, jitter, last, max; the last six
    // stay empty when there is no reply.
    Stats want;
  };
  // Jitter is the mean absolute step between successive replies in time order: 10, 30, 20 gives
  // (20 + 10) / 2 = 15. A loss is skipped, not treated as a break, so 10, lost, 14 gives 4. The
  // median averages the middle two values, while p75 and p95 always pick an existing one. Times
  // are rounded to two decimals with exact ties going to even, so 7.125 becomes 7.12; loss is left
  // unrounded.
  const Case cases[] = {
      {"empty", {}, Stats{}},
      {"all lost", samples({lost, lost, lost}), Stats{3, 1.0, {}, {}, {}, {}, {}, {}}},
      {"one reply, one loss", samples({12.345, lost}), Stats{2, 0.5, 12.35, 12.35, 12.35, 0.0, 12.35, 12.35}},
      {"three replies", samples({10.0, 30.0, 20.0}), Stats{3, 0.0, 20.0, 30.0, 30.0, 15.0, 20.0, 30.0}},
      {"two replies", samples({10.0, 20.0}), Stats{2, 0.0, 15.0, 20.0, 20.0, 10.0, 20.0, 20.0}},
      {"loss between replies", samples({10.0, lost, 14.0}),
       Stats{3, 0.3333333333333333, 12.0, 14.0, 14.0, 4.0, 14.0, 14.0}},
      {"last is the newest reply, not the newest sample", samples({5.0, 7.125, lost}),
       Stats{3, 1.0 / 3.0, 6.06, 7.12, 7.12, 2.12, 7.12, 7.12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Series::stats(c.input), c.want) << c.name << ": " << json::to_string(Series::stats(c.input));
  }
}

TEST(SeriesStats, LoadedFlagPlaysNoPart) {
  auto plain = samples({10.0, lost, 30.0, 11.0});
  auto loaded = plain;
  // Only the flag differs between the two vectors, so any difference in the results would have to
  // come from it.
  for (auto& s : loaded) s.loaded = true;
  EXPECT_EQ(Series::stats(plain), Series::stats(loaded));
}

TEST(NearestRank, PicksTheIndexRoundedHalfToEven) {
  // n replies → p75 index, p95 index.
  struct Case {
    std::size_t n;
    std::size_t p75;
    std::size_t p95;
  };
  // The index is (n - 1) times the fraction, rounded. The ties are what set half-to-even apart: n
  // = 7 gives 4.5 and picks 4, n = 11 gives 7.5 and picks 8, and n = 31 gives 22.5 and 28.5 and
  // picks 22 and 28.
  const Case cases[] = {{1, 0, 0},  {2, 1, 1},  {3, 2, 2},   {4, 2, 3},   {5, 3, 4},   {6, 4, 5},  {7, 4, 6},
                        {8, 5, 7},  {10, 7, 9}, {11, 8, 10}, {20, 14, 18}, {21, 15, 19}, {31, 22, 28}};
  for (const Case& c : cases) {
    std::vector<double> sorted;
    // Each value equals its own index, so the value returned reveals which index was picked.
    for (std::size_t i = 0; i < c.n; ++i) sorted.push_back(static_cast<double>(i));
    EXPECT_EQ(nearest_rank(sorted, 0.75), static_cast<double>(c.p75)) << "n = " << c.n;
    EXPECT_EQ(nearest_rank(sorted, 0.95), static_cast<double>(c.p95)) << "n = " << c.n;
  }
  const std::vector<double> three{1.0, 2.0, 3.0};
  EXPECT_EQ(nearest_rank(three, 0.0), 1.0);
  EXPECT_EQ(nearest_rank(three, 1.0), 3.0);
  EXPECT_EQ(nearest_rank(three, 7.0), 3.0);   // clamped
  EXPECT_EQ(nearest_rank(three, -2.0), 1.0);  // clamped
  // NaN compares false with both bounds, so an ordinary clamp would let it through to the index
  // calculation; the required answer is the smallest value.
  EXPECT_EQ(nearest_rank(three, std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(Series, AddKeepsTimeOrder) {
  Series s(Series::shared_window_s);
  // The first member numbers the additions from 1 to 5, which lets the later checks tell apart the
  // two samples that share time 150.
  s.add({1.0, 100.0, false});
  s.add({2.0, 200.0, false});
  s.add({3.0, 150.0, false});
  s.add({4.0, 150.0, false});  // same time: goes after the first one
  s.add({5.0, 50.0, false});   // older than everything: at the front
  ASSERT_EQ(times(s), (std::vector<double>{50.0, 100.0, 150.0, 150.0, 200.0}));
  EXPECT_EQ(s.samples()[2].rtt, 3.0);
  EXPECT_EQ(s.samples()[3].rtt, 4.0);
}

// The cut-off is the time of the sample just added minus the window length, and only samples
// strictly below it are dropped.
TEST(Series, EvictsBehindTheSampleJustAdded) {
  Series s(10.0);
  for (double at : {0.0, 5.0, 10.0}) s.add({1.0, at, false});
  EXPECT_EQ(times(s), (std::vector<double>{0.0, 5.0, 10.0}));  // cut-off 0: 0 is not below it
  s.add({1.0, 10.5, false});
  EXPECT_EQ(times(s), (std::vector<double>{5.0, 10.0, 10.5}));  // cut-off 0.5

  Series late(10.0);
  late.add({1.0, 100.0, false});
  late.add({1.0, 105.0, false});
  // The cut-off follows the added sample, not the newest one: measured from 105 it would be 95,
  // and the sample at 50 would go at once. The next addition, at 106, moves the cut-off to 96 and
  // removes it.
  late.add({1.0, 50.0, false});  // cut-off 40: nothing goes, and it stays for now
  EXPECT_EQ(times(late), (std::vector<double>{50.0, 100.0, 105.0}));
  late.add({1.0, 106.0, false});
  EXPECT_EQ(times(late), (std::vector<double>{100.0, 105.0, 106.0}));
}

TEST(Series, SinceTakesTheWindowWithOneSecondOfSlack) {
  const double now = 10000.0;
  Series s(Series::shared_window_s);
  // The outer two times miss the accepted range by a millisecond on either side; both ends, now -
  // 60 and now + 1, are included.
  for (double at : {now - 60.001, now - 60.0, now - 1.0, now, now + 1.0, now + 1.001}) s.add({at - now, at, false});
  const auto got = s.since(60.0, now);
  std::vector<double> at;
  for (const Sample& x : got) at.push_back(x.at);
  EXPECT_EQ(at, (std::vector<double>{now - 60.0, now - 1.0, now, now + 1.0}));
  // This asks for 8990 to 9001, wholly before the oldest sample, so the upper bound must exclude
  // everything.
  EXPECT_TRUE(s.since(10.0, now - 1000.0).empty());
  EXPECT_EQ(s.since(0.0, now).size(), 2u);  // now and now + 1
}

// Spans laid end to end: a sample on a shared end belongs to the later span only.
TEST(Series, BetweenIsHalfOpenSoAdjacentSpansShareNoSample) {
  Series s(Series::shared_window_s);
  for (double at : {9.999, 10.0, 15.0, 20.0, 20.001}) s.add({1.0, at, false});
  // The helper times() takes a Series, whereas between() gives a plain vector, hence this local
  // counterpart.
  auto times_of = [](const std::vector<Sample>& got) {
    std::vector<double> at;
    for (const Sample& x : got) at.push_back(x.at);
    return at;
  };
  EXPECT_EQ(times_of(s.between(10.0, 20.0)), (std::vector<double>{10.0, 15.0}));
  EXPECT_EQ(times_of(s.between(20.0, 30.0)), (std::vector<double>{20.0, 20.001}));
  EXPECT_EQ(times_of(s.between(0.0, 10.0)), (std::vector<double>{9.999}));
  // Start and end coincide, so the span is empty even though a sample lies exactly at 15.
  EXPECT_TRUE(s.between(15.0, 15.0).empty());
}

TEST(Series, RepliedAfterLooksOnlyPastTheTime) {
  Series s(Series::shared_window_s);
  // An empty series has no reply to find and must answer false.
  EXPECT_FALSE(s.replied_after(0.0));
  s.add({5.0, 100.0, false});
  s.add({lost, 101.0, false});
  s.add({lost, 102.0, false});
  EXPECT_FALSE(s.replied_after(100.0));  // only losses after 100; the reply at 100 is not after it
  EXPECT_TRUE(s.replied_after(99.5));
  EXPECT_FALSE(s.replied_after(102.0));
  s.add({6.0, 103.0, false});
  EXPECT_TRUE(s.replied_after(102.0));
}

// ---- JSON ----

TEST(StatsJson, WritesEveryKeyInOrder) {
  EXPECT_EQ(json::to_string(Stats{}),
            R"({"count":0,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})");
  EXPECT_EQ(json::to_string(Series::stats(samples({lost, lost}))),
            R"({"count":2,"loss":1.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})");
  EXPECT_EQ(json::to_string(Series::stats(samples({10.0, lost, 14.0}))),
            R"({"count":3,"loss":0.3333333333333333,"p50":12.0,"p75":14.0,"p95":14.0,"jitter":4.0,"last":14.0,"max":14.0})");
  Stats odd;
  odd.count = 1;
  odd.loss = 0.0;
  // JSON has no notation for infinity, so a non-finite value is written as null, just like an
  // empty one.
  odd.p50 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_string(odd),
            R"({"count":1,"loss":0.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})");
}

TEST(StatsJson, RoundTripsWriteReadWrite) {
  for (const Stats& s : {Stats{}, Series::stats(samples({lost})), Series::stats(samples({12.345, lost, 7.5, 3.25}))}) {
    const std::string text = json::to_string(s);
    auto back = json::read<Stats>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
    // Comparing the text as well as the value catches a number that reads back equal but is
    // written differently the second time.
    EXPECT_EQ(json::to_string(*back), text);
  }
}

TEST(StatsJson, ReadsAnySubsetWithALenientCount) {
  struct Case {
    const char* text;
    std::uint64_t count;
    std::optional<double> loss;
  };
  // Count never fails on a wrong type: fractions are cut towards zero, negatives become 0, values
  // too large stop at the 64-bit maximum, and anything that is not a number gives 0. Absent keys
  // leave their defaults and unknown keys are skipped.
  const Case cases[] = {
      {R"({"loss":0.5})", 0, 0.5},
      {R"({"count":7})", 7, {}},
      {R"({"count":"7"})", 0, {}},
      {R"({"count":7.9})", 7, {}},
      {R"({"count":-3})", 0, {}},
      {R"({"count":-3.5})", 0, {}},
      {R"({"count":null,"loss":null})", 0, {}},
      {R"({"count":true})", 0, {}},
      {R"({"count":[1]})", 0, {}},
      {R"({"count":{"n":1}})", 0, {}},
      {R"({"count":18446744073709551615})", std::numeric_limits<std::uint64_t>::max(), {}},
      {R"({"count":1e30})", std::numeric_limits<std::uint64_t>::max(), {}},
      {R"({"count":4,"loss":1,"other":"skipped"})", 4, 1.0},
      {R"({})", 0, {}},
      // The eight values in order stand for the object, the count as lenient.
      {"[7.9,null,null,null,null,null,null,null]", 7, {}},
      {"[null,0.25,null,null,null,null,null,null]", 0, 0.25},
  };
  for (const Case& c : cases) {
    auto got = json::read<Stats>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count, c.count) << c.text;
    EXPECT_EQ(got->loss, c.loss) << c.text;
    EXPECT_FALSE(got->p50 || got->p75 || got->p95 || got->jitter || got->last || got->max) << c.text;
  }
}

TEST(StatsJson, RefusesRepeatedKeysAndNonNumbers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The leniency of count covers its value only: repeating the key is still an error. The other
  // fields take a number or null, and the array form needs all eight elements.
  const Case cases[] = {
      {R"({"count":1,"count":2})", "duplicate field `count`"},
      {R"({"p95":3.0,"loss":0,"p95":4.0})", "duplicate field `p95`"},
      {R"({"count":1,"p50":"12"})", "invalid type: string \"12\", expected f64"},
      {R"({"jitter":true})", "invalid type: boolean `true`, expected f64"},
      {R"([1,2])", "invalid length 2, expected struct Stats with 8 elements"},
      {R"([1,null,null,null,null,null,null,"x"])", "invalid type: string \"x\", expected f64"},
      {R"("stats")", "invalid type: string \"stats\", expected struct Stats"},
  };
  for (const Case& c : cases) {
    auto got = json::read<Stats>(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

TEST(StatsJson, OptionalNestedIsNullWhenEmpty) {
  json::Writer w;
  w.begin_object().field("a", std::optional<Stats>{}).field("b", std::optional<Stats>{Stats{}}).end_object();
  EXPECT_EQ(w.text(),
            R"({"a":null,"b":{"count":0,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null}})");

  auto v = json::parse(w.text());
  ASSERT_TRUE(v);
  std::optional<Stats> a, b;
  // decode() gives something that tests true on failure, so EXPECT_FALSE here means that decoding
  // succeeded.
  EXPECT_FALSE(json::decode(*v->find("a"), a));
  EXPECT_FALSE(json::decode(*v->find("b"), b));
  EXPECT_FALSE(a);
  // An object whose statistics are all null still yields a present Stats; only a null in place of
  // the object leaves the optional empty.
  EXPECT_EQ(b, Stats{});
}

// A record that carries its statistics flattened among its own keys.
struct Observed {
  std::string key;
  Stats stats;
  bool active = false;

  // The order here is the order of the written keys: key, then the eight of Stats in place, then
  // active. A defaulted field may be missing from the input.
  static constexpr auto json_fields() {
    return json::fields<Observed>("struct Observed", json::field("key", &Observed::key),
                                  json::flatten(&Observed::stats), json::defaulted("active", &Observed::active));
  }
};

TEST(StatsJson, FlattensIntoTheEnclosingRecord) {
  Observed o{"dns-a", Series::stats(samples({20.0, 22.5})), true};
  const std::string text = json::to_string(o);
  EXPECT_EQ(text,
            R"({"key":"dns-a","count":2,"loss":0.0,"p50":21.25,"p75":22.5,"p95":22.5,"jitter":2.5,"last":22.5,"max":22.5,"active":true})");
  auto back = json::read<Observed>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->stats, o.stats);
  EXPECT_EQ(json::to_string(*back), text);

  // Flattened fields keep their own reading rules: the text given for count becomes 0, and the
  // absent statistics and active cause no error.
  auto partial = json::read<Observed>(R"({"key":"x","count":"n/a","max":9})");
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->stats.count, 0u);
  EXPECT_EQ(partial->stats.max, 9.0);

  // Repeats must be noticed for the flattened keys too, not just for those the record declares
  // itself.
  auto twice = json::read<Observed>(R"({"key":"x","last":1,"last":2})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `last`");
}

TEST(StatsJson, MapIsWrittenInAscendingByteOrder) {
  // Keys are inserted out of order on purpose. Bytes must compare as unsigned: T is 0x54, d is
  // 0x64, t is 0x74 and the last key starts with 0xC3, which as a signed char would be negative
  // and sort first.
  StatsMap map;
  map["tls"] = Series::stats(samples({30.0}));
  map["Total"] = Stats{};
  map["dns"] = Series::stats(samples({lost}));
  map["\xc3\xa9t"] = Stats{};  // a non-ASCII key sorts after every ASCII one
  json::Writer w;
  w.put(map);
  const std::string empty = R"({"count":0,"loss":null,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})";
  EXPECT_EQ(w.text(), std::string(R"({"Total":)") + empty +
                          R"(,"dns":{"count":1,"loss":1.0,"p50":null,"p75":null,"p95":null,"jitter":null,"last":null,"max":null})" +
                          R"(,"tls":{"count":1,"loss":0.0,"p50":30.0,"p75":30.0,"p95":30.0,"jitter":0.0,"last":30.0,"max":30.0})" +
                          ",\"\xc3\xa9t\":" + empty + "}");
  auto v = json::parse(w.text());
  ASSERT_TRUE(v);
  StatsMap back;
  ASSERT_FALSE(json::decode(*v, back));
  EXPECT_EQ(back, map);
}

}  // namespace
