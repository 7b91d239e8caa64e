/*
 * Checks the arithmetic and wording behind the displayed figures: throughput over several streams,
 * medians, rounded numbers and the sentence for a failed check. The sentences come from an
 * embedded JSON table that is parsed once and then shared, so the last tests also cover its
 * reader, first use by several threads, and the stop on a table that cannot be read. Those tests
 * use child processes, because the shared table can be parsed just once per process and a failed
 * read ends the program.
 */
#include "tolvaran/model/figures.hpp"

#include <gtest/gtest.h>

#include "tolvaran/model/testing/table_once.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/model/embedded.hpp"

namespace {

namespace figures = tolvaran::figures;
using figures::StreamResult;

constexpr std::optional<double> none = std::nullopt;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(AggregateMbps, AllBytesOverTheWholeSpan) {
  // Adding 2 to this count would wrap round to 1 byte; the case below expects the sum to stay at
  // the maximum.
  constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<StreamResult> streams;
    std::optional<double> want;
  };
  // The rate is total bytes * 8 / 1e6 divided by the time from the earliest start to the latest
  // end. Two streams of 6250000 bytes make 100 megabits, and from 0.0 to 2.0 that gives 50, not
  // the sum of their own rates. A NaN time drops out by itself: the bytes of that stream and its
  // other time still count.
  const Case cases[] = {
      {"one stream", {{12500000, 0.0, 1.0}}, 100.0},
      {"streams overlapping in part count over the whole span", {{6250000, 0.0, 1.0}, {6250000, 0.5, 2.0}}, 50.0},
      {"a NaN time is skipped", {{12500000, 0.0, nan}, {0, nan, 1.0}}, 100.0},
      {"byte counts saturate instead of wrapping", {{huge, 0.0, 1.0}, {2, 0.0, 1.0}}, static_cast<double>(huge) * 8.0 / 1e6},
      {"no bytes", {{0, 0.0, 1.0}, {0, 1.0, 2.0}}, none},
      {"no span", {{1000, 3.0, 3.0}, {1000, 3.0, 3.0}}, none},
      {"ending before starting", {{1000, 3.0, 2.0}}, none},
      {"only NaN times", {{1000, nan, nan}}, none},
      {"an infinite span", {{1000, -std::numeric_limits<double>::infinity(), 1.0}}, none},
      {"no streams", {}, none},
  };
  for (const Case& c : cases) EXPECT_EQ(figures::aggregate_mbps(c.streams), c.want) << c.name;
}

TEST(MedianOf, MiddleValueOrMeanOfTheMiddleTwo) {
  struct Case {
    std::vector<double> values;
    std::optional<double> want;
  };
  // The input need not be sorted, and the comparison is exact, so rounding the mean would fail the
  // last case.
  const Case cases[] = {
      {{}, none},
      {{3, 1, 2}, 2.0},
      {{40, 10, 20, 30}, 25.0},
      {{10.123, 10.456}, (10.123 + 10.456) * 0.5},  // not rounded
  };
  for (const Case& c : cases) EXPECT_EQ(figures::median_of(c.values), c.want) << c.values.size();
}

