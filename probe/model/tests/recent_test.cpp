/*
 * Checks the recent history: fold_paired sorts samples into 360 buckets of five seconds,
 * attach_signal adds signal readings to them, and RecentFile writes and reads the result as JSON.
 * Most tests go through the `fold` helper, whose default time puts the end of the last bucket
 * exactly at E. Bucket indexes in the tests follow from that: a time E - x that is a multiple of 5
 * falls into bucket (1800 - x) / 5.
 */
#include "tolvaran/model/recent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tolvaran;
using recent::attach_signal;
using recent::fold_paired;
using recent::SignalReading;
using recent::VpnSpan;

constexpr std::optional<double> none = std::nullopt;
constexpr double E = 1700000000.0;  // a multiple of 5

Sample reply(double at, double ms) { return Sample{ms, at, false}; }
Sample lost(double at) { return Sample{std::nullopt, at, false}; }

// The default `now` is the earliest time at which the bucket ending at E is included, because the
// fold stays three seconds behind.
RecentFile fold(std::vector<Sample> local, std::vector<std::vector<Sample>> internet = {},
                std::vector<std::vector<Sample>> edge = {}, std::vector<VpnSpan> vpn = {},
                std::optional<std::vector<Sample>> far = std::nullopt, double now = E + 3.0) {
  std::optional<std::span<const Sample>> far_span;
  // The span points into the parameter `far`, which lives until the fold has returned.
  if (far) far_span = std::span<const Sample>(*far);
  return fold_paired(local, internet, edge, vpn, far_span, now);
}

// The buckets holding a router reply, as (bucket, local).
std::vector<std::pair<std::size_t, double>> filled(const RecentFile& f) {
  // Keeps the index along with the value, so a sample that lands one bucket off is noticed.
  std::vector<std::pair<std::size_t, double>> out;
  for (std::size_t i = 0; i < f.points.size(); ++i) {
    if (f.points[i].local) out.emplace_back(i, *f.points[i].local);
  }
  return out;
}

TEST(RecentFold, TheBucketsEndAtTheLastFullFiveSecondsThreeSecondsAgo) {
  // The samples sit on both sides of the window's edges. A bucket includes its start and excludes
  // its end: E - 1800.0 is in the first one, E - 1800.1 is too old, and E belongs to the bucket
  // that is not yet complete.
  const std::vector<Sample> samples{reply(E - 1800.1, 1.0), reply(E - 1800.0, 2.0), reply(E - 0.1, 3.0),
                                    reply(E, 4.0)};
  struct Case {
    double now;
    std::vector<std::pair<std::size_t, double>> want;
  };
  // At E + 7.9 the time less three seconds is E + 4.9, which still rounds down to E. At E + 8.0 it
  // reaches E + 5, so the window shifts and the reply at E - 0.1 moves from bucket 359 to 358.
  const Case cases[] = {
      {E + 3.0, {{0, 2.0}, {359, 3.0}}},
      {E + 7.9, {{0, 2.0}, {359, 3.0}}},
      {E + 8.0, {{358, 3.0}, {359, 4.0}}},  // moved on by one bucket: the first two fall out
  };
  for (const Case& c : cases) {
    const RecentFile f = fold(samples, {}, {}, {}, std::nullopt, c.now);
    ASSERT_EQ(f.points.size(), 360u);
    EXPECT_EQ(filled(f), c.want) << c.now - E;
    // The file's time is the moment of the fold, not the end of a bucket.
    EXPECT_EQ(f.t, c.now);
    EXPECT_EQ(f.bucket_s, 5.0);
    EXPECT_EQ(f.v, 1u);
  }
  const RecentFile f = fold({});
  EXPECT_EQ(f.points.front().t, E - 1800.0);
  EXPECT_EQ(f.points.back().t, E - 5.0);
}

