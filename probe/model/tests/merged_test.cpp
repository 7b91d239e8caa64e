/*
 * Checks how merged_stats combines several sample lists into one Stats, with equal weight for the
 * lists that hold replies. A table gives the lists and the complete expected result, so count,
 * loss, percentiles, jitter, last and max are checked together.
 */
#include "tolvaran/model/merged.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = tolvaran::json;
using tolvaran::Sample;
using tolvaran::Series;
using tolvaran::Stats;
using tolvaran::merged::merged_stats;

constexpr std::optional<double> lost = std::nullopt;

// Samples one second apart from `from`, with these replies (empty = lost).
std::vector<Sample> at(double from, std::initializer_list<std::optional<double>> rtts) {
  std::vector<Sample> out;
  // The time moves on even for a lost reply, so later samples keep their place.
  for (const auto& rtt : rtts) out.push_back(Sample{rtt, from++, false});
  return out;
}

TEST(MergedStats, EveryListWeighsTheSame) {
  struct Case {
    const char* name;
    std::vector<std::vector<Sample>> lists;
    Stats want;
  };
  // In the case with weights 0.5, 0.5 and 1.0 two lists have replies, so p50 is where the running
  // weight reaches 1, at 20, and p75 where it reaches 1.5, at 30. The list of losses adds to count
  // and loss only. Jitter is the mean of 10 and 0.
  const Case cases[] = {
      {"no lists", {}, Stats{}},
      {"only empty lists", {{}, {}}, Stats{}},
      {"one list is its own statistics (a true median)", {{}, at(0, {10.0, 20.0}), {}},
       Series::stats(at(0, {10.0, 20.0}))},
      {"one reply each: the running weight reaches 1 at the first", {at(0, {10.0}), at(0, {30.0})},
       Stats{2, 0.0, 10.0, 30.0, 30.0, 0.0, 10.0, 30.0}},
      {"weights 0.5, 0.5, 1.0; loss the mean of the lists' losses", {at(0, {10.0, 20.0}), at(0, {30.0}), at(0, {lost, lost})},
       Stats{5, 0.3333333333333333, 20.0, 30.0, 30.0, 5.0, 20.0, 30.0}},
      {"a busy list does not outweigh a quiet one", {at(0, {10.0, 10.0, 10.0, 10.0, 10.0, 10.0}), at(0, {50.0})},
       Stats{7, 0.0, 10.0, 50.0, 50.0, 0.0, 10.0, 50.0}},
      {"last is the newest reply by time, across lists", {at(0, {10.0, 12.0}), at(5, {31.0, lost})},
       Stats{4, 0.25, 12.0, 31.0, 31.0, 1.0, 31.0, 31.0}},
      {"every sample lost", {at(0, {lost, lost}), at(0, {lost})}, Stats{3, 1.0, {}, {}, {}, {}, {}, {}}},
      {"figures are rounded to 2 decimals", {at(0, {10.004}), at(0, {20.126})},
       Stats{2, 0.0, 10.0, 20.13, 20.13, 0.0, 10.0, 20.13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged_stats(c.lists), c.want) << c.name << ": " << json::to_string(merged_stats(c.lists));
  }
}

}  // namespace