TEST(Quote, OneDecimalBelowTenNoneAbove) {
  struct Case {
    double x;
    const char* want;
  };
  // The unrounded value chooses the format, so 9.96 keeps its decimal and becomes 10.0 while 10
  // has none. Ties go to the even digit: 12.5 gives 12 and 99.5 gives 100. 0.05 gives 0.1 because
  // the nearest double lies slightly above it.
  const Case cases[] = {
      {0, "0.0"},     {9.94, "9.9"},   {9.96, "10.0"},     {10, "10"},  {10.4, "10"},  {0.25, "0.2"},
      {12.5, "12"},   {99.5, "100"},   {250.49, "250"},    {-3, "-3.0"}, {0.05, "0.1"}, {nan, "NaN"},
      {1e20, "100000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(figures::quote(c.x), c.want) << c.x;
}

const std::map<std::string, std::string> sentences{
    {"http-429", "last check refused by the test server: too many checks from this address"},
    {"http", "last check refused by the test server"},
    {"timeout", "last check timed out"},
    {"lookup", "last check could not find the test server"},
    {"connect", "last check could not reach the test server"},
    {"other", "last check failed"},
};

TEST(FailureWords, SentenceForTheWordAfterTheDirection) {
  struct Case {
    const char* failure;
    const char* key;  // nullptr: no sentence
  };
  // The direction must be exactly down or up, in lower case, and a word must follow it. http-429
  // has its own sentence, any other word starting with http- shares the one for http, and an
  // unknown word such as httpx falls back to other.
  const Case cases[] = {
      {"down:timeout", "timeout"},
      {"up:http-429", "http-429"},
      {"down:http-503", "http"},
      {"down:http", "http"},
      {"up:connect", "connect"},
      {"down:reset", "other"},
      {"down:http-", "http"},
      {"down:httpx", "other"},
      {"up:lookup:x", "other"},
      {"sideways:timeout", nullptr},
      {"Down:timeout", nullptr},
      {"timeout", nullptr},
      {"down:", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = figures::failure_words(c.failure);
    if (c.key == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.failure;
    } else {
      EXPECT_EQ(got, sentences.at(c.key)) << c.failure;
    }
  }
}

std::string builtin_text() {
  // A missing file is reported as a failure and yields an empty text, so the optional is not
  // dereferenced without a value.
  auto t = tolvaran::embedded::spec_file("check-failures.json");
  EXPECT_TRUE(t.has_value());
  return t ? std::string(*t) : std::string();
}

TEST(CheckFailuresTable, HoldsTheSentencesByteForByte) {
  // Comparing whole maps also catches an extra or missing key, not just a changed sentence.
  EXPECT_EQ(figures::check_failures_spec().words, sentences);
}

TEST(CheckFailuresTable, ReadsOnlyTheWords) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Keys other than words are skipped unread, so a repeated version or a note of any type does no
  // harm. A second words is an error even when both are empty, and nothing may follow the closing
  // brace.
  const Case cases[] = {
      {R"({"version":1,"version":2,"note":{},"words":{"other":"x"}})", nullptr},
      {R"({"note":"n"})", "missing field `words`"},
      {R"({"words":{},"words":{}})", "duplicate field `words`"},
      {R"({"words":["other"]})", "invalid type: sequence, expected a map"},
      {R"({"words":{"other":null}})", "invalid type: null, expected a string"},
      {R"({"words":{}} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto got = figures::CheckFailures::read(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}


TEST(CheckFailuresTable, ManyThreadsAtOnceParseOnce) {
  // This style runs the test binary anew for the child, so the table is still unparsed there when
  // the threads ask for it, whatever earlier tests did in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tolvaran::testing::ask_from_eight_threads(figures::check_failures_spec, figures::check_failures_parse_count), testing::ExitedWithCode(0), "");
  (void)figures::check_failures_spec();
  // The call above guarantees one parse even when this test runs alone; tests that ran before must
  // not have raised the count further.
  EXPECT_EQ(figures::check_failures_parse_count(), 1);
}

TEST(CheckFailuresTable, ATableThatDoesNotReadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression matched against the child's error output, hence the
  // escaped dot. The message has to name the table as well as the fault.
  EXPECT_DEATH(figures::read_check_failures_or_stop(R"({"version":"1.0.0"})"),
               "spec/check-failures\\.json: missing field `words`");
  EXPECT_DEATH(figures::read_check_failures_or_stop(""), "spec/check-failures\\.json: ");
  // The embedded text passes through the same function without stopping and gives the same table
  // as the shared one.
  EXPECT_EQ(figures::read_check_failures_or_stop(builtin_text()), figures::check_failures_spec());
}

}  // namespace