TEST(RecentFold, FiguresOfOneBucket) {
  // This start of a bucket has index (1800 - 100) / 5 = 340, the one read below.
  const double t = E - 100.0;
  struct Case {
    const char* name;
    std::vector<Sample> local;
    std::vector<std::vector<Sample>> internet;
    std::vector<std::vector<Sample>> edge;
    std::optional<std::vector<Sample>> far;
    RecentPoint want;
  };
  const std::vector<Sample> far4{reply(t, 5), reply(t, 6), reply(t, 7), reply(t, 8), lost(t)};
  std::vector<Sample> far5 = far4;
  far5.push_back(reply(t + 1, 9));
  // The expected fields are t, local, total, wan, loss, vpn, isp, beyond, local_loss, total_loss
  // and sig. In the first case the instruments' means are 30 and 40, so total is 35 where pooled
  // replies would give 36.67; one loss in six samples gives 0.167. A given far list replaces total
  // minus local for wan, and below five replies wan stays empty. With an edge, isp is its mean
  // minus local and beyond is total minus it: 15.002 gives 5.0 and 15.0.
  const Case cases[] = {
      {"means of router replies; internet instruments weighted alike",
       {reply(t, 10), reply(t + 1, 12), lost(t + 2)},
       {{reply(t, 30)}, {reply(t, 35), reply(t + 1, 45)}},
       {},
       std::nullopt,
       {t, 11.0, 35.0, 24.0, 0.167, false, none, none, 0.333, 0.0, std::nullopt}},
      {"local within 1 ms above total", {reply(t, 20.5)}, {{reply(t, 20.0)}}, {}, std::nullopt,
       {t, 20.5, 20.0, 0.0, 0.0, false, none, none, 0.0, 0.0, std::nullopt}},
      {"local more than 1 ms above total", {reply(t, 21.5)}, {{reply(t, 20.0)}}, {}, std::nullopt,
       {t, 21.5, 20.0, none, 0.0, false, none, none, 0.0, 0.0, std::nullopt}},
      {"far with 4 replies", {reply(t, 10)}, {{reply(t, 30)}}, {}, far4,
       {t, 10.0, 30.0, none, 0.0, false, none, none, 0.0, 0.0, std::nullopt}},
      {"far with 5 replies: their median", {reply(t, 10)}, {{reply(t, 30)}}, {}, far5,
       {t, 10.0, 30.0, 7.0, 0.0, false, none, none, 0.0, 0.0, std::nullopt}},
      {"loss over router and internet probes", {reply(t, 1), lost(t)},
       {{reply(t, 30), reply(t, 30), lost(t)}, {reply(t, 30), reply(t, 30), reply(t, 30)}}, {}, std::nullopt,
       {t, 1.0, 30.0, 29.0, 0.25, false, none, none, 0.5, 0.167, std::nullopt}},
      {"edge splits the far part; its losses do not count", {reply(t, 10)}, {{reply(t, 30)}},
       {{reply(t, 14.004), lost(t)}, {reply(t, 16)}}, std::nullopt,
       {t, 10.0, 30.0, 20.0, 0.0, false, 5.0, 15.0, 0.0, 0.0, std::nullopt}},
      {"no router samples", {}, {{lost(t)}}, {{reply(t, 9)}}, std::nullopt,
       {t, none, none, none, 1.0, false, none, none, none, 1.0, std::nullopt}},
  };
  for (const Case& c : cases) {
    const RecentFile f = fold(c.local, c.internet, c.edge, {}, c.far);
    EXPECT_EQ(f.points[340], c.want) << c.name;
  }
}

TEST(RecentFold, AVpnSpanMarksTheBucketsItOverlaps) {
  const double base = E - 900.0;
  // The span lies inside the bucket from 100 to 105, so a partial overlap is enough to mark it and
  // the neighbours stay unmarked.
  const RecentFile f = fold({}, {}, {}, {{base + 100.0, base + 102.5}});
  std::vector<double> marked;
  for (const RecentPoint& p : f.points) {
    if (p.vpn) marked.push_back(p.t);
  }
  EXPECT_EQ(marked, std::vector<double>{base + 100.0});
}

TEST(RecentSignal, TheLastRecordedReadingWithinTheBucket) {
  const double base = E - 900.0;
  RecentFile f = fold({});
  // Bucket 0 has no reading of its own, so the old value must be cleared and not merely
  // overwritten.
  f.points[0].sig = -1;  // a signal from an earlier attach is replaced
  std::vector<SignalReading> readings{{base + 0.2, -60}, {base + 3.9, -58}};
  attach_signal(f, readings);
  std::vector<std::pair<double, std::int32_t>> got;
  for (const RecentPoint& p : f.points) {
    if (p.sig) got.emplace_back(p.t, *p.sig);
  }
  EXPECT_EQ(got, (std::vector<std::pair<double, std::int32_t>>{{base, -58}}));
  // Recorded last wins, whatever its time.
  readings.push_back({base + 1.0, -70});
  attach_signal(f, readings);
  // E - 900 is the start of bucket 180. The appended reading has an earlier time than the -58 one
  // but stands later in the list, and that order decides.
  EXPECT_EQ(f.points[180].sig, -70);
  EXPECT_EQ(f.points[181].sig, std::nullopt);
}

// ---- the file ----

const std::string empty_point =
    R"({"t":1699998200.0,"local":null,"total":null,"wan":null,"loss":null,"local_loss":null,"total_loss":null})";

// A false vpn and empty isp, beyond and sig are left out of the text, while the other empty
// figures are written as null.
TEST(RecentJson, AnEmptyBucketKeepsOnlyItsTimeAndNulls) {
  const RecentFile f = fold({});
  const std::string text = f.to_json();
  EXPECT_TRUE(text.starts_with(R"({"v":1,"t":1700000003.0,"bucket_s":5.0,"points":[)" + empty_point + ","))
      << text.substr(0, 200);
}

// One point with all its fields set and one with only a time, so both forms the writer can produce
// appear.
RecentFile full_file() {
  RecentFile f;
  f.t = 1700000003.25;
  f.points.push_back({1699999990.0, 11.0, 35.25, 24.25, 0.125, true, 4.5, 19.75, 0.333, 0.0, -58});
  f.points.push_back({1699999995.0, none, none, none, none, false, none, none, none, none, std::nullopt});
  return f;
}

TEST(RecentJson, GoldenBytesAndRoundTrip) {
  const std::string golden =
      R"({"v":1,"t":1700000003.25,"bucket_s":5.0,"points":[)"
      R"({"t":1699999990.0,"local":11.0,"total":35.25,"wan":24.25,"loss":0.125,"vpn":true,"isp":4.5,"beyond":19.75,)"
      R"("local_loss":0.333,"total_loss":0.0,"sig":-58},)"
      R"({"t":1699999995.0,"local":null,"total":null,"wan":null,"loss":null,"local_loss":null,"total_loss":null}]})";
  // Compares the bytes, which fixes the order of keys and the way whole numbers are written, such
  // as 11.0.
  EXPECT_EQ(full_file().to_json(), golden);
  const auto back = RecentFile::read(golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_file());
  EXPECT_EQ(back->to_json(), golden);

  // A whole folded file, with every kind of figure, survives write -> read -> write unchanged.
  const double t = E - 50.0;
  RecentFile folded = fold({reply(t, 10.123), lost(t)}, {{reply(t, 33.3333)}}, {{reply(t, 17.77)}},
                           {{t - 1.0, t + 1.0}});
  // The signal is attached before writing, so that the folded text carries it as well.
  attach_signal(folded, std::vector<SignalReading>{{t, -61}});
  const std::string text = folded.to_json();
  const auto again = RecentFile::read(text);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->to_json(), text);
}

// Keys may come in any order, unknown ones are skipped, whole numbers are accepted for times and
// figures, and a null or absent optional reads as empty.
TEST(RecentJson, TheReaderTakesWhatTheWriterLeavesOut) {
  const auto f = RecentFile::read(
      R"({"points":[{"t":5,"local":1,"other":"x"},{"t":10.0,"sig":null,"vpn":false,"isp":null}],"bucket_s":5.0,"t":12.5,"v":1,"extra":[]})");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->points.size(), 2u);
  EXPECT_EQ(f->points[0], (RecentPoint{5.0, 1.0, none, none, none, false, none, none, none, none, std::nullopt}));
  EXPECT_EQ(f->points[1], (RecentPoint{10.0, none, none, none, none, false, none, none, none, none, std::nullopt}));
}

TEST(RecentJson, TheReaderRefusesABadFileWhole) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Leniency has limits: vpn may be absent but not null, sig must be an integer, and a repeated
  // key is an error instead of the last one winning. The top-level fields, v included, are
  // required.
  const Case cases[] = {
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[{"t":0.0,"vpn":null}]})", "invalid type: null, expected a boolean"},
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[{"local":1.0}]})", "missing field `t`"},
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[{"t":0.0,"local":1.0,"local":2.0}]})", "duplicate field `local`"},
      {R"({"v":1,"t":1.0,"t":2.0,"bucket_s":5.0,"points":[]})", "duplicate field `t`"},
      {R"({"v":1,"t":1.0,"bucket_s":5.0})", "missing field `points`"},
      {R"({"t":1.0,"bucket_s":5.0,"points":[]})", "missing field `v`"},
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[{"t":0.0,"local":"1"}]})", "invalid type: string \"1\""},
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[{"t":0.0,"sig":-58.0}]})", "invalid type: floating point `-58.0`"},
      {R"({"v":1,"t":1.0,"bucket_s":5.0,"points":[]} x)", "trailing"},
  };
  for (const Case& c : cases) {
    const auto f = RecentFile::read(c.text);
    ASSERT_FALSE(f) << c.text;
    // Looks for the expected words anywhere in the error, so surrounding text may vary.
    EXPECT_NE(f.error().text().find(c.error), std::string::npos) << c.text << " gave " << f.error().text();
  }
}

}  // namespace
